/*
 * Turns the public bar calls into provider calls: symbols become reference data, the interval text
 * becomes seconds, and the frames come back as the provider built them. The provider is picked
 * once, at construction, and stays the same for the object's life. Reads fail by exception on an
 * empty or unknown symbol before the provider is reached, while the save and table calls go
 * straight through.
 */
#include "data/bar/kbar_data_imp.h"

#include "api/converters.h"
#include "common/eno_codes.h"
#include "data/bar/kbar_tsb_adapter.h"
#include "data/bar/kbar_zel_adapter.h"

namespace Tavrin {

namespace {

// The presence of a cache alone decides. KBarTsbAdapter does not keep the cache alive, so the
// owner of the cache must hold it as long as bars are read.
std::shared_ptr<KBarAdapter> chooseProvider(const std::shared_ptr<DataCacheProxy>& cache,
                                            const KBarModuleConfig& config) {
    if (cache) return std::make_shared<KBarTsbAdapter>(cache, config.host);
    return std::make_shared<KBarZelProxyAdapter>(nullptr, config.host, config.endpoint, config.timeout_ms,
                                                 config.request_context);
}

}  // namespace

// The cast shares ownership with the given pointer, so the module lives as long as either face is
// held.
std::shared_ptr<InnerKbarApi> InnerKbarApi::get_inner_api(const std::shared_ptr<KBarApi>& api) {
    return std::dynamic_pointer_cast<KBarDataImp>(api);
}

// The same host goes to the provider and to this object, so symbol checks and reads see the same
// reference data.
KBarDataImp::KBarDataImp(const std::shared_ptr<DataCacheProxy>& cache, const KBarModuleConfig& config)
    : KBarDataImp(chooseProvider(cache, config), config.host) {}

KBarDataImp::KBarDataImp(std::shared_ptr<KBarAdapter> provider, std::shared_ptr<BarDataHost> host)
    : host_(std::move(host)), provider_(std::move(provider)) {}

// The listener goes first, then the provider; host_ is released after this body, so it is still
// held while the provider is torn down.
KBarDataImp::~KBarDataImp() {
    listener_.reset();
    provider_.reset();
}

std::shared_ptr<KBarDataImp> KBarDataImp::create(const std::shared_ptr<DataCacheProxy>& cache,
                                                 const KBarModuleConfig& config) {
    return std::make_shared<KBarDataImp>(cache, config);
}

// The host reports an unknown symbol as reference data with an empty symbol, not by a failure of
// its own, so that field is what gets tested.
RefData KBarDataImp::checked_ref(const std::string& symbol) {
    RefData ref = host_->get_ref_data(symbol);
    if (ref.symbol.empty()) throwEno(ENO_PARAM_UNVALID, "the symbol[" + symbol + "] is not exist");
    return ref;
}

// One unknown symbol fails the whole request. The result has the order of the request, which later
// fixes the order of the symbol columns.
std::vector<RefData> KBarDataImp::checked_refs(const std::vector<std::string>& symbols, const char* emptyText) {
    if (symbols.empty()) throwEno(ENO_PARAM_UNVALID, emptyText);
    std::vector<RefData> refs;
    refs.reserve(symbols.size());
    for (const std::string& symbol : symbols) refs.push_back(checked_ref(symbol));
    return refs;
}

// The symbol is checked before the interval is converted, so when both are bad the caller hears
// about the symbol.
FrameMap KBarDataImp::get_bar(int start_date, int end_date, const std::string& symbol, const std::string& timespan,
                              const BarOptions& options) {
    if (symbol.empty()) throwEno(ENO_PARAM_UNVALID, "symbol can't be empty");
    const RefData ref = checked_ref(symbol);
    return provider_->get_bars(start_date, end_date, ref, timespan_to_seconds(timespan), options);
}

FrameMap KBarDataImp::get_bars(int start_date, int end_date, const std::vector<std::string>& symbols,
                               const std::string& timespan, const BarOptions& options) {
    const std::vector<RefData> refs = checked_refs(symbols, "symbol can't be empty");
    return provider_->get_bars(start_date, end_date, refs, timespan_to_seconds(timespan), options);
}

FrameMap KBarDataImp::get_bar_by_count(const int64_t& end_time_ms, const int& count, const std::string& symbol,
                                       const std::string& timespan, const BarOptions& options) {
    if (symbol.empty()) throwEno(ENO_PARAM_UNVALID, "symbol can't be empty");
    const RefData ref = checked_ref(symbol);
    return provider_->get_bars_by_count(end_time_ms, count, ref, timespan_to_seconds(timespan), options);
}

FrameMap KBarDataImp::get_bars_by_count(const int64_t& end_time_ms, const int& count,
                                        const std::vector<std::string>& symbols, const std::string& timespan,
                                        const BarOptions& options) {
    const std::vector<RefData> refs = checked_refs(symbols, "symbols can't be empty");
    return provider_->get_bars_by_count(end_time_ms, count, refs, timespan_to_seconds(timespan), options);
}

// A new listener replaces the one before it, and the parameters are ignored.
void KBarDataImp::register_spi(const RegistBarParam&, std::shared_ptr<KBarSpi> spi) { listener_ = std::move(spi); }

// Nothing is checked here; the returned code is the provider's own.
int KBarDataImp::save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBar& bar) {
    return provider_->save_data(std::move(table), barKind, spanCount, bar);
}

int KBarDataImp::save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBarGroup& group) {
    return provider_->save_data(std::move(table), barKind, spanCount, group);
}

// The result can be null: the local reader gives that for an unknown symbol or when its cache is
// gone.
std::shared_ptr<tsb::TableHelper> KBarDataImp::get_kbar_helper(const std::string& symbol, int span) {
    return provider_->get_kbar_helper(symbol, span);
}

}  // namespace Tavrin
