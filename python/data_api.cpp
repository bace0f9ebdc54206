// DataApi for Python: the factories of the process's data interface, its four sub-interfaces as
// properties and the 28 operations. Every operation dispatches virtually, so a Python subclass's
// override runs when a native caller reaches it.
//
// The interpreter lock stays held through every call: the data side runs on the calling thread
// and is not made for several Python threads racing through it.

#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "python/bindings.h"
#include "python/trampolines.h"

namespace tavrin_py {
namespace {

using T = DataApi;
using Text = const std::string&;
using Texts = const std::vector<std::string>&;

// A property reading or replacing one of the four shared members; None empties it.
template <class Interface>
void addMember(py::class_<T, DataApi_Overloads, std::shared_ptr<T>>& cls, const char* name,
               std::shared_ptr<Interface> T::*member) {
    // Both lambdas capture the member pointer by value, so they stay valid after addMember
    // returns. The getter hands out a copy of the shared_ptr, so an interface a script has read
    // stays alive even if the property is later replaced. An unset member reads as None. Interface
    // is deduced from the member pointer, and assigning an object of an unrelated type raises
    // TypeError.
    cls.def_property(
        name, [member](const T& self) { return self.*member; },
        [member](T& self, std::shared_ptr<Interface> value) { self.*member = std::move(value); });
}

// Static bindings are called on the class itself, as in DataApi.create_api(), with no instance
// made first. The py::arg names can be used as keywords by scripts, so renaming one breaks such
// calls.
void addFactories(py::class_<T, DataApi_Overloads, std::shared_ptr<T>>& cls) {
    // pybind11 puts the generated signature in front of this one-space text, so help() still shows
    // the parameters.
    const char* doc = " ";
    cls.def_static("create_api_by_file", &T::create_api_by_file, doc, py::arg("config_path"))
        .def_static("create_api_by_json", &T::create_api_by_json, doc, py::arg("json_str"))
        .def_static("create", &T::create, doc, py::arg("json"))
        .def_static("create_api", &T::create_api, doc)
        .def_static("get_version", &T::get_version, doc);
}

// pybind11 cannot see C++ default arguments through a member pointer, so the defaults are stated
// here, and a change to those in the C++ declaration does not reach Python. With these,
// get_prev_trade_dates(d, 5) runs as get_prev_trade_dates(d, 5, "CS", "D", 1). login has no
// defaults and needs its four arguments.
void addCalendar(py::class_<T, DataApi_Overloads, std::shared_ptr<T>>& cls) {
    const char* doc = " ";
    cls.def("login", &T::login, doc, py::arg("user"), py::arg("passwd"), py::arg("broker"), py::arg("extra"))
        .def("get_prev_trade_dates", &T::get_prev_trade_dates, doc, py::arg("trade_date"), py::arg("count"),
             py::arg("market") = "CS", py::arg("period") = "D", py::arg("index") = 1)
        .def("get_next_trade_dates", &T::get_next_trade_dates, doc, py::arg("trade_date"), py::arg("count"),
             py::arg("market") = "CS", py::arg("period") = "D", py::arg("index") = 1)
        .def("get_prev_trade_date", &T::get_prev_trade_date, doc, py::arg("trade_date"), py::arg("market") = "CS")
        .def("get_next_trade_date", &T::get_next_trade_date, doc, py::arg("trade_date"), py::arg("market") = "CS")
        .def("get_nearest_trade_date", &T::get_nearest_trade_date, doc, py::arg("trade_date"), py::arg("symbol"),
             py::arg("is_before") = true)
        .def("get_trade_dates", &T::get_trade_dates, doc, py::arg("start_date"), py::arg("end_date"),
             py::arg("market") = "CS", py::arg("period") = "D", py::arg("index") = 1)
        .def("get_trade_dates_interval", &T::get_trade_dates_interval, doc, py::arg("start_date"),
             py::arg("end_date"), py::arg("symbol"))
        .def("get_nearest_report", &T::get_nearest_report, doc, py::arg("trade_date"), py::arg("signal"))
        .def("is_trade_date", &T::is_trade_date, doc, py::arg("trade_date"), py::arg("market") = "CS");
}

// overload_cast needs the exact parameter types, which is why Text and Texts carry const and the
// reference. The two forms cannot be confused: the string caster refuses a list, and the vector
// caster refuses a str instead of splitting it into characters, so "CS" is one market and ["CS"] a
// list of one. Their keywords differ too: markets="CS" matches neither form and raises TypeError.
void addMarketTimes(py::class_<T, DataApi_Overloads, std::shared_ptr<T>>& cls) {
    const char* doc = " ";
    // The text forms first: a str picks them, a list or tuple of str the list forms.
    cls.def("is_trade_now", &T::is_trade_now, doc, py::arg("timestamp"), py::arg("symbol"))
        .def("get_seconds_to_next_start_time", &T::get_seconds_to_next_start_time, doc, py::arg("timestamp"),
             py::arg("symbol"))
        .def("get_seconds_to_next_close_time", &T::get_seconds_to_next_close_time, doc, py::arg("timestamp"),
             py::arg("symbol"))
        .def("get_market_close_time", py::overload_cast<Text>(&T::get_market_close_time), doc, py::arg("market"))
        .def("get_market_open_time", py::overload_cast<Text>(&T::get_market_open_time), doc, py::arg("market"))
        .def("get_market_close_time", py::overload_cast<Texts>(&T::get_market_close_time), doc,
             py::arg("markets"))
        .def("get_market_open_time", py::overload_cast<Texts>(&T::get_market_open_time), doc, py::arg("markets"))
        .def("get_trade_date_by_market", &T::get_trade_date_by_market, doc, py::arg("timestamp"),
             py::arg("market"));
}

void addReferenceData(py::class_<T, DataApi_Overloads, std::shared_ptr<T>>& cls) {
    const char* doc = " ";
    // No parameter in this group has a default, so is_listed(symbol) without trade_date raises
    // TypeError. Keyword spelling matters, as in marketNames.
    cls.def("get_ref_data", &T::get_ref_data, doc, py::arg("symbol"))
        .def("get_ref_data_by_market", &T::get_ref_data_by_market, doc, py::arg("market"))
        .def("is_suspend", &T::is_suspend, doc, py::arg("symbol"), py::arg("trade_date"))
        .def("is_ST", &T::is_ST, doc, py::arg("symbol"), py::arg("trade_date"))
        .def("is_listed", &T::is_listed, doc, py::arg("symbol"), py::arg("trade_date"))
        .def("get_symbols_by_set", &T::get_symbols_by_set, doc, py::arg("symbols"), py::arg("trade_date"),
             py::arg("all"))
        .def("get_continuous_symbol", &T::get_continuous_symbol, doc, py::arg("symbol"), py::arg("trade_date"))
        .def("get_appointed_symbols", &T::get_appointed_symbols, doc, py::arg("appoint"), py::arg("trade_date"))
        .def("get_symbols_on_set", &T::get_symbols_on_set, doc, py::arg("symbols"), py::arg("symbol"),
             py::arg("trade_date"))
        .def("get_open_time_offset", &T::get_open_time_offset, doc, py::arg("date"), py::arg("marketNames"),
             py::arg("second"));
}

}  // namespace

// The helpers add to the one class object made here, so it has to exist before they run. Their
// order among themselves is free, because the overloaded names are both registered inside
// addMarketTimes.
void registerDataApi(py::module_& m) {
    // An instance of a Python subclass is built as DataApi_Overloads, which lets its overrides be
    // found. A subclass with its own __init__ must call DataApi.__init__, or pybind11 raises
    // TypeError.
    py::class_<T, DataApi_Overloads, std::shared_ptr<T>> cls(m, "DataApi");
    cls.def(py::init<>());
    addMember(cls, "level2", &T::level2);
    addMember(cls, "kbar", &T::kbar);
    addMember(cls, "factor", &T::factor);
    addMember(cls, "downloader", &T::downloader);
    addFactories(cls);
    addCalendar(cls);
    addMarketTimes(cls);
    addReferenceData(cls);
}

}  // namespace tavrin_py
