// FactorDataFrame, FactorApi, DownloadSpi and DownloadApi for Python. A frame's columns read out
// as new lists of copies; a factor query the library cannot answer gives None.
//
// The interpreter lock stays held through every call, sync_data included: its progress callbacks
// run on the calling thread, and other Python threads run only while such a callback runs Python
// code.

#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "python/trampolines.h"

namespace tavrin_py {
namespace {

// A non-negative int that fits in 64 bits, else TypeError with the old limit left as it was.
void setPrintLineSize(const py::object&, const py::object& value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error("PRINT_LINE_SIZE takes a non-negative int");
    const unsigned long long size = PyLong_AsUnsignedLongLong(value.ptr());
    if (size == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error("PRINT_LINE_SIZE takes a non-negative int of at most 2**64 - 1");
    }
    FactorDataFrame::PRINT_LINE_SIZE = static_cast<uint64_t>(size);
}

}  // namespace

void registerFactorDataFrame(py::module_& m) {
    using T = FactorDataFrame;
    const char* doc = " ";
    py::class_<T, FactorDataFrame_Overloads, std::shared_ptr<T>>(m, "FactorDataFrame")
        .def(py::init<>())
        .def_property_static(
            "PRINT_LINE_SIZE", [](const py::object&) { return T::PRINT_LINE_SIZE; }, &setPrintLineSize)
        .def("__repr__", &T::print, doc)
        .def("get_column_type", &T::get_column_type, doc, py::arg("name"))
        .def("get_columns", &T::get_columns, doc)
        .def("get_index_name", &T::get_index_name, doc)
        .def("get_double_column", &T::get_double_column, doc, py::arg("name"))
        .def("get_int_column", &T::get_int_column, doc, py::arg("name"))
        .def("get_string_column", &T::get_string_column, doc, py::arg("name"));
}

void registerFactorApi(py::module_& m) {
    using T = FactorApi;
    const char* doc = " ";
    py::class_<T, FactorApi_Overloads, std::shared_ptr<T>>(m, "FactorApi")
        .def(py::init<>())
        .def("get_one_field", &T::get_one_field, doc, py::arg("factor"), py::arg("symbols"), py::arg("start_date"),
             py::arg("end_date"), py::arg("count"), py::arg("strict") = false)
        .def("get_field_one_day", &T::get_field_one_day, doc, py::arg("factors"), py::arg("symbols"),
             py::arg("trade_date"), py::arg("report"))
        .def("get_field_one_symbol", &T::get_field_one_symbol, doc, py::arg("factors"), py::arg("symbol"),
             py::arg("start_date"), py::arg("end_date"), py::arg("count"), py::arg("strict") = false)
        .def("get_table_data", &T::get_table_data, doc, py::arg("factor"), py::arg("symbols"), py::arg("start_date"),
             py::arg("end_date"), py::arg("count"), py::arg("columns"))
        .def("get_raw_data", &T::get_raw_data, doc, py::arg("factor"), py::arg("symbol"), py::arg("start_date"),
             py::arg("end_date"));
}

void registerDownloadSpi(py::module_& m) {
    using T = DownloadSpi;
    py::class_<T, DownloadSpi_Overloads, std::shared_ptr<T>>(m, "DownloadSpi")
        .def(py::init<>())
        .def("on_progress", &T::on_progress, " ", py::arg("title"), py::arg("progress"), py::arg("speed"));
}

void registerDownloadApi(py::module_& m) {
    using T = DownloadApi;
    const char* doc = " ";
    py::class_<T, DownloadApi_Overloads, std::shared_ptr<T>>(m, "DownloadApi")
        .def(py::init<>())
        .def("sync_data", &T::sync_data, doc, py::arg("table"), py::arg("start_date"), py::arg("end_date"),
             py::arg("symbols") = std::vector<std::string>(), py::arg("force") = false)
        .def("clear_data", &T::clear_data, doc, py::arg("table"))
        .def("register_spi", &T::register_spi, doc, py::arg("spi"))
        .def("get_cache_dates", &T::get_cache_dates, doc, py::arg("table"))
        .def("release", &T::release, doc);
}

}  // namespace tavrin_py
