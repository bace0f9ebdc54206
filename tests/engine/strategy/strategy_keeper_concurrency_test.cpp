// The keeper's tables under concurrent use: template and instance requests, an account reset
// and strategies of two containers recording their information, all at once (run under TSan).

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/strategy/strategy_manager.h"
#include "strategy_test_util.h"

namespace {

// Four threads work on one manager at once and ignore what its calls return; the counts are
// checked after they have all finished. The final numbers hold whatever the interleaving, because
// each thread leaves behind its own kind of entry: analyzers are removed in the round that adds
// them, templates are never removed, and the X strategies sit in an account that the reset does
// not name.
TEST(StrategyKeeperConcurrency, RequestsResetAndStrategyUpdatesShareTheTables) {
    books_test::setUpLogging();
    engine_fixture::loadFixture();
    algo::GlobalConfigGuard config;
    algo::GlobalConfig::getInstance()->setRunMode(2);
    strategy_books::Resource res{"keeper-threads"};
    res.accounts->addUser("u1", strategy_books::kAllMarkets);
    delete res.record->strategyManager;
    auto* manager = new algo::StrategyManager(res.name);
    STRATEGY_BOOKS_KEEP(manager);
    res.record->strategyManager = manager;
    algo::getRemoteSessionServer(res.name)->setSingleMode(false);
    algo::setExecutionManagerMaker([](algo::DownStreamManager*) { return new strategy_test::RecordingExecutionManager(); });
    manager->initContainer(2);

    // With two containers the second strategy goes to the emptier one, so S1 and S2 end up in
    // different containers. The order of calls matters: initStrategy refuses an id that is already
    // kept, so addStrategyInfo has to come after it.
    for (const char* id : {"S1", "S2"}) {
        algo::StrategyInfo info = strategy_books::internalInfo("u1", {"600000.CS"});
        info.staticConf.id = id;
        info.staticConf.markets = {"CS"};
        ASSERT_EQ(manager->initStrategy(info), 0);
        manager->addStrategyInfo("u1", info);
        manager->associateStrategyWithAccount(info);
    }
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            algo::AnalyzerTemplate analyzer, out;
            // A new name in each round keeps the add from meeting a duplicate.
            analyzer.name = "a" + std::to_string(i);
            manager->addAnalyzerTemplate("u1", analyzer, out);
            manager->getAnalyzerTemplateByUserId("u1", true);
            manager->delAnalyzerTemplate("u1", analyzer.name);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            algo::StrategyInfo info = strategy_books::internalInfo("u1", {}), stored;
            manager->addStrategyTemplate("u1", info, stored);
            manager->getStrategyTemplateByUserId("u1");
            manager->getStrategyInfoByUserId("u1", "");
        }
    });
    // The reset runs once, at an unpredictable moment among the other loops, and finds S1 and S2
    // under u1-CS.
    threads.emplace_back([&] { manager->resetAccountStrategy("u1-CS"); });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            algo::StrategyInfo info = strategy_books::internalInfo("u1", {});
            // The ids cycle through X0 to X4, so 200 rounds rewrite each of the five entries 40
            // times, and u1-HK must list five ids, not 200.
            info.staticConf.id = "X" + std::to_string(i % 5);
            info.staticConf.markets = {"HK"};
            manager->updateStrategyInfo("u1", info);
            manager->associateStrategyWithAccount(info);
            manager->doDailySettlement();
        }
    });
    // Joining comes before the checks because the counts are final only then, and because
    // destroying a joinable std::thread ends the process.
    for (auto& thread : threads) thread.join();
    std::set<std::string> hk;
    manager->getStrategyIdsByAccountId("u1-HK", hk);
    EXPECT_EQ(hk.size(), 5u);
    EXPECT_EQ(manager->getStrategyTemplateByUserId("u1").size(), 200u);
    algo::getRemoteSessionServer(res.name)->terminate();
    algo::setExecutionManagerMaker(nullptr);
}

}  // namespace
