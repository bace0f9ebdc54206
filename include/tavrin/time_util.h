#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/export.h"

namespace Tavrin {

// Date and time helpers over the platform's calendar forms:
//   date int / date text   YYYYMMDD (20200215 or "20200215"),
//   month text / year text YYYYMM / YYYY,
//   instant                milliseconds since 1970-01-01 00:00:00 UTC,
//   day seconds            seconds since midnight in market time (UTC+8),
//   millisecond text       YYYYMMDD-HHMMSS-mmm of the market time (UTC+8) of an instant.
// Dates and clock times are in market time (UTC+8): the platform's markets' zone, a fixed
// offset, whatever the machine's time zone. Failures show in the results (0, -1 or a
// fixed text); only date_to_month, date_to_season and date_to_half_year of a text shorter than
// four characters raise std::out_of_range. Instants before 1970 follow the same calendar.
class TAVRIN_API TimeUtil {
  public:
    // ---- calendar numbers of a date text ------------------------------------------------
    // By the period "W", "M", "Q", "S" or "Y" (exactly): week, month, quarter, half or year;
    // any other period gives 0.
    static int32_t date_to(const std::string& date, const std::string& period);
    static int32_t date_to_year(const std::string& date);       // characters 1-4
    static int32_t date_to_month(const std::string& date);      // characters 5-6
    static int32_t date_to_season(const std::string& date);     // 1-4, else 0
    static int32_t date_to_half_year(const std::string& date);  // 1-2, else 0
    // "%W" week of the year (weeks start on Monday, 0-53); -1 when the text is not a date.
    static int32_t date_to_week(const std::string& date);
    // 0 = Sunday .. 6 = Saturday; -1 when the text is not a date.
    static int32_t date_to_weekday(const std::string& date);

    // ---- instants, seconds and texts ----------------------------------------------------
    // Midnight in market time (UTC+8) of a YYYYMMDD or YYYY-MM-DD text (a time of day after it
    // counts); 0 when the text does not parse.
    static int64_t date_to_ms(const std::string& date);
    static int64_t date_to_second(const std::string& date);
    static std::string ms_to_time_string(int64_t ms);
    // The three pieces of the millisecond text; false (outputs untouched) unless there are three.
    static bool get_section_from_ms(int64_t ms, std::string& date, std::string& time,
                                    std::string& millis);
    static std::string get_date_from_ms(int64_t ms);  // YYYYMMDD, or "00000000"
    static std::string get_time_from_ms(int64_t ms);  // HHMMSS, or "000000"
    // The instant of a millisecond text; 0 unless it has three pieces of 8, 6 and 3 characters.
    static int64_t time_string_to_ms(const std::string& text);
    // Seconds elapsed since the midnight (market time, UTC+8) of the instant's day.
    static int32_t ms_to_now_seconds(int64_t ms);
    // The midnight (market time, UTC+8) that starts the instant's day, as an instant.
    static int64_t ms_to_now_ms(int64_t ms);
    static int32_t seconds_to_date_int(int64_t seconds);
    static std::string seconds_to_date_string(int64_t seconds);
    static int32_t now_day_seconds();
    // The next instant at that clock time; one that passed at most a second ago is still today.
    static int64_t get_next_abs_clock_ms(int64_t day_seconds);
    static int64_t time_to_day_sec(int64_t hour, int64_t minute);

    // ---- stepping -----------------------------------------------------------------------
    static std::string next_date(const std::string& date);
    static std::string prev_date(const std::string& date);
    static int32_t next_date(int32_t date);
    static int32_t prev_date(int32_t date);
    static int32_t next_date(int32_t date, int32_t days);
    static int32_t prev_date(int32_t date, int32_t days);
    static std::string next_month(const std::string& month);  // "197001" for a bad text
    static std::string prev_month(const std::string& month);
    static std::string next_year(const std::string& year);  // "1970" for a bad text
    static std::string prev_year(const std::string& year);
    // The last date of the period 'D', 'W', 'M', 'Q', 'S' or 'Y' holding the date; -1 for
    // another letter, a 'W' date that does not parse, or a 'M'/'Q' month outside 1-12.
    static int32_t last_date(int32_t date, char period);
    // Appends the count-th date (from the end when negative) of every period group of dates;
    // 0, or -1 for an unknown period, a count of 0 or one beyond the period's limit.
    static int32_t get_match_period_days(const std::vector<int32_t>& dates,
                                         const std::pair<std::string, int32_t>& period,
                                         std::vector<int32_t>& out);
};

}  // namespace Tavrin
