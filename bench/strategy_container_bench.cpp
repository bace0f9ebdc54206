// The road of a quote to an engine strategy against hand-written baselines (no library does this
// work). Every side delivers the same EN_QUOTE event of a held symbol to a strategy whose
// handler does the same work:
//   - through the resource's hub in single mode vs calling the strategy's onEvent in a loop;
//   - through a channel-mode container (the hub's delivery thread named after the container) vs
//     a mutex + condition variable + deque feeding one thread that calls onEvent;
//   - an id without handler in the strategy's table vs one virtual call (reported only).
// Each run of the four quote sides takes 1,000,000 EN_QUOTE events; events per second are the
// items processed, and the ratios are what count.
//
//   build/bench/bench_strategy_container --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "common/start_logging.h"
#include "engine/base/engine_env.h"
#include "engine/execution/execution_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "framework/event/event_req_rsp.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"
#include "support/engine/idle_execution_manager.h"
#include "support/engine/strategy_books.h"

namespace {

const std::string kSymbol = "600000.CS";
constexpr int64_t kEvents = 1000000;  // per run of a quote side

// Counts the quotes the strategy handled; nothing else.
class CountingManager : public engine_fixture::IdleExecutionManager {
  public:
    void notifyCachedSymbol(const std::string&) override { handled.fetch_add(1, std::memory_order_release); }

    std::atomic<int64_t> handled{0};
};

void setUpOnce() {
    static const bool done = [] {
        char pattern[] = "/tmp/tavrin_container_bench_XXXXXX";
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

kiv::EventPtr quoteEvent() {
    algo::Quote quote;
    quote.symbol = kSymbol;
    quote.bid = 10;
    quote.ask = 10.01;
    quote.last = 10;
    kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, kSymbol, "");
    event->setObject(quote);
    return event;
}

// One resource with one strategy in a container of the given kind.
template <typename Container>
struct Setup {
    explicit Setup(bool singleMode) : res("bench-container") {
        setUpOnce();
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        hub = algo::getRemoteSessionServer(res.name);
        hub->setSingleMode(singleMode);
        container = std::make_unique<Container>("container-" + res.name, res.name);
        container->init();
        algo::StrategyData data(res.name);
        if (data.init(strategy_books::internalInfo("u1", {kSymbol}), {}) != 0) std::abort();
        manager = new CountingManager();
        strategy = new algo::Strategy(data, container.get(), manager);
        if (container->addStrategy(strategy) != 0) std::abort();
    }
    // The resource stays registered until exit: its channel threads go now, while the loggers
    // their last released listeners write to still exist.
    ~Setup() {
        container.reset();
        hub->clear();
    }
    void waitFor(int64_t count) const {
        while (manager->handled.load(std::memory_order_acquire) < count) std::this_thread::yield();
    }
    strategy_books::Resource res;
    kiv::EventSubscription* hub = nullptr;
    std::unique_ptr<Container> container;
    CountingManager* manager = nullptr;
    algo::Strategy* strategy = nullptr;
};

// ---- single mode vs a direct loop ----

void BM_HubSingleMode(benchmark::State& state) {
    Setup<algo::StrategySynContainer> setup(true);
    const kiv::EventPtr event = quoteEvent();
    for (auto _ : state) {
        for (int64_t i = 0; i < kEvents; ++i) setup.hub->sendEvent(event);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_HubSingleMode)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DirectOnEvent(benchmark::State& state) {
    Setup<algo::StrategySynContainer> setup(true);
    const kiv::EventPtr event = quoteEvent();
    for (auto _ : state) {
        for (int64_t i = 0; i < kEvents; ++i) setup.strategy->onEvent(event);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_DirectOnEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- channel container vs a hand-written queue ----

void BM_ChannelContainer(benchmark::State& state) {
    Setup<algo::StrategyContainer> setup(false);
    const kiv::EventPtr event = quoteEvent();
    int64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEvents; ++i) setup.hub->sendEvent(event);
        sent += kEvents;
        setup.waitFor(sent);
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_ChannelContainer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandQueue(benchmark::State& state) {
    Setup<algo::StrategySynContainer> setup(true);
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<kiv::EventPtr> queue;
    bool stop = false;
    std::thread worker([&] {
        for (;;) {
            kiv::EventPtr next;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return stop || !queue.empty(); });
                if (queue.empty()) return;
                next = std::move(queue.front());
                queue.pop_front();
            }
            setup.strategy->onEvent(next);
        }
    });
    const kiv::EventPtr event = quoteEvent();
    int64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEvents; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(event);
            }
            ready.notify_one();
        }
        sent += kEvents;
        setup.waitFor(sent);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    ready.notify_one();
    worker.join();
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_HandQueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- an id without handler vs a virtual call ----

void BM_DispatchWithoutHandler(benchmark::State& state) {
    Setup<algo::StrategySynContainer> setup(true);
    const kiv::EventPtr event = kiv::createEvent(algo::EN_ORDER_NEW_REQ, "x", "");
    for (auto _ : state) benchmark::DoNotOptimize(setup.strategy->dispatchEvent(event));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchWithoutHandler);

struct Callee {
    virtual ~Callee() = default;
    virtual int32_t call(const kiv::EventPtr& event) { return event->getEName(); }
};

void BM_VirtualCall(benchmark::State& state) {
    setUpOnce();  // the event catalogue, when this runs alone
    auto callee = std::make_unique<Callee>();
    Callee* volatile target = callee.get();
    const kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, "x", "");
    for (auto _ : state) benchmark::DoNotOptimize(target->call(event));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VirtualCall);

}  // namespace
