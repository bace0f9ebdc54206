#pragma once
// The internal faces of the data API and the bar API that the library's own modules use
// (bars, factors, download, the back-test runner). Virtual functions in dispatch-table order.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/bar.h"
#include "protocol/basedata.h"
#include "store/table_helper.h"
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
    virtual void adjust_field_frames_by_ex_factor(const FrameMap& frames, int mode) = 0;
    virtual int load_basic_data(bool use_local) = 0;
    virtual int download_data(const std::string& table, int start_date, int end_date,
                              const std::vector<std::string>& symbols) = 0;
    virtual const algo::DataBase& get_basic_data() = 0;

    // The face of the library's data API; empty for another implementation.
    static std::shared_ptr<InnerDataApi> get_inner_api(std::shared_ptr<DataApi> api);
};

// The strategy side's face of the bar module: storing bars and reaching the bar tables.
class InnerKbarApi {
  public:
    virtual int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBar& bar) = 0;
    virtual int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBarGroup& group) = 0;
    virtual std::shared_ptr<tsb::TableHelper> get_kbar_helper(const std::string& symbol, int span) = 0;
    virtual ~InnerKbarApi() = default;

    // The face of the library's bar module; empty for any other KBarApi.
    static std::shared_ptr<InnerKbarApi> get_inner_api(const std::shared_ptr<KBarApi>& api);
};

// Rebuilt from a new reference-data record.
class BasicInterface {
  public:
    virtual ~BasicInterface() = default;
    virtual void rebuild_tools(const algo::DataBase& data) = 0;
};

}  // namespace Tavrin
