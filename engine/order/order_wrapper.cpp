#include "engine/order/order_wrapper.h"

#include <locale>
#include <sstream>

#include "protocol/trade_account.h"

namespace algo {

std::string OrderWrapper::toString() const {
    const BaseOrder& base = order.baseOrder;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "oid=" << base.id << ",symbol=" << base.symbol
         << ",status=" << algo::toString(static_cast<OrderStatus>(order.ordStatus))
         << ",tif=" << algo::toString(static_cast<TimeInForce>(order.tif)) << ",qty=" << base.qty
         << ",price=" << base.price << ",os=" << base.side
         << ",ps=" << algo::toString(static_cast<PositionSide>(base.positionSide))
         << ",pef=" << algo::toString(static_cast<PositionEffect>(base.positionEffect));
    return text.str();
}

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

std::string makeTradeAccountKey(int32_t channel, const std::string& tradeAccount) {
    return algo::toString(static_cast<TradeChannel>(channel)) + "-" + tradeAccount;
}

}  // namespace algo
