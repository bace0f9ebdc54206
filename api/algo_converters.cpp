/*
 * Copies protocol structs field by field into the public value types, and in one case builds a
 * protocol bar from a quote. Most functions start from a fresh result and return it by value; the
 * quote path fills an object the caller already holds, and from_algo_quote is a thin wrapper
 * around it. Sides, time in force and bar lengths pass through the name tables of api/converters,
 * while other codes are handed on as numbers. No state is kept between calls, so the functions can
 * be called in any order.
 */
#include "api/algo_converters.h"

#include "api/converters.h"

namespace Tavrin {
namespace {

// Makes levels an exact copy of the ladder, whatever it held before. Resizing keeps the vector's
// capacity, so a quote refreshed with no more levels than it once had needs no new memory, and a
// shrinking ladder drops its old tail: going from 10 levels to 5 leaves 5. The loop copies member
// by member because the two QtyPrice types are distinct.
void assign_ladder(std::vector<QtyPrice>& levels, const std::vector<algo::QtyPrice>& ladder) {
    levels.resize(ladder.size());
    for (size_t i = 0; i < ladder.size(); ++i) {
        levels[i].quantity = ladder[i].quantity;
        levels[i].price = ladder[i].price;
    }
}

}  // namespace

Account from_algo_account(const algo::Account& account) {
    Account result;
    result.id = account.id;
    result.market = account.market;
    result.currency = account.currency;
    // The protocol's unqualified PnL is the figure the public type calls daily_pnl.
    result.daily_pnl = account.PnL;
    result.ur_last_pnl = account.urLastPnL;
    result.all_time_pnl = account.allTimePnL;
    result.cash_deposited = account.cashDeposited;
    result.cash_available = account.cashAvailable;
    result.cash = account.cash;
    result.unit_value = account.unitValue;
    result.margin = account.margin;
    result.bonus = account.bonus;
    result.market_value = account.marketValue;
    // With cash 1000, urLastPnL 50 and totalCommission 3 this gives 1047. Margin, bonus and market
    // value do not enter the sum.
    result.tot_assets = account.cash + account.urLastPnL - account.totalCommission;
    result.total_commission = account.totalCommission;
    return result;
}

Instrument from_algo_instrument(const algo::Instrument& instrument) {
    Instrument result;
    result.symbol = instrument.symbol;
    result.account_id = instrument.accountId;
    result.trade_account = instrument.tradeAccount;
    return result;
}

// Long and short figures are carried side by side; nothing is netted or recomputed here.
OverallPosition from_algo_overall_position(const algo::OverallPosition& position) {
    OverallPosition result;
    result.account_id = position.accountId;
    result.symbol = position.symbol;
    result.buy_price = position.buyPrice;
    result.sell_price = position.sellPrice;
    result.buy_qty = position.buyQty;
    result.sell_qty = position.sellQty;
    result.last_ur_pnl = position.lastUrPnL;
    result.long_available_qty = position.longAvailableQty;
    result.short_available_qty = position.shortAvailableQty;
    result.long_qty = position.longQty;
    result.short_qty = position.shortQty;
    result.long_price = position.longPrice;
    result.short_price = position.shortPrice;
    result.long_last_ur_pnl = position.longLastUrPnL;
    result.short_last_ur_pnl = position.shortLastUrPnL;
    result.long_margin = position.longMargin;
    result.short_margin = position.shortMargin;
    result.long_market_value = position.longMarketValue;
    result.short_market_value = position.shortMarketValue;
    return result;
}

SymbolPosition from_algo_symbol_position(const algo::SymbolPosition& position) {
    SymbolPosition result;
    // Code 1 becomes "long" and 2 becomes "short"; a code such as 0 leaves the text empty.
    result.position_side = position_side_name(position.positionSide);
    result.symbol = position.symbol;
    result.pos_qty = position.posQty;
    result.pos_daily_qty = position.posDailyQty;
    result.pos_price = position.posPrice;
    result.pos_high = position.posHigh;
    result.pos_low = position.posLow;
    result.pos_time = position.posTime;
    result.pos_ur_pnl = position.posUrPnL;
    result.available_qty = position.availableQty;
    // The history and daily parts are merged into one figure: 120 and -20 arrive as 100.
    result.daily_ur_pnl = position.posHistoryUrPnL + position.posDailyUrPnL;
    result.pos_trade_date = position.posTradeDate;
    result.pos_margin = position.posMargin;
    result.pos_market_value = position.posMarketValue;
    result.pos_daily_overall_pnl = position.posDailyOverallPnL;
    return result;
}

// Both sides are converted even if one holds no quantity. Each side's text comes from that
// position's own positionSide, not from the slot it sits in, so a longPosition with code 0 still
// gets an empty position_side.
SymbolPositionList from_algo_symbol_position_list(const algo::SymbolPositionList& positions) {
    SymbolPositionList result;
    result.long_position = from_algo_symbol_position(positions.longPosition);
    result.short_position = from_algo_symbol_position(positions.shortPosition);
    return result;
}

StrategyPnL from_algo_strategy_pnl(const algo::StrategyDynamicRun& run) {
    StrategyPnL result;
    result.id = run.id;
    result.overall_pnl = run.overallPnL;
    result.ur_pnl = run.urPnL;
    result.daily_pnl = run.dailyPnL;
    result.total_commission = run.totalCommission;
    return result;
}

Bar from_algo_kbar(const algo::KBar& bar) {
    Bar result;
    result.symbol = bar.symbol;
    result.trade_date = bar.tradeDate;
    result.time_stop = bar.timeStop;
    // The length in seconds becomes a text, 300 giving "5min". A length without a table entry,
    // such as 120, gives an empty text.
    result.timespan = seconds_to_timespan(bar.timeSpan);
    result.high = bar.high;
    result.low = bar.low;
    result.open = bar.open;
    result.close = bar.close;
    result.volume = bar.volume;
    result.turnover = bar.turnover;
    result.total_volume = bar.totalVolume;
    result.total_turnover = bar.totalTurnover;
    result.pre_close = bar.preClose;
    result.position = bar.position;
    result.settle = bar.settle;
    result.pre_settle = bar.preSettle;
    return result;  // is_suspended is not carried over
}

// Delegates to the assigning form, so a field added there reaches both ways of converting a quote.
Quote from_algo_quote(const algo::Quote& quote) {
    Quote result;
    assign_from_algo_quote(result, quote);
    return result;
}

// Overwrites each field listed here, ladders included, so a reused quote keeps nothing of the
// previous event in them. The source's settle, timeSpan and symbolId are not passed on, though
// kbar_from_quote does use them.
void assign_from_algo_quote(Quote& result, const algo::Quote& quote) {
    result.symbol = quote.symbol;
    result.bid = quote.bid;
    result.ask = quote.ask;
    result.bid_volume = quote.bidVol;
    result.ask_volume = quote.askVol;
    result.last = quote.last;
    result.last_volume = quote.lastVolume;
    result.last_turnover = quote.lastTurnover;
    result.total_volume = quote.totalVolume;
    result.total_turnover = quote.totalTurnover;
    result.high = quote.high;
    result.low = quote.low;
    result.open = quote.open;
    result.close = quote.close;
    result.trade_date = quote.tradeDate;
    result.exchange_time = quote.timeExch;
    result.ceil = quote.ceil;
    result.floor = quote.floor;
    result.position = quote.position;
    assign_ladder(result.bids, quote.bids);
    assign_ladder(result.asks, quote.asks);
    result.pre_close = quote.preClose;
    result.pre_settle = quote.preSettle;
}

OrderUpdate from_algo_order_update(const algo::OrderUpdate& update) {
    // The protocol nests the data three deep: the execution type sits on the update, fill progress
    // and status on the order, and identity, side and price on the base order. The references
    // avoid copying and are only used while update is alive.
    const algo::Order& order = update.order;
    const algo::BaseOrder& base = order.baseOrder;
    OrderUpdate result;
    result.symbol = base.symbol;
    result.trade_account = base.tradeAccount;
    result.side = side_name(base.side);
    result.position_side = position_side_name(base.positionSide);
    // Position effect, order type, order status and execution type stay numeric codes, unlike the
    // sides and time in force, which become texts.
    result.position_effect = base.positionEffect;
    result.order_type = order.orderType;
    result.order_status = order.ordStatus;
    // Code 0, which time_in_force_from_string returns for an empty text, has no table entry and so
    // comes back as an empty text.
    result.tif = time_in_force_name(order.tif);
    result.exec_type = update.execType;
    result.qty = base.qty;
    result.price = base.price;
    result.cum_qty = order.cumQty;
    result.avg_px = order.avgPx;
    result.commission = base.commission;
    result.id = base.id;
    result.user_id = base.userId;
    result.account_id = base.accountId;
    result.strategy_id = base.strategyId;
    result.portfolio_id = base.portfolioId;
    result.external_order_id = base.externalOrderId;
    result.trade_date = base.tradeDate;
    result.created = base.created;
    result.modified = order.modified;
    return result;
}

// Stays within the protocol types, so timeSpan remains in seconds and symbolId is kept. Fields not
// assigned here, isSuspended among them, hold what KBar's default construction gives them.
algo::KBar kbar_from_quote(const algo::Quote& quote) {
    algo::KBar bar;
    bar.symbol = quote.symbol;
    bar.symbolId = quote.symbolId;
    bar.tradeDate = quote.tradeDate;
    // The quote's exchange time serves as the end of the bar.
    bar.timeStop = quote.timeExch;
    bar.timeSpan = quote.timeSpan;
    bar.high = quote.high;
    bar.low = quote.low;
    bar.open = quote.open;
    bar.close = quote.close;
    // Volume and turnover come from the last trade figures, while the total fields below take the
    // running totals; swapping them would change what the bar reports as its own activity.
    bar.volume = quote.lastVolume;
    bar.turnover = quote.lastTurnover;
    bar.totalVolume = quote.totalVolume;
    bar.totalTurnover = quote.totalTurnover;
    bar.preClose = quote.preClose;
    bar.position = quote.position;
    bar.settle = quote.settle;
    bar.preSettle = quote.preSettle;
    return bar;
}

}  // namespace Tavrin
