#pragma once

// The library's own date and time helpers: the rules of Tavrin::TimeUtil, but the current time
// comes from the framework's process clock. Not exported.

#include <cstdint>

#include "tavrin/time_util.h"

namespace Tavrin {

// get_next_abs_clock_ms at a given current instant.
int64_t next_abs_clock_ms_from(int64_t now_ms, int64_t day_seconds);

}  // namespace Tavrin

class TimeUtil : private Tavrin::TimeUtil {
  public:
    using Tavrin::TimeUtil::date_to;
    using Tavrin::TimeUtil::date_to_half_year;
    using Tavrin::TimeUtil::date_to_month;
    using Tavrin::TimeUtil::date_to_ms;
    using Tavrin::TimeUtil::date_to_season;
    using Tavrin::TimeUtil::date_to_week;
    using Tavrin::TimeUtil::date_to_weekday;
    using Tavrin::TimeUtil::date_to_year;
    using Tavrin::TimeUtil::get_date_from_ms;
    using Tavrin::TimeUtil::get_section_from_ms;
    using Tavrin::TimeUtil::get_time_from_ms;
    using Tavrin::TimeUtil::ms_to_now_seconds;
    using Tavrin::TimeUtil::ms_to_time_string;
    using Tavrin::TimeUtil::next_date;
    using Tavrin::TimeUtil::prev_date;
    using Tavrin::TimeUtil::seconds_to_date_int;
    using Tavrin::TimeUtil::seconds_to_date_string;
    using Tavrin::TimeUtil::time_string_to_ms;

    static int32_t now_day_seconds();
    static int64_t get_next_abs_clock_ms(int64_t day_seconds);
};
