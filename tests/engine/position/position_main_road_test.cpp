// The main road without a strategy: an order entered through the router, filled in two parts by
// the recording adaptor, reaches the position manager as 170 on "et_position" and ends as lots,
// an overall position and the account's 111; on a hub delivering on the publishing thread and
// on one with channel delivery threads.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "tests/engine/order/order_flow_fixture.h"
#include "tests/engine/position/position_manager_fixture.h"

namespace {

// Collects account events and lets a test thread block until enough have come, then drives one
// order through router, adaptor and position manager to check the outcome. Each event's account is
// copied into a list under a mutex and the waiter is notified. The fixture wires the manager to
// the order flow's store, clock and router mutex, and the single test runs once per hub delivery
// mode.
class AccountUpdates : public kiv::IEventListener {
  public:
    AccountUpdates() : kiv::IEventListener("account-updates", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        accounts.push_back(event->getObject<algo::Account>());
        changed.notify_all();
    }
    // Succeeds at once if n accounts are already there, since the predicate is tested before
    // sleeping, and returns false after 60 seconds without them.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return accounts.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<algo::Account> accounts;
};

class PositionMainRoadTest : public order_test::OrderFlowTest, public ::testing::WithParamInterface<bool> {
  public:
    // The base set-up comes first because the links point into its store, record and router. The
    // listener subscribes before any order is entered, so no account event of the test is missed.
    void SetUp() override {
        OrderFlowTest::SetUp();
        hub.setSingleMode(GetParam());
        accounts.add("u1", "u1-CS", 1000000);
        algo::PositionKeeperLinks links;
        links.accounts = &accounts;
        links.orders = &store;
        links.clock = record->clock;
        links.orderSideMutex = &router.mutex();
        positions = std::make_unique<algo::PositionManager>(resName);
        positions->setLinks(links);
        ASSERT_TRUE(positions->init());
        hub.subscribe(kiv::IEventListenerPtr(updates.get()), algo::EN_ACCOUNT_UPDATE_ACCOUNT, "", 0, "");
    }
    void TearDown() override {
        hub.terminate();  // the delivery threads end first: none may still be inside the manager
        // The manager goes before the base tear-down, as its links still point at the flow's store
        // and the router's mutex.
        positions.reset();
        OrderFlowTest::TearDown();
    }

    position_test::AccountsDouble accounts{resName};
    std::unique_ptr<algo::PositionManager> positions;
    kiv::RZ_AutoPtr<AccountUpdates> updates{new AccountUpdates};
};

TEST_P(PositionMainRoadTest, AnOrderFilledInTwoPartsEndsAsLotsOverallPositionAndAccount) {
    adaptor->script({order_test::Outcome::accept(), order_test::Outcome::partial(40, 10),
                     order_test::Outcome::fill(60, 10.2)});
    const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10.5);
    order->order.baseOrder.strategyId.clear();
    order->order.baseOrder.tradeAccount = "TC_SIM-BACKTEST";
    ASSERT_EQ(router.newOrder(order), 0);
    // With channel threads newOrder can return before the fills have been processed, so the
    // positions are read only after the second account event.
    ASSERT_TRUE(updates->waitFor(2)) << "one account event per fill";

    const auto lots = positions->getAccountOpenPositions("u1-CS");
    ASSERT_EQ(lots.size(), 2u);
    EXPECT_EQ(lots[0]->position.qty, 40);
    EXPECT_EQ(lots[1]->position.qty, 60);
    EXPECT_DOUBLE_EQ(lots[1]->position.price, 10.2);
    const algo::OverallPosition overall = positions->getOverallPosition("u1-CS", "600000.CS", "TC_SIM-BACKTEST");
    EXPECT_EQ(overall.longQty, 100);
    // The average weighted by quantity: (400 + 612) / 100 = 10.12.
    EXPECT_NEAR(overall.longPrice, (40 * 10 + 60 * 10.2) / 100, 1e-9);
    EXPECT_EQ(overall.longAvailableQty, 100) << "T+0 in the flow's reference data";
    // The lock is held while the reference into the vector is in use, since another event could
    // make it reallocate.
    std::lock_guard<std::mutex> guard(updates->mutex);
    const algo::Account& last = updates->accounts.back();
    EXPECT_EQ(last.id, "u1-CS");
    EXPECT_NEAR(last.totalCommission, order->order.baseOrder.commission, 1e-9);
    // The two fills cost 400 + 612 = 1012, so 998988 less the commission is left of the opening
    // 1000000.
    EXPECT_NEAR(last.cashAvailable, 1000000 - (40 * 10 + 60 * 10.2) - last.totalCommission, 1e-6)
        << "the lots held at their value";
}

INSTANTIATE_TEST_SUITE_P(Hubs, PositionMainRoadTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PublishingThread" : "ChannelThreads"; });

}  // namespace
