#pragma once
// A position manager over the fixture's calendar on a hub of its own: an account keeper double
// (records by id, owners by record), the order store, a simulated clock and daily bars from a
// table; every event the manager publishes is recorded, the local and the remote deliveries
// apart.
//
//   PositionManagerFixture f;           // in SetUp: f.start(true) for delivery on the publisher's thread
//   f.deliver(f.fill(...));             // a 170 as the router publishes it
//   EXPECT_EQ(f.localIds(), (std::vector<int32_t>{206, 207, 208, 209, 220, 111}));

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/base/engine_env.h"
#include "engine/order/order_keeper.h"
#include "engine/position/position_manager.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_async_event_builder.h"
#include "framework/event/remote_session_server.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/engine/account_table.h"
#include "support/engine/engine_fixture.h"

namespace position_test {

constexpr const char* kSymbol = "600000.CS";
constexpr const char* kAccount = "u1-CS";
constexpr const char* kOther = "u2-CS";
constexpr const char* kTradeAccount = "TC_SIM-BACKTEST";
constexpr int32_t kDay1 = 20210104;  // Monday
constexpr int32_t kDay2 = 20210105;
constexpr int32_t kDay3 = 20210106;

// Accounts by id under the keeper's own mutex, as the real keeper keeps them.
class AccountsDouble : public engine_fixture::UserAccountTable {
  public:
    using engine_fixture::UserAccountTable::UserAccountTable;
    void add(const std::string& userId, const std::string& accountId, double cash) {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        records[accountId] = algo::AccountWrapper::create(userId, accountId, "CS", "CNY", cash, 0);
    }
    algo::Account record(const std::string& accountId) {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        return records.at(accountId)->account;
    }
};

class Recorder : public kiv::IEventListener {
  public:
    explicit Recorder(bool remote) : kiv::IEventListener(remote ? "remote-recorder" : "local-recorder", remote) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    // A session receives the framed event: rebuilt here.
    void onRemoteEvent(const std::string& bytes) override {
        constexpr size_t kLengthPrefix = 4;
        if (bytes.size() <= kLengthPrefix) return;
        kiv::EventPtr event =
            kiv::RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(bytes.data() + kLengthPrefix, bytes.size() - kLengthPrefix);
        if (event) onEvent(event);
    }
    std::vector<kiv::EventPtr> take() {
        std::lock_guard<std::mutex> guard(mutex);
        return std::move(events);
    }
    std::mutex mutex;
    std::vector<kiv::EventPtr> events;
};

// The resource's session server, whose remote recorder stands for a session every user is
// attached to.
class Hub : public kiv::RemoteSessionServer {
  public:
    using kiv::RemoteSessionServer::RemoteSessionServer;
    using kiv::RemoteSessionServer::sendEvent;
    bool matchClientUserId(kiv::IEventListenerPtr, const kiv::EventPtr&, std::string&) override { return true; }
    // The id of every event handed to the hub, local and remote sends apart, whether anyone
    // took it.
    void sendEvent(const kiv::EventPtr& event) override {
        count(localSends, event);
        kiv::RemoteSessionServer::sendEvent(event);
    }
    void sendRemoteEvent(const kiv::EventPtr& event) override {
        count(remoteSends, event);
        kiv::RemoteSessionServer::sendRemoteEvent(event);
    }
    // Set: the remote side answers as a forwarding hub does, true without subscriptions.
    bool mayReachRemote(int32_t eventId, const std::string& tag) override {
        return forwardsRemote || kiv::RemoteSessionServer::mayReachRemote(eventId, tag);
    }
    bool mayReachRemoteUnderAnyTag() override {
        return forwardsRemote || kiv::RemoteSessionServer::mayReachRemoteUnderAnyTag();
    }
    std::atomic<bool> forwardsRemote{false};
    std::mutex sendsMutex;
    std::vector<int32_t> localSends, remoteSends;

  private:
    void count(std::vector<int32_t>& sends, const kiv::EventPtr& event) {
        std::lock_guard<std::mutex> guard(sendsMutex);
        sends.push_back(event->getEName());
    }
};

// Who sends a request: in process (no client id), or a remote session of a user.
struct Caller {
    uint32_t clientId;
    const char* userId;
    bool platform;
};
inline const Caller kInProcess{0, "", false};
inline const Caller kUser1{7, "u1", false};
inline const Caller kUser2{8, "u2", false};
inline const Caller kPlatform{9, "svc", true};

class PositionManagerFixture {
  public:
    static constexpr const char* kRes = "res-position-test";
    // The remote recorder stands for a session of this client.
    static constexpr int32_t kRemoteClient = 5;
    // Ids the recorders listen for: everything the manager publishes.
    static constexpr int32_t kPublished[] = {111, 114, 202, 204, 206, 207, 208, 209, 212, 214,
                                             216, 218, 220, 221, 224};

    // recorders: both recorders listen for every published id of any tag.
    void start(bool singleMode, bool recorders = true) {
        algo::ResManager::getInstance();  // the registry replaces the lookup when it is made: first
        engine_fixture::loadFixture();
        hub.setSingleMode(singleMode);
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        accounts.add("u1", kAccount, 1000000);
        accounts.add("u2", kOther, 1000000);
        algo::PositionKeeperLinks links;
        links.accounts = &accounts;
        links.orders = &orders;
        links.clock = &clock;
        links.wallClockMs = [this] { return wallClock.load(); };
        links.dailyBar = [this](const std::string& symbol, algo::Quote& bar, int32_t date) {
            std::lock_guard<std::mutex> guard(barsMutex);
            const auto found = bars.find({symbol, date});
            if (found == bars.end()) return static_cast<int32_t>(Tavrin::ENO_KBAR_NOT_EXSIT);
            bar = found->second;
            return static_cast<int32_t>(Tavrin::ENO_SUCC);
        };
        manager = std::make_unique<algo::PositionManager>(kRes);
        manager->setLinks(links);
        for (int32_t id : kPublished) {
            if (!recorders) break;
            hub.subscribe(kiv::IEventListenerPtr(local.get()), id, "", 0, "");
            hub.subscribe(kiv::IEventListenerPtr(remote.get()), id, "", kRemoteClient, "");
        }
        ASSERT_TRUE(manager->init());
    }
    void stop() {
        hub.terminate();  // the delivery threads end first: none may still be inside the manager
        manager.reset();
        algo::setSessionServerLookup({});
        algo::setRunModeSource({});
    }

    // ---- inputs ----
    static algo::OrderUpdate fill(const std::string& accountId, int32_t side, int32_t positionSide, int32_t effect,
                                  double qty, double price, int32_t date, int64_t time,
                                  const std::string& tradeAccount = kTradeAccount,
                                  const std::string& symbol = kSymbol) {
        algo::OrderUpdate update;
        update.hasExecution = true;
        for (algo::BaseOrder* b : {&update.execution.baseOrder, &update.order.baseOrder}) {
            b->symbol = symbol;
            b->side = static_cast<algo::OrderSide>(side);
            b->positionSide = static_cast<algo::PositionSide>(positionSide);
            b->positionEffect = static_cast<algo::PositionEffect>(effect);
            b->qty = qty;
            b->price = price;
            b->userId = algo::UserAccountKeeper::getUserIdByAccountId(accountId);
            b->accountId = accountId;
            b->tradeAccount = tradeAccount;
            b->tradeDate = date;
            b->created = time;
        }
        update.execution.baseOrder.id = "E" + std::to_string(time);
        update.order.baseOrder.id = "O" + std::to_string(time);
        return update;
    }
    static algo::Quote quote(const std::string& symbol, int32_t date, double close, int64_t time) {
        algo::Quote q;
        q.symbol = symbol;
        q.tradeDate = date;
        q.close = q.last = q.preClose = close;
        q.timeExch = time;
        return q;
    }
    template <typename Payload>
    static kiv::EventPtr event(int32_t id, const Payload& payload, const Caller& caller = kInProcess,
                               const std::string& tag = "") {
        kiv::EventPtr e = kiv::createEvent(id, tag, caller.userId);
        e->setObject(payload);
        e->setClientId(caller.clientId);
        if (caller.platform) e->getExtendParam()["PLATFORM"] = "1";
        return e;
    }
    // Published as the router (in process) or the serving side (remote, by tag) does.
    void deliver(const kiv::EventPtr& e) {
        if (e->hasClientId()) {
            hub.sendEvent(e, false, true, "");
        } else {
            hub.sendEvent(e);
        }
    }
    void open(const std::string& accountId, double qty, double price, int64_t time, int32_t date = kDay1,
              const std::string& tradeAccount = kTradeAccount) {
        deliver(event(algo::EN_ORDER_UPDATE,
                      fill(accountId, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, qty, price, date, time, tradeAccount)));
    }
    void close(const std::string& accountId, double qty, double price, int64_t time, int32_t date = kDay1) {
        deliver(event(algo::EN_ORDER_UPDATE,
                      fill(accountId, algo::OS_SELL, algo::PS_LONG, algo::PE_CLOSE, qty, price, date, time)));
    }
    void setBar(const std::string& symbol, int32_t date, double close, double settle = 0) {
        algo::Quote bar = quote(symbol, date, close, engine_fixture::at(date, 15));
        bar.settle = settle;
        std::lock_guard<std::mutex> guard(barsMutex);
        bars[{symbol, date}] = bar;
    }

    // ---- outputs ----
    static std::vector<int32_t> idsOf(const std::vector<kiv::EventPtr>& events) {
        std::vector<int32_t> ids;
        for (const auto& e : events) ids.push_back(e->getEName());
        return ids;
    }
    std::vector<int32_t> localIds() { return idsOf(local->take()); }
    algo::OverallPosition overall(const std::string& accountId = kAccount,
                                  const std::string& tradeAccount = kTradeAccount) {
        return manager->getOverallPosition(accountId, kSymbol, tradeAccount);
    }

    Hub hub{kRes};
    AccountsDouble accounts{kRes};
    algo::OrderKeeper orders{kRes};
    algo::Clock clock{algo::Clock::kSimulated, engine_fixture::at(kDay1, 10)};
    std::atomic<int64_t> wallClock{engine_fixture::at(kDay1, 10)};  // the position check's window
    std::mutex barsMutex;
    std::map<std::pair<std::string, int32_t>, algo::Quote> bars;
    kiv::RZ_AutoPtr<Recorder> local{new Recorder(false)};
    kiv::RZ_AutoPtr<Recorder> remote{new Recorder(true)};
    std::unique_ptr<algo::PositionManager> manager;
};

}  // namespace position_test
