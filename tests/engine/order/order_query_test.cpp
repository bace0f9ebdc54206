// The order queries 177 to 187 on "et_order": on a hub that delivers on the publishing thread,
// with requests stamped as the serving side stamps remote sessions, and over the loopback
// event servant with two users and a platform-service session.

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
#include "engine/base/engine_env.h"
#include "engine/res/res_manager.h"
#include "framework/event/event_inherit.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_session_server.h"
#include "framework/rpc/remote_event_client.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/event/event_test_servant.h"
#include "support/rpc/client_environment.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using order_test::LogTail;
using order_test::order;

// Who sends a request: in process (no client id), or a remote session of a user, possibly a
// platform service.
struct Caller {
    // Used in failure messages only; it is not stamped on the request.
    const char* name;
    uint32_t clientId;
    const char* userId;
    bool platform;
};
// An in-process caller has no user at all; client id 0 is what marks it.
const Caller kInProcess{"in process", 0, "", false};
// The remote callers need client ids that differ from each other and from 0, because publish()
// subscribes for the answer by client id.
const Caller kAlice{"u1's session", 7, "u1", false};
const Caller kBob{"u2's session", 8, "u2", false};
// "svc" owns none of the accounts in the keeper, so whatever this caller is shown comes from the
// platform mark and not from ownership.
const Caller kPlatform{"platform session", 9, "svc", true};

// Keeps answers in arrival order, and holding the pointers keeps them readable after the listener
// is unsubscribed. publish() reads events without the mutex, which works because the hub has
// finished delivering by then.
class Recorder : public kiv::IEventListener {
  public:
    Recorder() : kiv::IEventListener("order-query-recorder", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    std::mutex mutex;
    std::vector<kiv::EventPtr> events;
};

// Reads the code through the EVRsp part of the answer, so it serves orders, order lists and fill
// lists alike. The answer must not be null.
int32_t retOf(const kiv::EventPtr& answer) { return answer->getObject<kiv::EVRsp>().ret; }

// Keeps the order of the answer, so comparing with an expected vector checks the sorting as well
// as the contents.
std::vector<std::string> idsOf(const algo::OrderList& list) {
    std::vector<std::string> ids;
    for (const algo::Order& o : list.orders) ids.push_back(o.baseOrder.id);
    return ids;
}

// These are the fills' own ids; the order a fill belongs to is in its orderId.
std::vector<std::string> idsOf(const algo::ExecutionList& list) {
    std::vector<std::string> ids;
    for (const algo::Execution& e : list.executions) ids.push_back(e.baseOrder.id);
    return ids;
}

// Runs a real OrderManager against an account double and a router that is not initialised. Orders
// are filed straight into the manager with update(), and queries then go through the hub as
// events.
class OrderQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registry replaces the session-server lookup when it is made: made first.
        algo::ResManager::getInstance();
        // publish() depends on this mode: it unsubscribes right after sending, so the answer has
        // to arrive before sendEvent returns.
        hub.setSingleMode(true);
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        // These are the only accounts with an owner; any other, such as "ghost-CS", has none.
        keeper.owners = {{"u1-CS", "u1"}, {"u2-CS", "u2"}};
        ASSERT_TRUE(manager->init());
    }
    void TearDown() override {
        // The manager goes while the lookup still leads to the hub; the lookup is cleared
        // afterwards because it captures this fixture.
        manager.reset();
        algo::setSessionServerLookup({});
    }

    // Returned by value, so a test can break one part of its copy and build another manager from
    // it. The router is handed over as a callable and is fetched when the manager asks for it, not
    // here.
    algo::OrderManager::Wiring wiring() {
        return {order_test::lookupOver(keeper), [this] { return &router; }};
    }

    // Publishes the request as its caller's session would and returns the one answer.
    template <typename Payload>
    kiv::EventPtr ask(int32_t id, const Payload& payload, const Caller& caller) {
        // Leaves tag and user empty, since publish() stamps the caller. A test that needs an event
        // of its own making calls publish() directly.
        kiv::EventPtr request = kiv::createEvent(id, "", "");
        request->setObject(payload);
        return publish(request, caller);
    }
    // Stamps the request, listens for the answer under the caller's client id, sends, and stops
    // listening. A new recorder for each request keeps answers to earlier ones out of the count.
    kiv::EventPtr publish(const kiv::EventPtr& request, const Caller& caller) {
        request->setUserId(caller.userId);
        request->setClientId(caller.clientId);
        if (caller.platform) request->getExtendParam()["PLATFORM"] = "1";
        // The answer carries the request's client id: only that session's listener gets it.
        kiv::RZ_AutoPtr<Recorder> recorder(new Recorder);
        // The answer's id is the request's plus one, which lets one helper serve every query used
        // here.
        const int32_t answerId = request->getEName() + 1;
        hub.subscribe(recorder, answerId, "", static_cast<int32_t>(caller.clientId), "");
        // A remote request is published by tag only, as the serving side does.
        if (caller.clientId == 0) {
            hub.sendEvent(request);
        } else {
            hub.sendEvent(request, false, true, "");
        }
        hub.unsubscribe(recorder, answerId, "", static_cast<int32_t>(caller.clientId), "");
        // Catches a missing answer and a second one alike. With no answer the result is null, so a
        // caller that goes on to read it should assert it first.
        EXPECT_EQ(recorder->events.size(), 1u) << caller.name;
        return recorder->events.empty() ? kiv::EventPtr() : recorder->events.back();
    }

    // The code goes out through ret because an empty list is ambiguous: "ghost-CS" gives one to a
    // foreign user with a refusal and to an in-process caller with 0.
    algo::OrderList accountOrders(const std::string& account, const Caller& caller, int32_t& ret) {
        algo::AccountBaseInfo request;
        request.accountId = account;
        kiv::EventPtr answer = ask(algo::EN_ORDER_GET_BY_ACCOUNT_REQ, request, caller);
        ret = retOf(answer);
        return answer->getObject<algo::OrderList>();
    }
    // Expects 0 for every caller: a strategy query filters out what the caller may not see and
    // does not refuse.
    algo::OrderList strategyOrders(const std::string& strategy, const Caller& caller) {
        algo::StrategyId request;
        request.id = strategy;
        kiv::EventPtr answer = ask(algo::EN_ORDER_GET_BY_STRATEGY_REQ, request, caller);
        EXPECT_EQ(retOf(answer), 0);
        return answer->getObject<algo::OrderList>();
    }

    kiv::RemoteSessionServer hub{"res-order-query"};
    order_test::AccountKeeperDouble keeper{"res-order-query"};
    algo::DownStreamManager router{"res-order-query"};
    // Declared last because its initialiser calls wiring(), which uses the keeper and the router.
    // It is a pointer so that a test can put another manager in its place.
    std::unique_ptr<algo::OrderManager> manager = std::make_unique<algo::OrderManager>("res-order-query", wiring());
};

// Walks one table of caller, order id and expected code, with one order owned by u1 and one whose
// account is empty.
TEST_F(OrderQueryTest, OneOrderByIdFollowsItsOwner) {
    auto mine = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 1000, 900);
    auto ownerless = order("O2", "", "S1", "600000.CS", algo::OST_NEW);
    // The second argument is a fill; null files the order alone.
    manager->update(mine, nullptr);
    manager->update(ownerless, nullptr);

    struct Case {
        const Caller& caller;
        const char* id;
        int32_t ret;
    };
    // The order is looked for before its owner is checked: u2 gets "not exists" for "nope" but a
    // mismatch for O1. In-process and platform callers pass the owner check.
    const Case cases[] = {
        {kInProcess, "O1", 0},   {kAlice, "O1", 0}, {kPlatform, "O1", 0},
        {kBob, "O1", Tavrin::ENO_ACCOUNT_USERID_NOTMATCH},
        {kInProcess, "O2", 0},   {kAlice, "O2", Tavrin::ENO_ACCOUNT_USERID_NOTMATCH},  // an empty owner is nobody's
        {kInProcess, "nope", Tavrin::ENO_ORDER_NOT_EXSITS}, {kBob, "nope", Tavrin::ENO_ORDER_NOT_EXSITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caller.name) + " asks " + c.id);
        algo::OrderId request;
        request.orderId = c.id;
        kiv::EventPtr answer = ask(algo::EN_ORDER_REQ, request, c.caller);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->getEName(), algo::EN_ORDER_RSP);
        EXPECT_EQ(retOf(answer), c.ret);
        const algo::Order& got = answer->getObject<algo::Order>();
        // A refused or failed query carries an empty order, so apart from the code the caller
        // learns nothing about it.
        EXPECT_EQ(got.baseOrder.id, c.ret == 0 ? std::string(c.id) : std::string());
        // Only O1 was filed with an explicit time, 1000, so the field is compared for it alone.
        if (c.ret == 0 && std::string(c.id) == "O1") {
            EXPECT_EQ(got.modified, 1000);
        }
    }
}

TEST_F(OrderQueryTest, AccountListsAreNewestFirstAndTheAccountsOwnersOnly) {
    // The last two arguments are the sort keys, chosen so that each rule decides one place in the
    // list; O4 is filed before O3 on purpose.
    manager->update(order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 1000, 500), nullptr);
    manager->update(order("O2", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 2000, 400), nullptr);
    manager->update(order("O4", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 1000, 700), nullptr);
    manager->update(order("O3", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 1000, 700), nullptr);
    int32_t ret = -1;
    // O2 leads with modified 2000, though its second time, 400, is the smallest. The others tie at
    // 1000, so 700 goes before 500 and O1 comes last. O3 and O4 tie on both times and fall back to
    // ascending id, not to filing order.
    EXPECT_EQ(idsOf(accountOrders("u1-CS", kInProcess, ret)), (std::vector<std::string>{"O2", "O3", "O4", "O1"}));
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(accountOrders("u1-CS", kAlice, ret).orders.size(), 4u);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(accountOrders("u1-CS", kPlatform, ret).orders.size(), 4u);
    EXPECT_TRUE(accountOrders("u1-CS", kBob, ret).orders.empty());
    EXPECT_EQ(ret, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    // An account without an owner is refused to a remote user, while the in-process caller below
    // gets an empty list and 0.
    EXPECT_TRUE(accountOrders("ghost-CS", kBob, ret).orders.empty());  // no owner known
    EXPECT_EQ(ret, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_TRUE(accountOrders("ghost-CS", kInProcess, ret).orders.empty());
    EXPECT_EQ(ret, 0);

    // Fills: newest first by created; another user's account is refused the same way.
    auto filled = order("O5", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
    // Filed as 10, 30, 20, so neither filing order nor its reverse (20, 30, 10) would pass for the
    // expected 30, 20, 10. The null first argument files a fill without an order.
    for (int64_t created : {10, 30, 20}) {
        manager->update(nullptr, std::make_shared<algo::ExecutionWrapper>(filled, 1, 1, created));
    }
    algo::AccountBaseInfo account;
    account.accountId = "u1-CS";
    kiv::EventPtr fills = ask(algo::EN_ORDER_EXEC_BY_ACCOUNT_REQ, account, kAlice);
    EXPECT_EQ(retOf(fills), 0);
    std::vector<int64_t> times;
    for (const auto& e : fills->getObject<algo::ExecutionList>().executions) times.push_back(e.baseOrder.created);
    EXPECT_EQ(times, (std::vector<int64_t>{30, 20, 10}));
    kiv::EventPtr refused = ask(algo::EN_ORDER_EXEC_BY_ACCOUNT_REQ, account, kBob);
    EXPECT_EQ(retOf(refused), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_TRUE(refused->getObject<algo::ExecutionList>().executions.empty());
}

// Two users' orders share strategy id S1, so a strategy list has to be cut down by the account's
// owner, record by record.
TEST_F(OrderQueryTest, StrategyListsShowARemoteUserOnlyTheirOwnRecordsAndFollowTheReset) {
    auto mine = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
    auto theirs = order("O2", "u2-CS", "S1", "600000.CS", algo::OST_NEW);
    // One update files the order and its fill together, so the order and fill queries below work
    // on the same pair.
    manager->update(mine, std::make_shared<algo::ExecutionWrapper>(mine, 1, 1, 1));
    manager->update(theirs, std::make_shared<algo::ExecutionWrapper>(theirs, 1, 1, 2));
    // Neither order is given times, so they tie and come out by id.
    EXPECT_EQ(idsOf(strategyOrders("S1", kInProcess)), (std::vector<std::string>{"O1", "O2"}));
    EXPECT_EQ(idsOf(strategyOrders("S1", kPlatform)).size(), 2u);
    // A remote user gets a shorter list with code 0, as strategyOrders() expects, and no hint that
    // records were left out.
    EXPECT_EQ(idsOf(strategyOrders("S1", kAlice)), std::vector<std::string>{"O1"});
    EXPECT_EQ(idsOf(strategyOrders("S1", kBob)), std::vector<std::string>{"O2"});
    algo::StrategyId strategy;
    strategy.id = "S1";
    kiv::EventPtr fills = ask(algo::EN_ORDER_EXEC_BY_STRATEGY_REQ, strategy, kBob);
    ASSERT_EQ(fills->getObject<algo::ExecutionList>().executions.size(), 1u);
    // Compared by orderId, because the test does not choose the fill's own id.
    EXPECT_EQ(fills->getObject<algo::ExecutionList>().executions[0].orderId, "O2");
    EXPECT_EQ(idsOf(ask(algo::EN_ORDER_EXEC_BY_STRATEGY_REQ, strategy, kInProcess)->getObject<algo::ExecutionList>())
                  .size(),
              2u);

    // The reset of u1's strategy S1 drops u1's orders only: u2's order filed under the same id stays.
    manager->resetStrategyOrder("S1", "u1");
    EXPECT_EQ(idsOf(strategyOrders("S1", kInProcess)), std::vector<std::string>{"O2"});
    // With u2's records dropped too, nothing is left under S1.
    manager->resetStrategyOrder("S1", "u2");
    EXPECT_TRUE(strategyOrders("S1", kInProcess).orders.empty());
    int32_t ret = -1;
    // The strategy resets leave the account's list alone: O1 is gone from S1 but still listed
    // under "u1-CS" until resetAccountOrder drops it there.
    EXPECT_EQ(accountOrders("u1-CS", kInProcess, ret).orders.size(), 1u);
    manager->resetAccountOrder("u1-CS");
    EXPECT_TRUE(accountOrders("u1-CS", kInProcess, ret).orders.empty());
}

// The request names a symbol and no account, so the account has to be worked out from the
// requester and the symbol's market.
TEST_F(OrderQueryTest, SymbolListsAreTheRequestersOwn) {
    manager->update(order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 1), nullptr);
    // A filled order is listed like an open one. With modified 2 against 1 it comes before O1.
    manager->update(order("O2", "u1-CS", "S1", "600000.CS", algo::OST_FILLED, algo::PE_OPEN, 2), nullptr);
    manager->update(order("O3", "u2-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
    algo::OrderSymbolReq request;
    request.symbol = "600000.CS";
    EXPECT_EQ(idsOf(ask(algo::EN_ORDER_GET_BY_SYMBOL_REQ, request, kAlice)->getObject<algo::OrderList>()),
              (std::vector<std::string>{"O2", "O1"}));
    EXPECT_EQ(idsOf(ask(algo::EN_ORDER_GET_BY_SYMBOL_REQ, request, kBob)->getObject<algo::OrderList>()),
              std::vector<std::string>{"O3"});
    // No account on the symbol's market: an empty list, answered 0.
    request.symbol = "00700.HK";
    kiv::EventPtr none = ask(algo::EN_ORDER_GET_BY_SYMBOL_REQ, request, kAlice);
    EXPECT_EQ(retOf(none), 0);
    EXPECT_TRUE(none->getObject<algo::OrderList>().orders.empty());
}

// A request whose payload is of another type than its id's.
using MisfitOrderReq = kiv::EventInheritImp<kiv::EVSystem, kiv::EventReqBase, algo::EN_ORDER_REQ>;

// Covers three failures, each with its own code: a payload of the wrong type, a framework
// exception and a plain standard exception.
TEST_F(OrderQueryTest, AFailingHandlerStillAnswersWithItsCode) {
    LogTail log;
    // Goes through publish(), since ask() would set a proper payload. The event has the order
    // query's id but carries an EVSystem, so the handler fails when it reads the order id.
    kiv::EventPtr misfit = MisfitOrderReq::create();
    kiv::EventPtr wrong = publish(misfit, kInProcess);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->getEName(), algo::EN_ORDER_RSP);
    EXPECT_EQ(retOf(wrong), Tavrin::ENO_DATA_RD_EXCEPTION);
    // The failure is logged once as well as answered.
    EXPECT_EQ(LogTail::count(log.error(), "|ex:"), 1u);

    // The code of a framework exception (an unknown resource: 53), else 1.
    algo::OrderManager::Wiring broken = wiring();
    // Both broken callables throw when they are called, not when they are wired, so init() below
    // still succeeds and the failures show up at query time.
    broken.router = [] { return algo::ResManager::getInstance()->getDownStreamManager("res-order-none"); };
    broken.accounts.ownerOf = [](const std::string&) -> std::string { throw std::runtime_error("keeper gone"); };
    // The assignment destroys the first manager before the new one is initialised. With both
    // listening, a request would be answered twice and publish() would fail its count.
    manager = std::make_unique<algo::OrderManager>("res-order-query", broken);
    ASSERT_TRUE(manager->init());
    algo::OrderId id;
    id.orderId = "O1";
    // O1 is not filed in this new manager, yet the code is the resource's and not "order not
    // exists": the router is fetched before a missing order is reported.
    EXPECT_EQ(retOf(ask(algo::EN_ORDER_REQ, id, kInProcess)), Tavrin::ENO_RESCONTAINER_NOT_EXISTS);
    algo::AccountBaseInfo account;
    account.accountId = "u1-CS";
    // Here the owner lookup throws first, so the code is the general one and not the missing
    // resource's. The owner is looked up even for an in-process caller.
    EXPECT_EQ(retOf(ask(algo::EN_ORDER_GET_BY_ACCOUNT_REQ, account, kInProcess)), Tavrin::ENO_FAIL);

    // init runs once.
    EXPECT_TRUE(manager->init());
    // The second init returned the first result and logged it. The query after it goes through
    // publish(), which would count two answers had the handlers been subscribed again.
    EXPECT_EQ(LogTail::count(log.logic(), "order manager init again, kept first result=1"), 1u);
    EXPECT_EQ(retOf(ask(algo::EN_ORDER_GET_BY_ACCOUNT_REQ, account, kInProcess)), Tavrin::ENO_FAIL);  // one answer
}

// Calls the query functions directly with a predicate in place of a caller, which separates the
// visibility rules from the event handling.
TEST_F(OrderQueryTest, RuleFunctionsWithoutEvents) {
    manager->update(order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 5, 1), nullptr);
    // The predicate is given the owning user, "u1", and not the account id "u1-CS".
    auto onlyU1 = [](const std::string& owner) { return owner == "u1"; };
    auto nobody = [](const std::string&) { return false; };
    algo::Order out;
    EXPECT_EQ(manager->queryOrder("O1", onlyU1, out), 0);
    EXPECT_EQ(out.modified, 5);
    EXPECT_EQ(manager->queryOrder("O1", nobody, out), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    std::vector<algo::Order> list;
    EXPECT_EQ(manager->queryAccountOrders("u1-CS", nobody, list), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_TRUE(list.empty());
    // The same predicate that makes the account query fail leaves the strategy query at 0 with
    // nothing in the list: one refuses, the other filters.
    EXPECT_EQ(manager->queryStrategyOrders("S1", nobody, list), 0);
    EXPECT_TRUE(list.empty());
}

// ---- over the loopback event servant ----

class OrderQueryServantTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Made first for the same reason as in OrderQueryTest: creating it would replace the
        // lookup set further down.
        algo::ResManager::getInstance();
        kiv::registerFrameworkEvents();
        kiv::test::EventTestServant::Options options;
        // Each connection authenticates as the next user in line.
        options.authenticate = [this](const kiv::RZ_EpollServer::RecvContext&) {
            // Connections may authenticate on threads other than the test's, so the index is
            // advanced under the mutex.
            std::lock_guard<std::mutex> guard(usersMutex);
            // The order of connecting decides who a session is: first u1, then u2, then
            // svc-platform. A fourth connection makes at() throw.
            return users.at(nextUser++);
        };
        // rfind with position 0 matches at the start only, so "svc-platform" counts as a platform
        // service and "u1" does not.
        options.isPlatformService = [](const std::string& user) { return user.rfind("svc-", 0) == 0; };
        servant = std::make_unique<kiv::test::EventTestServant>(options);
        servant->start();
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* {
            return &servant->server();
        });
        keeper.owners = {{"u1-CS", "u1"}, {"u2-CS", "u2"}};
        // Built only now, when the lookup already leads to the running servant's server.
        manager = std::make_unique<algo::OrderManager>(
            "res-order-remote", algo::OrderManager::Wiring{order_test::lookupOver(keeper), [this] { return &router; }});
        ASSERT_TRUE(manager->init());
        // Times 1000 and 2000 put O2 ahead of O1 in u1's list; O3 is u2's, so a strategy query on
        // S1 has something to filter.
        manager->update(order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 1000), nullptr);
        manager->update(order("O2", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN, 2000), nullptr);
        manager->update(order("O3", "u2-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
    }
    void TearDown() override {
        // Clients go first, then the manager while the server it answers on still exists, then the
        // servant. The lookup is cleared last because it goes through servant.
        clients.clear();
        manager.reset();
        servant->stop();
        algo::setSessionServerLookup({});
    }

    // A connected client of the next user in line, attached as that user (answers naming a
    // user reach only the sessions it is attached to).
    kiv::RemoteEventClientPtr connect(const std::string& user) {
        // Taken before connecting, as the base for both waits below. For the second client it is
        // 1, so they wait for two sessions and two attach events. Clients therefore have to be
        // connected one at a time.
        const size_t before = servant->sessionUids().size();
        // Shared with the callback by value: a connection change can be reported after this
        // function has returned, when a local flag would be gone.
        auto up = std::make_shared<std::atomic<bool>>(false);
        kiv::RemoteEventClientPtr client = kiv::RemoteEventClient::create(
            "Test.EventServer.EventObj@" + servant->endpoint(), [up](bool isUp, const kiv::RZ_Endpoint&) {
                if (isUp) *up = true;
            },
            false, {});
        // These are EXPECTs because ASSERT needs a function returning void; a failure is recorded
        // and the function carries on.
        EXPECT_TRUE(client != nullptr);
        // Up first: the client resends its attachments when the connection comes up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!*up && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(*up);
        EXPECT_TRUE(servant->waitSessions(before + 1, 30000));
        // The name has to match the user this connection authenticated as, which the order of
        // connecting decides and not this argument.
        client->attach(user);
        EXPECT_TRUE(servant->waitReceived(
            [&](const auto& received) {
                // The list covers every connection so far, so attach events are counted in total
                // and compared with before + 1. Returning earlier could let a query go out before
                // its session can receive the answer.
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
        // Nothing about the sender is stamped here, unlike in OrderQueryTest::publish: the serving
        // side has to supply user and platform mark from the session.
        kiv::EventPtr request = kiv::createReqEvent(id, "", "", "");
        request->setObject(payload);
        kiv::EventPtr answer;
        // Waits for the answer by its id, the request's plus one. The answer starts out null, so
        // tests assert it before reading the payload.
        EXPECT_EQ(client->sendAndResponse(request, id + 1, answer, 20000), 0);
        return answer;
    }

    std::mutex usersMutex;
    // In the order connections are handed them; a test's connect() calls must follow it.
    std::vector<std::string> users{"u1", "u2", "svc-platform"};
    size_t nextUser = 0;
    std::unique_ptr<kiv::test::EventTestServant> servant;
    order_test::AccountKeeperDouble keeper{"res-order-remote"};
    algo::DownStreamManager router{"res-order-remote"};
    std::unique_ptr<algo::OrderManager> manager;
    // Holds each client until TearDown, even if the test lets go of its own pointer.
    std::vector<kiv::RemoteEventClientPtr> clients;
};

// Repeats the main visibility rules over real connections, where the identity comes from the
// session and the payloads travel through the servant.
TEST_F(OrderQueryServantTest, TwoUsersAndAPlatformSessionSeeWhatTheyMay) {
    // These three calls must stay in this order, as each takes the next name in users.
    auto alice = connect("u1");
    auto bob = connect("u2");
    auto platform = connect("svc-platform");

    algo::OrderId o1;
    o1.orderId = "O1";
    kiv::EventPtr own = ask(alice, algo::EN_ORDER_REQ, o1);
    ASSERT_TRUE(own);
    EXPECT_EQ(retOf(own), 0);
    EXPECT_EQ(own->getObject<algo::Order>().baseOrder.id, "O1");
    // The payload is the one u1 just sent, so the different code can only come from the session's
    // user.
    kiv::EventPtr foreign = ask(bob, algo::EN_ORDER_REQ, o1);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(retOf(foreign), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_EQ(foreign->getObject<algo::Order>().baseOrder.id, "");
    algo::OrderId unknown;
    unknown.orderId = "nope";
    // A platform session passes the owner check, so an unknown id is reported as not existing, as
    // it is in process.
    EXPECT_EQ(retOf(ask(platform, algo::EN_ORDER_REQ, unknown)), Tavrin::ENO_ORDER_NOT_EXSITS);

    algo::AccountBaseInfo account;
    account.accountId = "u1-CS";
    kiv::EventPtr listed = ask(alice, algo::EN_ORDER_GET_BY_ACCOUNT_REQ, account);
    ASSERT_TRUE(listed);
    EXPECT_EQ(idsOf(listed->getObject<algo::OrderList>()), (std::vector<std::string>{"O2", "O1"}));
    kiv::EventPtr refused = ask(bob, algo::EN_ORDER_GET_BY_ACCOUNT_REQ, account);
    ASSERT_TRUE(refused);
    EXPECT_EQ(retOf(refused), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_TRUE(refused->getObject<algo::OrderList>().orders.empty());

    algo::StrategyId strategy;
    strategy.id = "S1";
    kiv::EventPtr all = ask(platform, algo::EN_ORDER_GET_BY_STRATEGY_REQ, strategy);
    ASSERT_TRUE(all);
    // O1 and O2 of u1 and O3 of u2: the platform session gets the whole strategy, while u2 below
    // gets only O3.
    EXPECT_EQ(all->getObject<algo::OrderList>().orders.size(), 3u);
    kiv::EventPtr bobs = ask(bob, algo::EN_ORDER_GET_BY_STRATEGY_REQ, strategy);
    ASSERT_TRUE(bobs);
    EXPECT_EQ(idsOf(bobs->getObject<algo::OrderList>()), std::vector<std::string>{"O3"});
}

}  // namespace
