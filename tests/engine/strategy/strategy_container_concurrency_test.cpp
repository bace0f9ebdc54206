// A channel-mode container under load: quotes delivered on the container's channel to four
// strategies while another thread adds strategies, one strategy is terminated by request, and a
// third thread reads the count and the ids.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Holds the first order update inside a strategy until released, so an event is still running on the
// container's channel while the container goes. Outlives the strategy (and its manager).
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    void hold() {
        std::unique_lock<std::mutex> guard(lock);
        if (entered) return;
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

class HoldingExecutionManager : public RecordingExecutionManager {
  public:
    explicit HoldingExecutionManager(Gate& gate) : gate(gate) {}
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order,
                 const algo::ExecutionWrapperPtr& execution) override {
        RecordingExecutionManager::onOrder(execType, order, execution);
        gate.hold();
    }

  private:
    Gate& gate;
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

    const std::string cached = "notifyCachedSymbol:600000.CS";
    for (RecordingExecutionManager* manager : kept) {
        EXPECT_TRUE(eventually([&] { return manager->count(cached) == kQuotes; })) << manager->count(cached);
    }
    EXPECT_TRUE(eventually([&] { return channel.getStrategyCount() == 7; }));
    done = true;
    reader.join();
    EXPECT_EQ(channel.getStrategyIds().count("S1"), 0u);
    for (RecordingExecutionManager* manager : added) EXPECT_LE(manager->count(cached), kQuotes);
}

// The order handler goes on through the container after it returns from the execution manager
// (the strategy's update of its orders); the container's release must wait for it, not free
// itself under it.
TEST_F(StrategyContainerConcurrencyTest, ReleaseWaitsForAnEventStillRunningOnAStrategy) {
    hub()->setSingleMode(false);
    auto* channel = new algo::StrategyContainer("et_container_" + res.name, res.name);
    channel->init();
    Gate gate;
    algo::StrategyData made = data({"600000.CS"});
    ASSERT_EQ(channel->addStrategy(new algo::Strategy(made, channel, new HoldingExecutionManager(gate))), 0);

    hub()->sendEvent(strategy_test::orderUpdate("600000.CS", "o1", algo::OST_NEW));
    gate.waitEntered();
    std::thread releasing([channel] { delete channel; });
    // The release has begun once the list is empty; the update is still held inside the strategy.
    EXPECT_TRUE(eventually([&] { return channel->getStrategyCount() == 0; }));
    gate.release();
    releasing.join();
}

}  // namespace
