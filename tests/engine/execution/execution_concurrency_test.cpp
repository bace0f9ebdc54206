// A channel-mode container whose strategy turns every quote into a target of the future while
// the recording adaptor reports from its own thread (under the router's mutex): the manager is
// only ever entered on the container's channel, and when the flow has settled nothing is pending
// and the position is the last target.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "execution_fixture.h"

namespace {

using exec_test::kFuture;
using exec_test::Outcome;
using exec_test::target;

// Each quote of the future asks for a target of 0 or 1 in turn; after each event the strategy
// publishes what the test may read from another thread.
class TargetingStrategy : public algo::Strategy {
  public:
    using algo::Strategy::Strategy;
    void onProcessEvent(const kiv::EventPtr& event) override {
        algo::Strategy::onProcessEvent(event);
        auto* manager = static_cast<algo::ExecutionManager*>(getExecutionManager());
        if (event->getEName() == algo::EN_QUOTE) {
            const int n = quotes.load();
            manager->executePositionInstructions({target(kFuture, algo::PS_LONG, n % 2 == 0 ? 1 : 0)});
            quotes.store(n + 1);
        }
        posQty.store(getStrategyPostionWrapperPtr(kFuture, algo::PS_LONG)->getPosQty());
        settled.store(!manager->hasPendingOrder(kFuture, algo::PS_LONG) && manager->cached().empty());
        events.fetch_add(1);
    }
    std::atomic<int> quotes{0};
    std::atomic<int> events{0};
    std::atomic<double> posQty{0};
    std::atomic<bool> settled{false};
};

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class ExecutionConcurrency : public exec_test::ExecutionFixture {};

TEST_F(ExecutionConcurrency, InstructionsAndQuotesOnTheChannelWhileTheAdaptorReportsFromItsThread) {
    constexpr int kQuotes = 400;
    available[kFuture] = 1;
    for (int i = 0; i < kQuotes; ++i) futureAdaptor->script({Outcome::fill(1, 4000)});
    futureAdaptor->reportOnOwnThread(&router.mutex());
    hub()->setSingleMode(false);

    auto channel = std::make_unique<algo::StrategyContainer>("et_container_" + res.name, res.name);
    channel->init();
    algo::StrategyInfo info = strategy_books::internalInfo("u1", {kFuture});
    info.staticConf.id = "S2";
    algo::StrategyData data(res.name);
    ASSERT_EQ(data.init(info, {}), 0);
    auto* channelManager = new algo::ExecutionManager(&router, algo::bindStrategyOwner);
    auto* trading = new TargetingStrategy(data, channel.get(), channelManager);
    ASSERT_EQ(channel->addStrategy(trading), 0);
    channelManager->init(trading, 0, 0);

    std::thread feeder([&] {
        for (int i = 0; i < kQuotes; ++i) {
            algo::Quote q = books_test::quote(kFuture, 4000);
            kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, kFuture, "");
            event->setObject(q);
            hub()->sendEvent(event);
        }
    });
    feeder.join();
    EXPECT_TRUE(eventually([&] { return trading->quotes.load() == kQuotes; }));
    EXPECT_TRUE(futureAdaptor->drain());
    EXPECT_TRUE(eventually([&] { return trading->settled.load(); }));
    // The last quote asked for 0 (an even count of quotes).
    EXPECT_TRUE(eventually([&] { return trading->posQty.load() == 0; })) << trading->posQty.load();
    EXPECT_GT(countCalls("doNewOrder"), 1);
    EXPECT_TRUE(futureAdaptor->drain());
    channel.reset();
    hub()->setSingleMode(true);
}

}  // namespace
