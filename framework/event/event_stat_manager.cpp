/*
 * Gathers publish counts and handler times per key in time windows and sends the results out as
 * report events. Callers update a record under its table's mutex; a sample that finds the window
 * ended queues a report. The thread body, run, drains that queue to a session server and then
 * waits for the next period or for terminate. A table mutex may be held while pendingMutex_ is
 * taken, so the opposite order must not be introduced.
 */
#include "framework/event/event_stat_manager.h"

#include <exception>
#include <utility>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_manager.h"

namespace kiv {

namespace {

constexpr size_t kInitialBuckets = 8;

// Copies the record while the mutex is held, so the caller can read it without a lock. A missing
// key leaves out untouched.
template <typename Table>
bool copyRecord(std::mutex& mutex, const Table& table, const std::string& key,
                typename Table::mapped_type& out) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = table.find(key);
    if (found == table.end()) return false;
    out = found->second;
    return true;
}

// Event 160 with tag "a", sent to a remote listener and not tagOnly, gives "160_a_10". The two
// flags thus keep up to four separate records for one id and tag.
std::string publishKey(const Event& event, bool isRemote, bool tagOnly) {
    std::string key = std::to_string(event.getEName());
    key += '_';
    key += event.getTag();
    key += '_';
    key += isRemote ? '1' : '0';
    key += tagOnly ? '1' : '0';
    return key;
}

}  // namespace

namespace stat_detail {
std::atomic<bool> switchedOn{false};
}  // namespace stat_detail

// Past the switch's mirror: the manager itself decides, and may already be gone at exit.
EventStatManager* enabledEventStats() noexcept {
    try {
        EventStatManager* stats = EventStatManager::getInstance();
        return stats->isEnabled() ? stats : nullptr;
    } catch (...) {
        return nullptr;  // destroyed at exit
    }
}

EventStatManager::EventStatManager() {
    publishStats_.max_load_factor(1.0f);
    publishStats_.rehash(kInitialBuckets);
    handling_.max_load_factor(1.0f);
    handling_.rehash(kInitialBuckets);
}

EventStatManager::~EventStatManager() {
    // Must come before the join: run leaves its loop only once stop_ is set, so joining first
    // would wait forever.
    terminate();
    try {
        getThreadControl().join();
    } catch (...) {
        // Destroyed on its own thread: nothing to wait for.
    }
}

int64_t EventStatManager::nowMs() const {
    Clock clock = clock_.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : RZ_TimeProvider::getInstance()->nowMs();
}

void EventStatManager::setClock(Clock clock) noexcept {
    clock_.store(clock, std::memory_order_release);
}

void EventStatManager::queueReport(const EventPtr& report) {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    pending_.push_back(report);
}

// Call with the record's table mutex held. Nothing closes a window by timer: a key that falls
// silent keeps its window open until its next sample, and endTime is the time of that sample.
template <typename Report, typename Record>
bool EventStatManager::closeEndedWindow(Record& record, int64_t now) {
    // A window of exactly kIntervalMs is still open. Callers read the clock before they take the
    // mutex, so now can be slightly earlier than startTime; the difference is then negative and
    // the window stays open.
    if (now - record.startTime <= kIntervalMs) return false;
    record.endTime = now;
    // An empty window queues no report but is still restarted below.
    if (record.count > 0) {
        EventPtr report = Report::create();
        report->setObject(record);
        queueReport(report);
    }
    record.count = 0;
    record.startTime = now;
    return true;
}

void EventStatManager::statEvent(const EventPtr& event, bool isRemote, bool tagOnly,
                                 uint32_t delivered) {
    if (!isEnabled()) return;
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> guard(publishMutex_);
    // try_emplace leaves an existing record as it is, and created marks the first sample of a key,
    // which sets the identifying fields and starts the window.
    auto [entry, created] = publishStats_.try_emplace(publishKey(*event, isRemote, tagOnly));
    EventStat& stat = entry->second;
    if (created) {
        stat.eventId = event->getEName();
        stat.eventTag = event->getTag();
        stat.toRemote = isRemote;
        stat.fromRemote = tagOnly;
        stat.intervalSec = kIntervalMs / 1000;
        stat.startTime = now;
        stat.count = delivered;
        return;
    }
    if (!closeEndedWindow<EventStatUpdate>(stat, now)) stat.count += delivered;
}

void EventStatManager::handlerElapse(const std::string& handlerName, int32_t eventId,
                                     int64_t elapsedUs, int64_t count) {
    if (!isEnabled()) return;
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> guard(handlingMutex_);
    // Handler "quote" and event 160 share the record "quote_160".
    auto [entry, created] = handling_.try_emplace(handlerName + "_" + std::to_string(eventId));
    EventHandlerElapse& stat = entry->second;
    if (created) {
        stat.name = handlerName;
        stat.eventId = eventId;
        stat.intervalSec = kIntervalMs / 1000;
        stat.startTime = now;
        stat.count = count;
        stat.elapsed = elapsedUs;
        return;
    }
    if (closeEndedWindow<EventElapseUpdate>(stat, now)) {
        // closeEndedWindow resets only what both record types have, so the summed time is cleared
        // here, after the report took it.
        stat.elapsed = 0;
        return;
    }
    stat.count += count;
    stat.elapsed += elapsedUs;
}

void EventStatManager::flushPending() {
    std::vector<EventPtr> reports;
    {
        std::lock_guard<std::mutex> guard(pendingMutex_);
        // The swap empties the queue in one step, so sending runs without the mutex and other
        // threads can queue reports meanwhile.
        reports.swap(pending_);
    }
    // Returning here also keeps the report server, with its timer thread, from being created
    // before there is something to send.
    if (reports.empty()) return;
    RemoteSessionServer* server = EventManager::getInstance()->getSessionServer(kReportServer);
    for (const EventPtr& report : reports) server->sendRemoteEvent(report);
}

void EventStatManager::run() {
    while (!stop_.load(std::memory_order_acquire)) {
        try {
            flushPending();
        } catch (const std::exception& e) {
            writeErrorCategoryLine(KIV_EVENT_SITE("kiv::EventStatManager::run"),
                                   std::string("exception:") + e.what());
        } catch (...) {
            writeErrorCategoryLine(KIV_EVENT_SITE("kiv::EventStatManager::run"),
                                   "unknown exception.");
        }
        // Taken only after the flush, so terminate never waits on this lock while reports are
        // being sent.
        Lock guard(*this);
        // The second test closes the gap since the loop condition. terminate sets stop_ before it
        // takes the lock, so either this test sees the flag or the thread is already waiting when
        // notifyAll comes; without it the wake-up could be missed for a full period.
        if (stop_.load(std::memory_order_acquire)) break;
        timedWait(kFlushPeriodMs);
    }
}

void EventStatManager::terminate() {
    stop_.store(true, std::memory_order_release);
    Lock guard(*this);
    notifyAll();
}

// The key must be spelled exactly as publishKey builds it, flags included.
bool EventStatManager::findPublishStat(const std::string& key, EventStat& out) const {
    return copyRecord(publishMutex_, publishStats_, key, out);
}

bool EventStatManager::findHandlingStat(const std::string& key, EventHandlerElapse& out) const {
    return copyRecord(handlingMutex_, handling_, key, out);
}

size_t EventStatManager::publishKeyCount() const {
    std::lock_guard<std::mutex> guard(publishMutex_);
    return publishStats_.size();
}

size_t EventStatManager::handlingKeyCount() const {
    std::lock_guard<std::mutex> guard(handlingMutex_);
    return handling_.size();
}

size_t EventStatManager::pendingCount() const {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    return pending_.size();
}

}  // namespace kiv
