#pragma once
// Tavrin::FactorApi over one factor provider: each operation resolves the trade-date window,
// collects what the provider delivers, aligns it on the trade calendar and returns a frame.
// Failures are logged on "logic" and returned as an empty pointer; calendar exceptions (unknown
// market, dates outside the calendar) reach the caller.

#include <memory>
#include <string>
#include <vector>

#include "common/global_option.h"
#include "data/factor/factor_provider.h"
#include "data/cache/local_cache.h"
#include "data/refdata/market_session_tool.h"
#include "data/refdata/ref_data_tool.h"
#include "tavrin/data_api.h"

namespace Tavrin {

class FactorProxy : public FactorApi {
  public:
    // The service client when the cache mode is "none", the local provider otherwise. The
    // provider's initialisation may throw (the service client's "create factor proxy fail");
    // the exception reaches the caller. `host` is held weakly: the data module owns this module.
    static std::shared_ptr<FactorApi> create(const GlobalOption& option, const std::shared_ptr<DataCacheProxy>& cache,
                                             std::weak_ptr<FactorDataHost> host);

    FactorProxy(std::shared_ptr<FactorDataProvider> provider, std::weak_ptr<FactorDataHost> host);

    std::shared_ptr<FactorDataFrame> get_one_field(const std::string& factor, const std::vector<std::string>& symbols,
                                                   int start_date, int end_date, int count, bool strict) override;
    std::shared_ptr<FactorDataFrame> get_field_one_day(const std::vector<std::string>& factors,
                                                       const std::vector<std::string>& symbols, int trade_date,
                                                       int report) override;
    std::shared_ptr<FactorDataFrame> get_field_one_symbol(const std::vector<std::string>& factors,
                                                          const std::string& symbol, int start_date, int end_date,
                                                          int count, bool strict) override;
    std::shared_ptr<FactorDataFrame> get_table_data(const std::string& factor, const std::vector<std::string>& symbols,
                                                    int start_date, int end_date, int count,
                                                    const std::vector<std::string>& columns) override;
    std::shared_ptr<FactorDataFrame> get_raw_data(const std::string& factor, const std::string& symbol,
                                                  int start_date, int end_date) override;

    const std::shared_ptr<FactorDataProvider>& get_provider() const { return provider; }

  private:
    struct Window {
        std::vector<int32_t> dates;
        int32_t first = 0;
        int32_t last = 0;
    };
    int resolveWindow(const std::string& symbol, int start_date, int end_date, int count, const char* function,
                      Window& window);
    int oneField(const std::string& factor, const std::vector<std::string>& symbols, int start_date, int end_date,
                 int count, bool strict, TableField& frame);
    int oneSymbol(const std::vector<std::string>& factors, const std::string& symbol, int start_date, int end_date,
                  int count, bool strict, TableField& frame);
    int oneDay(const std::vector<std::string>& factors, const std::vector<std::string>& symbols, int trade_date,
               int report, TableField& frame);
    int tableFactor(const std::string& factor, const std::vector<std::string>& symbols, int start_date,
                    int end_date, int count, TableField& frame);

    std::shared_ptr<FactorDataProvider> provider;
    std::weak_ptr<FactorDataHost> host;
};

// A FactorDataHost over the data module's tools: the reference data, the calendar and a getter
// of the current factor tool (which the data module replaces when reference data reloads).
class ToolFactorDataHost : public FactorDataHost {
  public:
    using ToolGetter = std::function<std::shared_ptr<const FactorTool>()>;

    ToolFactorDataHost(std::shared_ptr<const RefDataTool> refData,
                       std::shared_ptr<const MarketSessionTool> calendar, ToolGetter tool);

    RefData get_ref_data(const std::string& symbol) override;
    std::vector<int32_t> get_trade_dates(int32_t start, int32_t end, const std::string& market) override;
    std::vector<int32_t> get_prev_trade_dates(int32_t date, int32_t count, const std::string& market) override;
    int get_factor_meta(const std::string& name, FactorMeta& meta) override;

  private:
    std::shared_ptr<const RefDataTool> refData;
    std::shared_ptr<const MarketSessionTool> calendar;
    ToolGetter tool;
};

}  // namespace Tavrin
