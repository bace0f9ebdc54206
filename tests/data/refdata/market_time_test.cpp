// Conversions between instants and the markets' dates and clock times, on both sides of New
// York's daylight-saving changes of 2020 (8 March and 1 November, Sundays). The expected
// instants are worked out here from UTC alone (market time is UTC+8); CTest runs this program
// under TZ=UTC and under TZ=America/New_York, and both must give the same table.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "data/refdata/market_session_tool.h"
#include "framework/util/rz_util.h"
#include "support/data/basedata_fixture.h"
#include "tavrin/time_util.h"

namespace {

using Tavrin::TimeUtil;

// hh:mm:ss on a date in market time, from UTC arithmetic only.
int64_t marketMs(int32_t date, int h = 0, int m = 0, int s = 0) {
    std::tm day{};
    day.tm_year = date / 10000 - 1900;
    day.tm_mon = date / 100 % 100 - 1;
    day.tm_mday = date % 100;
    return (static_cast<int64_t>(timegm(&day)) - 8 * 3600 + h * 3600 + m * 60 + s) * 1000;
}

struct Row {
    std::string what;
    long long actual;
    long long expected;
};

class MarketTimeTable : public ::testing::Test {
  protected:
    void SetUp() override {
        stock.symbol = "600000.CS";
        stock.market = "CS";
        stock.exchange = "SSE";
        stock.trade_market = "CS";
        future.symbol = "RB2103.CF";
        future.market = "CF";
        future.exchange = "SHFE";
        future.trade_market = "CF";
        future.product_name = "RB";
    }
    static void expectTable(const std::vector<Row>& rows) {
        for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.what;
    }

    Tavrin::MarketSessionTool tool{basedata_fixture::makeDataBase()};
    Tavrin::RefData stock;
    Tavrin::RefData future;
};

TEST_F(MarketTimeTable, DateTextsAndStampsBothWays) {
    const int64_t sunday = marketMs(20200308);  // New York springs forward at 15:00 market time
    EXPECT_EQ(TimeUtil::date_to_ms("20200308"), sunday);
    EXPECT_EQ(TimeUtil::date_to_ms("2020-11-01"), marketMs(20201101));
    EXPECT_EQ(TimeUtil::date_to_ms("20201101143000"), marketMs(20201101, 14, 30));
    EXPECT_EQ(TimeUtil::ms_to_time_string(marketMs(20200308, 15, 30) + 7), "20200308-153000-007");
    EXPECT_EQ(TimeUtil::time_string_to_ms("20201101-143000-250"), marketMs(20201101, 14, 30) + 250);
    EXPECT_EQ(kiv::RZ_Util::msToStamp(marketMs(20201102, 9, 30) + 123), "20201102-093000-123");
    EXPECT_EQ(TimeUtil::get_date_from_ms(marketMs(20200308, 23, 59, 59)), "20200308");
    EXPECT_EQ(TimeUtil::get_date_from_ms(marketMs(20200309)), "20200309");
    EXPECT_EQ(TimeUtil::seconds_to_date_int(marketMs(20201101, 23, 59, 59) / 1000), 20201101);
    EXPECT_EQ(TimeUtil::ms_to_now_seconds(marketMs(20201101, 14, 30)), 52200);
    EXPECT_EQ(TimeUtil::ms_to_now_ms(marketMs(20201101, 14, 30)), marketMs(20201101));
    EXPECT_EQ(TimeUtil::next_date(20200307), 20200308);
    EXPECT_EQ(TimeUtil::prev_date(20201102, 2), 20201031);
}

TEST_F(MarketTimeTable, TradeDatesAroundTheChanges) {
    expectTable({
        {"next after Fri 20200306", tool.get_next_trade_date(20200306, "CS"), 20200309},
        {"prev before Mon 20200309", tool.get_prev_trade_date(20200309, "CS"), 20200306},
        {"next after Fri 20201030", tool.get_next_trade_date(20201030, "CS"), 20201102},
        {"prev before Mon 20201102", tool.get_prev_trade_date(20201102, "CS"), 20201030},
        {"trade date of Fri 14:59:59", tool.get_trade_date_by_market(marketMs(20200306, 14, 59, 59), "CS"),
         20200306},
        {"trade date of Fri 15:00", tool.get_trade_date_by_market(marketMs(20200306, 15), "CS"), 20200309},
        {"trade date of Sun 20201101 14:30", tool.get_trade_date_by_market(marketMs(20201101, 14, 30), "CS"),
         20201102},
    });
}

TEST_F(MarketTimeTable, SessionStopsOfTheDaysAroundTheChanges) {
    std::vector<Row> rows;
    for (int32_t day : {20200306, 20200309, 20201030, 20201102}) {
        const algo::OpenDateInfo stocks = tool.getOpenDateInfo(day, stock, true);
        rows.push_back({std::to_string(day) + " stock open", stocks.openTime, marketMs(day, 9, 30)});
        rows.push_back({std::to_string(day) + " stock close", stocks.closeTime, marketMs(day, 15)});
        const algo::OpenDateInfo futures = tool.getOpenDateInfo(day, future, true);
        const int32_t evening = tool.get_prev_trade_date(day, "CF");  // the night session's evening
        rows.push_back({std::to_string(day) + " future open", futures.openTime, marketMs(evening, 21)});
        rows.push_back({std::to_string(day) + " future close", futures.closeTime, marketMs(day, 15)});
    }
    // The night session of Monday 20200309 opens on Friday evening in its absolute table (above),
    // while the next-start walk counts it from Monday's midnight: Sunday 21:00, the evening of
    // New York's change.
    rows.push_back({"next start after Fri 16:00 (future)",
                    tool.get_next_start_timestamp(marketMs(20200306, 16), future), marketMs(20200308, 21)});
    rows.push_back({"next start after Mon 11:45 (stock)",
                    tool.get_next_start_timestamp(marketMs(20201102, 11, 45), stock), marketMs(20201102, 13)});
    rows.push_back({"next close on Sat 20201031 (stock)",
                    tool.get_next_close_timestamp(marketMs(20201031, 10), stock), marketMs(20201102, 15)});
    const Tavrin::MarketSessionInfo night = tool.getMarketSession(marketMs(20201031, 1), future);
    rows.push_back({"Sat 01:00 night slot: trade date", night.tradedate, 20201102});
    rows.push_back({"Sat 01:00 night slot: trading", night.istrading, 1});
    // Daily bar slots: one per trading day, stop one second before the close.
    std::vector<int64_t> stops;
    tool.get_bar_time_slots(20200306, 20200309, stock, 86400,
                            [&](int32_t, const algo::TimeSlot& slot) { stops.push_back(slot.timeStop); });
    rows.push_back({"daily slots 20200306..20200309", static_cast<long long>(stops.size()), 2});
    if (stops.size() == 2) {
        rows.push_back({"daily stop 20200306", stops[0], marketMs(20200306, 14, 59, 59)});
        rows.push_back({"daily stop 20200309", stops[1], marketMs(20200309, 14, 59, 59)});
    }
    expectTable(rows);
}

}  // namespace
