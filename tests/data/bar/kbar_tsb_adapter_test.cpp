/*
 * Checks the reader that builds bar frames from a local RocksDB cache against the fixture's own
 * bar arrays. The time stops come from the calendar and the session, and stored bars are placed on
 * those rows; a row without a bar is marked suspended and is either left NaN or padded. kStockA
 * has a bar at each stop of the three trade dates, while kStockB has none on 20240103 and so
 * serves the gap tests. The later tests read through a caller's table manager and watch the block
 * cache counters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <rocksdb/statistics.h>

#include "data/bar/kbar_tsb_adapter.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "tests/data/bar/bar_store_fixture.h"

namespace {

using bar_test::same;
using bar_test::table;
using market_fixture::kStockA;
using market_fixture::kStockB;
using market_fixture::sessionMs;

class LocalBarReaderTest : public bar_test::BarStoreTest {
  protected:
    void SetUp() override { reader_ = std::make_shared<Tavrin::KBarTsbAdapter>(filledCache(), host_); }

    Tavrin::BarOptions options(bool preFill, std::vector<std::string> fields = {}) {
        return Tavrin::BarOptions("real", preFill, std::move(fields), "");
    }

    std::shared_ptr<Tavrin::KBarTsbAdapter> reader_;
};

TEST_F(LocalBarReaderTest, TimeStopsFollowTheSessions) {
    const auto stops = reader_->get_timestops(20240102, 20240105, 60, ref(kStockA));
    ASSERT_EQ(stops.size(), 720u);  // three trade days, the holiday left out
    EXPECT_EQ(stops.begin()->first, sessionMs(20240102, 1));
    EXPECT_EQ(stops.rbegin()->first, sessionMs(20240105, 330));
    const auto bars = market_fixture::minuteBars(kStockA);
    size_t i = 0;
    // The map runs in time order, so it can be walked beside kStockA's bars, which cover each
    // minute of the three dates.
    for (const auto& [stop, date] : stops) {
        ASSERT_EQ(stop, bars[i].timeStop) << i;
        ASSERT_EQ(date, bars[i].tradeDate) << i;
        ++i;
    }
    EXPECT_EQ(reader_->get_timestops(20240104, 20240104, 60, ref(kStockA)).size(), 0u);
}

TEST_F(LocalBarReaderTest, OneSymbolHoldsItsStoredBars) {
    const auto frames = reader_->get_bars(20240102, 20240105, ref(kStockA), 60, options(true));
    auto& frame = table(frames, kStockA);
    const auto bars = market_fixture::minuteBars(kStockA);
    ASSERT_EQ(frame.get_double_column("close").size(), bars.size());
    EXPECT_EQ(frame.get_columns().size(), 16u);
    for (size_t i = 0; i < bars.size(); ++i) {
        ASSERT_EQ(frame.get_double_column("close")[i], bars[i].close);
        ASSERT_EQ(frame.get_double_column("total_turnover")[i], bars[i].totalTurnover);
        ASSERT_EQ(frame.get_int_column("suspend")[i], 0);
        ASSERT_EQ(frame.get_string_column("symbol")[i], kStockA);
    }
}

TEST_F(LocalBarReaderTest, SuspendedDayFillsByTheFillTables) {
    const auto bars = market_fixture::minuteBars(kStockB);  // 20240102 and 20240105 only
    // Bar 239 is the last one of 20240102; the padded rows take their prices from it.
    const algo::KBar& before = bars[239];
    for (bool preFill : {false, true}) {
        const auto frames = reader_->get_bars(20240102, 20240105, ref(kStockB), 60, options(preFill));
        auto& frame = table(frames, kStockB);
        ASSERT_EQ(frame.get_double_column("open").size(), 720u);
        // Rows 240 to 479 are the 240 minutes of 20240103, for which kStockB has no bars.
        for (size_t row = 240; row < 480; ++row) {
            ASSERT_EQ(frame.get_int_column("suspend")[row], 1);
            if (!preFill) {
                for (const std::string& field : Tavrin::BAR_VALUE_FIELDS) {
                    ASSERT_TRUE(std::isnan(frame.get_double_column(field)[row])) << field;
                }
                continue;
            }
            // All four prices take the earlier close, not their own earlier values, while
            // pre_close and settle repeat theirs and the amounts become 0.
            for (const char* field : {"high", "low", "open", "close"}) {
                ASSERT_EQ(frame.get_double_column(field)[row], before.close) << field;
            }
            ASSERT_EQ(frame.get_double_column("pre_close")[row], before.preClose);
            ASSERT_EQ(frame.get_double_column("settle")[row], before.settle);
            for (const char* field : {"volume", "turnover", "total_volume", "total_turnover", "position"}) {
                ASSERT_EQ(frame.get_double_column(field)[row], 0.0) << field;
            }
        }
        // Row and bar numbers part at the gap: row 480 opens 20240105, whose first stored bar is
        // number 240.
        EXPECT_EQ(frame.get_double_column("close")[480], bars[240].close);
        EXPECT_EQ(frame.get_int_column("suspend")[480], 0);
    }
}

TEST_F(LocalBarReaderTest, LeadingGapTakesTheBarBeforeTheRange) {
    const algo::KBar before = market_fixture::minuteBars(kStockB)[239];  // last bar of 20240102
    const auto filled = reader_->get_bars(20240103, 20240105, ref(kStockB), 60, options(true));
    auto& frame = table(filled, kStockB);
    ASSERT_EQ(frame.get_double_column("high").size(), 480u);
    // The gap starts at row 0, so the padding comes from a bar older than the range. Prices behave
    // as in a gap further in, but volume stays NaN here instead of becoming 0.
    for (size_t row = 0; row < 240; ++row) {
        ASSERT_EQ(frame.get_double_column("open")[row], before.close);
        ASSERT_EQ(frame.get_double_column("pre_settle")[row], before.preSettle);
        ASSERT_TRUE(std::isnan(frame.get_double_column("volume")[row]));
    }
    const auto plain = reader_->get_bars(20240103, 20240105, ref(kStockB), 60, options(false));
    EXPECT_TRUE(std::isnan(table(plain, kStockB).get_double_column("open")[0]));

    // The same in a list read, where every requested field takes its stored value.
    const auto list = reader_->get_bars(20240103, 20240103, std::vector{ref(kStockB)}, 60,
                                        options(true, {"open", "settle"}));
    EXPECT_EQ(table(list, "open").get_double_column(kStockB)[0], before.close);
    EXPECT_EQ(table(list, "settle").get_double_column(kStockB)[239], before.settle);
}

TEST_F(LocalBarReaderTest, ByCountCrossesTheHolidayAndStopsAtTheCalendarStart) {
    // The range ends 10 minutes into 20240105; the other 240 of the 250 rows fill 20240103, since
    // the holiday 20240104 has no time stops.
    const int64_t end = sessionMs(20240105, 10);
    const auto frames = reader_->get_bars_by_count(end, 250, ref(kStockA), 60, options(false));
    auto& frame = table(frames, kStockA);
    const auto& stops = frame.get_int_column("time_stop");
    ASSERT_EQ(stops.size(), 250u);
    EXPECT_EQ(stops.front(), sessionMs(20240103, 1));
    EXPECT_EQ(stops.back(), end);
    EXPECT_EQ(frame.get_int_column("trade_date")[0], 20240103);

    // A huge count must neither overflow nor run past the start of the calendar: 240 + 240 + 10 =
    // 490 rows is all there is up to end.
    const auto all = reader_->get_bars_by_count(end, std::numeric_limits<int>::max(), ref(kStockA), 60,
                                                options(false));
    EXPECT_EQ(table(all, kStockA).get_int_column("time_stop").size(), 490u);

    // A count of zero or less gives no frames in either form of the read.
    EXPECT_TRUE(reader_->get_bars_by_count(end, 0, ref(kStockA), 60, options(false)).empty());
    EXPECT_TRUE(reader_->get_bars_by_count(end, -3, std::vector{ref(kStockA)}, 60, options(false)).empty());
}

TEST_F(LocalBarReaderTest, ListReadPlacesEachSymbolInItsColumn) {
    // A list read keys its frames by field, with one column per stock. kStockA is named twice and
    // still has 3 rows, not 6.
    const auto frames = reader_->get_bars(20240102, 20240105, std::vector{ref(kStockA), ref(kStockB), ref(kStockA)},
                                          86400, options(false, {"close", "volume"}));
    ASSERT_EQ(frames.size(), 2u);
    auto& close = table(frames, "close");
    const auto a = bar_test::dailyBars(kStockA);
    const auto b = bar_test::dailyBars(kStockB);
    ASSERT_EQ(close.get_double_column(kStockA).size(), 3u);
    ASSERT_EQ(close.get_double_column(kStockB).size(), 3u);
    // Rows follow the dates, not each stock's bar numbers: kStockB's second daily bar is of
    // 20240105 and so stands in row 2, with NaN in row 1.
    EXPECT_EQ(close.get_double_column(kStockA)[1], a[1].close);
    EXPECT_TRUE(std::isnan(close.get_double_column(kStockB)[1]));
    EXPECT_EQ(close.get_double_column(kStockB)[2], b[1].close);
    EXPECT_EQ(table(frames, "volume").get_double_column(kStockB)[0], b[0].volume);
}

TEST_F(LocalBarReaderTest, RefusalsAndMissingData) {
    EXPECT_THROW(reader_->get_bars(20240102, 20240105, std::vector{ref(kStockA)}, 60, options(false, {"vwap"})),
                 std::logic_error);
    try {
        reader_->get_bars_by_count(0, 5, std::vector{ref(kStockA)}, 60, options(false, {"vwap"}));
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[ENO_PARAM_UNVALID]", 0), 0u) << e.what();
    }
    EXPECT_THROW(reader_->get_bars(20240102, 20240105, ref(kStockA), 60, Tavrin::BarOptions("nope", true)),
                 std::logic_error);
    // No 5-minute table: the whole list read is empty.
    EXPECT_TRUE(reader_->get_bars(20240102, 20240105, std::vector{ref(kStockA)}, 300, options(false)).empty());
    // A symbol over 16 bytes never reads the bars of its first 16 bytes.
    Tavrin::RefData longer = ref(kStockA);
    longer.symbol = kStockA + "XXXXXXXX";
    EXPECT_TRUE(reader_->get_bars(20240102, 20240105, longer, 60, options(false)).empty());
    // A holiday alone has no time stops.
    EXPECT_TRUE(reader_->get_bars(20240104, 20240104, ref(kStockA), 60, options(false)).empty());
}

TEST_F(LocalBarReaderTest, ShortRowsAreSkipped) {
    tsb::TableManager manager(cache_->get_store());
    auto writer = manager.getMutTableHelper("BAR_DAY_1_SH");
    ASSERT_TRUE(writer);
    // Index 1 is kStockA's daily bar of 20240103; the record written under its key takes the place
    // of the stored one.
    algo::KBar bar = bar_test::dailyBars(kStockA)[1];
    tsb::KvRecord record = writer->makeRecord();
    ASSERT_TRUE(Tavrin::LocalCacheProxy::appendBarKey(record.key, bar));
    // Forty bytes are too few for a bar, so the reader must not decode them; the row then looks
    // like a day without a bar, suspended and NaN.
    record.value = std::string(40, '\x01');
    ASSERT_EQ(writer->set(record), 0);
    const auto frames = reader_->get_bars(20240102, 20240105, ref(kStockA), 86400, options(false));
    auto& frame = table(frames, kStockA);
    ASSERT_EQ(frame.get_int_column("suspend").size(), 3u);
    EXPECT_EQ(frame.get_int_column("suspend")[1], 1);
    EXPECT_TRUE(std::isnan(frame.get_double_column("close")[1]));
}

TEST_F(LocalBarReaderTest, CacheGoneReadsNoBars) {
    // filledCache() lets go of the fixture's earlier cache before it opens the same directory
    // again, as RocksDB allows one writing instance per directory at a time.
    auto reader = std::make_shared<Tavrin::KBarTsbAdapter>(filledCache(), host_);
    // The reader does not keep the cache alive: after this reset its reads find no bars and a save
    // returns 13.
    cache_.reset();
    EXPECT_TRUE(reader->get_bars(20240102, 20240105, ref(kStockA), 60, options(false)).empty());
    // A list read still builds its time stops from the calendar, 3 * 240 = 720, but the stock's
    // column stays empty; the one-stock read above gives no frame.
    const auto frames = reader->get_bars(20240102, 20240105, std::vector{ref(kStockA)}, 60, options(false, {"close"}));
    EXPECT_EQ(table(frames, "close").get_int_column("time_stop").size(), 720u);
    EXPECT_TRUE(table(frames, "close").get_double_column(kStockA).empty());
    EXPECT_EQ(reader->save_data("BAR_DAY_1_SH", 0, 1, algo::KBar()), 13);
    EXPECT_FALSE(reader->get_kbar_helper(kStockA, 60));
}

TEST_F(LocalBarReaderTest, SavesAndHandsOutTheTable) {
    algo::KBar bar = market_fixture::bar(kStockA, 20240105, sessionMs(20240105, 330));
    // The fixture holds no 5-minute table, so this save brings it into being; 300 seconds then
    // finds it, while 900 seconds has no table.
    EXPECT_EQ(reader_->save_data("BAR_MIN_5_SH", 2, 5, bar), 0);
    EXPECT_TRUE(reader_->get_kbar_helper(kStockA, 300));
    EXPECT_FALSE(reader_->get_kbar_helper("NOPE.SH", 300));
    EXPECT_FALSE(reader_->get_kbar_helper(kStockA, 900));
}

}  // namespace

namespace {

// The read by a caller's table manager gives the provider's rows, and with no time stops it
// has no row to read into and writes nothing.
TEST_F(LocalBarReaderTest, GeneralReadThroughATableManager) {
    tsb::TableManager manager(cache_->get_store());
    const Tavrin::TimeStopMap stops = reader_->get_timestops(20240102, 20240105, 60, ref(kStockA));
    // The caller has to prepare the frame: it is sized for the stops and given its time rows
    // before the read, which puts values into rows that already exist.
    auto frame = std::make_shared<Tavrin::DataTableField>(Tavrin::BAR_FRAME_COLUMNS, stops.size());
    Tavrin::add_time_stop_rows(stops, frame);
    const Tavrin::FrameMap frames{{kStockA, frame}};
    ASSERT_TRUE(reader_->get_bar_for_general(manager, stops, ref(kStockA), 60, frames, true,
                                             Tavrin::BAR_VALUE_FIELDS, true));
    const auto provided = reader_->get_bars(20240102, 20240105, ref(kStockA), 60, options(true));
    EXPECT_EQ(frame->get_double_column("close"), table(provided, kStockA).get_double_column("close"));
    EXPECT_EQ(frame->get_string_column("symbol"), table(provided, kStockA).get_string_column("symbol"));

    // True does not mean that bars were read: with no time stops the call succeeds and the frame
    // stays empty.
    auto empty = std::make_shared<Tavrin::DataTableField>(Tavrin::BAR_FRAME_COLUMNS, 0);
    EXPECT_TRUE(reader_->get_bar_for_general(manager, {}, ref(kStockA), 60, {{kStockA, empty}}, true,
                                             Tavrin::BAR_VALUE_FIELDS, true));
    EXPECT_TRUE(empty->get_double_column("close").empty());
    EXPECT_TRUE(empty->get_string_column("symbol").empty());
}

}  // namespace

namespace {

// A block cache of 512 bar rows' bytes: a read of up to twice that keeps its blocks cached, so
// repeating it finds them there; a bigger read leaves the cache to the blocks of other reads.
class BarReadBlockCacheTest : public LocalBarReaderTest {
  protected:
    // Set in the constructor because the base SetUp opens the cache with option_; a later change
    // would come too late.
    BarReadBlockCacheTest() { option_.db.block_cache_size = 512 * (Tavrin::kBarKeyBytes + Tavrin::kBarValueBytes); }
    void SetUp() override {
        // The base has to fill the cache first, or the flush would have no rows to write out.
        LocalBarReaderTest::SetUp();
        cache_->flush();  // rows read from table files go through the block cache
    }
    // The counters run on from one read to the next, so the test compares them with an earlier
    // reading instead of with fixed numbers.
    uint64_t ticker(rocksdb::Tickers which) { return cache_->get_store()->getStatistics()->getTickerCount(which); }
};

TEST_F(BarReadBlockCacheTest, ReadsUpToTwiceTheCacheStayCached) {
    // One symbol, one day of 1-minute bars: 240 rows.
    reader_->get_bars(20240102, 20240102, ref(kStockA), 60, options(false));
    const uint64_t added = ticker(rocksdb::BLOCK_CACHE_DATA_ADD);
    EXPECT_GT(added, 0u);
    const uint64_t hits = ticker(rocksdb::BLOCK_CACHE_DATA_HIT);
    // The same 240 rows again, well under the limit of 2 * 512 = 1024: blocks are found in the
    // cache and none is added.
    reader_->get_bars(20240102, 20240102, ref(kStockA), 60, options(false));
    EXPECT_GT(ticker(rocksdb::BLOCK_CACHE_DATA_HIT), hits);
    EXPECT_EQ(ticker(rocksdb::BLOCK_CACHE_DATA_ADD), added);

    // Both symbols over three days: 1440 rows, more than twice the cache.
    const auto frames = reader_->get_bars(20240102, 20240105, std::vector{ref(kStockA), ref(kStockB)}, 60,
                                          options(false, {"close"}));
    EXPECT_EQ(table(frames, "close").get_double_column(kStockB).size(), 720u);
    // 1440 rows exceed the limit of 1024, so the count of added blocks still stands where the
    // first small read left it.
    EXPECT_EQ(ticker(rocksdb::BLOCK_CACHE_DATA_ADD), added);
}

}  // namespace
