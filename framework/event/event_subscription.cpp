/*
 * Files listeners under event id, tag and client id, and hands each published event to those that
 * match, on the publishing thread or through a named channel's thread. A publish runs from
 * sendEvent to collectListeners, which copies the matching handles under the read side of
 * subscriptionLock_, and then to deliver, which calls them with that lock released. Registering
 * and removing change the tables under the write side and call the hooks afterwards. Channel
 * handlers have a lock of their own, threadLock_, and a channel's thread starts when its name is
 * first asked for.
 */
#include "framework/event/event_subscription.h"

#include <algorithm>
#include <array>
#include <bit>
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

// "<what>|isRemote=<1|0>|key=<name>@<tag>#<keyClient>|clientid=<clientId>|lisinf=<name>"
std::string registrationLine(const char* what, const IEventListenerPtr& listener, int32_t eventId,
                             const std::string& tag, int32_t keyClient, int32_t clientId) {
    // The key's client and the clientid field can differ: when client 7 subscribes, the second
    // line has a key ending in #0 while its clientid is still 7.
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
    // Does not look for duplicates, because the caller adds from one set, which holds each
    // identity once. The ninth identity is the first to go to the hash set.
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
        // The empty check comes first so that the usual short list never pays for hashing.
        return !overflow_.empty() && overflow_.count(identity) != 0;
    }

  private:
    static constexpr size_t kInline = 8;
    // Bare pointers that are compared and never dereferenced or owned.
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
    // Ownership moves to the atomic pointer only after start() has returned; if start() throws,
    // the unique_ptr still frees the timer. From here on stopTimer is what deletes it.
    timer_.store(timer.release(), std::memory_order_release);
}

EventSubscription::~EventSubscription() {
    // The timer and the channel handlers were given a pointer to this hub, so they are stopped
    // before its members are destroyed.
    terminate();
}

void EventSubscription::terminate() {
    // The exchange lets just the first call through to the timer, even when two threads terminate
    // at once.
    if (!terminated_.exchange(true, std::memory_order_acq_rel)) stopTimer();
    // Again on every call: channels subscribed after the first terminate get threads anew.
    stopThreads();
}

void EventSubscription::stopTimer() {
    // Whoever swaps the pointer out owns it; a second caller gets null and returns, so the timer
    // is joined and deleted once.
    EventTimer* timer = timer_.exchange(nullptr, std::memory_order_acq_rel);
    if (timer == nullptr) return;
    timer->terminate();
    // The join has to come before the delete, since the running thread still uses the timer
    // object.
    timer->getThreadControl().join();
    delete timer;
}

void EventSubscription::stopThreads() {
    std::unordered_map<std::string, AsyncEventHandlerPtr> handlers;
    {
        RZ_RWLock::WLock guard(threadLock_);
        // The swap leaves an empty map behind, so getThreadHandler makes a new handler and thread
        // if the name is asked for again.
        handlers.swap(threadHandlers_);
    }
    // Outside threadLock_: a listener on a stopping channel may still publish by channel name.
    for (auto& entry : handlers) entry.second->stop();
}

void EventSubscription::clear() {
    // Channel threads stop before the tables are emptied, and before subscriptionLock_ is taken,
    // so a listener still at work on a channel can use the hub.
    stopThreads();
    std::unordered_map<int32_t, ListenerSet> clients;
    std::unordered_map<int32_t, IdListeners> subscriptions;
    {
        RZ_RWLock::WLock guard(subscriptionLock_);
        clients.swap(clientListeners_);
        subscriptions.swap(eventSubscriptions_);
        // The index holds raw pointers to the IdListeners inside the map swapped out above. It is
        // emptied in the same locked step, or a publish could follow a pointer to an entry that is
        // about to be destroyed.
        idIndex_.clear();
        remoteRegistrations_.store(0, std::memory_order_relaxed);
        for (auto& bits : localIds_) bits.store(0, std::memory_order_relaxed);
    }
    // The handles are released here, outside the lock: a listener's destructor may use the hub.
    clients.clear();
    subscriptions.clear();
    onClear();
}

// ---- registration keys --------------------------------------------------------------------

void EventSubscription::IdIndex::add(int32_t eventId, const IdListeners* entry) {
    // Growth is checked before the insert: the first entry makes 16 slots, the eighth still fits
    // because 16 is not above 16, and the ninth (18 > 16) doubles the table to 32. Sizes stay
    // powers of two, which the mask in place relies on.
    if ((used_ + 1) * 2 > slots_.size()) {
        // Half full at most, so that a probe ends soon at a free slot.
        std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        // 16 slots have four trailing zero bits and give a shift of 60; 32 slots give 59. It is
        // set before the old entries are placed again, as their positions depend on the new size.
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
        for (const Slot& slot : old) {
            if (slot.entry != nullptr) place(slot.eventId, slot.entry);
        }
    }
    // An id already present would be stored twice, so insertListener calls this only when
    // try_emplace has made a new entry.
    place(eventId, entry);
    ++used_;
}

void EventSubscription::IdIndex::place(int32_t eventId, const IdListeners* entry) noexcept {
    // Starts at the id's home slot and steps on, wrapping at the end, to the first free one. The
    // loop ends because add keeps at least half the slots free.
    size_t i = home(eventId);
    while (slots_[i].entry != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{eventId, entry};
}

// In line, with find: every publish looks its tag up here.
[[gnu::always_inline]] inline size_t EventSubscription::IdListeners::TagTable::probe(TagClientView key,
                                                                                   size_t hash) const noexcept {
    // Returns the slot holding the key or, failing that, the free slot where it would go; callers
    // tell them apart by a null entry. The table must have slots and one of them must be free,
    // otherwise the search has nowhere to start or end.
    size_t i = home(hash);
    for (;; i = next(i)) {
        const Slot& slot = slots_[i];
        if (slot.entry == nullptr) return i;
        // The stored hash is compared first, so tags are compared only when the hashes agree.
        if (slot.hash == hash && TagClientEqual()(slot.entry->key, key)) return i;
    }
}

[[gnu::always_inline]] inline EventSubscription::IdListeners::TagTable::Entry*
EventSubscription::IdListeners::TagTable::find(TagClientView key) const noexcept {
    // A table that never held a key has no slots at all, so probe must not be reached.
    if (used_ == 0) return nullptr;
    return slots_[probe(key, TagClientHash()(key))].entry.get();
}

EventSubscription::IdListeners::TagTable::Entry& EventSubscription::IdListeners::TagTable::obtain(
    TagClientView key) {
    const size_t hash = TagClientHash()(key);
    // The key is looked up before any growth, so asking again for a known key neither allocates
    // nor moves anything.
    if (used_ != 0) {
        Slot& slot = slots_[probe(key, hash)];
        if (slot.entry != nullptr) return *slot.entry;
    }
    // Half full at most, so that a probe ends soon at a free slot.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    // The tag text is copied only here, for a new key; look-ups work on the caller's view. The
    // entry has its own allocation, so references to its set stay valid when the slots move.
    auto entry = std::make_unique<Entry>(Entry{TagClient{std::string(key.tag), key.clientId}, {}});
    // Probed again because growing may have changed both the slot count and the key's position.
    Slot& slot = slots_[probe(key, hash)];
    slot.hash = hash;
    slot.entry = std::move(entry);
    ++used_;
    return *slot.entry;
}

void EventSubscription::IdListeners::TagTable::grow() {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (Slot& slot : old) {
        if (slot.entry == nullptr) continue;
        // The kept hash gives the new home without reading the tag again, and no keys are compared
        // since those in the table are already distinct.
        size_t i = home(slot.hash);
        while (slots_[i].entry != nullptr) i = next(i);
        slots_[i] = std::move(slot);
    }
}

void EventSubscription::IdListeners::TagTable::erase(TagClientView key) noexcept {
    if (used_ == 0) return;
    size_t hole = probe(key, TagClientHash()(key));
    if (slots_[hole].entry == nullptr) return;
    slots_[hole].entry.reset();
    --used_;
    // Each later entry of the run whose home is not between the hole and itself (cyclically)
    // moves into the hole, so no probe meets a free slot before its key.
    for (size_t i = next(hole); slots_[i].entry != nullptr; i = next(i)) {
        const size_t homeOf = home(slots_[i].hash);
        // With the hole at 3, an entry at 5 whose home is 4 stays, while one whose home is 2 moves
        // to 3. Across the end of a 16-slot table, with the hole at 15 and an entry at 1, homes 0
        // and 1 stay and home 14 moves.
        const bool staysPut = hole <= i ? (hole < homeOf && homeOf <= i) : (hole < homeOf || homeOf <= i);
        if (staysPut) continue;
        slots_[hole] = std::move(slots_[i]);
        // The move left this slot without an entry, so it is the next hole to fill; the loop stops
        // at the first slot that was free already.
        hole = i;
    }
}

const ListenerHashSet* EventSubscription::IdListeners::exactSet(std::string_view tag,
                                                                uint32_t clientId) const {
    // The any-tag key yields null here because collectListeners reads that set separately through
    // anyTagSet and would otherwise visit it twice.
    if (isAnyTag(tag, clientId) || byKey_.empty()) return nullptr;
    const TagTable::Entry* found = byKey_.find(TagClientView{tag, clientId});
    return found != nullptr ? &found->set : nullptr;
}

ListenerHashSet& EventSubscription::IdListeners::obtain(const std::string& tag, uint32_t clientId) {
    if (isAnyTag(tag, clientId)) return anyTag_;
    return byKey_.obtain(TagClientView{tag, clientId}).set;
}

ListenerHashSet* EventSubscription::IdListeners::find(std::string_view tag, uint32_t clientId) {
    // An empty any-tag set counts as missing, just like a key that was never made, so callers need
    // one null test.
    if (isAnyTag(tag, clientId)) return anyTag_.empty() ? nullptr : &anyTag_;
    TagTable::Entry* found = byKey_.find(TagClientView{tag, clientId});
    return found != nullptr ? &found->set : nullptr;
}

void EventSubscription::IdListeners::dropIfEmpty(std::string_view tag, uint32_t clientId) {
    if (isAnyTag(tag, clientId)) {
        // A fresh set, as a removed key's would be: the next listeners iterate in the same order.
        if (anyTag_.empty()) anyTag_ = ListenerHashSet();
        return;
    }
    const TagTable::Entry* found = byKey_.find(TagClientView{tag, clientId});
    // Erasing the key destroys its set, so a pointer obtained from find must not be used after
    // this call.
    if (found != nullptr && found->set.empty()) byKey_.erase(TagClientView{tag, clientId});
}

// ---- registrations ------------------------------------------------------------------------

bool EventSubscription::insertListener(const IEventListenerPtr& listener, int32_t eventId,
                                       const std::string& tag, uint32_t clientId) {
    listenerIdentity(listener);  // the null-handle exception before any set is made
    auto entry = eventSubscriptions_.try_emplace(eventId);
    // The index can keep this address because an unordered_map does not move its elements when it
    // rehashes.
    if (entry.second) idIndex_.add(eventId, &entry.first->second);
    // Removing a listener leaves this mark in place, so a marked id may have local listeners but
    // need not.
    if (!listener->isRemote()) markLocalListeners(eventId);  // before it can be found
    // The insert fails when the same identity is already under this key. The remote count then
    // stays as it was, and the repeat is only logged.
    if (entry.first->second.obtain(tag, clientId).insert(listener).second) {
        // Counts registrations, not listeners: a remote listener subscribed for client 7 under an
        // ordinary tag adds two, one for tag#7 and one for tag#0. sendEvent skips remote passes
        // while the total is zero.
        if (listener->isRemote()) remoteRegistrations_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (eventLogAdmits(kLogWarn)) {
        writeRegistration(
            KIV_EVENT_SITE("kiv::EventSubscription::subscribe"),
            "event subscribe repeat!eventname=" + EventFactory::getInstance()->getName(eventId) +
                "|tag=" + makeTagClientKey(tag, clientId) + "|lisinfo=" + listener->getName());
    }
    return false;
}

bool EventSubscription::eraseListener(IdListeners& keys, const IEventListenerPtr& listener,
                                      const std::string& tag, uint32_t clientId) {
    ListenerHashSet* set = keys.find(tag, clientId);
    if (set == nullptr) return false;
    auto stored = set->find(listener);
    if (stored != set->end()) {
        // The stored handle's flag: a handle of the same identity may be another object.
        if ((*stored)->isRemote()) remoteRegistrations_.fetch_sub(1, std::memory_order_relaxed);
        set->erase(stored);
    }
    keys.dropIfEmpty(tag, clientId);
    return true;
}

void EventSubscription::subscribe(const IEventListenerPtr& listener, int32_t eventId,
                                  const std::string& tag, int32_t clientId,
                                  const std::string& resName) {
    const EventLogSite site = KIV_EVENT_SITE("kiv::EventSubscription::subscribe");
    const bool logging = eventLogAdmits(kLogWarn);
    // An empty tag is only warned about; the subscription goes ahead.
    if (tag.empty() && logging) {
        writeRegistration(site, "warn!!!subscribe empty tag!eventname=" +
                                    EventFactory::getInstance()->getName(eventId) + "|tag=" + tag +
                                    "|clientid=" + std::to_string(clientId) +
                                    "|lisinf=" + listener->getName());
    }
    {
        RZ_RWLock::WLock guard(subscriptionLock_);
        insertListener(listener, eventId, tag, static_cast<uint32_t>(clientId));
        if (logging) {
            writeRegistration(
                site, registrationLine("subscribe", listener, eventId, tag, clientId, clientId));
        }
        if (clientId != 0) {
            // The second registration under client 0 is what a tagOnly publish finds. A
            // subscription to tag a for client 7 is therefore filed as both a#7 and a#0, and
            // removeSubscription has to undo both.
            insertListener(listener, eventId, tag, 0);
            ListenerSet& clients = clientListeners_[clientId];
            clients.insert(listener);
            if (logging) {
                writeRegistration(
                    site, registrationLine("subscribe_ex", listener, eventId, tag, 0, clientId) +
                              "|client_listeners=" + std::to_string(clients.size()));
            }
        }
    }
    // Called after the lock is released, so an override may call back into the hub.
    onSubscribe(listener, eventId, tag, clientId, resName);
}

void EventSubscription::subscribeBat(const IEventListenerPtr& listener,
                                     const EVSubscribeBatReq& request, const std::string& resName) {
    const bool logging = eventLogAdmits(kLogWarn);
    {
        // One write lock covers the whole batch, so a publish sees none of its registrations or
        // all of them. Each item is filed under client 0, without a client set.
        RZ_RWLock::WLock guard(subscriptionLock_);
        for (const EVSubscribe& item : request.subs) {
            insertListener(listener, item.subscribeName, item.subscribeTag, 0);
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
        // The channel records are guarded by subscriptionLock_ too, so they are changed in the
        // same locked step as the registration.
        forgetThreadRecord(listener);
        removed = removeSubscription(listener, eventId, tag, clientId);
    }
    if (removed) onUnsubscribe(listener, eventId, tag, clientId, resName);
}

void EventSubscription::forgetThreadRecord(const IEventListenerPtr& listener) {
    // The identity leads straight to the channel name, which saves searching every channel's set.
    // The caller holds subscriptionLock_ for writing.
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
    IdListeners& keys = byId->second;
    if (!eraseListener(keys, listener, tag, static_cast<uint32_t>(clientId))) return false;
    const bool logging = eventLogAdmits(kLogWarn);
    if (logging) {
        writeRegistration(
            site, registrationLine("unsubscribe", listener, eventId, tag, clientId, clientId));
    }
    if (clientId == 0) return true;

    if (!eraseListener(keys, listener, tag, 0)) return false;
    auto clients = clientListeners_.find(clientId);
    if (clients == clientListeners_.end() || clients->second.erase(listener) == 0) return false;
    // Empty client sets are dropped so that the map does not keep an entry for each client that
    // ever subscribed.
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
    // In single mode no channel is made: the listener is registered like any other, and
    // sendLocalEvent publishes to match.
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
        // A limit set for this channel by name wins over the general one, even if it was set
        // before the channel existed.
        auto own = channelQueueLimits_.find(threadName);  // threadLock_ is held for writing
        auto thread = std::make_shared<AsyncEventThread>(
            threadName, own != channelQueueLimits_.end()
                            ? own->second
                            : channelQueueLimit_.load(std::memory_order_relaxed));
        // Started before findOrCreate can hand the handler to anyone, so a handler that is found
        // has a started thread.
        thread->start();
        return AsyncEventHandlerPtr(new AsyncEventHandler(this, thread));
    });
}

ListenerSet EventSubscription::getThreadListeners(const std::string& threadName) const {
    RZ_RWLock::RLock guard(subscriptionLock_);
    auto found = threadListeners_.find(threadName);
    // Returned by value, so the caller can go through the set without holding subscriptionLock_.
    return found != threadListeners_.end() ? found->second : ListenerSet();
}

void EventSubscription::setChannelQueueLimit(uint64_t limit) {
    // Stored before the lock is taken: a channel being made at the same moment is either in the
    // map when the loop runs or is created later with the new limit.
    channelQueueLimit_.store(limit, std::memory_order_relaxed);
    RZ_RWLock::WLock guard(threadLock_);
    // A general limit replaces the named ones: after 10 for one channel and then 100 for all, that
    // channel has 100.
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
    // Takes all listeners recorded for the channel; the event's id and tag are not consulted here.
    const ListenerSet listeners = getThreadListeners(threadName);
    if (listeners.empty()) {
        writeEventLibraryError(site, "thread listner not found!fixThread=" + threadName);
        return;
    }
    // Held during the pushes, so stopThreads, which needs the write side, cannot take the handler
    // out of the map halfway through.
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

// Overflow lists kept per thread for the next publish that matches more listeners than a match
// list holds in place, which otherwise allocated one. A handler that publishes takes another;
// each goes back emptied, so the listeners are released when the publish ends.
class SpareMatchLists {
  public:
    static void take(std::vector<IEventListenerPtr>& list) {
        if (lists().empty()) return;
        list = std::move(lists().back());
        lists().pop_back();
    }
    static void giveBack(std::vector<IEventListenerPtr>& list) {
        // Clearing releases the handles now but keeps the allocated room, which is the point of
        // saving the list.
        list.clear();
        // Bounds what a thread holds on to: at most 8 lists with room for 64 handles each. A
        // larger list is freed with its owner.
        if (list.capacity() <= kCapacityKept && lists().size() < kListsKept) lists().push_back(std::move(list));
    }

  private:
    static constexpr size_t kCapacityKept = 64;
    static constexpr size_t kListsKept = 8;
    static std::vector<std::vector<IEventListenerPtr>>& lists() {
        // One store per thread, so taking and giving back need no lock.
        thread_local std::vector<std::vector<IEventListenerPtr>> spare;
        return spare;
    }
};

}  // namespace

void EventSubscription::MatchList::push(const IEventListenerPtr& listener) {
    if (inPlace_ < kInline) {
        // Builds the handle in raw storage, so places that are not used cost nothing. The count
        // goes up only afterwards; if the copy throws, the destructor does not touch the unbuilt
        // place.
        new (room_ + inPlace_ * sizeof(IEventListenerPtr)) IEventListenerPtr(listener);
        ++inPlace_;
        return;
    }
    if (overflow_.capacity() == 0) SpareMatchLists::take(overflow_);
    overflow_.push_back(listener);
}

EventSubscription::MatchList::~MatchList() {
    // Handles built by placement new are not destroyed by the compiler, so each is destroyed by
    // hand to drop its reference.
    for (size_t i = 0; i < inPlace_; ++i) inPlace(i).~IEventListenerPtr();
    if (overflow_.capacity() != 0) SpareMatchLists::giveBack(overflow_);
}

void EventSubscription::sendEvent(const EventPtr& event, bool isRemote, bool tagOnly,
                                  const std::string& /*text*/) {
    const int32_t eventId = event->getEName();  // the null-handle exception, on every pass
    // Without remote registrations a remote pass would reject every listener it looked at.
    if (isRemote && !hasRemoteRegistrations()) return;
    MatchResult result;
    collectListeners(event, eventId, result, isRemote, tagOnly);
    if (result.listeners.empty()) return;
    static const std::string kNoFrame;  // local listeners only: nothing framed
    std::string frame;
    if (result.remoteCount > 0) {
        // The send time is set before the frame is built from the event. One frame serves all
        // remote listeners, and a publish that reaches only local ones skips both steps.
        event->setSendTime(RZ_TimeProvider::getInstance()->nowMs());
        frame = RemoteAsyncEventBuilder::makeRemoteEventBuffer(event);
    }
    const uint32_t delivered = deliver(event, result, result.remoteCount > 0 ? frame : kNoFrame);
    // Matches that were all terminated or threw leave nothing to count, so the statistics see only
    // publishes that reached someone.
    if (delivered == 0) return;
    if (EventStatManager* stats = activeEventStats()) {
        stats->statEvent(event, isRemote, tagOnly, delivered);
    }
}

void EventSubscription::sendLocalAndRemoteEvent(const EventPtr& event) {
    sendEvent(event);
    sendRemoteEvent(event);
}

void EventSubscription::collectListeners(const EventPtr& event, int32_t eventId,
                                         MatchResult& result, bool isRemote, bool tagOnly) {
    RZ_RWLock::RLock guard(subscriptionLock_);
    const IdListeners* keys = idIndex_.find(eventId);
    if (keys == nullptr) return;
    const ListenerHashSet* exact =
        keys->exactSet(event->getTag(), tagOnly ? 0 : event->getClientId());
    const ListenerHashSet* any = keys->anyTagSet();

    auto take = [&](const IEventListenerPtr& listener) {
        result.listeners.push(listener);
        if (listener->isRemote()) ++result.remoteCount;
    };
    // With only one set there can be no duplicates, so the identity bookkeeping is skipped.
    if (exact == nullptr || any == nullptr) {
        const ListenerHashSet* only = exact != nullptr ? exact : any;
        if (only == nullptr) return;
        for (const IEventListenerPtr& listener : *only) {
            if (passes(listener, event, isRemote)) take(listener);
        }
        return;
    }
    // A set holds each identity once; only the second set needs a look at the first.
    TakenIdentities taken;
    for (const IEventListenerPtr& listener : *exact) {
        if (!passes(listener, event, isRemote)) continue;
        // Noted only after the listener has passed, so the array fills with real matches and the
        // second loop skips just those already taken.
        taken.add(listenerIdentity(listener));
        take(listener);
    }
    for (const IEventListenerPtr& listener : *any) {
        if (!passes(listener, event, isRemote)) continue;
        if (taken.contains(listenerIdentity(listener))) continue;
        take(listener);
    }
}

bool EventSubscription::findsListeners(int32_t eventId, const std::string& tag, bool isRemote) {
    RZ_RWLock::RLock guard(subscriptionLock_);
    const IdListeners* keys = idIndex_.find(eventId);
    if (keys == nullptr) return false;
    auto holdsKind = [isRemote](const ListenerHashSet* set) {
        if (set == nullptr) return false;
        for (const IEventListenerPtr& listener : *set) {
            if (listener->isRemote() == isRemote) return true;
        }
        return false;
    };
    // Looks under client 0 and the any-tag key and asks no match hook, so true means that a
    // listener of this kind is registered, not that it would accept a given event.
    return holdsKind(keys->exactSet(tag, 0)) || holdsKind(keys->anyTagSet());
}

bool EventSubscription::remoteListenerTakes(const IEventListenerPtr& listener,
                                            const EventPtr& event) {
    // The hook wants a string to write to; nothing reads it here.
    std::string scratch;
    return matchClientUserId(listener, event, scratch);
}

uint32_t EventSubscription::deliver(const EventPtr& event, const MatchResult& result,
                                    const std::string& frame) {
    uint32_t delivered = 0;
    result.listeners.forEach([&](const IEventListenerPtr& listener) {
        // A listener that is terminated or throws a standard exception is left out of the count,
        // and the rest still get the event.
        if (deliverTo(listener, event, frame)) ++delivered;
    });
    return delivered;
}

namespace {

// Built only for a line: a delivery that goes well writes none.
EventLogSite deliverySite() {
    return KIV_EVENT_SITE("kiv::EventSubscription::sendEvent");
}

}  // namespace

bool EventSubscription::deliverTo(const IEventListenerPtr& listener, const EventPtr& event,
                                  const std::string& frame) {
    // Checked at delivery because the handles were copied earlier, and a listener may have
    // terminated since then.
    if (listener->isTerminated()) {
        if (eventLogAdmits(kLogError)) {
            writeEventLine(kLogError, deliverySite(),
                           "res = " + name_ + "Listener is terminate!|event," + event->toString() +
                               "info|" + listener->getName() +
                               "|buffer size:" + std::to_string(frame.size()));
        }
        return false;
    }
    try {
        if (listener->isRemote()) {
            // The frame is filled whenever a remote listener was collected, because
            // collectListeners counted it in remoteCount.
            listener->onRemoteEvent(frame);
        } else {
            listener->onEvent(event);
        }
        return true;
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception end here; any other type leaves deliverTo
        // and ends the publish for the remaining listeners.
        writeEventLibraryError(deliverySite(), "res = " + name_ + "|sendEvent| exception, reason = " +
                                                   e.what() + "|event:" + event->toString());
        return false;
    }
}

// ---- hooks --------------------------------------------------------------------------------

void EventSubscription::onSubscribe(const IEventListenerPtr&, int32_t, const std::string&, int32_t,
                                    const std::string&) {}

// Reached only when removeSubscription returned true, and with subscriptionLock_ already released.
void EventSubscription::onUnsubscribe(const IEventListenerPtr&, int32_t, const std::string&,
                                      int32_t, const std::string&) {}

void EventSubscription::onSubscribeBat(const IEventListenerPtr&, const EVSubscribeBatReq&,
                                       const std::string&) {}

void EventSubscription::onUnsubscribeBat(const IEventListenerPtr&, const EVSubscribeBatReq&,
                                         const std::string&) {}

// Runs at the end of clear, when the tables are empty and the old handles have been released.
void EventSubscription::onClear() {}

bool EventSubscription::matchClient(IEventListenerPtr, const EventPtr&, std::string&) {
    return true;
}

// Accepts every listener unless overridden; remoteListenerTakes returns this answer unchanged.
bool EventSubscription::matchClientUserId(IEventListenerPtr, const EventPtr&, std::string&) {
    return true;
}

}  // namespace kiv
