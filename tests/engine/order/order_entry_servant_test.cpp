// Remote clients over the loopback event servant enter, amend and cancel orders: the router
// handles them on its "et_downstream" delivery thread; a second user's cancel is refused 111 and
// a platform-service session's goes through.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eno_codes.h"
#include "framework/event/framework_events.h"
#include "framework/rpc/remote_event_client.h"
#include "support/event/event_test_servant.h"
#include "support/rpc/client_environment.h"
#include "tests/engine/order/order_flow_fixture.h"

namespace {

using order_test::Outcome;

// Yields until done() holds, for up to 30 s; done()'s last answer.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
}

class OrderEntryServantTest : public order_test::OrderFlowTest {
  public:
    void SetUp() override {
        kiv::registerFrameworkEvents();
        kiv::test::EventTestServant::Options options;
        options.authenticate = [this](const kiv::RZ_EpollServer::RecvContext&) {
            std::lock_guard<std::mutex> guard(usersMutex);
            return sessionUsers.at(nextUser++);
        };
        options.isPlatformService = [](const std::string& user) { return user.rfind("svc-", 0) == 0; };
        servant = std::make_unique<kiv::test::EventTestServant>(options);
        servant->start();
        OrderFlowTest::SetUp();
    }
    void TearDown() override {
        clients.clear();
        servant->stop();
        OrderFlowTest::TearDown();
    }
    kiv::EventSubscription* sessionServer() override { return &servant->server(); }

    kiv::RemoteEventClientPtr connect(const std::string& user) {
        const size_t before = servant->sessionUids().size();
        auto up = std::make_shared<std::atomic<bool>>(false);
        kiv::RemoteEventClientPtr client = kiv::RemoteEventClient::create(
            "Test.EventServer.EventObj@" + servant->endpoint(),
            [up](bool isUp, const kiv::RZ_Endpoint&) {
                if (isUp) *up = true;
            },
            false, {});
        EXPECT_TRUE(client != nullptr);
        waitFor([&] { return up->load(); });
        EXPECT_TRUE(servant->waitSessions(before + 1, 30000));
        client->attach(user);
        EXPECT_TRUE(servant->waitReceived(
            [&](const auto& received) {
                size_t attached = 0;
                for (const auto& item : received) attached += item.event->getEName() == kiv::EN_ATTACH;
                return attached >= before + 1;
            },
            30000));
        clients.push_back(client);
        return client;
    }

    template <typename Payload>
    kiv::EventPtr ask(const kiv::RemoteEventClientPtr& client, int32_t id, const Payload& payload) {
        kiv::EventPtr request = kiv::createReqEvent(id, "", "", "");
        request->setObject(payload);
        kiv::EventPtr answer;
        EXPECT_EQ(client->sendAndResponse(request, id + 3, answer, 20000), 0);
        return answer;
    }
    static int32_t retOf(const kiv::EventPtr& answer) { return answer ? answer->getObject<kiv::EVRsp>().ret : -999; }
    // A limit buy of 100 600000.CS at 10 under the strategy.
    static algo::OrderNewReq limitBuy(const std::string& strategyId) {
        algo::OrderNewReq req;
        req.symbol = "600000.CS";
        req.side = algo::OS_BUY;
        req.positionEffect = algo::PE_OPEN;
        req.orderType = algo::OT_LIMIT;
        req.qty = 100;
        req.price = 10;
        req.strategyId = strategyId;
        return req;
    }

    std::mutex usersMutex;
    std::vector<std::string> sessionUsers{"u1", "u2", "svc-platform"};
    size_t nextUser = 0;
    std::unique_ptr<kiv::test::EventTestServant> servant;
    std::vector<kiv::RemoteEventClientPtr> clients;
};

TEST_F(OrderEntryServantTest, ClientsEnterAmendAndCancelAndOnlyTheOwnerOrAPlatformMayChangeAnOrder) {
    auto alice = connect("u1");
    auto bob = connect("u2");
    auto platform = connect("svc-platform");

    algo::OrderNewReq req = limitBuy("S1");
    kiv::EventPtr entered = ask(alice, algo::EN_ORDER_NEW_REQ, req);
    ASSERT_TRUE(entered);
    EXPECT_EQ(retOf(entered), Tavrin::ENO_ORDER_INSTRUCTION_EXE_SUCC);
    const algo::Order order = entered->getObject<algo::OrderNewRsp>().order;
    EXPECT_EQ(order.baseOrder.userId, "u1");  // the session's user, whatever the request said
    EXPECT_EQ(order.ordStatus, algo::OST_NEW);

    // The open new-order request holds amendments off; an order entered by the engine does not.
    algo::OrderAmendReq amend;
    amend.orderId = order.baseOrder.id;
    amend.price = 10.1;
    amend.qty = 100;
    EXPECT_EQ(retOf(ask(alice, algo::EN_ORDER_AMEND_REQ, amend)), Tavrin::ENO_ORDER_IS_PENDING);
    const algo::OrderWrapperPtr engineOrder = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    ASSERT_EQ(router.newOrder(engineOrder), 0);
    router.doDailySettlement();  // ends both; a fresh working order for the owner's amendment
    const algo::OrderWrapperPtr working = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    working->order.ordStatus = algo::OST_NEW;
    store.update(working, nullptr);
    amend.orderId = working->order.baseOrder.id;
    adaptor->script({Outcome::replace()});
    EXPECT_EQ(retOf(ask(alice, algo::EN_ORDER_AMEND_REQ, amend)), 0);
    // The router's record is the store's, filed from the adaptor's reports; read under the
    // router's mutex, which its handler holds from the answer until the report is filed.
    auto record = [&] {
        std::lock_guard<kiv::RZ_ThreadRecMutex> guard(router.mutex());
        return store.getOrder(working->order.baseOrder.id)->order;
    };
    EXPECT_DOUBLE_EQ(record().baseOrder.price, 10.1);

    algo::OrderCancelReq cancel;
    cancel.orderId = working->order.baseOrder.id;
    EXPECT_EQ(retOf(ask(bob, algo::EN_ORDER_CANCEL_REQ, cancel)), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_EQ(retOf(ask(bob, algo::EN_ORDER_AMEND_REQ, amend)), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_EQ(record().ordStatus, algo::OST_REPLACED);
    EXPECT_EQ(retOf(ask(platform, algo::EN_ORDER_CANCEL_REQ, cancel)), 0);
    EXPECT_EQ(record().ordStatus, algo::OST_CANCELED);
    EXPECT_EQ(router.pendingCount(), 0u);
}

// A session enters orders only under its own user's strategies: u1's order naming u2's strategy
// is answered 111 and makes no order and no update; u2's own goes in under it.
TEST_F(OrderEntryServantTest, ASessionEntersOrdersOnlyUnderItsOwnUsersStrategy) {
    auto alice = connect("u1");
    auto bob = connect("u2");
    algo::OrderNewReq req = limitBuy("S-of-u2");
    const auto underU2 = [&] {
        algo::OrderKeeper::SortedOrderMap orders;
        store.getOrdersByStrategy("S-of-u2", orders);
        return orders.size();
    };

    kiv::EventPtr refused = ask(alice, algo::EN_ORDER_NEW_REQ, req);
    EXPECT_EQ(retOf(refused), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->getObject<algo::OrderNewRsp>().order.baseOrder.id.empty());
    EXPECT_EQ(underU2(), 0u);
    EXPECT_TRUE(recorder->of(algo::EN_ORDER_UPDATE).empty());

    kiv::EventPtr entered = ask(bob, algo::EN_ORDER_NEW_REQ, req);
    EXPECT_EQ(retOf(entered), Tavrin::ENO_ORDER_INSTRUCTION_EXE_SUCC);
    ASSERT_TRUE(entered);
    const algo::Order order = entered->getObject<algo::OrderNewRsp>().order;
    EXPECT_EQ(order.baseOrder.userId, "u2");
    EXPECT_EQ(order.baseOrder.strategyId, "S-of-u2");
    EXPECT_EQ(underU2(), 1u);
    // The local update follows the answer on the router's thread.
    waitFor([&] { return !recorder->of(algo::EN_ORDER_UPDATE).empty(); });
    ASSERT_EQ(recorder->of(algo::EN_ORDER_UPDATE).size(), 1u);
    EXPECT_EQ(recorder->of(algo::EN_ORDER_UPDATE)[0]->getObject<algo::OrderUpdate>().order.baseOrder.userId, "u2");
}

// The router builds an order update only for a tag some session listens to: a session's
// subscriptions by account and by strategy get theirs, another account's tag has no listener.
TEST_F(OrderEntryServantTest, OrderUpdatesReachTheSessionsSubscribedByAccountAndByStrategy) {
    auto alice = connect("u1");
    kiv::RZ_AutoPtr<order_test::EventRecorder> byAccount(new order_test::EventRecorder);
    kiv::RZ_AutoPtr<order_test::EventRecorder> byStrategy(new order_test::EventRecorder);
    alice->subscribe(kiv::IEventListenerPtr(byAccount.get()), algo::EN_ORDER_UPDATE, "u1-CS", 0, "");
    alice->subscribe(kiv::IEventListenerPtr(byStrategy.get()), algo::EN_ORDER_UPDATE, "S1", 0, "");
    kiv::EventSubscription& server = servant->server();
    ASSERT_TRUE(waitFor([&] {
        return server.mayReachRemote(algo::EN_ORDER_UPDATE, "u1-CS") && server.mayReachRemote(algo::EN_ORDER_UPDATE, "S1");
    }));
    EXPECT_FALSE(server.mayReachRemote(algo::EN_ORDER_UPDATE, "u2-CS"));

    const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    adaptor->script({Outcome::accept()});
    ASSERT_EQ(router.newOrder(order), 0);
    ASSERT_TRUE(waitFor([&] { return !byAccount->of(algo::EN_ORDER_UPDATE).empty() &&
                                   !byStrategy->of(algo::EN_ORDER_UPDATE).empty(); }));
    for (order_test::EventRecorder* session : {byAccount.get(), byStrategy.get()}) {
        const kiv::EventPtr update = session->of(algo::EN_ORDER_UPDATE).front();
        EXPECT_EQ(update->getTag(), session == byAccount.get() ? "u1-CS" : "S1");
        EXPECT_EQ(update->getObject<algo::OrderUpdate>().order.baseOrder.id, order->order.baseOrder.id);
        EXPECT_EQ(update->getObject<algo::OrderUpdate>().execType, algo::EXEC_NEW);
    }
    EXPECT_EQ(recorder->of(algo::EN_ORDER_UPDATE).size(), 1u);  // the local one
}

}  // namespace
