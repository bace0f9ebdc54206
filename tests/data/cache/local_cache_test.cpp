// The local cache's bar tables through a real store: the byte layout of keys and rows, writes
// that survive a reopen, refused symbols, guards around open and close, and a read-only
// secondary instance.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/data/cache/cache_fixture.h"

namespace cache_test {
namespace {

using market_fixture::kLongSymbol;
using market_fixture::kStockA;
using market_fixture::kStockB;

// The key names the group only: each bar is stored under its own symbol, as
// LongSymbolIsRefusedNotTruncated shows.
algo::KBarGroup groupOf(const std::string& symbol, const std::vector<algo::KBar>& bars) {
    algo::KBarGroup group;
    group.key = symbol;
    group.timeSpan = 60;
    group.bars = bars;
    return group;
}

// A bar key as appended is 28 bytes, 16 of symbol, 4 of date and 8 of stop time; in the store the
// 4-byte table id precedes it. The value is twelve 8-byte doubles in a fixed order from high to
// preSettle. The inputs 1 to 12 all differ, so two swapped fields would show. A change of this
// order or width would make rows already on disk read wrongly.
TEST(BarRowBytes, KeyAndValueLayout) {
    algo::KBar bar;
    bar.symbol = kStockA;
    bar.tradeDate = 20240102;
    bar.timeStop = 1704159060000;  // 2024-01-02 09:31 China time
    const double values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bar.high = values[0], bar.low = values[1], bar.open = values[2], bar.close = values[3];
    bar.volume = values[4], bar.turnover = values[5], bar.totalVolume = values[6], bar.totalTurnover = values[7];
    bar.preClose = values[8], bar.position = values[9], bar.settle = values[10], bar.preSettle = values[11];

    std::string key;
    ASSERT_TRUE(Tavrin::LocalCacheProxy::appendBarKey(key, bar));
    EXPECT_EQ(hexOf(key),
              "36 30 30 30 30 30 2E 53 48 00 00 00 00 00 00 00 "  // symbol, zero-padded to 16
              "81 34 D6 E6 "                                      // 20240102 ^ 0x80000000
              "00 00 01 8C C7 CB A0 20");                         // time stop, big-endian
    std::string value;
    Tavrin::LocalCacheProxy::appendBarValue(value, bar);
    ASSERT_EQ(value.size(), Tavrin::kBarValueBytes);
    for (size_t i = 0; i < 12; ++i) {
        double read;
        std::memcpy(&read, value.data() + 8 * i, 8);
        EXPECT_EQ(read, values[i]) << "value position " << i;
    }

    bar.symbol = kLongSymbol;
    std::string refused;
    EXPECT_FALSE(Tavrin::LocalCacheProxy::appendBarKey(refused, bar));
    // The symbol ends at its first zero byte, so these 14 bytes give the same 16-byte column as
    // plain 600000.SH.
    bar.symbol = std::string("600000.SH\0tail", 14);
    std::string cut;
    ASSERT_TRUE(Tavrin::LocalCacheProxy::appendBarKey(cut, bar));
    EXPECT_EQ(cut.substr(0, 16), key.substr(0, 16));
}

// Keys are compared as unsigned bytes. As it stands -5 is FFFFFFFB and would sort after the
// positive dates; with the top bit flipped it becomes 7FFFFFFB, ahead of 0 at 80000000.
TEST(BarRowBytes, FlippedDatesSortNumerically) {
    std::vector<std::string> keys;
    for (int32_t date : {-5, 0, 19991231, 20240102}) {
        algo::KBar bar;
        bar.symbol = kStockA;
        bar.tradeDate = date;
        keys.emplace_back();
        Tavrin::LocalCacheProxy::appendBarKey(keys.back(), bar);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Bars go in through both the group and the single-bar overload, and the minute rows must be the
// same bytes after a new cache opens the directory. The comparison includes the table id in each
// key, so the id has to persist as well.
TEST_F(CacheTest, FixtureBarsSurviveCloseAndReopen) {
    const std::string minuteTable = "BAR_MIN_1_SH";
    const std::string dayTable = "BAR_DAY_1_SH";
    std::vector<std::pair<std::string, std::string>> written;
    {
        auto cache = openCache();
        for (const std::string& symbol : {kStockA, kStockB}) {
            EXPECT_EQ(cache->save_data(minuteTable, 2, 1, groupOf(symbol, market_fixture::minuteBars(symbol))), 0);
            for (const algo::KBar& bar : market_fixture::dailyBars(symbol)) {
                EXPECT_EQ(cache->save_data(dayTable, 0, 1, bar), 0);
            }
        }
        written = rows(cache->get_store(), minuteTable);
        cache->close();
        EXPECT_EQ(cache->get_store(), nullptr);
    }
    // Two stocks, three days, one of them suspended for one.
    EXPECT_EQ(written.size(), 5u * 240);
    auto reopened = openCache();
    EXPECT_EQ(rows(reopened->get_store(), minuteTable), written);
    const auto days = rows(reopened->get_store(), dayTable);
    ASSERT_EQ(days.size(), 5u);
    // Keys sort by symbol and then date, so the first stored row is the first day of kStockA.
    const algo::KBar first = market_fixture::dailyBars(kStockA).front();
    std::string value;
    Tavrin::LocalCacheProxy::appendBarValue(value, first);
    EXPECT_EQ(days.front().first.size(), Tavrin::kBarKeyBytes);
    EXPECT_EQ(days.front().second, value);
}

// The held bar reader: none before its table exists, one per table after, and never one that
// outlives a drop (a table made again under the name is read, not the dropped one) or a close.
TEST_F(CacheTest, HeldBarReaderFollowsDropAndClose) {
    auto cache = openCache();
    const std::string table = "BAR_DAY_1_SH";
    auto count = [](const std::shared_ptr<tsb::TableHelper>& reader) {
        size_t n = 0;
        reader->travelRecord(tsb::makeTableKeyPrefix(reader->getTableInfo()),
                             [&](const tsb::TableRecord&) {
                                 ++n;
                                 return true;
                             });
        return n;
    };
    EXPECT_FALSE(cache->barReader(table));
    const std::vector<algo::KBar> bars = market_fixture::dailyBars(kStockA);
    ASSERT_EQ(cache->save_data(table, 0, 1, groupOf(kStockA, bars)), 0);
    const auto reader = cache->barReader(table);
    ASSERT_TRUE(reader);
    // Compared by pointer: a repeated call hands out the same reader and does not build another.
    EXPECT_EQ(cache->barReader(table), reader);
    EXPECT_EQ(count(reader), bars.size());

    // clear_sync_info drops the table with its rows. The next save makes it anew, and the single
    // row counted below shows that the old rows do not come back.
    ASSERT_EQ(cache->clear_sync_info(table), 0);
    EXPECT_FALSE(cache->barReader(table));
    ASSERT_EQ(cache->save_data(table, 0, 1, bars.front()), 0);
    const auto again = cache->barReader(table);
    ASSERT_TRUE(again);
    EXPECT_EQ(count(again), 1u);

    cache->close();
    EXPECT_FALSE(cache->barReader(table));
}

// A group save passes over bars whose symbol does not fit and still returns 0, while saving one
// such bar alone returns ENO_PARAM_UNVALID.
TEST_F(CacheTest, LongSymbolIsRefusedNotTruncated) {
    auto cache = openCache();
    const std::string table = "BAR_MIN_1_SH";
    // Refused bars before and after the stored ones leave no gap or stale bytes in the batch.
    std::vector<algo::KBar> bars = market_fixture::minuteBars(kLongSymbol);
    bars.resize(3);
    const std::vector<algo::KBar> stockBars = market_fixture::minuteBars(kStockA);
    // The batch is now one refused bar, two good ones and two refused.
    bars.insert(bars.begin() + 1, stockBars.begin(), stockBars.begin() + 2);
    EXPECT_EQ(cache->save_data(table, 2, 1, groupOf(kLongSymbol, bars)), 0);
    EXPECT_EQ(cache->save_data(table, 2, 1, bars.front()), Tavrin::ENO_PARAM_UNVALID);
    const auto stored = rows(cache->get_store(), table);
    ASSERT_EQ(stored.size(), 2u);
    for (size_t i = 0; i < stored.size(); ++i) {
        // The expected key starts from the stored id, since appendBarKey adds its bytes behind
        // what is already there.
        std::string key = stored[i].first.substr(0, 4);  // the table id
        ASSERT_TRUE(Tavrin::LocalCacheProxy::appendBarKey(key, stockBars[i]));
        std::string value;
        Tavrin::LocalCacheProxy::appendBarValue(value, stockBars[i]);
        EXPECT_EQ(stored[i].first, key) << "row " << i;
        EXPECT_EQ(stored[i].second, value) << "row " << i;
    }
}

// The close price is not part of the key, so the second save lands on the first row, although one
// goes in as a single bar and the other as a group.
TEST_F(CacheTest, SameKeyReplacesTheRow) {
    auto cache = openCache();
    algo::KBar bar = market_fixture::dailyBars(kStockA).front();
    EXPECT_EQ(cache->save_data("BAR_DAY_1_SH", 0, 1, bar), 0);
    bar.close = 99.5;
    EXPECT_EQ(cache->save_data("BAR_DAY_1_SH", 0, 1, groupOf(kStockA, {bar})), 0);
    const auto stored = rows(cache->get_store(), "BAR_DAY_1_SH");
    ASSERT_EQ(stored.size(), 1u);
    double close;
    // Close is the fourth double of the row, at 3 * 8 = 24.
    std::memcpy(&close, stored.front().second.data() + 24, 8);
    EXPECT_EQ(close, 99.5);
    EXPECT_EQ(cache->save_data("BAR_DAY_1_SH", 0, 1, groupOf(kStockA, {})), 0);
}

// A cache takes writes only between open and close. Outside that span the saves tried here return
// ENO_DATA_RD_EXCEPTION, while a flush before open and a second close simply return.
TEST_F(CacheTest, GuardsAroundOpenAndClose) {
    Tavrin::LocalCacheProxy cache(market_fixture::factors(), option_);
    const algo::KBar bar = market_fixture::dailyBars(kStockA).front();
    std::map<std::string, algo::SeriesField> series;
    EXPECT_EQ(cache.save_data("BAR_DAY_1_SH", 0, 1, bar), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache.save_data("BAR_DAY_1_SH", 0, 1, groupOf(kStockA, {bar})), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache.save_data("pe_daily", series), Tavrin::ENO_DATA_RD_EXCEPTION);
    cache.flush();

    ASSERT_EQ(cache.open(), 0);
    const auto store = cache.get_store();
    // A second open is refused and keeps the store already in use.
    EXPECT_EQ(cache.open(), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache.get_store(), store);
    EXPECT_EQ(cache.save_data("BAR_DAY_1_SH", 0, 1, bar), 0);
    EXPECT_EQ(cache.save_data("unknown_factor", series), Tavrin::ENO_DATA_NOT_EXIST);

    cache.close();
    EXPECT_EQ(cache.save_data("BAR_DAY_1_SH", 0, 1, bar), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache.save_data("BAR_DAY_1_SH", 0, 1, groupOf(kStockA, {bar})), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache.save_data("pe_daily", series), Tavrin::ENO_DATA_RD_EXCEPTION);
    cache.close();

    // Reopened, the cache writes through the new store, not a table writer of the closed one.
    ASSERT_EQ(cache.open(), 0);
    EXPECT_EQ(cache.save_data("BAR_DAY_1_SH", 0, 1, groupOf(kStockB, {market_fixture::dailyBars(kStockB).front()})), 0);
    // One row from before the close and one from after it.
    EXPECT_EQ(rows(cache.get_store(), "BAR_DAY_1_SH").size(), 2u);
    cache.close();
}

// A store failure in open arrives as an exception, not as a return code, and leaves no store
// behind. With create_if_missing off and no database at the path, opening has to fail.
TEST_F(CacheTest, OpenFailureNamesTheStoreError) {
    CacheOption option = option_;
    option.path = dir_ + "/missing";
    option.db.create_if_missing = false;
    Tavrin::LocalCacheProxy cache(market_fixture::factors(), option);
    try {
        cache.open();
        FAIL() << "open succeeded";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[ENO_DATA_RD_EXCEPTION]Module [data] create cache error[-108]", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(cache.get_store(), nullptr);
}

// The owner creates the database first, as a secondary can only follow an existing one. Writes are
// refused whether the table exists, like BAR_DAY_1_SH, or would have to be made, like
// BAR_MIN_1_SH, and even when there is nothing to write, as with the empty holders map. The row
// stored by the owner stays readable.
TEST_F(CacheTest, ReadOnlySecondaryRefusesEveryWrite) {
    {
        auto owner = openCache();
        EXPECT_EQ(owner->save_data("BAR_DAY_1_SH", 0, 1, market_fixture::dailyBars(kStockA).front()), 0);
        owner->close();
    }
    CacheOption option = option_;
    option.db.read_only = true;
    option.db.open_read_only = true;
    // RocksDB wants a directory for the secondary instance's own files, apart from the database it
    // follows.
    option.db.secondary_path = dir_ + "/secondary";
    auto cache = openCache(option);
    const algo::KBar bar = market_fixture::dailyBars(kStockB).front();
    EXPECT_EQ(cache->save_data("BAR_DAY_1_SH", 0, 1, bar), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache->save_data("BAR_DAY_1_SH", 0, 1, groupOf(kStockB, {bar})), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache->save_data("BAR_MIN_1_SH", 0, 1, bar), Tavrin::ENO_DATA_RD_EXCEPTION);
    algo::SeriesField field;
    field.values.resize(1);
    field.values[0].date = 20240102;
    EXPECT_EQ(cache->save_data("pe_daily", std::map<std::string, algo::SeriesField>{{kStockA, field}}),
              Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(cache->save_data("holders", std::map<std::string, algo::TableField>{}), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(rows(cache->get_store(), "BAR_DAY_1_SH").size(), 1u);
}

// The store opens with the cache's block cache: the local cache's own size unless the caller
// sets another.
TEST_F(CacheTest, BlockCacheSizeComesFromTheCacheOption) {
    // The first case leaves the size unset and expects the local cache's default; the second sets
    // 1 << 20 and expects 1048576. Each has its own database directory.
    CacheOption unset;
    unset.path = dir_ + "/default";
    const std::pair<CacheOption, uint32_t> cases[] = {{unset, kLocalCacheBlockCacheBytes}, {option_, 1u << 20}};
    for (const auto& [option, bytes] : cases) {
        auto cache = openCache(option);
        // RocksDB reports the capacity in use as decimal text, so this checks the opened store and
        // not just the option.
        EXPECT_EQ(cache->get_store()->getProperties(std::string())["rocksdb.block-cache-capacity"],
                  std::to_string(bytes));
        cache->close();
    }
}

}  // namespace
}  // namespace cache_test
