#pragma once
// The engine's strategy object for a strategy whose analyzers run in another process (the
// strategy runtime): it keeps the strategy's books like any algo::Strategy, takes the runtime's
// instructions (EN_EXTERNAL_IN_*, 1001-1499) and forwards quotes, accounts, positions and its
// own changed information to it (EN_EXTERNAL_OUT_*, 1501-1519, tagged with the strategy id).
//
//   auto* strategy = new algo::ExternalStrategy(data, &container, executionManager);
//   container.addStrategy(strategy);   // init: "waiting for remote strategy connect!"
//   // the owner's runtime sends EN_EXTERNAL_IN_READY: bound to that session, SPS_RUNNING
//   // its EN_EXTERNAL_IN_POSITION_INSTRUCTION reaches executionManager->executePositionInstructions while SS_RUNNING
//
// Session binding: the first READY from a remote session of the owner binds the strategy to that
// session's client id (and its process id); from then on remote in-events of any other client are
// dropped with a line and counted, as is every remote in-event but the owner's READY before
// binding. Local in-events (no client id) and the back-test runner's direct handler calls are
// trusted. Only the close (EN_CLIENT_CLOSE) of the bound session ends the binding (SPS_TERMINATE):
// the serving side's close naming it, or the bound session's own, never another session's; a new
// READY may bind again. Order-placing instructions run only in SS_RUNNING; cancels always.
//
// Forwarding passes the gate (procState SPS_RUNNING or SPS_PENDING_RUN) and goes through the
// container's sendEvent, local then remote, carrying the owner's user id so the session server
// delivers it only to sessions the owner is attached to. Only what the strategy took is
// forwarded: a notice from a session that may not send it (algo::NoticeFilter) is dropped at the
// strategy's event entry, before EN_EXTERNAL_OUT_QUOTE, _FIRST_QUOTE, _ACCOUNT, _OVERALL_POSITION
// or _MARKET_DYNAMIC could carry it to the runtime.
//
// Threads: like the strategy object, everything runs on the container's delivery channel (or
// the back-test runner's thread), one event at a time; the members take no lock. The second
// handler table is written only by init.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/strategy/strategy.h"
#include "framework/event/process_event.h"
#include "protocol/event_ids.h"

namespace algo {

class ExternalStrategy : public Strategy, public kiv::ProcessEvent<ExternalStrategy> {
  public:
    using Table = kiv::ProcessEvent<ExternalStrategy>;

    ExternalStrategy(const StrategyData& data, IStrategyContainer* container, IExecutionManager* executionManager);
    ~ExternalStrategy() override;

    // ---- virtual operations of the strategy object ----
    void onDailyDivide(const std::string& date, std::map<std::string, double>& cashBySymbol,
                       std::set<std::string>& changedSymbols) override;
    int32_t init() override;
    void uninit() override;
    void doDailySettlement(const std::string& date) override;
    bool isReady() override;
    void onProcessEvent(const kiv::EventPtr& event) override;
    void execute(ExecuteDriver& driver) override;
    // EN_STRATEGY_TIMER: the liveness check moves the process state to and from SPS_ZOMBIE.
    virtual void processTimerEvent(const kiv::EventPtr& event);

    // ---- process session ----
    // No heartbeat for longer than the interval, or an execution running longer than its
    // time-out, is not alive; exactly at the limit still is.
    bool isAlive();
    void setProcState(int32_t procState);
    void setExecuteStart();
    void sendExitToProc(int32_t code, const std::string& text, int32_t clientId);
    // One EN_EXTERNAL_OUT_FIRST_QUOTE per symbol and trade date (remote, SPS_RUNNING only).
    void forwardFirstQuoteToProc(const Quote& quote);
    // The payload as the given event to the runtime, when the gate lets it through; an rvalue
    // payload is moved into the event.
    template <typename Payload>
    void forwardEventDataToProc(Payload&& payload, int32_t eventId, int32_t clientId);
    // The first change flag set decides: EN_EXTERNAL_OUT_STRATEGY_INFO, _STRATEGY_DYNAMIC_PARAM,
    // _STRATEGY_DYNAMIC_RUN or _STRATEGY_DYNAMIC_RUN_EX (one symbol).
    void forwardStrategyInfoToProc();
    // The run state as a snapshot shared with the ones before (EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN).
    void forwardDynamicRunToProc();
    // An event to the strategy's process that no listener would receive is not built.
    bool reachesNobody(int32_t eventId, int32_t clientId);

    // ---- handlers ----
    void processExternalInReadyEvent(const kiv::EventPtr& event);
    void processExternalInHeartBeatEvent(const kiv::EventPtr& event);
    void processExternalInExecuteFinishEvent(const kiv::EventPtr& event);
    void processExternalInPositionInstructionEvent(const kiv::EventPtr& event);
    void processExternalInPositionPercentInstructionEvent(const kiv::EventPtr& event);
    void processExternalInNakedInstructionEvent(const kiv::EventPtr& event);
    void processExternalInOrderValueInstructionEvent(const kiv::EventPtr& event);
    void processExternalInOrderPercentInstructionEvent(const kiv::EventPtr& event);
    void processExternalInCancelInstructionEvent(const kiv::EventPtr& event);
    void processExternalInCustomMsg(const kiv::EventPtr& event);
    void processExternalInFocusSymbolEvent(const kiv::EventPtr& event);
    void processExternalInFocusSymbolEndEvent(const kiv::EventPtr& event);
    void processGetStrategyInitInfoEvent(const kiv::EventPtr& event);
    void processStrategyDateSetEvent(const kiv::EventPtr& event);
    void processCloseStrategyReq(const kiv::EventPtr& event);
    void processMarketDynamicInfoEvent(const kiv::EventPtr& event);
    void processExternalOutQuoteEvent(const kiv::EventPtr& event);
    void processExternalOutAccountEvent(const kiv::EventPtr& event);
    void processExternalOutPositionEvent(const kiv::EventPtr& event);
    void processExternalOutOrderUpdateEvent(const kiv::EventPtr& event);
    void processClientCloseEvent(const kiv::EventPtr& event);
    void processExternalInEvent(const kiv::EventPtr& event);
    void processExternalOutEvent(const kiv::EventPtr& event);

    // ---- accessors ----
    int32_t getProcState() const { return _data.getProcState(); }
    const std::string& getClientId() const { return _clientId; }
    int64_t getPid() const { return _pid; }
    int64_t getExternalHeartBeatInterval() const { return _externalHeartBeatInterval; }
    int64_t getExternalExecTimeout() const { return _externalExecTimeout; }
    int64_t getExecuteStartTime() const { return _executeStartTime; }
    const std::unordered_map<std::string, int32_t>& getFirstQuoteDates() const { return firstQuoteDates; }
    // Remote in-events refused by the session binding.
    int64_t getDroppedInEvents() const { return droppedInEvents; }

  private:
    // The session binding's verdict on an in-event; a refusal is logged and counted.
    bool admitInEvent(const kiv::EventPtr& event);
    // The close of the bound session: one from that session itself (its client id), or one
    // from the serving side (no client id) whose tag is the bound client id; unbound, a local
    // close with the empty tag. Another session's close never matches, whatever its tag.
    bool isBoundClientClose(const kiv::EventPtr& event) const;
    // Order-placing instructions run only while the strategy runs; the refusal is logged.
    bool mayPlaceOrders();
    bool isForwardable() const;
    void subscribeIntake(bool subscribe);
    void registerHandlers();

    std::string _strategyId;
    std::string _clientId;
    int64_t _pid = -1;
    int64_t _externalHeartBeatInterval = 30000;
    int64_t _externalExecTimeout = 10000;
    int64_t _lastHeartBeatTime = 0;
    int64_t _executeStartTime = 0;
    std::unordered_map<std::string, int32_t> firstQuoteDates;
    int64_t droppedInEvents = 0;
};

}  // namespace algo
