// The strategy's event queue and loop step against the event loops users pick instead (run by
// hand, Release): build/bench/bench_strategy_queue
// Each run moves 1 M events from 1 or 4 producer threads to one consumer thread (the benchmark's
// own) that hands each to an empty handler:
// - StrategyProxy: pushEvent from the producers, runOnce(-1) on the consumer, the handler
//   registered for the event's id (a back-test instance: the live queue-length report, which
//   sends a message to the service, stays out of the figure);
// - Boost.Asio: post to an io_context from the producers, run on the consumer;
// - hand-written: a mutex, a condition variable and a deque, one event per lock, a switch on the
//   event's id.
// Every event is made fresh by its producer with its push time inside (as a listener makes one
// per pushed event); the handler records push-to-handler latency, reported as p99_us of the last
// iteration. events/s is items_per_second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "framework/event/ev_payloads.h"
#include "framework/event/event_inherit.h"
#include "framework/log/log_setup.h"
#include "strategy/runtime/strategy_proxy.h"

namespace {

constexpr int64_t kEvents = 1000000;
constexpr int32_t kBenchEventId = 9902;

using BenchEvent = kiv::EventInheritImp<kiv::EVHeartBeat, kiv::Event, kBenchEventId>;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

kiv::EventPtr stampedEvent() {
    kiv::EventPtr event = BenchEvent::create();
    event->getObject<kiv::EVHeartBeat>().sendCount = steadyNs();
    return event;
}

// What every peer's handler does: note the latency of the event and count it.
struct Sink {
    std::vector<int64_t> latencyNs = std::vector<int64_t>(kEvents);
    int64_t handled = 0;
    void take(const kiv::EventPtr& event) {
        latencyNs[handled++] = steadyNs() - event->getObject<kiv::EVHeartBeat>().sendCount;
    }
    void reset() { handled = 0; }
};

void report(benchmark::State& state, Sink& sink) {
    std::nth_element(sink.latencyNs.begin(), sink.latencyNs.begin() + kEvents * 99 / 100, sink.latencyNs.end());
    state.counters["p99_us"] = static_cast<double>(sink.latencyNs[kEvents * 99 / 100]) / 1000.0;
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Runs `producers` threads, each pushing its share of kEvents through `push`, while `consume`
// runs on this thread until every event was handled.
template <typename Push, typename Consume>
void runProducers(int producers, Push push, Consume consume) {
    std::vector<std::thread> threads;
    const int64_t share = kEvents / producers;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&push, share] {
            for (int64_t i = 0; i < share; ++i) push(stampedEvent());
        });
    }
    consume();
    for (std::thread& thread : threads) thread.join();
}

// ---- the strategy proxy ------------------------------------------------------------------------

class SilentClient : public Tavrin::StrategyServiceClient {
  public:
    int32_t sendEvent(const kiv::EventPtr&, const std::string&) override { return 0; }
    int32_t sendAndResponse(const kiv::EventPtr&, int32_t, kiv::EventPtr&, int64_t) override { return 9999; }
    void subscribe(const kiv::IEventListenerPtr&, int32_t, const std::string&, const std::string&) override {}
    void attachUser(const std::string&) override {}
    void terminate() override {}
};

class BenchProxy : public Tavrin::StrategyProxy {
  public:
    using StrategyProxy::StrategyProxy;
    void onBench(const kiv::EventPtr& event) { sink.take(event); }
    Sink sink;
};

static void BM_StrategyProxy(benchmark::State& state) {
    // Logging as a strategy runs it: at info level, so the loop's per-event debug lines are off.
    static const bool logging = [] {
        Tavrin::init_logging("/tmp/bench_strategy_queue_logs", "info");
        return true;
    }();
    (void)logging;
    GlobalOption option;
    option.strategy.instance_id = "BENCHBI";
    option.strategy.kind = Tavrin::StrategyOption::kBackTest;
    Tavrin::StrategyProxy::Wiring parts;
    parts.option = &option;
    parts.makeClient = [](const std::string&, kiv::RemoteEventClient::StateCallback) {
        return std::make_shared<SilentClient>();
    };
    auto proxy = std::make_shared<BenchProxy>(std::move(parts));
    proxy->registerHandler(kBenchEventId,
                           static_cast<kiv::ProcessEvent<Tavrin::StrategyProxy>::Handler>(&BenchProxy::onBench));
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        proxy->sink.reset();
        runProducers(
            producers, [&](const kiv::EventPtr& event) { proxy->pushEvent(event); },
            [&] {
                while (proxy->sink.handled < kEvents) proxy->runOnce(-1);
            });
    }
    report(state, proxy->sink);
    proxy->stop(-1);
}

// ---- Boost.Asio ----------------------------------------------------------------------------------

static void BM_AsioIoContext(benchmark::State& state) {
    boost::asio::io_context context(1);
    Sink sink;
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        sink.reset();
        context.restart();
        auto work = boost::asio::make_work_guard(context);
        runProducers(
            producers,
            [&](const kiv::EventPtr& event) {
                boost::asio::post(context, [&sink, &context, event] {
                    sink.take(event);
                    if (sink.handled == kEvents) context.stop();
                });
            },
            [&] { context.run(); });
    }
    report(state, sink);
}

// ---- hand-written: mutex, condition variable, deque, switch ------------------------------------

class HandQueue {
  public:
    void push(const kiv::EventPtr& event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(event);
        }
        cond_.notify_one();
    }
    kiv::EventPtr pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !items_.empty(); });
        kiv::EventPtr event = std::move(items_.front());
        items_.pop_front();
        return event;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<kiv::EventPtr> items_;
};

static void BM_HandWritten(benchmark::State& state) {
    HandQueue queue;
    Sink sink;
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        sink.reset();
        runProducers(
            producers, [&](const kiv::EventPtr& event) { queue.push(event); },
            [&] {
                while (sink.handled < kEvents) {
                    const kiv::EventPtr event = queue.pop();
                    switch (event->getEName()) {
                        case kBenchEventId: sink.take(event); break;
                        default: break;
                    }
                }
            });
    }
    report(state, sink);
}

}  // namespace

BENCHMARK(BM_StrategyProxy)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsioIoContext)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandWritten)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
