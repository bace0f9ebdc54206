/*
 * Checks the table catalogue that the manager keeps in the family cf_data: the set-up of a new
 * database, the exact bytes of its records, and the creating, describing and dropping of tables.
 * Constructing a manager runs the set-up, so tests of an unfinished or read-only database prepare
 * the store first and build the manager themselves; the others use the pair made by the fixture.
 * To check or damage records, tests go past the manager: they read or write raw bytes through the
 * store under keys built by TableManager, then ask the manager what it makes of them. The first
 * table created gets id 1001, and its rows live in family 1001 % 64 = 41.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/util/rz_util.h"
#include "store/table_helper.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "store_fixture.h"

using store_test::StoreTest;
using tsb::ColumnInfo;
using tsb::TableInfo;
using tsb::TableManager;

namespace {

ColumnInfo col(const std::string& name, int32_t type, int32_t size = 0, uint32_t flags = 0) {
    return tsb::makeColumn(name, type, size, flags);
}

// A bar table: key symbol16 | date | time (24 bytes), value open | volume | note.
TableInfo barTable(const std::string& name) {
    TableInfo info;
    info.name = name;
    info.freq = 60;
    info.comment = "bars";
    info.fillMode = 3;
    info.primaryKeyColumns = {col("symbol", 5, 16), col("date", 3), col("time", 9)};
    // The text column stands between two fixed-width ones, so where volume begins depends on the
    // length of note in each row.
    info.columns = {col("open", 2), col("note", 4), col("volume", 7)};
    return info;
}

std::string hex(const std::string& bytes) { return kiv::RZ_Util::toHex(bytes); }

// The symbol is filled up with zero bytes to its 16-byte column, and a longer one would be cut.
// With date and time in big-endian form, keys sort by symbol, then date, then time.
std::string barKey(const std::string& symbol, uint32_t date, uint32_t time) {
    std::string key = symbol;
    key.resize(16, '\0');
    return key + tsb::toBigEndian32(date) + tsb::toBigEndian32(time);
}

class CatalogueTest : public StoreTest {
  protected:
    void SetUp() override {
        store_ = openStore();
        manager_ = std::make_unique<TableManager>(store_);
        // Set-up errors do not throw; they show in ok(), so it is checked before any test uses the
        // manager.
        ASSERT_TRUE(manager_->ok());
    }
    tsb::RocksWrapperPtr store_;
    std::unique_ptr<TableManager> manager_;
};

}  // namespace

TEST_F(CatalogueTest, NewDatabaseGetsFamiliesAndInnerTables) {
    EXPECT_EQ(store_->tableNames().size(), 65u);
    EXPECT_TRUE(store_->hasTable("cf_data"));
    EXPECT_TRUE(store_->hasTable("cf_data_63"));
    TableInfo props;
    props.name = "props_table";
    ASSERT_EQ(manager_->getTableInfo(props), 0);
    EXPECT_EQ(props.id, 6u);
    // The stored record holds 6 in this place, as the golden bytes below show, yet the description
    // handed out for this inner table says 0.
    EXPECT_EQ(props.cfId, 0u);
    EXPECT_EQ(props.primaryKeyColumns.size(), 1u);
    EXPECT_EQ(props.columns.size(), 7u);
    EXPECT_TRUE(manager_->tableExists("meta_table"));
    // Running the set-up again over a complete database must add nothing: the family count stays
    // at 65.
    TableManager again(store_);  // an existing database is only checked
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(store_->tableNames().size(), 65u);
}

TEST_F(CatalogueTest, GoldenCatalogueBytes) {
    std::string value;
    ASSERT_EQ(store_->get(TableManager::tableKey("props_table"), value, "cf_data"), 0);
    // The key is the number 6 as four big-endian bytes, then the name in a field of 48. The 11
    // letters leave 37 bytes of padding, which are the 74 hex zeros.
    EXPECT_EQ(hex(TableManager::tableKey("props_table")),
              "0000000670726f70735f7461626c65" + std::string(74, '0'));
    // id 6, freq, format, engine, version 0, cfId 6 % 64, empty comment, fillMode 0.
    EXPECT_EQ(hex(value), "06000000" + std::string(32, '0') + "06000000" + "00" + "00000000");

    ASSERT_EQ(manager_->createTable(barTable("bars_1m")), 0);
    const std::string columnKey = TableManager::columnKey("bars_1m", "time");
    // 4 bytes of prefix, 48 for the table name and 48 for the column name.
    ASSERT_EQ(columnKey.size(), 100u);
    EXPECT_EQ(hex(columnKey), "00000005" + hex(tsb::name48("bars_1m")) + hex(tsb::name48("time")));
    ASSERT_EQ(store_->get(columnKey, value, "cf_data"), 0);
    // type 9, size 0, flags 1 (key column), position 2, empty comment.
    EXPECT_EQ(hex(value), "09000000" "00000000" "01000000" "02" "00");

    // Numbers inside records are little-endian, unlike those in keys: 1001 is stored here as e9 03
    // 00 00, but begins a row key as 00 00 03 e9. The comment is one length byte, 04, and its four
    // letters.
    ASSERT_EQ(store_->get(TableManager::tableKey("bars_1m"), value, "cf_data"), 0);
    // id 1001 (0x3e9), freq 60, format 0, engine 0, version 0, cfId 41, "bars", fillMode 3.
    EXPECT_EQ(hex(value), "e9030000" "3c000000" "00000000" "00000000" "00000000" "29000000"
                          "0462617273" "03000000");

    ASSERT_EQ(store_->get(TableManager::statisKey("bars_1m"), value, "cf_data"), 0);
    // 16 bytes for the two times, 24 bytes of other numbers and one length byte for the empty text
    // make 41.
    ASSERT_EQ(value.size(), 41u);
    tsb::StatisInfo statis;
    statis.name = "bars_1m";
    ASSERT_EQ(manager_->getStatisInfo(statis), 0);
    EXPECT_GT(statis.createTime, 0);
    EXPECT_EQ(statis.createTime, statis.updateTime);
    // The check begins after the first 16 bytes because the times differ from run to run.
    EXPECT_EQ(hex(value.substr(16)), std::string(48, '0') + "00");

    // Rows of table 1001 live in cf_data_41 under BE32(1001).
    auto writer = manager_->getMutTableHelper("bars_1m");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writer->set({barKey("600000.SH", 20240102, 93000), "row"}), 0);
    // The length 4 has to be given: the literal starts with a zero byte, and without a length the
    // string would end before it.
    ASSERT_EQ(store_->get(std::string("\x00\x00\x03\xe9", 4) + barKey("600000.SH", 20240102, 93000),
                          value, "cf_data_41"),
              0);
    EXPECT_EQ(value, "row");
}

TEST_F(CatalogueTest, DescriptionRoundTrips) {
    TableInfo info = barTable("t");
    // A flag other than the default shows that the flags of a value column are stored as given.
    info.columns[0].flags = 4;
    ASSERT_EQ(manager_->createTable(info), 0);
    TableInfo back;
    back.name = "t";
    ASSERT_EQ(manager_->getTableInfo(back), 0);
    // The caller did not set these: creation assigned the id and the family and marked the key
    // columns with flag 1. They are added to the expected side, and comparing the JSON text then
    // covers the fields in one go.
    info.id = 1001;
    info.cfId = 41;
    for (auto& key : info.primaryKeyColumns) key.flags |= 1;
    EXPECT_EQ(back.writeToJsonString(), info.writeToJsonString());
    // 16 for symbol and 4 each for date and time.
    EXPECT_EQ(TableManager::getPrimaryKeySize(back), 24u);
}

TEST_F(CatalogueTest, CreateRefusals) {
    struct Case {
        const char* what;
        TableInfo info;
        int32_t rc;
    };
    TableInfo textKey = barTable("textkey");
    // Type 4 is text and has no fixed width, so it cannot be part of a key.
    textKey.primaryKeyColumns.push_back(col("k", 4));
    TableInfo noKey = barTable("nokey");
    noKey.primaryKeyColumns.clear();
    TableInfo wide = barTable("wide");
    // Three key columns, three value columns and these 251 make 257, one more than a table may
    // have.
    for (int i = 0; i < 251; ++i) wide.columns.push_back(col("c" + std::to_string(i), 3));
    // A name has to fit the 48-byte field of the catalogue keys, which is padded with zero bytes,
    // so neither 49 bytes nor a zero byte inside the name is accepted.
    const std::vector<Case> cases = {
        {"empty name", barTable(""), tsb::kEmptyTableName},
        {"49 bytes", barTable(std::string(49, 'n')), tsb::kReadFailed},
        {"zero byte", barTable(std::string("a\0b", 3)), tsb::kReadFailed},
        {"text key", textKey, tsb::kReadFailed},
        {"no key", noKey, tsb::kReadFailed},
        {"257 columns", wide, tsb::kReadFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager_->createTable(c.info), c.rc) << c.what;
        // A refused table must leave no record behind. The case without a name is left out, as
        // there is nothing to look up.
        if (!c.info.name.empty()) {
            EXPECT_FALSE(manager_->tableExists(c.info.name)) << c.what;
        }
    }
    // 48 bytes fill the name field exactly and are still allowed. The second attempt with the same
    // name is refused and does not replace the first table.
    ASSERT_EQ(manager_->createTable(barTable(std::string(48, 'n'))), 0);
    EXPECT_EQ(manager_->createTable(barTable(std::string(48, 'n'))), tsb::kTableExists);
    wide.columns.pop_back();  // 256 columns
    EXPECT_EQ(manager_->createTable(wide), 0);
}

TEST_F(CatalogueTest, DropRemovesRowsAndRecordsOnly) {
    ASSERT_EQ(manager_->createTable(barTable("a")), 0);  // 1001
    ASSERT_EQ(manager_->createTable(barTable("b")), 0);  // 1002
    auto a = manager_->getMutTableHelper("a");
    auto b = manager_->getMutTableHelper("b");
    // A key of all 0xFF bytes is the last of its table's range.
    ASSERT_EQ(a->set({std::string(24, '\xFF'), "last"}), 0);
    ASSERT_EQ(a->set({barKey("x", 1, 2), "first"}), 0);
    ASSERT_EQ(b->set({barKey("x", 1, 2), "other"}), 0);
    // Table 1001 + 64 would share cf_data_41 with a; make sure the neighbour id survives.
    ASSERT_EQ(store_->set(tsb::toBigEndian32(1002) + "z", "n", "cf_data_41"), 0);
    // The drop has to take everything from 1001 up to and including the key of 24 0xFF bytes, and
    // stop before 1002. The row planted under 1002 in the same family guards that upper end.
    ASSERT_EQ(manager_->dropTable("a"), 0);
    EXPECT_FALSE(manager_->tableExists("a"));
    int remaining = 0;
    // Counts what is left under the prefix of the dropped table by reading its family directly,
    // since the catalogue no longer knows the table.
    store_->prefixTravel(tsb::toBigEndian32(1001), [&](auto&, auto&) { return ++remaining, true; },
                         "cf_data_41");
    EXPECT_EQ(remaining, 0);
    std::string value;
    EXPECT_EQ(store_->get(tsb::toBigEndian32(1002) + "z", value, "cf_data_41"), 0);
    // -100 is what the store's get returns for a key that is not there. The column and statistics
    // records have to go together with the table record.
    EXPECT_EQ(store_->get(TableManager::columnKey("a", "open"), value, "cf_data"), -100);
    EXPECT_EQ(store_->get(TableManager::statisKey("a"), value, "cf_data"), -100);
    EXPECT_NE(manager_->getTableHelper("b"), nullptr);
    // A second drop finds no table, whereas the two inner tables exist but may not be dropped.
    EXPECT_EQ(manager_->dropTable("a"), tsb::kNoTable);
    EXPECT_EQ(manager_->dropTable("meta_table"), tsb::kDropRefused);
    EXPECT_EQ(manager_->dropTable("props_table"), tsb::kDropRefused);

    // A new table of the old name sees none of the old columns.
    TableInfo slim = barTable("a");
    // One column of a new name: had open, note or volume survived the drop, the count below would
    // be more than 1.
    slim.columns = {col("close", 2)};
    ASSERT_EQ(manager_->createTable(slim), 0);
    TableInfo back;
    back.name = "a";
    ASSERT_EQ(manager_->getTableInfo(back), 0);
    EXPECT_EQ(back.columns.size(), 1u);
}

TEST_F(CatalogueTest, RecreateOverStaleColumnRecordsKeepsOnlyNewColumns) {
    // Column records left by an older writer without a table record.
    ASSERT_EQ(store_->set(TableManager::columnKey("t", "stale"),
                          TableManager::encodeColumn(col("stale", 3), 9), "cf_data"),
              0);
    // The stale record lies under the same table name as the columns written now. Unless creation
    // clears it, reading the table back would find four columns instead of three.
    ASSERT_EQ(manager_->createTable(barTable("t")), 0);
    TableInfo back;
    back.name = "t";
    ASSERT_EQ(manager_->getTableInfo(back), 0);
    EXPECT_EQ(back.columns.size(), 3u);
}

TEST_F(CatalogueTest, DamagedRecordsAreReadErrors) {
    ASSERT_EQ(manager_->createTable(barTable("t")), 0);
    TableInfo info;
    info.name = "t";
    // The fixed part of a table record is six 4-byte numbers. 23 bytes are one short of that.
    ASSERT_EQ(store_->set(TableManager::tableKey("t"), std::string(23, '\0'), "cf_data"), 0);
    EXPECT_EQ(manager_->getTableInfo(info), tsb::kReadFailed);
    // The fixed part is complete, but the length byte promises 5 bytes of comment and only 2
    // follow.
    ASSERT_EQ(store_->set(TableManager::tableKey("t"), std::string(24, '\0') + "\x05" "ab",
                          "cf_data"),
              0);
    EXPECT_EQ(manager_->getTableInfo(info), tsb::kReadFailed);  // comment runs past the end
    // This record ends right after an empty comment. A missing fillMode is accepted and read as 0,
    // unlike the cut-off records above.
    ASSERT_EQ(store_->set(TableManager::tableKey("t"), std::string(24, '\0') + '\0', "cf_data"),
              0);
    EXPECT_EQ(manager_->getTableInfo(info), 0);  // before fillMode existed
    EXPECT_EQ(info.fillMode, 0u);
    // Twelve bytes hold the three numbers of a column record but neither its position nor its
    // comment. One unreadable column makes the whole table unreadable, so no helper is handed out
    // either.
    ASSERT_EQ(store_->set(TableManager::columnKey("t", "open"), std::string(12, '\0'), "cf_data"),
              0);
    EXPECT_EQ(manager_->getTableInfo(info), tsb::kReadFailed);
    EXPECT_EQ(manager_->getTableHelper("t"), nullptr);
}

TEST_F(CatalogueTest, StatisticsWriteOnlyWhenChanged) {
    tsb::StatisInfo statis;
    statis.name = "nostats";
    // RocksDB raises the sequence number with each write, so an unchanged number proves that
    // nothing was written.
    const uint64_t seq = store_->latestSequenceNumber();
    // No record exists yet and every field but the name holds its default, so there is no
    // difference to store. The name need not belong to a created table.
    EXPECT_EQ(manager_->updateStatisInfo(statis), 0);
    EXPECT_EQ(store_->latestSequenceNumber(), seq);
    // Now two fields differ from what is stored, and the record is written and read back in full.
    statis.syncTime = 42;
    statis.text = "x";
    EXPECT_EQ(manager_->updateStatisInfo(statis), 0);
    tsb::StatisInfo back;
    back.name = "nostats";
    ASSERT_EQ(manager_->getStatisInfo(back), 0);
    EXPECT_EQ(back.writeToJsonString(), statis.writeToJsonString());
    tsb::StatisInfo unnamed;
    EXPECT_EQ(manager_->getStatisInfo(unnamed), tsb::kNoTable);
}

TEST_F(CatalogueTest, FieldPositions) {
    const TableInfo info = barTable("t");
    // The row is 8 bytes of open, then one length byte and 5 letters of note, then 8 bytes of
    // volume: 22 bytes with columns starting at 0, 8 and 14.
    std::string row(8, '\0');
    tsb::appendVarintString(row, "hello");
    row += std::string(8, '\0');
    tsb::TableRecord record{nullptr, 0, row.data(), row.size()};
    EXPECT_EQ(TableManager::getFieldPosition(0, info.columns, record), 0);
    EXPECT_EQ(TableManager::getFieldPosition(1, info.columns, record), 8);
    EXPECT_EQ(TableManager::getFieldPosition(2, info.columns, record), 14);
    // The table has three value columns, so index 3 is past the end; it gives -1, just like a
    // negative index.
    EXPECT_EQ(TableManager::getFieldPosition(3, info.columns, record), -1);
    EXPECT_EQ(TableManager::getFieldPosition(-1, info.columns, record), -1);
    EXPECT_EQ(TableManager::getFieldPosition("volume", info, record), 14);
    // For a key column the position counts within the key: 16 bytes of symbol plus 4 of date. The
    // widths alone decide it, which is why a record without a key will do here.
    EXPECT_EQ(TableManager::getFieldPosition("time", info, record), 20);
    EXPECT_EQ(TableManager::getFieldPosition("none", info, record), -1);
    // A varint length that runs past the row, or a varint that never ends.
    std::string bad(8, '\0');
    // The length byte 7f claims 127 bytes of text where two are left, so the start of volume
    // cannot be worked out.
    bad += "\x7f" "ab";
    EXPECT_EQ(TableManager::getFieldPosition(2, info.columns, {nullptr, 0, bad.data(), bad.size()}),
              -1);
    // Each of the six 0xFF bytes says that another follows, while a 32-bit varint has at most
    // five. Reading must give up instead of running on.
    bad = std::string(8, '\0') + std::string(6, '\xFF');
    EXPECT_EQ(TableManager::getFieldPosition(2, info.columns, {nullptr, 0, bad.data(), bad.size()}),
              -1);
    // Type 17 is a value column without a width: nothing after it can be placed.
    std::vector<ColumnInfo> odd = {col("x", 17), col("y", 2)};
    // The start of a column depends on the columns before it, not on its own width, so the first
    // one is still found at 0.
    EXPECT_EQ(TableManager::getFieldPosition(0, odd, record), 0);
    EXPECT_EQ(TableManager::getFieldPosition(1, odd, record), -1);
    TableInfo withOdd = barTable("odd");
    withOdd.columns.push_back(col("x", 17));
    // Such a column is allowed in a table as long as it is not part of the key.
    EXPECT_EQ(manager_->createTable(withOdd), 0);
}

// A manager over a store that was never opened can still be constructed and called. Each call
// answers with kNotOpen, false or a null helper, as fits its return type.
TEST_F(StoreTest, FailedConstructionIsVisible) {
    auto store = std::make_shared<tsb::RocksWrapper>();
    TableManager manager(store);  // never opened
    EXPECT_FALSE(manager.ok());
    EXPECT_EQ(manager.createTable(barTable("t")), tsb::kNotOpen);
    EXPECT_EQ(manager.dropTable("t"), tsb::kNotOpen);
    EXPECT_FALSE(manager.tableExists("t"));
    EXPECT_EQ(manager.getTableHelper("t"), nullptr);
}

// An interrupted first set-up (a family dropped here stands in for one never created) is
// completed by the next manager: the same names, and every table can hold rows.
TEST_F(StoreTest, InterruptedSetUpIsCompleted) {
    auto store = openStore();
    { TableManager manager(store); }
    ASSERT_EQ(store->dropTableInner("cf_data_41", 0, 0), 0);
    ASSERT_EQ(store->dropTableInner("cf_data_63", 0, 0), 0);
    // The first manager finished its set-up before the two families were dropped, so the catalogue
    // records are present and only the families have to be made again.
    TableManager manager(store);
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(store->hasTable("cf_data_41"));
    EXPECT_TRUE(store->hasTable("cf_data_63"));
    ASSERT_EQ(manager.createTable(barTable("t")), 0);  // id 1001 lives in cf_data_41
    ASSERT_NE(manager.getTableHelper("t"), nullptr);
    auto writer = manager.getMutTableHelper("t");
    ASSERT_NE(writer, nullptr);
    // A row that fits the columns: 8 bytes for open, a zero length for note and 8 bytes for
    // volume, 17 bytes in all.
    EXPECT_EQ(writer->set({barKey("x", 1, 1), std::string(8, '\0') + std::string(1, '\0') + std::string(8, '\0')}), 0);
}

// The inner tables' records written by a set-up that stopped before them.
TEST_F(StoreTest, SetUpWithoutInnerTablesIsCompleted) {
    auto store = openStore();
    // Creating the family alone leaves a database that has its catalogue family but none of the
    // records in it. The manager must not take the family's presence as proof that set-up was
    // completed.
    ASSERT_EQ(store->createTable("cf_data"), 0);
    TableManager manager(store);
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(manager.tableExists(tsb::kMetaTableName));
    TableInfo props;
    props.name = tsb::kPropsTableName;
    ASSERT_EQ(manager.getTableInfo(props), 0);
    EXPECT_EQ(props.id, 6u);
    EXPECT_EQ(props.columns.size(), 7u);
}

// A set-up that cannot complete (a read-only store) fails the manager with a code.
TEST_F(StoreTest, SetUpThatCannotCompleteFailsTheManager) {
    {
        // A writable store makes the database with its bare catalogue family first, because a
        // read-only open cannot create one. It is closed before the same path is opened again.
        auto store = openStore();
        ASSERT_EQ(store->createTable("cf_data"), 0);
        store->close();
    }
    tsb::RocksConfig config = store_test::smallConfig();
    config.open_read_only = true;
    auto store = openStore(config);
    TableManager manager(store);
    EXPECT_FALSE(manager.ok());
    // status() keeps the cause of the failed set-up, while later calls on the manager just report
    // kNotOpen.
    EXPECT_EQ(manager.status(), tsb::kReadOnly);
    EXPECT_EQ(manager.createTable(barTable("t")), tsb::kNotOpen);
}

// Damaged catalogue records are read errors, never rows: short or overlong records, a table
// record claiming one of the catalogue's own ids or a family past 63, an unknown column type.
TEST_F(CatalogueTest, DamagedCatalogueTable) {
    ASSERT_EQ(manager_->createTable(barTable("t")), 0);
    TableInfo good;
    good.name = "t";
    ASSERT_EQ(manager_->getTableInfo(good), 0);
    // The damaged records are derived from a good one, so each case differs from it in the one
    // respect that is tested.
    const std::string tableRecord = TableManager::encodeTable(good);
    const auto withId = [&](uint32_t id, uint32_t cfId) {
        TableInfo changed = good;
        changed.id = id;
        changed.cfId = cfId;
        return TableManager::encodeTable(changed);
    };
    // This record is well formed and can be decoded; only the type number is unknown.
    std::string badType = TableManager::encodeColumn(col("open", 99), 3);
    struct Case {
        const char* what;
        std::string key;
        std::string value;
    };
    // The short table record is cut at 20 of its 24 fixed bytes. The 13 bytes kept of the column
    // record are its three numbers and the position, followed by a length of 5 with no text after
    // it. The changed ids belong to the catalogue, and family 200 is above the highest, 63.
    const std::vector<Case> cases = {
        {"short table record", TableManager::tableKey("t"), tableRecord.substr(0, 20)},
        {"comment length past the end", TableManager::tableKey("t"), std::string(24, '\0') + "\x7f"},
        {"table id 5", TableManager::tableKey("t"), withId(5, 5)},
        {"table id 6", TableManager::tableKey("t"), withId(6, 6)},
        {"table id 7", TableManager::tableKey("t"), withId(7, 7)},
        {"family 200", TableManager::tableKey("t"), withId(good.id, 200)},
        {"short column record", TableManager::columnKey("t", "open"), std::string(12, '\0')},
        {"column comment past the end", TableManager::columnKey("t", "open"),
         TableManager::encodeColumn(col("open", 2), 3).substr(0, 13) + "\x05"},
        {"column type 99", TableManager::columnKey("t", "open"), badType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string original;
        // The good bytes are saved so that each case starts from an intact table.
        ASSERT_EQ(store_->get(c.key, original, "cf_data"), 0);
        ASSERT_EQ(store_->set(c.key, c.value, "cf_data"), 0);
        TableInfo info;
        info.name = "t";
        EXPECT_EQ(manager_->getTableInfo(info), tsb::kReadFailed);
        EXPECT_EQ(manager_->getTableHelper("t"), nullptr);
        EXPECT_EQ(manager_->getMutTableHelper("t"), nullptr);
        // Once they are back the table has to be readable again, which shows that the manager does
        // not hold on to an earlier read error.
        ASSERT_EQ(store_->set(c.key, original, "cf_data"), 0);
        ASSERT_EQ(manager_->getTableInfo(info), 0);
    }
    // The inner tables keep their own ids.
    TableInfo meta;
    // An id refused for an ordinary table is valid for its owner: meta_table itself still reads
    // back with id 5.
    meta.name = tsb::kMetaTableName;
    ASSERT_EQ(manager_->getTableInfo(meta), 0);
    EXPECT_EQ(meta.id, 5u);
}
