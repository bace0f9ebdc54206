// The run's effective dates, timestamps, points and the step to the next trade date, over the
// fixture's calendar (CS and CF: the weekdays of 2020 and 2021 minus a few holidays).

#include <gtest/gtest.h>

#include "engine/backtest/bt_local_runner.h"
#include "runner_fixture.h"
#include "support/engine/engine_fixture.h"

namespace {

using engine_fixture::at;

// The fixture's calendar with an "HK" market that trades on the CS holiday 20210405 and not on
// 20210406.
algo::DataBase withHongKong() {
    algo::DataBase db = basedata_fixture::makeDataBase();
    // Collected apart from db.tradingDays, because appending to that vector inside the loop over
    // it could invalidate the loop's iterators.
    std::vector<algo::TradingDay> hk;
    for (const algo::TradingDay& day : db.tradingDays) {
        if (day.tradeMarket != "CS" || day.tradeDate == "20210406") continue;
        algo::TradingDay copy = day;
        copy.tradeMarket = "HK";
        hk.push_back(copy);
    }
    algo::TradingDay holiday;
    holiday.tradeMarket = "HK";
    holiday.tradeDate = "20210405";
    holiday.state = 1;
    hk.push_back(holiday);
    db.tradingDays.insert(db.tradingDays.end(), hk.begin(), hk.end());
    // A copy of the first session with two names changed, so HK keeps that market's trading hours.
    algo::MarketOpenSession hkSession = db.marketSessions.front();
    hkSession.marketName = "HK";
    hkSession.exchange = "HKEX";
    db.marketSessions.push_back(hkSession);
    return db;
}

// The loaded calendar is shared state that the runners read without being handed it. TearDown puts
// the plain fixture back, so that later tests do not see the HK market.
class RunnerDatesTest : public ::testing::Test {
  protected:
    void SetUp() override { engine_fixture::loadFixture(withHongKong()); }
    void TearDown() override { engine_fixture::loadFixture(); }
};

TEST_F(RunnerDatesTest, AdjustTradeDateTable) {
    struct Case {
        const char* name;
        std::string start;
        std::string end;
        std::map<std::string, double> cash;
        int32_t code;
        std::string wantStart;
        std::string wantEnd;
        int32_t points;
    };
    // A start that is no trade date moves forward and an end moves back: 20210101 becomes
    // 20210104, and Sunday 20210110 becomes Friday 20210108. A range with no trade date inside
    // gives 401. In the last row CS trades on April 1, 2, 6, 7, 8 and 9, six points; counting the
    // days of either market would give seven, with HK's April 5.
    const Case cases[] = {
        {"CS cash only", "20210104", "20210108", {{"CS", 1e6}, {"HK", 0}}, 0, "20210104", "20210108", 5},
        {"empty cash uses CS", "20210104", "20210108", {}, 0, "20210104", "20210108", 5},
        {"zero cash uses CS", "20210104", "20210108", {{"CS", 0}}, 0, "20210104", "20210108", 5},
        {"weekend end", "20210104", "20210110", {{"CS", 1e6}}, 0, "20210104", "20210108", 5},
        {"holiday start", "20210101", "20210108", {{"CS", 1e6}}, 0, "20210104", "20210108", 5},
        {"dashed start", "2021-01-04", "20210108", {{"CS", 1e6}}, 0, "20210104", "20210108", 5},
        {"start after end", "20210108", "20210104", {{"CS", 1e6}}, 401, "", "", 0},
        {"weekend only", "20210102", "20210103", {{"CS", 1e6}}, 401, "", "", 0},
        {"start after the calendar", "20230102", "20230110", {{"CS", 1e6}}, 401, "", "", 0},
        {"CS and HK: points of CS", "20210401", "20210409", {{"CS", 1e6}, {"HK", 1e6}}, 0, "20210401", "20210409", 6},
    };
    algo::BTLocalRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::BackTestParam p = runner_test::param(c.start, c.end, c.cash);
        const algo::BackTestParam before = p;
        EXPECT_EQ(runner.adjustTradeDate(p), c.code);
        // A refusal must leave the parameters as they were, compared here in their JSON form. The
        // continue also keeps std::stoi below from throwing on the empty expected dates.
        if (c.code != 0) {
            EXPECT_EQ(p.writeToJsonString(), before.writeToJsonString());
            continue;
        }
        EXPECT_EQ(p.startDate, c.wantStart);
        EXPECT_EQ(p.endDate, c.wantEnd);
        EXPECT_EQ(p.pointNum, c.points);
        const int32_t first = std::stoi(c.wantStart);
        const int32_t last = std::stoi(c.wantEnd);
        EXPECT_EQ(p.startTimestamp, at(first, 9, 30));
        EXPECT_EQ(p.endTimestamp, at(last, 15, 0));
    }
}

TEST_F(RunnerDatesTest, NoMarketsIsRefusedByEachStep) {
    std::string start = "20210104";
    std::string end = "20210108";
    // An empty market list is refused here, while adjustTradeDate() falls back to CS when no
    // market has cash. The dates are passed by reference and must stay unchanged on refusal.
    EXPECT_EQ(algo::BTLocalRunner::calcEffectiveTradeDate(start, end, {}), 401);
    EXPECT_EQ(start, "20210104");
    // An arbitrary starting value, to show that the refused call does not write the count.
    int32_t count = 7;
    EXPECT_EQ(algo::BTLocalRunner::calcBackTestPointNum(start, end, {}, count), 401);
    EXPECT_EQ(count, 7);
    int64_t from = 1;
    int64_t to = 1;
    // The market is given this time, but the dates are swapped: the start 20210108 lies after the
    // end 20210104.
    EXPECT_EQ(algo::BTLocalRunner::calcBackTestTimeStamp(from, to, end, start, {"CS"}), 401);
}

TEST_F(RunnerDatesTest, TimestampsSpanTheEarliestOpenAndTheLatestClose) {
    int64_t from = 0;
    int64_t to = 0;
    // CF opens at 21:00 of the evening before its trade date and closes at 15:00.
    ASSERT_EQ(algo::BTLocalRunner::calcBackTestTimeStamp(from, to, "20210105", "20210108", {"CS", "CF"}), 0);
    // CS alone would give exactly 9:30, so a smaller value shows that CF's evening session was
    // counted.
    EXPECT_LT(from, at(20210105, 9, 30));
    EXPECT_EQ(to, at(20210108, 15, 0));
}

TEST_F(RunnerDatesTest, NextTradeDateTable) {
    struct Case {
        const char* name;
        std::map<std::string, double> cash;
        std::string start;
        std::string end;
        std::string want;
    };
    // From Friday 20210402 the next date is 20210405 when HK has cash, since HK trades that day,
    // and 20210406 when its cash is 0. When the end is already reached, the step gives the
    // calendar day after it: 20210109 is a Saturday, not a trade date, and lies past the end.
    const Case cases[] = {
        {"over a weekend", {{"CS", 1e6}}, "20210108", "20210115", "20210111"},
        {"over a holiday", {{"CS", 1e6}}, "20201231", "20210115", "20210104"},
        {"past the end", {{"CS", 1e6}}, "20210108", "20210108", "20210109"},
        // Without cash the run keeps CS's calendar, as its dates were adjusted on it.
        {"no market steps on CS", {}, "20210104", "20210108", "20210105"},
        {"zero cash steps on CS", {{"CS", 0}}, "20210108", "20210115", "20210111"},
        {"negative cash steps on CS", {{"CS", -5}}, "20210104", "20210108", "20210105"},
        {"either market's day", {{"CS", 1e6}, {"HK", 1e6}}, "20210402", "20210409", "20210405"},
        {"HK cash zero", {{"CS", 1e6}, {"HK", 0}}, "20210402", "20210409", "20210406"},
        // A market without a calendar would find no next day and end the run after its first.
        {"cash only where no calendar is: CS's steps", {{"SJ", 1e6}}, "20210108", "20210115", "20210111"},
        {"a market without a calendar beside CS", {{"CS", 1e6}, {"SJ", 1e6}}, "20210108", "20210115", "20210111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The step changes the runner's current date, so each row needs a fresh runner.
        algo::BTLocalRunner runner;
        ASSERT_TRUE(runner.modifyBackTestParam(runner_test::param(c.start, c.end, c.cash), false));
        // Holds because each start in the table is a trade date already; any other would have been
        // moved by the adjustment.
        ASSERT_EQ(runner.getCurrentTradeDate(), c.start);
        runner.updateNextTradeDate();
        EXPECT_EQ(runner.getCurrentTradeDate(), c.want);
    }
}

TEST_F(RunnerDatesTest, DayStartIsTheEarliestOpenOfTheBackTestMarketsLessTenMinutes) {
    algo::BTLocalRunner runner;
    ASSERT_TRUE(runner.modifyBackTestParam(runner_test::param("20210104", "20210108", {{"CS", 1e6}}), false));
    // The date asked for is the second day of the run, so the result follows the argument and not
    // the run's start.
    EXPECT_EQ(runner.calcDayStartTime(20210105), at(20210105, 9, 20));
    // No entry at all and an entry of 0 both count as no cash, and both take the CS open: 9:30
    // less ten minutes.
    for (const std::map<std::string, double>& noCash : {std::map<std::string, double>{},
                                                         std::map<std::string, double>{{"CS", 0}}}) {
        algo::BTLocalRunner none;
        ASSERT_TRUE(none.modifyBackTestParam(runner_test::param("20210104", "20210108", noCash), false));
        EXPECT_EQ(none.calcDayStartTime(20210105), at(20210105, 9, 20));
    }
}

}  // namespace
