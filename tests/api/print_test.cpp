// Golden texts of the value types. Bar times read in market time (UTC+8), whatever the
// machine's zone.

#include "tavrin/print.h"

#include <gtest/gtest.h>

#include <string>

#include "api/print_helpers.h"

namespace {

// Adjacent raw literals are joined by the compiler, so the space before each closing delimiter is
// part of the text: dropping one would fuse the comma with the next key. DefaultValues uses this
// string twice, for the printed result itself and nested inside the StrategyExitInfo text.
const std::string kDefaultBackTestResult =
    R"({ "back_test_id": "", "annualized_return": 0, "maximum_drawdown": 0, "sharpe_ratio": 0, )"
    R"("standard_annualized_return": 0, "day_count": 0, "volatility": 0, "strategy_return": 0, )"
    R"("ur_asset": 0, "quote_count": 0, "cost_time": 0, "win_ratio": 0 })";
// The numbers show two formats side by side. ur_asset is 1000000 and appears as 1e+06, because
// floating values are written with six significant digits, while quote_count is an integer and
// keeps all twelve digits. The keys follow the printer's order, not the order of assignment in
// filled_back_test_result().
const std::string kFilledBackTestResult =
    R"({ "back_test_id": "bt-1", "annualized_return": 0.125, "maximum_drawdown": -0.3, )"
    R"("sharpe_ratio": 1.5, "standard_annualized_return": 0.2, "day_count": 242, "volatility": 0.25, )"
    R"("strategy_return": 2, "ur_asset": 1e+06, "quote_count": 123456789012, "cost_time": 42, )"
    R"("win_ratio": 0.6 })";
// position_side is written without quotes, so an empty value leaves two spaces before the closing
// brace. An editor or formatter that collapses them breaks the comparison.
const std::string kDefaultSymbolPosition =
    R"({ "symbol": "", "pos_qty": 0, "pos_daily_qty": 0, "pos_price": 0, "pos_high": 0, "pos_low": 0, )"
    R"("pos_time": 0, "pos_ur_pnl": 0, "available_qty": 0, "daily_ur_pnl": 0, "pos_trade_date": 0, )"
    R"("pos_margin": 0, "pos_market_value": 0, "pos_daily_overall_pnl": 0, "position_side":  })";
// Pairs with filled_symbol_position(): a change to a value there needs the same change here.
// pos_time stays a plain millisecond count, unlike the bar's time_stop, which is printed as a
// calendar time.
const std::string kFilledSymbolPosition =
    R"({ "symbol": "S", "pos_qty": 1, "pos_daily_qty": 2, "pos_price": 3, "pos_high": 4, "pos_low": 5, )"
    R"("pos_time": 1704067200123, "pos_ur_pnl": 6, "available_qty": 7, "daily_ur_pnl": 8, )"
    R"("pos_trade_date": 20240102, "pos_margin": 9, "pos_market_value": 10, )"
    R"("pos_daily_overall_pnl": 11, "position_side": long })";

// Used on its own and as the result inside StrategyExitInfo, so both goldens rest on these values
// and on kFilledBackTestResult.
Tavrin::BackTestResult filled_back_test_result() {
    Tavrin::BackTestResult r;
    r.back_test_id = "bt-1";
    r.day_count = 242;
    r.annualized_return = 0.125;
    r.maximum_drawdown = -0.3;
    r.sharpe_ratio = 1.5;
    r.standard_annualized_return = 0.2;
    r.volatility = 0.25;
    r.strategy_return = 2;
    // Seven digits are one more than the six significant digits printed, so the output switches to
    // exponent form, 1e+06.
    r.ur_asset = 1000000;
    r.win_ratio = 0.6;
    // Too large for 32 bits, so a printer that narrowed the count would not reproduce
    // 123456789012.
    r.quote_count = 123456789012;
    r.cost_time = 42;
    return r;
}

// The small numbers 1 to 11 are each used once, so two members swapped in the printer give a
// different text. The same object is printed alone and as the long side of SymbolPositionList.
Tavrin::SymbolPosition filled_symbol_position() {
    Tavrin::SymbolPosition p;
    p.position_side = "long";
    p.symbol = "S";
    p.pos_qty = 1;
    p.pos_daily_qty = 2;
    p.pos_price = 3;
    p.pos_high = 4;
    p.pos_low = 5;
    p.pos_time = 1704067200123;
    p.pos_ur_pnl = 6;
    p.available_qty = 7;
    p.daily_ur_pnl = 8;
    p.pos_trade_date = 20240102;
    p.pos_margin = 9;
    p.pos_market_value = 10;
    p.pos_daily_overall_pnl = 11;
    return p;
}

// Fills the members the three order types share.
template <typename Order>
Order filled_order(int order_type, int order_status) {
    // Members outside the common set, such as created, exec_type and has_execution, keep their
    // defaults here, and the caller sets them afterwards on the types that have them.
    Order o;
    o.symbol = "S\"Q";  // written unescaped
    o.trade_account = "TA";
    o.side = "buy";
    o.position_side = "long";
    o.position_effect = 1;
    // The codes come from the caller so that one helper can reach different texts: 2 prints as
    // 2{limit}, 1 as 1{market}, and 7 has no text and prints as nothing.
    o.order_type = order_type;
    o.order_status = order_status;
    o.tif = "DAY";
    o.qty = 100;
    o.price = 10.5;
    o.cum_qty = 50;
    o.avg_px = 10.25;
    o.commission = 0.75;
    o.id = "o1";
    o.user_id = "u1";
    o.account_id = "a1";
    o.strategy_id = "s1";
    o.portfolio_id = "p1";
    o.external_order_id = "e1";
    o.trade_date = 20240102;
    // Differs from the 1000 that callers give to created, so the two times cannot be exchanged
    // unnoticed.
    o.modified = 2000;
    return o;
}

// The middle part of a filled order's text, from qty to trade_date. It ends in a comma and a space
// because the caller appends the closing keys, which differ by order type. The part before it is
// spelled out in each golden, since the code texts vary.
const std::string kOrderBody =
    R"("qty": 100, "price": 10.5, "cum_qty": 50, "avg_px": 10.25, "commission": 0.75, "id": "o1", )"
    R"("user_id": "u1", "account_id": "a1", "strategy_id": "s1", "portfolio_id": "p1", )"
    R"("external_order_id": "e1", "trade_date": 20240102, )";
// Codes of 0 have no text, so order_type and order_status show nothing between the colon and the
// comma. Head and body are separate strings because OrderUpdate puts exec_type between them.
const std::string kDefaultOrderHead =
    R"({ "symbol": "", "trade_account": "", "side": "", "position_side": "", "tif": "", )"
    R"("position_effect": 0, "order_type": , "order_status": , )";
// Ends in a separator like kOrderBody, so whatever follows must start with a key and supply the
// closing brace.
const std::string kDefaultOrderBody =
    R"("qty": 0, "price": 0, "cum_qty": 0, "avg_px": 0, "commission": 0, "id": "", "user_id": "", )"
    R"("account_id": "", "strategy_id": "", "portfolio_id": "", "external_order_id": "", "trade_date": 0, )";

// One comparison: the name only labels a failure. Both texts are finished strings, so all the
// print calls of a list have run before expect_goldens() compares the first pair.
struct Golden {
    const char* name;
    std::string actual;
    std::string expected;
};

// EXPECT_EQ does not stop the test, so one run reports every type whose text differs, each with
// its name.
void expect_goldens(const std::vector<Golden>& goldens) {
    for (const Golden& g : goldens) EXPECT_EQ(g.actual, g.expected) << g.name;
}

// Pins what unset members look like. Quoting depends on the member, not on its type: start_date is
// a number in quotes, while Instrument's account_id is a string without them. Time 0 becomes
// 19700101-080000-000 for a bar, as the epoch falls at 08:00 in UTC+8, but a quote's exchange_time
// stays the raw 0 inside TIME_FORMAT.
TEST(PrintTest, DefaultValues) {
    // Where a golden mixes literals with shared strings, neighbouring literals are joined first
    // and the plus signs then append std::string objects. The shared constants must therefore stay
    // std::string, since two plain literals cannot be added.
    expect_goldens({
        {"QtyPrice", Tavrin::print(Tavrin::QtyPrice()), R"({ "price": 0, "quantity": 0 })"},
        {"Account", Tavrin::print(Tavrin::Account()),
         R"({ "id": "", "market": "", "currency": "", "ur_last_pn_l": 0, "all_time_pn_l": 0, )"
         R"("cash_deposited": 0, "cash_available": 0, "unit_value": 0, "bonus": 0, "margin": 0, )"
         R"("market_value": 0, "tot_assets": 0, "total_commission": 0 })"},
        {"BackTestParam", Tavrin::print(Tavrin::BackTestParam()),
         R"({ "start_date": "0", "end_date": 0, "start_timestamp": 0, "end_timestamp": 0 })"},
        {"BackTestResult", Tavrin::print(Tavrin::BackTestResult()), kDefaultBackTestResult},
        {"Bar", Tavrin::print(Tavrin::Bar()),
         R"({ "symbol": "", "timespan": "", "time_stop": TIME_FORMAT(19700101-080000-000), )"
         R"("trade_date": 0, "close": 0, "high": 0, "is_suspended": False, "low": 0, "open": 0, )"
         R"("position": 0, "pre_close": 0, "pre_settle": 0, "settle": 0, "total_turnover": 0, )"
         R"("total_volume": 0, "turnover": 0, "volume": 0 })"},
        {"Instrument", Tavrin::print(Tavrin::Instrument()),
         R"({ "symbol": "", "account_id": , "trade_account":  })"},
        {"MarketParam", Tavrin::print(Tavrin::MarketParam()), R"({ "trade_date": "0" })"},
        {"OrderStatusUpdate", Tavrin::print(Tavrin::OrderStatusUpdate()),
         kDefaultOrderHead + kDefaultOrderBody +
             R"("created": 0, "modified": 0, "has_execution": False })"},
        {"OrderUpdate", Tavrin::print(Tavrin::OrderUpdate()),
         kDefaultOrderHead + R"("exec_type": , )" + kDefaultOrderBody + R"("created": 0, "modified": 0 })"},
        {"OrderExecReport", Tavrin::print(Tavrin::OrderExecReport()),
         kDefaultOrderHead + kDefaultOrderBody + R"("modified": 0 })"},
        {"OverallPosition", Tavrin::print(Tavrin::OverallPosition()),
         R"({ "account_id": "", "symbol": "", "buy_price": 0, "sell_price": 0, "buy_qty": 0, )"
         R"("sell_qty": 0, "long_qty": 0, "short_qty": 0, "long_price": 0, "short_price": 0, )"
         R"("long_last_ur_pnl": 0, "short_last_ur_pnl": 0, "last_ur_pnl": 0, "long_available_qty": 0, )"
         R"("short_available_qty": 0, "long_margin": 0, "short_margin": 0, "long_market_value": 0, )"
         R"("short_market_value": 0 })"},
        {"Quote", Tavrin::print(Tavrin::Quote()),
         R"({ "symbol": "", "ask": 0, "ask_volume": 0, "asks": [ ], "bid": 0, "bid_volume": 0, )"
         R"("bids": [ ], "ceil": 0, "close": 0, "floor": 0, "high": 0, "last": 0, "last_turnover": 0, )"
         R"("last_volume": 0, "low": 0, "open": 0, "position": 0, "pre_close": 0, "pre_settle": 0, )"
         R"("exchange_time": TIME_FORMAT(0), "total_turnover": 0, "total_volume": 0, "trade_date": 0 })"},
        {"RefData", Tavrin::print(Tavrin::RefData()),
         R"({ "symbol": "", "market": "", "exchange": "", "product_name": "", "currency": "", )"
         R"("lot_size": 0, "name": "", "tplus": 0, "margin_rate": 0, "short_sellable": False, )"
         R"("value_per_unit": 0, "price_tick": 0, "exchange_symbol": , "is_standard": False, )"
         R"("trade_market": "", "list_date": 0, "last_trade_date": 0, "min_order_vol": 0 })"},
        {"StrategyExitInfo", Tavrin::print(Tavrin::StrategyExitInfo()),
         R"({ "code": "0", "msg": , "result": { )" + kDefaultBackTestResult + " } }"},
        {"StrategyInfo", Tavrin::print(Tavrin::StrategyInfo()), R"({ "id": "", "name": "" })"},
        {"StrategyPnL", Tavrin::print(Tavrin::StrategyPnL()),
         R"({ "id": "", "daily_pnl": 0, "ur_pnl": 0, "overall_pn_l": 0, "total_commission": 0 })"},
        {"SymbolPosition", Tavrin::print(Tavrin::SymbolPosition()), kDefaultSymbolPosition},
        {"SymbolPositionList", Tavrin::print(Tavrin::SymbolPositionList()),
         R"({"long_position": )" + kDefaultSymbolPosition + R"(, "short_position": )" +
             kDefaultSymbolPosition + " }"},
    });
}

// Uses distinct values inside most types, so that a member printed under the wrong key is noticed.
// Some members are set although they have no place in the text; because whole strings are
// compared, printing one of them would fail the test.
TEST(PrintTest, FilledValues) {
    Tavrin::QtyPrice level;
    // Six significant digits round this to 1.23457e+06, so the printed quantity does not always
    // read back as the same number.
    level.quantity = 1234567;
    level.price = 12.5;

    Tavrin::Account account;
    account.id = "A1";
    account.market = "CS";
    account.currency = "CNY";
    account.daily_pnl = 9;  // not written
    // The two profits sit on either side of the switch to exponent form: 0.0001 has exponent -4
    // and is still written out, while 0.00001 has exponent -5 and becomes 1e-05.
    account.ur_last_pnl = 0.0001;
    account.all_time_pnl = 0.00001;
    account.cash_deposited = 100;
    account.cash_available = -2.5;
    account.cash = 77;  // not written
    account.unit_value = 1;
    account.margin = 3;
    account.bonus = 4;
    account.market_value = 5;
    account.tot_assets = 1045;
    account.total_commission = 0.5;

    Tavrin::BackTestParam window;
    // Appears in quotes in the text, while end_date on the next line appears as a bare number.
    window.start_date = 20240101;
    window.end_date = 20241231;
    // Midnight of 2024-01-01 in UTC+8, eight hours (28800000 ms) before 1704067200000, which is
    // midnight UTC. Backtest timestamps are printed as plain numbers, without conversion.
    window.start_timestamp = 1704038400000;
    // A negative value shows that the timestamp is handled as signed: an unsigned conversion would
    // print a huge number instead of -1.
    window.end_timestamp = -1;

    Tavrin::Bar bar;
    bar.symbol = "600000.SH";
    bar.timespan = "1min";
    // Eight hours are added for market time, giving 20240101-080000-123 with the milliseconds as
    // the last group. trade_date is printed from its own member and is not derived from this time.
    bar.time_stop = 1704067200123;  // 2024-01-01 00:00:00.123 UTC
    bar.trade_date = 20240102;
    // The twelve numbers from here to volume are all different, and the text lists them in another
    // order, with is_suspended between high and low.
    bar.close = 9;
    bar.high = 10;
    bar.low = 11;
    bar.open = 12;
    bar.position = 1;
    bar.pre_close = 2;
    bar.pre_settle = 3;
    bar.settle = 4;
    bar.total_turnover = 5;
    bar.total_volume = 6;
    bar.turnover = 7;
    bar.volume = 8;
    bar.is_suspended = true;
    bar.timestamp = "not written";

    Tavrin::Instrument instrument;
    instrument.symbol = "S";
    instrument.account_id = "A1";
    // The space inside the value makes the missing quotes visible: the text reads T 1 directly
    // after the colon.
    instrument.trade_account = "T 1";

    Tavrin::MarketParam market;
    market.trade_date = 20240102;

    // Type 2 and status 3 give 2{limit} and 3{filled}. The members set next are not among those
    // filled_order() fills.
    auto status = filled_order<Tavrin::OrderStatusUpdate>(2, 3);
    status.created = 1000;
    status.has_execution = true;
    // Code 14 reads accepted_for_bidding as an order status but restated as an execution type, so
    // using the wrong lookup would show. The exec_type of 6 below works likewise: replace here,
    // replaced for a status.
    auto update = filled_order<Tavrin::OrderUpdate>(1, 14);
    update.created = 1000;
    update.exec_type = 6;
    // Order type 7 has no text, so the golden has an empty place after order_type even though the
    // member is not zero. Status 6 gives 6{replaced}.
    auto report = filled_order<Tavrin::OrderExecReport>(7, 6);

    Tavrin::OverallPosition overall;
    overall.account_id = "a1";
    overall.symbol = "S";
    // The position in this array decides the value a member gets: last_ur_pnl is fifth and prints
    // as 5, long_qty is eighth and prints as 8. The printer uses a different order, so reordering
    // the entries changes the expected text.
    double* doubles[] = {&overall.buy_price,          &overall.sell_price,         &overall.buy_qty,
                         &overall.sell_qty,           &overall.last_ur_pnl,        &overall.long_available_qty,
                         &overall.short_available_qty, &overall.long_qty,          &overall.short_qty,
                         &overall.long_price,         &overall.short_price,        &overall.long_last_ur_pnl,
                         &overall.short_last_ur_pnl,  &overall.long_margin,        &overall.short_margin,
                         &overall.long_market_value,  &overall.short_market_value};
    // The bound is written by hand and must equal the number of pointers above: a larger one would
    // read past the array, a smaller one would leave members at their defaults.
    for (int i = 0; i < 17; ++i) *doubles[i] = i + 1;  // declaration order

    Tavrin::Quote quote;
    quote.symbol = "IF2401.CFE";
    quote.bid = 1;
    quote.ask = 2;
    quote.bid_volume = 3;
    quote.ask_volume = 4;
    quote.last = 5;
    quote.last_volume = 6;
    quote.last_turnover = 7;
    quote.total_volume = 8;
    quote.total_turnover = 9;
    quote.high = 10;
    quote.low = 11;
    quote.open = 12;
    quote.close = 13;
    quote.trade_date = 20240102;
    // The same instant as the bar's time_stop, but a quote prints it as
    // TIME_FORMAT(1704067200123), with no calendar conversion.
    quote.exchange_time = 1704067200123;
    quote.ceil = 14;
    quote.floor = 15;
    quote.position = 16;
    // Two levels show the separator between entries; asks stays empty and prints as [ ]. A filled
    // ladder closes directly after its last brace, without the space that the empty one has.
    quote.bids.resize(2);
    quote.bids[0].quantity = 100;
    quote.bids[0].price = 1;
    quote.bids[1].quantity = 200;
    quote.bids[1].price = 0.5;
    quote.pre_close = 17;
    quote.pre_settle = 18;

    Tavrin::RefData ref;
    ref.symbol = "S";
    ref.exchange = "SSE";
    ref.market = "CS";
    ref.currency = "CNY";
    ref.lot_size = 100;
    ref.name = "Name";
    // Printed without quotes, so it looks like a number in the text although it is a string.
    ref.exchange_symbol = "600000";
    ref.trade_market = "SH";
    // Has no key in the expected text, and neither do is_expired and the long, short and setting
    // margin rates below. Only min_order_vol and margin_rate are printed, and their values differ
    // from these.
    ref.max_order_vol = 1000000;
    ref.min_order_vol = 100;
    ref.list_date = 19991110;
    ref.last_trade_date = 20991231;
    ref.tplus = 1;
    ref.price_tick = 0.01;
    ref.is_expired = true;
    // Set to true while is_standard keeps its default, so the text must hold one True and one
    // False.
    ref.short_sellable = true;
    ref.product_name = "stock";
    ref.value_per_unit = 1;
    ref.margin_rate = 0.1;
    ref.long_margin_rate = 0.2;
    ref.short_margin_rate = 0.3;
    ref.setting_margin_rate = 0.4;

    Tavrin::StrategyExitInfo exit;
    // The code is printed in quotes and the message without them, the reverse of what their types
    // suggest. The result then stands inside an extra pair of braces.
    exit.code = -3;
    exit.msg = "done";
    exit.result = filled_back_test_result();

    Tavrin::StrategyInfo info;
    info.id = "s1";
    info.name = "demo";

    Tavrin::StrategyPnL pnl;
    pnl.id = "s1";
    // The order here is overall, ur, daily, but the text lists daily first, so 1, 2, 3 come out as
    // 3, 2, 1.
    pnl.overall_pnl = 1;
    pnl.ur_pnl = 2;
    pnl.daily_pnl = 3;
    pnl.total_commission = 4;

    Tavrin::SymbolPositionList positions;
    // short_position keeps its defaults, so a printer that swapped the sides or printed one of
    // them twice would fail.
    positions.long_position = filled_symbol_position();

    // The order goldens share kOrderBody and differ in head and tail: only OrderUpdate has
    // exec_type, only OrderStatusUpdate ends with has_execution, and OrderExecReport prints
    // modified without created.
    expect_goldens({
        {"QtyPrice", Tavrin::print(level), R"({ "price": 12.5, "quantity": 1.23457e+06 })"},
        {"Account", Tavrin::print(account),
         R"({ "id": "A1", "market": "CS", "currency": "CNY", "ur_last_pn_l": 0.0001, )"
         R"("all_time_pn_l": 1e-05, "cash_deposited": 100, "cash_available": -2.5, "unit_value": 1, )"
         R"("bonus": 4, "margin": 3, "market_value": 5, "tot_assets": 1045, "total_commission": 0.5 })"},
        {"BackTestParam", Tavrin::print(window),
         R"({ "start_date": "20240101", "end_date": 20241231, "start_timestamp": 1704038400000, )"
         R"("end_timestamp": -1 })"},
        {"BackTestResult", Tavrin::print(filled_back_test_result()), kFilledBackTestResult},
        {"Bar", Tavrin::print(bar),
         R"({ "symbol": "600000.SH", "timespan": "1min", "time_stop": TIME_FORMAT(20240101-080000-123), )"
         R"("trade_date": 20240102, "close": 9, "high": 10, "is_suspended": True, "low": 11, "open": 12, )"
         R"("position": 1, "pre_close": 2, "pre_settle": 3, "settle": 4, "total_turnover": 5, )"
         R"("total_volume": 6, "turnover": 7, "volume": 8 })"},
        {"Instrument", Tavrin::print(instrument),
         R"({ "symbol": "S", "account_id": A1, "trade_account": T 1 })"},
        {"MarketParam", Tavrin::print(market), R"({ "trade_date": "20240102" })"},
        {"OrderStatusUpdate", Tavrin::print(status),
         R"({ "symbol": "S"Q", "trade_account": "TA", "side": "buy", "position_side": "long", )"
         R"("tif": "DAY", "position_effect": 1, "order_type": 2{limit}, "order_status": 3{filled}, )" +
             kOrderBody + R"("created": 1000, "modified": 2000, "has_execution": True })"},
        {"OrderUpdate", Tavrin::print(update),
         R"({ "symbol": "S"Q", "trade_account": "TA", "side": "buy", "position_side": "long", )"
         R"("tif": "DAY", "position_effect": 1, "order_type": 1{market}, )"
         R"("order_status": 14{accepted_for_bidding}, "exec_type": 6{replace}, )" +
             kOrderBody + R"("created": 1000, "modified": 2000 })"},
        {"OrderExecReport", Tavrin::print(report),
         R"({ "symbol": "S"Q", "trade_account": "TA", "side": "buy", "position_side": "long", )"
         R"("tif": "DAY", "position_effect": 1, "order_type": , "order_status": 6{replaced}, )" +
             kOrderBody + R"("modified": 2000 })"},
        {"OverallPosition", Tavrin::print(overall),
         R"({ "account_id": "a1", "symbol": "S", "buy_price": 1, "sell_price": 2, "buy_qty": 3, )"
         R"("sell_qty": 4, "long_qty": 8, "short_qty": 9, "long_price": 10, "short_price": 11, )"
         R"("long_last_ur_pnl": 12, "short_last_ur_pnl": 13, "last_ur_pnl": 5, "long_available_qty": 6, )"
         R"("short_available_qty": 7, "long_margin": 14, "short_margin": 15, "long_market_value": 16, )"
         R"("short_market_value": 17 })"},
        {"Quote", Tavrin::print(quote),
         R"({ "symbol": "IF2401.CFE", "ask": 2, "ask_volume": 4, "asks": [ ], "bid": 1, )"
         R"("bid_volume": 3, "bids": [ { "price": 1, "quantity": 100 }, { "price": 0.5, "quantity": 200 }], )"
         R"("ceil": 14, "close": 13, "floor": 15, "high": 10, "last": 5, "last_turnover": 7, )"
         R"("last_volume": 6, "low": 11, "open": 12, "position": 16, "pre_close": 17, "pre_settle": 18, )"
         R"("exchange_time": TIME_FORMAT(1704067200123), "total_turnover": 9, "total_volume": 8, )"
         R"("trade_date": 20240102 })"},
        {"RefData", Tavrin::print(ref),
         R"({ "symbol": "S", "market": "CS", "exchange": "SSE", "product_name": "stock", )"
         R"("currency": "CNY", "lot_size": 100, "name": "Name", "tplus": 1, "margin_rate": 0.1, )"
         R"("short_sellable": True, "value_per_unit": 1, "price_tick": 0.01, "exchange_symbol": 600000, )"
         R"("is_standard": False, "trade_market": "SH", "list_date": 19991110, )"
         R"("last_trade_date": 20991231, "min_order_vol": 100 })"},
        {"StrategyExitInfo", Tavrin::print(exit),
         R"({ "code": "-3", "msg": done, "result": { )" + kFilledBackTestResult + " } }"},
        {"StrategyInfo", Tavrin::print(info), R"({ "id": "s1", "name": "demo" })"},
        {"StrategyPnL", Tavrin::print(pnl),
         R"({ "id": "s1", "daily_pnl": 3, "ur_pnl": 2, "overall_pn_l": 1, "total_commission": 4 })"},
        {"SymbolPosition", Tavrin::print(filled_symbol_position()), kFilledSymbolPosition},
        {"SymbolPositionList", Tavrin::print(positions),
         R"({"long_position": )" + kFilledSymbolPosition + R"(, "short_position": )" +
             kDefaultSymbolPosition + " }"},
    });
}

TEST(PrintTest, OrderCodeTexts) {
    // Codes start at 1 and the array at 0, so the name of a code is at index code - 1. Inserting a
    // name shifts all later codes.
    const char* statuses[] = {"new",        "partially_filled", "filled",     "done_for_day",
                              "canceled",   "replaced",         "pending_cancel", "stopped",
                              "rejected",   "suspended",        "pending_new", "calculated",
                              "expired",    "accepted_for_bidding", "pending_replace"};
    for (int code = 1; code <= 15; ++code) {
        // For code 3 this builds 3{filled} from statuses[2].
        const std::string status = std::to_string(code) + "{" + statuses[code - 1] + "}";
        EXPECT_EQ(Tavrin::order_status_text(code), status);
        // Both lookups share their texts except for codes 6 and 14, whose execution names are
        // checked after the loop.
        if (code != 6 && code != 14) {
            EXPECT_EQ(Tavrin::exec_type_text(code), status);
        }
    }
    EXPECT_EQ(Tavrin::exec_type_text(6), "6{replace}");
    EXPECT_EQ(Tavrin::exec_type_text(14), "14{restated}");
    EXPECT_EQ(Tavrin::order_type_text(1), "1{market}");
    EXPECT_EQ(Tavrin::order_type_text(2), "2{limit}");
    // 0 and 16 are the direct neighbours of the valid range 1 to 15. Unknown codes give an empty
    // string, which is why default orders print nothing after those keys.
    for (int outside : {0, -1, 16}) {
        EXPECT_EQ(Tavrin::order_status_text(outside), "");
        EXPECT_EQ(Tavrin::exec_type_text(outside), "");
    }
    EXPECT_EQ(Tavrin::order_type_text(3), "");
    EXPECT_EQ(Tavrin::print_ladder({}), "[ ]");
}

}  // namespace
