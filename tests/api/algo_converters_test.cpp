/*
 * Checks the conversion of algo structs into their Tavrin counterparts, and of an algo quote into
 * an algo bar. The cases fill a source with small marker numbers, convert it once or twice and
 * compare the result field by field, so that a value landing in the wrong field shows up as a
 * wrong number. Some source fields are set only to prove that they do not reach the result. The
 * cases share no state and can run in any order.
 */
#include "api/algo_converters.h"

#include <gtest/gtest.h>

namespace {

TEST(AlgoConvertersTest, AccountTotalAssetsAreComputed) {
    algo::Account source;
    source.id = "a1";
    source.market = "CS";
    source.currency = "CNY";
    source.PnL = 1;
    source.urLastPnL = 50;
    source.allTimePnL = 2;
    source.cash = 1000;
    source.cashDeposited = 3;
    source.cashAvailable = 4;
    source.unitValue = 5;
    source.bonus = 6;
    source.margin = 7;
    source.marketValue = 8;
    source.totalCommission = 5;
    source.urPnL = 99;  // not carried over

    const Tavrin::Account account = Tavrin::from_algo_account(source);
    // The three texts differ, so joining them checks all three at once: a swapped or missing one
    // changes the result.
    EXPECT_EQ(account.id + account.market + account.currency, "a1CSCNY");
    // The total has no source field of its own. The expected 1045 agrees with cash 1000 plus
    // urLastPnL 50 minus totalCommission 5.
    EXPECT_EQ(account.tot_assets, 1045);
    EXPECT_EQ(account.daily_pnl, 1);
    EXPECT_EQ(account.ur_last_pnl, 50);
    EXPECT_EQ(account.all_time_pnl, 2);
    EXPECT_EQ(account.cash, 1000);
    EXPECT_EQ(account.cash_deposited, 3);
    EXPECT_EQ(account.cash_available, 4);
    EXPECT_EQ(account.unit_value, 5);
    EXPECT_EQ(account.bonus, 6);
    EXPECT_EQ(account.margin, 7);
    EXPECT_EQ(account.market_value, 8);
    EXPECT_EQ(account.total_commission, 5);
}

TEST(AlgoConvertersTest, OverallPositionFieldsGoByName) {
    algo::OverallPosition source;
    source.accountId = "a1";
    source.symbol = "S";
    // The order here must match the order of the mapped array below, since the two are tied only
    // by index. A new field has to be added at the same place in both, and the bound 17 raised in
    // both loops.
    double* doubles[] = {&source.buyPrice,         &source.sellPrice,      &source.buyQty,
                         &source.sellQty,          &source.lastUrPnL,      &source.longAvailableQty,
                         &source.shortAvailableQty, &source.longQty,       &source.shortQty,
                         &source.longPrice,        &source.shortPrice,     &source.longLastUrPnL,
                         &source.shortLastUrPnL,   &source.longMargin,     &source.shortMargin,
                         &source.longMarketValue,  &source.shortMarketValue};
    // Numbers the fields from 1: buyPrice gets 1, sellPrice 2, and so on up to shortMarketValue
    // with 17.
    for (int i = 0; i < 17; ++i) *doubles[i] = i + 1;
    source.PnL = 99;  // not carried over
    // Like the 99 above, 98 lies outside 1 to 17, so neither can pass for a mapped field's value.
    source.margin = 98;

    const Tavrin::OverallPosition result = Tavrin::from_algo_overall_position(source);
    EXPECT_EQ(result.account_id, "a1");
    EXPECT_EQ(result.symbol, "S");
    const double mapped[] = {result.buy_price,          result.sell_price,        result.buy_qty,
                               result.sell_qty,           result.last_ur_pnl,       result.long_available_qty,
                               result.short_available_qty, result.long_qty,         result.short_qty,
                               result.long_price,         result.short_price,       result.long_last_ur_pnl,
                               result.short_last_ur_pnl,  result.long_margin,       result.short_margin,
                               result.long_market_value,  result.short_market_value};
    // The index is printed on failure and leads straight to the field: 4 means last_ur_pnl, which
    // should hold 5.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(mapped[i], i + 1) << i;
}

TEST(AlgoConvertersTest, InstrumentAndStrategyPnL) {
    algo::Instrument instrument;
    instrument.symbol = "S";
    instrument.accountId = "a1";
    instrument.tradeAccount = "t1";
    const Tavrin::Instrument converted = Tavrin::from_algo_instrument(instrument);
    // The separators keep the three parts apart, so text that moved from one field to its
    // neighbour would still be noticed.
    EXPECT_EQ(converted.symbol + "|" + converted.account_id + "|" + converted.trade_account, "S|a1|t1");

    algo::StrategyDynamicRun run;
    run.id = "s1";
    run.overallPnL = 1;
    run.urPnL = 2;
    run.dailyPnL = 3;
    run.totalCommission = 4;
    // Differs from the four expected numbers, so overall_pnl, ur_pnl and daily_pnl cannot have
    // been taken from it unnoticed.
    run.PnL = 99;  // not carried over
    const Tavrin::StrategyPnL pnl = Tavrin::from_algo_strategy_pnl(run);
    EXPECT_EQ(pnl.id, "s1");
    EXPECT_EQ(pnl.overall_pnl, 1);
    EXPECT_EQ(pnl.ur_pnl, 2);
    EXPECT_EQ(pnl.daily_pnl, 3);
    EXPECT_EQ(pnl.total_commission, 4);
}

TEST(AlgoConvertersTest, SymbolPositionSidesAndDailyUnrealisedPnL) {
    algo::SymbolPositionList list;
    // A reference into the list, so the assignments below fill list.longPosition itself.
    algo::SymbolPosition& held = list.longPosition;
    held.positionSide = 1;
    held.symbol = "S";
    held.posQty = 1;
    held.posDailyQty = 2;
    held.posPrice = 3;
    held.posHigh = 4;
    held.posLow = 5;
    // Milliseconds, too large for 32 bits; the trailing 123 would be lost if the converter went
    // through whole seconds.
    held.posTime = 1704067200123;
    held.posUrPnL = 6;
    held.availableQty = 7;
    held.posHistoryUrPnL = 3;
    held.posDailyUrPnL = 4;
    held.posTradeDate = 20240102;
    held.posMargin = 9;
    held.posMarketValue = 10;
    held.posDailyOverallPnL = 11;
    // Only the side is set here, since the short half of the list is checked for its side text
    // alone.
    list.shortPosition.positionSide = 2;

    const Tavrin::SymbolPositionList converted = Tavrin::from_algo_symbol_position_list(list);
    const Tavrin::SymbolPosition& position = converted.long_position;
    EXPECT_EQ(position.position_side, "long");
    EXPECT_EQ(position.symbol, "S");
    // The daily figure is put together from two source fields: posHistoryUrPnL 3 plus
    // posDailyUrPnL 4.
    EXPECT_EQ(position.daily_ur_pnl, 7);
    // Listed in the order of the numbers given above, posQty 1 to availableQty 7, so element i
    // must equal i + 1.
    const double values[] = {position.pos_qty,    position.pos_daily_qty, position.pos_price,
                             position.pos_high,   position.pos_low,       position.pos_ur_pnl,
                             position.available_qty};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(values[i], i + 1) << i;
    EXPECT_EQ(position.pos_time, 1704067200123);
    EXPECT_EQ(position.pos_trade_date, 20240102);
    EXPECT_EQ(position.pos_margin, 9);
    EXPECT_EQ(position.pos_market_value, 10);
    EXPECT_EQ(position.pos_daily_overall_pnl, 11);
    EXPECT_EQ(converted.short_position.position_side, "short");

    // A position whose side was never set converts without an error and gets an empty side text.
    EXPECT_EQ(Tavrin::from_algo_symbol_position(algo::SymbolPosition()).position_side, "");
}

TEST(AlgoConvertersTest, KBarTimespanComesFromItsLengthAndSuspensionStaysBehind) {
    algo::KBar source;
    source.symbol = "S";
    source.tradeDate = 20240102;
    source.timeStop = 1704067200000;
    source.timeSpan = 86400;
    // The prices are markers, not a plausible bar: high 1 is below low 2. The converter has to
    // copy them as they are, without sorting or checking them.
    source.high = 1;
    source.low = 2;
    source.open = 3;
    source.close = 4;
    source.volume = 5;
    source.turnover = 6;
    source.totalVolume = 7;
    source.totalTurnover = 8;
    source.preClose = 9;
    source.position = 10;
    source.settle = 11;
    source.preSettle = 12;
    source.isSuspended = 1;

    const Tavrin::Bar bar = Tavrin::from_algo_kbar(source);
    EXPECT_EQ(bar.symbol, "S");
    EXPECT_EQ(bar.trade_date, 20240102);
    EXPECT_EQ(bar.time_stop, 1704067200000);
    // The source holds its length in seconds, and 86400 is the length named "1day".
    EXPECT_EQ(bar.timespan, "1day");
    // Follows the order of the assignments from high to preSettle, which were numbered 1 to 12.
    const double values[] = {bar.high,         bar.low,            bar.open,      bar.close,
                             bar.volume,       bar.turnover,       bar.total_volume, bar.total_turnover,
                             bar.pre_close,    bar.position,       bar.settle,    bar.pre_settle};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(values[i], i + 1) << i;
    // The source says 1, yet the converted bar keeps false: the suspension flag is deliberately
    // expected not to travel.
    EXPECT_FALSE(bar.is_suspended);

    // Same bar with another length: 120 seconds has no name, so the text is empty and nothing is
    // thrown.
    source.timeSpan = 120;
    EXPECT_EQ(Tavrin::from_algo_kbar(source).timespan, "");
}

TEST(AlgoConvertersTest, QuoteLaddersKeepTheirOrder) {
    algo::Quote source;
    source.symbol = "S";
    source.bidVol = 3;
    source.askVol = 4;
    source.timeExch = 1704067200123;
    source.preSettle = 7;
    source.settle = 8;  // not carried over
    // Builds the levels 100 at 9, 200 at 8 and 300 at 7. Quantity and price both differ per level,
    // so a reordered ladder cannot match.
    for (int level = 1; level <= 3; ++level) {
        algo::QtyPrice& bid = source.bids.emplace_back();
        bid.quantity = level * 100;
        bid.price = 10 - level;
    }

    const Tavrin::Quote quote = Tavrin::from_algo_quote(source);
    EXPECT_EQ(quote.bid_volume, 3);
    EXPECT_EQ(quote.ask_volume, 4);
    EXPECT_EQ(quote.exchange_time, 1704067200123);
    EXPECT_EQ(quote.pre_settle, 7);
    // ASSERT rather than EXPECT: with fewer than three levels the indexing below would read past
    // the end, so the case must stop here.
    ASSERT_EQ(quote.bids.size(), 3u);
    for (int level = 1; level <= 3; ++level) {
        EXPECT_EQ(quote.bids[level - 1].quantity, level * 100);
        EXPECT_EQ(quote.bids[level - 1].price, 10 - level);
    }
    // No asks were added, so bids must not leak into the other side.
    EXPECT_TRUE(quote.asks.empty());
}

// The source nests an order and a base order inside the update; the result is flat. Side, position
// side and time in force become words, while execType, orderType and ordStatus stay numbers.
TEST(AlgoConvertersTest, OrderUpdateTakesCodesAsWords) {
    algo::OrderUpdate source;
    source.execType = 2;
    algo::Order& order = source.order;
    order.orderType = 2;
    order.ordStatus = 3;
    order.cumQty = 50;
    // 10.25, like 10.5 and 0.75 below, is exact in binary, which makes the plain equality checks
    // valid.
    order.avgPx = 10.25;
    order.tif = 4;
    order.modified = 2000;
    algo::BaseOrder& base = order.baseOrder;
    base.symbol = "S";
    base.side = 2;
    base.positionSide = 1;
    base.positionEffect = 1;
    base.qty = 100;
    base.price = 10.5;
    base.created = 1000;
    base.id = "o1";
    base.userId = "u1";
    base.accountId = "a1";
    base.strategyId = "s1";
    base.portfolioId = "p1";
    base.tradeAccount = "t1";
    base.externalOrderId = "e1";
    base.commission = 0.75;
    base.tradeDate = 20240102;

    Tavrin::OrderUpdate update = Tavrin::from_algo_order_update(source);
    EXPECT_EQ(update.side, "sell");
    EXPECT_EQ(update.position_side, "long");
    EXPECT_EQ(update.tif, "FAK");
    EXPECT_EQ(update.exec_type, 2);
    EXPECT_EQ(update.order_type, 2);
    EXPECT_EQ(update.order_status, 3);
    EXPECT_EQ(update.cum_qty, 50);
    EXPECT_EQ(update.avg_px, 10.25);
    EXPECT_EQ(update.qty, 100);
    EXPECT_EQ(update.price, 10.5);
    EXPECT_EQ(update.commission, 0.75);
    EXPECT_EQ(update.trade_account, "t1");
    EXPECT_EQ(update.id + update.user_id + update.account_id + update.strategy_id + update.portfolio_id +
                  update.external_order_id,
              "o1u1a1s1p1e1");
    EXPECT_EQ(update.trade_date, 20240102);
    EXPECT_EQ(update.created, 1000);
    EXPECT_EQ(update.modified, 2000);

    // order and base still refer into source, so these changes reach the second conversion. Codes
    // 3, 0 and 7 have no word and must give empty texts, not the words of the first run.
    order.tif = 3;
    base.side = 0;
    base.positionSide = 7;
    update = Tavrin::from_algo_order_update(source);
    EXPECT_EQ(update.tif, "");
    EXPECT_EQ(update.side, "");
    EXPECT_EQ(update.position_side, "");
}

// The bar's volume and turnover come from the quote's last trade, 5 and 6, while the running
// totals 7 and 8 stay totals. The exchange time becomes the bar's stop time.
TEST(AlgoConvertersTest, KBarFromQuoteUsesTheLastTrade) {
    algo::Quote quote;
    quote.symbol = "S";
    quote.tradeDate = 20240102;
    quote.timeExch = 1704067200123;
    quote.timeSpan = 60;
    quote.lastVolume = 5;
    quote.lastTurnover = 6;
    quote.totalVolume = 7;
    quote.totalTurnover = 8;
    quote.settle = 9;
    quote.preSettle = 10;
    quote.preClose = 11;
    quote.high = 12;

    const algo::KBar bar = Tavrin::kbar_from_quote(quote);
    EXPECT_EQ(bar.symbol, "S");
    EXPECT_EQ(bar.tradeDate, 20240102);
    EXPECT_EQ(bar.timeStop, 1704067200123);
    EXPECT_EQ(bar.timeSpan, 60);
    EXPECT_EQ(bar.volume, 5);
    EXPECT_EQ(bar.turnover, 6);
    EXPECT_EQ(bar.totalVolume, 7);
    EXPECT_EQ(bar.totalTurnover, 8);
    EXPECT_EQ(bar.settle, 9);
    EXPECT_EQ(bar.preSettle, 10);
    EXPECT_EQ(bar.preClose, 11);
    EXPECT_EQ(bar.high, 12);
    EXPECT_EQ(bar.isSuspended, 0);
}

}  // namespace
