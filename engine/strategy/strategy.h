#pragma once
// The engine's object for one strategy instance: its data, positions, working orders and run
// state, and the handlers of the engine events addressed to it.
//
//   auto* strategy = new algo::Strategy(data, &container, executionManager);   // owns the manager
//   strategy->addAnalyzer(analyzer);
//   container.addStrategy(strategy);             // init: handlers and subscriptions
//   strategy->start();                            // SS_RUNNING
//
// Everything happens in response to events: init subscribes the ids it needs through its
// container; its listener delivers them to onEvent, which dispatches each to a member handler
// of the strategy's handler table, turns a handler's exception into SS_ERROR and publishes what
// changed. Notices (the timer, order updates, quotes, accounts, positions, market timing; see
// algo::NoticeFilter) are taken only in process or from a platform-service session: from any
// other session they are dropped before any handler runs or change flag is cleared, and counted
// (getDroppedNotices). Control requests (EN_STRATEGY_START_REQ, _PAUSE_REQ, _STOP_REQ,
// _TERMINATE_REQ) are answered only for the owner's sessions and in-process callers
// (algo::isTrustedCaller); others get ENO_ACCOUNT_USERID_NOTMATCH and nothing changes. An order
// update (EN_ORDER_UPDATE) is booked only when the order's user is the strategy's user, whatever
// its tag says.
//
// Threads: onEvent runs on the container's delivery channel (or the publisher's thread in single
// mode, or the back-test runner's direct call), one event at a time; nothing but the handler
// table and the entry record takes a lock. Lifetime: the container owns the strategy once listed;
// destroyWhenIdle deletes it at once or, when an event entry is on the stack, as the outermost
// entry returns. The destructor detaches the listener under the listener's lock, so no delivery
// reaches a destroyed strategy.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/execution/execution_manager.h"
#include "engine/order/order_wrapper.h"
#include "engine/strategy/notice_filter.h"
#include "engine/strategy/strategy_analyzer.h"
#include "engine/strategy/strategy_data.h"
#include "engine/strategy/strategy_position_wrapper.h"
#include "engine/strategy/strategy_types.h"
#include "framework/event/event.h"
#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"
#include "protocol/refdata.h"

namespace algo {

class IStrategyContainer;
class Strategy;

// The name of a run state ("SS_STOPPED" ... "SS_ERROR"); empty for another value.
std::string strategyStateToString(int32_t state);
// "ET_LOW", "ET_HIGH", "ET_IMMEDIATE"; empty for another value.
std::string executeTimingToString(int32_t timing);

// Delivers the events of one strategy; drops them before init and after termination. It keeps
// the strategy's entry record, which defers the strategy's destruction while an entry runs: a
// delivery checks the strategy is still attached and enters under one lock.
class StrategyListener : public kiv::IEventListener {
  public:
    explicit StrategyListener(Strategy* strategy);
    ~StrategyListener() override;
    void onEvent(const kiv::EventPtr& event) override;
    IEventListener* getRealListener() override { return this; }
    // No delivery reaches the strategy from here on.
    void detach();

    // The strategy of a new entry; null once detached, destruction is due or entries are closed.
    Strategy* beginEntry();
    // true: the entry was the last one and destruction is due.
    bool endEntry();
    // true: no entry runs, the strategy goes now; otherwise the last entry's end says so.
    bool destroyWhenIdle();
    // No new entry; waits until only the calling thread's own entries run.
    void closeEntries();

  private:
    std::mutex entryLock;
    Strategy* strategy;                         // entryLock
    std::condition_variable entryLeft;          // entryLock; signalled while entries are closed
    std::vector<std::thread::id> entryThreads;  // entryLock; one per running entry, nested ones too
    bool destroyPending = false;                // entryLock
    bool entriesClosed = false;                 // entryLock
};

class Strategy : public kiv::ProcessEvent<Strategy> {
  public:
    static constexpr int32_t kNoEventId = 9999;

    // Takes ownership of the execution manager; the container must outlive the strategy.
    Strategy(const StrategyData& data, IStrategyContainer* container, IExecutionManager* executionManager);
    virtual ~Strategy();
    Strategy(const Strategy&) = delete;
    Strategy& operator=(const Strategy&) = delete;

    // ---- lifecycle ----
    // The back-test runner's day-end dividend step (date YYYYMMDD); nothing here, the external
    // strategy applies the ex-rights of its symbols.
    virtual void onDailyDivide(const std::string& date, std::map<std::string, double>& cashBySymbol,
                               std::set<std::string>& changedSymbols);
    // 0; a symbol without position record throws ENO_STRATEGY_SYMBOL_POSITION_CONFUSION (the
    // caller uninitialises).
    virtual int32_t init();
    virtual void uninit();
    // Deletes the strategy now, or as its outermost event entry returns.
    void destroyWhenIdle();
    // Refuses new event entries and waits until those running on other threads have returned.
    // A container calls it before it releases the strategy: an event still running on another
    // thread would go on through the container after the container is gone.
    void closeEntries();

    // ---- events ----
    // The event entry; a direct call (the back-test runner's) is one too.
    void onEvent(const kiv::EventPtr& event);
    virtual void onProcessEvent(const kiv::EventPtr& event);
    // 0 after the handler ran; -10000 for an id without handler.
    int32_t dispatchEvent(const kiv::EventPtr& event) { return processEvent(event); }

    // ---- readiness, execution and timing ----
    virtual bool isReady();
    // Throws StrategyException ENO_STRATEGY_RUN_ANALYZER_EXCEPTION for anything the analyzers or
    // the manager raise.
    virtual void execute(ExecuteDriver& driver);
    void setExecuteDriver(ExecuteDriver& driver);
    void resetExecuteTiming();
    void setEventExecuteTiming(int32_t eventId, int32_t timing) { _eventExecuteTiming[eventId] = timing; }
    void setTimerInterval(int64_t ms) { _timerInterval = ms; }
    void addAnalyzer(const IStrategyAnalyzerPtr& analyzer) { _analyzers.push_back(analyzer); }
    void resetMstClock(const std::map<int32_t, int64_t>& clockSec);

    // ---- run state ----
    void changeState(int32_t state);
    void start();
    void pause();
    void stop();
    void terminate();
    void setError(const std::string& message);
    void setSystemMsg(const std::string& message) { _data.setSystemMsg(message); }
    bool canStart() const;
    bool isAutoStart() const { return _data.getStrategyInfo().staticConf.autoStart; }
    bool holdsPosition() const;
    void notifyRiskTerminate();
    void sendCloseRsp(const kiv::EventPtr& request, int32_t code, const std::string& text);

    // ---- orders and positions ----
    void updateQuote(const Quote& quote);
    void processOrder(const OrderWrapperPtr& order);
    void processExecution(const ExecutionWrapperPtr& execution, const Quote& quote);
    void getOrderByExOrderID(const std::string& exOrderId, std::vector<OrderWrapperPtr>& out);
    void collectOrders(std::vector<OrderWrapperPtr>& out) const;
    int32_t getOrderCount() const;
    void getOrdersBySymbolAndSide(const std::string& symbol, int32_t positionSide, std::vector<OrderWrapperPtr>& out) const;
    void clearOrders();
    // The day end of tradeDate: the orders of a later trade date (placed on the close) stay.
    void clearOrdersOfDay(int32_t tradeDate);
    std::shared_ptr<StrategyPositionWrapper> getStrategyPostionWrapperPtr(const std::string& symbol, int32_t positionSide);

    // ---- settlement, dividends and symbol expiry (strategy_settlement.cpp) ----
    // Live settlement of every symbol for the trade date; 0.
    int32_t settleStrategy(const std::string& moduleKey, int32_t tradeDate);
    // The back-test runner's day end (date YYYYMMDD): doDailySettlementBT.
    virtual void doDailySettlement(const std::string& date);
    void doDailySettlementBT(const std::string& date);
    // A symbol without reference data is reported and skipped; the others and the totals settle.
    void doDailySettleStrategyPositionBT(const std::string& date);
    // Each symbol's ex-rights event of the date: its cash (when not zero) and its name reported.
    void doStrategyPositionDivi(const std::string& date, std::map<std::string, double>& cashBySymbol,
                                std::set<std::string>& changedSymbols);
    // The long side of a "CS" symbol takes the event of the date; false otherwise.
    bool doSymbolPositionDivi(const std::string& symbol, const std::string& date, double& cash);
    // Retires the dynamic symbols not kept that hold nothing; the analyzers' symbol lists are
    // replaced by analyzerSymbols.
    virtual void delExpiredSymbols(const std::vector<std::string>& keepSymbols,
                                   const std::map<std::string, std::set<std::string>>& analyzerSymbols);

    // ---- configuration and focus symbols (strategy_config.cpp) ----
    // Symbols already focused are warned about; a symbol repeated in one call counts once.
    virtual void addFocusSymbols(const std::vector<std::string>& symbols);
    void initNewFocusSymbols(const std::vector<std::string>& symbols);
    const std::vector<std::string>& getFocusBatchSymbols() const { return _mFocusBatchSymbols; }
    const std::map<std::string, std::set<std::string>>& getAnalyzerFocusSymbols() const {
        return _mAnalyzer2FocusSymbols;
    }
    int64_t getLastUpdateTime() const { return _lastUpdateTime; }
    // Wall-clock milliseconds for throttles and liveness (not the resource clock); a test may
    // put its own clock in.
    using WallClock = std::function<int64_t()>;
    void setWallClock(WallClock clock) { wallClock = std::move(clock); }
    int64_t wallNow() const;

    // ---- publishing ----
    // After every event: the dynamic-run update, then (run mode 2 or more) EN_STRATEGY_UPDATE
    // at most every _updateInterval ms unless the static configuration or the orders changed,
    // and the resource's strategy manager told of the information.
    void processDataChanges();
    void sendStrategyDynamicRunUpdateEvent();
    void sendStrategyDynamicRunExUpdateEvent();

    // ---- accessors ----
    const std::string& getStrategyId() const { return _data.getStrategyId(); }
    std::string getStrategyIdCopy() const { return _data.getStrategyId(); }
    std::string getUserId() const { return _data.getUserId(); }
    int32_t getState() const { return _data.getState(); }
    Account& getAccount(const std::string& symbol) { return _data.getAccount(symbol); }
    std::string getSymbolAccountId(const std::string& symbol) { return _data.getSymbolAccountId(symbol); }
    std::vector<Instrument> getInstruments() { return std::as_const(_data).getDynamicInsts(); }
    bool hasInstrument(const std::string& symbol);
    void setAccounts(const std::vector<std::shared_ptr<Account>>& accounts) { _data.setAccounts(accounts); }
    int64_t getCurrentTime() const;
    std::string getResName() const;
    StrategyData& getStrategyData() { return _data; }
    SymbolPositionList& getSymbolPosition(const std::string& symbol) { return _data.getStrategySymbolPosition(symbol); }
    std::map<std::string, SymbolPositionList>& getSymbolPositionList() { return _data.getDynamicRun().symbolPositionList; }
    const std::vector<std::string>& getInitSymbols() const { return _data.getInitSymbols(); }
    void setStopTime() { _data.setStopTime(); }
    IStrategyContainer* getContainer() const { return _container; }
    IExecutionManager* getExecutionManager() const { return _executionManager; }
    const kiv::IEventListenerPtr& getListener() const { return _listener; }
    bool isInited() const { return _inited.load(std::memory_order_acquire); }
    int32_t getCurEventId() const { return _curEventId; }
    int32_t getExecuteTiming() const { return _executeTiming; }
    int64_t getLastTime() const { return _lastTime; }
    int64_t getTimerInterval() const { return _timerInterval; }
    int64_t getHighTiming() const { return _highTiming; }
    int64_t getLowTiming() const { return _lowTiming; }
    const kiv::EventPtr& getTimerEvent() const { return _timerEvent; }
    const std::vector<MarketTimingNotify>& getMarketTimingNotifies() const { return _marketTimingNotifies; }
    // Notices dropped because their session may not send them; any thread.
    int64_t getDroppedNotices() const { return notices.getDropped(); }

    // ---- handlers ----
    void processTimerEvent(const kiv::EventPtr& event);
    void processStartEvent(const kiv::EventPtr& event);
    void processPauseEvent(const kiv::EventPtr& event);
    void processStopEvent(const kiv::EventPtr& event);
    void processTerminateEvent(const kiv::EventPtr& event);
    void processAccountEvent(const kiv::EventPtr& event);
    void processQuoteEvent(const kiv::EventPtr& event);
    void processOrderUpdateEvent(const kiv::EventPtr& event);
    void processOverallPositionEvent(const kiv::EventPtr& event);
    void processMarketDynamicInfoEvent(const kiv::EventPtr& event);
    void processSettleReqEvent(const kiv::EventPtr& event);
    void processStaticConfEvent(const kiv::EventPtr& event);
    void processDynamicParamEvent(const kiv::EventPtr& event);
    void processGetStrategyInfoEvent(const kiv::EventPtr& event);
    void processClearFlagEvent(const kiv::EventPtr& event);
    void processStrategyFocusSymbolEvent(const kiv::EventPtr& event);
    void processStrategyFocusSymbolEndEvent(const kiv::EventPtr& event);

  protected:
    // The request comes from the owner's session or in process; otherwise answered with
    // ENO_ACCOUNT_USERID_NOTMATCH.
    bool admitRequest(const kiv::EventPtr& request, int32_t responseId);
    void subscribe(int32_t eventId, const std::string& tag);
    void unsubscribe(int32_t eventId, const std::string& tag);
    // init subscribed and uninit has not run yet.
    bool isRegistered() const { return registered; }
    const kiv::EventPtr& getCurEvent() const { return _curEvent; }
    // The value copied or, an rvalue, moved into the event's part of its type (kiv::Event's
    // setObject only copies); the value as the event carries it.
    template <typename T>
    static const std::remove_cvref_t<T>& putIntoEvent(kiv::Event& event, T&& value) {
        if constexpr (std::is_lvalue_reference_v<T>) {
            event.setObject(value);
            return value;
        } else {
            auto& part = event.getObject<std::remove_cvref_t<T>>();
            part = std::move(value);
            return part;
        }
    }

    StrategyData _data;
    IStrategyContainer* _container;
    IExecutionManager* _executionManager;

  private:
    friend class StrategyListener;
    using OrderMap = std::map<std::string, OrderWrapperPtr>;

    // The entry record that defers destruction; false once destruction is due or entries are
    // closed.
    bool beginEntry();
    void endEntry();
    void handleEvent(const kiv::EventPtr& event);
    void handleInsideEntry(const kiv::EventPtr& event);
    void reply(int32_t responseId, const kiv::EventPtr& request, int32_t code);
    void initSymbol(const Instrument& instrument, bool quoteEx);
    void fillEventExecuteTiming();
    void applyPnlMove(double before, double after);
    // One symbol of the live settlement at the day's bar.
    void settleSymbolLive(const std::string& symbol, StrategyPositionListWrapper& sides, int32_t tradeDate);
    // false: reference data missing, reported.
    bool settleSymbolBT(const std::string& symbol, StrategyPositionListWrapper& sides, const std::string& date);
    // dailyPnL and dailyUrPnL 0, urPnL the positions' sum, overallPnL = PnL + urPnL.
    void settleTotals();
    bool hasTickGranularity();
    void applyMstClockChange(const StrategyStaticConf& conf);
    void applyGranChange(const StrategyStaticConf& conf);
    void publishStrategyUpdate(bool staticChanged, bool orderChanged);

    int64_t _timerInterval = 10000;
    int64_t _highTiming = 1000;
    int64_t _lowTiming = 5000;
    int64_t _updateInterval = 5000;
    int64_t _lastUpdateTime = 0;
    int64_t _lastTime = 0;
    int32_t _executeTiming = ET_IMMEDIATE;
    kiv::EventPtr _timerEvent;
    int32_t _curEventId = kNoEventId;
    kiv::EventPtr _curEvent;
    std::map<int32_t, int32_t> _eventExecuteTiming;
    std::map<std::string, std::shared_ptr<StrategyPositionListWrapper>> _mSymbol2StrategyPostionListPtr;
    // Set last by init, released: a delivery that sees it sees everything init set up (init
    // subscribes first, so deliveries may arrive on a channel's thread while it runs).
    std::atomic<bool> _inited{false};
    bool registered = false;  // init subscribed, uninit not yet run
    std::vector<IStrategyAnalyzerPtr> _analyzers;
    std::map<std::string, OrderMap> _mSymbol2Orders;
    std::map<std::string, OrderWrapperPtr> _mExOrderId2Order;
    std::vector<std::string> _mFocusBatchSymbols;
    std::map<std::string, std::set<std::string>> _mAnalyzer2FocusSymbols;
    std::vector<MarketTimingNotify> _marketTimingNotifies;
    kiv::IEventListenerPtr _listener;
    WallClock wallClock;
    NoticeFilter notices;

    StrategyListener& entries() const { return *static_cast<StrategyListener*>(_listener.get()); }
};

}  // namespace algo
