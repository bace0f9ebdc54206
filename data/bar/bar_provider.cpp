/*
 * Supplies what the bar providers share: the table of spans, the check of requested fields, the
 * frames a read fills, and the calendar and reference data behind BarDataHost. A range read first
 * asks the host for its time stops, then make_field_frames lays them out as rows and leaves the
 * symbol columns for the reader to fill. ToolBarDataHost answers through three tools held by
 * shared pointer and has no other state. Time stops are expected in ascending order, because rows
 * and key ranges are built on it.
 */
#include "data/bar/bar_provider.h"

#include <algorithm>
#include <stdexcept>

#include "common/eno_codes.h"
#include "data/refdata/ex_factor_tool.h"
#include "data/refdata/market_session_tool.h"
#include "data/refdata/ref_data_tool.h"
#include "data/refdata/wex_exception.h"

namespace Tavrin {

// The field list macro expands this once per field, so the names here and the columns below come
// from one list and keep the same order.
#define TAVRIN_BAR_FIELD_NAME(member, name, mode) name,
const std::vector<std::string> BAR_VALUE_FIELDS = {TAVRIN_BAR_VALUE_FIELDS(TAVRIN_BAR_FIELD_NAME)};
#undef TAVRIN_BAR_FIELD_NAME

// The expansion ends in a comma, which is why none stands between the field list and "suspend"
// below.
#define TAVRIN_BAR_FIELD_COLUMN(member, name, mode) ColumnDesc(name, TableColumn::kDouble, 0),
const std::vector<ColumnDesc> BAR_FRAME_COLUMNS = {
    ColumnDesc("symbol", TableColumn::kString, 0), ColumnDesc("trade_date", TableColumn::kInteger, 0),
    ColumnDesc("time_stop", TableColumn::kTimestamp, 0), TAVRIN_BAR_VALUE_FIELDS(TAVRIN_BAR_FIELD_COLUMN)
    ColumnDesc("suspend", TableColumn::kInteger, 0)};
#undef TAVRIN_BAR_FIELD_COLUMN

// The keys of the pre-fill table serve as the field list, so a name is accepted exactly when it
// has a fill mode there.
bool is_bar_value_field(const std::string& name) { return PRE_FILL_MODES.count(name) > 0; }

// The caller's order is kept, and the first unknown name ends the request with an exception.
std::vector<std::string> requested_bar_fields(const BarOptions& options) {
    if (options.fields.empty()) return BAR_VALUE_FIELDS;
    for (const std::string& field : options.fields) {
        if (!is_bar_value_field(field)) throwEno(14, "field[" + field + "] is not a bar field");
    }
    return options.fields;
}

namespace {

struct BarKindRow {
    int span;
    BarKind kind;
};
// The third number of a kind is barsPerDay. The intraday counts follow from 340 one-minute bars,
// rounded up: 340 / 15 = 22.67 gives 23, and 340 / 60 = 5.67 gives 6.
constexpr BarKindRow kBarKinds[] = {
    {60, {2, 1, 340}},   {300, {2, 5, 68}},   {900, {2, 15, 23}},   {1800, {2, 30, 12}},
    {3600, {2, 60, 6}},  {86400, {0, 1, 1}},  {-1, {4, 0, 0}},
};

// The pointer leads into the constant table, so it stays valid. A null result lets the two callers
// below raise their own exception types.
const BarKind* findBarKind(int span) {
    for (const BarKindRow& row : kBarKinds) {
        if (row.span == span) return &row.kind;
    }
    return nullptr;
}

}  // namespace

// Unlike bars_per_day, this accepts the -1 row and returns {4, 0, 0} for it.
BarKind timespan_to_bar_kind(int span) {
    const BarKind* kind = findBarKind(span);
    if (kind == nullptr) throw WexException("unsupport kbar timespan type!!!", 21);
    return *kind;
}

// The test for a positive span keeps the -1 row out, which would otherwise answer with 0 bars per
// day.
int32_t bars_per_day(int span) {
    const BarKind* kind = span > 0 ? findBarKind(span) : nullptr;
    if (kind == nullptr) throw std::logic_error("unsupported time span type!!!");
    return kind->barsPerDay;
}

// Inserting at the end hint is cheap while stops ascend; a stop out of order would still land
// correctly, just more slowly. emplace_hint does not overwrite, so a repeated stop keeps its first
// trade date.
std::shared_ptr<const BarTimeStops> BarDataHost::get_bar_time_stops(int32_t start, int32_t end, const RefData& ref,
                                                                    int32_t spanSeconds) {
    TimeStopMap stops;
    for (const BarTimeSlot& slot : get_bar_time_slots(start, end, ref, spanSeconds)) {
        stops.emplace_hint(stops.end(), slot.time_stop, slot.trade_date);  // slots come in time order
    }
    return BarTimeStops::make(std::move(stops));
}

// Returns a copy of the map, because the object behind the pointer is const and may be shared with
// other readers.
TimeStopMap get_timestops(BarDataHost& host, int start_date, int end_date, int span, const RefData& ref) {
    return host.get_bar_time_stops(start_date, end_date, ref, span)->byStop;
}

FrameMap make_field_frames(const TimeStopMap& stops, const std::vector<RefData>& refs,
                           const std::vector<std::string>& fields) {
    return make_field_frames(*BarTimeStops::make(stops), refs, fields);
}

// The column list is the same for the whole request, so it is built once, while each field gets a
// frame object of its own.
FrameMap make_field_frames(const BarTimeStops& stops, const std::vector<RefData>& refs,
                           const std::vector<std::string>& fields) {
    std::vector<ColumnDesc> columns{ColumnDesc("time_stop", TableColumn::kTimestamp, 0),
                                    ColumnDesc("trade_date", TableColumn::kInteger, 0)};
    for (const RefData& ref : refs) columns.emplace_back(ref.symbol, TableColumn::kDouble, 0);
    FrameMap frames;
    for (const std::string& field : fields) {
        auto frame = std::make_shared<DataTableField>(columns, stops.size());
        add_time_stop_columns(stops, *frame);
        frames[field] = frame;
    }
    return frames;
}

// Both vectors run in parallel: entry i of one belongs to entry i of the other.
void add_time_stop_columns(const BarTimeStops& stops, DataTableField& frame) {
    if (stops.empty()) return;
    frame.add_int64_values("time_stop", stops.stops);
    frame.add_int64_values("trade_date", stops.dates);
}

// exFactors may be null, which turns both adjustments into no-ops. The other two tools are used
// without a check and must be set.
ToolBarDataHost::ToolBarDataHost(std::shared_ptr<const RefDataTool> refs,
                                 std::shared_ptr<const MarketSessionTool> sessions,
                                 std::shared_ptr<const ExFactorTool> exFactors)
    : refs_(std::move(refs)), sessions_(std::move(sessions)), exFactors_(std::move(exFactors)) {}

RefData ToolBarDataHost::get_ref_data(const std::string& symbol) { return refs_->get_ref_data(symbol); }

std::vector<int32_t> ToolBarDataHost::get_trade_dates(int32_t start, int32_t end, const std::string& market) {
    return sessions_->get_trade_dates(start, end, market, TradePeriod{"D", 1});
}

// The second step covers a market that the calendar does not hold itself but whose listed
// instruments trade on one it does. An empty listing gives false.
bool ToolBarDataHost::knows_market(const std::string& market) {
    if (sessions_->knowsMarket(market)) return true;
    const std::vector<RefData>& listed = refs_->get_ref_data_by_market(market);
    return std::any_of(listed.begin(), listed.end(),
                       [this](const RefData& ref) { return sessions_->knowsMarket(ref.trade_market); });
}

int32_t ToolBarDataHost::get_prev_trade_date(int32_t date, const std::string& market) {
    return sessions_->get_prev_trade_date(date, market, false);
}

int32_t ToolBarDataHost::get_trade_date_by_market(int64_t ms, const std::string& market) {
    return sessions_->get_trade_date_by_market(ms, market);
}

// Slots keep the order in which the tool reports them. The count read walks this vector backwards
// to find the latest bars, so it must be ascending.
std::vector<BarTimeSlot> ToolBarDataHost::get_bar_time_slots(int32_t start, int32_t end, const RefData& ref,
                                                             int32_t spanSeconds) {
    std::vector<BarTimeSlot> slots;
    sessions_->get_bar_time_slots(start, end, ref, spanSeconds, [&](int32_t day, const algo::TimeSlot& slot) {
        slots.push_back({day, slot.timeStop});
    });
    return slots;
}

std::shared_ptr<const BarTimeStops> ToolBarDataHost::get_bar_time_stops(int32_t start, int32_t end,
                                                                        const RefData& ref, int32_t spanSeconds) {
    return sessions_->get_bar_time_stops(start, end, ref, spanSeconds);
}

void ToolBarDataHost::adjust_frame_by_ex_factor(const std::shared_ptr<FactorDataFrame>& frame, int32_t mode) {
    if (exFactors_) exFactors_->adjust_frame(frame, mode);
}

// An empty map is held back here, so the tool is handed at least one frame.
void ToolBarDataHost::adjust_bars_by_ex_factor(const FrameMap& frames, int32_t mode) {
    if (exFactors_ && !frames.empty()) exFactors_->adjust_field_frames(frames, mode);
}

}  // namespace Tavrin
