// The public value types as Python classes: one read-write attribute per field in declaration
// order, `__repr__` from Tavrin::print where the library has one. Instances are held through
// shared pointers; list fields read as fresh lists of copies, nested records read as views into
// their owner (which they keep alive).

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "tavrin/print.h"
#include "tavrin/value_types.h"

namespace tavrin_py {
namespace {

// Naming std::shared_ptr<T> as the holder lets a Python object and C++ code share ownership of one
// instance. pybind11 needs that holder to convert between a Python object and a
// std::shared_ptr<T>, so a class bound with the default holder could not be passed that way.
template <class T>
using ValueClass = py::class_<T, std::shared_ptr<T>>;

// Binds the class with a constructor that takes no arguments, so T must be default-constructible.
// The return value is a handle to the Python type, which the module also keeps, so callers can
// chain further definitions on it or drop it. No dynamic attributes are enabled: from Python,
// assigning to a name that was never bound raises AttributeError instead of silently creating it.
template <class T>
ValueClass<T> valueClass(py::module_& m, const char* name) {
    ValueClass<T> cls(m, name);
    cls.def(py::init<>());
    return cls;
}

// Instantiates only where Tavrin::print accepts a T, so a type without such an overload fails to
// compile here and must skip the call. Python's str() falls back on __repr__, so this text also
// appears when a script prints the object.
template <class T>
void addRepr(ValueClass<T>& cls) {
    cls.def("__repr__", [](const T& value) { return Tavrin::print(value); });
}

}  // namespace

// Expects an alias T in the enclosing function and starts with a dot, so it can only continue a
// chain on a class handle. The Python name is the spelling of the C++ member: renaming the member
// renames the attribute scripts use, and a name T lacks does not compile.
#define FIELD(name) .def_readwrite(#name, &T::name)
// A list field reads as a new list of copies: elements referring into the vector would change the
// owner behind the script's back and dangle once the vector is replaced.
#define LIST(name)                                                 \
    .def_property(                                                 \
        #name, [](const T& value) { return value.name; },          \
        [](T& value, decltype(T::name) list) { value.name = std::move(list); })

// pybind11 looks up a member's type when the attribute is accessed, not when it is bound. The
// register functions can therefore run in any order, provided the type of each nested or listed
// record is registered before a script touches it.
void registerQtyPrice(py::module_& m) {
    using T = Tavrin::QtyPrice;
    // Expands to valueClass<T>(m, "QtyPrice").def_readwrite("quantity", &T::quantity) and so on.
    // The chain yields a reference to a temporary, and auto copies the handle out of it, which
    // gives addRepr the named object it needs.
    auto cls = valueClass<T>(m, "QtyPrice") FIELD(quantity) FIELD(price);
    addRepr(cls);
}

void registerQuote(py::module_& m) {
    using T = Tavrin::Quote;
    // Because bids and asks go through LIST, quote.bids.append(x) or an edit to quote.bids[0]
    // changes only the copy just read. A script has to read the list, change it and assign it back
    // whole.
    auto cls = valueClass<T>(m, "Quote")
        FIELD(symbol) FIELD(bid) FIELD(ask) FIELD(bid_volume) FIELD(ask_volume) FIELD(last)
        FIELD(last_volume) FIELD(last_turnover) FIELD(total_volume) FIELD(total_turnover) FIELD(high)
        FIELD(low) FIELD(open) FIELD(close) FIELD(trade_date) FIELD(exchange_time) FIELD(ceil)
        FIELD(floor) FIELD(position) LIST(bids) LIST(asks) FIELD(pre_close) FIELD(pre_settle);
    addRepr(cls);
}

void registerSubTrans(py::module_& m) {
    using T = Tavrin::SubTrans;
    // No addRepr here, so Python shows pybind11's default text with the type name and address. The
    // handle is not needed after the chain and is dropped.
    valueClass<T>(m, "SubTrans") FIELD(serial_id) FIELD(timestamp) FIELD(qty) FIELD(price);
}

void registerTradeOrder(py::module_& m) {
    using T = Tavrin::TradeOrder;
    valueClass<T>(m, "TradeOrder")
        FIELD(symbol) FIELD(channel_id) FIELD(serial_id) FIELD(qty) FIELD(price) FIELD(direction)
        FIELD(order_type) FIELD(timestamp) LIST(trans);
}

void registerSubOrder(py::module_& m) {
    using T = Tavrin::SubOrder;
    valueClass<T>(m, "SubOrder")
        FIELD(serial_id) FIELD(timestamp) FIELD(qty) FIELD(price) FIELD(direction) FIELD(order_type);
}

void registerTradeTrans(py::module_& m) {
    using T = Tavrin::TradeTrans;
    // The trade_type setter leaves the check to pybind11's char conversion: an empty text, a
    // longer one or a character above U+00FF raises ValueError. Characters from U+0080 to U+00FF
    // are folded back into one byte, so a value that was read can be written again unchanged.
    valueClass<T>(m, "TradeTrans")
        FIELD(symbol) FIELD(channel_id) FIELD(serial_id) FIELD(qty) FIELD(price)
        // One byte, read as the character of that code (Latin-1), so that any byte reads back:
        // a byte above 0x7f is no UTF-8 text on its own. Written from a text of one character.
        .def_property(
            "trade_type",
            [](const T& value) {
                const char byte = value.trade_type;
                // The explicit length of 1 makes a zero byte read as a one-character text rather
                // than an empty one; byte 0xC4 reads as U+00C4. The decoder returns a new
                // reference, so it is stolen: borrowing would add a second count and leak the
                // string.
                return py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(&byte, 1, nullptr));
            },
            [](T& value, char trade_type) { value.trade_type = trade_type; })
        FIELD(timestamp) FIELD(buy_order) FIELD(sell_order);
}

void registerBarOptions(py::module_& m) {
    using T = Tavrin::BarOptions;
    // Bound without valueClass so that the constructors with arguments are tried first, in the
    // order listed. BarOptions("x") fails the first for want of pre_fill and fields, then matches
    // the second with pre_fill true; BarOptions("x", False, ["a"]) matches the first. Alignment is
    // accepted only together with fields, so BarOptions("x", alignment="y") raises TypeError.
    py::class_<T, std::shared_ptr<T>>(m, "BarOptions")
        .def(py::init<std::string, bool, std::vector<std::string>, std::string>(), py::arg("price_mode"),
             py::arg("pre_fill"), py::arg("fields"), py::arg("alignment") = "")
        .def(py::init<std::string, bool>(), py::arg("price_mode"), py::arg("pre_fill") = true)
        .def(py::init<>())
        FIELD(price_mode) FIELD(pre_fill) LIST(fields) FIELD(alignment);
}

void registerRegistBarParam(py::module_& m) {
    using T = Tavrin::RegistBarParam;
    // The symbols list follows the same copy rule as other LIST members: appending to what was
    // read does not add a symbol to the parameter object.
    valueClass<T>(m, "RegistBarParam")
        FIELD(start_date) FIELD(end_date) LIST(symbols) FIELD(timespan) FIELD(subscribe_mode);
}

void registerBar(py::module_& m) {
    using T = Tavrin::Bar;
    auto cls = valueClass<T>(m, "Bar")
        FIELD(symbol) FIELD(trade_date) FIELD(time_stop) FIELD(timespan) FIELD(high) FIELD(low)
        FIELD(open) FIELD(close) FIELD(volume) FIELD(turnover) FIELD(total_volume)
        FIELD(total_turnover) FIELD(pre_close) FIELD(position) FIELD(settle) FIELD(pre_settle)
        FIELD(is_suspended) FIELD(timestamp);
    addRepr(cls);
}

void registerRefData(py::module_& m) {
    using T = Tavrin::RefData;
    // A member added to the C++ struct stays invisible to scripts until it gets its own FIELD
    // entry here; nothing checks that the chain is complete.
    auto cls = valueClass<T>(m, "RefData")
        FIELD(symbol) FIELD(exchange) FIELD(market) FIELD(currency) FIELD(lot_size) FIELD(name)
        FIELD(exchange_symbol) FIELD(trade_market) FIELD(max_order_vol) FIELD(min_order_vol)
        FIELD(list_date) FIELD(last_trade_date) FIELD(tplus) FIELD(price_tick) FIELD(is_expired)
        FIELD(short_sellable) FIELD(product_name) FIELD(value_per_unit) FIELD(margin_rate)
        FIELD(long_margin_rate) FIELD(short_margin_rate) FIELD(setting_margin_rate) FIELD(is_standard);
    addRepr(cls);
}

void registerStrategyInfo(py::module_& m) {
    using T = Tavrin::StrategyInfo;
    auto cls = valueClass<T>(m, "StrategyInfo") FIELD(id) FIELD(name);
    addRepr(cls);
}

void registerAccount(py::module_& m) {
    using T = Tavrin::Account;
    auto cls = valueClass<T>(m, "Account")
        FIELD(id) FIELD(market) FIELD(currency) FIELD(daily_pnl) FIELD(ur_last_pnl) FIELD(all_time_pnl)
        FIELD(cash_deposited) FIELD(cash_available) FIELD(cash) FIELD(unit_value) FIELD(margin)
        FIELD(bonus) FIELD(market_value) FIELD(tot_assets) FIELD(total_commission);
    addRepr(cls);
}

void registerOverallPosition(py::module_& m) {
    using T = Tavrin::OverallPosition;
    auto cls = valueClass<T>(m, "OverallPosition")
        FIELD(account_id) FIELD(symbol) FIELD(buy_price) FIELD(sell_price) FIELD(buy_qty)
        FIELD(sell_qty) FIELD(last_ur_pnl) FIELD(long_available_qty) FIELD(short_available_qty)
        FIELD(long_qty) FIELD(short_qty) FIELD(long_price) FIELD(short_price) FIELD(long_last_ur_pnl)
        FIELD(short_last_ur_pnl) FIELD(long_margin) FIELD(short_margin) FIELD(long_market_value)
        FIELD(short_market_value);
    addRepr(cls);
}

void registerStrategyPnL(py::module_& m) {
    using T = Tavrin::StrategyPnL;
    auto cls = valueClass<T>(m, "StrategyPnL")
        FIELD(id) FIELD(overall_pnl) FIELD(ur_pnl) FIELD(daily_pnl) FIELD(total_commission);
    addRepr(cls);
}

void registerSymbolPosition(py::module_& m) {
    using T = Tavrin::SymbolPosition;
    // No __eq__ is bound for this class, so Python compares instances by identity: two positions
    // with equal fields are still unequal, and a script has to compare the fields itself.
    auto cls = valueClass<T>(m, "SymbolPosition")
        FIELD(position_side) FIELD(symbol) FIELD(pos_qty) FIELD(pos_daily_qty) FIELD(pos_price)
        FIELD(pos_high) FIELD(pos_low) FIELD(pos_time) FIELD(pos_ur_pnl) FIELD(available_qty)
        FIELD(daily_ur_pnl) FIELD(pos_trade_date) FIELD(pos_margin) FIELD(pos_market_value)
        FIELD(pos_daily_overall_pnl);
    addRepr(cls);
}

void registerSymbolPositionList(py::module_& m) {
    using T = Tavrin::SymbolPositionList;
    // FIELD reads a member that is a bound record as a reference into its owner, so a change made
    // through it lands in the owner. Assigning a whole record copies it in, and later edits to the
    // assigned object are not seen.
    auto cls = valueClass<T>(m, "SymbolPositionList") FIELD(long_position) FIELD(short_position);
    addRepr(cls);
}

void registerInstrument(py::module_& m) {
    using T = Tavrin::Instrument;
    auto cls = valueClass<T>(m, "Instrument") FIELD(symbol) FIELD(account_id) FIELD(trade_account);
    addRepr(cls);
}

void registerBackTestParam(py::module_& m) {
    using T = Tavrin::BackTestParam;
    auto cls = valueClass<T>(m, "BackTestParam")
        FIELD(start_date) FIELD(end_date) FIELD(start_timestamp) FIELD(end_timestamp);
    addRepr(cls);
}

void registerMarketParam(py::module_& m) {
    using T = Tavrin::MarketParam;
    auto cls = valueClass<T>(m, "MarketParam") FIELD(trade_date);
    addRepr(cls);
}

void registerBackTestResult(py::module_& m) {
    using T = Tavrin::BackTestResult;
    auto cls = valueClass<T>(m, "BackTestResult")
        FIELD(back_test_id) FIELD(day_count) FIELD(annualized_return) FIELD(maximum_drawdown)
        FIELD(sharpe_ratio) FIELD(standard_annualized_return) FIELD(volatility) FIELD(strategy_return)
        FIELD(ur_asset) FIELD(win_ratio) FIELD(quote_count) FIELD(cost_time);
    addRepr(cls);
}

void registerStrategyExitInfo(py::module_& m) {
    using T = Tavrin::StrategyExitInfo;
    auto cls = valueClass<T>(m, "StrategyExitInfo") FIELD(code) FIELD(msg) FIELD(result);
    addRepr(cls);
}

void registerOrderStatusUpdate(py::module_& m) {
    using T = Tavrin::OrderStatusUpdate;
    auto cls = valueClass<T>(m, "OrderStatusUpdate")
        FIELD(symbol) FIELD(trade_account) FIELD(side) FIELD(position_side) FIELD(position_effect)
        FIELD(order_type) FIELD(order_status) FIELD(tif) FIELD(qty) FIELD(price) FIELD(cum_qty)
        FIELD(avg_px) FIELD(commission) FIELD(id) FIELD(user_id) FIELD(account_id) FIELD(strategy_id)
        FIELD(portfolio_id) FIELD(external_order_id) FIELD(trade_date) FIELD(created) FIELD(modified)
        FIELD(has_execution);
    addRepr(cls);
}

void registerOrderUpdate(py::module_& m) {
    using T = Tavrin::OrderUpdate;
    // Carries exec_type, which OrderStatusUpdate lacks, and has no has_execution. No base class is
    // declared to pybind11 for the order classes, so isinstance does not relate them and one
    // cannot stand in for another as an argument.
    auto cls = valueClass<T>(m, "OrderUpdate")
        FIELD(symbol) FIELD(trade_account) FIELD(side) FIELD(position_side) FIELD(position_effect)
        FIELD(order_type) FIELD(order_status) FIELD(tif) FIELD(exec_type) FIELD(qty) FIELD(price)
        FIELD(cum_qty) FIELD(avg_px) FIELD(commission) FIELD(id) FIELD(user_id) FIELD(account_id)
        FIELD(strategy_id) FIELD(portfolio_id) FIELD(external_order_id) FIELD(trade_date)
        FIELD(created) FIELD(modified);
    addRepr(cls);
}

void registerOrderExecReport(py::module_& m) {
    using T = Tavrin::OrderExecReport;
    // Unlike the two other order classes, this one exposes no created attribute, nor exec_type or
    // has_execution, so script code shared between them must not rely on those.
    auto cls = valueClass<T>(m, "OrderExecReport")
        FIELD(symbol) FIELD(trade_account) FIELD(side) FIELD(position_side) FIELD(position_effect)
        FIELD(order_type) FIELD(order_status) FIELD(tif) FIELD(cum_qty) FIELD(avg_px) FIELD(qty)
        FIELD(price) FIELD(commission) FIELD(id) FIELD(user_id) FIELD(account_id) FIELD(strategy_id)
        FIELD(portfolio_id) FIELD(external_order_id) FIELD(trade_date) FIELD(modified);
    addRepr(cls);
}

#undef FIELD
#undef LIST

}  // namespace tavrin_py
