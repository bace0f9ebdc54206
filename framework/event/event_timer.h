#pragma once
// The event timer of a hub: publishes prepared events through the hub's sendEvent at given
// wall-clock times, once or every interval.
//
//   kiv::EventTimer* timer = hub->getEventTimer();
//   timer->addTimerAt(openEvent, openMs);       // once, at an absolute time
//   timer->addTimerRepeat(heartBeat, 30000);    // every 30 s, first in 30 s
//
// An event object is scheduled at most once at a time; nothing cancels a scheduled event. A
// repeating event's period runs from the end of each publish. Publishing happens on the timer
// thread, which catches whatever a publish raises, per event: the event leaves the table, a
// repeating one is scheduled again, and the thread goes on.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "framework/base/rz_exception.h"
#include "framework/base/rz_monitor.h"
#include "framework/base/rz_thread.h"
#include "framework/event/event.h"

namespace kiv {

class EventSubscription;

// "event:<type name> duplicate."; keeps the event.
class KIV_EXCEPTION_VISIBLE TimerDuplicateException : public RZ_Exception {
  public:
    explicit TimerDuplicateException(const EventPtr& event);
    const EventPtr& getEvent() const noexcept { return event_; }

  private:
    EventPtr event_;
};

class EventTimer : public RZ_Thread, public RZ_ThreadLock {
  public:
    // The hub starts the thread right after construction.
    explicit EventTimer(EventSubscription* hub);
    // Events still scheduled are released without being published.
    ~EventTimer() override;

    // Schedules the event at `due` (wall-clock ms); interval 0 means once. Raises
    // TimerDuplicateException when the event object is already scheduled (also from inside
    // its own publish), leaving the timer unchanged.
    void addTimer(const EventPtr& event, uint64_t due, uint64_t interval);
    void addTimerAt(const EventPtr& event, uint64_t at) { addTimer(event, at, 0); }
    void addTimerRepeat(const EventPtr& event, uint64_t interval);

    void run() override;
    // Asks the thread to end after the pass in progress and wakes it.
    void terminate();

    // Timers alive in the process (each owns one thread once started).
    static int64_t instanceCount() noexcept { return instances_.load(std::memory_order_relaxed); }

    // The longest single wait; later due times are waited for in steps.
    static constexpr int64_t kMaxWaitMs = 2147483647;
    static constexpr int64_t kIdleWaitMs = 1000;

  private:
    struct Timing {
        uint64_t due;
        uint64_t interval;
    };
    struct IdentityHash {
        size_t operator()(const EventPtr& event) const { return std::hash<Event*>()(event.get()); }
    };
    using Bucket = std::unordered_set<EventPtr, IdentityHash>;

    // Under the monitor: takes the earliest bucket when it is due, else waits.
    bool takeDueBucket(Bucket& bucket);
    void fire(Bucket& bucket);
    void publish(const EventPtr& event);
    void reschedule(const EventPtr& event);

    std::atomic<bool> stop_{false};
    std::unordered_map<Event*, Timing> table_;  // under the monitor
    std::map<uint64_t, Bucket> schedule_;       // under the monitor
    EventSubscription* const hub_;

    static inline std::atomic<int64_t> instances_{0};
};

}  // namespace kiv
