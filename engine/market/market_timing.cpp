// Market timing: one daily clock per registered time of day; when it fires, an
// EN_MARKET_DYNAMIC_INFO per notification whose markets trade that day, then the clock re-arms
// for the same time the next day.

#include <exception>
#include <utility>

#include "engine/base/engine_env.h"
#include "engine/market/clock_math.h"
#include "engine/market/market_session_manager.h"
#include "framework/event/event_manager.h"
#include "framework/base/rz_time_provider.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "api/time_util.h"
#include "framework/event/remote_session_server.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// One re-arm step is exactly 24 hours, 24 * 60 * 60 * 1000 ms, counted from the time the clock was
// due.
constexpr int64_t kDayMs = 86400000;

// Each call makes a distinct event object, and that identity matters: pendingClocks keeps the
// pointer, and onEvent compares it with the arriving event to tell the current timer from any
// other clock event.
kiv::EventPtr makeClockEvent(int64_t clockTimeSec, int64_t clockAbsTime) {
    kiv::EventPtr event = kiv::createEvent(EN_MARKET_CLOCK, "", "");
    TimingClock clock;
    clock.clockTimeSec = clockTimeSec;
    clock.clockAbsTime = clockAbsTime;
    event->setObject(clock);
    return event;
}

std::string clockJson(const kiv::EventPtr& clockEvent) {
    return clockEvent->getObject<TimingClock>().writeToJsonString();
}

// One day after the clock, or, when that is not after now (a clock from the past), the next
// occurrence of its time of day: a re-arm never fires at once.
int64_t nextFiring(const TimingClock& clock, int64_t now) {
    // Counting from the due time keeps a late firing from shifting later days. A clock due at
    // 1000000 and handled at 1000050 is next due at 87400000, not 87400050. If it is handled two
    // days late, that sum is already past and the time of day is looked up again.
    const int64_t dayLater = clock_math::add(clock.clockAbsTime, kDayMs);
    if (dayLater > now) return dayLater;
    const int64_t next = Tavrin::next_abs_clock_ms_from(now, clock.clockTimeSec);
    return next > now ? next : clock_math::add(next, kDayMs);  // its second may have just passed
}

// In process (no client id) or a platform-service session.
bool isTrustedClockPublisher(const kiv::Event& event) { return !event.hasClientId() || kiv::isPlatformStamped(event); }

}  // namespace

// Hands the clock events published on "res-global" to the manager, on the publishing thread.
class MarketSessionManager::ClockListener : public kiv::IEventListener {
  public:
    explicit ClockListener(MarketSessionManager* manager) : kiv::IEventListener("MarketClockListener", false), manager_(manager) {}
    void onEvent(const kiv::EventPtr& event) override { manager_->onEvent(event); }

  private:
    // Not owned: the manager's destructor terminates the listener before this pointer goes stale.
    MarketSessionManager* const manager_;
};

MarketSessionManager::~MarketSessionManager() {
    // The session server outlives the manager: no clock event may reach it any more.
    if (clockListener) clockListener->setTerminated(true);
}

void MarketSessionManager::setTimingTransport(ClockScheduler clockScheduler, EventPublisher noticePublisher,
                                              std::function<int64_t()> now) {
    // An empty function restores the default for its role: each is tested before use, falling back
    // to the "res-global" session server's timer, that server's sendEvent, or RZ_TimeProvider.
    kiv::RZ_RWLock::WLock guard(transportLock);
    scheduler = std::move(clockScheduler);
    publisher = std::move(noticePublisher);
    clockNow = std::move(now);
}

int64_t MarketSessionManager::nowMs() const {
    {
        kiv::RZ_RWLock::RLock guard(transportLock);
        // Unlike the scheduler and publisher, the supplied clock is called with transportLock
        // still held for reading, and often with clockLock held too. It must therefore not call
        // setTimingTransport or any method that takes clockLock.
        if (clockNow) return clockNow();
    }
    return kiv::RZ_TimeProvider::getInstance()->nowMs();
}

size_t MarketSessionManager::clockCount() const {
    kiv::RZ_RWLock::RLock guard(clockLock);
    return clocks.size();
}

void MarketSessionManager::scheduleClock(const kiv::EventPtr& clockEvent, int64_t atMs) {
    ClockScheduler custom;
    {
        kiv::RZ_RWLock::RLock guard(transportLock);
        // Copied so that the call below runs without transportLock: the scheduler may take its
        // time, or replace the transport, without blocking on a lock held here.
        custom = scheduler;
    }
    if (custom) return custom(clockEvent, atMs);
    kiv::EventTimer* timer = kiv::EventManager::getInstance()->getSessionServer(kGlobalResName)->getEventTimer();
    if (timer == nullptr) {
        ALGO_LOG_FAILURE("no event timer on " << kGlobalResName << "|marketClock=" << clockJson(clockEvent));
        return;
    }
    // A negative time is clamped because the unsigned cast would turn -1 into
    // 18446744073709551615, a moment that never comes. With 0 the clock is simply overdue.
    timer->addTimerAt(clockEvent, static_cast<uint64_t>(atMs < 0 ? 0 : atMs));
}

void MarketSessionManager::publishNotice(const kiv::EventPtr& notice) {
    EventPublisher custom;
    {
        kiv::RZ_RWLock::RLock guard(transportLock);
        // Copied for the same reason as in scheduleClock. Callers must also have released
        // clockLock, since a subscriber may register or unregister while handling the notice.
        custom = publisher;
    }
    if (custom) return custom(notice);
    kiv::EventManager::getInstance()->getSessionServer(kGlobalResName)->sendEvent(notice);
}

// Under clockLock: the first registration subscribes the manager's listener for the clock
// events, delivered on the publishing thread (the event timer's).
void MarketSessionManager::routeClockEvents() {
    // A second subscription would deliver each clock event twice and so send its notices twice.
    if (clockRouted) return;
    clockRouted = true;
    clockListener = new ClockListener(this);
    kiv::EventManager::getInstance()->getSessionServer(kGlobalResName)->subscribe(clockListener, EN_MARKET_CLOCK, "", 0, "");
}

void MarketSessionManager::regMarketTimingEvent(const MarketTimingNotify& notify) {
    // A time of 0 counts as unset, so no clock is ever registered under the key 0. An empty tag is
    // refused because the tag identifies the notification within its clock.
    if (notify.eventTag.empty() || notify.notifyTimeSec == 0) {
        KIV_CLOG("error", any) << "market notify not valid!" << notify.writeToJsonString() << std::endl;
        return;
    }
    kiv::EventPtr pending;
    int64_t first = 0;
    {
        kiv::RZ_RWLock::WLock guard(clockLock);
        routeClockEvents();
        // nowMs takes transportLock while clockLock is held. That order, clockLock first, must be
        // kept wherever both are needed, or two threads could block each other.
        first = Tavrin::next_abs_clock_ms_from(nowMs(), notify.notifyTimeSec);
        const std::string due = Tavrin::TimeUtil::ms_to_time_string(first);
        // One timer serves all notifications of the same time: with tags A and B both at 34200, A
        // creates the clock and B only joins it. An entry emptied by unregistering still counts as
        // existing until its clock fires, so registering again before then reuses the pending
        // timer.
        if (clocks.find(notify.notifyTimeSec) == clocks.end()) {
            pending = makeClockEvent(notify.notifyTimeSec, first);
            // Recorded before the event is scheduled, so that even an immediate firing is
            // recognised by onEvent as the manager's own.
            pendingClocks[notify.notifyTimeSec] = pending;
            KIV_CLOG("logic", info) << "set timer marketClock=" << clockJson(pending) << "|ntf=" << notify.writeToJsonString()
                                    << "|notityRealTimeMs=" << due << std::endl;
            KIV_FLOG(kiv::kLogInfo) << "set timer marketClock=" << clockJson(pending) << "|ntf=" << notify.writeToJsonString()
                                    << "|notityRealTimeMs=" << due << std::endl;
        } else {
            KIV_CLOG("logic", info) << "clock already exist marketClock=" << notify.notifyTimeSec
                                    << "|ntf=" << notify.writeToJsonString() << "|notityRealTimeMs=" << due << std::endl;
            KIV_FLOG(kiv::kLogInfo) << "clock already exist marketClock=" << notify.notifyTimeSec
                                    << "|ntf=" << notify.writeToJsonString() << "|notityRealTimeMs=" << due << std::endl;
        }
        // Done for new and existing clocks alike. Registering the same tag at the same time again
        // replaces the earlier notification, markets included.
        clocks[notify.notifyTimeSec][notify.eventTag] = notify;
    }
    // Scheduled after clockLock is released, because a scheduler that delivers at once on this
    // thread would re-enter onEvent, which needs that lock.
    if (pending) scheduleClock(pending, first);
}

void MarketSessionManager::unRegMarketTimingEvent(const MarketTimingNotify& notify) {
    kiv::RZ_RWLock::WLock guard(clockLock);
    const auto entry = clocks.find(notify.notifyTimeSec);
    if (entry == clocks.end()) {
        ALGO_LOG_FAILURE("unreg clock not found !marketNotify=" << notify.writeToJsonString());
        return;
    }
    // Only the time and the tag identify what is removed; the other fields are not compared. An
    // entry left empty stays in the map until fireClock next handles its time and drops it, so the
    // size logged below still counts it.
    if (entry->second.erase(notify.eventTag) == 0) {
        ALGO_LOG_FAILURE("unreg clock tag not found !marketNotify=" << notify.writeToJsonString());
        return;
    }
    KIV_CLOG("logic", info) << "remove notify succ!" << notify.writeToJsonString() << "|size=" << clocks.size() << std::endl;
    KIV_FLOG(kiv::kLogInfo) << "remove notify succ!" << notify.writeToJsonString() << "|size=" << clocks.size() << std::endl;
}

void MarketSessionManager::onEvent(const kiv::EventPtr& event) {
    try {
        if (event->getEName() != EN_MARKET_CLOCK) return;
        const TimingClock& clock = event->getObject<TimingClock>();
        bool own = false;
        {
            kiv::RZ_RWLock::RLock guard(clockLock);
            const auto pending = pendingClocks.find(clock.clockTimeSec);
            // Compared by pointer, not by content: another event carrying the same times is not
            // the pending timer.
            own = pending != pendingClocks.end() && pending->second.get() == event.get();
        }
        // An event other than the pending one still sends its notices if it passes the publisher
        // check, but with rearm false. Re-arming for it would start a second daily chain beside
        // the pending one.
        if (own || isTrustedClockPublisher(*event)) return fireClock(clock, own);
        droppedClocks.fetch_add(1, std::memory_order_relaxed);
        ALGO_LOG_FAILURE("market clock dropped: not scheduled here|client=" << event->getClientId()
                         << "|user=" << event->getUserId() << "|marketClock=" << clock.writeToJsonString());
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    } catch (...) {
        ALGO_LOG_FAILURE("unknown exception.");
    }
}

// A direct call counts as the clock's own firing: it skips the checks in onEvent and re-arms,
// replacing the pending event for that time.
void MarketSessionManager::processMarketClockEvent(const TimingClock& clock) { fireClock(clock, true); }

void MarketSessionManager::fireClock(const TimingClock& clock, bool rearm) {
    KIV_CLOG("logic", info) << "processMarketClockEvent marketClock=" << clock.writeToJsonString() << std::endl;
    std::vector<kiv::EventPtr> due;
    kiv::EventPtr next;
    int64_t nextAt = 0;
    {
        // A write lock, because this block may erase the entry or replace its pending event. It
        // covers the choice of notices too, so a concurrent unregistration falls wholly before or
        // after it.
        kiv::RZ_RWLock::WLock guard(clockLock);
        const auto entry = clocks.find(clock.clockTimeSec);
        if (entry == clocks.end()) {
            KIV_CLOG("logic", info) << "no clock setting!" << clock.writeToJsonString() << std::endl;
            return;
        }
        for (const auto& [tag, notify] : entry->second) {
            kiv::EventPtr notice;
            // A notification with no market trading that day is skipped, but the clock re-arms all
            // the same. That is how it gets through weekends and holidays.
            if (!createMarketTimingEvent(clock, notify, notice)) continue;
            KIV_CLOG("logic", info) << "real send marketClock timing =" << clock.writeToJsonString()
                                    << "|timeingReq=" << notify.writeToJsonString() << std::endl;
            KIV_FLOG(kiv::kLogInfo) << "real send marketClock timing =" << clock.writeToJsonString()
                                    << "|timeingReq=" << notify.writeToJsonString() << std::endl;
            due.push_back(notice);
        }
        // This ends the daily chain once the last notification has been unregistered. Both maps
        // lose the time together, so a later registration finds no clock and schedules a fresh
        // one.
        if (entry->second.empty()) {
            KIV_CLOG("logic", info) << "clock no listener !" << clock.writeToJsonString() << std::endl;
            clocks.erase(entry);
            pendingClocks.erase(clock.clockTimeSec);
        } else if (rearm) {
            nextAt = nextFiring(clock, nowMs());
            next = makeClockEvent(clock.clockTimeSec, nextAt);
            pendingClocks[clock.clockTimeSec] = next;
            KIV_CLOG("logic", info) << "redefine clock =" << clockJson(next) << std::endl;
            KIV_FLOG(kiv::kLogInfo) << "redefine clock =" << clockJson(next) << std::endl;
        }
    }
    // Published and re-armed without the lock, so a subscriber may register again at once.
    for (const kiv::EventPtr& notice : due) publishNotice(notice);
    // Null when the clock has ended or when this firing was not the pending timer's.
    if (next) scheduleClock(next, nextAt);
}

// One trading market is enough for a notice, which then lists all the requested markets, closed
// ones included. On false, out still holds an event without its info object, so the caller must
// not send it.
bool MarketSessionManager::createMarketTimingEvent(const TimingClock& clock, const MarketTimingNotify& notify,
                                                   kiv::EventPtr& out) const {
    out = kiv::createEvent(EN_MARKET_DYNAMIC_INFO, notify.eventTag, "");
    // The day comes from the clock's due time, not the current time, so a firing delayed past
    // midnight is still judged by the day it was meant for.
    const std::string day = Tavrin::TimeUtil::get_date_from_ms(clock.clockAbsTime);
    for (const std::string& market : notify.markets) {
        if (!checkTradingDay(day, market)) continue;
        MarketDynamicInfo info;
        info.mst = notify.mst;
        info.timeStamp = kiv::RZ_TimeProvider::getInstance()->nowMs();
        // After the close, the trade date is the clock's own day read as a number, "20210104"
        // giving 20210104. Otherwise it is worked out from the due time over the whole market
        // list, not just the market that matched.
        info.tradeDate = notify.mst == MST_AFTER_CLOSE ? std::atoi(day.c_str())
                                                       : getMinTradeDateByTime(clock.clockAbsTime, notify.markets);
        info.markets = notify.markets;
        out->setObject(info);
        return true;
    }
    KIV_CLOG("logic", info) << " not tradedate !marketClock=" << clock.writeToJsonString()
                            << "|marketNotify=" << notify.writeToJsonString() << std::endl;
    return false;
}

}  // namespace algo
