#pragma once

// The trampolines of the overridable interfaces: each forwards every virtual operation to the
// Python method of the same name on the object's Python subclass, or, without one, to the
// interface's own body (or the pure-function error, "Tried to call pure virtual function
// \"StrategyApi::exit\""). They add no data members.
//
// Every operation takes the interpreter lock for the lookup and the call only (a strategy
// callback only if its thread does not hold it already); on a thread the library started it
// makes a thread state of its own for the outermost call (pybind11's guard).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/run_end.h"
#include "tavrin/data_api.h"
#include "tavrin/strategy_api.h"

namespace tavrin_py {

namespace py = pybind11;

// Unqualified, so that the pure-function errors name the interface as Python sees it.
using Tavrin::BasicSpi;
using Tavrin::DataApi;
using Tavrin::DownloadApi;
using Tavrin::DownloadSpi;
using Tavrin::FactorApi;
using Tavrin::FactorDataFrame;
using Tavrin::KBarApi;
using Tavrin::KBarSpi;
using Tavrin::Level2Api;
using Tavrin::StrategyAnalyzer;
using Tavrin::StrategyApi;

// The strategy callbacks run once per event of a back-test, so their dispatch keeps a cache of
// its own in front of pybind11's lookup, with the same outcome:
//  - A found override that is a plain function of the Python class (or a base), not shadowed by
//    an instance attribute, is remembered with the class and the class's version tag, which
//    Python changes whenever the class or a base is modified; later calls on instances of that
//    class call the function directly (no attribute lookup, bound method or argument tuple).
//  - A callback the class does not override is remembered the same way: pybind11's cache of such
//    misses never forgets a class, so neither does this one (an override assigned to the class
//    afterwards is not seen, as without this cache).
//  - Anything else (an instance attribute, a descriptor, a custom attribute lookup, a call from a
//    Python function of the callback's own name, which may be the override calling the base
//    method through super()) takes pybind11's full lookup every time.
// One entry per callback, for the class seen last: a strategy has one analyzer.
struct CallbackCache {
    const char* name;
    PyObject* key = nullptr;       // the interned name; never released, as the process keeps it
    PyTypeObject* type = nullptr;  // compared only, with version: not referenced
    unsigned int version = 0;
    PyObject* function = nullptr;  // referenced; null for a remembered miss
};

namespace dispatch {

inline bool hasValidVersion(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
}

inline bool remembers(const CallbackCache& cache, PyTypeObject* type) {
    return cache.type == type && hasValidVersion(type) && type->tp_version_tag == cache.version;
}

inline void remember(CallbackCache& cache, PyTypeObject* type, PyObject* function) {
    PyObject* previous = cache.function;
    Py_XINCREF(function);
    cache.type = type;
    cache.version = type->tp_version_tag;
    cache.function = function;
    Py_XDECREF(previous);  // last: releasing a function may run Python code
}

inline void forget(CallbackCache& cache) { remember(cache, nullptr, nullptr); }

// Whether the instance may hold an attribute of the name (which would shadow the class's).
inline bool mayShadow(PyObject* instance, PyObject* key) {
    if (Py_TYPE(instance)->tp_dictoffset == 0) return false;
    PyObject** dict = _PyObject_GetDictPtr(instance);
    if (dict == nullptr) return true;  // a dictionary that could not be made: ask the full lookup
    if (*dict == nullptr) return false;
    PyObject* value = PyDict_GetItemWithError(*dict, key);
    if (value == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return value != nullptr;
}

// The case pybind11 inspects the frame for: a call from a Python function of the callback's
// name, which may be the override itself calling the base method.
inline bool calledFromSameName(const char* name) {
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame == nullptr) return false;
    PyCodeObject* code = PyFrame_GetCode(frame);
    const bool same =
        code->co_argcount > 0 && PyUnicode_CompareWithASCIIString(code->co_name, name) == 0;
    Py_DECREF(code);
    return same;
}

inline PyObject* cachedFunction(const CallbackCache& cache, PyObject* instance) {
    if (cache.function == nullptr || mayShadow(instance, cache.key)) return nullptr;
    return calledFromSameName(cache.name) ? nullptr : cache.function;
}

// After the full lookup found an override: remembered if it is the class's plain function bound
// to this instance, found by the generic attribute lookup.
inline void rememberOverride(CallbackCache& cache, PyObject* instance, PyObject* override) {
    PyTypeObject* type = Py_TYPE(instance);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyMethod_Check(override) ||
        PyMethod_GET_SELF(override) != instance)
        return;
    PyObject* function = PyMethod_GET_FUNCTION(override);
    if (!PyFunction_Check(function) || _PyType_Lookup(type, cache.key) != function ||
        !hasValidVersion(type))
        return;
    remember(cache, type, function);
}

// After the full lookup found none: a miss pybind11 remembers for the class is remembered
// here too; any other (a call through super()) is not.
inline void rememberMiss(CallbackCache& cache, PyTypeObject* type) {
    const auto& misses = py::detail::get_internals().inactive_override_cache;
    const auto key = std::make_pair(reinterpret_cast<const PyObject*>(type), cache.name);
    if (misses.count(key) == 0) return;
    if (hasValidVersion(type))
        remember(cache, type, nullptr);
    else if (cache.type == type)
        forget(cache);
}

template <class T>
struct IsSharedPointer : std::false_type {};
template <class T>
struct IsSharedPointer<std::shared_ptr<T>> : std::true_type {};

// A record becomes a new Python object owning one copy: the library's record lives only for the
// call, and the override may keep what it receives. (A cast of the record itself would answer
// with an existing Python object at its address, such as the caller's own when Python called the
// base method.)
template <class T>
py::object argumentObject(const T& value) {
    if constexpr (std::is_class_v<T> && !IsSharedPointer<T>::value) {
        auto copy = std::make_unique<T>(value);
        py::object converted = py::cast(copy.get(), py::return_value_policy::take_ownership);
        copy.release();
        return converted;
    } else {
        return py::cast(value);
    }
}

template <class... Args>
void call(PyObject* callable, PyObject* self, const Args&... args) {
    py::object converted[] = {argumentObject(args)...};
    PyObject* argv[sizeof...(Args) + 1];
    std::size_t count = 0;
    if (self != nullptr) argv[count++] = self;
    for (const py::object& argument : converted) argv[count++] = argument.ptr();
    PyObject* result = PyObject_Vectorcall(callable, argv, count, nullptr);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

template <class... Args>
bool callOverrideLocked(const StrategyAnalyzer* target, CallbackCache& cache, const Args&... args) {
    static const py::detail::type_info* const info =
        py::detail::get_type_info(typeid(StrategyAnalyzer));
    if (info == nullptr) return false;
    const py::handle instance = py::detail::get_object_handle(target, info);
    if (!instance) return false;
    PyTypeObject* type = Py_TYPE(instance.ptr());
    if (cache.key == nullptr) {
        cache.key = PyUnicode_InternFromString(cache.name);
        if (cache.key == nullptr) throw py::error_already_set();
    }
    if (remembers(cache, type)) {
        if (cache.function == nullptr) return false;
        if (PyObject* function = cachedFunction(cache, instance.ptr())) {
            // Held for the call: the override may replace itself, and so the remembered one.
            const py::object held = py::reinterpret_borrow<py::object>(function);
            call(held.ptr(), instance.ptr(), args...);
            return true;
        }
    }
    const py::function override = py::get_override(target, cache.name);
    if (!override) {
        rememberMiss(cache, type);
        return false;
    }
    rememberOverride(cache, instance.ptr(), override.ptr());
    call(override.ptr(), nullptr, args...);
    return true;
}

// Runs the Python override of a callback if there is one; false sends the caller to the
// library's default. The interpreter lock is taken only when this thread does not hold it (the
// thread inside wait_for_shutdown does).
template <class... Args>
bool callOverride(const StrategyAnalyzer* target, CallbackCache& cache, const Args&... args) {
    PyThreadState* own = PyGILState_GetThisThreadState();
    if (own != nullptr && own == py::detail::get_thread_state_unchecked())
        return callOverrideLocked(target, cache, args...);
    py::gil_scoped_acquire lock;
    return callOverrideLocked(target, cache, args...);
}

}  // namespace dispatch

// A record argument reaches the override as a copy that Python owns; without an override the
// library's default gets the original.
#define TAVRIN_CALLBACK(name, ...)                                                   \
    static CallbackCache cache{#name};                                               \
    if (!dispatch::callOverride(this, cache, sApi __VA_OPT__(, ) __VA_ARGS__))       \
    StrategyAnalyzer::name(sApi __VA_OPT__(, ) __VA_ARGS__)

class StrategyAnalyzer_Overloads : public StrategyAnalyzer {
public:
    using StrategyAnalyzer::StrategyAnalyzer;
    using Api = std::shared_ptr<StrategyApi>;

    void on_initialize(Api sApi) override { TAVRIN_CALLBACK(on_initialize); }
    void on_before_market_open(Api sApi, const Tavrin::MarketParam& marketParam) override {
        TAVRIN_CALLBACK(on_before_market_open, marketParam);
    }
    void on_bar(Api sApi, const Tavrin::Bar& bar) override { TAVRIN_CALLBACK(on_bar, bar); }
    void on_depth(Api sApi, const Tavrin::Quote& quote) override { TAVRIN_CALLBACK(on_depth, quote); }
    void on_handle_data(Api sApi, int64_t timeExch) override { TAVRIN_CALLBACK(on_handle_data, timeExch); }
    void on_timer(Api sApi) override { TAVRIN_CALLBACK(on_timer); }
    void on_terminate(Api sApi, const Tavrin::StrategyExitInfo& exitInfo) override {
        noteRunExit(exitInfo.code, exitInfo.msg);
        TAVRIN_CALLBACK(on_terminate, exitInfo);
    }
    void on_order_update(Api sApi, const Tavrin::OrderUpdate& orderUpdate) override {
        TAVRIN_CALLBACK(on_order_update, orderUpdate);
    }
    void on_first_depth(Api sApi, const Tavrin::Quote& quote) override { TAVRIN_CALLBACK(on_first_depth, quote); }
};

#undef TAVRIN_CALLBACK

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

// The data interfaces. Records and record lists reach an override as copies, as above; a listener
// or frame passed as a shared pointer reaches it as its own Python object.

class BasicSpi_Overloads : public BasicSpi {
public:
    using BasicSpi::BasicSpi;
    void on_connected(const std::string& module) override {
        PYBIND11_OVERRIDE(void, BasicSpi, on_connected, module);
    }
    void on_error(const std::string& module, int reason) override {
        PYBIND11_OVERRIDE(void, BasicSpi, on_error, module, reason);
    }
    void on_disconnected(const std::string& module, int reason) override {
        PYBIND11_OVERRIDE(void, BasicSpi, on_disconnected, module, reason);
    }
};

// on_connected, on_error and on_disconnected keep BasicSpi's empty bodies: a native call of them
// on a Python listener never reaches Python.
class KBarSpi_Overloads : public KBarSpi {
public:
    using KBarSpi::KBarSpi;
    void on_bar_single(const Tavrin::Bar& bar, bool is_last) override {
        PYBIND11_OVERRIDE_PURE(void, KBarSpi, on_bar_single, Tavrin::Bar(bar), is_last);
    }
    void on_bar_group(const std::string& timespan, int64_t time_stop,
                      const std::map<std::string, Tavrin::Bar>& bars) override {
        PYBIND11_OVERRIDE_PURE(void, KBarSpi, on_bar_group, timespan, time_stop, bars);
    }
};

class KBarApi_Overloads : public KBarApi {
public:
    using KBarApi::KBarApi;
    using Text = const std::string&;
    using Texts = const std::vector<std::string>&;
    using Options = const Tavrin::BarOptions&;
    using FrameMap = Tavrin::FrameMap;

    FrameMap get_bar(int start_date, int end_date, Text symbol, Text timespan, Options options) override {
        PYBIND11_OVERRIDE_PURE(FrameMap, KBarApi, get_bar, start_date, end_date, symbol, timespan,
                               Tavrin::BarOptions(options));
    }
    FrameMap get_bars(int start_date, int end_date, Texts symbols, Text timespan, Options options) override {
        PYBIND11_OVERRIDE_PURE(FrameMap, KBarApi, get_bars, start_date, end_date, symbols, timespan,
                               Tavrin::BarOptions(options));
    }
    FrameMap get_bar_by_count(const int64_t& end_time_ms, const int& count, Text symbol, Text timespan,
                              Options options) override {
        PYBIND11_OVERRIDE_PURE(FrameMap, KBarApi, get_bar_by_count, end_time_ms, count, symbol, timespan,
                               Tavrin::BarOptions(options));
    }
    FrameMap get_bars_by_count(const int64_t& end_time_ms, const int& count, Texts symbols, Text timespan,
                               Options options) override {
        PYBIND11_OVERRIDE_PURE(FrameMap, KBarApi, get_bars_by_count, end_time_ms, count, symbols, timespan,
                               Tavrin::BarOptions(options));
    }
    void register_spi(const Tavrin::RegistBarParam& param, std::shared_ptr<KBarSpi> spi) override {
        PYBIND11_OVERRIDE_PURE(void, KBarApi, register_spi, Tavrin::RegistBarParam(param), spi);
    }
};

class Level2Api_Overloads : public Level2Api {
public:
    using Level2Api::Level2Api;
    using Text = const std::string&;
    using Texts = const std::vector<std::string>&;

    std::vector<Tavrin::Quote> get_quotes(int trade_date, Text symbol, Text cond, Texts fields) override {
        PYBIND11_OVERRIDE_PURE(std::vector<Tavrin::Quote>, Level2Api, get_quotes, trade_date, symbol, cond, fields);
    }
    std::vector<Tavrin::TradeOrder> get_orders(int trade_date, Text symbol, Text cond, Texts fields) override {
        PYBIND11_OVERRIDE_PURE(std::vector<Tavrin::TradeOrder>, Level2Api, get_orders, trade_date, symbol, cond,
                               fields);
    }
    std::vector<Tavrin::TradeTrans> get_trans(int trade_date, Text symbol, Text cond, Texts fields) override {
        PYBIND11_OVERRIDE_PURE(std::vector<Tavrin::TradeTrans>, Level2Api, get_trans, trade_date, symbol, cond,
                               fields);
    }
};

// A column or the index name a Python frame returns: the native caller receives a reference, so
// the value is converted into a place of this operation on this thread, valid until the same
// operation is called again on the thread (by any Python frame). One place per operation and
// thread rather than per process, so that native callers on two threads never overwrite each
// other's results. (One place per result type: each type answers one operation only.)
template <class Result, class... Args>
const Result& keptFrameResult(const FactorDataFrame* self, const char* name, const char* pureError,
                              const Args&... args) {
    thread_local Result kept;
    {
        py::gil_scoped_acquire lock;
        py::function override = py::get_override(self, name);
        if (override) {
            kept = override(args...).template cast<Result>();
            return kept;
        }
    }
    py::pybind11_fail(pureError);
}

#define TAVRIN_FRAME_KEPT(Result, name, ...)                                                              \
    return keptFrameResult<Result>(this, #name,                                                          \
                                   "Tried to call pure virtual function \"FactorDataFrame::" #name "\"" __VA_OPT__(,) \
                                   __VA_ARGS__)

class FactorDataFrame_Overloads : public FactorDataFrame {
public:
    using FactorDataFrame::FactorDataFrame;
    using Text = const std::string&;

    std::string print() override { PYBIND11_OVERRIDE_PURE(std::string, FactorDataFrame, print, ); }
    int get_column_type(Text name) override { PYBIND11_OVERRIDE_PURE(int, FactorDataFrame, get_column_type, name); }
    std::vector<std::string> get_columns() override {
        PYBIND11_OVERRIDE_PURE(std::vector<std::string>, FactorDataFrame, get_columns, );
    }
    const std::string& get_index_name() override { TAVRIN_FRAME_KEPT(std::string, get_index_name); }
    const std::vector<double>& get_double_column(Text name) override {
        TAVRIN_FRAME_KEPT(std::vector<double>, get_double_column, name);
    }
    const std::vector<int64_t>& get_int_column(Text name) override {
        TAVRIN_FRAME_KEPT(std::vector<int64_t>, get_int_column, name);
    }
    const std::vector<std::string>& get_string_column(Text name) override {
        TAVRIN_FRAME_KEPT(std::vector<std::string>, get_string_column, name);
    }
};

#undef TAVRIN_FRAME_KEPT

class FactorApi_Overloads : public FactorApi {
public:
    using FactorApi::FactorApi;
    using Text = const std::string&;
    using Texts = const std::vector<std::string>&;
    using Frame = std::shared_ptr<FactorDataFrame>;

    Frame get_one_field(Text factor, Texts symbols, int start_date, int end_date, int count, bool strict) override {
        PYBIND11_OVERRIDE_PURE(Frame, FactorApi, get_one_field, factor, symbols, start_date, end_date, count, strict);
    }
    Frame get_field_one_day(Texts factors, Texts symbols, int trade_date, int report) override {
        PYBIND11_OVERRIDE_PURE(Frame, FactorApi, get_field_one_day, factors, symbols, trade_date, report);
    }
    Frame get_field_one_symbol(Texts factors, Text symbol, int start_date, int end_date, int count,
                               bool strict) override {
        PYBIND11_OVERRIDE_PURE(Frame, FactorApi, get_field_one_symbol, factors, symbol, start_date, end_date, count,
                               strict);
    }
    Frame get_table_data(Text factor, Texts symbols, int start_date, int end_date, int count,
                         Texts columns) override {
        PYBIND11_OVERRIDE_PURE(Frame, FactorApi, get_table_data, factor, symbols, start_date, end_date, count,
                               columns);
    }
    Frame get_raw_data(Text factor, Text symbol, int start_date, int end_date) override {
        PYBIND11_OVERRIDE_PURE(Frame, FactorApi, get_raw_data, factor, symbol, start_date, end_date);
    }
};

class DownloadSpi_Overloads : public DownloadSpi {
public:
    using DownloadSpi::DownloadSpi;
    bool on_progress(const std::string& title, double progress, double speed) override {
        PYBIND11_OVERRIDE_PURE(bool, DownloadSpi, on_progress, title, progress, speed);
    }
};

class DownloadApi_Overloads : public DownloadApi {
public:
    using DownloadApi::DownloadApi;
    using Text = const std::string&;

    int sync_data(Text table, int start_date, int end_date, const std::vector<std::string>& symbols,
                  bool force) override {
        PYBIND11_OVERRIDE_PURE(int, DownloadApi, sync_data, table, start_date, end_date, symbols, force);
    }
    int clear_data(Text table) override { PYBIND11_OVERRIDE_PURE(int, DownloadApi, clear_data, table); }
    void register_spi(std::shared_ptr<DownloadSpi> spi) override {
        PYBIND11_OVERRIDE_PURE(void, DownloadApi, register_spi, spi);
    }
    std::set<int> get_cache_dates(Text table) override {
        PYBIND11_OVERRIDE_PURE(std::set<int>, DownloadApi, get_cache_dates, table);
    }
    void release() override { PYBIND11_OVERRIDE_PURE(void, DownloadApi, release, ); }
};

// Slots 13/14 and 15/16 look up the same Python name: one override serves both forms.
class DataApi_Overloads : public DataApi {
public:
    using DataApi::DataApi;
    using Text = const std::string&;
    using Texts = const std::vector<std::string>&;
    using Dates = std::vector<int>;
    using Symbols = std::vector<std::string>;

    int login(Text user, Text passwd, Text broker, const std::map<std::string, std::string>& extra) override {
        PYBIND11_OVERRIDE_PURE(int, DataApi, login, user, passwd, broker, extra);
    }
    Dates get_prev_trade_dates(int trade_date, int count, Text market, Text period, int index) override {
        PYBIND11_OVERRIDE_PURE(Dates, DataApi, get_prev_trade_dates, trade_date, count, market, period, index);
    }
    Dates get_next_trade_dates(int trade_date, int count, Text market, Text period, int index) override {
        PYBIND11_OVERRIDE_PURE(Dates, DataApi, get_next_trade_dates, trade_date, count, market, period, index);
    }
    int get_prev_trade_date(int trade_date, Text market) override {
        PYBIND11_OVERRIDE_PURE(int, DataApi, get_prev_trade_date, trade_date, market);
    }
    int get_next_trade_date(int trade_date, Text market) override {
        PYBIND11_OVERRIDE_PURE(int, DataApi, get_next_trade_date, trade_date, market);
    }
    int get_nearest_trade_date(int trade_date, Text symbol, bool is_before) override {
        PYBIND11_OVERRIDE_PURE(int, DataApi, get_nearest_trade_date, trade_date, symbol, is_before);
    }
    Dates get_trade_dates(int start_date, int end_date, Text market, Text period, int index) override {
        PYBIND11_OVERRIDE_PURE(Dates, DataApi, get_trade_dates, start_date, end_date, market, period, index);
    }
    int get_trade_dates_interval(int start_date, int end_date, Text symbol) override {
        PYBIND11_OVERRIDE_PURE(int, DataApi, get_trade_dates_interval, start_date, end_date, symbol);
    }
    Symbols get_nearest_report(int trade_date, Text signal) override {
        PYBIND11_OVERRIDE_PURE(Symbols, DataApi, get_nearest_report, trade_date, signal);
    }
    bool is_trade_date(int trade_date, Text market) override {
        PYBIND11_OVERRIDE_PURE(bool, DataApi, is_trade_date, trade_date, market);
    }
    bool is_trade_now(int64_t timestamp, Text symbol) override {
        PYBIND11_OVERRIDE_PURE(bool, DataApi, is_trade_now, timestamp, symbol);
    }
    bool get_seconds_to_next_start_time(int64_t timestamp, Text symbol) override {
        PYBIND11_OVERRIDE_PURE(bool, DataApi, get_seconds_to_next_start_time, timestamp, symbol);
    }
    bool get_seconds_to_next_close_time(int64_t timestamp, Text symbol) override {
        PYBIND11_OVERRIDE_PURE(bool, DataApi, get_seconds_to_next_close_time, timestamp, symbol);
    }
    int64_t get_market_close_time(Texts markets) override {
        PYBIND11_OVERRIDE_PURE(int64_t, DataApi, get_market_close_time, markets);
    }
    int64_t get_market_close_time(Text market) override {
        PYBIND11_OVERRIDE_PURE(int64_t, DataApi, get_market_close_time, market);
    }
    int64_t get_market_open_time(Texts markets) override {
        PYBIND11_OVERRIDE_PURE(int64_t, DataApi, get_market_open_time, markets);
    }
    int64_t get_market_open_time(Text market) override {
        PYBIND11_OVERRIDE_PURE(int64_t, DataApi, get_market_open_time, market);
    }
    int get_trade_date_by_market(int64_t timestamp, Text market) override {
        PYBIND11_OVERRIDE_PURE(int, DataApi, get_trade_date_by_market, timestamp, market);
    }
    Tavrin::RefData get_ref_data(Text symbol) override {
        PYBIND11_OVERRIDE_PURE(Tavrin::RefData, DataApi, get_ref_data, symbol);
    }
    std::vector<Tavrin::RefData> get_ref_data_by_market(Text market) override {
        PYBIND11_OVERRIDE_PURE(std::vector<Tavrin::RefData>, DataApi, get_ref_data_by_market, market);
    }
    bool is_suspend(Text symbol, int trade_date) override {
        PYBIND11_OVERRIDE_PURE(bool, DataApi, is_suspend, symbol, trade_date);
    }
    bool is_ST(Text symbol, int trade_date) override { PYBIND11_OVERRIDE_PURE(bool, DataApi, is_ST, symbol, trade_date); }
    bool is_listed(Text symbol, int trade_date) override {
        PYBIND11_OVERRIDE_PURE(bool, DataApi, is_listed, symbol, trade_date);
    }
    Symbols get_symbols_by_set(Text symbols, int trade_date, bool all) override {
        PYBIND11_OVERRIDE_PURE(Symbols, DataApi, get_symbols_by_set, symbols, trade_date, all);
    }
    std::string get_continuous_symbol(Text symbol, int trade_date) override {
        PYBIND11_OVERRIDE_PURE(std::string, DataApi, get_continuous_symbol, symbol, trade_date);
    }
    Symbols get_appointed_symbols(Text appoint, int trade_date) override {
        PYBIND11_OVERRIDE_PURE(Symbols, DataApi, get_appointed_symbols, appoint, trade_date);
    }
    std::unordered_map<std::string, std::string> get_symbols_on_set(Texts symbols, Text symbol,
                                                                    int trade_date) override {
        using SymbolMap = std::unordered_map<std::string, std::string>;
        PYBIND11_OVERRIDE_PURE(SymbolMap, DataApi, get_symbols_on_set, symbols, symbol, trade_date);
    }
    int64_t get_open_time_offset(int date, Texts marketNames, int64_t second) override {
        PYBIND11_OVERRIDE_PURE(int64_t, DataApi, get_open_time_offset, date, marketNames, second);
    }
};

}  // namespace tavrin_py
