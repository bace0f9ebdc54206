// Fills and quotes delivered on the "et_position" channel thread while a runner thread settles
// days and a router thread recomputes the account: every fill is booked once and the overall
// position stays the sum of its lots. Meant for ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "tests/engine/position/position_manager_fixture.h"

namespace {

using namespace position_test;

// Counts the account events of the fills, so the test knows when the channel has delivered all.
class AccountEvents : public kiv::IEventListener {
  public:
    AccountEvents() : kiv::IEventListener("account-events", false) {}
    void onEvent(const kiv::EventPtr&) override {
        std::lock_guard<std::mutex> guard(mutex);
        ++count;
        changed.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

class PositionManagerConcurrency : public ::testing::Test, protected PositionManagerFixture {
  protected:
    void SetUp() override { start(false); }
    void TearDown() override { stop(); }
};

TEST_F(PositionManagerConcurrency, FillsAndQuotesWhileTheDayIsSettledAndTheRouterRecomputes) {
    constexpr int kFills = 200;
    kiv::RZ_AutoPtr<AccountEvents> booked(new AccountEvents);
    hub.subscribe(kiv::IEventListenerPtr(booked.get()), algo::EN_ACCOUNT_UPDATE_ACCOUNT, "", 0, "");
    for (int32_t day : {kDay1, kDay2}) setBar(kSymbol, day, 10.5);

    std::thread router([&] {
        for (int i = 0; i < kFills; ++i) {
            open(kAccount, 1, 10 + i % 3, 1000 + i);
            manager->updateAccountDynamicOnOrder(kAccount);
        }
    });
    std::thread quotes([&] {
        for (int i = 0; i < kFills; ++i)
            deliver(event(algo::EN_QUOTE, quote(kSymbol, kDay1, 10 + i % 5, engine_fixture::at(kDay1, 10) + i)));
    });
    std::thread runner([&] {
        for (int i = 0; i < 20; ++i) {
            manager->doDailySettlementForBackTest(std::to_string(i % 2 ? kDay2 : kDay1), {kAccount, kOther});
            manager->updateAccountOverallPoisition(kAccount, engine_fixture::at(kDay2, 9));
        }
    });
    router.join();
    quotes.join();
    runner.join();
    // The channel delivers in order: once this last fill is booked, every quote before it is done.
    open(kAccount, 1, 10, 5000);
    ASSERT_TRUE(booked->waitFor(kFills + 1));

    double lots = 0;
    for (const auto& lot : manager->getAccountOpenPositions(kAccount)) lots += lot->position.qty;
    EXPECT_EQ(lots, kFills + 1);
    EXPECT_EQ(overall().longQty, kFills + 1);
    hub.unsubscribe(kiv::IEventListenerPtr(booked.get()), algo::EN_ACCOUNT_UPDATE_ACCOUNT, "", 0, "");
}

}  // namespace
