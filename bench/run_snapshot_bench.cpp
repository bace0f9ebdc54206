// What one quote of a back-test costs the run snapshot, at 10 and 300 symbols: the strategy side
// changes one symbol's records, makes the next snapshot (algo::RunSnapshotMaker) and the
// receiving data manager applies it (Tavrin::DataManager::setStrategyDynamicRun), as the
// EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN event carries it. The quoted symbol moves round the run,
// so each chunk of entries changes in turn. Time per iteration is the cost of one quote; it
// should not grow with the symbols.

#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/global_option.h"
#include "engine/strategy/run_snapshot.h"
#include "strategy/data/data_manager.h"
#include "tests/support/strategy/data_doubles.h"
#include "tests/support/strategy/signal_doubles.h"

namespace {

std::string symbolAt(int i) { return std::to_string(600000 + i) + ".CS"; }

struct Receiver {
    std::shared_ptr<strategy_test::FakeDataApi> api = std::make_shared<strategy_test::FakeDataApi>();
    GlobalOption option;
    strategy_test::FakeRuntime runtime;
    Tavrin::DataManager data{{api, &option, &runtime, 100, 0}};

    Receiver() { data.init(); }
};

void BM_RunSnapshotPerQuote(benchmark::State& state) {
    const int symbols = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    algo::StrategyDynamicRun run;
    run.id = "S1";
    for (int i = 0; i < symbols; ++i) {
        names.push_back(symbolAt(i));
        algo::SymbolPositionList& positions = run.symbolPositionList[names.back()];
        positions.longPosition.symbol = names.back();
        positions.longPosition.posQty = 100;
        positions.longPosition.posPrice = 10 + i;
    }
    Receiver receiver;
    algo::RunSnapshotMaker maker;
    receiver.data.setStrategyDynamicRun(maker.make(run, {}, {.everyRecord = true, .lists = true}));
    int at = 0;
    for (auto _ : state) {
        const std::string& symbol = names[static_cast<size_t>(at)];
        at = (at + 1) % symbols;
        run.symbolPositionList[symbol].longPosition.posUrPnL += 0.5;
        run.updateTime += 1000;
        receiver.data.setStrategyDynamicRun(maker.make(run, {symbol}, {}));
    }
    state.counters["symbols"] = symbols;
}

BENCHMARK(BM_RunSnapshotPerQuote)->Arg(10)->Arg(300);

}  // namespace
