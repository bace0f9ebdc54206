// The position manager's event face on a hub that delivers on the publishing thread: what an
// order update and a quote publish and in which order, who may book fills and read snapshots,
// and the snapshots' order.

#include <gtest/gtest.h>

#include "tests/engine/order/order_test_util.h"
#include "tests/engine/position/position_manager_fixture.h"

namespace {

using namespace position_test;

// Checks what the manager publishes by reading what a local and a remote listener recorded. A test
// books fills with open and close or hands over a hand-made event with deliver, then reads the
// record through take or localIds, which also empty it, so each check covers only what came since
// the last read. Requests go through ask, which returns the single answer. The caller passed to
// event decides what the manager allows, and a test that needs fresh positions halfway restarts
// the fixture itself.
class PositionManagerTest : public ::testing::Test, protected PositionManagerFixture {
  protected:
    void SetUp() override { start(true); }
    void TearDown() override { stop(); }

    int32_t retOf(const kiv::EventPtr& answer) { return answer->getObject<kiv::EVRsp>().ret; }
    // The one answer of the request's caller.
    kiv::EventPtr ask(const kiv::EventPtr& request) {
        // Drops whatever earlier steps left behind, so that the count below covers the answer
        // alone.
        local->take();
        deliver(request);
        // No wait is needed: the hub delivers on this thread, so the answer is recorded by the
        // time deliver returns.
        const auto events = local->take();
        EXPECT_EQ(events.size(), 1u);
        // A wrong count marks the test failed but does not stop it. Without an answer the caller
        // gets an empty pointer and has to check it before reading the payload.
        return events.empty() ? kiv::EventPtr() : events.back();
    }
    algo::AccountBaseInfo accountInfo(const std::string& id) {
        algo::AccountBaseInfo info;
        info.accountId = id;
        return info;
    }
};

TEST_F(PositionManagerTest, AClosingFillPublishesClosedRemovedChangedOverallAndAccountInOrder) {
    open(kAccount, 100, 10, 1000);
    // An opening fill closes and removes nothing, so 206 and 207 are absent and the sequence
    // starts at the new lot's 208.
    EXPECT_EQ(localIds(), (std::vector<int32_t>{208, 209, 220, 111}));
    // A different price from the first lot's, so that the closing fill realises a different gain
    // on each and the cash check can tell them apart.
    open(kAccount, 100, 12, 2000);
    local->take();
    close(kAccount, 150, 13, 3000);  // the first lot in full, the second split
    const auto events = local->take();
    ASSERT_EQ(idsOf(events), (std::vector<int32_t>{206, 207, 208, 209, 220, 111}));
    // One closed record per lot touched: 100 from the lot at 10 and 50 from the lot at 12.
    EXPECT_EQ(events[0]->getObject<algo::ClosedPositionList>().closedPositions.size(), 2u);
    EXPECT_EQ(events[0]->getTag(), kAccount);
    EXPECT_EQ(events[0]->getUserId(), "u1");
    // Only the lot closed in full is listed as removed. The split one stays open and follows as
    // the changed lot in 208, with 100 - 50 = 50 left.
    EXPECT_EQ(events[1]->getObject<algo::OpenPositionList>().openPositions.size(), 1u);
    EXPECT_EQ(events[2]->getObject<algo::OpenPosition>().qty, 50);
    EXPECT_EQ(events[3]->getObject<algo::OverallPosition>().longQty, 50);
    EXPECT_EQ(events[4]->getTag(), std::string(kAccount) + "_" + kSymbol) << "220 goes by the position id";
    // The gains are (13 - 10) * 100 = 300 and (13 - 12) * 50 = 50. The cost of the 50 still held
    // is not taken from cash.
    EXPECT_NEAR(events[5]->getObject<algo::Account>().cash, 1000000 + 300 + 50, 1e-6);
}

TEST_F(PositionManagerTest, AnUpdateWithoutFillAndAnUnknownEventPublishNothing) {
    algo::OrderUpdate update = fill(kAccount, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, 1000);
    // The rest of the update is a complete opening fill, so this flag alone keeps it from being
    // booked.
    update.hasExecution = false;
    deliver(event(algo::EN_ORDER_UPDATE, update));
    // Handed straight to onEvent, so it reaches the manager whether or not it subscribes to this
    // id.
    manager->onEvent(event(algo::EN_POSITION_OVERALL_UPDATE, algo::OverallPosition()));
    EXPECT_TRUE(localIds().empty());
    EXPECT_TRUE(manager->getAccountOpenPositions(kAccount).empty());
}

TEST_F(PositionManagerTest, OnlyInProcessAndPlatformSessionsBookFills) {
    struct Case {
        const char* name;
        const Caller& caller;
        size_t lots;
    };
    // The middle row is the strict one: u1 may read this account's snapshots, yet a fill sent from
    // that session books nothing.
    const Case cases[] = {{"in process", kInProcess, 1}, {"owner's session", kUser1, 0}, {"platform", kPlatform, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts from zero. Otherwise the lot booked in process would still be there in
        // the next case, which expects none.
        manager->clearAccountPosition(kAccount);
        deliver(event(algo::EN_ORDER_UPDATE,
                      fill(kAccount, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10, kDay1, 1000), c.caller));
        EXPECT_EQ(manager->getAccountOpenPositions(kAccount).size(), c.lots);
    }
}

TEST_F(PositionManagerTest, InitTwiceKeepsOneSubscriptionSoAFillIsBookedOnce) {
    // A repeated init reports success instead of an error.
    EXPECT_TRUE(manager->init());
    open(kAccount, 100, 10, 1000);
    // A second subscription would deliver the same fill twice and give 200 here and two lots
    // below.
    EXPECT_EQ(overall().longQty, 100);
    EXPECT_EQ(manager->getAccountOpenPositions(kAccount).size(), 1u);
}

TEST_F(PositionManagerTest, AQuotePublishesTheLocalPositionAndTheRemoteOneAboveRunModeOne) {
    open(kAccount, 100, 10, 1000);
    // One mode on each side of the limit: 0 keeps the remote position copy back, 2 sends it.
    for (int32_t mode : {0, 2}) {
        SCOPED_TRACE(mode);
        // The mode is captured by value because the source outlives the iteration: the quote after
        // the loop still runs with 2.
        algo::setRunModeSource([mode] { return mode; });
        // The opening fill has published too, so both records are emptied before the quote.
        local->take();
        remote->take();
        deliver(event(algo::EN_QUOTE, quote(kSymbol, kDay1, 11, engine_fixture::at(kDay1, 11))));
        EXPECT_EQ(localIds(), (std::vector<int32_t>{221, 114}));
        // The account's 114 goes to the remote side in both modes. Only the position's 212 depends
        // on the mode.
        EXPECT_EQ(idsOf(remote->take()), mode > 1 ? (std::vector<int32_t>{212, 114}) : (std::vector<int32_t>{114}));
    }
    // Neither a position nor an account event may come out for a symbol without holders or pending
    // orders.
    deliver(event(algo::EN_QUOTE, quote("600001.CS", kDay1, 11, engine_fixture::at(kDay1, 11))));
    EXPECT_TRUE(localIds().empty()) << "nobody holds the symbol";
}

// The accounts a quote publishes are those it revalued or found pending orders for: each once,
// in id order, after the positions, whichever of the two ways found it.
TEST_F(PositionManagerTest, AQuotePublishesEachAccountItFoundOnceInIdOrder) {
    struct Case {
        const char* name;
        bool accountHolds;
        std::vector<std::string> pending;  // accounts with a working opening order of the symbol
        std::vector<int32_t> ids;
        std::vector<std::string> accountsInOrder;
    };
    // The third row lists the other account's order first and still expects kAccount first, so the
    // order comes from the ids and not from the order of discovery.
    const Case cases[] = {
        {"holder and another account's order", true, {kOther}, {221, 114, 114}, {kAccount, kOther}},
        {"the holder's own order too", true, {kAccount}, {221, 114}, {kAccount}},
        {"an order of each, one held", true, {kOther, kAccount}, {221, 114, 114}, {kAccount, kOther}},
        {"only an order, nothing held", false, {kOther}, {114}, {kOther}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarting the fixture drops the positions of the case before; the order store is not
        // part of that.
        TearDown();
        SetUp();
        if (c.accountHolds) open(kAccount, 100, 10, 1000);
        // Serves only to give the orders of one case distinct ids.
        int64_t time = engine_fixture::at(kDay1, 10);
        std::vector<algo::OrderWrapperPtr> working;  // the store outlives the cases: ended below
        for (const std::string& accountId : c.pending) {
            working.push_back(order_test::order("O" + std::to_string(++time), accountId, "S1", kSymbol, algo::OST_NEW));
            orders.update(working.back(), nullptr);
        }
        local->take();
        deliver(event(algo::EN_QUOTE, quote(kSymbol, kDay1, 11, engine_fixture::at(kDay1, 11))));
        const std::vector<kiv::EventPtr> events = local->take();
        ASSERT_EQ(idsOf(events), c.ids);
        std::vector<std::string> published;
        // Position events carry another payload type, so the event name is checked before the
        // payload is read as an account.
        for (const auto& e : events)
            if (e->getEName() == algo::EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC)
                published.push_back(e->getObject<algo::Account>().id);
        EXPECT_EQ(published, c.accountsInOrder);
        // Cancelled orders no longer count as pending. Left working, the first case's order of
        // kOther would add a second 114 to the next case.
        for (const auto& order : working) {
            order->order.ordStatus = algo::OST_CANCELED;
            orders.update(order, nullptr);
        }
    }
}

TEST_F(PositionManagerTest, SnapshotsAreNewestFirstAndOnlyForTheOwner) {
    // Booked out of time order (1000, 3000, 2000), so newest first cannot simply be the order of
    // booking. The closing fill does go by booking order, which is why it reaches the lot of 3000
    // before that of 2000.
    open(kAccount, 100, 10, 1000);
    open(kAccount, 100, 10, 3000);
    open(kAccount, 100, 10, 2000);
    close(kAccount, 150, 12, 4000);  // closes the lot of 1000 and half of the lot of 3000
    const kiv::EventPtr answer = ask(event(algo::EN_POSITION_SNAPSHOT_REQ, accountInfo(kAccount)));
    EXPECT_EQ(retOf(answer), 0);
    const auto& list = answer->getObject<algo::PositionList>();
    ASSERT_EQ(list.openPositions.size(), 2u);
    // The split lot keeps its creation time, so its remaining 50 still sort ahead of the lot of
    // 2000.
    EXPECT_EQ(list.openPositions[0].created, 3000);
    EXPECT_EQ(list.openPositions[1].created, 2000);
    ASSERT_EQ(list.closedPositions.size(), 2u);
    // Both records come from one closing fill, so their times tie and the id decides, smaller
    // first.
    EXPECT_GE(list.closedPositions[0].closed, list.closedPositions[1].closed);
    EXPECT_LT(list.closedPositions[0].id, list.closedPositions[1].id) << "equal times by id";
    EXPECT_EQ(list.overallPositions.size(), 1u);

    struct Case {
        const char* name;
        int32_t request;
        const Caller& caller;
        int32_t ret;
        size_t count;
    };
    // In the ret column 111 is the refusal of another user's account and has nothing to do with
    // the event id 111. A refused request is still answered, with an empty list.
    const Case cases[] = {
        {"overall, owner", 201, kUser1, 0, 1},      {"overall, other user", 201, kUser2, 111, 0},
        {"closed, owner", 203, kUser1, 0, 2},       {"closed, other user", 203, kUser2, 111, 0},
        {"open, platform", 213, kPlatform, 0, 2},   {"open, other user", 213, kUser2, 111, 0},
        {"all, other user", 215, kUser2, 111, 0},   {"overall, in process", 201, kInProcess, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kiv::EventPtr a = ask(event(c.request, accountInfo(kAccount), c.caller));
        ASSERT_TRUE(a);
        // An answer's id is the request's plus one, refusals included.
        EXPECT_EQ(a->getEName(), c.request + 1);
        EXPECT_EQ(retOf(a), c.ret);
        size_t count = 0;
        // Each request is answered with its own payload type, so the count has to be read through
        // the matching one. The default, 215, counts the open lots of the combined list.
        switch (c.request) {
            case 201: count = a->getObject<algo::OverallPositionList>().overallPositions.size(); break;
            case 203: count = a->getObject<algo::ClosedPositionList>().closedPositions.size(); break;
            case 213: count = a->getObject<algo::OpenPositionList>().openPositions.size(); break;
            default: count = a->getObject<algo::PositionList>().openPositions.size(); break;
        }
        EXPECT_EQ(count, c.count);
    }
    // An account nobody knows is not an error here: the answer is 0 with an empty list.
    const kiv::EventPtr unknown = ask(event(201, accountInfo("nobody-CS")));
    EXPECT_EQ(retOf(unknown), 0);
    EXPECT_TRUE(unknown->getObject<algo::OverallPositionList>().overallPositions.empty());
}

TEST_F(PositionManagerTest, AllSnapshotAnswersTheRequestersAccountsOnly) {
    open(kAccount, 100, 10, 1000);
    open(kOther, 100, 10, 1000);
    // The request names no account, so the answer can depend only on the user who sends it.
    const kiv::EventPtr mine = ask(event(algo::EN_POSITION_ALL_SNAPSHOT_REQ, kiv::EVEmpty(), kUser1));
    const auto& all = mine->getObject<algo::PositionListAll>().accountPositions;
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at(kAccount).openPositions.size(), 1u);
    // A user without accounts gets success and an empty map, not a refusal.
    Caller stranger{10, "nobody", false};
    const kiv::EventPtr none = ask(event(algo::EN_POSITION_ALL_SNAPSHOT_REQ, kiv::EVEmpty(), stranger));
    EXPECT_EQ(retOf(none), 0);
    EXPECT_TRUE(none->getObject<algo::PositionListAll>().accountPositions.empty());
}

TEST_F(PositionManagerTest, AccountPublishersAndNextDayAvailability) {
    order_test::LogTail log;
    manager->sendAccountEvent("nobody-CS");
    EXPECT_TRUE(localIds().empty());
    // The failed query reaches no listener; the log line with its code is what shows it.
    EXPECT_NE(log.logic().find("send EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC queryAccount fail: 102"), std::string::npos);
    // For a known account the order-side update publishes the account's 114 and no position event.
    manager->updateAccountDynamicOnOrder(kAccount);
    EXPECT_EQ(localIds(), (std::vector<int32_t>{114}));
    open(kAccount, 100, 10, engine_fixture::at(kDay1, 10));
    local->take();
    remote->take();
    // The lot was bought on day 1, so a time on day 2 makes all 100 available. The refresh
    // publishes the position alone, without an account event.
    manager->updateAccountOverallPoisition(kAccount, engine_fixture::at(kDay2, 10));
    const auto events = local->take();
    ASSERT_EQ(idsOf(events), (std::vector<int32_t>{221}));
    EXPECT_EQ(events[0]->getObject<algo::OverallPosition>().longAvailableQty, 100) << "T+1 on the next day";
    EXPECT_TRUE(remote->take().empty()) << "local only";
}

}  // namespace
