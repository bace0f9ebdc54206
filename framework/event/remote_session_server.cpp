#include "framework/event/remote_session_server.h"

#include <algorithm>

#include "framework/event/event_factory.h"
#include "framework/event/event_log.h"
#include "framework/log/rz_log_stream.h"

namespace kiv {

namespace {

constexpr const char* kCastFailedText = "dynamic_cast failed!local subscribe...";

std::string unsignedText(int32_t value) {
    return std::to_string(static_cast<uint32_t>(value));
}

std::string eventName(int32_t eventId) { return EventFactory::getInstance()->getName(eventId); }

RemoteSessionListener* sessionListenerOf(const IEventListenerPtr& listener) {
    return dynamic_cast<RemoteSessionListener*>(listener.get());
}

}  // namespace

void RemoteSession::send(const std::string& /*frame*/) {}

RemoteSessionListener::RemoteSessionListener(const RemoteSessionPtr& session,
                                             const std::string& name, bool isRemote)
    : IEventListener(name, isRemote), session_(session) {}

RemoteSessionListener::~RemoteSessionListener() = default;

int32_t RemoteSessionListener::getUid() const { return session_->getUid(); }

void RemoteSessionListener::onRemoteEvent(const std::string& bytes) { session_->send(bytes); }

void RemoteSessionListener::onEvent(const EventPtr& /*event*/) {}

RemoteSessionServer::RemoteSessionServer(const std::string& name) : EventSubscription(name, true) {}

RemoteSessionServer::~RemoteSessionServer() {
    // Threads that publish through this server must end before its virtual functions change.
    terminate();
}

void RemoteSessionServer::sendRemoteEvent(const EventPtr& event) {
    sendEvent(event, true, false, std::string());
}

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
    entry->second.subscribeKeys.insert(
        makeSubscribeKey(eventId, tag, static_cast<uint32_t>(clientId)));
}

void RemoteSessionServer::onUnsubscribe(const IEventListenerPtr& listener, int32_t eventId,
                                        const std::string& tag, int32_t clientId,
                                        const std::string& /*resName*/) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::RemoteSessionServer::onUnsubscribe");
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
    entry->second.subscribeKeys.erase(makeSubscribeKey(eventId, tag, static_cast<uint32_t>(clientId)));
    if (debug) writeEventLine(kLogDebug, site, "res: " + getName() + "|onUnsubscribe| success");
}

void RemoteSessionServer::reportNoSession(const EventLogSite& site, const std::string& eventText,
                                          const std::string& operation, int32_t uid,
                                          int32_t eventId, const std::string& tag) {
    const std::string detail = unsignedText(uid) + ", " + eventName(eventId) + ", tag:" + tag;
    if (eventLogAdmits(kLogError)) writeEventLine(kLogError, site, "res: " + getName() + eventText + detail);
    writeErrorCategoryLine(site, "RemoteSessionServer::" + operation + " should not be here! uid:" + detail);
}

void RemoteSessionServer::onClear() {
    std::map<int32_t, SessionEntry> released;
    {
        RZ_ThreadMutex::Lock lock(mutex_);
        released.swap(sessions_);
    }
    // The session handles go after the mutex: a session's destructor may reach the server.
}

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

bool RemoteSessionServer::matchClientUserId(IEventListenerPtr listener, const EventPtr& event,
                                            std::string& errMsg) {
    if (!matchClient(listener, event, errMsg)) return false;
    const std::string& userId = event->getUserId();
    if (userId.empty()) return true;
    int32_t uid = 0;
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

bool RemoteSessionServer::isUserAttached(int32_t uid, const std::string& userId) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    return entry != sessions_.end() && entry->second.attachedUsers.count(userId) != 0;
}

bool RemoteSessionServer::addSession(int32_t uid, const RemoteSessionPtr& session, SessionIdentity identity) {
    if (uid == 0) {
        writeErrorCategoryLine(KIV_EVENT_SITE("kiv::RemoteSessionServer::addSession"),
                               "res: " + getName() + "|session refused: uid 0 is the local client id");
        return false;
    }
    SessionEntry replaced;
    RZ_ThreadMutex::Lock lock(mutex_);
    SessionEntry& entry = sessions_[uid];
    replaced = std::move(entry);
    entry = SessionEntry();
    entry.session = session;
    entry.identity = std::move(identity);
    return true;
}

bool RemoteSessionServer::stampFromSession(int32_t uid, Event& event) {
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
        event.getExtendParam().erase(kPlatformParam);
    }
    return known;
}

SessionIdentity RemoteSessionServer::getIdentity(int32_t uid) {
    RZ_ThreadMutex::Lock lock(mutex_);
    const auto entry = sessions_.find(uid);
    return entry == sessions_.end() ? SessionIdentity() : entry->second.identity;
}

bool RemoteSessionServer::takeEntry(int32_t uid, SessionEntry& taken) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    if (entry == sessions_.end()) return false;
    taken = std::move(entry->second);
    sessions_.erase(entry);
    return true;
}

bool RemoteSessionServer::removeSession(int32_t uid) {
    SessionEntry removed;  // released after the mutex: a session's destructor may reach the server
    return takeEntry(uid, removed);
}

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
        if (own && (users.count(userId) != 0 || users.size() < maxAttachedUsers_)) {
            users.insert(userId);
            return true;
        }
    }
    writeErrorCategoryLine(KIV_EVENT_SITE("kiv::RemoteSessionServer::recordAttachment"),
                           "attach refused! uid:" + unsignedText(uid) + "|user:" + userId);
    return false;
}

void RemoteSessionServer::setMaxSubscriptions(size_t max) {
    RZ_ThreadMutex::Lock lock(mutex_);
    maxSubscriptions_ = max;
}

void RemoteSessionServer::setMaxAttachedUsers(size_t max) {
    RZ_ThreadMutex::Lock lock(mutex_);
    maxAttachedUsers_ = max;
}

bool RemoteSessionServer::publishFromSession(int32_t uid, const EventPtr& event) {
    if (!event || !stampFromSession(uid, *event)) return false;
    sendEvent(event, false, true, std::string());
    return true;
}

RemoteSessionServer::SubscribeOutcome RemoteSessionServer::subscribeFromSession(
    int32_t uid, const IEventListenerPtr& listener, const std::vector<EVSubscribe>& entries,
    const std::string& resName) {
    RemoteSessionListener* session = sessionListenerOf(listener);
    if (session == nullptr || session->getUid() != uid) return SubscribeOutcome::noSession;
    size_t reserved = 0;
    {
        RZ_ThreadMutex::Lock lock(mutex_);
        auto entry = sessions_.find(uid);
        if (entry == sessions_.end()) return SubscribeOutcome::noSession;
        if (!reserve(entry->second, entries, reserved)) {
            const size_t held = entry->second.registrations.size() + entry->second.reserved;
            const size_t max = maxSubscriptions_;
            lock.release();
            size_t asked = 0;
            for (const EVSubscribe& item : entries) asked += item.subscribe ? 1 : 0;
            reportRefusedSubscriptions(uid, held, asked, max);
            return SubscribeOutcome::overCap;
        }
    }
    // The hub's lock comes before the server mutex: the hub is called without it.
    for (const EVSubscribe& item : entries) {
        if (item.subscribe) {
            subscribe(listener, item.subscribeName, item.subscribeTag, uid, resName);
        } else {
            unsubscribe(listener, item.subscribeName, item.subscribeTag, uid, resName);
        }
    }
    if (!fileRegistrations(uid, entries, reserved)) {
        // The session ended meanwhile: what this request added leaves the hub again.
        for (const EVSubscribe& item : entries) {
            if (item.subscribe) unsubscribe(listener, item.subscribeName, item.subscribeTag, uid, resName);
        }
        return SubscribeOutcome::noSession;
    }
    return SubscribeOutcome::taken;
}

bool RemoteSessionServer::reserve(SessionEntry& entry, const std::vector<EVSubscribe>& entries,
                                  size_t& reserved) {
    const size_t held = entry.registrations.size() + entry.reserved;
    if (held > maxSubscriptions_) return false;
    const size_t room = maxSubscriptions_ - held;
    std::set<IdTag> fresh;
    for (const EVSubscribe& item : entries) {
        if (!item.subscribe) continue;
        IdTag key{item.subscribeName, item.subscribeTag};
        if (entry.registrations.count(key) != 0) continue;
        // Stops one past the room: a refused request never holds more than that.
        if (fresh.insert(std::move(key)).second && fresh.size() > room) return false;
    }
    reserved = fresh.size();
    entry.reserved += reserved;
    return true;
}

bool RemoteSessionServer::fileRegistrations(int32_t uid, const std::vector<EVSubscribe>& entries,
                                            size_t reserved) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    if (entry == sessions_.end()) return false;
    SessionEntry& session = entry->second;
    for (const EVSubscribe& item : entries) {
        IdTag key{item.subscribeName, item.subscribeTag};
        if (item.subscribe) {
            session.registrations.insert(std::move(key));
        } else {
            session.registrations.erase(key);
        }
    }
    // A session added anew under the uid meanwhile started from nothing.
    session.reserved -= std::min(session.reserved, reserved);
    return true;
}

void RemoteSessionServer::reportRefusedSubscriptions(int32_t uid, size_t held, size_t asked,
                                                     size_t max) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::RemoteSessionServer::subscribeFromSession");
    const std::string message = "res: " + getName() + "|subscriptions refused! uid:" + unsignedText(uid) +
                                "|held:" + std::to_string(held) + "|asked:" + std::to_string(asked) +
                                "|max:" + std::to_string(max);
    if (eventLogAdmits(kLogError)) writeEventLine(kLogError, site, message);
    writeErrorCategoryLine(site, message);
}

bool RemoteSessionServer::endSession(int32_t uid, const IEventListenerPtr& listener) {
    SessionEntry ended;
    if (!takeEntry(uid, ended)) return false;
    // After the mutex: the hub's unsubscribe calls onUnsubscribe, which takes it.
    for (const auto& [eventId, tag] : ended.registrations) {
        unsubscribe(listener, eventId, tag, uid, std::string());
    }
    return true;
}

bool RemoteSessionServer::hasSession(int32_t uid) {
    RZ_ThreadMutex::Lock lock(mutex_);
    return sessions_.count(uid) != 0;
}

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
