#pragma once
// How often a thread found nothing to do and waited for another thread: `waits` counts every
// such wait (a watch of a counter or a sleep), `sleeps` the waits that went to sleep on a
// condition variable, each of which costs a futex sleep and a wake-up by the partner. The local
// back-test reads them per quote group to show what its lock step costs in hand-offs.
//
//   kiv::RZ_WaitCount counts;
//   counts.onWait();  ...  counts.onSleep();
//   kiv::RZ_WaitCount::Figures now = counts.figures();
//
// Relaxed atomics: counts, never signals; any thread may read them.

#include <atomic>
#include <cstdint>

namespace kiv {

class RZ_WaitCount {
  public:
    struct Figures {
        uint64_t waits = 0;
        uint64_t sleeps = 0;
        Figures operator-(const Figures& earlier) const { return {waits - earlier.waits, sleeps - earlier.sleeps}; }
        Figures operator+(const Figures& other) const { return {waits + other.waits, sleeps + other.sleeps}; }
    };

    void onWait() noexcept { waits_.fetch_add(1, std::memory_order_relaxed); }
    void onSleep() noexcept { sleeps_.fetch_add(1, std::memory_order_relaxed); }
    Figures figures() const noexcept {
        return {waits_.load(std::memory_order_relaxed), sleeps_.load(std::memory_order_relaxed)};
    }

  private:
    std::atomic<uint64_t> waits_{0};
    std::atomic<uint64_t> sleeps_{0};
};

}  // namespace kiv
