#pragma once
// The factor provider over the platform's factor service: each provider call is one call of
// getFactorData or getFactorDataByNum, whose reply (a compact factor result, usually LZ4-packed)
// is decoded once and walked once into the receiver. Reads never retry.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/global_option.h"
#include "data/bar/bar_fetch.h"
#include "data/cache/download_source.h"
#include "data/factor/factor_provider.h"
#include "data/cache/local_cache.h"
#include "framework/base/rz_handle.h"
#include "framework/rpc/servant_proxy.h"
#include "protocol/factor.h"

namespace algo {

// The typed stub of the factor read service over a servant proxy. Both calls encode the request
// as a struct at tag 1, return the int at tag 0 of the reply and fill `rsp` from tag 2; RPC
// failures and undecodable replies raise (kiv::KivException, the codec's exceptions).
class FactorDataServerObjProxy : public kiv::RZ_HandleBase {
  public:
    explicit FactorDataServerObjProxy(kiv::ServantProxyPtr proxy) : proxy_(std::move(proxy)) {}

    int32_t getFactorData(const FactorDataReq& req, FactorDataRsp& rsp,
                          const std::map<std::string, std::string>& context);
    int32_t getFactorDataByNum(const FactorDataByNumReq& req, FactorDataRsp& rsp,
                               const std::map<std::string, std::string>& context);

    kiv::ServantProxy& servant() { return *proxy_; }

  private:
    template <typename Req>
    int32_t call(const char* function, const Req& req, FactorDataRsp& rsp,
                 const std::map<std::string, std::string>& context);

    kiv::ServantProxyPtr proxy_;
};
using FactorDataServerObjProxyPtr = kiv::RZ_AutoPtr<FactorDataServerObjProxy>;

}  // namespace algo

namespace Tavrin {

// One provider call's arguments; the proxy handle is the call's own counted copy, so the stub
// outlives the call even when init replaces it meanwhile.
struct FactorCallArgs {
    FactorDataProvider* provider = nullptr;
    FactorDataReceiver* receiver = nullptr;
    algo::FactorDataServerObjProxyPtr proxy;
    const std::map<std::string, std::string>* context = nullptr;
    int32_t start_date = 0;
    int32_t end_date = 0;
    int32_t report = 0;
    int32_t num = 0;
    double speed = 0;  // bytes per millisecond of a download
};

// Request limits of getFactorData.
inline constexpr size_t kMaxRequestFactors = 20;
inline constexpr size_t kMaxRequestSymbols = 1000;
inline constexpr int32_t kMaxRequestDateSpan = 10000;  // YYYYMMDD difference: one year

// Also the download adaptor of the factor tables of the cache (its DownloadInterface side).
class FactorDataZelProvider : public FactorDataProvider, public DownloadInterface {
  public:
    explicit FactorDataZelProvider(std::weak_ptr<FactorDataHost> host) : host(std::move(host)) {}

    // Connects the stub to the factor endpoint of `option` and applies its user, context and
    // request time-out; 0, or throws std::logic_error
    // "[ENO_DATA_RD_EXCEPTION]Module [data] create factor proxy fail".
    int init(const std::shared_ptr<DataCacheProxy>& cache, const GlobalOption& option);

    int get_data(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                 int32_t trade_date, FactorDataReceiver& receiver) override;
    int get_data(const std::string& factor, const std::vector<std::string>& symbols, int32_t start_date,
                 int32_t end_date, FactorDataReceiver& receiver) override;
    int get_data_by_num(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                        int32_t date, int32_t report, int32_t num, FactorDataReceiver& receiver) override;
    int get_factor_meta(const std::string& name, FactorMeta& meta) override;

    // DownloadInterface: one getFactorData request per table and window, saved into the cache.
    int download_one_day(const std::string& table, int date) override;
    int download_by_range(const std::string& table, int start_date, int end_date) override;
    int download_min_kbar(const std::string& table, const std::vector<std::string>& symbols, int date) override;
    bool is_support_table(const std::string& table) override;
    bool is_download_by_range(const std::string& table) override;
    bool is_download_by_symbols(const std::string& table) override;
    // Factor names become the names of the tables holding them, distinct and sorted.
    void resolve_tables(std::vector<std::string>& tables) override;
    // The waits while the service is not ready; tests pass one that only records.
    void set_sleeper(BarSleeper sleeper) { sleeper_ = std::move(sleeper); }

    const algo::FactorDataServerObjProxyPtr& get_proxy() const { return proxy; }
    std::shared_ptr<DataCacheProxy> get_cache() const { return cache.lock(); }

  private:
    FactorCallArgs makeArgs(FactorDataReceiver& receiver, int32_t start, int32_t end);

    std::weak_ptr<FactorDataHost> host;
    std::string user;
    std::map<std::string, std::string> context;
    algo::FactorDataServerObjProxyPtr proxy;
    std::weak_ptr<DataCacheProxy> cache;
    BarSleeper sleeper_ = sleepSeconds;

    int download(const std::string& table, int start_date, int end_date);
};

// Fetches the table's data for [start, end] (retrying while the service is not ready or the
// call fails, at most 11 calls) and saves every factor table of the reply into the cache.
// 0; 15 when a factor kept per trade date has no data; 10 for an undecodable reply; the service's
// or the last failing save's code.
int sync_factor_data(FactorCallArgs& args, const std::string& user, const std::string& table,
                     const std::shared_ptr<DataCacheProxy>& cache, const BarSleeper& sleeper);

// 0; 14 when the limits refuse the request (nothing sent); the service's non-zero result; 10
// for a reply that cannot be unpacked; 13 when the call or the decoding raised.
int get_factor_data(const FactorCallArgs& args, const std::string& user, const std::vector<std::string>& factors,
                    const std::vector<std::string>& symbols);
// The same without limits; no symbols asks for the set "CS.SET".
int get_factor_data_by_num(const FactorCallArgs& args, const std::string& user,
                           const std::vector<std::string>& factors, const std::vector<std::string>& symbols);
// compressType 1: the bytes as they are; 2: one LZ4 block (at most 100 MiB out). 0; 11 when
// unpacking fails; 15 for another type. Decoding errors are raised.
int uncompressRspToObj(const algo::FactorDataRsp& rsp, algo::CompactFactorField& field);
// Series values first, then table rows (cells, or frames through on_value when the receiver
// wants them); maps in key order.
void on_factor_data(FactorDataProvider& provider, const algo::CompactFactorField& field,
                    FactorDataReceiver& receiver);

}  // namespace Tavrin
