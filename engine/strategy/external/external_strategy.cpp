/*
 * Runs a strategy whose logic lives outside the engine and talks to it through events. Incoming
 * events are checked against the one bound client, handled by the base strategy, and then sent
 * through a handler table that turns instructions into execution manager calls. Quotes, accounts,
 * positions and state changes go the other way, but only while the process state is running or
 * pending. READY binds a client and opens that flow, heartbeats and execution timing feed the
 * timer's liveness check, and a client close or uninit ends it.
 */
#include "engine/strategy/external/external_strategy.h"

#include <exception>
#include <string>
#include <utility>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "engine/position/position_manager.h"
#include "engine/res/caller_identity.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_log.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_types.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// The inclusive id range of events that must pass admitInEvent. A new in-event with an id outside
// it would reach the handlers without the client check.
constexpr int32_t kFirstExternalIn = 1001;
constexpr int32_t kLastExternalIn = 1499;
// Given to sendExitToProc as the message text, where it replaces the standard text of the code.
constexpr const char* kWebCloseText = "策略被从Web端主动断开!";

bool isExternalIn(int32_t id) { return id >= kFirstExternalIn && id <= kLastExternalIn; }
// Decides the remote-only subscriptions, the market information handler, first quotes and the exit
// notice of uninit.
bool isRemoteRun() { return runMode() > 1; }
// Zero means not configured, so configuredLimit(0, 30000) is 30000. A negative value is kept as it
// is.
int64_t configuredLimit(int64_t value, int64_t fallback) { return value != 0 ? value : fallback; }
std::string procStateName(int32_t state) { return toString(static_cast<StrategyProcState>(state)); }
// An event without a client gives empty text, which is also what _clientId holds while nobody is
// bound; isBoundClientClose compares with that in mind.
std::string clientText(const kiv::EventPtr& event) {
    return event->hasClientId() ? std::to_string(event->getClientId()) : std::string();
}

// The in-events taken from the runtime: id and whether only a remote run subscribes it.
struct IntakeEvent {
    int32_t id;
    bool remoteOnly;
};
// One table drives both subscribing and unsubscribing, so an entry added here is also released by
// uninit. It needs a handler in registerHandlers as well.
constexpr IntakeEvent kIntake[] = {
    {EN_EXTERNAL_IN_READY, false},
    {EN_EXTERNAL_IN_HEARTBEAT, true},
    {EN_EXTERNAL_IN_POSITION_INSTRUCTION, false},
    {EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION, false},
    {EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION, false},
    {EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION, false},
    {EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION, false},
    {EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION, false},
    {EN_EXTERNAL_IN_CUSTOM_MSG, false},
    {EN_EXTERNAL_IN_EXECUTE_FINISH, false},
    {EN_EXTERNAL_IN_FOCUS_SYMBOL_END, true},
    {EN_EXTERNAL_IN_FOCUS_SYMBOL, true},
    {EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ, false},
    {EN_STRATEGY_SET_DATA_REQ, false},
    {EN_STRATEGY_CLOSE_REQ, false},
};

}  // namespace

// ---- construction, init, uninit ----

ExternalStrategy::ExternalStrategy(const StrategyData& data, IStrategyContainer* container,
                                   IExecutionManager* executionManager)
    : Strategy(data, container, executionManager), _strategyId(getStrategyId()), firstQuoteDates(8) {
    // Both limits are milliseconds, compared with differences of wallNow: by default 30 seconds
    // without a heartbeat and 10 seconds for one execution.
    _externalHeartBeatInterval = configuredLimit(_data.getExternalHeartBeatInterval(), 30000);
    _externalExecTimeout = configuredLimit(_data.getExternalExecTimeout(), 10000);
}

// The qualified call names this class's uninit, the one that would run in a destructor anyway. It
// may still send an exit event, so the container has to outlive the strategy.
ExternalStrategy::~ExternalStrategy() {
    // Destroyed without removal: the intake subscriptions go with the strategy's own.
    if (isRegistered()) ExternalStrategy::uninit();
}

// Registering a handler does not subscribe to its event; subscribeIntake does that for the
// in-events, the session requests and the client close. The three quote events share one handler,
// as do the two account and the two position events.
void ExternalStrategy::registerHandlers() {
    const std::pair<int32_t, Table::Handler> handlers[] = {
        {EN_EXTERNAL_IN_READY, &ExternalStrategy::processExternalInReadyEvent},
        {EN_EXTERNAL_IN_HEARTBEAT, &ExternalStrategy::processExternalInHeartBeatEvent},
        {EN_EXTERNAL_IN_EXECUTE_FINISH, &ExternalStrategy::processExternalInExecuteFinishEvent},
        {EN_EXTERNAL_IN_POSITION_INSTRUCTION, &ExternalStrategy::processExternalInPositionInstructionEvent},
        {EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION,
         &ExternalStrategy::processExternalInPositionPercentInstructionEvent},
        {EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION, &ExternalStrategy::processExternalInNakedInstructionEvent},
        {EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION, &ExternalStrategy::processExternalInOrderValueInstructionEvent},
        {EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION, &ExternalStrategy::processExternalInOrderPercentInstructionEvent},
        {EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION, &ExternalStrategy::processExternalInCancelInstructionEvent},
        {EN_EXTERNAL_IN_CUSTOM_MSG, &ExternalStrategy::processExternalInCustomMsg},
        {EN_EXTERNAL_IN_FOCUS_SYMBOL, &ExternalStrategy::processExternalInFocusSymbolEvent},
        {EN_EXTERNAL_IN_FOCUS_SYMBOL_END, &ExternalStrategy::processExternalInFocusSymbolEndEvent},
        {EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ, &ExternalStrategy::processGetStrategyInitInfoEvent},
        {EN_STRATEGY_SET_DATA_REQ, &ExternalStrategy::processStrategyDateSetEvent},
        {EN_STRATEGY_CLOSE_REQ, &ExternalStrategy::processCloseStrategyReq},
        {EN_STRATEGY_TIMER, &ExternalStrategy::processTimerEvent},
        {EN_QUOTE, &ExternalStrategy::processExternalOutQuoteEvent},
        {EN_QUOTE_EX, &ExternalStrategy::processExternalOutQuoteEvent},
        {EN_QUOTE_RSP, &ExternalStrategy::processExternalOutQuoteEvent},
        {EN_ACCOUNT_UPDATE_ACCOUNT, &ExternalStrategy::processExternalOutAccountEvent},
        {EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, &ExternalStrategy::processExternalOutAccountEvent},
        {EN_POSITION_OVERALL_UPDATE_POSID, &ExternalStrategy::processExternalOutPositionEvent},
        {EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, &ExternalStrategy::processExternalOutPositionEvent},
        {EN_ORDER_UPDATE, &ExternalStrategy::processExternalOutOrderUpdateEvent},
        {kiv::EN_CLIENT_CLOSE, &ExternalStrategy::processClientCloseEvent},
    };
    for (const auto& [eventId, handler] : handlers) Table::registerHandler(eventId, handler);
    if (isRemoteRun()) Table::registerHandler(EN_MARKET_DYNAMIC_INFO, &ExternalStrategy::processMarketDynamicInfoEvent);
}

void ExternalStrategy::subscribeIntake(bool subscribe) {
    const bool remote = isRemoteRun();
    for (const IntakeEvent& intake : kIntake) {
        // The run mode must answer the same at init and uninit, or remote-only subscriptions would
        // be left behind.
        if (intake.remoteOnly && !remote) continue;
        if (subscribe) {
            // The strategy id serves as the tag, so events meant for other strategies are not
            // delivered here.
            Strategy::subscribe(intake.id, _strategyId);
        } else {
            Strategy::unsubscribe(intake.id, _strategyId);
        }
    }
    // Every session's close arrives with the empty tag; the handler picks the bound one.
    if (subscribe) {
        Strategy::subscribe(kiv::EN_CLIENT_CLOSE, "");
    } else {
        Strategy::unsubscribe(kiv::EN_CLIENT_CLOSE, "");
    }
}

int32_t ExternalStrategy::init() {
    Strategy::init();
    // Handlers are registered before the subscriptions are made, so an event that arrives right
    // after subscribing finds its handler.
    registerHandlers();
    subscribeIntake(true);
    setSystemMsg("waiting for remote strategy connect!");
    return 0;
}

void ExternalStrategy::uninit() {
    Strategy::uninit();
    subscribeIntake(false);
    // The exit notice has to go before the state becomes SPS_STOPPED: forwardEventDataToProc drops
    // everything unless the state is running or pending. For the same reason a client already gone
    // gets no notice.
    if (isRemoteRun()) sendExitToProc(Tavrin::ENO_STRATEGY_BE_TERMINATED, "", 0);
    _pid = -1;
    setProcState(SPS_STOPPED);
}

// ---- virtual operations ----

void ExternalStrategy::onDailyDivide(const std::string& date, std::map<std::string, double>& cashBySymbol,
                                     std::set<std::string>& changedSymbols) {
    doStrategyPositionDivi(date, cashBySymbol, changedSymbols);
    // Sent straight away, so that the remote side learns of the adjusted positions without waiting
    // for the next event.
    forwardStrategyInfoToProc();
}

void ExternalStrategy::doDailySettlement(const std::string& date) {
    Strategy::doDailySettlement(date);
    forwardStrategyInfoToProc();
}

// Ready needs both the remote side and the base strategy. SPS_PENDING_RUN answers false, so the
// strategy is not ready again until the remote side has reported the end of the current execution.
bool ExternalStrategy::isReady() {
    if (getProcState() == SPS_RUNNING) return Strategy::isReady();
    STRATEGY_DEBUG("|subProc is not runable!procstate=" << procStateName(getProcState()));
    return false;
}

void ExternalStrategy::execute(ExecuteDriver& driver) {
    Strategy::execute(driver);
    // The base strategy works on the driver first, so the remote side receives it as the base left
    // it. The clock starts after sending and runs until EXECUTE_FINISH arrives or the timer finds
    // it overdue.
    forwardEventDataToProc(driver, EN_EXTERNAL_OUT_EXECUTE, 0);
    setExecuteStart();
}

void ExternalStrategy::onProcessEvent(const kiv::EventPtr& event) {
    const int32_t id = event->getEName();
    // A refused in-event stops here, before the base strategy sees it. Session requests and client
    // closes lie outside this test and are checked in their own handlers.
    if (isExternalIn(id) && !admitInEvent(event)) return;
    try {
        STRATEGY_DEBUG("|process event:" << event->getName());
        Strategy::onProcessEvent(event);
        // Changes made by the base strategy go out before this class's handler runs. What the
        // handler itself changes waits for a later forward, unless the handler forwards on its
        // own.
        forwardStrategyInfoToProc();
        Table::processEvent(event);
        if (isExternalIn(id)) {
            processExternalInEvent(event);
        } else {
            processExternalOutEvent(event);
        }
    } catch (const std::exception& e) {
        // An exception ends the handling of this event only and does not reach the caller; state
        // changed before the throw is not rolled back.
        STRATEGY_LOG(error, "|exception: " << e.what());
        STRATEGY_ERROR_LOG("|exception:" << e.what());
    } catch (...) {
        STRATEGY_LOG(error, "|unknown exception.");
        STRATEGY_ERROR_LOG("|unknown exception.");
    }
}

// ---- session binding ----

bool ExternalStrategy::admitInEvent(const kiv::EventPtr& event) {
    // Without a client id there is nothing to compare with the binding, so the event passes.
    if (!event->hasClientId()) return true;
    const std::string client = clientText(event);
    // While unbound, only a READY from the strategy's own user passes; a heartbeat or an order
    // sent earlier is dropped. Once bound to client "7", client "8" is refused whatever it sends,
    // a READY included, until the binding is cleared by a close.
    if (_clientId.empty() ? event->getEName() == EN_EXTERNAL_IN_READY && event->getUserId() == getUserId()
                          : client == _clientId) {
        return true;
    }
    ++droppedInEvents;
    STRATEGY_FAILURE("|in-event dropped: " << event->getName() << " from client " << client << " user "
                                           << event->getUserId() << "|bound client=" << _clientId);
    return false;
}

bool ExternalStrategy::isBoundClientClose(const kiv::EventPtr& event) const {
    const std::string client = clientText(event);
    // With nobody bound, only a close that names neither a client nor a tag matches, so other
    // sessions closing do not disturb a waiting strategy.
    if (_clientId.empty()) return client.empty() && event->getTag().empty();
    // A session's close names its own client only; the tag names a client for the serving side.
    if (event->hasClientId()) return client == _clientId;
    return event->getTag() == _clientId;
}

void ExternalStrategy::processClientCloseEvent(const kiv::EventPtr& event) {
    // Closes of every session arrive here, since the subscription uses the empty tag; without this
    // test any client leaving would terminate the strategy.
    if (!isBoundClientClose(event)) {
        STRATEGY_DEBUG("|client close ignored, client=" << clientText(event) << "|bound client=" << _clientId);
        return;
    }
    KIV_CLOG("logic", any) << _strategyId << getUserId() << "|recv EN_CLIENT_CLOSE!base info:" << event->toString()
                           << std::endl;
    // std::as_const keeps this a read through the const accessor. A missing EPK_HOST leaves the
    // host part of the message empty.
    const auto& extend = std::as_const(_data).getStrategyInfo().dynamicParam.extendParams;
    const auto host = extend.find("EPK_HOST");
    setSystemMsg("remote strategy disconnected!|" + (host == extend.end() ? std::string() : host->second));
    // SPS_TERMINATE is not forwardable, so sending stops from here on.
    setProcState(SPS_TERMINATE);
    // A pid of -1 tells the timer that no process is attached; otherwise the missing heartbeats
    // would turn the state into SPS_ZOMBIE.
    _pid = -1;
    // Nothing can be sent now, so the run state is marked as due for when a READY makes forwarding
    // possible again.
    _data.markDynamicRunChanged();
    _clientId.clear();  // a new READY may bind
}

// ---- liveness ----

void ExternalStrategy::setProcState(int32_t procState) {
    // Logged before the assignment, while the old state can still be read.
    STRATEGY_LOG(info, "|set proc State : " << procStateName(getProcState()) << "->" << procStateName(procState));
    _data.setProcState(procState);
}

void ExternalStrategy::setExecuteStart() {
    setProcState(SPS_PENDING_RUN);
    // A nonzero start time is the sign of an execution in progress; isAlive measures from it and
    // EXECUTE_FINISH sets it back to 0.
    _executeStartTime = wallNow();
    STRATEGY_LOG(info, "|begin execute=" << _executeStartTime);
}

bool ExternalStrategy::isAlive() {
    const int64_t now = wallNow();
    const int64_t sinceHeartBeat = now - _lastHeartBeatTime;
    // The limit itself still counts as alive: with the default, a heartbeat 30000 ms old passes
    // and one 30001 ms old does not.
    if (sinceHeartBeat > _externalHeartBeatInterval) {
        STRATEGY_DEBUG("|have no heartbeat!heartBeatInterval=" << sinceHeartBeat
                                                                    << "|_externalHeartBeatInterval="
                                                                    << _externalHeartBeatInterval);
        return false;
    }
    // Fresh heartbeats are not enough: an execution open for longer than its limit also counts as
    // not alive, so a process that still beats but is stuck in its work is noticed. A start time
    // of 0 means none is open.
    if (_executeStartTime == 0 || now - _executeStartTime <= _externalExecTimeout) return true;
    if (!_data.isRemoteMode()) STRATEGY_ERROR_LOG("|exex time out!execInterval=" << now - _executeStartTime);
    STRATEGY_LOG(info, "|exex time out!execInterval=" << now - _executeStartTime);
    return false;
}

void ExternalStrategy::processTimerEvent(const kiv::EventPtr& event) {
    (void)event;
    const std::string heartBeat = Tavrin::TimeUtil::ms_to_time_string(_lastHeartBeatTime);
    // The timer alone moves the state into and out of SPS_ZOMBIE. It needs a known pid for both,
    // so an unbound strategy keeps its state however old the last heartbeat is.
    if (isAlive()) {
        STRATEGY_DEBUG("|subproc is alive!pid=" << _pid);
        // Either cause of the zombie state ends here, once heartbeats are fresh again and no
        // execution is overdue.
        if (_pid != -1 && getProcState() == SPS_ZOMBIE) {
            setProcState(SPS_RUNNING);
            STRATEGY_FAILURE("|" << getUserId() << "|remote strategy trans from zombie to running,last heartbeat time: "
                                 << heartBeat);
        }
        return;
    }
    if (_pid == -1) {
        // The framework log writes every level, and a strategy in this process (a local
        // back-test) never binds one: a debug line of every timer, wanted only where the run's
        // configured level asks for debug lines.
        if (logicDebugOn()) {
            KIV_FLOG(kiv::kLogDebug) << _strategyId << getUserId() << "|remote strategy disconnected!" << std::endl;
        }
        return;
    }
    // Set again at every timer while the silence lasts, with a failure line each time. Forwarding
    // pauses meanwhile, because a zombie is not forwardable.
    setProcState(SPS_ZOMBIE);
    STRATEGY_FAILURE("|" << getUserId() << "|remote strategy zombie,last heartbeat time: " << heartBeat);
}

void ExternalStrategy::processExternalInHeartBeatEvent(const kiv::EventPtr& event) {
    (void)event;
    // The engine's own receive time is kept, not a time sent by the client, so a difference
    // between the two clocks does not matter.
    _lastHeartBeatTime = wallNow();
    STRATEGY_DEBUG("|recv heartbeat: " << Tavrin::TimeUtil::ms_to_time_string(_lastHeartBeatTime));
}

void ExternalStrategy::processExternalInExecuteFinishEvent(const kiv::EventPtr& event) {
    (void)event;
    STRATEGY_DEBUG("|execute finished, started=" << _executeStartTime);
    _executeStartTime = 0;
    // Only a pending state goes back to running. If the execution ran over its limit and the timer
    // has set SPS_ZOMBIE, the cleared start time lets the next timer with fresh heartbeats restore
    // it.
    if (getProcState() == SPS_PENDING_RUN) setProcState(SPS_RUNNING);
}

// ---- intake ----

void ExternalStrategy::processExternalInReadyEvent(const kiv::EventPtr& event) {
    const EVExternalReady& ready = event->getObject<EVExternalReady>();
    // Binding happens only while no client is bound. A second READY of the bound client keeps
    // client and pid, but still resets the first quotes and the state.
    if (event->hasClientId() && _clientId.empty()) {
        _clientId = clientText(event);
        // A process id of 0 or below is ignored, so _pid keeps its former value, -1 after a close,
        // and the timer then makes no zombie of this client.
        if (ready.processId > 0) _pid = ready.processId;
        STRATEGY_LOG(info, "|bound to client " << _clientId << "|pid=" << _pid);
    }
    // A client that has just started has seen no quotes, so the record is emptied and each
    // symbol's first quote is sent to it again.
    firstQuoteDates = std::unordered_map<std::string, int32_t>(8);
    setProcState(SPS_RUNNING);
}

// Asks for the strategy's own state, which is separate from the process state: a connected client
// may send instructions that are still refused because the strategy is not SS_RUNNING.
bool ExternalStrategy::mayPlaceOrders() {
    if (getState() == SS_RUNNING) return true;
    STRATEGY_LOG(warn, "|instruction refused, state=" << strategyStateToString(getState()));
    return false;
}

void ExternalStrategy::processExternalInPositionInstructionEvent(const kiv::EventPtr& event) {
    const PositionInstruction& instruction = event->getObject<PositionInstruction>();
    STRATEGY_LOG(info, "|recv event: " << event->getName());
    STRATEGY_LOG(info, "|position instruction: " << instruction.writeToJsonString());
    if (!mayPlaceOrders()) return;
    // The execution manager takes a list here, so the single instruction is wrapped in one.
    _executionManager->executePositionInstructions({instruction});
}

void ExternalStrategy::processExternalInPositionPercentInstructionEvent(const kiv::EventPtr& event) {
    const PositionPercentInstruction& instruction = event->getObject<PositionPercentInstruction>();
    STRATEGY_LOG(info, "|recv event: " << event->getName());
    STRATEGY_LOG(info, "|position percent instruction: " << instruction.writeToJsonString());
    // The instruction is logged before this test, so a refused one can still be found in the log.
    if (!mayPlaceOrders()) return;
    _executionManager->executePositionPercentInstruction(instruction);
}

void ExternalStrategy::processExternalInNakedInstructionEvent(const kiv::EventPtr& event) {
    const OrderQtyInstruction& instruction = event->getObject<OrderQtyInstruction>();
    STRATEGY_LOG(info, "|recv event: " << event->getName());
    STRATEGY_LOG(info, instruction.writeToJsonString());
    // The external order id is checked before the strategy state, so an order without one is
    // reported as invalid even when the strategy could not trade anyway.
    if (instruction.externalOrderID.empty()) {
        STRATEGY_FAILURE("|invalid order instruction. external order id is NULL|" << instruction.writeToJsonString());
        return;
    }
    if (!mayPlaceOrders()) return;
    _executionManager->excuteOrderQtyInstruction(instruction);
}

void ExternalStrategy::processExternalInOrderValueInstructionEvent(const kiv::EventPtr& event) {
    const OrderValueInstruction& instruction = event->getObject<OrderValueInstruction>();
    STRATEGY_DEBUG("|recv " << event->getName());
    STRATEGY_DEBUG("|order value instruction: " << instruction.writeToJsonString());
    // The same rule as for quantity orders: no external order id, no order.
    if (instruction.externalOrderID.empty()) {
        STRATEGY_FAILURE("|invalid order instruction. external order id is NULL|" << instruction.writeToJsonString());
        return;
    }
    if (!mayPlaceOrders()) return;
    _executionManager->excuteValueInstruction(instruction);
}

void ExternalStrategy::processExternalInOrderPercentInstructionEvent(const kiv::EventPtr& event) {
    STRATEGY_DEBUG("|order percent instruction: " << event->getObject<OrderPercentInstruction>().writeToJsonString());
}

void ExternalStrategy::processExternalInCancelInstructionEvent(const kiv::EventPtr& event) {
    const OrderCancelInstruction& instruction = event->getObject<OrderCancelInstruction>();
    STRATEGY_DEBUG("|order cancel instruction: " << instruction.writeToJsonString());
    // Cancels do not ask mayPlaceOrders, so a strategy that is no longer running can still
    // withdraw the orders it has open.
    _executionManager->executeOrderCancelInstruction(instruction);
}

void ExternalStrategy::processExternalInCustomMsg(const kiv::EventPtr& event) {
    const EVExternalMsg& message = event->getObject<EVExternalMsg>();
    STRATEGY_LOG(info, "|external msg=" << message.writeToJsonString());
    _data.setCustomMsg(message.msg);
}

void ExternalStrategy::processExternalInFocusSymbolEvent(const kiv::EventPtr& event) {
    STRATEGY_DEBUG("|ExternalStrategy recv " << event->getName());
    processStrategyFocusSymbolEvent(event);
}

void ExternalStrategy::processExternalInFocusSymbolEndEvent(const kiv::EventPtr& event) {
    STRATEGY_DEBUG("|ExternalStrategy recv " << event->getName());
    processStrategyFocusSymbolEndEvent(event);
    // The forward in onProcessEvent ran before this handler, so the new focus symbols need one of
    // their own to reach the client now.
    forwardStrategyInfoToProc();
}

// Runs after the table's handler and only leaves a trace line; the work on in-events belongs in
// the registered handlers.
void ExternalStrategy::processExternalInEvent(const kiv::EventPtr& event) {
    STRATEGY_DEBUG("|process in-event: " << event->getName());
}

void ExternalStrategy::processExternalOutEvent(const kiv::EventPtr& event) {
    STRATEGY_DEBUG("|process out-event:" << event->getName());
}

// ---- session requests ----

void ExternalStrategy::processGetStrategyInitInfoEvent(const kiv::EventPtr& event) {
    KIV_CLOG("logic", info) << "get strategy init info:" << event->toString() << std::endl;
    // A request from another user gets an answer with an error code and no strategy data, so the
    // requester is not left waiting.
    if (event->getUserId() != getUserId()) {
        ALGO_LOG_FAILURE("user not match!req user=" << event->getUserId() << "|strategy usr=" << getUserId());
        _container->sendEvent(
            kiv::createRspEvent(EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP, event, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH));
        return;
    }
    StrategyInitInfo initInfo;
    initInfo.strategyInfo = std::as_const(_data).getStrategyInfo();
    const auto& accounts = _data.getAccounts();
    // Missing accounts do not stop the answer: it goes out with the strategy info and trade date,
    // but without accounts or positions.
    if (accounts.empty()) KIV_CLOG("logic", error) << "init account failed" << std::endl;
    PositionManager* positions = ResManager::getInstance()->getPositionManager(getResName());
    for (const auto& [key, account] : accounts) {
        // An account without an id is left out along with its positions, and the others still go
        // into the answer.
        if (account.id.empty()) {
            STRATEGY_FAILURE("|init account empty!" << key);
            continue;
        }
        initInfo.accounts.push_back(account);
        for (const OverallPosition& position : positions->getAccountOverallPositions(account.id).overallPositions) {
            // Filed by symbol, then trade account, so a second position with the same pair would
            // replace the first.
            initInfo.symbolOverallPositions[position.symbol][position.tradeAccount] = position;
        }
    }
    // The strategy's current time is used here, not the wallNow of the liveness checks. From it
    // the smallest trade date over the configured markets is taken.
    const int64_t now = getCurrentTime();
    initInfo.tradeDate =
        MarketSessionManager::getInstance()->getMinTradeDateByTime(now, GlobalConfig::getInstance()->getMarkets());
    kiv::EventPtr response = kiv::createRspEvent(EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP, event, Tavrin::ENO_SUCC);
    response->setObject(initInfo);
    response->setUserId("");
    _container->sendEvent(response);
    STRATEGY_DEBUG("|init info = " << initInfo.writeToJsonString());
    STRATEGY_LOG(info, "|EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP" << "|now=" << Tavrin::TimeUtil::ms_to_time_string(now)
                                                              << "," << now << "|account size="
                                                              << initInfo.accounts.size() << "|tradeDate = "
                                                              << initInfo.tradeDate << "|strategyInitInfo.extServer size="
                                                              << initInfo.extServer.size());
}

void ExternalStrategy::processStrategyDateSetEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_SET_DATA_RSP)) return;
    const StrategyDataSetReq& request = event->getObject<StrategyDataSetReq>();
    KIV_CLOG("logic", info) << "set strategy data init info:" << event->toString()
                            << "|req=" << request.writeToJsonString() << std::endl;
    _data.setSymbolPool(request.instset, request.symbols);
    // An empty granularity leaves the current one in force, so a request may change the symbols
    // alone.
    if (!request.matchGran.empty()) _data.setGran(request.matchGran);
    if (isRemoteRun()) resetMstClock(_data.getPrepareData().mstClockSec);
    kiv::EventPtr response = kiv::createRspEvent(EN_STRATEGY_SET_DATA_RSP, event, Tavrin::ENO_SUCC);
    StrategyDataSetRsp answer;
    // The answer is read back from the stored data, not copied from the request, so the client
    // sees the pool as the strategy now holds it.
    answer.instset = _data.getInstSet();
    answer.symbols = _data.getInstrumentSymbols();
    answer.markets = _data.getMarkets();
    response->setObject(answer);
    // Done after the pool is set, so the association works with the new strategy info, and before
    // the answer is sent.
    ResManager::getInstance()
        ->getStrategyManager(getResName())
        ->associateStrategyWithAccount(std::as_const(_data).getStrategyInfo());
    response->setUserId("");
    _container->sendEvent(response);
}

void ExternalStrategy::processCloseStrategyReq(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_CLOSE_RSP)) return;
    STRATEGY_LOG(any, "|recv close sdk connect request|" << event->getObject<StrategyId>().writeToJsonString());
    // The exit notice goes out ahead of the response. Process state and binding stay as they are
    // here; processClientCloseEvent clears them when the session closes.
    sendExitToProc(Tavrin::ENO_EXTERNAL_WEB_CLOSE, kWebCloseText, 0);
    sendCloseRsp(event, Tavrin::ENO_SUCC, "");
}

// ---- forwarding ----

bool ExternalStrategy::isForwardable() const {
    // Pending counts as well, so quotes, accounts and changes keep flowing while the client works
    // on an execution. After a close, a stop or a zombie verdict nothing is sent.
    const int32_t state = getProcState();
    return state == SPS_RUNNING || state == SPS_PENDING_RUN;
}

// A client id of 0 means no particular client. An event for a named client is built without asking
// the container whether anyone listens.
bool ExternalStrategy::reachesNobody(int32_t eventId, int32_t clientId) {
    // With debug on the event is built even when it reaches nobody: its forward line is logged.
    return clientId == 0 && !logicDebugOn() && !_container->mayReach(eventId, _strategyId);
}

template <typename Payload>
void ExternalStrategy::forwardEventDataToProc(Payload&& payload, int32_t eventId, int32_t clientId) {
    // Both tests come before the event is built, which saves copying and allocating on frequent
    // events such as quotes.
    if (!isForwardable() || reachesNobody(eventId, clientId)) return;
    // The owner's user id: the session server delivers it only where the owner is attached.
    kiv::EventPtr event = kiv::createEvent(eventId, _strategyId, getUserId());
    // The log line below reads the object held by the event, because the payload may have been
    // moved from by then.
    const auto& carried = putIntoEvent(*event, std::forward<Payload>(payload));
    if (clientId != 0) event->setClientId(static_cast<uint32_t>(clientId));
    if (logicDebugOn()) {
        KIV_CLOG("logic", debug) << "id=" << _strategyId << "|forward event : info=" << event->toString()
                                 << "|detail=" << carried.writeToJsonString() << std::endl;
    }
    _container->sendEvent(event);
}

void ExternalStrategy::forwardDynamicRunToProc() {
    // Tested before the snapshot is taken, so takeRunSnapshot runs only when its result will be
    // sent or logged.
    if (!isForwardable() || reachesNobody(EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, 0)) return;
    // The records that did not change are shared with the snapshots before, not copied.
    kiv::EventPtr event = RunStateEvent::create(_data.takeRunSnapshot(), _strategyId, getUserId());
    if (logicDebugOn()) {
        KIV_CLOG("logic", debug) << "id=" << _strategyId << "|forward event : info=" << event->toString()
                                 << "|detail=" << event->getObject<StrategyDynamicRun>().writeToJsonString()
                                 << std::endl;
    }
    _container->sendEvent(event);
}

void ExternalStrategy::sendExitToProc(int32_t code, const std::string& text, int32_t clientId) {
    ExternalStrategyExit exit;
    exit.code = code;
    // Empty text is replaced by the standard message of the code; uninit relies on this, while the
    // close request passes its own wording.
    exit.msg = text.empty() ? Tavrin::eno_message(code) : text;
    forwardEventDataToProc(exit, EN_EXTERNAL_OUT_EXIT, clientId);
}

void ExternalStrategy::forwardFirstQuoteToProc(const Quote& quote) {
    // Stricter than isForwardable: a quote that arrives while an execution is pending is neither
    // sent nor noted as the first, so the next one in the running state takes that place.
    if (!isRemoteRun() || getProcState() != SPS_RUNNING) return;
    const auto found = firstQuoteDates.find(quote.symbol);
    // The first quote of a symbol with trade date 20200103 is sent, and later ones of that date
    // return here. The first with 20200106 differs from the stored date and is sent again.
    if (found != firstQuoteDates.end() && found->second == quote.tradeDate) return;
    firstQuoteDates[quote.symbol] = quote.tradeDate;
    StrategyFirstQuote first;
    first.quote = quote;
    forwardEventDataToProc(first, EN_EXTERNAL_OUT_FIRST_QUOTE, 0);
}

void ExternalStrategy::forwardStrategyInfoToProc() {
    STRATEGY_DEBUG("|forward strategy changed info to SDK");
    if (!isForwardable()) {
        STRATEGY_DEBUG("|forward strategy changed info to SDK, nothing changed");
        return;
    }
    const StrategyInfo& info = std::as_const(_data).getStrategyInfo();
    // One call sends at most one kind of change, the broadest first: the whole strategy info, then
    // the dynamic parameters, then the run state, and last the run state of one symbol.
    if (_data.isStaticChanged()) {
        STRATEGY_DEBUG("|forward strategy static conf");
        forwardEventDataToProc(info, EN_EXTERNAL_OUT_STRATEGY_INFO, 0);
    } else if (_data.isDynamicParamChanged()) {
        STRATEGY_LOG(any, "|forward strategy dynamic parameter");
        forwardEventDataToProc(info.dynamicParam, EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_PARAM, 0);
    } else if (_data.isDynamicRunChanged()) {
        STRATEGY_DEBUG("|forward strategy dynamic run");
        forwardDynamicRunToProc();
    } else if (_data.isOrderChanged() || _data.isUrlPnlChanged()) {
        STRATEGY_DEBUG("|forward strategy dynamic run ex");
        std::string symbol;
        // Order and profit changes are sent for one symbol, and that symbol is known only from the
        // event being handled. For an event other than a quote or an order update nothing is sent
        // on this path.
        if (getCurEventId() == EN_QUOTE) {
            symbol = getCurEvent()->getObject<Quote>().symbol;
        } else if (getCurEventId() == EN_ORDER_UPDATE) {
            symbol = getCurEvent()->getObject<OrderUpdate>().order.baseOrder.symbol;
        } else {
            return;
        }
        if (symbol.empty()) {
            STRATEGY_FAILURE("|can not get changed symbol");
            return;
        }
        StrategyDynamicRun run = _data.copyDynamicRunOfSymbol(symbol);
        STRATEGY_DEBUG("|forward strategy dynamic run ex");
        // The copy belongs to this call alone, so it can be moved into the event.
        forwardEventDataToProc(std::move(run), EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX, 0);
    }
}

void ExternalStrategy::processMarketDynamicInfoEvent(const kiv::EventPtr& event) {
    const MarketDynamicInfo& info = event->getObject<MarketDynamicInfo>();
    STRATEGY_LOG(any, "|processMarketDynamicInfoEvent==>" << info.writeToJsonString());
    forwardEventDataToProc(info, EN_EXTERNAL_OUT_MARKET_DYNAMIC, 0);
}

void ExternalStrategy::processExternalOutQuoteEvent(const kiv::EventPtr& event) {
    const Quote& quote = event->getObject<Quote>();
    // A time span of 0 marks a tick and other values a bar. Ticks go out only if the configuration
    // asks for them, and a tick dropped here does not count as the symbol's first quote.
    if (!GlobalConfig::getInstance()->forwardTickQuotes && quote.timeSpan == 0) return;
    // Sent ahead of the quote itself, so the client learns of a symbol's new trade date before the
    // ordinary quote arrives.
    forwardFirstQuoteToProc(quote);
    forwardEventDataToProc(quote, EN_EXTERNAL_OUT_QUOTE, 0);
}

void ExternalStrategy::processExternalOutAccountEvent(const kiv::EventPtr& event) {
    const Account& account = event->getObject<Account>();
    STRATEGY_DEBUG("|account=" << account.writeToJsonString());
    forwardEventDataToProc(account, EN_EXTERNAL_OUT_ACCOUNT, 0);
}

void ExternalStrategy::processExternalOutPositionEvent(const kiv::EventPtr& event) {
    forwardEventDataToProc(event->getObject<OverallPosition>(), EN_EXTERNAL_OUT_OVERALL_POSITION, 0);
}

// The order update itself is not forwarded. Its effect reaches the client through
// forwardStrategyInfoToProc, which runs before this handler and sends the run state when it is
// marked as changed.
void ExternalStrategy::processExternalOutOrderUpdateEvent(const kiv::EventPtr& event) {
    (void)event;  // the strategy object's handling is all
}

}  // namespace algo
