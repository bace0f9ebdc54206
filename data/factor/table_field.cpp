/*
 * Builds and reads column-wise tables of doubles, integers and texts in two forms. TableCell
 * gathers rows and finds its columns by name in a hash map, with no order of its own. TableField
 * is the frame handed out: a hash map holds the values and a separate descriptor list holds the
 * order in which columns were added, so code that adds or removes a column has to change both.
 * Values are appended column by column, so rows line up only when callers feed the columns
 * equally, which is_rectangular tests.
 */
#include "data/factor/table_field.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace Tavrin {

namespace {

constexpr const char* kSubscriptError = "invalid vector<T> subscript";

uint64_t valueCount(const TableColumn& column) { return column.size(); }

// The kind and the reserve count only when the column is made here; a column already present keeps
// its kind and is returned as it stands. The reference stays good while further columns are added,
// because an unordered_map does not move its elements on a rehash.
TableColumn& insertColumn(std::unordered_map<std::string, TableColumn>& columns, const std::string& name,
                          int32_t kind, uint64_t reserve) {
    auto found = columns.find(name);
    if (found != columns.end()) return found->second;
    return columns.try_emplace(name, kind, reserve, 0).first->second;
}

// Unlike insertColumn this refuses an unknown name, so the single-value adders need the column to
// exist before their first call.
TableColumn& existingColumn(std::unordered_map<std::string, TableColumn>& columns, const std::string& name) {
    auto found = columns.find(name);
    if (found == columns.end()) throw std::logic_error("not found column:" + name);
    return found->second;
}

}  // namespace

// ---- TableCell ----

void TableCell::clear_values() {
    // Only the vectors are emptied and the entries stay, so the single-value adders, which throw
    // on a missing column, can refill the cell at once.
    for (auto& [name, column] : columns) {
        column.doubles.clear();
        column.integers.clear();
        column.strings.clear();
    }
}

// One column stands for all: the map's first entry is whichever the hash puts there, so the answer
// holds for the whole cell only while its columns have equal counts.
bool TableCell::empty() const { return columns.empty() || valueCount(columns.begin()->second) == 0; }

void TableCell::add_double_values(const std::string& name, const std::vector<double>& values, int32_t kind) {
    auto& column = insertColumn(columns, name, kind, values.size());
    column.doubles.insert(column.doubles.end(), values.begin(), values.end());
}

void TableCell::add_int_values(const std::string& name, const std::vector<int32_t>& values) {
    auto& column = insertColumn(columns, name, TableColumn::kInteger, values.size());
    column.integers.insert(column.integers.end(), values.begin(), values.end());
}

void TableCell::add_string_values(const std::string& name, const std::vector<std::string>& values) {
    auto& column = insertColumn(columns, name, TableColumn::kString, values.size());
    column.strings.insert(column.strings.end(), values.begin(), values.end());
}

void TableCell::add_double_value(const std::string& name, double value) {
    existingColumn(columns, name).doubles.push_back(value);
}

void TableCell::add_int64_value(const std::string& name, int64_t value) {
    existingColumn(columns, name).integers.push_back(value);
}

void TableCell::add_string_value(const std::string& name, const std::string& value) {
    existingColumn(columns, name).strings.push_back(value);
}

// One row of padding: each column of a known kind grows by one value, so columns that were level
// stay level. A fill of -2.7 is kept in a double column and becomes -2 in an integer or timestamp
// column. The 9.2e18 bound lies just under the int64 maximum of about 9.223e18, so the cast cannot
// overflow.
void TableCell::add_fill_value(double fill) {
    for (auto& [name, column] : columns) {
        switch (column.kind) {
            case TableColumn::kDouble:
                column.doubles.push_back(fill);
                break;
            case TableColumn::kInteger:
            case TableColumn::kTimestamp:
                // NaN (and any value an int64 cannot hold) has no integer form: 0 stands for it.
                column.integers.push_back(std::isfinite(fill) && std::fabs(fill) < 9.2e18
                                              ? static_cast<int64_t>(fill)
                                              : 0);
                break;
            case TableColumn::kString:
                column.strings.emplace_back();
                break;
            default:
                break;
        }
    }
}

// ---- TableField ----

TableField::TableField() = default;

TableField::TableField(const std::vector<FactorColumn>& columns, uint64_t rows) {
    descriptors_.reserve(columns.size());
    for (const FactorColumn& entry : columns) {
        // The entry's index goes to the column itself, while the descriptor is stored with 0 in
        // that place; get_columns and print follow the order of the list.
        columns_.try_emplace(entry.name, entry.type, rows, entry.index);
        descriptors_.push_back(FactorColumn{0, entry.type, entry.name});
    }
}

TableField::TableField(TableField&& other) noexcept = default;
TableField& TableField::operator=(TableField&& other) noexcept = default;
TableField::~TableField() = default;

std::string TableField::print() {
    const uint64_t limit = PRINT_LINE_SIZE;  // read once: any thread may change it
    std::ostringstream out;
    if (descriptors_.empty()) return out.str();
    out << std::right;
    std::vector<const TableColumn*> shown;
    shown.reserve(descriptors_.size());
    for (const FactorColumn& desc : descriptors_) {
        // The pointers stay valid because nothing alters the map during the call; a listed name
        // without a column throws here.
        shown.push_back(&find_column(desc.name));
        out << std::setw(12) << desc.name << '\t';
    }
    out << std::endl;

    auto printRows = [&](uint64_t first, uint64_t end) {
        for (uint64_t row = first; row < end; ++row) {
            for (const TableColumn* column : shown) column->print_value(row, out) << '\t';
            out << std::endl;
        }
    };
    const uint64_t rows = valueCount(*shown.front());
    if (rows > limit) {
        // An odd limit gives its extra row to the tail: with a limit of 5 and 8 rows, head is 2,
        // so rows 0 and 1 are printed, then the dots, then rows 5 to 7.
        const uint64_t head = limit / 2;
        printRows(0, head);
        out << "    ..." << std::endl;
        printRows(rows - (limit - head), rows);
    } else {
        printRows(0, rows);
    }
    out << "[" << rows << " rows x " << descriptors_.size() << " kbar_columns]" << std::endl;
    return out.str();
}

const TableColumn& TableField::find_column(const std::string& name) const {
    auto found = columns_.find(name);
    if (found == columns_.end()) throw std::logic_error("not found column:" + name);
    return found->second;
}

int TableField::get_column_type(const std::string& name) { return find_column(name).kind; }

std::vector<std::string> TableField::get_columns() {
    std::vector<std::string> names;
    names.reserve(descriptors_.size());
    for (const FactorColumn& desc : descriptors_) names.push_back(desc.name);
    return names;
}

// Hands out the double store without looking at the column's kind. The reference leads into the
// frame: appending to the column may move the values, and remove_column ends its life.
const std::vector<double>& TableField::get_double_column(const std::string& name) {
    return find_column(name).doubles;
}

const std::vector<int64_t>& TableField::get_int_column(const std::string& name) {
    return find_column(name).integers;
}

const std::vector<std::string>& TableField::get_string_column(const std::string& name) {
    return find_column(name).strings;
}

// Enters a new column in the map and at the end of the list together, which keeps the two in step.
// An existing column keeps its kind and its position.
TableColumn& TableField::column_for_add(const std::string& name, int32_t kind, uint64_t reserve) {
    auto found = columns_.find(name);
    if (found != columns_.end()) return found->second;
    auto& column = columns_.try_emplace(name, kind, reserve, 0).first->second;
    descriptors_.push_back(FactorColumn{0, kind, name});
    return column;
}

void TableField::add_column(const std::string& name, const TableColumn& column) {
    if (columns_.find(name) == columns_.end()) {
        columns_.try_emplace(name, column);
        descriptors_.push_back(FactorColumn{0, column.kind, name});
        return;
    }
    // The kind of the incoming column, not of the existing one, picks the values to append.
    // Timestamps take the integer path, which leaves an existing column's kind alone.
    switch (column.kind) {
        case TableColumn::kDouble:
            add_double_values(name, column.doubles);
            break;
        case TableColumn::kInteger:
        case TableColumn::kTimestamp:
            add_int64_values(name, column.integers);
            break;
        case TableColumn::kString:
            add_string_values(name, column.strings);
            break;
        default:
            break;
    }
}

void TableField::add_int_values(const std::string& name, const std::vector<int32_t>& values) {
    auto& column = column_for_add(name, TableColumn::kInteger, values.size());
    column.integers.insert(column.integers.end(), values.begin(), values.end());
}

void TableField::add_int64_values(const std::string& name, const std::vector<int64_t>& values) {
    auto& column = column_for_add(name, TableColumn::kInteger, values.size());
    column.integers.insert(column.integers.end(), values.begin(), values.end());
}

void TableField::add_double_values(const std::string& name, const std::vector<double>& values) {
    auto& column = column_for_add(name, TableColumn::kDouble, values.size());
    column.doubles.insert(column.doubles.end(), values.begin(), values.end());
}

void TableField::add_string_values(const std::string& name, const std::vector<std::string>& values) {
    auto& column = column_for_add(name, TableColumn::kString, values.size());
    column.strings.insert(column.strings.end(), values.begin(), values.end());
}

void TableField::add_int_value(const std::string& name, int64_t value) {
    // The 32 is only the room asked for when this call makes the column.
    column_for_add(name, TableColumn::kInteger, 32).integers.push_back(value);
}

void TableField::add_double_value(const std::string& name, double value) {
    column_for_add(name, TableColumn::kDouble, 32).doubles.push_back(value);
}

void TableField::remove_column(const std::string& name) {
    if (name == index_name_) return;
    for (auto it = descriptors_.begin(); it != descriptors_.end(); ++it) {
        if (it->name != name) continue;
        descriptors_.erase(it);
        columns_.erase(name);
        // The erase has invalidated the iterator, so the loop must not go on.
        return;
    }
}

void TableField::set_value_at(const std::string& column, const std::string& key, double value) {
    // The index is checked before the target, so a frame whose index is missing or not of texts
    // throws even when `column` does not exist either.
    auto index = columns_.find(index_name_);
    if (index == columns_.end()) throw std::logic_error("Not found column:" + index_name_);
    if (index->second.kind != TableColumn::kString) throw std::logic_error("Type mismatch");
    const auto& keys = index->second.strings;
    // A linear scan from the top: with index texts A, B, B and key B, row ends at 1 and the second
    // B is left alone.
    size_t row = 0;
    while (row < keys.size() && keys[row] != key) ++row;
    if (row == keys.size()) return;
    auto target = columns_.find(column);
    if (target == columns_.end()) return;
    // Only the double store is written, so a column without a double at that row ends here instead
    // of in a write out of bounds.
    if (row >= target->second.doubles.size()) throw std::out_of_range(kSubscriptError);
    target->second.doubles[row] = value;
}

bool TableField::is_rectangular() const {
    if (columns_.empty()) return false;
    // Whichever column the map yields first can serve as the measure, since a single differing
    // count is enough to fail.
    const uint64_t rows = valueCount(columns_.begin()->second);
    for (const auto& [name, column] : columns_) {
        if (valueCount(column) != rows) return false;
    }
    return true;
}

}  // namespace Tavrin
