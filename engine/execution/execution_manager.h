#pragma once
// The seam between a strategy and the engine's order flow: one execution manager per strategy
// turns the strategy's instructions into orders and keeps the pending-order bookkeeping that
// paces them per symbol and side.
//
//   algo::IExecutionManager* manager = makeManager(downStream);   // the strategy factory
//   manager->init(strategy, 0, 0);
//   manager->executePositionInstructions(instructions);           // from an analyzer run
//   manager->onOrder(execType, order, execution);                 // every order update
//
// Ownership and threads: the strategy owns its manager and deletes it with itself. Every call
// comes from the strategy's own event handling, one event at a time, so an implementation needs
// no lock for what only its strategy drives. Every operation is virtual so that a test can put
// a recording double in its place.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/order/order_wrapper.h"
#include "protocol/instruction.h"

namespace algo {

class Strategy;
class DownStreamManager;

class IExecutionManager {
  public:
    virtual ~IExecutionManager() = default;

    // ---- set-up ----
    // Binds the manager to its strategy; a and b replace the manager's own settings when not 0.
    virtual void init(Strategy* strategy, int32_t a, int32_t b) = 0;
    virtual void initSymbols(const std::vector<std::string>& symbols) = 0;
    virtual void removeSymbols(const std::vector<std::string>& symbols) = 0;

    // ---- state ----
    virtual void notifyCachedSymbol(const std::string& symbol) = 0;
    virtual void checkOrder() = 0;
    virtual bool isInError() = 0;
    virtual std::string getErrorMessage() = 0;
    virtual void reset() = 0;
    // The day end of tradeDate (YYYYMMDD): reset, but a new order of a later trade date (placed on
    // the close, to trade at its own day's open) stays pending.
    virtual void resetForDayEnd(int32_t tradeDate) {
        (void)tradeDate;
        reset();
    }
    // execution is empty when the update carries none.
    virtual void onOrder(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) = 0;

    // ---- instructions ----
    virtual int32_t executePositionInstructions(const std::vector<PositionInstruction>& instructions) = 0;
    virtual void executePositionPercentInstruction(const PositionPercentInstruction& instruction) = 0;
    virtual void excuteOrderQtyInstruction(const OrderQtyInstruction& instruction) = 0;
    virtual void excuteValueInstruction(const OrderValueInstruction& instruction) = 0;
    virtual void excuteNakedOrder(const OrderQtyInstruction& instruction) = 0;
    virtual void executeOrderCancelInstruction(const OrderCancelInstruction& instruction) = 0;
    virtual double getQtybyValue(const std::string& symbol, double value, double price) = 0;
    virtual int32_t forceSettleSymbolPosition(const std::string& symbol, int32_t positionSide, double price,
                                              const std::string& remark) = 0;
};

// Where the strategy factory gets each strategy's execution manager: a maker installed at
// start-up (the engine's own by installExecutionManager, a recording double in tests). Any
// thread; the maker is copied out under a mutex and runs without it.
using ExecutionManagerMaker = std::function<IExecutionManager*(DownStreamManager*)>;
void setExecutionManagerMaker(ExecutionManagerMaker maker);
bool hasExecutionManagerMaker();
// A new manager the caller owns; nullptr when no maker is installed.
IExecutionManager* makeExecutionManager(DownStreamManager* downStream);
// Installs the engine's own manager (algo::ExecutionManager over the strategy object) as the
// maker; idempotent, any thread. Engine start-up calls it with the other registrations.
void installExecutionManager();

}  // namespace algo
