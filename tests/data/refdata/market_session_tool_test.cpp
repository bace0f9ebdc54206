/*
 * Checks the calendar, session and bar-slot lookups of MarketSessionTool against a database from
 * the shared fixture. Dates are yyyymmdd integers, instants are milliseconds, and session bounds
 * are seconds from the trade date's midnight, so a negative bound lies on an earlier evening:
 * -10800 is 21:00. The tests go from calendar days to the session holding an instant, then to the
 * next start or close, and last to the bar slots of a day range and their remembered stops. Tests
 * that need other sessions or days edit their own database before building a tool from it.
 */
#include "data/refdata/market_session_tool.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "data/refdata/wex_exception.h"
#include "support/data/basedata_fixture.h"

namespace {

using basedata_fixture::dateMs;
using Tavrin::MarketSessionTool;
using Tavrin::RefData;
using Tavrin::TradePeriod;

// Adds a clock time to the date's midnight. An evening is written with the calendar date it falls
// on, as in at(20210108, 21, 0) for a Friday evening.
int64_t at(int32_t date, int h, int m, int s = 0) { return dateMs(date) + ((h * 60 + m) * 60 + s) * 1000LL; }

// googletest builds a new fixture object for each test, so the tool and both instruments start
// fresh. The stock trades by day with a midday break; the future also has a night session that
// counts for the next trade date.
class MarketSessionToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stock.symbol = "600000.CS";
        stock.market = "CS";
        stock.exchange = "SSE";
        stock.trade_market = "CS";
        future.symbol = "RB2105.CF";
        future.market = "CF";
        future.exchange = "SHFE";
        future.trade_market = "CF";
        future.product_name = "RB";
    }
    MarketSessionTool tool{basedata_fixture::makeDataBase()};
    RefData stock;
    RefData future;
};

TEST_F(MarketSessionToolTest, CalendarLookupsAndRangeChecks) {
    EXPECT_TRUE(tool.is_trade_date(20210104, "CS"));
    EXPECT_FALSE(tool.is_trade_date(20210101, "CS"));
    // The step crosses the New Year holiday and the weekend. A step past either end of the
    // calendar returns 0 instead of throwing, so callers must test for 0.
    EXPECT_EQ(tool.get_next_trade_date(20201231, "CS"), 20210104);
    EXPECT_EQ(tool.get_prev_trade_date(20210104, "CS"), 20201231);
    EXPECT_EQ(tool.get_prev_trade_date(20200102, "CS"), 0);  // first day of the calendar
    EXPECT_EQ(tool.get_next_trade_date(20211231, "CS"), 0);
    EXPECT_EQ(tool.get_nearest_trade_date(20210102, "CS", true), 20201231);
    EXPECT_EQ(tool.get_nearest_trade_date(20210102, "CS", false), 20210104);
    EXPECT_NO_THROW(tool.findTradingDays("CS", {20200102, 20211231}, true));
    try {
        // One day before the calendar's first day is enough to throw. The text gives the market,
        // the first day, the date asked for and the last day.
        tool.findTradingDays("CS", {20200101}, true);
        FAIL();
    } catch (const WexException& e) {
        EXPECT_STREQ(e.what(), "date value out of range [CS:20200102, 20200101, 20211231]");
    }
    try {
        tool.is_trade_date(20210104, "XX");
        FAIL();
    } catch (const WexException& e) {
        EXPECT_STREQ(e.what(), "market invalid!!! market = 'XX'");
    }
    // Without the check an unknown market is an empty calendar.
    EXPECT_FALSE(tool.is_trade_date(20210104, "XX", false));
    EXPECT_EQ(tool.get_next_trade_date(20210104, "XX", false), 0);
}

TEST_F(MarketSessionToolTest, TradeDateOfAnInstantChangesAtTheClose) {
    EXPECT_EQ(tool.get_trade_date_by_market(at(20210105, 14, 59, 59), "CS"), 20210105);
    // The close is exclusive: at 15:00 sharp the instant already belongs to 20210106.
    EXPECT_EQ(tool.get_trade_date_by_market(at(20210105, 15, 0), "CS"), 20210106);
    EXPECT_EQ(tool.get_trade_date_by_market(at(20210102, 10, 0), "CS"), 20210104);
}

TEST_F(MarketSessionToolTest, DayListsAndIntervals) {
    using V = std::vector<int32_t>;
    // The given day itself is left out, and the result is ascending even when looking back.
    EXPECT_EQ(tool.get_prev_trade_dates(20210108, 3, "CS", {"D", 1}), (V{20210105, 20210106, 20210107}));
    EXPECT_EQ(tool.get_next_trade_dates(20210108, 2, "CS", {"D", 1}), (V{20210111, 20210112}));
    EXPECT_TRUE(tool.get_next_trade_dates(20210108, 0, "CS", {"D", 1}).empty());
    EXPECT_THROW(tool.get_prev_trade_dates(20210108, -1, "CS", {"D", 1}), std::length_error);
    EXPECT_EQ(tool.get_trade_dates(20201230, 20210105, "CS", {"D", 1}), (V{20201230, 20201231, 20210104, 20210105}));
    // A reversed range gives the same days in descending order, whereas get_trade_dates_interval
    // below returns 0 for one.
    EXPECT_EQ(tool.get_trade_dates(20210105, 20201230, "CS", {"D", 1}), (V{20210105, 20210104, 20201231, 20201230}));
    EXPECT_THROW(tool.get_trade_dates(20210101, 20210331, "CS", {"M", 0}), WexException);
    EXPECT_EQ(tool.get_trade_dates_interval(20210104, 20210104, "CS"), 1);
    EXPECT_EQ(tool.get_trade_dates_interval(20210102, 20210102, "CS"), 0);
    EXPECT_EQ(tool.get_trade_dates_interval(20210104, 20210108, "CS", true, true), 4);
    EXPECT_EQ(tool.get_trade_dates_interval(20210108, 20210104, "CS"), 0);
}

TEST_F(MarketSessionToolTest, PeriodDays) {
    using V = std::vector<int32_t>;
    struct Case {
        int32_t start, end;
        TradePeriod period;
        V expected;
    };
    // The number picks a trading day within each period: 1 the first, 2 the second, -1 the last.
    // So M with 2 gives 20210105, 20210202 and 20210302. Weeks differ: W with 1 adds nothing for
    // the week of the holiday Monday, though W with -1 finds 20210409 in it. A reversed range
    // reverses the order, and the unknown unit X gives an empty list.
    const Case cases[] = {
        {20210101, 20210331, {"M", 1}, {20210104, 20210201, 20210301}},
        {20210101, 20210331, {"M", -1}, {20210129, 20210226, 20210331}},
        {20210331, 20210101, {"M", 1}, {20210301, 20210201, 20210104}},
        {20210101, 20210331, {"M", 2}, {20210105, 20210202, 20210302}},
        {20210101, 20211231, {"Q", 1}, {20210104, 20210401, 20210701, 20211001}},
        {20210201, 20211231, {"Q", -1}, {20210331, 20210630, 20210930, 20211231}},
        {20210101, 20211231, {"S", -1}, {20210630, 20211231}},
        {20210101, 20211231, {"Y", 1}, {20210104}},
        {20210401, 20210416, {"W", -1}, {20210402, 20210409, 20210416}},
        {20210329, 20210409, {"W", 1}, {20210329}},               // Monday 5 April is a holiday
        {20210101, 20210331, {"X", 1}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool.get_trade_dates(c.start, c.end, "CS", c.period), c.expected)
            << c.start << " " << c.end << " " << c.period.first << c.period.second;
    }
    // The widened period reaches 20200101, before the calendar's first day.
    EXPECT_THROW(tool.get_trade_dates(20200201, 20201231, "CS", {"Q", 1}), WexException);
    MarketSessionTool shortCalendar{[] {
        algo::DataBase db = basedata_fixture::makeDataBase();
        std::erase_if(db.tradingDays, [](const algo::TradingDay& d) { return d.tradeDate < "20210104"; });
        return db;
    }()};
    // Both dates lie inside the shortened calendar, but the year unit widens the start to
    // 20210101, before its first day 20210104.
    EXPECT_THROW(shortCalendar.get_trade_dates(20210201, 20210301, "CS", {"Y", 1}), WexException);
    EXPECT_EQ(tool.get_next_trade_dates(20210115, 2, "CS", {"M", 1}), (V{20210201, 20210301}));
    EXPECT_EQ(tool.get_prev_trade_dates(20210315, 2, "CS", {"M", -1}), (V{20210129, 20210226}));
    EXPECT_THROW(tool.get_next_trade_dates(20210115, -2, "CS", {"M", 1}), std::length_error);
}

TEST_F(MarketSessionToolTest, MarketSessionsOverListedInstants) {
    struct Case {
        int64_t instant;
        int32_t type;
        bool istradedate, istrading;
        int32_t tradedate;
        int64_t start;
    };
    // 20210108 is a Friday, 20210111 the Monday after; 20201231 is followed by the holiday.
    const Case futures[] = {
        {at(20210108, 22, 0), 0, true, true, 20210111, -10800},
        {at(20210109, 1, 0), 0, true, true, 20210111, -10800},
        {at(20210108, 16, 0), 1, true, false, 20210108, 54000},
        {at(20210108, 10, 0), 0, true, true, 20210108, 32400},
        {at(20201231, 22, 0), 1, false, false, 20210101, -10800},  // no night session that evening
        {at(20211231, 22, 0), 0, true, true, 0, -10800},            // the calendar's last day
    };
    for (const Case& c : futures) {
        const auto s = tool.getMarketSession(c.instant, future);
        EXPECT_EQ(s.type, c.type) << s.toString();
        EXPECT_EQ(s.istradedate, c.istradedate) << s.toString();
        EXPECT_EQ(s.istrading, c.istrading) << s.toString();
        EXPECT_EQ(s.tradedate, c.tradedate) << s.toString();
        EXPECT_EQ(s.startsecond, c.start) << s.toString();
    }
    const auto night = tool.getMarketSession(at(20210108, 22, 0), future);
    EXPECT_EQ(night.starttime, "21:00:00");
    EXPECT_EQ(night.closetime, "02:30:00");
    // The start is counted from the midnight of trade date 20210111, so 10800 seconds back is
    // Sunday 21:00, although the instant asked about is on Friday. getAbsoluteTradingTime, tested
    // further down, places such an opening on the Friday evening instead.
    EXPECT_EQ(night.absStartMs(), at(20210110, 21, 0));
    const auto lunch = tool.getMarketSession(at(20210105, 12, 0), stock);
    EXPECT_EQ(lunch.type, 1);
    EXPECT_EQ(lunch.tradedate, 20210105);
    const auto holiday = tool.getMarketSession(at(20210101, 10, 0), stock);
    EXPECT_FALSE(holiday.istradedate);
    EXPECT_EQ(holiday.type, 1);
}

TEST_F(MarketSessionToolTest, NextStartAndClose) {
    EXPECT_EQ(tool.get_next_start_timestamp(at(20210108, 16, 0), future), at(20210110, 21, 0));
    EXPECT_EQ(tool.get_next_start_timestamp(at(20210105, 11, 45), stock), at(20210105, 13, 0));
    EXPECT_EQ(tool.get_next_start_timestamp(at(20210105, 15, 30), stock), at(20210106, 9, 30));
    EXPECT_EQ(tool.get_next_start_timestamp(at(20201231, 16, 0), stock), at(20210104, 9, 30));
    EXPECT_EQ(tool.get_next_close_timestamp(at(20210105, 14, 0), future), at(20210105, 15, 0));
    // The close meant is that of the day session: at 22:00 the answer is 15:00 of the next trade
    // date, not the 02:30 end of the night session.
    EXPECT_EQ(tool.get_next_close_timestamp(at(20210105, 22, 0), future), at(20210106, 15, 0));
    EXPECT_EQ(tool.get_next_close_timestamp(at(20210109, 10, 0), future), at(20210111, 15, 0));
}

TEST_F(MarketSessionToolTest, OpenCloseSecondsAndOffsets) {
    EXPECT_EQ(tool.get_market_open_time("CF"), -10800);
    EXPECT_EQ(tool.get_market_close_time("CS"), 54000);
    EXPECT_EQ(tool.get_market_open_time(std::vector<std::string>{"CS", "XX"}), 0);  // unknown 0 replaces 34200
    EXPECT_EQ(tool.get_market_open_time(std::vector<std::string>{"CF", "XX"}), -10800);
    // The result is the opening less ten minutes, so 9:30 becomes 9:20 for CS. An empty list gives
    // the bare -600000 milliseconds, with no date added.
    EXPECT_EQ(tool.get_open_time_offset(20210105, {}), -600000);
    EXPECT_EQ(tool.get_open_time_offset(20210105, {"CS"}), at(20210105, 9, 20));
    // A Monday with an evening open starts on the Friday evening.
    EXPECT_EQ(tool.getAbsoluteTradingTime(at(20210111, 10, 0), "CF").openTime, at(20210108, 21, 0));
    EXPECT_TRUE(tool.hasSessionOption(stock, 1));
    EXPECT_FALSE(tool.hasSessionOption(future, 1));
    RefData unknown;
    unknown.market = "ZZ";
    EXPECT_THROW(tool.getOpenDateInfo(20210105, unknown, false), std::logic_error);
}

TEST_F(MarketSessionToolTest, GoldenBarSlots) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    algo::OpenDateInfo& table = db.marketSessions[0].openDateInfo;
    // Trading slots of 7201 and 7200 seconds with a break between them. The extra second does not
    // start a fifth morning bar: the fourth runs to 11:30:01 but keeps its stop at 11:30:00. The
    // break gets no bar of its own either; the first afternoon bar begins at 11:30:01 and ends at
    // 13:30.
    table.timeSlots = {basedata_fixture::slot(34200, 41401, true), basedata_fixture::slot(41401, 46800, false),
                       basedata_fixture::slot(46800, 54000, true)};
    MarketSessionTool bars{db};
    std::vector<std::array<int64_t, 3>> got;
    bars.get_bar_time_slots(20210105, 20210105, stock, 1800, [&](int32_t day, const algo::TimeSlot& s) {
        EXPECT_EQ(day, 20210105);
        got.push_back({s.startTime, s.endTime, s.timeStop});
    });
    const std::vector<std::array<int64_t, 3>> expected{
        {at(20210105, 9, 30), at(20210105, 10, 0), at(20210105, 10, 0)},
        {at(20210105, 10, 0), at(20210105, 10, 30), at(20210105, 10, 30)},
        {at(20210105, 10, 30), at(20210105, 11, 0), at(20210105, 11, 0)},
        {at(20210105, 11, 0), at(20210105, 11, 30, 1), at(20210105, 11, 30)},
        {at(20210105, 11, 30, 1), at(20210105, 13, 30), at(20210105, 13, 30)},
        {at(20210105, 13, 30), at(20210105, 14, 0), at(20210105, 14, 0)},
        {at(20210105, 14, 0), at(20210105, 14, 30), at(20210105, 14, 30)},
        {at(20210105, 14, 30), at(20210105, 15, 0), at(20210105, 15, 0)},
    };
    EXPECT_EQ(got, expected);
    got.clear();
    // A span of a whole day gives one slot for each trading day, from open to close, with the stop
    // one second before the close.
    bars.get_bar_time_slots(20210101, 20210105, stock, 86400, [&](int32_t, const algo::TimeSlot& s) {
        got.push_back({s.startTime, s.endTime, s.timeStop});
    });
    ASSERT_EQ(got.size(), 2u);  // 4 and 5 January
    EXPECT_EQ(got[0], (std::array<int64_t, 3>{at(20210104, 9, 30), at(20210104, 15, 0), at(20210104, 14, 59, 59)}));
}

TEST_F(MarketSessionToolTest, TableWithoutSlotsRaisesNotCrashes) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    db.marketSessions[0].openDateInfo.timeSlots.clear();
    MarketSessionTool empty{db};
    EXPECT_THROW(empty.getMarketSession(at(20210105, 10, 0), stock), std::logic_error);
    // getMarketSession throws on this table, so the session to step from is filled in by hand.
    Tavrin::MarketSessionInfo info;
    info.refData = stock;
    info.tradedate = 20210105;
    info.istradedate = true;
    EXPECT_THROW(empty.getNextMarketSession(info), std::logic_error);
}

}  // namespace

namespace {

// A night session opens on the evening of the previous trade date. For 20210104 that date is
// 10100105 here, so the day would span about a thousand years, and the call must throw rather than
// cut it into slots.
TEST(MarketSessionToolLimits, BarSlotsRefuseADaySpanningYears) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    algo::TradingDay ancient;
    ancient.tradeMarket = "CF";
    ancient.tradeDate = "10100105";
    ancient.state = 1;
    db.tradingDays.push_back(ancient);
    // Removes the CF days between the two dates, which makes them neighbours in that calendar;
    // other markets keep their days.
    std::erase_if(db.tradingDays, [](const algo::TradingDay& d) {
        return d.tradeMarket == "CF" && d.tradeDate < "20210104" && d.tradeDate != "10100105";
    });
    MarketSessionTool tool{db};
    Tavrin::RefData future;
    future.market = "CF";
    future.exchange = "SHFE";
    future.trade_market = "CF";
    size_t slots = 0;
    EXPECT_THROW(tool.get_bar_time_slots(20210104, 20210104, future, 1800,
                                         [&](int32_t, const algo::TimeSlot&) { ++slots; }),
                 std::logic_error);
    // The counter is not reset after the failed call, so the total of 23 also shows that the
    // failed call handed out no slot.
    tool.get_bar_time_slots(20210105, 20210105, future, 1800, [&](int32_t, const algo::TimeSlot&) { ++slots; });
    EXPECT_EQ(slots, 23u);  // 11 at night, one stretched over the morning break, 11 by day
}

}  // namespace

namespace {

// The remembered time stops are the slots' stops, per session table and market: an instrument
// with a table of its own never gets the market's stops, and a second ask hands out the same map.
TEST(MarketSessionToolMemo, BarTimeStopsAreTheSlotsRememberedPerTable) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    algo::MarketOpenSession own = db.marketSessions[0];
    own.symbols = {"600009.CS"};
    own.openDateInfo.openTime += 3600;  // opens an hour later
    db.marketSessions.push_back(own);
    const MarketSessionTool tool{db};
    RefData stock;
    stock.symbol = "600000.CS";
    stock.market = stock.trade_market = "CS";
    stock.exchange = "SSE";
    RefData late = stock;
    late.symbol = "600009.CS";
    RefData future = stock;
    future.symbol = "RB2105.CF";
    future.market = future.trade_market = "CF";
    future.exchange = "SHFE";
    future.product_name = "RB";
    for (const RefData& ref : {stock, late, future}) {
        for (int32_t span : {60, 1800, 86400}) {
            SCOPED_TRACE(ref.symbol + " " + std::to_string(span));
            // Keyed by stop, so walking the map gives ascending stops. The flat vectors must
            // follow that order, with dates[i] the trade date of stops[i].
            std::map<int64_t, int32_t> expected;
            tool.get_bar_time_slots(20201230, 20210108, ref, span,
                                    [&](int32_t day, const algo::TimeSlot& slot) {
                                        expected.emplace(slot.timeStop, day);
                                    });
            const auto stops = tool.get_bar_time_stops(20201230, 20210108, ref, span);
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(stops->byStop, expected);
            std::vector<int64_t> flatStops, flatDates;
            for (const auto& [stop, day] : expected)
                flatStops.push_back(stop), flatDates.push_back(day);
            EXPECT_EQ(stops->stops, flatStops);
            EXPECT_EQ(stops->dates, flatDates);
            // This compares the pointers, not the contents: the second request must return the
            // very same object.
            EXPECT_EQ(tool.get_bar_time_stops(20201230, 20210108, ref, span), stops);
        }
    }
    EXPECT_NE(tool.get_bar_time_stops(20210104, 20210104, late, 60)->stops,
              tool.get_bar_time_stops(20210104, 20210104, stock, 60)->stops);
    // Year-long minute ranges hold more stops together than the memo keeps: the oldest leave and
    // come back rebuilt, never as another range's stops.
    std::vector<int32_t> starts;
    for (int32_t month = 1; month <= 12; month += 2) starts.push_back(20200001 + month * 100);
    for (int round = 0; round < 2; ++round) {
        for (int32_t start : starts) {
            const int32_t end = start + 10000;
            const auto stops = tool.get_bar_time_stops(start, end, stock, 60);
            // The range check is off because the first range starts on 20200101, one day before
            // the calendar begins.
            const std::vector<int32_t> days =
                tool.get_trade_dates(start, end, "CS", TradePeriod("D", 1), false);
            ASSERT_FALSE(stops->empty());
            EXPECT_EQ(stops->dates.front(), days.front());
            EXPECT_EQ(stops->dates.back(), days.back());
            // Four hours of trading a day make 240 one-minute stops, so a range mixed up with
            // another or only partly rebuilt would show in the count.
            EXPECT_EQ(stops->size(), 240u * days.size());
        }
    }
    RefData unknown = stock;
    unknown.exchange = "NONE";
    EXPECT_THROW(tool.get_bar_time_stops(20210104, 20210104, unknown, 60), std::logic_error);
}

}  // namespace
