// The strategy manager's requests over real sessions: the resource hub is the loopback event
// servant's server, two users and a platform service are remote event clients on 127.0.0.1,
// and the requests run on the "et_strategy" channel thread (run mode 2).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "loopback_sessions.h"

namespace {

using loopback::waitFor;
using strategy_test::RecordingExecutionManager;
using Answers = loopback::Inbox;

// Every client subscribes to all of these answers, so an answer sent to the wrong session lands in
// that session's inbox and can be noticed.
const std::vector<int32_t> kAnswerIds = {algo::EN_STRATEGY_GET_BY_ST_ID_RSP, algo::EN_STRATEGY_INSTANCE_CREATE_RSP,
                                         algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP};

// Sets up one manager behind the hub, then lets each test connect clients with connect() and post
// requests with send(). Answers arrive on other threads, so tests wait on an inbox count before
// they read codes.
class StrategyManagerLoopbackTest : public loopback::HubFixture {
  protected:
    StrategyManagerLoopbackTest() : HubFixture("manager-loopback") {}

    void SetUp() override {
        HubFixture::SetUp();
        // Only u1 and u2 become account users here; the name svc, used later for the platform
        // service, is not added.
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        res.accounts->addUser("u2", strategy_books::kAllMarkets);
        algo::setExecutionManagerMaker([](algo::DownStreamManager*) { return new RecordingExecutionManager(); });
        delete res.record->strategyManager;
        manager = new algo::StrategyManager(res.name);
        STRATEGY_BOOKS_KEEP(manager);
        res.record->strategyManager = manager;
        ASSERT_TRUE(manager->init());
        // S1 belongs to u1 and is put into the tables without building a strategy, which is enough
        // for requests that look it up by id.
        algo::StrategyInfo kept = strategy_books::internalInfo("u1", {"600000.CS"});
        kept.staticConf.id = "S1";
        manager->addStrategyInfo("u1", kept);
    }
    void releaseEngine() override { algo::setExecutionManagerMaker(nullptr); }

    // Hides the base connect() and adds the answer subscriptions. It returns only after the hub
    // has them, since an answer sent earlier would be missed. The count is a running total over
    // all clients: 3 after the first, 6 after the second, 9 after the third.
    kiv::RemoteEventClient* connect(const std::string& user, Answers* answers) {
        kiv::RemoteEventClient* client = HubFixture::connect(user);
        for (int32_t id : kAnswerIds) client->subscribe(kiv::IEventListenerPtr(answers), id, "", 0, "");
        subscriptions += kAnswerIds.size();
        waitSubscriptions(subscriptions);
        return client;
    }
    template <typename Payload>
    void send(kiv::RemoteEventClient* client, int32_t id, const Payload& payload) {
        // The user is left empty, so the manager can learn who is asking only from the session
        // that carried the event.
        kiv::EventPtr event = kiv::createReqEvent(id, "", "", "");
        event->setObject(payload);
        client->sendRemoteEvent(event);
    }

    algo::StrategyManager* manager = nullptr;
    size_t subscriptions = 0;
};

TEST_F(StrategyManagerLoopbackTest, EachSessionGetsOneAnswerAndOnlyWhatItsUserMay) {
    kiv::RZ_AutoPtr<Answers> owner(new Answers), other(new Answers), platform(new Answers);
    kiv::RemoteEventClient* u1 = connect("u1", owner.get());
    kiv::RemoteEventClient* u2 = connect("u2", other.get());
    kiv::RemoteEventClient* svc = connect("svc", platform.get());

    algo::StrategyId s1;
    s1.id = "S1";
    // Five requests are sent but four answers are due: one for u1, two refusals for u2 and one for
    // svc. That sum is what the first wait counts.
    send(u1, algo::EN_STRATEGY_GET_BY_ST_ID_REQ, s1);
    send(u2, algo::EN_STRATEGY_GET_BY_ST_ID_REQ, s1);
    algo::StrategyInstanceCreateReq forOwner;
    forOwner.strategyInfo = strategy_books::internalInfo("u1", {"600000.CS"});
    send(u2, algo::EN_STRATEGY_INSTANCE_CREATE_REQ, forOwner);
    send(u2, algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, s1);
    send(svc, algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, s1);

    // u2's EN_STRATEGY_DAILY_SETTLEMENT_REQ is the platform's to send: the intake drops it.
    ASSERT_TRUE(waitFor([&] { return owner->count() + other->count() + platform->count() >= 4; }));
    // Late or stray answers would show up within the next round trip: one more request each.
    send(u1, algo::EN_STRATEGY_GET_BY_ST_ID_REQ, s1);
    // The inbox still holds the first answer, so the second request is complete when two codes are
    // there.
    ASSERT_TRUE(waitFor([&] { return owner->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP).size() >= 2; }));

    const int32_t refused = Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    // Comparing whole vectors checks the number of answers as well as their codes, so a duplicate
    // would fail here.
    EXPECT_EQ(owner->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP), (std::vector<int32_t>{0, 0}));
    EXPECT_TRUE(owner->codes(algo::EN_STRATEGY_INSTANCE_CREATE_RSP).empty());
    EXPECT_TRUE(owner->codes(algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP).empty());
    EXPECT_EQ(other->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP), std::vector<int32_t>{refused});
    EXPECT_EQ(other->codes(algo::EN_STRATEGY_INSTANCE_CREATE_RSP), std::vector<int32_t>{refused});
    EXPECT_TRUE(other->codes(algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP).empty());
    EXPECT_EQ(platform->codes(algo::EN_STRATEGY_DAILY_SETTLEMENT_RSP), std::vector<int32_t>{0});
    EXPECT_TRUE(platform->codes(algo::EN_STRATEGY_GET_BY_ST_ID_RSP).empty());
}

}  // namespace
