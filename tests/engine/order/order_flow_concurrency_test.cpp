// The order flow on real delivery threads, run under ThreadSanitizer by scripts/test --tsan: the
// recording adaptor reports from a thread of its own while "et_downstream" handles 171-173, a
// strategy thread calls newOrder directly and "et_order" answers queries.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/order/order_flow_fixture.h"

namespace {

class ConcurrencyFixture : public order_test::OrderFlowTest {
  public:
    kiv::EventSubscription* sessionServer() override { return &threaded; }
    // Waits until `done` holds (a generous deadline: nothing here is timed).
    template <typename Done>
    bool waitFor(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    kiv::RemoteSessionServer threaded{resName + "-threads"};
};

using OrderFlowConcurrency = ConcurrencyFixture;

TEST_F(OrderFlowConcurrency, ReportsFromTheAdaptorsThreadWhileRequestsDirectEntriesAndQueriesRun) {
    ASSERT_TRUE(store.init());
    adaptor->reportOnOwnThread(&router.mutex());
    constexpr int kEach = 40;
    std::thread client([&] {
        for (int i = 0; i < kEach; ++i) {
            threaded.sendEvent(newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10));
        }
    });
    std::thread strategy([&] {
        for (int i = 0; i < kEach; ++i) {
            const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
            router.newOrder(order);
            threaded.sendEvent(cancelRequest(order->order.baseOrder.id));
            threaded.sendEvent(amendRequest(order->order.baseOrder.id, 10.5, 100));
        }
    });
    std::thread queries([&] {
        for (int i = 0; i < kEach; ++i) {
            algo::AccountBaseInfo account;
            account.accountId = "u1-CS";
            kiv::EventPtr ask = request(algo::EN_ORDER_GET_BY_ACCOUNT_REQ, "u1");
            ask->setObject(account);
            threaded.sendEvent(ask);
        }
    });
    client.join();
    strategy.join();
    queries.join();
    // Every request has had its immediate answer.
    ASSERT_TRUE(waitFor([&] {
        return recorder->of(algo::EN_ORDER_NEW_RSP).size() >= static_cast<size_t>(kEach) &&
               recorder->of(algo::EN_ORDER_CANCEL_RSP).size() >= static_cast<size_t>(kEach) &&
               recorder->of(algo::EN_ORDER_AMEND_RSP).size() >= static_cast<size_t>(kEach);
    }));
    ASSERT_TRUE(adaptor->drain());
    router.doDailySettlement();
    ASSERT_TRUE(adaptor->drain());
    EXPECT_EQ(router.pendingCount(), 0u);
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 0u);
}

}  // namespace
