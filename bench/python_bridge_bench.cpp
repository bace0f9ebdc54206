// The cost of a strategy callback that crosses into Python.
//
//   OnBar/Trampoline   StrategyAnalyzer::on_bar on a Python subclass that overrides it: the
//                      trampoline's dispatch (lock check, the class's remembered override and
//                      the checks that it still applies), copy of the Bar into a new Python
//                      object and the call.
//   OnBar/CApi         the peer: what a hand-written bridge does for the same call through the C
//                      API: take the lock, build the same Bar object, call the method looked up
//                      once.
//   Miss/Trampoline    a callback the Python subclass does not override (the remembered miss,
//                      then the library's default), against
//   Miss/Virtual       the same callback on a C++ subclass: a plain virtual call.
// The interpreter is embedded and never finalised; the main thread holds its lock throughout,
// as the thread inside wait_for_shutdown does.

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>

#include <memory>

#include "python/bindings.h"
#include "python/trampolines.h"
#include "tavrin/strategy_api.h"
#include "tavrin/value_types.h"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(_tavrin_bridge_bench, m) {
    tavrin_py::registerQtyPrice(m);
    tavrin_py::registerQuote(m);
    tavrin_py::registerBarOptions(m);
    tavrin_py::registerBar(m);
    tavrin_py::registerMarketParam(m);
    tavrin_py::registerBackTestResult(m);
    tavrin_py::registerStrategyExitInfo(m);
    tavrin_py::registerOrderUpdate(m);
    tavrin_py::registerStrategyApi(m);
    tavrin_py::registerStrategyAnalyzer(m);
}

namespace {

constexpr const char* kScript = R"(
import _tavrin_bridge_bench as tb

class Counting(tb.StrategyAnalyzer):
    def __init__(self):
        super().__init__()
        self.bars = 0

    def on_bar(self, sApi, bar):
        self.bars += 1

class Silent(tb.StrategyAnalyzer):
    pass
)";

struct Python {
    Python() {
        py::exec(kScript, scope);
        counting = scope["Counting"]();
        silent = scope["Silent"]();
    }
    py::scoped_interpreter interpreter;
    py::dict scope = py::globals();
    py::object counting;
    py::object silent;
};

Python& python() {
    // Never finalised: the benchmark library's exit must not run after the interpreter's.
    static Python* embedded = new Python();
    return *embedded;
}

Tavrin::Bar sampleBar() {
    Tavrin::Bar bar;
    bar.symbol = "600000.SH";
    bar.trade_date = 20240102;
    bar.time_stop = 1704159060000;
    bar.timespan = "1min";
    bar.open = bar.high = bar.low = bar.close = 10.5;
    bar.volume = 1200;
    bar.timestamp = "20240102-093100-000";
    return bar;
}

void OnBar_Trampoline(benchmark::State& state) {
    Tavrin::StrategyAnalyzer* analyzer = python().counting.cast<Tavrin::StrategyAnalyzer*>();
    const Tavrin::Bar bar = sampleBar();
    const std::shared_ptr<Tavrin::StrategyApi> api;
    for (auto _ : state) analyzer->on_bar(api, bar);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OnBar_Trampoline)->Iterations(1000000);

void OnBar_CApi(benchmark::State& state) {
    py::object method = python().counting.attr("on_bar");
    const Tavrin::Bar bar = sampleBar();
    for (auto _ : state) {
        const PyGILState_STATE lock = PyGILState_Ensure();
        PyObject* pyBar = py::cast(Tavrin::Bar(bar), py::return_value_policy::move).release().ptr();
        PyObject* result = PyObject_CallFunctionObjArgs(method.ptr(), Py_None, pyBar, nullptr);
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
        Py_DECREF(pyBar);
        PyGILState_Release(lock);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OnBar_CApi)->Iterations(1000000);

class NativeAnalyzer : public Tavrin::StrategyAnalyzer {};

void Miss_Trampoline(benchmark::State& state) {
    Tavrin::StrategyAnalyzer* analyzer = python().silent.cast<Tavrin::StrategyAnalyzer*>();
    const Tavrin::OrderUpdate update;
    const std::shared_ptr<Tavrin::StrategyApi> api;
    for (auto _ : state) analyzer->on_order_update(api, update);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Miss_Trampoline)->Iterations(1000000);

void Miss_Virtual(benchmark::State& state) {
    NativeAnalyzer native;
    Tavrin::StrategyAnalyzer* analyzer = &native;
    const Tavrin::OrderUpdate update;
    const std::shared_ptr<Tavrin::StrategyApi> api;
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer);  // keeps the call virtual
        analyzer->on_order_update(api, update);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Miss_Virtual)->Iterations(1000000);

}  // namespace
