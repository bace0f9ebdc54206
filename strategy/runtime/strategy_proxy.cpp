/*
 * Runs one strategy's event loop and its shutdown. Producers push into the queue; runOnce takes
 * one event, notes whether a quote group is open, dispatches the event by its id, checks the
 * queue's length and drops outside a back-test, and last looks for an interrupt request. Two flags
 * carry the end: stopRequested_ lets the body of stop run once, and stopped_ makes runOnce return
 * -1 instead of dispatching. Outbound events go through the service client, which stop takes away,
 * so a later send gets an error code.
 */
#include "strategy/runtime/strategy_proxy.h"

#include <chrono>
#include <stdexcept>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/runtime/remote_service_client.h"
#include "strategy/runtime/run_interrupt.h"

#define PROXY_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// Monotonic, so setting the system clock cannot distort the elapsed times and report intervals
// taken from it. Only differences between two readings mean anything.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StrategyProxy::StrategyProxy(Wiring parts) : parts_(std::move(parts)) {
    // Must come before the mode tests below, which read through this pointer.
    if (parts_.option == nullptr) throw std::invalid_argument("StrategyProxy needs a configuration");
    // A back-test or local replay waits for every event it sends; nothing may be dropped there.
    if (isBackTest() || isLocalReplay()) queue_->setDropLevel(0);
    if (!parts_.makeClient) parts_.makeClient = makeRemoteServiceClient;
    RunInterrupt::watch(queue_);
    if (parts_.data.dataApi) {
        // Works on a copy because the copy is moved away, while dataApi() goes on reading
        // parts_.data.
        DataManager::Wiring data = parts_.data;
        data.option = parts_.option;
        data.runtime = this;
        dataManager_ = std::make_shared<DataManager>(std::move(data));
    }
}

StrategyProxy::~StrategyProxy() {
    // Once terminated the listener queues nothing more; what is pending goes with the proxy,
    // even when the remote client keeps the listener and with it the queue.
    if (listener_) listener_->terminate();
    queue_->clear();
    // The data manager was given a plain pointer to this proxy as its runtime, so the proxy's hold
    // on it ends while the proxy's members still exist.
    dataManager_.reset();
    localRunner_.reset();
}

std::shared_ptr<StrategyServiceClient> StrategyProxy::serviceClient() const {
    // The caller gets its own reference, so a client in use survives a stop that swaps client_ out
    // on another thread.
    std::lock_guard<std::mutex> lock(clientMutex_);
    return client_;
}

// ---- the queue and the loop ----------------------------------------------------------------------

void StrategyProxy::pushEvent(const kiv::EventPtr& event) { queue_->push(event); }

void StrategyProxy::pushEvents(const std::vector<kiv::EventPtr>& events) { queue_->push(events); }

int32_t StrategyProxy::dispatchEvent(const kiv::EventPtr& event) {
    if (!event) throw kiv::RZ_AutoPtrNull_Exception("dispatch of an empty event");
    return processEvent(event);
}

// The step's hold on the proxy. shared_from_this locks the owner's count in place, where a
// weak_from_this().lock() also copies and drops a weak reference: two atomic operations less
// per event. A proxy no shared_ptr owns (none does in use) steps without a hold.
std::shared_ptr<StrategyProxy> StrategyProxy::holdForStep() {
    try {
        return shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return nullptr;
    }
}

int32_t StrategyProxy::runOnce(int64_t timeoutMs) {
    const std::shared_ptr<StrategyProxy> keep = holdForStep();
    kiv::EventPtr event;
    // A step without an event still has to tell a time-out from the end: 0 while the strategy
    // runs, -1 once stopped_ is set or an interrupt request stops it here.
    if (!popEvent(event, timeoutMs)) {
        std::this_thread::yield();
        if (!stopped_.load()) return RunInterrupt::pending() != 0 && stopForInterrupt() ? -1 : 0;
        PROXY_LOG(info) << "StrategyProxy shut down.." << std::endl;
        stop(0);
        return -1;
    }
    // An event taken after the stop is discarded, not dispatched.
    if (stopped_.load()) {
        stop(0);
        return -1;
    }
    if (!event) throw kiv::RZ_AutoPtrNull_Exception("an empty event in the strategy queue");
    const int32_t eventId = event->getEName();
    // With a signal pending since the first of two quotes, both quote steps return 0; the
    // group-end step clears the flag, runs its handler and only then returns -1.
    if (eventId == algo::EN_QUOTE || eventId == algo::EN_EXTERNAL_OUT_QUOTE) {
        groupOpen_ = true;
    } else if (eventId == algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END) {
        groupOpen_ = false;
    }
    // The step's two debug lines cost a name and two clock reads per event: only when written.
    if (!debugLogged()) {
        dispatchEvent(event);
    } else {
        const std::string name = algo::eventIdToName(event->getEName());
        const int64_t begin = steadyMs();
        PROXY_LOG(debug) << "begin prcess event =" << name << std::endl;
        const int32_t ret = dispatchEvent(event);
        PROXY_LOG(debug) << "end prcess event elapse=" << steadyMs() - begin << "|ename=" << name << "|ret=" << ret
                         << std::endl
                         << std::endl;
    }
    if (!isBackTest()) {
        guardQueueLength();
        reportDroppedEvents();
    }
    if (RunInterrupt::pending() != 0 && stopForInterrupt()) return -1;
    return 0;
}

// A group the strategy has begun to see is seen whole (its on_handle_data included), so an
// interrupted run ends on a state the strategy was shown.
bool StrategyProxy::stopForInterrupt() {
    if (groupOpen_) return false;
    PROXY_LOG(info) << "run interrupted|signal=" << RunInterrupt::pending() << "|tradeDate=" << tradeDate_.load()
                    << std::endl;
    // Marked before stop, so onStop can already ask which signal ended the run.
    RunInterrupt::markStopped();
    stop(0);
    return true;
}

void StrategyProxy::guardQueueLength() {
    const uint64_t size = queueSize();
    // With 2000 pending it reports and raises the bar to 2200, so 2100 then stays silent. The bar
    // returns to 2000 only at 200 or fewer, which keeps a size hovering near 2000 from reporting
    // again and again.
    if (size >= queueLimit_) {
        const std::string text = "strategy queue size exceeding the limit!current queue size=" + std::to_string(size);
        PROXY_LOG(error) << text << std::endl;
        sendCustomMsg(text, 2);
        queueLimit_ = kQueueRaisedLevel;
    } else if (size <= kQueueResetLevel) {
        queueLimit_ = kQueueWarnLevel;
    }
}

void StrategyProxy::reportDroppedEvents() {
    const uint64_t dropped = queue_->droppedCount();
    if (dropped == droppedReported_) return;
    const int64_t now = steadyMs();
    // Drops held back here are not lost, as droppedReported_ stays unchanged. After 50 drops
    // reported at once, 30 more four seconds later wait; the first step at least ten seconds after
    // that report tells dropped=30 and total=80, if no more came.
    if (lastDropReportMs_ != 0 && now - lastDropReportMs_ < kDropReportIntervalMs) return;
    const std::string text = "strategy queue full, quotes and bars dropped=" + std::to_string(dropped - droppedReported_) +
                             "|total=" + std::to_string(dropped);
    PROXY_LOG(error) << text << std::endl;
    sendCustomMsg(text, 2);
    droppedReported_ = dropped;
    lastDropReportMs_ = now;
}

int32_t StrategyProxy::waitForShutdown(int32_t blockTimeMs) {
    if (blockTimeMs != -1) return runOnce(blockTimeMs);
    // The flag is tested before each step, so a call made after stop returns without touching the
    // queue.
    while (!stopRequested_.load() && runOnce(-1) == 0) {
    }
    return 0;
}

bool StrategyProxy::debugLogged() { return KIV_CATEGORY_SITE("logic").logger().getLevel() >= kiv::kLogDebug; }

// ---- shutdown ------------------------------------------------------------------------------------

void StrategyProxy::stop(int32_t code) {
    // The exchange picks one caller to run the body. Any other returns at once, possibly before
    // the first has finished.
    if (stopRequested_.exchange(true)) return;
    if (localRunner_) localRunner_->stop();
    stopHeartbeat();
    if (dataManager_) dataManager_->onStopRequested();
    // Runs while client_ is still in place, so the hook can send its last events. A code other
    // than 0 skips it.
    if (code == 0) onStop();
    // Set before the wake-up: a waiting loop that wakes must find the flag, or it would take the
    // wake-up for a time-out and wait again.
    stopped_.store(true);
    wakeAll();
    std::shared_ptr<StrategyServiceClient> client;
    StrategyListenerPtr listener;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        // Both are taken out under the lock but terminated after it is released, since a callback
        // that asks for serviceClient() during terminate would otherwise block on clientMutex_.
        client.swap(client_);
        listener.swap(listener_);
    }
    if (client) client->terminate();
    if (listener) listener->terminate();
    LocalEventTimer::stop();
}

void StrategyProxy::exitStrategy(int32_t code, bool immediately) {
    if (immediately) {
        // Set ahead of stop's longer work, so a step that tests the flag from here on dispatches
        // nothing more.
        stopped_.store(true);
        stop(code);
        return;
    }
    // Nothing is stopped here: the code and its message travel as an event, and what was queued
    // earlier is handled first.
    algo::ExternalStrategyExit exit;
    exit.code = code;
    exit.msg = eno_message(code);
    kiv::EventPtr event = kiv::createEvent(algo::EN_EXTERNAL_OUT_EXIT, "", "");
    event->setObject(exit);
    pushEvent(event);
}

// ---- outbound ------------------------------------------------------------------------------------

kiv::EventPtr StrategyProxy::makeOutbound(int32_t eventId) const {
    kiv::EventPtr event = kiv::createEvent(eventId, "", "");
    event->setUserId(option().user);
    event->setTag(instanceId());
    return event;
}

int32_t StrategyProxy::sendEvent(const kiv::EventPtr& event, const std::string& resName) {
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    // The state before the client is created and after stop. Callers get a code, not an exception,
    // and the event is not kept for later.
    if (!client) {
        PROXY_LOG(error) << "no strategy service to send to|ename=" << algo::eventIdToName(event->getEName())
                         << std::endl;
        return ENO_STRATEGY_CREATE_FAIL;
    }
    return client->sendEvent(event, resName);
}

int32_t StrategyProxy::sendEvent(const kiv::EventPtr& event) { return sendEvent(event, backTestId()); }

// ---- timer ---------------------------------------------------------------------------------------

int32_t StrategyProxy::onTimerEvent(kiv::EventPtr& event) {
    if (!event) return 0;
    const int32_t id = event->getEName();
    // Only the two timer ids go on into the queue, which moves their handling to the loop thread.
    // Any other id is ignored, and the result is 0 either way.
    if (id == algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER) {
        PROXY_LOG(info) << "push group timer event!" << event->toString() << std::endl;
    } else if (id != algo::EN_EXTERNAL_OUT_LOCAL_TIMER) {
        return 0;
    }
    pushEvent(event);
    return 0;
}

}  // namespace Tavrin
