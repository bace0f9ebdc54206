// The runner's set-up, its one worker and the two handler tables.

#include "engine/backtest/bt_local_runner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <sstream>
#include <thread>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "common/strategy_option.h"
#include "engine/account/user_account_manager.h"
#include "engine/backtest/bt_engine_steps.h"
#include "engine/marketdata/market_data_adaptor.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/matching/back_test_adaptor.h"
#include "engine/order/commission_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/position/position_keeper.h"
#include "engine/replay/file_manager.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/external/external_strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_factory.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/position.h"

namespace algo {

namespace {

// The strategy's order and cancel instructions: what enters the order road at the clock's time,
// held with the runner until the strategy's next other event.
bool isOrderInstruction(int32_t eventId) {
    // toStrategy asks this same question to hold instructions back before the first trade day. A
    // new instruction id therefore needs its case here, a case in toStrategy's switch and a
    // handler in registerEvents; with the handler but no case there, the switch's default drops it
    // silently.
    switch (eventId) {
        case EN_EXTERNAL_IN_POSITION_INSTRUCTION:
        case EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION:
        case EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION:
        case EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION:
        case EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION:
        case EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION: return true;
        default: return false;
    }
}

// Built on first use, so the lock and the slot below work even when a loader is set during another
// file's static initialisation.
std::mutex& loaderLock() {
    static std::mutex lock;
    return lock;
}

// The runner whose step this thread runs: its events to the proxy wait for the step's end.
thread_local const algo::BTLocalRunner* steppingRunner = nullptr;
// The runner whose step this thread runs, its push to the proxy included: a sink that answers
// from within that push must not start a step here, under the step's own lock.
thread_local const algo::BTLocalRunner* stepOwner = nullptr;

// Hands out a reference to the process-wide slot itself, so callers hold loaderLock while they
// read or assign it.
BTLocalRunner::BasicDataLoader& basicDataLoader() {
    static BTLocalRunner::BasicDataLoader loader;
    return loader;
}

// "2024-01-02 09:30:00.000|<thread>|[file:line]|text" on standard output.
void printStdoutLine(const char* file, int line, const std::string& text) {
    // One reading supplies both parts of the stamp, so seconds and milliseconds cannot disagree. A
    // value ending in 7045 ms passes its whole seconds to formatTime, and 7045 % 1000 = 45 prints
    // as ".045".
    const int64_t now = kiv::RZ_Util::nowMs();
    const std::string stamp = kiv::RZ_Util::formatTime(now / 1000, "%Y-%m-%d %H:%M:%S");
    char millis[8];
    std::snprintf(millis, sizeof(millis), ".%03ld", static_cast<long>(now % 1000));
    std::ostringstream out;
    out << stamp << millis << "|" << std::this_thread::get_id() << "|[" << file << ":" << line << "]|" << text
        << "\n";
    // The finished line goes out in a single insertion, which keeps its pieces from being split by
    // output of other threads.
    std::cout << out.str() << std::flush;
}

// The strategy section the engine's set-up functions read, from the strategy's static
// configuration and the run's parameters; what cannot be read keeps its default.
Tavrin::StrategyOption strategyOptionOf(const StrategyInfo& info, const BackTestParam& param) {
    Tavrin::StrategyOption option;
    option.kind = Tavrin::StrategyOption::kBackTest;
    // The match interval comes from the parameters' intervals, else from the strategy's own.
    BackTestParam withIntervals = param;
    // Works on a copy, so the run's own parameters stay as they were given.
    if (withIntervals.gran.empty()) withIntervals.gran = info.staticConf.gran;
    // Both calls share one try: if the static configuration throws, the parameters are not applied
    // either, and the option goes back with whatever had been set by then. The run is not refused
    // for it here.
    try {
        option.applyStaticConf(info.staticConf);
        option.applyBackTestParam(withIntervals);
    } catch (const std::exception& e) {
        KIV_CLOG("logic", warn) << param.backTestId << "|strategy option incomplete: " << e.what() << std::endl;
    }
    return option;
}

}  // namespace

// Inside the initialisers the bare names mean the arguments, not the members, so the emptiness
// test looks at the text passed in. A success built with an empty message carries the registered
// text of code 0.
EnoStatus::EnoStatus(int32_t code, const std::string& message)
    : code(code), message(message.empty() ? Tavrin::eno_message(code) : message) {}

BTRunnerListener::BTRunnerListener(BTLocalRunner* runner) : kiv::IEventListener("BTRunnerListener", false), runner(runner) {}

// An engine event without a handler is passed over quietly here, whereas runTask logs one that
// came from the proxy. Exceptions are not caught at this level either.
void BTRunnerListener::onEvent(const kiv::EventPtr& event) { (void)runner->dispatchEvent(event); }

// Takes effect for runners whose setProxy comes later, because setProxy copies the loader at that
// moment. Passing an empty function switches the loading off.
void BTLocalRunner::setBasicDataLoader(BasicDataLoader loader) {
    std::lock_guard<std::mutex> guard(loaderLock());
    basicDataLoader() = std::move(loader);
}

BTLocalRunner::BTLocalRunner() : progressLine(std::cerr, ::isatty(STDERR_FILENO) == 1) {
    // A single thread, addressed as index 0 by the post and exec calls below. Posted steps
    // therefore run one after another in the order they were posted.
    pool.init(1);
    // The strategy answers each quote group within microseconds of its last event: the worker
    // watches for the answer briefly instead of sleeping once per group.
    pool.setSpinWait(kAnswerSpinWait);
}

// Posted steps capture the raw runner pointer, so the worker must be gone before the members are
// destroyed. An explicit stop beforehand is fine, since the second one returns at once.
BTLocalRunner::~BTLocalRunner() { stop(); }

// ---- the runtime's face ------------------------------------------------------------------------

void BTLocalRunner::setProxy(IRunnerEventSink* sink) {
    // The sink is kept as a plain pointer and is not owned: it has to outlive every step and every
    // event that may still be sent to it.
    proxy = sink;
    BasicDataLoader loader;
    {
        // The lock covers just the copy. The loader then runs unlocked, so it could itself call
        // setBasicDataLoader without blocking on a mutex that is not recursive.
        std::lock_guard<std::mutex> guard(loaderLock());
        loader = basicDataLoader();
    }
    if (loader) loader();
    // Proxy events find their handlers only from here on. The handlers of the engine's own events
    // are added later, by subscribeEngineEvents during set-up.
    registerEvents();
}

// Has to come before prepare, start or startRun: set-up reads the strategy's configuration once,
// and a later change does not rebuild the engine.
void BTLocalRunner::setStrategyInfo(const StrategyInfo& value) {
    info.staticConf = value.staticConf;
    info.dynamicParam = value.dynamicParam;
    info.dynamicRun = value.dynamicRun;
}

void BTLocalRunner::setBackTestParam(const BackTestParam& value) { param = value; }

// Builds the engine on the calling thread without starting the worker. A later startRun calls
// setUp again, gets the stored status and only has the worker left to start. After a failed set-up
// the accounts are not touched.
int32_t BTLocalRunner::prepare(const std::map<std::string, double>& marketCash) {
    const EnoStatus status = setUp();
    if (status.code == 0) (void)resetAccountsToCash(marketCash);
    return status.code;
}

std::vector<Account> BTLocalRunner::accountRecords() {
    std::vector<Account> records;
    // Before set-up has made the container there is nothing to lock or copy, so the list is empty
    // rather than an error.
    if (container == nullptr || container->userAccountManager == nullptr) return records;
    std::lock_guard<std::recursive_mutex> lock(container->userAccountManager->mutex());
    for (const AccountWrapperPtr& account : accounts) {
        // Null entries are skipped, so the result can be shorter than the account list and its
        // positions need not match.
        if (account) records.push_back(account->account);
    }
    return records;
}

int32_t BTLocalRunner::start() { return startRun().code; }

EnoStatus BTLocalRunner::startRun() {
    const EnoStatus status = setUp();
    if (status.code != 0) return status;
    pool.start();
    // Raised only after the pool runs. Until then sendRunnerEvent posts group acknowledgements
    // instead of running them on the sender's thread, and stop uses the flag to know whether
    // queued work can still be run.
    workerStarted.store(true);
    return status;
}

EnoStatus BTLocalRunner::setUp() {
    if (setUpDone) return setUpStatus;
    // Marked before the work begins, so a failed attempt is not repeated: initContainer would
    // otherwise try to register the same back-test id a second time.
    setUpDone = true;
    EnoStatus status;
    try {
        // A framework exception brings its own error code, while other standard exceptions carry
        // none and are reported under the downstream code.
        status = initRunEnv();
    } catch (const kiv::RZ_Exception& e) {
        status = EnoStatus(e.getErrCode(), e.what());
    } catch (const std::exception& e) {
        status = EnoStatus(Tavrin::ENO_BACKTEST_INIT_DOWNSTREAM_FAIL, e.what());
    }
    if (status.code != 0) {
        KIV_CLOG("logic", error) << param.backTestId << "|backtest start failed, ret=" << status.code
                                 << "|msg=" << status.message << std::endl;
        KIV_CLOG("error", any) << param.backTestId << "|backtest start failed, ret=" << status.code
                               << "|msg=" << status.message << std::endl;
        // No step is running on this thread during set-up, so the exit event goes straight to the
        // proxy instead of waiting in an outbox that nobody would flush.
        endRun(status.code, status.message);
    }
    setUpStatus = status;
    return status;
}

void BTLocalRunner::stop() {
    // Held to the end, so a second caller arriving meanwhile returns only when the first has
    // finished stopping. Do not call stop from within a step: the step already holds stepLock,
    // which is taken again below and is not recursive.
    std::lock_guard<std::mutex> guard(stopLock);
    if (stopped.exchange(true)) return;
    // After the run's end the worker is idle, and what the strategy sent last (from on_terminate)
    // may still be queued: it runs, so that such an order is refused with its cause rather than
    // dropped unseen.
    if (ended.load() && workerStarted.load()) {
        {
            std::lock_guard<std::mutex> held(inboxLock);
            // There is no closing event here, so the null makes the leftover instructions a step
            // of their own.
            if (!inbox.empty()) postStepLocked(nullptr);
        }
        // An empty task used as a marker: the one worker runs tasks in order, so once this has
        // finished, the step posted just above has finished too.
        pool.exec(0, [] {}).wait();
    }
    pool.stop();
    if (replay) replay->stop();
    // A step running on the strategy's thread has ended once this lock is free.
    std::lock_guard<std::mutex> step(stepLock);
}

void BTLocalRunner::sendRunnerEvent(const kiv::EventPtr& event) {
    if (stopped.load()) {
        KIV_CLOG("logic", warn) << param.backTestId << "|runner stopped, event dropped: "
                                << eventIdToName(event->getEName()) << std::endl;
        return;
    }
    std::unique_lock<std::mutex> held(inboxLock);
    // Instructions are parked without waking anyone. If the strategy sends orders A and B and then
    // acknowledges the group, the inbox holds A and B, and the resulting step runs A, B and the
    // acknowledgement in that order.
    if (isOrderInstruction(event->getEName())) {
        inbox.push_back(event);
        return;
    }
    // The strategy's thread only waits for the next group once it has acknowledged one, and the
    // worker only waits for that acknowledgement: with no step posted and unfinished, the sender
    // runs the step itself, in the order it would have run, and neither thread wakes the other.
    if (event->getEName() == EN_BACKTEST_FINISH_QUOTE_GROUP && workerStarted.load() && stepOwner != this &&
        postedSteps == doneSteps.load(std::memory_order_acquire)) {
        // Taken before the inbox is free, so steps keep their order. A step holds stepLock while
        // its events reach the proxy, and a proxy may answer from within that push, which takes
        // inboxLock: so the step lock is only tried here, never waited for under inboxLock. When
        // another sender's step still runs, this one is posted to the worker, to run after it.
        std::unique_lock<std::mutex> step(stepLock, std::try_to_lock);
        // Steps run on a sender's thread are counted in neither postedSteps nor doneSteps, so
        // equal counters alone do not prove that nothing runs; this lock does. When it is not
        // obtained, the inbox is still untouched and locked, and postStepLocked below takes the
        // same events.
        if (step.owns_lock()) {
            std::vector<kiv::EventPtr> events;
            events.swap(inbox);
            events.push_back(event);
            // Released before the step runs, because a proxy answering from within the step's push
            // takes inboxLock on this same thread. The step lock stays held until the return.
            held.unlock();
            runStepHere(events);
            return;
        }
    }
    postStepLocked(event);
}

void BTLocalRunner::runStepHere(const std::vector<kiv::EventPtr>& events) {
    // The caller holds stepLock. The previous owner is remembered because this thread may already
    // be inside another runner's step, and it is put back on both the normal and the failing path.
    const BTLocalRunner* outer = stepOwner;
    stepOwner = this;
    try {
        runStepLocked(events);
        stepOwner = outer;
    } catch (...) {
        stepOwner = outer;
        // runTask keeps the handlers' exceptions; what else leaves a step must not reach the strategy.
        steppingRunner = nullptr;
        KIV_CLOG("logic", error) << param.backTestId << "|step failed with an unknown exception" << std::endl;
    }
}

void BTLocalRunner::postStepLocked(const kiv::EventPtr& event) {
    // Posted under the lock, so that steps reach the worker in the order their events were sent.
    std::vector<kiv::EventPtr> events;
    // The caller holds inboxLock. Swapping empties the inbox in the same move, so no instruction
    // can enter two steps.
    events.swap(inbox);
    if (event) events.push_back(event);
    // Counted before the post. With 3 posted and 3 done this makes it 4 against 3, and the
    // counters stay unequal until the worker has finished the step, which keeps senders from
    // running theirs ahead of it.
    ++postedSteps;
    pool.post(0, [this, events = std::move(events)] {
        {
            std::lock_guard<std::mutex> step(stepLock);
            runStepHere(events);
        }
        // Counted after stepLock is free, so a sender that sees equal counters does not find the
        // worker still holding it. The release pairs with the acquire load in sendRunnerEvent and
        // makes the step's writes visible to that thread.
        doneSteps.fetch_add(1, std::memory_order_release);
    });
}

void BTLocalRunner::runStepLocked(const std::vector<kiv::EventPtr>& events) {
    steppingRunner = this;
    // A handler that throws ends the run inside runTask but does not break this loop: the
    // remaining events of the step are still dispatched.
    for (const kiv::EventPtr& event : events) runTask(event);
    // Cleared before the flush, so that an event sent during the push, such as the exit event
    // after a failed push, goes directly to the proxy instead of into an outbox already being
    // emptied.
    steppingRunner = nullptr;
    flushOutbox();
}

void BTLocalRunner::flushOutbox() {
    if (outbox.empty() || proxy == nullptr) return;
    std::vector<kiv::EventPtr> events;
    events.swap(outbox);
    try {
        proxy->pushEvents(events);
    } catch (const std::exception& e) {
        // The strategy cannot follow the run any more: it ends, as for a failing handler.
        KIV_CLOG("logic", error) << param.backTestId << "|push to the strategy failed: " << e.what() << std::endl;
        KIV_CLOG("error", any) << param.backTestId << "|push to the strategy failed: " << e.what() << std::endl;
        endRun(Tavrin::ENO_REPLAY_EXCEPTION, e.what());
    }
    events.clear();
    if (outbox.empty()) outbox.swap(events);  // keeps the room for the next step
}

void BTLocalRunner::runTask(const kiv::EventPtr& event) {
    try {
        // A missing handler is reported and the run goes on; only an exception ends it. The exit
        // event then joins the outbox behind whatever the step had already produced.
        if (dispatchEvent(event) == kNoHandler) {
            const std::string name = eventIdToName(event->getEName());
            KIV_CLOG("logic", error) << "event not found!" << name << std::endl;
            printStdoutLine(__FILE__, __LINE__, "##########runner event not found:" + name);
        }
    } catch (const std::exception& e) {
        const std::string name = eventIdToName(event->getEName());
        KIV_CLOG("logic", error) << param.backTestId << "|handler of " << name << " failed: " << e.what()
                                 << std::endl;
        KIV_CLOG("error", any) << param.backTestId << "|handler of " << name << " failed: " << e.what() << std::endl;
        endRun(Tavrin::ENO_REPLAY_EXCEPTION, e.what());
    }
}

int32_t BTLocalRunner::sendProxyEvent(const kiv::EventPtr& event) {
    KIV_CLOG("logic", debug) << "-->to proxy event:" << eventIdToName(event->getEName()) << std::endl;
    // Without a proxy the event is dropped. A return of 0 means queued or handed over, not that
    // the strategy has handled it.
    if (proxy == nullptr) return -1;
    if (steppingRunner == this) {
        // Needs no lock of its own: only the thread running this runner's step gets here, and that
        // thread holds stepLock.
        outbox.push_back(event);
    } else {
        proxy->pushEvent(event);
    }
    return 0;
}

int32_t BTLocalRunner::sendToService(const kiv::EventPtr& event) {
    if (proxy == nullptr) return -1;
    // Bypasses the outbox even within a step, so this event can reach the sink ahead of proxy
    // events raised earlier in the same step.
    return proxy->sendEvent(event);
}

void BTLocalRunner::endRun(int32_t code, const std::string& message) {
    // The first caller wins: its code and message are the ones reported, and a later failure
    // cannot replace them.
    if (ended.exchange(true)) return;
    // reportWaits divides by the group count, so a run that ended before its first group skips it.
    if (groupCount > 0) reportWaits();
    ExternalStrategyExit exit;
    exit.code = code;
    exit.msg = message.empty() ? Tavrin::eno_message(code) : message;
    kiv::EventPtr event = kiv::createEvent(EN_EXTERNAL_OUT_EXIT, info.staticConf.id, "");
    event->setObject(exit);
    sendProxyEvent(event);
}

kiv::RZ_WaitCount::Figures BTLocalRunner::workerWaits() const {
    kiv::RZ_WaitCount::Figures figures = pool.waitFigures();
    // Adds the waits counted on the consuming side of the replay client. Before a replay exists,
    // the pool's figures stand alone.
    if (replay && replay->getClient()) figures = figures + replay->getClient()->consumerWaitFigures();
    return figures;
}

void BTLocalRunner::reportWaits() const {
    // The counters run on from before the start, so the values taken then are subtracted. With 50
    // waits at the start, 1300 now and 250 groups, the line shows 1250 / 250 = 5.000.
    const kiv::RZ_WaitCount::Figures worker = workerWaits() - workerWaitsAtStart;
    const kiv::RZ_WaitCount::Figures strategySide =
        (proxy != nullptr ? proxy->readerWaitFigures() : kiv::RZ_WaitCount::Figures{}) - proxyWaitsAtStart;
    const kiv::RZ_WaitCount::Figures reader =
        (replay && replay->getClient() ? replay->getClient()->readerWaitFigures() : kiv::RZ_WaitCount::Figures{}) -
        readerWaitsAtStart;
    const double groups = static_cast<double>(groupCount);
    char line[320];
    std::snprintf(line, sizeof line,
                  "waits per quote group: groups=%lld worker=%.3f (sleeps %.3f) strategy=%.3f (sleeps %.3f)"
                  " reader=%.3f (sleeps %.3f)",
                  static_cast<long long>(groupCount), worker.waits / groups, worker.sleeps / groups,
                  strategySide.waits / groups, strategySide.sleeps / groups, reader.waits / groups,
                  reader.sleeps / groups);
    KIV_CLOG("logic", info) << param.backTestId << "|" << line << std::endl;
    const char* wanted = std::getenv("TAVRIN_BACKTEST_WAITS");
    // A variable that is set but empty counts as not set.
    if (wanted != nullptr && *wanted != '\0') std::cerr << line << std::endl;
}

// ---- set-up ------------------------------------------------------------------------------------

void BTLocalRunner::initContainer() {
    container = ResManager::getInstance()->add(param.backTestId);
    // The hub may be absent; subscribeEngineEvents makes the same test and then subscribes to
    // nothing.
    if (container->remoteSessionServer != nullptr) container->remoteSessionServer->setSingleMode(true);
    container->clock->setMode(Clock::kSimulated);
}

EnoStatus BTLocalRunner::initRunEnv() {
    registerMarketDataAdaptors();
    registerOrderValidators();
    registerCommissionManagers();
    registerBackTestMatchingAdaptors();
    bt_steps::installExecutionManager();

    // Everything below dereferences the container, so this comes before the managers. The
    // back-test id and the strategy's configuration must have been set by now.
    initContainer();
    const Tavrin::StrategyOption option = strategyOptionOf(info, param);
    if (!container->marketDataManager->init(Tavrin::defaultBackTestAdaptorConf(option)))
        return EnoStatus(Tavrin::ENO_BACKTEST_INIT_MARKET_FAIL, "init backtest market failed!");
    (void)container->orderValidator->init();
    if (info.staticConf.gran.empty())
        return EnoStatus(Tavrin::ENO_BACKTEST_INIT_DOWNSTREAM_FAIL, "match type should not be empty!");
    if (!container->downStreamManager->init(option))
        return EnoStatus(Tavrin::ENO_BACKTEST_INIT_DOWNSTREAM_FAIL, "init down stream manager failed!");
    (void)container->orderManager->init();
    (void)container->userAccountManager->init();
    bt_steps::initPositions(*container);
    (void)container->strategyManager->init();
    // Done before the accounts and the strategy are created, so the handlers are in place for
    // whatever those two raise.
    subscribeEngineEvents();

    KBarStoreConfig storeConfig;
    storeConfig.barSource = 99;
    (void)FileManager::getInstance()->init(storeConfig);

    // Must precede initStrategy, which copies the runner's accounts into the strategy.
    const int32_t accountCode = initUserAccount(info.staticConf.userId, GlobalConfig::getInstance()->getMarkets());
    if (accountCode != 0) return EnoStatus(accountCode, "create user account failed!");
    const int32_t strategyCode = initStrategy(info);
    if (strategyCode != 0) return EnoStatus(strategyCode, "create strategy failed!");
    KIV_CLOG("logic", debug) << " init run env  succ !backtest id :" << param.backTestId << std::endl;
    return EnoStatus(0, "");
}

int32_t BTLocalRunner::initStrategy(const StrategyInfo& strategyInfo) {
    auto* synContainer = new StrategySynContainer("container-" + param.backTestId, container->resName);
    synContainer->init();
    strategyContainer = synContainer;
    result = std::make_shared<BTResult>(param.backTestId);
    result->removeEarlierResultFiles();
    int32_t code = 0;
    strategy = StrategyFactory::createStrategy(strategyInfo, strategyContainer, code);
    if (strategy == nullptr) {
        // A factory that returns nothing without naming a cause still yields a non-zero code, so
        // initRunEnv cannot take a missing strategy for success.
        if (code == 0) code = Tavrin::ENO_STRATEGY_CREATE_FAIL;
        KIV_CLOG("logic", error) << "StrategyFactory::createStrategy NULL:" << Tavrin::error_code_to_name(code)
                                 << std::endl;
        printStdoutLine(__FILE__, __LINE__, "create strategy fail! " + Tavrin::error_code_to_name(code));
        return code;
    }
    std::vector<std::shared_ptr<Account>> copies;
    // The strategy gets its own Account objects: later changes to the engine's records do not show
    // through them, nor the other way round.
    for (const AccountWrapperPtr& account : accounts) copies.push_back(std::make_shared<Account>(account->account));
    strategy->setAccounts(copies);
    strategy->start();
    strategy->setEventExecuteTiming(EN_QUOTE, 2);
    return 0;
}

void BTLocalRunner::registerEvents() {
    // The handler does nothing, but it has to be registered: otherwise runTask would log every
    // heartbeat as an event not found.
    registerHandler(EN_EXTERNAL_IN_HEARTBEAT, &BTLocalRunner::processHeartbeat);
    registerHandler(EN_EXTERNAL_IN_FOCUS_SYMBOL, &BTLocalRunner::toStrategy);
    registerHandler(EN_EXTERNAL_IN_FOCUS_SYMBOL_END, &BTLocalRunner::processExternalInFocusSymbolEndEvent);
    registerHandler(EN_EXTERNAL_IN_READY, &BTLocalRunner::toStrategy);
    registerHandler(EN_EXTERNAL_IN_MODIFY_BT_PARAM, &BTLocalRunner::processModifyBackTestParamEvent);
    registerHandler(EN_BACKTEST_START_REQ, &BTLocalRunner::processBackTestStartEvent);
    registerHandler(EN_BACKTEST_FINISH_QUOTE_GROUP, &BTLocalRunner::processBackTestFinishQuoteGroup);
    registerHandler(EN_EXTERNAL_IN_POSITION_INSTRUCTION, &BTLocalRunner::toStrategy);
    registerHandler(EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION, &BTLocalRunner::toStrategy);
    registerHandler(EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION, &BTLocalRunner::toStrategy);
    registerHandler(EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION, &BTLocalRunner::toStrategy);
    registerHandler(EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION, &BTLocalRunner::toStrategy);
    registerHandler(EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION, &BTLocalRunner::toStrategy);
}

void BTLocalRunner::subscribeEngineEvents() {
    listener = new BTRunnerListener(this);
    // Keep this list in step with the registrations below. An id listed only here arrives and is
    // silently ignored; one registered only below is never delivered by the hub.
    static constexpr int32_t kEngineEvents[] = {
        EN_ORDER_UPDATE,
        EN_POSITION_CLOSED_UPDATE_DYNAMIC,
        EN_ACCOUNT_UPDATE_ACCOUNT,
        EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC,
        EN_POSITION_OVERALL_UPDATE_POSID,
        EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID,
        EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN,
        EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX,
    };
    if (container->remoteSessionServer != nullptr) {
        for (const int32_t id : kEngineEvents) {
            container->remoteSessionServer->subscribe(kiv::IEventListenerPtr(listener.get()), id, "", 0, "");
        }
    }
    registerHandler(EN_ORDER_UPDATE, &BTLocalRunner::processOrderUpdateEvent);
    registerHandler(EN_POSITION_CLOSED_UPDATE_DYNAMIC, &BTLocalRunner::processClosedPositionEvent);
    registerHandler(EN_ACCOUNT_UPDATE_ACCOUNT, &BTLocalRunner::forwardToProxy);
    registerHandler(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, &BTLocalRunner::forwardToProxy);
    registerHandler(EN_POSITION_OVERALL_UPDATE_POSID, &BTLocalRunner::forwardToProxy);
    registerHandler(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, &BTLocalRunner::forwardToProxy);
    registerHandler(EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, &BTLocalRunner::forwardToProxy);
    registerHandler(EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX, &BTLocalRunner::forwardToProxy);
}

// ---- handlers ----------------------------------------------------------------------------------

void BTLocalRunner::processHeartbeat(const kiv::EventPtr& event) { (void)event; }

void BTLocalRunner::toStrategy(const kiv::EventPtr& event) {
    // The cast yields null both when no strategy was created and when it is of another kind. The
    // event is then logged and dropped, and the run goes on.
    auto* external = dynamic_cast<ExternalStrategy*>(strategy);
    if (external == nullptr) {
        KIV_CLOG("logic", error) << param.backTestId << "|no strategy for " << eventIdToName(event->getEName())
                                 << std::endl;
        return;
    }
    if (!firstDayStarted && isOrderInstruction(event->getEName())) {
        earlyInstructions.push_back(event);
        return;
    }
    switch (event->getEName()) {
        case EN_EXTERNAL_IN_FOCUS_SYMBOL: external->processExternalInFocusSymbolEvent(event); break;
        case EN_EXTERNAL_IN_READY: external->processExternalInReadyEvent(event); break;
        case EN_EXTERNAL_IN_POSITION_INSTRUCTION: external->processExternalInPositionInstructionEvent(event); break;
        case EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION:
            external->processExternalInPositionPercentInstructionEvent(event);
            break;
        case EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION: external->processExternalInNakedInstructionEvent(event); break;
        case EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION: external->processExternalInOrderValueInstructionEvent(event); break;
        case EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION:
            external->processExternalInOrderPercentInstructionEvent(event);
            break;
        case EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION: external->processExternalInCancelInstructionEvent(event); break;
        default: break;
    }
}

void BTLocalRunner::enterEarlyInstructions() {
    // Set before the replay of the held events, or toStrategy would put each of them straight back
    // on hold.
    firstDayStarted = true;
    // Moved into a local list so that the loop does not walk the member; the clear then leaves the
    // member in a known empty state.
    const std::vector<kiv::EventPtr> held = std::move(earlyInstructions);
    earlyInstructions.clear();
    for (const kiv::EventPtr& event : held) toStrategy(event);
}

void BTLocalRunner::processOrderUpdateEvent(const kiv::EventPtr& event) {
    // The engine's events are subscribed before initStrategy creates the result object, so an
    // update can arrive while there is none. Once it exists, it records the update before the
    // strategy is told.
    if (result) result->onOrderUpdate(event->getObject<OrderUpdate>());
    sendProxyEvent(event);
}

void BTLocalRunner::processClosedPositionEvent(const kiv::EventPtr& event) {
    // Closed positions feed the result only; unlike order updates they are not passed on to the
    // proxy.
    if (result) result->onClosedPositions(event->getObject<ClosedPositionList>());
}

void BTLocalRunner::forwardToProxy(const kiv::EventPtr& event) { sendProxyEvent(event); }

// ---- the factory -------------------------------------------------------------------------------

void installLocalBackTestRunner() {
    // Each call of the factory builds a new runner with its own pool and state. Install it before
    // the strategy runtime first asks for a local runner.
    setLocalRunnerFactory([] { return std::make_shared<BTLocalRunner>(); });
}

}  // namespace algo
