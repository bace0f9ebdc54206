#pragma once

// The trampolines of the overridable interfaces: each forwards every virtual operation to the
// Python method of the same name on the object's Python subclass, or, without one, to the
// interface's own body (or the pure-function error, "Tried to call pure virtual function
// \"StrategyApi::exit\""). They add no data members.
//
// Every operation takes the interpreter lock for the lookup and the call only; on a thread the
// library started it makes a thread state of its own for the outermost call (pybind11's guard).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/strategy_api.h"

namespace tavrin_py {

namespace py = pybind11;

// Unqualified, so that the pure-function errors name the interface as Python sees it.
using Tavrin::StrategyAnalyzer;
using Tavrin::StrategyApi;

// A record argument reaches the override as a copy that Python owns: the library's record lives
// only for the call, and the override may keep what it receives. Without an override the
// library's default gets the original.
#define TAVRIN_CALLBACK(name, ...)                                                 \
    PYBIND11_OVERRIDE_IMPL(void, StrategyAnalyzer, #name, sApi, __VA_ARGS__);      \
    StrategyAnalyzer::name(sApi, __VA_ARGS__)
#define TAVRIN_RECORD_CALLBACK(name, Record, record)                                    \
    PYBIND11_OVERRIDE_IMPL(void, StrategyAnalyzer, #name, sApi, Record(record));       \
    StrategyAnalyzer::name(sApi, record)

class StrategyAnalyzer_Overloads : public StrategyAnalyzer {
public:
    using StrategyAnalyzer::StrategyAnalyzer;
    using Api = std::shared_ptr<StrategyApi>;

    void on_initialize(Api sApi) override { PYBIND11_OVERRIDE(void, StrategyAnalyzer, on_initialize, sApi); }
    void on_before_market_open(Api sApi, const Tavrin::MarketParam& marketParam) override {
        TAVRIN_RECORD_CALLBACK(on_before_market_open, Tavrin::MarketParam, marketParam);
    }
    void on_bar(Api sApi, const Tavrin::Bar& bar) override { TAVRIN_RECORD_CALLBACK(on_bar, Tavrin::Bar, bar); }
    void on_depth(Api sApi, const Tavrin::Quote& quote) override {
        TAVRIN_RECORD_CALLBACK(on_depth, Tavrin::Quote, quote);
    }
    void on_handle_data(Api sApi, int64_t timeExch) override { TAVRIN_CALLBACK(on_handle_data, timeExch); }
    void on_timer(Api sApi) override { PYBIND11_OVERRIDE(void, StrategyAnalyzer, on_timer, sApi); }
    void on_terminate(Api sApi, const Tavrin::StrategyExitInfo& exitInfo) override {
        TAVRIN_RECORD_CALLBACK(on_terminate, Tavrin::StrategyExitInfo, exitInfo);
    }
    void on_order_update(Api sApi, const Tavrin::OrderUpdate& orderUpdate) override {
        TAVRIN_RECORD_CALLBACK(on_order_update, Tavrin::OrderUpdate, orderUpdate);
    }
    void on_first_depth(Api sApi, const Tavrin::Quote& quote) override {
        TAVRIN_RECORD_CALLBACK(on_first_depth, Tavrin::Quote, quote);
    }
};

#undef TAVRIN_CALLBACK
#undef TAVRIN_RECORD_CALLBACK

// A record an override returns for an operation that answers with a reference: the override's
// Python object may go as soon as the trampoline returns, so its value is copied into a place of
// this operation on this thread, valid until the same operation is called again on the thread.
// (One place per record type: each of these record types answers one operation only.)
template <class Record, class... Args>
const Record& keptOverrideResult(const StrategyApi* self, const char* name, const char* pureError,
                                 const Args&... args) {
    thread_local Record kept;
    {
        py::gil_scoped_acquire lock;
        py::function override = py::get_override(self, name);
        if (override) {
            py::object result = override(args...);
            try {
                kept = result.cast<const Record&>();
            } catch (const py::reference_cast_error&) {
                // None: pybind11 would take this error for an argument mismatch of the calling
                // method and report the wrong call; it is the override's result that failed.
                throw std::runtime_error("");
            }
            return kept;
        }
    }
    py::pybind11_fail(pureError);
}

// Records reach an override as copies (see TAVRIN_RECORD_CALLBACK).
#define TAVRIN_PURE(ret, name, ...) PYBIND11_OVERRIDE_PURE(ret, StrategyApi, name, __VA_ARGS__)
#define TAVRIN_PURE0(ret, name) PYBIND11_OVERRIDE_PURE(ret, StrategyApi, name, )
#define TAVRIN_KEPT(Record, name, ...)                                                                      \
    return keptOverrideResult<Record>(this, #name,                                                         \
                                      "Tried to call pure virtual function \"StrategyApi::" #name "\"",     \
                                      __VA_ARGS__)

class StrategyApi_Overloads : public StrategyApi {
public:
    using StrategyApi::StrategyApi;
    // The argument-list form keeps the interface's body, which reaches the text form through the
    // dispatch table (and so a Python override of it).
    using StrategyApi::init;
    using Text = const std::string&;
    using Texts = const std::vector<std::string>&;
    using Frame = std::shared_ptr<Tavrin::FactorDataFrame>;

    int init(Text config_json) override { PYBIND11_OVERRIDE(int, StrategyApi, init, config_json); }
    void reg_analyzer(StrategyAnalyzer* analyzer) override { TAVRIN_PURE(void, reg_analyzer, analyzer); }
    int wait_for_shutdown(int block_time) override { TAVRIN_PURE(int, wait_for_shutdown, block_time); }
    void exit() override { TAVRIN_PURE0(void, exit); }
    double get_value_as_double(Text p) override { TAVRIN_PURE(double, get_value_as_double, p); }
    std::string get_value_as_string(Text p) override { TAVRIN_PURE(std::string, get_value_as_string, p); }
    int64_t get_value_as_long(Text p) override { TAVRIN_PURE(int64_t, get_value_as_long, p); }
    std::string get_value_type(Text p) override { TAVRIN_PURE(std::string, get_value_type, p); }
    void send_custom_message(Text msg) override { TAVRIN_PURE(void, send_custom_message, msg); }
    std::shared_ptr<Tavrin::DataApi> data_api() override { TAVRIN_PURE0(std::shared_ptr<Tavrin::DataApi>, data_api); }
    void set_focus_symbols(const std::set<std::string>& symbols) override {
        TAVRIN_PURE(void, set_focus_symbols, symbols);
    }
    int64_t time_now() override { TAVRIN_PURE0(int64_t, time_now); }
    int date_now() override { TAVRIN_PURE0(int, date_now); }
    std::vector<int> get_trade_dates(int start_date, int end_date, Text market) override {
        TAVRIN_PURE(std::vector<int>, get_trade_dates, start_date, end_date, market);
    }
    std::vector<int> get_prev_trade_dates(int trade_date, int count, Text market) override {
        TAVRIN_PURE(std::vector<int>, get_prev_trade_dates, trade_date, count, market);
    }
    std::vector<int> get_next_trade_dates(int trade_date, int count, Text market) override {
        TAVRIN_PURE(std::vector<int>, get_next_trade_dates, trade_date, count, market);
    }
    int get_trade_day_interval(int start_date, int end_date, Text symbol) override {
        TAVRIN_PURE(int, get_trade_day_interval, start_date, end_date, symbol);
    }
    int get_last_trade_date(int trade_date, Text symbol) override {
        TAVRIN_PURE(int, get_last_trade_date, trade_date, symbol);
    }
    int get_next_trade_date(int trade_date, Text symbol) override {
        TAVRIN_PURE(int, get_next_trade_date, trade_date, symbol);
    }
    int64_t get_seconds_to_next_close_time(Text symbol) override {
        TAVRIN_PURE(int64_t, get_seconds_to_next_close_time, symbol);
    }
    int64_t get_seconds_to_next_start_time(Text symbol) override {
        TAVRIN_PURE(int64_t, get_seconds_to_next_start_time, symbol);
    }
    bool is_trade_date(int trade_date, Text market) override { TAVRIN_PURE(bool, is_trade_date, trade_date, market); }
    bool is_trading_now(Text symbol) override { TAVRIN_PURE(bool, is_trading_now, symbol); }
    Tavrin::RefData get_ref_data(Text symbol) override { TAVRIN_PURE(Tavrin::RefData, get_ref_data, symbol); }
    bool is_suspend(Text symbol, int trade_date) override { TAVRIN_PURE(bool, is_suspend, symbol, trade_date); }
    bool is_ST(Text symbol, int trade_date) override { TAVRIN_PURE(bool, is_ST, symbol, trade_date); }
    bool is_listed(Text symbol, int trade_date) override { TAVRIN_PURE(bool, is_listed, symbol, trade_date); }
    std::string get_continuous_symbol(Text maincfs, int trade_date) override {
        TAVRIN_PURE(std::string, get_continuous_symbol, maincfs, trade_date);
    }
    std::vector<std::string> get_constituent_symbols(Text symbol, int trade_date) override {
        TAVRIN_PURE(std::vector<std::string>, get_constituent_symbols, symbol, trade_date);
    }
    std::vector<std::string> get_appointed_symbols(Text appoint_type, int trade_date) override {
        TAVRIN_PURE(std::vector<std::string>, get_appointed_symbols, appoint_type, trade_date);
    }
    Tavrin::Bar get_bar_current(Text symbol) override { TAVRIN_PURE(Tavrin::Bar, get_bar_current, symbol); }
    Tavrin::FrameMap get_bars_history(Texts symbols, Text timespan, int count,
                                      const Tavrin::BarOptions& options) override {
        TAVRIN_PURE(Tavrin::FrameMap, get_bars_history, symbols, timespan, count, Tavrin::BarOptions(options));
    }
    Frame get_bars_history(Text symbol, Text timespan, int count, const Tavrin::BarOptions& options) override {
        TAVRIN_PURE(Frame, get_bars_history, symbol, timespan, count, Tavrin::BarOptions(options));
    }
    std::string target_position(Text symbol, double qty, double price, Text side, Text tif, Text remark,
                                Text price_list) override {
        TAVRIN_PURE(std::string, target_position, symbol, qty, price, side, tif, remark, price_list);
    }
    std::string target_percent(Text symbol, double percent, double price, Text side, Text tif,
                               Text remark) override {
        TAVRIN_PURE(std::string, target_percent, symbol, percent, price, side, tif, remark);
    }
    void cancel_order(Text symbol, Text side, Text remark) override {
        TAVRIN_PURE(void, cancel_order, symbol, side, remark);
    }
    std::vector<std::string> get_position_symbols() override {
        TAVRIN_PURE0(std::vector<std::string>, get_position_symbols);
    }
    std::vector<std::string> get_focus_and_position_symbols() override {
        TAVRIN_PURE0(std::vector<std::string>, get_focus_and_position_symbols);
    }
    const Tavrin::Account& get_account(Text symbol, Text market) override {
        TAVRIN_KEPT(Tavrin::Account, get_account, symbol, market);
    }
    const Tavrin::SymbolPosition& get_symbol_position(Text symbol, Text side) override {
        TAVRIN_KEPT(Tavrin::SymbolPosition, get_symbol_position, symbol, side);
    }
    std::vector<Tavrin::SymbolPosition> get_symbol_positions() override {
        TAVRIN_PURE0(std::vector<Tavrin::SymbolPosition>, get_symbol_positions);
    }
    const Tavrin::OverallPosition& get_overall_position(Text symbol) override {
        TAVRIN_KEPT(Tavrin::OverallPosition, get_overall_position, symbol);
    }
    const Tavrin::StrategyPnL& get_strategy_pnl() override {
        return keptOverrideResult<Tavrin::StrategyPnL>(
            this, "get_strategy_pnl", "Tried to call pure virtual function \"StrategyApi::get_strategy_pnl\"");
    }
    std::vector<std::string> get_symbol_pool() override { TAVRIN_PURE0(std::vector<std::string>, get_symbol_pool); }
    bool is_focus_symbol(Text symbol) override { TAVRIN_PURE(bool, is_focus_symbol, symbol); }
    bool is_back_test() override { TAVRIN_PURE0(bool, is_back_test); }
    bool is_real_env() override { TAVRIN_PURE0(bool, is_real_env); }
    Frame get_field_one_day(Texts fields, Texts symbols, int trade_date, Text report) override {
        TAVRIN_PURE(Frame, get_field_one_day, fields, symbols, trade_date, report);
    }
    Frame get_field_one_symbol(Texts fields, Text symbol, int start_date, int end_date, int count,
                               bool strict) override {
        TAVRIN_PURE(Frame, get_field_one_symbol, fields, symbol, start_date, end_date, count, strict);
    }
    Frame get_one_field(Text field, Texts symbols, int start_date, int end_date, int count, bool strict) override {
        TAVRIN_PURE(Frame, get_one_field, field, symbols, start_date, end_date, count, strict);
    }
    Frame get_table_data(Text field, Texts symbols, int start_date, int end_date, int count,
                         Texts columns) override {
        TAVRIN_PURE(Frame, get_table_data, field, symbols, start_date, end_date, count, columns);
    }
};

#undef TAVRIN_PURE
#undef TAVRIN_PURE0
#undef TAVRIN_KEPT

}  // namespace tavrin_py
