// BasicSpi, Level2Api, KBarSpi and KBarApi for Python. Bar results are dicts in key order whose
// values share the library's frames; level-2 results are new lists of record copies.
//
// Each `options` default is one BarOptions object per method, made here once and passed to every
// call of that method that omits it.

#include <pybind11/stl.h>

#include <memory>

#include "python/bindings.h"
#include "python/trampolines.h"

namespace tavrin_py {

void registerBasicSpi(py::module_& m) {
    using T = BasicSpi;
    const char* doc = " ";
    py::class_<T, BasicSpi_Overloads, std::shared_ptr<T>>(m, "BasicSpi")
        .def(py::init<>())
        .def("on_connected", &T::on_connected, doc, py::arg("module"))
        .def("on_error", &T::on_error, doc, py::arg("module"), py::arg("reason"))
        .def("on_disconnected", &T::on_disconnected, doc, py::arg("module"), py::arg("reason"));
}

void registerLevel2Api(py::module_& m) {
    using T = Level2Api;
    const char* doc = " ";
    // The first parameter's name differs between get_quotes and the other two, as scripts know it.
    py::class_<T, Level2Api_Overloads, std::shared_ptr<T>>(m, "Level2Api")
        .def(py::init<>())
        .def("get_quotes", &T::get_quotes, doc, py::arg("trade_date"), py::arg("symbol"), py::arg("cond"),
             py::arg("fields"))
        .def("get_orders", &T::get_orders, doc, py::arg("tradeDate"), py::arg("symbol"), py::arg("cond"),
             py::arg("fields"))
        .def("get_trans", &T::get_trans, doc, py::arg("tradeDate"), py::arg("symbol"), py::arg("cond"),
             py::arg("fields"));
}

void registerKBarSpi(py::module_& m) {
    using T = KBarSpi;
    const char* doc = " ";
    py::class_<T, BasicSpi, KBarSpi_Overloads, std::shared_ptr<T>>(m, "KBarSpi")
        .def(py::init<>())
        .def("on_bar_single", &T::on_bar_single, doc, py::arg("bar"), py::arg("is_last"))
        .def("on_bar_group", &T::on_bar_group, doc, py::arg("timespan"), py::arg("time_stop"), py::arg("bars"));
}

void registerKBarApi(py::module_& m) {
    using T = KBarApi;
    const char* doc = " ";
    py::class_<T, KBarApi_Overloads, std::shared_ptr<T>>(m, "KBarApi")
        .def(py::init<>())
        .def("get_bar", &T::get_bar, doc, py::arg("start_date"), py::arg("end_date"), py::arg("symbol"),
             py::arg("timespan"), py::arg("options") = Tavrin::BarOptions())
        .def("get_bars", &T::get_bars, doc, py::arg("start_date"), py::arg("end_date"), py::arg("symbols"),
             py::arg("timespan"), py::arg("options") = Tavrin::BarOptions())
        .def("get_bar_by_count", &T::get_bar_by_count, doc, py::arg("end_time_ms"), py::arg("count"),
             py::arg("symbol"), py::arg("timespan"), py::arg("options") = Tavrin::BarOptions())
        .def("get_bars_by_count", &T::get_bars_by_count, doc, py::arg("end_time_ms"), py::arg("count"),
             py::arg("symbols"), py::arg("timespan"), py::arg("options") = Tavrin::BarOptions())
        .def("register_spi", &T::register_spi, doc, py::arg("param"), py::arg("spi"));
}

}  // namespace tavrin_py
