#pragma once
// The factor catalogue turned into what the factor data path needs: per factor its read
// metadata (where its value sits, how it is keyed in time, how gaps fill) and, per factor with a
// table of its own, the layout of that table in the local cache. A tool is built from one
// catalogue and only read afterwards, so it takes no lock.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/util/rz_json.h"
#include "protocol/basedata.h"
#include "protocol/factor.h"
#include "store/table_records.h"
#include "tavrin/value_field.h"

namespace Tavrin {

class TableField;
struct TableCell;

// One value field of a factor; type: 2 double, 3 integer, 4 string, 0 any other.
struct FactorColumn {
    int32_t index = 0;
    int32_t type = 0;
    std::string name;
};

struct FactorMeta {
    std::string name;
    std::string source_name;  // the factor whose table holds this one's values, when set
    int32_t offset = 0;       // index among the holding table's value columns
    int32_t dtype = 0;        // 1 one number, 3 several numbers, 4 a field frame, 0 none
    int32_t storage = 0;      // 1 per trade date, 2 per report period, 3 holds from its date on
    int32_t fill = 0;         // 1 zero, 2 previous value, 3 NaN (0 behaves as 3)
    std::vector<FactorColumn> columns;  // in "fieldInfo" order, not sorted

    std::string getColumnName(int32_t index) const;
    int32_t getColumnType(int32_t index) const;
    // The table that holds the factor's values.
    const std::string& tableName() const { return source_name.empty() ? name : source_name; }
};

class FactorTool {
  public:
    explicit FactorTool(const std::vector<algo::Factor>& factors);

    int get_factor_meta(const std::string& name, FactorMeta& meta) const;
    int get_factors(std::vector<algo::Factor>& factors) const;
    int get_table_info(const std::string& name, tsb::TableInfo& info) const;

    // Never fails; a storage or dtype of 0 marks a factor the tool does not serve.
    static FactorMeta from_algo_trans_to_wex3(const algo::Factor& factor);

    // Date alignment of delivered records on trade dates (data/factor/factor_align.cpp). Dates
    // ascend without repetition; filter and align take records in (date, report) order, fill in
    // (report, date) order. Fill rule 1 gives 0 where nothing applies, 2 an earlier value, any
    // other NaN; strict takes a date's report period from published_report_period.
    static void filter_by_date(const std::vector<int32_t>& dates, std::vector<ValueField>& values);
    static void filter_by_date(const std::vector<int32_t>& dates, std::vector<TableCell>& cells);
    // 0, or 1 (nothing changed) when there are more records than dates.
    static int align_by_date(const std::vector<int32_t>& dates, std::vector<ValueField>& values);
    static int align_by_date(const std::vector<int32_t>& dates, std::vector<TableCell>& cells);
    // 0, or 1 (nothing changed) for an empty date list.
    static int fill_by_date(const std::vector<int32_t>& dates, std::vector<ValueField>& values, int32_t fill,
                            bool strict);
    static int fill_by_date(const std::vector<int32_t>& dates, std::vector<TableCell>& cells, int32_t fill,
                            bool strict);
    static int32_t published_report_period(int32_t date);
    static int32_t latest_report_period(int32_t date);
    static int32_t prev_quarter_end(int32_t date);
    // Frames of aligned records: index "trade_date". An entry shorter than the first one raises
    // std::out_of_range and leaves `frame` as it was.
    static void values_to_frame(const std::unordered_map<std::string, std::vector<ValueField>>& values,
                                TableField& frame);
    static void rows_to_frame(const std::unordered_map<std::string, std::vector<TableCell>>& cells,
                              TableField& frame);

  private:
    void addTable(const algo::Factor& factor);

    std::vector<algo::Factor> factors_;
    std::unordered_map<std::string, FactorMeta> metas_;
    std::unordered_map<std::string, tsb::TableInfo> tables_;
};

// More value columns than this make no table: a "fieldNums" of 2^31 would otherwise allocate
// billions of columns.
inline constexpr int32_t kMaxFactorValueColumns = 256;

// 0; 13 when "metainfo" cannot be read, 9 for an ftype without a layout, 14 for a bad field type
// or more than kMaxFactorValueColumns value columns (each logged once).
int convert_factor_to_table_info(const algo::Factor& factor, algo::TableFieldInfo& fields,
                                 tsb::TableInfo& info);

std::vector<tsb::ColumnInfo> getKeyColumns(bool report);
std::vector<tsb::ColumnInfo> getValueColumns(int32_t count);
// Throws std::invalid_argument "unknown field type:<type>" for a type outside 1 to 6.
std::vector<tsb::ColumnInfo> getFieldColumns(const std::vector<algo::FieldInfo>& fields);
std::vector<tsb::ColumnInfo> getFrameColumns();

// The catalogue's JSON forms. readFromJsonString raises kiv::RZ_Json_Exception (or the
// framework's null-handle error for a null list element) on text it cannot read.
void readFromJsonString(const std::string& text, algo::TableFieldInfo& out);
kiv::JsonValuePtr writeToJson(const algo::Factor& factor);
std::string writeToJsonString(const algo::Factor& factor);

}  // namespace Tavrin
