#pragma once
// What the two bar providers share: the provider interface KBarAdapter, the columns of a
// one-symbol bar frame, the fill tables, the bar kind of a span and the time stops of a range.
//
// Calendar, reference data and ex-rights adjustment come from the data module through
// BarDataHost, so the providers can be built and tested without the whole start-up.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/data_table_bars.h"
#include "data/refdata/market_session_tool.h"
#include "protocol/bar.h"
#include "store/table_helper.h"
#include "tavrin/data_api.h"
#include "tavrin/data_table.h"
#include "tavrin/value_types.h"

namespace Tavrin {

// Time stop of a bar (ms, its end) -> its trade date, ascending.
using TimeStopMap = std::map<int64_t, int32_t>;

// One bar slot of a trade date.
struct BarTimeSlot {
    int32_t trade_date = 0;
    int64_t time_stop = 0;
};

// The data module's services the bar providers use; named as the data module's inner API names
// them so start-up can hand its own object over (or wrap the three tools, see ToolBarDataHost).
class BarDataHost {
  public:
    virtual ~BarDataHost() = default;
    virtual RefData get_ref_data(const std::string& symbol) = 0;
    // Trade dates of a market from start to end, both included, oldest first.
    virtual std::vector<int32_t> get_trade_dates(int32_t start, int32_t end, const std::string& market) = 0;
    // The latest trade date before `date`, 0 when the calendar has none.
    virtual int32_t get_prev_trade_date(int32_t date, const std::string& market) = 0;
    virtual int32_t get_trade_date_by_market(int64_t ms, const std::string& market) = 0;
    virtual std::vector<BarTimeSlot> get_bar_time_slots(int32_t start, int32_t end, const RefData& ref,
                                                        int32_t spanSeconds) = 0;
    // The slots' time stops as a map, the first slot of a repeated stop kept. Hosts over the
    // calendar tool answer from its memo; this one builds the map on every call.
    virtual std::shared_ptr<const BarTimeStops> get_bar_time_stops(int32_t start, int32_t end, const RefData& ref,
                                                                   int32_t spanSeconds);
    // Ex-rights adjustment of a one-symbol bar frame and of frames keyed by field (mode 0: none).
    virtual void adjust_frame_by_ex_factor(const std::shared_ptr<FactorDataFrame>& frame, int32_t mode) = 0;
    virtual void adjust_bars_by_ex_factor(const FrameMap& frames, int32_t mode) = 0;
    // What the download side asks: the symbols listed on a market on a date (a host without the
    // listing has none), and whether a date is a trade date of a market.
    virtual std::vector<std::string> get_market_symbols(const std::string& /*market*/, int32_t /*date*/) { return {}; }
    virtual bool is_trade_date(int32_t date, const std::string& market) {
        return !get_trade_dates(date, date, market).empty();
    }
    // Whether the calendar knows a market a table names: a trade market it holds days of, or a
    // market whose instruments trade on one. A host without a calendar knows none.
    virtual bool knows_market(const std::string& /*market*/) { return false; }
};

// The bar provider interface; slot order is fixed.
class KBarAdapter {
  public:
    virtual ~KBarAdapter() = default;
    virtual FrameMap get_bars(int start_date, int end_date, const std::vector<RefData>& refs, int span,
                              const BarOptions& options) = 0;
    virtual FrameMap get_bars(int start_date, int end_date, const RefData& ref, int span,
                              const BarOptions& options) = 0;
    virtual FrameMap get_bars_by_count(int64_t end_time_ms, int count, const std::vector<RefData>& refs,
                                       int span, const BarOptions& options) = 0;
    virtual FrameMap get_bars_by_count(int64_t end_time_ms, int count, const RefData& ref, int span,
                                       const BarOptions& options) = 0;
    virtual int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBar& bar) = 0;
    virtual int save_data(std::string table, uint32_t barKind, uint32_t spanCount,
                          const algo::KBarGroup& group) = 0;
    virtual std::shared_ptr<tsb::TableHelper> get_kbar_helper(const std::string& symbol, int span) = 0;
};

// The twelve bar value fields in their listed order.
extern const std::vector<std::string> BAR_VALUE_FIELDS;
// The 16 columns of a one-symbol bar frame.
extern const std::vector<ColumnDesc> BAR_FRAME_COLUMNS;
// Field -> fill mode with and without pre-filling.
inline const std::map<std::string, int32_t>& BAR_FILL_MODE_PRE_FILL = PRE_FILL_MODES;
inline const std::map<std::string, int32_t>& BAR_FILL_MODE_NO_FILL = NO_PRE_FILL_MODES;

bool is_bar_value_field(const std::string& name);
// std::logic_error "[ENO_PARAM_UNVALID]..." for a field outside the twelve; an empty list means
// all twelve.
std::vector<std::string> requested_bar_fields(const BarOptions& options);

struct BarKind {
    int32_t barType = 0;
    int32_t interval = 0;
    int32_t barsPerDay = 0;
};
// WexException "unsupport kbar timespan type!!!" (21) for a span outside the table.
BarKind timespan_to_bar_kind(int span);
// std::logic_error "unsupported time span type!!!" for a span outside the table.
int32_t bars_per_day(int span);

// The time stops of every bar of the instrument's trade dates in the range.
TimeStopMap get_timestops(BarDataHost& host, int start_date, int end_date, int span, const RefData& ref);

// One frame per field for a list read: "time_stop", "trade_date", then one double column per
// symbol in request order, with room for and the rows of every time stop.
FrameMap make_field_frames(const TimeStopMap& stops, const std::vector<RefData>& refs,
                           const std::vector<std::string>& fields);
FrameMap make_field_frames(const BarTimeStops& stops, const std::vector<RefData>& refs,
                           const std::vector<std::string>& fields);
// "time_stop" and "trade_date" of every time stop, copied from the flat columns.
void add_time_stop_columns(const BarTimeStops& stops, DataTableField& frame);

// The host over the data module's tools.
class MarketSessionTool;
class ExFactorTool;
class RefDataTool;
class ToolBarDataHost : public BarDataHost {
  public:
    ToolBarDataHost(std::shared_ptr<const RefDataTool> refs, std::shared_ptr<const MarketSessionTool> sessions,
                    std::shared_ptr<const ExFactorTool> exFactors);
    RefData get_ref_data(const std::string& symbol) override;
    std::vector<int32_t> get_trade_dates(int32_t start, int32_t end, const std::string& market) override;
    int32_t get_prev_trade_date(int32_t date, const std::string& market) override;
    int32_t get_trade_date_by_market(int64_t ms, const std::string& market) override;
    std::vector<BarTimeSlot> get_bar_time_slots(int32_t start, int32_t end, const RefData& ref,
                                                int32_t spanSeconds) override;
    std::shared_ptr<const BarTimeStops> get_bar_time_stops(int32_t start, int32_t end, const RefData& ref,
                                                           int32_t spanSeconds) override;
    void adjust_frame_by_ex_factor(const std::shared_ptr<FactorDataFrame>& frame, int32_t mode) override;
    void adjust_bars_by_ex_factor(const FrameMap& frames, int32_t mode) override;
    bool knows_market(const std::string& market) override;

  private:
    std::shared_ptr<const RefDataTool> refs_;
    std::shared_ptr<const MarketSessionTool> sessions_;
    std::shared_ptr<const ExFactorTool> exFactors_;
};

}  // namespace Tavrin
