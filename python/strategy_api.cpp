// StrategyApi for Python: the script's handle on the strategy. Every method forwards virtually
// (so a Python subclass's override runs); the argument-list form of init and the blocking form of
// wait_for_shutdown are the binding's own.
//
// The interpreter lock: the calls hold it, as the strategy's operations are not made to be called
// while the loop thread is inside the library. The blocking wait_for_shutdown runs the loop in
// steps of at most kStepMs and, at most once per kStepMs between two steps, lets other Python
// threads run and checks for signals, so Ctrl+C raises KeyboardInterrupt out of it.
//
// A Python exception out of init or wait_for_shutdown (a callback's, KeyboardInterrupt) ends the
// run before it reaches the script, and Ctrl-C or SIGTERM during init ends the start-up
// (run_end.h).

#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "python/bindings.h"
#include "python/run_end.h"
#include "python/trampolines.h"

namespace tavrin_py {
namespace {

constexpr int kStepMs = 20;

py::object& keptAnalyzer() {
    // Never destroyed: at process exit the interpreter may already be gone.
    static py::object* kept = new py::object();
    return *kept;
}

bool ownOverride(StrategyApi& self) { return dynamic_cast<StrategyApi_Overloads*>(&self) != nullptr; }

int initFromArguments(StrategyApi& self, const std::vector<std::string>& args) {
    std::string program = "StrategyApi";
    std::vector<std::string> texts = args;
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    argv.push_back(program.data());
    for (std::string& text : texts) argv.push_back(text.data());
    if (ownOverride(self)) return self.init(static_cast<int>(argv.size()), argv.data());
    return initGuarded(self, [&self, &argv] { return self.init(static_cast<int>(argv.size()), argv.data()); });
}

void regAnalyzer(StrategyApi& self, StrategyAnalyzer* analyzer) {
    self.reg_analyzer(analyzer);
    keepAnalyzer(py::cast(analyzer, py::return_value_policy::reference));
}

void exitStrategy(StrategyApi& self) {
    self.exit();
    dropAnalyzer();
}

bool otherPythonThreads() {
    PyThreadState* head = PyInterpreterState_ThreadHead(PyThreadState_Get()->interp);
    return head != nullptr && PyThreadState_Next(head) != nullptr;
}

void checkSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    raiseNotedTermination();
}

// Between two steps of the loop: other Python threads take the lock if they wait for it, and a
// pending signal's handler runs here (KeyboardInterrupt for Ctrl+C). Released and taken back at
// once, the lock would mostly come straight back to this thread before a waiting thread has woken;
// the short pause lets it be taken, and costs nothing when no other thread exists.
void betweenSteps() {
    constexpr std::chrono::microseconds kHandOver{100};
    if (otherPythonThreads()) {
        py::gil_scoped_release letOthersRun;
        std::this_thread::sleep_for(kHandOver);
    }
    checkSignals();
}

int runLoop(StrategyApi& self) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastBreak = Clock::now();
    // A step answers -1 once the strategy has stopped.
    while (self.wait_for_shutdown(kStepMs) == 0) {
        raiseNotedTermination();  // a load of one flag: after every step, so the next group stops
        const Clock::time_point now = Clock::now();
        if (now - lastBreak < std::chrono::milliseconds(kStepMs)) continue;
        lastBreak = now;
        betweenSteps();
    }
    return 0;
}

int waitForShutdown(StrategyApi& self, int block_time) {
    // A Python subclass's own loop: the call as it is.
    if (ownOverride(self)) return self.wait_for_shutdown(block_time);
    SignalNotes notes;
    try {
        // One step: a signal that came during it is seen before the call returns, here, so that
        // its exception ends the run like a callback's.
        const int result = block_time == -1 ? runLoop(self) : self.wait_for_shutdown(block_time);
        if (block_time != -1) checkSignals();
        if (block_time == -1 || result != 0) raiseIfRunFailed(self);
        return result;
    } catch (const py::error_already_set& error) {
        endRunAfter(self, error);
        throw;
    }
}

int initFromText(StrategyApi& self, const std::string& config_json) {
    if (ownOverride(self)) return self.init(config_json);
    return initGuarded(self, [&self, &config_json] { return self.init(config_json); });
}

}  // namespace

void keepAnalyzer(py::object analyzer) { keptAnalyzer() = std::move(analyzer); }

void dropAnalyzer() { keptAnalyzer() = py::object(); }

void registerStrategyApi(py::module_& m) {
    using T = StrategyApi;
    using Text = const std::string&;
    using Texts = const std::vector<std::string>&;
    const char* doc = " ";
    py::class_<T, StrategyApi_Overloads, std::shared_ptr<T>>(m, "StrategyApi")
        .def(py::init<>())
        .def_static("create_strategy_api", &T::create_strategy_api, doc)
        .def_static("error_code_to_string", &T::error_code_to_string, doc, py::arg("error_code"))
        .def_static("get_version", &T::get_version, doc)
        .def_static("set_log_level", &T::set_log_level, doc, py::arg("level"))
        .def("init", &initFromArguments)
        .def("init", &initFromText, doc, py::arg("config_json"))
        .def("reg_analyzer", &regAnalyzer, doc, py::arg("analyzer"))
        .def("wait_for_shutdown", &waitForShutdown, doc, py::arg("block_time") = -1)
        .def("exit", &exitStrategy, doc)
        .def("get_value_as_double", &T::get_value_as_double, doc, py::arg("dynamic_param"))
        .def("get_value_as_string", &T::get_value_as_string, doc, py::arg("dynamic_param"))
        .def("get_value_as_long", &T::get_value_as_long, doc, py::arg("dynamic_param"))
        .def("get_value_type", &T::get_value_type, doc, py::arg("dynamic_param"))
        .def("send_custom_message", &T::send_custom_message, doc, py::arg("msg"))
        .def("data_api", &T::data_api, doc)
        .def("set_focus_symbols", &T::set_focus_symbols, doc, py::arg("symbols"))
        .def("time_now", &T::time_now, doc)
        .def("date_now", &T::date_now, doc)
        .def("get_trade_dates", &T::get_trade_dates, doc, py::arg("start_date"), py::arg("end_date"),
             py::arg("market"))
        .def("get_prev_trade_dates", &T::get_prev_trade_dates, doc, py::arg("trade_date"), py::arg("count"),
             py::arg("market"))
        .def("get_next_trade_dates", &T::get_next_trade_dates, doc, py::arg("trade_date"), py::arg("count"),
             py::arg("market"))
        .def("get_trade_day_interval", &T::get_trade_day_interval, doc, py::arg("start_date"),
             py::arg("end_date"), py::arg("symbol"))
        .def("get_last_trade_date", &T::get_last_trade_date, doc, py::arg("trade_date"), py::arg("symbol"))
        .def("get_next_trade_date", &T::get_next_trade_date, doc, py::arg("trade_date"), py::arg("symbol"))
        .def("get_seconds_to_next_close_time", &T::get_seconds_to_next_close_time, doc, py::arg("symbol"))
        .def("get_seconds_to_next_start_time", &T::get_seconds_to_next_start_time, doc, py::arg("symbol"))
        .def("is_trade_date", &T::is_trade_date, doc, py::arg("trade_date"), py::arg("market"))
        .def("is_trading_now", &T::is_trading_now, doc, py::arg("symbol"))
        .def("get_ref_data", &T::get_ref_data, doc, py::arg("symbol"))
        .def("is_suspend", &T::is_suspend, doc, py::arg("symbol"), py::arg("trade_date") = 0)
        .def("is_ST", &T::is_ST, doc, py::arg("symbol"), py::arg("trade_date") = 0)
        .def("is_listed", &T::is_listed, doc, py::arg("symbol"), py::arg("trade_date") = 0)
        .def("get_continuous_symbol", &T::get_continuous_symbol, doc, py::arg("maincfs"),
             py::arg("trade_date") = 0)
        .def("get_constituent_symbols", &T::get_constituent_symbols, doc, py::arg("symbol"),
             py::arg("trade_date") = 0)
        .def("get_appointed_symbols", &T::get_appointed_symbols, doc, py::arg("appoint_type"),
             py::arg("trade_date") = 0)
        .def("get_bar_current", &T::get_bar_current, doc, py::arg("symbol"))
        // The single-symbol form first, so that a text is not taken for a list of characters.
        .def("get_bars_history", py::overload_cast<Text, Text, int, const Tavrin::BarOptions&>(&T::get_bars_history),
             doc, py::arg("symbol"), py::arg("timespan"), py::arg("count"), py::arg("options") = Tavrin::BarOptions())
        .def("get_bars_history",
             py::overload_cast<Texts, Text, int, const Tavrin::BarOptions&>(&T::get_bars_history), doc,
             py::arg("symbols"), py::arg("timespan"), py::arg("count"), py::arg("options") = Tavrin::BarOptions())
        .def("target_position", &T::target_position, doc, py::arg("symbol"), py::arg("qty"), py::arg("price") = 0.0,
             py::arg("side") = "long", py::arg("tif") = "", py::arg("remark") = "", py::arg("price_list") = "")
        .def("target_percent", &T::target_percent, doc, py::arg("symbol"), py::arg("percent"),
             py::arg("price") = 0.0, py::arg("side") = "long", py::arg("tif") = "", py::arg("remark") = "")
        .def("cancel_order", &T::cancel_order, doc, py::arg("symbol"), py::arg("side") = "long",
             py::arg("remark") = "")
        .def("get_position_symbols", &T::get_position_symbols, doc)
        .def("get_focus_and_position_symbols", &T::get_focus_and_position_symbols, doc)
        .def("get_account", &T::get_account, doc, py::arg("symbol"), py::arg("market") = "")
        .def("get_symbol_position", &T::get_symbol_position, doc, py::arg("symbol"), py::arg("side") = "long")
        .def("get_symbol_positions", &T::get_symbol_positions, doc)
        .def("get_overall_position", &T::get_overall_position, doc, py::arg("symbol"))
        .def("get_strategy_pnl", &T::get_strategy_pnl, doc)
        .def("get_symbol_pool", &T::get_symbol_pool, doc)
        .def("is_focus_symbol", &T::is_focus_symbol, doc, py::arg("symbol"))
        .def("is_back_test", &T::is_back_test, doc)
        .def("is_real_env", &T::is_real_env, doc)
        .def("get_field_one_day", &T::get_field_one_day, doc, py::arg("fields"), py::arg("symbols"),
             py::arg("trade_date"), py::arg("report") = "")
        .def("get_field_one_symbol", &T::get_field_one_symbol, doc, py::arg("fields"), py::arg("symbol"),
             py::arg("start_date"), py::arg("end_date"), py::arg("count"), py::arg("strict") = false)
        .def("get_one_field", &T::get_one_field, doc, py::arg("field"), py::arg("symbols"), py::arg("start_date"),
             py::arg("end_date"), py::arg("count"), py::arg("strict") = false)
        .def("get_table_data", &T::get_table_data, doc, py::arg("field"), py::arg("symbols"), py::arg("start_date"),
             py::arg("end_date"), py::arg("count"), py::arg("columns") = std::vector<std::string>());
}

}  // namespace tavrin_py
