/*
 * Forwards the bar module's queries to the data module, which is reached by locking a weak pointer
 * on each call. Calendar, time-slot, instrument and adjustment calls go through tools(), which
 * throws once the owner is gone. The market-symbol, trade-date and known-market queries lock the
 * pointer themselves and answer empty or false instead.
 */
#include "data/startup/bar_host.h"

#include "common/eno_codes.h"
#include "data/startup/basic_proxy.h"
#include "data/refdata/wex_exception.h"

namespace Tavrin {

ToolBarDataHost DataModuleBarHost::tools() const {
    // The local shared_ptr keeps the data module alive while barTools() runs. The result is
    // returned by value, so it does not depend on this lock afterwards.
    const std::shared_ptr<BasicProxy> owner = owner_.lock();
    if (!owner) throw WexException("data module released", ENO_DATA_RD_EXCEPTION);
    return owner->barTools();
}

RefData DataModuleBarHost::get_ref_data(const std::string& symbol) { return tools().get_ref_data(symbol); }

std::vector<int32_t> DataModuleBarHost::get_trade_dates(int32_t start, int32_t end, const std::string& market) {
    return tools().get_trade_dates(start, end, market);
}

int32_t DataModuleBarHost::get_prev_trade_date(int32_t date, const std::string& market) {
    return tools().get_prev_trade_date(date, market);
}

int32_t DataModuleBarHost::get_trade_date_by_market(int64_t ms, const std::string& market) {
    return tools().get_trade_date_by_market(ms, market);
}

std::vector<BarTimeSlot> DataModuleBarHost::get_bar_time_slots(int32_t start, int32_t end, const RefData& ref,
                                                               int32_t spanSeconds) {
    return tools().get_bar_time_slots(start, end, ref, spanSeconds);
}

std::shared_ptr<const BarTimeStops> DataModuleBarHost::get_bar_time_stops(int32_t start,
                                                                          int32_t end,
                                                                          const RefData& ref,
                                                                          int32_t spanSeconds) {
    return tools().get_bar_time_stops(start, end, ref, spanSeconds);
}

void DataModuleBarHost::adjust_frame_by_ex_factor(const std::shared_ptr<FactorDataFrame>& frame, int32_t mode) {
    tools().adjust_frame_by_ex_factor(frame, mode);
}

void DataModuleBarHost::adjust_bars_by_ex_factor(const FrameMap& frames, int32_t mode) {
    tools().adjust_bars_by_ex_factor(frames, mode);
}

std::vector<std::string> DataModuleBarHost::get_market_symbols(const std::string& market, int32_t date) {
    const std::shared_ptr<BasicProxy> owner = owner_.lock();
    // A date of 0 asks for the market's symbols without the listing filter.
    return owner ? owner->get_market_symbols(market, date) : std::vector<std::string>();
}

bool DataModuleBarHost::is_trade_date(int32_t date, const std::string& market) {
    const std::shared_ptr<BasicProxy> owner = owner_.lock();
    // The false answer covers a released owner. A living owner without loaded reference data still
    // raises the not-ready exception from its session().
    return owner && owner->is_trade_date(date, market);
}

bool DataModuleBarHost::knows_market(const std::string& market) {
    const std::shared_ptr<BasicProxy> owner = owner_.lock();
    return owner && owner->barTools().knows_market(market);
}

}  // namespace Tavrin
