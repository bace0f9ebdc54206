// The router's adaptor map written by attachAdaptor on one thread while another looks adaptors
// up by market, as the run-mode-2 quote sink and the live-quote adaptor's creation do. Run under
// ThreadSanitizer: no race, and every lookup finds nothing or the adaptor attached.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/order/down_stream_manager.h"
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

}  // namespace
