#pragma once
// The engine's order and fill records. Every order travels as a shared pointer to one
// OrderWrapper and every fill as one to an ExecutionWrapper; holders share the object, so a
// change made through one pointer is seen through all.
//
//   algo::OrderWrapperPtr order = algo::makeOrderWrapper(record);
//   KIV_CLOG("logic", info) << "oid=" ... << order->toString() << std::endl;
//   if (algo::isFinalOrderStatus(order->order.ordStatus)) ...
//
// Threads: the records take no lock; whoever changes an order must be its only writer.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/order.h"

namespace algo {

class OrderWrapper {
  public:
    explicit OrderWrapper(const Order& order) : order(order) {}
    virtual ~OrderWrapper() = default;

    // "oid=<id>,symbol=<symbol>,status=<OST_..>,tif=<TIF_..>,qty=<qty>,price=<price>,os=<side>,
    // ps=<PS_..>,pef=<PE_..>" on one line; numbers with six significant digits, in the classic
    // locale; a value without a name leaves its text empty.
    std::string toString() const;

    int32_t tradeChannel = 0;
    std::string tradeAccountName;
    Order order;
    int64_t statusTime = 0;
};

class ExecutionWrapper {
  public:
    explicit ExecutionWrapper(const Execution& execution) : execution(execution) {}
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

// OST_FILLED, OST_DONE_FOR_DAY, OST_CANCELED, OST_REJECTED, OST_CALCULATED, OST_EXPIRED.
bool isFinalOrderStatus(int32_t status);
// The channel's name ("TC_SIM", "TC_CTP", "TC_UFX", "TC_HKFT"; "" for another value), "-", the
// trade account.
std::string makeTradeAccountKey(int32_t channel, const std::string& tradeAccount);

}  // namespace algo
