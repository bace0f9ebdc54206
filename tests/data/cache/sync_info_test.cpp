// The synchronisation records of the cache: stored bytes, the read-back rules, clearing.
#include <gtest/gtest.h>

#include "data/cache/sync_record.h"
#include "tests/data/cache/cache_fixture.h"

namespace {

using cache_test::hexOf;
using Tavrin::TableSyncInfo;

// Checks the byte form of a table's synchronisation record, then how the cache stores, replaces,
// lists and clears such records. The first three tests work on byte strings alone, and the fixture
// tests go through an opened cache. Inputs come from record(), which fixes sync_time and sets
// cur_date equal to max, so that expected bytes can be written by hand and a stored row compared
// with valueOf() of an equal record.
TableSyncInfo record(std::string name, std::set<int32_t> dates, int32_t min = 20240102, int32_t max = 20240105) {
    TableSyncInfo info;
    info.name = std::move(name);
    info.min_date = min;
    info.max_date = max;
    info.cur_date = max;
    info.sync_time = 0x0102030405060708;
    info.dates = std::move(dates);
    return info;
}

std::string valueOf(const TableSyncInfo& info) {
    std::string value;
    Tavrin::appendSyncValue(value, info);
    return value;
}

class SyncInfoTest : public cache_test::CacheTest {
  protected:
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::vector<TableSyncInfo> listed(Tavrin::LocalCacheProxy& cache, int expectRc = 0) {
        std::vector<TableSyncInfo> out;
        EXPECT_EQ(cache.list_tables(out), expectRc);
        return out;
    }
};

TEST(SyncRecordBytes, GoldenKeyAndValue) {
    const TableSyncInfo info = record("BAR_DAY_1", {20240102, 20240103});
    std::string key;
    Tavrin::appendSyncName(key, info.name);
    ASSERT_EQ(key.size(), 48u);
    EXPECT_EQ(key.substr(0, 9), "BAR_DAY_1");
    // Zero bytes pad the name: 48 - 9 = 39.
    EXPECT_EQ(key.substr(9), std::string(39, '\0'));
    // The head is little-endian and fixed at 20 bytes: min, max and cur date, then sync_time.
    // 20240102 is 0x0134D6E6, so it starts E6 D6 34 01, while the list after the length byte holds
    // the same date high byte first.
    EXPECT_EQ(hexOf(valueOf(info)),
              "E6 D6 34 01 E9 D6 34 01 E9 D6 34 01 08 07 06 05 04 03 02 01 "  // dates, sync_time
              "0D 19 00 02 02 01 34 D6 E6 02 01 34 D6 E7");                   // L=13, VectorInt
}

TEST(SyncRecordBytes, EmptyDatesStoreLengthZero) {
    const std::string value = valueOf(record("t", {}));
    // 20 head bytes plus one length byte of zero; no list follows.
    ASSERT_EQ(value.size(), 21u);
    EXPECT_EQ(value.back(), '\0');
}

TEST(SyncRecordBytes, ShortOrBrokenValuesComeBackWithoutDates) {
    const std::string whole = valueOf(record("t", {20240102}));
    // The cuts remove the length byte, then the whole list, then only the list's last byte.
    for (size_t cut : {size_t{20}, size_t{21}, whole.size() - 1}) {
        TableSyncInfo out;
        EXPECT_EQ(Tavrin::readSyncRecord("t", std::string_view(whole).substr(0, cut), out),
                  Tavrin::SyncValueStatus::ShortDates)
            << cut;
        EXPECT_TRUE(out.dates.empty());
        // The head is still read when the dates are not.
        EXPECT_EQ(out.max_date, 20240105);
    }
    // A list that announces five dates and holds none.
    const std::string broken = whole.substr(0, 20) + std::string("\x03\x19\x00\x05", 4);
    TableSyncInfo out;
    // The length byte 3 matches the three bytes after it, so the list's own count is what fails.
    EXPECT_EQ(Tavrin::readSyncRecord("t", broken, out), Tavrin::SyncValueStatus::BadDates);
    EXPECT_TRUE(out.dates.empty());
}

TEST_F(SyncInfoTest, RoundTripReplaceAndNameRules) {
    auto cache = openCache();
    EXPECT_TRUE(listed(*cache, Tavrin::ENO_DATA_RD_EXCEPTION).empty());  // never written
    const std::string exact(48, 'x');
    ASSERT_EQ(cache->update_sync_info(record("b", {20240102, 20240104})), 0);
    ASSERT_EQ(cache->update_sync_info(record("a", {})), 0);
    ASSERT_EQ(cache->update_sync_info(record(exact, {20240103})), 0);
    ASSERT_EQ(cache->update_sync_info(record("b", {20240105}, 20240105, 20240105)), 0);  // replaces
    EXPECT_EQ(cache->update_sync_info(record(exact + "y", {})), Tavrin::ENO_PARAM_UNVALID);

    // The entry already there shows that list_tables appends; the rest follow in key order, not
    // write order.
    std::vector<TableSyncInfo> out{record("kept", {})};
    ASSERT_EQ(cache->list_tables(out), 0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].name, "kept");
    EXPECT_EQ(out[1].name, "a");
    EXPECT_TRUE(out[1].dates.empty());
    EXPECT_EQ(out[2].name, "b");
    EXPECT_EQ(out[2].dates, (std::set<int32_t>{20240105}));
    EXPECT_EQ(out[2].sync_time, 0x0102030405060708);
    EXPECT_EQ(out[3].name, exact);

    // Stored key: the table id then the padded name, 52 bytes.
    const auto stored = rows(cache->get_store(), Tavrin::kSyncInfoTable);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].first.size(), 52u);
    EXPECT_EQ(stored[1].second, valueOf(record("b", {20240105}, 20240105, 20240105)));
}

TEST_F(SyncInfoTest, ClearListsAndDropsTables) {
    auto cache = openCache();
    for (const char* name : {"A", "B", "C", "D"}) {
        ASSERT_EQ(cache->update_sync_info(record(name, {20240102})), 0);
        algo::KBar bar;
        bar.symbol = "600000.SH";
        bar.tradeDate = 20240102;
        bar.timeStop = 1;
        ASSERT_EQ(cache->save_data(name, 0, 1, bar), 0);
    }
    // The empty piece between the commas must not act as the empty string does below, where it
    // clears every table.
    ASSERT_EQ(cache->clear_sync_info("A,,B|C"), 0);
    auto left = listed(*cache);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "D");
    EXPECT_FALSE(tsb::TableManager(cache->get_store()).tableExists("A"));
    ASSERT_EQ(cache->clear_sync_info(""), 0);
    EXPECT_TRUE(listed(*cache).empty());
    EXPECT_FALSE(tsb::TableManager(cache->get_store()).tableExists("D"));
}

}  // namespace
