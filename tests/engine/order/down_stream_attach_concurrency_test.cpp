// The router's adaptor map written by attachAdaptor on one thread while another looks adaptors
// up by market, as the run-mode-2 quote sink and the live-quote adaptor's creation do, or passes
// over all of them (volume ratio, a new strategy, the day end). Run under ThreadSanitizer: no
// race, and every lookup finds nothing or the adaptor attached.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/order/down_stream_manager.h"
#include "engine/res/res_manager.h"
#include "protocol/strategy_conf.h"
#include "support/order/recording_adaptor.h"

namespace {

TEST(DownStreamManagerConcurrency, LookupsByMarketRunWhileAdaptorsAreAttached) {
    algo::DownStreamManager router{"res-router-attach-concurrency"};
    constexpr int kMarkets = 200;
    std::vector<std::string> markets;
    std::vector<algo::DownStreamManager::AdaptorPtr> adaptors;
    for (int i = 0; i < kMarkets; ++i) {
        markets.push_back("M" + std::to_string(i));
        adaptors.push_back(std::make_shared<order_test::RecordingAdaptor>(markets.back()));
    }
    std::latch start(2);
    std::atomic<bool> attached{false};
    std::atomic<int> refused{0};
    std::thread attacher([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kMarkets; ++i) {
            if (!router.attachAdaptor(markets[i], adaptors[i])) ++refused;
        }
        attached = true;
    });
    int wrong = 0;
    int seen = 0;
    std::thread reader([&] {
        start.arrive_and_wait();
        // One more pass after the attacher is done, so the last adaptors are seen as well.
        bool last = false;
        while (!last) {
            last = attached.load();
            seen = 0;
            for (int i = 0; i < kMarkets; ++i) {
                const auto found = router.getAdaptorByMarket(markets[i]);
                if (!found) continue;
                ++seen;
                if (found != adaptors[i]) ++wrong;
            }
        }
    });
    attacher.join();
    reader.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(seen, kMarkets);
    EXPECT_FALSE(router.getAdaptorByMarket("M-none"));
}

// Passes over every adaptor while others are attached: each pass reaches the adaptors attached
// before it, and the last one, after the attacher is done, reaches them all.
TEST(DownStreamManagerConcurrency, PassesOverTheAdaptorsRunWhileAdaptorsAreAttached) {
    const std::string resName = "res-router-pass-concurrency";
    algo::ResManager::getInstance()->add(resName);  // the day end reads the resource's clock
    algo::DownStreamManager router{resName};
    constexpr int kMarkets = 100;
    std::vector<std::shared_ptr<order_test::RecordingAdaptor>> adaptors;
    for (int i = 0; i < kMarkets; ++i) adaptors.push_back(std::make_shared<order_test::RecordingAdaptor>());
    std::latch start(2);
    std::atomic<bool> attached{false};
    std::thread attacher([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kMarkets; ++i) router.attachAdaptor("M" + std::to_string(i), adaptors[i]);
        attached = true;
    });
    std::thread passer([&] {
        start.arrive_and_wait();
        bool last = false;
        while (!last) {
            last = attached.load();
            router.setOrderVolumeRatio(true, 0.5);
            router.registerStrategy("S1", algo::StrategyStaticConf{});
            router.doDailySettlement();
        }
    });
    attacher.join();
    passer.join();
    for (const auto& adaptor : adaptors) {
        EXPECT_DOUBLE_EQ(adaptor->volumeRatio, 0.5);
        const std::vector<std::string> calls = adaptor->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "registerStrategy S1"), calls.end());
    }
}

}  // namespace
