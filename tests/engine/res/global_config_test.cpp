// The engine settings: defaults, the currency of a market, the setters and the guard that
// restores them, and the run mode seen by the engine's market side.

#include "engine/res/global_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/base/engine_env.h"

namespace {

using algo::GlobalConfig;

TEST(GlobalConfigTest, DefaultsOfTheSettings) {
    algo::GlobalConfigGuard guard;
    const GlobalConfig* config = GlobalConfig::getInstance();
    EXPECT_EQ(config->getMarkets(), (std::vector<std::string>{"CS", "CF", "HK", "SJ"}));
    EXPECT_EQ(config->getIndexMarkets(), (std::vector<std::string>{"IDX", "PLA"}));
    EXPECT_EQ(config->runMode, 0);
    EXPECT_FALSE(config->forwardTickQuotes);
}

TEST(GlobalConfigTest, CurrencyOfAMarket) {
    const std::pair<const char*, const char*> cases[] = {
        {"HK", "HKD"}, {"hk", "CNY"}, {"HKG", "CNY"}, {"CS", "CNY"}, {"", "CNY"}};
    for (const auto& [market, currency] : cases) {
        EXPECT_EQ(GlobalConfig::getInstance()->getMarketCurrency(market), currency) << market;
    }
    EXPECT_EQ(GlobalConfig::getInstance()->getMarketCurrency(std::string("HK\0", 3)), "CNY");
}

TEST(GlobalConfigTest, SettersReachTheMarketSideAndTheGuardRestores) {
    GlobalConfig* config = GlobalConfig::getInstance();
    {
        algo::GlobalConfigGuard guard;
        for (int32_t mode : {0, 1, 2, 3}) {
            config->setRunMode(mode);
            EXPECT_EQ(config->runMode, mode);
            EXPECT_EQ(algo::runMode(), mode);
        }
        config->setForwardTickQuotes(true);
        EXPECT_TRUE(config->forwardTickQuotes);
    }
    EXPECT_EQ(config->runMode, 0);
    EXPECT_EQ(algo::runMode(), 0);
    EXPECT_FALSE(config->forwardTickQuotes);
}

TEST(GlobalConfigSingleton, ConcurrentFirstCallersShareOneObject) {
    GlobalConfig* seen[2] = {nullptr, nullptr};
    std::thread first([&] { seen[0] = GlobalConfig::getInstance(); });
    std::thread second([&] { seen[1] = GlobalConfig::getInstance(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0], nullptr);
}

}  // namespace

// Each thread keeps the source it last loaded: a new source, and the default restored, still
// reach a thread that asked before, and one that asks first after.
TEST(GlobalConfigTest, ARunModeSourceSetLaterReachesThreadsThatAskedBefore) {
    algo::GlobalConfigGuard guard;
    GlobalConfig::getInstance()->setRunMode(1);
    EXPECT_EQ(algo::runMode(), 1);
    auto askElsewhere = [] {
        int32_t seen = -1;
        std::thread asker([&] { seen = algo::runMode(); });
        asker.join();
        return seen;
    };
    for (int32_t mode : {2, 3}) {
        algo::setRunModeSource([mode] { return mode; });
        EXPECT_EQ(algo::runMode(), mode);
        EXPECT_EQ(askElsewhere(), mode);
    }
    algo::setRunModeSource(nullptr);
    EXPECT_EQ(algo::runMode(), 0);
    EXPECT_EQ(askElsewhere(), 0);
    // The settings' own source back, as the other tests of this program expect it.
    algo::setRunModeSource([] { return GlobalConfig::getInstance()->runMode.load(); });
    EXPECT_EQ(algo::runMode(), 1);
}
