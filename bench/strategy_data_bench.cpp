// The data manager's shared members under the load the bar client and the loop put on them:
// one thread stores new bars while another reads a bar and the focus and position symbols (50
// focus symbols, 20 positions). The baseline is the plain form of the same work: one map of bars
// and one set of focus symbols under a single std::mutex, positions kept beside them. Both
// convert the protocol bar the same way; the ratio of items per second is what counts.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/algo_converters.h"
#include "common/global_option.h"
#include "strategy/data/data_manager.h"
#include "tests/support/strategy/data_doubles.h"
#include "tests/support/strategy/signal_doubles.h"

namespace {

constexpr int kFocus = 50;
constexpr int kPositions = 20;
constexpr int kBarSymbols = 100;

std::string symbolAt(int i) { return std::to_string(600000 + i) + ".CS"; }

const std::vector<algo::KBar>& bars() {
    static const std::vector<algo::KBar> list = [] {
        std::vector<algo::KBar> out;
        for (int i = 0; i < kBarSymbols; ++i) {
            algo::KBar bar;
            bar.symbol = symbolAt(i);
            bar.close = 10 + i;
            bar.timeSpan = 60;
            out.push_back(bar);
        }
        return out;
    }();
    return list;
}

// The hand-written peer.
class Baseline {
  public:
    Baseline() {
        for (int i = 0; i < kFocus; ++i) focus_.insert(symbolAt(i));
        for (int i = 0; i < kPositions; ++i) positions_[symbolAt(40 + i)] = 100;
    }
    void setBar(const algo::KBar& bar) {
        Tavrin::Bar converted = Tavrin::from_algo_kbar(bar);
        std::lock_guard<std::mutex> guard(mutex_);
        bars[bar.symbol] = std::move(converted);
    }
    Tavrin::Bar getBar(const std::string& symbol) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = bars.find(symbol);
        return found == bars.end() ? Tavrin::Bar() : found->second;
    }
    std::vector<std::string> listFocusAndPositionSymbols() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::unordered_set<std::string> all = focus_;
        for (const auto& [symbol, qty] : positions_) {
            if (qty > 1e-6) all.insert(symbol);
        }
        return {all.begin(), all.end()};
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, Tavrin::Bar> bars;
    std::unordered_set<std::string> focus_;
    std::map<std::string, double> positions_;
};

struct Manager {
    std::shared_ptr<strategy_test::FakeDataApi> api = std::make_shared<strategy_test::FakeDataApi>();
    GlobalOption option;
    strategy_test::FakeRuntime runtime;
    Tavrin::DataManager data{{api, &option, &runtime, 100, 0}};

    Manager() {
        data.init();
        std::set<std::string> focus;
        for (int i = 0; i < kFocus; ++i) focus.insert(symbolAt(i));
        data.setFocusSymbols(focus);
        algo::StrategyDynamicRun run;
        for (int i = 0; i < kPositions; ++i) run.symbolPositionList[symbolAt(40 + i)].longPosition.posQty = 100;
        data.setStrategyDynamicRun(run);
        for (const algo::KBar& bar : bars()) data.setBar(bar);
    }
};

template <typename Subject>
void run(benchmark::State& state, Subject& subject) {
    size_t i = 0;
    int64_t items = 0;
    if (state.thread_index() == 0) {
        for (auto _ : state) {
            subject.setBar(bars()[i++ % kBarSymbols]);
            ++items;
        }
    } else {
        for (auto _ : state) {
            benchmark::DoNotOptimize(subject.getBar(symbolAt(static_cast<int>(i++ % kBarSymbols))));
            benchmark::DoNotOptimize(subject.listFocusAndPositionSymbols());
            ++items;
        }
    }
    state.SetItemsProcessed(items);
}

void BM_DataManager(benchmark::State& state) {
    static Manager* const manager = new Manager();  // made once, by whichever thread comes first
    run(state, manager->data);
}

void BM_Baseline(benchmark::State& state) {
    static Baseline* const baseline = new Baseline();
    run(state, *baseline);
}

}  // namespace

BENCHMARK(BM_DataManager)->Threads(2)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Baseline)->Threads(2)->UseRealTime()->MinTime(2.0);
