#pragma once
// Loading of the platform's reference data: five field batches from the reference-data service,
// or the local base-data cache file that a full load leaves behind.
//
// The service is reached through BaseDataSource, a seam the RPC client implements with its
// servant proxy (getDataBaseBin); tests and tools can plug in their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/global_option.h"
#include "protocol/basedata.h"
#include "protocol/datafield.h"

namespace Tavrin {

// One getDataBaseBin call: the service's return code, with the reply filled whatever the code.
// Call failures (time-out, transport, undecodable reply) are raised as exceptions.
class BaseDataSource {
  public:
    virtual ~BaseDataSource() = default;
    virtual int32_t getDataBaseBin(const algo::DataBaseReq& request, algo::DataBaseRspBin& reply,
                                   int64_t timeoutMs) = 0;
};

// Told with an integer when the reference data changed.
class BasicListener {
  public:
    virtual ~BasicListener() = default;
    virtual void on_basic_notify(int32_t what) = 0;
};

class BasicAdapter {
  public:
    virtual ~BasicAdapter() = default;
    void add_listener(const std::weak_ptr<BasicListener>& listener);
    // Listeners gone since they were added are dropped.
    void notify_listeners(int32_t what);
    virtual bool load_basic(bool useLocal, algo::DataBase& data) = 0;

  private:
    std::mutex listenersMutex;
    std::vector<std::weak_ptr<BasicListener>> listeners;
};

class BasicZelProxyAdapter : public BasicAdapter {
  public:
    static constexpr int64_t kCallTimeoutMs = 100000;
    static constexpr int64_t kNotReadyPauseMs = 15000;
    static constexpr int64_t kFailurePauseMs = 1000;
    static constexpr int32_t kRetries = 10;  // after the first attempt
    static constexpr uint64_t kMaxCacheFileBytes = 128ull << 20;
    static constexpr const char* kCacheFileName = "basedata.cache";
    static constexpr const char* kVersionFileName = "version";
    // The five batches, in load order.
    static const std::vector<std::string>& batchFields();

    using Sleeper = std::function<void(int64_t ms)>;

    // Raises "[ENO_DATA_NOT_READY]Module [data] basic info proxy[<endpoint>] connect fail" when
    // there is no source. `freshnessTimeoutMs` bounds the one call that checks a cache file.
    BasicZelProxyAdapter(const ServiceEndpoint& slot, const std::string& cacheDir,
                         std::shared_ptr<BaseDataSource> source, uint32_t freshnessTimeoutMs = 3000);
    // The service through the RPC client: the slot's servant proxy, called with `headers` as the
    // request context.
    BasicZelProxyAdapter(const ServiceEndpoint& slot, const std::string& cacheDir,
                         const std::map<std::string, std::string>& headers = {}, uint32_t freshnessTimeoutMs = 3000);

    // True when `data` holds a whole reference data set (from the service or the cache file).
    bool load_basic(bool useLocal, algo::DataBase& data) override;
    // 0 (record and version filled), 16, 11 (payload not readable), 57 (every attempt raised),
    // or the service's code.
    int32_t load_basic_by_fields(const std::string& fields, std::string& version, algo::DataBase& data);
    // 0 (version set to the stored one), 12 (missing, too large or undecodable), 13 (no instruments).
    int32_t load_basic_data_from_local(const std::string& path, std::string& version, algo::DataBase& data);

    void setSleeper(Sleeper sleeper) { sleep = std::move(sleeper); }
    const std::string& getVersion() const { return version; }
    std::string cacheFile() const;
    std::string versionFile() const;

  private:
    enum class Attempt { kReturned, kRaised };
    Attempt callOnce(const algo::DataBaseReq& request, algo::DataBaseRspBin& reply, int64_t timeoutMs,
                     int32_t& rc);
    int32_t decodeReply(const std::string& fields, const algo::DataBaseRspBin& reply, int64_t startMs,
                        std::string& version, algo::DataBase& data);
    bool checkFreshness(algo::DataBase& batchOne, std::string& newVersion, bool& changed);
    bool loadRemaining(algo::DataBase& scratch);
    void writeCacheFiles(const algo::DataBase& data, const std::string& newVersion);

    std::string version;
    std::string cache_path = "local_cache";
    std::shared_ptr<BaseDataSource> source;
    uint32_t freshnessTimeoutMs;
    Sleeper sleep;
};

// The bare-field encoding of a record as the cache file and the service carry it.
std::string encodeDataBase(const algo::DataBase& data);
// Raises the codec's exceptions on malformed bytes.
void decodeDataBase(const std::string& bytes, algo::DataBase& data);

}  // namespace Tavrin
