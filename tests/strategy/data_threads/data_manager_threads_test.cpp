// The data manager's members that the bar client's delivery thread and the loop thread share:
// the latest bars (written there, read here) and the focus symbols (set here, read there).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/global_option.h"
#include "strategy/data/data_manager.h"
#include "support/strategy/data_doubles.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

algo::KBar bar(const std::string& symbol, double close) {
    algo::KBar b;
    b.symbol = symbol;
    b.close = close;
    b.timeSpan = 60;
    return b;
}

TEST(DataManagerConcurrency, SignalThreadWritesBarsAndReadsFocusWhileTheLoopReadsAndSets) {
    auto api = std::make_shared<strategy_test::FakeDataApi>();
    GlobalOption option;
    option.strategy.instance_id = "inst1S";
    option.strategy.kind = Tavrin::StrategyOption::kSimulation;
    strategy_test::FakeRuntime runtime;
    Tavrin::DataManager data({api, &option, &runtime, 100, 0});
    data.init();
    algo::StrategyDynamicRun run;
    run.symbolPositionList["600000.CS"].longPosition.posQty = 100;
    data.setStrategyDynamicRun(run);

    constexpr int kRounds = 2000;
    std::atomic<bool> ready{false};
    std::thread signal([&] {
        ready.store(true);
        for (int i = 1; i <= kRounds; ++i) {
            data.setBar(bar(i % 2 ? "600000.CS" : "600001.CS", i));
            data.isFocusSymbol("600001.CS");
            data.listFocusAndPositionSymbols();
            data.symbolPool(20210104);
        }
    });
    while (!ready.load()) std::this_thread::yield();
    double lastClose = 0;
    for (int i = 0; i < kRounds; ++i) {
        data.setFocusSymbols({"600001.CS", "60000" + std::to_string(i % 10) + ".CS"});
        // What a target percent reads: the bar's close, the account's position, the focus list.
        const Tavrin::Bar latest = data.getBar("600000.CS");
        EXPECT_TRUE(latest.close == 0 || static_cast<int>(latest.close) % 2 == 1);
        lastClose = latest.close;
        data.getSymbolPosition("600000.CS", 1);
        data.getFocusAndPositionSymbols();
    }
    signal.join();
    EXPECT_EQ(data.getBar("600000.CS").close, kRounds - 1);
    EXPECT_GE(lastClose, 0);
    EXPECT_TRUE(data.isFocusSymbol("600001.CS"));
}

}  // namespace
