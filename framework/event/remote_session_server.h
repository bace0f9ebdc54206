#pragma once
// The event hub of one named resource ("res-global" in a local back-test), created and kept by
// kiv::EventManager. The engine's components publish through it and subscribe on its named
// channels; it owns the resource's event timer.
//
// Its remote side serves client sessions: a serving side (a transport that accepts client
// connections) adds a session under its uid when the connection is established, subscribes the
// session's kiv::RemoteSessionListener (remote flag set, client id = uid), records the users the
// connection attached and removes the session when it ends. An event addressed to a client id
// reaches only that client's session; an event that names a user reaches only sessions to which
// that user is attached.
//
// Identity of what a session publishes: the serving side tells addSession who the session
// authenticated as (SessionIdentity) and passes every event the peer sends through
// stampFromSession before anything serves it. The stamp replaces whatever the peer wrote: the
// client id becomes the session's uid, the userId its authenticated user (empty without one),
// and extendParam "PLATFORM" is "1" for a platform-service session and absent for any other.
// A peer can therefore claim neither another client, another user nor the platform; the
// engine's checks (algo::isTrustedCaller) rest on this.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "framework/base/rz_thread_mutex.h"
#include "framework/event/event_log.h"
#include "framework/event/event_subscription.h"

namespace kiv {

// One client session as the serving side sees it. The transport derives from it to carry the
// frames; the uid is the client id its events are addressed by.
class RemoteSession : public RZ_HandleBase {
  public:
    explicit RemoteSession(int32_t uid) : uid_(uid) {}
    ~RemoteSession() override = default;

    int32_t getUid() const noexcept { return uid_; }
    // One framed event for the peer. Nothing here.
    virtual void send(const std::string& frame);

  private:
    const int32_t uid_;
};
using RemoteSessionPtr = RZ_AutoPtr<RemoteSession>;

// Who a session authenticated as, as the serving side established it (its access key, say).
struct SessionIdentity {
    std::string userId;            // empty: no user
    bool platformService = false;  // a platform service, trusted with any user's objects
};

// The extendParam that marks an event of a platform-service session.
inline constexpr const char* kPlatformParam = "PLATFORM";

// The subscriber that stands for a session: remote deliveries go to the session's send.
class RemoteSessionListener : public IEventListener {
  public:
    RemoteSessionListener(const RemoteSessionPtr& session, const std::string& name,
                          bool isRemote = true);
    ~RemoteSessionListener() override;

    // The session's uid; the null-handle exception without a session.
    int32_t getUid() const;
    void onRemoteEvent(const std::string& bytes) override;
    // Session listeners receive frames only.
    void onEvent(const EventPtr& event) override;

  private:
    RemoteSessionPtr session_;
};
using RemoteSessionListenerPtr = RZ_AutoPtr<RemoteSessionListener>;

class RemoteSessionServer : public EventSubscription {
  public:
    // The hub with its timer, whose thread starts here.
    explicit RemoteSessionServer(const std::string& name);
    // Stops the timer and the channels before the server's own parts go.
    ~RemoteSessionServer() override;

    // Publishes to the remote listeners: sendEvent(event, true, false, "").
    void sendRemoteEvent(const EventPtr& event) override;
    // Its remote listeners are subscriptions: hasListeners(eventId, tag, true).
    bool mayReachRemote(int32_t eventId, const std::string& tag) override {
        return hasListeners(eventId, tag, true);
    }
    bool mayReachRemoteUnderAnyTag() override { return hasRemoteRegistrations(); }

    // Subscription keys of sessions (client id != 0); local subscriptions pass untouched.
    void onSubscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                     int32_t clientId, const std::string& resName) override;
    void onUnsubscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                       int32_t clientId, const std::string& resName) override;
    // Empties the session table.
    void onClear() override;
    // A session listener receives an event without client id, or one of its own uid; a plain
    // listener never (logged, errMsg set).
    bool matchClient(IEventListenerPtr listener, const EventPtr& event,
                     std::string& errMsg) override;
    // matchClient, and for an event naming a user: that user is attached to the session.
    bool matchClientUserId(IEventListenerPtr listener, const EventPtr& event,
                           std::string& errMsg) override;

    bool isUserAttached(int32_t uid, const std::string& userId);

    // ---- serving side ----
    // A session established under its uid (an existing entry is replaced) with the identity it
    // authenticated as. Uid 0 names no session (it is the client id of local events): refused,
    // false.
    bool addSession(int32_t uid, const RemoteSessionPtr& session, SessionIdentity identity = {});
    // Stamps an event the session of uid published with that session's client id, user and
    // platform mark, replacing the peer's. False when uid has no session (the event then carries
    // uid, no user and no mark): the caller drops it. Any thread; takes the server mutex.
    [[nodiscard]] bool stampFromSession(int32_t uid, Event& event);
    // The identity the session of uid was added with; empty without entry.
    SessionIdentity getIdentity(int32_t uid);
    // The session's entry goes, with its keys and users; false when there was none.
    bool removeSession(int32_t uid);
    // Attaches (or detaches) a user to the session; false when the uid has no entry.
    bool recordAttachment(int32_t uid, const std::string& userId, bool attach);
    bool hasSession(int32_t uid);
    // Copies of one session's subscription keys and attached users (empty without entry).
    std::set<std::string> getSubscribeKeys(int32_t uid);
    std::set<std::string> getAttachedUsers(int32_t uid);

  private:
    struct SessionEntry {
        RemoteSessionPtr session;
        SessionIdentity identity;
        std::set<std::string> subscribeKeys;
        std::set<std::string> attachedUsers;
    };

    // The two lines of a session listener whose uid has no entry.
    void reportNoSession(const EventLogSite& site, const std::string& eventText,
                         const std::string& operation, int32_t uid, int32_t eventId,
                         const std::string& tag);

    RZ_ThreadMutex mutex_;
    std::map<int32_t, SessionEntry> sessions_;  // under mutex_
};

}  // namespace kiv
