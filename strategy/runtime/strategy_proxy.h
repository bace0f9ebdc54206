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
#include <functional>
#include <ostream>
#include <set>
#include <thread>

#include "common/global_option.h"
#include "engine/base/local_runner.h"
#include "framework/event/process_event.h"
#include "framework/rpc/remote_event_client.h"
#include "strategy/data/data_manager.h"
#include "strategy/data/strategy_runtime.h"
#include "strategy/runtime/event_queue.h"
#include "strategy/runtime/local_event_timer.h"
#include "strategy/runtime/run_activity.h"
#include "strategy/runtime/strategy_clock.h"
#include "strategy/runtime/strategy_listener.h"
#include "strategy/runtime/strategy_service_client.h"
#include "protocol/backtest_result.h"
#include "protocol/instruction.h"
#include "protocol/quote.h"
#include "protocol/refdata.h"
#include "tavrin/value_types.h"

namespace Tavrin {

class StrategyProxy : public LocalEventTimer,
                      public kiv::ProcessEvent<StrategyProxy>,
                      public std::enable_shared_from_this<StrategyProxy>,
                      public StrategyRuntime,
                      public algo::IRunnerEventSink {
  public:
    // Makes the client to the strategy service from its name and the connection callback;
    // null when it cannot be made.
    using ClientFactory = std::function<std::shared_ptr<StrategyServiceClient>(
        const std::string& name, kiv::RemoteEventClient::StateCallback callback)>;
    struct Wiring {
        ::GlobalOption* option = nullptr;  // the configuration; required
        // The data manager's collaborators (its runtime is this proxy); without a data API
        // the proxy makes no data manager, and init fails at its first step.
        DataManager::Wiring data;
        ClientFactory makeClient;          // default: the remote event client
        // Focus symbols the user may set at once (the login's user record).
        int32_t focusSymbolLimit = 100;
    };
    // Custom messages longer than this are cut (at a character boundary) and end in "...".
    static constexpr size_t kCustomMsgMaxBytes = 1000;
    // Queue-length report: the first step that leaves this many pending reports, then the bar
    // is raised until the queue drains to kQueueResetLevel.
    static constexpr uint64_t kQueueWarnLevel = 2000;
    static constexpr uint64_t kQueueRaisedLevel = 2200;
    static constexpr uint64_t kQueueResetLevel = 200;
    static constexpr int64_t kDropReportIntervalMs = 10000;
    static constexpr int32_t kHeartbeatIntervalMs = 10000;

    explicit StrategyProxy(Wiring parts);
    ~StrategyProxy() override;

    // ---- the queue and the loop ----
    bool popEvent(kiv::EventPtr& out, int64_t timeoutMs) { return queue_->pop(out, timeoutMs); }
    uint64_t queueSize() const { return queue_->size(); }
    void wakeAll() { queue_->wakeAll(); }
    // 0 after a handler ran, -10000 when the id has none.
    int32_t dispatchEvent(const kiv::EventPtr& event);
    // One step: 0 to go on, -1 once the strategy has stopped.
    int32_t runOnce(int64_t timeoutMs);
    // -1 runs steps until stop; any other value is one step with that time-out.
    int32_t waitForShutdown(int32_t blockTimeMs);

    // ---- start-up ----
    // The whole start-up, on the caller's thread; a failure stops what it started and raises
    // std::logic_error "[ENO_NAME]message".
    bool init();
    void createRemoteClient();
    int32_t prepareData();
    void prepareEvent();
    void subscribeRemote(int32_t eventId, const std::string& tag, bool useBackTestId);
    void startHeartbeat();
    void stopHeartbeat();
    // The interval between heartbeats (10 s); tests shorten it.
    void setHeartbeatIntervalMs(int32_t ms) { hbIntervalMs_ = ms; }
    // Test seam, set before startHeartbeat: the wait between two heartbeats, given the interval,
    // in place of the timed wait; it runs with no lock held and must return once a stop was asked.
    using HeartbeatWait = std::function<void(int32_t intervalMs)>;
    void setHeartbeatWait(HeartbeatWait wait) { hbWait_ = std::move(wait); }

    // ---- exchanges with the strategy service ----
    int32_t syncStrategyInfo();
    int32_t startBackTestInfoSync();
    int32_t getStrategyInitInfoSync();
    int32_t getBackTestInfoSync();
    int32_t modifyStrategyStaticConfSync();
    void modifyBackTestParam();
    void initBackTest();
    void finishBackTest();
    // An EN_BACKTEST_START_RSP with ret not 0 ends the run with ENO_BACKTEST_CANNOT_START, once;
    // true when it did.
    bool refuseBackTestStart(const kiv::EventPtr& response);

    // ---- shutdown ----
    // Ends the strategy, once; code 0 runs onStop.
    void stop(int32_t code);
    // A flag is not a code (true would read as code 1): StrategyModule::stopStrategy takes a
    // StopHook.
    void stop(bool) = delete;
    // immediately: stops now; otherwise queues an exit event behind what is pending.
    void exitStrategy(int32_t code, bool immediately);
    bool isStopped() const { return stopped_.load(); }
    bool isStopRequested() const { return stopRequested_.load(); }
    // The code of the exit event that ended the run (on_terminate's code): not 0 for a run that
    // failed; 0 while none has come.
    int32_t exitCode() const { return exitCode_.load(); }
    // That exit event's message; empty while none has come.
    std::string exitMessage() const;

    // ---- queries at the strategy's time ----
    int64_t now() const { return clock_->now(); }
    bool isTradingNow(const std::string& symbol);
    bool secondsToNextClose(const std::string& symbol);
    bool secondsToNextStart(const std::string& symbol);
    // History bars by count up to now; std::logic_error for a timespan outside the public
    // rule, an unsupported field, an alignment, or a bar length the strategy does not require.
    FrameMap getBarsHistory(const std::vector<std::string>& symbols, const std::string& timespan, int32_t count,
                            const BarOptions& options);
    // The one-symbol form: a length not required is reported on standard output and gives null.
    std::shared_ptr<FactorDataFrame> getBarsHistory(const std::string& symbol, const std::string& timespan,
                                                    int32_t count, const BarOptions& options);

    // ---- order entry ----
    // A target position; the instruction id, or "" when refused or not sent. Throws
    // std::logic_error [ENO_PARAM_UNVALID] for a symbol neither focused nor held.
    std::string targetPosition(const std::string& symbol, double qty, double price, int32_t side, int32_t tif,
                               const std::string& remark, int32_t priceList);
    // A target worth `percent` of the symbol's account.
    std::string targetPercent(const std::string& symbol, double percent, double price, int32_t side, int32_t tif,
                              const std::string& remark);
    void cancelOrder(const std::string& symbol, int32_t side, const std::string& remark);
    // A new instruction id: the process's id generator's next id + "EOI".
    static std::string nextInstructionId();

    // ---- outbound ----
    // An instruction event: to the local back-test runner in a local replay, else to the
    // strategy service with the back-test id as resource; the send's code.
    int32_t sendInstruction(const kiv::EventPtr& event);
    void sendSystemReady();
    // The symbols of a focus the reference data knows; each unknown one named once on standard
    // error; StrategyException when none is known.
    std::set<std::string> knownFocus(const std::set<std::string>& symbols);
    // The day's focus symbols; StrategyException when there are more than the limit.
    void setFocusSymbol(const std::set<std::string>& symbols);
    void setFocusSymbolEnd();
    // The text a custom message carries: whole up to kCustomMsgMaxBytes, else cut.
    static std::string customMsgText(const std::string& text);
    // A custom message to the strategy service (type 2: warnings of the runtime).
    virtual void sendCustomMsg(const std::string& text, int32_t type);
    // One-way to the strategy service (the heartbeat, the back-test parameters); its code.
    int32_t sendEvent(const kiv::EventPtr& event, const std::string& resName);

    // ---- state ----
    Clock& clock() { return *clock_; }
    DataManager* dataManager() const { return dataManager_.get(); }
    // The data API the proxy was wired with (the registry's in a running strategy).
    const std::shared_ptr<DataApi>& dataApi() const { return parts_.data.dataApi; }
    algo::ILocalRunner* localRunner() const { return localRunner_.get(); }
    // Takes the local back-test runner (start-up makes it with the installed factory) and gives
    // it this proxy as its event sink.
    void setLocalRunner(std::shared_ptr<algo::ILocalRunner> runner);
    // The client while the proxy runs; null before createRemoteClient and after stop.
    std::shared_ptr<StrategyServiceClient> serviceClient() const;
    void setTradeDate(int32_t date) { tradeDate_.store(date); }
    bool connectionLost() const { return connectionLost_.load(); }

    // ---- StrategyRuntime ----
    int32_t getTradeDate() const override { return tradeDate_.load(); }
    int64_t nowMs() const override { return clock_->now(); }
    bool stopRequested() const override { return stopRequested_.load(); }
    void sendCustomMsg(int32_t type, const std::string& text) override { sendCustomMsg(text, type); }
    int32_t setStrategyData(const std::set<std::string>& symbolSets, const std::set<std::string>& symbols,
                            algo::StrategyDataSetRsp& answer) override;
    void exitStrategy(int32_t code) override { exitStrategy(code, false); }
    void onNewBar(const algo::KBar& bar) override;
    // ---- IRunnerEventSink ----
    void pushEvent(const kiv::EventPtr& event) override;
    void pushEvents(const std::vector<kiv::EventPtr>& events) override;
    kiv::RZ_WaitCount::Figures readerWaitFigures() const override { return queue_->waitFigures(); }
    // To the strategy service with the back-test id as resource.
    int32_t sendEvent(const kiv::EventPtr& event) override;

    // ---- timer ----
    int32_t onTimerEvent(kiv::EventPtr& event) override;

    // ---- market-data and state handlers (loop thread) ----
    void processQuote(const kiv::EventPtr& event);
    void processFirstQuote(const kiv::EventPtr& event);
    void processKBar(const kiv::EventPtr& event);
    void processQuoteGroupEnd(const kiv::EventPtr& event);
    void processQuoteGroupTimer(const kiv::EventPtr& event);
    void processMarketDynamic(const kiv::EventPtr& event);
    void processAnalyzerTimer(const kiv::EventPtr& event);
    void processAccount(const kiv::EventPtr& event);
    void processOverallPosition(const kiv::EventPtr& event);
    void processOrderStatusUpdate(const kiv::EventPtr& event);
    void processStrategyInfo(const kiv::EventPtr& event);
    void processStrategyDynamicParam(const kiv::EventPtr& event);
    void processStrategyDynamicRun(const kiv::EventPtr& event);
    void processStrategyDynamicRunEx(const kiv::EventPtr& event);
    void processExit(const kiv::EventPtr& event);
    void processBackTestResult(const kiv::EventPtr& event);

    // ---- bar groups (the bar client's thread and the loop) ----
    // Records the bar and, once every focus or held symbol has one for its time stop (or the
    // group's time-out fires), closes the group with an EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER event.
    void checkBarGroupEnd(const algo::KBar& bar);
    // Asks the bar-signal client for the day's bars of the focus and held symbols.
    void subscribeBarUpdate(int32_t tradeDate);
    bool isGroupFinished(int64_t timeMs);
    void setLastFinishedGroupTime(int64_t timeMs);
    // True when every focus or held symbol delivered a bar for the group being collected.
    bool allFocusSymbolsSeen();
    bool noMatchDate() const { return noMatchDate_.load(); }

    // True when the "logic" log writes debug lines: per-event debug texts (an event's JSON, a
    // clock text) are built only then.
    static bool debugLogged();

    // The result of a back-test as the standard-output banner prints it.
    static void writeBackTestBanner(std::ostream& out, const algo::BTResultTotal& result);

    // ---- hooks ----
    // The subclass's check that the strategy can start; not called by the proxy itself.
    virtual int32_t onInit() { return 0; }
    virtual void onInitialize() {}
    virtual void onStop() {}
    // Hooks of the handlers. The market-data ones and order updates reach the user's analyzer
    // in the subclass; here they do nothing.
    // `converted`: the same quote in the public form as the data manager keeps it, given only
    // for a symbol that passes its filter; null otherwise (a symbol filtered out, a quote
    // carrying a bar, no data manager).
    virtual void onQuote(const algo::Quote& quote, const Quote* converted) { (void)quote, (void)converted; }
    virtual void onFirstQuote(const algo::Quote& quote) { (void)quote; }
    virtual void onBar(const algo::KBar& bar) { (void)bar; }
    virtual void onProcessQuoteGroupEnd(int64_t timeMs, const std::string& match) { (void)timeMs, (void)match; }
    virtual void onProcessLocalTimerEvent(const algo::AnalyzerTimer& timer) { (void)timer; }
    virtual void onStrategyInfo(const algo::StrategyInfo& info) { (void)info; }
    virtual void onStrategyDynamicParam(const algo::StrategyDynamicParam& param) { (void)param; }
    virtual void onStrategyDynamicRun(const algo::StrategyDynamicRun& run) { (void)run; }
    virtual void onAccount(const algo::Account& account) { (void)account; }
    virtual void onOverallPosition(const algo::OverallPosition& position) { (void)position; }
    virtual void onOrderUpdate(const OrderUpdate& update) { (void)update; }
    virtual void onMarketDynamic(const algo::MarketDynamicInfo& info) { (void)info; }
    virtual void onStrategyExit(const algo::ExternalStrategyExit& exit);
    virtual void onResult() {}
    virtual void onBeforeMarketOpen(int32_t tradeDate) { (void)tradeDate; }
    // The connection to the strategy service went up or down (client threads).
    virtual void onConnectionChange(bool connected, const std::string& endpoint);
    virtual void onClose(const std::string& endpoint);
    // EN_BACKTEST_START_RSP: the service's (or the runner's) answer to the back-test start.
    void processBackTestStartRsp(const kiv::EventPtr& event);
    // The handler of a service event id, or null while it has none; prepareEvent registers
    // what this gives.
    virtual Handler serviceHandler(int32_t eventId) const;

  protected:
    const GlobalOption& option() const { return *parts_.option; }
    GlobalOption& option() { return *parts_.option; }
    bool isBackTest() const { return parts_.option->strategy.isBackTest(); }
    bool isLocalReplay() const { return parts_.option->strategy.backtest.local_replay; }
    const std::string& instanceId() const { return parts_.option->strategy.instance_id; }
    std::string backTestId() const { return parts_.option->strategy.getBackTestId(); }
    // A request event of the id with tag instance_id and a new request id.
    kiv::EventPtr makeRequest(int32_t eventId) const;
    // An outbound event stamped with the configured user and instance_id.
    kiv::EventPtr makeOutbound(int32_t eventId) const;
    int64_t callTimeoutMs() const { return parts_.option->endpoints.timeout_ms; }

  private:
    // A quote carrying a bar: the bar to the data manager, then to onBar in a back-test and to
    // onQuote in a live run.
    void processBarQuote(const algo::Quote& quote);
    // Whether a quote of that time reaches the hooks (mode and match time ranges).
    bool quoteDelivered(int64_t timeExch) const;
    // In a back-test: the clock to the group's time and EN_BACKTEST_FINISH_QUOTE_GROUP, so that
    // the next group is replayed.
    void acknowledgeGroup(int64_t groupTime);
    // The warnings of a back-test whose strategy got no quote or had none of its orders filled.
    void warnOfAnIdleRun() const;
    // An order call's "" after counting its cause for the run's end.
    std::string nothingSent(const std::string& cause);
    // A new trade date: the day's history, match date or not, the user's morning callback.
    void openTradeDate(int32_t tradeDate);
    void guardQueueLength();
    void reportDroppedEvents();
    std::shared_ptr<StrategyProxy> holdForStep();
    // Stops the loop for an interrupt request outside a quote group; true when it did.
    bool stopForInterrupt();
    void runStartUp();
    // A local back-test: the runner sets its engine up and its accounts, at the run's cash, are
    // taken as every later account update is, so the strategy reads them from on_initialize on.
    void prepareLocalRun();
    // An account update of the engine or of the service, into the data manager and the hook.
    void takeAccount(const algo::Account& account);
    void checkBackTestWindow(const algo::BackTestParam& param) const;
    void reportReplacedWindow(const BackTestOption& configured, const algo::BackTestParam& param);
    void heartbeatThread();
    void sendHeartbeat();

    Wiring parts_;
    std::shared_ptr<Clock> clock_ = std::make_shared<Clock>();
    std::mutex hbMutex_;
    std::condition_variable hbCond_;
    std::unique_ptr<std::thread> hbThread_;
    int32_t hbIntervalMs_ = kHeartbeatIntervalMs;
    HeartbeatWait hbWait_;
    // Shared with the listeners, which the remote client may keep after the proxy is gone.
    const std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
    std::atomic<bool> stopped_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> backTestRefused_{false};
    std::atomic<int32_t> exitCode_{0};
    mutable std::mutex exitMutex_;
    std::string exitMessage_;  // under exitMutex_
    std::atomic<int32_t> tradeDate_{0};
    std::atomic<bool> connectionLost_{false};
    std::mutex groupMutex_;
    int64_t lastFinishedGroupTime_ = 0;  // under groupMutex_
    int64_t lastCheckTimeStop_ = 0;      // the bar client's thread only
    std::set<std::string> seenSymbols_;  // the bar client's thread only
    std::atomic<bool> noMatchDate_{false};
    std::shared_ptr<algo::ILocalRunner> localRunner_;
    std::shared_ptr<DataManager> dataManager_;
    std::shared_ptr<StrategyServiceClient> client_;
    StrategyListenerPtr listener_;
    mutable std::mutex clientMutex_;  // guards client_ and listener_: stop releases them
    uint64_t queueLimit_ = kQueueWarnLevel;  // loop thread only
    bool groupOpen_ = false;                 // loop thread only: a quote came, its group end not yet
    uint64_t droppedReported_ = 0;           // loop thread only
    int64_t lastDropReportMs_ = 0;           // loop thread only
    RunActivity activity_;                   // for the warnings at a back-test's end
    std::mutex unknownFocusMutex_;
    std::set<std::string> unknownFocusNamed_;  // unknownFocusMutex_
};

}  // namespace Tavrin
