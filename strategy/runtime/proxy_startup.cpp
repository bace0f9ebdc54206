// The strategy proxy's start-up in its fixed order, the service subscriptions, the heartbeat.

#include <chrono>
#include <iostream>

#include <sys/socket.h>
#include <unistd.h>

#include "common/eno_codes.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/net/rz_socket.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/runtime/strategy_proxy.h"

// Brings a strategy from a constructed proxy to a running one, and keeps it reachable through
// service subscriptions, reconnect handling and a heartbeat thread. init wraps runStartUp, where
// the order matters: clock mode, service client, strategy info, heartbeat, the user's
// initialisation, event handlers, data rebuild and, for a local replay, the runner's start. A
// table decides which events are subscribed and handled in each mode, and serviceHandler maps an
// event id to its method. stopRequested_ is the shared flag that cuts start-up short and ends the
// heartbeat loop.
#define PROXY_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// The steady clock does not jump when the system time is changed, so differences of it are true
// durations. The value is not a time of day.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Conditions on the run mode. They overlap, so several can hold at once: a back-test in local
// replay meets kBackTest, kLocalReplay and kAlways.
enum class When { kBackTest, kLiveTick, kNotBackTest, kLocalReplay, kNotLocalReplay, kAlways };

// The service events a strategy takes, in subscription order: when, id, subscribed at the
// service (tag instance_id, client id the back-test id), and whether its handler is registered.
struct ServiceEvent {
    When when;
    int32_t eventId;
    bool subscribe;
    bool handled;
};

// An event may be subscribed in one row and get its handler in another. A live strategy with
// match_interval 0 subscribes to EN_EXTERNAL_OUT_QUOTE through the kLiveTick row and gets the
// handler through the kNotLocalReplay row; with match_interval 60 only the handler is registered.
// A new row with handled set also needs a case in serviceHandler, or it is passed over silently.
constexpr ServiceEvent kServiceEvents[] = {
    {When::kBackTest, algo::EN_EXTERNAL_OUT_QUOTE, true, false},
    {When::kLiveTick, algo::EN_EXTERNAL_OUT_QUOTE, true, false},
    {When::kNotBackTest, algo::EN_EXTERNAL_OUT_FIRST_QUOTE, true, true},
    {When::kLocalReplay, algo::EN_QUOTE, false, true},
    {When::kLocalReplay, algo::EN_ORDER_UPDATE, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_EXIT, false, true},
    {When::kLocalReplay, algo::EN_ACCOUNT_UPDATE_ACCOUNT, false, true},
    {When::kLocalReplay, algo::EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, false, true},
    {When::kLocalReplay, algo::EN_POSITION_OVERALL_UPDATE_POSID, false, true},
    {When::kLocalReplay, algo::EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_INFO, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_PARAM, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, false, true},
    {When::kLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX, false, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_QUOTE, false, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_BAR, false, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER, false, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_EXIT, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_INFO, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_PARAM, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_ACCOUNT, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_OVERALL_POSITION, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, true, true},
    {When::kNotLocalReplay, algo::EN_EXTERNAL_OUT_ORDER_UPDATE, true, false},
    {When::kAlways, algo::EN_EXTERNAL_OUT_ORDER_UPDATE, false, true},
};

bool applies(When when, bool backTest, bool localReplay, int32_t matchInterval) {
    switch (when) {
        case When::kBackTest: return backTest;
        case When::kLiveTick: return !backTest && matchInterval == 0;
        case When::kNotBackTest: return !backTest;
        case When::kLocalReplay: return localReplay;
        case When::kNotLocalReplay: return !localReplay;
        case When::kAlways: return true;
    }
    // Reached only by a value outside the enumerators, which then applies to nothing.
    return false;
}

}  // namespace

// Returns true or throws, never false, so callers have to deal with failure through the exception.
bool StrategyProxy::init() {
    try {
        runStartUp();
    } catch (...) {
        // Leave nothing running: the heartbeat, the timer, the client and the runner end here,
        // without the user's onStop.
        stop(-1);
        throw;
    }
    return true;
}

// Each step relies on the ones before it, and a failed one throws, leaving the clean-up to init. A
// stop requested during the user's initialisation is not a failure: it returns early and init
// still reports true.
void StrategyProxy::runStartUp() {
    if (!dataManager_ || dataManager_->init() != 0) throwEno(ENO_DATA_NOT_READY, "Module [strategy] init data proxy fail");
    // Set before the later steps ask for the time, so that a back-test does not start on real
    // time.
    if (isBackTest()) clock_->setMode(Clock::kSimulated);
    // Has to come before syncStrategyInfo, which gets its information from the remote side.
    createRemoteClient();
    if (isLocalReplay()) {
        std::shared_ptr<algo::ILocalRunner> runner = algo::makeLocalRunner();
        if (!runner) throwEno(ENO_BACKTEST_CANNOT_START, "Module [strategy] no local back-test runner");
        setLocalRunner(std::move(runner));
    }
    const int32_t synced = syncStrategyInfo();
    if (synced != 0) throwEno(synced, "Module [Strategy] sync strategy info from remote fail");
    PROXY_LOG(debug) << "Strategy init success!id=" << instanceId() << std::endl;
    dataManager_->setRequireFields(option().strategy.fields);
    if (localRunner_) {
        // The parameters must be in the runner before prepareLocalRun calls its prepare.
        localRunner_->setBackTestParam(option().strategy.backtest.param);
        prepareLocalRun();
    }
    // Started ahead of the user's initialisation and the data rebuild, so heartbeats keep going
    // out while those take their time.
    startHeartbeat();
    const int32_t prepared = prepareData();
    if (prepared != 0) throwEno(prepared, "Module [Strategy] Strategy data init fail");
    if (stopRequested_.load()) return;  // on_initialize called exit(): nothing more starts
    // Handlers are registered before the data rebuild and before the local runner starts, so
    // events find their handlers in place.
    prepareEvent();
    PROXY_LOG(debug) << "rebuildDataNeeded first in to get the symbolPool Kbars and required factors!!!" << std::endl;
    const int64_t begin = kiv::RZ_Util::nowMs();
    const int32_t rebuilt = dataManager_->rebuildDataNeeded(true);
    if (rebuilt != 0) {
        const std::string triesRanOut = dataManager_->downloadTriesRanOut();
        // The progress line ends first, so the reason starts a line of its own.
        if (!triesRanOut.empty()) {
            std::cout << std::endl;
            throwEno(rebuilt, "the history download stopped: " + triesRanOut);
        }
        throwEno(rebuilt, "Module [Strategy] Strategy rebuild data fail");
    }
    PROXY_LOG(info) << "rebuild required data cost time:" << kiv::RZ_Util::nowMs() - begin << "ms" << std::endl;
    if (parts_.data.dataApi && parts_.data.dataApi->downloader) parts_.data.dataApi->downloader->register_spi(nullptr);
    if (localRunner_) {
        // Last on purpose: the replay may begin only when the handlers are registered and the
        // required data is loaded.
        localRunner_->start();
        PROXY_LOG(debug) << "init backtest, send start backtest local end!" << std::endl;
    }
}

void StrategyProxy::prepareLocalRun() {
    // A failed set-up has queued the run's end with its reason; the loop reports it.
    if (localRunner_->prepare(option().strategy.backtest.cash) != 0) return;
    // Runs before prepareData, so the opening accounts are already in the proxy when onInitialize
    // is called.
    for (const algo::Account& account : localRunner_->accountRecords()) takeAccount(account);
}

void StrategyProxy::setLocalRunner(std::shared_ptr<algo::ILocalRunner> runner) {
    localRunner_ = std::move(runner);
    // The runner gets a plain pointer that does not keep the proxy alive, so it must not be used
    // after the proxy is gone.
    if (localRunner_) localRunner_->setProxy(this);
}

void StrategyProxy::createRemoteClient() {
    const std::string name = "Strategy@" + option().strategy.strategy_endpoint.toString();
    // The proxy must be owned by a shared_ptr by now. Otherwise this weak pointer is empty and
    // connection changes are silently dropped. Holding it weakly also keeps the client's callback
    // from extending the proxy's life.
    std::weak_ptr<StrategyProxy> self = weak_from_this();
    auto callback = [self](bool connected, const kiv::RZ_Endpoint& endpoint) {
        if (const std::shared_ptr<StrategyProxy> proxy = self.lock()) proxy->onConnectionChange(connected, endpoint.toString());
    };
    std::shared_ptr<StrategyServiceClient> client = parts_.makeClient(name, callback);
    if (!client) throwEno(ENO_STRATEGY_CREATE_FAIL, "Module [strategy] create remote client fail");
    client->attachUser(option().user);
    StrategyListenerPtr listener(new StrategyListener(queue_));
    // Client and listener are replaced under one lock, so they change as a pair. A listener from
    // an earlier call is terminated before the new one takes its place.
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (listener_) listener_->terminate();
    client_ = std::move(client);
    listener_ = listener;
}

// Does nothing when the client or the listener is missing. The listener is copied under the lock
// and the subscription made after its release, so the mutex is not held during the client call.
void StrategyProxy::subscribeRemote(int32_t eventId, const std::string& tag, bool useBackTestId) {
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    StrategyListenerPtr listener;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        listener = listener_;
    }
    if (!client || !listener) return;
    client->subscribe(kiv::IEventListenerPtr(listener.get()), eventId, tag, useBackTestId ? backTestId() : std::string());
}

// Returns 0 both when the data is ready and when the user's code asked to stop, so the caller must
// test stopRequested_ before going on. The date check is the one step here that returns an error
// code.
int32_t StrategyProxy::prepareData() {
    const int64_t begin = steadyMs();
    PROXY_LOG(info) << "begin to prepare data!" << std::endl;
    std::weak_ptr<StrategyProxy> self = weak_from_this();
    // Set up before onInitialize. The callback holds the proxy weakly, so a bar arriving after the
    // proxy is gone is dropped.
    dataManager_->initBarNet(option().user, option().strategy.kbar_endpoint, [self](const algo::KBar& bar) {
        if (const std::shared_ptr<StrategyProxy> proxy = self.lock()) proxy->onNewBar(bar);
    });
    onInitialize();
    if (stopRequested_.load()) return 0;
    // This and the steps below come after onInitialize, so they work with what the user's code has
    // set there.
    dataManager_->setSymbolPool();
    const int32_t dates = dataManager_->checkBackTestDates();
    if (dates != 0) return dates;
    dataManager_->checkBackTestCash();
    modifyStrategyStaticConfSync();
    if (isBackTest()) modifyBackTestParam();
    dataManager_->reloadMatchDates();
    dataManager_->startSignalThread(getTradeDate());
    PROXY_LOG(info) << "prepare data succ!elapse= " << steadyMs() - begin << std::endl;
    return 0;
}

// Walks the table for the current mode, sets up the back-test or the local timer, and announces
// readiness at the end.
void StrategyProxy::prepareEvent() {
    const int64_t begin = steadyMs();
    PROXY_LOG(info) << "prepareEvent begin.." << std::endl;
    const bool backTest = isBackTest();
    const bool localReplay = isLocalReplay();
    const int32_t matchInterval = option().strategy.match_interval;
    for (const ServiceEvent& entry : kServiceEvents) {
        if (!applies(entry.when, backTest, localReplay, matchInterval)) continue;
        // The instance id is the tag and the back-test id the client id, which ties the
        // subscription to this strategy and this run.
        if (entry.subscribe) subscribeRemote(entry.eventId, instanceId(), true);
        if (!entry.handled) continue;
        if (const Handler handler = serviceHandler(entry.eventId)) registerHandler(entry.eventId, handler);
    }
    PROXY_LOG(info) << "regProcess event succ, to send system ready!elapse=" << steadyMs() - begin << std::endl;
    if (backTest) {
        initBackTest();
    } else {
        if (const Handler handler = serviceHandler(algo::EN_EXTERNAL_OUT_LOCAL_TIMER))
            registerHandler(algo::EN_EXTERNAL_OUT_LOCAL_TIMER, handler);
        const int32_t cycle = option().strategy.realtime.timer_cycle;
        // A cycle of 0 means no repeating timer event; the timer itself is started either way.
        if (cycle != 0) {
            kiv::EventPtr timer = kiv::createEvent(algo::EN_EXTERNAL_OUT_LOCAL_TIMER, "", "");
            PROXY_LOG(info) << "reg analyzerTimer=" << timer->getObject<algo::AnalyzerTimer>().writeToJsonString()
                            << "|cycle=" << cycle << std::endl;
            addTimerRepeat(timer, cycle);
        }
        LocalEventTimer::start();
    }
    // Sent after the handlers are registered, because the service may start sending once it hears
    // that the strategy is ready.
    sendSystemReady();
    PROXY_LOG(info) << "prepareEvent end!elapse=" << steadyMs() - begin << std::endl;
}

// Local replay and the service use different ids for the same kind of news, so several ids share
// one method: EN_QUOTE and EN_EXTERNAL_OUT_QUOTE both go to processQuote. An unmapped id gives
// null, which callers have to test before registering.
StrategyProxy::Handler StrategyProxy::serviceHandler(int32_t eventId) const {
    switch (eventId) {
        case algo::EN_QUOTE:
        case algo::EN_EXTERNAL_OUT_QUOTE: return &StrategyProxy::processQuote;
        case algo::EN_EXTERNAL_OUT_FIRST_QUOTE: return &StrategyProxy::processFirstQuote;
        case algo::EN_EXTERNAL_OUT_BAR: return &StrategyProxy::processKBar;
        case algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END: return &StrategyProxy::processQuoteGroupEnd;
        case algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER: return &StrategyProxy::processQuoteGroupTimer;
        case algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC: return &StrategyProxy::processMarketDynamic;
        case algo::EN_EXTERNAL_OUT_LOCAL_TIMER: return &StrategyProxy::processAnalyzerTimer;
        case algo::EN_ACCOUNT_UPDATE_ACCOUNT:
        case algo::EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC:
        case algo::EN_EXTERNAL_OUT_ACCOUNT: return &StrategyProxy::processAccount;
        case algo::EN_POSITION_OVERALL_UPDATE_POSID:
        case algo::EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID:
        case algo::EN_EXTERNAL_OUT_OVERALL_POSITION: return &StrategyProxy::processOverallPosition;
        case algo::EN_ORDER_UPDATE:
        case algo::EN_EXTERNAL_OUT_ORDER_UPDATE: return &StrategyProxy::processOrderStatusUpdate;
        case algo::EN_EXTERNAL_OUT_STRATEGY_INFO: return &StrategyProxy::processStrategyInfo;
        case algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_PARAM: return &StrategyProxy::processStrategyDynamicParam;
        case algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN: return &StrategyProxy::processStrategyDynamicRun;
        case algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX: return &StrategyProxy::processStrategyDynamicRunEx;
        case algo::EN_EXTERNAL_OUT_EXIT: return &StrategyProxy::processExit;
        case algo::EN_BACKTEST_START_RSP: return &StrategyProxy::processBackTestStartRsp;
        case algo::EN_BACKTEST_RESULT_UPDATE: return &StrategyProxy::processBackTestResult;
        default: return nullptr;
    }
}

// The first connection sends nothing from here, since connectionLost_ is still unset and
// prepareEvent announces readiness itself.
void StrategyProxy::onConnectionChange(bool connected, const std::string& endpoint) {
    if (!connected) {
        onClose(endpoint);
        return;
    }
    // After a close every connection is a reconnection: the service has to hear we are ready.
    if (connectionLost_.load() && !stopRequested_.load()) sendSystemReady();
}

void StrategyProxy::onClose(const std::string& endpoint) {
    // Set before any decision below, since onConnectionChange reads it to tell a reconnection from
    // the first connection.
    connectionLost_.store(true);
    // A live strategy, or a back-test allowed to reconnect, waits for the client to reconnect.
    if (!isBackTest() || option().endpoints.auto_reconnect || isLocalReplay()) {
        PROXY_LOG(error) << "onClose! wait for reconnect..|endpoint=" << endpoint << std::endl;
        return;
    }
    PROXY_LOG(error) << "Backtest onClose!" << std::endl;
    std::cout << "connect to servers fail, please try again later!" << std::endl;
    // Reached only by a back-test that runs on the service and may not reconnect; it has nothing
    // to wait for, so the run ends with -1.
    exitStrategy(-1, false);
}

void StrategyProxy::sendSystemReady() {
    algo::EVExternalReady ready;
    ready.processId = ::getpid();
    ready.msg = "system ready";
    ready.forceBeforeMarketOpen = option().strategy.force_before_market_open;
    for (const std::string& address : kiv::RZ_Socket::listLocalAddresses(AF_INET)) {
        // Takes the first IPv4 address that is neither loopback nor the wildcard, as those two
        // mean nothing to another machine. If none is left, host keeps its default.
        if (address == "127.0.0.1" || address == "0.0.0.0") continue;
        ready.host = address;
        break;
    }
    kiv::EventPtr event = makeOutbound(algo::EN_EXTERNAL_IN_READY);
    event->setObject(ready);
    const int32_t ret = sendInstruction(event);
    if (ret != 0) PROXY_LOG(error) << "send system ready fail|ret=" << ret << std::endl;
}

// ---- heartbeat -----------------------------------------------------------------------------------

void StrategyProxy::startHeartbeat() {
    // A second call keeps the running thread. The thread uses this directly, so stopHeartbeat must
    // join it before the proxy is destroyed.
    if (hbThread_) return;
    hbThread_ = std::make_unique<std::thread>([this] { heartbeatThread(); });
}

// stopRequested_ must already be set, or the join waits for a loop that does not end. It must not
// be called from the heartbeat thread, which cannot join itself. Without a thread it does nothing,
// so a repeated call is harmless.
void StrategyProxy::stopHeartbeat() {
    if (!hbThread_) return;
    {
        // With the flag set beforehand, taking the lock closes the gap between the waiter's check
        // of the flag and its sleep. Without it the notification could fall into that gap and the
        // join would last up to a full interval.
        std::lock_guard<std::mutex> lock(hbMutex_);
        hbCond_.notify_all();
    }
    hbThread_->join();
    hbThread_.reset();
}

void StrategyProxy::sendHeartbeat() {
    kiv::EventPtr heartbeat = makeOutbound(algo::EN_EXTERNAL_IN_HEARTBEAT);
    PROXY_LOG(debug) << "send strategy heartbeat!!!!" << std::endl;
    sendEvent(heartbeat, backTestId());
}

// Sends the first heartbeat at once and then one per interval until a stop is requested.
// Exceptions are caught inside the loop because one that left the thread function would terminate
// the whole process; a failed heartbeat is logged and the next one is still tried.
void StrategyProxy::heartbeatThread() {
    while (!stopRequested_.load()) {
        try {
            sendHeartbeat();
        } catch (const std::exception& e) {
            PROXY_LOG(error) << "exception:" << e.what() << std::endl;
        } catch (...) {
            PROXY_LOG(error) << "unknown exception." << std::endl;
        }
        // When set, hbWait_ replaces the timed wait. The notification from stopHeartbeat does not
        // reach it, so a stop is noticed only after it returns.
        if (hbWait_) {
            hbWait_(hbIntervalMs_);
            continue;
        }
        std::unique_lock<std::mutex> lock(hbMutex_);
        // The predicate ignores spurious wake-ups and ends the wait early on a stop, so shutting
        // down does not have to sit out the interval.
        hbCond_.wait_for(lock, std::chrono::milliseconds(hbIntervalMs_), [this] { return stopRequested_.load(); });
    }
    PROXY_LOG(info) << "heartbeat thread exit loop!" << std::endl;
}

}  // namespace Tavrin
