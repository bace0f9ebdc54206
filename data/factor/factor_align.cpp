// Alignment of delivered factor records on trade dates, and the frames built from them. One
// template per operation serves values and cells; the differences between the two forms are
// the overloads in the anonymous namespace.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "data/factor/table_field.h"
#include "data/cache/factor_tool.h"
#include "framework/log/rz_log.h"

namespace Tavrin {
namespace {

// Stands for "no number" throughout: missing days, unmatched records and blank template columns.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using RecordKey = std::pair<int32_t, int32_t>;  // (report, date)

// The searches order records by report first and date second, so a list handed to lowerBound or
// upperBound must already be sorted that way.
template <typename R>
RecordKey recordKey(const R& record) {
    return {record.report, record.date};
}

// Date comes first here, unlike in recordKey; the two orders agree when all records share one
// report, as in a series whose reports are 0.
template <typename R>
bool dateKeyLess(const R& a, const R& b) {
    return std::pair(a.date, a.report) < std::pair(b.date, b.report);
}

template <typename R>
R newRecord(int32_t date, int32_t report) {
    R record;
    record.date = date;
    record.report = report;
    return record;
}

// A record made where nothing was delivered: a value carries the fill value, a cell no column.
void setBlank(ValueField& value, double fill) { value.value = fill; }
void setBlank(TableCell&, double) {}

// A record made from the template: a value carries the fill value, a cell the template's
// columns with one fill value each.
void fromTemplate(ValueField& value, const ValueField*, double fill) { value.value = fill; }
void fromTemplate(TableCell& cell, const TableCell* templ, double fill) {
    // A null template leaves the cell with only its date and report.
    if (templ == nullptr) return;
    cell.columns = templ->columns;
    cell.clear_values();
    cell.add_fill_value(fill);
}

void takeValues(ValueField& out, const ValueField& record) { out.value = record.value; }
// Only the columns are copied; out keeps the date it was created with, so a carried-forward record
// shows the requested day and not the day it came from.
void takeValues(TableCell& out, const TableCell& record) { out.columns = record.columns; }

template <typename R>
auto lowerBound(const std::vector<R>& records, RecordKey key) {
    return std::lower_bound(records.begin(), records.end(), key,
                            [](const R& r, const RecordKey& k) { return recordKey(r) < k; });
}

template <typename R>
auto upperBound(const std::vector<R>& records, RecordKey key) {
    return std::upper_bound(records.begin(), records.end(), key,
                            [](const RecordKey& k, const R& r) { return k < recordKey(r); });
}

// The binary search needs dates in ascending order. Records that stay keep their order, and
// several records on one date all stay.
template <typename R>
void filterByDate(const std::vector<int32_t>& dates, std::vector<R>& records) {
    std::erase_if(records, [&](const R& r) { return !std::binary_search(dates.begin(), dates.end(), r.date); });
}

// Adds a blank record with report 0 for each date that has none. It expects ascending, unique
// dates and records in date order, at most one per date and none outside dates; filterByDate takes
// care of the last condition.
template <typename R>
int alignByDate(const std::vector<int32_t>& dates, std::vector<R>& records) {
    const size_t n = dates.size();
    const size_t k = records.size();
    // Equal counts pass as aligned without comparing the dates, which relies on the records being
    // a subset of dates.
    if (k == n) return 0;
    if (k > n) {
        if constexpr (std::is_same_v<R, ValueField>) {
            KIV_CLOG("logic", error) << "data exception|dates.szie=" << n << ",values.szie=" << k << std::endl;
        }
        return 1;
    }
    std::vector<int32_t> present;
    present.reserve(k);
    for (const R& r : records) present.push_back(r.date);
    std::vector<int32_t> missing;
    // Both inputs must be sorted, so present relies on the order of records. With dates 20240102,
    // 20240103 and 20240104 and records on the first and last, missing holds only 20240103.
    std::set_difference(dates.begin(), dates.end(), present.begin(), present.end(), std::back_inserter(missing));
    for (int32_t date : missing) {
        R record = newRecord<R>(date, 0);
        setBlank(record, kNaN);
        records.push_back(std::move(record));
    }
    // The blanks were appended at the end, so a sort is needed to restore date order.
    std::sort(records.begin(), records.end(), dateKeyLess<R>);
    return 0;
}

template <typename R>
R seriesRecord(const std::vector<R>& records, const R* templ, int32_t date, int32_t fill, double blank) {
    R out = newRecord<R>(date, 0);
    // With records on 20240102 and 20240105 and the day 20240105, first is the second record: mode
    // 2 steps back to 20240102, while the other modes take the day's own record.
    const auto first = lowerBound(records, RecordKey{0, date});
    if (fill == 2) {
        // The latest record dated before the day; the day's own record is not used.
        if (first != records.begin()) takeValues(out, *std::prev(first));
        else fromTemplate(out, templ, kNaN);
    } else if (first != records.end() && first->date == date) {
        takeValues(out, *first);
    } else {
        fromTemplate(out, templ, blank);
    }
    return out;
}

template <typename R>
R reportRecord(const std::vector<R>& records, const R* templ, int32_t date, int32_t fill, bool strict,
               double blank) {
    // The strict choice can lag a period behind: for 20240215 it gives 20230930, the other
    // 20231231.
    const int32_t period = strict ? FactorTool::published_report_period(date) : FactorTool::latest_report_period(date);
    R out = newRecord<R>(date, period);
    // Take records (20230930, 20231028) and (20231231, 20240420) and the day 20240410, whose
    // period is 20231231 either way. The bound falls between them, so the walk starts at the
    // first: non-strict takes it, strict breaks off and yields NaN.
    if (fill == 2) {
        // Walk back from the last record of the period (or before) to one published by the day;
        // strict stops at the first record, which must belong to the period.
        for (auto it = upperBound(records, RecordKey{period, date}); it != records.begin();) {
            --it;
            if (strict && it->report != period) break;
            // The bound limits dates only within the period itself; a record of an earlier period
            // may still be dated after the day and is passed over here.
            if (it->date <= date) {
                takeValues(out, *it);
                // A cell reports the period its columns came from, while a value keeps the period
                // computed for the day.
                if constexpr (std::is_same_v<R, TableCell>) out.report = it->report;
                return out;
            }
        }
        fromTemplate(out, templ, kNaN);
        return out;
    }
    if constexpr (std::is_same_v<R, ValueField>) {
        const auto first = lowerBound(records, RecordKey{period, date});
        if (first != records.end() && first->date == date) {
            out.value = first->value;
            // The search can land on a later period's record with the same date, so the report is
            // taken from the record found.
            out.report = first->report;
        } else {
            out.value = blank;
        }
    } else {
        fromTemplate(out, templ, blank);
    }
    return out;
}

// Replaces records with exactly one record per date, in the order of dates. The input must be
// sorted by (report, date) for the searches; with no dates it returns 1 and leaves records alone.
template <typename R>
int fillByDate(const std::vector<int32_t>& dates, std::vector<R>& records, int32_t fill, bool strict) {
    if (dates.empty()) return 1;
    // Mode 1 fills gaps with 0, the other modes with NaN.
    const double blank = fill == 1 ? 0.0 : kNaN;
    std::vector<R> filled;
    filled.reserve(dates.size());
    if (records.empty()) {
        for (int32_t date : dates) {
            filled.push_back(newRecord<R>(date, 0));
            setBlank(filled.back(), blank);
        }
    } else {
        // Points into records, so records must stay unchanged until the loop is done; the result
        // is therefore built in filled and moved in afterwards.
        const R* templ = &records.back();
        // The first record decides for the whole list whether it is a plain series (report 0) or
        // keyed by report period.
        const bool series = records.front().report == 0;
        for (int32_t date : dates) {
            filled.push_back(series ? seriesRecord(records, templ, date, fill, blank)
                                    : reportRecord(records, templ, date, fill, strict, blank));
        }
    }
    records = std::move(filled);
    return 0;
}

// Dates are decimal yyyymmdd: 20240415 splits into 2024 and 415.
int32_t yearOf(int32_t date) { return date / 10000; }
int32_t monthDayOf(int32_t date) { return date % 10000; }

}  // namespace

void FactorTool::filter_by_date(const std::vector<int32_t>& dates, std::vector<ValueField>& values) {
    filterByDate(dates, values);
}
void FactorTool::filter_by_date(const std::vector<int32_t>& dates, std::vector<TableCell>& cells) {
    filterByDate(dates, cells);
}

int FactorTool::align_by_date(const std::vector<int32_t>& dates, std::vector<ValueField>& values) {
    return alignByDate(dates, values);
}
int FactorTool::align_by_date(const std::vector<int32_t>& dates, std::vector<TableCell>& cells) {
    // No dates is a success for cells and leaves them as they are, whereas a non-empty value list
    // would get 1.
    if (dates.empty()) return 0;
    return alignByDate(dates, cells);
}

int FactorTool::fill_by_date(const std::vector<int32_t>& dates, std::vector<ValueField>& values, int32_t fill,
                             bool strict) {
    return fillByDate(dates, values, fill, strict);
}
int FactorTool::fill_by_date(const std::vector<int32_t>& dates, std::vector<TableCell>& cells, int32_t fill,
                             bool strict) {
    return fillByDate(dates, cells, fill, strict);
}

// The limits are inclusive month-days: 20240331 gives 20230930, 20240401 gives 20231231, 20240831
// gives 20240630 and 20241101 gives 20240930.
int32_t FactorTool::published_report_period(int32_t date) {
    const int32_t y = yearOf(date);
    const int32_t md = monthDayOf(date);
    if (md < 401) return (y - 1) * 10000 + 930;
    if (md <= 430) return (y - 1) * 10000 + 1231;
    if (md <= 830) return y * 10000 + 331;
    if (md <= 1031) return y * 10000 + 630;
    return y * 10000 + 930;
}

// 700 and 1000 are no real days but cut between months: 20240630 still gives 20240331, and
// 20240701 gives 20240630.
int32_t FactorTool::latest_report_period(int32_t date) {
    const int32_t y = yearOf(date);
    const int32_t md = monthDayOf(date);
    if (md <= 430) return (y - 1) * 10000 + 1231;
    if (md <= 700) return y * 10000 + 331;
    if (md <= 1000) return y * 10000 + 630;
    return y * 10000 + 930;
}

// Months map to quarters 0 to 3 by integer division: for 20240515, (5 - 1) / 3 is 1, giving
// 20240331. A quarter's own last day still gives the previous quarter's end.
int32_t FactorTool::prev_quarter_end(int32_t date) {
    const int32_t y = yearOf(date);
    switch ((monthDayOf(date) / 100 - 1) / 3) {
        case 0: return (y - 1) * 10000 + 1231;
        case 1: return y * 10000 + 331;
        case 2: return y * 10000 + 630;
        default: return y * 10000 + 930;
    }
}

void FactorTool::values_to_frame(const std::unordered_map<std::string, std::vector<ValueField>>& values,
                                 TableField& frame) {
    if (values.empty()) return;
    const auto& first = values.begin()->second;
    // Whichever entry the map yields first sets the row count, and longer lists are cut to it.
    // Rows are matched by position and not by date, so the lists should be aligned beforehand.
    const size_t rows = first.size();
    std::vector<FactorColumn> columns{FactorColumn{0, TableColumn::kInteger, "trade_date"}};
    for (const auto& [key, list] : values) {
        if (!list.empty()) columns.push_back(FactorColumn{0, TableColumn::kDouble, key});
    }
    // A shorter entry fails before anything is built, as a pass would on meeting its end.
    for (const auto& [key, list] : values) {
        if (!list.empty() && list.size() < rows) throw std::out_of_range("invalid vector<T> subscript");
    }
    TableField built(columns, rows);
    std::vector<int32_t> dates;
    std::vector<double> numbers;
    dates.reserve(rows);
    numbers.reserve(rows);
    bool anyColumn = false;
    for (const auto& [key, list] : values) {
        if (list.empty()) continue;
        anyColumn = true;
        numbers.clear();
        for (size_t i = 0; i < rows; ++i) numbers.push_back(list[i].value);
        built.add_double_values(key, numbers);
    }
    // The dates are those of the first entry, one per row that some column filled.
    if (anyColumn) {
        for (size_t i = 0; i < rows; ++i) dates.push_back(first[i].date);
        built.add_int_values("trade_date", dates);
    }
    built.set_index_name("trade_date");
    // The caller's frame is replaced only at the end, so an exception on the way leaves it as it
    // was.
    frame = std::move(built);
}

void FactorTool::rows_to_frame(const std::unordered_map<std::string, std::vector<TableCell>>& cells,
                               TableField& frame) {
    if (cells.empty()) return;
    const auto& first = cells.begin()->second;
    const size_t count = first.size();
    std::vector<FactorColumn> columns{FactorColumn{0, TableColumn::kInteger, "trade_date"},
                                      FactorColumn{0, TableColumn::kString, "symbol"}};
    if (!first.empty()) {
        // The declared columns come from the last cell of the first list alone.
        for (const auto& [name, column] : first.back().columns) columns.push_back(FactorColumn{0, column.kind, name});
    }
    TableField built(columns, count);
    for (size_t i = 0; i < count; ++i) {
        for (const auto& [symbol, list] : cells) {
            if (list.empty()) continue;
            // A non-empty list shorter than the first makes at() throw, before frame is touched.
            const TableCell& cell = list.at(i);
            if (cell.columns.empty()) continue;
            for (const auto& [name, column] : cell.columns) built.add_column(name, column);
            // The date and symbol are repeated once per entry of the cell's first column, three
            // times for a column of three, so that they keep step with the data. This needs all
            // columns of a cell to be equally long.
            const size_t rows = cell.columns.begin()->second.size();
            built.add_int_values("trade_date", std::vector<int32_t>(rows, cell.date));
            built.add_string_values("symbol", std::vector<std::string>(rows, symbol));
        }
    }
    built.set_index_name("trade_date");
    frame = std::move(built);
}

}  // namespace Tavrin
