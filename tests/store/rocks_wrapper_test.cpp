/*
 * Runs the RocksDB-backed store through its life: opening, checked writes, scans, table creation
 * and removal, table ids, closing and reopening. Calls are judged by their return value, where 0
 * or a record count means success and a tsb code names the reason for a refusal. Tests about
 * persistence write through one store, close or destroy it, then open a second one on the same
 * directory. The later tests cover what may happen while a scan or an iterator is still in
 * progress.
 */
#include <gtest/gtest.h>

#include <rocksdb/iterator.h>

#include <string>
#include <vector>

#include "store/rocks_wrapper.h"
#include "store/table_keys.h"
#include "store_fixture.h"

using store_test::StoreTest;
using tsb::KvRecord;

namespace {

// Gathers a table's keys in scan order, from the empty key up to eight 0xFF bytes; a key sorting
// beyond that bound would be missed. The scan's return code is dropped, so a refused scan looks
// the same as an empty table.
std::vector<std::string> keysOf(const tsb::RocksWrapperPtr& store, const std::string& table) {
    std::vector<std::string> keys;
    store->travel("", std::string(8, '\xFF'),
                  [&](const std::string& key, const std::string&) {
                      keys.push_back(key);
                      return true;
                  },
                  table);
    return keys;
}

}  // namespace

TEST_F(StoreTest, OpenCreatesDirectoryWithDefaultTableOnly) {
    auto store = openStore();
    EXPECT_EQ(store->tableNames(), std::vector<std::string>{"default"});
    ASSERT_EQ(store->tableIds().size(), 1u);
    EXPECT_EQ(store->tableIds().begin()->second, "default");
    EXPECT_TRUE(store->isOpen());
}

TEST_F(StoreTest, OpenRefusesMissingDirectoryWithoutCreate) {
    tsb::RocksConfig config = store_test::smallConfig();
    config.create_if_missing = false;
    // Built directly instead of through openStore(), so that the code and message of the failing
    // open can be checked on the object itself.
    tsb::RocksWrapper store;
    EXPECT_EQ(store.open(dbPath(), config), tsb::kOpenFailed);
    EXPECT_EQ(store.getLastError(), "db is not exsit!" + dbPath());
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
    // A failed open leaves an object that can still be called: it answers kNotOpen.
    EXPECT_EQ(store.set("k", "v", "default"), tsb::kNotOpen);
}

TEST_F(StoreTest, ReopenRegistersEveryTableWithItsId) {
    {
        auto store = openStore();
        ASSERT_EQ(store->createTable("t1"), 0);
        ASSERT_EQ(store->createTable("t2"), 0);
        ASSERT_EQ(store->set("k", "v", "t2"), 0);
        // RocksDB locks the directory while a database is open, so the first store must be closed
        // before the second can open it.
        store->close();
    }
    auto store = openStore();
    std::vector<std::string> names;
    for (const auto& [id, name] : store->tableIds()) names.push_back(name);
    // The names come out by id, not by name: RocksDB gives the default family id 0 and later
    // families rising ids, so this is creation order.
    EXPECT_EQ(names, (std::vector<std::string>{"default", "t1", "t2"}));
    std::string value;
    EXPECT_EQ(store->get("k", value, "t2"), 0);
    EXPECT_EQ(value, "v");
    EXPECT_GT(store->getLastBinLogTime(), 0);  // the marker of the last batch, read back
}

TEST_F(StoreTest, WriteChecksComeFirstAndLeaveNothing) {
    tsb::RocksConfig config = store_test::smallConfig();
    config.max_value_size = 16;
    auto store = openStore(config);
    const std::string t = "default";
    // The size limit is inclusive: with a maximum of 16, a value of 16 bytes passes and one of 17
    // is refused. The key limit below works the same way.
    EXPECT_EQ(store->set("k", std::string(16, 'x'), t), 0);
    EXPECT_EQ(store->set("k2", std::string(17, 'x'), t), tsb::kValueTooLarge);
    EXPECT_EQ(store->set("", "v", t), tsb::kBadKey);
    EXPECT_EQ(store->set(std::string(tsb::kMaxKeySize, 'k'), "v", t), 0);
    EXPECT_EQ(store->set(std::string(tsb::kMaxKeySize + 1, 'k'), "v", t), tsb::kBadKey);
    EXPECT_EQ(store->set("k", "v", ""), tsb::kEmptyTableName);
    EXPECT_EQ(store->set("k", "v", "missing"), tsb::kNoTable);
    // Each value would fit alone, but together they hold 9 + 8 = 17 bytes against a limit of 16,
    // so the limit applies to the batch as a whole.
    EXPECT_EQ(store->setBatch({{"a", std::string(9, 'x')}, {"b", std::string(8, 'x')}}, t),
              tsb::kValueTooLarge);
    // One bad key refuses the whole batch; the loop below checks that the valid record "a" was not
    // written either.
    EXPECT_EQ(store->setBatch({{"a", "1"}, {"", "2"}}, t), tsb::kBadKey);
    EXPECT_EQ(store->setBatch({}, t), 0);
    std::string value;
    for (const char* key : {"k2", "a", "b"}) EXPECT_EQ(store->get(key, value, t), -100) << key;
    // Deleting a key that does not exist counts as success, so callers need no lookup first.
    EXPECT_EQ(store->del("absent", t), 0);
}

TEST_F(StoreTest, GetOfAbsentKeyKeepsLastError) {
    auto store = openStore();
    store->setLastError("earlier");
    std::string value;
    EXPECT_EQ(store->get("none", value, "default"), tsb::kKeyNotFound);
    // A miss is an ordinary answer, so it must not overwrite the text left by an earlier real
    // failure.
    EXPECT_EQ(store->getLastError(), "earlier");
}

TEST_F(StoreTest, DelRangeKeepsItsEnd) {
    auto store = openStore();
    ASSERT_EQ(store->setBatch({{"a", "1"}, {"a1", "2"}, {"b", "3"}}, "default"), 0);
    // The range is half open: "a" and "a1" lie in [a, b) and go, while "b" itself stays.
    ASSERT_EQ(store->delRange("a", "b", "default"), 0);
    EXPECT_EQ(keysOf(store, "default"), std::vector<std::string>{"b"});
}

TEST_F(StoreTest, ScansVisitTheirBoundsAsDescribed) {
    auto store = openStore();
    ASSERT_EQ(store->createTable("t"), 0);
    std::vector<KvRecord> rows;
    for (const char* key : {"0", "a", "ab", "abc", "ac", "az", "b", "b1", "c"}) {
        // Each value is derived from its key, which lets the callback below notice a key handed
        // over with another record's value.
        rows.push_back({key, std::string("v") + key});
    }
    ASSERT_EQ(store->setBatch(rows, "t"), 0);
    struct Case {
        const char* name;
        std::function<int32_t(const tsb::ScanCallback&)> scan;
        std::vector<std::string> expected;
    };
    // The two directions treat the upper bound differently. Going forward, "a" to "b" also takes
    // in "b1", which begins with the end key, but not "c"; going backward, the scan starts at "b"
    // exactly and leaves "b1" out.
    const std::vector<Case> cases = {
        {"travel", [&](auto& cb) { return store->travel("a", "b", cb, "t"); },
         {"a", "ab", "abc", "ac", "az", "b", "b1"}},
        {"rtravel", [&](auto& cb) { return store->rtravel("a", "b", cb, "t"); },
         {"b", "az", "ac", "abc", "ab", "a"}},
        {"prefix", [&](auto& cb) { return store->prefixTravel("ab", cb, "t"); }, {"ab", "abc"}},
        // The create marker's empty key is skipped.
        {"all", [&](auto& cb) { return store->prefixTravel("", cb, "t"); },
         {"0", "a", "ab", "abc", "ac", "az", "b", "b1", "c"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        const int32_t count = c.scan([&](const std::string& key, const std::string& value) {
            EXPECT_EQ(value, "v" + key);
            seen.push_back(key);
            return true;
        });
        EXPECT_EQ(seen, c.expected) << c.name;
        EXPECT_EQ(count, static_cast<int32_t>(c.expected.size())) << c.name;
    }
    // The record on which the callback returns false is still counted, so a scan stopped at once
    // returns 1, not 0.
    EXPECT_EQ(store->travel("a", "z", [](auto&, auto&) { return false; }, "t"), 1);
    EXPECT_EQ(store->travel("a", "z", [](auto&, auto&) { return true; }, "none"), tsb::kNoTable);
}

TEST_F(StoreTest, ReadOnlyStoreRefusesWritesAndReads) {
    {
        auto store = openStore();
        ASSERT_EQ(store->set("k", "v", "default"), 0);
        store->close();
    }
    tsb::RocksConfig config = store_test::smallConfig();
    config.open_read_only = true;
    auto store = openStore(config);
    // Writes are refused with kReadOnly, while the get and the scan at the end still find the row
    // stored by the first store.
    EXPECT_EQ(store->set("k", "w", "default"), tsb::kReadOnly);
    EXPECT_EQ(store->setBatch({{"k", "w"}}, "default"), tsb::kReadOnly);
    EXPECT_EQ(store->del("k", "default"), tsb::kReadOnly);
    EXPECT_EQ(store->delRange("a", "z", "default"), tsb::kReadOnly);
    EXPECT_EQ(store->createTable("t"), tsb::kReadOnly);
    // Giving out an id means storing it, so this is a write too. The function returns an id and
    // not a code, so 0 stands for failure.
    EXPECT_EQ(store->getNextTableId(), 0u);
    std::string value;
    EXPECT_EQ(store->get("k", value, "default"), 0);
    EXPECT_EQ(value, "v");
    EXPECT_EQ(keysOf(store, "default"), std::vector<std::string>{"k"});
}

TEST_F(StoreTest, TableCreationAndRemoval) {
    auto store = openStore();
    ASSERT_EQ(store->createTable("t"), 0);
    // RocksDB raises the sequence number with each write, so an unchanged number proves that
    // creating an existing table writes nothing.
    const uint64_t seq = store->latestSequenceNumber();
    EXPECT_EQ(store->createTable("t"), 0);
    EXPECT_EQ(store->latestSequenceNumber(), seq);  // no second marker
    // The last argument is the sequence number the caller expects the store to be at. A wrong one
    // is refused, and the next check shows that no table was left behind.
    EXPECT_EQ(store->createTableInner("u", 0, seq + 7), tsb::kSeqMismatch);
    EXPECT_FALSE(store->hasTable("u"));
    EXPECT_EQ(store->createTable(""), tsb::kEmptyTableName);
    // RocksDB itself does not allow its default column family to be dropped.
    EXPECT_EQ(store->dropTableInner("default", 0, 0), tsb::kDropRefused);
    EXPECT_EQ(store->dropTableInner("none", 0, 0), tsb::kNoTable);
    EXPECT_EQ(store->dropTableInner("t", 0, 0), 0);
    EXPECT_FALSE(store->hasTable("t"));
    EXPECT_EQ(store->set("k", "v", "t"), tsb::kNoTable);
}

TEST_F(StoreTest, TableIdsContinueFromTheStoredRecord) {
    auto store = openStore();
    EXPECT_EQ(store->getNextTableId(), 1001u);
    EXPECT_EQ(store->getNextTableId(), 1002u);
    const std::string key = "/tsb/tableinfo/lasttableid";
    std::string record;
    ASSERT_EQ(store->get(key, record, "default"), 0);
    // Read as little-endian, EA 03 00 00 is 0x03EA = 1002, so the record holds the last id given
    // out, not the next one. The explicit length keeps the zero bytes, at which a plain literal
    // would be cut.
    EXPECT_EQ(record, std::string("\xEA\x03\x00\x00", 4));
    struct Case {
        uint32_t stored;
        uint32_t next;
    };
    // A stored 500 is below the floor of 1000, so the next id is 1001; 2000 simply gives 2001. The
    // highest id ever given out is 0xFFFFFFFE; from there on the answer is 0 instead of wrapping
    // round to ids already in use.
    for (const Case& c : {Case{500, 1001}, Case{2000, 2001}, Case{0xFFFFFFFD, 0xFFFFFFFE},
                          Case{0xFFFFFFFE, 0}, Case{0xFFFFFFFF, 0}}) {
        std::string bytes;
        tsb::appendLittleEndian32(bytes, c.stored);
        // Overwriting the record changes the very next id, so the store must consult the record on
        // each call and cannot rely on a counter in memory.
        ASSERT_EQ(store->set(key, bytes, "default"), 0);
        EXPECT_EQ(store->getNextTableId(), c.next) << c.stored;
    }
    ASSERT_EQ(store->set(key, "ab", "default"), 0);  // not a 4-byte record
    // A malformed record yields the failure value; starting again at 1001 could hand out an id
    // twice.
    EXPECT_EQ(store->getNextTableId(), 0u);
}

TEST_F(StoreTest, PropertiesOfDefaultAndMissingTable) {
    auto store = openStore();
    EXPECT_TRUE(store->getProperties("missing").empty());
    // Here and in flush() an empty name means the default table, whereas set() and createTable()
    // refuse it with kEmptyTableName.
    const auto properties = store->getProperties("");
    EXPECT_EQ(properties.count("rocksdb.estimate-num-keys"), 1u);
    EXPECT_EQ(store->getProperties("default").size(), properties.size());
    EXPECT_EQ(store->flush(true, ""), 0);
    EXPECT_EQ(store->flush(true, "missing"), tsb::kNoTable);
}

TEST_F(StoreTest, CloseRefusesNewOperations) {
    auto store = openStore();
    ASSERT_EQ(store->set("k", "v", "default"), 0);
    store->close();
    EXPECT_FALSE(store->hasTable("default"));
    std::string value;
    EXPECT_EQ(store->get("k", value, "default"), tsb::kNotOpen);
    EXPECT_EQ(store->set("k", "v", "default"), tsb::kNotOpen);
    EXPECT_EQ(store->travel("", "z", [](auto&, auto&) { return true; }, "default"),
              tsb::kNotOpen);
    // An iterator call has no room for an error code, so null is its way of saying that the store
    // is closed.
    EXPECT_EQ(store->newTableIterator("", "default"), nullptr);
    EXPECT_EQ(store->createTable("t"), tsb::kNotOpen);
    store->close();  // twice is harmless
    EXPECT_EQ(store->open(dbPath(), store_test::smallConfig()), tsb::kOpenFailed);  // once only
}

TEST_F(StoreTest, WriteFromScanCallbackIsRefusedNotDeadlocked) {
    auto store = openStore();
    ASSERT_EQ(store->setBatch({{"a", "1"}, {"b", "2"}}, "default"), 0);
    std::vector<int32_t> codes;
    std::string nested;
    store->travel("a", "b",
                  [&](const std::string& key, const std::string&) {
                      // The scan holds the store's lock on this very thread, so a write that
                      // waited for the scan to end would wait for itself. It is refused at once
                      // instead.
                      codes.push_back(store->set(key + "x", "v", "default"));
                      codes.push_back(store->createTable("t"));
                      codes.push_back(static_cast<int32_t>(store->getNextTableId()));
                      codes.push_back(store->get("b", nested, "default"));  // reads are fine
                      return false;
                  },
                  "default");
    // The two zeros mean opposite things: the first is getNextTableId() failing, the second is
    // get() succeeding.
    EXPECT_EQ(codes, (std::vector<int32_t>{tsb::kWriteInScan, tsb::kWriteInScan, 0, 0}));
    EXPECT_EQ(nested, "2");
    EXPECT_EQ(store->set("c", "3", "default"), 0);  // the lock is free again
}

TEST_F(StoreTest, DropAndCloseUnderALiveIterator) {
    auto store = openStore();
    ASSERT_EQ(store->createTable("t"), 0);
    std::vector<KvRecord> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back({"k" + std::to_string(1000 + i), "v"});
    ASSERT_EQ(store->setBatch(rows, "t"), 0);
    // Moves the rows into table files, so the iterator depends on files that the drop would
    // otherwise leave free for deletion.
    ASSERT_EQ(store->flush(true, "t"), 0);
    // Starting at "k" passes over the create marker's empty key, so exactly the 1000 rows are
    // counted below.
    tsb::IteratorPtr it = store->newTableIterator("k", "t");
    ASSERT_NE(it, nullptr);
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(store->dropTableInner("t", 0, 0), 0);
    store->close();
    store.reset();  // the last owner of the wrapper goes; the iterator still pins the database
    int count = 0;
    for (; it->Valid(); it->Next()) ++count;
    EXPECT_TRUE(it->status().ok());
    EXPECT_EQ(count, 1000);
    it.reset();
}

TEST_F(StoreTest, DestructorClosesAForgottenStore) {
    {
        // Nothing calls close() here; the end of the scope destroys the store, and that alone must
        // release the directory.
        auto store = openStore();
        ASSERT_EQ(store->set("k", "v", "default"), 0);
    }
    auto store = openStore();  // the lock file was released
    std::string value;
    EXPECT_EQ(store->get("k", value, "default"), 0);
}

TEST_F(StoreTest, MarkerRoundTripsThroughItsBytes) {
    tsb::SelfCmd cmd;
    cmd.timestamp = 1700000000123;
    cmd.opCmd = tsb::OP_CREATE_TBL;
    cmd.params = {{"tid", "7"}, {"tbl", "t"}};
    tsb::SelfCmd back;
    ASSERT_TRUE(tsb::RocksWrapper::decodeSelfCmd(tsb::RocksWrapper::encodeSelfCmd(cmd), back));
    // Comparing the JSON texts checks the timestamp, the command and the parameters in one step.
    EXPECT_EQ(back.writeToJsonString(), cmd.writeToJsonString());
    EXPECT_FALSE(tsb::RocksWrapper::decodeSelfCmd(std::string("\x1f\xff", 2), back));
}
