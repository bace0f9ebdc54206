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
// authenticated as (SessionIdentity). The stamp (stampFromSession) replaces whatever the peer
// wrote: the client id becomes the session's uid, the userId its authenticated user (empty
// without one), and extendParam "PLATFORM" is "1" for a platform-service session and absent for
// any other. A peer can therefore claim neither another client, another user nor the platform;
// the engine's checks (algo::isTrustedCaller) rest on this.
//
// The intake is the way in for everything a session's peer sends, and a serving side uses
// nothing else for it (the hub's own subscribe and sendEvent stamp and count nothing):
//
//   server.addSession(uid, session, {user, platform});
//   server.publishFromSession(uid, event);                    // stamped, then published by tag
//   server.subscribeFromSession(uid, listener, entries, res); // whole or not at all, capped
//   server.recordAttachment(uid, user, true);                 // the session's own user only
//   server.endSession(uid, listener);                         // its registrations leave the hub
//
// Per-session bounds: a session holds at most maxSubscriptions (event id, tag) registrations
// and maxAttachedUsers users; a request past either is refused whole and keeps nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

    // ---- per-session bounds ----
    static constexpr size_t kDefaultMaxSubscriptions = 100000;
    static constexpr size_t kDefaultMaxAttachedUsers = 16;
    // For sessions existing and future; a session already past a lowered cap keeps what it holds
    // and is refused any further subscription.
    void setMaxSubscriptions(size_t max);
    void setMaxAttachedUsers(size_t max);

    // ---- the intake ----
    // Stamps an event the session's peer sent (stampFromSession) and publishes it to the local
    // listeners by tag only, as kiv::RemoteEventClient publishes its pushes: the stamp stays on
    // the event (answers reach only this session), yet listeners registered by tag with client
    // 0 receive it. False when uid has no session: nothing is published.
    bool publishFromSession(int32_t uid, const EventPtr& event);

    enum class SubscribeOutcome {
        taken,       // every entry subscribed or unsubscribed
        noSession,   // uid has no session, or the listener is not that session's
        overCap,     // the session would hold more than maxSubscriptions: nothing kept
    };
    // A session's subscription request (the entry of EN_SUBSCRIBE, the list of
    // EN_SUBSCRIBE_BAT_REQ), taken whole or not at all: each entry subscribes or unsubscribes the
    // session's listener for (subscribeName, subscribeTag) under client id uid. The cap is
    // checked and the new registrations reserved together under the server mutex, so requests
    // racing on other threads cannot pass it between them. Logs a refusal past the cap.
    SubscribeOutcome subscribeFromSession(int32_t uid, const IEventListenerPtr& listener,
                                          const std::vector<EVSubscribe>& entries,
                                          const std::string& resName);
    // Unsubscribes every registration the intake made for the session, then its entry goes with
    // its keys and users; false when there was none.
    bool endSession(int32_t uid, const IEventListenerPtr& listener);

    // ---- serving side ----
    // A session established under its uid (an existing entry is replaced) with the identity it
    // authenticated as. Uid 0 names no session (it is the client id of local events): refused,
    // false.
    bool addSession(int32_t uid, const RemoteSessionPtr& session, SessionIdentity identity = {});
    // Stamps an event the session of uid published with that session's client id, user and
    // platform mark, replacing the peer's. False when uid has no session (the event then carries
    // uid, marked as a client id even when 0, no user and no mark): the caller drops it. Any
    // thread; takes the server mutex. publishFromSession stamps on its own.
    [[nodiscard]] bool stampFromSession(int32_t uid, Event& event);
    // The identity the session of uid was added with; empty without entry.
    SessionIdentity getIdentity(int32_t uid);
    // The session's entry goes, with its keys and users; false when there was none. Its hub
    // registrations stay: a serving side ends a session with endSession.
    bool removeSession(int32_t uid);
    // Attaches the session's own user (the one addSession recorded) or detaches a user, which
    // is always taken. Another user, an empty one or one past maxAttachedUsers is refused (the
    // "error" line "attach refused! uid:<uid>|user:<user>"); false then and when the uid has no
    // entry.
    bool recordAttachment(int32_t uid, const std::string& userId, bool attach);
    bool hasSession(int32_t uid);
    // Copies of one session's subscription keys and attached users (empty without entry).
    std::set<std::string> getSubscribeKeys(int32_t uid);
    std::set<std::string> getAttachedUsers(int32_t uid);

  private:
    using IdTag = std::pair<int32_t, std::string>;  // event id, tag

    struct SessionEntry {
        RemoteSessionPtr session;
        SessionIdentity identity;
        std::set<std::string> subscribeKeys;
        std::set<std::string> attachedUsers;
        // What the intake registered on the hub for the session, which the cap counts: keys
        // name an id by its EN name, so ids without one would share a key.
        std::set<IdTag> registrations;
        size_t reserved = 0;  // registrations of requests under way
    };

    // Moves the uid's entry out of the table; false when there was none.
    bool takeEntry(int32_t uid, SessionEntry& taken);
    // Under mutex_: reserves the registrations the entries would add, or false past the cap.
    bool reserve(SessionEntry& entry, const std::vector<EVSubscribe>& entries, size_t& reserved);
    // Files the entries of a subscribed request and releases its reservation; false when the
    // session ended meanwhile.
    bool fileRegistrations(int32_t uid, const std::vector<EVSubscribe>& entries, size_t reserved);
    void reportRefusedSubscriptions(int32_t uid, size_t held, size_t asked, size_t max);

    // The two lines of a session listener whose uid has no entry.
    void reportNoSession(const EventLogSite& site, const std::string& eventText,
                         const std::string& operation, int32_t uid, int32_t eventId,
                         const std::string& tag);

    RZ_ThreadMutex mutex_;
    std::map<int32_t, SessionEntry> sessions_;  // under mutex_
    size_t maxSubscriptions_ = kDefaultMaxSubscriptions;  // under mutex_
    size_t maxAttachedUsers_ = kDefaultMaxAttachedUsers;  // under mutex_
};

}  // namespace kiv
