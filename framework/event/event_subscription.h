#pragma once
// The in-process publish/subscribe hub.
//
// Listeners register for an event type id, a tag and a client id; a published event (type N,
// tag T, client C) reaches the listeners registered for N under "T#C" and those under the
// any-tag key "#0". A registration with client C != 0 is also stored under "T#0", so an event
// with client 0 reaches every client's listener of tag T, while an event for client C does not
// reach listeners of (T, 0). With tagOnly the event's client is taken as 0.
//
//   hub->subscribe(listener, EN_ORDER, "600000.SH", 0, "");        // on the publisher's thread
//   hub->subscribeOnThread("et_order", listener, EN_ORDER, "", "");  // on the channel's thread
//   hub->sendEvent(event);
//
// Listeners subscribed directly run on the publishing thread; listeners subscribed on a channel
// run on that channel's delivery thread (AsyncEventThread), which the first subscription naming
// the channel creates. In single mode no delivery threads are used: every delivery happens on
// the publishing thread.
//
// Matching runs under the subscription lock for reading; delivery after it is released, so no
// hub lock is held while a listener or hook runs. The lock is not recursive: getRealListener,
// getName and the matching hooks run under it and must not subscribe or unsubscribe.
// terminate, clear and the destructor wait for the hub's threads, so they must not run on one
// of them. Publishing never fails towards the publisher: failing listeners are logged and
// skipped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/base/rz_rw_lock.h"
#include "framework/event/async_event_thread.h"
#include "framework/event/ev_payloads.h"
#include "framework/event/event.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_timer.h"
#include "framework/util/rz_short_text.h"

namespace kiv {

class EventSubscription : public IEventSubscriber {
  public:
    // withTimer: the hub owns an event timer whose thread starts here.
    EventSubscription(const std::string& name, bool withTimer);
    // terminate, then the registrations are released.
    ~EventSubscription() override;

    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    // ---- registrations ----
    // resName is only passed on to the hooks. The null-handle exception for an empty listener.
    void subscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                   int32_t clientId, const std::string& resName) override;
    // Removing what is not registered is no error (nothing logged, no hook).
    void unsubscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                     int32_t clientId, const std::string& resName) override;
    // Every item under (subscribeName, subscribeTag, client 0).
    void subscribeBat(const IEventListenerPtr& listener, const EVSubscribeBatReq& request,
                      const std::string& resName) override;

    // ---- channels ----
    // Subscribes the listener for delivery on the named channel (client id 0).
    void subscribeOnThread(const std::string& threadName, const IEventListenerPtr& listener,
                           int32_t eventId, const std::string& tag, const std::string& resName);
    // The channel's handler, created with its started thread on first use.
    AsyncEventHandlerPtr getThreadHandler(const std::string& threadName);
    // A copy of the listeners recorded on the channel.
    ListenerSet getThreadListeners(const std::string& threadName) const;
    // Queues the event for every listener recorded on the channel, whatever they subscribed
    // for; in single mode the same as sendEvent(event, false, false).
    virtual void sendLocalEvent(const EventPtr& event, const std::string& threadName);

    void setSingleMode(bool singleMode) noexcept {
        singleMode_.store(singleMode, std::memory_order_relaxed);
    }
    bool isSingleMode() const noexcept { return singleMode_.load(std::memory_order_relaxed); }
    // Incoming-queue limit of the channels, existing and future (none by default: nothing is
    // dropped).
    void setChannelQueueLimit(uint64_t limit);
    // The limit of one channel, existing or future; for channels that carry only market data,
    // whose dropped events later ones replace.
    void setChannelQueueLimit(const std::string& threadName, uint64_t limit);

    // ---- publishing ----
    virtual void sendEvent(const EventPtr& event) { sendEvent(event, false, false, std::string()); }
    // isRemote selects the listeners whose flag has this value; tagOnly ignores the event's
    // client id; the text is not used.
    void sendEvent(const EventPtr& event, bool isRemote, bool tagOnly, const std::string& text);
    virtual void sendRemoteEvent(const EventPtr& event) = 0;
    // Whether an event of the id with this tag and client 0 has a candidate listener of that
    // kind (its tag's or any tag's). The user match of remote delivery is not applied, so true
    // may still reach no one; false means a publish would reach no one, and a publisher may skip
    // building the event.
    bool hasListeners(int32_t eventId, const std::string& tag, bool isRemote) {
        // Answered in line for the ids nobody registered for, most of a publisher's questions.
        if (isRemote ? !hasRemoteRegistrations() : !mayHaveLocalListeners(eventId)) return false;
        return findsListeners(eventId, tag, isRemote);
    }
    // Ids this far apart share the bit of the local-listener filter (see mayHaveLocalListeners).
    static constexpr size_t kLocalIdBits = 4096;
    // The same question for sendRemoteEvent; true here, as a hub's remote side may forward
    // without subscriptions.
    virtual bool mayReachRemote(int32_t /*eventId*/, const std::string& /*tag*/) { return true; }
    // mayReachRemote for every tag of every id at once: false only when mayReachRemote is false
    // for all of them. A class answering mayReachRemote its own way answers this with it.
    virtual bool mayReachRemoteUnderAnyTag() { return true; }
    // Whether some tag of the id may have a listener of either kind: false means no event of the
    // id reaches anyone, so a publisher may skip a whole batch of them without asking per tag.
    bool mayHaveListeners(int32_t eventId) { return mayHaveLocalListeners(eventId) || mayReachRemoteUnderAnyTag(); }
    // sendEvent, then sendRemoteEvent.
    virtual void sendLocalAndRemoteEvent(const EventPtr& event);

    // ---- hooks: nothing here ----
    virtual void onSubscribe(const IEventListenerPtr& listener, int32_t eventId,
                             const std::string& tag, int32_t clientId, const std::string& resName);
    virtual void onUnsubscribe(const IEventListenerPtr& listener, int32_t eventId,
                               const std::string& tag, int32_t clientId,
                               const std::string& resName);
    virtual void onSubscribeBat(const IEventListenerPtr& listener, const EVSubscribeBatReq& request,
                                const std::string& resName);
    virtual void onUnsubscribeBat(const IEventListenerPtr& listener,
                                  const EVSubscribeBatReq& request, const std::string& resName);
    virtual void onClear();
    // Whether a remote listener receives the event; true here. Called under the subscription
    // lock: must not subscribe or unsubscribe.
    virtual bool matchClient(IEventListenerPtr listener, const EventPtr& event,
                             std::string& errMsg);
    virtual bool matchClientUserId(IEventListenerPtr listener, const EventPtr& event,
                                   std::string& errMsg);

    // ---- lifecycle ----
    std::string getName() const { return name_; }
    // Null for a hub without timer and after terminate.
    EventTimer* getEventTimer() const noexcept { return timer_.load(std::memory_order_acquire); }
    // Stops the timer (once), then the delivery threads; a later call stops only channels
    // created since. Registrations stay.
    void terminate();
    // Drops the delivery threads and every registration, then calls onClear. The channel
    // records stay, so a later channel subscription creates its thread anew.
    void clear();
    bool isTerminated() const noexcept { return terminated_.load(std::memory_order_acquire); }

  private:
    // A registration key: the tag and client id of makeTagClientKey's "tag#client", kept apart
    // so that a publish finds its set without building the text. Equal keys, equal texts.
    struct TagClientView {
        std::string_view tag;
        uint32_t clientId = 0;
    };
    struct TagClient {
        std::string tag;
        uint32_t clientId = 0;
        TagClientView view() const noexcept { return {tag, clientId}; }
    };
    // Tags are short symbols: hashed and compared in line.
    struct TagClientHash {
        using is_transparent = void;
        size_t operator()(const TagClientView& key) const noexcept {
            return RZ_ShortText::hash(key.tag, RZ_ShortText::mix(key.tag.size(), key.clientId));
        }
        size_t operator()(const TagClient& key) const noexcept { return (*this)(key.view()); }
    };
    struct TagClientEqual {
        using is_transparent = void;
        static const TagClientView& viewOf(const TagClientView& key) noexcept { return key; }
        static TagClientView viewOf(const TagClient& key) noexcept { return key.view(); }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return viewOf(a).clientId == viewOf(b).clientId && RZ_ShortText::same(viewOf(a).tag, viewOf(b).tag);
        }
    };

    // The registrations of one event id. A key's set exists while it holds a listener; the
    // any-tag key's ("#0", which every publish consults) is kept apart and reset when emptied.
    class IdListeners {
      public:
        static bool isAnyTag(std::string_view tag, uint32_t clientId) noexcept {
            return clientId == 0 && tag.empty();
        }
        // The set of a key other than the any-tag key, or null.
        const ListenerHashSet* exactSet(std::string_view tag, uint32_t clientId) const;
        const ListenerHashSet* anyTagSet() const { return anyTag_.empty() ? nullptr : &anyTag_; }
        // The set of any key, created when missing.
        ListenerHashSet& obtain(const std::string& tag, uint32_t clientId);
        // Null when the key has no set.
        ListenerHashSet* find(std::string_view tag, uint32_t clientId);
        void dropIfEmpty(std::string_view tag, uint32_t clientId);

      private:
        // The sets by key: open addressing over a power of two with linear probing and no
        // tombstones (an erase shifts the run after it back), where a map's look-up divides by
        // its bucket count. Each key's set lives in its own node, so its address holds while
        // other keys come and go.
        class TagTable {
          public:
            struct Entry {
                TagClient key;
                ListenerHashSet set;
            };
            bool empty() const noexcept { return used_ == 0; }
            Entry* find(TagClientView key) const noexcept;
            // The entry of the key, created when missing.
            Entry& obtain(TagClientView key);
            void erase(TagClientView key) noexcept;

          private:
            struct Slot {
                size_t hash = 0;
                std::unique_ptr<Entry> entry;  // null: free
            };
            size_t home(size_t hash) const noexcept {
                return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> shift_);
            }
            size_t next(size_t i) const noexcept { return (i + 1) & (slots_.size() - 1); }
            // The slot holding the key, or the free slot ending its probe.
            size_t probe(TagClientView key, size_t hash) const noexcept;
            void grow();

            std::vector<Slot> slots_;
            size_t used_ = 0;
            unsigned shift_ = 64;
        };

        TagTable byKey_;
        ListenerHashSet anyTag_;
    };

    // The entries of eventSubscriptions_ (never removed but all at once) by id, for publishing:
    // open addressing over a power of two, where the map's look-up divides by its bucket count.
    class IdIndex {
      public:
        const IdListeners* find(int32_t eventId) const noexcept {
            if (slots_.empty()) return nullptr;
            for (size_t i = home(eventId);; i = (i + 1) & (slots_.size() - 1)) {
                const Slot& slot = slots_[i];
                if (slot.entry == nullptr || slot.eventId == eventId) return slot.entry;
            }
        }
        // For an id not yet indexed.
        void add(int32_t eventId, const IdListeners* entry);
        void clear() noexcept {
            slots_.clear();
            used_ = 0;
        }

      private:
        struct Slot {
            int32_t eventId = 0;
            const IdListeners* entry = nullptr;  // null: free
        };
        size_t home(int32_t eventId) const noexcept {
            const uint64_t spread = uint64_t{static_cast<uint32_t>(eventId)} * 0x9E3779B97F4A7C15ull;
            return static_cast<size_t>(spread >> shift_);
        }
        void place(int32_t eventId, const IdListeners* entry) noexcept;

        std::vector<Slot> slots_;
        size_t used_ = 0;
        unsigned shift_ = 64;
    };

    // The listeners of one publish in match order (distinct identities): a few in place, more
    // in a list of the thread's own. The handles keep each listener alive until it ends.
    class MatchList {
      public:
        MatchList() = default;
        ~MatchList();
        MatchList(const MatchList&) = delete;
        MatchList& operator=(const MatchList&) = delete;

        void push(const IEventListenerPtr& listener);
        bool empty() const noexcept { return inPlace_ == 0; }
        template <typename Visit>
        void forEach(Visit&& visit) const {
            for (size_t i = 0; i < inPlace_; ++i) visit(inPlace(i));
            for (const IEventListenerPtr& listener : overflow_) visit(listener);
        }

      private:
        static constexpr size_t kInline = 8;
        // Raw room: only the handles pushed are made and released.
        const IEventListenerPtr& inPlace(size_t i) const noexcept {
            return std::launder(reinterpret_cast<const IEventListenerPtr*>(room_))[i];
        }
        alignas(IEventListenerPtr) unsigned char room_[kInline * sizeof(IEventListenerPtr)];
        size_t inPlace_ = 0;
        std::vector<IEventListenerPtr> overflow_;
    };

    struct MatchResult {
        MatchList listeners;
        int32_t remoteCount = 0;
    };

    void collectListeners(const EventPtr& event, int32_t eventId, MatchResult& result,
                          bool isRemote, bool tagOnly);
    bool passes(const IEventListenerPtr& listener, const EventPtr& event, bool isRemote) {
        if (listener->isRemote() != isRemote) return false;
        return !isRemote || remoteListenerTakes(listener, event);
    }
    bool remoteListenerTakes(const IEventListenerPtr& listener, const EventPtr& event);
    uint32_t deliver(const EventPtr& event, const MatchResult& result, const std::string& frame);
    bool deliverTo(const IEventListenerPtr& listener, const EventPtr& event,
                   const std::string& frame);
    // hasListeners's look-up under the subscription lock.
    bool findsListeners(int32_t eventId, const std::string& tag, bool isRemote);

  protected:
    bool hasRemoteRegistrations() const noexcept {
        return remoteRegistrations_.load(std::memory_order_relaxed) != 0;
    }

  private:
    // Event ids that had a local listener since the last clear, folded onto bits. A bit is set
    // before the listener goes in and stays through unsubscribes (the locked look-up answers
    // then), so a clear bit means no local listener: hasListeners needs no lock for most ids
    // nobody listens to.
    static size_t localIdBit(int32_t eventId) noexcept {
        return static_cast<uint32_t>(eventId) % kLocalIdBits;
    }
    bool mayHaveLocalListeners(int32_t eventId) const noexcept {
        const size_t bit = localIdBit(eventId);
        return (localIds_[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1u;
    }
    void markLocalListeners(int32_t eventId) noexcept {
        const size_t bit = localIdBit(eventId);
        localIds_[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
    }

    // Under subscriptionLock_ for writing.
    bool insertListener(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                        uint32_t clientId);
    // False when the key has no set; the listener need not be in it.
    bool eraseListener(IdListeners& keys, const IEventListenerPtr& listener, const std::string& tag,
                       uint32_t clientId);
    void forgetThreadRecord(const IEventListenerPtr& listener);
    bool removeSubscription(const IEventListenerPtr& listener, int32_t eventId,
                            const std::string& tag, int32_t clientId);

    void stopTimer();
    void stopThreads();

    RZ_RWLock threadLock_;
    RZ_RWLock subscriptionLock_;
    const std::string name_;
    std::unordered_map<std::string, AsyncEventHandlerPtr> threadHandlers_;  // threadLock_
    std::unordered_map<int32_t, IdListeners> eventSubscriptions_;           // subscriptionLock_
    IdIndex idIndex_;                                                        // subscriptionLock_
    // Remote listeners in the sets of eventSubscriptions_, written under subscriptionLock_: a
    // remote pass of a hub without any has nothing to look for.
    std::atomic<int64_t> remoteRegistrations_{0};
    std::atomic<uint64_t> localIds_[kLocalIdBits / 64]{};  // written under subscriptionLock_
    std::unordered_map<int32_t, ListenerSet> clientListeners_;              // subscriptionLock_
    std::unordered_map<std::string, ListenerSet> threadListeners_;          // subscriptionLock_
    std::unordered_map<IEventListener*, std::string> listenerThreads_;      // subscriptionLock_
    std::atomic<bool> singleMode_{false};
    std::atomic<uint64_t> channelQueueLimit_{AsyncEventThread::kDefaultQueueLimit};
    std::unordered_map<std::string, uint64_t> channelQueueLimits_;  // by name, under threadLock_
    const bool withTimer_;
    std::atomic<EventTimer*> timer_{nullptr};
    std::atomic<bool> terminated_{false};
};

}  // namespace kiv
