// StrategyAnalyzer for Python: a Python subclass's methods receive the strategy's callbacks.
//
// The trampoline looks each callback up on the Python object (pybind11's override lookup, with
// its per-class cache of callbacks the class does not override and its guard against an override
// that calls the base method on itself, behind a cache of the class's function: trampolines.h)
// and otherwise runs the library's default. Callbacks run on the thread inside
// wait_for_shutdown (init, for on_initialize), which holds the interpreter lock already; the
// trampoline then takes no guard. An exception raised by an override travels through the
// library's loop, which catches none, out of that Python call.

#include <pybind11/stl.h>

#include <memory>

#include "python/bindings.h"
#include "python/trampolines.h"

namespace tavrin_py {

void registerStrategyAnalyzer(py::module_& m) {
    using T = Tavrin::StrategyAnalyzer;
    py::class_<T, StrategyAnalyzer_Overloads, std::shared_ptr<T>>(m, "StrategyAnalyzer")
        .def(py::init<>())
        .def("on_initialize", &T::on_initialize, " ", py::arg("sApi"))
        .def("on_before_market_open", &T::on_before_market_open, " ", py::arg("sApi"), py::arg("marketParam"))
        .def("on_bar", &T::on_bar, " ", py::arg("sApi"), py::arg("bar"))
        .def("on_depth", &T::on_depth, " ", py::arg("sApi"), py::arg("quote"))
        .def("on_handle_data", &T::on_handle_data, " ", py::arg("sApi"), py::arg("timeExch"))
        .def("on_timer", &T::on_timer, " ", py::arg("sApi"))
        .def("on_terminate", &T::on_terminate, " ", py::arg("sApi"), py::arg("exitInfo"))
        .def("on_order_update", &T::on_order_update, " ", py::arg("sApi"), py::arg("orderUpdate"))
        .def("on_first_depth", &T::on_first_depth, " ", py::arg("sApi"), py::arg("quote"));
}

}  // namespace tavrin_py
