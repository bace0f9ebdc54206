#pragma once
// When a waiter should watch for its partner's next item before it sleeps.
//
// Watching pays while the partner runs: its item comes within the watch and neither thread
// makes the system calls of a sleep and a wake-up. When every core of the machine is taken the
// partner often waits for a processor itself; a watch then runs out, and for all of its length it
// kept a processor from the partner. After kMissesToRest watches in a row ran out, the next
// kRestingWaits waits sleep at once; then watching is tried again. A partner whose items are
// simply far apart (a live feed) also stops costing a watch per item.
//
//   kiv::RZ_SpinBackoff backoff(std::chrono::microseconds(30));
//   if (!backoff.watch([&] { return count.load() != 0; })) { ...sleep on the condition... }
//
// Several threads may share one: the counts are relaxed atomics, and a lost update only moves
// the next rest a little.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "framework/util/rz_util.h"

namespace kiv {

class RZ_SpinBackoff {
  public:
    static constexpr uint32_t kMissesToRest = 8;
    static constexpr uint32_t kRestingWaits = 256;

    explicit RZ_SpinBackoff(std::chrono::microseconds watch = std::chrono::microseconds(0)) noexcept
        : watchUs_(watch.count()) {}

    // 0 (or less): every wait sleeps at once.
    void setWatch(std::chrono::microseconds watch) noexcept {
        watchUs_.store(watch.count(), std::memory_order_relaxed);
    }

    // True as soon as `ready` holds within the watch; false when the watch ran out or rests.
    template <typename Ready>
    bool watch(Ready&& ready) {
        const int64_t watchUs = watchUs_.load(std::memory_order_relaxed);
        if (watchUs <= 0) return ready();
        const uint32_t resting = resting_.load(std::memory_order_relaxed);
        if (resting > 0) {
            resting_.store(resting - 1, std::memory_order_relaxed);
            return ready();
        }
        if (RZ_Util::spinWait(std::chrono::microseconds(watchUs), ready)) {
            misses_.store(0, std::memory_order_relaxed);
            return true;
        }
        if (misses_.load(std::memory_order_relaxed) + 1 < kMissesToRest) {
            misses_.fetch_add(1, std::memory_order_relaxed);
        } else {
            misses_.store(0, std::memory_order_relaxed);
            resting_.store(kRestingWaits, std::memory_order_relaxed);
        }
        return false;
    }

    bool isResting() const noexcept { return resting_.load(std::memory_order_relaxed) > 0; }

  private:
    std::atomic<int64_t> watchUs_;
    std::atomic<uint32_t> misses_{0};
    std::atomic<uint32_t> resting_{0};
};

}  // namespace kiv
