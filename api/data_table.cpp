/*
 * Implements a frame of named, typed columns. The data sits in columns_, while column_order_
 * remembers the order of creation for printing, for listing names and for choosing the column that
 * defines the row count; the two must change together, which after construction is the work of
 * column_for_add. Reading an absent column throws, whereas adding to one creates it. Each add
 * extends a single column, so callers build a row by adding one value to every column.
 */
#include "tavrin/data_table.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "api/time_util.h"

namespace Tavrin {
namespace {

// Initial room for a column created by a single-value add, so short columns grow without repeated
// reallocation.
constexpr uint64_t kAddReserve = 32;

[[noreturn]] void throw_not_found(const std::string& name) {
    throw std::logic_error("not found column:" + name);
}

template <typename T>
void reserve_checked(std::vector<T>& values, uint64_t count) {
    // Compared before the cast: where size_t is narrower than 64 bits, a huge count would
    // otherwise shrink to a small one unnoticed.
    if (count > values.max_size()) throw std::length_error("vector<T> too long");
    values.reserve(static_cast<size_t>(count));
}

// Rows first..last (both included) of the values, as far as they have them.
template <typename T>
std::vector<T> rows_of(const std::vector<T>& values, size_t first, size_t last) {
    // A column that ends before first yields no rows instead of an error, so columns of unequal
    // length can be sliced together. With 5 values, first 1 and last 3, end is 4 and three values
    // are copied; with last 9, end is capped at 5.
    if (first >= values.size() || last < first) return {};
    const size_t end = std::min(last + 1, values.size());
    return std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(first),
                          values.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

ColumnDesc::ColumnDesc(std::string name, int32_t kind, int32_t tag)
    : tag(tag), kind(kind), name(std::move(name)) {}

// ---- TableColumn ---------------------------------------------------------------------------

TableColumn::TableColumn(int32_t kind, uint64_t count, int32_t tag) : tag(tag), kind(kind) {
    // The count only reserves room, so the column starts with no values. Only the vector that
    // belongs to the kind gets memory; an unknown kind reserves nothing and later reports size 0.
    switch (kind) {
        case kDouble:
            reserve_checked(doubles, count);
            break;
        case kInteger:
        case kTimestamp:
            reserve_checked(integers, count);
            break;
        case kString:
            reserve_checked(strings, count);
            break;
        default:
            break;
    }
}

// Measures only the vector that belongs to the kind. Values put into another vector of the same
// column are neither counted nor printed.
uint64_t TableColumn::size() const {
    switch (kind) {
        case kDouble:
            return doubles.size();
        case kInteger:
        case kTimestamp:
            return integers.size();
        case kString:
            return strings.size();
        default:
            return 0;
    }
}

// The at() calls throw std::out_of_range when the row lies past the end of this column. The widths
// have to match those of the header line in DataTableField::print.
std::ostream& TableColumn::print_value(uint64_t row, std::ostream& out) const {
    switch (kind) {
        case kDouble:
            return out << std::setw(12) << doubles.at(row);
        case kInteger:
            return out << std::setw(12) << integers.at(row);
        case kString:
            return out << std::setw(12) << strings.at(row);
        case kTimestamp:
            // Timestamps share the integer vector and hold milliseconds; the kind is what makes
            // them print as a time.
            return out << std::setw(19) << ::TimeUtil::ms_to_time_string(integers.at(row));
        default:
            return out;
    }
}

// ---- DataTableField ------------------------------------------------------------------------

DataTableField::DataTableField(const std::vector<ColumnDesc>& columns, uint64_t rows) {
    // The rows argument is reserved room, not a length: the frame starts with zero rows.
    column_order_.reserve(columns.size());
    for (const ColumnDesc& desc : columns) {
        // The first description of a name decides the column's kind and tag; a repeated name
        // creates no second column.
        if (columns_.find(desc.name) == columns_.end()) {
            columns_.emplace(desc.name, TableColumn(desc.kind, rows, desc.tag));
        }
        column_order_.emplace_back(desc.name, desc.kind, 0);
    }
}

DataTableField::DataTableField(const DataTableField& other) = default;
DataTableField::DataTableField(DataTableField&& other) noexcept = default;
DataTableField::~DataTableField() = default;

const TableColumn& DataTableField::find_column(const std::string& name) const {
    // Searches without inserting, so a misspelt name is reported and cannot add a column that
    // column_order_ knows nothing of.
    auto found = columns_.find(name);
    if (found == columns_.end()) throw_not_found(name);
    return found->second;
}

TableColumn& DataTableField::find_column(const std::string& name) {
    auto found = columns_.find(name);
    if (found == columns_.end()) throw_not_found(name);
    return found->second;
}

// The length of the first column created: the columns of a frame have one length, and this
// choice does not hang on the order of the hash map.
uint64_t DataTableField::row_count() const {
    return column_order_.empty() ? 0 : find_column(column_order_.front().name).size();
}

std::string DataTableField::print() {
    const uint64_t line_limit = PRINT_LINE_SIZE;  // read once: any thread may change it
    std::ostringstream out;
    out.precision(6);
    out.fill(' ');
    out << std::right;
    // A frame without columns prints as an empty text, with neither header nor summary line.
    if (columns_.empty()) return out.str();

    // Columns are looked up once here, which spares a hash lookup for every cell. The pointers
    // hold because nothing changes the frame while it prints.
    std::vector<const TableColumn*> shown;
    shown.reserve(column_order_.size());
    for (const ColumnDesc& desc : column_order_) {
        shown.push_back(&find_column(desc.name));
        out << std::setw(desc.kind == TableColumn::kTimestamp ? 19 : 12) << desc.name << '\t';
    }
    out << std::endl;

    auto print_rows = [&](uint64_t first, uint64_t end) {
        for (uint64_t row = first; row < end; ++row) {
            for (const TableColumn* column : shown) column->print_value(row, out) << '\t';
            out << std::endl;
        }
    };
    const uint64_t rows = row_count();
    if (rows > line_limit) {
        // With a limit of 5 and 100 rows, head is 2: rows 0 and 1 are printed, then the dots, then
        // rows 97 to 99. An odd limit gives the extra row to the tail. The subtraction below
        // cannot wrap, since this branch has more rows than the limit.
        const uint64_t head = line_limit / 2;
        print_rows(0, head);
        out << "..." << std::endl;
        print_rows(rows - (line_limit - head), rows);
    } else {
        print_rows(0, rows);
    }
    out << "[" << rows << " rows x " << static_cast<uint64_t>(columns_.size()) << " kbar_columns]"
        << std::endl;
    return out.str();
}

int DataTableField::get_column_type(const std::string& name) {
    return find_column(name).kind;
}

std::vector<std::string> DataTableField::get_columns() {
    std::vector<std::string> names;
    names.reserve(column_order_.size());
    for (const ColumnDesc& desc : column_order_) names.push_back(desc.name);
    return names;
}

const std::string& DataTableField::get_index_name() {
    return index_name_;
}

// The kind is not checked here or in the other typed getters: asking for the doubles of an integer
// column returns that column's double vector, not converted integers.
const std::vector<double>& DataTableField::get_double_column(const std::string& name) {
    return find_column(name).doubles;
}

const std::vector<int64_t>& DataTableField::get_int_column(const std::string& name) {
    return find_column(name).integers;
}

const std::vector<std::string>& DataTableField::get_string_column(const std::string& name) {
    return find_column(name).strings;
}

TableColumn& DataTableField::get_column(const std::string& name) {
    return find_column(name);
}

// Hands out the vector itself, so a caller that pushes into it must extend the other columns too.
// Unlike the add functions, this throws if the column does not exist yet.
std::vector<double>& DataTableField::mutable_double_column(const std::string& name) {
    return find_column(name).doubles;
}

std::vector<int64_t>& DataTableField::mutable_int_column(const std::string& name) {
    return find_column(name).integers;
}

std::vector<std::string>& DataTableField::mutable_string_column(const std::string& name) {
    return find_column(name).strings;
}

// ---- adding values -------------------------------------------------------------------------

TableColumn& DataTableField::column_for_add(const std::string& name, int32_t kind,
                                            uint64_t reserve) {
    auto found = columns_.find(name);
    // An existing column is returned as it is; kind and reserve matter only for a new one, and a
    // differing kind is not reported.
    if (found != columns_.end()) return found->second;
    // Everything that may throw comes before the frame changes, and the new column's room
    // takes the first value without allocating.
    ColumnDesc desc(name, kind, 0);
    // With this room secured, the push_back after the emplace needs no memory. A failure there
    // would leave a column in the map that is missing from the order.
    column_order_.reserve(column_order_.size() + 1);
    TableColumn& column = columns_.emplace(name, TableColumn(kind, reserve, 0)).first->second;
    column_order_.push_back(std::move(desc));
    return column;
}

void DataTableField::add_string_value(const std::string& name, const std::string& value) {
    column_for_add(name, TableColumn::kString, kAddReserve).strings.push_back(value);
}

// The value is widened to 64 bits and lands in the same kind of column as add_int64_value uses, so
// both can feed one column.
void DataTableField::add_int_value(const std::string& name, int32_t value) {
    column_for_add(name, TableColumn::kInteger, kAddReserve).integers.push_back(value);
}

void DataTableField::add_int64_value(const std::string& name, int64_t value) {
    column_for_add(name, TableColumn::kInteger, kAddReserve).integers.push_back(value);
}

void DataTableField::add_double_value(const std::string& name, double value) {
    column_for_add(name, TableColumn::kDouble, kAddReserve).doubles.push_back(value);
}

// Appends to what the column already holds, whereas set_double_column replaces it. A new column
// gets room for exactly these values.
void DataTableField::add_double_values(const std::string& name, const std::vector<double>& values) {
    std::vector<double>& doubles =
        column_for_add(name, TableColumn::kDouble, values.size()).doubles;
    doubles.insert(doubles.end(), values.begin(), values.end());
}

void DataTableField::add_int64_values(const std::string& name, const std::vector<int64_t>& values) {
    std::vector<int64_t>& integers =
        column_for_add(name, TableColumn::kInteger, values.size()).integers;
    integers.insert(integers.end(), values.begin(), values.end());
}

void DataTableField::set_int_column(const std::string& name, const std::vector<int64_t>& values) {
    std::vector<int64_t> copy = values;  // a failed copy leaves the frame as it was
    // No room is reserved because the moved vector brings its own storage.
    column_for_add(name, TableColumn::kInteger, 0).integers = std::move(copy);
}

void DataTableField::set_double_column(const std::string& name, const std::vector<double>& values) {
    std::vector<double> copy = values;
    column_for_add(name, TableColumn::kDouble, 0).doubles = std::move(copy);
}

// Strict about the column and its kind but lenient about the row: a row outside the column is
// ignored without an error.
void DataTableField::set_double_value(const std::string& name, int32_t row, double value) {
    auto found = columns_.find(name);
    if (found == columns_.end()) throw std::logic_error("Not found column:" + name);
    TableColumn& column = found->second;
    if (column.kind != TableColumn::kDouble) throw std::logic_error("Type mismatch");
    // The sign is tested first because -1 cast to unsigned would become a huge row number.
    if (row < 0 || static_cast<uint64_t>(row) >= column.doubles.size()) return;
    column.doubles[static_cast<size_t>(row)] = value;
}

// The end comes first in the argument list and both bounds are included: slice_rows(3, 1) keeps
// rows 1, 2 and 3. An end outside the frame or a negative start returns the full copy, while a
// start beyond a valid end gives columns without rows.
DataTableField DataTableField::slice_rows(int32_t end, int32_t start) const {
    // Copying the whole frame first carries over column order, kinds and tags; the loop then only
    // has to replace the values.
    DataTableField slice(*this);
    if (end < 0 || static_cast<uint64_t>(end) >= row_count() || start < 0) return slice;
    const size_t first = static_cast<size_t>(start);
    const size_t last = static_cast<size_t>(end);
    for (auto& [name, column] : slice.columns_) {
        const TableColumn& source = find_column(name);
        switch (column.kind) {
            case TableColumn::kDouble:
                column.doubles = rows_of(source.doubles, first, last);
                break;
            case TableColumn::kInteger:
            case TableColumn::kTimestamp:
                column.integers = rows_of(source.integers, first, last);
                break;
            case TableColumn::kString:
                column.strings = rows_of(source.strings, first, last);
                break;
            default:
                break;
        }
    }
    return slice;
}

}  // namespace Tavrin
