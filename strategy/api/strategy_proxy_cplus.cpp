/*
 * Turns the base proxy's engine events into calls on the one registered StrategyAnalyzer. Quotes
 * and bars first pass the data manager's symbol filter; then the analyzer is fetched, the engine
 * value is converted to its public type and the callback runs inside callAnalyzer. The hooks share
 * the analyzer pointer, which regAnalyzer must set before onInit, since onInit and every callback
 * throw without it.
 */
#include "strategy/api/strategy_proxy_cplus.h"

#include "api/algo_converters.h"
#include "strategy/api/global_manager.h"
#include "strategy/api/run_control.h"
#include "framework/log/rz_log.h"
#include "strategy/data/strategy_exception.h"
#include "tavrin/time_util.h"

// Lines go to the "logic" logger, one of the two whose level StrategyApi::set_log_level sets.
#define CPLUS_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// The user's callback under its name: an exception leaves unchanged (a Python one too), and the
// console program can say which callback raised it. No cost while nothing is thrown.
template <typename Call>
void callAnalyzer(const char* name, Call&& call) {
    try {
        call();
    } catch (...) {
        // Only the pointer is kept, so name has to be a string literal, as at every call below.
        noteFailedCallback(name);
        throw;
    }
}

}  // namespace

// The base is built first and takes parts by move, so nothing after it may read parts.
StrategyProxyCPlus::StrategyProxyCPlus(Wiring parts)
    : StrategyProxy(std::move(parts)), api_(registryStrategyApi()) {}

// A later call replaces the earlier analyzer; null is refused and leaves the current one in place.
void StrategyProxyCPlus::regAnalyzer(StrategyAnalyzer* analyzer) {
    if (analyzer == nullptr) throw StrategyException("strategy is null or not exist !");
    analyzer_.store(analyzer);
}

// Loads the pointer once per event, so an analyzer registered meanwhile gets the next event, not
// the current one.
StrategyAnalyzer& StrategyProxyCPlus::requireAnalyzer() {
    StrategyAnalyzer* analyzer = analyzer_.load();
    if (analyzer == nullptr) {
        CPLUS_LOG(error) << "no analyzer register!" << std::endl;
        throw StrategyException("no analyzer register!");
    }
    return *analyzer;
}

// Makes a missing analyzer fail here instead of at the first event.
int32_t StrategyProxyCPlus::onInit() {
    requireAnalyzer();
    return 0;
}

void StrategyProxyCPlus::onInitialize() {
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_initialize", [&] { analyzer.on_initialize(api()); });
    const StrategyOption& strategy = option().strategy;
    // Reached only when on_initialize returned normally; an exception from it skips the pool
    // check.
    if (DataManager* data = dataManager()) data->checkSymbolPool(strategy.symbol_sets, strategy.symbols);
}

// Asked of this strategy's own data manager: no registry lookup per event.
bool StrategyProxyCPlus::passesFilter(const std::string& symbol, uint32_t symbolId) {
    // Without a data manager the answer is false, so quotes and bars are dropped instead of passed
    // on unfiltered.
    DataManager* data = dataManager();
    return data != nullptr && data->passesFilter(symbol, symbolId);
}

// A converted quote has passed the data manager's filter already.
void StrategyProxyCPlus::onQuote(const algo::Quote& quote, const Quote* converted) {
    // Delivered as it is, which spares a second filter check and a second conversion; null takes
    // the full path below.
    if (converted != nullptr) {
        StrategyAnalyzer& analyzer = requireAnalyzer();
        callAnalyzer("on_depth", [&] { analyzer.on_depth(api(), *converted); });
        return;
    }
    if (!passesFilter(quote.symbol, quote.symbolId)) return;
    StrategyAnalyzer& analyzer = requireAnalyzer();
    // The conversion runs inside the lambda, so an exception from it is also noted as "on_depth".
    // The converted quote is a temporary that ends with the call.
    callAnalyzer("on_depth", [&] { analyzer.on_depth(api(), from_algo_quote(quote)); });
}

void StrategyProxyCPlus::onFirstQuote(const algo::Quote& quote) {
    if (!passesFilter(quote.symbol, quote.symbolId)) return;
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_first_depth", [&] { analyzer.on_first_depth(api(), from_algo_quote(quote)); });
}

void StrategyProxyCPlus::onBar(const algo::KBar& bar) {
    if (!passesFilter(bar.symbol, bar.symbolId)) return;
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_bar", [&] { analyzer.on_bar(api(), from_algo_kbar(bar)); });
}

// No symbol belongs to a group end, so no filter applies. The analyzer gets timeMs alone; match
// goes only to the log, and the guard saves formatting the time when debug is off.
void StrategyProxyCPlus::onProcessQuoteGroupEnd(int64_t timeMs, const std::string& match) {
    if (debugLogged())
        CPLUS_LOG(debug) << "StrategyProxyCPlus onProcessQuoteGroupEnd|" << TimeUtil::ms_to_time_string(timeMs)
                         << "|matchAnalyzer=" << match << std::endl;
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_handle_data", [&] { analyzer.on_handle_data(api(), timeMs); });
}

void StrategyProxyCPlus::onProcessLocalTimerEvent(const algo::AnalyzerTimer&) {
    CPLUS_LOG(debug) << "StrategyProxyCPlus onProcessLocalTimerEvent" << std::endl;
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_timer", [&] { analyzer.on_timer(api()); });
}

// The debug texts below name other hooks; log readers match them as they are.
void StrategyProxyCPlus::onOrderUpdate(const OrderUpdate& update) {
    CPLUS_LOG(debug) << "StrategyProxyCPlus onProcessStrategyDynamicRun" << std::endl;
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_order_update", [&] { analyzer.on_order_update(api(), update); });
}

void StrategyProxyCPlus::onStrategyExit(const algo::ExternalStrategyExit& exit) {
    CPLUS_LOG(debug) << "StrategyProxyCPlus onProcessStrategyDynamicRun" << std::endl;
    StrategyExitInfo info;
    info.code = exit.code;
    info.msg = exit.msg;
    // Filled before on_terminate so the callback can read the back-test result; without a data
    // manager it stays as constructed.
    if (DataManager* data = dataManager()) info.result = data->getBackTestResult();
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_terminate", [&] { analyzer.on_terminate(api(), info); });
}

// Only logs: the analyzer gets no callback for this event.
void StrategyProxyCPlus::onResult() { CPLUS_LOG(info) << "StrategyProxyPython onProcessStrategyDynamicRun" << std::endl; }

void StrategyProxyCPlus::onBeforeMarketOpen(int32_t tradeDate) {
    CPLUS_LOG(debug) << "StrategyProxyPython onProcessStrategyDynamicRun" << std::endl;
    MarketParam param;
    param.trade_date = tradeDate;
    StrategyAnalyzer& analyzer = requireAnalyzer();
    callAnalyzer("on_before_market_open", [&] { analyzer.on_before_market_open(api(), param); });
}

}  // namespace Tavrin
