#pragma once
// The internal face of the data API that the library's own modules use (the back-test runner,
// the strategy runtime); the bar API's is data/bar/inner_kbar_api.h. Virtual functions in
// dispatch-table order.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/bar/inner_kbar_api.h"
#include "protocol/bar.h"
#include "protocol/basedata.h"
#include "tavrin/data_api.h"

namespace Tavrin {

class InnerDataApi {
  public:
    using BarTimeSlots = std::vector<std::pair<int32_t, algo::TimeSlot>>;

    virtual ~InnerDataApi() = default;
    // Bar time -> trade date over every instrument; later instruments win on equal bar times.
    virtual std::map<int64_t, int32_t> get_bar_time_slots(int start_date, int end_date,
                                                          const std::vector<RefData>& ref_datas,
                                                          int bar_span) = 0;
    // (trade date, slot) in the order the calendar reports them.
    virtual BarTimeSlots get_bar_time_slots(int start_date, int end_date, const RefData& ref_data,
                                            int bar_span) = 0;
    // The dates are accepted for the bar module's callers; the frame's own dates are used.
    virtual void adjust_frame_by_ex_factor(int start_date, int end_date,
                                           const std::shared_ptr<FactorDataFrame>& frame, int mode) = 0;
    virtual void adjust_bars_by_ex_factor(const FrameMap& frames, int mode) = 0;
    virtual int load_basic_data(bool use_local) = 0;
    virtual int download_data(const std::string& table, int start_date, int end_date,
                              const std::vector<std::string>& symbols) = 0;
    virtual const algo::DataBase& get_basic_data() = 0;
    // The match dates of a strategy acting once a period (MarketSessionTool::get_match_dates):
    // periods end at the calendar's edges; throws with the calendar's reason when they cannot be
    // computed.
    virtual std::vector<int32_t> get_match_dates(int start_date, int end_date, const std::string& market,
                                                 const std::string& period, int index) = 0;

    // The face of the library's data API; empty for another implementation.
    static std::shared_ptr<InnerDataApi> get_inner_api(std::shared_ptr<DataApi> api);
};

// Rebuilt from a new reference-data record.
class BasicInterface {
  public:
    virtual ~BasicInterface() = default;
    virtual void rebuild_tools(const algo::DataBase& data) = 0;
};

}  // namespace Tavrin
