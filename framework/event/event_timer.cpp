/*
 * Publishes scheduled events from one timer thread, using two structures guarded by the same
 * monitor: a schedule of buckets ordered by due time, and a table by event address that detects
 * duplicates and holds each interval. Each pass takes the earliest due bucket out of the schedule,
 * then publishes its events with the monitor released. After its publish, a one-shot event leaves
 * the table and a repeating one goes back into the schedule. Until then its table entry stays, so
 * adding the same event again is refused.
 */
#include "framework/event/event_timer.h"

#include <algorithm>
#include <exception>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_log.h"
#include "framework/event/event_subscription.h"

namespace kiv {

namespace {

constexpr size_t kInitialBuckets = 8;

uint64_t nowMs() {
    return static_cast<uint64_t>(RZ_TimeProvider::getInstance()->nowMs());
}

// now + interval, held at the largest time instead of wrapping into the past.
uint64_t dueAfter(uint64_t interval) {
    const uint64_t now = nowMs();
    // Compared by subtraction because the sum itself could wrap: with now 1000, an interval of
    // UINT64_MAX - 999 would add up to 0.
    return interval > UINT64_MAX - now ? UINT64_MAX : now + interval;
}

void writeRunError(const std::string& text) {
    writeEventLibraryError(KIV_EVENT_SITE("kiv::EventTimer::run"), "error:" + text);
}

}  // namespace

TimerDuplicateException::TimerDuplicateException(const EventPtr& event)
    : RZ_Exception("event:" + event->getName() + " duplicate."), event_(event) {}

EventTimer::EventTimer(EventSubscription* hub) : hub_(hub) {
    table_.max_load_factor(1.0f);
    table_.rehash(kInitialBuckets);
    instances_.fetch_add(1, std::memory_order_relaxed);
}

EventTimer::~EventTimer() {
    instances_.fetch_sub(1, std::memory_order_relaxed);
}

void EventTimer::addTimer(const EventPtr& event, uint64_t due, uint64_t interval) {
    Event* identity = event.get();
    if (identity == nullptr) EventPtr::throwNullHandle();
    Lock guard(*this);
    if (table_.count(identity) != 0) throw TimerDuplicateException(event);
    schedule_[due].insert(event);
    table_[identity] = Timing{due, interval};
    // A new earliest due time: the sleeping thread recomputes its wait.
    if (schedule_.begin()->first >= due) notify();
}

void EventTimer::addTimerRepeat(const EventPtr& event, uint64_t interval) {
    addTimer(event, dueAfter(interval), interval);
}

void EventTimer::terminate() {
    stop_.store(true, std::memory_order_release);
    Lock guard(*this);
    notify();
}

void EventTimer::run() {
    while (!stop_.load(std::memory_order_acquire)) {
        Bucket bucket;
        try {
            if (takeDueBucket(bucket)) fire(bucket);
        } catch (const std::exception& e) {
            writeRunError(e.what());
        } catch (...) {
            writeRunError("unknown exception.");
        }
    }
}

bool EventTimer::takeDueBucket(Bucket& bucket) {
    Lock guard(*this);
    // Tested under the monitor, so a terminate is never slept through.
    if (stop_.load(std::memory_order_acquire)) return false;
    if (schedule_.empty()) {
        timedWait(kIdleWaitMs);
        return false;
    }
    auto earliest = schedule_.begin();
    const uint64_t now = nowMs();
    if (earliest->first > now) {
        // With due 5000 and now 2000 this waits at most 3000 ms. Returning false afterwards makes
        // run read the clock again, so an early wake never publishes too soon.
        const uint64_t wait = std::min<uint64_t>(earliest->first - now, kMaxWaitMs);
        timedWait(static_cast<int64_t>(wait));
        return false;
    }
    // The swapped-out handles keep the events alive through fire, as the table holds only raw
    // addresses.
    bucket.swap(earliest->second);
    schedule_.erase(earliest);
    return true;
}

void EventTimer::fire(Bucket& bucket) {
    for (const EventPtr& event : bucket) {
        publish(event);
        try {
            // Runs even when the publish failed, and catches per event so that one failure does
            // not cost the rest of the bucket their turn.
            reschedule(event);
        } catch (const std::exception& e) {
            writeRunError(e.what());
        } catch (...) {
            writeRunError("unknown exception.");
        }
    }
}

void EventTimer::publish(const EventPtr& event) {
    try {
        hub_->sendEvent(event);
    } catch (const std::exception& e) {
        writeRunError(e.what());
    } catch (...) {
        writeRunError("unknown exception.");
    }
}

void EventTimer::reschedule(const EventPtr& event) {
    Lock guard(*this);
    auto found = table_.find(event.get());
    if (found == table_.end()) return;
    const uint64_t interval = found->second.interval;
    if (interval == 0) {
        table_.erase(found);
        return;
    }
    // Entry and schedule change in one hold, so the event is never absent from both.
    const uint64_t due = dueAfter(interval);
    found->second.due = due;
    // No notify is needed: this is the timer thread itself, which looks up the earliest due time
    // on its next pass.
    schedule_[due].insert(event);
}

}  // namespace kiv
