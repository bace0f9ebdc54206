/*
 * Keeps armed events in two maps under one mutex: a schedule sorted by fire time and arming order,
 * and an index keyed by the event object. The timer thread takes the set due at the earliest time,
 * calls onTimerEvent on each event without the lock, then drops or re-arms it. An empty set means
 * that a wait ended or stop was asked for, so the loop checks the flag and looks again. Arming an
 * earlier event wakes the thread, because its wait was measured for a later one.
 */
#include "strategy/runtime/local_event_timer.h"

#include <chrono>
#include <limits>

#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"

#define TIMER_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

// A sum overflows only when both operands have the same sign, so the sign of b alone picks the
// end: the int64 maximum plus 1 stays at the maximum.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

TimerDuplicateException::TimerDuplicateException(const kiv::EventPtr& event)
    : kiv::RZ_Exception("event:" + algo::eventIdToName(event->getEName()) + " duplicate."), event_(event) {}

LocalEventTimer::LocalEventTimer() : clock_([] { return kiv::RZ_Util::nowMs(); }) {}

// Destroying a std::thread that is still joinable terminates the process, so a started timer must
// be stopped before it gets here.
LocalEventTimer::~LocalEventTimer() = default;

void LocalEventTimer::addTimer(const kiv::EventPtr& event, int64_t fireTimeMs, int64_t periodMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkDuplicate(event);
    armLocked(event, fireTimeMs, periodMs);
}

void LocalEventTimer::checkDuplicate(const kiv::EventPtr& event) const {
    if (index_.count(event.get()) != 0) throw TimerDuplicateException(event);
}

void LocalEventTimer::addTimerRepeat(const kiv::EventPtr& event, int64_t intervalMs) {
    addTimer(event, saturatingAdd(now(), intervalMs), intervalMs);
}

// Needs mutex_ held and the event absent from index_. The order number keeps keys unique, so two
// events armed for the same millisecond both stay in the schedule.
void LocalEventTimer::armLocked(const kiv::EventPtr& event, int64_t fireTimeMs, int64_t periodMs) {
    const uint64_t order = nextOrder_++;
    schedule_.emplace(ScheduleKey{fireTimeMs, order}, event);
    index_[event.get()] = Armed{fireTimeMs, periodMs, order};
    // The new event is the earliest: the thread may be waiting for a later one.
    if (schedule_.begin()->first.first >= fireTimeMs) cond_.notify_all();
}

void LocalEventTimer::start() {
    if (thread_) return;
    thread_ = std::make_unique<std::thread>([this] { run(); });
}

void LocalEventTimer::stop() {
    {
        // Setting the flag under the mutex closes the gap between the thread's check of it and its
        // wait; the join comes after the release because the thread needs the mutex to finish.
        std::lock_guard<std::mutex> lock(mutex_);
        stopFlag_ = true;
        cond_.notify_all();
    }
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
}

void LocalEventTimer::wakeTimer() {
    std::lock_guard<std::mutex> lock(mutex_);
    cond_.notify_all();
}

bool LocalEventTimer::isArmed(const kiv::EventPtr& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.count(event.get()) != 0;
}

int64_t LocalEventTimer::nextFireTime(const kiv::EventPtr& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(event.get());
    return found == index_.end() ? -1 : found->second.fireTimeMs;
}

size_t LocalEventTimer::armedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

void LocalEventTimer::run() {
    TIMER_LOG(info) << "start event timer.." << std::endl;
    for (;;) {
        try {
            std::vector<kiv::EventPtr> due = takeDueSet();
            if (due.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopFlag_) break;
                continue;
            }
            fire(due);
        } catch (const std::exception& e) {
            TIMER_LOG(error) << "exception:" << e.what() << std::endl;
        }
    }
}

std::vector<kiv::EventPtr> LocalEventTimer::takeDueSet() {
    std::vector<kiv::EventPtr> due;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopFlag_) return due;
    if (schedule_.empty()) {
        cond_.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs));
        return due;
    }
    const int64_t earliest = schedule_.begin()->first.first;
    const int64_t nowMs = now();
    if (earliest > nowMs) {
        // No predicate is needed: after a timeout, an early wake or a spurious one, the empty set
        // sends run back to read the schedule afresh.
        cond_.wait_for(lock, std::chrono::milliseconds(earliest - nowMs));
        return due;
    }
    // Every event of that one fire time, in arming order.
    while (!schedule_.empty() && schedule_.begin()->first.first == earliest) {
        due.push_back(schedule_.begin()->second);
        schedule_.erase(schedule_.begin());
    }
    return due;
}

void LocalEventTimer::fire(std::vector<kiv::EventPtr>& due) {
    for (kiv::EventPtr& event : due) {
        try {
            onTimerEvent(event);
        } catch (const std::exception& e) {
            TIMER_LOG(error) << "exception:" << e.what() << std::endl;
        } catch (...) {
            TIMER_LOG(error) << "unknown exception." << std::endl;
        }
        // The index entry outlives the callback, so an event still counts as armed while it fires,
        // and arming it again from its own onTimerEvent raises TimerDuplicateException.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = index_.find(event.get());
        if (found == index_.end()) continue;
        const int64_t periodMs = found->second.periodMs;
        index_.erase(found);
        if (periodMs > 0) armLocked(event, saturatingAdd(now(), periodMs), periodMs);
    }
}

}  // namespace Tavrin
