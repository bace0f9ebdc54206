#pragma once
// The strategy proxy the module registry runs for a C++ strategy: every hook of the runtime
// becomes a call of the user's StrategyAnalyzer with the public value types.
//
//   auto proxy = std::make_shared<StrategyProxyCPlus>(parts);
//   proxy->regAnalyzer(&myAnalyzer);   // before init: start-up calls on_initialize
//   proxy->init();  while (proxy->waitForShutdown(-1) == 0) {}
//
// The analyzer is borrowed: the caller keeps it alive for the run. Its pointer is atomic, since
// registration may come from another thread than the loop. Every callback gets the registry's
// own StrategyApi object and runs on the loop thread, except on_initialize, which runs on the
// thread calling init. Nothing is caught here: a user's exception leaves the hook.
// Market data reach the analyzer only for focus symbols and symbols held long.

#include <atomic>
#include <memory>

#include "data/startup/data_parts.h"
#include "strategy/runtime/strategy_proxy.h"
#include "tavrin/strategy_api.h"

namespace Tavrin {

class StrategyProxyCPlus : public StrategyProxy, public StrategyModule {
  public:
    explicit StrategyProxyCPlus(Wiring parts);

    // A null analyzer raises StrategyException "strategy is null or not exist !" and keeps the
    // one registered.
    void regAnalyzer(StrategyAnalyzer* analyzer);
    StrategyAnalyzer* analyzer() const { return analyzer_.load(); }

    // ---- StrategyModule ----
    bool init() override { return StrategyProxy::init(); }
    // StopHook::skip ends without onStop (code -1); StopHook::run is the ordinary stop (code 0).
    void stopStrategy(StopHook hook) override { stop(hook == StopHook::skip ? -1 : 0); }

    // ---- hooks ----
    int32_t onInit() override;
    void onInitialize() override;
    void onQuote(const algo::Quote& quote, const Quote* converted) override;
    void onFirstQuote(const algo::Quote& quote) override;
    void onBar(const algo::KBar& bar) override;
    void onProcessQuoteGroupEnd(int64_t timeMs, const std::string& match) override;
    void onProcessLocalTimerEvent(const algo::AnalyzerTimer& timer) override;
    void onOrderUpdate(const OrderUpdate& update) override;
    void onStrategyExit(const algo::ExternalStrategyExit& exit) override;
    void onResult() override;
    void onBeforeMarketOpen(int32_t tradeDate) override;

    // Whether market data of the symbol reach the analyzer: a focus symbol or one held long.
    // Loop thread; symbolId: the symbol's id of a replayed record, 0 for none.
    bool passesFilter(const std::string& symbol, uint32_t symbolId);

  private:
    // The registered analyzer, or StrategyException "no analyzer register!".
    StrategyAnalyzer& requireAnalyzer();
    const std::shared_ptr<StrategyApi>& api() const { return api_; }

    std::atomic<StrategyAnalyzer*> analyzer_{nullptr};
    // The registry's StrategyApi, which it sets once and keeps for the process: taken here,
    // not looked up per callback.
    const std::shared_ptr<StrategyApi> api_;
};

}  // namespace Tavrin
