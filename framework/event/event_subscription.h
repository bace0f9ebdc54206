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
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/base/rz_rw_lock.h"
#include "framework/event/async_event_thread.h"
#include "framework/event/ev_payloads.h"
#include "framework/event/event.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_timer.h"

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
    using KeyListeners = std::unordered_map<std::string, ListenerHashSet>;

    struct MatchResult {
        std::vector<IEventListenerPtr> listeners;  // distinct identities
        int32_t remoteCount = 0;
        int32_t localCount = 0;
    };

    void collectListeners(const EventPtr& event, MatchResult& result, bool isRemote, bool tagOnly);
    bool passes(const IEventListenerPtr& listener, const EventPtr& event, bool isRemote);
    uint32_t deliver(const EventPtr& event, const MatchResult& result, const std::string& frame);
    bool deliverTo(const IEventListenerPtr& listener, const EventPtr& event,
                   const std::string& frame);

    // Under subscriptionLock_ for writing.
    bool insertListener(const IEventListenerPtr& listener, int32_t eventId, const std::string& key);
    void forgetThreadRecord(const IEventListenerPtr& listener);
    bool removeSubscription(const IEventListenerPtr& listener, int32_t eventId,
                            const std::string& tag, int32_t clientId);

    void stopTimer();
    void stopThreads();

    RZ_RWLock threadLock_;
    RZ_RWLock subscriptionLock_;
    const std::string name_;
    std::unordered_map<std::string, AsyncEventHandlerPtr> threadHandlers_;  // threadLock_
    std::unordered_map<int32_t, KeyListeners> eventSubscriptions_;          // subscriptionLock_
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
