#include "api/time_util.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <ctime>
#include <string_view>

#include "framework/base/rz_time_provider.h"
#include "framework/util/rz_time_parse.h"
#include "framework/util/rz_util.h"

namespace Tavrin {
namespace {

using kiv::RZ_Util;

constexpr int64_t kDaySeconds = 86400;
const std::string kDateTimeFormat = "%Y%m%d%H%M%S";
const std::string kDateFormat = "%Y%m%d";

// Whole seconds and the millisecond part of an instant. The part lies in 0..999 also before
// 1970, so a negative instant names the second it falls in.
struct SplitInstant {
    int64_t seconds;
    int millis;
};

SplitInstant split_instant(int64_t ms) {
    int64_t seconds = ms / 1000;
    int64_t millis = ms % 1000;
    if (millis < 0) {
        seconds -= 1;
        millis += 1000;
    }
    return {seconds, static_cast<int>(millis)};
}

std::string three_digits(int value) {
    char text[4] = {static_cast<char>('0' + value / 100), static_cast<char>('0' + value / 10 % 10),
                    static_cast<char>('0' + value % 10), '\0'};
    return text;
}

void put_digits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Days from 1970-01-01 to a proleptic Gregorian date; the day may run past its month.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// What timegm gives for the fields the framework's parser sets (years 0-9999, months 0-11),
// without its normalising passes: the millisecond text is read back for every stored tick.
int64_t utc_seconds(const struct tm& fields) {
    const int64_t days = days_from_civil(static_cast<int64_t>(fields.tm_year) + 1900,
                                         fields.tm_mon + 1, fields.tm_mday);
    return days * kDaySeconds + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
}

// The non-empty pieces between '-' characters, found without allocating; false unless they
// are exactly a date, a time and milliseconds of 8, 6 and 3 characters.
bool split_time_string(const std::string& text, std::string_view (&pieces)[3]) {
    const std::string_view view(text);
    size_t count = 0;
    size_t pos = 0;
    while (pos < view.size()) {
        if (view[pos] == '-') {
            ++pos;
            continue;
        }
        const size_t end = std::min(view.find('-', pos), view.size());
        if (count == 3) return false;
        pieces[count++] = view.substr(pos, end - pos);
        pos = end;
    }
    return count == 3 && pieces[0].size() == 8 && pieces[1].size() == 6 && pieces[2].size() == 3;
}

// The millisecond piece as the framework reads integers (hexadecimal after "0x"); three
// digits, the usual case, are read directly.
int64_t millis_of(std::string_view piece) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (piece.size() == 3 && digit(piece[0]) && digit(piece[1]) && digit(piece[2])) {
        return (piece[0] - '0') * 100 + (piece[1] - '0') * 10 + (piece[2] - '0');
    }
    return RZ_Util::fromString<long long>(std::string(piece));
}

// Seconds since local midnight of the local time broken down in `local`.
int64_t seconds_of_day(const struct tm& local) {
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

int64_t local_midnight(int64_t seconds) {
    return seconds - seconds_of_day(RZ_Util::toLocalTm(seconds));
}

// The date int `days` calendar days from `date`; a date that does not parse counts as the
// epoch. 64-bit throughout, so any 32-bit count (also its negation) is a valid step.
int32_t step_days(int64_t date, int64_t days) {
    int64_t seconds =
        RZ_Util::parseTimeSec(RZ_Util::toString<long long>(date * 1000000), kDateTimeFormat);
    return RZ_Util::fromString<int>(RZ_Util::formatTime(seconds + days * kDaySeconds, kDateFormat));
}

std::string step_date_text(const std::string& date, int64_t days) {
    int64_t seconds = RZ_Util::parseTimeSec(date + "000000", kDateTimeFormat);
    return RZ_Util::formatTime(seconds + days * kDaySeconds, kDateFormat);
}

// The month pair (characters 5-6) as a number 1-12 when it is exactly "01".."12", else 0.
int month_pair(const std::string& date) {
    const std::string pair = date.substr(4, 2);
    if (pair.size() != 2 || pair[0] < '0' || pair[0] > '1' || pair[1] < '0' || pair[1] > '9')
        return 0;
    int month = (pair[0] - '0') * 10 + (pair[1] - '0');
    return month <= 12 ? month : 0;
}

bool parse_date(const std::string& date, struct tm& out) {
    out = {};
    return RZ_Util::parseTime(date, kDateFormat, out) == 0;
}

// Year and month of a YYYYMM text: 1970..9999 (else 1970) and "%02d" of 1..12 (else 0).
std::string month_text(int year, int month) {
    if (year < 1970 || year > 9999) year = 1970;
    if (month < 1 || month > 12) month = 0;
    char text[3];
    put_digits(text, month, 2);
    return std::to_string(year) + std::string(text, 2);
}

std::string year_text(const std::string& year, int step) {
    if (year.size() != 4) return "1970";
    int value = RZ_Util::fromString<int>(year) + step;
    if (value < 1970 || value > 9999) value = 1970;
    return std::to_string(value);
}

// Wrapping arithmetic for the helpers that take clock values without any range check.
int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapping_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

struct PeriodRule {
    const char* key;
    int64_t largest_count;
    int32_t (*number)(const std::string& date);
};

const std::array<PeriodRule, 5> kPeriodRules = {{
    {"W", 5, &TimeUtil::date_to_week},
    {"M", 25, &TimeUtil::date_to_month},
    {"Q", 75, &TimeUtil::date_to_season},
    {"S", 150, &TimeUtil::date_to_half_year},
    {"Y", 256, &TimeUtil::date_to_year},
}};

const PeriodRule* find_period_rule(const std::string& period) {
    const std::string key = RZ_Util::upper(period);
    for (const PeriodRule& rule : kPeriodRules) {
        if (key == rule.key) return &rule;
    }
    return nullptr;
}

// Position of the count-th date of a group of `size` (from the end when negative), or -1.
int64_t pick_in_group(int64_t size, int64_t count) {
    if (std::llabs(count) > size) return -1;
    return count > 0 ? count - 1 : size + count;
}

}  // namespace

// ---- calendar numbers of a date text -------------------------------------------------------

int32_t TimeUtil::date_to(const std::string& date, const std::string& period) {
    if (period.size() != 1) return 0;
    switch (period[0]) {
        case 'W':
            return date_to_week(date);
        case 'M':
            return date_to_month(date);
        case 'Q':
            return date_to_season(date);
        case 'S':
            return date_to_half_year(date);
        case 'Y':
            return date_to_year(date);
        default:
            return 0;
    }
}

int32_t TimeUtil::date_to_year(const std::string& date) {
    return RZ_Util::fromString<int>(date.substr(0, 4));
}

int32_t TimeUtil::date_to_month(const std::string& date) {
    return RZ_Util::fromString<int>(date.substr(4, 2));
}

int32_t TimeUtil::date_to_season(const std::string& date) {
    int month = month_pair(date);
    return month == 0 ? 0 : (month - 1) / 3 + 1;
}

int32_t TimeUtil::date_to_half_year(const std::string& date) {
    int month = month_pair(date);
    return month == 0 ? 0 : (month - 1) / 6 + 1;
}

int32_t TimeUtil::date_to_week(const std::string& date) {
    struct tm parsed;
    if (!parse_date(date, parsed)) return -1;
    int days_since_monday = (parsed.tm_wday + 6) % 7;
    return (parsed.tm_yday + 7 - days_since_monday) / 7;
}

int32_t TimeUtil::date_to_weekday(const std::string& date) {
    struct tm parsed;
    return parse_date(date, parsed) ? parsed.tm_wday : -1;
}

// ---- instants, seconds and texts -----------------------------------------------------------

int64_t TimeUtil::date_to_ms(const std::string& date) {
    return RZ_Util::dateToMs(date);
}

int64_t TimeUtil::date_to_second(const std::string& date) {
    return RZ_Util::dateToMs(date) / 1000;
}

std::string TimeUtil::ms_to_time_string(int64_t ms) {
    const SplitInstant instant = split_instant(ms);
    const struct tm local = RZ_Util::toLocalTm(instant.seconds);
    const int year = local.tm_year + 1900;
    if (year < 1000 ||
        year > 9999) {  // texts that are not four-digit years: as strftime writes them
        return RZ_Util::formatTime(local, "%Y%m%d-%H%M%S-") + three_digits(instant.millis);
    }
    // Written digit by digit: this text is built for every stored bar and tick.
    char text[19];
    put_digits(text, year, 4);
    put_digits(text + 4, local.tm_mon + 1, 2);
    put_digits(text + 6, local.tm_mday, 2);
    text[8] = '-';
    put_digits(text + 9, local.tm_hour, 2);
    put_digits(text + 11, local.tm_min, 2);
    put_digits(text + 13, local.tm_sec, 2);
    text[15] = '-';
    put_digits(text + 16, instant.millis, 3);
    return std::string(text, sizeof text);
}

bool TimeUtil::get_section_from_ms(int64_t ms, std::string& date, std::string& time,
                                   std::string& millis) {
    std::vector<std::string> pieces = RZ_Util::split(ms_to_time_string(ms), "-", false);
    if (pieces.size() != 3) return false;
    date = std::move(pieces[0]);
    time = std::move(pieces[1]);
    millis = std::move(pieces[2]);
    return true;
}

std::string TimeUtil::get_date_from_ms(int64_t ms) {
    std::string date, time, millis;
    return get_section_from_ms(ms, date, time, millis) ? date : "00000000";
}

std::string TimeUtil::get_time_from_ms(int64_t ms) {
    std::string date, time, millis;
    return get_section_from_ms(ms, date, time, millis) ? time : "000000";
}

int64_t TimeUtil::time_string_to_ms(const std::string& text) {
    std::string_view pieces[3];
    if (!split_time_string(text, pieces)) return 0;
    char date_time[15];
    std::memcpy(date_time, pieces[0].data(), 8);
    std::memcpy(date_time + 8, pieces[1].data(), 6);
    date_time[14] = '\0';
    struct tm fields {};
    const int64_t seconds = kiv::rz_strptime(date_time, kDateTimeFormat.c_str(), &fields) != nullptr
                                ? utc_seconds(fields) - RZ_Util::zoneOffset()
                                : 0;
    return seconds * 1000 + millis_of(pieces[2]);
}

int32_t TimeUtil::ms_to_now_seconds(int64_t ms) {
    const int64_t seconds = split_instant(ms).seconds;
    return static_cast<int32_t>(seconds - local_midnight(seconds));
}

int64_t TimeUtil::ms_to_now_ms(int64_t ms) {
    // Near the smallest instant the midnight before it has no millisecond value: the smallest
    // instant stands for it rather than an overflowing product.
    int64_t midnight_ms = 0;
    if (__builtin_mul_overflow(local_midnight(split_instant(ms).seconds), int64_t{1000}, &midnight_ms)) {
        return std::numeric_limits<int64_t>::min();
    }
    return midnight_ms;
}

int32_t TimeUtil::seconds_to_date_int(int64_t seconds) {
    const struct tm local = RZ_Util::toLocalTm(seconds);
    const int64_t date = (static_cast<int64_t>(local.tm_year) + 1900) * 10000 +
                         (local.tm_mon + 1) * 100 + local.tm_mday;
    return static_cast<int32_t>(date);
}

std::string TimeUtil::seconds_to_date_string(int64_t seconds) {
    return RZ_Util::toString<int>(seconds_to_date_int(seconds));
}

int32_t TimeUtil::now_day_seconds() {
    return ms_to_now_seconds(RZ_Util::nowMs());
}

int64_t TimeUtil::get_next_abs_clock_ms(int64_t day_seconds) {
    return next_abs_clock_ms_from(RZ_Util::nowMs(), day_seconds);
}

int64_t TimeUtil::time_to_day_sec(int64_t hour, int64_t minute) {
    return wrapping_add(wrapping_mul(hour, 3600), wrapping_mul(minute, 60));
}

int64_t next_abs_clock_ms_from(int64_t now_ms, int64_t day_seconds) {
    const int64_t elapsed = TimeUtil::ms_to_now_seconds(now_ms);
    const int64_t midnight_ms = TimeUtil::ms_to_now_ms(now_ms);
    // A clock time that passed no more than a second ago is still today's.
    const bool passed = elapsed - 1 > day_seconds;
    const int64_t target = passed ? wrapping_add(day_seconds, kDaySeconds) : day_seconds;
    return wrapping_add(midnight_ms, wrapping_mul(target, 1000));
}

// ---- stepping ------------------------------------------------------------------------------

std::string TimeUtil::next_date(const std::string& date) {
    return step_date_text(date, 1);
}

std::string TimeUtil::prev_date(const std::string& date) {
    return step_date_text(date, -1);
}

int32_t TimeUtil::next_date(int32_t date) {
    return step_days(date, 1);
}

int32_t TimeUtil::prev_date(int32_t date) {
    return step_days(date, -1);
}

int32_t TimeUtil::next_date(int32_t date, int32_t days) {
    return days == 0 ? date : step_days(date, days);
}

int32_t TimeUtil::prev_date(int32_t date, int32_t days) {
    return days == 0 ? date : step_days(date, -static_cast<int64_t>(days));
}

std::string TimeUtil::next_month(const std::string& month) {
    if (month.size() != 6) return "197001";
    int year = RZ_Util::fromString<int>(month.substr(0, 4));
    int value = RZ_Util::fromString<int>(month.substr(4, 2)) + 1;
    if (value == 13) {
        value = 1;
        ++year;
    }
    return month_text(year, value);
}

std::string TimeUtil::prev_month(const std::string& month) {
    if (month.size() != 6) return "197001";
    int year = RZ_Util::fromString<int>(month.substr(0, 4));
    int value = RZ_Util::fromString<int>(month.substr(4, 2)) - 1;
    if (value == 0) {
        value = 12;
        --year;
    }
    return month_text(year, value);
}

std::string TimeUtil::next_year(const std::string& year) {
    return year_text(year, 1);
}

std::string TimeUtil::prev_year(const std::string& year) {
    return year_text(year, -1);
}

int32_t TimeUtil::last_date(int32_t date, char period) {
    const int64_t year = date / 10000;
    const int64_t month = date % 10000 / 100;
    const bool valid_month = month >= 1 && month <= 12;
    switch (period) {
        case 'D':
            return date;
        case 'W': {
            struct tm parsed;
            if (!parse_date(RZ_Util::toString<int>(date), parsed)) return -1;
            return parsed.tm_wday == 6 ? date : step_days(date, 6 - parsed.tm_wday);
        }
        case 'M': {
            if (!valid_month) return -1;
            const int64_t next_first =
                month == 12 ? (year + 1) * 10000 + 101 : year * 10000 + (month + 1) * 100 + 1;
            return step_days(next_first, -1);
        }
        case 'Q': {
            if (!valid_month) return -1;
            static constexpr int32_t kQuarterEnds[4] = {331, 630, 930, 1231};
            return static_cast<int32_t>(year * 10000 + kQuarterEnds[(month - 1) / 3]);
        }
        case 'S':
            return static_cast<int32_t>(date <= year * 10000 + 630 ? year * 10000 + 630
                                                                   : year * 10000 + 1231);
        case 'Y':
            return static_cast<int32_t>(year * 10000 + 1231);
        default:
            return -1;
    }
}

int32_t TimeUtil::get_match_period_days(const std::vector<int32_t>& dates,
                                        const std::pair<std::string, int32_t>& period,
                                        std::vector<int32_t>& out) {
    const PeriodRule* rule = find_period_rule(period.first);
    const int64_t count = period.second;
    if (rule == nullptr || count == 0 || std::llabs(count) > rule->largest_count) return -1;

    // Consecutive dates of the same period number form a group; the year is not compared.
    std::vector<int32_t> group;
    int32_t group_number = 0;
    auto close_group = [&] {
        const int64_t at = pick_in_group(static_cast<int64_t>(group.size()), count);
        if (at >= 0) out.push_back(group[static_cast<size_t>(at)]);
        group.clear();
    };
    for (int32_t date : dates) {
        if (date <= 0) continue;
        int32_t number = 0;
        try {
            number = rule->number(RZ_Util::toString<int>(date));
        } catch (const std::out_of_range&) {
            continue;  // under four digits: no month to read, and failure shows only in results
        }
        if (!group.empty() && number != group_number) close_group();
        if (group.empty()) group_number = number;
        group.push_back(date);
    }
    if (!group.empty()) close_group();
    return 0;
}

}  // namespace Tavrin

// ---- the library's own class ---------------------------------------------------------------

int32_t TimeUtil::now_day_seconds() {
    return ms_to_now_seconds(kiv::RZ_TimeProvider::getInstance()->nowMs());
}

int64_t TimeUtil::get_next_abs_clock_ms(int64_t day_seconds) {
    return Tavrin::next_abs_clock_ms_from(kiv::RZ_TimeProvider::getInstance()->nowMs(),
                                          day_seconds);
}
