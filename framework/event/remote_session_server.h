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
// authenticated as (SessionIdentity). The stamp (admitFromSession) replaces whatever the peer
// wrote: the client id becomes the session's uid, the userId its authenticated user (empty
// without one), and extendParam "PLATFORM" is "1" for a platform-service session and absent for
// any other. A peer can therefore claim neither another client, another user nor the platform;
// the engine's checks (algo::isTrustedCaller) rest on this.
//
// The intake is the way in for everything a session's peer sends, and a serving side uses
// nothing else for it (the hub's own subscribe and sendEvent stamp, check and count nothing):
//
//   server.addSession(uid, session, {user, platform});        // false: close the connection
//   server.publishFromSession(uid, event);                    // stamped, checked, published by tag
//   server.subscribeFromSession(uid, listener, entries, res); // whole or not at all, capped
//   server.recordAttachment(uid, user, true);                 // the session's own user only
//   server.endSession(uid, listener);                         // its registrations leave the hub
//
// Who may send what: from a session that is not a platform service the intake takes only the
// ids kiv::senderOf names `anySession` (requests, a strategy process's in-events; the catalogue
// installs its table, protocol/event_senders.def); every other id is dropped before any
// listener sees it, counted (getDroppedEvents) and logged on its first drop per session and id.
//
// Bounds: a session holds at most maxSubscriptions (event id, tag) registrations, each tag at
// most kMaxTagBytes bytes, and maxAttachedUsers users; the sessions of one authenticated user
// together hold at most maxUserSubscriptions registrations, and a user has at most
// maxUserSessions sessions. A request past any of them is refused whole and keeps nothing; an
// unsubscribe is always taken.
//
// Threads and locks: every operation may run on any thread. mutex_ guards the session table,
// the per-user totals and the caps; no listener, hub call or session destructor runs under it.
// The hub's subscription lock comes before mutex_: onSubscribe and onUnsubscribe run under the
// hub's lock and take mutex_, so the intake calls the hub (subscribe, unsubscribe, sendEvent)
// only after releasing mutex_, and removed session handles are released after it too.

#include <atomic>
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
#include "framework/event/session_senders.h"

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
    std::string peerHost = {};     // the peer's address, for the bounds kept per host
};

// The extendParam that marks an event of a platform-service session.
inline constexpr const char* kPlatformParam = "PLATFORM";

// Whether the intake stamped the event as a platform-service session's.
inline bool isPlatformStamped(const Event& event) {
    const auto& params = event.getExtendParam();
    const auto platform = params.find(kPlatformParam);
    return platform != params.end() && platform->second == "1";
}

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

    // ---- bounds ----
    static constexpr size_t kDefaultMaxSubscriptions = 100000;
    static constexpr size_t kDefaultMaxAttachedUsers = 16;
    static constexpr size_t kDefaultMaxUserSubscriptions = 100000;
    static constexpr size_t kDefaultMaxUserSessions = 64;
    // A registration holds its tag a few times over (keys of the hub and of the session): a
    // longer tag is refused, so the caps in registrations bound the bytes held too.
    static constexpr size_t kMaxTagBytes = 256;
    // For sessions existing and future; a session (or user) already past a lowered cap keeps
    // what it holds, may unsubscribe, and is refused any new registration.
    void setMaxSubscriptions(size_t max);
    void setMaxAttachedUsers(size_t max);
    void setMaxUserSubscriptions(size_t max);
    // Sessions existing stay; a user past the bound is refused further sessions.
    void setMaxUserSessions(size_t max);

    // ---- the intake ----
    enum class IntakeOutcome {
        taken,           // stamped; publishFromSession has published it
        noSession,       // uid has no session (or no event): nothing published
        refusedSender,   // an id this session may not send: dropped, counted, nothing published
    };
    // Stamps an event the session's peer sent (the client id becomes uid, the userId the
    // session's user, extendParam "PLATFORM" "1" for a platform-service session and absent for
    // any other, whatever the peer wrote) and checks its id against who may send it. A serving
    // side that answers some requests itself takes them in with this; publishFromSession does
    // the same and publishes.
    IntakeOutcome admitFromSession(int32_t uid, Event& event);
    // admitFromSession, then the event is published to the local listeners by tag only, as
    // kiv::RemoteEventClient publishes its pushes: the stamp stays on the event (answers reach
    // only this session), yet listeners registered by tag with client 0 receive it.
    IntakeOutcome publishFromSession(int32_t uid, const EventPtr& event);
    // Events the intake dropped for their sender, since the server was made.
    int64_t getDroppedEvents() const { return dropped_.load(std::memory_order_relaxed); }

    enum class SubscribeOutcome {
        taken,            // every entry subscribed or unsubscribed
        noSession,        // uid has no session
        foreignListener,  // the listener is not the session listener of uid
        tagTooLong,       // an entry's tag is longer than kMaxTagBytes
        overCap,          // the session would hold more than maxSubscriptions
        userOverCap,      // the user's sessions would hold more than maxUserSubscriptions
    };
    // A session's subscription request (the entry of EN_SUBSCRIBE, the list of
    // EN_SUBSCRIBE_BAT_REQ), taken whole or not at all: each entry subscribes or unsubscribes the
    // session's listener for (subscribeName, subscribeTag) under client id uid. The bounds are
    // checked and the new registrations reserved together under the server mutex, so requests
    // racing on other threads cannot pass them between them; a request that adds no
    // registration is always taken. Logs every refusal but noSession and foreignListener.
    SubscribeOutcome subscribeFromSession(int32_t uid, const IEventListenerPtr& listener,
                                          const std::vector<EVSubscribe>& entries,
                                          const std::string& resName);
    // Unsubscribes every registration the intake made for the session, then its entry goes with
    // its keys and users; false when there was none.
    bool endSession(int32_t uid, const IEventListenerPtr& listener);
    // Attaches the session's own user (the one addSession recorded) or detaches a user, which
    // is always taken. Another user, an empty one or one past maxAttachedUsers is refused (the
    // "error" line "attach refused! uid:<uid>|user:<user>"); false then and when the uid has no
    // entry.
    bool recordAttachment(int32_t uid, const std::string& userId, bool attach);

    // ---- serving side ----
    // A session established under its uid with the identity it authenticated as. Refused,
    // false with an "error" line: uid 0 (the client id of local events), a uid whose session
    // has not ended (endSession first), a user that already has maxUserSessions sessions.
    bool addSession(int32_t uid, const RemoteSessionPtr& session, SessionIdentity identity = {});
    // The identity the session of uid was added with; empty without entry.
    SessionIdentity getIdentity(int32_t uid);
    bool hasSession(int32_t uid);
    // Copies of one session's subscription keys and attached users (empty without entry).
    std::set<std::string> getSubscribeKeys(int32_t uid);
    std::set<std::string> getAttachedUsers(int32_t uid);

  private:
    using IdTag = std::pair<int32_t, std::string>;  // event id, tag

    struct SessionEntry {
        RemoteSessionPtr session;
        SessionIdentity identity;
        uint64_t generation = 0;  // tells a session added anew under the same uid apart
        std::set<std::string> subscribeKeys;
        std::set<std::string> attachedUsers;
        // What the intake registered on the hub for the session, which the caps count: keys
        // name an id by its EN name, so ids without one would share a key.
        std::set<IdTag> registrations;
        size_t reserved = 0;  // registrations of requests under way
        std::set<int32_t> loggedDrops;  // ids whose drop was logged, at most kMaxLoggedDropIds

        size_t held() const { return registrations.size() + reserved; }
    };
    // The sessions of one authenticated user together.
    struct UserTotals {
        size_t sessions = 0;
        size_t held = 0;  // registrations and reservations of its sessions
    };
    // A request's effect on a session's registrations.
    struct RequestEffect {
        size_t added = 0;
        size_t removed = 0;
        size_t longestTag = 0;
    };
    static constexpr size_t kMaxLoggedDropIds = 1024;

    void setBound(size_t RemoteSessionServer::*bound, size_t max);

    // Stamps the event with the session's identity; false when uid has no session (the event
    // then carries uid, marked as a client id even when 0, no user and no mark).
    bool stampFromSession(int32_t uid, Event& event, bool& platform);
    // Under mutex_ taken here: true the first time the session of uid drops the id.
    bool firstDropOf(int32_t uid, int32_t eventId);
    // Under mutex_: the user's totals, nullptr for a session without user.
    UserTotals* totalsOf(const SessionEntry& entry);
    // Under mutex_: what the entries would add to and remove from the session.
    static RequestEffect effectOf(const SessionEntry& entry, const std::vector<EVSubscribe>& entries);
    // Under mutex_: reserves the registrations a request adds within every bound.
    SubscribeOutcome reserve(int32_t uid, SessionEntry& entry, const std::vector<EVSubscribe>& entries, size_t& reserved);
    // Files the entries of a subscribed request and releases its reservation; false when the
    // session ended meanwhile.
    bool fileRegistrations(int32_t uid, uint64_t generation, const std::vector<EVSubscribe>& entries,
                           size_t reserved);
    // Moves the uid's entry out of the table with its share of the user's totals; false when
    // there was none.
    bool takeEntry(int32_t uid, SessionEntry& taken);
    void reportRefusedSubscriptions(int32_t uid, SubscribeOutcome outcome, size_t held, size_t asked,
                                    size_t max, const std::string& detail);
    void reportDroppedEvent(int32_t uid, const Event& event);

    // The two lines of a session listener whose uid has no entry.
    void reportNoSession(const EventLogSite& site, const std::string& eventText,
                         const std::string& operation, int32_t uid, int32_t eventId,
                         const std::string& tag);

    RZ_ThreadMutex mutex_;
    std::map<int32_t, SessionEntry> sessions_;         // under mutex_
    std::map<std::string, UserTotals> users_;          // under mutex_, users with a session
    uint64_t nextGeneration_ = 0;                      // under mutex_
    size_t maxSubscriptions_ = kDefaultMaxSubscriptions;          // under mutex_
    size_t maxAttachedUsers_ = kDefaultMaxAttachedUsers;          // under mutex_
    size_t maxUserSubscriptions_ = kDefaultMaxUserSubscriptions;  // under mutex_
    size_t maxUserSessions_ = kDefaultMaxUserSessions;            // under mutex_
    std::atomic<int64_t> dropped_{0};
};

}  // namespace kiv
