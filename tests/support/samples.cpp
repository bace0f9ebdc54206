/*
 * Builds fixed, filled-in protocol structs for tests, with the same values on each call. The
 * figures agree with one another where a test may compare them, so changing one can mean changing
 * others. Both functions return by value and share no state.
 */
#include "support/samples.h"

namespace tavrin_test {

algo::Quote sampleQuote(int levels) {
    algo::Quote quote;
    quote.symbol = "600000.SH";
    quote.bid = 10.01;
    quote.ask = 10.02;
    quote.bidVol = 12300;
    quote.askVol = 4500;
    quote.last = 10.02;
    quote.lastVolume = 200;
    // Turnover of the last trade: 200 at 10.02 makes 2004.
    quote.lastTurnover = 2004;
    quote.totalVolume = 1234500;
    quote.totalTurnover = 12345678.9;
    quote.high = 10.2;
    quote.low = 9.95;
    quote.open = 10.0;
    quote.close = 10.02;
    quote.timeStamp = 1704159000123;
    quote.timeSent = 1704159000125;
    quote.tradeDate = 20240102;
    quote.timeExch = 1704159000000;
    quote.ceil = 11.0;
    quote.floor = 9.0;
    quote.preClose = 10.0;
    quote.sequenceNo = 123456;
    // Prices move away from the spread by 0.01 a level while quantities grow: k = 2 gives bid 9.99
    // for 300 and ask 10.04 for 600. Zero or negative levels leave both lists empty.
    for (int k = 0; k < levels; ++k) {
        algo::QtyPrice bid, ask;
        bid.price = 10.01 - 0.01 * k;
        bid.quantity = 100.0 * (k + 1);
        ask.price = 10.02 + 0.01 * k;
        ask.quantity = 200.0 * (k + 1);
        quote.bids.push_back(bid);
        quote.asks.push_back(ask);
    }
    return quote;
}

algo::OrderUpdate sampleOrderUpdate() {
    algo::OrderUpdate update;
    update.execType = algo::EXEC_PARTIALLY_FILLED;
    // A reference into update.order, so the assignments below fill the order itself.
    algo::BaseOrder& base = update.order.baseOrder;
    base.symbol = "600000.SH";
    base.side = algo::OS_BUY;
    base.positionSide = algo::PS_LONG;
    base.positionEffect = algo::PE_OPEN;
    base.qty = 1000;
    base.price = 10.02;
    base.userId = "user-0001";
    base.accountId = "acc-0001";
    base.created = 1704159000123;
    base.id = "ord-000000123";
    base.marketName = "SSE";
    base.tradeDate = 20240102;
    base.strategyId = "strat-42";
    base.commission = 1.25;
    update.order.orderType = algo::OT_LIMIT;
    update.order.ordStatus = algo::OST_PARTIALLY_FILLED;
    update.order.cumQty = 400;
    update.order.avgPx = 10.015;
    update.order.tif = algo::TIF_DAY;
    update.order.modified = 1704159000456;
    update.order.message = "partially filled";
    update.hasExecution = true;
    // Copied once base is complete; the id and quantity set next change the execution alone. Its
    // 400 matches the order's cumQty.
    update.execution.baseOrder = base;
    update.execution.baseOrder.id = "exec-77";
    update.execution.baseOrder.qty = 400;
    update.execution.orderId = base.id;
    update.message = "fill";
    return update;
}

}  // namespace tavrin_test
