#pragma once
// The engine's order and fill records. Every order travels as a shared pointer to one
// OrderWrapper and every fill as one to an ExecutionWrapper; holders share the object, so a
// change made through one pointer is seen through all.
//
//   algo::OrderWrapperPtr order = algo::makeOrderWrapper("600000.CS", algo::OS_BUY, algo::PS_LONG,
//       algo::PE_OPEN, algo::OT_LIMIT, 100, 10.5, "u1", "u1-CS", "S1", nowMs, 20210104, "");
//   order->addFill(100, 10.5, nowMs);                        // false: the fill was added
//   auto fill = std::make_shared<algo::ExecutionWrapper>(order, 100, 10.5, nowMs);
//   if (algo::isFinalOrderStatus(order->order.ordStatus)) ...
//
// Threads: the records take no lock. Once an order has been handed to the order router, only
// the router and its adaptor change it, under the router's mutex (DownStreamManager::mutex());
// a reader that needs a consistent copy takes that mutex too.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/order.h"

namespace algo {

class OrderWrapper {
  public:
    // A default order; trade channel 0, no trade-account name, status time 0.
    OrderWrapper() = default;
    // A copy of the order; trade channel 0, no trade-account name, status time 0.
    explicit OrderWrapper(const Order& order) : order(order) {}
    virtual ~OrderWrapper() = default;

    // tradeChannel and tradeAccountName, and the order's tradeAccount = the pair's key
    // (makeTradeAccountKey).
    void setTradeAccount(int32_t channel, const std::string& account);

    // "oid=<id>,symbol=<symbol>,status=<OST_..>,tif=<TIF_..>,qty=<qty>,price=<price>,os=<side>,
    // ps=<PS_..>,pef=<PE_..>" on one line; numbers with six significant digits, in the classic
    // locale; a value without a name leaves its text empty.
    std::string toString() const;

    // Adds a fill to cumQty and avgPx and stamps modified. True when nothing was added (a
    // quantity of at most 0 within 1e-6); the status is the adaptor's to set.
    bool addFill(double qty, double price, int64_t time);

    int32_t tradeChannel = 0;
    std::string tradeAccountName;
    Order order;
    int64_t statusTime = 0;
};

class ExecutionWrapper {
  public:
    explicit ExecutionWrapper(const Execution& execution) : execution(execution) {}
    // A new fill of the order: a fresh execution id ("...E"), created = time, the fill's
    // quantity and price, and the order's symbol, sides, effect, user, account, strategy, trade
    // date, server, trade account and sub-strategy; orderId = the order's id. Commission 0.
    ExecutionWrapper(const std::shared_ptr<OrderWrapper>& order, double qty, double price, int64_t time);
    virtual ~ExecutionWrapper() = default;

    // The execution's JSON text.
    std::string toString() const { return execution.writeToJsonString(); }

    Execution execution;
};

using OrderWrapperPtr = std::shared_ptr<OrderWrapper>;
using ExecutionWrapperPtr = std::shared_ptr<ExecutionWrapper>;

inline OrderWrapperPtr makeOrderWrapper(const Order& order) { return std::make_shared<OrderWrapper>(order); }
inline ExecutionWrapperPtr makeExecutionWrapper(const Execution& execution) {
    return std::make_shared<ExecutionWrapper>(execution);
}

// A new order: a fresh order id ("...O"), status OST_PENDING_NEW, created = modified =
// statusTime = time, the given fields; everything else (marketName, tif, route ...) at its
// default for the caller to fill.
OrderWrapperPtr makeOrderWrapper(const std::string& symbol, int32_t side, int32_t positionSide,
                                 int32_t positionEffect, int32_t orderType, double qty, double price,
                                 const std::string& userId, const std::string& accountId,
                                 const std::string& strategyId, int64_t time, int32_t tradeDate,
                                 const std::string& externalOrderId);

// OST_FILLED, OST_DONE_FOR_DAY, OST_CANCELED, OST_REJECTED, OST_CALCULATED, OST_EXPIRED.
bool isFinalOrderStatus(int32_t status);
// OST_NEW, OST_PARTIALLY_FILLED, OST_REPLACED, OST_STOPPED, OST_SUSPENDED,
// OST_ACCEPTED_FOR_BIDDING. The pending statuses (and OST_NONE) are neither final nor working.
bool isWorkingOrderStatus(int32_t status);
inline bool isPartiallyFilledOrderStatus(int32_t status) { return status == OST_PARTIALLY_FILLED; }
// The position side an order moves: opening buys and closing sells the long side, opening
// sells and closing buys the short side; PS_NONE for any other side or effect.
int32_t toPositionSide(int32_t side, int32_t positionEffect);

// The channel's name ("TC_SIM", "TC_CTP", "TC_UFX", "TC_HKFT"; "" for another value), "-", the
// trade account.
std::string makeTradeAccountKey(int32_t channel, const std::string& tradeAccount);

}  // namespace algo
