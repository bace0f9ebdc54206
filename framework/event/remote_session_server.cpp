#include "framework/event/remote_session_server.h"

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
    event.setClientId(static_cast<uint32_t>(uid));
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

bool RemoteSessionServer::removeSession(int32_t uid) {
    SessionEntry removed;
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    if (entry == sessions_.end()) return false;
    removed = std::move(entry->second);
    sessions_.erase(entry);
    return true;
}

bool RemoteSessionServer::recordAttachment(int32_t uid, const std::string& userId, bool attach) {
    RZ_ThreadMutex::Lock lock(mutex_);
    auto entry = sessions_.find(uid);
    if (entry == sessions_.end()) return false;
    if (attach) {
        entry->second.attachedUsers.insert(userId);
    } else {
        entry->second.attachedUsers.erase(userId);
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
