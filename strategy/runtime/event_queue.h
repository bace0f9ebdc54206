#pragma once
// The strategy's event queue: any thread pushes, the loop thread alone pops.
//
//   queue.push(event);                  // producer, never blocks
//   kiv::EventPtr next;
//   if (queue.pop(next, 100)) ...       // loop thread, waits at most 100 ms
//
// Unbounded for what the strategy must see (control, timer, order and group events); quotes and
// bars (160, 1504, 1516) are dropped and counted once dropLevel events are pending, so a slow
// strategy cannot run the process out of memory on market data. A back-test sets no drop level
// and keeps everything. wakeAll ends every wait at once, for good (stop), so a stop that comes
// just before the loop starts to wait is not lost. One mutex guards everything, held only for a
// push or a take; an empty pop first watches the count for a few microseconds before it sleeps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "framework/event/event.h"
#include "framework/util/rz_spin_backoff.h"

namespace Tavrin {

class EventQueue {
  public:
    // The event channels' warning level: past it, quotes and bars are dropped.
    static constexpr uint64_t kDefaultDropLevel = 1000000;

    // False when the event was dropped.
    bool push(const kiv::EventPtr& event);
    // Takes the front event: 0 never waits, -1 waits without limit, any other value at most
    // that many ms (another negative value does not wait). False when nothing was taken.
    bool pop(kiv::EventPtr& out, int64_t timeoutMs);
    uint64_t size() const { return count_.load(std::memory_order_relaxed); }
    void wakeAll();

    // 0 keeps every event.
    void setDropLevel(uint64_t level) { dropLevel_.store(level, std::memory_order_relaxed); }
    uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }

    static bool isDroppable(int32_t eventId);

  private:
    // How long an empty pop watches the count before it sleeps on the condition variable.
    static constexpr std::chrono::microseconds kSpinWait{30};

    bool takeFrontLocked(kiv::EventPtr& out);
    // True when an event arrived within kSpinWait.
    bool awaitBriefly() const;

    mutable kiv::RZ_SpinBackoff spinBackoff_{kSpinWait};
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<kiv::EventPtr> items_;
    // Changed under mutex_; size() reads it without the lock (the loop asks after every step).
    std::atomic<uint64_t> count_{0};
    bool woken_ = false;
    std::atomic<uint64_t> dropLevel_{kDefaultDropLevel};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace Tavrin
