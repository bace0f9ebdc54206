// The session server's matching of remote sessions by client id and attached user, its
// session table and its intake: the stamp, the attachments and the per-session bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/event/async_event_thread.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_session_server.h"
#include "tests/framework/remote_event/remote_event_test_util.h"

namespace {

using remote_event_test::LogCapture;

class PlainListener : public kiv::IEventListener {
  public:
    PlainListener() : kiv::IEventListener("plain", false) {}
    void onEvent(const kiv::EventPtr&) override { ++events; }
    std::atomic<int> events{0};
};

// A local listener that keeps what it receives (on the publishing thread).
class KeepingListener : public kiv::IEventListener {
  public:
    KeepingListener() : kiv::IEventListener("keeping", false) {}
    void onEvent(const kiv::EventPtr& event) override { events.push_back(event); }
    std::vector<kiv::EventPtr> events;
};

// A session that keeps what it was sent.
class RecordingSession : public kiv::RemoteSession {
  public:
    using kiv::RemoteSession::RemoteSession;
    void send(const std::string& frame) override { frames.push_back(frame); }
    std::vector<std::string> frames;
};


class SessionServerTest : public ::testing::Test {
  protected:
    kiv::RZ_AutoPtr<RecordingSession> addSession(int32_t uid, kiv::SessionIdentity identity = {}) {
        kiv::RZ_AutoPtr<RecordingSession> session(new RecordingSession(uid));
        server->addSession(uid, kiv::RemoteSessionPtr(session.get()), std::move(identity));
        return session;
    }
    kiv::IEventListenerPtr listenerOf(const kiv::RZ_AutoPtr<RecordingSession>& session) {
        return kiv::IEventListenerPtr(
            new kiv::RemoteSessionListener(kiv::RemoteSessionPtr(session.get()), "session"));
    }
    // An event of an id every session may send.
    static kiv::EventPtr sendable(uint32_t clientId, const std::string& userId) {
        kiv::EventPtr event = kiv::createEvent(kiv::EN_HEART_BEAT, "", "");
        event->setClientId(clientId);
        event->setUserId(userId);
        return event;
    }
    static kiv::EventPtr eventFor(uint32_t clientId, const std::string& userId) {
        kiv::EventPtr event = kiv::createEvent(kiv::EN_SYSTEM_READY, "", "");
        event->setClientId(clientId);
        event->setUserId(userId);
        return event;
    }

    std::unique_ptr<kiv::RemoteSessionServer> server =
        std::make_unique<kiv::RemoteSessionServer>("res-session-test");
};

TEST_F(SessionServerTest, MatchClientByUid) {
    kiv::IEventListenerPtr seven = listenerOf(addSession(7));
    std::string errMsg;
    EXPECT_TRUE(server->matchClient(seven, eventFor(7, ""), errMsg));
    EXPECT_FALSE(server->matchClient(seven, eventFor(8, ""), errMsg));
    EXPECT_TRUE(server->matchClient(seven, eventFor(0, ""), errMsg));
    EXPECT_TRUE(errMsg.empty());

    LogCapture log;
    kiv::IEventListenerPtr plain(new PlainListener);
    EXPECT_FALSE(server->matchClient(plain, eventFor(0, ""), errMsg));
    EXPECT_EQ(errMsg, "dynamic_cast failed!local subscribe...");
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory,
                             "res = res-session-test |matchClient| dynamic_cast failed"));
}

TEST_F(SessionServerTest, MatchClientUserIdNeedsTheAttachment) {
    kiv::IEventListenerPtr seven = listenerOf(addSession(7, {"u"}));
    std::string errMsg;
    struct Row {
        uint32_t clientId;
        const char* userId;
        bool attachedFirst;
        bool expected;
    };
    const Row rows[] = {
        {7, "", false, true},   {0, "", false, true},     {7, "u", false, false},
        {7, "u", true, true},   {0, "u", true, true},     {8, "u", true, false},
        {0, "other", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.clientId) + "/" + row.userId);
        server->recordAttachment(7, "u", row.attachedFirst);
        EXPECT_EQ(server->matchClientUserId(seven, eventFor(row.clientId, row.userId), errMsg),
                  row.expected);
    }
    // A uid without entry has no users; after onClear nobody has.
    EXPECT_FALSE(server->isUserAttached(9, "u"));
    server->recordAttachment(7, "u", true);
    server->onClear();
    EXPECT_FALSE(server->matchClientUserId(seven, eventFor(0, "u"), errMsg));
    EXPECT_FALSE(server->hasSession(7));
}

TEST_F(SessionServerTest, SubscriptionKeysFollowTheHub) {
    kiv::IEventListenerPtr five = listenerOf(addSession(5));
    server->subscribe(five, kiv::EN_SYSTEM_READY, "t", 5, "");
    server->subscribe(five, kiv::EN_SYSTEM_READY, "t", 5, "");
    EXPECT_EQ(server->getSubscribeKeys(5), (std::set<std::string>{"EN_SYSTEM_READY@t#5"}));
    server->unsubscribe(five, kiv::EN_SYSTEM_READY, "t", 5, "");
    EXPECT_TRUE(server->getSubscribeKeys(5).empty());

    // A client id 0 subscription is local: no key, even for a plain listener.
    LogCapture log;
    kiv::IEventListenerPtr plain(new PlainListener);
    server->subscribe(plain, kiv::EN_SYSTEM_READY, "", 0, "");
    EXPECT_FALSE(log.contains(kiv::EventLogTarget::ErrorCategory, "dynamic_cast"));
    server->subscribe(plain, kiv::EN_SYSTEM_READY, "", 3, "");
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory,
                             "dynamic_cast failed!local subscribe!eventName=20|tag=|listenerinfo=plain"));
    // A session without entry is refused and leaves the table as it was.
    kiv::RZ_AutoPtr<RecordingSession> stray(new RecordingSession(6));
    server->subscribe(listenerOf(stray), kiv::EN_SYSTEM_READY, "", 6, "");
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory,
                             "RemoteSessionServer::subscribe should not be here! uid:6, "
                             "EN_SYSTEM_READY, tag:"));
    EXPECT_FALSE(server->hasSession(6));
}

TEST_F(SessionServerTest, RemoteDeliveryReachesOnlyMatchingSessions) {
    auto a = addSession(1);
    auto b = addSession(2, {"bob"});
    kiv::IEventListenerPtr la = listenerOf(a);
    kiv::IEventListenerPtr lb = listenerOf(b);
    server->subscribe(la, kiv::EN_SYSTEM_READY, "", 1, "");
    server->subscribe(lb, kiv::EN_SYSTEM_READY, "", 2, "");
    server->recordAttachment(2, "bob", true);

    server->sendRemoteEvent(eventFor(0, ""));     // both
    server->sendRemoteEvent(eventFor(1, ""));     // a only
    server->sendRemoteEvent(eventFor(0, "bob"));  // b only
    EXPECT_EQ(a->frames.size(), 2u);
    EXPECT_EQ(b->frames.size(), 2u);
}

// Whatever a peer wrote about itself, the stamp is the session's: its uid, its authenticated
// user and the platform mark only for a platform-service session.
TEST_F(SessionServerTest, StampReplacesThePeersIdentity) {
    ASSERT_TRUE(server->addSession(7, kiv::RemoteSessionPtr(new RecordingSession(7)), {"alice", false}));
    ASSERT_TRUE(server->addSession(8, kiv::RemoteSessionPtr(new RecordingSession(8)), {"svc-risk", true}));
    ASSERT_TRUE(server->addSession(9, kiv::RemoteSessionPtr(new RecordingSession(9)), {}));
    struct Row {
        int32_t uid;
        uint32_t peerClientId;
        const char* peerUser;
        const char* peerPlatform;  // nullptr: not written
        bool known;
        const char* user;
        bool platform;
    };
    const Row rows[] = {
        {7, 0, "", nullptr, true, "alice", false},
        {7, 8, "bob", "1", true, "alice", false},       // another client, user and the platform
        {7, 0, "alice", "0", true, "alice", false},
        {8, 7, "alice", nullptr, true, "svc-risk", true},
        {8, 0, "", "0", true, "svc-risk", true},
        {9, 0, "alice", "1", true, "", false},          // no authenticated user: none
        {5, 7, "alice", "1", false, "", false},         // no such session
    };
    using Intake = kiv::RemoteSessionServer::IntakeOutcome;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.uid) + "/" + row.peerUser);
        kiv::EventPtr event = sendable(row.peerClientId, row.peerUser);
        if (row.peerPlatform != nullptr) event->getExtendParam()[kiv::kPlatformParam] = row.peerPlatform;
        event->getExtendParam()["SERVANT"] = "kept";
        EXPECT_EQ(server->admitFromSession(row.uid, *event), row.known ? Intake::taken : Intake::noSession);
        EXPECT_TRUE(event->hasClientId());
        EXPECT_EQ(event->getClientId(), static_cast<uint32_t>(row.uid));
        EXPECT_EQ(event->getUserId(), row.user);
        const auto& params = event->getExtendParam();
        EXPECT_EQ(params.count(kiv::kPlatformParam) != 0, row.platform);
        if (row.platform) {
            EXPECT_EQ(params.at(kiv::kPlatformParam), "1");
        }
        EXPECT_EQ(params.at("SERVANT"), "kept");
    }
    // Uid 0 is the client id of local events: no session may have it, and nothing is stamped trusted.
    LogCapture log;
    EXPECT_FALSE(server->addSession(0, kiv::RemoteSessionPtr(new RecordingSession(0)), {"alice", true}));
    EXPECT_FALSE(server->hasSession(0));
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "session refused: uid 0 is the local client id"));
    kiv::EventPtr local = sendable(0, "alice");
    local->getExtendParam()[kiv::kPlatformParam] = "1";
    EXPECT_EQ(server->admitFromSession(0, *local), Intake::noSession);
    EXPECT_EQ(local->getExtendParam().count(kiv::kPlatformParam), 0u);
    EXPECT_EQ(local->getUserId(), "");
    // A session that ended stamps nothing it had.
    server->endSession(8, kiv::IEventListenerPtr());
    kiv::EventPtr late = sendable(0, "");
    EXPECT_EQ(server->admitFromSession(8, *late), Intake::noSession);
    EXPECT_EQ(late->getExtendParam().count(kiv::kPlatformParam), 0u);
    EXPECT_EQ(server->getIdentity(7).userId, "alice");
}

// Whatever a session's peer sends is published through the intake with its session's stamp, or
// not at all: no sender can get an event to the engine's listeners without one.
TEST_F(SessionServerTest, TheIntakePublishesOnlyStampedEvents) {
    using Intake = kiv::RemoteSessionServer::IntakeOutcome;
    kiv::RZ_AutoPtr<KeepingListener> keeper(new KeepingListener);
    server->subscribe(keeper, kiv::EN_HEART_BEAT, "S1", 0, "");
    server->subscribe(keeper, kiv::EN_SYSTEM_READY, "S1", 0, "");
    addSession(7, {"alice", false});
    addSession(8, {"svc-risk", true});
    addSession(6, {"bob", false});
    server->endSession(6, kiv::IEventListenerPtr());
    struct Row {
        const char* sender;
        int32_t uid;
        int32_t id;
        Intake outcome;
        const char* user;
        bool platform;
    };
    const Row rows[] = {
        {"own session", 7, kiv::EN_HEART_BEAT, Intake::taken, "alice", false},
        {"platform session", 8, kiv::EN_HEART_BEAT, Intake::taken, "svc-risk", true},
        {"user session, platform's id", 7, kiv::EN_SYSTEM_READY, Intake::refusedSender, "", false},
        {"platform session, platform's id", 8, kiv::EN_SYSTEM_READY, Intake::taken, "svc-risk", true},
        {"ended session", 6, kiv::EN_HEART_BEAT, Intake::noSession, "", false},
        {"never added", 5, kiv::EN_HEART_BEAT, Intake::noSession, "", false},
        {"uid 0", 0, kiv::EN_HEART_BEAT, Intake::noSession, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sender);
        keeper->events.clear();
        // The peer claims another client, the platform and a user.
        kiv::EventPtr event = kiv::createEvent(row.id, "S1", "root");
        event->setClientId(9);
        event->getExtendParam()[kiv::kPlatformParam] = "1";
        EXPECT_EQ(server->publishFromSession(row.uid, event), row.outcome);
        const bool published = row.outcome == Intake::taken;
        ASSERT_EQ(keeper->events.size(), published ? 1u : 0u);
        if (!published) continue;
        const kiv::EventPtr& got = keeper->events[0];
        EXPECT_TRUE(got->hasClientId());
        EXPECT_EQ(got->getClientId(), static_cast<uint32_t>(row.uid));
        EXPECT_EQ(got->getUserId(), row.user);
        EXPECT_EQ(got->getExtendParam().count(kiv::kPlatformParam) != 0, row.platform);
        // A handler that sets client id 0 on it does not make it an in-process event.
        got->setClientId(0);
        EXPECT_TRUE(got->hasClientId());
    }
    EXPECT_EQ(server->publishFromSession(7, kiv::EventPtr()), Intake::noSession);
    EXPECT_EQ(server->getDroppedEvents(), 1);
    server->unsubscribe(keeper, kiv::EN_HEART_BEAT, "S1", 0, "");
    server->unsubscribe(keeper, kiv::EN_SYSTEM_READY, "S1", 0, "");
}

// A dropped id is counted every time and logged on its first drop per session and id.
TEST_F(SessionServerTest, ADropIsLoggedOncePerSessionAndId) {
    addSession(7, {"alice", false});
    addSession(9, {"bob", false});
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        for (int32_t uid : {7, 9}) {
            for (int32_t id : {kiv::EN_SYSTEM_READY, kiv::EN_CLIENT_CLOSE}) {
                server->publishFromSession(uid, kiv::createEvent(id, "", ""));
            }
        }
    }
    EXPECT_EQ(server->getDroppedEvents(), 12);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory,
                             "res: res-session-test|event dropped! uid:9|user:bob|event:EN_CLIENT_CLOSE(22)|"
                             "only a platform session may send it"));
    const size_t linesPerDrop = log.count("event dropped! uid:9|user:bob|event:EN_CLIENT_CLOSE(22)");
    EXPECT_EQ(log.count("event dropped!"), 4 * linesPerDrop);
}

// A session attaches its own user and no other; a detach is always taken.
TEST_F(SessionServerTest, ASessionAttachesOnlyItsOwnUser) {
    addSession(7, {"alice", false});
    addSession(8, {"svc-risk", true});
    LogCapture log;
    EXPECT_FALSE(server->recordAttachment(7, "mallory", true));
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "attach refused! uid:7|user:mallory"));
    EXPECT_FALSE(server->recordAttachment(7, "", true));
    EXPECT_FALSE(server->recordAttachment(8, "alice", true));  // a platform session included
    EXPECT_TRUE(server->recordAttachment(7, "alice", true));
    EXPECT_TRUE(server->recordAttachment(7, "alice", true));
    EXPECT_TRUE(server->recordAttachment(7, "mallory", false));
    EXPECT_EQ(server->getAttachedUsers(7), (std::set<std::string>{"alice"}));
    EXPECT_TRUE(server->getAttachedUsers(8).empty());
    EXPECT_FALSE(server->recordAttachment(5, "alice", true));  // no such session

    // Past the cap of attached users nothing more is kept; what is held stays.
    server->setMaxAttachedUsers(0);
    EXPECT_TRUE(server->recordAttachment(7, "alice", true));
    EXPECT_TRUE(server->recordAttachment(7, "alice", false));
    EXPECT_FALSE(server->recordAttachment(7, "alice", true));
    EXPECT_TRUE(server->getAttachedUsers(7).empty());
}

// A session's subscription request is taken whole within its cap, or not at all.
TEST_F(SessionServerTest, SubscriptionsOfASessionAreCapped) {
    auto session = addSession(7, {"alice", false});
    kiv::IEventListenerPtr seven = listenerOf(session);
    kiv::IEventListenerPtr other = listenerOf(addSession(8, {"bob", false}));
    server->setMaxSubscriptions(3);
    using Outcome = kiv::RemoteSessionServer::SubscribeOutcome;
    auto entry = [](int32_t id, const char* tag, bool subscribe = true) {
        kiv::EVSubscribe item;
        item.subscribeName = id;
        item.subscribeTag = tag;
        item.subscribe = subscribe;
        return item;
    };
    auto ask = [&](std::vector<kiv::EVSubscribe> entries) {
        return server->subscribeFromSession(7, seven, entries, "");
    };
    constexpr int32_t kReady = kiv::EN_SYSTEM_READY;
    EXPECT_EQ(ask({entry(kReady, "a"), entry(kReady, "b"), entry(kReady, "a")}), Outcome::taken);
    LogCapture log;
    EXPECT_EQ(ask({entry(kReady, "c"), entry(kReady, "d")}), Outcome::overCap);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory,
                             "res: res-session-test|subscriptions refused! uid:7|held:2|asked:2|max:3"));
    EXPECT_FALSE(server->hasListeners(kReady, "c", true));  // nothing of the refused batch kept
    EXPECT_EQ(server->getSubscribeKeys(7),
              (std::set<std::string>{"EN_SYSTEM_READY@a#7", "EN_SYSTEM_READY@b#7"}));
    // What the session already holds costs nothing; an unsubscribe makes room.
    EXPECT_EQ(ask({entry(kReady, "a"), entry(kReady, "c")}), Outcome::taken);
    EXPECT_EQ(ask({entry(kReady, "d")}), Outcome::overCap);
    EXPECT_EQ(ask({entry(kReady, "b", false)}), Outcome::taken);
    EXPECT_EQ(ask({entry(kReady, "d")}), Outcome::taken);
    // Ids without an EN name share one key text, yet each is a registration of its own.
    server->setMaxSubscriptions(5);
    EXPECT_EQ(ask({entry(70001, "x"), entry(70002, "x"), entry(70003, "x")}), Outcome::overCap);
    EXPECT_EQ(ask({entry(70001, "x"), entry(70002, "x")}), Outcome::taken);
    EXPECT_TRUE(server->hasListeners(70002, "x", true));

    // No session, or the listener of another session: nothing is subscribed.
    EXPECT_EQ(server->subscribeFromSession(5, seven, {entry(kReady, "e")}, ""), Outcome::noSession);
    EXPECT_EQ(server->subscribeFromSession(7, other, {entry(kReady, "e")}, ""), Outcome::foreignListener);
    EXPECT_FALSE(server->hasListeners(kReady, "e", true));

    // The end of the session takes its registrations off the hub.
    EXPECT_TRUE(server->endSession(7, seven));
    EXPECT_FALSE(server->hasListeners(kReady, "a", true));
    EXPECT_FALSE(server->hasListeners(70001, "x", true));
    EXPECT_FALSE(server->hasSession(7));
    EXPECT_FALSE(server->endSession(7, seven));
}

// A tag is bounded in bytes, one user's sessions together in registrations and in number; a
// session past a lowered cap may still unsubscribe, and a live uid is not taken over.
TEST_F(SessionServerTest, TagsUsersAndLoweredCapsAreBounded) {
    using Outcome = kiv::RemoteSessionServer::SubscribeOutcome;
    constexpr int32_t kReady = kiv::EN_SYSTEM_READY;
    auto seven = addSession(7, {"alice", false});
    auto eight = addSession(8, {"alice", false});
    const kiv::IEventListenerPtr listeners[] = {listenerOf(seven), listenerOf(eight)};
    auto ask = [&](int32_t uid, std::vector<std::pair<std::string, bool>> items) {
        std::vector<kiv::EVSubscribe> entries;
        for (auto& [tag, subscribe] : items) {
            kiv::EVSubscribe item;
            item.subscribeName = kReady;
            item.subscribeTag = tag;
            item.subscribe = subscribe;
            entries.push_back(item);
        }
        return server->subscribeFromSession(uid, listeners[uid - 7], entries, "");
    };
    const std::string longest(kiv::RemoteSessionServer::kMaxTagBytes, 't');
    LogCapture log;
    EXPECT_EQ(ask(7, {{std::string(64 * 1024, 't'), true}, {"ok", true}}), Outcome::tagTooLong);
    EXPECT_FALSE(server->hasListeners(kReady, "ok", true));
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory,
                             "subscriptions refused! uid:7|held:0|asked:2|max:100000|tag bytes:65536|max tag bytes:256"));
    EXPECT_EQ(ask(7, {{longest, true}}), Outcome::taken);

    // Both sessions of alice count against her bound.
    server->setMaxUserSubscriptions(3);
    EXPECT_EQ(ask(7, {{"a", true}, {"b", true}}), Outcome::taken);
    EXPECT_EQ(ask(8, {{"c", true}}), Outcome::userOverCap);
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory,
                             "subscriptions refused! uid:8|held:3|asked:1|max:3|user:alice"));
    EXPECT_EQ(ask(7, {{"b", false}}), Outcome::taken);
    EXPECT_EQ(ask(8, {{"c", true}}), Outcome::taken);

    // Below a lowered cap the session keeps what it holds and may always unsubscribe.
    server->setMaxSubscriptions(1);
    EXPECT_EQ(ask(7, {{"d", true}}), Outcome::overCap);
    EXPECT_EQ(ask(7, {{"a", false}, {"a", true}}), Outcome::taken);  // holds as many as before
    EXPECT_EQ(ask(7, {{"a", false}}), Outcome::taken);
    EXPECT_FALSE(server->hasListeners(kReady, "a", true));

    // A user has at most maxUserSessions sessions; a live uid is not taken over.
    server->setMaxUserSessions(2);
    EXPECT_FALSE(server->addSession(9, kiv::RemoteSessionPtr(new RecordingSession(9)), {"alice", false}));
    EXPECT_TRUE(log.contains(kiv::EventLogTarget::ErrorCategory, "session refused: user alice has 2 sessions|max:2"));
    EXPECT_TRUE(server->addSession(10, kiv::RemoteSessionPtr(new RecordingSession(10)), {"bob", false}));
    EXPECT_FALSE(server->addSession(7, kiv::RemoteSessionPtr(new RecordingSession(7)), {"alice", false}));
    EXPECT_TRUE(server->hasListeners(kReady, longest, true));
    EXPECT_TRUE(server->endSession(7, listeners[0]));
    EXPECT_FALSE(server->hasListeners(kReady, longest, true));
    // What the ended session held leaves alice's total, and her session count.
    server->setMaxSubscriptions(10);
    EXPECT_EQ(ask(8, {{"e", true}, {"f", true}}), Outcome::taken);
    EXPECT_TRUE(server->addSession(9, kiv::RemoteSessionPtr(new RecordingSession(9)), {"alice", false}));
}

TEST_F(SessionServerTest, SessionListenerWithoutSessionRaises) {
    kiv::RemoteSessionListener empty{kiv::RemoteSessionPtr(), "none"};
    EXPECT_THROW(empty.getUid(), std::exception);
}

TEST(SessionServerThreadTest, WrapperOfAGoneThreadDropsEvents) {
    kiv::IEventListenerPtr plain(new PlainListener);
    auto thread = std::make_shared<kiv::AsyncEventThread>("wrapper-test");
    kiv::AsyncEventThreadListener wrapper(thread, plain, "plain");
    thread.reset();
    EXPECT_NO_THROW(wrapper.onEvent(kiv::createEvent(kiv::EN_SYSTEM_READY, "", "")));
    EXPECT_EQ(dynamic_cast<PlainListener&>(*plain).events.load(), 0);
    EXPECT_EQ(wrapper.getRealListener(), plain.get());
}

}  // namespace
