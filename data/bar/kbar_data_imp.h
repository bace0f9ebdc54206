#pragma once
// The bar module behind Tavrin::KBarApi: checks symbols and the interval, then hands each read
// to the one provider chosen when start-up made it (the bar service client without a local
// cache, the local reader with one). Bars are returned as frames only; the registered listener
// is kept and never called.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/global_option.h"
#include "data/bar/bar_fetch.h"
#include "data/bar/bar_provider.h"
#include "data/bar/inner_kbar_api.h"
#include "data/cache/local_cache.h"

namespace Tavrin {

// What start-up hands the bar module besides the cache: the data module's services, and for the
// bar service client the endpoint slot, the RPC time-out and the request header map.
struct KBarModuleConfig {
    std::shared_ptr<BarDataHost> host;
    ServiceEndpoint endpoint;
    int32_t timeout_ms = 3000;
    BarContextMap request_context;
};

class KBarDataImp : public KBarApi, public InnerKbarApi {
  public:
    // The local reader over a cache, the bar service client without one (its connection
    // failure leaves by WexException).
    KBarDataImp(const std::shared_ptr<DataCacheProxy>& cache, const KBarModuleConfig& config);
    KBarDataImp(std::shared_ptr<KBarAdapter> provider, std::shared_ptr<BarDataHost> host);
    ~KBarDataImp() override;

    static std::shared_ptr<KBarDataImp> create(const std::shared_ptr<DataCacheProxy>& cache,
                                               const KBarModuleConfig& config);

    FrameMap get_bar(int start_date, int end_date, const std::string& symbol, const std::string& timespan,
                     const BarOptions& options) override;
    FrameMap get_bars(int start_date, int end_date, const std::vector<std::string>& symbols,
                      const std::string& timespan, const BarOptions& options) override;
    FrameMap get_bar_by_count(const int64_t& end_time_ms, const int& count, const std::string& symbol,
                              const std::string& timespan, const BarOptions& options) override;
    FrameMap get_bars_by_count(const int64_t& end_time_ms, const int& count, const std::vector<std::string>& symbols,
                               const std::string& timespan, const BarOptions& options) override;
    void register_spi(const RegistBarParam& param, std::shared_ptr<KBarSpi> spi) override;

    int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBar& bar) override;
    int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBarGroup& group) override;
    std::shared_ptr<tsb::TableHelper> get_kbar_helper(const std::string& symbol, int span) override;

    const std::shared_ptr<KBarAdapter>& provider() const { return provider_; }
    const std::shared_ptr<KBarSpi>& listener() const { return listener_; }

  private:
    RefData checked_ref(const std::string& symbol);
    std::vector<RefData> checked_refs(const std::vector<std::string>& symbols, const char* emptyText);

    std::shared_ptr<BarDataHost> host_;
    std::shared_ptr<KBarAdapter> provider_;
    std::shared_ptr<KBarSpi> listener_;
};

}  // namespace Tavrin
