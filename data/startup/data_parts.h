#pragma once
// The table of constructor functions through which start-up builds the data side's parts that
// live in their own folders (bars, factors, local cache, download). Each part fills its entry
// once, before start-up; tests fill entries with doubles. An empty entry leaves its member empty
// in cache mode "none" and fails its step in the modes with a local cache.
//
// Also the seam of the strategy module: the strategy layer installs a factory of its module
// before it starts the registry in strategy mode.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/global_option.h"
#include "data/bar/bar_provider.h"
#include "data/cache/factor_tool.h"
#include "data/cache/local_cache.h"
#include "data/download/download_interface.h"
#include "data/factor/factor_provider.h"
#include "data/refdata/basic_adapter.h"
#include "tavrin/data_api.h"
#include "tavrin/download_server_api.h"

namespace Tavrin {

// Whether a strategy's stop runs its onStop hook (the ordinary stop) or ends it without.
enum class StopHook { run, skip };

// The strategy runtime as start-up sees it.
class StrategyModule {
  public:
    virtual ~StrategyModule() = default;
    virtual bool init() = 0;
    // Stops once; later calls return at once.
    virtual void stopStrategy(StopHook hook) = 0;
};

using CachePtr = std::shared_ptr<DataCacheProxy>;

struct DataParts {
    // The reference-data service behind the base slot.
    std::function<std::shared_ptr<BaseDataSource>(const ServiceEndpoint& slot, const GlobalOption& option)>
        baseSource;
    // Made and opened; rc is open's result (the default raises the store's failure).
    std::function<CachePtr(const std::vector<algo::Factor>& factors, const CacheOption& option, int& rc)>
        localCache;
    // `cache` is empty in cache mode "none" (the bar service is read then).
    std::function<std::shared_ptr<KBarApi>(const GlobalOption& option, const CachePtr& cache,
                                           std::shared_ptr<BarDataHost> host)>
        kbar;
    // `cache` is empty in cache mode "none"; `host` is the data module, held weakly.
    std::function<std::shared_ptr<FactorApi>(const GlobalOption& option, const CachePtr& cache,
                                             std::weak_ptr<FactorDataHost> host)>
        factor;
    // `data` is the data module, held weakly (it owns the download object): its "CS" calendar
    // tells the trade days.
    std::function<std::shared_ptr<DirectDownloadApi>(std::weak_ptr<DataApi> data)> directDownload;
    // Connects to the download server at the configured port (may raise its connection error).
    std::function<std::shared_ptr<ExternDownloadApi>(const GlobalOption& option)> externDownload;
    // The factor provider, initialised with the cache; rc its initialisation's result.
    std::function<std::shared_ptr<DownloadSource>(const GlobalOption& option, const CachePtr& cache,
                                                  std::weak_ptr<FactorDataHost> host, int& rc)>
        factorSource;
    std::function<std::shared_ptr<DownloadSource>(const GlobalOption& option, const CachePtr& cache,
                                                  std::shared_ptr<BarDataHost> host)>
        kbarSource;
    std::function<std::shared_ptr<FactorTool>(const std::vector<algo::Factor>& factors)> factorTool;
    std::function<std::shared_ptr<StrategyModule>()> strategyModule;
    // Closes the engine's databases at release, before RocksDB's own statics go; the engine's
    // store sets it when its code is linked in.
    std::function<void()> closeStores;
};

// The process's table, with the reference-data source, local cache, factor metadata, bar and factor
// module entries filled. Set entries
// before start-up; start-up reads them without a lock.
DataParts& dataParts();

}  // namespace Tavrin

// DownloadServerApi (tavrin/download_server_api.h) makes its servers through this entry (tests may
// replace it).
std::function<std::shared_ptr<DownloadServerApi>(std::shared_ptr<Tavrin::DownloadApi>)>& downloadServerConstructor();
