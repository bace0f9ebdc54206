/*
 * Runs one trading strategy on the events its container delivers: it subscribes a listener, keeps
 * orders, positions and PnL in step with what arrives, and answers control requests.
 * StrategyListener records the threads inside, so that a deletion waits for the last one to leave.
 * An event passes beginEntry, the notice filter, the handler registered for its id and
 * processDataChanges, then endEntry; an exception from a handler puts the strategy in SS_ERROR.
 * The listener lets events through once init has finished, and uninit undoes the subscriptions.
 * isReady limits how often analysis may run, and execute passes the analyzers' instructions to the
 * execution manager.
 */
#include "engine/strategy/strategy.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "engine/position/position_manager.h"
#include "engine/res/caller_identity.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_log.h"
#include "engine/utils/quote_util.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/time_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"


namespace algo {

namespace {

constexpr int32_t kFirstExternalIn = 1001;
constexpr int32_t kLastExternalIn = 1499;

// Both ends belong to the range. handleEvent uses this to leave the execution timing alone after
// such an event.
bool isExternalInEvent(int32_t id) { return id >= kFirstExternalIn && id <= kLastExternalIn; }

std::string mstName(int32_t mst) {
    // Indexed by the mst value, so the order of the names is fixed. A value outside 0 to 5 gives
    // an empty string, and a timing tag built from it ends in the underscore.
    static const char* const names[] = {"MST_OPEN",       "MST_CLOSE",      "MST_BEFORE_OPEN",
                                        "MST_AFTER_CLOSE", "MST_AFTER_OPEN", "MST_BEFORE_CLOSE"};
    return mst >= 0 && mst < 6 ? names[mst] : std::string();
}

// A configured period: the default unless it is set (positive).
int64_t configured(int64_t value, int64_t fallback) { return value > 0 ? value : fallback; }

}  // namespace

std::string strategyStateToString(int32_t state) {
    static const char* const names[] = {"SS_STOPPED",    "SS_STOPPING", "SS_PAUSED", "SS_TERMINATING",
                                        "SS_TERMINATED", "SS_RUNNING",  "SS_ERROR"};
    return state >= 0 && state < 7 ? names[state] : std::string();
}

std::string executeTimingToString(int32_t timing) { return toString(static_cast<ExecutionTiming>(timing)); }

// ---- StrategyListener ----

StrategyListener::StrategyListener(Strategy* strategy)
    : kiv::IEventListener("StrategyListener", false), strategy(strategy) {}

StrategyListener::~StrategyListener() { KIV_CLOG("logic", info) << "StrategyListener destory... " << std::endl; }

// Takes the same lock as beginEntry, so an entry either got the pointer before this or finds null
// and turns back.
void StrategyListener::detach() {
    std::lock_guard<std::mutex> guard(entryLock);
    strategy = nullptr;
}

// Each successful call adds one id, so a thread that enters twice is listed twice and must leave
// twice. A null result adds nothing and must not be paired with endEntry.
Strategy* StrategyListener::beginEntry() {
    std::lock_guard<std::mutex> guard(entryLock);
    if (strategy == nullptr || destroyPending || entriesClosed) return nullptr;
    entryThreads.push_back(std::this_thread::get_id());
    return strategy;
}

bool StrategyListener::endEntry() {
    std::lock_guard<std::mutex> guard(entryLock);
    // Nested entries are on one thread; the most recent of this thread's goes.
    const auto mine = std::find(entryThreads.rbegin(), entryThreads.rend(), std::this_thread::get_id());
    // Turns the reverse iterator into a forward one to the same element. With ids A, B, A and
    // thread A leaving, mine is at index 2, its base at 3, and the base of the next at 2, which is
    // erased. The thread must have an entry listed, or there is no element to erase.
    entryThreads.erase(std::next(mine).base());
    if (entriesClosed) entryLeft.notify_all();
    // True for the last thread out once destruction is pending; the caller must then delete the
    // strategy.
    return entryThreads.empty() && destroyPending;
}

// Setting the flag and looking at the list happen under one lock, so the deletion falls either to
// this caller or to the last endEntry. After the flag is set beginEntry refuses newcomers, so the
// list can only shrink.
bool StrategyListener::destroyWhenIdle() {
    std::lock_guard<std::mutex> guard(entryLock);
    destroyPending = true;
    return entryThreads.empty();
}

void StrategyListener::closeEntries() {
    std::unique_lock<std::mutex> guard(entryLock);
    // Set before the wait, so that no new entry can prolong it and each endEntry from here on
    // wakes the waiter. The wait releases the lock, which lets the threads inside leave.
    entriesClosed = true;
    const std::thread::id self = std::this_thread::get_id();
    // Entries of the calling thread itself (a release from inside an event) cannot be waited for.
    entryLeft.wait(guard, [&] {
        return std::all_of(entryThreads.begin(), entryThreads.end(), [&](std::thread::id t) { return t == self; });
    });
}

void StrategyListener::onEvent(const kiv::EventPtr& event) {
    Strategy* target = beginEntry();
    if (target == nullptr) return;
    // Events that arrive before init has finished or after termination are logged and go no
    // further, but the entry is closed below all the same.
    if (target->isInited() && target->getState() != SS_TERMINATED) {
        target->handleInsideEntry(event);
    } else {
        KIV_CLOG("error", any) << "strategy is in not ready status! " << strategyStateToString(target->getState())
                               << std::endl;
    }
    // This may delete the strategy, so target must not be used after it.
    target->endEntry();
}

// ---- construction, init, uninit ----

Strategy::Strategy(const StrategyData& data, IStrategyContainer* container, IExecutionManager* executionManager)
    : _data(data), _container(container), _executionManager(executionManager) {
    const StrategyStaticConf& conf = std::as_const(_data).getStrategyInfo().staticConf;
    // A period of zero or less in the configuration counts as not set: with timerInterval 0 the
    // timer runs at 3000 in run mode 3 and at 10000 in the others.
    _timerInterval = configured(conf.timerInterval, runMode() == 3 ? 3000 : 10000);
    _highTiming = configured(conf.highTiming, 1000);
    _lowTiming = configured(conf.lowTiming, 5000);
    // The first waiting period counts from construction, until resetExecuteTiming moves it. The
    // container has to be set by then, since it names the clock to read.
    _lastTime = getCurrentTime();
    _listener = new StrategyListener(this);
}

Strategy::~Strategy() {
    STRATEGY_LOG(info, "|strategy destory... ");
    // Destroyed without removal (terminateStrategy called directly, a container going): what init
    // subscribed must not outlive the strategy.
    if (registered) Strategy::uninit();
    // Comes before the members go, so that an event still on its way to the listener finds no
    // strategy.
    entries().detach();
    // The strategy owns the execution manager it was constructed with; the container is not
    // deleted here.
    delete _executionManager;
}

void Strategy::subscribe(int32_t eventId, const std::string& tag) { _container->subscribe(_listener, eventId, tag); }

void Strategy::unsubscribe(int32_t eventId, const std::string& tag) {
    _container->unsubscribe(_listener, eventId, tag);
}

// Registers each handler before subscribing to its event, so that a delivered event has somewhere
// to go. Whatever is subscribed here needs its counterpart in uninit, under the same tag.
int32_t Strategy::init() {
    const std::string& id = getStrategyId();
    // Set before the first subscription, so that the destructor also cleans up after an init that
    // threw halfway.
    registered = true;
    registerHandler(EN_STRATEGY_TIMER, &Strategy::processTimerEvent);
    subscribe(EN_STRATEGY_TIMER, id);
    // Kept as a member because uninit needs the same event to remove the timer.
    _timerEvent = kiv::createEvent(EN_STRATEGY_TIMER, id, getUserId());
    _container->addTimer(_timerEvent, _timerInterval);

    const std::pair<int32_t, Handler> requests[] = {
        {EN_ORDER_UPDATE, &Strategy::processOrderUpdateEvent},   {EN_STRATEGY_START_REQ, &Strategy::processStartEvent},
        {EN_STRATEGY_PAUSE_REQ, &Strategy::processPauseEvent},   {EN_STRATEGY_STOP_REQ, &Strategy::processStopEvent},
        {EN_STRATEGY_TERMINATE_REQ, &Strategy::processTerminateEvent},
        {EN_STRATEGY_STATIC_CONF_AMEND_REQ, &Strategy::processStaticConfEvent},
        {EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, &Strategy::processDynamicParamEvent},
        {EN_STRATEGY_GET_INFO_BY_ID_REQ, &Strategy::processGetStrategyInfoEvent},
        {EN_STRATEGY_CLEAR_FLAG_REQ, &Strategy::processClearFlagEvent},
    };
    for (const auto& [eventId, handler] : requests) {
        registerHandler(eventId, handler);
        subscribe(eventId, id);
    }
    registerHandler(EN_SETTLE_MODULE_REQ, &Strategy::processSettleReqEvent);
    // The tag has a prefix of its own: strategy S1 listens on SETTLE-STRATEGYS1, and uninit must
    // build the same string.
    subscribe(EN_SETTLE_MODULE_REQ, "SETTLE-STRATEGY" + id);

    registerHandler(EN_ACCOUNT_UPDATE_ACCOUNT, &Strategy::processAccountEvent);
    registerHandler(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, &Strategy::processAccountEvent);
    for (const auto& entry : _data.getAccounts()) {
        subscribe(EN_ACCOUNT_UPDATE_ACCOUNT, entry.first);
        subscribe(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, entry.first);
    }

    registerHandler(EN_QUOTE, &Strategy::processQuoteEvent);
    registerHandler(EN_QUOTE_EX, &Strategy::processQuoteEvent);
    registerHandler(EN_POSITION_OVERALL_UPDATE_POSID, &Strategy::processOverallPositionEvent);
    registerHandler(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, &Strategy::processOverallPositionEvent);

    bool quoteEx = false;
    // One bar interval of type 4 is enough to subscribe all the instruments to EN_QUOTE_EX.
    for (const BarInterval& gran : _data.getGran()) quoteEx = quoteEx || gran.barType == 4;
    // A copy, so that nothing initSymbol does through the data can disturb the loop.
    const std::vector<Instrument> instruments = _data.getDynamicInsts();
    for (const Instrument& instrument : instruments) initSymbol(instrument, quoteEx);

    if (runMode() >= 2) {
        registerHandler(EN_MARKET_DYNAMIC_INFO, &Strategy::processMarketDynamicInfoEvent);
        resetMstClock(_data.getPrepareData().mstClockSec);
    }
    fillEventExecuteTiming();
    // Comes last, with release order: a thread that sees the flag through an acquire load also
    // sees the handlers and maps filled above.
    _inited.store(true, std::memory_order_release);
    return 0;
}

void Strategy::initSymbol(const Instrument& instrument, bool quoteEx) {
    subscribe(EN_QUOTE, instrument.symbol);
    if (quoteEx) {
        subscribe(EN_QUOTE_EX, instrument.symbol);
        STRATEGY_LOG(debug, "send quote ex!!!!");
    }
    // Overall positions are told apart by account and symbol together, while the two maps below
    // are keyed by symbol alone.
    const std::string key = OverallPositionWrapper::makeKey(instrument.accountId, instrument.symbol);
    subscribe(EN_POSITION_OVERALL_UPDATE_POSID, key);
    subscribe(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, key);
    _mSymbol2StrategyPostionListPtr[instrument.symbol] =
        StrategyPositionListWrapper::create(instrument.symbol, _data.getStrategySymbolPosition(instrument.symbol));
    // Creates the symbol's entry as well as emptying it. Without the entry, a finished order for
    // the symbol would make processOrder throw as one that does not belong to the strategy.
    _mSymbol2Orders[instrument.symbol].clear();
}

// Gives the urgency with which an event may lead to an execution. An id that is not listed leaves
// _executeTiming as it was, see onProcessEvent.
void Strategy::fillEventExecuteTiming() {
    const std::pair<int32_t, int32_t> table[] = {
        {EN_STRATEGY_TIMER, ET_LOW},
        {EN_ORDER_UPDATE, ET_HIGH},
        {EN_QUOTE, ET_HIGH},
        {EN_QUOTE_EX, ET_HIGH},
        {EN_STRATEGY_STATIC_CONF_AMEND_REQ, ET_IMMEDIATE},
        {EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, ET_IMMEDIATE},
        {EN_POSITION_OVERALL_UPDATE, ET_HIGH},
        {EN_POSITION_OVERALL_UPDATE_DYNAMIC, ET_HIGH},
        {EN_POSITION_OVERALL_SNAPSHOT_RSP, ET_HIGH},
    };
    for (const auto& [eventId, timing] : table) _eventExecuteTiming[eventId] = timing;
}

void Strategy::uninit() {
    const std::string& id = getStrategyId();
    STRATEGY_LOG(info, " uninit.");
    // Cleared first, so that the destructor does not repeat the work after a regular removal.
    registered = false;
    _listener->setTerminated(true);  // under the listener's write lock
    // The event is null when init stopped before creating it.
    if (_timerEvent) _container->removeTimer(_timerEvent);
    // These are the ids that init subscribes under the strategy id, the timer included; one added
    // there has to be added here too.
    for (int32_t eventId : {EN_STRATEGY_TIMER, EN_ORDER_UPDATE, EN_STRATEGY_START_REQ, EN_STRATEGY_PAUSE_REQ,
                            EN_STRATEGY_STOP_REQ, EN_STRATEGY_TERMINATE_REQ, EN_STRATEGY_CLEAR_FLAG_REQ,
                            EN_STRATEGY_STATIC_CONF_AMEND_REQ, EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ,
                            EN_STRATEGY_GET_INFO_BY_ID_REQ}) {
        unsubscribe(eventId, id);
    }
    for (const auto& entry : _data.getAccounts()) {
        unsubscribe(EN_ACCOUNT_UPDATE_ACCOUNT, entry.first);
        unsubscribe(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, entry.first);
    }
    for (const Instrument& instrument : _data.getDynamicInsts()) {
        unsubscribe(EN_QUOTE, instrument.symbol);
        // Done for each instrument whether or not init subscribed it, since the choice made from
        // the bar intervals is not kept.
        unsubscribe(EN_QUOTE_EX, instrument.symbol);
        const std::string key = OverallPositionWrapper::makeKey(instrument.accountId, instrument.symbol);
        unsubscribe(EN_POSITION_OVERALL_UPDATE_POSID, key);
        unsubscribe(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, key);
    }
    // Timing registrations and the settlement subscription go in every run mode: nothing may
    // reach a strategy that is being removed.
    for (const MarketTimingNotify& notify : _marketTimingNotifies) {
        unsubscribe(EN_MARKET_DYNAMIC_INFO, notify.eventTag);
        MarketSessionManager::getInstance()->unRegMarketTimingEvent(notify);
    }
    _marketTimingNotifies.clear();
    unsubscribe(EN_SETTLE_MODULE_REQ, "SETTLE-STRATEGY" + id);
}

// Takes no action: the cash map and the set of changed symbols stay as they were passed in.
void Strategy::onDailyDivide(const std::string& date, std::map<std::string, double>& cashBySymbol,
                             std::set<std::string>& changedSymbols) {
    (void)date;
    (void)cashBySymbol;
    (void)changedSymbols;
}

// ---- lifetime ----

bool Strategy::beginEntry() { return entries().beginEntry() != nullptr; }

void Strategy::endEntry() {
    // Nothing may touch a member after this line, here or in the callers, because the object may
    // be gone.
    if (entries().endEntry()) delete this;
}

void Strategy::destroyWhenIdle() {
    // With a thread still inside, the deletion is left to that thread's endEntry, so the caller
    // must treat the pointer as lost either way. Calling this from inside an event is therefore
    // possible: the object lives until that event's entry ends.
    if (entries().destroyWhenIdle()) delete this;
}

void Strategy::closeEntries() { entries().closeEntries(); }

// ---- event entry ----

void Strategy::onEvent(const kiv::EventPtr& event) {
    // Unlike the listener's onEvent, this direct way in tests neither isInited nor the state.
    // Exceptions from the handlers are caught inside handleInsideEntry, so the entry opened here
    // is closed again after them.
    if (!beginEntry()) return;
    handleInsideEntry(event);
    endEntry();
}

void Strategy::handleInsideEntry(const kiv::EventPtr& event) {
    // A notice from a session that may not send it leaves everything as it was, the change flags
    // and the current event included; the external strategy forwards nothing of it.
    if (!notices.admit(event, getStrategyId())) return;
    // Drops the flags left by the event before, so that those present afterwards belong to this
    // one.
    _data.clearChanges();
    // A failing handler must not let its exception out: the entry would stay listed, and a pending
    // deletion or closeEntries would wait for it without end.
    try {
        handleEvent(event);
    } catch (const std::exception& e) {
        STRATEGY_ERROR_LOG("|exception:" << e.what());
        setError(std::string("exception:") + e.what());
    } catch (...) {
        STRATEGY_ERROR_LOG("|unknown exception.");
        setError("exception");
    }
    if (getState() == SS_TERMINATED) {
        // Removal waits until the handler has returned and its reply is sent. The entry is still
        // open, so a destroyWhenIdle called during the removal does not delete the object under
        // the lines below.
        _container->removeStrategy(getStrategyIdCopy());
        STRATEGY_LOG(debug, "|terminated");
    }
    // Outside an event there is no quote or timer to act on, so isReady refuses and the per-symbol
    // update finds no symbol.
    _curEventId = kNoEventId;
}

void Strategy::handleEvent(const kiv::EventPtr& event) {
    // An error of the execution manager becomes the strategy's own before the handler runs; the
    // event is still dispatched, so requests get their answers.
    if (_executionManager->isInError()) setError(_executionManager->getErrorMessage());
    STRATEGY_DEBUG("|---begin strategy event = " << event->getName());
    _curEvent = event;
    _curEventId = event->getEName();
    onProcessEvent(event);
    // An external in-event leaves _executeTiming and _lastTime alone, so a stream of them does not
    // push back the next execution. Other events restart the period, unless they ended the
    // strategy.
    if (isExternalInEvent(_curEventId)) {
        STRATEGY_DEBUG("|external in-event " << event->getName());
    } else if (getState() == SS_TERMINATED) {
        STRATEGY_LOG(info, "|strategy is already teminated!");
    } else {
        resetExecuteTiming();
    }
    processDataChanges();
    STRATEGY_DEBUG("|---end strategy event = " << event->getName());
}

void Strategy::onProcessEvent(const kiv::EventPtr& event) {
    dispatchEvent(event);
    const auto timing = _eventExecuteTiming.find(event->getEName());
    // Looked up after the dispatch, so a handler still sees the timing that was in force before
    // its event.
    if (timing != _eventExecuteTiming.end()) _executeTiming = timing->second;
}

// ---- publishing ----

void Strategy::sendStrategyDynamicRunUpdateEvent() {
    STRATEGY_LOG(info, "|send EN_STRATEGY_UPDATE_DYNAMIC_RUN");
    STRATEGY_DEBUG("|send EN_STRATEGY_UPDATE_DYNAMIC_RUN|dynamic run="
                   << std::as_const(_data).getDynamicRun().writeToJsonString());
    // Nobody listens: the lines are written, the event is not built.
    if (!_container->mayReach(EN_STRATEGY_UPDATE_DYNAMIC_RUN, getStrategyId())) return;
    kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_UPDATE_DYNAMIC_RUN, getStrategyId(), getUserId());
    update->setObject(std::as_const(_data).getDynamicRun());
    _container->sendEvent(update);
}

// Publishes the run cut down to the one symbol that the current event concerns. It works during a
// quote or order event, since the symbol is read from that event's payload; for other events it
// logs and sends nothing.
void Strategy::sendStrategyDynamicRunExUpdateEvent() {
    std::string symbol;
    if (_curEventId == EN_QUOTE || _curEventId == EN_QUOTE_EX) {
        symbol = _curEvent->getObject<Quote>().symbol;
    } else if (_curEventId == EN_ORDER_UPDATE) {
        symbol = _curEvent->getObject<OrderUpdate>().order.baseOrder.symbol;
    } else {
        STRATEGY_FAILURE("|unknown event name");
        return;
    }
    if (symbol.empty()) {
        STRATEGY_FAILURE("|can not get changed symbol");
        return;
    }
    // Nobody listens: the run is not copied, unless for the debug line.
    const bool built = logicDebugOn() || _container->mayReach(EN_STRATEGY_UPDATE_DYNAMIC_RUN_EX, getStrategyId());
    StrategyDynamicRun run;
    try {
        if (!built) {
            // Called for its exception alone; the result is not used.
            _data.getSymbolPosition(symbol);  // the same failure for a symbol without records
            return;
        }
        run = _data.copyDynamicRunOfSymbol(symbol);
    } catch (const std::exception& e) {
        STRATEGY_FAILURE("|get symbol position exception|symbol = " << symbol << "|info = " << e.what());
        return;
    } catch (...) {
        STRATEGY_FAILURE("|get symbol position exception|symbol = " << symbol << "|info = unknow");
        return;
    }
    kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_UPDATE_DYNAMIC_RUN_EX, getStrategyId(), getUserId());
    // The run is moved into the event, so the debug line below must read the event's record and
    // not the local one.
    const StrategyDynamicRun& carried = putIntoEvent(*update, std::move(run));
    STRATEGY_DEBUG("|send EN_STRATEGY_UPDATE_DYNAMIC_RUN_EX|dynamic run ex =" << carried.writeToJsonString());
    _container->sendEvent(update);
}

// ---- run state ----

void Strategy::changeState(int32_t state) {
    STRATEGY_LOG(info, "|set strategy state " << strategyStateToString(getState()) << " -> "
                                              << strategyStateToString(state));
    _data.setCurState(state);
}

void Strategy::start() {
    changeState(SS_RUNNING);
    _data.setStartTime();
    // Makes the waiting period count from the start. Constructed at 0 and started at 60000 with a
    // low timing of 5000, the strategy first passes the low test at 65000 if nothing restarts the
    // period in between.
    resetExecuteTiming();
    processDataChanges();
}

void Strategy::pause() {
    STRATEGY_LOG(info, "|pause");
    changeState(SS_PAUSED);
}

void Strategy::stop() {
    STRATEGY_LOG(info, "|stop");
    _data.setStopTime();
    changeState(SS_STOPPED);
}

// Sets the state without removing anything. handleInsideEntry sees SS_TERMINATED when the event is
// done and asks the container for the removal, so the handler can still reply.
void Strategy::terminate() {
    STRATEGY_LOG(info, "|terminate, order count size=" << getOrderCount());
    _data.setStopTime();
    changeState(SS_TERMINATED);
}

void Strategy::setError(const std::string& message) {
    // The first error stays: later messages are dropped until the state has left SS_ERROR, so the
    // system message names the original cause.
    if (getState() == SS_ERROR) return;
    changeState(SS_ERROR);
    if (!message.empty()) setSystemMsg(message);
    STRATEGY_ERROR_LOG("|in error msg=" << message);
}

// A running strategy counts as able to start; a paused one does not.
bool Strategy::canStart() const { return getState() == SS_STOPPED || getState() == SS_RUNNING; }

bool Strategy::holdsPosition() const {
    for (const auto& entry : _mSymbol2StrategyPostionListPtr) {
        if (entry.second->hasPosition()) return true;
    }
    return false;
}

void Strategy::reply(int32_t responseId, const kiv::EventPtr& request, int32_t code) {
    _container->sendEvent(kiv::createRspEvent(responseId, request, code));
}

// Sends the refusal itself, so a handler that gets false must return without replying, or the
// request would be answered twice.
bool Strategy::admitRequest(const kiv::EventPtr& request, int32_t responseId) {
    if (isTrustedCaller(request, getUserId())) return true;
    STRATEGY_FAILURE("|request " << request->getName() << " refused: user " << request->getUserId()
                                 << " does not own the strategy");
    reply(responseId, request, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    return false;
}

void Strategy::processStartEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_START_RSP)) return;
    start();
    reply(EN_STRATEGY_START_RSP, event, Tavrin::ENO_SUCC);
}

void Strategy::processPauseEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_PAUSE_RSP)) return;
    pause();
    reply(EN_STRATEGY_PAUSE_RSP, event, Tavrin::ENO_SUCC);
    STRATEGY_LOG(info, "|pause ");
}

void Strategy::processStopEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_STOP_RSP)) return;
    stop();
    reply(EN_STRATEGY_STOP_RSP, event, Tavrin::ENO_SUCC);
    STRATEGY_LOG(info, "|stop real");
}

void Strategy::processTerminateEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_TERMINATE_RSP)) return;
    const StrategyId& request = event->getObject<StrategyId>();
    // The first reason found is the one reported. An unforced request on a strategy with both a
    // position and two open orders is answered with the position code. forceTerminate skips the
    // position and order tests but not the error state.
    int32_t refusal = Tavrin::ENO_SUCC;
    if (getState() == SS_ERROR) {
        refusal = Tavrin::ENO_STRATEGY_STILL_IN_ERROR_STATE;
    } else if (!request.forceTerminate && holdsPosition()) {
        refusal = Tavrin::ENO_STRATEGY_STILL_HOLD_POSITION;
    } else if (!request.forceTerminate && getOrderCount() > 0) {
        refusal = Tavrin::ENO_STRATEGY_HOLD_UNCOMPLETE_ORDERS;
    }
    if (refusal != Tavrin::ENO_SUCC) {
        reply(EN_STRATEGY_TERMINATE_RSP, event, refusal);
        return;
    }
    KIV_CLOG("logic", any) << "processTerminateEvent succ, strategyID = " << request.id << std::endl;
    terminate();
    reply(EN_STRATEGY_TERMINATE_RSP, event, Tavrin::ENO_SUCC);
    notifyRiskTerminate();
    STRATEGY_LOG(info, "|terminate real");
}

void Strategy::notifyRiskTerminate() {
    // The event has neither tag nor user; the payload carries both ids for the receiver.
    kiv::EventPtr notice = kiv::createEvent(EN_RISK_STRATEGY_TERMINATE, "", "");
    RiskControlReq payload;
    payload.strategyId = getStrategyId();
    payload.userId = getUserId();
    notice->setObject(payload);
    _container->postEvent(notice);
}

void Strategy::sendCloseRsp(const kiv::EventPtr& request, int32_t code, const std::string& text) {
    kiv::EventPtr response = kiv::createRspEvent(EN_STRATEGY_CLOSE_RSP, request, code);
    // Without a text, the response keeps what createRspEvent made of the code.
    if (!text.empty()) response->setRsp(code, text);
    _container->sendEvent(response);
}

// ---- readiness, execution and timing ----

void Strategy::resetExecuteTiming() {
    _executeTiming = ET_LOW;
    _lastTime = getCurrentTime();
}

// Tells whether the current event may start an analysis. The tests run from the gravest to the
// most ordinary, and the timing comes last because passing it has an effect: it restarts the
// waiting period.
bool Strategy::isReady() {
    if (_executionManager->isInError()) {
        const std::string message = _executionManager->getErrorMessage();
        setError(message);
        KIV_CLOG("logic", error) << "_executionManager error: " << message << std::endl;
        return false;
    }
    if (!_data.isQuoteReady()) {
        STRATEGY_LOG(debug, "|strategy quote is not ready!");
        return false;
    }
    if (getState() != SS_RUNNING) {
        STRATEGY_LOG(debug, "|cur state not running state=" << strategyStateToString(getState()));
        return false;
    }
    // Order updates and EN_QUOTE_EX do not start an analysis, even though they have a timing in
    // the table.
    if (_curEventId != EN_QUOTE && _curEventId != EN_STRATEGY_TIMER) {
        STRATEGY_LOG(debug, "|cur event can not trigger analyzer,event=" << eventIdName(_curEventId));
        return false;
    }
    const int64_t now = getCurrentTime();
    const int64_t passed = now - _lastTime;
    // With _lastTime 10000, now 12000 and the default periods, 2000 has passed: enough for
    // ET_HIGH, which needs 1000, but not for ET_LOW, which needs 5000. A refusal leaves _lastTime
    // alone, so the wait goes on adding up.
    if ((_executeTiming == ET_IMMEDIATE && passed >= 0) || (_executeTiming == ET_HIGH && passed >= _highTiming) ||
        (_executeTiming == ET_LOW && passed >= _lowTiming)) {
        _lastTime = now;
        return true;
    }
    STRATEGY_LOG(debug, "|quote time error!_lastTime=" << _lastTime << "|now=" << now);
    // ET_IMMEDIATE gets here when the clock went back, as with _lastTime 12000 and now 11000. The
    // analysis still runs, and _lastTime stays at the later value.
    if (_executeTiming == ET_IMMEDIATE) {
        STRATEGY_FAILURE("|quote time error!_lastTime=" << _lastTime << "|now=" << now);
        return true;
    }
    STRATEGY_LOG(debug, "|timer not ready!_executeTiming=" << executeTimingToString(_executeTiming));
    return false;
}

void Strategy::setExecuteDriver(ExecuteDriver& driver) {
    const int64_t wallNow = kiv::RZ_Util::nowMs();
    // The message carries wall time, while the waiting periods use the clock of the strategy's
    // resource; the two need not agree.
    driver.msg = "execute-time=" + Tavrin::TimeUtil::ms_to_time_string(wallNow);
    if (_curEventId == EN_QUOTE || _curEventId == EN_QUOTE_EX) {
        const Quote& quote = _curEvent->getObject<Quote>();
        driver.driverType = 1;
        driver.symbol = quote.symbol;
        // A quote is stamped with its exchange time, the other drivers with the wall time taken
        // above.
        driver.sendTimeStamp = quote.timeExch;
    } else {
        driver.driverType = _curEventId == EN_STRATEGY_TIMER ? 3 : 0;
        driver.sendTimeStamp = wallNow;
    }
    STRATEGY_DEBUG("|driver=" << driver.writeToJsonString());
}

// Asks the analyzers in their listed order and stops at the first that gives instructions, so an
// earlier analyzer takes precedence and the later ones are not asked in that round. No
// instructions from any of them means the execution manager is not called.
void Strategy::execute(ExecuteDriver& driver) {
    try {
        setExecuteDriver(driver);
        std::vector<PositionInstruction> instructions;
        for (const IStrategyAnalyzerPtr& analyzer : _analyzers) {
            analyzer->analyze(this, driver, instructions);
            if (!instructions.empty()) break;
        }
        if (instructions.empty()) return;
        _executionManager->executePositionInstructions(instructions);
    } catch (const std::exception& e) {
        // Adds the strategy id and one common code to whatever went wrong, including a failure
        // while the instructions were being executed. If no caller catches it within the event,
        // handleInsideEntry turns it into SS_ERROR.
        throw StrategyException(getStrategyId() + " run analyze exception. reason: " + e.what(),
                                Tavrin::ENO_STRATEGY_RUN_ANALYZER_EXCEPTION);
    } catch (...) {
        throw StrategyException(getStrategyId() + " run analyze exception. reason: unknown",
                                Tavrin::ENO_STRATEGY_RUN_ANALYZER_EXCEPTION);
    }
}

void Strategy::processTimerEvent(const kiv::EventPtr& event) {
    (void)event;
    _executionManager->checkOrder();
}

// Replaces the whole set of timings: the old ones are withdrawn first, so that a timing absent
// from clockSec stops. An empty map leaves none registered.
void Strategy::resetMstClock(const std::map<int32_t, int64_t>& clockSec) {
    MarketSessionManager* sessions = MarketSessionManager::getInstance();
    for (const MarketTimingNotify& notify : _marketTimingNotifies) {
        unsubscribe(EN_MARKET_DYNAMIC_INFO, notify.eventTag);
        sessions->unRegMarketTimingEvent(notify);
    }
    _marketTimingNotifies.clear();
    for (const auto& [mst, seconds] : clockSec) {
        MarketTimingNotify notify;
        notify.mst = static_cast<decltype(notify.mst)>(mst);
        notify.notifyTimeSec = seconds;
        // For strategy S1 and mst 0 the tag is S1_MST_OPEN, which keeps notices of other
        // strategies and timings apart.
        notify.eventTag = getStrategyId() + "_" + mstName(mst);
        notify.markets = _data.getMarkets();
        // Subscribed before the registration, so that a notice sent at once is not missed.
        subscribe(EN_MARKET_DYNAMIC_INFO, notify.eventTag);
        sessions->regMarketTimingEvent(notify);
        // The exact record is kept, because the next reset and uninit need its tag and contents to
        // undo both steps.
        _marketTimingNotifies.push_back(notify);
        KIV_CLOG("logic", any) << getStrategyId() << " strategy regtiming :" << notify.writeToJsonString()
                               << std::endl;
    }
}

// ---- market data, orders and positions ----

int64_t Strategy::getCurrentTime() const {
    // Without a container the global resource's clock is read.
    const std::string& resName = _container != nullptr ? _container->getResName() : kGlobalResName;
    return ResManager::getInstance()->getClock(resName)->now();
}

std::string Strategy::getResName() const { return _container->getResName(); }

bool Strategy::hasInstrument(const std::string& symbol) {
    for (const Instrument& instrument : std::as_const(_data).getDynamicInsts()) {
        if (instrument.symbol == symbol) return true;
    }
    return false;
}

void Strategy::processAccountEvent(const kiv::EventPtr& event) { _data.updateAccount(event->getObject<Account>()); }

void Strategy::updateQuote(const Quote& quote) {
    STRATEGY_DEBUG("|update strategy quote cache, " << quote.writeToJsonString());
    _data.updateQuote(quote);
}

void Strategy::applyPnlMove(double before, double after) {
    const StrategyDynamicRun& run = std::as_const(_data).getDynamicRun();
    // Moves the strategy's total by one symbol's change instead of adding up all symbols: with a
    // total of 100, a symbol going from 30 to 45 makes it 115.
    _data.setUrPnL(after - before + run.urPnL);
    STRATEGY_LOG(debug, "|strategy last urPnL = " << run.urPnL);
}

void Strategy::processQuoteEvent(const kiv::EventPtr& event) {
    const Quote& quote = event->getObject<Quote>();
    STRATEGY_DEBUG("|process quote event, symbol=" << quote.symbol << "|quote:" << quoteToString(quote));
    _executionManager->notifyCachedSymbol(quote.symbol);
    // Must be read before updateQuote and calcPositionOnQuote, or the difference taken below would
    // no longer be this quote's effect.
    const double before = _data.getSymbolUrPnL(quote);
    // Read only: the data keeps the record it just looked up for the steps below.
    const StrategyDynamicRun& run = std::as_const(_data).getDynamicRun();
    STRATEGY_LOG(debug, "|symbol: " << quote.symbol << "|current urPnL = " << before << "|current urPnL="
                                    << run.urPnL << "|current PnL=" << run.PnL << "|current overallPnL = "
                                    << run.overallPnL);
    _data.updateQuote(quote);
    _data.calcPositionOnQuote(quote);
    // For a strategy that is not multi, the handler ends with the positions recalculated; the
    // totals below are left alone.
    if (!_data.isMulti()) return;
    const double after = _data.getSymbolUrPnL(quote);
    STRATEGY_LOG(debug, "|symbol: " << quote.symbol << "|last urPnL=" << after);
    applyPnlMove(before, after);
    // Uses run.urPnL as applyPnlMove has just left it, so run must stay a reference to the live
    // record and not become a copy.
    _data.setOverallPnL(run.urPnL + run.PnL);
    STRATEGY_LOG(debug, "|strategy last overallPnL = " << run.overallPnL);
    const double daily = _data.getTotalDailyOverallPnL();
    STRATEGY_LOG(debug, "|strategy last dailyPnL = " << daily);
    _data.setDailyPnL(daily);
}

void Strategy::processOverallPositionEvent(const kiv::EventPtr& event) {
    _data.updateOverallPosition(event->getObject<OverallPosition>());
}

void Strategy::processMarketDynamicInfoEvent(const kiv::EventPtr& event) {
    (void)event;
    KIV_CLOG("logic", debug) << "Strategy::processMarketDynamicInfoEvent" << std::endl;
}

void Strategy::processOrderUpdateEvent(const kiv::EventPtr& event) {
    const OrderUpdate& update = event->getObject<OrderUpdate>();
    // The tag names the strategy; only an order of the strategy's own user is booked under it.
    if (update.order.baseOrder.userId != getUserId()) {
        STRATEGY_FAILURE("|order update of another user ignored!oid=" << update.order.baseOrder.id
                                                                       << "|user=" << update.order.baseOrder.userId);
        return;
    }
    OrderWrapperPtr order = makeOrderWrapper(update.order);
    STRATEGY_LOG(info, "|processOrderUpdateEvent " << "|orderUpdate=" << update.writeToJsonString());
    // The order is booked before its execution. If this throws for an unknown symbol, neither the
    // execution nor the execution manager sees the update.
    processOrder(order);
    ExecutionWrapperPtr execution;
    if (update.hasExecution) {
        execution = makeExecutionWrapper(update.execution);
        const std::string& symbol = execution->execution.baseOrder.symbol;
        Quote quote;
        // A missing quote is logged and does not stop the booking.
        if (!_data.getQuote(symbol, quote)) STRATEGY_FAILURE("|processExecution have no quote!symbol=" << symbol);
        processExecution(execution, quote);
    }
    // Told last, when the order maps and positions already include this update. The execution is
    // null when the update has none.
    _executionManager->onOrder(static_cast<int32_t>(update.execType), order, execution);
}

// Keeps the open orders in two maps, by symbol and id and by external order id, which must change
// together. A final status takes the order out of both; another status adds it or replaces the
// wrapper held for the same id.
void Strategy::processOrder(const OrderWrapperPtr& order) {
    const BaseOrder& base = order->order.baseOrder;
    if (isFinalOrderStatus(order->order.ordStatus)) {
        STRATEGY_LOG(info, "|update order: " << order->order.writeToJsonString());
        const auto symbol = _mSymbol2Orders.find(base.symbol);
        if (symbol == _mSymbol2Orders.end()) {
            STRATEGY_LOG(warn, "|order confusion! not belong to strategy, symbol=" << base.symbol);
            throw StrategyException("order symbol confusion! not belong to strategy.",
                                    Tavrin::ENO_STRATEGY_ORDER_CONFUSION);
        }
        if (symbol->second.count(base.id) == 0) {
            // An order of the strategy that finished at its entry (filled at once) was never booked open.
            if (base.strategyId == getStrategyId()) {
                STRATEGY_LOG(debug, "|order finished at its entry, symbol=" << base.symbol << "|id=" << base.id);
            } else {
                STRATEGY_LOG(warn, "|order confusion! not belong to strategy, symbol=" << base.symbol << "|id=" << base.id);
            }
        }
        // Erasing an id that was not booked does nothing, so an order that finished at its entry
        // passes through here without harm.
        symbol->second.erase(base.id);
        _mExOrderId2Order.erase(base.externalOrderId);
        return;
    }
    STRATEGY_LOG(info, "|" << order->toString() << "|strategy launch new order or order status changed! ");
    _mSymbol2Orders[base.symbol][base.id] = order;
    _mExOrderId2Order[base.externalOrderId] = order;
}

void Strategy::processExecution(const ExecutionWrapperPtr& execution, const Quote& quote) {
    const BaseOrder& base = execution->execution.baseOrder;
    const StrategyDynamicRun& run = std::as_const(_data).getDynamicRun();
    // Taken before the position changes, as the base for the difference below.
    const double before = _data.getSymbolUrPnL(base.symbol);
    STRATEGY_LOG(debug, "|symbol: " << quote.symbol << "|symbol prevUrPnL = " << before
                                    << "|strategy current urPnL=" << run.urPnL);
    _data.addCommission(base.commission);
    const double pnl = _data.calcPositonOnExecution(execution, getCurrentTime(), quote);
    STRATEGY_LOG(debug, "|execute caused strategy pnl = " << pnl);
    _data.calcPositionOnQuote(quote);
    const double after = _data.getSymbolUrPnL(base.symbol);
    STRATEGY_LOG(debug, "|symbol: " << base.symbol << "|last urPnL = " << after);
    // With run.urPnL 50, a symbol going from 20 to 5 gives 35. If run.PnL is then 10 and the
    // execution brought 12, PnL becomes 22 and the overall figure 57. The overall figure reads
    // both values back through run, so it has to be set after them.
    _data.setUrPnL(after - before + run.urPnL);
    STRATEGY_LOG(debug, "|strategy last urPnL = " << run.urPnL << "| PnL = " << run.PnL);
    _data.setPnL(run.PnL + pnl);
    _data.setOverallPnL(run.PnL + run.urPnL);
    _data.setDailyPnL(_data.getTotalDailyOverallPnL());
}

// Appends to the list without clearing it; an unknown id is logged and leaves the list as it was.
void Strategy::getOrderByExOrderID(const std::string& exOrderId, std::vector<OrderWrapperPtr>& out) {
    const auto found = _mExOrderId2Order.find(exOrderId);
    if (found == _mExOrderId2Order.end()) {
        STRATEGY_FAILURE("|external order id: " << exOrderId << " have no order before!");
        return;
    }
    out.push_back(found->second);
}

void Strategy::collectOrders(std::vector<OrderWrapperPtr>& out) const {
    for (const auto& symbol : _mSymbol2Orders) {
        for (const auto& entry : symbol.second) {
            if (entry.second) out.push_back(entry.second);
        }
    }
}

// Finished orders have left the map by processOrder, so this is the number still open, which
// processTerminateEvent requires to be zero unless forced.
int32_t Strategy::getOrderCount() const {
    int32_t count = 0;
    for (const auto& symbol : _mSymbol2Orders) {
        for (const auto& entry : symbol.second) count += entry.second ? 1 : 0;
    }
    return count;
}

void Strategy::getOrdersBySymbolAndSide(const std::string& symbol, int32_t positionSide,
                                        std::vector<OrderWrapperPtr>& out) const {
    const auto found = _mSymbol2Orders.find(symbol);
    if (found == _mSymbol2Orders.end()) return;
    for (const auto& entry : found->second) {
        if (entry.second && entry.second->order.baseOrder.positionSide == positionSide) out.push_back(entry.second);
    }
}

void Strategy::clearOrders() {
    _executionManager->reset();
    // Empties each symbol's orders but keeps the symbol, so that a final update arriving late is
    // still recognised and does not throw in processOrder.
    for (auto& symbol : _mSymbol2Orders) symbol.second.clear();
    _mExOrderId2Order.clear();
}

void Strategy::clearOrdersOfDay(int32_t tradeDate) {
    if (tradeDate == 0) {  // no day named: nothing can be of a later one
        clearOrders();
        return;
    }
    _executionManager->resetForDayEnd(tradeDate);
    const auto ofTheDay = [tradeDate](const auto& entry) {
        // Orders of the day and of earlier days go, later ones stay: for day N, those of N-1 and N
        // are erased and N+1 is kept. An empty pointer goes as well. Both maps use this one test,
        // so they stay in step.
        return !entry.second || entry.second->order.baseOrder.tradeDate <= tradeDate;
    };
    for (auto& symbol : _mSymbol2Orders) std::erase_if(symbol.second, ofTheDay);
    std::erase_if(_mExOrderId2Order, ofTheDay);
}

std::shared_ptr<StrategyPositionWrapper> Strategy::getStrategyPostionWrapperPtr(const std::string& symbol,
                                                                                 int32_t positionSide) {
    const auto found = _mSymbol2StrategyPostionListPtr.find(symbol);
    if (found == _mSymbol2StrategyPostionListPtr.end()) {
        STRATEGY_FAILURE("|instrument strategy position not exist! symbol=" << symbol);
        throw StrategyException(getStrategyId() + "instrument strategy position not exist! symbol=" + symbol,
                                Tavrin::ENO_STRATEGY_SYMBOL_POSITION_CONFUSION);
    }
    // Shares the ownership of the symbol's pair of sides, which the caller may change.
    _data.touchPositions(symbol);
    // The pointer refers to one side but counts as an owner of the pair, so the side stays valid
    // for the caller even if the map later drops or replaces the pair.
    return std::shared_ptr<StrategyPositionWrapper>(found->second, &found->second->getPositionWrapper(positionSide));
}

}  // namespace algo
