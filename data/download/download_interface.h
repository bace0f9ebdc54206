#pragma once
// The download objects as start-up sees them (the manager of the process that owns the cache,
// the client of another process's download server) and the state of one synchronisation call.
// The adaptor contract they drive is data/cache/download_source.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/cache/download_source.h"
#include "data/cache/local_cache.h"
#include "tavrin/data_api.h"

namespace Tavrin {

// The download object of the modes with their own local cache.
class DirectDownloadApi : public DownloadApi {
  public:
    // 0, or 20 when the cache is empty.
    virtual int init(const std::shared_ptr<DataCacheProxy>& cache) = 0;
    virtual void add_source(const std::shared_ptr<DownloadSource>& source) = 0;
    virtual int download_data(const std::string& table, int start_date, int end_date,
                              const std::vector<std::string>& symbols) = 0;
};

// The client of the local download server (cache mode with a cache name).
class ExternDownloadApi : public DownloadApi {
  public:
    virtual int init(const std::shared_ptr<DataCacheProxy>& cache) = 0;
};

// One sync_data call, shared with its runs.
struct SyncContext {
    std::string table;
    int start_date = 0;
    int end_date = 0;  // after the clamp to today
    std::vector<int> days;
    int64_t total = 0;
    int64_t progress = 0;
    // Set once the progress listener asked to stop: the run ends after the unit in hand.
    bool stopped = false;
};

}  // namespace Tavrin
