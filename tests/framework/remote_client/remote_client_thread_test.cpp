// The remote event client against the loopback event servant.

#include <gtest/gtest.h>

#include <tuple>

#include "framework/remote_client/remote_client_test_util.h"
#include "framework/remote_event/remote_event_test_util.h"

namespace {

using namespace remote_client_test;
using Record = std::tuple<int32_t, std::string, std::string>;

class RemoteClientThreadTest : public ClientFixture {};

TEST_F(RemoteClientThreadTest, ServantTextForms) {
    remote_event_test::LogCapture log;
    auto one = kiv::RemoteEventClient::create(servantText(), nullptr, false, {});
    ASSERT_TRUE(one != nullptr);
    EXPECT_TRUE(one->isSingleEndpoint());
    EXPECT_EQ(one->proxyCount(), 1u);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::EventAny, "|single mode=1"));

    auto two = kiv::RemoteEventClient::create(servantText() + ":" + servant->endpoint(), nullptr,
                                              false, {});
    ASSERT_TRUE(two != nullptr);
    EXPECT_FALSE(two->isSingleEndpoint());
    EXPECT_EQ(two->proxyCount(), 2u);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::EventAny, "|single mode=0"));

    EXPECT_EQ(kiv::RemoteEventClient::create("NoAt", nullptr, false, {}), nullptr);
    EXPECT_EQ(kiv::RemoteEventClient::create("A@B@C", nullptr, false, {}), nullptr);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::EventError, "unvalid servant!servantObj=A@B@C"));
    EXPECT_EQ(kiv::RemoteEventClient::create("A@:::", nullptr, false, {}), nullptr);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::EventError, "empty eps!servantObj=A@:::"));
    EXPECT_THROW(kiv::RemoteEventClient::create("A@tcp -p 1", nullptr, false, {}), std::exception);
}

TEST_F(RemoteClientThreadTest, SubscriptionRecordsMirrorTheHub) {
    auto client = connect();
    kiv::IEventListenerPtr listener(new KeepingListener);
    client->subscribe(listener, kiv::EN_HEART_BEAT, "", 0, "");
    client->subscribe(listener, kiv::EN_RECONNECT, "", 0, "");
    EXPECT_TRUE(client->subscriptionRecords().empty());

    client->subscribe(listener, 100, "T", 0, "");
    client->subscribe(listener, 100, "ab", 0, "c");
    client->subscribe(listener, 100, "a", 0, "bc");
    EXPECT_EQ(client->subscriptionRecords(),
              (std::vector<Record>{{100, "T", ""}, {100, "a", "bc"}, {100, "ab", "c"}}));
    client->unsubscribe(listener, 100, "a", 0, "bc");
    EXPECT_EQ(client->subscriptionRecords(), (std::vector<Record>{{100, "T", ""}, {100, "ab", "c"}}));

    ASSERT_TRUE(servant->waitReceived([](const auto& received) {
        return subscriptionsReceived(received).size() == 4;
    }));
    const auto sent = subscriptionsReceived(servant->received());
    EXPECT_EQ(sent[3].subscribeName, 100);
    EXPECT_EQ(sent[3].subscribeTag, "a");
    EXPECT_FALSE(sent[3].subscribe);
    // The servant still has (ab, c).
    EXPECT_EQ(servant->server().getSubscribeKeys(servant->sessionUids().at(0)).size(), 2u);
}

TEST_F(RemoteClientThreadTest, RequestIdsSkipZero) {
    auto client = kiv::RemoteEventClient::create(servantText(), nullptr, false, {});
    client->setRequestIdCounter(-2);
    EXPECT_EQ(client->nextRequestId(), -1);
    EXPECT_EQ(client->nextRequestId(), 1);
}

TEST_F(RemoteClientThreadTest, PushesReachLocalSubscribersInOrder) {
    auto client = connect();
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr listener(keeping);
    client->subscribe(listener, kPushId, "", 0, "");
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kiv::EN_SUBSCRIBE) == 1; }));
    ASSERT_TRUE(waitFor([&] { return client->receivedCount() >= 1; })) << client->receivedCount();
    for (int i = 0; i < 50; ++i) servant->server().sendRemoteEvent(pushEvent(i));
    ASSERT_TRUE(keeping->waitCount(50)) << client->receivedCount() << " " << keeping->count();
    const auto events = keeping->events();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i]->getObject<kiv::EVSystemStat>().value, i);
}

TEST_F(RemoteClientThreadTest, ResubscribesInRecordOrderAfterAServantRestart) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        kiv::RemoteEventClientConfig config;
        config.batchMode = batch;
        config.reconnectSeconds = 1;
        auto client = connect(config);
        kiv::IEventListenerPtr listener(new KeepingListener);
        client->subscribe(listener, 300, "z", 0, "");
        client->subscribe(listener, 200, "b", 0, "r");
        client->subscribe(listener, 200, "a", 0, "");
        client->attach("alice");
        ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kiv::EN_ATTACH) >= 1; }));

        servant->stop();
        const size_t before = servant->received().size();
        servant->start();
        ASSERT_TRUE(servant->waitReceived([&](const auto& r) {
            std::vector<kiv::test::EventTestServant::Received> after(r.begin() + before, r.end());
            return subscriptionsReceived(after).size() == 3 &&
                   countReceived(after, batch ? kiv::EN_ATTACH_BAT_REQ : kiv::EN_ATTACH) == 1;
        }));
        const auto all = servant->received();
        std::vector<kiv::test::EventTestServant::Received> after(all.begin() + before, all.end());
        const auto subs = subscriptionsReceived(after);
        EXPECT_EQ(subs[0].subscribeName, 200);
        EXPECT_EQ(subs[0].subscribeTag, "a");
        EXPECT_EQ(subs[1].subscribeTag, "b");
        EXPECT_EQ(subs[2].subscribeName, 300);
        EXPECT_EQ(countReceived(after, kiv::EN_SUBSCRIBE_BAT_REQ), batch ? 1u : 0u);
        EXPECT_TRUE(waitFor([&] {
            auto uids = servant->sessionUids();
            return uids.size() == 1 && servant->server().isUserAttached(uids[0], "alice");
        }));
        clients.clear();
        servant->stop();
        servant->start();
    }
}

}  // namespace
