#pragma once
// The engine's execution manager: turns a strategy's instructions (target position, exit,
// percentage of the account, quantity, value, naked order, cancel, force settlement) into
// cancels and at most one new order per symbol and position side, and paces each (symbol, side)
// through a small step machine: cancels first, then amendments, then the new order, each step
// waiting for the router's answers (onOrder) before the next goes out.
//
//   auto* manager = new algo::ExecutionManager(&router, binder);   // installExecutionManager's maker
//   manager->init(strategy, 0, 0);
//   manager->executePositionInstructions({target});                // cancels, then the new order
//   manager->onOrder(execType, order, nullptr);                     // each order update
//
// An instruction for a side that is still busy (or, outside a local back-test, given out of
// trading hours) is held back, one per side, and runs once the side frees. A side whose order
// actions stay unanswered beyond its time-out puts the manager into its error state, which
// stops every further step until reset; in a local back-test the time-out only warns.
//
// Threads: no lock. Every call for one strategy comes from the thread that delivers the
// strategy's events; a send may deliver onOrder re-entrantly, so the step actions work on
// copies of their selections.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/execution/execution_manager.h"
#include "engine/execution/execution_owner.h"
#include "protocol/refdata.h"

namespace algo {

class Clock;

enum ExecutionMode : int32_t {
    EM_START = 0,
    EM_CANCELING = 1,
    EM_CANCELED = 2,
    EM_AMENDING = 3,
    EM_AMENDED = 4,
    EM_ENTERING = 5,
    EM_END = 6,
};
// "EM_START" ... "EM_END"; empty for another value.
std::string executionModeToString(int32_t mode);

// Time-outs of a side's order actions.
inline constexpr int64_t kDefaultPendingTimeoutMs = 20000;
inline constexpr int32_t kDefaultFailureLimit = 10;

class ExecutionManager : public IExecutionManager {
  public:
    struct PendingTimer {
        int64_t timeoutMs = 0;
        int64_t startTime = 0;
    };
    struct AmendRequest {
        OrderWrapperPtr order;
        double newQty = 0;
        double newPrice = 0;
        std::string toString() const;
    };
    template <class V>
    using BySymbolSide = std::map<std::string, std::map<int32_t, V>>;
    using OrderMap = std::map<std::string, OrderWrapperPtr>;
    using SelectedOrders = std::vector<OrderWrapperPtr>;

    ExecutionManager(DownStreamManager* downStreamManager, ExecutionOwnerBinder binder);
    ~ExecutionManager() override;

    // ---- the strategy's interface ----
    void init(Strategy* strategy, int32_t failureLimit, int32_t pendingTimeoutMs) override;
    void initSymbols(const std::vector<std::string>& symbols) override;
    // Forgets the symbols' timers, modes and pending orders; their held-back instructions (until
    // the next reset) and position snapshots stay.
    void removeSymbols(const std::vector<std::string>& symbols) override;
    void notifyCachedSymbol(const std::string& symbol) override;
    void checkOrder() override;
    bool isInError() override { return inError; }
    std::string getErrorMessage() override { return errorMessage; }
    void reset() override;
    void resetForDayEnd(int32_t tradeDate) override;
    void onOrder(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) override;
    // 0 when the batch ran or was held back; 364 for two instructions on one symbol and side.
    int32_t executePositionInstructions(const std::vector<PositionInstruction>& instructions) override;
    void executePositionPercentInstruction(const PositionPercentInstruction& instruction) override;
    void excuteOrderQtyInstruction(const OrderQtyInstruction& instruction) override;
    void excuteValueInstruction(const OrderValueInstruction& instruction) override;
    void excuteNakedOrder(const OrderQtyInstruction& instruction) override;
    void executeOrderCancelInstruction(const OrderCancelInstruction& instruction) override;
    double getQtybyValue(const std::string& symbol, double value, double price) override;
    int32_t forceSettleSymbolPosition(const std::string& symbol, int32_t positionSide, double price,
                                      const std::string& remark) override;

    // ---- binding and error state ----
    // Binds an owner directly (tests, or a strategy without the engine's binder).
    void bindOwner(std::unique_ptr<ExecutionOwner> owner);
    void setStrategy(Strategy* strategy);
    void setError(int32_t code, const std::string& message);
    int32_t getErrorCode() const { return errorCode; }

    // ---- steps ----
    void changeMode(const std::string& symbol, int32_t side, int32_t mode);
    int32_t getMode(const std::string& symbol, int32_t side);
    void execute(const std::string& symbol, int32_t side);
    void executeOrderCancelAction(const std::string& symbol, int32_t side);
    void executeOrderAmendAction(const std::string& symbol, int32_t side);
    void executeOrderNewAction(const std::string& symbol, int32_t side);
    bool hasPendingOrder(const std::string& symbol, int32_t side) const;
    std::string getStrategyId() const;
    int64_t getCurrentTime() const;
    std::string pendingOrdersToString(const std::string& symbol) const;
    void logPosition(const std::string& symbol, int32_t side);

    // ---- order updates, time-outs, held-back instructions ----
    bool checkPosition(const std::string& symbol, int32_t side);
    bool executeCachePositionInstruction(const std::string& symbol, int32_t side);
    bool isInPendingNew(const OrderWrapper& order) const;
    bool isInPendingAmend(const OrderWrapper& order) const;
    bool isInPendingCancel(const OrderWrapper& order) const;
    bool hasPendingNewOfSide(const OrderWrapper& order) const;
    bool hasPendingAmendOfSide(const OrderWrapper& order) const;
    bool hasPendingCancelOfSide(const OrderWrapper& order) const;
    std::vector<std::pair<std::string, int32_t>> getPendingSymbolSides() const;
    PendingTimer& getPendingTimer(const std::string& symbol, int32_t side);

    // ---- position instructions ----
    bool checkInstructions(const std::vector<PositionInstruction>& instructions);
    int32_t executePositionInstruction(const PositionInstruction& instruction);
    int32_t calcOrderInfo(const PositionInstruction& instruction, int32_t& orderSide, int32_t& positionEffect,
                          double& qty);
    int32_t createNewOrder(const PositionInstruction& instruction, int32_t tif, OrderWrapperPtr& out);
    int32_t getPriceListValue(const RefData& refData, int32_t level, double& price);
    int64_t buildSymbolCancelOrders(const std::string& symbol, int32_t side);
    int64_t buildCancelOrders(const std::vector<OrderWrapperPtr>& orders);
    void cancelOrderBySymbol(const std::string& symbol, int32_t side, const std::string& message);
    void restartPendingTimer(const std::string& symbol, int32_t side);

    // ---- direct instructions ----
    int32_t forceSettlePosition(const ForceSettlePosition& settle);
    void cancelOrderByExOrderID(const std::string& externalOrderId, const std::string& message);
    void cancelAllOrders(const std::string& message);

    // ---- read-only views (tests, the shared end check) ----
    const std::map<std::string, OrderMap>& pendingNew() const { return pendingNewOrders; }
    const std::map<std::string, OrderMap>& pendingCancel() const { return pendingCancelOrders; }
    const std::map<std::string, std::map<std::string, AmendRequest>>& pendingAmend() const {
        return pendingAmendOrders;
    }
    const BySymbolSide<PositionInstruction>& cached() const { return cachedInstructions; }
    const BySymbolSide<PendingTimer>& timers() const { return pendingTimers; }
    const BySymbolSide<double>& positionSnapshots() const { return logPositions; }
    int32_t getFailureCount() const { return failureCount; }
    int32_t getFailureLimit() const { return failureLimit; }
    ExecutionOwner* owner() const { return boundOwner.get(); }

  private:
    // Cancel lists: which (symbol, side) pairs the orders belong to, in first-seen order.
    std::vector<std::pair<std::string, int32_t>> sidesOf(const std::vector<OrderWrapperPtr>& orders) const;
    void queueCancel(const OrderWrapperPtr& order);
    void sendCancels(const std::string& symbol, int32_t side, const SelectedOrders& selected);
    void sendNewOrders(const std::string& symbol, int32_t side, const SelectedOrders& selected);
    void abandon(const std::string& symbol, int32_t side);
    void dropUnsentNewOrders(const std::string& symbol, int32_t side);
    void queueNewOrder(const OrderWrapperPtr& order);
    bool isUnsent(const OrderWrapperPtr& order) const;
    void forgetUnsent(const OrderWrapperPtr& order);
    void progress(int32_t execType, const OrderWrapper& order);
    void cacheInstruction(const PositionInstruction& instruction);
    void eraseSymbol(const std::string& symbol);
    // Both sides of every timed symbol restart now.
    void resetPendingTimes();
    bool isTradingNow(const PositionInstruction& instruction, bool& refDataFound);
    // The symbol's side modes, made empty when the symbol has none.
    std::map<int32_t, int32_t>& modesOf(const std::string& symbol);
    ExecutionOwner& bound() const;
    // What of `value` a target may spend on the trade itself, so that the commission the
    // router's commission manager charges for it fits in the rest.
    double valueLessCommission(double value) const;

    DownStreamManager* downStreamManager;
    mutable Clock* routerClock = nullptr;  // the router's resource clock, found at the first read
    ExecutionOwnerBinder binder;
    std::unique_ptr<ExecutionOwner> boundOwner;
    BySymbolSide<PendingTimer> pendingTimers;
    BySymbolSide<double> logPositions;
    BySymbolSide<int32_t> executionModes;
    int32_t failureLimit = kDefaultFailureLimit;
    int32_t pendingTimeoutMs = 0;
    int32_t failureCount = 0;
    bool inError = false;
    int32_t errorCode = 0;
    std::string errorMessage;
    std::map<std::string, OrderMap> pendingNewOrders;
    std::map<std::string, std::map<std::string, AmendRequest>> pendingAmendOrders;
    std::map<std::string, OrderMap> pendingCancelOrders;
    Strategy* strategy = nullptr;
    BySymbolSide<PositionInstruction> cachedInstructions;
    // New orders of a run queued but not yet handed to the router; an abandoned run drops them.
    // The wrappers themselves: a run has one or two, and a held wrapper's address cannot be
    // taken by another order.
    std::vector<OrderWrapperPtr> unsentNewOrders;
};

// The text of an instruction list in log lines: each JSON text followed by one blank.
std::string instructionsToText(const std::vector<PositionInstruction>& instructions);
// The ten fields of the instruction separated by "|".
std::string instructionPipeText(const PositionInstruction& instruction);
// The engine strategy as an owner port; a null strategy throws StrategyException 317.
std::unique_ptr<ExecutionOwner> bindStrategyOwner(Strategy* strategy);

}  // namespace algo
