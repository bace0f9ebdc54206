// The bar-signal proxy against the stand-in of the bar-signal service on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "strategy/signal/signal_proxy.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

// Plays one connection from start to drop and return: subscribe, register the timing notice,
// receive its bars and a pushed one, then lose the connection and see everything sent again.
// Requests and bars cross threads, so each step waits with waitFor for its effect before the next
// one builds on it. The clock in context decides whether a notice counts, and the test moves it
// just before the drop.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using strategy_test::marketMs;
using strategy_test::waitFor;
constexpr int32_t kToday = 20210104;

algo::KBar bar(const std::string& symbol, int64_t span, int32_t hour, int32_t minute) {
    algo::KBar out;
    out.symbol = symbol;
    out.tradeDate = kToday;
    out.timeStop = marketMs(kToday, hour, minute);
    out.timeSpan = span;
    out.close = 10;
    return out;
}

class SignalStandInThreadTest : public ::testing::Test {
  protected:
    // The service starts first because initSignal needs its endpoint, and the clock is set before
    // connecting. Two required lengths, 60 and 300, mean two tags for each symbol.
    void SetUp() override {
        standIn.start();
        Tavrin::SignalSettings settings;
        settings.requiredBars = {{60, 100}, {300, 20}};
        settings.matchInterval = 300;
        settings.instanceId = "inst-7S";
        cache = std::make_shared<Tavrin::KBarDataProxy>(data, data->bars);
        proxy = std::make_unique<Tavrin::SignalProxy>(Tavrin::SignalProxy::Wiring{cache, data, &context, settings});
        context.now = marketMs(kToday, 15, 5);
        ASSERT_TRUE(proxy->initSignal("bar-user", standIn.endpoint(),
                                      [this](const algo::KBar& b) { context.onNewBar(b); }));
    }
    void TearDown() override {
        // The proxy goes first, while the service and the context its callback writes to still
        // exist.
        proxy.reset();
        standIn.stop();
    }

    strategy_test::BarSignalStandIn standIn;
    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    strategy_test::FakeContext context;
    std::shared_ptr<Tavrin::KBarDataProxy> cache;
    std::unique_ptr<Tavrin::SignalProxy> proxy;
};

TEST_F(SignalStandInThreadTest, SubscriptionsTimingNoticeAndReconnection) {
    proxy->subscribeBarSymbols({"600000.CS", "000001.CS"});
    // Subscriptions made before the connection is up are sent again once it is: tags may repeat.
    ASSERT_TRUE(waitFor([&] { return standIn.barTags().size() >= 4; }));
    const std::vector<std::string> tags = standIn.barTags();
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()),
              (std::set<std::string>{"600000.CS_60", "600000.CS_300", "000001.CS_60", "000001.CS_300"}));
    proxy->subscribeBarSymbols({"600000.CS"});  // nothing new
    // Listed in sorted order and without repeats, unlike the timing request below, which keeps the
    // caller's order.
    EXPECT_EQ(proxy->subscribedSymbols(), (std::vector<std::string>{"000001.CS", "600000.CS"}));

    algo::KBarTimingNotify notice;
    notice.barList.data = {bar("600000.CS", 300, 15, 0), bar("000001.CS", 300, 15, 0), bar("600000.CS", 60, 15, 0)};
    standIn.scriptNotice(notice);
    proxy->regTimingDailyBarUpdate({"600000.CS", "000001.CS"}, 54000);
    ASSERT_TRUE(waitFor([&] { return context.bars().size() == 3; }));
    const auto requests = standIn.timingRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].symbols, (std::vector<std::string>{"600000.CS", "000001.CS"}));
    EXPECT_EQ(requests[0].barType, 2);
    // The match interval in minutes: 300 / 60 = 5.
    EXPECT_EQ(requests[0].interval, 5);
    EXPECT_EQ(requests[0].notifyTimeSec, 54000);
    EXPECT_EQ(requests[0].instanceId, "inst-7S");
    ASSERT_EQ(context.messages().size(), 1u);
    EXPECT_EQ(context.messages()[0], std::make_pair(4, std::string("timing bar notify!trade date=20210104,data size=3")));

    // A pushed bar reaches the cache and the strategy.
    standIn.pushBar(bar("600000.CS", 60, 15, 1));
    ASSERT_TRUE(waitFor([&] { return context.bars().size() == 4; }));

    // On a non-trading day the notice is ignored.
    context.now = marketMs(20210102, 15, 5);
    standIn.servant().closeConnections();
    ASSERT_TRUE(waitFor([&] { return standIn.timingRequests().size() == 2; }));
    EXPECT_EQ(standIn.timingRequests()[1].notifyTimeSec, 54000);
    EXPECT_EQ(standIn.timingRequests()[1].symbols, requests[0].symbols);
    // Both symbols at both lengths are sent anew, 2 * 2 = 4 tags on top of those counted before.
    ASSERT_TRUE(waitFor([&] { return standIn.barTags().size() >= tags.size() + 4; }));  // restored by the client
    EXPECT_EQ(context.messages().size(), 1u);
}

}  // namespace
