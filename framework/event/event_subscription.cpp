#include "framework/event/event_subscription.h"

#include <array>
#include <charconv>
#include <exception>
#include <memory>
#include <unordered_set>
#include <utility>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_factory.h"
#include "framework/event/event_log.h"
#include "framework/event/event_stat_manager.h"
#include "framework/event/find_or_create.h"
#include "framework/event/remote_async_event_builder.h"
#include "framework/log/rz_log_stream.h"

namespace kiv {

namespace {

const std::string& anyTagKey() {
    static const std::string key = makeAnyTagClientKey();
    return key;
}

// makeTagClientKey's text, built into a buffer of the thread's own: a publish looks its key up
// once and must not pay an allocation for it.
const std::string& tagClientKeyOf(const std::string& tag, uint32_t clientId) {
    thread_local std::string key;
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, clientId).ptr;
    key.assign(tag);
    key.push_back('#');
    key.append(digits, end);
    return key;
}

// "<what>|isRemote=<1|0>|key=<name>@<tag>#<keyClient>|clientid=<clientId>|lisinf=<name>"
std::string registrationLine(const char* what, const IEventListenerPtr& listener, int32_t eventId,
                             const std::string& tag, int32_t keyClient, int32_t clientId) {
    return std::string(what) + "|isRemote=" + (listener->isRemote() ? "1" : "0") +
           "|key=" + makeSubscribeKey(eventId, tag, static_cast<uint32_t>(keyClient)) +
           "|clientid=" + std::to_string(clientId) + "|lisinf=" + listener->getName();
}

void writeRegistration(const EventLogSite& site, const std::string& line) {
    writeEventLine(kLogWarn, site, line);
}

// The identities taken from the event's own key, so that the any-tag key adds each listener
// once. Publishes reach few listeners: a small array, a hash set only beyond it.
class TakenIdentities {
  public:
    void add(IEventListener* identity) {
        if (count_ < kInline) {
            inline_[count_++] = identity;
            return;
        }
        overflow_.insert(identity);
    }
    bool contains(IEventListener* identity) const {
        for (size_t i = 0; i < count_; ++i) {
            if (inline_[i] == identity) return true;
        }
        return !overflow_.empty() && overflow_.count(identity) != 0;
    }

  private:
    static constexpr size_t kInline = 8;
    std::array<IEventListener*, kInline> inline_{};
    size_t count_ = 0;
    std::unordered_set<IEventListener*> overflow_;
};

}  // namespace

// ---- lifecycle ----------------------------------------------------------------------------

EventSubscription::EventSubscription(const std::string& name, bool withTimer)
    : name_(name), withTimer_(withTimer) {
    if (!withTimer_) return;
    auto timer = std::make_unique<EventTimer>(this);
    timer->start();
    timer_.store(timer.release(), std::memory_order_release);
}

EventSubscription::~EventSubscription() {
    terminate();
}

void EventSubscription::terminate() {
    if (!terminated_.exchange(true, std::memory_order_acq_rel)) stopTimer();
    // Again on every call: channels subscribed after the first terminate get threads anew.
    stopThreads();
}

void EventSubscription::stopTimer() {
    EventTimer* timer = timer_.exchange(nullptr, std::memory_order_acq_rel);
    if (timer == nullptr) return;
    timer->terminate();
    timer->getThreadControl().join();
    delete timer;
}

void EventSubscription::stopThreads() {
    std::unordered_map<std::string, AsyncEventHandlerPtr> handlers;
    {
        RZ_RWLock::WLock guard(threadLock_);
        handlers.swap(threadHandlers_);
    }
    // Outside threadLock_: a listener on a stopping channel may still publish by channel name.
    for (auto& entry : handlers) entry.second->stop();
}

void EventSubscription::clear() {
    stopThreads();
    std::unordered_map<int32_t, ListenerSet> clients;
    std::unordered_map<int32_t, KeyListeners> subscriptions;
    {
        RZ_RWLock::WLock guard(subscriptionLock_);
        clients.swap(clientListeners_);
        subscriptions.swap(eventSubscriptions_);
    }
    // The handles are released here, outside the lock: a listener's destructor may use the hub.
    clients.clear();
    subscriptions.clear();
    onClear();
}

// ---- registrations ------------------------------------------------------------------------

bool EventSubscription::insertListener(const IEventListenerPtr& listener, int32_t eventId,
                                       const std::string& key) {
    if (eventSubscriptions_[eventId][key].insert(listener).second) return true;
    if (eventLogAdmits(kLogWarn)) {
        writeRegistration(
            KIV_EVENT_SITE("kiv::EventSubscription::subscribe"),
            "event subscribe repeat!eventname=" + EventFactory::getInstance()->getName(eventId) +
                "|tag=" + key + "|lisinfo=" + listener->getName());
    }
    return false;
}

void EventSubscription::subscribe(const IEventListenerPtr& listener, int32_t eventId,
                                  const std::string& tag, int32_t clientId,
                                  const std::string& resName) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::EventSubscription::subscribe");
    const bool logging = eventLogAdmits(kLogWarn);
    if (tag.empty() && logging) {
        writeRegistration(site, "warn!!!subscribe empty tag!eventname=" +
                                    EventFactory::getInstance()->getName(eventId) + "|tag=" + tag +
                                    "|clientid=" + std::to_string(clientId) +
                                    "|lisinf=" + listener->getName());
    }
    {
        RZ_RWLock::WLock guard(subscriptionLock_);
        insertListener(listener, eventId, makeTagClientKey(tag, static_cast<uint32_t>(clientId)));
        if (logging) {
            writeRegistration(
                site, registrationLine("subscribe", listener, eventId, tag, clientId, clientId));
        }
        if (clientId != 0) {
            insertListener(listener, eventId, makeTagClientKey(tag, 0));
            ListenerSet& clients = clientListeners_[clientId];
            clients.insert(listener);
            if (logging) {
                writeRegistration(
                    site, registrationLine("subscribe_ex", listener, eventId, tag, 0, clientId) +
                              "|client_listeners=" + std::to_string(clients.size()));
            }
        }
    }
    onSubscribe(listener, eventId, tag, clientId, resName);
}

void EventSubscription::subscribeBat(const IEventListenerPtr& listener,
                                     const EVSubscribeBatReq& request, const std::string& resName) {
    const bool logging = eventLogAdmits(kLogWarn);
    {
        RZ_RWLock::WLock guard(subscriptionLock_);
        for (const EVSubscribe& item : request.subs) {
            insertListener(listener, item.subscribeName, makeTagClientKey(item.subscribeTag, 0));
            if (logging) {
                writeRegistration(KIV_EVENT_SITE("kiv::EventSubscription::subscribeBat"),
                                  registrationLine("subscribe_bat", listener, item.subscribeName,
                                                   item.subscribeTag, 0, 0));
            }
        }
    }
    onSubscribeBat(listener, request, resName);
}

void EventSubscription::unsubscribe(const IEventListenerPtr& listener, int32_t eventId,
                                    const std::string& tag, int32_t clientId,
                                    const std::string& resName) {
    if (!listener) return;
    bool removed = false;
    {
        RZ_RWLock::WLock guard(subscriptionLock_);
        forgetThreadRecord(listener);
        removed = removeSubscription(listener, eventId, tag, clientId);
    }
    if (removed) onUnsubscribe(listener, eventId, tag, clientId, resName);
}

void EventSubscription::forgetThreadRecord(const IEventListenerPtr& listener) {
    auto record = listenerThreads_.find(listenerIdentity(listener));
    if (record == listenerThreads_.end()) return;
    auto channel = threadListeners_.find(record->second);
    if (channel != threadListeners_.end()) channel->second.erase(listener);
}

// Removes the registration under tag#clientId and, for a client id, under tag#0 and from the
// client's set; false when any of them is missing (then the hook is not called).
bool EventSubscription::removeSubscription(const IEventListenerPtr& listener, int32_t eventId,
                                           const std::string& tag, int32_t clientId) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::EventSubscription::unsubscribe");
    auto byId = eventSubscriptions_.find(eventId);
    if (byId == eventSubscriptions_.end()) return false;
    KeyListeners& keys = byId->second;
    auto exact = keys.find(makeTagClientKey(tag, static_cast<uint32_t>(clientId)));
    if (exact == keys.end()) return false;
    exact->second.erase(listener);
    if (exact->second.empty()) keys.erase(exact);
    const bool logging = eventLogAdmits(kLogWarn);
    if (logging) {
        writeRegistration(
            site, registrationLine("unsubscribe", listener, eventId, tag, clientId, clientId));
    }
    if (clientId == 0) return true;

    auto anyClient = keys.find(makeTagClientKey(tag, 0));
    if (anyClient == keys.end()) return false;
    anyClient->second.erase(listener);
    if (anyClient->second.empty()) keys.erase(anyClient);
    auto clients = clientListeners_.find(clientId);
    if (clients == clientListeners_.end() || clients->second.erase(listener) == 0) return false;
    if (clients->second.empty()) clientListeners_.erase(clients);
    if (logging) {
        writeRegistration(site,
                          registrationLine("unsubscribe_ex", listener, eventId, tag, 0, clientId));
    }
    return true;
}

// ---- channels -----------------------------------------------------------------------------

void EventSubscription::subscribeOnThread(const std::string& threadName,
                                          const IEventListenerPtr& listener, int32_t eventId,
                                          const std::string& tag, const std::string& resName) {
    if (isSingleMode()) {
        subscribe(listener, eventId, tag, 0, resName);
        return;
    }
    getThreadHandler(threadName)->subscribe(listener, eventId, tag, 0, resName);
    RZ_RWLock::WLock guard(subscriptionLock_);
    threadListeners_[threadName].insert(listener);
    listenerThreads_[listenerIdentity(listener)] = threadName;
}

AsyncEventHandlerPtr EventSubscription::getThreadHandler(const std::string& threadName) {
    return findOrCreate(threadLock_, threadHandlers_, threadName, [&] {
        auto own = channelQueueLimits_.find(threadName);  // threadLock_ is held for writing
        auto thread = std::make_shared<AsyncEventThread>(
            threadName, own != channelQueueLimits_.end()
                            ? own->second
                            : channelQueueLimit_.load(std::memory_order_relaxed));
        thread->start();
        return AsyncEventHandlerPtr(new AsyncEventHandler(this, thread));
    });
}

ListenerSet EventSubscription::getThreadListeners(const std::string& threadName) const {
    RZ_RWLock::RLock guard(subscriptionLock_);
    auto found = threadListeners_.find(threadName);
    return found != threadListeners_.end() ? found->second : ListenerSet();
}

void EventSubscription::setChannelQueueLimit(uint64_t limit) {
    channelQueueLimit_.store(limit, std::memory_order_relaxed);
    RZ_RWLock::WLock guard(threadLock_);
    channelQueueLimits_.clear();
    for (auto& entry : threadHandlers_) entry.second->getThread()->setQueueLimit(limit);
}

void EventSubscription::setChannelQueueLimit(const std::string& threadName, uint64_t limit) {
    RZ_RWLock::WLock guard(threadLock_);
    channelQueueLimits_[threadName] = limit;
    auto found = threadHandlers_.find(threadName);
    if (found != threadHandlers_.end()) found->second->getThread()->setQueueLimit(limit);
}

void EventSubscription::sendLocalEvent(const EventPtr& event, const std::string& threadName) {
    if (isSingleMode()) {
        sendEvent(event, false, false, std::string());
        return;
    }
    const EventLogSite site = KIV_EVENT_SITE("kiv::EventSubscription::sendLocalEvent");
    const ListenerSet listeners = getThreadListeners(threadName);
    if (listeners.empty()) {
        writeEventLibraryError(site, "thread listner not found!fixThread=" + threadName);
        return;
    }
    RZ_RWLock::RLock guard(threadLock_);
    auto handler = threadHandlers_.find(threadName);
    if (handler == threadHandlers_.end()) {
        writeEventLibraryError(site, "thread handler not found!fixThread=" + threadName);
        return;
    }
    for (const IEventListenerPtr& listener : listeners) handler->second->push(event, listener);
}

// ---- publishing ---------------------------------------------------------------------------

namespace {

// Match lists kept per thread for the next publish, which otherwise allocated one. A handler
// that publishes takes another; each goes back emptied, so the listeners are released when
// the publish ends, as before.
class SpareMatchList {
  public:
    explicit SpareMatchList(std::vector<IEventListenerPtr>& list) : list_(list) {
        if (spare().empty()) return;
        list_ = std::move(spare().back());
        spare().pop_back();
    }
    ~SpareMatchList() {
        list_.clear();
        if (list_.capacity() <= kCapacityKept && spare().size() < kListsKept) spare().push_back(std::move(list_));
    }
    SpareMatchList(const SpareMatchList&) = delete;
    SpareMatchList& operator=(const SpareMatchList&) = delete;

  private:
    static constexpr size_t kCapacityKept = 64;
    static constexpr size_t kListsKept = 8;
    static std::vector<std::vector<IEventListenerPtr>>& spare() {
        thread_local std::vector<std::vector<IEventListenerPtr>> lists;
        return lists;
    }
    std::vector<IEventListenerPtr>& list_;
};

}  // namespace

void EventSubscription::sendEvent(const EventPtr& event, bool isRemote, bool tagOnly,
                                  const std::string& /*text*/) {
    MatchResult result;
    const SpareMatchList reused(result.listeners);
    collectListeners(event, result, isRemote, tagOnly);
    if (result.listeners.empty()) return;
    std::string frame;
    if (result.remoteCount > 0) {
        event->setSendTime(RZ_TimeProvider::getInstance()->nowMs());
        frame = RemoteAsyncEventBuilder::makeRemoteEventBuffer(event);
    }
    const uint32_t delivered = deliver(event, result, frame);
    if (delivered == 0) return;
    if (EventStatManager* stats = activeEventStats()) {
        stats->statEvent(event, isRemote, tagOnly, delivered);
    }
}

void EventSubscription::sendLocalAndRemoteEvent(const EventPtr& event) {
    sendEvent(event);
    sendRemoteEvent(event);
}

void EventSubscription::collectListeners(const EventPtr& event, MatchResult& result, bool isRemote,
                                         bool tagOnly) {
    RZ_RWLock::RLock guard(subscriptionLock_);
    auto byId = eventSubscriptions_.find(event->getEName());
    if (byId == eventSubscriptions_.end()) return;
    const KeyListeners& keys = byId->second;
    const std::string& key = tagClientKeyOf(event->getTag(), tagOnly ? 0 : event->getClientId());
    const ListenerHashSet* exact = nullptr;
    if (key != anyTagKey()) {
        auto found = keys.find(key);
        if (found != keys.end()) exact = &found->second;
    }
    auto anyFound = keys.find(anyTagKey());
    const ListenerHashSet* any = anyFound != keys.end() ? &anyFound->second : nullptr;
    result.listeners.reserve((exact ? exact->size() : 0) + (any ? any->size() : 0));

    // A set holds each identity once; only the second set needs a look at the first.
    TakenIdentities taken;
    const bool bothSets = exact != nullptr && any != nullptr;
    auto take = [&](const IEventListenerPtr& listener) {
        result.listeners.push_back(listener);
        ++(listener->isRemote() ? result.remoteCount : result.localCount);
    };
    if (exact != nullptr) {
        for (const IEventListenerPtr& listener : *exact) {
            if (!passes(listener, event, isRemote)) continue;
            if (bothSets) taken.add(listenerIdentity(listener));
            take(listener);
        }
    }
    if (any != nullptr) {
        for (const IEventListenerPtr& listener : *any) {
            if (!passes(listener, event, isRemote)) continue;
            if (bothSets && taken.contains(listenerIdentity(listener))) continue;
            take(listener);
        }
    }
}

bool EventSubscription::passes(const IEventListenerPtr& listener, const EventPtr& event,
                               bool isRemote) {
    if (listener->isRemote() != isRemote) return false;
    if (!isRemote) return true;
    std::string scratch;
    return matchClientUserId(listener, event, scratch);
}

uint32_t EventSubscription::deliver(const EventPtr& event, const MatchResult& result,
                                    const std::string& frame) {
    uint32_t delivered = 0;
    for (const IEventListenerPtr& listener : result.listeners) {
        if (deliverTo(listener, event, frame)) ++delivered;
    }
    return delivered;
}

bool EventSubscription::deliverTo(const IEventListenerPtr& listener, const EventPtr& event,
                                  const std::string& frame) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::EventSubscription::sendEvent");
    if (listener->isTerminated()) {
        if (eventLogAdmits(kLogError)) {
            writeEventLine(kLogError, site,
                           "res = " + name_ + "Listener is terminate!|event," + event->toString() +
                               "info|" + listener->getName() +
                               "|buffer size:" + std::to_string(frame.size()));
        }
        return false;
    }
    try {
        if (listener->isRemote()) {
            listener->onRemoteEvent(frame);
        } else {
            listener->onEvent(event);
        }
        return true;
    } catch (const std::exception& e) {
        writeEventLibraryError(site, "res = " + name_ + "|sendEvent| exception, reason = " +
                                         e.what() + "|event:" + event->toString());
        return false;
    }
}

// ---- hooks --------------------------------------------------------------------------------

void EventSubscription::onSubscribe(const IEventListenerPtr&, int32_t, const std::string&, int32_t,
                                    const std::string&) {}

void EventSubscription::onUnsubscribe(const IEventListenerPtr&, int32_t, const std::string&,
                                      int32_t, const std::string&) {}

void EventSubscription::onSubscribeBat(const IEventListenerPtr&, const EVSubscribeBatReq&,
                                       const std::string&) {}

void EventSubscription::onUnsubscribeBat(const IEventListenerPtr&, const EVSubscribeBatReq&,
                                         const std::string&) {}

void EventSubscription::onClear() {}

bool EventSubscription::matchClient(IEventListenerPtr, const EventPtr&, std::string&) {
    return true;
}

bool EventSubscription::matchClientUserId(IEventListenerPtr, const EventPtr&, std::string&) {
    return true;
}

}  // namespace kiv
