/*
 * Keeps a table of remote client sessions on top of an event subscription hub and decides what
 * each session may send, subscribe to and receive. A session enters through addSession, changes
 * its subscriptions through subscribeFromSession and leaves through endSession, or with the others
 * in onClear. Events coming from a session are stamped with its recorded identity before they are
 * published, and matchClient and matchClientUserId select the sessions an outgoing event reaches.
 * Sessions, per-user totals and limits share mutex_, which is released before calls into the hub
 * because the hub's callbacks take it as well.
 */
#include "framework/event/remote_session_server.h"

#include <algorithm>
#include <map>

#include "framework/event/event_factory.h"
#include "framework/event/event_log.h"
#include "framework/log/rz_log_stream.h"

namespace kiv {

namespace {

constexpr const char* kCastFailedText = "dynamic_cast failed!local subscribe...";

// Shows an id as its unsigned 32-bit value, so a uid of -1 is logged as 4294967295, the same
// number a client id carries in an event.
std::string unsignedText(int32_t value) {
    return std::to_string(static_cast<uint32_t>(value));
}

std::string eventName(int32_t eventId) { return EventFactory::getInstance()->getName(eventId); }

// Gives nullptr for a listener of another kind; callers treat that as an error, since such a
// listener has no uid to look up.
RemoteSessionListener* sessionListenerOf(const IEventListenerPtr& listener) {
    return dynamic_cast<RemoteSessionListener*>(listener.get());
}

}  // namespace

void RemoteSession::send(const std::string& /*frame*/) {}

RemoteSessionListener::RemoteSessionListener(const RemoteSessionPtr& session,
                                             const std::string& name, bool isRemote)
    : IEventListener(name, isRemote), session_(session) {}

RemoteSessionListener::~RemoteSessionListener() = default;

// The uid comes from the session itself, so the listener needs a session handle that is set for as
// long as it is registered.
int32_t RemoteSessionListener::getUid() const { return session_->getUid(); }

void RemoteSessionListener::onRemoteEvent(const std::string& bytes) { session_->send(bytes); }

// Event objects are ignored here: a session is served only with encoded bytes, through
// onRemoteEvent.
void RemoteSessionListener::onEvent(const EventPtr& /*event*/) {}

RemoteSessionServer::RemoteSessionServer(const std::string& name) : EventSubscription(name, true) {}

RemoteSessionServer::~RemoteSessionServer() {
    // Threads that publish through this server must end before its virtual functions change.
    terminate();
}

void RemoteSessionServer::sendRemoteEvent(const EventPtr& event) {
    sendEvent(event, true, false, std::string());
}

// Records in the session's entry the key of a subscription made for a remote client. Client id 0
// stands for the local client, which has no entry, so that case is only logged.
void RemoteSessionServer::onSubscribe(const IEventListenerPtr& listener, int32_t eventId,
                                      const std::string& tag, int32_t clientId,
                                      const std::string& /*resName*/) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::RemoteSessionServer::onSubscribe");
    if (clientId == 0) {
        if (eventLogAdmits(kLogDebug)) {
            writeEventLine(kLogDebug, site,
                           "res: " + getName() + "|onSubscribe| local subscribe, eventName = " +
                               std::to_string(eventId) + "|tag = " + tag +
                               " |listenerinfo = " + listener->getName());
        }
        return;
    }
    RZ_ThreadMutex::Lock lock(mutex_);
    RemoteSessionListener* session = sessionListenerOf(listener);
    if (session == nullptr) {
        const std::string detail = std::to_string(eventId) + "|tag=" + tag +
                                   "|listenerinfo=" + listener->getName();
        if (eventLogAdmits(kLogError)) {
            writeEventLine(kLogError, site,
                           "res: " + getName() + "|dynamic_cast failed!local subscribe!eventName = " +
                               detail);
        }
        writeErrorCategoryLine(site, "dynamic_cast failed!local subscribe!eventName=" + detail);
        return;
    }
    // The entry has to exist already, so addSession must come before the first subscription; a
    // listener whose uid is not in the table is reported and nothing is recorded.
    auto entry = sessions_.find(session->getUid());
    if (entry == sessions_.end()) {
        reportNoSession(site, "|onSubscribe| have no uid: ", "subscribe", session->getUid(), eventId, tag);
        return;
    }
    if (eventLogAdmits(kLogDebug)) {
        writeEventLine(kLogDebug, site,
                       "res: " + getName() + " |onSubscribe| success " + std::to_string(eventId) +
                           "|tag=" + tag + "|listenerinfo=" + listener->getName());
    }
    // The keys form a set, so repeating a subscription leaves a single key and one later
    // unsubscribe removes it.
    entry->second.subscribeKeys.insert(
        makeSubscribeKey(eventId, tag, static_cast<uint32_t>(clientId)));
}

void RemoteSessionServer::onUnsubscribe(const IEventListenerPtr& listener, int32_t eventId,
                                        const std::string& tag, int32_t clientId,
                                        const std::string& /*resName*/) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::RemoteSessionServer::onUnsubscribe");
    // The level is asked once and reused for the later debug lines of this call.
    const bool debug = eventLogAdmits(kLogDebug);
    if (debug) {
        writeEventLine(kLogDebug, site,
                       "res: " + getName() + "|onUnsubscribe| cilentId: " + unsignedText(clientId) +
                           ", " + eventName(eventId) + ", tag: " + tag);
    }
    if (clientId == 0) {
        if (debug) {
            writeEventLine(kLogDebug, site, "res: " + getName() + "|onUnsubscribe| local unsubscribe ");
        }
        return;
    }
    RZ_ThreadMutex::Lock lock(mutex_);
    RemoteSessionListener* session = sessionListenerOf(listener);
    if (session == nullptr) {
        if (eventLogAdmits(kLogError)) {
            writeEventLine(kLogError, site, "res: " + getName() + "|onUnsubscribe| dynamic cast failed!");
        }
        writeErrorCategoryLine(site, "dynamic_cast failed!local unSubscribe...");
        return;
    }
    auto entry = sessions_.find(session->getUid());
    if (entry == sessions_.end()) {
        reportNoSession(site, "|onUnsubscribe| have no uid in server", "unsubscribe", session->getUid(),
                        eventId, tag);
        return;
    }
    // Built from the same three values as in onSubscribe, otherwise the key would not be found;
    // erasing a key that is absent changes nothing.
    entry->second.subscribeKeys.erase(makeSubscribeKey(eventId, tag, static_cast<uint32_t>(clientId)));
    if (debug) writeEventLine(kLogDebug, site, "res: " + getName() + "|onUnsubscribe| success");
}

// Writes the failure twice: to the event log if its level admits errors, and to the error category
// whatever that level is.
void RemoteSessionServer::reportNoSession(const EventLogSite& site, const std::string& eventText,
                                          const std::string& operation, int32_t uid,
                                          int32_t eventId, const std::string& tag) {
    const std::string detail = unsignedText(uid) + ", " + eventName(eventId) + ", tag:" + tag;
    if (eventLogAdmits(kLogError)) writeEventLine(kLogError, site, "res: " + getName() + eventText + detail);
    writeErrorCategoryLine(site, "RemoteSessionServer::" + operation + " should not be here! uid:" + detail);
}

// Empties sessions and user totals under one lock, so no total outlives the sessions it counts. A
// subscribeFromSession running meanwhile finds its entry gone in fileRegistrations and takes its
// additions out of the hub again.
void RemoteSessionServer::onClear() {
    std::map<int32_t, SessionEntry> released;
    {
        RZ_ThreadMutex::Lock lock(mutex_);
        released.swap(sessions_);
        users_.clear();
    }
    // The session handles go after the mutex: a session's destructor may reach the server.
}

// An event without a client id matches every session listener, while one with a client id matches
// only the session of that uid. The comparison is unsigned: a session uid of -1 matches client id
// 4294967295. A listener that is no session fails the match and fills errMsg.
bool RemoteSessionServer::matchClient(IEventListenerPtr listener, const EventPtr& event,
                                      std::string& errMsg) {
    if (RemoteSessionListener* session = sessionListenerOf(listener)) {
        if (!event->hasClientId()) return true;
        return event->getClientId() == static_cast<uint32_t>(session->getUid());
    }
    const EventLogSite site = KIV_EVENT_SITE("kiv::RemoteSessionServer::matchClient");
    const std::string message = "res = " + getName() + " |matchClient| dynamic_cast failed";
    if (eventLogAdmits(kLogError)) writeEventLine(kLogError, site, message);
    errMsg = kCastFailedText;
    writeErrorCategoryLine(site, message);
    return false;
}

// Narrows matchClient by user: an event that names a user reaches only sessions to which that user
// is attached, and an event without one needs no attachment. A plain mismatch returns false with
// errMsg untouched.
bool RemoteSessionServer::matchClientUserId(IEventListenerPtr listener, const EventPtr& event,
                                            std::string& errMsg) {
    if (!matchClient(listener, event, errMsg)) return false;
    const std::string& userId = event->getUserId();
    if (userId.empty()) return true;
    int32_t uid = 0;
    // When the event has a client id, matchClient has already shown it equal to the session's uid,
    // so both branches lead to the same session.
    if (event->hasClientId()) {
        uid = static_cast<int32_t>(event->getClientId());
    } else if (RemoteSessionListener* session = sessionListenerOf(listener)) {
        uid = session->getUid();
    } else {
        errMsg = kCastFailedText;
        writeErrorCategoryLine(KIV_EVENT_SITE("kiv::RemoteSessionServer::matchClientUserId"), errMsg);
        return false;
    }
    return isUserAttached(uid, userId);
}

// A uid without a session counts as not attached, so an event for a user is withheld once the
// session has ended.
bool RemoteSessionServer::isUserAttached(int32_t uid, const std::string& userId) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    return entry != sessions_.end() && entry->second.attachedUsers.count(userId) != 0;
}

// Enters a session, or refuses it with one logged reason: uid 0, a uid still in use, or a user
// already at the session limit. With a limit of 5, the fifth session of a user is taken and the
// sixth refused. A refusal leaves both tables as they were.
bool RemoteSessionServer::addSession(int32_t uid, const RemoteSessionPtr& session, SessionIdentity identity) {
    std::string refusal;
    if (uid == 0) refusal = "uid 0 is the local client id";
    {
        RZ_ThreadMutex::Lock lock(mutex_);
        // A session without a user id has no total and so is not bound by the per-user limit. The
        // lookup uses find, because operator[] would leave an empty total behind after a refusal.
        const auto user = identity.userId.empty() ? users_.end() : users_.find(identity.userId);
        if (!refusal.empty()) {
        } else if (sessions_.count(uid) != 0) {
            refusal = "uid " + unsignedText(uid) + " has a session that has not ended";
        } else if (user != users_.end() && user->second.sessions >= maxUserSessions_) {
            refusal = "user " + identity.userId + " has " + std::to_string(user->second.sessions) +
                      " sessions|max:" + std::to_string(maxUserSessions_);
        } else {
            // This has to come before the identity is moved into the entry below, as it still
            // reads the user id.
            if (!identity.userId.empty()) ++users_[identity.userId].sessions;
            SessionEntry& entry = sessions_[uid];
            entry.session = session;
            entry.identity = std::move(identity);
            // The number tells this session from an earlier one with the same uid;
            // fileRegistrations compares it to notice that the uid was reused during a request.
            entry.generation = ++nextGeneration_;
            return true;
        }
    }
    writeErrorCategoryLine(KIV_EVENT_SITE("kiv::RemoteSessionServer::addSession"),
                           "res: " + getName() + "|session refused: " + refusal);
    return false;
}

// Overwrites the client id, user id and platform mark of the event with what the session was
// entered with, so values set by the peer do not survive. The identity is copied under the mutex
// and applied after it is released. An unknown uid still gets its event stamped, with a default
// identity, and the result is false.
bool RemoteSessionServer::stampFromSession(int32_t uid, Event& event, bool& platform) {
    SessionIdentity identity;
    bool known = false;
    if (uid != 0) {
        RZ_ThreadMutex::Lock lock(mutex_);
        const auto entry = sessions_.find(uid);
        if (entry != sessions_.end()) {
            identity = entry->second.identity;
            known = true;
        }
    }
    event.markClientId(static_cast<uint32_t>(uid));
    event.setUserId(identity.userId);
    if (identity.platformService) {
        event.getExtendParam()[kPlatformParam] = "1";
    } else {
        // The mark is removed and not merely left unset, since the event may have arrived with
        // one.
        event.getExtendParam().erase(kPlatformParam);
    }
    platform = identity.platformService;
    return known;
}

// Returns a copy, because the entry may be erased as soon as the mutex is released; an unknown uid
// gives a default identity.
SessionIdentity RemoteSessionServer::getIdentity(int32_t uid) {
    RZ_ThreadMutex::Lock lock(mutex_);
    const auto entry = sessions_.find(uid);
    return entry == sessions_.end() ? SessionIdentity() : entry->second.identity;
}

// Call with mutex_ held and use the pointer only under that same lock: takeEntry erases a user's
// total along with the last session. Gives nullptr for a session without a user, which is counted
// nowhere.
RemoteSessionServer::UserTotals* RemoteSessionServer::totalsOf(const SessionEntry& entry) {
    if (entry.identity.userId.empty()) return nullptr;
    const auto user = users_.find(entry.identity.userId);
    return user == users_.end() ? nullptr : &user->second;
}

// Removes a session and its share of the user's total in one locked step. The entry is handed to
// the caller, so its session handle is released after the mutex. Of two calls for the same uid
// only the first gets the entry.
bool RemoteSessionServer::takeEntry(int32_t uid, SessionEntry& taken) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    if (entry == sessions_.end()) return false;
    if (UserTotals* user = totalsOf(entry->second)) {
        // The amounts are unsigned, so the subtraction is capped: a total of 3 less a share of 5
        // becomes 0 instead of wrapping round to a huge number.
        user->held -= std::min(user->held, entry->second.held());
        // The user's total goes with the last session, so the table holds only users who have one.
        // The user pointer is dangling after the erase.
        if (--user->sessions == 0) users_.erase(entry->second.identity.userId);
    }
    taken = std::move(entry->second);
    sessions_.erase(entry);
    return true;
}

// Attaches a user to a session or detaches one, which decides what matchClientUserId lets through.
// Detaching succeeds for any existing session, even if the user was not attached. An attach is
// granted only for the user the session was entered with.
bool RemoteSessionServer::recordAttachment(int32_t uid, const std::string& userId, bool attach) {
    {
        RZ_ThreadMutex::Lock lock(mutex_);
        auto entry = sessions_.find(uid);
        if (entry == sessions_.end()) return false;
        std::set<std::string>& users = entry->second.attachedUsers;
        if (!attach) {
            users.erase(userId);
            return true;
        }
        const bool own = !userId.empty() && userId == entry->second.identity.userId;
        // A user who is already attached is accepted again even at the limit, since the set does
        // not grow.
        if (own && (users.count(userId) != 0 || users.size() < maxAttachedUsers_)) {
            users.insert(userId);
            return true;
        }
    }
    writeErrorCategoryLine(KIV_EVENT_SITE("kiv::RemoteSessionServer::recordAttachment"),
                           "attach refused! uid:" + unsignedText(uid) + "|user:" + userId);
    return false;
}

// The public setters share this write through a member pointer, so each limit changes under the
// mutex that its readers hold. Lowering a limit removes nothing that is already held; it only
// affects later requests.
void RemoteSessionServer::setBound(size_t RemoteSessionServer::*bound, size_t max) {
    RZ_ThreadMutex::Lock lock(mutex_);
    this->*bound = max;
}

void RemoteSessionServer::setMaxSubscriptions(size_t max) { setBound(&RemoteSessionServer::maxSubscriptions_, max); }

void RemoteSessionServer::setMaxAttachedUsers(size_t max) { setBound(&RemoteSessionServer::maxAttachedUsers_, max); }

void RemoteSessionServer::setMaxUserSubscriptions(size_t max) {
    setBound(&RemoteSessionServer::maxUserSubscriptions_, max);
}

void RemoteSessionServer::setMaxUserSessions(size_t max) { setBound(&RemoteSessionServer::maxUserSessions_, max); }

// Stamps the event first and then checks whether this session may send it. A platform session may
// send any event, another session only those whose sender is anySession. The platform flag comes
// from the session's identity, not from the event.
RemoteSessionServer::IntakeOutcome RemoteSessionServer::admitFromSession(int32_t uid, Event& event) {
    bool platform = false;
    if (!stampFromSession(uid, event, platform)) return IntakeOutcome::noSession;
    if (platform || senderOf(event.getEName()) == EventSender::anySession) return IntakeOutcome::taken;
    // Relaxed order is enough for a plain count that guards no other data. Each refused event is
    // counted, also when its log line is suppressed.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (firstDropOf(uid, event.getEName())) reportDroppedEvent(uid, event);
    return IntakeOutcome::refusedSender;
}

// Publishes only what admitFromSession has taken, so subscribers see the stamped identity. An
// empty handle is answered with noSession, without looking the uid up.
RemoteSessionServer::IntakeOutcome RemoteSessionServer::publishFromSession(int32_t uid, const EventPtr& event) {
    if (!event) return IntakeOutcome::noSession;
    const IntakeOutcome outcome = admitFromSession(uid, *event);
    if (outcome == IntakeOutcome::taken) sendEvent(event, false, true, std::string());
    return outcome;
}

// True only the first time a session has a given event id dropped, so repeated drops do not flood
// the log. Once kMaxLoggedDropIds ids are remembered, further ids go unlogged, which also bounds
// the set.
bool RemoteSessionServer::firstDropOf(int32_t uid, int32_t eventId) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    if (entry == sessions_.end()) return false;
    std::set<int32_t>& logged = entry->second.loggedDrops;
    if (logged.size() >= kMaxLoggedDropIds) return false;
    return logged.insert(eventId).second;
}

// Relies on the event being stamped already: the user shown is the one recorded for the session.
void RemoteSessionServer::reportDroppedEvent(int32_t uid, const Event& event) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::RemoteSessionServer::admitFromSession");
    const std::string message = "res: " + getName() + "|event dropped! uid:" + unsignedText(uid) +
                                "|user:" + event.getUserId() + "|event:" + eventName(event.getEName()) + "(" +
                                std::to_string(event.getEName()) + ")|only a platform session may send it";
    if (eventLogAdmits(kLogError)) writeEventLine(kLogError, site, message);
    writeErrorCategoryLine(site, message);
}

// Applies a batch in three steps: reserve room under the mutex, call the hub without it, then file
// the result under the mutex again. A refusal in the first step leaves hub and session untouched,
// so a batch is never cut short by a limit. The session may end while the hub is being called,
// which the generation number taken in the first step reveals.
RemoteSessionServer::SubscribeOutcome RemoteSessionServer::subscribeFromSession(
    int32_t uid, const IEventListenerPtr& listener, const std::vector<EVSubscribe>& entries,
    const std::string& resName) {
    RemoteSessionListener* session = sessionListenerOf(listener);
    // The listener must belong to the uid, otherwise one session could change the subscriptions of
    // another.
    if (session == nullptr || session->getUid() != uid) {
        return hasSession(uid) ? SubscribeOutcome::foreignListener : SubscribeOutcome::noSession;
    }
    size_t reserved = 0;
    uint64_t generation = 0;
    {
        RZ_ThreadMutex::Lock lock(mutex_);
        auto entry = sessions_.find(uid);
        if (entry == sessions_.end()) return SubscribeOutcome::noSession;
        const SubscribeOutcome outcome = reserve(uid, entry->second, entries, reserved);
        if (outcome != SubscribeOutcome::taken) return outcome;
        generation = entry->second.generation;
    }
    // The hub's lock comes before the server mutex: the hub is called without it.
    for (const EVSubscribe& item : entries) {
        // Entries run in the order given, so for a key named twice the last one stands, which is
        // also how effectOf counts it.
        if (item.subscribe) {
            subscribe(listener, item.subscribeName, item.subscribeTag, uid, resName);
        } else {
            unsubscribe(listener, item.subscribeName, item.subscribeTag, uid, resName);
        }
    }
    if (!fileRegistrations(uid, generation, entries, reserved)) {
        // The session ended meanwhile: what this request added leaves the hub again.
        for (const EVSubscribe& item : entries) {
            // Only the additions are undone; the removals need no reversal, because the session
            // they belonged to is gone.
            if (item.subscribe) unsubscribe(listener, item.subscribeName, item.subscribeTag, uid, resName);
        }
        return SubscribeOutcome::noSession;
    }
    return SubscribeOutcome::taken;
}

// Works out the net effect of a batch without changing anything. If the session holds (7, "a") and
// the batch subscribes (7, "b"), unsubscribes (7, "b") and unsubscribes (7, "a"), the result is 0
// added and 1 removed. Call with mutex_ held, as it reads the entry's registrations.
RemoteSessionServer::RequestEffect RemoteSessionServer::effectOf(const SessionEntry& entry,
                                                                 const std::vector<EVSubscribe>& entries) {
    // The last entry of a key decides whether the session holds it after the request.
    std::map<IdTag, bool> last;
    RequestEffect effect;
    for (const EVSubscribe& item : entries) {
        // Only new subscriptions are measured, so a long tag in an unsubscribe entry does not get
        // the batch refused.
        if (item.subscribe) effect.longestTag = std::max(effect.longestTag, item.subscribeTag.size());
        last[IdTag{item.subscribeName, item.subscribeTag}] = item.subscribe;
    }
    for (const auto& [key, subscribed] : last) {
        const bool held = entry.registrations.count(key) != 0;
        if (subscribed && !held) ++effect.added;
        if (!subscribed && held) ++effect.removed;
    }
    return effect;
}

// Checks tag length, the session's limit and the user's limit, in that order, and sets the room
// aside if they pass. The caller holds mutex_, so check and reservation are one step and two
// parallel requests cannot both take the last free place of a user.
RemoteSessionServer::SubscribeOutcome RemoteSessionServer::reserve(int32_t uid, SessionEntry& entry,
                                                                   const std::vector<EVSubscribe>& entries,
                                                                   size_t& reserved) {
    const RequestEffect effect = effectOf(entry, entries);
    size_t asked = 0;
    // This counts subscribe entries as sent, for the log only; repeated or already held keys make
    // it larger than effect.added.
    for (const EVSubscribe& item : entries) asked += item.subscribe ? 1 : 0;
    if (effect.longestTag > kMaxTagBytes) {
        reportRefusedSubscriptions(uid, SubscribeOutcome::tagTooLong, entry.held(), asked, maxSubscriptions_,
                                   "|tag bytes:" + std::to_string(effect.longestTag) + "|max tag bytes:" +
                                       std::to_string(kMaxTagBytes));
        return SubscribeOutcome::tagTooLong;
    }
    // A request that adds nothing to what the session holds is taken whatever the caps.
    const size_t growth = effect.added > effect.removed ? effect.added - effect.removed : 0;
    if (growth > 0 && entry.held() + growth > maxSubscriptions_) {
        reportRefusedSubscriptions(uid, SubscribeOutcome::overCap, entry.held(), asked, maxSubscriptions_, "");
        return SubscribeOutcome::overCap;
    }
    UserTotals* user = totalsOf(entry);
    if (growth > 0 && user != nullptr && user->held + growth > maxUserSubscriptions_) {
        reportRefusedSubscriptions(uid, SubscribeOutcome::userOverCap, user->held, asked, maxUserSubscriptions_,
                                   "|user:" + entry.identity.userId);
        return SubscribeOutcome::userOverCap;
    }
    // All additions are reserved, not just the net growth; the removals are credited when
    // fileRegistrations runs.
    reserved = effect.added;
    entry.reserved += reserved;
    if (user != nullptr) user->held += reserved;
    return SubscribeOutcome::taken;
}

// Turns the reservation into real registrations. Returns false, changing nothing, if the session
// has ended or its uid now belongs to a newer session; the reservation then needs no release, as
// takeEntry or onClear has already dropped it.
bool RemoteSessionServer::fileRegistrations(int32_t uid, uint64_t generation,
                                            const std::vector<EVSubscribe>& entries, size_t reserved) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    if (entry == sessions_.end() || entry->second.generation != generation) return false;
    SessionEntry& session = entry->second;
    // Taken before the changes below, so that the user's total can be corrected by the difference.
    const size_t before = session.held();
    for (const EVSubscribe& item : entries) {
        IdTag key{item.subscribeName, item.subscribeTag};
        if (item.subscribe) {
            session.registrations.insert(std::move(key));
        } else {
            session.registrations.erase(key);
        }
    }
    session.reserved -= std::min(session.reserved, reserved);
    if (UserTotals* user = totalsOf(session)) {
        // Replaces this session's old share by its new one and leaves those of the user's other
        // sessions alone: if held() goes from 101 to 100, a total of 151 becomes 150.
        user->held = user->held - std::min(user->held, before) + session.held();
    }
    return true;
}

// For the per-user limit, held and max describe the user's sessions together; in the other cases
// they are the figures of this session.
void RemoteSessionServer::reportRefusedSubscriptions(int32_t uid, SubscribeOutcome /*outcome*/, size_t held,
                                                     size_t asked, size_t max, const std::string& detail) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::RemoteSessionServer::subscribeFromSession");
    const std::string message = "res: " + getName() + "|subscriptions refused! uid:" + unsignedText(uid) +
                                "|held:" + std::to_string(held) + "|asked:" + std::to_string(asked) +
                                "|max:" + std::to_string(max) + detail;
    if (eventLogAdmits(kLogError)) writeEventLine(kLogError, site, message);
    writeErrorCategoryLine(site, message);
}

// Takes the session out of the table first, so new requests for the uid are refused while its
// registrations leave the hub. The local entry lives until return and so keeps the session handle
// to the end. Returns false for a uid without a session, such as on a second call.
bool RemoteSessionServer::endSession(int32_t uid, const IEventListenerPtr& listener) {
    SessionEntry ended;
    if (!takeEntry(uid, ended)) return false;
    // After the mutex: the hub's unsubscribe calls onUnsubscribe, which takes it.
    for (const auto& [eventId, tag] : ended.registrations) {
        unsubscribe(listener, eventId, tag, uid, std::string());
    }
    return true;
}

// The answer can be out of date on return, so code that acts on an entry looks it up again under
// its own lock.
bool RemoteSessionServer::hasSession(int32_t uid) {
    RZ_ThreadMutex::Lock lock(mutex_);
    return sessions_.count(uid) != 0;
}

// Returns a copy the caller can read without the mutex. An unknown uid gives an empty set, just
// like a session without subscriptions, so hasSession is needed to tell the two apart.
std::set<std::string> RemoteSessionServer::getSubscribeKeys(int32_t uid) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    return entry == sessions_.end() ? std::set<std::string>() : entry->second.subscribeKeys;
}

std::set<std::string> RemoteSessionServer::getAttachedUsers(int32_t uid) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    return entry == sessions_.end() ? std::set<std::string>() : entry->second.attachedUsers;
}

}  // namespace kiv
