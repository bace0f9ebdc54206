/*
 * Creates and updates the order and fill records that the validators and the order router work on.
 * An order starts in makeOrderWrapper with a new id and a pending status, receives its trade
 * account key through setTradeAccount, and accumulates fills through addFill. An ExecutionWrapper
 * built from an order copies that order's identity at that moment, so the order's fields must be
 * complete before the fill is made. The status predicates and toPositionSide are pure functions of
 * their arguments, and nothing here takes a lock.
 */
#include "engine/order/order_wrapper.h"

#include <locale>
#include <sstream>

#include "engine/res/id_gen_ex.h"
#include "protocol/trade_account.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

// The key written into out, in its own buffer: the router stamps every order it routes.
void writeTradeAccountKey(int32_t channel, const std::string& tradeAccount, std::string& out) {
    const std::string name = algo::toString(static_cast<TradeChannel>(channel));
    // Room for name, dash and account is taken at once: "TC_SIM" with "acc1" gives 6 + 1 + 4
    // characters, "TC_SIM-acc1". The assign below overwrites out before tradeAccount is read, so
    // the two must not be the same string.
    out.reserve(name.size() + 1 + tradeAccount.size());
    out.assign(name).append(1, '-').append(tradeAccount);
}

}  // namespace

void OrderWrapper::setTradeAccount(int32_t channel, const std::string& account) {
    tradeChannel = channel;
    tradeAccountName = account;
    // From the copy: the account given may be the key being rewritten.
    writeTradeAccountKey(channel, tradeAccountName, order.baseOrder.tradeAccount);
}

std::string OrderWrapper::toString() const {
    const BaseOrder& base = order.baseOrder;
    std::ostringstream text;
    // A global locale with digit grouping or a decimal comma would otherwise change the numbers
    // and blur the comma-separated fields.
    text.imbue(std::locale::classic());
    text << "oid=" << base.id << ",symbol=" << base.symbol
         << ",status=" << algo::toString(static_cast<OrderStatus>(order.ordStatus))
         << ",tif=" << algo::toString(static_cast<TimeInForce>(order.tif)) << ",qty=" << base.qty
         << ",price=" << base.price << ",os=" << base.side
         << ",ps=" << algo::toString(static_cast<PositionSide>(base.positionSide))
         << ",pef=" << algo::toString(static_cast<PositionEffect>(base.positionEffect));
    return text.str();
}

bool OrderWrapper::addFill(double qty, double price, int64_t time) {
    // Leaving here for a zero or negative quantity also keeps the division below away from 0 / 0
    // on an order without fills.
    if (Tavrin::PriceUtil::equal_less_than(qty, 0)) return true;
    // The average needs the quantity from before this fill, so it is saved before cumQty moves.
    const double before = order.cumQty;
    order.cumQty = before + qty;
    // Quantity-weighted mean: 100 at 10 followed by 300 at 12 gives (100 * 10 + 300 * 12) / 400 =
    // 11.5. On the first fill before is 0, so the result is simply the fill's price.
    order.avgPx = (before * order.avgPx + qty * price) / (before + qty);
    order.modified = time;
    return false;
}

// Only reads the order, which must not be null; cumQty and avgPx move through addFill, a separate
// call. The strings are copied, so a later setTradeAccount on the order does not reach a fill
// already built.
ExecutionWrapper::ExecutionWrapper(const std::shared_ptr<OrderWrapper>& order, double qty, double price,
                                   int64_t time) {
    const BaseOrder& from = order->order.baseOrder;
    BaseOrder& fill = execution.baseOrder;
    fill.id = IdGenEx::getInstance()->nextExecId();
    fill.created = time;
    fill.symbol = from.symbol;
    fill.side = from.side;
    fill.positionSide = from.positionSide;
    fill.positionEffect = from.positionEffect;
    fill.userId = from.userId;
    fill.accountId = from.accountId;
    fill.strategyId = from.strategyId;
    fill.tradeDate = from.tradeDate;
    fill.server = from.server;
    fill.tradeAccount = from.tradeAccount;
    fill.subStrategyName = from.subStrategyName;
    fill.qty = qty;
    fill.price = price;
    // The fill has an id of its own, so this is the link back to its order.
    execution.orderId = from.id;
}

OrderWrapperPtr makeOrderWrapper(const std::string& symbol, int32_t side, int32_t positionSide,
                                 int32_t positionEffect, int32_t orderType, double qty, double price,
                                 const std::string& userId, const std::string& accountId,
                                 const std::string& strategyId, int64_t time, int32_t tradeDate,
                                 const std::string& externalOrderId) {
    // Filled in place: no default order is made only to be copied.
    auto wrapper = std::make_shared<OrderWrapper>();
    Order& order = wrapper->order;
    BaseOrder& base = order.baseOrder;
    base.id = IdGenEx::getInstance()->nextOrderId();
    base.created = time;
    order.modified = time;
    base.symbol = symbol;
    base.side = side;
    base.qty = qty;
    base.price = price;
    base.userId = userId;
    base.accountId = accountId;
    base.strategyId = strategyId;
    base.tradeDate = tradeDate;
    base.positionSide = positionSide;
    base.positionEffect = positionEffect;
    base.externalOrderId = externalOrderId;
    order.orderType = orderType;
    // OrderThrottleValidator chooses its window by this status: a pending new order counts against
    // the new-order limits, while most other statuses are not counted.
    order.ordStatus = OST_PENDING_NEW;
    wrapper->statusTime = time;
    return wrapper;
}

// An unlisted status counts as unfinished. PositionValidator relies on this: a close order that is
// not final keeps holding its open remainder.
bool isFinalOrderStatus(int32_t status) {
    switch (status) {
        case OST_FILLED:
        case OST_DONE_FOR_DAY:
        case OST_CANCELED:
        case OST_REJECTED:
        case OST_CALCULATED:
        case OST_EXPIRED:
            return true;
        default:
            return false;
    }
}

// Not the negation of isFinalOrderStatus: for a pending status both return false, so test the one
// that is meant.
bool isWorkingOrderStatus(int32_t status) {
    switch (status) {
        case OST_NEW:
        case OST_PARTIALLY_FILLED:
        case OST_REPLACED:
        case OST_STOPPED:
        case OST_SUSPENDED:
        case OST_ACCEPTED_FOR_BIDDING:
            return true;
        default:
            return false;
    }
}

int32_t toPositionSide(int32_t side, int32_t positionEffect) {
    const bool opens = positionEffect == PE_OPEN;
    // Past this line an effect that does not open is certainly a close, which lets the two side
    // checks below use opens alone. A sell with PE_CLOSE, for example, gives PS_LONG.
    if (!opens && positionEffect != PE_CLOSE) return PS_NONE;
    if (side == OS_BUY) return opens ? PS_LONG : PS_SHORT;
    if (side == OS_SELL) return opens ? PS_SHORT : PS_LONG;
    return PS_NONE;
}

// Shares its writer with setTradeAccount, so a key built here for a lookup matches the one stamped
// on an order.
std::string makeTradeAccountKey(int32_t channel, const std::string& tradeAccount) {
    std::string key;
    writeTradeAccountKey(channel, tradeAccount, key);
    return key;
}

}  // namespace algo
