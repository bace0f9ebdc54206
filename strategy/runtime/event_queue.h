#pragma once
// The strategy's event queue: any thread pushes, the loop thread alone pops.
//
//   queue.push(event);                  // producer, never blocks
//   kiv::EventPtr next;
//   if (queue.pop(next, 100)) ...       // loop thread, waits at most 100 ms
//
// Unbounded for what the strategy must see (control, timer, order and group events); quotes and
// bars (EN_QUOTE, EN_EXTERNAL_OUT_QUOTE, EN_EXTERNAL_OUT_BAR) are dropped and counted once
// dropLevel events are pending, so a slow strategy cannot run the process out of memory on market
// data. A back-test sets no drop level and keeps everything. wakeAll ends every wait at once, for
// good (stop), so a stop that comes just before the loop starts to wait is not lost. One mutex
// guards the pushed events, held only for a push or a take; a take moves every pushed event at once
// to the popping thread's own batch, which the next pops empty without the lock, oldest first. A
// push signals the condition only while a pop sleeps on it; a push of several events takes the lock
// and signals once for them all. An empty pop first watches the count
// for a few microseconds before it sleeps.
//
// A producer that must stop for good (a listener that is terminated) pushes through a Gate:
// close takes the queue's lock, so once it returns nothing pushed through the gate is queued.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "framework/event/event.h"
#include "framework/util/rz_spin_backoff.h"
#include "framework/util/rz_wait_count.h"

namespace Tavrin {

class EventQueue {
  public:
    // The event channels' warning level: past it, quotes and bars are dropped.
    static constexpr uint64_t kDefaultDropLevel = 1000000;

    // One producer's right to push; guarded by the queue's mutex.
    class Gate {
        friend class EventQueue;
        bool closed_ = false;
    };

    // False when the event was dropped.
    bool push(const kiv::EventPtr& event) { return enqueue(event, nullptr); }
    // All of them under one lock, with at most one signal; the count of those dropped.
    size_t push(const std::vector<kiv::EventPtr>& events);
    // False also once the gate was closed.
    bool push(const kiv::EventPtr& event, const Gate& gate) { return enqueue(event, &gate); }
    void close(Gate& gate);
    // Takes the front event: 0 never waits, -1 waits without limit, any other value at most
    // that many ms (another negative value does not wait). False when nothing was taken.
    bool pop(kiv::EventPtr& out, int64_t timeoutMs);
    // Pending events: pushed and not yet taken (any thread).
    uint64_t size() const;
    void wakeAll();
    // Releases every pending event; the popping thread's, or once nobody pops any more.
    void clear();

    // 0 keeps every event.
    void setDropLevel(uint64_t level) { dropLevel_.store(level, std::memory_order_relaxed); }
    uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }

    static bool isDroppable(int32_t eventId);
    // The popping thread's waits for an event, and those of them that slept.
    kiv::RZ_WaitCount::Figures waitFigures() const { return waitCount_.figures(); }

    // How long an empty pop watches the count before it sleeps on the condition variable. Most
    // next events of a back-test come within a few microseconds of an empty pop. A 5 us watch
    // against this one, bench_backtest with alternated pairs (in process, tavrin_cli, Python):
    // 300 symbols x 20 days at a load of 36 to 64, CPU per bar 1.04x, 1.03x, 1.06x and bars/s
    // 0.95x, 1.03x, 0.91x; 50 x 100 at a load of 6 to 11, CPU per bar 1.26x, 0.77x, 0.94x. No
    // steady gain: the watch is 30 us, and the back-off rests it when watches keep running out.
    static constexpr std::chrono::microseconds kSpinWait{30};
    // The watch of an empty pop: kSpinWait unless set; 0 sleeps at once.
    void setSpinWait(std::chrono::microseconds watch) { spinBackoff_.setWatch(watch); }

  private:
    bool enqueue(const kiv::EventPtr& event, const Gate* gate);
    // Appends unless the drop level drops it; false when dropped. Under mutex_.
    bool appendLocked(const kiv::EventPtr& event, uint64_t dropLevel);
    // The batch's front into out; false when the batch is empty.
    bool takeBatched(kiv::EventPtr& out);
    // Moves the pushed events into the batch, then takes its front.
    bool takeLocked(kiv::EventPtr& out);
    // Sleeps until an event or wakeAll, at most timeoutMs unless -1; false when it timed out.
    bool waitLocked(std::unique_lock<std::mutex>& lock, int64_t timeoutMs);
    // True when an event arrived within kSpinWait.
    bool awaitBriefly() const;

    mutable kiv::RZ_SpinBackoff spinBackoff_{kSpinWait};
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<kiv::EventPtr> items_;  // under mutex_
    std::deque<kiv::EventPtr> batch_;  // the popping thread's; older than every item
    // size() is pushed_ - taken_, read without the lock (the loop asks after every step).
    std::atomic<uint64_t> pushed_{0};  // changed under mutex_
    std::atomic<uint64_t> taken_{0};   // changed by the popping thread only
    uint32_t sleepers_ = 0;            // pops waiting on cond_; under mutex_
    bool woken_ = false;               // under mutex_
    std::atomic<uint64_t> dropLevel_{kDefaultDropLevel};
    std::atomic<uint64_t> dropped_{0};
    kiv::RZ_WaitCount waitCount_;
};

}  // namespace Tavrin
