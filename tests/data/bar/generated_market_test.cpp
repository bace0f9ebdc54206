// The generated market the back-test stand-ins and benchmarks serve: its calendar with the
// holiday, the lot and settlement rules, and bars that are the same for the same options and
// keep the session's minutes.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/market/generated_market.h"

namespace {

constexpr int64_t kMinuteMs = 60000;

TEST(GeneratedMarket, CalendarSymbolsAndRules) {
    generated_market::Options options;
    const std::vector<int32_t> dates = generated_market::tradeDates(options);
    ASSERT_EQ(dates.size(), 20u);
    EXPECT_EQ(dates.front(), 20240108);
    EXPECT_EQ(generated_market::holiday(options), 20240110);
    EXPECT_EQ(std::count(dates.begin(), dates.end(), 20240110), 0);
    EXPECT_EQ(std::count(dates.begin(), dates.end(), 20240113), 0);  // a Saturday
    EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));
    // Symbols count up from 600100: the four default ones end at 600103, and fifty end at 600149
    // below.
    EXPECT_EQ(generated_market::symbols(options),
              (std::vector<std::string>{"600100.CS", "600101.CS", "600102.CS", "600103.CS"}));

    const algo::DataBase db = generated_market::dataBase(options);
    ASSERT_EQ(db.refDatas.size(), 4u);
    EXPECT_EQ(db.refDatas[0].lotSize, 100);
    EXPECT_EQ(db.refDatas[0].tplus, 1);
    EXPECT_EQ(db.refDatas[0].marketName, "CS");
    // The calendar carries the 20 trade days and also the closed holiday, which tradeDates leaves
    // out.
    EXPECT_EQ(db.tradingDays.size(), 21u);  // the holiday with state 0
    const auto off = std::find_if(db.tradingDays.begin(), db.tradingDays.end(),
                                  [](const algo::TradingDay& day) { return day.tradeDate == "20240110"; });
    // The iterator is dereferenced next, so a missing holiday has to end the test here.
    ASSERT_NE(off, db.tradingDays.end());
    EXPECT_EQ(off->state, 0);
    options.tPlusZero = true;
    EXPECT_EQ(generated_market::dataBase(options).refDatas[0].tplus, 0);
    options.days = 250;
    options.symbols = 50;
    EXPECT_EQ(generated_market::tradeDates(options).size(), 250u);
    EXPECT_EQ(generated_market::symbols(options).back(), "600149.CS");
}

TEST(GeneratedMarket, BarsAreSeededAndKeepTheSession) {
    const generated_market::Options options;
    const std::vector<algo::KBar> bars = generated_market::minuteBars(options, "600101.CS");
    ASSERT_EQ(bars.size(), 20u * 240);
    const int32_t first = generated_market::tradeDates(options).front();
    // sessionMs counts clock minutes from 09:30: 1 is 09:31, 120 is 11:30, 211 is 13:01 and 330 is
    // 15:00. The midday break is part of the count, although no bar falls in it.
    EXPECT_EQ(bars[0].timeStop, generated_market::sessionMs(first, 1));
    // 2024-01-08 09:31 China time is 01:31 UTC.
    EXPECT_EQ(bars[0].timeStop, 1704677460000);
    EXPECT_EQ(bars[119].timeStop, generated_market::sessionMs(first, 120));  // 11:30
    EXPECT_EQ(bars[120].timeStop, generated_market::sessionMs(first, 211));  // 13:01
    EXPECT_EQ(bars[239].timeStop - bars[120].timeStop, 119 * kMinuteMs);
    for (const algo::KBar& bar : bars) {
        ASSERT_GE(bar.low, 1.0);
        ASSERT_LE(bar.low, std::min(bar.open, bar.close));
        ASSERT_GE(bar.high, std::max(bar.open, bar.close));
    }
    // Repeating a call with equal options and symbol gives the same price, and another symbol gets
    // a series of its own.
    EXPECT_EQ(generated_market::minuteBars(options, "600101.CS")[777].close, bars[777].close);
    EXPECT_NE(generated_market::minuteBars(options, "600102.CS")[777].close, bars[777].close);

    const std::vector<algo::KBar> days = generated_market::dailyBars(options, "600101.CS");
    ASSERT_EQ(days.size(), 20u);
    // A daily bar agrees with the day's minutes: it opens with minute bar 0 and closes with bar
    // 239, and that close becomes the next day's preClose.
    EXPECT_EQ(days[0].close, bars[239].close);
    EXPECT_EQ(days[0].open, bars[0].open);
    // 330 minutes after 09:30 is 15:00:00, so the daily bar stops at 14:59:59, one second before
    // the last minute bar.
    EXPECT_EQ(days[0].timeStop, generated_market::sessionMs(first, 330) - 1000);
    EXPECT_EQ(days[1].preClose, bars[239].close);
}

}  // namespace
