#pragma once
// The strategy's local timer: one thread that fires armed events at their time, once or with a
// period, by calling onTimerEvent (the strategy proxy's override only queues the event, so the
// user's callbacks still run on the loop thread).
//
//   timer.addTimerRepeat(analyzerTimerEvent, 1000);   // first in 1 s, then every second
//   timer.addTimerAt(groupTimerEvent, dueMs);          // once
//   timer.start(); ... timer.stop();
//
// Threads: the arming operations run on any thread; the duplicate check and the insert are one
// step under the timer's mutex. onTimerEvent runs on the timer thread with no lock held, so it
// may arm events itself. Events due at one time fire together, in the order they were armed;
// each fires in its own try/catch and is always removed or re-armed (period measured from the
// end of its firing). stop wakes the thread and joins it; the destructor does not stop it.

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/event/event.h"

namespace Tavrin {

// Arming an event object that is armed already: "event:<id name> duplicate.".
class TimerDuplicateException : public kiv::RZ_Exception {
  public:
    explicit TimerDuplicateException(const kiv::EventPtr& event);
    const kiv::EventPtr& event() const noexcept { return event_; }

  private:
    kiv::EventPtr event_;
};

class LocalEventTimer {
  public:
    using TimerClock = std::function<int64_t()>;
    // With nothing armed the thread looks again after this long.
    static constexpr int64_t kIdleWaitMs = 1000;

    LocalEventTimer();
    virtual ~LocalEventTimer();
    LocalEventTimer(const LocalEventTimer&) = delete;
    LocalEventTimer& operator=(const LocalEventTimer&) = delete;

    // Arms the event at fireTimeMs, repeating every periodMs when that is above 0.
    void addTimer(const kiv::EventPtr& event, int64_t fireTimeMs, int64_t periodMs);
    void addTimerAt(const kiv::EventPtr& event, int64_t fireTimeMs) { addTimer(event, fireTimeMs, 0); }
    // First at now + intervalMs, then every intervalMs.
    void addTimerRepeat(const kiv::EventPtr& event, int64_t intervalMs);

    void start();
    void stop();

    // The clock the schedule runs on (wall-clock epoch ms by default); set before start.
    void setTimerClock(TimerClock clock) { clock_ = std::move(clock); }
    // Wakes the thread to look at the schedule again (after a test moved its clock).
    void wakeTimer();
    bool isArmed(const kiv::EventPtr& event) const;
    // When the event fires next (timer clock, ms); -1 when it is not armed.
    int64_t nextFireTime(const kiv::EventPtr& event) const;
    size_t armedCount() const;

    virtual int32_t onTimerEvent(kiv::EventPtr& event) = 0;

  protected:
    // The timer loop; runs on the timer thread until stop.
    virtual void run();

  private:
    struct Armed {
        int64_t fireTimeMs = 0;
        int64_t periodMs = 0;
        uint64_t order = 0;
    };
    using ScheduleKey = std::pair<int64_t, uint64_t>;  // fire time, then arming order

    // Raises TimerDuplicateException when this event object is armed. The caller holds mutex_
    // and arms in the same hold, so two threads arming one event cannot both pass.
    void checkDuplicate(const kiv::EventPtr& event) const;
    void armLocked(const kiv::EventPtr& event, int64_t fireTimeMs, int64_t periodMs);
    // Waits for the earliest entry or takes every event due at that one fire time.
    std::vector<kiv::EventPtr> takeDueSet();
    void fire(std::vector<kiv::EventPtr>& due);
    int64_t now() const { return clock_(); }

    bool stopFlag_ = false;
    std::unordered_map<const kiv::Event*, Armed> index_;
    std::map<ScheduleKey, kiv::EventPtr> schedule_;
    uint64_t nextOrder_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::unique_ptr<std::thread> thread_;
    TimerClock clock_;
};

// a + b without overflow: saturates at the int64 ends.
int64_t saturatingAdd(int64_t a, int64_t b);

}  // namespace Tavrin
