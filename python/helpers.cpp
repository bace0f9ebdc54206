// TimeUtil, ProgressTimer and PriceUtil as Python classes. The library's functions are static;
// the two with output parameters become instance methods returning tuples. Overloads of one name
// are tried in registration order, so a text argument picks a text form and an int an integer one.

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "tavrin/price_util.h"
#include "tavrin/progress_timer.h"
#include "tavrin/time_util.h"

namespace tavrin_py {

// Argument type and count pick the form of next_date and prev_date. A str fits the text form, a
// lone int the int32_t form, and next_date(d, 3) fails both on count and reaches the offset form
// registered further down. A float, or an int outside 32 bits, fits none of them and raises
// TypeError.
void registerTimeUtil(py::module_& m) {
    using T = Tavrin::TimeUtil;
    using Text = const std::string&;
    // Static functions work on the class, but get_section_from_ms and get_match_period_days need
    // an object, as in TimeUtil().get_section_from_ms(ms); their lambdas ignore it. Called on the
    // class, ms would be taken for self and refused. The char default of last_date is stored as
    // the one-character str "D".
    py::class_<T, std::shared_ptr<T>>(m, "TimeUtil")
        .def(py::init<>())
        .def_static("next_date", py::overload_cast<Text>(&T::next_date), py::arg("sDate"))
        .def_static("prev_date", py::overload_cast<Text>(&T::prev_date), py::arg("sDate"))
        .def_static("next_date", py::overload_cast<int32_t>(&T::next_date), py::arg("iDate"))
        .def_static("prev_date", py::overload_cast<int32_t>(&T::prev_date), py::arg("iDate"))
        .def_static("next_month", &T::next_month, py::arg("sMonth"))
        .def_static("prev_month", &T::prev_month, py::arg("sMonth"))
        .def_static("next_year", &T::next_year, py::arg("sYear"))
        .def_static("prev_year", &T::prev_year, py::arg("sYear"))
        .def_static("seconds_to_date_int", &T::seconds_to_date_int, py::arg("seconds"))
        .def_static("seconds_to_date_string", &T::seconds_to_date_string, py::arg("seconds"))
        .def_static("date_to_ms", &T::date_to_ms, py::arg("sDate"))
        .def_static("date_to_second", &T::date_to_second, py::arg("sDate"))
        .def_static("date_to", &T::date_to, py::arg("sDate"), py::arg("sPeriod"))
        .def_static("date_to_weekday", &T::date_to_weekday, py::arg("sDate"))
        .def_static("date_to_week", &T::date_to_week, py::arg("sDate"))
        .def_static("date_to_month", &T::date_to_month, py::arg("sDate"))
        .def_static("date_to_season", &T::date_to_season, py::arg("sDate"))
        .def_static("date_to_half_year", &T::date_to_half_year, py::arg("sDate"))
        .def_static("date_to_year", &T::date_to_year, py::arg("sDate"))
        .def_static("ms_to_time_string", &T::ms_to_time_string, py::arg("ms"))
        .def_static("time_string_to_ms", &T::time_string_to_ms, py::arg("timeStr"))
        .def(
            "get_section_from_ms",
            [](const T&, int64_t ms) {
                // The library writes through these three references. They start empty on each
                // call, so one it leaves untouched comes back as an empty str.
                std::string date, time, millis;
                // The bool is passed on as the fourth item and no exception is raised for false,
                // so scripts have to test it themselves.
                const bool ok = T::get_section_from_ms(ms, date, time, millis);
                return std::make_tuple(date, time, millis, ok);
            },
            py::arg("ms"))
        .def_static("get_date_from_ms", &T::get_date_from_ms, py::arg("ms"))
        .def_static("get_time_from_ms", &T::get_time_from_ms, py::arg("ms"))
        .def_static("ms_to_now_seconds", &T::ms_to_now_seconds, py::arg("ms"))
        .def_static("now_day_seconds", &T::now_day_seconds)
        .def_static("ms_to_now_ms", &T::ms_to_now_ms, py::arg("ms"))
        .def_static("time_to_day_sec", &T::time_to_day_sec, py::arg("hour"), py::arg("min"))
        .def_static("get_next_abs_clock_ms", &T::get_next_abs_clock_ms, py::arg("clockSec"))
        .def_static("next_date", py::overload_cast<int32_t, int32_t>(&T::next_date), py::arg("iDate"),
                    py::arg("offset"))
        .def_static("prev_date", py::overload_cast<int32_t, int32_t>(&T::prev_date), py::arg("iDate"),
                    py::arg("offset"))
        .def_static("last_date", &T::last_date, py::arg("iDate"), py::arg("period") = 'D')
        .def("get_match_period_days",
             [](const T&, const std::vector<int32_t>& dates, const std::pair<std::string, int32_t>& period) {
                 // The library fills this fresh vector, which becomes a new Python list. dates is
                 // a converted copy, so the caller's list is not changed. period takes a two-item
                 // sequence of a str and an int. Neither parameter has a py::arg name, so both are
                 // passed by position.
                 std::vector<int32_t> selected;
                 const int32_t code = T::get_match_period_days(dates, period, selected);
                 // The list comes first and the library's return code second, so a script unpacks
                 // them as selected, code.
                 return std::make_tuple(selected, code);
             });
}

// Each ProgressTimer() owns a C++ timer of its own, so start and elapse have to be called on the
// same object to work together.
void registerProgressTimer(py::module_& m) {
    using T = Tavrin::ProgressTimer;
    py::class_<T, std::shared_ptr<T>>(m, "ProgressTimer")
        .def(py::init<>())
        .def("start", &T::start)
        .def("elapse", &T::elapse);
}

// The argument count separates the two forms of equal: epsilon has no default, so equal(x, y)
// skips the first form and takes the second. Python ints are accepted for the double parameters,
// while a str raises TypeError. The other functions are bound by plain address, which compiles
// only while each name has a single form; a second overload in the library would call for a lambda
// or a cast here.
void registerPriceUtil(py::module_& m) {
    using T = Tavrin::PriceUtil;
    // The two forms of `equal` through lambdas: the library's are noexcept overloads, which
    // overload_cast does not pick apart.
    py::class_<T, std::shared_ptr<T>>(m, "PriceUtil")
        .def(py::init<>())
        .def_static("equal", [](double x, double y, double epsilon) { return T::equal(x, y, epsilon); },
                    py::arg("x"), py::arg("y"), py::arg("epsilon"))
        .def_static("equal", [](double x, double y) { return T::equal(x, y); }, py::arg("x"), py::arg("y"))
        .def_static("greater_than", &T::greater_than, py::arg("x"), py::arg("y"))
        .def_static("less_than", &T::less_than, py::arg("x"), py::arg("y"))
        .def_static("equal_greater_than", &T::equal_greater_than, py::arg("x"), py::arg("y"))
        .def_static("equal_less_than", &T::equal_less_than, py::arg("x"), py::arg("y"))
        .def_static("compare", &T::compare, py::arg("x"), py::arg("y"))
        .def_static("valid_price", &T::valid_price, py::arg("price"))
        .def_static("is_zero", &T::is_zero, py::arg("x"))
        .def_static("same_side", &T::same_side, py::arg("x"), py::arg("y"));
}

}  // namespace tavrin_py
