/*
 * Declares the records that carry market data, orders, positions, accounts and back-test results
 * between the library and user code. Each struct holds its strings, lists and nested records by
 * value, so a copy owns everything in it and stays valid after the source is gone. Members start
 * at zero, empty or a stated default, and the structs only store: no figure is derived from
 * another or checked against it. None declares a comparison operator, so callers compare the
 * members they need. Records used by value inside another, such as the order levels or the
 * back-test result, are declared before the record that holds them.
 */
#pragma once

// Plain value types of the public API. Member order and types are part of the binary
// interface with user programs and strategy libraries: append nothing in the middle.

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/export.h"

// Out-of-line special members, so that a caller and the library agree on one definition.
#define TAVRIN_VALUE_SPECIAL_MEMBERS(T) \
    T();                                \
    T(const T&);                        \
    T(T&&) noexcept;                    \
    T& operator=(const T&);             \
    T& operator=(T&&) noexcept;         \
    ~T()

namespace Tavrin {

// ---- Market data and bar requests ----

struct TAVRIN_API Bar {
    // The declared constructors mean that Bar is no aggregate, so a braced list of member values
    // does not compile. Create a default one and assign by name; the same holds for every struct
    // using this macro.
    TAVRIN_VALUE_SPECIAL_MEMBERS(Bar);

    std::string symbol;
    int32_t trade_date = 0;
    int64_t time_stop = 0;  // epoch milliseconds
    std::string timespan;   // "1min" ... "1day"
    double high = 0;
    double low = 0;
    double open = 0;
    double close = 0;
    double volume = 0;
    double turnover = 0;
    double total_volume = 0;
    double total_turnover = 0;
    double pre_close = 0;
    double position = 0;
    double settle = 0;
    double pre_settle = 0;
    bool is_suspended = false;
    std::string timestamp;
};

// The two-argument constructor has no parameter for fields or alignment, so a caller who wants
// either uses the four-argument one or assigns the members afterwards. Strings and the list are
// taken by value, which lets a caller move them in.
struct TAVRIN_API BarOptions {
    TAVRIN_VALUE_SPECIAL_MEMBERS(BarOptions);
    BarOptions(std::string price_mode, bool pre_fill);
    BarOptions(std::string price_mode, bool pre_fill, std::vector<std::string> fields,
               std::string alignment);

    std::string price_mode = "pre";
    bool pre_fill = true;
    std::vector<std::string> fields;  // the twelve bar values unless given
    std::string alignment;
};

// One request shares a single date range, timespan and subscribe mode among all its symbols;
// symbols that need different bar lengths need separate requests.
struct TAVRIN_API RegistBarParam {
    TAVRIN_VALUE_SPECIAL_MEMBERS(RegistBarParam);

    int32_t start_date = 0;
    int32_t end_date = 0;
    std::vector<std::string> symbols;
    std::string timespan = "1day";
    std::string subscribe_mode = "single_only";
};

// Only the default constructor is declared, so copying is the implicit memberwise kind and the
// type stays trivially copyable, which keeps the level lists of Quote cheap to copy. QtyPrice{100,
// 9.5} does not compile because of that constructor.
struct TAVRIN_API QtyPrice {
    QtyPrice();

    double quantity = 0;
    double price = 0;
};

struct TAVRIN_API Quote {
    TAVRIN_VALUE_SPECIAL_MEMBERS(Quote);

    std::string symbol;
    double bid = 0;
    double ask = 0;
    double bid_volume = 0;
    double ask_volume = 0;
    double last = 0;
    double last_volume = 0;
    double last_turnover = 0;
    double total_volume = 0;
    double total_turnover = 0;
    double high = 0;
    double low = 0;
    double open = 0;
    double close = 0;
    int32_t trade_date = 0;
    int64_t exchange_time = 0;
    double ceil = 0;
    double floor = 0;
    double position = 0;
    // A default quote has no levels, so test for empty before reading bids[0]. Nothing here ties
    // that entry to the separate `bid` and `bid_volume` members; code that changes one must change
    // the other.
    std::vector<QtyPrice> bids;  // best level first
    // Its length is independent of `bids`: with 5 bids and 3 asks, a loop over both sides must
    // bound each index by its own list.
    std::vector<QtyPrice> asks;
    double pre_close = 0;
    double pre_settle = 0;
};

struct TAVRIN_API RefData {
    TAVRIN_VALUE_SPECIAL_MEMBERS(RefData);

    std::string symbol;
    std::string exchange;
    std::string market;
    std::string currency;
    double lot_size = 0;
    std::string name;
    std::string exchange_symbol;
    std::string trade_market;
    // Zero is also the default, so a reader cannot tell from the value alone whether a limit of 0
    // was set or never filled in.
    int32_t max_order_vol = 0;
    int32_t min_order_vol = 0;
    int32_t list_date = 0;
    int32_t last_trade_date = 0;
    int32_t tplus = 0;
    double price_tick = 0;
    bool is_expired = false;
    bool short_sellable = false;
    std::string product_name;
    int32_t value_per_unit = 0;
    double margin_rate = 0;
    double long_margin_rate = 0;
    double short_margin_rate = 0;
    double setting_margin_rate = 0;
    bool is_standard = false;
};

// The argument of StrategyAnalyzer::on_before_market_open; trivially copyable.
struct MarketParam {
    // Without declared constructors this stays an aggregate, so MarketParam{20200215} sets the
    // date directly. Adding a string or vector member would end the trivial copying.
    int32_t trade_date = 0;
};

// ---- Orders ----

struct TAVRIN_API OrderUpdate {
    TAVRIN_VALUE_SPECIAL_MEMBERS(OrderUpdate);

    std::string symbol;
    std::string trade_account;
    std::string side;           // "buy" / "sell"
    std::string position_side;  // "long" / "short"
    int32_t position_effect = 0;
    int32_t order_type = 0;
    int32_t order_status = 0;
    std::string tif;  // "DAY" / "FAK" / "FOK"
    // Of the three order types only this one has the member. It sits between `tif` and the
    // doubles, so the members after it lie at other offsets than in OrderStatusUpdate.
    int32_t exec_type = 0;
    double qty = 0;
    double price = 0;
    double cum_qty = 0;
    double avg_px = 0;
    double commission = 0;
    std::string id;
    std::string user_id;
    std::string account_id;
    std::string strategy_id;
    std::string portfolio_id;
    std::string external_order_id;
    int32_t trade_date = 0;
    int64_t created = 0;
    int64_t modified = 0;
};

// Its doubles run cum_qty, avg_px, qty, price, commission, unlike the other two order types.
struct TAVRIN_API OrderExecReport {
    TAVRIN_VALUE_SPECIAL_MEMBERS(OrderExecReport);

    std::string symbol;
    std::string trade_account;
    std::string side;
    std::string position_side;
    int32_t position_effect = 0;
    int32_t order_type = 0;
    int32_t order_status = 0;
    std::string tif;
    // Convert between the order types by member name, never by position, since the compiler
    // accepts any double for another. Values 1000, 10, 300 listed as qty, price, cum_qty in an
    // OrderUpdate would land here as cum_qty 1000, avg_px 10 and qty 300.
    double cum_qty = 0;
    double avg_px = 0;
    double qty = 0;
    double price = 0;
    double commission = 0;
    std::string id;
    std::string user_id;
    std::string account_id;
    std::string strategy_id;
    std::string portfolio_id;
    std::string external_order_id;
    int32_t trade_date = 0;
    // There is no `created` beside it, unlike in the other two order types, so a conversion from
    // this report to one of them leaves that time at 0 unless it is supplied from elsewhere.
    int64_t modified = 0;
};

// Holds the members of OrderUpdate in the same order, except that exec_type is absent and
// has_execution is added at the end. The two are unrelated types, so a member added to one has to
// be added to the other and to any code copying between them.
struct TAVRIN_API OrderStatusUpdate {
    TAVRIN_VALUE_SPECIAL_MEMBERS(OrderStatusUpdate);

    std::string symbol;
    std::string trade_account;
    std::string side;
    std::string position_side;
    int32_t position_effect = 0;
    int32_t order_type = 0;
    int32_t order_status = 0;
    std::string tif;
    double qty = 0;
    double price = 0;
    double cum_qty = 0;
    double avg_px = 0;
    double commission = 0;
    std::string id;
    std::string user_id;
    std::string account_id;
    std::string strategy_id;
    std::string portfolio_id;
    std::string external_order_id;
    int32_t trade_date = 0;
    int64_t created = 0;
    int64_t modified = 0;
    bool has_execution = false;
};

// ---- Positions, accounts and strategies ----

struct TAVRIN_API SymbolPosition {
    TAVRIN_VALUE_SPECIAL_MEMBERS(SymbolPosition);

    std::string position_side;  // "long" / "short"
    std::string symbol;
    double pos_qty = 0;
    double pos_daily_qty = 0;
    double pos_price = 0;
    double pos_high = 0;
    double pos_low = 0;
    int64_t pos_time = 0;  // epoch milliseconds
    double pos_ur_pnl = 0;
    double available_qty = 0;
    double daily_ur_pnl = 0;
    int32_t pos_trade_date = 0;
    double pos_margin = 0;
    double pos_market_value = 0;
    double pos_daily_overall_pnl = 0;
};

// Two fixed slots, not a growing list: both sides exist in every object. A slot nobody filled has
// an empty position_side and zero quantities, and the slot itself does not set that text.
struct TAVRIN_API SymbolPositionList {
    TAVRIN_VALUE_SPECIAL_MEMBERS(SymbolPositionList);

    SymbolPosition long_position;
    SymbolPosition short_position;
};

// Puts both sides of a symbol in one flat record, told apart by the long_ and short_ prefixes, and
// names the account, which SymbolPosition does not.
struct TAVRIN_API OverallPosition {
    TAVRIN_VALUE_SPECIAL_MEMBERS(OverallPosition);

    std::string account_id;
    std::string symbol;
    double buy_price = 0;
    double sell_price = 0;
    double buy_qty = 0;
    double sell_qty = 0;
    double last_ur_pnl = 0;
    double long_available_qty = 0;
    double short_available_qty = 0;
    double long_qty = 0;
    double short_qty = 0;
    double long_price = 0;
    double short_price = 0;
    double long_last_ur_pnl = 0;
    double short_last_ur_pnl = 0;
    double long_margin = 0;
    double short_margin = 0;
    double long_market_value = 0;
    double short_market_value = 0;
};

struct TAVRIN_API Account {
    TAVRIN_VALUE_SPECIAL_MEMBERS(Account);

    std::string id;
    std::string market;
    std::string currency;
    double daily_pnl = 0;
    double ur_last_pnl = 0;
    double all_time_pnl = 0;
    double cash_deposited = 0;
    double cash_available = 0;
    double cash = 0;
    double unit_value = 0;
    double margin = 0;
    double bonus = 0;
    double market_value = 0;
    // Stored as given: changing `cash` or `market_value` does not update it, so code that edits an
    // account must set the total as well.
    double tot_assets = 0;
    double total_commission = 0;
};

struct TAVRIN_API StrategyPnL {
    TAVRIN_VALUE_SPECIAL_MEMBERS(StrategyPnL);

    std::string id;
    double overall_pnl = 0;
    double ur_pnl = 0;
    double daily_pnl = 0;
    double total_commission = 0;
};

struct TAVRIN_API StrategyInfo {
    TAVRIN_VALUE_SPECIAL_MEMBERS(StrategyInfo);

    std::string id;
    std::string name;
};

struct TAVRIN_API Instrument {
    TAVRIN_VALUE_SPECIAL_MEMBERS(Instrument);

    std::string symbol;
    std::string account_id;
    std::string trade_account;
};

// ---- Strategy end and back-test ----

struct TAVRIN_API BackTestResult {
    TAVRIN_VALUE_SPECIAL_MEMBERS(BackTestResult);

    std::string back_test_id;
    int32_t day_count = 0;
    double annualized_return = 0;
    double maximum_drawdown = 0;
    double sharpe_ratio = 0;
    double standard_annualized_return = 0;
    double volatility = 0;
    double strategy_return = 0;
    double ur_asset = 0;
    double win_ratio = 0;
    int64_t quote_count = 0;
    int64_t cost_time = 0;
};

struct TAVRIN_API StrategyExitInfo {
    TAVRIN_VALUE_SPECIAL_MEMBERS(StrategyExitInfo);

    int32_t code = 0;
    std::string msg;
    // Held by value, so it is present for every exit; if nobody filled it, back_test_id is empty
    // and all figures are 0.
    BackTestResult result;
};

// The dates and the timestamps are two separate ranges. Setting start_date leaves start_timestamp
// at 0, and the reverse.
struct TAVRIN_API BackTestParam {
    BackTestParam();

    int32_t start_date = 0;
    int32_t end_date = 0;
    int64_t start_timestamp = 0;
    int64_t end_timestamp = 0;
};

// ---- Level-2 records ----

struct TAVRIN_API SubTrans {
    TAVRIN_VALUE_SPECIAL_MEMBERS(SubTrans);

    std::string serial_id;
    int64_t timestamp = 0;
    // A whole number, unlike the double quantities of the order types: assigning 100.7 stores 100,
    // and a value above 2,147,483,647 does not fit.
    int32_t qty = 0;
    double price = 0;
};

// The order-centred view: one order with any number of trades. The nested trades carry no symbol
// or channel_id of their own, so keep the enclosing record at hand when passing one on.
struct TAVRIN_API TradeOrder {
    TAVRIN_VALUE_SPECIAL_MEMBERS(TradeOrder);

    std::string symbol;
    std::string channel_id;
    std::string serial_id;
    int32_t qty = 0;
    double price = 0;
    std::string direction;
    int32_t order_type = 0;
    int64_t timestamp = 0;
    std::vector<SubTrans> trans;
};

struct TAVRIN_API SubOrder {
    TAVRIN_VALUE_SPECIAL_MEMBERS(SubOrder);

    std::string serial_id;
    int64_t timestamp = 0;
    int32_t qty = 0;
    double price = 0;
    std::string direction;
    int32_t order_type = 0;
};

// The trade-centred counterpart of TradeOrder: one trade with exactly one buy and one sell order.
struct TAVRIN_API TradeTrans {
    TAVRIN_VALUE_SPECIAL_MEMBERS(TradeTrans);

    std::string symbol;
    std::string channel_id;
    std::string serial_id;
    int32_t qty = 0;
    double price = 0;
    // The default is the zero character, not the digit '0', so test for an unset type with == 0
    // and do not print it unchecked.
    char trade_type = 0;  // one character, not a text
    int64_t timestamp = 0;
    // Both orders exist even when only one was filled; an untouched one shows an empty serial_id.
    SubOrder buy_order;
    SubOrder sell_order;
};

}  // namespace Tavrin
