#pragma once
// The bar module's view of the data module. The data module owns the bar module, so this host
// holds it weakly, and every call works on the tools of that moment: a reference-data reload
// between two calls is seen by the second.

#include <memory>

#include "data/bar/bar_provider.h"

namespace Tavrin {

class BasicProxy;

class DataModuleBarHost : public BarDataHost {
  public:
    explicit DataModuleBarHost(std::weak_ptr<BasicProxy> owner) : owner_(std::move(owner)) {}

    RefData get_ref_data(const std::string& symbol) override;
    std::vector<int32_t> get_trade_dates(int32_t start, int32_t end, const std::string& market) override;
    int32_t get_prev_trade_date(int32_t date, const std::string& market) override;
    int32_t get_trade_date_by_market(int64_t ms, const std::string& market) override;
    std::vector<BarTimeSlot> get_bar_time_slots(int32_t start, int32_t end, const RefData& ref,
                                                int32_t spanSeconds) override;
    std::shared_ptr<const BarTimeStops> get_bar_time_stops(int32_t start, int32_t end,
                                                           const RefData& ref,
                                                           int32_t spanSeconds) override;
    void adjust_frame_by_ex_factor(const std::shared_ptr<FactorDataFrame>& frame, int32_t mode) override;
    void adjust_bars_by_ex_factor(const FrameMap& frames, int32_t mode) override;
    // Without the data module: no symbols, no trade date.
    std::vector<std::string> get_market_symbols(const std::string& market, int32_t date) override;
    bool is_trade_date(int32_t date, const std::string& market) override;
    bool knows_market(const std::string& market) override;

  private:
    // WexException 13 once the data module is gone; the tools are held for the call.
    ToolBarDataHost tools() const;

    std::weak_ptr<BasicProxy> owner_;
};

}  // namespace Tavrin
