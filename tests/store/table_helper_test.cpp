/*
 * Checks reading, writing and scanning the rows of one table through its two helpers, the writer
 * and the reader. The fixture opens a store, creates table t with a manager that lives only as
 * long as the set-up, and keeps both helpers together with the table's 4-byte key prefix. Rows go
 * in with bare or prefixed keys, while the scans are given prefixed ones. Later tests drop the
 * table, drop its column family or close the store while a scan or an iterator is still in use,
 * and others look at the effect of scans on the block cache and on the thread's perf level.
 */
#include <gtest/gtest.h>

#include <rocksdb/iterator.h>
#include <rocksdb/perf_level.h>

#include <string>
#include <vector>

#include "store/table_helper.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "store_fixture.h"

using store_test::StoreTest;
using tsb::KvRecord;
using tsb::TableInfo;

namespace {

// Key: one 4-byte column; value: one text column.
TableInfo smallTable(const std::string& name) {
    TableInfo info;
    info.name = name;
    info.primaryKeyColumns = {tsb::makeColumn("n", 9)};
    info.columns = {tsb::makeColumn("v", 4)};
    return info;
}

// Big-endian bytes sort in the same order as the numbers, which the range scans depend on: 258
// becomes 00 00 01 02 and comes after 00 00 00 ff.
std::string k(uint32_t n) { return tsb::toBigEndian32(n); }

class HelperTest : public StoreTest {
  protected:
    void SetUp() override { open(store_test::smallConfig()); }

    // Kept apart from SetUp so that a derived fixture can open its one store with other settings.
    void open(const tsb::RocksConfig& config) {
        store_ = openStore(config);
        // The manager is a local and is gone when this returns; the helpers it handed out have to
        // work without it.
        tsb::TableManager manager(store_);
        ASSERT_EQ(manager.createTable(smallTable("t")), 0);
        writer_ = manager.getMutTableHelper("t");
        reader_ = manager.getTableHelper("t");
        ASSERT_NE(writer_, nullptr);
        ASSERT_NE(reader_, nullptr);
        prefix_ = tsb::makeTableKeyPrefix(reader_->getTableInfo());
    }

    // Returns the keys met, in the order of the scan, with the 4 prefix bytes cut off. The bounds
    // are given low to high for both directions; backward changes only the order in which the rows
    // come.
    std::vector<std::string> scan(const std::string& from, const std::string& to,
                                  bool backward = false) {
        std::vector<std::string> keys;
        auto collect = [&](const tsb::TableRecord& r) {
            keys.emplace_back(r.keyView().substr(4));
            // Returning true asks for the next row; false would end the scan.
            return true;
        };
        const int32_t rc = backward ? reader_->rtravelRecord(from, to, collect)
                                    : reader_->travelRecord(from, to, collect);
        EXPECT_EQ(rc, 0);
        return keys;
    }

    tsb::RocksWrapperPtr store_;
    std::shared_ptr<tsb::MutTableHelper> writer_;
    std::shared_ptr<tsb::TableHelper> reader_;
    std::string prefix_;
};

}  // namespace

TEST_F(HelperTest, KeysArePrefixedByLengthOnly) {
    // Short keys get the prefix; full keys are kept; a short key that happens to begin with
    // the id is still short and gets the prefix.
    const std::string idLike = prefix_;  // 4 bytes = the primary-key size
    ASSERT_EQ(writer_->set({k(1), "one"}), 0);
    ASSERT_EQ(writer_->set({prefix_ + k(2), "two"}), 0);
    ASSERT_EQ(writer_->set({idLike, "idlike"}), 0);
    // A key has to be either the bare 4 bytes or the full 8 bytes beginning with this table's
    // prefix. Lengths 0, 3 and 9 fit neither, and set and del refuse them alike.
    for (const std::string& bad : {std::string(), std::string("abc"), prefix_ + k(1) + "x",
                                   std::string(8, '\0')}) {
        EXPECT_EQ(writer_->set({bad, "x"}), tsb::kBadKey) << bad.size();
        EXPECT_EQ(writer_->del(bad), tsb::kBadKey);
    }
    std::vector<std::string> values;
    // A row that does not exist is no error: k(9) yields an empty string in its own place and the
    // call returns 0. A key of a wrong length, as below, fails the call.
    ASSERT_EQ(reader_->get({k(1), prefix_ + k(2), idLike, k(9)}, values), 0);
    EXPECT_EQ(values, (std::vector<std::string>{"one", "two", "idlike", ""}));
    EXPECT_EQ(reader_->get({"xyz"}, values), tsb::kBadKey);
    // An unprefixed del cannot reach the catalogue records in cf_data.
    EXPECT_EQ(writer_->del(k(1)), 0);
    ASSERT_EQ(reader_->get({k(1)}, values), 0);
    EXPECT_EQ(values, std::vector<std::string>{""});
}

TEST_F(HelperTest, ScansAndTheirBounds) {
    std::vector<KvRecord> rows;
    for (uint32_t n : {1, 2, 3, 5, 8}) rows.push_back({k(n), "v"});
    ASSERT_EQ(writer_->setBatch(rows), 0);
    auto full = [&](uint32_t n) { return prefix_ + k(n); };
    // Both bounds are part of the range, so 2 to 5 gives 2, 3 and 5; the missing 4 is simply
    // stepped over.
    EXPECT_EQ(scan(full(2), full(5)), (std::vector<std::string>{k(2), k(3), k(5)}));
    EXPECT_EQ(scan(full(2), full(5), true), (std::vector<std::string>{k(5), k(3), k(2)}));
    // The row nearest to 4 is 5, which is past the upper bound, so nothing may be handed out.
    // Bounds in the wrong order also give no rows and, as scan checks, still return 0.
    EXPECT_EQ(scan(full(4), full(4)), std::vector<std::string>{});
    EXPECT_EQ(scan(full(6), full(2)), std::vector<std::string>{});
    std::vector<std::string> all;
    EXPECT_EQ(reader_->travelRecord(prefix_, [&](const tsb::TableRecord& r) {
        all.emplace_back(r.keyView().substr(4));
        return true;
    }),
              0);
    EXPECT_EQ(all.size(), 5u);
    const auto noop = [](const tsb::TableRecord&) { return true; };
    // Each scan is refused because the bound it would start from belongs to another table: the
    // lower one going forward, the upper one going backward.
    EXPECT_EQ(reader_->travelRecord(k(77) + k(1), full(3), noop), tsb::kReadFailed);
    EXPECT_EQ(reader_->rtravelRecord(full(1), k(77) + k(3), noop), tsb::kReadFailed);
    EXPECT_EQ(reader_->travelRecord("ab", noop), tsb::kReadFailed);
    int calls = 0;
    // The callback counts and then returns false, so although five rows are in range it runs once.
    reader_->travelRecord(full(1), full(8), [&](const tsb::TableRecord&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    // The iterator comes back already positioned, so its key can be read without a seek.
    tsb::IteratorPtr it = reader_->newIterator(full(3), false);
    ASSERT_TRUE(it && it->Valid());
    EXPECT_EQ(it->key().ToString(), full(3));
    tsb::ColumnInfo column;
    // The last argument picks the list: true for the key columns, false for the value columns. The
    // table has one of each, so index 1 is already out of range, and a negative index gets the
    // same code.
    EXPECT_EQ(reader_->getColumnInfo(0, column, true), 0);
    EXPECT_EQ(column.colName, "n");
    EXPECT_EQ(reader_->getColumnInfo(1, column, false), tsb::kKeyNotFound);
    EXPECT_EQ(reader_->getColumnInfo(-1, column, false), tsb::kKeyNotFound);
}

// Opens its store with a value limit of 4 MiB. SetUp replaces the base version instead of calling
// it, because that one would open the same path with the default limit first.
class HelperLimitTest : public HelperTest {
  protected:
    void SetUp() override {
        tsb::RocksConfig config = store_test::smallConfig();
        config.max_value_size = 4 << 20;
        open(config);
    }
};

TEST_F(HelperLimitTest, RecordsUpToTheValueLimitAreNeverRefused) {
    // 3 MiB - 1 in small rows, then one 4 MiB row: alone each fits the limit.
    std::vector<KvRecord> rows;
    for (uint32_t i = 0; i < 3; ++i) rows.push_back({k(i), std::string((1 << 20) - 3, 'x')});
    rows.push_back({k(10), std::string(4 << 20, 'y')});
    // The rows add up to about 7 MiB, more than the limit, and still pass: the limit holds for one
    // value and not for the batch. The last value is exactly 4194304 bytes, so its key is not
    // counted against it.
    EXPECT_EQ(writer_->setBatch(rows), 0);
    std::vector<std::string> values;
    ASSERT_EQ(reader_->get({k(10)}, values), 0);
    EXPECT_EQ(values[0].size(), 4u << 20);
    // One byte over the limit, 4194305, is refused.
    rows = {{k(11), std::string((4 << 20) + 1, 'z')}};
    EXPECT_EQ(writer_->setBatch(rows), tsb::kValueTooLarge);
}

TEST_F(HelperTest, ReaderOutlivesDropAndClose) {
    std::vector<KvRecord> rows;
    for (uint32_t n = 0; n < 100; ++n) rows.push_back({k(n), "v"});
    ASSERT_EQ(writer_->setBatch(rows), 0);
    int seen = 0;
    const int32_t rc = reader_->travelRecord(prefix_ + k(0), prefix_ + k(99),
                                             [&](const tsb::TableRecord&) {
                                                 // True once, at the eleventh row. From there on the
                                                 // table, its family and the store go away in turn,
                                                 // and the remaining 89 rows still have to be
                                                 // delivered by the running scan.
                                                 if (seen++ == 10) {
                                                     // Readers take no store lock: the drop
                                                     // and the close go through under them.
                                                     tsb::TableManager manager(store_);
                                                     EXPECT_EQ(manager.dropTable("t"), 0);
                                                     EXPECT_EQ(store_->dropTableInner(
                                                                   "cf_data_41", 0, 0),
                                                               0);
                                                     store_->close();
                                                 }
                                                 return true;
                                             });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, 100);
    std::vector<std::string> values;
    // The helpers are still valid objects after the close; new calls on them report kNotOpen
    // instead of touching the closed store.
    EXPECT_EQ(reader_->get({k(1)}, values), tsb::kNotOpen);
    EXPECT_EQ(reader_->travelRecord(prefix_, [](auto&) { return true; }), tsb::kNotOpen);
    EXPECT_EQ(writer_->set({k(1), "v"}), tsb::kNotOpen);
}

TEST_F(HelperTest, ReaderOfADroppedTableStaysSafe) {
    ASSERT_EQ(writer_->set({k(1), "v"}), 0);
    // The iterator is made before the drop and holds on to the data it was opened over.
    tsb::IteratorPtr it = reader_->newIterator(prefix_, true);
    ASSERT_TRUE(it && it->Valid());
    tsb::TableManager manager(store_);
    ASSERT_EQ(manager.dropTable("t"), 0);
    ASSERT_EQ(store_->dropTableInner("cf_data_41", 0, 0), 0);
    EXPECT_EQ(it->key().ToString(), prefix_ + k(1));  // the pinned family is still readable
    // Letting the iterator go first makes the read below depend on what the reader itself holds,
    // not on the iterator.
    it.reset();
    std::vector<std::string> values;
    EXPECT_EQ(reader_->get({k(1)}, values), 0);  // rows deleted, family pinned: empty, no crash
    EXPECT_EQ(values, std::vector<std::string>{""});
}

// Scans leave the block cache alone unless asked to fill it: the store's default keeps one-off
// scans from pushing out what others read, a reader that returns to the same rows keeps them.
TEST_F(HelperTest, ScansFillTheBlockCacheOnlyWhenAsked) {
    // 2000 rows of 100 value bytes are about 200 kB, well within the 1 MiB block cache of
    // smallConfig, so a scan that fills the cache can keep all its blocks there.
    std::vector<KvRecord> rows;
    for (uint32_t n = 0; n < 2000; ++n)
        rows.push_back({k(n), std::string(100, static_cast<char>('a' + n % 26))});
    ASSERT_EQ(writer_->setBatch(rows), 0);
    ASSERT_EQ(store_->flush(true, std::string()), 0);  // the rows now come from table files
    auto usage = [&] {
        // The property is text. Were it absent, stoull would throw on the empty string and the
        // test would fail instead of comparing zeros.
        return std::stoull(store_->getProperties(std::string())["rocksdb.block-cache-usage"]);
    };
    auto scanAll = [&](bool fill) {
        size_t n = 0;
        const auto count = [&](const tsb::TableRecord&) { return ++n, true; };
        EXPECT_EQ(reader_->travelRecord(prefix_ + k(0), prefix_ + k(1999), count, fill), 0);
        EXPECT_EQ(reader_->rtravelRecord(prefix_ + k(0), prefix_ + k(1999), count, fill), 0);
        // 2000 rows forward and the same 2000 backward.
        EXPECT_EQ(n, 4000u);
    };
    // The order matters: the scan that must not fill goes first, while its blocks are still
    // uncached. After a filling scan they would be there already, and an unchanged usage would
    // prove nothing.
    const uint64_t before = usage();
    scanAll(false);
    EXPECT_EQ(usage(), before);
    scanAll(true);
    EXPECT_GT(usage(), before + 100000);
}

// A forward scan that reads the table files ahead hands out the same rows, whether the pieces
// are smaller than a block, about the range or far past it, and from the first row or the middle.
TEST_F(HelperTest, ReadaheadScansSeeTheSameRows) {
    std::vector<KvRecord> rows;
    for (uint32_t n = 0; n < 3000; ++n)
        rows.push_back({k(n), std::string(100, static_cast<char>('a' + n % 26))});
    ASSERT_EQ(writer_->setBatch(rows), 0);
    // Reading ahead concerns table files, so the rows have to leave the memtable before the scans.
    ASSERT_EQ(store_->flush(true, std::string()), 0);
    struct Case {
        uint32_t from;
        uint32_t to;
        size_t readahead;
    };
    // All rows together take about 324 kB with their 8-byte keys. The sizes run from 1 byte, below
    // any block, to 1 MiB, past the whole table; 300000 bytes for the 11 rows from 10 to 20
    // reaches far beyond that range, and the last case starts and ends on the final row.
    const Case cases[] = {
        {0, 2999, 1}, {0, 2999, 4096}, {0, 2999, 1 << 20}, {10, 20, 300000}, {1500, 2999, 65536}, {2999, 2999, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to) + " by " + std::to_string(c.readahead));
        std::vector<std::string> seen;
        size_t valueBytes = 0;
        const auto collect = [&](const tsb::TableRecord& r) {
            seen.emplace_back(r.keyView().substr(4));
            valueBytes += r.valueLength;
            return true;
        };
        ASSERT_EQ(reader_->travelRecord(prefix_ + k(c.from), prefix_ + k(c.to), collect, false, c.readahead), 0);
        // The same range read without readahead is the reference.
        EXPECT_EQ(seen, scan(prefix_ + k(c.from), prefix_ + k(c.to)));
        // Both ends count, so 10 to 20 is 11 rows and, by the next check, 1100 value bytes.
        EXPECT_EQ(seen.size(), c.to - c.from + 1);
        EXPECT_EQ(valueBytes, 100 * seen.size());
    }
}

// The scans count nothing into the thread's perf context while they run, and give the thread
// its own perf level back, whichever way they end.
TEST_F(HelperTest, ScansGiveBackTheThreadsPerfLevel) {
    for (uint32_t n = 0; n < 5; ++n) ASSERT_EQ(writer_->set({k(n), "v"}), 0);
    const rocksdb::PerfLevel before = rocksdb::GetPerfLevel();
    // A level other than kDisable, so that the level inside a scan and the one given back
    // afterwards can be told apart.
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableTime);
    std::vector<rocksdb::PerfLevel> during;
    const auto note = [&](const tsb::TableRecord&) { return during.push_back(rocksdb::GetPerfLevel()), true; };
    const auto stopAtOnce = [&](const tsb::TableRecord&) { return during.push_back(rocksdb::GetPerfLevel()), false; };
    EXPECT_EQ(reader_->travelRecord(prefix_ + k(0), prefix_ + k(4), note), 0);
    EXPECT_EQ(reader_->rtravelRecord(prefix_ + k(0), prefix_ + k(4), stopAtOnce), 0);
    EXPECT_EQ(reader_->travelRecord(prefix_, note), 0);
    // Read before the thread's original level is put back, since that call would overwrite what
    // the scans left behind.
    const rocksdb::PerfLevel after = rocksdb::GetPerfLevel();
    rocksdb::SetPerfLevel(before);
    EXPECT_EQ(after, rocksdb::PerfLevel::kEnableTime);
    // Eleven callbacks ran: five for the forward range, one for the backward scan that stopped at
    // once, and five for the prefix scan.
    EXPECT_EQ(during, std::vector<rocksdb::PerfLevel>(11, rocksdb::PerfLevel::kDisable));
}
