// The serving side of the session server behind the loopback event servant: caller identity,
// attachments and the end of a session (also when the peer's close comes with its last event).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "framework/event/remote_async_event_builder.h"
#include "support/rpc/rpc_test_client.h"
#include "tests/framework/remote_client/remote_client_test_util.h"
#include "tests/framework/remote_event/remote_event_test_util.h"

namespace {

using namespace remote_client_test;

class ServingSideThreadTest : public ClientFixture {};

TEST_F(ServingSideThreadTest, OnlyTheConnectionsOwnUserAttaches) {
    auto client = connect();
    remote_event_test::LogCapture log;
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr listener(keeping);
    client->subscribe(listener, kiv::EN_ATTACH_RSP, "", 0, "");
    client->attach("mallory");
    client->attach("alice");
    ASSERT_TRUE(keeping->waitCount(2));
    const auto answers = keeping->events();
    EXPECT_EQ(answers[0]->getObject<kiv::EVAttach>().attachUserId, "mallory");
    EXPECT_FALSE(answers[0]->getObject<kiv::EVAttach>().attach);
    EXPECT_TRUE(answers[1]->getObject<kiv::EVAttach>().attach);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "attach refused!"));
    const int32_t uid = servant->sessionUids().at(0);
    EXPECT_EQ(servant->server().getAttachedUsers(uid), (std::set<std::string>{"alice"}));

    // Events naming a user reach only the sessions that user is attached to.
    client->subscribe(listener, kPushId, "", 0, "");
    ASSERT_TRUE(keeping->waitCount(2));
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kiv::EN_SUBSCRIBE) == 2; }));
    kiv::EventPtr forMallory = pushEvent(1);
    forMallory->setUserId("mallory");
    servant->server().sendRemoteEvent(forMallory);
    kiv::EventPtr forAlice = pushEvent(2);
    forAlice->setUserId("alice");
    servant->server().sendRemoteEvent(forAlice);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& event : keeping->events()) {
            if (event->getEName() == kPushId) return true;
        }
        return false;
    }));
    size_t pushes = 0;
    for (const auto& event : keeping->events()) {
        if (event->getEName() != kPushId) continue;
        ++pushes;
        EXPECT_EQ(event->getObject<kiv::EVSystemStat>().value, 2);
    }
    EXPECT_EQ(pushes, 1u);
}

// A session floods the servant with subscriptions: each batch that would take the session past
// its cap is refused whole (ENO_STRATEGY_FOCUS_EXCEED_LIMIT, no entries listed) and the
// session's keys stay within the cap.
TEST_F(ServingSideThreadTest, ASubscriptionFloodStopsAtTheSessionsCap) {
    auto client = connect();
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr answers(keeping);
    client->subscribe(answers, kiv::EN_SUBSCRIBE_BAT_RSP, "", 0, "");  // the session's first key
    kiv::IEventListenerPtr quotes(new KeepingListener("quotes"));
    constexpr int32_t kQuoteId = 160;  // the event catalogue's EN_QUOTE
    constexpr size_t kBatches = 20;
    constexpr size_t kPerBatch = 25000;
    for (size_t batch = 0; batch < kBatches; ++batch) {
        kiv::EVSubscribeBatReq request;
        request.subs.resize(kPerBatch);
        for (size_t i = 0; i < kPerBatch; ++i) {
            request.subs[i].subscribeName = kQuoteId;
            request.subs[i].subscribeTag = std::to_string(batch * kPerBatch + i) + ".SH";
        }
        client->subscribeBat(quotes, request, "");
    }
    ASSERT_TRUE(keeping->waitCount(kBatches, 120000)) << keeping->count();
    size_t taken = 0;
    for (const kiv::EventPtr& answer : keeping->events()) {
        const int32_t ret = answer->getObject<kiv::EVRsp>().ret;
        const size_t listed = answer->getObject<kiv::EVSubscribeBatRsp>().subs.size();
        if (ret == 0) {
            ++taken;
            EXPECT_EQ(listed, kPerBatch);
        } else {
            EXPECT_EQ(ret, 336);
            EXPECT_EQ(listed, 0u);
        }
    }
    // 1 + 3 batches fit the default cap of 100,000; the fourth and every later one would not.
    EXPECT_EQ(taken, 3u);
    const int32_t uid = servant->sessionUids().at(0);
    EXPECT_EQ(servant->server().getSubscribeKeys(uid).size(), 3 * kPerBatch + 1);
    EXPECT_TRUE(servant->server().hasListeners(kQuoteId, "0.SH", true));
    EXPECT_FALSE(servant->server().hasListeners(kQuoteId, std::to_string(3 * kPerBatch) + ".SH", true));
}

TEST_F(ServingSideThreadTest, AttachingTwiceSendsTwiceAndRemembersOnce) {
    kiv::RemoteEventClientConfig config;
    config.reconnectSeconds = 1;
    auto client = connect(config);
    client->attach("alice");
    client->attach("alice");
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kiv::EN_ATTACH) == 2; }));
    EXPECT_EQ(client->attachedUsers(), (std::set<std::string>{"alice"}));
    const size_t before = servant->received().size();
    servant->closeConnections();
    ASSERT_TRUE(servant->waitReceived([&](const auto& r) {
        return countReceived({r.begin() + before, r.end()}, kiv::EN_ATTACH) == 1;
    }));
}

// A subscription the servant refuses (past the session's cap, a tag too long) is logged as a
// refusal, not as "subsucc !", and its code reaches the caller.
TEST_F(ServingSideThreadTest, ARefusedSubscriptionIsReportedAsOne) {
    servant->server().setMaxSubscriptions(1);
    auto client = connect();
    remote_event_test::LogCapture log;
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::pair<int32_t, size_t>> refusals;  // code, entries named
    client->onSubscriptionRefused([&](int32_t code, const std::vector<kiv::EVSubscribe>& entries) {
        std::lock_guard<std::mutex> guard(mutex);
        refusals.emplace_back(code, entries.size());
        told.notify_all();
    });
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr listener(keeping);
    client->subscribe(listener, kPushId, "taken", 0, "");
    client->subscribe(listener, kPushId, "past-the-cap", 0, "");
    client->subscribe(listener, kQueryReqId, std::string(kiv::RemoteSessionServer::kMaxTagBytes + 1, 't'), 0, "");
    {
        std::unique_lock<std::mutex> guard(mutex);
        ASSERT_TRUE(told.wait_for(guard, std::chrono::seconds(20), [&] { return refusals.size() == 2; }));
    }
    const int32_t exceeded = Tavrin::ENO_STRATEGY_FOCUS_EXCEED_LIMIT;
    EXPECT_EQ(refusals, (std::vector<std::pair<int32_t, size_t>>{{exceeded, 1}, {exceeded, 1}}));
    EXPECT_EQ(client->refusedSubscriptionCount(), 2);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "subscription refused! ret:" + std::to_string(exceeded)));
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "past-the-cap"));
}

// Eight sessions of one user share the user's cap: together they keep what it allows and every
// subscription past it is refused, whichever session asks; tags of 64 KiB are refused whole.
TEST_F(ServingSideThreadTest, OneUsersEightSessionsShareOneBound) {
    constexpr size_t kSessions = 8;
    constexpr size_t kTagsEach = 5;
    constexpr size_t kUserCap = 20;
    servant->server().setMaxUserSubscriptions(kUserCap);
    std::atomic<size_t> refused{0};
    std::vector<kiv::RemoteEventClientPtr> clients;
    kiv::IEventListenerPtr listener(new KeepingListener);
    for (size_t i = 0; i < kSessions; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(servant->waitSessions(i + 1));
        clients.back()->onSubscriptionRefused([&](int32_t, const std::vector<kiv::EVSubscribe>&) { ++refused; });
    }
    for (size_t i = 0; i < kSessions; ++i) {
        for (size_t t = 0; t < kTagsEach; ++t) {
            clients[i]->subscribe(listener, kPushId, "s" + std::to_string(i) + "-" + std::to_string(t), 0, "");
        }
        clients[i]->subscribe(listener, kQueryReqId, std::string(64 * 1024, 't'), 0, "");
    }
    const size_t asked = kSessions * (kTagsEach + 1);
    auto held = [&] {
        size_t n = 0;
        for (int32_t uid : servant->sessionUids()) n += servant->server().getSubscribeKeys(uid).size();
        return n;
    };
    // The taken ones are filed on the servant's thread, maybe after the last refusal went out.
    ASSERT_TRUE(waitFor([&] { return refused.load() == asked - kUserCap && held() == kUserCap; }))
        << refused.load() << " refused, " << held() << " held";
    EXPECT_FALSE(servant->server().hasListeners(kQueryReqId, std::string(64 * 1024, 't'), true));
}

TEST_F(ServingSideThreadTest, IncomingEventsCarryTheSessionsIdentity) {
    auto client = connect();
    kiv::EventPtr forged = pushEvent(5);
    forged->setUserId("root");
    forged->getExtendParam()["PLATFORM"] = "1";
    client->sendRemoteEvent(forged);
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kPushId) == 1; }));
    for (const auto& item : servant->received()) {
        if (item.event->getEName() != kPushId) continue;
        EXPECT_EQ(item.event->getUserId(), "alice");
        EXPECT_EQ(item.event->getClientId(), static_cast<uint32_t>(item.uid));
        EXPECT_EQ(item.event->getExtendParam().count("PLATFORM"), 0u);
    }
}

TEST_F(ServingSideThreadTest, IncomingEventsReachListenersRegisteredByTagAndKeepTheirStamp) {
    auto keeper = kiv::RZ_AutoPtr<KeepingListener>(new KeepingListener());
    servant->server().subscribe(keeper, kPushId, "S1", 0, "");
    auto client = connect();
    client->sendRemoteEvent(pushEvent(3, "S1"));
    ASSERT_TRUE(keeper->waitCount(1));
    const kiv::EventPtr got = keeper->events()[0];
    EXPECT_EQ(got->getUserId(), "alice");
    EXPECT_TRUE(got->hasClientId());
    servant->server().unsubscribe(keeper, kPushId, "S1", 0, "");
}

// Two users' sessions: each connection authenticates as the next user of the list.
class TwoUsersServingThreadTest : public ClientFixture {
  protected:
    kiv::test::EventTestServant::Options servantOptions() override {
        auto options = ClientFixture::servantOptions();
        options.authenticate = [this](const kiv::RZ_EpollServer::RecvContext&) {
            std::lock_guard<std::mutex> guard(usersMutex);
            return users.at(std::min(nextUser++, users.size() - 1));
        };
        options.isPlatformService = [](const std::string& user) { return user.rfind("svc-", 0) == 0; };
        return options;
    }
    // A connected client whose session the servant has established (its first heartbeat taken
    // in), so the sessions take the users in order.
    kiv::RemoteEventClientPtr connectAs(size_t sessions) {
        auto client = connect();
        EXPECT_TRUE(servant->waitSessions(sessions));
        return client;
    }

    std::mutex usersMutex;
    std::vector<std::string> users{"alice", "mallory"};
    size_t nextUser = 0;
};

// A peer names another session's client id, another user and the platform: the event arrives
// with its own session's uid and user and without the platform mark, for the servant's
// bookkeeping and for the listeners the engine registers by tag alike.
TEST_F(TwoUsersServingThreadTest, APeerForgesNeitherClientUserNorPlatform) {
    auto keeper = kiv::RZ_AutoPtr<KeepingListener>(new KeepingListener());
    servant->server().subscribe(keeper, kPushId, "S1", 0, "");
    auto alice = connectAs(1);
    const int32_t aliceUid = servant->sessionUids().at(0);
    auto mallory = connectAs(2);
    int32_t malloryUid = 0;
    for (int32_t uid : servant->sessionUids()) {
        if (uid != aliceUid) malloryUid = uid;
    }
    ASSERT_NE(malloryUid, 0);

    struct Forgery {
        const char* what;
        bool clientId, user, platform;
    };
    const Forgery forgeries[] = {
        {"nothing", false, false, false}, {"client id", true, false, false}, {"user", false, true, false},
        {"platform", false, false, true}, {"all three", true, true, true},
    };
    int64_t value = 0;
    for (const Forgery& forgery : forgeries) {
        kiv::EventPtr event = pushEvent(++value, "S1");
        if (forgery.clientId) event->setClientId(static_cast<uint32_t>(aliceUid));
        if (forgery.user) event->setUserId("alice");
        if (forgery.platform) event->getExtendParam()[kiv::kPlatformParam] = "1";
        mallory->sendRemoteEvent(event);
    }
    alice->sendRemoteEvent(pushEvent(++value, "S1"));
    ASSERT_TRUE(keeper->waitCount(std::size(forgeries) + 1));
    const auto got = keeper->events();
    for (const kiv::EventPtr& event : got) {
        const int64_t sent = event->getObject<kiv::EVSystemStat>().value;
        SCOPED_TRACE(sent <= static_cast<int64_t>(std::size(forgeries)) ? forgeries[sent - 1].what : "alice's own");
        const bool fromAlice = sent == value;
        EXPECT_EQ(event->getClientId(), static_cast<uint32_t>(fromAlice ? aliceUid : malloryUid));
        EXPECT_EQ(event->getUserId(), fromAlice ? "alice" : "mallory");
        EXPECT_EQ(event->getExtendParam().count(kiv::kPlatformParam), 0u);
    }
    servant->server().unsubscribe(keeper, kPushId, "S1", 0, "");
}

class PlatformServingThreadTest : public ClientFixture {
  protected:
    kiv::test::EventTestServant::Options servantOptions() override {
        auto options = ClientFixture::servantOptions();
        options.defaultUser = "svc-strategy";
        options.isPlatformService = [](const std::string& user) { return user.rfind("svc-", 0) == 0; };
        return options;
    }
};

TEST_F(PlatformServingThreadTest, PlatformSessionsAreMarked) {
    auto client = connect();
    client->sendRemoteEvent(pushEvent(1));
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kPushId) == 1; }));
    for (const auto& item : servant->received()) {
        if (item.event->getEName() == kPushId) {
            EXPECT_EQ(item.event->getExtendParam().at("PLATFORM"), "1");
        }
    }
}

TEST_F(ServingSideThreadTest, EndedSessionIsAnnouncedAndForgotten) {
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr listener(keeping);
    servant->server().subscribe(listener, kiv::EN_CLIENT_CLOSE, "", 0, "");
    auto client = connect();
    client->attach("alice");
    ASSERT_TRUE(servant->waitSessions(1));
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kiv::EN_ATTACH) == 1; }));
    const int32_t uid = servant->sessionUids().at(0);
    servant->closeConnections();
    ASSERT_TRUE(keeping->waitCount(1));
    EXPECT_EQ(keeping->events()[0]->getClientId(), static_cast<uint32_t>(uid));
    EXPECT_FALSE(servant->server().hasSession(uid));
    EXPECT_FALSE(servant->server().isUserAttached(uid, "alice"));
    servant->server().unsubscribe(listener, kiv::EN_CLIENT_CLOSE, "", 0, "");
}

// Each client's one event and its close arrive together: the session still ends at once,
// well before the idle expiry (60 s), and every end is announced once.
TEST_F(ServingSideThreadTest, ClientsClosingRightAfterOneEventEachEndTheirSessionsAtOnce) {
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr listener(keeping);
    servant->server().subscribe(listener, kiv::EN_CLIENT_CLOSE, "", 0, "");
    const std::string frame =
        kiv::RemoteAsyncEventBuilder::makeRemoteEventBuffer(kiv::createEvent(kiv::EN_HEART_BEAT, "", ""));
    constexpr size_t kClients = 200;
    servant->server().setMaxUserSessions(kClients);  // all of them are the one default user's
    for (size_t i = 0; i < kClients; ++i) {
        kiv::test::RpcTestClient client(servant->port());
        client.sendBytes(frame);
        client.close();
    }
    ASSERT_TRUE(keeping->waitCount(kClients, 10000)) << keeping->count();
    std::set<uint32_t> ended;
    for (const auto& event : keeping->events()) ended.insert(event->getClientId());
    EXPECT_EQ(ended.size(), kClients);
    EXPECT_TRUE(servant->sessionUids().empty());  // each went before its end was announced
    servant->server().unsubscribe(listener, kiv::EN_CLIENT_CLOSE, "", 0, "");
}

}  // namespace
