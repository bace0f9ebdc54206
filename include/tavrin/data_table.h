#pragma once

// The column table behind the frames that bar queries return. The library's data side builds
// and reshapes it; callers read it through Tavrin::FactorDataFrame, or build one of their own.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin/data_frame.h"
#include "tavrin/export.h"

namespace Tavrin {

// One entry of a column list, and of a frame's column order.
struct TAVRIN_API ColumnDesc {
    ColumnDesc(std::string name, int32_t kind, int32_t tag);

    int32_t tag = 0;
    int32_t kind = 0;
    std::string name;  // case-sensitive
};

// One column. Its kind decides which vector carries the values; all three always exist.
struct TAVRIN_API TableColumn {
    static constexpr int32_t kDouble = 2;
    static constexpr int32_t kInteger = 3;  // 32-bit values are widened to 64 bits
    static constexpr int32_t kString = 4;
    static constexpr int32_t kTimestamp = 6;  // epoch milliseconds in the integers

    // Reserves room for `count` values in the vector of the kind; a count beyond the largest
    // vector fails with std::length_error before anything is allocated.
    TableColumn(int32_t kind, uint64_t count, int32_t tag);

    // The length of the vector the kind shows; 0 for a kind without values.
    uint64_t size() const;
    // Writes the cell in its field (width 12, or 19 for a timestamp); std::out_of_range for a
    // row beyond the vector the kind shows.
    std::ostream& print_value(uint64_t row, std::ostream& out) const;

    int32_t tag = 0;
    int32_t kind = 0;
    std::vector<double> doubles;
    std::vector<int64_t> integers;
    std::vector<std::string> strings;
};

// Named, typed columns of equal length, in the order of creation. Columns are found by name;
// a missing one is a std::logic_error "not found column:" + name.
class TAVRIN_API DataTableField : public FactorDataFrame {
  public:
    // A column per distinct name with `rows` values reserved; a repeated name keeps its first
    // column but is listed again in the column order.
    explicit DataTableField(const std::vector<ColumnDesc>& columns = {}, uint64_t rows = 0);
    DataTableField(const DataTableField& other);
    DataTableField(DataTableField&& other) noexcept;
    ~DataTableField() override;

    // At most PRINT_LINE_SIZE rows: the first half, "...", the rest from the end.
    std::string print() override;
    int get_column_type(const std::string& name) override;
    std::vector<std::string> get_columns() override;
    const std::string& get_index_name() override;
    // The value getters hand out the named vector whatever the column's kind.
    const std::vector<double>& get_double_column(const std::string& name) override;
    const std::vector<int64_t>& get_int_column(const std::string& name) override;
    const std::vector<std::string>& get_string_column(const std::string& name) override;

    TableColumn& get_column(const std::string& name);
    std::vector<double>& mutable_double_column(const std::string& name);
    std::vector<int64_t>& mutable_int_column(const std::string& name);
    std::vector<std::string>& mutable_string_column(const std::string& name);

    // Append to the vector of the value's type, creating a missing column (kind 4, 3, 3, 2, 2
    // and 3 in this order); the kind of an existing column is not consulted.
    void add_string_value(const std::string& name, const std::string& value);
    void add_int_value(const std::string& name, int32_t value);
    void add_int64_value(const std::string& name, int64_t value);
    void add_double_value(const std::string& name, double value);
    void add_double_values(const std::string& name, const std::vector<double>& values);
    void add_int64_values(const std::string& name, const std::vector<int64_t>& values);

    // Replace every value of the named column, creating a missing column (kind 3; kind 2). An
    // existing column keeps its kind, which is not consulted.
    void set_int_column(const std::string& name, const std::vector<int64_t>& values);
    void set_double_column(const std::string& name, const std::vector<double>& values);

    // Replaces one double; a row outside the column changes nothing. std::logic_error
    // "Not found column:" + name, or "Type mismatch" for a column that is not of doubles.
    void set_double_value(const std::string& name, int32_t row, double value);

    // Rows start to end, both included. A negative start or end, or an end at or beyond the
    // row count, gives a copy of the whole frame; an end before the start gives no rows.
    DataTableField slice_rows(int32_t end, int32_t start) const;

    // Extends every short column but "time_stop", "trade_date", "symbol" and "suspend" to
    // `rows` values, by the fill mode of `fill_key` (of the column's name when empty). Every
    // mode is resolved first: a missing one (std::out_of_range) or an unsupported one leaves
    // the frame as it was.
    static void pad_columns(uint64_t rows, const std::string& fill_key,
                            const std::shared_ptr<DataTableField>& frame, double fill_value,
                            bool pre_fill);

  private:
    const TableColumn& find_column(const std::string& name) const;
    TableColumn& find_column(const std::string& name);
    // The named column, created with `kind` and `reserve` values of room when missing.
    TableColumn& column_for_add(const std::string& name, int32_t kind, uint64_t reserve);
    uint64_t row_count() const;

    std::string index_name_;
    std::vector<ColumnDesc> column_order_;
    std::unordered_map<std::string, TableColumn> columns_;
};

}  // namespace Tavrin
