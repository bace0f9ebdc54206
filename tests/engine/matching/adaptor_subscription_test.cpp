// init subscribes the adaptor's listener on "et_downstream_sim" to exactly 160, 169,
// 612, 3002 and 159 with an empty tag and 700 with "SETTLE-SIM", in that order, client id 0;
// uninit removes exactly these six. Shown on the session server's own records (the channel's
// listeners, the registration hooks) and by delivery: after init each of the six events reaches
// the adaptor, after uninit none does.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/engine_env.h"
#include "framework/event/event.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "matching_test_util.h"
#include "protocol/event_ids.h"
#include "protocol/settle.h"
#include "protocol/user.h"

namespace {

using namespace matching_test;

constexpr const char* kChannel = "et_downstream_sim";

struct Registration {
    int32_t eventId;
    std::string tag;
    int32_t clientId;
    kiv::IEventListener* listener;  // the real listener behind any channel wrapper
    bool operator==(const Registration&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Registration& r) {
    return out << "(" << r.eventId << ", \"" << r.tag << "\", " << r.clientId << ", " << r.listener << ")";
}

// The engine's session server, recording every registration made and every one removed (the
// hook of a removal runs only when something was removed).
class RecordingServer : public kiv::RemoteSessionServer {
  public:
    explicit RecordingServer(const std::string& name) : kiv::RemoteSessionServer(name) {}
    void onSubscribe(const kiv::IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                     int32_t clientId, const std::string& resName) override {
        record(subscribed, listener, eventId, tag, clientId);
        kiv::RemoteSessionServer::onSubscribe(listener, eventId, tag, clientId, resName);
    }
    void onUnsubscribe(const kiv::IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                       int32_t clientId, const std::string& resName) override {
        record(unsubscribed, listener, eventId, tag, clientId);
        kiv::RemoteSessionServer::onUnsubscribe(listener, eventId, tag, clientId, resName);
    }
    std::vector<Registration> take(std::vector<Registration>& list) {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Registration> out;
        out.swap(list);
        return out;
    }

    std::mutex mutex;
    std::vector<Registration> subscribed;
    std::vector<Registration> unsubscribed;

  private:
    void record(std::vector<Registration>& list, const kiv::IEventListenerPtr& listener, int32_t eventId,
                const std::string& tag, int32_t clientId) {
        std::lock_guard<std::mutex> guard(mutex);
        list.push_back({eventId, tag, clientId, kiv::listenerIdentity(listener)});
    }
};

std::vector<Registration> theSix(kiv::IEventListener* listener) {
    return {{algo::EN_QUOTE, "", 0, listener},
            {algo::EN_QUOTE_EX, "", 0, listener},
            {algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, "", 0, listener},
            {algo::EN_ACCOUNT_ADD_CASH, "", 0, listener},
            {algo::EN_ACCOUNT_RESET_DATA, "", 0, listener},
            {algo::EN_SETTLE_MODULE_REQ, "SETTLE-SIM", 0, listener}};
}

class AdaptorSubscriptionTest : public MatchingTest {
  protected:
    void SetUp() override {
        MatchingTest::SetUp();
        algo::ResManager::getInstance();  // its lookup first; the test's replaces it
    }
    void TearDown() override { algo::setSessionServerLookup({}); }
    void serveOn(kiv::EventSubscription& server) {
        algo::setSessionServerLookup([&server](const std::string&) -> kiv::EventSubscription* { return &server; });
    }
};

TEST_F(AdaptorSubscriptionTest, InitSubscribesExactlyTheSixOnTheChannelAndUninitRemovesThem) {
    for (const std::string& cls : kClasses) {
        SCOPED_TRACE(cls);
        RecordingServer server("res-subscription-" + cls);
        serveOn(server);
        auto adaptor = make(cls);
        ASSERT_TRUE(adaptor->init({}, kRes));
        ASSERT_TRUE(adaptor->listener);
        kiv::IEventListener* const listener = adaptor->listener.get();

        EXPECT_EQ(server.take(server.subscribed), theSix(listener));
        const kiv::ListenerSet onChannel = server.getThreadListeners(kChannel);
        ASSERT_EQ(onChannel.size(), 1u);
        EXPECT_EQ(kiv::listenerIdentity(*onChannel.begin()), listener);

        adaptor->uninit();
        EXPECT_EQ(server.take(server.unsubscribed), theSix(listener));
        EXPECT_TRUE(server.take(server.subscribed).empty());
        EXPECT_TRUE(server.getThreadListeners(kChannel).empty());
        // Nothing is left to remove: a second removal of each of the six removes nothing.
        for (const Registration& r : theSix(listener)) {
            server.unsubscribe(kiv::IEventListenerPtr(listener), r.eventId, r.tag, r.clientId, kRes);
        }
        EXPECT_TRUE(server.take(server.unsubscribed).empty());
        adaptor.reset();
        server.terminate();
    }
}

// Single mode: each published event reaches the listener on the publishing thread, so its effect
// on the adaptor shows at once.
class Deliveries {
  public:
    Deliveries(kiv::EventSubscription& server, algo::BackTestMatchingAdaptor& adaptor)
        : server_(server), adaptor_(adaptor) {}

    // Which of the six events changed the adaptor when published, in the order init subscribes them;
    // and whether a 700 without the tag did.
    std::vector<std::pair<int32_t, bool>> publishAll() {
        std::vector<std::pair<int32_t, bool>> out;
        out.emplace_back(algo::EN_QUOTE, quoteArrives(algo::EN_QUOTE, "600000.CS"));
        out.emplace_back(algo::EN_QUOTE_EX, quoteArrives(algo::EN_QUOTE_EX, "000001.CS"));
        out.emplace_back(algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, settles(algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, ""));
        out.emplace_back(algo::EN_ACCOUNT_ADD_CASH, deposits());
        out.emplace_back(algo::EN_ACCOUNT_RESET_DATA, resets());
        out.emplace_back(algo::EN_SETTLE_MODULE_REQ, settles(algo::EN_SETTLE_MODULE_REQ, "SETTLE-SIM"));
        out.emplace_back(-algo::EN_SETTLE_MODULE_REQ, settles(algo::EN_SETTLE_MODULE_REQ, ""));
        return out;
    }

  private:
    bool quoteArrives(int32_t id, const std::string& symbol) {
        adaptor_.lastQuotes.erase(symbol);
        kiv::EventPtr event = kiv::createEvent(id, "", "");
        event->setObject(bar(symbol, 10, 10, 1000));
        server_.sendEvent(event);
        return adaptor_.lastQuotes.count(symbol) != 0;
    }
    bool settles(int32_t id, const std::string& tag) {
        adaptor_.setLastQuoteForTest(bar("600000.CS", 10, 10, 1000), 1000);
        kiv::EventPtr event = kiv::createEvent(id, tag, "");
        if (id == algo::EN_SETTLE_MODULE_REQ) event->setObject(algo::SettleModule{});
        server_.sendEvent(event);
        return adaptor_.lastQuotes.empty();
    }
    bool deposits() {
        adaptor_.accountCashMap[kAccount] = 100;
        algo::AccountCash cash;
        cash.accountId = kAccount;
        cash.cash = 50;
        kiv::EventPtr event = kiv::createEvent(algo::EN_ACCOUNT_ADD_CASH, "", "");
        event->setObject(cash);
        server_.sendEvent(event);
        return adaptor_.accountCashMap[kAccount] != 100;
    }
    bool resets() {
        adaptor_.accountCashMap[kAccount] = 100;
        algo::AccountReset reset;
        reset.accountId = kAccount;
        kiv::EventPtr event = kiv::createEvent(algo::EN_ACCOUNT_RESET_DATA, "", "");
        event->setObject(reset);
        server_.sendEvent(event);
        return adaptor_.accountCashMap.count(kAccount) == 0;
    }

    kiv::EventSubscription& server_;
    algo::BackTestMatchingAdaptor& adaptor_;
};

TEST_F(AdaptorSubscriptionTest, EachOfTheSixReachesTheAdaptorAfterInitAndNoneAfterUninit) {
    const std::vector<std::pair<int32_t, bool>> subscribed = {
        {algo::EN_QUOTE, true},       {algo::EN_QUOTE_EX, true},           {algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, true},
        {algo::EN_ACCOUNT_ADD_CASH, true}, {algo::EN_ACCOUNT_RESET_DATA, true}, {algo::EN_SETTLE_MODULE_REQ, true},
        {-algo::EN_SETTLE_MODULE_REQ, false}};  // 700 without "SETTLE-SIM" is not subscribed
    std::vector<std::pair<int32_t, bool>> none = subscribed;
    for (auto& entry : none) entry.second = false;
    for (const std::string& cls : kClasses) {
        SCOPED_TRACE(cls);
        RecordingServer server("res-delivery-" + cls);
        server.setSingleMode(true);
        serveOn(server);
        auto adaptor = make(cls);
        Deliveries deliveries(server, *adaptor);
        EXPECT_EQ(deliveries.publishAll(), none);  // before init
        ASSERT_TRUE(adaptor->init({}, kRes));
        EXPECT_EQ(deliveries.publishAll(), subscribed);
        adaptor->uninit();
        EXPECT_EQ(deliveries.publishAll(), none);
        adaptor.reset();
        server.terminate();
    }
}

}  // namespace
