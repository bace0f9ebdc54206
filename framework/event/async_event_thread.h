#pragma once
// Delivery threads: one per named channel of a hub ("et_order", "et_position", ...). Publishers
// queue (event, listener) pairs; the channel's one thread calls each listener's onEvent, one
// event at a time, priority events first.
//
// A cycle of the thread: when both backlogs are empty it reports the incoming queue's length,
// waits for the queue and takes all of it at once; it sorts what it took into the priority
// backlog (prior above 0) and the normal backlog (prior 0 or below), then delivers at most 50
// items, priority ones first. While a backlog still holds items, newly pushed ones wait in the
// incoming queue, so priority items overtake only those of the same take or still waiting.
// Delivered items are released together when the thread next looks for work, before it
// sleeps.
//
// By default nothing is dropped: order, position and account channels carry state that a lost
// event would corrupt. Past 1,000,000 pending items a channel writes a warning line on the
// "event" log, at most every 10 s. A channel that carries only market data may be given a
// queue limit instead: a push beyond it is dropped, counted and reported in an error line at
// most every 10 s.
//
// AsyncEventHandler ties a channel to its hub: it wraps listeners in AsyncEventThreadListener,
// whose onEvent queues the event for the wrapped listener, and owns the channel's thread.

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/base/rz_thread.h"
#include "framework/event/ev_payloads.h"
#include "framework/event/event.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_stat_source.h"
#include "framework/event/repeated_line_limiter.h"
#include "framework/stat/property_report.h"

namespace kiv {

class EventSubscription;

// The subscription operations shared by the hub and its channel handlers.
class IEventSubscriber : public RZ_HandleBase {
  public:
    ~IEventSubscriber() override = default;
    virtual void subscribe(const IEventListenerPtr& listener, int32_t eventId,
                           const std::string& tag, int32_t clientId,
                           const std::string& resName) = 0;
    virtual void unsubscribe(const IEventListenerPtr& listener, int32_t eventId,
                             const std::string& tag, int32_t clientId,
                             const std::string& resName) = 0;
    virtual void subscribeBat(const IEventListenerPtr& listener, const EVSubscribeBatReq& request,
                              const std::string& resName) = 0;
};

class AsyncEventThread : public RZ_Thread {
  public:
    // An empty listener stands for that of the item before it in the same queue, whose
    // reference covers both: publishers of a run of events for one listener then leave the
    // listener's count alone, which the delivery thread keeps releasing. (A push without a
    // listener is refused with its error line, so an empty one means nothing else.)
    struct QueueItem {
        EventPtr event;
        IEventListenerPtr listener;
    };
    // Items of one take, delivered from the front. Delivered items stay in place until release,
    // which the thread calls when it next looks for work; the storage is kept for the next take
    // and becomes the publishers' incoming queue in exchange for theirs.
    class Backlog {
      public:
        using iterator = std::vector<QueueItem>::iterator;
        bool empty() const noexcept { return head_ == items_.size(); }
        size_t size() const noexcept { return items_.size() - head_; }
        iterator begin() noexcept { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
        iterator end() noexcept { return items_.end(); }
        void push_back(QueueItem&& item) { items_.push_back(std::move(item)); }
        // The first `count` items were delivered.
        void advance(size_t count) noexcept { head_ += count; }
        void eraseFrom(iterator first) { items_.erase(first, items_.end()); }
        // Only when empty: the delivered items are released, a large storage given back.
        void release();
        // Only when released: the backlog becomes `incoming`, which gets the kept storage.
        void exchange(std::vector<QueueItem>& incoming) noexcept { items_.swap(incoming); }

      private:
        std::vector<QueueItem> items_;
        size_t head_ = 0;
    };

    static constexpr int32_t kBatchLimit = 50;
    static constexpr uint64_t kNoQueueLimit = UINT64_MAX;
    static constexpr uint64_t kDefaultQueueLimit = kNoQueueLimit;
    static constexpr uint64_t kDefaultPendingWarning = 1000000;
    static constexpr int64_t kDropLineIntervalMs = 10000;

    // Does not run until start.
    explicit AsyncEventThread(const std::string& name, uint64_t queueLimit = kDefaultQueueLimit);
    // Stops the thread and waits for it when it still runs.
    ~AsyncEventThread() override;

    // Queues one delivery and wakes the thread; any thread. Dropped beyond the queue limit;
    // refused with an error line without a listener.
    void push(const EventPtr& event, const IEventListenerPtr& listener);

    void run() override;
    // One cycle of run. Waits for the incoming queue when both backlogs are empty, unless
    // terminate was called.
    void runCycle();
    // Delivers items from the front of the backlog, at most `limit`; returns how many it took,
    // whether each was delivered, skipped (terminated listener) or failed.
    int32_t batchProcess(int32_t limit, Backlog& backlog);
    // Asks run to end at the start of its next cycle and wakes it.
    void terminate();

    const std::string& getName() const noexcept { return name_; }
    // Pushes beyond `limit` pending items are dropped; kNoQueueLimit keeps every one.
    void setQueueLimit(uint64_t limit) noexcept {
        queueLimit_.store(limit, std::memory_order_relaxed);
    }
    uint64_t getQueueLimit() const noexcept { return queueLimit_.load(std::memory_order_relaxed); }
    // Pending items past which the warning line is written.
    void setPendingWarning(uint64_t pending) noexcept {
        pendingWarning_.store(pending, std::memory_order_relaxed);
    }
    // Pushes since the last take (the reported queue length).
    uint64_t queuedCount() const;
    // Pushes refused because the queue was full.
    uint64_t droppedCount() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  private:
    void reportQueueLength();
    void takeIncoming();
    void fillSharedListeners();
    void separatePriority();
    void deliver(const EventPtr& event, const IEventListenerPtr& listener, bool timed);
    void deliverTimed(const EventPtr& event, IEventListener& listener);
    [[gnu::cold]] void reportTerminated(IEventListener& listener);
    [[gnu::cold]] void reportFailure(const EventPtr& event, const char* what);
    void reportDrop();
    void reportLongQueue(uint64_t pending);
    void reportMissingListener(const EventPtr& event);

    const std::string name_;
    // The incoming queue: the only state shared with publishers, under queueMutex_.
    mutable std::mutex queueMutex_;
    std::condition_variable queueCond_;
    std::vector<QueueItem> incoming_;
    uint64_t queuedCount_ = 0;
    bool waiting_ = false;  // the thread sleeps on queueCond_: a push must wake it
    IEventListener* tailListener_ = nullptr;  // the listener of incoming_.back()
    bool incomingUrgent_ = false;             // incoming_ holds a priority item
    std::atomic<uint64_t> queueLimit_;
    std::atomic<uint64_t> dropped_{0};
    RepeatedLineLimiter dropLines_;
    std::atomic<uint64_t> pendingWarning_{kDefaultPendingWarning};
    RepeatedLineLimiter longQueueLines_;
    // Touched by the delivery thread only.
    Backlog normal_;
    Backlog priority_;
    StatReportPtr queueReport_;
    PropertyReportPtr queueProperty_;
    std::atomic<bool> stop_{false};
};

using AsyncEventThreadPtr = std::shared_ptr<AsyncEventThread>;

// A channel's listener in the hub: it stands for the wrapped listener (same identity) and queues
// each event for it on the channel's thread. It keeps the thread weakly: once the channel is
// gone, events are dropped without a message.
class AsyncEventThreadListener : public IEventListener {
  public:
    AsyncEventThreadListener(const AsyncEventThreadPtr& thread, const IEventListenerPtr& listener,
                             const std::string& name);
    ~AsyncEventThreadListener() override;

    void onEvent(const EventPtr& event) override;
    // The wrapped listener's identity; the null-handle exception when there is none.
    IEventListener* getRealListener() override;

  private:
    std::weak_ptr<AsyncEventThread> thread_;
    IEventListenerPtr listener_;
};

// The subscription handler of one channel. The hub owns it; it owns the channel's thread.
class AsyncEventHandler : public IEventSubscriber {
  public:
    AsyncEventHandler(EventSubscription* hub, AsyncEventThreadPtr thread);
    // stop.
    ~AsyncEventHandler() override;

    // Stops the thread and waits for it; never on the thread itself. Items still queued are
    // not delivered. Later pushes are kept until the thread object goes, never delivered.
    void stop();

    // Subscribes a wrapper of the listener on the hub, always with client id 0.
    void subscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                   int32_t clientId, const std::string& resName) override;
    // Unsubscribes the listener itself (it removes its wrapper by identity), client id 0.
    void unsubscribe(const IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                     int32_t clientId, const std::string& resName) override;
    void subscribeBat(const IEventListenerPtr& listener, const EVSubscribeBatReq& request,
                      const std::string& resName) override;

    void push(const EventPtr& event, const IEventListenerPtr& listener);
    const AsyncEventThreadPtr& getThread() const noexcept { return thread_; }

  private:
    IEventListenerPtr wrap(const IEventListenerPtr& listener) const;

    EventSubscription* const hub_;
    AsyncEventThreadPtr thread_;
};

using AsyncEventHandlerPtr = RZ_AutoPtr<AsyncEventHandler>;

}  // namespace kiv
