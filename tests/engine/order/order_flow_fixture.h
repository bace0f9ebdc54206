/*
 * SetUp loads the reference data, points the session-server lookup at the server under test, and
 * starts the checks and the router on it. Tests publish requests built by the helpers or call the
 * router directly, then read the recorder for local answers and the hub for remote ones. The
 * router and the checks reach the store, positions, users and strategies through closures over the
 * fixture's own tables, so a test changes what they see by changing a table. The adaptor and the
 * commission manager are made by factories, and SetUp fetches pointers to both once the router is
 * initialised.
 */
#pragma once
// A resource's order side built for a test: store, checks and router wired to doubles (positions
// served from a table, accounts "<user>-CS"), a recording adaptor for the "CS" market, a hub that
// delivers on the publishing thread and records what goes to remote sessions, and a recorder of
// the answers and order updates.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine_env.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/order/validators.h"
#include "engine/res/clock.h"
#include "engine/utils/ex_factor_util.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/engine/engine_fixture.h"
#include "support/order/event_recorder.h"
#include "support/order/recording_adaptor.h"
#include "tests/engine/order/order_test_util.h"

namespace order_test {

// Records what the router hands to remote sessions.
class RecordingHub : public kiv::RemoteSessionServer {
  public:
    using kiv::RemoteSessionServer::RemoteSessionServer;
    // Every remote publish is recorded, listened to or not; none is made while unreachable.
    bool mayReachRemote(int32_t, const std::string&) override { return remoteReachable; }
    // Answers from the same flag as mayReachRemote, so one switch turns both questions off
    // together.
    bool mayReachRemoteUnderAnyTag() override { return remoteReachable; }
    void sendRemoteEvent(const kiv::EventPtr& event) override {
        {
            // The lock ends with this block, before the base class is called, so whatever that
            // call runs on this thread can use remoteOf without locking a non-recursive mutex
            // twice.
            std::lock_guard<std::mutex> guard(mutex);
            remote.push_back(event);
        }
        kiv::RemoteSessionServer::sendRemoteEvent(event);
    }
    // Picks the recorded events of one id, in publish order. The result is a copy made under the
    // lock, so it stays valid while later publishes grow the list.
    std::vector<kiv::EventPtr> remoteOf(int32_t id) {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<kiv::EventPtr> out;
        for (const auto& e : remote) {
            if (e->getEName() == id) out.push_back(e);
        }
        return out;
    }
    std::mutex mutex;
    std::vector<kiv::EventPtr> remote;
    // Atomic, so a test can flip it while another thread asks. sendRemoteEvent records without
    // looking at it.
    std::atomic<bool> remoteReachable{true};
};

// Charges a flat 1.5 a fill, whatever the quantity or price: after three fills of one order each
// fill carries 1.5 and the order 4.5.
class CountingCommission : public algo::ICommissionManager {
  public:
    bool init() override { return true; }
    void calculate(const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& fill) override {
        ++calls;
        // The fill's commission is set while the order's is added to. Charging one fill twice
        // leaves 1.5 on the fill but 3.0 on the order, so a double charge shows in the order's
        // total.
        fill->execution.baseOrder.commission = 1.5;
        order->order.baseOrder.commission += 1.5;
    }
    double estimate(const std::string&, double) override { return 0; }
    void setRate(double) override {}
    int calls = 0;
};

// Returns a reference to a static pointer, so the factory's creator can store the adaptor it makes
// and SetUp can pick it up. The value outlives a test: it is current only after that test's router
// has made its adaptor.
inline RecordingAdaptor*& lastAdaptor() {
    static RecordingAdaptor* adaptor = nullptr;
    return adaptor;
}

// The date the tests trade on, a Monday; 10:00 market time is in session.
constexpr int32_t kTradeDate = 20210104;

// SetUp initialises the checks and the router but not the store: a test that sends order queries
// calls store.init() itself.
class OrderFlowTest : public ::testing::Test {
  public:
    void SetUp() override {
        algo::DataBase db = basedata_fixture::makeDataBase();
        // The lot size is changed in the local copy, before loadFixture takes it.
        for (algo::RefData& r : db.refDatas) {
            if (r.marketName == "CS") r.lotSize = 100;
        }
        engine_fixture::loadFixture(db);
        algo::ExFactorUtil::getInstance()->setData({}, db.mST, db.mStop, true);
        // Called for its effect: making the registry replaces the session-server lookup, so it
        // must exist before the lookup is set below.
        algo::ResManager::getInstance();
        hub.setSingleMode(true);
        // Asked here and not in a constructor, so the virtual call reaches a derived fixture's
        // override, whose members are built by now.
        kiv::EventSubscription* server = sessionServer();
        // The resource name is ignored: every resource gets the one server. It is set before the
        // resource is added and the router initialised, so lookups made by them find it.
        algo::setSessionServerLookup([server](const std::string&) { return server; });
        record = algo::ResManager::getInstance()->add(resName);
        record->clock->setMode(algo::Clock::kSimulated);
        record->clock->setTime(engine_fixture::at(kTradeDate, 10));
        auto* adaptors = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance();
        // Neither creator captures anything, so both can stay registered after this fixture is
        // destroyed.
        adaptors->registerCreator("CSBackTestDailyBarAdaptor", [] {
            auto* adaptor = new RecordingAdaptor("CSBackTestDailyBarAdaptor");
            lastAdaptor() = adaptor;
            return adaptor;
        });
        kiv::ObjectFactoryMgr<algo::ICommissionManager>::getInstance()->registerCreator(
            "SimpleCommissionManager", [] { return new CountingCommission; });
        // A failed ASSERT leaves SetUp, and gtest then skips the test body, so no test runs with
        // the adaptor pointer unset.
        ASSERT_TRUE(checks.init());
        ASSERT_TRUE(router.init(algo::DownStreamConf{{"CS"}, 86400}));
        adaptor = lastAdaptor();
        adaptor->now = engine_fixture::at(kTradeDate, 10);
        // The cast gives null should the default manager be of another class.
        commission = dynamic_cast<CountingCommission*>(router.getDefaultCommissionManager());
        for (int32_t id : {algo::EN_ORDER_UPDATE, algo::EN_ORDER_NEW_RSP, algo::EN_ORDER_AMEND_RSP,
                           algo::EN_ORDER_CANCEL_RSP, algo::EN_CANCEL_ORDER_UPDATE}) {
            server->subscribe(recorder, id, "", 0, "");
        }
        users = {"u1", "u2"};
    }
    // The lookup holds a pointer to a server that dies with the fixture, so it is cleared first.
    void TearDown() override { algo::setSessionServerLookup({}); }
    // The hub the router publishes on; a test over real sessions serves its own.
    virtual kiv::EventSubscription* sessionServer() { return &hub; }

    // Each call builds new closures, yet all of them read the same members through this, so the
    // checks and the router agree. Building them touches no table, which is why it can be called
    // while the fixture's members are still being initialised.
    algo::OrderServices services() {
        algo::OrderServices s;
        s.orders = [this]() -> algo::OrderKeeper* { return &store; };
        s.validator = [this] { return &checks; };
        // The key is the one hold() writes, for example "u1-CS_600000.CS". A pair without an entry
        // counts as a default position, not as an error.
        s.overallPosition = [this](const std::string& account, const std::string& symbol, const std::string&) {
            const auto found = positions.find(account + "_" + symbol);
            return found == positions.end() ? algo::OverallPosition() : found->second;
        };
        s.updateAccountDynamicOnOrder = [this](const std::string& account) { refreshed.push_back(account); };
        s.toAccountId = [this](const std::string& user, const std::string& symbol, std::string& out) {
            // An unknown user leaves out untouched. The cast gives both returns one type, which
            // the deduced return type of a lambda requires.
            if (users.count(user) == 0) return static_cast<int32_t>(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
            out = user + "-CS";
            (void)symbol;
            return 0;
        };
        // An unknown user gives an empty list here, where toAccountId gives an error code.
        s.accountIdsOfUser = [this](const std::string& user) {
            return users.count(user) ? std::vector<std::string>{user + "-CS"} : std::vector<std::string>{};
        };
        s.strategyUserOf = [this](const std::string& strategyId, std::string& user) {
            const auto found = strategyUsers.find(strategyId);
            if (found == strategyUsers.end()) return false;
            user = found->second;
            return true;
        };
        return s;
    }

    algo::AccountLookup accounts() {
        algo::AccountLookup lookup;
        lookup.toAccountId = [this](const std::string& user, const std::string& symbol, std::string& out) {
            return services().toAccountId(user, symbol, out);
        };
        // The owner comes from the account id alone, not from the users table: erasing a user
        // there makes toAccountId fail but leaves the owner as it was.
        lookup.ownerOf = [](const std::string& account) { return algo::UserAccountKeeper::getUserIdByAccountId(account); };
        return lookup;
    }

    // The account "u1-CS" holds `available` of the symbol, long.
    void hold(const std::string& symbol, double available, const std::string& account = "u1-CS") {
        // The entry is replaced, not added to: holding 300 and then 200 of a symbol leaves 200.
        algo::OverallPosition p;
        p.id = account + "_" + symbol;
        p.longAvailableQty = available;
        positions[account + "_" + symbol] = p;
    }

    // Builds an order for a direct newOrder call, with no request event. The position side is
    // derived from side and effect, and the account is the user's "-CS" one whatever the symbol's
    // market.
    algo::OrderWrapperPtr makeOrder(int32_t side, int32_t effect, double qty, double price,
                                    const std::string& symbol = "600000.CS", const std::string& user = "u1",
                                    int32_t type = algo::OT_LIMIT) {
        algo::OrderWrapperPtr order =
            algo::makeOrderWrapper(symbol, side, algo::toPositionSide(side, effect), effect, type, qty, price, user,
                                   user + "-CS", "S1", engine_fixture::at(kTradeDate, 10), kTradeDate, "");
        // makeOrderWrapper is given no market, so it is filled in from the reference data; the
        // symbol has to be one the fixture loaded.
        order->order.baseOrder.marketName = engine_fixture::refData(symbol).marketName;
        return order;
    }

    // Stamps the sender by hand. Client id 0 stands for an in-process caller, and the "PLATFORM"
    // entry is left out, not set to "0", for everyone else.
    static kiv::EventPtr request(int32_t id, const std::string& user, uint32_t clientId = 0, bool platform = false) {
        kiv::EventPtr event = kiv::createEvent(id, "", user);
        event->setUserId(user);
        event->setClientId(clientId);
        if (platform) event->getExtendParam()["PLATFORM"] = "1";
        return event;
    }
    kiv::EventPtr newRequest(const std::string& symbol, int32_t side, int32_t effect, double qty, double price,
                             const std::string& user = "u1", int32_t type = algo::OT_LIMIT,
                             const std::string& strategyId = "S1") {
        algo::OrderNewReq req;
        req.symbol = symbol;
        req.side = side;
        req.positionSide = algo::PS_SHORT;  // never read
        req.positionEffect = effect;
        req.orderType = type;
        req.qty = qty;
        req.price = price;
        req.strategyId = strategyId;
        req.route = "ignored";
        kiv::EventPtr event = request(algo::EN_ORDER_NEW_REQ, user);
        event->setObject(req);
        return event;
    }
    kiv::EventPtr amendRequest(const std::string& id, double price, double qty, const std::string& user = "u1",
                               uint32_t clientId = 0, bool platform = false) {
        algo::OrderAmendReq req;
        req.orderId = id;
        req.price = price;
        req.qty = qty;
        kiv::EventPtr event = request(algo::EN_ORDER_AMEND_REQ, user, clientId, platform);
        event->setObject(req);
        return event;
    }
    kiv::EventPtr cancelRequest(const std::string& id, const std::string& user = "u1", uint32_t clientId = 0,
                                bool platform = false) {
        algo::OrderCancelReq req;
        req.orderId = id;
        kiv::EventPtr event = request(algo::EN_ORDER_CANCEL_REQ, user, clientId, platform);
        event->setObject(req);
        return event;
    }
    // The order a 171 made: the last 174's.
    algo::Order lastNewAnswer() {
        // Falls back to a default order when nothing was answered, because back() on an empty
        // vector is undefined; a test then sees an empty id.
        auto answers = recorder->of(algo::EN_ORDER_NEW_RSP);
        return answers.empty() ? algo::Order() : answers.back()->getObject<algo::OrderNewRsp>().order;
    }
    // The updates published to local subscribers.
    std::vector<algo::OrderUpdate> updates() {
        std::vector<algo::OrderUpdate> out;
        for (const auto& e : recorder->of(algo::EN_ORDER_UPDATE)) out.push_back(e->getObject<algo::OrderUpdate>());
        return out;
    }

    // Suite and test name make the resource name unique, so tests in one process do not share a
    // registry entry. It is declared ahead of the hub, store, checks and router because their
    // initialisers read it.
    const std::string resName =
        "res-flow-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "-" +
        testing::UnitTest::GetInstance()->current_test_info()->name();
    algo::GlobalConfigGuard settings;
    RecordingHub hub{resName};
    algo::ResContainer* record = nullptr;
    std::map<std::string, algo::OverallPosition> positions;
    std::vector<std::string> refreshed;
    std::set<std::string> users;
    // The strategies the resource keeps, by id: their users.
    std::map<std::string, std::string> strategyUsers{{"S1", "u1"}, {"S-of-u2", "u2"}};
    // Answers copy orders under the router's mutex, as the resource's record wires it.
    algo::OrderManager store{resName, algo::OrderManager::Wiring{accounts(), [this] { return &router; }}};
    algo::OrderValidator checks{resName, services()};
    // Declared after the hub, the store and the checks, so it is destroyed before them while the
    // pointers its services hand out still lead to live objects.
    algo::DownStreamManager router{resName, services()};
    RecordingAdaptor* adaptor = nullptr;
    CountingCommission* commission = nullptr;
    kiv::RZ_AutoPtr<EventRecorder> recorder{new EventRecorder};
};

}  // namespace order_test
