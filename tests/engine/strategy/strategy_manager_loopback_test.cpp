// The strategy manager's requests over real sessions: the resource hub is the loopback event
// servant's server, two users and a platform service are remote event clients on 127.0.0.1,
// and the requests run on the "et_strategy" channel thread (run mode 2).

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eno_codes.h"
#include "framework/event/framework_events.h"
#include "framework/rpc/remote_event_client.h"
#include "strategy_test_util.h"
#include "support/event/event_test_servant.h"

namespace {

using strategy_test::RecordingExecutionManager;

bool eventually(const std::function<bool()>& done, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Answers : public kiv::IEventListener {
  public:
    Answers() : kiv::IEventListener("Answers", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    std::vector<int32_t> codes(int32_t id) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int32_t> out;
        for (const auto& e : events) {
            if (e->getEName() == id) out.push_back(e->getObject<kiv::EVRsp>().ret);
        }
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }

  private:
    std::mutex lock;
    std::vector<kiv::EventPtr> events;
};

const std::vector<int32_t> kAnswerIds = {algo::EN_STRATEGY_GET_BY_ST_ID_RSP, algo::EN_STRATEGY_INSTANCE_CREATE_RSP,
                                         algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP};

class StrategyManagerLoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
        kiv::registerFrameworkEvents();
        algo::GlobalConfig::getInstance()->setRunMode(2);
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        res.accounts->addUser("u2", strategy_books::kAllMarkets);
        kiv::test::EventTestServant::Options options;
        options.authenticate = [this](const kiv::RZ_EpollServer::RecvContext&) {
            std::lock_guard<std::mutex> guard(usersLock);
            return nextUser;
        };
        options.isPlatformService = [](const std::string& user) { return user == "svc"; };
        servant = std::make_unique<kiv::test::EventTestServant>(options);
        servant->start();
        ownHub = res.record->remoteSessionServer;
        res.record->remoteSessionServer = &servant->server();
        algo::setExecutionManagerMaker([](algo::DownStreamManager*) { return new RecordingExecutionManager(); });
        delete res.record->strategyManager;
        manager = new algo::StrategyManager(res.name);
        STRATEGY_BOOKS_KEEP(manager);
        res.record->strategyManager = manager;
        ASSERT_TRUE(manager->init());
        algo::StrategyInfo kept = strategy_books::internalInfo("u1", {"600000.CS"});
        kept.staticConf.id = "S1";
        manager->addStrategyInfo("u1", kept);
    }
    void TearDown() override {
        clients.clear();
        algo::setExecutionManagerMaker(nullptr);
        res.record->remoteSessionServer = ownHub;
        servant->stop();
    }

    kiv::RemoteEventClient* connect(const std::string& user, Answers* answers) {
        {
            std::lock_guard<std::mutex> guard(usersLock);
            nextUser = user;
        }
        const size_t sessions = servant->sessionUids().size() + 1;
        auto ups = std::make_shared<std::atomic<int>>(0);
        kiv::RemoteEventClientPtr made = kiv::RemoteEventClient::create(
            "Test.EventServer.EventObj@" + servant->endpoint(),
            [ups](bool up, const kiv::RZ_Endpoint&) { if (up) ++*ups; }, false, kiv::RemoteEventClientConfig());
        EXPECT_TRUE(made != nullptr);
        clients.push_back(made);
        EXPECT_TRUE(eventually([&] { return ups->load() > 0; }));
        made->attach(user);
        EXPECT_TRUE(servant->waitSessions(sessions));
        for (int32_t id : kAnswerIds) made->subscribe(kiv::IEventListenerPtr(answers), id, "", 0, "");
        EXPECT_TRUE(servant->waitReceived([&](const auto& received) {
            size_t n = 0;
            for (const auto& item : received) n += item.event->getEName() == kiv::EN_SUBSCRIBE ? 1 : 0;
            return n >= subscriptions + kAnswerIds.size();
        }));
        subscriptions += kAnswerIds.size();
        return made.get();
    }
    template <typename Payload>
    void send(kiv::RemoteEventClient* client, int32_t id, const Payload& payload) {
        kiv::EventPtr event = kiv::createReqEvent(id, "", "", "");
        event->setObject(payload);
        client->sendRemoteEvent(event);
    }

    algo::GlobalConfigGuard config;
    strategy_books::Resource res{"manager-loopback"};
    std::unique_ptr<kiv::test::EventTestServant> servant;
    kiv::RemoteSessionServer* ownHub = nullptr;
    algo::StrategyManager* manager = nullptr;
    std::vector<kiv::RemoteEventClientPtr> clients;
    std::mutex usersLock;
    std::string nextUser = "nobody";
    size_t subscriptions = 0;
};

TEST_F(StrategyManagerLoopbackTest, EachSessionGetsOneAnswerAndOnlyWhatItsUserMay) {
    kiv::RZ_AutoPtr<Answers> owner(new Answers), other(new Answers), platform(new Answers);
    kiv::RemoteEventClient* u1 = connect("u1", owner.get());
    kiv::RemoteEventClient* u2 = connect("u2", other.get());
    kiv::RemoteEventClient* svc = connect("svc", platform.get());

    algo::StrategyId s1;
    s1.id = "S1";
    send(u1, algo::EN_STRATEGY_GET_BY_ST_ID_REQ, s1);
    send(u2, algo::EN_STRATEGY_GET_BY_ST_ID_REQ, s1);
    algo::StrategyInstanceCreateReq forOwner;
    forOwner.strategyInfo = strategy_books::internalInfo("u1", {"600000.CS"});
    send(u2, algo::EN_STRATEGY_INSTANCE_CREATE_REQ, forOwner);
    send(u2, algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, s1);
    send(svc, algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, s1);

    ASSERT_TRUE(eventually([&] { return owner->count() + other->count() + platform->count() >= 5; }));
    // Late or stray answers would show up within the next round trip: one more request each.
    send(u1, algo::EN_STRATEGY_GET_BY_ST_ID_REQ, s1);
    ASSERT_TRUE(eventually([&] { return owner->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP).size() >= 2; }));

    const int32_t refused = Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    EXPECT_EQ(owner->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP), (std::vector<int32_t>{0, 0}));
    EXPECT_TRUE(owner->codes(algo::EN_STRATEGY_INSTANCE_CREATE_RSP).empty());
    EXPECT_TRUE(owner->codes(algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP).empty());
    EXPECT_EQ(other->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP), std::vector<int32_t>{refused});
    EXPECT_EQ(other->codes(algo::EN_STRATEGY_INSTANCE_CREATE_RSP), std::vector<int32_t>{refused});
    EXPECT_EQ(other->codes(algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP), std::vector<int32_t>{refused});
    EXPECT_EQ(platform->codes(algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP), std::vector<int32_t>{0});
    EXPECT_TRUE(platform->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP).empty());
}

}  // namespace
