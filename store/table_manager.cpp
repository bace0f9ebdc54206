/*
 * Keeps the catalogue of tables inside the store and hands out readers and writers for them.
 * Set-up makes sure that the 64 data families and the two inner tables exist; if it fails, the
 * store is let go and later calls that need it fail. A table has one record per column, a table
 * record and a statistics record, in three key spaces of "cf_data". Creating and dropping collect
 * their changes and write them in one batch; loading reads the table record, then the columns, and
 * finds the data family through cfId.
 */
#include "store/table_manager.h"

#include <rocksdb/iterator.h>

#include <map>

#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "store/table_keys.h"

namespace tsb {

namespace {

constexpr const char* kCatalogueFamily = "cf_data";
// A 4-byte key-space id and one name make 52 bytes; a second name makes 100.
constexpr size_t kNameKeySize = 4 + kNameWidth;
constexpr size_t kColumnKeySize = kNameKeySize + kNameWidth;
// Bytes before the text of a value: three 4-byte fields and the position byte (13), six 4-byte
// fields (24), five 8-byte fields (40). These must change together with the encoders, as the
// decoders start reading the text there.
constexpr size_t kColumnValueHead = 13;
constexpr size_t kTableValueHead = 24;
constexpr size_t kStatisValueHead = 40;
constexpr uint32_t kPrimaryKeyFlag = 1;

// The descriptions of the two inner tables.
TableInfo metaTableInfo() {
    TableInfo info;
    info.name = kMetaTableName;
    info.id = kColumnCatalogueId;
    // Two 48-byte names give a primary key of 96 bytes, so with the 4-byte id in front a reader of
    // this table uses exactly the keys columnKey builds.
    info.primaryKeyColumns = {makeColumn("table_name", 5, 48, 1), makeColumn("col_name", 5, 48, 1)};
    info.columns = {makeColumn("col_type", 9, 0, 0), makeColumn("size", 3, 0, 0),
                    makeColumn("flags", 9, 0, 0), makeColumn("col_id", 12, 0, 0),
                    makeColumn("comment", 4, 0, 0)};
    return info;
}

// The columns follow encodeTable: six 4-byte fields and the comment. The fill mode written behind
// the comment has no column here.
TableInfo propsTableInfo() {
    TableInfo info;
    info.name = kPropsTableName;
    info.id = kTableCatalogueId;
    info.primaryKeyColumns = {makeColumn("table_name", 5, 48, 1)};
    info.columns = {makeColumn("id", 9, 0, 0),      makeColumn("freq", 9, 0, 0),
                    makeColumn("format", 9, 0, 0),  makeColumn("engine", 9, 0, 0),
                    makeColumn("version", 9, 0, 0), makeColumn("cf_id", 9, 0, 0),
                    makeColumn("comment", 4, 0, 0)};
    return info;
}

BatchOp put(std::string key, std::string value) {
    BatchOp op;
    op.kind = BatchOp::kPut;
    op.table = kCatalogueFamily;
    op.key = std::move(key);
    op.value = std::move(value);
    return op;
}

BatchOp erase(std::string key) {
    BatchOp op;
    op.kind = BatchOp::kDelete;
    op.table = kCatalogueFamily;
    op.key = std::move(key);
    return op;
}

// Takes the family as an argument, unlike put and erase, because a drop also clears rows in a data
// family. `end` is the first key that stays.
BatchOp eraseRange(std::string table, std::string begin, std::string end) {
    BatchOp op;
    op.kind = BatchOp::kDeleteRange;
    op.table = std::move(table);
    op.key = std::move(begin);
    op.endKey = std::move(end);
    return op;
}

// The end of a range that covers every key beginning with `prefix`.
std::string rangeEnd(const std::string& prefix) {
    // For id 1000 the prefix 00 00 03 E8 ends at 00 00 03 E9, which is the prefix of id 1001 and
    // not part of the range.
    std::string end = prefixSuccessor(prefix);
    // No successor (all 0xFF): a key longer than any the store accepts ends the range.
    if (end.empty()) end = prefix + std::string(kMaxKeySize + 1, '\xFF');
    return end;
}

bool isInnerTable(const std::string& name) {
    return name == kMetaTableName || name == kPropsTableName;
}

// Ids 5 to 7 are the catalogue's own key spaces: only the inner tables' records name them, each
// its own. A user table claiming one would read and write catalogue records as rows.
bool claimsCatalogueId(const std::string& name, uint32_t id) {
    if (id < kColumnCatalogueId || id > kStatisCatalogueId) return false;
    return !((name == kMetaTableName && id == kColumnCatalogueId) ||
             (name == kPropsTableName && id == kTableCatalogueId));
}

}  // namespace

// The padded table name makes the first 52 bytes common to all columns of one table and to no
// other table. Columns sort by name here, so their order has to come from the position in the
// value.
std::string TableManager::columnKey(const std::string& table, const std::string& column) {
    return toBigEndian32(kColumnCatalogueId) + name48(table) + name48(column);
}

std::string TableManager::tableKey(const std::string& table) {
    return toBigEndian32(kTableCatalogueId) + name48(table);
}

std::string TableManager::statisKey(const std::string& table) {
    return toBigEndian32(kStatisCatalogueId) + name48(table);
}

// A negative size survives the trip: -1 is stored as FF FF FF FF and cast back by decodeColumn.
// The column's name is not stored, as the key holds it.
std::string TableManager::encodeColumn(const ColumnInfo& column, uint8_t position) {
    std::string value;
    appendLittleEndian32(value, static_cast<uint32_t>(column.colType));
    appendLittleEndian32(value, static_cast<uint32_t>(column.size));
    appendLittleEndian32(value, column.flags);
    value.push_back(static_cast<char>(position));
    appendVarintString(value, column.comment);
    return value;
}

int32_t TableManager::decodeColumn(std::string_view key, std::string_view value,
                                   ColumnInfo& column, uint8_t& position) {
    if (key.size() < kColumnKeySize || value.size() < kColumnValueHead) return kReadFailed;
    std::string_view name = key.substr(kNameKeySize, kNameWidth);
    // A name of the full 48 bytes has no zero; find then gives npos and substr keeps it whole.
    column.colName.assign(name.substr(0, name.find('\0')));
    column.colType = static_cast<int32_t>(readLittleEndian32(value.data()));
    column.size = static_cast<int32_t>(readLittleEndian32(value.data() + 4));
    column.flags = readLittleEndian32(value.data() + 8);
    if (!isKnownColumnType(column.colType)) return kReadFailed;
    position = static_cast<uint8_t>(value[12]);
    size_t pos = kColumnValueHead;
    if (!readVarintString(value, pos, column.comment)) return kReadFailed;
    return kStoreOk;
}

// The field order is the format, since decodeTable reads by position. The fill mode comes last,
// behind a text of variable length, so it can only be found after the comment has been read.
std::string TableManager::encodeTable(const TableInfo& info) {
    std::string value;
    for (uint32_t field : {info.id, info.freq, info.format, info.engine, info.version, info.cfId}) {
        appendLittleEndian32(value, field);
    }
    appendVarintString(value, info.comment);
    appendLittleEndian32(value, info.fillMode);
    return value;
}

int32_t TableManager::decodeTable(std::string_view value, TableInfo& info) {
    if (value.size() < kTableValueHead) return kReadFailed;
    uint32_t* fields[] = {&info.id, &info.freq, &info.format, &info.engine, &info.version,
                          &info.cfId};
    for (size_t i = 0; i < std::size(fields); ++i) {
        *fields[i] = readLittleEndian32(value.data() + 4 * i);
    }
    if (info.cfId >= kDataFamilyCount) return kReadFailed;
    size_t pos = kTableValueHead;
    if (!readVarintString(value, pos, info.comment)) return kReadFailed;
    // A record that ends after the comment is accepted and gives fill mode 0. The subtraction
    // cannot wrap, as readVarintString leaves `pos` within the value.
    info.fillMode = value.size() - pos >= 4 ? readLittleEndian32(value.data() + pos) : 0;
    // Ids below 1000 live in "cf_data" whatever the record says: createTablePropsInfo stores 5 %
    // 64 = 5 for the inner table with id 5, and it is read back as 0.
    if (info.id < 1000) info.cfId = 0;
    return kStoreOk;
}

std::string TableManager::encodeStatis(const StatisInfo& info) {
    std::string value;
    for (int64_t field :
         {info.createTime, info.updateTime, info.value3, info.syncTime, info.value5}) {
        appendLittleEndian64(value, static_cast<uint64_t>(field));
    }
    appendVarintString(value, info.text);
    return value;
}

int32_t TableManager::decodeStatis(std::string_view value, StatisInfo& info) {
    if (value.size() < kStatisValueHead) return kReadFailed;
    int64_t* fields[] = {&info.createTime, &info.updateTime, &info.value3, &info.syncTime,
                         &info.value5};
    for (size_t i = 0; i < std::size(fields); ++i) {
        *fields[i] = static_cast<int64_t>(readLittleEndian64(value.data() + 8 * i));
    }
    size_t pos = kStatisValueHead;
    if (!readVarintString(value, pos, info.text)) return kReadFailed;
    return kStoreOk;
}

int32_t TableManager::checkTableName(const std::string& name) {
    if (name.empty()) return kEmptyTableName;
    // name48 would cut such names, and two different names could then share one record. Exactly 48
    // bytes is still allowed.
    if (name.size() > kNameWidth || name.find('\0') != std::string::npos) return kReadFailed;
    return kStoreOk;
}

TableManager::TableManager(RocksWrapperPtr store) : store_(std::move(store)) {
    if (!store_ || !store_->isOpen()) {
        KIV_CLOG("error", error) << "store not open for the table catalogue" << std::endl;
        fail(kNotOpen);
        return;
    }
    // Asked before setUpLayout, which creates this family and so would hide whether the database
    // is new.
    const bool existing = store_->hasTable(kCatalogueFamily);
    if (const int32_t rc = setUpLayout(existing); rc != kStoreOk) fail(rc);
}

// A constructor has no return value, so the code is kept in status_; the empty store_ makes later
// calls give up early.
void TableManager::fail(int32_t code) {
    status_ = code;
    store_.reset();
    families_.clear();
}

// A new database gets its 64 data families and the inner tables' records. A set-up cut short
// (a killed first start) leaves "cf_data" and only some of the rest: it is completed with the
// same names, so that no table maps to a family that does not exist.
int32_t TableManager::setUpLayout(bool existing) {
    std::vector<std::string> missing;
    for (uint32_t i = 0; i < kDataFamilyCount; ++i) {
        const std::string name = dataFamilyName(i);
        if (!store_->hasTable(name)) missing.push_back(name);
        // Each name goes in, present or not, because its place in this list is the cfId that
        // familyOf looks up.
        families_.push_back(name);
    }
    const size_t created = missing.size();
    if (!missing.empty()) {
        if (const int32_t rc = store_->createTables(missing); rc != kStoreOk) {
            for (const std::string& name : missing) {
                if (store_->hasTable(name)) continue;
                KIV_CLOG("error", error) << "create ColumnFamily failed|" << name << "|rc=" << rc
                                         << std::endl;
                break;
            }
            return rc;
        }
    }
    // Both inner tables are written in one batch: either both records exist or neither.
    const bool innerMissing = !tableExists(kMetaTableName) || !tableExists(kPropsTableName);
    // When one record is absent both tables are written again; the same keys are put, so the one
    // still there is simply replaced.
    if (innerMissing) {
        if (const int32_t rc = initInnerTables(); rc != kStoreOk) {
            KIV_CLOG("error", error) << "inner talbe init failed|rc=" << rc << std::endl;
            return rc;
        }
    }
    if (existing && (created > 0 || innerMissing)) {
        KIV_CLOG("error", warn) << "completed an interrupted set-up|families=" << created
                                << "|innerTables=" << (innerMissing ? 1 : 0)
                                << "|db=" << store_->getPath() << std::endl;
    }
    return kStoreOk;
}

int32_t TableManager::initInnerTables() {
    std::vector<BatchOp> ops;
    for (const TableInfo& info : {metaTableInfo(), propsTableInfo()}) {
        if (const int32_t rc = createTableMetaInfo(info, ops); rc != kStoreOk) return rc;
        if (const int32_t rc = createTablePropsInfo(info, 0, ops); rc != kStoreOk) return rc;
    }
    return store_->writeOps(ops, OP_SET_BAT);
}

int32_t TableManager::readCatalogue(const std::string& key, std::string& value) {
    const int32_t rc = store_->get(key, value, kCatalogueFamily);
    // kKeyNotFound passes without a log line, since tableExists asks about absent names in normal
    // use. Errors other than kNoTable become kReadFailed.
    if (rc == kNoTable) {
        KIV_CLOG("error", error) << "not found handle for " << kCatalogueFamily << std::endl;
    } else if (rc != kStoreOk && rc != kKeyNotFound) {
        KIV_CLOG("error", error) << "read column famil failed|" << store_->getLastError()
                                 << "|cf=" << kCatalogueFamily
                                 << "|key=" << kiv::RZ_Util::toHex(key) << std::endl;
        return kReadFailed;
    }
    return rc;
}

// True only when the table record could be read. Its content is not decoded here, so getTableInfo
// may still fail for a table that exists.
bool TableManager::tableExists(const std::string& name) {
    if (!store_ || checkTableName(name) != kStoreOk) return false;
    std::string value;
    return readCatalogue(tableKey(name), value) == kStoreOk;
}

// Adds up the key widths: a 48-byte name and a type 2 column give 48 + 8 = 56. The result 0 stands
// for an unusable key, which covers a variable-width column, an unknown code and an empty column
// list, so callers test for 0.
uint32_t TableManager::getPrimaryKeySize(const TableInfo& info) {
    uint32_t size = 0;
    for (const ColumnInfo& column : info.primaryKeyColumns) {
        const std::optional<uint32_t> width = fixedColumnWidth(column);
        if (!isKeyColumnType(column.colType) || !width) {
            KIV_CLOG("error", error) << "invalid primary key columns|" << info.writeToJsonString()
                                     << std::endl;
            return 0;
        }
        size += *width;
    }
    return size;
}

int32_t TableManager::createTableMetaInfo(const TableInfo& info, std::vector<BatchOp>& ops) {
    if (getPrimaryKeySize(info) == 0) return kDeleteFailed;
    // Positions are stored in one byte, so kMaxColumns must not exceed 256.
    if (info.primaryKeyColumns.size() + info.columns.size() > kMaxColumns) return kReadFailed;
    // Column records of an earlier table of this name would join the new description.
    const std::string prefix = toBigEndian32(kColumnCatalogueId) + name48(info.name);
    // Has to come before the puts: the operations of a batch take effect in order, and placed
    // later it would erase the new records.
    ops.push_back(eraseRange(kCatalogueFamily, prefix, rangeEnd(prefix)));
    uint8_t position = 0;
    // Copied, so that the flag can be set whatever the caller passed; readColumns splits key and
    // value columns by this flag alone. The position runs on across both lists: two keys and three
    // values get 0 to 4.
    for (ColumnInfo key : info.primaryKeyColumns) {
        key.flags |= kPrimaryKeyFlag;
        ops.push_back(put(columnKey(info.name, key.colName), encodeColumn(key, position++)));
    }
    for (const ColumnInfo& value : info.columns) {
        ops.push_back(put(columnKey(info.name, value.colName), encodeColumn(value, position++)));
    }
    return kStoreOk;
}

int32_t TableManager::createTablePropsInfo(const TableInfo& info, uint32_t id,
                                           std::vector<BatchOp>& ops) {
    TableInfo stored = info;
    stored.id = id == 0 ? info.id : id;
    // The caller's cfId is ignored. Id 1000 gives 1000 % 64 = 40 and so "cf_data_40", while id
    // 1024 gives 0 and "cf_data".
    stored.cfId = stored.id % kDataFamilyCount;
    ops.push_back(put(tableKey(info.name), encodeTable(stored)));
    return kStoreOk;
}

int32_t TableManager::createTable(const TableInfo& info) {
    if (!store_) return kNotOpen;
    if (const int32_t rc = checkTableName(info.name); rc != kStoreOk) return rc;
    if (tableExists(info.name)) return kTableExists;
    if (getPrimaryKeySize(info) == 0 ||
        info.primaryKeyColumns.size() + info.columns.size() > kMaxColumns) {
        KIV_CLOG("error", error) << "invalid tableInfo=" << info.writeToJsonString() << std::endl;
        return kReadFailed;
    }
    const uint32_t id = store_->getNextTableId();
    // decodeTable puts ids below 1000 into "cf_data" and the catalogue's own ids lie there, so a
    // user table must not get one.
    if (id < 1000) {
        KIV_CLOG("error", error) << "invalid tableId=" << id << "|" << info.writeToJsonString()
                                 << std::endl;
        return kReadFailed;
    }
    std::vector<BatchOp> ops;
    // The result can be ignored here: both conditions that make it fail were tested above.
    createTableMetaInfo(info, ops);
    createTablePropsInfo(info, id, ops);
    StatisInfo statis;
    statis.name = info.name;
    statis.createTime = statis.updateTime = kiv::RZ_Util::nowMs();
    ops.push_back(put(statisKey(info.name), encodeStatis(statis)));
    // One batch, so columns, table record and statistics appear together or not at all.
    if (const int32_t rc = store_->writeOps(ops, OP_SET_BAT); rc != kStoreOk) {
        KIV_CLOG("error", error) << "createTable failed, tableName=" << info.name
                                 << "|tableId=" << id << "|" << info.writeToJsonString()
                                 << "|rc=" << rc << std::endl;
        return rc;
    }
    return kStoreOk;
}

void TableManager::dropTableMetaInfo(const std::string& name, std::vector<BatchOp>& ops) {
    // The name is padded in the prefix, so dropping "ab" leaves the columns of "abc" alone.
    const std::string prefix = toBigEndian32(kColumnCatalogueId) + name48(name);
    ops.push_back(eraseRange(kCatalogueFamily, prefix, rangeEnd(prefix)));
}

void TableManager::dropTablePropsInfo(const std::string& name, std::vector<BatchOp>& ops) {
    ops.push_back(erase(tableKey(name)));
}

void TableManager::dropTableStatisInfo(const std::string& name, std::vector<BatchOp>& ops) {
    ops.push_back(erase(statisKey(name)));
}

std::string TableManager::familyOf(const TableInfo& info) const {
    return info.cfId < families_.size() ? families_[info.cfId] : std::string();
}

int32_t TableManager::dropTable(const std::string& name) {
    if (!store_) return kNotOpen;
    if (const int32_t rc = checkTableName(name); rc != kStoreOk) return rc;
    if (isInnerTable(name)) return kDropRefused;
    if (!tableExists(name)) return kNoTable;
    TableInfo info;
    info.name = name;
    if (const int32_t rc = getTableInfo(info); rc != kStoreOk) return rc;
    if (getPrimaryKeySize(info) == 0) return kDeleteFailed;
    const std::string family = familyOf(info);
    if (family.empty()) return kReadFailed;
    std::vector<BatchOp> ops;
    const std::string prefix = makeTableKeyPrefix(info);
    // Only the key range goes, not the family, since other tables may share it: ids 1000 and 1064
    // both map to family 40.
    ops.push_back(eraseRange(family, prefix, rangeEnd(prefix)));
    dropTableStatisInfo(name, ops);
    dropTableMetaInfo(name, ops);
    dropTablePropsInfo(name, ops);
    if (const int32_t rc = store_->writeOps(ops, OP_DEL_RANGE); rc != kStoreOk) {
        KIV_CLOG("error", error) << "delete range failed|name=" << name << "|rc=" << rc
                                 << std::endl;
        return rc;
    }
    return kStoreOk;
}

int32_t TableManager::readColumns(const std::string& name, TableInfo& info) {
    CfHandle handle = store_->getHandle(kCatalogueFamily);
    if (!handle) return kNoTable;
    const std::string prefix = toBigEndian32(kColumnCatalogueId) + name48(name);
    IteratorPtr it = store_->newIterator(handle, false);
    if (!it) return kNotOpen;
    // The iterator yields the columns by name; the map puts them back in the order of their stored
    // positions.
    std::map<uint8_t, ColumnInfo> byPosition;
    for (it->Seek(prefix); it->Valid(); it->Next()) {
        const std::string_view key(it->key().data(), it->key().size());
        if (!key.starts_with(prefix)) break;
        ColumnInfo column;
        uint8_t position = 0;
        if (decodeColumn(key, std::string_view(it->value().data(), it->value().size()), column,
                         position) != kStoreOk) {
            KIV_CLOG("error", error) << "read column info failed|bad record|table=" << name
                                     << "|key=" << kiv::RZ_Util::toHex(std::string(key))
                                     << std::endl;
            return kReadFailed;
        }
        byPosition[position] = std::move(column);
    }
    // Checked before the lists are cleared, so a broken scan leaves the caller's columns as they
    // were.
    if (!it->status().ok()) {
        KIV_CLOG("error", error) << "read column famil failed|" << it->status().ToString()
                                 << "|cf=" << kCatalogueFamily << std::endl;
        return kReadFailed;
    }
    info.primaryKeyColumns.clear();
    info.columns.clear();
    for (auto& [position, column] : byPosition) {
        auto& list = (column.flags & kPrimaryKeyFlag) ? info.primaryKeyColumns : info.columns;
        list.push_back(std::move(column));
    }
    return kStoreOk;
}

// Only info.name is input. On failure other fields may already hold values from the record, so the
// caller must not use them.
int32_t TableManager::getTableInfo(TableInfo& info) {
    if (!store_) return kNotOpen;
    if (const int32_t rc = checkTableName(info.name); rc != kStoreOk) return rc;
    std::string value;
    if (const int32_t rc = readCatalogue(tableKey(info.name), value); rc != kStoreOk) return rc;
    if (decodeTable(value, info) != kStoreOk || claimsCatalogueId(info.name, info.id)) {
        KIV_CLOG("error", error) << "read table info failed|bad record|table=" << info.name
                                 << std::endl;
        return kReadFailed;
    }
    if (const int32_t rc = readColumns(info.name, info); rc != kStoreOk) return rc;
    if (info.primaryKeyColumns.empty() || info.columns.empty()) {
        KIV_CLOG("error", error) << "read column info failed|columns.size="
                                 << info.primaryKeyColumns.size() << "," << info.columns.size()
                                 << "|table=" << info.name << std::endl;
        return kReadFailed;
    }
    return kStoreOk;
}

int32_t TableManager::getStatisInfo(StatisInfo& info) {
    if (!store_) return kNotOpen;
    if (info.name.empty()) {
        KIV_CLOG("error", error) << "not found table=" << info.name << std::endl;
        return kNoTable;
    }
    if (const int32_t rc = checkTableName(info.name); rc != kStoreOk) return rc;
    std::string value;
    const int32_t rc = readCatalogue(statisKey(info.name), value);
    // A missing record is not an error: `info` keeps what the caller put in it.
    if (rc == kKeyNotFound) return kStoreOk;
    if (rc != kStoreOk) return rc;
    StatisInfo decoded;
    decoded.name = info.name;
    if (decodeStatis(value, decoded) != kStoreOk) return kReadFailed;
    info = std::move(decoded);
    return kStoreOk;
}

int32_t TableManager::updateStatisInfo(const StatisInfo& info) {
    if (!store_) return kNotOpen;
    StatisInfo stored;
    stored.name = info.name;
    if (const int32_t rc = getStatisInfo(stored); rc != kStoreOk) {
        KIV_CLOG("error", error) << "getTableStatisInfo failed|name=" << info.name
                                 << "|rc=" << rc << std::endl;
        return rc;
    }
    // Comparing the encoded bytes covers each stored field at once and saves the write when
    // nothing changed. With no record yet, `stored` holds default values, so passing those
    // defaults writes nothing.
    if (encodeStatis(stored) == encodeStatis(info) && stored.name == info.name) return kStoreOk;
    return store_->set(statisKey(info.name), encodeStatis(info), kCatalogueFamily);
}

// Adds up the columns before `index`. With a type 9 column (4 bytes), a text "abc" (1 length byte
// + 3) and then the one wanted, the result is 8. For a variable-width column the offset is that of
// its varint, not of its text. Fixed widths are not compared with the value's length, so the
// caller must check that the field fits.
int32_t TableManager::getFieldPosition(int32_t index, const std::vector<ColumnInfo>& columns,
                                       const TableRecord& record) {
    if (index < 0 || static_cast<size_t>(index) >= columns.size()) return -1;
    const std::string_view value = record.valueView();
    size_t offset = 0;
    for (size_t i = 0; i < static_cast<size_t>(index); ++i) {
        const ColumnInfo& column = columns[i];
        if (isVariableWidthType(column.colType)) {
            size_t pos = offset;
            uint32_t length = 0;
            if (!readVarint(value, pos, length) || length > value.size() - pos) return -1;
            offset = pos + length;
            continue;
        }
        const std::optional<uint32_t> width = fixedColumnWidth(column);
        if (!width) {
            KIV_CLOG("error", error) << "invalid columns|column=" << column.colName << "|"
                                     << column.writeToJsonString() << std::endl;
            return -1;
        }
        offset += *width;
        if (offset > static_cast<size_t>(INT32_MAX)) return -1;
    }
    return static_cast<int32_t>(offset);
}

int32_t TableManager::getFieldPosition(const std::string& name, const TableInfo& info,
                                       const TableRecord& record) {
    // Value columns win when a name is in both lists. For a key column the offset counts from the
    // first key column: after a 48-byte name it is 48, which is byte 52 of the data key, behind
    // the table id.
    for (const auto* list : {&info.columns, &info.primaryKeyColumns}) {
        for (size_t i = 0; i < list->size(); ++i) {
            if ((*list)[i].colName == name) {
                return getFieldPosition(static_cast<int32_t>(i), *list, record);
            }
        }
    }
    KIV_CLOG("error", error) << "invalid columns|column=" << name << std::endl;
    return -1;
}

int32_t TableManager::loadTable(const std::string& name, TableInfo& info) {
    if (!store_ || name.empty()) return kNotOpen;
    if (!tableExists(name)) {
        KIV_CLOG("error", error) << "table not exists|name=" << name << std::endl;
        return kNoTable;
    }
    info.name = name;
    if (const int32_t rc = getTableInfo(info); rc != kStoreOk) {
        KIV_CLOG("error", error) << "table info not exists|name=" << name << "|rc=" << rc
                                 << std::endl;
        return rc;
    }
    return familyOf(info).empty() ? kReadFailed : kStoreOk;
}

std::shared_ptr<TableHelper> TableManager::getTableHelper(const std::string& name) {
    TableInfo info;
    if (loadTable(name, info) != kStoreOk) return nullptr;
    const std::string family = familyOf(info);
    // The reader keeps this handle and the description as read now; a later change to the
    // catalogue does not reach it.
    CfHandle handle = store_->getHandle(family);
    if (!handle) {
        KIV_CLOG("error", error) << "handle not exists|name=" << family << std::endl;
        return nullptr;
    }
    return std::make_shared<TableHelper>(store_, std::move(info), std::move(handle));
}

std::shared_ptr<MutTableHelper> TableManager::getMutTableHelper(const std::string& name) {
    TableInfo info;
    if (loadTable(name, info) != kStoreOk) return nullptr;
    // Taken before `info` is moved into the helper. The writer gets the family's name and passes
    // it to the store with each write.
    const std::string family = familyOf(info);
    return std::make_shared<MutTableHelper>(store_, std::move(info), family);
}

}  // namespace tsb
