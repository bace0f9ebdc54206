/*
 * Serves the data API from a set of const tools that a reference-data load builds aside and then
 * swaps in under the lock. init() drives start-up: it releases old parts, installs the adapter,
 * loads the reference data and then builds the cache, bar, factor and download parts. Queries copy
 * a shared_ptr to the current tool under a shared lock and use it after unlocking, so a reload
 * does not destroy a tool in use. A set index, refreshed at intervals, narrows the candidates for
 * get_symbols_on_set.
 */
#include "data/startup/basic_proxy.h"

#include <chrono>
#include <mutex>

#include "common/eno_codes.h"
#include "data/startup/bar_host.h"
#include "data/startup/global_registry.h"
#include "data/refdata/wex_exception.h"
#include "framework/log/rz_log.h"

// `function` must be a string literal, because it is joined to its neighbours by literal
// concatenation.
#define PROXY_LOG(level, function) KIV_CLOG("logic", level) << "Tavrin::BasicProxy::" function "|"

namespace Tavrin {

namespace {

// The members of these sets are themselves sets, so buildSetIndex expands them twice.
const char* const kSetGroups[] = {"SW1PLA.SET", "SW2PLA.SET", "KQPLA.SET", "KQCPT.SET"};
// These hold symbols directly and share one index entry under kIndexSet.
const char* const kIndexSymbols[] = {"399005.IDX", "399106.IDX", "399006.IDX", "000001.IDX"};
constexpr const char* kIndexSet = "INDEX.SET";

// Must accept the same names that buildSetIndex uses as keys; a key missing here could not be
// reached through get_symbols_on_set.
bool isIndexedSet(const std::string& code) {
    if (code == kIndexSet) return true;
    for (const char* group : kSetGroups) {
        if (code == group) return true;
    }
    return false;
}

// Tools are null until the first successful load. The accessors call this under their shared lock,
// which is released by unwinding if it throws.
template <typename T>
std::shared_ptr<const T> loadedOrThrow(std::shared_ptr<const T> tool) {
    if (!tool) throw WexException("reference data not loaded", ENO_DATA_NOT_READY);
    return tool;
}

int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

BasicProxy::BasicProxy() = default;

BasicProxy::~BasicProxy() {
    if (downloader) downloader->release();
}

// A clock that has been set replaces the system clock, both for timing a load and for the age of
// the set index.
int64_t BasicProxy::now() const { return clock_ ? clock_() : wallClockMs(); }

void BasicProxy::setAdapter(std::shared_ptr<BasicZelProxyAdapter> replacement) {
    // A load already running has its own copy of the old adapter's pointer and finishes with it.
    std::unique_lock guard(lock);
    adapter = std::move(replacement);
}

int64_t BasicProxy::setIndexTime() const {
    std::shared_lock guard(lock);
    return set_index_time;
}

size_t BasicProxy::setIndexSize() const {
    std::shared_lock guard(lock);
    return set_index.size();
}

CachePtr BasicProxy::localCache() const {
    std::shared_lock guard(lock);
    return cache;
}

// The caller shares ownership, so its calendar stays valid and unchanged even if a reload installs
// another one meanwhile.
std::shared_ptr<const MarketSessionTool> BasicProxy::session() const {
    std::shared_lock guard(lock);
    return loadedOrThrow(tools.market_session);
}

std::shared_ptr<const RefDataTool> BasicProxy::refData() const {
    std::shared_lock guard(lock);
    return loadedOrThrow(tools.ref_data);
}

std::shared_ptr<const ExFactorTool> BasicProxy::exFactor() const {
    std::shared_lock guard(lock);
    return loadedOrThrow(tools.ex_factor);
}

// The object must already be owned by a shared_ptr. Otherwise weak_from_this() is empty and the
// host behaves as if the data module were gone.
std::shared_ptr<BarDataHost> BasicProxy::barHost() {
    return std::make_shared<DataModuleBarHost>(weak_from_this());
}

// May return null, unlike the accessors above, because buildTools carries on when the factor tool
// cannot be built. Callers have to check.
std::shared_ptr<const FactorTool> BasicProxy::factorTools() const {
    std::shared_lock guard(lock);
    return tools.factor_tool;
}

// ---- start-up ---------------------------------------------------------------------------------

void BasicProxy::releaseParts() {
    // The downloader was initialised with the cache, so it is released before the cache is closed.
    if (downloader) downloader->release();
    CachePtr oldCache;
    {
        std::unique_lock guard(lock);
        // Swapping under the lock hides the cache from localCache() at once, while close() below
        // runs without blocking other users of the lock.
        oldCache.swap(cache);
    }
    if (oldCache) oldCache->close();
    downloader.reset();
    kbar.reset();
    factor.reset();
}

bool BasicProxy::init(const GlobalOption& option) {
    // Makes a repeated init() start without the parts of the previous one.
    releaseParts();
    const DataParts& parts = dataParts();
    std::shared_ptr<BaseDataSource> source;
    if (parts.baseSource) source = parts.baseSource(option.endpoints.base, option);
    // Raises the connect failure when there is no source.
    auto made = std::make_shared<BasicZelProxyAdapter>(option.endpoints.base, option.cache.path, source);
    // Set before the adapter is installed, so the load below already uses it.
    if (sleeper_) made->setSleeper(sleeper_);
    setAdapter(std::move(made));
    // Has to precede buildDataSide, since the local cache is opened with the factors kept in
    // basic_data.
    load_basic_data(true);
    return buildDataSide(option);
}

bool BasicProxy::buildDataSide(const GlobalOption& option) {
    const DataParts& parts = dataParts();
    switch (option.cache.mode) {
        case CacheOption::kFile:
        case CacheOption::kSocketNamed:
        case CacheOption::kSocket:
            return buildCachedSide(option);
        case CacheOption::kNone:
            // Without a cache the parts get a null one and no downloader is created, so
            // download_data answers ENO_DO_NOT_SUPPORT.
            if (parts.kbar) kbar = parts.kbar(option, nullptr, barHost());
            if (parts.factor) factor = parts.factor(option, nullptr, weak_from_this());
            return true;
        default:
            return true;
    }
}

bool BasicProxy::buildCachedSide(const GlobalOption& option) {
    const DataParts& parts = dataParts();
    // Starts as a failure, so a missing cache factory ends in the error branch below; a factory
    // overwrites it with its own result.
    int rc = ENO_DO_NOT_SUPPORT;
    CachePtr opened;
    if (parts.localCache) {
        std::vector<algo::Factor> factors;
        {
            std::shared_lock guard(lock);
            // Copied so that the factory, which may take long, runs without the lock.
            factors = basic_data.factors;
        }
        opened = parts.localCache(factors, option.cache, rc);
    }
    {
        // The exclusive lock pairs with the shared one in localCache(). On failure this stores
        // whatever the factory returned, possibly null.
        std::unique_lock guard(lock);
        cache = opened;
    }
    if (rc != 0 || !opened) {
        PROXY_LOG(error, "init") << "LocalCacheProxy init failed|" << rc << std::endl;
        return false;
    }
    if (parts.kbar) kbar = parts.kbar(option, opened, barHost());
    if (parts.factor) factor = parts.factor(option, opened, weak_from_this());

    // This mode uses an external downloader and needs no sources; the other cached modes build a
    // direct one below and feed it factor and bar sources.
    if (option.cache.mode == CacheOption::kSocketNamed) {
        std::shared_ptr<ExternDownloadApi> extern_ = parts.externDownload ? parts.externDownload(option) : nullptr;
        rc = extern_ ? extern_->init(opened) : ENO_DO_NOT_SUPPORT;
        if (rc != 0) {
            PROXY_LOG(error, "init") << "DownloadProxy init failed|" << rc << std::endl;
            return false;
        }
        // Assigned after init has succeeded, so a failed start leaves the member empty.
        downloader = extern_;
        return true;
    }

    std::shared_ptr<DirectDownloadApi> direct = parts.directDownload ? parts.directDownload(weak_from_this()) : nullptr;
    rc = direct ? direct->init(opened) : ENO_DO_NOT_SUPPORT;
    if (rc != 0) {
        PROXY_LOG(error, "init") << "DownloadProxy init failed|" << rc << std::endl;
        return false;
    }
    // Set back because the init above left 0; a missing factory then logs the unsupported code and
    // not a success.
    rc = ENO_DO_NOT_SUPPORT;
    std::shared_ptr<DownloadSource> factorSource = parts.factorSource ? parts.factorSource(option, opened, weak_from_this(), rc) : nullptr;
    if (rc != 0 || !factorSource) {
        PROXY_LOG(error, "init") << "FactorDataZelProvider init failed|" << rc << std::endl;
        return false;
    }
    direct->add_source(factorSource);
    std::shared_ptr<DownloadSource> kbarSource = parts.kbarSource ? parts.kbarSource(option, opened, barHost()) : nullptr;
    if (!kbarSource) {
        PROXY_LOG(error, "init") << "KBarZelProxyAdapter get failed|" << std::endl;
        return false;
    }
    direct->add_source(kbarSource);
    // Published last, once both sources are attached. An earlier return drops the half-built
    // object.
    downloader = direct;
    return true;
}

// ---- reference data ---------------------------------------------------------------------------

BasicProxy::Tools BasicProxy::buildTools(const algo::DataBase& data) const {
    Tools built;
    // Built first because RefDataTool shares it. Both then come from the same data, so instruments
    // and calendar agree.
    auto session = std::make_shared<const MarketSessionTool>(data);
    built.market_session = session;
    built.ref_data = std::make_shared<const RefDataTool>(data, session);
    built.ex_factor = std::make_shared<const ExFactorTool>(data);
    const auto& makeFactorTool = dataParts().factorTool;
    try {
        if (makeFactorTool) built.factor_tool = makeFactorTool(data.factors);
    } catch (const std::exception& e) {
        // Factor metadata is one part of the reference data; the calendar and instruments
        // are still good without it.
        PROXY_LOG(error, "load_basic_data") << "FactorTool build failed|" << e.what() << std::endl;
    }
    return built;
}

// Builds group, then symbol, then the sets that hold the symbol. If a symbol was in set A and
// later moved to set B of the same group, its entry is {A, B}.
BasicProxy::SetIndex BasicProxy::buildSetIndex(const RefDataTool& refData) {
    SetIndex index;
    for (const char* group : kSetGroups) {
        // Date -1 with `all` takes the whole history and keeps leavers. The index must list former
        // memberships too, because get_symbols_on_set may ask about a past date and filters by
        // date itself.
        for (const std::string& member : refData.get_symbols_by_set(group, -1, true)) {
            for (const std::string& symbol : refData.get_symbols_by_set(member, -1, true)) {
                index[group][symbol].insert(member);
            }
        }
    }
    for (const char* indexSymbol : kIndexSymbols) {
        for (const std::string& symbol : refData.get_symbols_by_set(indexSymbol, -1, true)) {
            index[kIndexSet][symbol].insert(indexSymbol);
        }
    }
    return index;
}

int BasicProxy::load_basic_data(bool use_local) {
    const int64_t started = now();
    algo::DataBase data;
    std::shared_ptr<BasicZelProxyAdapter> loader;
    {
        std::shared_lock guard(lock);
        // Only the pointer is copied under the lock; loading and building can take long and run
        // without it.
        loader = adapter;
    }
    if (!loader || !loader->load_basic(use_local, data)) {
        // Either failure returns before anything is replaced, so the previous tools and index stay
        // in use. Only a load that allowed local data logs it.
        if (!use_local) return ENO_DATA_NOT_READY;
        PROXY_LOG(error, "load_basic_data") << "load basic data failed|ret=" << ENO_DATA_RD_EXCEPTION << std::endl;
        return ENO_DATA_RD_EXCEPTION;
    }
    const int64_t loaded = now();
    PROXY_LOG(debug, "load_basic_data") << "load basic data|elapse=" << (loaded - started) << std::endl;
    Tools built = buildTools(data);
    int64_t indexTime = 0;
    {
        std::shared_lock guard(lock);
        indexTime = set_index_time;
    }
    SetIndex index;
    // The index is far costlier than a lookup, as it replays the full history of many sets, so it
    // is rebuilt only when more than the interval has passed since the last time.
    const bool rebuildIndex = loaded - indexTime > kSetIndexIntervalMs;
    if (rebuildIndex) index = buildSetIndex(*built.ref_data);

    // Held to the end, so tools, index and basic data change together for readers that take the
    // lock.
    std::unique_lock guard(lock);
    tools = std::move(built);
    if (rebuildIndex) {
        // An empty result does not displace an index that has content, but the time still
        // advances, so the next attempt waits a full interval.
        if (!index.empty()) set_index = std::move(index);
        set_index_time = loaded;
    }
    basic_data = std::move(data);
    return 0;
}

// Replaces the calendar, instrument and ex-factor tools from the given data. The factor tool, the
// set index and basic_data stay as they are.
void BasicProxy::rebuild_tools(const algo::DataBase& data) {
    auto session = std::make_shared<const MarketSessionTool>(data);
    auto refData = std::make_shared<const RefDataTool>(data, session);
    auto exFactor = std::make_shared<const ExFactorTool>(data);
    // Taken after the three tools are complete, so readers wait just for the pointer swaps.
    std::unique_lock guard(lock);
    tools.market_session = std::move(session);
    tools.ref_data = std::move(refData);
    tools.ex_factor = std::move(exFactor);
}

const algo::DataBase& BasicProxy::get_basic_data() { return basic_data; }

// ---- DataApi ----------------------------------------------------------------------------------

int BasicProxy::login(const std::string& user, const std::string& passwd, const std::string& broker,
                      const std::map<std::string, std::string>& extra) {
    // The registry's yes or no becomes a result code: 0 for success, ENO_PARAM_UNVALID for any
    // refusal.
    return GlobalRegistry::instance().initWithLogin(user, passwd, broker, extra) ? 0 : ENO_PARAM_UNVALID;
}

std::vector<int> BasicProxy::get_prev_trade_dates(int trade_date, int count, const std::string& market,
                                                  const std::string& period, int index) {
    return session()->get_prev_trade_dates(trade_date, count, market, TradePeriod(period, index), true);
}

std::vector<int> BasicProxy::get_next_trade_dates(int trade_date, int count, const std::string& market,
                                                  const std::string& period, int index) {
    return session()->get_next_trade_dates(trade_date, count, market, TradePeriod(period, index), true);
}

int BasicProxy::get_prev_trade_date(int trade_date, const std::string& market) {
    return session()->get_prev_trade_date(trade_date, market, true);
}

int BasicProxy::get_next_trade_date(int trade_date, const std::string& market) {
    return session()->get_next_trade_date(trade_date, market, true);
}

// Takes a symbol and not a market, so listing dates and suspensions count as well as the calendar.
int BasicProxy::get_nearest_trade_date(int trade_date, const std::string& symbol, bool is_before) {
    return refData()->get_nearest_trade_date(trade_date, symbol, is_before);
}

std::vector<int> BasicProxy::get_trade_dates(int start_date, int end_date, const std::string& market,
                                             const std::string& period, int index) {
    return session()->get_trade_dates(start_date, end_date, market, TradePeriod(period, index), true);
}

std::vector<int32_t> BasicProxy::get_match_dates(int start_date, int end_date, const std::string& market,
                                                 const std::string& period, int index) {
    return session()->get_match_dates(start_date, end_date, market, TradePeriod(period, index));
}

int BasicProxy::get_trade_dates_interval(int start_date, int end_date, const std::string& symbol) {
    // The calendar knows markets, not symbols, so the symbol's record supplies the market. An
    // unknown symbol gives a default record.
    const RefData ref = refData()->get_ref_data(symbol);
    return session()->get_trade_dates_interval(start_date, end_date, ref.trade_market, true, false);
}

std::vector<std::string> BasicProxy::get_nearest_report(int trade_date, const std::string& signal) {
    return refData()->get_nearest_report(trade_date, signal);
}

bool BasicProxy::is_trade_date(int trade_date, const std::string& market) {
    return session()->is_trade_date(trade_date, market, true);
}

bool BasicProxy::is_trade_now(int64_t timestamp, const std::string& symbol) {
    const RefData ref = refData()->get_ref_data(symbol);
    const MarketSessionInfo info = session()->getMarketSession(timestamp, ref);
    return info.istradedate && info.type == 0;
}

bool BasicProxy::get_seconds_to_next_start_time(int64_t timestamp, const std::string& symbol) {
    const RefData ref = refData()->get_ref_data(symbol);
    const int64_t next = session()->get_next_start_timestamp(timestamp, ref);
    return (next - timestamp) / 1000 != 0;
}

bool BasicProxy::get_seconds_to_next_close_time(int64_t timestamp, const std::string& symbol) {
    const RefData ref = refData()->get_ref_data(symbol);
    const int64_t next = session()->get_next_close_timestamp(timestamp, ref);
    return (next - timestamp) / 1000 != 0;
}

int64_t BasicProxy::get_market_close_time(const std::vector<std::string>& markets) {
    return session()->get_market_close_time(markets);
}

int64_t BasicProxy::get_market_close_time(const std::string& market) {
    return session()->get_market_close_time(market);
}

int64_t BasicProxy::get_market_open_time(const std::vector<std::string>& markets) {
    return session()->get_market_open_time(markets);
}

int64_t BasicProxy::get_market_open_time(const std::string& market) {
    return session()->get_market_open_time(market);
}

int BasicProxy::get_trade_date_by_market(int64_t timestamp, const std::string& market) {
    return session()->get_trade_date_by_market(timestamp, market);
}

RefData BasicProxy::get_ref_data(const std::string& symbol) { return refData()->get_ref_data(symbol); }

std::vector<RefData> BasicProxy::get_ref_data_by_market(const std::string& market) {
    // The tool returns a reference into its own map. Returning by value copies the list while the
    // temporary shared_ptr still keeps the tool alive.
    return refData()->get_ref_data_by_market(market);
}

bool BasicProxy::is_suspend(const std::string& symbol, int trade_date) {
    return refData()->is_suspend(symbol, trade_date);
}

bool BasicProxy::is_ST(const std::string& symbol, int trade_date) { return refData()->is_ST(symbol, trade_date); }

bool BasicProxy::is_listed(const std::string& symbol, int trade_date) {
    return refData()->is_listed(symbol, trade_date);
}

std::vector<std::string> BasicProxy::get_symbols_by_set(const std::string& symbols, int trade_date, bool all) {
    return refData()->get_symbols_by_set(symbols, trade_date, all);
}

std::string BasicProxy::get_continuous_symbol(const std::string& symbol, int trade_date) {
    return refData()->get_continuous_symbol(symbol, trade_date);
}

std::vector<std::string> BasicProxy::get_appointed_symbols(const std::string& appoint, int trade_date) {
    return refData()->get_appointed_symbols(appoint, trade_date);
}

// Finds, for each wanted symbol, a set within the named group that held it on the date. The index
// supplies the candidates and a dated replay confirms them; symbols without a confirmed set are
// left out of the result.
std::unordered_map<std::string, std::string> BasicProxy::get_symbols_on_set(const std::vector<std::string>& symbols,
                                                                            const std::string& symbol,
                                                                            int trade_date) {
    std::unordered_map<std::string, std::string> found;
    if (!isIndexedSet(symbol)) return found;
    std::unordered_map<std::string, std::unordered_set<std::string>> candidates;
    {
        std::shared_lock guard(lock);
        const auto entry = set_index.find(symbol);
        // A set the last index build found empty answers like a set without members.
        if (entry == set_index.end()) return found;
        // Copied so that the guard can end here: refData() below takes the same lock itself, and
        // the replays need no lock.
        candidates = entry->second;
    }
    const std::shared_ptr<const RefDataTool> tool = refData();
    for (const std::string& wanted : symbols) {
        const auto recorded = candidates.find(wanted);
        if (recorded == candidates.end()) continue;
        for (const std::string& candidate : recorded->second) {
            // The index includes former members, so membership is checked for the date. For a
            // symbol indexed under {A, B} that had left A by then, A fails the test and B is
            // reported.
            const std::vector<std::string> members = tool->get_symbols_by_set(candidate, trade_date, false);
            if (std::find(members.begin(), members.end(), wanted) != members.end()) {
                found[wanted] = candidate;
                // One set per symbol is enough. Candidates come in no defined order, so if several
                // match, which one is reported is not fixed.
                break;
            }
        }
    }
    return found;
}

int64_t BasicProxy::get_open_time_offset(int date, const std::vector<std::string>& marketNames, int64_t /*second*/) {
    return session()->get_open_time_offset(date, marketNames);
}

// ---- InnerDataApi -----------------------------------------------------------------------------

std::map<int64_t, int32_t> BasicProxy::get_bar_time_slots(int start_date, int end_date,
                                                          const std::vector<RefData>& ref_datas, int bar_span) {
    // Held for the whole loop, so the slots of all instruments come from one calendar even if a
    // reload happens meanwhile.
    const std::shared_ptr<const MarketSessionTool> tool = session();
    std::map<int64_t, int32_t> slots;
    for (const RefData& ref : ref_datas) {
        tool->get_bar_time_slots(start_date, end_date, ref, bar_span,
                                 [&slots](int32_t day, const algo::TimeSlot& slot) { slots[slot.timeStop] = day; });
    }
    return slots;
}

InnerDataApi::BarTimeSlots BasicProxy::get_bar_time_slots(int start_date, int end_date, const RefData& ref_data,
                                                          int bar_span) {
    BarTimeSlots slots;
    // Unlike the overload above, this keeps each delivered slot with its day, in the order of
    // delivery.
    session()->get_bar_time_slots(start_date, end_date, ref_data, bar_span,
                                  [&slots](int32_t day, const algo::TimeSlot& slot) { slots.emplace_back(day, slot); });
    return slots;
}

// The date range has no effect: the frame and the mode alone reach the tool.
void BasicProxy::adjust_frame_by_ex_factor(int /*start_date*/, int /*end_date*/,
                                           const std::shared_ptr<FactorDataFrame>& frame, int mode) {
    exFactor()->adjust_frame(frame, mode);
}

void BasicProxy::adjust_bars_by_ex_factor(const FrameMap& frames, int mode) {
    exFactor()->adjust_field_frames(frames, mode);
}

int BasicProxy::download_data(const std::string& table, int start_date, int end_date,
                              const std::vector<std::string>& symbols) {
    // The cast also gives null for an empty downloader, so one test covers both no downloader and
    // one that takes no direct requests.
    auto direct = std::dynamic_pointer_cast<DirectDownloadApi>(downloader);
    if (!direct) return ENO_DO_NOT_SUPPORT;
    return direct->download_data(table, start_date, end_date, symbols);
}

// ---- for the other modules --------------------------------------------------------------------

std::vector<int32_t> BasicProxy::get_trade_dates(int32_t start, int32_t end, const std::string& market) {
    return session()->get_trade_dates(start, end, market, TradePeriod{"D", 1});
}

std::vector<int32_t> BasicProxy::get_prev_trade_dates(int32_t date, int32_t count, const std::string& market) {
    return session()->get_prev_trade_dates(date, count, market, TradePeriod{"D", 1});
}

int BasicProxy::get_factor_meta(const std::string& name, FactorMeta& meta) {
    const std::shared_ptr<const FactorTool> tool = factorTools();
    // A missing factor tool is a result code here, while the two list queries below throw for it.
    if (!tool) return ENO_DATA_NOT_EXIST;
    return tool->get_factor_meta(name, meta);
}

int BasicProxy::get_factors(std::vector<algo::Factor>& factors) {
    const std::shared_ptr<const FactorTool> tool = factorTools();
    if (!tool) throw WexException("factor tools not exist!!!");
    return tool->get_factors(factors);
}

int BasicProxy::get_factor_table_infos(std::vector<tsb::TableInfo>& infos) {
    const std::shared_ptr<const FactorTool> tool = factorTools();
    if (!tool) throw WexException("factor tools not exist!!!");
    std::vector<algo::Factor> factors;
    tool->get_factors(factors);
    for (const algo::Factor& f : factors) {
        tsb::TableInfo info;
        // A factor without table information is skipped and does not fail the call. Results are
        // appended, so entries already in `infos` stay.
        if (tool->get_table_info(f.name, info) == 0) infos.push_back(info);
    }
    return 0;
}

int BasicProxy::get_symbols_by_market(const std::string& market, std::vector<RefData>& ref_datas, int trade_date) {
    // The local pointer is needed because the loop walks a reference into the tool; a reload could
    // otherwise free it midway.
    const std::shared_ptr<const RefDataTool> tool = refData();
    for (const RefData& ref : tool->get_ref_data_by_market(market)) {
        // A date of 0 takes the whole market, listed or not. An unknown market adds nothing and
        // still returns 0.
        if (trade_date == 0 || tool->is_listed(ref.symbol, trade_date)) ref_datas.push_back(ref);
    }
    return 0;
}

std::vector<std::string> BasicProxy::get_market_symbols(const std::string& market, int date) {
    std::vector<RefData> listed;
    // Inherits the listing filter, so date 0 gives the symbols of the whole market.
    get_symbols_by_market(market, listed, date);
    std::vector<std::string> symbols;
    symbols.reserve(listed.size());
    for (const RefData& ref : listed) symbols.push_back(ref.symbol);
    return symbols;
}

}  // namespace Tavrin
