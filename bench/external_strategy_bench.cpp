// Bar quotes through an external strategy, forwarded to its runtime as EN_EXTERNAL_OUT_QUOTE
// (1504), against the hand-written equivalent: a plain strategy takes the same quote and the
// publisher forwards it itself (create the 1504 event, set the quote, publish it through the
// container). Both run on a single-mode hub with a synchronous container; a local listener
// counts the 1504 events. Events per second are the quotes handled; the ratio is what counts.
//
//   build/bench/bench_external_strategy

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdlib.h>
#include <string>
#include <vector>

#include "common/start_logging.h"
#include "engine/base/engine_env.h"
#include "engine/execution/execution_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/strategy/external/external_strategy.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "framework/event/event_listener.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"
#include "support/engine/idle_execution_manager.h"
#include "support/engine/strategy_books.h"

namespace {

const std::string kSymbol = "600000.CS";

class ForwardCounter : public kiv::IEventListener {
  public:
    ForwardCounter() : kiv::IEventListener("ForwardCounter", false) {}
    void onEvent(const kiv::EventPtr&) override { ++count; }
    int64_t count = 0;
};

void setUpOnce() {
    static const bool done = [] {
        char pattern[] = "/tmp/tavrin_external_bench_XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        Tavrin::setup_logging(false, dir, "info");
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        algo::RefDataManager::getInstance()->setRefData(
            {basedata_fixture::instrument(kSymbol, "CS", "SSE", 20000101, 0)});
        return true;
    }();
    (void)done;
}

kiv::EventPtr barQuote() {
    algo::Quote quote;
    quote.symbol = kSymbol;
    quote.bid = 10;
    quote.ask = 10.01;
    quote.last = 10;
    quote.close = 10;
    quote.tradeDate = 20210104;
    quote.timeSpan = 60000;
    kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, kSymbol, "");
    event->setObject(quote);
    return event;
}

// One resource with one strategy, plain or external, and a counter of the forwarded quotes.
struct Setup {
    explicit Setup(bool external) : res("bench-external") {
        setUpOnce();
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        hub = algo::getRemoteSessionServer(res.name);
        hub->setSingleMode(true);
        container = std::make_unique<algo::StrategySynContainer>("container-" + res.name, res.name);
        container->init();
        algo::StrategyInfo info = strategy_books::internalInfo("u1", {kSymbol});
        if (external) {
            info.staticConf.type = algo::ST_SINGLE_EXTERNAL;
            info.staticConf.remoteMode = true;
        }
        algo::StrategyData data(res.name);
        if (data.init(info, {}) != 0) std::abort();
        auto* manager = new engine_fixture::IdleExecutionManager;
        algo::Strategy* strategy = external ? new algo::ExternalStrategy(data, container.get(), manager)
                                            : new algo::Strategy(data, container.get(), manager);
        if (container->addStrategy(strategy) != 0) std::abort();
        hub->subscribe(counter, algo::EN_EXTERNAL_OUT_QUOTE, "S1", 0, "");
        if (external) hub->sendEvent(kiv::createEvent(algo::EN_EXTERNAL_IN_READY, "S1", "u1"));  // opens the gate
    }
    strategy_books::Resource res;
    kiv::EventSubscription* hub = nullptr;
    std::unique_ptr<algo::StrategySynContainer> container;
    kiv::RZ_AutoPtr<ForwardCounter> counter{new ForwardCounter};
};

void BM_ExternalStrategyForwardsQuotes(benchmark::State& state) {
    Setup setup(true);
    const kiv::EventPtr event = barQuote();
    for (auto _ : state) setup.hub->sendEvent(event);
    if (setup.counter->count != static_cast<int64_t>(state.iterations())) state.SkipWithError("quotes not forwarded");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExternalStrategyForwardsQuotes);

void BM_PlainStrategyAndHandForward(benchmark::State& state) {
    Setup setup(false);
    const kiv::EventPtr event = barQuote();
    for (auto _ : state) {
        setup.hub->sendEvent(event);
        kiv::EventPtr forward = kiv::createEvent(algo::EN_EXTERNAL_OUT_QUOTE, "S1", "u1");
        forward->setObject(event->getObject<algo::Quote>());
        setup.container->sendEvent(forward);
    }
    if (setup.counter->count != static_cast<int64_t>(state.iterations())) state.SkipWithError("quotes not forwarded");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainStrategyAndHandForward);

}  // namespace
