// The back-test figures from the assets of settled days: ratios, drawdown, strategy and
// annualised return, volatility, Sharpe ratio and progress, with their edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/backtest/bt_utils.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using order_test::LogTail;

// A run fed day by day as the runner does: the asset, the progress read, then the next day.
struct StatsRun {
    // The parameters go in before the cash, because a bad cash is logged with the run's id and
    // parameters. pointNum is the number of trade days that progress is measured against.
    explicit StatsRun(double cash, int32_t pointNum = 0) {
        algo::BackTestParam param;
        param.backTestId = "bt-1";
        param.pointNum = pointNum;
        stats.setParam(param);
        stats.setMarketCash(cash);
    }
    // Progress is read before addDay and already counts the day being settled: with three trade
    // days the first reading is 33, not 0.
    void days(const std::vector<double>& assets) {
        for (double asset : assets) {
            stats.onDailyAsset(asset);
            progress.push_back(stats.calcProgress());
            stats.addDay();
        }
    }
    algo::BTUtils stats;
    std::vector<int32_t> progress;
};

TEST(BTUtilsTest, ThreeDaysGiveTheirRatiosDrawdownAndFinalFigures) {
    StatsRun run(1000000);
    run.stats.onDailyAsset(1010000);
    EXPECT_EQ(run.stats.getDrawdown(), 0);  // the first day has no drawdown
    run.stats.addDay();
    run.stats.onDailyAsset(999900);
    EXPECT_DOUBLE_EQ(run.stats.getDrawdown(), 0.010000000000000009);  // |999900 / 1010000 - 1|
    EXPECT_DOUBLE_EQ(run.stats.getMaxDrawdown(), 0.010000000000000009);
    run.stats.addDay();
    run.stats.onDailyAsset(1020000);
    run.stats.addDay();
    EXPECT_EQ(run.stats.getDrawdown(), 0);  // above the earlier peak
    EXPECT_DOUBLE_EQ(run.stats.getMaxDrawdown(), 0.010000000000000009);
    ASSERT_EQ(run.stats.getRatios().size(), 3u);
    EXPECT_DOUBLE_EQ(run.stats.getRatios()[0], 0.01);
    EXPECT_DOUBLE_EQ(run.stats.getRatios()[1], -0.01);
    EXPECT_DOUBLE_EQ(run.stats.getRatios()[2], 0.020102010201020103);
    // The ratios above are fractions of the previous day's asset, while these two are percent of
    // the initial cash: 20000 / 1000000 gives 2. The last day alone would give about 2.01.
    EXPECT_DOUBLE_EQ(run.stats.getStrategyReturn(), 2);
    EXPECT_DOUBLE_EQ(run.stats.getDailyUrRatio(), 2);
    EXPECT_DOUBLE_EQ(run.stats.getProfit(), 20000);
    EXPECT_EQ(run.stats.getDayCount(), 3);

    run.stats.calcStatistics();
    EXPECT_DOUBLE_EQ(run.stats.getAnnualizedReturn(), 4.208119975172053);  // 1.02^(250/3) - 1
    // The sample deviation of the three ratios, about 0.01532, times the square root of 250.
    EXPECT_DOUBLE_EQ(run.stats.getVolatility(), 0.24222765017677006);      // divisor: dayCount - 1
    // The annualised return less 0.04, over the volatility: (4.2081 - 0.04) / 0.2422.
    EXPECT_DOUBLE_EQ(run.stats.getSharpeRatio(), 17.207449158385888);
}

TEST(BTUtilsTest, ALosingFirstDayHasNoDrawdown) {
    StatsRun run(1000000);
    // 990000 is below the initial cash, but the peak is taken from settled days only, so the first
    // day has nothing to fall from.
    run.days({990000});
    EXPECT_DOUBLE_EQ(run.stats.getRatios()[0], -0.01);
    EXPECT_EQ(run.stats.getDrawdown(), 0);
    EXPECT_EQ(run.stats.getMaxDrawdown(), 0);
}

TEST(BTUtilsTest, OneDayOrEqualRatiosLeaveVolatilityAndSharpeAtZero) {
    StatsRun one(1000000);
    one.days({1050000});
    one.stats.calcStatistics();
    EXPECT_EQ(one.stats.getVolatility(), 0);
    EXPECT_EQ(one.stats.getSharpeRatio(), 0);
    EXPECT_DOUBLE_EQ(one.stats.getAnnualizedReturn(), 198299.93753489584);  // 1.05^250 - 1

    LogTail log;
    // One day would make the divisor dayCount - 1 zero, so the call leaves the volatility at 0 and
    // logs it.
    one.stats.calcVolatility();
    EXPECT_EQ(one.stats.getVolatility(), 0);
    EXPECT_EQ(LogTail::count(log.logic(), "|calcVolatility failed. dayCount less than 1\n"), 1u);

    StatsRun equal(1000000);
    // Equal ratios have no deviation, and the Sharpe ratio stays 0 instead of being divided by it.
    equal.days({1000000, 1000000, 1000000});
    equal.stats.calcStatistics();
    EXPECT_EQ(equal.stats.getVolatility(), 0);
    EXPECT_EQ(equal.stats.getSharpeRatio(), 0);
}

TEST(BTUtilsTest, ProgressIsTheShareOfTradeDaysWithinZeroAndAHundred) {
    struct Case {
        int32_t pointNum;
        size_t days;
        std::vector<int32_t> progress;
    };
    // The share is cut to a whole percent: two days of three, 66.67, read 66. Without a positive
    // count there is nothing to divide by, and the progress stays 0.
    const Case cases[] = {
        {3, 3, {33, 66, 100}},
        {0, 2, {0, 0}},         // the trade days were never counted
        {-1, 1, {0}},
        {2, 3, {50, 100, 100}},  // more days than counted: held at 100
    };
    for (const Case& c : cases) {
        StatsRun run(1000000, c.pointNum);
        run.days(std::vector<double>(c.days, 1000000));
        EXPECT_EQ(run.progress, c.progress) << c.pointNum;
    }
}

TEST(BTUtilsTest, NoInitialCashIsReportedAndDividesByNothing) {
    // The tail has to be open before the run is built, since the constructor's setMarketCash logs
    // the line.
    LogTail log;
    StatsRun run(0);
    EXPECT_EQ(LogTail::count(log.error(), "bt-1| invalid initial cash, param = "), 1u);
    EXPECT_EQ(LogTail::count(log.logic(), "bt-1| invalid initial cash, param = "), 1u);
    run.days({100, 110, 99});
    // The first day's base is the cash of 0, so its ratio is 0; the second goes by the day before,
    // 110 / 100 - 1.
    EXPECT_EQ(run.stats.getRatios()[0], 0);
    EXPECT_DOUBLE_EQ(run.stats.getRatios()[1], 0.1);
    EXPECT_EQ(run.stats.getTotalReturn(), 0);
    run.stats.calcStatistics();
    // The volatility stays 0 without an initial cash, even though the first two ratios differ.
    EXPECT_EQ(run.stats.getVolatility(), 0);
    EXPECT_EQ(run.stats.getSharpeRatio(), 0);
    for (double ratio : run.stats.getRatios()) EXPECT_FALSE(std::isnan(ratio));
}

TEST(BTUtilsTest, ATotalLossAnnualisesToMinusOneAndAZeroAssetIsReported) {
    StatsRun run(1000000);
    LogTail log;
    run.days({500000, 0, -100});
    // The last asset, -100, puts the total return below -1. Raising that negative base to 250 / 3
    // would give NaN, so the result is held at -1.
    EXPECT_EQ(run.stats.getAnnualizedReturn(), -1);
    EXPECT_EQ(run.stats.getRatios()[2], 0);  // after a day at 0
    EXPECT_EQ(LogTail::count(log.logic(), "bt-1,calcDailyUrRatio, prevDayAsset is 0\n"), 1u);
    run.stats.calcStatistics();
    EXPECT_FALSE(std::isnan(run.stats.getSharpeRatio()));
    EXPECT_FALSE(std::isnan(run.stats.getVolatility()));

    StatsRun empty(1000000);
    // With no day settled the exponent would be 250 / 0; the answer is 0 and a log line.
    EXPECT_EQ(empty.stats.getAnnualizedReturn(), 0);
    EXPECT_EQ(LogTail::count(log.logic(), "bt-1,getAnnualizedReturn fail, day count is 0!\n"), 1u);
}

}  // namespace
