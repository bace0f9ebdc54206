#pragma once
// The bar module's internal face (KBarDataImp implements it). Virtual functions in
// dispatch-table order.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/bar.h"
#include "store/table_helper.h"
#include "tavrin/data_api.h"

namespace Tavrin {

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

}  // namespace Tavrin
