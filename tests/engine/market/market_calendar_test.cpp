// The market-session manager's calendar: loading, trading days, trade dates of moments, market
// open and close times, match keys, and the walks that stop at the loaded calendar's ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/engine/engine_fixture.h"
#include "tavrin/time_util.h"

namespace {

using engine_fixture::at;
using engine_fixture::refData;

using MarketCalendar = engine_fixture::LoadedCalendar;

// Builds one calendar record. The date is kept as eight-digit text, and the state decides whether
// the date counts as a trading day.
algo::TradingDay day(const std::string& market, const std::string& date, int32_t state) {
    algo::TradingDay d;
    d.tradeMarket = market;
    d.tradeDate = date;
    d.state = state;
    return d;
}

TEST_F(MarketCalendar, TradingDaysAreTheRecordsInStateOne) {
    struct Case {
        int32_t date;
        const char* market;
        bool trading;
    };
    // Saturday 20210109 and the holiday 20210101 are closed, market XX has no records, and
    // 20221230 lies after the last loaded trading day, 20211231. A date the calendar does not hold
    // is answered false, not guessed from the weekday.
    const Case cases[] = {{20210104, "CS", true},  {20210109, "CS", false}, {20210101, "CF", false},
                          {20201231, "CF", true},  {20210104, "XX", false}, {20221230, "CS", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(sessions.checkTradingDay(c.date, c.market), c.trading) << c.date << c.market;
        // The number and text overloads must agree on every case.
        EXPECT_EQ(sessions.checkTradingDay(std::to_string(c.date), c.market), c.trading) << c.date << c.market;
    }
    algo::DataBase db = basedata_fixture::makeDataBase();
    // State 2 counts as closed just like 0, so the test is for exactly one, not for non-zero. The
    // 5th and 6th are trading days in the default fixture, so their false answers also show that
    // the reload replaced the old records.
    db.tradingDays = {day("CS", "20210104", 1), day("CS", "20210105", 0), day("CS", "20210106", 2)};
    engine_fixture::loadFixture(db);
    EXPECT_TRUE(sessions.checkTradingDay(20210104, "CS"));
    EXPECT_FALSE(sessions.checkTradingDay(20210105, "CS"));
    EXPECT_FALSE(sessions.checkTradingDay("20210106", "CS"));
}

TEST_F(MarketCalendar, NextAndPreviousTradingDays) {
    std::vector<std::string> out;
    // The start date itself is left out: three days after Monday the 4th are the 5th, 6th and 7th.
    EXPECT_EQ(sessions.getNextTradingDay("CS", "20210104", 3, out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"20210105", "20210106", "20210107"}));
    out.clear();
    EXPECT_EQ(sessions.getNextTradingDay("CS", "20210109", 1, out), 0);  // a Saturday
    EXPECT_EQ(out, (std::vector<std::string>{"20210111"}));
    out.clear();
    // The last trading day is a valid start, so the code is 0 although nothing follows. A caller
    // has to look at the list as well as the code; the overload returning a number answers 0 for
    // the same case.
    EXPECT_EQ(sessions.getNextTradingDay("CS", "20211231", 3, out), 0);  // the last trading day
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sessions.getNextTradingDay("CS", 20211231), 0);
    // A start after the last trading day, or a market without records, gives code 1 instead of 0
    // with an empty list.
    EXPECT_EQ(sessions.getNextTradingDay("CS", "20220103", 1, out), 1);  // after the last
    EXPECT_EQ(sessions.getNextTradingDay("XX", "20210104", 1, out), 1);
    EXPECT_EQ(sessions.getNextTradingDay("CS", "20210104", 0, out), 0);
    EXPECT_EQ(sessions.getNextTradingDay("CF", 20201231), 20210104);

    out.clear();
    EXPECT_EQ(sessions.getPrevTradingDay("CS", "20210111", 2, out), 0);
    // The days come back in ascending order, the nearest one last.
    EXPECT_EQ(out, (std::vector<std::string>{"20210107", "20210108"}));
    EXPECT_EQ(sessions.getPrevTradingDay("CS", 20210111), 20210108);
    EXPECT_EQ(sessions.getPrevTradingDay("CS", 20200102), 0);  // the first trading day
    out.clear();
    // The text "0" sorts before every loaded date, so the walk succeeds with nothing to give. The
    // other end differs: 20220103 gives 1, although earlier trading days exist.
    EXPECT_EQ(sessions.getPrevTradingDay("CS", "0", 2, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sessions.getPrevTradingDay("CS", "20220103", 1, out), 1);
    EXPECT_EQ(sessions.getPrevTradingDay("XX", "20210104", 1, out), 1);
}

TEST_F(MarketCalendar, TradeDateOfAMoment) {
    struct Case {
        int64_t timeMs;
        const char* market;
        int32_t tradeDate;
    };
    // The close is exclusive: 14:59:59 on Friday the 8th is still Friday's, 15:00:00 already
    // belongs to Monday the 11th. In CF, Friday 21:00 is Monday's too, while 00:30 on Friday stays
    // Friday's. After 15:00 on 20211231 no trading day is left, so the answer is 0.
    const Case cases[] = {
        {at(20210108, 14, 59, 59), "CS", 20210108}, {at(20210108, 15), "CS", 20210111},
        {at(20210109, 10), "CS", 20210111},         {at(20210108, 21), "CF", 20210111},
        {at(20210108, 0, 30), "CF", 20210108},      {at(20201231, 16), "CS", 20210104},
        {at(20211231, 16), "CS", 0},                {at(20210104, 10), "XX", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(sessions.getTradeDateByTime(c.timeMs, c.market), c.tradeDate) << c.timeMs;
    // A market without trading days answers 0, which wins or loses by its place in the list.
    const int64_t friday = at(20210108, 10);
    // A 0 that follows a real date is taken as the smaller one, while a leading 0 gives way to the
    // next market's date. The order of the markets therefore changes the result.
    EXPECT_EQ(sessions.getMinTradeDateByTime(friday, {"CS", "XX"}), 0);
    EXPECT_EQ(sessions.getMinTradeDateByTime(friday, {"XX", "CS"}), 20210108);
    EXPECT_EQ(sessions.getMinTradeDateByTime(at(20210108, 15, 30), {"CS", "CF"}), 20210111);
    EXPECT_EQ(sessions.getMinTradeDateByTime(friday, {}), 0);
}

// The trade date of a moment agrees with the walk over the date texts, also when a text is not
// eight digits (its text order is not its number order), and after a reload on the same thread.
TEST_F(MarketCalendar, TradeDateOfAMomentFollowsTheDateTexts) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    // "3000101" sorts after "20210111" as text but is smaller as a number, so a search by number
    // would put it first. The gap between the 4th and the 11th makes the 8th a closed day.
    db.tradingDays = {day("CS", "20210104", 1), day("CS", "20210111", 1), day("CS", "3000101", 1)};
    engine_fixture::loadFixture(db);
    // Folds both ways of finding nothing, a non-zero code and an empty list, into 0, the value
    // getTradeDateByTime gives when no day follows.
    const auto nextByText = [&](const std::string& date) {
        std::vector<std::string> out;
        return sessions.getNextTradingDay("CS", date, 1, out) == 0 && !out.empty() ? std::stoi(out.front()) : 0;
    };
    for (const int64_t moment : {at(20210104, 10), at(20210104, 16), at(20210108, 10), at(20210111, 16)}) {
        const int32_t date = Tavrin::TimeUtil::seconds_to_date_int(moment / 1000);
        // 54000 is 15:00 in seconds of the day. The four moments cover each path: the 4th at 10:00
        // keeps its date, the 4th at 16:00 (57600) moves to the 11th, the closed 8th moves to the
        // 11th even at 10:00, and the 11th at 16:00 reaches the seven-digit date.
        const int32_t expected = sessions.checkTradingDay(date, "CS") && Tavrin::TimeUtil::ms_to_now_seconds(moment) < 54000
                                     ? date
                                     : nextByText(std::to_string(date));
        EXPECT_EQ(sessions.getTradeDateByTime(moment, "CS"), expected) << moment;
    }
    // Checked against a literal, because the loop only proves that two calls of the manager agree
    // with each other.
    EXPECT_EQ(sessions.getTradeDateByTime(at(20210111, 16), "CS"), 3000101);

    engine_fixture::loadFixture(basedata_fixture::makeDataBase());
    EXPECT_EQ(sessions.getTradeDateByTime(at(20210108, 16), "CS"), 20210111);
    // This is the check that tells the calendars apart: the previous one had no 5th and would
    // answer 20210111. The 8th at 16:00 gives 20210111 under both.
    EXPECT_EQ(sessions.getTradeDateByTime(at(20210105, 10), "CS"), 20210105);
}

TEST_F(MarketCalendar, OpenAndCloseTimes) {
    // Times are seconds from midnight of the trade date: 34200 is 09:30 and 54000 is 15:00. A
    // negative open lies on an earlier evening, so -10800 is 21:00.
    EXPECT_EQ(sessions.getMarketOpenTimeSec("CS"), 34200);
    EXPECT_EQ(sessions.getMarketCloseTimeSec("CS"), 54000);
    EXPECT_EQ(sessions.getMarketOpenTimeSec("CF"), -10800);
    // An unknown market raises nothing here and answers 0, which read as a time would be midnight.
    EXPECT_EQ(sessions.getMarketOpenTimeSec("XX"), 0);
    EXPECT_EQ(sessions.getMarketCloseTimeSec("XX"), 0);
    // Monday's night session opens on Friday evening; after a holiday, on the last trading day's.
    algo::OpenDateInfo monday = sessions.getAbsoluteTradingTime(at(20210111, 10), "CF");
    // The negative open is counted from the midnight after the previous trading day, not from that
    // of the trade date. Otherwise Monday's session would open on Sunday at 21:00.
    EXPECT_EQ(monday.openTime, at(20210108, 21));
    EXPECT_EQ(monday.closeTime, at(20210111, 15));
    EXPECT_EQ(monday.startTime, 0);
    algo::OpenDateInfo afterHoliday = sessions.getAbsoluteTradingTime(at(20210104, 10), "CF");
    EXPECT_EQ(afterHoliday.openTime, at(20201231, 21));
    // A Saturday moment resolves to Monday's session, and an open that is not negative stays on
    // the trade date itself.
    algo::OpenDateInfo stock = sessions.getAbsoluteTradingTime(at(20210109, 10), "CS");
    EXPECT_EQ(stock.openTime, at(20210111, 9, 30));
}

TEST_F(MarketCalendar, MatchKeys) {
    algo::RefData future;
    future.symbol = "RB2105.CF";
    future.marketName = "CF";
    future.exchange = "X";
    future.productName = "P";
    algo::RefData stock;
    stock.symbol = "S";
    stock.marketName = "CS";
    stock.exchange = "X";
    // With the flag set, the future's last part is built from product and market names, so all
    // contracts of a product share a key; the stock, which has no product name here, uses its
    // symbol. Without the flag the key stops at the exchange.
    EXPECT_EQ(algo::MarketSessionManager::getMatchKey(future, true), "CF-X-P.CF");
    EXPECT_EQ(algo::MarketSessionManager::getMatchKey(future, false), "CF-X");
    EXPECT_EQ(algo::MarketSessionManager::getMatchKey(stock, true), "CS-X-S");
    EXPECT_EQ(algo::MarketSessionManager::getMatchKey(stock, false), "CS-X");
    // A definition limited to a product key is found before the market-wide one.
    algo::DataBase db = basedata_fixture::makeDataBase();
    // The market-wide definition stays in the list beside this narrowed copy. The changed close,
    // 55000 against 54000, shows which of the two answered.
    algo::MarketOpenSession product = db.marketSessions[1];
    product.symbols = {"RB.CF"};
    product.openDateInfo.closeTime = 55000;
    db.marketSessions.push_back(product);
    engine_fixture::loadFixture(db);
    EXPECT_EQ(sessions.getOpenDateInfo(refData("RB2103.CF"), "20210104").closeTime, 55000);
    EXPECT_EQ(sessions.getOpenDateInfo(refData("MI.SET"), "20210104").closeTime, 54000);
    // The market's close follows the product definition here, yet stays at 54000 in the next test,
    // where a later definition closes at 50000. In both cases it is the latest close among the
    // market's definitions.
    EXPECT_EQ(sessions.getMarketCloseTimeSec("CF"), 55000);
}

TEST_F(MarketCalendar, LaterDefinitionWinsButEarlierDateEntryStays) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    algo::MarketOpenSession first = db.marketSessions[0];
    first.dateOpenInfos["20210105"] = first.openDateInfo;
    first.dateOpenInfos["20210105"].closeTime = 40000;
    // The copy carries the 20210105 entry along, so both definitions have one for that date, while
    // 20210106 exists only in the second.
    algo::MarketOpenSession second = first;
    second.openDateInfo.closeTime = 50000;
    second.dateOpenInfos["20210105"].closeTime = 41000;
    second.dateOpenInfos["20210106"] = second.openDateInfo;
    second.dateOpenInfos["20210106"].closeTime = 42000;
    // The untouched third definition has to stay, since a load fails when an instrument matches no
    // definition.
    db.marketSessions = {first, second, db.marketSessions[1]};
    engine_fixture::loadFixture(db);
    const algo::RefData stock = refData("600000.CS");
    // The 4th has no entry of its own and takes the later default, 50000 over 54000. The 5th keeps
    // the first entry, 40000 over 41000, and the 6th takes the only one, 42000.
    EXPECT_EQ(sessions.getOpenDateInfo(stock, "20210104").closeTime, 50000);
    EXPECT_EQ(sessions.getOpenDateInfo(stock, "20210105").closeTime, 40000);
    EXPECT_EQ(sessions.getOpenDateInfo(stock, "20210106").closeTime, 42000);
    EXPECT_EQ(sessions.getMarketCloseTimeSec("CS"), 54000);
}

TEST_F(MarketCalendar, AnInstrumentWithoutDefinitionFailsTheLoadAndKeepsTheOldCalendar) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    db.refDatas.push_back(basedata_fixture::instrument("000001.CS", "CS", "SZSE", 19910403, 0));
    // The new calendar holds a single Saturday, so one date from each calendar is enough to tell
    // which is in force after the failure.
    db.tradingDays = {day("CS", "20210109", 1)};
    // setData is called directly, after the instruments are in place, so that its exception can be
    // caught and examined here.
    algo::RefDataManager::getInstance()->setRefData(db.refDatas);
    try {
        sessions.setData(db.marketSessions, db.tradingDays);
        FAIL() << "no exception";
    } catch (const algo::MarketSessionException& e) {
        EXPECT_EQ(e.getErrCode(), 56);
        EXPECT_NE(std::string(e.what()).find("no match open dateInfo:"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("000001.CS"), std::string::npos);
    }
    // The load takes effect as a whole or not at all: the new Saturday is absent, and the old days
    // and sessions still answer.
    EXPECT_FALSE(sessions.checkTradingDay(20210109, "CS"));
    EXPECT_TRUE(sessions.checkTradingDay(20210108, "CS"));
    EXPECT_EQ(sessions.getNextTradingDay("CS", 20210108), 20210111);
    EXPECT_THROW(sessions.getOpenDateInfo(refData("000001.CS"), "20210104"), algo::MarketSessionException);
    EXPECT_EQ(sessions.getOpenDateInfo(refData("600000.CS"), "20210104").openTime, 34200);
}

// Each walk that starts at or past an end of the loaded calendar answers at once: 200 rounds of
// it stay well inside two seconds (10 ms a walk) even on a loaded machine.
TEST_F(MarketCalendar, WalksPastTheCalendarEndsStop) {
    const algo::RefData stock = refData("600000.CS");
    const algo::RefData future = refData("RB2103.CF");
    EXPECT_EQ(sessions.getNextTradeDate(stock, "20210108"), "20210111");
    EXPECT_EQ(sessions.getPrevTradeDate(stock, "20210111"), "20210108");
    EXPECT_EQ(sessions.getNextTradeDate(stock, "20201230"), "20201231");
    // Passes only if the walk throws a MarketSessionException with code 56. ADD_FAILURE does not
    // abort the test, so the remaining walks still run.
    const auto expectRaise = [](const auto& walk) {
        try {
            walk();
            ADD_FAILURE() << "no exception";
        } catch (const algo::MarketSessionException& e) {
            EXPECT_EQ(e.getErrCode(), 56);
        }
    };
    // A steady clock keeps changes of the system time out of the measurement. All 1,600 walks,
    // eight a round, share the one limit.
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 200; ++round) {
        // The text walks report a missing day or an unknown instrument with an empty string,
        // whereas getAbsoluteOpenDateInfo raises, having no session to return.
        EXPECT_EQ(sessions.getNextTradeDate(stock, "20211231"), "");
        EXPECT_EQ(sessions.getNextTradeDate(stock, "29991231"), "");
        EXPECT_EQ(sessions.getPrevTradeDate(stock, "20200102"), "");
        EXPECT_EQ(sessions.getPrevTradeDate(stock, "19000101"), "");
        EXPECT_EQ(sessions.getNextTradeDate(refData("missing"), "20210104"), "");
        expectRaise([&] { sessions.getAbsoluteOpenDateInfo(at(20220601, 10), stock); });
        // At 22:00 on the last trading day the future is already in the night session of a
        // following day, which the calendar does not hold.
        expectRaise([&] { sessions.getAbsoluteOpenDateInfo(at(20211231, 22), future); });
        // The night session of the first trading day would open on an evening before the calendar.
        expectRaise([&] { sessions.getAbsoluteOpenDateInfo(at(20200102, 10), future); });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
