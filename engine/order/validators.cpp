/*
 * Decides whether an order may go on, one rule per class: validate returns 0 to let it pass or an
 * error code to refuse it. The rules read the order and the instrument's reference data, and some
 * also ask services() for positions and stored orders, or singletons for suspensions, clocks and
 * sessions. They leave the order itself unchanged. Passing is not free of effects in the throttle,
 * which records each order it admits, so validating the same pending order twice uses up two
 * places.
 */
#include "engine/order/validators.h"

#include <cmath>
#include <vector>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/credit_checker.h"
#include "engine/order/order_keeper.h"
#include "engine/res/res_manager.h"
#include "engine/res/clock.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/log/rz_log.h"
#include "include/tavrin/price_util.h"

namespace algo {

namespace {

using Tavrin::PriceUtil;

constexpr const char* kStockMarket = "CS";

bool isStockMarket(const RefData& refData) { return refData.marketName == kStockMarket; }

void traceEntry(const std::string& resName, const std::string& name) {
    // The level is tested first so that the text is not built when debug output is off.
    if (logicWrites(kiv::kLogDebug)) {
        KIV_CLOG("logic", debug) << resName << "|validator name = " << name << "\n" << std::endl;
    }
}

// A refusal written on both loggers as resName + "|" + the code's message.
int32_t refuse(const std::string& resName, int32_t code) {
    // Handing the code back lets a rule log and refuse in a single return statement.
    ALGO_LOG_FAILURE(resName << "|" << Tavrin::eno_message(code));
    return code;
}

// A refusal written on the "error" logger only.
int32_t refuseQuietly(int32_t code) {
    KIV_CLOG("error", any) << Tavrin::eno_message(code) << std::endl;
    return code;
}

// Whether qty is a whole number of lots; a lot size of zero takes any quantity.
bool wholeLots(double qty, double lotSize) {
    // Also keeps the division below from dividing by zero.
    if (PriceUtil::is_zero(lotSize)) return true;
    double whole = 0;
    const double fraction = std::modf(qty / lotSize, &whole);
    // Division can land just under a whole number: 0.3 / 0.1 yields 2.9999999999999996, whose
    // fraction is almost 1. Accepting fractions near 1 as well as near 0 keeps such a quantity
    // valid.
    return PriceUtil::is_zero(fraction) || PriceUtil::is_zero(1.0 - std::fabs(fraction));
}

}  // namespace

int32_t BasicOrderValidator::validate(const OrderWrapperPtr& wrapper, const RefData& refData,
                                      const std::string& resName) {
    traceEntry(resName, getName());
    const BaseOrder& order = wrapper->order.baseOrder;
    // Infinity is greater than 0, so the finite test is needed beside the comparison.
    if (!PriceUtil::greater_than(order.qty, 0) || !std::isfinite(order.qty)) {
        KIV_CLOG("logic", error) << resName << "|" << Tavrin::eno_message(Tavrin::ENO_ORDER_QTY_BASIC_CHECK) << std::endl;
        return refuseQuietly(Tavrin::ENO_ORDER_QTY_BASIC_CHECK);
    }
    // A price that is not a number never reaches matching, whatever the order type.
    const bool limitWithoutPrice = wrapper->order.orderType == OT_LIMIT && !PriceUtil::greater_than(order.price, 0);
    // Only a limit order needs a price above 0; other order types may carry 0 or a negative price
    // as long as it is finite.
    if (limitWithoutPrice || !std::isfinite(order.price)) {
        KIV_CLOG("logic", error) << resName << "|" << Tavrin::eno_message(Tavrin::ENO_ORDER_PRICE_BASIC_CHECK)
                                 << std::endl;
        return refuseQuietly(Tavrin::ENO_ORDER_PRICE_BASIC_CHECK);
    }
    // For stocks this leaves buying to open and selling to close on the long side. The
    // instrument's market name decides, not the symbol's suffix.
    if (isStockMarket(refData) &&
        (order.positionSide == PS_SHORT || (order.side == OS_SELL && order.positionEffect == PE_OPEN) ||
         (order.side == OS_BUY && order.positionEffect == PE_CLOSE))) {
        return refuse(resName, Tavrin::ENO_ORDER_ILLEGAL_ORDER_TYPE);
    }
    return 0;
}

int32_t InstrumentValidator::validate(const OrderWrapperPtr& wrapper, const RefData& refData,
                                      const std::string& resName) {
    traceEntry(resName, getName());
    const int32_t tradeDate = wrapper->order.baseOrder.tradeDate;
    // A list date of 0 sets no lower bound. An order dated on the list date itself passes.
    if (refData.listDate != 0 && tradeDate < refData.listDate) return refuse(resName, Tavrin::ENO_ORDER_INSTRUMENT_NOT_LIST);
    if (refData.lastTradeDate == 0) return 0;
    // The last trade date is exclusive for stocks and inclusive elsewhere. With a last trade date
    // of 20210104, an order of that same day is refused for a stock and accepted for another
    // instrument.
    const bool delisted =
        isStockMarket(refData) ? tradeDate >= refData.lastTradeDate : tradeDate > refData.lastTradeDate;
    return delisted ? refuse(resName, Tavrin::ENO_ORDER_INSTRUMENT_DELIST) : 0;
}

int32_t TradeSuspensionValidator::validate(const OrderWrapperPtr& wrapper, const RefData& refData,
                                           const std::string& resName) {
    traceEntry(resName, getName());
    if (!isStockMarket(refData)) {
        KIV_CLOG("logic", debug) << "markat no stop" << refData.marketName << std::endl;
        return 0;
    }
    const BaseOrder& order = wrapper->order.baseOrder;
    // Looks up the order's own trade date, not the current clock.
    if (ExFactorUtil::getInstance()->isSuspend(order.symbol, order.tradeDate)) {
        return refuse(resName, Tavrin::ENO_ORDER_SYMBOL_IS_SUSPENSION);
    }
    KIV_CLOG("logic", debug) << "symbol is not stop" << std::endl;
    return 0;
}

int32_t LotSizeValidator::validate(const OrderWrapperPtr& wrapper, const RefData& refData, const std::string& resName) {
    traceEntry(resName, getName());
    const BaseOrder& order = wrapper->order.baseOrder;
    // The odd-lot exceptions are for stock sells alone; buys and other markets must meet the plain
    // lot rule.
    if (!isStockMarket(refData) || order.side != OS_SELL) return checkLotSize(wrapper, refData);
    const OverallPosition position = services().positionOf(order.accountId, order.symbol, order.tradeAccount);
    // An empty id means that no position was found, so nothing is available and only the plain lot
    // rule can admit the sell. Whether the holding covers the quantity is PositionValidator's
    // question, not this one's.
    return checkChinaStockSellQty(wrapper, position.id.empty() ? 0.0 : position.longAvailableQty, refData);
}

// Tries the exceptions before the lot rule. With 150 available and a lot of 100, 150 matches the
// holding, 50 matches fmod(150, 100), and 100 passes as a whole lot; 120 matches none of them,
// since 1.2 lots leaves a fraction of 0.2. A quantity admitted by an exception skips the minimum
// order volume in checkLotSize.
int32_t LotSizeValidator::checkChinaStockSellQty(const OrderWrapperPtr& wrapper, double availableQty,
                                                 const RefData& refData) {
    const double qty = wrapper->order.baseOrder.qty;
    KIV_CLOG("logic", debug) << "order qty:" << qty << "|avail qty:" << availableQty << std::endl;
    if (PriceUtil::equal(qty, availableQty)) return 0;
    // fmod by zero gives NaN, so a zero lot size goes straight to checkLotSize, which takes it as
    // no lot restriction.
    if (PriceUtil::is_zero(refData.lotSize)) return checkLotSize(wrapper, refData);
    const double oddLot = std::fmod(availableQty, refData.lotSize);
    // A holding of whole lots has no odd remainder, and without the first test a quantity near 0
    // would match it.
    if (!PriceUtil::is_zero(oddLot) && PriceUtil::equal(qty, oddLot)) return 0;
    return checkLotSize(wrapper, refData);
}

int32_t LotSizeValidator::checkLotSize(const OrderWrapperPtr& wrapper, const RefData& refData) {
    const double qty = wrapper->order.baseOrder.qty;
    // The minimum volume counts only from run mode 2 upward and is compared without tolerance. It
    // comes before the lot test, so an order failing both reports the minimum.
    if (runMode() >= 2 && qty < refData.minOrderVolume) return Tavrin::ENO_ORDER_BELOW_MIN_ORDER_QTY;
    if (wholeLots(qty, refData.lotSize)) return 0;
    ALGO_LOG_FAILURE(Tavrin::eno_message(Tavrin::ENO_ORDER_LOT_SIZE_CHECK)
                     << "|" << refData.symbol << "|lotsize=" << refData.lotSize << "|req size=" << qty);
    return Tavrin::ENO_ORDER_LOT_SIZE_CHECK;
}

int32_t AccountCreditValidator::validate(const OrderWrapperPtr& wrapper, const RefData&, const std::string& resName) {
    traceEntry(resName, getName());
    // Only an explicit close skips the credit check; an order with any other effect, including
    // none, is checked.
    if (wrapper->order.baseOrder.positionEffect == PE_CLOSE) return 0;
    return CreditChecker::checkAccountCredit(wrapper->order.baseOrder.accountId, wrapper);
}

int32_t MarketSessionValidator::validate(const OrderWrapperPtr&, const RefData& refData, const std::string& resName) {
    traceEntry(resName, getName());
    // The time comes from the clock belonging to resName, not from the order's creation time.
    const int64_t now = ResManager::getInstance()->getClock(resName)->now();
    const MarketSessionInfo session = MarketSessionManager::getInstance()->getMarketSession(now, refData);
    if (!session.isTradingDay || !session.isTradingTime) return refuseQuietly(Tavrin::ENO_ORDER_MARKET_SESSION_CHECK);
    return 0;
}

int32_t OrderCountValidator::validate(const OrderWrapperPtr& wrapper, const RefData&, const std::string& resName) {
    traceEntry(resName, getName());
    const OrderKeeper* orders = services().orderStore();
    // Without an order store or a way to list the user's accounts there is nothing to count, and
    // the order passes.
    if (orders == nullptr || !services().accountIdsOfUser) return 0;
    uint64_t working = 0;
    // The limit belongs to the user, so the counts of all the user's accounts are added up.
    for (const std::string& accountId : services().accountIdsOfUser(wrapper->order.baseOrder.userId)) {
        working += orders->getAccountOrderCount(accountId);
    }
    // The count may equal the limit: with a limit of 2, a count of 2 passes and 3 is refused. Zero
    // does not switch this rule off, unlike the throttle's limits; a single counted order then
    // refuses.
    return working > maxOrderCount ? refuseQuietly(Tavrin::ENO_ORDER_ORDER_COUNT_CHECK) : 0;
}

int32_t OrderThrottleValidator::validate(const OrderWrapperPtr& wrapper, const RefData&, const std::string& resName) {
    traceEntry(resName, getName());
    // Held across both the check and the recording, so two threads cannot take the same last free
    // place. updateOrders and statOrders take no lock themselves and rely on this one.
    std::lock_guard<std::mutex> guard(_mutex);
    switch (wrapper->order.ordStatus) {
        case OST_PENDING_NEW:
            return updateOrders(wrapper, newOrdersPerSecond, newOrdersPerMinute, newOrderTimes, 1, 1);
        case OST_PENDING_CANCEL:
            return updateOrders(wrapper, cancelOrdersPerSecond, cancelOrdersPerMinute, cancelOrderTimes, 1, 1);
        default:
            return 0;
    }
}

// The times passed in must be the map that statOrders chooses for the order's status, because the
// recording goes through statOrders and the trimming through times.
int32_t OrderThrottleValidator::updateOrders(const OrderWrapperPtr& wrapper, uint64_t perSecond, uint64_t perMinute,
                                             Times& times, int64_t seconds, int64_t minutes) {
    const BaseOrder& order = wrapper->order.baseOrder;
    // Creates an empty history on first use. The key must be formed as in statOrders, whose push
    // then shows up through this reference.
    std::deque<int64_t>& history = times[order.userId + order.symbol];
    // A window is full when its limit-th newest order is no older than the window.
    auto full = [&](uint64_t limit, int64_t windowMs) {
        // With a limit of 3, a one-second window and history 1000, 1200, 1900, the third newest is
        // 1000: an order created at 2000 is refused (1000 <= 1000) and one at 2001 passes. The
        // size test must come before the index, which would otherwise wrap below zero.
        return limit != 0 && history.size() >= limit && order.created - history[history.size() - limit] <= windowMs;
    };
    // A refused order is not recorded, so repeated attempts do not prolong the block.
    if (full(perSecond, seconds * 1000) || full(perMinute, minutes * 60000)) {
        return refuseQuietly(Tavrin::ENO_ORDER_ORDER_THROTTLE_CHECK);
    }
    statOrders(wrapper);
    // The checks look back no further than the larger limit, so older entries can go: limits of 5
    // and 100 keep 100 times. With both limits 0 nothing is kept.
    const uint64_t kept = std::max<uint64_t>(perSecond, perMinute);
    while (history.size() > kept) history.pop_front();
    return 0;
}

void OrderThrottleValidator::statOrders(const OrderWrapperPtr& wrapper) {
    const BaseOrder& order = wrapper->order.baseOrder;
    switch (wrapper->order.ordStatus) {
        case OST_PENDING_NEW:
            newOrderTimes[order.userId + order.symbol].push_back(order.created);
            return;
        case OST_PENDING_CANCEL:
            cancelOrderTimes[order.userId + order.symbol].push_back(order.created);
            return;
        default:
            KIV_CLOG("logic", error) << "Wrong order status used in OrderThrottleValidator ." << std::endl;
    }
}

int32_t PositionValidator::validate(const OrderWrapperPtr& wrapper, const RefData& refData, const std::string& resName) {
    traceEntry(resName, getName());
    const BaseOrder& order = wrapper->order.baseOrder;
    const OverallPosition position = services().positionOf(order.accountId, order.symbol, order.tradeAccount);
    // Short selling is judged first because it can refuse an opening order, which needs no
    // available quantity and would otherwise pass.
    const int32_t code = checkShortSellable(wrapper, refData, position);
    if (code != 0) return code;
    return order.positionEffect == PE_OPEN ? 0 : availableQtyCheck(wrapper, position);
}

int32_t PositionValidator::checkShortSellable(const OrderWrapperPtr& wrapper, const RefData& refData,
                                              const OverallPosition& position) {
    // An existing position of either side, or an instrument marked shortSellable, ends the check.
    if (!position.id.empty() || refData.shortSellable) return 0;
    const BaseOrder& order = wrapper->order.baseOrder;
    // A stock is refused on the short side whatever the effect; in other markets only selling to
    // open a short is.
    const bool stockShort = isStockMarket(refData) && order.positionSide == PS_SHORT;
    const bool sellToOpen = order.positionEffect == PE_OPEN && order.side == OS_SELL && order.positionSide == PS_SHORT;
    if (!stockShort && !sellToOpen) return 0;
    ALGO_LOG_FAILURE("symbol can't order side short! " << refData.symbol << "|" << wrapper->toString());
    return Tavrin::ENO_ORDER_POSITION_CHECK;
}

int32_t PositionValidator::availableQtyCheck(const OrderWrapperPtr& wrapper, const OverallPosition& position) {
    const BaseOrder& order = wrapper->order.baseOrder;
    // Tested first because turning the order and the position into JSON is wasted work when debug
    // output is off.
    if (logicWrites(kiv::kLogDebug)) {
        KIV_CLOG("logic", debug) << "availableQtyCheck, order = " << wrapper->order.writeToJsonString()
                                 << "|position = " << position.writeToJsonString() << std::endl;
    }
    // Any position side other than PS_LONG is measured against the short quantity.
    double available = order.positionSide == PS_LONG ? position.longAvailableQty : position.shortAvailableQty;
    // Close orders still working hold their remainder: two closes each within the holding must
    // not close more than it together.
    if (const OrderKeeper* orders = services().orderStore()) {
        OrderKeeper::OrderMap closing;
        orders->getAccountSymbolOrders(order.accountId, PE_CLOSE, order.symbol, closing);
        for (const auto& [id, other] : closing) {
            const Order& held = other->order;
            // The order being checked may already be in the store; counting it would subtract its
            // own quantity from what it may use. Only final statuses are skipped, so pending
            // closes hold their quantity too.
            if (id == order.id || isFinalOrderStatus(held.ordStatus) || held.baseOrder.side != order.side ||
                held.baseOrder.tradeAccount != order.tradeAccount) {
                continue;
            }
            // With 500 available, another close of 300 of which 100 is filled holds 200, leaving
            // 300 for this order. The floor at 0 keeps an order filled beyond its quantity from
            // raising the available amount.
            available -= std::max(0.0, held.baseOrder.qty - held.cumQty);
        }
    }
    // The comparison has a tolerance, so rounding left by the subtractions does not refuse an
    // order for exactly the remaining quantity.
    if (PriceUtil::equal_less_than(order.qty, available)) return 0;
    KIV_CLOG("error", any) << "availableQty=" << available << "|order=" << wrapper->toString() << std::endl;
    return Tavrin::ENO_ORDER_POSITION_CHECK;
}

}  // namespace algo
