// FactorDataFrame, FactorApi, DownloadSpi and DownloadApi for Python. A frame's columns read out
// as new lists of their values; a factor query the library cannot answer gives None.
//
// The interpreter lock stays held through every call, sync_data included: its progress callbacks
// run on the calling thread, and other Python threads run only while such a callback runs Python
// code.

#include <pybind11/stl.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "python/trampolines.h"

namespace tavrin_py {

// A column's values already made into a Python list; shown in signatures as the list of the
// value type, as a vector result would be.
template <class Value>
struct ColumnList {
    py::list list;
};

}  // namespace tavrin_py

namespace pybind11::detail {

template <class Value>
struct type_caster<tavrin_py::ColumnList<Value>> {
    PYBIND11_TYPE_CASTER(tavrin_py::ColumnList<Value>,
                         const_name("List[") + make_caster<Value>::name + const_name("]"));
    bool load(handle, bool) { return false; }
    static handle cast(const tavrin_py::ColumnList<Value>& column, return_value_policy, handle) {
        return column.list.inc_ref();
    }
};

}  // namespace pybind11::detail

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

// The Python objects of one column's values, shared between equal values met recently: bar
// prices and volumes repeat heavily, and an immutable float or int shared costs a reference
// instead of an allocation now and a free when the list goes. Slots are direct-mapped by the
// value's bits, so 0.0 and -0.0, and NaNs of different payloads, keep objects of their own; a
// slot wanted by another value just takes the new one.
template <class Value>
class RecentValueObjects {
  public:
    using Maker = PyObject* (*)(Value);

    RecentValueObjects(size_t count, Maker make) : make_(make) {
        unsigned bits = 4;
        while (bits < kMaxBits && (size_t{1} << bits) < count) ++bits;
        shift_ = 64 - bits;
        used_ = size_t{1} << bits;
        for (size_t i = 0; i < used_; ++i) slots_[i].object = nullptr;
    }
    RecentValueObjects(const RecentValueObjects&) = delete;
    RecentValueObjects& operator=(const RecentValueObjects&) = delete;
    ~RecentValueObjects() {
        for (size_t i = 0; i < used_; ++i) Py_XDECREF(slots_[i].object);
    }

    // A new reference, or null with the Python error set.
    PyObject* objectOf(Value value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> shift_];
        if (slot.object == nullptr || slot.bits != bits) {
            PyObject* made = make_(value);
            if (made == nullptr) return nullptr;
            Py_XDECREF(slot.object);
            slot.object = made;
            slot.bits = bits;
        }
        Py_INCREF(slot.object);
        return slot.object;
    }

  private:
    static constexpr unsigned kMaxBits = 10;
    struct Slot {
        uint64_t bits;
        PyObject* object;
    };
    Maker make_;
    unsigned shift_ = 0;
    size_t used_ = 0;
    std::array<Slot, size_t{1} << kMaxBits> slots_;
};

template <class Value>
ColumnList<Value> listOfValues(const std::vector<Value>& values,
                               typename RecentValueObjects<Value>::Maker make) {
    static_assert(sizeof(Value) == sizeof(uint64_t));
    auto list = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) throw py::error_already_set();
    RecentValueObjects<Value> objects(values.size(), make);
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* object = objects.objectOf(values[i]);
        if (object == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object);
    }
    return {std::move(list)};
}

PyObject* makeInt(int64_t value) { return PyLong_FromLongLong(value); }

ColumnList<double> doubleColumn(FactorDataFrame& frame, const std::string& name) {
    return listOfValues(frame.get_double_column(name), &PyFloat_FromDouble);
}

ColumnList<int64_t> intColumn(FactorDataFrame& frame, const std::string& name) {
    return listOfValues(frame.get_int_column(name), &makeInt);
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
        .def("get_double_column", &doubleColumn, doc, py::arg("name"))
        .def("get_int_column", &intColumn, doc, py::arg("name"))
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
