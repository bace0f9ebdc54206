#pragma once
// The engine's one authority on trading days and market sessions, and the source of the daily
// market timing events.
//
//   auto* sessions = algo::MarketSessionManager::getInstance();
//   sessions->setData(db.marketSessions, db.tradingDays);          // the back-test, once
//   if (sessions->checkTradingDay(20210104, "CS")) ...
//   int32_t day = sessions->getTradeDateByTime(nowMs, "CF");       // after 15:00: the next one
//   algo::MarketSessionInfo s = sessions->getMarketSession(nowMs, refData);
//   sessions->regMarketTimingEvent(notify);                          // 3017 at notifyTimeSec
//
// Units: a date is YYYYMMDD text or the same digits as an int; a moment is epoch ms; a time of
// day is seconds from midnight of the trade date in market time, negative on the evening
// before (-10800 is 21:00 the day before). Conversions go through Tavrin::TimeUtil.
//
// Locks. dataLock (a kiv::RZ_RWLock) guards the calendar: every query holds its read side for
// its own look-ups and answers from one calendar; setData builds the new calendar aside and
// takes the write side only to swap it in, so a reader sees the old or the new calendar whole.
// The two per-bar questions (checkTradingDay by int, getTradeDateByTime) read an immutable
// TradeDayIndex made with each calendar, through a per-thread view refreshed under the read
// side only after setData published a new one; what needs a log line takes the locked path.
// clockLock guards the timing registrations and is always taken before dataLock. Neither is
// held while an event is published or a notification is scheduled, so a subscriber may
// register again from inside its callback.
//
// Failures: the list forms of the trading-day queries answer 1 and their int forms 0, with a
// log line; the walks past the loaded calendar (next/previous trade date) answer "" with one
// error line; the session queries raise MarketSessionException (code 56) for an instrument
// without a session definition, a moment outside every slot, or a walk that leaves the loaded
// calendar.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/market/trade_day_index.h"
#include "framework/base/rz_exception.h"
#include "framework/base/rz_rw_lock.h"
#include "framework/base/rz_singleton.h"
#include "framework/event/event.h"
#include "framework/event/event_listener.h"
#include "protocol/basedata.h"
#include "protocol/refdata.h"

namespace algo {

// Code 56 (ENO_MARETSESIION_UNVALID) on every raise.
KIV_DECLARE_EXCEPTION(MarketSessionException, kiv::RZ_Exception);

// One slot of an instrument's day, placed in time.
struct MarketSessionInfo {
    RefData refData;
    bool isTradingDay = false;
    int32_t status = MST_CLOSE;  // MST_OPEN or MST_CLOSE
    int64_t startSec = 0;
    int64_t endSec = 0;
    std::string startText;  // "%02d:%02d:%02d" of startSec (+86400 when negative)
    std::string endText;
    bool isTradingTime = false;
    std::string tradeDate;  // YYYYMMDD
    int64_t timeMs = 0;     // the moment asked; 0 from getNextMarketSession
};

// Publishes a ready event; schedules one at an absolute moment (epoch ms).
using EventPublisher = std::function<void(const kiv::EventPtr& event)>;
using ClockScheduler = std::function<void(const kiv::EventPtr& event, int64_t atMs)>;

class MarketSessionManager
    : public kiv::RZ_Singleton<MarketSessionManager, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    // ---- calendar ----
    // Replaces the whole calendar, or raises (keeping the old one) when an instrument of a
    // defined market has no session definition.
    void setData(const std::vector<MarketOpenSession>& marketSessions, const std::vector<TradingDay>& tradingDays);

    bool checkTradingDay(const std::string& date, const std::string& market) const;
    bool checkTradingDay(int32_t date, const std::string& market) const;
    // The `count` trading days after date (ascending); 0 done, 1 error.
    int32_t getNextTradingDay(const std::string& market, const std::string& date, uint32_t count,
                              std::vector<std::string>& out) const;
    int32_t getNextTradingDay(const std::string& market, int32_t date) const;  // 0: none
    // The `count` trading days before date, oldest first; 0 done, 1 error.
    int32_t getPrevTradingDay(const std::string& market, const std::string& date, uint32_t count,
                              std::vector<std::string>& out) const;
    int32_t getPrevTradingDay(const std::string& market, int32_t date) const;  // 0: none
    // The trading day of the instrument's trade market strictly after (before) date; "" when
    // the loaded calendar has none.
    std::string getNextTradeDate(const RefData& refData, const std::string& date) const;
    std::string getPrevTradeDate(const RefData& refData, const std::string& date) const;
    // The trade date a moment belongs to: the day itself before its close, else the next one.
    int32_t getTradeDateByTime(int64_t timeMs, const std::string& market) const;
    int32_t getMinTradeDateByTime(int64_t timeMs, const std::vector<std::string>& markets) const;
    // The first (last) loaded trading day of the market; 0 when none. A moment after the
    // last one's close has no trade date (getTradeDateByTime answers 0).
    int32_t lastTradingDay(const std::string& market) const;
    int32_t firstTradingDay(const std::string& market) const;
    int64_t getMarketOpenTimeSec(const std::string& market) const;
    int64_t getMarketCloseTimeSec(const std::string& market) const;
    // The stored session definition of the instrument on the date; raises when it has none.
    OpenDateInfo getOpenDateInfo(const RefData& refData, const std::string& date) const;
    // Open and close moments of the trade date of timeMs.
    OpenDateInfo getAbsoluteTradingTime(int64_t timeMs, const std::string& market) const;
    static std::string getMatchKey(const RefData& refData, bool withSymbol);

    // ---- sessions of an instrument ----
    MarketSessionInfo getMarketSession(int64_t timeMs, const RefData& refData) const;
    MarketSessionInfo getNextMarketSession(const MarketSessionInfo& current) const;
    // The first trading-day session at or after timeMs, in epoch ms. Answers are kept per thread
    // until the calendar is replaced (setData) or the zone offset changes.
    OpenDateInfo getAbsoluteOpenDateInfo(int64_t timeMs, const RefData& refData) const;
    bool isNightSessionClosed(const RefData& refData, const std::string& date) const;
    static bool isWeekend(const std::string& date);
    bool hasSessionKind(const RefData& refData, int32_t kind) const;

    // ---- market timing ----
    void regMarketTimingEvent(const MarketTimingNotify& notify);
    void unRegMarketTimingEvent(const MarketTimingNotify& notify);
    // EN_MARKET_CLOCK: fires the clock's notifications; anything else is ignored. Raises nothing.
    // Only the manager's own pending clock of a time of day re-arms it; a clock it did not
    // schedule is taken from a trusted publisher only (in process or a platform-service
    // session: its notifications fire, nothing is re-armed) and otherwise dropped with a line
    // and counted (getDroppedClocks).
    virtual void onEvent(const kiv::EventPtr& event);
    // The manager's own firing: the clock's notifications, then the re-arm one day later, or
    // at the next future occurrence of its time of day when that is already past.
    void processMarketClockEvent(const TimingClock& clock);
    int64_t getDroppedClocks() const { return droppedClocks.load(std::memory_order_relaxed); }
    // The EN_MARKET_DYNAMIC_INFO of one notification when a market of it trades on the clock's day.
    bool createMarketTimingEvent(const TimingClock& clock, const MarketTimingNotify& notify, kiv::EventPtr& out) const;
    // Where clocks are scheduled and notices published; by default the event timer and the
    // session server of "res-global". An empty function restores the default. For tests and
    // for an engine that runs its own clock.
    // `now` (epoch ms) is the clock the first firing and the re-arms are reckoned from; empty:
    // the process clock.
    void setTimingTransport(ClockScheduler scheduler, EventPublisher publisher,
                            std::function<int64_t()> now = {});
    size_t clockCount() const;

    ~MarketSessionManager() override;

  private:
    friend class kiv::CreateUsingNew<MarketSessionManager>;
    MarketSessionManager();

    struct OpenDateEntry {
        OpenDateInfo defaultInfo;
        std::unordered_map<std::string, OpenDateInfo> byDate;
    };
    // One market's trading days: the records by date text, and the dates that are calendar
    // days as ints, ascending, for the walks.
    struct MarketDays {
        std::map<std::string, TradingDay> byDate;
        std::vector<int32_t> dates;
    };
    struct Calendar {
        std::unordered_map<std::string, int64_t> marketOpenSec;
        std::unordered_map<std::string, int64_t> marketCloseSec;
        std::unordered_map<std::string, OpenDateEntry> openDateEntries;
        std::unordered_map<std::string, std::unordered_set<int32_t>> nightClosedDates;
        std::vector<MarketOpenSession> sessions;
        std::unordered_map<std::string, MarketDays> tradingDays;
    };
    class ClockListener;

    // Under dataLock (read side) held by the caller.
    static bool isTradingDayIn(const Calendar& calendar, const std::string& date, const std::string& market);
    static bool isTradingDayIn(const Calendar& calendar, int32_t date, const std::string& market);
    static int32_t nextTradingDaysIn(const Calendar& calendar, const std::string& market, const std::string& date,
                                     uint32_t count, std::vector<std::string>& out);
    static const std::string* nextTradingDayIn(const Calendar& calendar, const std::string& market,
                                               const std::string& date);
    static const OpenDateEntry* findEntry(const Calendar& calendar, const RefData& refData);
    // getAbsoluteOpenDateInfo worked out; quiet: no path that may write a line was taken.
    OpenDateInfo absoluteOpenDateInfo(int64_t timeMs, const RefData& refData, bool& quiet) const;
    // The market's nearest trading day after (or before) `from` that is a calendar date; 0: none.
    int32_t tradingDayBeside(const std::string& market, int32_t from, bool after) const;

    void scheduleClock(const kiv::EventPtr& clockEvent, int64_t atMs);
    int64_t nowMs() const;
    // Fires the clock's notifications; re-arms the time of day only when `rearm`.
    void fireClock(const TimingClock& clock, bool rearm);
    void publishNotice(const kiv::EventPtr& notice);
    void routeClockEvents();

    // The calling thread's view of the current index: its market, or nullptr.
    const TradeDayIndex::Market* indexedMarket(const std::string& market) const;

    mutable kiv::RZ_RWLock dataLock;
    Calendar calendar;                               // dataLock
    std::shared_ptr<const TradeDayIndex> dayIndex;  // dataLock; made from `calendar`
    std::atomic<uint64_t> dayIndexVersion{0};        // stored under dataLock's write side

    mutable kiv::RZ_RWLock clockLock;
    std::map<int64_t, std::map<std::string, MarketTimingNotify>> clocks;  // clockLock
    bool clockRouted = false;                                              // clockLock
    kiv::RZ_AutoPtr<kiv::IEventListener> clockListener;                    // clockLock
    std::map<int64_t, kiv::EventPtr> pendingClocks;  // clockLock; the one scheduled per time of day
    std::atomic<int64_t> droppedClocks{0};
    mutable kiv::RZ_RWLock transportLock;
    ClockScheduler scheduler;  // transportLock
    EventPublisher publisher;  // transportLock
    std::function<int64_t()> clockNow;  // transportLock
};

// Seconds of day as "%02d:%02d:%02d".
std::string secondsToClockText(int64_t seconds);

}  // namespace algo
