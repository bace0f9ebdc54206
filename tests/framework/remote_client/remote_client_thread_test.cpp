// The remote event client against the loopback event servant.

#include <gtest/gtest.h>

#include <tuple>

#include "tests/framework/remote_client/remote_client_test_util.h"
#include "tests/framework/remote_event/remote_event_test_util.h"

namespace {

using namespace remote_client_test;
using Record = std::tuple<int32_t, std::string, std::string>;

// Covers parsing the servant text, the subscription records, the delivery of pushes and the resend
// after a restart.
class RemoteClientThreadTest : public ClientFixture {};

TEST_F(RemoteClientThreadTest, ServantTextForms) {
    remote_event_test::LogCapture log;
    // A null state callback is accepted, and nothing here waits for a connection: the checks
    // concern only how the text is parsed.
    auto one = kiv::RemoteEventClient::create(servantText(), nullptr, false, {});
    ASSERT_TRUE(one != nullptr);
    EXPECT_TRUE(one->isSingleEndpoint());
    EXPECT_EQ(one->proxyCount(), 1u);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::EventAny, "|single mode=1"));

    // A colon separates endpoints. The same endpoint given twice counts as two, so single mode
    // depends on the number of entries and not on distinct addresses.
    auto two = kiv::RemoteEventClient::create(servantText() + ":" + servant->endpoint(), nullptr,
                                              false, {});
    ASSERT_TRUE(two != nullptr);
    EXPECT_FALSE(two->isSingleEndpoint());
    EXPECT_EQ(two->proxyCount(), 2u);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::EventAny, "|single mode=0"));

    // Text without exactly one @ gives null, and so does a list made up only of separators. An
    // endpoint that is present but cannot be read, like the one without a host at the end, throws
    // instead.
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
    // These two ids stay local: they leave no record and are not sent either, since the servant's
    // list further down starts with the subscriptions to 100.
    client->subscribe(listener, kiv::EN_HEART_BEAT, "", 0, "");
    client->subscribe(listener, kiv::EN_RECONNECT, "", 0, "");
    EXPECT_TRUE(client->subscriptionRecords().empty());

    client->subscribe(listener, 100, "T", 0, "");
    // Tag and last argument join to "abc" both here and in the next call, so a key made by plain
    // concatenation would merge the two. They must remain separate records.
    client->subscribe(listener, 100, "ab", 0, "c");
    client->subscribe(listener, 100, "a", 0, "bc");
    // Records come back sorted, not in call order: "T" precedes "a" because capitals sort before
    // small letters, and "a" precedes "ab".
    EXPECT_EQ(client->subscriptionRecords(),
              (std::vector<Record>{{100, "T", ""}, {100, "a", "bc"}, {100, "ab", "c"}}));
    client->unsubscribe(listener, 100, "a", 0, "bc");
    EXPECT_EQ(client->subscriptionRecords(), (std::vector<Record>{{100, "T", ""}, {100, "ab", "c"}}));

    // Three subscriptions and one unsubscription. The calls return before the servant has taken
    // them, so its list may be read only after this wait; index 3 is then the unsubscription.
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
    // Counting up from -2 gives -1, then 0, which is passed over, so the second id is 1.
    EXPECT_EQ(client->nextRequestId(), -1);
    EXPECT_EQ(client->nextRequestId(), 1);
}

TEST_F(RemoteClientThreadTest, PushesReachLocalSubscribersInOrder) {
    auto client = connect();
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr listener(keeping);
    client->subscribe(listener, kPushId, "", 0, "");
    // The first wait shows that the servant has the subscription, the second that its answer has
    // reached the client. The pushes start only after both.
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kiv::EN_SUBSCRIBE) == 1; }));
    ASSERT_TRUE(waitFor([&] { return client->receivedCount() >= 1; })) << client->receivedCount();
    for (int i = 0; i < 50; ++i) servant->server().sendRemoteEvent(pushEvent(i));
    ASSERT_TRUE(keeping->waitCount(50)) << client->receivedCount() << " " << keeping->count();
    const auto events = keeping->events();
    // The index doubles as the expected value, so this checks order and completeness at once.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i]->getObject<kiv::EVSystemStat>().value, i);
}

TEST_F(RemoteClientThreadTest, TwoClientsOfOneServantKeepTheirOwnPushes) {
    auto first = connect();
    auto second = connect();
    KeepingListener* a = new KeepingListener;
    KeepingListener* b = new KeepingListener;
    kiv::IEventListenerPtr la(a);
    kiv::IEventListenerPtr lb(b);
    first->subscribe(la, kPushId, "", 0, "");
    second->subscribe(lb, kPushId, "", 0, "");
    // Both subscriptions must be answered before the single push, or the slower client would miss
    // it.
    ASSERT_TRUE(waitFor([&] { return first->receivedCount() >= 1 && second->receivedCount() >= 1; }));
    // Two clients with the same servant text do not share a connection; each has its own session.
    EXPECT_EQ(servant->sessionUids().size(), 2u);
    servant->server().sendRemoteEvent(pushEvent(1));
    EXPECT_TRUE(a->waitCount(1));
    EXPECT_TRUE(b->waitCount(1));
}

TEST_F(RemoteClientThreadTest, ResubscribesInRecordOrderAfterAServantRestart) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        kiv::RemoteEventClientConfig config;
        config.batchMode = batch;
        config.reconnectSeconds = 1;
        // This round's own traffic only: the servant keeps the earlier round's too. While
        // connected the client sends each record alone; batch mode batches the resend.
        const size_t start = servant->received().size();
        // Only the resend depends on the mode. The first attach goes out as EN_ATTACH in both
        // rounds, which is why the wait before the stop looks for that id.
        const int32_t resentAttachId = batch ? kiv::EN_ATTACH_BAT_REQ : kiv::EN_ATTACH;
        auto client = connect(config);
        kiv::IEventListenerPtr listener(new KeepingListener);
        // Subscribed in an order unlike that of the records, so that the resend can tell them
        // apart: the calls go 300 z, 200 b, 200 a, and the resend must be 200 a, 200 b, 300 z.
        client->subscribe(listener, 300, "z", 0, "");
        client->subscribe(listener, 200, "b", 0, "r");
        client->subscribe(listener, 200, "a", 0, "");
        client->attach("alice");
        // Counts from start because the first round leaves two EN_ATTACH events in the servant's
        // list, the original and the resend. Counted over the whole list, the second round would
        // never see exactly one.
        ASSERT_TRUE(servant->waitReceived([&](const auto& r) {
            std::vector<kiv::test::EventTestServant::Received> round(r.begin() + start, r.end());
            return countReceived(round, kiv::EN_ATTACH) == 1;
        }));

        servant->stop();
        // Read after the stop, so the slice from here on holds only what the client sends again by
        // itself on the new connection.
        const size_t before = servant->received().size();
        servant->start();
        ASSERT_TRUE(servant->waitReceived([&](const auto& r) {
            std::vector<kiv::test::EventTestServant::Received> after(r.begin() + before, r.end());
            return subscriptionsReceived(after).size() == 3 &&
                   countReceived(after, resentAttachId) == 1;
        }));
        const auto all = servant->received();
        std::vector<kiv::test::EventTestServant::Received> after(all.begin() + before, all.end());
        const auto subs = subscriptionsReceived(after);
        EXPECT_EQ(subs[0].subscribeName, 200);
        EXPECT_EQ(subs[0].subscribeTag, "a");
        EXPECT_EQ(subs[1].subscribeTag, "b");
        EXPECT_EQ(subs[2].subscribeName, 300);
        // In batch mode the three records travel in a single request; otherwise each goes out
        // alone and there is no batch request at all.
        EXPECT_EQ(countReceived(after, kiv::EN_SUBSCRIBE_BAT_REQ), batch ? 1u : 0u);
        EXPECT_TRUE(waitFor([&] {
            // Asks for exactly one session, then checks that the resent attach took effect there
            // and did not merely arrive.
            auto uids = servant->sessionUids();
            return uids.size() == 1 && servant->server().isUserAttached(uids[0], "alice");
        }));
        // The client goes before the restart, so it cannot reconnect and put its session into the
        // next round.
        clients.clear();
        servant->stop();
        servant->start();
    }
}

}  // namespace

namespace {

using namespace remote_client_test;

// A servant that answers QueryReq with QueryRsp (info copied), unless the request says "silent".
class ExchangeThreadTest : public ClientFixture {
  protected:
    // Extends the base options, so the default user stays in place. A null event from the answer
    // function means no reply, which is how the "silent" request leaves its caller waiting.
    kiv::test::EventTestServant::Options servantOptions() override {
        kiv::test::EventTestServant::Options options = ClientFixture::servantOptions();
        options.answer = [](const kiv::EventPtr& request) -> kiv::EventPtr {
            if (request->getEName() != kQueryReqId) return kiv::EventPtr();
            const std::string info = request->getObject<kiv::EVSystem>().info;
            if (info == "silent") return kiv::EventPtr();
            kiv::EventPtr answer = kiv::createRspEvent(kQueryRspId, request, 0);
            answer->getObject<kiv::EVSystem>().info = "re:" + info;
            return answer;
        };
        return options;
    }
    // The fixed tag "q" matters to the temporary subscription test, whose own subscription uses
    // the same tag to cover the reply.
    static kiv::EventPtr query(const std::string& info) {
        kiv::EventPtr request = kiv::createEvent(kQueryReqId, "q", "");
        request->getObject<kiv::EVSystem>().info = info;
        return request;
    }
};

TEST_F(ExchangeThreadTest, ReplyCompletesTheCall) {
    auto client = connect();
    // A timeout of 0 must still bring the reply, so it does not mean returning without waiting.
    for (int32_t timeout : {0, 5000}) {
        kiv::EventPtr reply;
        ASSERT_EQ(client->sendAndResponse(query("x"), kQueryRspId, reply, timeout), 0) << timeout;
        ASSERT_TRUE(reply.get() != nullptr);
        EXPECT_EQ(reply->getEName(), kQueryRspId);
        EXPECT_EQ(reply->getObject<kiv::EVSystem>().info, "re:x");
    }
    kiv::EventPtr reply;
    // PushEvent is built on Event and not on EventReqBase, so it cannot open an exchange and
    // yields 9998. A null request throws instead of returning a code.
    EXPECT_EQ(client->sendAndResponse(pushEvent(1), kQueryRspId, reply, 1000), 9998);
    EXPECT_THROW(client->sendAndResponse(kiv::EventPtr(), kQueryRspId, reply, 1000), std::exception);
}

TEST_F(ExchangeThreadTest, SilentServantFailsTheExchange) {
    auto client = connect();
    remote_event_test::LogCapture log;
    kiv::EventPtr reply;
    // With no answer the call ends in 9999 and reply stays null. The empty records checked below
    // show that the failed exchange also took its temporary subscription back.
    EXPECT_EQ(client->sendAndResponse(query("silent"), kQueryRspId, reply, 1000), 9999);
    EXPECT_TRUE(reply.get() == nullptr);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "exception:"));
    EXPECT_TRUE(client->subscriptionRecords().empty());
}

TEST_F(ExchangeThreadTest, TemporarySubscriptionLeavesTheCallersRecord) {
    auto client = connect();
    kiv::IEventListenerPtr listener(new KeepingListener);
    // Same id and tag as the reply to query(), so the exchange finds its subscription already in
    // place.
    client->subscribe(listener, kQueryRspId, "q", 0, "");
    kiv::EventPtr reply;
    ASSERT_EQ(client->sendAndResponse(query("x"), kQueryRspId, reply, 5000), 0);
    EXPECT_EQ(client->subscriptionRecords(),
              (std::vector<std::tuple<int32_t, std::string, std::string>>{{kQueryRspId, "q", ""}}));
    // Only the caller's own subscription went out: the exchange neither subscribed again nor
    // unsubscribed.
    const auto subs = subscriptionsReceived(servant->received());
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_TRUE(subs[0].subscribe);
    EXPECT_EQ(servant->server().getSubscribeKeys(servant->sessionUids().at(0)).size(), 1u);

    // Without a caller's record the exchange subscribes and unsubscribes around itself.
    client->unsubscribe(listener, kQueryRspId, "q", 0, "");
    // The servant's list now holds the caller's subscribe and unsubscribe at 0 and 1. This
    // exchange adds its own pair at 2 and 3, hence the wait for four entries.
    ASSERT_EQ(client->sendAndResponse(query("y"), kQueryRspId, reply, 5000), 0);
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return subscriptionsReceived(r).size() == 4; }));
    const auto all = subscriptionsReceived(servant->received());
    EXPECT_TRUE(all[2].subscribe);
    EXPECT_FALSE(all[3].subscribe);
}

// Drives the move from one endpoint to the next by calling onClose directly under a clock the test
// controls; the servants themselves stay up.
class RotationThreadTest : public ClientFixture {};

TEST_F(RotationThreadTest, FourClosesOverTheIntervalMoveOn) {
    kiv::test::EventTestServant second;
    second.start();
    std::atomic<int> upsAtSecond{0};
    const std::string secondText = second.endpoint();
    kiv::RemoteEventClientConfig config;
    std::atomic<int> ups{0};
    // Created directly because connect() knows only the fixture's one endpoint. The callback
    // refers to locals of this test, so the client must be gone before they are.
    auto client = kiv::RemoteEventClient::create(
        servantText() + ":" + secondText,
        [&](bool up, const kiv::RZ_Endpoint& ep) {
            if (!up) return;
            ++ups;
            // The port tells the two servants apart.
            if (ep.getPort() == second.port()) ++upsAtSecond;
        },
        false, config);
    ASSERT_TRUE(client != nullptr);
    ASSERT_TRUE(waitFor([&] { return ups.load() == 1; }));
    int64_t now = 1000000;
    // The clock reads now by reference, so an assignment moves the client's time without any
    // sleep.
    client->setClock([&] { return now; });
    // onClose compares text, so the endpoint is passed in the form that toString() produces, the
    // same form getCurrentEndpoint() returns below.
    const std::string first = kiv::RZ_Endpoint(servant->endpoint()).toString();

    // Four closes within 10 s: no move. The fourth close past 10 s moves.
    for (int64_t at : {0, 1000, 5000, 10000}) {
        // At the fourth close the span since the first is exactly 10000 ms, which is not yet over
        // the limit, so the index stays 0. The close at 10001 is over it and moves the client on.
        now = 1000000 + at;
        client->onClose(first);
    }
    EXPECT_EQ(client->getCurrentIndex(), 0u);
    now = 1000000 + 10001;
    client->onClose(first);
    EXPECT_EQ(client->getCurrentIndex(), 1u);
    // The index changes within the onClose call, but the connection to the second servant comes up
    // later and has to be waited for.
    EXPECT_TRUE(waitFor([&] { return upsAtSecond.load() == 1; }));
    EXPECT_EQ(client->getCurrentEndpoint(), kiv::RZ_Endpoint(secondText).toString());
    // A late notice of the endpoint left behind is no match.
    remote_event_test::LogCapture log;
    client->onClose(first);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::EventWarn, "on_close, ep not match:" + first));
    // Ends the client before the second servant stops and before the locals used by its callback
    // and clock go out of scope.
    client.reset();
    second.stop();
}

TEST_F(RotationThreadTest, OneEndpointNeverMoves) {
    auto client = connect();
    int64_t now = 0;
    client->setClock([&] { return now; });
    const std::string ep = kiv::RZ_Endpoint(servant->endpoint()).toString();
    // Ten closes 20 s apart go past both the number and the interval that move a client with two
    // endpoints, yet with a single one the index must stay 0.
    for (int i = 0; i < 10; ++i) {
        now += 20000;
        client->onClose(ep);
    }
    EXPECT_EQ(client->getCurrentIndex(), 0u);
}

// Covers the counters a heartbeat carries and the timer that sends it.
class HeartbeatThreadTest : public ClientFixture {};

TEST_F(HeartbeatThreadTest, CountsSinceTheConnection) {
    kiv::RemoteEventClientConfig config;
    config.reconnectSeconds = 1;
    auto client = connect(config);
    KeepingListener* keeping = new KeepingListener;
    kiv::IEventListenerPtr listener(keeping);
    // Reads the servant's whole list again on each call, so indexes run on across connections: 0
    // is the heartbeat at start, 1 and 2 are those the test sends.
    auto heartbeats = [&] {
        std::vector<kiv::EVHeartBeat> out;
        for (const auto& item : servant->received()) {
            if (item.event->getEName() == kiv::EN_HEART_BEAT) out.push_back(item.event->getObject<kiv::EVHeartBeat>());
        }
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return heartbeats().size() == 1; }));  // the one at start

    client->subscribe(listener, kPushId, "", 0, "");                  // send 1, answer 1
    ASSERT_TRUE(waitFor([&] { return client->receivedCount() == 1; }));
    for (int i = 0; i < 4; ++i) client->sendRemoteEvent(pushEvent(i, "x"));  // sends 2-5
    servant->server().sendRemoteEvent(pushEvent(7));
    servant->server().sendRemoteEvent(pushEvent(8));                   // receptions 2, 3
    ASSERT_TRUE(waitFor([&] { return client->receivedCount() == 3; }));
    ASSERT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kPushId) == 4; }));
    // Sent by hand because connect() made this client without a timer, which keeps the number of
    // heartbeats predictable.
    client->sendEvent(kiv::createEvent(kiv::EN_HEART_BEAT, "", ""));  // as the timer does
    ASSERT_TRUE(waitFor([&] { return heartbeats().size() == 2; }));
    // One subscribe and four pushes make 5 sends; the heartbeat at start and the one carrying the
    // figure are not in it. The answer to the subscribe and two pushes make 3 receptions.
    EXPECT_EQ(heartbeats()[1].sendCount, 5);
    EXPECT_EQ(heartbeats()[1].succCount, 3);

    client->unsubscribe(listener, kPushId, "", 0, "");
    // The answer to the unsubscribe is the fourth reception. Waiting for it leaves no reply under
    // way when the connection is closed.
    ASSERT_TRUE(waitFor([&] { return client->receivedCount() == 4; }));
    const size_t closedBefore = servant->closedSessions();
    servant->closeConnections();
    ASSERT_TRUE(waitFor([&] { return servant->closedSessions() > closedBefore; }));
    // isConnected() alone could still be speaking of the old connection. A send count of 0 marks
    // the new one, as the old one had already counted several sends.
    ASSERT_TRUE(waitFor([&] { return client->isConnected() && client->sentCount() == 0; }));
    client->sendEvent(kiv::createEvent(kiv::EN_HEART_BEAT, "", ""));
    // Exactly three, so the reconnect sent no heartbeat of its own, and index 2 is the one sent
    // just above.
    ASSERT_TRUE(waitFor([&] { return heartbeats().size() == 3; }));
    EXPECT_EQ(heartbeats()[2].sendCount, 0);
    EXPECT_EQ(heartbeats()[2].succCount, 0);
}

TEST_F(HeartbeatThreadTest, ClientMayGoWhileItsTimerBeats) {
    kiv::RemoteEventClientConfig config;
    config.heartbeatInterval = 1;
    for (int round = 0; round < 20; ++round) {
        // Not made through connect(), whose list would hold a second reference and keep reset()
        // below from releasing the client.
        auto client = kiv::RemoteEventClient::create(servantText(), nullptr, true, config);
        ASSERT_TRUE(client != nullptr);
        // This test sends nothing itself, so a rising count shows that the timer is beating before
        // the client is let go. Twenty rounds give the release many chances to meet a beat in
        // progress.
        ASSERT_TRUE(waitFor([&] { return client->sentCount() > 2; }));
        client.reset();  // the last owner may now be a heartbeat in progress
    }
}

TEST_F(HeartbeatThreadTest, TimerSendsThemPeriodically) {
    kiv::RemoteEventClientConfig config;
    config.heartbeatInterval = 50;
    auto client = connect(config, true);
    // One heartbeat goes out at start even without a timer, so three or more mean the timer has
    // fired at least twice.
    EXPECT_TRUE(servant->waitReceived([](const auto& r) { return countReceived(r, kiv::EN_HEART_BEAT) >= 3; }));
}

}  // namespace
