#pragma once
// The table catalogue: named logical tables with typed columns over one store database.
//
// Layout (the bytes on disk are fixed; store/table_keys.h has the encoders):
//   64 data column families "cf_data", "cf_data_1" .. "cf_data_63" hold every table's rows
//   under BE32(table id) + primary key; a table lives in family id % 64.
//   "cf_data" also holds the catalogue:
//     column record     key BE32(5) + Name48(table) + Name48(column)        (100 bytes)
//                       value LE32 colType, LE32 size, LE32 flags, u8 position, varint comment
//     table record      key BE32(6) + Name48(table)                         (52 bytes)
//                       value LE32 id, freq, format, engine, version, cfId, varint comment,
//                       LE32 fillMode (absent in records written before it existed)
//     statistics record key BE32(7) + Name48(table)                         (52 bytes)
//                       value five LE64 integers, varint text
//   The inner tables "meta_table" (id 5) and "props_table" (id 6) describe the first two.
//
// Table names are 1 to 48 bytes without a zero byte. createTable and dropTable each change the
// catalogue (and, for a drop, the rows) in one write batch, so a table exists whole or not at
// all. A manager is a light view; construct one when needed. The first manager over a database
// sets the layout up, and completes a set-up that was cut short. A manager whose construction
// failed (a layout that could not be completed, on a read-only store say) answers ok() false,
// status() the code, and every operation kNotOpen.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/rocks_wrapper.h"
#include "store/table_helper.h"
#include "store/table_records.h"

namespace tsb {

inline constexpr uint32_t kColumnCatalogueId = 5;
inline constexpr uint32_t kTableCatalogueId = 6;
inline constexpr uint32_t kStatisCatalogueId = 7;
inline constexpr const char* kMetaTableName = "meta_table";
inline constexpr const char* kPropsTableName = "props_table";
inline constexpr size_t kMaxColumns = 256;

class TableManager {
  public:
    explicit TableManager(RocksWrapperPtr store);

    bool ok() const noexcept { return store_ != nullptr; }
    // 0, or why the construction failed.
    int32_t status() const noexcept { return status_; }

    bool tableExists(const std::string& name);
    int32_t createTable(const TableInfo& info);
    int32_t dropTable(const std::string& name);
    int32_t getTableInfo(TableInfo& info);
    std::shared_ptr<TableHelper> getTableHelper(const std::string& name);
    std::shared_ptr<MutTableHelper> getMutTableHelper(const std::string& name);
    int32_t getStatisInfo(StatisInfo& info);
    int32_t updateStatisInfo(const StatisInfo& info);

    // Sum of the primary-key column widths; 0 when the key is empty or has a column without a
    // fixed width.
    static uint32_t getPrimaryKeySize(const TableInfo& info);
    // Byte offset of column `index` of `columns` in the record's value, or -1.
    static int32_t getFieldPosition(int32_t index, const std::vector<ColumnInfo>& columns,
                                    const TableRecord& record);
    static int32_t getFieldPosition(const std::string& name, const TableInfo& info,
                                    const TableRecord& record);

    const std::vector<std::string>& dataFamilies() const noexcept { return families_; }

    // Catalogue record encoders and decoders (kStoreOk or kReadFailed for bad bytes).
    static std::string columnKey(const std::string& table, const std::string& column);
    static std::string tableKey(const std::string& table);
    static std::string statisKey(const std::string& table);
    static std::string encodeColumn(const ColumnInfo& column, uint8_t position);
    static int32_t decodeColumn(std::string_view key, std::string_view value, ColumnInfo& column,
                                uint8_t& position);
    static std::string encodeTable(const TableInfo& info);
    static int32_t decodeTable(std::string_view value, TableInfo& info);
    static std::string encodeStatis(const StatisInfo& info);
    static int32_t decodeStatis(std::string_view value, StatisInfo& info);
    // kStoreOk, kEmptyTableName or kReadFailed (too long or holding a zero byte).
    static int32_t checkTableName(const std::string& name);

  private:
    // The catalogue writes of one table, added to a batch.
    int32_t createTableMetaInfo(const TableInfo& info, std::vector<BatchOp>& ops);
    int32_t createTablePropsInfo(const TableInfo& info, uint32_t id, std::vector<BatchOp>& ops);
    int32_t initInnerTables();
    int32_t setUpLayout(bool existing);
    void fail(int32_t code);
    void dropTableMetaInfo(const std::string& name, std::vector<BatchOp>& ops);
    void dropTablePropsInfo(const std::string& name, std::vector<BatchOp>& ops);
    void dropTableStatisInfo(const std::string& name, std::vector<BatchOp>& ops);
    int32_t readCatalogue(const std::string& key, std::string& value);
    int32_t readColumns(const std::string& name, TableInfo& info);
    std::string familyOf(const TableInfo& info) const;
    // The description of an existing table whose data family is known; logs what is missing.
    int32_t loadTable(const std::string& name, TableInfo& info);

    RocksWrapperPtr store_;
    std::vector<std::string> families_;
    int32_t status_ = kStoreOk;
};

}  // namespace tsb
