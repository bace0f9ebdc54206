// Factor tables through a real store: key and value bytes of both key layouts, unchanged rows
// not written again, statistics, reading by date range, and typed access that never reads past
// a row.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "data/cache/factor_table.h"
#include "tests/data/cache/cache_fixture.h"

namespace cache_test {
namespace {

using market_fixture::kStockA;
using market_fixture::kStockB;
using Series = std::map<std::string, algo::SeriesField>;
using Tables = std::map<std::string, algo::TableField>;

algo::SeriesFieldValue seriesValue(int32_t date, double value, const std::string& text = "", int32_t report = 0) {
    algo::SeriesFieldValue v;
    v.date = date;
    v.value = value;
    v.text = text;
    v.report = report;
    return v;
}

algo::FieldFrame frameOf(int32_t date, int32_t report, const std::string& holder, double ratio) {
    algo::FieldFrame frame;
    frame.date = date;
    frame.report = report;
    frame.values.resize(2);
    frame.values[0].stringValues = {holder};
    frame.values[1].doubleValues = {ratio};
    return frame;
}

// The layout comes from the catalogue and not from the cache passed in, so a writer can be built
// before the table exists in the store.
tsb::TableInfo layout(const Tavrin::LocalCacheProxy&, const std::string& name) {
    const Tavrin::FactorTool tool(market_fixture::factors());
    tsb::TableInfo info;
    EXPECT_EQ(tool.get_table_info(name, info), 0);
    return info;
}

Tavrin::FactorMeta metaOf(const std::string& name) {
    const Tavrin::FactorTool tool(market_fixture::factors());
    Tavrin::FactorMeta meta;
    EXPECT_EQ(tool.get_factor_meta(name, meta), 0);
    return meta;
}

// Checks the stored bytes of a table keyed by date and of one keyed by report. A date-led key is
// 20 bytes: table id 4, big-endian date 4, symbol 12 padded with zeros; 20240102 is 0x0134D6E6. A
// report-led key puts the 4-byte report before the symbol and the date last, 24 bytes in all.
// Numbers are little-endian doubles, so 1.5 ends in F8 3F.
TEST_F(CacheTest, FactorRowBytes) {
    auto cache = openCache();
    algo::SeriesField daily;
    // The second value carries both 0.0 and a text, and the text wins. The third has no text, so
    // its zero is stored as a real number, eight zero bytes.
    daily.values = {seriesValue(20240102, 1.5), seriesValue(20240103, 0.0, "x"), seriesValue(20240105, 0.0)};
    ASSERT_EQ(cache->save_data("pe_daily", Series{{kStockA, daily}}), 0);
    const auto dailyRows = rows(cache->get_store(), "pe_daily");
    ASSERT_EQ(dailyRows.size(), 3u);
    struct Expected {
        const char* key;  // after the 4-byte table id
        const char* value;
    };
    const Expected expected[] = {
        {"01 34 D6 E6 36 30 30 30 30 30 2E 53 48 00 00 00", "00 00 00 00 00 00 F8 3F"},
        {"01 34 D6 E7 36 30 30 30 30 30 2E 53 48 00 00 00", "01 78"},
        {"01 34 D6 E9 36 30 30 30 30 30 2E 53 48 00 00 00", "00 00 00 00 00 00 00 00"},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dailyRows[i].first.size(), 20u);
        EXPECT_EQ(hexOf(dailyRows[i].first.substr(4)), expected[i].key);
        EXPECT_EQ(hexOf(dailyRows[i].second), expected[i].value);
    }

    algo::SeriesField revenue;
    revenue.values = {seriesValue(20240105, 0.0, std::string("\x03\0\0\0\0\0\0\0\0\0\0\x40", 12), 20231231)};
    ASSERT_EQ(cache->save_data("revenue", Series{{kStockB, revenue}}), 0);
    const auto revenueRows = rows(cache->get_store(), "revenue");
    ASSERT_EQ(revenueRows.size(), 1u);
    EXPECT_EQ(hexOf(revenueRows[0].first.substr(4)),
              "01 34 B4 3F 36 30 30 30 30 31 2E 53 48 00 00 00 01 34 D6 E9");  // report, symbol, date
    EXPECT_EQ(revenueRows[0].second.size(), 12u);  // a whole row passed as the text

    Tavrin::FactorDataReader reader(cache->get_store(), metaOf("revenue"));
    ASSERT_TRUE(reader.isValid());
    int visited = 0;
    // The range applies to the leading key column, here the report: the row's date 20240105 lies
    // outside it and the row is still visited.
    EXPECT_EQ(reader.read(20231231, 20231231, [&](const Tavrin::FactorDataRecord& r) {
        ++visited;
        EXPECT_EQ(r.symbol, kStockB);
        EXPECT_EQ(r.report, 20231231);
        EXPECT_EQ(r.date, 20240105);
        // NaN marks an untouched output: getDouble leaves the variable alone when it has no number
        // to give.
        double kind = NAN, amount = NAN;
        r.getDouble(0, kind);     // an enumerated column is not read as a number
        r.getDouble(1, amount);   // 8 bytes after the 8-byte enum column: past the 12-byte row
        r.getDouble(2, amount);   // not a value column
        EXPECT_TRUE(std::isnan(kind));
        EXPECT_TRUE(std::isnan(amount));
        return true;
    }, false), 0);
    EXPECT_EQ(visited, 1);
}

// Two symbols with three trade dates each make 6 written rows. The second pass finds them
// unchanged and writes 0, and after one value is altered the third writes 1. Each pass has its own
// writer, so writtenRows counts that pass alone.
TEST_F(CacheTest, SavingTheSameMapTwiceWritesNothing) {
    auto cache = openCache();
    Series series;
    for (const std::string& symbol : {kStockA, kStockB}) {
        for (int32_t date : market_fixture::tradeDates()) series[symbol].values.push_back(seriesValue(date, date % 97));
    }
    series[kStockA].values.push_back(seriesValue(19800100, 1.0));  // before the first date: skipped
    const tsb::TableInfo info = layout(*cache, "pe_daily");
    Tavrin::FactorDataWriter first(cache->get_store(), info);
    ASSERT_TRUE(first.isValid());
    EXPECT_EQ(first.saveSeries(series), 0);
    EXPECT_EQ(first.writtenRows(), 6u);
    Tavrin::FactorDataWriter second(cache->get_store(), info);
    EXPECT_EQ(second.saveSeries(series), 0);
    EXPECT_EQ(second.writtenRows(), 0u);
    // The values so far are remainders below 97, so 1234.5 is certain to differ. The change goes
    // to kStockB because the last value of kStockA is the skipped one.
    series[kStockB].values.back().value = 1234.5;
    Tavrin::FactorDataWriter third(cache->get_store(), info);
    EXPECT_EQ(third.saveSeries(series), 0);
    EXPECT_EQ(third.writtenRows(), 1u);
}

// The symbol column of a factor key holds 12 bytes. Cut to fit, the 13-byte symbol would land on
// the key of the 12-byte one, as both have the same date. It is left out instead, and save_data
// still returns 0 for the map.
TEST_F(CacheTest, LongFactorSymbolIsRefused) {
    auto cache = openCache();
    Series series;
    series["ABCDEFGHIJKLM"].values = {seriesValue(20240102, 1.0)};  // 13 bytes
    series["ABCDEFGHIJKL"].values = {seriesValue(20240102, 2.0)};   // exactly 12
    ASSERT_EQ(cache->save_data("pe_daily", series), 0);
    const auto stored = rows(cache->get_store(), "pe_daily");
    ASSERT_EQ(stored.size(), 1u);
    Tavrin::FactorDataReader reader(cache->get_store(), metaOf("pe_daily"));
    reader.read(20240102, 20240102, [](const Tavrin::FactorDataRecord& r) {
        EXPECT_EQ(r.symbol, "ABCDEFGHIJKL");
        double x = 0;
        r.getDouble(0, x);
        EXPECT_EQ(x, 2.0);
        return true;
    }, false);
}

// The update time is brought to whole seconds and kept in milliseconds: 1704159061234 is cut down
// to 1704159061000, and 1704159061, given in seconds, is scaled up to the same number. The
// rounding is downward, as 1704159062999 becomes 1704159062000.
TEST_F(CacheTest, StatisticsRoundUpdateTimesToSeconds) {
    auto cache = openCache();
    const auto syncTime = [&](const std::string& table) {
        tsb::TableManager manager(cache->get_store());
        tsb::StatisInfo statis;
        statis.name = table;
        EXPECT_EQ(manager.getStatisInfo(statis), 0);
        return statis.syncTime;
    };
    Series series;
    series[kStockA].updateTime = 1704159061234;  // milliseconds
    series[kStockA].values = {seriesValue(20240102, 1.0)};
    ASSERT_EQ(cache->save_data("pe_daily", series), 0);
    EXPECT_EQ(syncTime("pe_daily"), 1704159061000);
    series[kStockA].updateTime = 1704159061;  // the same moment in seconds
    ASSERT_EQ(cache->save_data("pe_daily", series), 0);
    EXPECT_EQ(syncTime("pe_daily"), 1704159061000);
    // An empty series map sets the sync time back to 0, whereas the empty frame map at the end
    // leaves the earlier time standing.
    ASSERT_EQ(cache->save_data("pe_daily", Series{}), 0);
    EXPECT_EQ(syncTime("pe_daily"), 0);

    Tables tables;
    tables[kStockA].updateTime = 1704159062999;
    tables[kStockA].frames = {frameOf(20240102, 20231231, "fund", 0.5)};
    ASSERT_EQ(cache->save_data("holders", tables), 0);
    EXPECT_EQ(syncTime("holders"), 1704159062000);
    ASSERT_EQ(cache->save_data("holders", Tables{}), 0);
    EXPECT_EQ(syncTime("holders"), 1704159062000);
}

// The stored frames have dates in 2024, so the range 20230930 to 20231231 can match only by
// report, the leading key column of this table; both ends are included. Reverse reading turns the
// whole key order round, symbols within a report as well. The holder text repeats the symbol,
// which ties each value to its key.
TEST_F(CacheTest, FramesReadBackByRangeAndReverse) {
    auto cache = openCache();
    Tables tables;
    for (const std::string& symbol : {kStockA, kStockB}) {
        tables[symbol].frames = {frameOf(20240102, 20230930, symbol, 0.1), frameOf(20240105, 20231231, symbol, 0.2)};
    }
    tables[kStockA].frames.push_back(frameOf(20240103, 20231231, "empty", 0.0));
    tables[kStockA].frames.back().values.clear();  // a frame without values is skipped
    ASSERT_EQ(cache->save_data("holders", tables), 0);

    Tavrin::FactorDataReader reader(cache->get_store(), metaOf("holders"));
    ASSERT_TRUE(reader.isValid());
    std::vector<std::string> forward, backward;
    auto collect = [](std::vector<std::string>& out) {
        return [&out](const Tavrin::FactorDataRecord& r) {
            algo::FieldFrame frame;
            r.getFieldFrame(frame);
            EXPECT_EQ(frame.date, r.date);
            EXPECT_EQ(frame.report, r.report);
            out.push_back(std::to_string(r.report) + "/" + r.symbol + "/" + frame.values.at(0).stringValues.at(0));
            return true;
        };
    };
    EXPECT_EQ(reader.read(20230930, 20231231, collect(forward), false), 0);
    EXPECT_EQ(reader.read(20230930, 20231231, collect(backward), true), 0);
    const std::vector<std::string> expected = {"20230930/600000.SH/600000.SH", "20230930/600001.SH/600001.SH",
                                               "20231231/600000.SH/600000.SH", "20231231/600001.SH/600001.SH"};
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend()));

    int stopped = 0;
    // False on the second row ends the scan, with two of the four rows visited.
    reader.read(20230930, 20231231, [&](const Tavrin::FactorDataRecord&) { return ++stopped < 2; }, false);
    EXPECT_EQ(stopped, 2);
}

TEST(FactorRecordBytes, BadFrameBytesResetTheFrame) {
    tsb::TableInfo info;
    info.primaryKeyColumns = Tavrin::getKeyColumns(false);
    info.columns = Tavrin::getFrameColumns();
    const std::string key = std::string("\0\0\x03\xE9", 4) + tsb::toBigEndian32(20240102) + std::string("AB\0\0\0\0\0\0\0\0\0\0", 12);
    const std::string value = "\x2D\xFF\xFF\xFF\x7F";  // a list claiming 2^31 elements
    tsb::TableRecord row{key.data(), key.size(), value.data(), value.size()};
    const Tavrin::FactorDataRecord record(info, row);
    EXPECT_EQ(record.symbol, "AB");
    EXPECT_EQ(record.date, 20240102);
    // Starts with old contents, so that a decode which gave up without clearing would be noticed:
    // values must go from two entries to none, and date from 1 to 0, not to the key's 20240102.
    algo::FieldFrame frame = frameOf(1, 2, "stale", 1.0);
    record.getFieldFrame(frame);
    EXPECT_TRUE(frame.values.empty());
    EXPECT_EQ(frame.date, 0);
}

// Column types 3, 7 and 2 are read as a signed 4-byte integer, a signed 8-byte integer and a
// double, at offsets 0, 4 and 12. The row ends at 12, so the last would need bytes 12 to 19.
// Negative inputs show that the sign is kept: read unsigned, -7 would give 4294967289.
TEST(FactorRecordBytes, GetDoubleReadsOnlyInsideTheRow) {
    tsb::TableInfo info;
    info.primaryKeyColumns = Tavrin::getKeyColumns(false);
    info.columns = {tsb::ColumnInfo(), tsb::ColumnInfo(), tsb::ColumnInfo()};
    info.columns[0].colType = 3;
    info.columns[1].colType = 7;
    info.columns[2].colType = 2;
    std::string value;
    tsb::appendLittleEndian32(value, static_cast<uint32_t>(-7));
    tsb::appendLittleEndian64(value, static_cast<uint64_t>(int64_t{-9}));
    const std::string key(20, '\0');
    tsb::TableRecord row{key.data(), key.size(), value.data(), value.size()};
    const Tavrin::FactorDataRecord record(info, row);
    double x = NAN;
    record.getDouble(0, x);
    EXPECT_EQ(x, -7.0);
    record.getDouble(1, x);
    EXPECT_EQ(x, -9.0);
    x = NAN;
    record.getDouble(2, x);  // the double would lie past the 12-byte row
    EXPECT_TRUE(std::isnan(x));
    record.getDouble(3, x);
    record.getDouble(-1, x);
    EXPECT_TRUE(std::isnan(x));
}

// A table comes into being with a save, so a reader on a newly opened cache has none. Its read
// still returns 0, and only isValid tells a missing table from an empty range. A null store is
// accepted by reader and writer alike and makes them invalid.
TEST_F(CacheTest, ReaderOfAMissingTableIsNotUsable) {
    auto cache = openCache();
    Tavrin::FactorDataReader reader(cache->get_store(), metaOf("pe_daily"));
    EXPECT_FALSE(reader.isValid());
    EXPECT_EQ(reader.read(1, 2, [](const Tavrin::FactorDataRecord&) { return true; }, false), 0);
    Tavrin::FactorDataReader none(nullptr, metaOf("pe_daily"));
    EXPECT_FALSE(none.isValid());
    Tavrin::FactorDataWriter writer(nullptr, layout(*cache, "pe_daily"));
    EXPECT_FALSE(writer.isValid());
}

}  // namespace
}  // namespace cache_test
