/*
 * Fills the table of constructor functions with the real bar, factor, cache and download parts,
 * and keeps the one process-wide copy of it. dataParts() hands that table out by reference, so an
 * entry replaced there is what later readers call. The lambdas capture nothing: endpoints, timeout
 * and headers are read from the option passed at each call. Download servers go through a separate
 * replaceable function outside the table, which DownloadServerApi::create calls.
 */
#include "data/startup/data_parts.h"

#include "data/bar/kbar_data_imp.h"
#include "data/bar/kbar_zel_adapter.h"
#include "data/download/download_extern.h"
#include "data/download/download_proxy.h"
#include "data/download/download_server.h"
#include "data/factor/factor_service.h"
#include "data/refdata/basic_rpc_source.h"
#include "data/factor/factor_proxy.h"

namespace Tavrin {

namespace {

// "the bar service at tcp://127.0.0.1:9000 (kbar_broker)": what a user checks or sets.
std::string barServiceName(const ServiceEndpoint& slot) {
    const kiv::RZ_Endpoint& endpoint = slot.endpoint;
    const bool ssl = endpoint.getType() == kiv::RZ_Endpoint::SSL;
    // Two independent flags pick the scheme: an HTTP slot with an SSL endpoint gives "https",
    // while a slot that is neither gives "tcp".
    const char* scheme = slot.is_http ? (ssl ? "https" : "http") : (ssl ? "ssl" : "tcp");
    return "the bar service at " + std::string(scheme) + "://" + endpoint.getHost() + ":" +
           std::to_string(endpoint.getPort()) + " (kbar_broker)";
}

// The strategyModule and closeStores entries stay empty here; calling an empty std::function
// throws std::bad_function_call, so test them first.
DataParts defaultParts() {
    DataParts parts;
    parts.baseSource = [](const ServiceEndpoint& slot, const GlobalOption& option) {
        return std::shared_ptr<BaseDataSource>(makeRpcBaseDataSource(slot, option.headers));
    };
    parts.localCache = [](const std::vector<algo::Factor>& factors, const CacheOption& option, int& rc) {
        auto cache = std::make_shared<LocalCacheProxy>(factors, option);
        // When open() returns instead of throwing, the cache is handed back whatever rc holds, so
        // a non-null pointer does not prove it opened.
        rc = cache->open();
        return CachePtr(cache);
    };
    parts.factorTool = [](const std::vector<algo::Factor>& factors) {
        return std::make_shared<FactorTool>(factors);
    };
    parts.kbar = [](const GlobalOption& option, const CachePtr& cache, std::shared_ptr<BarDataHost> host) {
        KBarModuleConfig config;
        config.host = std::move(host);
        config.endpoint = option.endpoints.kbar;
        config.timeout_ms = static_cast<int32_t>(option.endpoints.timeout_ms);
        config.request_context = option.headers;
        return std::shared_ptr<KBarApi>(KBarDataImp::create(cache, config));
    };
    parts.factor = [](const GlobalOption& option, const CachePtr& cache, std::weak_ptr<FactorDataHost> host) {
        return FactorProxy::create(option, cache, std::move(host));
    };
    parts.directDownload = [](std::weak_ptr<DataApi> data) { return std::make_shared<DownloadProxy>(std::move(data)); };
    parts.externDownload = [](const GlobalOption& option) {
        return std::make_shared<DownloadExternProxy>(option.cache.port);
    };
    parts.factorSource = [](const GlobalOption& option, const CachePtr& cache, std::weak_ptr<FactorDataHost> host,
                            int& rc) {
        auto provider = std::make_shared<FactorDataZelProvider>(std::move(host));
        // As with the local cache, the result travels in rc alone: the provider is returned even
        // if its initialisation reports a failure.
        rc = provider->init(cache, option);
        return std::shared_ptr<DownloadSource>(provider);
    };
    parts.kbarSource = [](const GlobalOption& option, const CachePtr& cache, std::shared_ptr<BarDataHost> host) {
        auto adaptor = std::make_shared<KBarZelProxyAdapter>(cache, std::move(host), option.endpoints.kbar,
                                                             static_cast<int32_t>(option.endpoints.timeout_ms),
                                                             option.headers);
        // The name is built from the same slot the adapter was constructed with, so the text shows
        // the address actually configured for it.
        adaptor->set_download_retries(option.cache.data_failure_retry_times, barServiceName(option.endpoints.kbar));
        return std::shared_ptr<DownloadSource>(adaptor);
    };
    return parts;
}

}  // namespace

DataParts& dataParts() {
    // Built on the first call, which C++ guards against concurrent first use; later writes to the
    // entries have no such guard.
    static DataParts parts = defaultParts();
    return parts;
}

}  // namespace Tavrin

std::function<std::shared_ptr<DownloadServerApi>(std::shared_ptr<Tavrin::DownloadApi>)>& downloadServerConstructor() {
    static std::function<std::shared_ptr<DownloadServerApi>(std::shared_ptr<Tavrin::DownloadApi>)> make =
        [](std::shared_ptr<Tavrin::DownloadApi> api) -> std::shared_ptr<DownloadServerApi> {
        return std::make_shared<Tavrin::DownloadServer>(std::move(api));
    };
    return make;
}

std::shared_ptr<DownloadServerApi> DownloadServerApi::create(std::shared_ptr<Tavrin::DownloadApi> api) {
    const auto& make = downloadServerConstructor();
    // An emptied constructor yields a null server instead of an exception, so callers must check
    // the result.
    return make ? make(std::move(api)) : nullptr;
}

DownloadServerApi::~DownloadServerApi() = default;
