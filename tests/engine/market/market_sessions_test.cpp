// Sessions of an instrument: the slot of a moment (night sessions included), the slot after
// it, the first trading-day session in absolute time, session kinds.

#include <gtest/gtest.h>

#include <string>

#include "support/engine/engine_fixture.h"

namespace {

using algo::MST_CLOSE;
using algo::MST_OPEN;
using engine_fixture::at;
using engine_fixture::refData;

using MarketSessions = engine_fixture::LoadedCalendar;

// Checks how a moment and an instrument are turned into a session slot, how one slot leads to the
// next, and how a trading day's session is laid out in absolute time. Most expectations rest on
// the fixture calendar around the weekend of 9 January 2021 and the closed night of 31 December
// 2020. Slot bounds are seconds from midnight and are negative for a night session that opens the
// evening before. Tests that need other definitions alter a copy of the fixture and load it again
// before asking.
TEST_F(MarketSessions, SlotOfAMoment) {
    struct Case {
        const char* what;
        const char* symbol;
        int64_t timeMs;
        int32_t status;
        bool tradingDay;
        bool tradingTime;
        const char* tradeDate;
        int64_t startSec;
    };
    // A start of -10800 is three hours before midnight, 21:00 on the evening before. Friday 22:00
    // and Saturday 01:00 both fall in that one slot and both belong to Monday the 11th. The other
    // starts read the same way: 32400 is 09:00, 34200 is 09:30, 41400 is 11:30 and 54000 is 15:00.
    const Case cases[] = {
        {"Friday 22:00, night", "RB2103.CF", at(20210108, 22), MST_OPEN, true, true, "20210111", -10800},
        {"Saturday 01:00, night", "RB2103.CF", at(20210109, 1), MST_OPEN, true, true, "20210111", -10800},
        {"closed night before a listed day", "RB2103.CF", at(20201231, 22), MST_CLOSE, false, false, "20210101", -10800},
        {"holiday evening", "RB2103.CF", at(20201001, 22), MST_CLOSE, false, true, "20201002", -10800},
        {"evening before trading after a holiday", "RB2103.CF", at(20201008, 22), MST_CLOSE, true, true, "20201009",
         -10800},
        {"Friday 15:30, closed slot", "RB2103.CF", at(20210108, 15, 30), MST_CLOSE, true, false, "20210108", 54000},
        {"Saturday 10:00", "RB2103.CF", at(20210109, 10), MST_CLOSE, false, false, "20210109", 32400},
        {"Monday 10:00", "RB2103.CF", at(20210111, 10), MST_OPEN, true, true, "20210111", 32400},
        {"stock morning", "600000.CS", at(20210111, 10), MST_OPEN, true, true, "20210111", 34200},
        {"stock lunch", "600000.CS", at(20210111, 12), MST_CLOSE, true, false, "20210111", 41400},
        {"stock holiday", "600000.CS", at(20210101, 10), MST_CLOSE, false, false, "20210101", 34200},
    };
    for (const Case& c : cases) {
        const algo::MarketSessionInfo s = sessions.getMarketSession(c.timeMs, refData(c.symbol));
        EXPECT_EQ(s.status, c.status) << c.what;
        EXPECT_EQ(s.isTradingDay, c.tradingDay) << c.what;
        EXPECT_EQ(s.isTradingTime, c.tradingTime) << c.what;
        EXPECT_EQ(s.tradeDate, c.tradeDate) << c.what;
        EXPECT_EQ(s.startSec, c.startSec) << c.what;
        // The moment and the instrument asked for come back unchanged in the answer.
        EXPECT_EQ(s.timeMs, c.timeMs) << c.what;
        EXPECT_EQ(s.refData.symbol, c.symbol) << c.what;
    }
    const algo::MarketSessionInfo night = sessions.getMarketSession(at(20210108, 22), refData("RB2103.CF"));
    // The texts give plain times of day, so the negative start reads 21:00:00 and the end, on the
    // next calendar day, is a smaller time than the start.
    EXPECT_EQ(night.startText, "21:00:00");
    EXPECT_EQ(night.endText, "02:30:00");
}

TEST_F(MarketSessions, NightSessionClosedOnlyUnderTheMarketKey) {
    const algo::RefData future = refData("RB2103.CF");
    // The argument is the date on whose evening the night would open. The evening of 20201231
    // belongs to the listed day 20210101.
    EXPECT_TRUE(sessions.isNightSessionClosed(future, "20201231"));
    EXPECT_FALSE(sessions.isNightSessionClosed(future, "20210108"));
    EXPECT_TRUE(algo::MarketSessionManager::isWeekend("20210109"));
    EXPECT_TRUE(algo::MarketSessionManager::isWeekend("20210110"));
    EXPECT_FALSE(algo::MarketSessionManager::isWeekend("20210111"));
    // Dates listed by a definition limited to symbols sit under the symbol keys.
    algo::DataBase db = basedata_fixture::makeDataBase();
    algo::MarketOpenSession limited = db.marketSessions[1];
    // Only the symbols and the dates differ from the copied definition, so the outcome depends on
    // the key the dates are stored under.
    limited.symbols = {"RB.CF"};
    limited.noNightDates = {20210111};
    db.marketSessions.push_back(limited);
    engine_fixture::loadFixture(db);
    // The night of Friday the 8th leads to Monday the 11th, which the limited definition lists.
    // The answer stays false because the question is put to the market's key, not the symbol's.
    EXPECT_FALSE(sessions.isNightSessionClosed(future, "20210108"));
}

TEST_F(MarketSessions, NextSlot) {
    const algo::RefData future = refData("RB2103.CF");
    // The day's last slot is followed by the night session of the next trading day.
    algo::MarketSessionInfo s = sessions.getNextMarketSession(sessions.getMarketSession(at(20210108, 15, 30), future));
    // Seen from trade date 20210111 this is the session opening at 21:00 on Friday the 8th, not on
    // Sunday evening.
    EXPECT_EQ(s.startSec, -10800);
    EXPECT_EQ(s.status, MST_OPEN);
    EXPECT_TRUE(s.isTradingDay);
    EXPECT_EQ(s.tradeDate, "20210111");
    // A slot reached by stepping belongs to no particular moment, so the time is 0 where
    // getMarketSession would return its argument.
    EXPECT_EQ(s.timeMs, 0);
    // The open night session is followed by the break of the day it ends on.
    s = sessions.getNextMarketSession(s);
    // 9000 seconds is 02:30, the end of the night session.
    EXPECT_EQ(s.startSec, 9000);
    EXPECT_EQ(s.status, MST_CLOSE);
    EXPECT_FALSE(s.isTradingDay);  // Saturday 02:30
    // The trade date goes back from Monday the 11th to Saturday the 9th here, so callers cannot
    // expect it to grow with every step.
    EXPECT_EQ(s.tradeDate, "20210109");
    // Before a closed night: the first slot of the listed day, closed.
    s = sessions.getNextMarketSession(sessions.getMarketSession(at(20201231, 15, 30), future));
    EXPECT_EQ(s.tradeDate, "20210101");
    EXPECT_EQ(s.status, MST_CLOSE);
    EXPECT_FALSE(s.isTradingDay);
    EXPECT_FALSE(s.isTradingTime);
    // A non-trading day's last slot: the calendar day after.
    s = sessions.getNextMarketSession(sessions.getMarketSession(at(20210109, 16), future));
    // Stepping from Saturday gives Sunday, not Monday: off trading days the walk takes one
    // calendar day at a time.
    EXPECT_EQ(s.tradeDate, "20210110");
    EXPECT_EQ(s.status, MST_CLOSE);
    EXPECT_FALSE(s.isTradingDay);
    // Within a day: the following slot.
    s = sessions.getNextMarketSession(sessions.getMarketSession(at(20210111, 10), refData("600000.CS")));
    // 41400 is 11:30, so a step from the morning session lands on the lunch break and not on the
    // afternoon session.
    EXPECT_EQ(s.startSec, 41400);
    EXPECT_EQ(s.endText, "13:00:00");
}

TEST_F(MarketSessions, FirstTradingSessionInAbsoluteTime) {
    const algo::RefData future = refData("RB2103.CF");
    // Saturday: walks to Monday's night session, which opens on Friday evening.
    algo::OpenDateInfo info = sessions.getAbsoluteOpenDateInfo(at(20210109, 10), future);
    EXPECT_EQ(info.startTime, at(20210108, 21));
    EXPECT_EQ(info.openTime, at(20210108, 21));
    EXPECT_EQ(info.closeTime, at(20210111, 15));
    // The day ends at 21:00, six hours after the close, where an evening session would begin.
    EXPECT_EQ(info.endTime, at(20210111, 21));
    ASSERT_EQ(info.timeSlots.size(), 2u);
    // Monday 02:30 less two days is Saturday 02:30. The break after the night session therefore
    // runs across the whole weekend, up to Monday 09:00.
    EXPECT_EQ(info.timeSlots[0].startTime, at(20210111, 2, 30) - 2 * 86400000LL);
    EXPECT_EQ(info.timeSlots[0].endTime, at(20210111, 9));
    EXPECT_FALSE(info.timeSlots[0].isTrading);
    EXPECT_EQ(info.timeSlots[1].startTime, at(20210111, 15));
    // Asked at Friday 21:00, the moment Monday's night session opens.
    EXPECT_EQ(sessions.getAbsoluteOpenDateInfo(at(20210108, 21), future).openTime, at(20210108, 21));
    // The opening moment itself counts as inside the session; otherwise the answer would move on
    // to a later day.
    EXPECT_EQ(sessions.getAbsoluteOpenDateInfo(at(20210108, 21), future).closeTime, at(20210111, 15));
    const algo::OpenDateInfo stock = sessions.getAbsoluteOpenDateInfo(at(20210109, 10), refData("600000.CS"));
    EXPECT_EQ(stock.openTime, at(20210111, 9, 30));
    EXPECT_EQ(stock.closeTime, at(20210111, 15));
    EXPECT_EQ(stock.timeSlots.size(), 3u);
    // Midnight of a trade date, as the credit check passes it.
    EXPECT_EQ(sessions.getAbsoluteOpenDateInfo(at(20210111, 0), refData("600000.CS")).openTime, at(20210111, 9, 30));
}

TEST_F(MarketSessions, BadDefinitionsRaise) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    // A query at 16:00 now matches no slot and must raise instead of returning a default one.
    db.marketSessions[0].openDateInfo.timeSlots.pop_back();  // nothing after 15:00
    db.marketSessions[1].openDateInfo.timeSlots.clear();
    engine_fixture::loadFixture(db);
    // Caught by hand because the error code and the text are checked as well as the type.
    try {
        sessions.getMarketSession(at(20210111, 16), refData("600000.CS"));
        FAIL() << "no exception";
    } catch (const algo::MarketSessionException& e) {
        EXPECT_EQ(e.getErrCode(), 56);
        EXPECT_NE(std::string(e.what()).find("should not be here!"), std::string::npos);
    }
    // Built by hand with just the instrument and the trade date; the definition behind them has
    // had its slots cleared.
    algo::MarketSessionInfo current;
    current.refData = refData("RB2103.CF");
    current.tradeDate = "20210111";
    EXPECT_THROW(sessions.getNextMarketSession(current), algo::MarketSessionException);
    algo::RefData unknown;
    // No definition is loaded for this market, and that raises too; it is not reported as a closed
    // session.
    unknown.marketName = "ZZ";
    EXPECT_THROW(sessions.getMarketSession(at(20210111, 10), unknown), algo::MarketSessionException);
}

TEST_F(MarketSessions, SessionKinds) {
    // With the plain fixture the stock market has kind 1 and the futures market does not, so the
    // result below comes from the added definition.
    EXPECT_TRUE(sessions.hasSessionKind(refData("600000.CS"), 1));
    EXPECT_FALSE(sessions.hasSessionKind(refData("600000.CS"), 2));
    EXPECT_FALSE(sessions.hasSessionKind(refData("RB2103.CF"), 1));
    algo::DataBase db = basedata_fixture::makeDataBase();
    algo::MarketOpenSession limited = db.marketSessions[1];
    limited.symbols = {"IF.CF", "RBX.CF"};
    // The kinds asked for by hasSessionKind are read from this list: 1 is in it and 2 is not.
    limited.extDates = {1};
    db.marketSessions.push_back(limited);
    engine_fixture::loadFixture(db);
    EXPECT_TRUE(sessions.hasSessionKind(refData("RB2103.CF"), 1));  // "RB" begins "RBX.CF"
    EXPECT_FALSE(sessions.hasSessionKind(refData("RB2103.CF"), 2));
}

}  // namespace
