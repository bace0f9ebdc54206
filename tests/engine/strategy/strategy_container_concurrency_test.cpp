// A channel-mode container under load: quotes delivered on the container's channel to four
// strategies while another thread adds strategies, one strategy is terminated by request, and a
// third thread reads the count and the ids.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "strategy_test_util.h"

namespace {

using strategy_test::RecordingExecutionManager;

class StrategyContainerConcurrencyTest : public strategy_test::StrategyFixture {
  protected:
    algo::Strategy* make(algo::IStrategyContainer& into, const std::string& id, RecordingExecutionManager*& out) {
        algo::StrategyData made = data({"600000.CS"});
        made.getStrategyInfo().staticConf.id = id;
        out = new RecordingExecutionManager();
        return new algo::Strategy(made, &into, out);
    }
};

// Waits (bounded, generously) until the condition holds; the loop only waits, it orders nothing.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(StrategyContainerConcurrencyTest, QuotesAddsTerminationAndReadsRunTogether) {
    hub()->setSingleMode(false);
    algo::StrategyContainer channel("et_container_" + res.name, res.name);
    channel.init();
    std::vector<RecordingExecutionManager*> kept;
    for (int i = 1; i <= 4; ++i) {
        RecordingExecutionManager* manager = nullptr;
        ASSERT_EQ(channel.addStrategy(make(channel, "S" + std::to_string(i), manager)), 0);
        if (i > 1) kept.push_back(manager);  // S1 is terminated below, its manager goes with it
    }

    constexpr int kQuotes = 2000;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; i < kQuotes; ++i) hub()->sendEvent(strategy_test::quoteEvent(books_test::quote("600000.CS", 10)));
    });
    std::vector<RecordingExecutionManager*> added;
    std::thread adder([&] {
        for (int i = 5; i <= 8; ++i) {
            RecordingExecutionManager* manager = nullptr;
            EXPECT_EQ(channel.addStrategy(make(channel, "S" + std::to_string(i), manager)), 0);
            added.push_back(manager);
        }
    });
    std::thread terminator([&] {
        kiv::EventPtr terminate = strategy_test::request(algo::EN_STRATEGY_TERMINATE_REQ, "S1");
        hub()->sendEvent(terminate);
    });
    std::thread reader([&] {
        while (!done.load()) {
            const int32_t count = channel.getStrategyCount();
            EXPECT_GE(count, 3);
            EXPECT_LE(count, 8);
            for (const auto& entry : channel.getStrategyIds()) EXPECT_EQ(entry.first[0], 'S');
        }
    });
    feeder.join();
    adder.join();
    terminator.join();

    const std::string cached = "checkCachedSymbol:600000.CS";
    for (RecordingExecutionManager* manager : kept) {
        EXPECT_TRUE(eventually([&] { return manager->count(cached) == kQuotes; })) << manager->count(cached);
    }
    EXPECT_TRUE(eventually([&] { return channel.getStrategyCount() == 7; }));
    done = true;
    reader.join();
    EXPECT_EQ(channel.getStrategyIds().count("S1"), 0u);
    for (RecordingExecutionManager* manager : added) EXPECT_LE(manager->count(cached), kQuotes);
}

}  // namespace
