/*
 * Reads a date or time text against a strptime format, using its own English name tables and
 * calendar arithmetic instead of the C library's locale. rz_strptime walks the format once, moving
 * a cursor through the input and writing tm fields as conversions match. The century and the AM/PM
 * mark stay in local flags until the loop ends, because they may come before or after the fields
 * they change. Last, weekday and day of year are derived from the date. Composite conversions such
 * as %F call the parser again with fresh flags, so the outer call must note for itself that a date
 * was read.
 */
#include "framework/util/rz_time_parse.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "framework/util/rz_platform.h"

namespace kiv {
namespace {

// The index is the tm_wday value, so Sunday must stay first.
const char* const kDayFull[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonFull[12] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
const char* const kMonShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Day of year at which each month starts, for common and leap years; [12] is the year length.
const int kStartOfMonth[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                  {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// A plain range test holds for negative char values too, which std::isdigit may not be given
// without a cast.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// White space as the "C" locale classifies it.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
size_t cstrlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// 2024 and 2000 are leap years, 1900 is not.
bool isLeap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the given Gregorian date (month 1-12; the day may lie outside the
// month and counts on linearly). H. Hinnant's days_from_civil.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the shifted year.
    y -= m <= 2;
    // Rounds down for negative years as well, so yoe stays in 0..399: y = -1 gives era -1 and yoe
    // 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day within a year that starts on 1 March: 1 April gives (153 * 1 + 2) / 5 = 31, 1 January
    // gives 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Splits a month that may lie outside 0..11 into a year adjustment and a month 0..11.
void normaliseMonth(int64_t& year, int64_t& mon) {
    // The negative branch rounds away from zero so that the remainder ends in 0..11: month -1
    // gives carry -1 and month 11, month 12 gives carry 1 and month 0.
    int64_t carry = mon >= 0 ? mon / 12 : -((11 - mon) / 12);
    year += carry;
    mon -= carry * 12;
}

// Works from year, month and day only; the tm_wday already in the struct is ignored.
int weekday(const struct tm& t) {
    int64_t year = static_cast<int64_t>(t.tm_year) + 1900;
    int64_t mon = t.tm_mon;
    normaliseMonth(year, mon);
    int64_t days = daysFromCivil(year, mon + 1, 1) + t.tm_mday - 1;
    int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
    // The remainder of a negative day count can be negative: day -5 (1969-12-27) gives -1, which
    // becomes 6, Saturday.
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// Counts from 0 as tm_yday does: 1 March 2024 gives 60 + 1 - 1 = 60.
int yearDay(const struct tm& t) {
    int64_t year = static_cast<int64_t>(t.tm_year) + 1900;
    int64_t mon = t.tm_mon;
    normaliseMonth(year, mon);
    return kStartOfMonth[isLeap(year) ? 1 : 0][mon] + t.tm_mday - 1;
}

// A numeric field: skips ' ' only, needs a digit, reads digits while fewer than `maxDigits`
// were read and the value so far times 10 does not exceed `hi`; the value must lie in lo..hi.
bool convNum(const char*& bp, int& dest, int lo, int hi, int maxDigits) {
    while (*bp == ' ') ++bp;
    if (!isDigit(*bp)) return false;
    int value = 0;
    int digits = 0;
    // Stopping early lets fields stand without a separator. With hi = 12, "31" reads as 3 and
    // leaves "1", since 3 * 10 is already above 12; "13" is read whole and then refused by the
    // range check.
    do {
        value = value * 10 + (*bp++ - '0');
        ++digits;
    } while (digits < maxDigits && value * 10 <= hi && isDigit(*bp));
    // On failure dest keeps its value, but the cursor has already moved; rz_strptime gives up at
    // that point, so the position is not used again.
    if (value < lo || value > hi) return false;
    dest = value;
    return true;
}

// Matches one of the names, full before short for each entry, case-insensitively.
bool matchName(const char*& bp, const char* const* full, const char* const* shortNames, int count,
               int& index) {
    // Trying the full name first makes "Monday" consume six letters; the short name would match
    // too and leave "day" in the input.
    for (int i = 0; i < count; ++i) {
        size_t len = cstrlen(full[i]);
        if (RZ_Platform::strncasecmp(bp, full[i], len) == 0) {
            bp += len;
            index = i;
            return true;
        }
        len = cstrlen(shortNames[i]);
        if (RZ_Platform::strncasecmp(bp, shortNames[i], len) == 0) {
            bp += len;
            index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

// Fields are written as soon as their conversion matches, so a null return can leave the struct
// partly filled. A caller that needs all or nothing should parse into a copy. None of the three
// pointers may be null.
const char* rz_strptime(const char* input, const char* format, struct tm* tm) {
    const char* bp = input;
    const char* fmt = format;

    // -1 means that no %C was seen; 0 is a valid century.
    int century = -1;
    bool centuryWanted = false;
    // Set by conversions that give part of a date; without it the weekday and day of year are left
    // alone at the end.
    bool dateWanted = false;
    bool twelveHour = false;
    bool afternoon = false;
    bool wdayKnown = false;
    bool ydayKnown = false;
    bool monKnown = false;
    bool mdayKnown = false;

    while (*fmt != '\0') {
        char c = *fmt++;
        // White space in the format matches any run of white space in the input, also an empty
        // one.
        if (isSpace(c)) {
            while (isSpace(*bp)) ++bp;
            continue;
        }
        if (c != '%') {
            if (*bp != c) return nullptr;
            ++bp;
            continue;
        }

        char modifier = '\0';
        // When the format ends after '%' or a modifier, c becomes the terminator and a default
        // branch returns before fmt is read again.
        c = *fmt++;
        if (c == 'E' || c == 'O') {
            modifier = c;
            c = *fmt++;
        }
        // The modifiers are checked against the conversions that allow them, then the text is read
        // as if they were absent; only %Oy differs, in how it combines with %C.
        if (modifier == 'E') {
            switch (c) {
                case 'c':
                case 'C':
                case 'x':
                case 'X':
                case 'y':
                case 'Y':
                    break;
                default:
                    return nullptr;
            }
        } else if (modifier == 'O') {
            switch (c) {
                case 'd':
                case 'e':
                case 'H':
                case 'I':
                case 'm':
                case 'M':
                case 'S':
                case 'U':
                case 'V':
                case 'W':
                case 'w':
                case 'y':
                    break;
                default:
                    return nullptr;
            }
        }

        int value = 0;
        switch (c) {
            case '%':
                if (*bp != '%') return nullptr;
                ++bp;
                break;

            // Conversions given as other formats: a nested call with its own flags.
            case 'c':
            case 'r':
                bp = rz_strptime(bp, "%I:%M:%S %p", tm);
                if (bp == nullptr) return nullptr;
                break;
            case 'D':
            case 'x':
                bp = rz_strptime(bp, "%y/%m/%d", tm);
                if (bp == nullptr) return nullptr;
                dateWanted = true;
                break;
            case 'F':
                bp = rz_strptime(bp, "%Y-%m-%d", tm);
                if (bp == nullptr) return nullptr;
                // The nested call's flags are gone when it returns. Setting this one makes the
                // outer call derive weekday and day of year again, from the fields as they stand
                // at the end.
                dateWanted = true;
                break;
            case 'R':
                bp = rz_strptime(bp, "%H:%M", tm);
                if (bp == nullptr) return nullptr;
                break;
            case 'T':
            case 'X':
                bp = rz_strptime(bp, "%H:%M:%S", tm);
                if (bp == nullptr) return nullptr;
                break;

            case 'a':
            case 'A': {
                int index = 0;
                if (!matchName(bp, kDayFull, kDayShort, 7, index)) return nullptr;
                tm->tm_wday = index;
                // A weekday given in the text is kept as it is and not checked against the date.
                wdayKnown = true;
                break;
            }
            case 'b':
            case 'B':
            case 'h': {
                int index = 0;
                if (!matchName(bp, kMonFull, kMonShort, 12, index)) return nullptr;
                tm->tm_mon = index;
                dateWanted = true;
                break;
            }
            case 'C':
                if (!convNum(bp, value, 0, 99, 2)) return nullptr;
                century = value;
                dateWanted = true;
                break;
            case 'd':
            case 'e':
                if (!convNum(bp, value, 1, 31, 2)) return nullptr;
                tm->tm_mday = value;
                mdayKnown = true;
                dateWanted = true;
                break;
            case 'G':
                if (!isDigit(*bp)) return nullptr;
                while (isDigit(*bp)) ++bp;
                break;
            case 'g':
                if (!convNum(bp, value, 0, 99, 2)) return nullptr;
                break;
            case 'H':
            case 'k':
                if (!convNum(bp, value, 0, 23, 2)) return nullptr;
                tm->tm_hour = value;
                twelveHour = false;
                break;
            case 'I':
                if (!convNum(bp, value, 1, 12, 2)) return nullptr;
                // 12 becomes 0, so that 12 AM ends as hour 0 and 12 PM as 0 + 12 = 12.
                tm->tm_hour = value % 12;
                twelveHour = true;
                break;
            case 'j':
                if (!convNum(bp, value, 1, 366, 3)) return nullptr;
                // Day 1 is stored as 0. Month and day are worked out from it only if another
                // conversion also asks for a date, as in "%Y %j".
                tm->tm_yday = value - 1;
                ydayKnown = true;
                break;
            case 'm':
                if (!convNum(bp, value, 1, 12, 2)) return nullptr;
                tm->tm_mon = value - 1;
                monKnown = true;
                dateWanted = true;
                break;
            case 'M':
                if (!convNum(bp, value, 0, 59, 2)) return nullptr;
                tm->tm_min = value;
                break;
            case 'n':
            case 't':
                while (isSpace(*bp)) ++bp;
                break;
            case 'p':
                if (RZ_Platform::strncasecmp(bp, "AM", 2) == 0) {
                    bp += 2;
                } else if (RZ_Platform::strncasecmp(bp, "PM", 2) == 0) {
                    bp += 2;
                    afternoon = true;
                } else {
                    return nullptr;
                }
                break;
            case 'S':
                // The range leaves room for leap seconds.
                if (!convNum(bp, value, 0, 61, 2)) return nullptr;
                tm->tm_sec = value;
                break;
            case 's': {
                // strtoll would accept leading space and a sign; this check refuses both.
                if (!isDigit(*bp)) return nullptr;
                char* end = nullptr;
                int savedErrno = errno;
                // strtoll reports overflow only by setting errno, so it must be cleared first; the
                // caller's value is put back afterwards.
                errno = 0;
                long long seconds = std::strtoll(bp, &end, 10);
                bool overflow = errno == ERANGE;
                errno = savedErrno;
                if (overflow) return nullptr;
                // Converted into a separate struct, so that a failure does not touch the caller's
                // fields. On success every field is replaced, in UTC.
                struct tm utc {};
                if (!RZ_Platform::gmtime(static_cast<int64_t>(seconds), utc)) return nullptr;
                *tm = utc;
                bp = end;
                break;
            }
            case 'u':
                if (!convNum(bp, value, 1, 7, 1)) return nullptr;
                // Monday is 1 here and Sunday 7, which becomes 0 as tm_wday needs.
                tm->tm_wday = value % 7;
                wdayKnown = true;
                break;
            case 'U':
            case 'V':
            case 'W':
                // Week numbers are checked for range and then dropped; they do not affect the
                // date.
                if (!convNum(bp, value, 0, 53, 2)) return nullptr;
                break;
            case 'w':
                if (!convNum(bp, value, 0, 6, 1)) return nullptr;
                tm->tm_wday = value;
                wdayKnown = true;
                break;
            case 'y':
                if (!convNum(bp, value, 0, 99, 2)) return nullptr;
                // 69..99 mean 1969..1999 and 0..68 mean 2000..2068: 5 is stored as 105.
                tm->tm_year = value >= 69 ? value : value + 100;
                if (modifier != 'O') centuryWanted = true;
                dateWanted = true;
                break;
            case 'Y':
                if (!convNum(bp, value, 0, 9999, 4)) return nullptr;
                tm->tm_year = value - 1900;
                centuryWanted = false;
                dateWanted = true;
                break;
            // Consumes no input, so a zone name in the text is still there for the next part of
            // the format.
            case 'Z':
                break;
            default:  // unsupported conversion, or the format ended after '%'
                return nullptr;
        }
    }

    // Applied after the loop because %p may come before %I.
    if (twelveHour && afternoon) tm->tm_hour += 12;

    // %C replaces the century that %y assumed. With 20 and 24: (20 - 19) * 100 = 100, plus 124 %
    // 100 = 24, gives 124, the year 2024. With %C alone the year is the first of its century.
    if (century >= 0) {
        int year = (century - 19) * 100;
        if (centuryWanted) year += ((tm->tm_year % 100) + 100) % 100;
        tm->tm_year = year;
    }

    if (!dateWanted) return bp;

    if (!wdayKnown) {
        // A day of the year fills in whatever %m and %d did not both supply. Day 60 of 2024 has
        // tm_yday 59, which lies between 31 and 60 in the leap table: month 1, day 59 - 31 + 1 =
        // 29, so 29 February.
        if (ydayKnown && !(monKnown && mdayKnown)) {
            int64_t fullYear = static_cast<int64_t>(tm->tm_year) + 1900;
            const int* start = kStartOfMonth[isLeap(fullYear) ? 1 : 0];
            if (!monKnown) {
                int i = 0;
                while (i < 12 && tm->tm_yday >= start[i + 1]) ++i;
                if (tm->tm_yday >= start[12]) {
                    // Day 366 of a common year: 1 January of the next year.
                    tm->tm_year += 1;
                    // Must go with the year change, because a day of the year that was read is not
                    // computed again below.
                    tm->tm_yday = 0;
                    tm->tm_mon = 0;
                    if (!mdayKnown) tm->tm_mday = 1;
                } else {
                    tm->tm_mon = i;
                }
            }
            if (!mdayKnown && tm->tm_mon >= 0 && tm->tm_mon < 12) {
                tm->tm_mday = tm->tm_yday - start[tm->tm_mon] + 1;
            }
        }
        // Fields that the format did not set take part with the caller's value, so for "%Y-%m" the
        // result depends on the tm_mday passed in.
        tm->tm_wday = weekday(*tm);
    }

    if (!ydayKnown) tm->tm_yday = yearDay(*tm);

    return bp;
}

}  // namespace kiv
