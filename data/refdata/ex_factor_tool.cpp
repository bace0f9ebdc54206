/*
 * Scales price columns of bar frames in place by cumulative ex-rights factors. The constructor
 * turns raw records into one date-ordered factor map per symbol, and adjust_series walks a run of
 * trade dates against that map, handing each row index and the running factor to a callback. The
 * two frame methods differ in layout: adjust_frame takes one symbol with a column per price,
 * adjust_field_frames one frame per price with a column per symbol. Both gather their columns
 * first and then supply the callback that multiplies.
 */
#include "data/refdata/ex_factor_tool.h"

#include <cmath>
#include <stdexcept>

#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/data_table.h"
#include "tavrin/time_util.h"

namespace Tavrin {
namespace {

constexpr int32_t kPre = 1;
constexpr int32_t kPost = 2;
const char* const kBarPriceColumns[] = {"high", "low", "open", "close", "settle"};

// A null frame fails here too, because dynamic_cast of a null pointer gives null.
DataTableField& asTable(FactorDataFrame* frame) {
    auto* table = dynamic_cast<DataTableField*>(frame);
    if (!table) throw std::runtime_error("the DataFactorPtr cast is null");
    return *table;
}

// Adjustment walks the dates in order; a decreasing pair would scale the wrong rows.
void requireAscending(const std::vector<int64_t>& dates) {
    for (size_t i = 1; i < dates.size(); ++i)
        if (dates[i] < dates[i - 1]) throw std::invalid_argument("trade_date not ascending");
}

// A longer column is accepted and its surplus rows stay unscaled; a shorter one would be written
// past its end by the row callback.
void requireLength(const std::vector<double>& column, size_t rows, const std::string& name) {
    if (column.size() < rows) throw std::out_of_range("column shorter than trade_date:" + name);
}

}  // namespace

ExFactorTool::ExFactorTool(const algo::DataBase& data)
    : priceFields{"high", "low", "close", "open", "settle"}, prePriceFields{"pre_close", "pre_settle"} {
    size_t dropped = 0;
    for (const algo::ExFactor& record : data.exFactors) {
        // adjust_series divides by these factors in pre mode and multiplies by them in post mode,
        // so one 0 or NaN would spoil every row it reaches.
        if (!std::isfinite(record.exFactor) || record.exFactor <= 0) {
            ++dropped;
            continue;
        }
        const int32_t date = kiv::RZ_Util::fromString<int>(TimeUtil::get_date_from_ms(record.exDate));
        // Dates are YYYYMMDD integers, directly comparable with trade_date. A second record for
        // the same symbol and date replaces the first.
        exFactorsBySymbol[record.symbol][date] = record.exFactor;
    }
    if (dropped > 0)
        KIV_CLOG("logic", error) << "ExFactorTool dropped ex-rights factors that are not positive|count=" << dropped << std::endl;
}

void ExFactorTool::adjust_series(const std::vector<int64_t>& tradeDates, const std::string& symbol, int32_t mode,
                                 const RowCallback& callback) const {
    // Equal first and last dates leave no room for an ex-date between rows. On each early return
    // the callback is not called, so prices stay as they are.
    if (tradeDates.empty() || mode == 0 || tradeDates.front() == tradeDates.back()) return;
    const auto found = exFactorsBySymbol.find(symbol);
    if (found == exFactorsBySymbol.end() || found->second.empty()) return;
    if (mode != kPre && mode != kPost) return;
    const std::map<int32_t, double>& factors = found->second;
    CheckValid state;
    state.valid = true;
    state.first = factors.begin();
    state.end = factors.end();
    if (mode == kPre) {
        const auto last = static_cast<int32_t>(tradeDates.back());
        // Ex-dates after the last row are skipped, so that row keeps factor 1. With dates
        // 20240102, 20240103 and 20240104 and factor 2 on 20240103, the rows get 0.5, 1 and 1: the
        // ex-date row itself is not divided.
        auto start = factors.upper_bound(last);
        if (start == factors.begin()) return;  // every ex-date lies after the range
        state.current = std::prev(start);
        for (size_t i = tradeDates.size(); i-- > 0;) {
            // Several ex-dates may lie between two neighbouring rows, hence a loop; done ends it
            // before current would step in front of the map's first entry.
            while (!state.done && state.current->first > tradeDates[i]) {
                state.previousFactor = state.factor;
                state.factor /= state.current->second;
                if (state.current == state.first)
                    state.done = true;
                else
                    --state.current;
            }
            callback(i, state);
        }
        return;
    }
    const auto first = static_cast<int32_t>(tradeDates.front());
    // Ex-dates before the first row are skipped, so factors build up from the start of the range.
    // The same three dates with factor 2 on 20240103 give 1, 2 and 2.
    state.current = factors.lower_bound(first);
    if (state.current == factors.end()) return;  // every ex-date lies before the range
    for (size_t i = 0; i < tradeDates.size(); ++i) {
        while (!state.done && state.current->first <= tradeDates[i]) {
            state.previousFactor = state.factor;
            state.factor *= state.current->second;
            if (++state.current == state.end) state.done = true;
        }
        callback(i, state);
    }
}

void ExFactorTool::adjust_frame(const std::shared_ptr<FactorDataFrame>& frame, int32_t mode) const {
    if (!frame || mode == 0 || frame->get_int_column("trade_date").empty()) return;
    DataTableField& table = asTable(frame.get());
    const std::vector<int64_t>& dates = table.mutable_int_column("trade_date");
    const std::vector<std::string>& symbols = table.mutable_string_column("symbol");
    std::vector<std::vector<double>*> prices;
    for (const char* name : kBarPriceColumns) {
        prices.push_back(&table.mutable_double_column(name));
        requireLength(*prices.back(), dates.size(), name);
    }
    if (symbols.empty()) throw std::out_of_range("column shorter than trade_date:symbol");
    for (const std::string& symbol : symbols)
        if (symbol != symbols.front()) throw std::invalid_argument("bar frame holds more than one symbol");
    requireAscending(dates);
    adjust_series(dates, symbols.front(), mode, [&prices](size_t row, CheckValid& state) {
        for (std::vector<double>* column : prices) (*column)[row] *= state.factor;
    });
}

void ExFactorTool::adjust_field_frames(const FrameMap& frames, int32_t mode) const {
    if (frames.empty() || mode == 0) return;
    std::vector<DataTableField*> priceFrames;
    std::vector<DataTableField*> prePriceFrames;
    for (const auto& [field, frame] : frames) {
        if (priceFields.count(field))
            priceFrames.push_back(&asTable(frame.get()));
        else if (prePriceFields.count(field))
            prePriceFrames.push_back(&asTable(frame.get()));
    }
    if (priceFrames.empty() && prePriceFrames.empty()) return;
    // Row dates come from the first frame in field-name order, whatever field that is. The other
    // frames are matched to it by row index alone, so they need the same rows in the same order.
    DataTableField& reference = asTable(frames.begin()->second.get());
    const std::vector<int64_t>& dates = reference.get_int_column("trade_date");
    requireAscending(dates);
    struct SymbolColumns {
        std::string symbol;
        std::vector<std::vector<double>*> prices;
        std::vector<std::vector<double>*> prePrices;
    };
    std::vector<SymbolColumns> work;
    std::unordered_set<std::string> seen;  // a repeated column name is listed twice but is one column
    for (const std::string& symbol : reference.get_columns()) {
        if (symbol == "trade_date" || symbol == "time_stop" || !seen.insert(symbol).second) continue;
        SymbolColumns columns{symbol, {}, {}};
        for (DataTableField* frame : priceFrames) {
            columns.prices.push_back(&frame->mutable_double_column(symbol));
            requireLength(*columns.prices.back(), dates.size(), symbol);
        }
        for (DataTableField* frame : prePriceFrames) {
            columns.prePrices.push_back(&frame->mutable_double_column(symbol));
            requireLength(*columns.prePrices.back(), dates.size(), symbol);
        }
        work.push_back(std::move(columns));
    }
    for (SymbolColumns& columns : work) {
        adjust_series(dates, columns.symbol, mode, [&columns](size_t row, CheckValid& state) {
            for (std::vector<double>* column : columns.prices) (*column)[row] *= state.factor;
            for (std::vector<double>* column : columns.prePrices) (*column)[row] *= state.previousFactor;
        });
    }
}

}  // namespace Tavrin
