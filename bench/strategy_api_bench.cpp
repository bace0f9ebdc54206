// Quotes (1504) from the strategy service to the user's on_depth: through the listener, the
// queue, the loop step, the quote handler, the focus filter and the conversion to the public
// quote; against the peer, the same events through the bare queue to an empty handler. Both
// push a batch of 1000 events and then drain it on the same thread. The ratio of events per
// second is what counts (goal: at least 0.5x).

#include <benchmark/benchmark.h>

#include <vector>

#include "common/eno_codes.h"
#include "data/startup/global_registry.h"
#include "framework/event/framework_events.h"
#include "strategy/api/global_manager.h"
#include "strategy/runtime/event_queue.h"
#include "tests/support/strategy/service_doubles.h"
#include "tests/support/strategy/signal_doubles.h"

namespace {

constexpr int kBatch = 1000;

std::vector<kiv::EventPtr> quotes() {
    static const bool ready = [] {
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        Tavrin::init_eno_messages();
        return true;
    }();
    (void)ready;
    std::vector<kiv::EventPtr> events;
    for (int i = 0; i < kBatch; ++i) {
        algo::Quote quote;
        quote.symbol = "600000.CS";
        quote.timeExch = 1609723800000 + i * 1000;
        quote.close = 10 + i * 0.01;
        events.push_back(strategy_test::makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote));
    }
    return events;
}

class EmptyDepth : public Tavrin::StrategyAnalyzer {
  public:
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote& quote) override {
        benchmark::DoNotOptimize(quote.symbol.size());
    }
};

struct EmptyHandler {
    void handle(const kiv::EventPtr& event) { benchmark::DoNotOptimize(event.get()); }
};

void BM_BareQueueEmptyHandler(benchmark::State& state) {
    const std::vector<kiv::EventPtr> events = quotes();
    Tavrin::EventQueue queue;
    EmptyHandler handler;
    for (auto _ : state) {
        for (const kiv::EventPtr& event : events) queue.push(event);
        kiv::EventPtr next;
        while (queue.pop(next, 0)) handler.handle(next);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareQueueEmptyHandler);

void BM_StrategyApiOnDepth(benchmark::State& state) {
    const std::vector<kiv::EventPtr> events = quotes();
    auto service = std::make_shared<strategy_test::FakeService>();
    Tavrin::GlobalRegistry& registry = Tavrin::GlobalRegistry::instance();
    registry.option = std::make_shared<GlobalOption>();
    GlobalOption& option = *registry.option;
    option.user = "u1";
    option.strategy.instance_id = "B1S";
    option.strategy.kind = Tavrin::StrategyOption::kSimulation;
    option.strategy.mode = Tavrin::StrategyOption::kBoth;
    option.strategy.match_interval = 0;
    option.strategy.symbols = {"600000.CS"};
    Tavrin::StrategyProxy::Wiring parts;
    parts.option = &option;
    parts.data.dataApi = std::make_shared<strategy_test::FakeDataApi>();
    parts.data.retrySleepMs = 0;
    parts.makeClient = service->factory();
    // The level a started strategy logs at unless its configuration asks for more.
    Tavrin::StrategyApi::set_log_level(option.log.loglevel);
    auto proxy = std::make_shared<Tavrin::StrategyProxyCPlus>(std::move(parts));
    registry.strategyProxy = proxy;
    EmptyDepth analyzer;
    proxy->regAnalyzer(&analyzer);
    proxy->init();
    Tavrin::registryStrategyApi()->set_focus_symbols({"600000.CS"});
    for (auto _ : state) {
        for (const kiv::EventPtr& event : events) service->push(event);
        while (proxy->queueSize() > 0) proxy->runOnce(0);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    proxy->stopStrategy(Tavrin::StopHook::skip);
    registry.strategyProxy.reset();
}
BENCHMARK(BM_StrategyApiOnDepth);

}  // namespace
