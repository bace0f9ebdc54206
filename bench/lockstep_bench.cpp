// The lock step of a local back-test at its worst: one symbol, one quote per group, and a
// strategy that does nothing, so each group costs one 1514 from the runner's worker to the
// strategy's thread and one 2055 back.
//   LockStep  a BTLocalRunner over an in-memory replay of 600000.CS (one quote a millisecond
//             from 09:31), the benchmark's thread as the strategy's loop: it takes what the
//             runner pushes off the runtime's queue (`Tavrin::EventQueue`) and answers each
//             1514 with 2055
//   PingPong  by hand: two threads, a mutex and a condition variable, one message each way
// Counter: round trips (quote groups) per second; the ratio of the two times per round trip is
// what counts.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/backtest/bt_local_runner.h"
#include "strategy/runtime/event_queue.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/log_setup.h"
#include "protocol/backtest_param.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "protocol/instruction.h"
#include "protocol/quote.h"
#include "support/engine/engine_fixture.h"
#include "support/engine/idle_execution_manager.h"

namespace {

constexpr const char* kSymbol = "600000.CS";
constexpr int32_t kDay = 20210104;
// More quotes than any run of the benchmark takes; the run is stopped in the middle of its day.
constexpr int64_t kQuotes = 200000000;

// One quote a millisecond from 09:31, made as they are read.
class EndlessQuotes : public algo::FileInterface {
  public:
    EndlessQuotes() { symbol = kSymbol; }
    bool hasMore() override { return next < kQuotes; }
    bool getLine(std::string& line, int64_t& timeMs) override {
        if (next >= kQuotes) return false;
        algo::Quote quote;
        quote.symbol = symbol;
        quote.timeExch = quote.timeStamp = timeOf(next);
        quote.close = 10;
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        quote.writeTo(os);
        line = os.takeBuffer();
        timeMs = timeOf(next++);
        return true;
    }
    bool peekTime(int64_t& timeMs) override {
        if (next >= kQuotes) return false;
        timeMs = timeOf(next);
        return true;
    }

  private:
    int64_t timeOf(int64_t n) const { return first + n; }
    const int64_t first = engine_fixture::at(kDay, 9, 31);
    int64_t next = 0;
};

// The strategy's queue, the runtime's own: the runner's worker pushes, the benchmark's thread
// takes, as the strategy's loop does.
class QueueSink : public algo::IRunnerEventSink {
  public:
    void pushEvent(const kiv::EventPtr& event) override { (void)events.push(event); }
    int32_t sendEvent(const kiv::EventPtr&) override { return 0; }
    kiv::EventPtr take() {
        kiv::EventPtr event;
        while (!events.pop(event, -1)) {
        }
        return event;
    }

  private:
    Tavrin::EventQueue events;
};

algo::BarInterval oneMinute() {
    algo::BarInterval bar;
    bar.barType = 2;
    bar.interval = 1;
    return bar;
}

algo::BackTestParam runParam() {
    static int runs = 0;
    algo::BackTestParam param;
    param.backTestId = "LOCKSTEP" + std::to_string(++runs) + "BI";
    param.startDate = param.endDate = std::to_string(kDay);
    param.marketCash = {{"CS", 1000000}};
    param.commission = 0.0003;
    param.gran = {oneMinute()};
    return param;
}

algo::StrategyInfo strategyInfo(const std::string& id) {
    algo::StrategyInfo info;
    info.staticConf.id = id;
    info.staticConf.name = "lockstep";
    info.staticConf.userId = "u1";
    info.staticConf.type = algo::ST_SINGLE_EXTERNAL;
    info.staticConf.lang = 1;
    info.staticConf.remoteMode = true;
    info.staticConf.gran = {oneMinute()};
    return info;
}

kiv::EventPtr event(int32_t id) { return kiv::createEvent(id, "", ""); }

// The strategy's answer to the day's 1509: the one symbol in focus.
void focus(algo::BTLocalRunner& runner) {
    kiv::EventPtr symbols = event(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL);
    algo::StrategyFocusInstruments instruments;
    instruments.symbols = {kSymbol};
    symbols->setObject(instruments);
    runner.sendRunnerEvent(symbols);
    runner.sendRunnerEvent(event(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END));
}

void BM_LockStep(benchmark::State& state) {
    static const bool ready = [] {
        // Logging as a run has it: at info level, so the per-quote debug lines are off.
        Tavrin::init_logging("/tmp/bench_lockstep_logs", "info");
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        engine_fixture::loadFixture();
        engine_fixture::installIdleExecutionManager();
        return true;
    }();
    (void)ready;
    QueueSink sink;
    auto runner = std::make_shared<algo::BTLocalRunner>();
    runner->setReplaySources([](const std::vector<std::string>&, const std::vector<algo::BarInterval>&,
                                const std::string&) {
        return algo::FileInterfaceList{std::make_shared<EndlessQuotes>()};
    });
    const algo::BackTestParam param = runParam();
    runner->setProxy(&sink);
    runner->setStrategyInfo(strategyInfo("S" + param.backTestId));
    runner->setBackTestParam(param);
    kiv::EventPtr modify = event(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM);
    modify->setObject(param);
    runner->sendRunnerEvent(modify);
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
    if (runner->startRun().code != 0) {
        state.SkipWithError("the run did not start");
        return;
    }
    for (kiv::EventPtr pushed = sink.take(); pushed->getEName() != algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC;)
        pushed = sink.take();
    focus(*runner);
    for (auto _ : state) {
        kiv::EventPtr pushed = sink.take();
        while (pushed->getEName() != algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END) {
            if (pushed->getEName() == algo::EN_EXTERNAL_OUT_EXIT) {
                state.SkipWithError("the run ended");
                return;
            }
            pushed = sink.take();
        }
        runner->sendRunnerEvent(event(algo::EN_BACKTEST_FINISH_QUOTE_GROUP));
    }
    runner->stop();  // after the timed loop: in the middle of the day, the worker waiting for 2055
    state.counters["groups_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LockStep)->UseRealTime()->MinTime(2.0);

// The peer: a message to the other thread and its answer back, one mutex and one condition
// variable per direction, as the two queues of the lock step.
struct Mailbox {
    std::mutex lock;
    std::condition_variable ready;
    int64_t sent = 0;
    int64_t taken = 0;
    void send() {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++sent;
        }
        ready.notify_one();
    }
    // false once closed.
    bool take(bool& closed) {
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&] { return sent > taken || closed; });
        if (sent > taken) {
            ++taken;
            return true;
        }
        return false;
    }
};

void BM_PingPong(benchmark::State& state) {
    Mailbox toPeer;
    Mailbox back;
    bool closed = false;
    std::thread peer([&] {
        while (toPeer.take(closed)) back.send();
    });
    bool never = false;
    for (auto _ : state) {
        toPeer.send();
        back.take(never);
    }
    {
        std::lock_guard<std::mutex> guard(toPeer.lock);
        closed = true;
    }
    toPeer.ready.notify_one();
    peer.join();
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingPong)->UseRealTime()->MinTime(2.0);

}  // namespace
