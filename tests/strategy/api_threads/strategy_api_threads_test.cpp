// A running strategy under threads: the service pushes quotes and group ends from its own
// thread, the analyzer calls the API inside its callbacks on the loop thread, the bar client's
// stand-in thread delivers bars, and exit comes from yet another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "strategy/api/api_fixture.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using namespace api_test;
using strategy_test::makeEvent;

TEST(StrategyApiConcurrency, PushesCallbacksAndExitFromOtherThreads) {
    RecordingAnalyzer analyzer;
    StrategyRun run(RunSetup(), &analyzer);
    ASSERT_TRUE(run.proxy->init());
    run.api->set_focus_symbols({"600000.CS", "600001.CS"});
    std::atomic<int> calls{0};
    analyzer.during = [&calls](const std::string& call, const std::shared_ptr<Tavrin::StrategyApi>& api) {
        api->time_now();
        api->get_focus_and_position_symbols();
        api->get_bar_current("600000.CS");
        if (call.rfind("group", 0) == 0) api->target_position("600000.CS", 100, 10, "long", "", "", "");
        calls.fetch_add(1);
    };
    std::atomic<bool> pushing{true};
    std::thread service([&] {
        int64_t t = 1609723800000;
        while (pushing.load()) {
            run.service->push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", t)));
            algo::QuoteGroupEnd end;
            end.timeExch = t;
            run.service->push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, end));
            t += 60000;
            std::this_thread::yield();
        }
    });
    std::thread bars([&] {
        int64_t t = kiv::RZ_Util::nowMs() + 3600000;
        for (int i = 0; i < 200; ++i, t += 60000) {
            run.proxy->onNewBar(bar("600000.CS", t));
            run.proxy->onNewBar(bar("600001.CS", t));
        }
    });
    std::thread exiter([&] {
        while (calls.load() < 500) std::this_thread::yield();
        run.api->exit();
    });
    EXPECT_EQ(run.api->wait_for_shutdown(-1), 0);
    pushing.store(false);
    service.join();
    bars.join();
    exiter.join();
    EXPECT_TRUE(run.proxy->isStopped());
    EXPECT_GE(calls.load(), 500);
    EXPECT_GE(run.service->sentCount(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION), 1u);
    // A push after the stop is dropped without a fault.
    run.service->push(makeEvent(algo::EN_EXTERNAL_OUT_QUOTE, quote("600000.CS", 1)));
}

}  // namespace
