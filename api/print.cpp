/*
 * Renders the API's value structs as one-line, JSON-like text for people to read. Each print
 * overload feeds its fields to an ObjectText builder, which writes keys, separators and values
 * into a string stream, and close returns the finished string. The order of the chained calls is
 * the order of the keys in the output. Nested objects and ladders are rendered to strings first
 * and then inserted without quotes. The three order types share two template helpers, so their
 * common keys keep the same names and order.
 */
#include "tavrin/print.h"

#include <cstdint>
#include <sstream>
#include <string_view>

#include "api/print_helpers.h"
#include "framework/util/rz_util.h"

namespace Tavrin {
namespace {

// FIX order-status and execution-type names, numbered from 1.
constexpr std::string_view kOrderTypeNames[] = {"market", "limit"};
// The position in the table is the code minus one, so inserting or reordering names changes the
// meaning of every later code.
constexpr std::string_view kOrderStatusNames[] = {
    "new",        "partially_filled", "filled",     "done_for_day", "canceled",
    "replaced",   "pending_cancel",   "stopped",    "rejected",     "suspended",
    "pending_new", "calculated",      "expired",    "accepted_for_bidding", "pending_replace"};
// Differs from the order-status table in two places: code 6 is "replace" instead of "replaced",
// and code 14 is "restated" instead of "accepted_for_bidding".
constexpr std::string_view kExecTypeNames[] = {
    "new",        "partially_filled", "filled",     "done_for_day", "canceled",
    "replace",    "pending_cancel",   "stopped",    "rejected",     "suspended",
    "pending_new", "calculated",      "expired",    "restated",     "pending_replace"};

// N is deduced from the array, so the range check follows the table when names are added. With the
// order-status table, code 3 reads names[2] and gives "3{filled}", while 0 and 16 both give an
// empty string.
template <size_t N>
std::string numbered_name(const std::string_view (&names)[N], int code) {
    // N is cast to int so that the comparison stays signed. The check must come before the lookup,
    // since code - 1 is used directly as the index.
    if (code < 1 || code > static_cast<int>(N)) return {};
    return std::to_string(code) + "{" + std::string(names[code - 1]) + "}";
}

// Builds "{ "key": value, ... }". Numbers go through a default-configured stream, so they read
// 12.5, 100, 1e-05, 1.23457e+06.
class ObjectText {
public:
    // The opening can be replaced because one type, the position list, starts without a space
    // after the brace.
    explicit ObjectText(std::string_view opening = "{ ") { out_ << opening; }

    // Returns the builder itself, as the other field methods do, so that calls can be chained.
    ObjectText& quoted(std::string_view key, const std::string& text) {
        start(key) << '"' << text << '"';
        return *this;
    }
    // For text that already has its final form, such as nested objects, ladders and numbered
    // names. An empty text leaves nothing after the colon, which is what an order type code of 0
    // produces.
    ObjectText& bare(std::string_view key, const std::string& text) {
        start(key) << text;
        return *this;
    }
    // The stream keeps six significant digits, so 123456.78 is written as 123457. The output is
    // meant for reading, not for restoring the exact value.
    ObjectText& number(std::string_view key, double value) {
        start(key) << value;
        return *this;
    }
    // Takes 64 bits so that millisecond timestamps and counts print in full, without the rounding
    // that number applies.
    ObjectText& integer(std::string_view key, int64_t value) {
        start(key) << value;
        return *this;
    }
    ObjectText& quoted_integer(std::string_view key, int64_t value) {
        start(key) << '"' << value << '"';
        return *this;
    }
    // Writes the capitalised words True and False, not the lower-case JSON literals.
    ObjectText& flag(std::string_view key, bool value) {
        start(key) << (value ? "True" : "False");
        return *this;
    }
    // Must be the last call and made once: it appends the closing brace to the stream itself, so a
    // second call would add another brace.
    std::string close() {
        out_ << " }";
        return out_.str();
    }

private:
    // Writes the separator and the key, then hands back the stream for the value. After
    // quoted("id", "a") and number("qty", 2) the stream holds { "id": "a", "qty": 2 and waits for
    // close.
    std::ostringstream& start(std::string_view key) {
        if (!first_) out_ << ", ";
        first_ = false;
        out_ << '"' << key << "\": ";
        return out_;
    }

    std::ostringstream out_;
    // Stays true until the first key is written, which keeps a comma from following the opening
    // brace.
    bool first_ = true;
};

// Keys and forms shared by the three order types, up to the order status.
template <typename Order>
ObjectText& order_head(ObjectText& text, const Order& order) {
    // Stops after the order status so that a caller can insert its own key before order_body;
    // OrderUpdate puts exec_type there.
    return text.quoted("symbol", order.symbol)
        .quoted("trade_account", order.trade_account)
        .quoted("side", order.side)
        .quoted("position_side", order.position_side)
        .quoted("tif", order.tif)
        .integer("position_effect", order.position_effect)
        .bare("order_type", order_type_text(order.order_type))
        .bare("order_status", order_status_text(order.order_status));
}

// From the quantity to the trade date.
template <typename Order>
ObjectText& order_body(ObjectText& text, const Order& order) {
    // Leaves out the creation and modification times, because the three order types do not all
    // print both.
    return text.number("qty", order.qty)
        .number("price", order.price)
        .number("cum_qty", order.cum_qty)
        .number("avg_px", order.avg_px)
        .number("commission", order.commission)
        .quoted("id", order.id)
        .quoted("user_id", order.user_id)
        .quoted("account_id", order.account_id)
        .quoted("strategy_id", order.strategy_id)
        .quoted("portfolio_id", order.portfolio_id)
        .quoted("external_order_id", order.external_order_id)
        .integer("trade_date", order.trade_date);
}

}  // namespace

std::string order_type_text(int code) { return numbered_name(kOrderTypeNames, code); }
std::string order_status_text(int code) { return numbered_name(kOrderStatusNames, code); }
std::string exec_type_text(int code) { return numbered_name(kExecTypeNames, code); }

// An empty ladder gives "[ ]". With entries there is no space before the closing bracket, as in "[
// { ... }, { ... }]".
std::string print_ladder(const std::vector<QtyPrice>& ladder) {
    std::string text = "[ ";
    for (auto level = ladder.begin(); level != ladder.end(); ++level) {
        if (level != ladder.begin()) text += ", ";
        text += print(*level);
    }
    return text + "]";
}

// The unnamed builder lives until the end of the full expression and close returns a string of its
// own, so the result does not depend on the builder. The other single-expression overloads rely on
// the same rule.
std::string print(const QtyPrice& value) {
    return ObjectText().number("price", value.price).number("quantity", value.quantity).close();
}

// Two keys differ from their fields: ur_last_pnl is written as "ur_last_pn_l" and all_time_pnl as
// "all_time_pn_l". Searches of the output must use the key spelling.
std::string print(const Account& value) {
    return ObjectText()
        .quoted("id", value.id)
        .quoted("market", value.market)
        .quoted("currency", value.currency)
        .number("ur_last_pn_l", value.ur_last_pnl)
        .number("all_time_pn_l", value.all_time_pnl)
        .number("cash_deposited", value.cash_deposited)
        .number("cash_available", value.cash_available)
        .number("unit_value", value.unit_value)
        .number("bonus", value.bonus)
        .number("margin", value.margin)
        .number("market_value", value.market_value)
        .number("tot_assets", value.tot_assets)
        .number("total_commission", value.total_commission)
        .close();
}

// Only start_date is put in quotes; end_date and both timestamps are plain integers.
std::string print(const BackTestParam& value) {
    return ObjectText()
        .quoted_integer("start_date", value.start_date)
        .integer("end_date", value.end_date)
        .integer("start_timestamp", value.start_timestamp)
        .integer("end_timestamp", value.end_timestamp)
        .close();
}

std::string print(const BackTestResult& value) {
    return ObjectText()
        .quoted("back_test_id", value.back_test_id)
        .number("annualized_return", value.annualized_return)
        .number("maximum_drawdown", value.maximum_drawdown)
        .number("sharpe_ratio", value.sharpe_ratio)
        .number("standard_annualized_return", value.standard_annualized_return)
        .integer("day_count", value.day_count)
        .number("volatility", value.volatility)
        .number("strategy_return", value.strategy_return)
        .number("ur_asset", value.ur_asset)
        .integer("quote_count", value.quote_count)
        .integer("cost_time", value.cost_time)
        .number("win_ratio", value.win_ratio)
        .close();
}

// The stop time is converted from milliseconds to a stamp and wrapped in TIME_FORMAT( ), without
// quotes.
std::string print(const Bar& value) {
    return ObjectText()
        .quoted("symbol", value.symbol)
        .quoted("timespan", value.timespan)
        .bare("time_stop", "TIME_FORMAT(" + kiv::RZ_Util::msToStamp(value.time_stop) + ")")
        .integer("trade_date", value.trade_date)
        .number("close", value.close)
        .number("high", value.high)
        .flag("is_suspended", value.is_suspended)
        .number("low", value.low)
        .number("open", value.open)
        .number("position", value.position)
        .number("pre_close", value.pre_close)
        .number("pre_settle", value.pre_settle)
        .number("settle", value.settle)
        .number("total_turnover", value.total_turnover)
        .number("total_volume", value.total_volume)
        .number("turnover", value.turnover)
        .number("volume", value.volume)
        .close();
}

// The symbol is quoted but both account texts are bare, whereas the order types quote their trade
// account and account id.
std::string print(const Instrument& value) {
    return ObjectText()
        .quoted("symbol", value.symbol)
        .bare("account_id", value.account_id)
        .bare("trade_account", value.trade_account)
        .close();
}

std::string print(const MarketParam& value) {
    return ObjectText().quoted_integer("trade_date", value.trade_date).close();
}

// The builder is a named variable here because the helpers take it by non-const reference, which
// cannot bind to a temporary.
std::string print(const OrderStatusUpdate& value) {
    ObjectText text;
    order_head(text, value);
    order_body(text, value);
    return text.integer("created", value.created)
        .integer("modified", value.modified)
        .flag("has_execution", value.has_execution)
        .close();
}

// The execution type goes between the two shared parts, so it follows the order status and
// precedes the quantity.
std::string print(const OrderUpdate& value) {
    ObjectText text;
    order_head(text, value).bare("exec_type", exec_type_text(value.exec_type));
    order_body(text, value);
    return text.integer("created", value.created).integer("modified", value.modified).close();
}

// Ends with the modification time alone; no creation time is printed for this type.
std::string print(const OrderExecReport& value) {
    ObjectText text;
    order_head(text, value);
    order_body(text, value);
    return text.integer("modified", value.modified).close();
}

std::string print(const OverallPosition& value) {
    return ObjectText()
        .quoted("account_id", value.account_id)
        .quoted("symbol", value.symbol)
        .number("buy_price", value.buy_price)
        .number("sell_price", value.sell_price)
        .number("buy_qty", value.buy_qty)
        .number("sell_qty", value.sell_qty)
        .number("long_qty", value.long_qty)
        .number("short_qty", value.short_qty)
        .number("long_price", value.long_price)
        .number("short_price", value.short_price)
        .number("long_last_ur_pnl", value.long_last_ur_pnl)
        .number("short_last_ur_pnl", value.short_last_ur_pnl)
        .number("last_ur_pnl", value.last_ur_pnl)
        .number("long_available_qty", value.long_available_qty)
        .number("short_available_qty", value.short_available_qty)
        .number("long_margin", value.long_margin)
        .number("short_margin", value.short_margin)
        .number("long_market_value", value.long_market_value)
        .number("short_market_value", value.short_market_value)
        .close();
}

// Both ladders are rendered by print_ladder and inserted bare. The exchange time stays a raw
// integer inside TIME_FORMAT( ), unlike the stop time of a bar, which is converted to a stamp.
std::string print(const Quote& value) {
    return ObjectText()
        .quoted("symbol", value.symbol)
        .number("ask", value.ask)
        .number("ask_volume", value.ask_volume)
        .bare("asks", print_ladder(value.asks))
        .number("bid", value.bid)
        .number("bid_volume", value.bid_volume)
        .bare("bids", print_ladder(value.bids))
        .number("ceil", value.ceil)
        .number("close", value.close)
        .number("floor", value.floor)
        .number("high", value.high)
        .number("last", value.last)
        .number("last_turnover", value.last_turnover)
        .number("last_volume", value.last_volume)
        .number("low", value.low)
        .number("open", value.open)
        .number("position", value.position)
        .number("pre_close", value.pre_close)
        .number("pre_settle", value.pre_settle)
        .bare("exchange_time", "TIME_FORMAT(" + std::to_string(value.exchange_time) + ")")
        .number("total_turnover", value.total_turnover)
        .number("total_volume", value.total_volume)
        .integer("trade_date", value.trade_date)
        .close();
}

// The exchange symbol is the one text field here written without quotes.
std::string print(const RefData& value) {
    return ObjectText()
        .quoted("symbol", value.symbol)
        .quoted("market", value.market)
        .quoted("exchange", value.exchange)
        .quoted("product_name", value.product_name)
        .quoted("currency", value.currency)
        .number("lot_size", value.lot_size)
        .quoted("name", value.name)
        .integer("tplus", value.tplus)
        .number("margin_rate", value.margin_rate)
        .flag("short_sellable", value.short_sellable)
        .integer("value_per_unit", value.value_per_unit)
        .number("price_tick", value.price_tick)
        .bare("exchange_symbol", value.exchange_symbol)
        .flag("is_standard", value.is_standard)
        .quoted("trade_market", value.trade_market)
        .integer("list_date", value.list_date)
        .integer("last_trade_date", value.last_trade_date)
        .integer("min_order_vol", value.min_order_vol)
        .close();
}

// The message is written bare, and the code is an integer in quotes.
std::string print(const StrategyExitInfo& value) {
    // The result stands inside a second pair of braces.
    return ObjectText()
        .quoted_integer("code", value.code)
        .bare("msg", value.msg)
        .bare("result", "{ " + print(value.result) + " }")
        .close();
}

std::string print(const StrategyInfo& value) {
    return ObjectText().quoted("id", value.id).quoted("name", value.name).close();
}

// The key for overall_pnl is "overall_pn_l", while daily_pnl and ur_pnl keep their field names.
std::string print(const StrategyPnL& value) {
    return ObjectText()
        .quoted("id", value.id)
        .number("daily_pnl", value.daily_pnl)
        .number("ur_pnl", value.ur_pnl)
        .number("overall_pn_l", value.overall_pnl)
        .number("total_commission", value.total_commission)
        .close();
}

// The position side is written bare here but quoted in the order types.
std::string print(const SymbolPosition& value) {
    return ObjectText()
        .quoted("symbol", value.symbol)
        .number("pos_qty", value.pos_qty)
        .number("pos_daily_qty", value.pos_daily_qty)
        .number("pos_price", value.pos_price)
        .number("pos_high", value.pos_high)
        .number("pos_low", value.pos_low)
        .integer("pos_time", value.pos_time)
        .number("pos_ur_pnl", value.pos_ur_pnl)
        .number("available_qty", value.available_qty)
        .number("daily_ur_pnl", value.daily_ur_pnl)
        .integer("pos_trade_date", value.pos_trade_date)
        .number("pos_margin", value.pos_margin)
        .number("pos_market_value", value.pos_market_value)
        .number("pos_daily_overall_pnl", value.pos_daily_overall_pnl)
        .bare("position_side", value.position_side)
        .close();
}

// Passing "{" as the opening makes the text start with {"long_position": and no space, while close
// still puts a space before the final brace.
std::string print(const SymbolPositionList& value) {
    return ObjectText("{")
        .bare("long_position", print(value.long_position))
        .bare("short_position", print(value.short_position))
        .close();
}

}  // namespace Tavrin
