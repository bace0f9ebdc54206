#pragma once
// Event statistics: per minute, how many listener deliveries each published key reached and how
// long each delivery thread spent per event id. A closed window that counted anything becomes a
// report event (EN_STAT_UPDATE with a kiv::EventStat, EN_ELAPSE_UPDATE with a
// kiv::EventHandlerElapse) that the manager's thread sends every 5 s to the remote subscribers
// of the "res-global" session server.
//
// The manager is created switched off and nothing switches it on by itself; while it is off both
// recording operations return at once. A caller that wants statistics calls setEnabled(true)
// and starts the thread:
//
//   kiv::EventStatManager* stats = kiv::EventStatManager::getInstance();
//   stats->setEnabled(true);
//   stats->start();
//
// A window is closed only by a later call for the same key, and that call's own count starts
// nothing: it is not added to the new window.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/base/rz_monitor.h"
#include "framework/base/rz_singleton.h"
#include "framework/base/rz_thread.h"
#include "framework/event/ev_payloads.h"
#include "framework/event/event_ids.h"
#include "framework/event/event_inherit.h"

namespace kiv {

using EventStatUpdate = EventInheritImp<EventStat, Event, EN_STAT_UPDATE>;
using EventElapseUpdate = EventInheritImp<EventHandlerElapse, Event, EN_ELAPSE_UPDATE>;

namespace stat_detail {
// Mirrors the one manager's switch, so that a publish while statistics are off (the usual case)
// costs one load. Constant-initialised: valid before and after the manager exists.
extern std::atomic<bool> switchedOn;
}  // namespace stat_detail

class EventStatManager : public RZ_Thread,
                         public RZ_ThreadLock,
                         public RZ_Singleton<EventStatManager, CreateUsingNew, DefaultLifetime> {
  public:
    using Clock = int64_t (*)();  // wall-clock milliseconds

    static constexpr int32_t kIntervalMs = 60000;
    static constexpr int64_t kFlushPeriodMs = 5000;
    static constexpr const char* kReportServer = "res-global";

    // Stops and joins the thread when it was started; unsent report events are dropped.
    ~EventStatManager() override;

    bool isEnabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) noexcept {
        enabled_.store(enabled, std::memory_order_relaxed);
        stat_detail::switchedOn.store(enabled, std::memory_order_relaxed);
    }

    // Counts one publish that reached `delivered` listeners, under the key
    // "<eName>_<tag>_<isRemote 1|0><tagOnly 1|0>".
    void statEvent(const EventPtr& event, bool isRemote, bool tagOnly, uint32_t delivered);
    // Counts `count` handlings that took `elapsedUs` in all, under "<handlerName>_<eventId>".
    void handlerElapse(const std::string& handlerName, int32_t eventId, int64_t elapsedUs,
                       int64_t count);

    // Sends the pending report events, in order, to the remote subscribers of "res-global".
    void flushPending();

    // Flushes every 5 s until terminate.
    void run() override;
    void terminate();

    // The open window of a key; false when the key has none.
    bool findPublishStat(const std::string& key, EventStat& out) const;
    bool findHandlingStat(const std::string& key, EventHandlerElapse& out) const;
    size_t publishKeyCount() const;
    size_t handlingKeyCount() const;
    size_t pendingCount() const;

    // Replaces the clock (nullptr: the framework's wall clock).
    void setClock(Clock clock) noexcept;

  private:
    friend class CreateUsingNew<EventStatManager>;
    EventStatManager();

    int64_t nowMs() const;
    // Closes a window that has run out: the record goes out as a report when it counted
    // anything, and an empty window begins. False while the window is open.
    template <typename Report, typename Record>
    bool closeEndedWindow(Record& record, int64_t now);
    void queueReport(const EventPtr& report);

    std::atomic<bool> enabled_{false};
    mutable std::mutex publishMutex_;
    mutable std::mutex handlingMutex_;
    mutable std::mutex pendingMutex_;
    std::vector<EventPtr> pending_;                                 // under pendingMutex_
    std::unordered_map<std::string, EventStat> publishStats_;       // under publishMutex_
    std::unordered_map<std::string, EventHandlerElapse> handling_;  // under handlingMutex_
    std::atomic<bool> stop_{false};
    std::atomic<Clock> clock_{nullptr};
};

// The manager when its switch is on and it still exists (it may be gone at process exit).
EventStatManager* enabledEventStats() noexcept;

// The manager while it is switched on; null when it is off or already gone at process exit.
// The publishing and delivery paths ask this on every publish and delivery.
inline EventStatManager* activeEventStats() noexcept {
    if (!stat_detail::switchedOn.load(std::memory_order_relaxed)) return nullptr;
    return enabledEventStats();
}

}  // namespace kiv
