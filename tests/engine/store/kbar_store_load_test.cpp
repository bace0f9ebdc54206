// The loaders: bar sets of a trade date in both layouts, the day walk, the multi-market daily
// bars and price limits.

#include <gtest/gtest.h>

#include "common/eno_codes.h"
#include "data/bar/bar_group.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "framework/util/compress_util.h"
#include "support/engine/engine_fixture.h"
#include "store_test_util.h"

namespace {

using namespace store_test;

algo::KBarGroup oneBarGroup(const std::string& symbol, int32_t tradeDate, int64_t timeSpan = 60) {
    algo::KBarGroup group;
    group.key = symbol;
    group.timeSpan = timeSpan;
    group.bars.push_back(bar(symbol, tradeDate, at(tradeDate, 15)));
    return group;
}

std::string stockSymbol(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d.CS", 600000 + n);
    return text;
}

class KBarStoreLoad : public ::testing::Test {
  protected:
    void TearDown() override { engine_fixture::loadFixture(); }

    TempStore db;
    algo::KBarRocksProxy compressed{db.handle(), true};
    algo::KBarRocksProxy realTime{db.handle(), false};
};

TEST_F(KBarStoreLoad, ThreeOfFiveInTheOrderAsked) {
    for (int n : {4, 1, 2}) ASSERT_EQ(compressed.saveBarGroup(kAfterHoliday, oneBarGroup(stockSymbol(n), kAfterHoliday)), 0);
    ASSERT_EQ(compressed.saveBarGroup(kThirdDay, oneBarGroup(stockSymbol(3), kThirdDay)), 0);  // another date
    algo::KBarList list;
    list.binBuf = {"earlier"};
    list.binBufKey = {"earlier"};
    const std::vector<std::string> asked = {stockSymbol(4), stockSymbol(3), stockSymbol(2), stockSymbol(5), stockSymbol(1)};
    ASSERT_EQ(compressed.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 1, asked, list, 0), 0);
    EXPECT_EQ(list.binType, 3);
    EXPECT_EQ(list.binBufKey,
              (std::vector<std::string>{"earlier", stockSymbol(4), stockSymbol(2), stockSymbol(1)}));
    ASSERT_EQ(list.binBuf.size(), 4u);
    algo::KBarGroup group;
    ASSERT_TRUE(Tavrin::binToBarGroup(list.binBuf[1], group));
    EXPECT_EQ(group.key, stockSymbol(4));

    // Sixty asked (with repeats past fifty in the next case), three stored: key order.
    std::vector<std::string> sixty;
    for (int n = 60; n >= 1; --n) sixty.push_back(stockSymbol(n));
    list = algo::KBarList();
    ASSERT_EQ(compressed.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 1, sixty, list, 0), 0);
    EXPECT_EQ(list.binBufKey, (std::vector<std::string>{stockSymbol(1), stockSymbol(2), stockSymbol(4)}));
    EXPECT_EQ(list.binType, 3);

    // None stored among those asked: 12, nothing appended, on both paths.
    for (const std::vector<std::string>& none :
         {std::vector<std::string>{stockSymbol(9)}, std::vector<std::string>(50, stockSymbol(9))}) {
        list = algo::KBarList();
        EXPECT_EQ(compressed.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 1, none, list, 0),
                  Tavrin::ENO_FILE_NOT_EXSIT);
        EXPECT_TRUE(list.binBuf.empty());
        EXPECT_EQ(list.binType, 3);
    }
    // A table never written: the store's code on both paths.
    EXPECT_EQ(compressed.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 5, asked, list, 0), tsb::kNoTable);
    EXPECT_EQ(compressed.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 5, sixty, list, 0), tsb::kNoTable);
}

// Below fifty, each symbol asked is read as asked, repeats too; a failure names the first key.
TEST_F(KBarStoreLoad, RepeatsAndFailuresKeyByKey) {
    for (int n : {1, 2}) ASSERT_EQ(compressed.saveBarGroup(kAfterHoliday, oneBarGroup(stockSymbol(n), kAfterHoliday)), 0);
    const std::vector<std::string> asked = {stockSymbol(2), stockSymbol(9), stockSymbol(1), stockSymbol(2)};
    algo::KBarList list;
    ASSERT_EQ(compressed.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 1, asked, list, 0), 0);
    EXPECT_EQ(list.binBufKey, (std::vector<std::string>{stockSymbol(2), stockSymbol(1), stockSymbol(2)}));
    ASSERT_EQ(list.binBuf.size(), 3u);
    EXPECT_EQ(list.binBuf[0], list.binBuf[2]);
    std::string stored;
    ASSERT_EQ(db.handle()->get(std::to_string(kAfterHoliday) + "_" + stockSymbol(1), stored, "t_kbar_1min"), 0);
    EXPECT_EQ(list.binBuf[1], stored);

    LogWatch log;
    list = algo::KBarList();
    EXPECT_EQ(compressed.loadTradeDayBarSet(kAfterHoliday, algo::kBarKindMinute, 5, asked, list, 0), tsb::kNoTable);
    EXPECT_EQ(log.logicCount("get value failed!|key=" + std::to_string(kAfterHoliday) + "_" + stockSymbol(2) +
                             "|table=t_kbar_5min"),
              1);
    EXPECT_EQ(log.logicCount("get value failed!"), 1);
    EXPECT_TRUE(list.binBuf.empty());
}

TEST_F(KBarStoreLoad, WithoutHandle) {
    algo::KBarList list;
    LogWatch log;
    EXPECT_EQ(algo::KBarRocksProxy(nullptr, true).loadTradeDayBarSet(kThirdDay, 2, 1, {kStock}, list, 0), 1);
    EXPECT_EQ(algo::KBarRocksProxy(nullptr, false).loadTradeDayBarSet(kThirdDay, 2, 1, {kStock}, list, 0),
              tsb::kNotOpen);
    EXPECT_EQ(log.logicCount("rdb is null|t_kbar_1min"), 1);
    EXPECT_EQ(list.binType, 3);
}

TEST_F(KBarStoreLoad, RealTimeWindowRunsFromTheEveningBefore) {
    // RB2103.CF on 20210105, whose previous trading day is 20210104.
    const int64_t stops[] = {at(kAfterHoliday, 18, 59, 59, 999), at(kAfterHoliday, 21, 0), at(kThirdDay, 9, 31),
                             at(kThirdDay, 15), at(kThirdDay, 16), at(kThirdDay, 16, 0, 0, 1)};
    algo::KBarGroup group;
    group.timeSpan = 60;
    for (int64_t stop : stops) group.bars.push_back(bar(kFuture, kThirdDay, stop));
    ASSERT_EQ(realTime.saveBarGroupRealTime(kThirdDay, group), 0);

    algo::KBarList list;
    ASSERT_EQ(realTime.loadTradeDayBarSet(kThirdDay, algo::kBarKindMinute, 1, {kFuture, "UNKNOWN.CF"}, list, 0), 0);
    EXPECT_EQ(list.binType, 3);
    std::vector<algo::KBar> expected(group.bars.begin() + 1, group.bars.begin() + 5);
    for (algo::KBar& b : expected) b.timeSpan = 0;  // not stored
    EXPECT_TRUE(sameBars(list.data, expected));

    LogWatch log;
    list = algo::KBarList();
    EXPECT_EQ(realTime.loadTradeDayBarSet(kThirdDay, algo::kBarKindMinute, 1, {"UNKNOWN.CF"}, list, 0),
              Tavrin::ENO_FILE_NOT_EXSIT);
    EXPECT_EQ(log.logicCount("symbol:UNKNOWN.CF not exist in refdatamanager!"), 1);
}

TEST_F(KBarStoreLoad, RealTimeWithoutPreviousTradingDayReadsFromTheStart) {
    // The calendar begins on 20200101 (a holiday): 20200102 has no trading day before it.
    algo::KBarGroup group;
    group.timeSpan = 60;
    for (int64_t stop : {at(20191120, 10), at(20200102, 10), at(20200102, 16, 0, 0, 1)}) {
        group.bars.push_back(bar(kStock, 20200102, stop));
    }
    ASSERT_EQ(realTime.saveBarGroupRealTime(20200102, group), 0);
    algo::KBarList list;
    ASSERT_EQ(realTime.loadTradeDayBarSet(20200102, algo::kBarKindMinute, 1, {kStock}, list, 0), 0);
    ASSERT_EQ(list.data.size(), 2u);
    EXPECT_EQ(list.data[0].timeStop, at(20191120, 10));
}

TEST_F(KBarStoreLoad, BadRowsAreSkippedWithTheirLines) {
    algo::KBarGroup group;
    group.timeSpan = 60;
    group.bars = {bar(kStock, kThirdDay, at(kThirdDay, 9, 31)), bar(kStock, kThirdDay, at(kThirdDay, 9, 35))};
    ASSERT_EQ(realTime.saveBarGroupRealTime(kThirdDay, group), 0);
    const std::string full = algo::CSVFormat::bar2DoubleString(group.bars[0]);
    ASSERT_EQ(db.handle()->set(kStock + "_20210105-093200-000", full.substr(0, 96), "t_kbar_1min"), 0);
    ASSERT_EQ(db.handle()->set(kStock + "_20210105-093300-000", "garbage", "t_kbar_1min"), 0);
    ASSERT_EQ(db.handle()->set(kStock + "_20210105-093400-000_x", full, "t_kbar_1min"), 0);

    LogWatch log;
    algo::KBarList list;
    ASSERT_EQ(realTime.loadTradeDayBarSet(kThirdDay, algo::kBarKindMinute, 1, {kStock}, list, 0), 0);
    EXPECT_EQ(list.data.size(), 2u);
    EXPECT_EQ(log.logicCount("csvformat error!" + kStock + "_20210105-0932"), 1);
    EXPECT_EQ(log.logicCount("csvformat error!" + kStock + "_20210105-0933"), 1);
    EXPECT_EQ(log.logicCount("keyarray size is not 2"), 1);
}

TEST_F(KBarStoreLoad, DayWalkStopsAtAMissingDayOrTheCalendarsEnd) {
    const algo::RefData stock = engine_fixture::refData(kStock);
    ASSERT_EQ(compressed.saveBarGroup(kBeforeHoliday, oneBarGroup(kStock, kBeforeHoliday)), 0);
    ASSERT_EQ(compressed.saveBarGroup(kThirdDay, oneBarGroup(kStock, kThirdDay)), 0);
    algo::KBarList list;
    // 20201231, then the next trading day 20210104 has nothing: 12, the first day kept.
    EXPECT_EQ(compressed.load(stock, algo::kBarKindMinute, 1, at(kBeforeHoliday, 9), at(kThirdDay, 15), list, 0),
              Tavrin::ENO_FILE_NOT_EXSIT);
    EXPECT_EQ(list.binBufKey, std::vector<std::string>{kStock});

    // The calendar ends on 20211231: the walk ends there with 0.
    ASSERT_EQ(compressed.saveBarGroup(20211230, oneBarGroup(kStock, 20211230)), 0);
    ASSERT_EQ(compressed.saveBarGroup(20211231, oneBarGroup(kStock, 20211231)), 0);
    list = algo::KBarList();
    EXPECT_EQ(compressed.load(stock, algo::kBarKindMinute, 1, at(20211230, 9), at(20220110, 9), list, 0), 0);
    EXPECT_EQ(list.binBuf.size(), 2u);

    // One day only.
    list = algo::KBarList();
    EXPECT_EQ(compressed.load(stock, algo::kBarKindMinute, 1, at(kThirdDay, 9), at(kThirdDay, 15), list, 0), 0);
    EXPECT_EQ(list.binBuf.size(), 1u);
}

TEST_F(KBarStoreLoad, MultiMarketDailyBarsTakeOneBarGroups) {
    ASSERT_EQ(compressed.saveBarGroup(kAfterHoliday, oneBarGroup(kStock, kAfterHoliday, 86400)), 0);
    ASSERT_EQ(compressed.saveBarGroup(kThirdDay, oneBarGroup(kStock, kThirdDay, 86400)), 0);
    ASSERT_EQ(compressed.saveBarGroup(kThirdDay, oneBarGroup("700.HK", kThirdDay, 86400)), 0);
    algo::KBarGroup two = oneBarGroup("600001.CS", kThirdDay, 86400);
    two.bars.push_back(two.bars[0]);
    ASSERT_EQ(compressed.saveBarGroup(kThirdDay, two), 0);
    ASSERT_EQ(compressed.saveBarGroup(20210106, oneBarGroup(kStock, 20210106, 86400)), 0);  // past the end
    ASSERT_EQ(db.handle()->set("20210104", "no symbol", "t_kbar_day"), 0);

    algo::DailyBarsBySymbol daily;
    daily["kept"][1] = algo::KBar();
    LogWatch log;
    ASSERT_EQ(compressed.loadMulMarketDailyBar(kAfterHoliday, kThirdDay, {"CS"}, daily), 0);
    EXPECT_EQ(log.logicCount("load daily bar success|records.size=2|20210104~20210105"), 1);
    ASSERT_EQ(daily.size(), 2u);
    ASSERT_EQ(daily[kStock].size(), 2u);
    EXPECT_TRUE(sameBar(daily[kStock][kThirdDay], oneBarGroup(kStock, kThirdDay).bars[0]));
    EXPECT_EQ(daily.count("600001.CS"), 0u);

    // A group that decompresses but does not decode is skipped with its line; one that does not
    // decompress stops the scan: 11, what came before stays.
    std::string undecodable;
    ASSERT_TRUE(kiv::CompressUtil::lz4Compress("\x20\x01", 2, undecodable));
    ASSERT_EQ(db.handle()->set("20210105_600000.CT", undecodable, "t_kbar_day"), 0);
    ASSERT_EQ(compressed.saveBarGroup(kThirdDay, oneBarGroup("600001.CT", kThirdDay, 86400)), 0);
    ASSERT_EQ(db.handle()->set("20210105_600002.CT", "\xF0\x01xx", "t_kbar_day"), 0);
    ASSERT_EQ(compressed.saveBarGroup(kThirdDay, oneBarGroup("600003.CT", kThirdDay, 86400)), 0);
    daily.clear();
    LogWatch faults;
    EXPECT_EQ(compressed.loadMulMarketDailyBar(kAfterHoliday, kThirdDay, {"CS", "CT"}, daily),
              Tavrin::ENO_DATA_UNCOMPRESS_FAIL);
    EXPECT_EQ(faults.logicCount("bar group decode failed|key=20210105_600000.CT"), 1);
    EXPECT_EQ(faults.logicCount("uncomppress failed|key=20210105_600002.CT"), 1);
    EXPECT_EQ(daily.count(kStock), 1u);
    EXPECT_EQ(daily.count("600001.CT"), 1u);
    EXPECT_EQ(daily.count("600003.CT"), 0u);
}

TEST_F(KBarStoreLoad, PriceLimitsFromTheirRecords) {
    algo::RefData instrument;
    instrument.symbol = kStock;
    algo::KBarCeilFloor limits;
    limits.tradeDate = kThirdDay;
    limits.ceil = 100.5;
    limits.floor = 80.2;
    ASSERT_EQ(compressed.saveCeilFloor(instrument, limits), 0);
    instrument.symbol = "700.HK";
    ASSERT_EQ(compressed.saveCeilFloor(instrument, limits), 0);
    ASSERT_EQ(db.handle()->set("20210104_600001.CS", std::string(8, '\x40'), "t_ceilfloor"), 0);

    algo::CeilFloorsBySymbol out;
    ASSERT_EQ(compressed.loadMulMarketCeilFloor(kAfterHoliday, kThirdDay, {"CS"}, out), 0);
    ASSERT_EQ(out.size(), 2u);
    const algo::KBarCeilFloor& full = out[kStock][kThirdDay];
    EXPECT_EQ(full.symbol, kStock);
    EXPECT_EQ(full.tradeDate, kThirdDay);
    EXPECT_EQ(full.ceil, 100.5);
    EXPECT_EQ(full.floor, 80.2);
    const algo::KBarCeilFloor& shortRecord = out["600001.CS"][kAfterHoliday];
    EXPECT_EQ(shortRecord.ceil, 0.0);
    EXPECT_EQ(shortRecord.floor, 0.0);

    TempStore fresh;
    algo::CeilFloorsBySymbol none;
    EXPECT_EQ(algo::KBarRocksProxy(fresh.handle(), true).loadMulMarketCeilFloor(1, 2, {"CS"}, none), tsb::kNoTable);
    algo::DailyBarsBySymbol noBars;
    EXPECT_EQ(algo::KBarRocksProxy(fresh.handle(), true).loadMulMarketDailyBar(1, 2, {"CS"}, noBars), tsb::kNoTable);
}

}  // namespace
