/*
 * Writes bars into frames in two layouts: one frame per symbol with a column per field, or one
 * frame per field with a column per symbol. Both read the value fields through a single table of
 * names and member pointers, generated from TAVRIN_BAR_VALUE_FIELDS, so a field added to that
 * macro reaches both.
 */
#include <array>
#include <string_view>

#include "api/data_table_bars.h"
#include "protocol/bar.h"

namespace Tavrin {
namespace {

struct BarValueField {
    std::string_view name;
    double algo::KBar::*member;
};

// The mode is unused here, and the trailing comma separates the entries; std::array deduces its
// size from them.
#define TAVRIN_BAR_VALUE_ENTRY(member, name, mode) BarValueField{name, &algo::KBar::member},
constexpr std::array kBarValueFields = {TAVRIN_BAR_VALUE_FIELDS(TAVRIN_BAR_VALUE_ENTRY)};
#undef TAVRIN_BAR_VALUE_ENTRY

const BarValueField* find_bar_value_field(std::string_view name) {
    for (const BarValueField& field : kBarValueFields) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

}  // namespace

void add_time_stop_rows(const std::map<int64_t, int32_t>& time_stops,
                        const std::shared_ptr<DataTableField>& frame) {
    if (time_stops.empty()) return;
    // The first row creates missing columns; the rest go straight into the two vectors.
    auto entry = time_stops.begin();
    frame->add_int64_value("time_stop", entry->first);
    frame->add_int_value("trade_date", entry->second);
    // Taken only after the two adds above, because this lookup throws for a column that does not
    // exist yet.
    std::vector<int64_t>& stops = frame->mutable_int_column("time_stop");
    std::vector<int64_t>& dates = frame->mutable_int_column("trade_date");
    for (++entry; entry != time_stops.end(); ++entry) {
        stops.push_back(entry->first);
        dates.push_back(entry->second);
    }
}

void append_bar_row(const algo::KBar& bar, const std::shared_ptr<DataTableField>& frame) {
    frame->add_string_value("symbol", bar.symbol);
    frame->add_int_value("trade_date", bar.tradeDate);
    frame->add_int64_value("time_stop", bar.timeStop);
    for (const BarValueField& field : kBarValueFields) {
        frame->add_double_value(std::string(field.name), bar.*field.member);
    }
    frame->add_int_value("suspend", bar.isSuspended);
}

void append_bar_by_field(const algo::KBar& bar,
                         const std::map<std::string, std::shared_ptr<FactorDataFrame>>& frames) {
    for (const auto& [name, frame] : frames) {
        const BarValueField* field = find_bar_value_field(name);
        if (field == nullptr) continue;
        // Casting to a reference throws std::bad_cast if the frame is not a DataTableField. The
        // column is created on the symbol's first bar.
        dynamic_cast<DataTableField&>(*frame).add_double_value(bar.symbol, bar.*field->member);
    }
}

}  // namespace Tavrin
