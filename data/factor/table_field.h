#pragma once
// The factor module's frame and the records that travel with it: TableField (the frame behind
// Tavrin::FactorDataFrame), TableCell (the rows of a table-stored factor for one date and report
// period, as a provider delivers them) and FactorValue (one delivered value).
//
// Frames, cells and values take no lock: one call of the factor API builds them on its thread.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/cache/factor_tool.h"
#include "tavrin/data_frame.h"
#include "tavrin/data_table.h"
#include "tavrin/value_field.h"

namespace algo {
struct FieldFrame;
}

namespace Tavrin {

// A delivered value: the public record, plus the frame row it came from when the receiver asked
// for rows one by one (want_frame). The public type stays as it is; only receivers see `frame`,
// which is valid during the delivery only.
struct FactorValue : ValueField {
    const algo::FieldFrame* frame = nullptr;
};

// Rows of a table-stored factor: each column holds one value per row. Keeps no column order.
struct TableCell {
    int32_t date = 0;
    int32_t report = 0;
    std::unordered_map<std::string, TableColumn> columns;

    void clear() { columns.clear(); }
    // Keeps the columns and their kinds.
    void clear_values();
    // No column, or a first column without values (a kind without values counts as empty).
    bool empty() const;

    // Append to the named column, making a missing one with the given kind.
    void add_double_values(const std::string& name, const std::vector<double>& values, int32_t kind);
    void add_int_values(const std::string& name, const std::vector<int32_t>& values);
    void add_string_values(const std::string& name, const std::vector<std::string>& values);
    // One value into a column the cell holds.
    void add_double_value(const std::string& name, double value);
    void add_int64_value(const std::string& name, int64_t value);
    void add_string_value(const std::string& name, const std::string& value);
    // One fill value into every column: the value for doubles, 0 (NaN) or the truncated value
    // for integers, an empty text for texts.
    void add_fill_value(double fill);
};

class TableField : public FactorDataFrame {
  public:
    TableField();
    // One empty column per entry, in list order, with room for `rows` values.
    TableField(const std::vector<FactorColumn>& columns, uint64_t rows);
    TableField(TableField&& other) noexcept;
    TableField& operator=(TableField&& other) noexcept;
    TableField(const TableField&) = delete;
    TableField& operator=(const TableField&) = delete;
    ~TableField() override;

    // At most PRINT_LINE_SIZE rows: the first half, "    ...", the rest from the end.
    std::string print() override;
    int get_column_type(const std::string& name) override;
    std::vector<std::string> get_columns() override;
    const std::string& get_index_name() override { return index_name_; }
    const std::vector<double>& get_double_column(const std::string& name) override;
    const std::vector<int64_t>& get_int_column(const std::string& name) override;
    const std::vector<std::string>& get_string_column(const std::string& name) override;

    void set_index_name(const std::string& name) { index_name_ = name; }

    // A new name takes a copy; an existing one gets the values of the given column's kind.
    void add_column(const std::string& name, const TableColumn& column);
    void add_int_values(const std::string& name, const std::vector<int32_t>& values);
    void add_int64_values(const std::string& name, const std::vector<int64_t>& values);
    void add_double_values(const std::string& name, const std::vector<double>& values);
    void add_string_values(const std::string& name, const std::vector<std::string>& values);
    void add_int_value(const std::string& name, int64_t value);
    void add_double_value(const std::string& name, double value);
    // The index column is never removed; an unknown name changes nothing.
    void remove_column(const std::string& name);
    // Writes into `column` at the first row whose index text is `key`. std::logic_error
    // "Not found column:" + index name or "Type mismatch" (index not of texts); an absent key or
    // column changes nothing; a row beyond the column's doubles is std::out_of_range.
    void set_value_at(const std::string& column, const std::string& key, double value);
    // At least one column, all of equal value count.
    bool is_rectangular() const;

  private:
    const TableColumn& find_column(const std::string& name) const;
    TableColumn& column_for_add(const std::string& name, int32_t kind, uint64_t reserve);

    std::string index_name_;
    std::vector<FactorColumn> descriptors_;
    std::unordered_map<std::string, TableColumn> columns_;
};

}  // namespace Tavrin
