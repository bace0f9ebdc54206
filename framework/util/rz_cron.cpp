/*
 * Parses a six-field cron text into bitsets of allowed values and searches forward from a start
 * time for a local time that fits them. makecron splits the text and passes each piece to
 * setCronField, which fills a bitset from lists, ranges and steps. nextcron breaks the start into
 * a std::tm, and findNextTime walks it from seconds up to months, calling itself again when a
 * field from minutes upwards had to move. The search shares that one std::tm by reference, and
 * setField, resetField and addToField each pass it through mktime, which keeps carries and the
 * weekday in step with the date.
 */
#include "framework/util/rz_cron.h"

#include <cctype>
#include <utility>
#include <vector>

#include "framework/util/rz_util.h"

namespace kiv {

namespace {

const char* const kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
// "NIL" fills index 0, so that JAN is replaced by 1 and the names agree with the month numbers
// used in the text.
const char* const kMonthNames[] = {"NIL", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

using Range = std::pair<uint64_t, uint64_t>;
using MarkedFields = std::bitset<7>;

// Only the first occurrence of each name is replaced by its index.
template <size_t N>
std::string replaceNames(std::string text, const char* const (&names)[N]) {
    for (size_t index = 0; index < N; ++index) {
        size_t at = text.find(names[index]);
        // The fixed length 3 requires three-letter names in the table. "MON-FRI" becomes "1-5"
        // here.
        if (at != std::string::npos) text.replace(at, 3, std::to_string(index));
    }
    return text;
}

// Turns "*", "n" or "a-b" into an inclusive pair, with equal ends for a single number. Both ends
// are checked against the limits because callers use value - minimum as a bit index, and a value
// below the minimum would wrap around in the unsigned type.
Range makeRange(const std::string& text, uint64_t minimum, uint64_t maximum) {
    if (text == "*") return {minimum, maximum};
    Range range;
    if (text.find('-') == std::string::npos) {
        range.first = range.second = RZ_Cron::to_cron_int(text);
    } else {
        std::vector<std::string> parts = RZ_Util::split(text, "-");
        if (parts.size() != 2) {
            throw RZ_CronException("RZ_Cron::makeRange] specified range requires two fields");
        }
        range = {RZ_Cron::to_cron_int(parts[0]), RZ_Cron::to_cron_int(parts[1])};
    }
    if (range.first > maximum || range.second > maximum) {
        throw RZ_CronException("RZ_Cron::makeRange] specified range exceeds maximum");
    }
    if (range.first < minimum || range.second < minimum) {
        throw RZ_CronException("RZ_Cron::makeRange] specified range is less than minimum");
    }
    if (range.second < range.first) {
        throw RZ_CronException("RZ_Cron::makeRange] specified range start exceeds range end");
    }
    return range;
}

// Values are stepped at 64-bit width, so a huge increment ends the loop instead of wrapping.
template <size_t N>
void setStepped(const std::string& item, std::bitset<N>& flags, uint64_t minimum,
                uint64_t maximum) {
    std::vector<std::string> parts = RZ_Util::split(item, "/");
    if (parts.size() != 2) {
        throw RZ_CronException("[RZ_Cron::setCronField] incrementer must have two fields");
    }
    Range range = makeRange(parts[0], minimum, maximum);
    // Without a dash the steps run on to the field's maximum: "5/15" in minutes sets 5, 20, 35 and
    // 50, while "5-30/10" sets 5, 15 and 25.
    uint64_t end = parts[0].find('-') != std::string::npos ? range.second : maximum;
    uint64_t increment = RZ_Cron::to_cron_int(parts[1]);
    // A zero increment would keep the loop below on the same value forever.
    if (increment == 0) {
        throw RZ_CronException("[RZ_Cron::setCronField] incrementer must be a positive value");
    }
    for (uint64_t value = range.first; value <= end; value += increment) {
        flags.set(value - minimum);
    }
}

// Fills one field from a comma-separated list of ranges and steps. Items only add bits, so
// overlaps do no harm: "1-5,3" gives the same set as "1-5".
template <size_t N>
void setCronField(const std::string& piece, std::bitset<N>& flags, uint64_t minimum,
                  uint64_t maximum) {
    if (!piece.empty() && piece.back() == ',') {
        throw RZ_CronException("[RZ_Cron::setCronField] value cannot end with comma");
    }
    std::vector<std::string> items = RZ_Util::split(piece, ",");
    if (items.empty()) throw RZ_CronException("[RZ_Cron::setCronField] expression parsing error");
    for (const std::string& item : items) {
        if (item.find('/') != std::string::npos) {
            setStepped(item, flags, minimum, maximum);
            continue;
        }
        Range range = makeRange(item, minimum, maximum);
        for (uint64_t value = range.first; value <= range.second; ++value) {
            // Months start at 1, so December becomes bit 12 - 1 = 11, which is also its tm_mon;
            // findNextTime relies on that match.
            flags.set(value - minimum);
        }
    }
}

// Days run from 0 to 6, so a 7 is rejected. Upper-casing has to come before the lookup because the
// names are in capitals, and "?" must become "*" because makeRange would try to read it as a
// number and throw.
void setCronDaysOfWeek(std::string piece, RZ_Cron& cron) {
    piece = replaceNames(RZ_Util::upper(piece), kDayNames);
    if (piece == "?") piece = "*";
    setCronField(piece, cron.daysOfWeek, 0, 6);
}

void setCronDaysOfMonth(std::string piece, RZ_Cron& cron) {
    if (piece == "?") piece = "*";
    setCronField(piece, cron.daysOfMonth, 1, 31);
}

void setCronMonth(const std::string& piece, RZ_Cron& cron) {
    setCronField(replaceNames(RZ_Util::upper(piece), kMonthNames), cron.months, 1, 12);
}

// mktime reads tm_isdst; -1 lets it pick the offset that holds at the new date.
time_t normalise(std::tm& tm) {
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void normaliseOrThrow(std::tm& tm, const char* message) {
    if (normalise(tm) == -1) throw RZ_CronException(message);
}

// Returns a reference into `tm`, so callers assign or add in place. Values are in std::tm units:
// months count from 0 and years from 1900.
int& fieldOf(std::tm& tm, int field) {
    switch (field) {
        case RZ_Cron::CF_SECOND:
            return tm.tm_sec;
        case RZ_Cron::CF_MINUTE:
            return tm.tm_min;
        case RZ_Cron::CF_HOUR:
            return tm.tm_hour;
        case RZ_Cron::CF_DAY_OF_WEEK:
            return tm.tm_wday;
        case RZ_Cron::CF_DAY_OF_MONTH:
            return tm.tm_mday;
        case RZ_Cron::CF_MONTH:
            return tm.tm_mon;
        default:
            return tm.tm_year;
    }
}

void resetMarked(std::tm& tm, const MarkedFields& marked) {
    for (int field = RZ_Cron::CF_SECOND; field <= RZ_Cron::CF_YEAR; ++field) {
        if (marked.test(static_cast<size_t>(field))) RZ_Cron::resetField(tm, field);
    }
}

// Returns -1 when no bit is set at `from` or above, which findNextValue takes as the sign to carry
// into the next field.
template <size_t N>
int lowestSetFrom(const std::bitset<N>& flags, int from) {
    for (size_t index = static_cast<size_t>(from); index < N; ++index) {
        if (flags.test(index)) return static_cast<int>(index);
    }
    return -1;
}

// Moves one field to its next allowed value and returns that value, so the caller can tell a move
// by comparing it with the old one. With minutes {0, 30} and minute 45 nothing is left in this
// hour, so the hour goes up by one, the minute is reset and the second lookup gives 0. That lookup
// needs at least one set bit, which hasEveryField has checked.
template <size_t N>
int findNextValue(const std::bitset<N>& flags, std::tm& tm, int value, int field, int nextField,
                  const MarkedFields& marked) {
    int next = lowestSetFrom(flags, value);
    if (next < 0) {
        RZ_Cron::addToField(tm, nextField, 1);
        RZ_Cron::resetField(tm, field);
        next = lowestSetFrom(flags, 0);
    }
    if (next != value) {
        RZ_Cron::setField(tm, field, next);
        resetMarked(tm, marked);
    }
    return next;
}

// A day must be allowed by both the day-of-month and the day-of-week sets.
int findNextDay(std::tm& tm, const RZ_Cron& cron, const MarkedFields& marked) {
    int day = tm.tm_mday;
    int weekday = tm.tm_wday;
    // The bound ends the walk after 366 single-day steps even if no day has matched.
    for (int steps = 0; steps < 366; ++steps) {
        if (cron.daysOfMonth.test(static_cast<size_t>(day - 1)) &&
            cron.daysOfWeek.test(static_cast<size_t>(weekday))) {
            break;
        }
        RZ_Cron::addToField(tm, RZ_Cron::CF_DAY_OF_MONTH, 1);
        day = tm.tm_mday;
        // mktime has recomputed tm_wday from the new date, so the weekday needs no counting here.
        weekday = tm.tm_wday;
        resetMarked(tm, marked);
    }
    return day;
}

// Moves `tm` forward to the first time every field allows; false when that lies more than four
// years after `startYear`.
bool findNextTime(const RZ_Cron& cron, std::tm& tm, int startYear) {
    using C = RZ_Cron;
    // Every call starts with no marks, so a restarted search judges each field afresh.
    MarkedFields marked;
    // A field found as it was is marked, so that moving a later field resets it; a field that
    // had to move restarts the search from the new time.
    auto settle = [&](bool unchanged, int field) {
        // The nested call works on the same `tm`; when it succeeds, the outer call carries on with
        // its next field from the updated time.
        if (!unchanged) return findNextTime(cron, tm, startYear);
        marked.set(static_cast<size_t>(field));
        return true;
    };
    int second = tm.tm_sec;
    if (findNextValue(cron.seconds, tm, second, C::CF_SECOND, C::CF_MINUTE, marked) == second) {
        marked.set(C::CF_SECOND);
    }
    int minute = tm.tm_min;
    if (!settle(findNextValue(cron.minutes, tm, minute, C::CF_MINUTE, C::CF_HOUR, marked) == minute,
                C::CF_MINUTE)) {
        return false;
    }
    int hour = tm.tm_hour;
    if (!settle(findNextValue(cron.hours, tm, hour, C::CF_HOUR, C::CF_DAY_OF_WEEK, marked) == hour,
                C::CF_HOUR)) {
        return false;
    }
    int day = tm.tm_mday;
    if (!settle(findNextDay(tm, cron, marked) == day, C::CF_DAY_OF_MONTH)) return false;
    int month = tm.tm_mon;
    if (findNextValue(cron.months, tm, month, C::CF_MONTH, C::CF_YEAR, marked) == month) {
        return true;
    }
    // The year test comes before the recursion and is what ends a search that can never succeed.
    // For day 30 in month 2 the month keeps moving on until the year is more than four past the
    // start, and the result is false.
    return tm.tm_year - startYear <= 4 && findNextTime(cron, tm, startYear);
}

// The bitsets are public and start empty, so `valid` alone is not enough. With an empty set, the
// second lookup in findNextValue would return -1 and that would be written into the time.
bool hasEveryField(const RZ_Cron& cron) {
    return cron.valid && cron.seconds.any() && cron.minutes.any() && cron.hours.any() &&
           cron.daysOfWeek.any() && cron.daysOfMonth.any() && cron.months.any();
}

}  // namespace

// Reads leading blanks, one optional sign and then digits, stopping at the first other character,
// so "12x" gives 12. Text with no digit after the sign throws.
uint32_t RZ_Cron::to_cron_int(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) {
        throw RZ_CronException("[RZ_Cron to_cron_int] invalid stoul argument");
    }
    uint64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        // Checking after each digit keeps the 64-bit value from overflowing, since it is at most
        // UINT32_MAX before the next multiplication.
        if (value > UINT32_MAX) {
            throw RZ_CronException("[RZ_Cron to_cron_int] stoul argument out of range");
        }
    }
    // Like strtoul, a minus sign negates in the unsigned type.
    uint32_t result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

// The text order is second, minute, hour, day of month, month, day of week: "0 30 8 ? * MON-FRI"
// means 08:30:00 from Monday to Friday. A bad piece throws out of here, so no half-filled cron is
// returned.
RZ_Cron RZ_Cron::makecron(const std::string& text) {
    if (text.empty()) throw RZ_CronException("[RZ_Cron makecron] invalid empty cron expression");
    std::vector<std::string> pieces = RZ_Util::split(text, " ");
    if (pieces.size() != 6) {
        throw RZ_CronException("[RZ_Cron makecron] cron expression must have six fields");
    }
    RZ_Cron cron;
    setCronField(pieces[0], cron.seconds, 0, 59);
    setCronField(pieces[1], cron.minutes, 0, 59);
    setCronField(pieces[2], cron.hours, 0, 23);
    setCronDaysOfWeek(pieces[5], cron);
    setCronDaysOfMonth(pieces[3], cron);
    setCronMonth(pieces[4], cron);
    cron.valid = true;
    return cron;
}

// The value may lie outside the field's normal range, since mktime carries it over: minute 60
// becomes minute 0 of the next hour.
void RZ_Cron::setField(std::tm& tm, int field, int value) {
    fieldOf(tm, field) = value;
    normaliseOrThrow(tm, "RZ_Cron::setField] invalid time expression");
}

void RZ_Cron::resetField(std::tm& tm, int field) {
    // Days of the month start at 1; mktime would read day 0 as the last day of the previous month.
    fieldOf(tm, field) = field == CF_DAY_OF_MONTH ? 1 : 0;
    normaliseOrThrow(tm, "RZ_Cron::resetField] invalid time expression");
}

void RZ_Cron::addToField(std::tm& tm, int field, int value) {
    // Adding days goes through the day of month; the day of week follows from the date.
    fieldOf(tm, field == CF_DAY_OF_WEEK ? CF_DAY_OF_MONTH : field) += value;
    normaliseOrThrow(tm, "RZ_Cron::addToField] invalid time expression");
}

int64_t RZ_Cron::nextcron(const RZ_Cron& cron, int64_t time) {
    // An unparsed cron allows nothing; searching it would never end.
    if (!hasEveryField(cron)) return -1;
    time_t start = static_cast<time_t>(time);
    std::tm tm{};
    if (localtime_r(&start, &tm) == nullptr) return -1;
    // Converts the start the same way as the result, with the daylight saving offset chosen anew,
    // so that the two can be compared below.
    start = normalise(tm);
    if (start == -1 || !findNextTime(cron, tm, tm.tm_year)) return -1;
    time_t found = normalise(tm);
    if (found == -1) return -1;
    // Equality means the start itself is allowed. The result must be later, so the search runs
    // again from one second on, with its year limit counted from there.
    if (found == start) {
        addToField(tm, CF_SECOND, 1);
        if (!findNextTime(cron, tm, tm.tm_year)) return -1;
        found = normalise(tm);
    }
    return static_cast<int64_t>(found);
}

int64_t RZ_Cron::nextcron(const RZ_Cron& cron) {
    return nextcron(cron, std::time(nullptr));
}

}  // namespace kiv
