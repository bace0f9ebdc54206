#pragma once
// The local back-test runner: one whole engine for one run, named by the back-test id, driven
// in lock step with the strategy that runs in the same process.
//
//   auto runner = std::make_shared<algo::BTLocalRunner>();
//   runner->setProxy(sink);                 // the proxy event table
//   runner->setStrategyInfo(info);  runner->setBackTestParam(param);
//   runner->prepare(cash);                  // the engine, the run's accounts at that cash
//   runner->sendRunnerEvent(modifyParam);   // 1015 and 2004 wait for the start
//   algo::EnoStatus status = runner->startRun();   // non-zero: 1502 with that code went to the sink
//   ...                                     // 1509 -> 1008/1009 -> groups (1514 / 2055) -> day end
//   runner->stop();
//
// Threads: every proxy event, and everything it triggers in the engine (instructions, matching,
// positions, accounts, results, replay pops), runs in the runner's steps, one at a time, in the
// order sent; the resource's event hub is in single mode, so engine events come back to the
// runner within the step. A step runs on the runner's one worker, except that a 2055
// (EN_BACKTEST_FINISH_QUOTE_GROUP) that finds no posted step unfinished runs its step on the
// sending thread, the strategy's loop, which would only wait for the next group while the worker
// only waited for that 2055. One quote group crosses each way once: the events of one step (a
// group's quotes, what they and the strategy's instructions raised, the group end) go to the
// proxy in one push, and the strategy's instructions wait with the runner until its next other
// event (2055 at the latest), which takes them into its step in the order sent. They would only
// have run when the worker was idle, after the group: the engine sees them at the same point.
// persistDailyData runs on the proxy's loop thread once the run has sent 2003.
// A run always ends: a failed start, a stalled or failing replay, a throwing handler and a bad
// volume ratio each end it with 1502 and their code.
//
// One local back-test per process: the resource registry never removes a name, and the
// reference data, calendar, ex-rights and replay-file singletons are process-wide. The resource,
// the engine-side strategy and its container live to process exit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/backtest/bt_progress.h"
#include "engine/backtest/bt_result.h"
#include "engine/backtest/bt_utils.h"
#include "engine/base/local_runner.h"
#include "engine/replay/replay_client.h"
#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"
#include "framework/util/rz_thread_pool.h"
#include "protocol/backtest_param.h"
#include "protocol/strategy_state.h"

namespace algo {

struct ResContainer;
class Strategy;
class ExternalStrategy;
class IStrategyContainer;
class UserWrapper;
class AccountWrapper;
class BTLocalRunner;

// Result of a start-up step; an empty message takes the registered text of the code.
struct EnoStatus {
    EnoStatus() = default;
    EnoStatus(int32_t code, const std::string& message);
    int32_t code = 0;
    std::string message;
};

// The runner's listener on its resource's event hub.
class BTRunnerListener : public kiv::IEventListener {
  public:
    explicit BTRunnerListener(BTLocalRunner* runner);
    void onEvent(const kiv::EventPtr& event) override;

  private:
    BTLocalRunner* runner;
};

class BTLocalRunner : public ILocalRunner,
                      public BTReplayRunner,
                      public kiv::ProcessEvent<BTLocalRunner> {
  public:
    // Hands the data module's reference data to the engine's singletons; set by the strategy
    // layer, which owns the data module. None: the singletons keep what they hold.
    using BasicDataLoader = std::function<void()>;
    static void setBasicDataLoader(BasicDataLoader loader);
    // The replay's sources of one day (tests); the file manager's by default.
    void setReplaySources(ReplayLocalBarClient::SourceFactory sources) { replaySources = std::move(sources); }
    // The replay's wait for a group (tests of a stalled replay); negative: the replay's default.
    void setReplayTimeoutMs(int64_t ms) { replayTimeoutMs = ms; }

    BTLocalRunner();
    ~BTLocalRunner() override;
    BTLocalRunner(const BTLocalRunner&) = delete;
    BTLocalRunner& operator=(const BTLocalRunner&) = delete;

    // ---- the runtime's face ----
    void setProxy(IRunnerEventSink* sink) override;
    void setStrategyInfo(const StrategyInfo& value) override;
    void setBackTestParam(const BackTestParam& value) override;
    // setUp's code; on success the accounts of every market given are reset to its cash, as the
    // 1015 will reset them, so that the strategy reads them before its first callback.
    int32_t prepare(const std::map<std::string, double>& marketCash) override;
    // Copies of the user's account records, under the keeper's mutex.
    std::vector<Account> accountRecords() override;
    // startRun's code.
    int32_t start() override;
    // setUp's status (once), then the worker starts unless it failed.
    EnoStatus startRun();
    // initRunEnv's status, once; a failure (an exception of the set-up included) also goes to
    // the proxy as 1502 with that code and message, and the worker never starts. Later calls
    // return the first status.
    EnoStatus setUp();
    // The first call joins the worker, then stops the replay; later calls do nothing.
    void stop() override;
    // Posted to the worker; after stop the event is dropped with one line.
    void sendRunnerEvent(const kiv::EventPtr& event) override;
    void persistDailyData() override;

    // ---- the replay's face (worker) ----
    void onQuoteEvent(kiv::EventPtr& event) override;
    void onQuoteGroupEnd(int64_t timeMs) override;
    void onDayEnd(int32_t date) override;
    const BackTestParam& getBackTestParam() const override { return param; }
    std::string getBackTestId() const override { return param.backTestId; }

    // The handler of the event's id: 0 after it ran, kNoHandler without one.
    int32_t dispatchEvent(const kiv::EventPtr& event) { return processEvent(event); }
    int32_t sendProxyEvent(const kiv::EventPtr& event);

    // ---- set-up ----
    EnoStatus initRunEnv();
    // Registers the resource under the back-test id (54 when taken), single-mode hub,
    // simulated clock.
    void initContainer();
    int32_t initStrategy(const StrategyInfo& strategyInfo);

    // ---- dates and points ----
    std::vector<std::string> getBackTestMarkets() const;
    int32_t adjustTradeDate(BackTestParam& value) const;
    static int32_t calcEffectiveTradeDate(std::string& start, std::string& end, const std::vector<std::string>& markets);
    static int32_t calcBackTestTimeStamp(int64_t& startTime, int64_t& endTime, const std::string& start,
                                         const std::string& end, const std::vector<std::string>& markets);
    static int32_t calcBackTestPointNum(std::string start, std::string end, const std::vector<std::string>& markets,
                                        int32_t& count);
    void updateNextTradeDate();

    // ---- accounts and parameters ----
    int32_t initUserAccount(const std::string& userId, const std::vector<std::string>& markets);
    void processModifyBackTestParamEvent(const kiv::EventPtr& event);
    // false when the parameters cannot be adopted (the run has then ended with 1502, 406).
    bool modifyBackTestParam(const BackTestParam& value, bool adjust);
    // Resets the user's account of each market to its cash (markets without an account are
    // skipped) and adds the markets with cash to the reference markets; the cash summed.
    double resetAccountsToCash(const std::map<std::string, double>& marketCash);
    // The ratio through common/order_volume_ratio.h: a share turns the volume limit on, -1 or no
    // ratio turns it off; a refused text throws std::invalid_argument with the rule's line.
    void initOrderVolumeRatio();
    static double parseOrderVolumeRatio(const std::string& text);

    // ---- the trading day ----
    void processBackTestStartEvent(const kiv::EventPtr& event);
    void processExternalInFocusSymbolEndEvent(const kiv::EventPtr& event);
    void processBackTestFinishQuoteGroup(const kiv::EventPtr& event);
    int64_t calcDayStartTime(int32_t date) const;
    void startTradeDate(const std::string& date);
    void nextTradeDate();
    void doDailySettlement(const std::string& date);
    void doStrategyPositionDivi(const std::string& date);
    void sendDailyResult(int64_t time);
    void sendDailyUpdate(const BTResultDetail& detail);
    void finishBackTest();
    void sendTotalResult(const BTResultTotal& total);
    void sendStrategyExit(int32_t code, const std::string& message = "");
    double calcTotalAsset() const;
    double calcCashAvailable() const;
    double calcMarketValue() const;
    void persistPositionDailyData();
    void persistClosePositionDailyData();
    void persistOrderDailyData();
    void persistBackTestRecord();

    // ---- state, for the strategy layer and tests ----
    const std::string& getCurrentTradeDate() const { return currentTradeDate; }
    const std::vector<std::string>& getRefMarkets() const { return refMarkets; }
    const std::vector<std::shared_ptr<AccountWrapper>>& getAccounts() const { return accounts; }
    ResContainer* getContainer() const { return container; }
    Strategy* getStrategy() const { return strategy; }
    const std::shared_ptr<BTResult>& getResult() const { return result; }
    const BTUtils& getUtils() const { return utils; }
    bool hasEnded() const { return ended.load(); }

  private:
    void registerEvents();
    void subscribeEngineEvents();
    void processHeartbeat(const kiv::EventPtr& event);
    void processOrderUpdateEvent(const kiv::EventPtr& event);
    void processClosedPositionEvent(const kiv::EventPtr& event);
    void forwardToProxy(const kiv::EventPtr& event);
    // The strategy's external handlers, called directly on the worker.
    void toStrategy(const kiv::EventPtr& event);
    // Enters the instructions held since before the run's first trade day (see earlyInstructions).
    void enterEarlyInstructions();
    void runTask(const kiv::EventPtr& event);
    // One step: the events in order, then what they produced to the proxy. Under stepLock.
    void runStepLocked(const std::vector<kiv::EventPtr>& events);
    void runStepHere(const std::vector<kiv::EventPtr>& events);
    void flushOutbox();
    // Posts the held instructions with `event` (none: alone) as one step. Under inboxLock.
    void postStepLocked(const kiv::EventPtr& event);
    // The hand-offs of the run so far, per quote group: a log line, and one on standard error
    // when TAVRIN_BACKTEST_WAITS is set.
    void reportWaits() const;
    kiv::RZ_WaitCount::Figures workerWaits() const;
    // Ends the run with 1502 once; later calls do nothing.
    void endRun(int32_t code, const std::string& message);
    void popNextGroup();
    int32_t sendToService(const kiv::EventPtr& event);
    std::string compressDaily(const std::string& plain, bool& ok) const;
    template <typename Record>
    std::string joinDaily(const Record& record) const;

    IRunnerEventSink* proxy = nullptr;
    StrategyInfo info;
    BackTestParam param;
    ResContainer* container = nullptr;
    Strategy* strategy = nullptr;
    IStrategyContainer* strategyContainer = nullptr;
    std::shared_ptr<BTResult> result;
    BTUtils utils;
    kiv::RZ_AutoPtr<BTReplay> replay;
    std::shared_ptr<UserWrapper> user;
    std::vector<std::shared_ptr<AccountWrapper>> accounts;
    static constexpr std::chrono::microseconds kAnswerSpinWait{50};
    kiv::RZ_ThreadPool pool;
    kiv::RZ_AutoPtr<BTRunnerListener> listener;
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    // setUp ran, and its status: the start-up thread's alone.
    bool setUpDone = false;
    EnoStatus setUpStatus;
    // The worker runs: a run that failed to start never runs what was queued.
    std::atomic<bool> workerStarted{false};
    std::mutex stopLock;
    int32_t runnerQuoteCount = 0;
    std::string currentTradeDate = "19700101";
    std::vector<std::string> refMarkets;
    int64_t startTime = 0;
    ReplayLocalBarClient::SourceFactory replaySources;
    int64_t replayTimeoutMs = -1;
    // Instructions the strategy sent before the run's first trade day began (from on_initialize,
    // while the clock is not yet the run's): held, then entered at that day's start, so that
    // their orders carry its trade date and simulated time as the day's own orders do. The
    // worker's alone.
    std::vector<kiv::EventPtr> earlyInstructions;
    bool firstDayStarted = false;
    // Symbols whose quotes found no trading adaptor today: one line each per day.
    std::set<std::string> quoteWithoutAdaptor;
    // The worker's events to the proxy during its current step.
    std::vector<kiv::EventPtr> outbox;
    // Instructions the strategy sent since its last other event.
    std::mutex inboxLock;
    std::vector<kiv::EventPtr> inbox;
    // One step at a time, on the worker or on the thread of a 2055 that found the worker idle.
    // A step holds it while its events reach the proxy, which may answer from within that push
    // and so take inboxLock: under inboxLock it is only tried, never waited for.
    std::mutex stepLock;
    uint64_t postedSteps = 0;  // inboxLock
    std::atomic<uint64_t> doneSteps{0};
    // Quote groups sent, and the threads' waits when the run started (the worker's alone).
    int64_t groupCount = 0;
    kiv::RZ_WaitCount::Figures workerWaitsAtStart, proxyWaitsAtStart, readerWaitsAtStart;
    BTProgressLine progressLine;
};

// The local back-test's factory for the strategy runtime.
void installLocalBackTestRunner();

}  // namespace algo
