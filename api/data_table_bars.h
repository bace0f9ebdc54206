#pragma once

// What the bar data does with frames: fill tables for short columns, padding of per-field
// frames, and rows built from bars. Not exported.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tavrin/data_table.h"

namespace algo {
struct KBar;
}

namespace Tavrin {

// Fill modes: the value a short column is extended with.
constexpr int32_t kFillZero = 1;         // 0.0
constexpr int32_t kFillLast = 2;         // the column's last double, NaN when it has none
constexpr int32_t kFillNaN = 3;          // quiet NaN
constexpr int32_t kFillCallerValue = 4;  // the value the caller passes

// The twelve price and volume fields of a bar: member of algo::KBar, column name, fill mode
// when pre-filling.
#define TAVRIN_BAR_VALUE_FIELDS(X)                \
    X(high, "high", kFillCallerValue)             \
    X(low, "low", kFillCallerValue)               \
    X(open, "open", kFillCallerValue)             \
    X(close, "close", kFillLast)                  \
    X(preClose, "pre_close", kFillLast)           \
    X(settle, "settle", kFillLast)                \
    X(preSettle, "pre_settle", kFillLast)         \
    X(volume, "volume", kFillZero)                \
    X(turnover, "turnover", kFillZero)            \
    X(totalVolume, "total_volume", kFillZero)     \
    X(totalTurnover, "total_turnover", kFillZero) \
    X(position, "position", kFillZero)

// Bar field name to fill mode, with and without pre-filling; built before main, read only.
extern const std::map<std::string, int32_t> PRE_FILL_MODES;
extern const std::map<std::string, int32_t> NO_PRE_FILL_MODES;

// Extends the column `column` of every frame (each a DataTableField) to `rows` values by the
// fill mode of the frame's field. Every mode is resolved first, so a failure changes nothing.
void pad_column_in_frames(uint64_t rows, const std::string& column,
                          const std::map<std::string, std::shared_ptr<FactorDataFrame>>& frames,
                          double fill_value, bool pre_fill);

// "time_stop" and "trade_date" of every entry, in time-stop order.
void add_time_stop_rows(const std::map<int64_t, int32_t>& time_stops,
                        const std::shared_ptr<DataTableField>& frame);
// One row of a per-symbol frame: "symbol", "trade_date", "time_stop", the twelve value fields,
// "suspend".
void append_bar_row(const algo::KBar& bar, const std::shared_ptr<DataTableField>& frame);
// The bar's value of each frame's field, under the bar's symbol; other fields are passed over.
void append_bar_by_field(const algo::KBar& bar,
                         const std::map<std::string, std::shared_ptr<FactorDataFrame>>& frames);

}  // namespace Tavrin
