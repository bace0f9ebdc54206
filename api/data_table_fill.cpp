/*
 * Lengthens short double columns to a wanted number of rows. Both entry points first collect the
 * short columns together with their resolved fill values, then hand the list to extend_columns, so
 * a failed lookup or cast happens before anything has grown. They differ in shape: pad_columns
 * treats many columns of one frame, pad_column_in_frames one column in many frames.
 */
#include <limits>
#include <stdexcept>
#include <vector>

#include "api/data_table_bars.h"

namespace Tavrin {

#define TAVRIN_PRE_FILL_ENTRY(member, name, mode) {name, mode},
#define TAVRIN_NO_PRE_FILL_ENTRY(member, name, mode) {name, kFillNaN},
const std::map<std::string, int32_t> PRE_FILL_MODES = {
    TAVRIN_BAR_VALUE_FIELDS(TAVRIN_PRE_FILL_ENTRY)};
// Has the same keys as PRE_FILL_MODES, so an unknown field fails the lookup whichever map is used.
const std::map<std::string, int32_t> NO_PRE_FILL_MODES = {
    TAVRIN_BAR_VALUE_FIELDS(TAVRIN_NO_PRE_FILL_ENTRY)};
#undef TAVRIN_PRE_FILL_ENTRY
#undef TAVRIN_NO_PRE_FILL_ENTRY

namespace {

// A short column and the value that extends it.
struct PendingFill {
    // Points into a frame, so no column may be added or removed between collecting and extending.
    TableColumn* column;
    double value;
};

double fill_value_of(int32_t mode, const TableColumn& column, double caller_value) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    switch (mode) {
        case kFillZero:
            return 0.0;
        case kFillLast:
            // Read before the column grows: one ending in 10.5 is extended with 10.5.
            return column.doubles.empty() ? kNaN : column.doubles.back();
        case kFillNaN:
            return kNaN;
        case kFillCallerValue:
            return caller_value;
        default:
            throw std::logic_error("unsupported fill mode");
    }
}

const std::map<std::string, int32_t>& fill_modes(bool pre_fill) {
    return pre_fill ? PRE_FILL_MODES : NO_PRE_FILL_MODES;
}

// Extends the doubles of every pending column to `rows` values. All room is taken before any
// column grows, so a failed allocation leaves every column as it was.
void extend_columns(const std::vector<PendingFill>& pending, uint64_t rows) {
    for (const PendingFill& fill : pending) {
        if (rows > fill.column->doubles.max_size()) throw std::length_error("vector<T> too long");
        fill.column->doubles.reserve(static_cast<size_t>(rows));
    }
    for (const PendingFill& fill : pending) {
        // Without this test, resize would cut a vector already longer than rows. A column holding
        // 1.0 and 2.0, with rows 4 and value 2.0, ends as 1.0, 2.0, 2.0, 2.0.
        if (fill.column->doubles.size() < rows) {
            fill.column->doubles.resize(static_cast<size_t>(rows), fill.value);
        }
    }
}

// These columns have no entry in the mode maps, so looking them up would throw; pad_columns leaves
// them to the caller.
bool is_key_column(const std::string& name) {
    return name == "time_stop" || name == "trade_date" || name == "symbol" || name == "suspend";
}

}  // namespace

void DataTableField::pad_columns(uint64_t rows, const std::string& fill_key,
                                 const std::shared_ptr<DataTableField>& frame, double fill_value,
                                 bool pre_fill) {
    const std::map<std::string, int32_t>& modes = fill_modes(pre_fill);
    std::vector<PendingFill> pending;
    for (auto& [name, column] : frame->columns_) {
        if (is_key_column(name) || column.size() >= rows) continue;
        // With an empty fill_key each column name is itself a bar field. Otherwise fill_key names
        // the field for all columns, as in a frame whose columns are symbols: "close" with
        // pre-filling repeats each column's own last value. An unknown field throws
        // std::out_of_range.
        const int32_t mode = modes.at(fill_key.empty() ? name : fill_key);
        pending.push_back({&column, fill_value_of(mode, column, fill_value)});
    }
    extend_columns(pending, rows);
}

void pad_column_in_frames(uint64_t rows, const std::string& column,
                          const std::map<std::string, std::shared_ptr<FactorDataFrame>>& frames,
                          double fill_value, bool pre_fill) {
    const std::map<std::string, int32_t>& modes = fill_modes(pre_fill);
    std::vector<PendingFill> pending;
    for (const auto& [field, frame] : frames) {
        // The column must already exist in each frame; get_column throws instead of creating it.
        TableColumn& short_column = dynamic_cast<DataTableField&>(*frame).get_column(column);
        if (short_column.size() >= rows) continue;
        // The mode follows the frame's key in the map, not the column name, which is the same for
        // all frames.
        const int32_t mode = modes.at(field);
        pending.push_back({&short_column, fill_value_of(mode, short_column, fill_value)});
    }
    extend_columns(pending, rows);
}

}  // namespace Tavrin
