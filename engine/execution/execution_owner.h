#pragma once
// What the execution manager needs of the strategy it serves, as a narrow port: the strategy's
// identity and clock, its position of a symbol and side, its working orders, its accounts, its
// error state, and the last quote of a symbol on its resource. The engine's wiring adapts
// algo::Strategy to it (installExecutionManager); a test may hand in its own.
//
//   auto owner = bindOwner(strategy);               // the installed binder
//   ExecutionOwner::Position p = owner->position("600000.CS", PS_LONG);   // may throw 326
//
// Threads: called only on the thread that delivers the strategy's events.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/order/order_wrapper.h"
#include "protocol/quote.h"
#include "protocol/user.h"

namespace algo {

class Strategy;

class ExecutionOwner {
  public:
    struct Position {
        double posQty = 0;
        double availableQty = 0;
    };

    virtual ~ExecutionOwner() = default;

    virtual std::string strategyId() const = 0;
    virtual std::string userId() const = 0;
    virtual std::string resName() const = 0;
    virtual int64_t currentTime() const = 0;
    virtual std::vector<std::string> instrumentSymbols() = 0;
    // The strategy's record of the side (PS_LONG, else the short one); throws StrategyException
    // 326 when the strategy keeps no position of the symbol.
    virtual Position position(const std::string& symbol, int32_t positionSide) = 0;
    virtual std::string symbolAccountId(const std::string& symbol) = 0;
    // Throws StrategyException 333 when the strategy keeps no account for the symbol.
    virtual Account symbolAccount(const std::string& symbol) = 0;
    // The working orders the strategy keeps (live objects, shared).
    virtual void collectOrders(std::vector<OrderWrapperPtr>& out) = 0;
    virtual void collectSymbolOrders(const std::string& symbol, int32_t positionSide,
                                     std::vector<OrderWrapperPtr>& out) = 0;
    virtual void orderByExOrderId(const std::string& exOrderId, std::vector<OrderWrapperPtr>& out) = 0;
    virtual void setError(const std::string& message) = 0;
    // The last quote of the symbol on the strategy's resource; false when there is none.
    virtual bool quote(const std::string& symbol, Quote& out) = 0;
};

using ExecutionOwnerBinder = std::function<std::unique_ptr<ExecutionOwner>(Strategy*)>;

}  // namespace algo
