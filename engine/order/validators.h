#pragma once
// The order rules behind algo::IOrderValidator, each created by its class name (see
// order_validator.h for the chains). Several apply only to the stock market "CS": no short
// positions, no sell-to-open or buy-to-close, odd lots only when selling the whole holding or
// exactly its odd remainder, suspension days, and no orders from the last trade date on.
//
//   algo::LotSizeValidator lots;
//   int32_t code = lots.checkChinaStockSellQty(order, 150, refData);   // 0 for 150, 50 or 100
//
// State: only the throttle keeps any (order times per user and symbol, under its own mutex);
// the limits are class-wide and set by OrderValidator::init.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "engine/order/order_validator.h"

namespace algo {

class BasicOrderValidator : public IOrderValidator {
  public:
    BasicOrderValidator() : IOrderValidator("BasicOrderValidator") {}
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
};

class InstrumentValidator : public IOrderValidator {
  public:
    InstrumentValidator() : IOrderValidator("InstrumentValidator") {}
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
};

class TradeSuspensionValidator : public IOrderValidator {
  public:
    TradeSuspensionValidator() : IOrderValidator("TradeSuspensionValidator") {}
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
};

class CeilFloorValidator : public IOrderValidator {
  public:
    CeilFloorValidator() : IOrderValidator("CeilFloorValidator") {}
    int32_t validate(const OrderWrapperPtr&, const RefData&, const std::string&) override { return 0; }
};

class MaxQuantityValidator : public IOrderValidator {
  public:
    MaxQuantityValidator() : IOrderValidator("MaxQuantityValidator") {}
    int32_t validate(const OrderWrapperPtr&, const RefData&, const std::string&) override { return 0; }
};

class LotSizeValidator : public IOrderValidator {
  public:
    LotSizeValidator() : IOrderValidator("LotSizeValidator") {}
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
    int32_t checkLotSize(const OrderWrapperPtr& order, const RefData& refData);
    int32_t checkChinaStockSellQty(const OrderWrapperPtr& order, double availableQty, const RefData& refData);
};

class AccountCreditValidator : public IOrderValidator {
  public:
    AccountCreditValidator() : IOrderValidator("AccountCreditValidator") {}
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
};

class MarketSessionValidator : public IOrderValidator {
  public:
    MarketSessionValidator() : IOrderValidator("MarketSessionValidator") {}
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
};

class OrderCountValidator : public IOrderValidator {
  public:
    OrderCountValidator() : IOrderValidator("OrderCountValidator") {}
    // Unfinished orders of a user above this are refused.
    static inline uint64_t maxOrderCount = 0;
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
};

class OrderThrottleValidator : public IOrderValidator {
  public:
    using Times = std::map<std::string, std::deque<int64_t>>;
    OrderThrottleValidator() : IOrderValidator("OrderThrottleValidator") {}
    // Orders admitted per user and symbol within a second and within a minute; 0: no limit.
    static inline uint64_t newOrdersPerSecond = 0;
    static inline uint64_t newOrdersPerMinute = 0;
    static inline uint64_t cancelOrdersPerSecond = 0;
    static inline uint64_t cancelOrdersPerMinute = 0;

    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
    // 271 when either window already holds its limit of orders, else records the order; 0.
    int32_t updateOrders(const OrderWrapperPtr& order, uint64_t perSecond, uint64_t perMinute, Times& times,
                         int64_t seconds, int64_t minutes);
    // Records the order's creation time in the map of its status.
    void statOrders(const OrderWrapperPtr& order);

  private:
    std::mutex _mutex;
    Times newOrderTimes;     // _mutex
    Times cancelOrderTimes;  // _mutex
};

class PositionValidator : public IOrderValidator {
  public:
    PositionValidator() : IOrderValidator("PositionValidator") {}
    int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) override;
    int32_t checkShortSellable(const OrderWrapperPtr& order, const RefData& refData, const OverallPosition& position);
    // The side's available quantity less the open remainder of the other unfinished close orders
    // of the same account, symbol, trade account and side.
    int32_t availableQtyCheck(const OrderWrapperPtr& order, const OverallPosition& position);
};

}  // namespace algo
