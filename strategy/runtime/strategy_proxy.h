#pragma once
// The runtime of one strategy. Every input (quotes, bars, order and account updates, timers,
// exit requests) arrives as an event in one queue; the thread inside waitForShutdown takes them
// one at a time, in arrival order, and runs the handler registered for the event's id.
//
//   auto proxy = std::make_shared<MyProxy>(parts);
//   proxy->registerHandler(algo::EN_EXTERNAL_OUT_EXIT, &StrategyProxy::someHandler);
//   proxy->pushEvent(event);                 // any thread
//   while (proxy->waitForShutdown(-1) == 0) {}  // the loop thread
//
// Ownership: always held by a shared pointer; runOnce holds it for a step, so a release on
// another thread cannot destroy it mid-handler. Threads: producers (the service listener, the
// timer, the bar client, a local replay's worker) only push; handlers run on the loop thread with
// no lock of the proxy held. stop runs its body once, whoever calls it and how often; it wakes
// every wait at once and joins the threads the proxy started. The destructor stops nothing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/global_option.h"
#include "framework/event/process_event.h"
#include "strategy/runtime/event_queue.h"
#include "strategy/runtime/local_event_timer.h"
#include "strategy/runtime/strategy_service_client.h"

namespace Tavrin {

class StrategyProxy : public LocalEventTimer,
                      public kiv::ProcessEvent<StrategyProxy>,
                      public std::enable_shared_from_this<StrategyProxy> {
  public:
    struct Parts {
        ::GlobalOption* option = nullptr;               // the configuration; required
        std::shared_ptr<StrategyServiceClient> client;   // the way to the strategy service
    };
    // Queue-length report: the first step that leaves this many pending reports, then the bar
    // is raised until the queue drains to kQueueResetLevel.
    static constexpr uint64_t kQueueWarnLevel = 2000;
    static constexpr uint64_t kQueueRaisedLevel = 2200;
    static constexpr uint64_t kQueueResetLevel = 200;
    static constexpr int64_t kDropReportIntervalMs = 10000;
    static constexpr int32_t kHeartbeatIntervalMs = 10000;

    explicit StrategyProxy(Parts parts);
    ~StrategyProxy() override;

    // ---- the queue and the loop ----
    void pushEvent(const kiv::EventPtr& event);
    bool popEvent(kiv::EventPtr& out, int64_t timeoutMs) { return queue_.pop(out, timeoutMs); }
    uint64_t queueSize() const { return queue_.size(); }
    void wakeAll() { queue_.wakeAll(); }
    // 0 after a handler ran, -10000 when the id has none.
    int32_t dispatchEvent(const kiv::EventPtr& event);
    // One step: 0 to go on, -1 once the strategy has stopped.
    int32_t runOnce(int64_t timeoutMs);
    // -1 runs steps until stop; any other value is one step with that time-out.
    int32_t waitForShutdown(int32_t blockTimeMs);

    // ---- shutdown ----
    // Ends the strategy, once; code 0 runs onStop.
    void stop(int32_t code);
    // immediately: stops now; otherwise queues an exit event behind what is pending.
    void exitStrategy(int32_t code, bool immediately);
    bool isStopped() const { return stopped_.load(); }
    bool isStopRequested() const { return stopRequested_.load(); }

    // ---- outbound ----
    // A custom message to the strategy service (type 2: warnings of the runtime).
    virtual void sendCustomMsg(const std::string& text, int32_t type);

    // ---- timer ----
    int32_t onTimerEvent(kiv::EventPtr& event) override;

    // ---- hooks ----
    virtual void onInitialize() {}
    virtual void onStop() {}

  protected:
    const GlobalOption& option() const { return *parts_.option; }
    bool isBackTest() const { return parts_.option->strategy.isBackTest(); }
    // The strategy clock's now (wall clock outside a back-test).
    virtual int64_t clockNowMs() const;

  private:
    void guardQueueLength();
    void reportDroppedEvents();

    Parts parts_;
    std::mutex hbMutex_;
    std::condition_variable hbCond_;
    std::unique_ptr<std::thread> hbThread_;
    int32_t hbIntervalMs_ = kHeartbeatIntervalMs;
    EventQueue queue_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> stopRequested_{false};
    uint64_t queueLimit_ = kQueueWarnLevel;  // loop thread only
    uint64_t droppedReported_ = 0;           // loop thread only
    int64_t lastDropReportMs_ = 0;           // loop thread only
};

}  // namespace Tavrin
