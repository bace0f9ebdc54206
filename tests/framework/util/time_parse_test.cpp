// kiv::rz_strptime. Independent of the time zone.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "framework/util/rz_time_parse.h"

using kiv::rz_strptime;

namespace {

// Every field set to -99 so that untouched fields are visible.
struct tm marked() {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_sec = t.tm_min = t.tm_hour = t.tm_mday = t.tm_mon = t.tm_year = -99;
    t.tm_wday = t.tm_yday = t.tm_isdst = -99;
    return t;
}

// Parses and returns the number of characters consumed, or -1 for a null result.
int parse(const char* input, const char* format, struct tm& t) {
    const char* end = rz_strptime(input, format, &t);
    return end == nullptr ? -1 : static_cast<int>(end - input);
}

}  // namespace

TEST(RZStrptime, Table) {
    // -99: field must stay untouched; -1 in `used`: the call must fail.
    struct Row {
        const char* input;
        const char* format;
        int used;
        int year, mon, mday, hour, min, sec, wday, yday;
    };
    const int U = -99;  // untouched
    const int A = -98;  // derived from fields the format left alone: not checked
    const Row rows[] = {
        {"20240315", "%Y%m%d", 8, 124, 2, 15, U, U, U, 5, 74},
        {"20240315093005", "%Y%m%d%H%M%S", 14, 124, 2, 15, 9, 30, 5, 5, 74},
        // A first hour digit of 3..9 ends the hour at once.
        {"2024031593005", "%Y%m%d%H%M%S", 13, 124, 2, 15, 9, 30, 5, 5, 74},
        {"2024115", "%Y%m%d", 7, 124, 10, 5, U, U, U, 2, 309},  // 5 November
        {"202415", "%Y%m%d", -1, U, U, U, U, U, U, U, U},       // month read as 15
        {"2024 60", "%Y %j", 7, 124, 1, 29, U, U, U, 4, 59},    // 29 February, Thursday
        {"2023 60", "%Y %j", 7, 123, 2, 1, U, U, U, 3, 59},     // 1 March 2023, Wednesday
        {"060", "%j", 3, U, U, U, U, U, U, U, 59},              // %j alone: only tm_yday
        {"12:05 AM", "%I:%M %p", 8, U, U, U, 0, 5, U, U, U},
        {"12:05 PM", "%I:%M %p", 8, U, U, U, 12, 5, U, U, U},
        {"01:05 pm", "%I:%M %p", 8, U, U, U, 13, 5, U, U, U},
        {"11:59:58 PM", "%r", 11, U, U, U, 23, 59, 58, U, U},
        {"68", "%y", 2, 168, U, U, U, U, U, A, A},
        {"69", "%y", 2, 69, U, U, U, U, U, A, A},
        {"2024", "%C%y", 4, 124, U, U, U, U, U, A, A},
        {"20", "%C", 2, 100, U, U, U, U, U, A, A},
        {"2024", "%C%Oy", 4, 100, U, U, U, U, U, A, A},  // %Oy does not want the century
        {"24", "%Ey", 2, 124, U, U, U, U, U, A, A},
        {" 5", "%d", 2, U, U, 5, U, U, U, A, A},
        {"\t5", "%d", -1, U, U, U, U, U, U, U, U},
        {"MARCH", "%b", 5, U, 2, U, U, U, U, A, A},
        {"Mar", "%b", 3, U, 2, U, U, U, U, A, A},
        {"Mars", "%b", 3, U, 2, U, U, U, U, A, A},
        {"september", "%B", 9, U, 8, U, U, U, U, A, A},
        {"Sep", "%h", 3, U, 8, U, U, U, U, A, A},
        {"Thursday", "%A", 8, U, U, U, U, U, U, 4, U},
        {"thu,", "%a", 3, U, U, U, U, U, U, 4, U},
        {"Thurs", "%a", 3, U, U, U, U, U, U, 4, U},
        // The nested %F derives the weekday by its own final steps; a later %a is kept.
        {"Mon 2024-03-15", "%a %F", 14, 124, 2, 15, U, U, U, 5, 74},
        {"2024-03-15 Mon", "%F %a", 14, 124, 2, 15, U, U, U, 1, 74},
        {"24/03/15", "%D", 8, 124, 2, 15, U, U, U, 5, 74},
        {"24/03/15", "%x", 8, 124, 2, 15, U, U, U, 5, 74},
        {"09:30", "%R", 5, U, U, U, 9, 30, U, U, U},
        {"09:30:05", "%T", 8, U, U, U, 9, 30, 5, U, U},
        {"09:30:61", "%X", 8, U, U, U, 9, 30, 61, U, U},
        {"09:30:62", "%T", -1, U, U, U, U, U, U, U, U},
        {"01:02:03 PM", "%c", 11, U, U, U, 13, 2, 3, U, U},
        {"7", "%u", 1, U, U, U, U, U, U, 0, U},  // 7 is Sunday
        {"8", "%u", -1, U, U, U, U, U, U, U, U},
        {"6", "%w", 1, U, U, U, U, U, U, 6, U},
        {"7", "%w", -1, U, U, U, U, U, U, U, U},
        {"53", "%U", 2, U, U, U, U, U, U, U, U},
        {"54", "%W", -1, U, U, U, U, U, U, U, U},
        {"2024", "%G", 4, U, U, U, U, U, U, U, U},
        {" 2024", "%G", -1, U, U, U, U, U, U, U, U},  // no spaces skipped
        {"99", "%g", 2, U, U, U, U, U, U, U, U},
        {"%", "%%", 1, U, U, U, U, U, U, U, U},
        {"x", "%%", -1, U, U, U, U, U, U, U, U},
        {"abc", "%Z", 0, U, U, U, U, U, U, U, U},
        {"a \t\n b", "a%nb", 6, U, U, U, U, U, U, U, U},
        {"ab", "a%tb", 2, U, U, U, U, U, U, U, U},
        {"a   b", "a b", 5, U, U, U, U, U, U, U, U},
        {"ab", "a b", 2, U, U, U, U, U, U, U, U},
        {"Ab", "ab", -1, U, U, U, U, U, U, U, U},  // literal characters are case-sensitive
        {"2024", "%Y-", -1, U, U, U, U, U, U, U,
         U},  // the input ends while a literal is still needed
        {"202", "%Y%m", -1, U, U, U, U, U, U, U,
         U},  // the input ends while a conversion needs a digit
        {"20240315xyz", "%Y%m%d", 8, 124, 2, 15, U, U, U, 5, 74},  // text after the format
        {"012", "%m", 2, U, 0, U, U, U, U, A, A},
        {"13", "%m", -1, U, U, U, U, U, U, U, U},
        {"0", "%d", -1, U, U, U, U, U, U, U, U},
        {"366", "%j", 3, U, U, U, U, U, U, U, 365},
        {"367", "%j", -1, U, U, U, U, U, U, U, U},
        {"24", "%H", -1, U, U, U, U, U, U, U, U},
        {"00", "%I", -1, U, U, U, U, U, U, U, U},
        {"24", "%k", -1, U, U, U, U, U, U, U, U},
        {"5", "%Ed", -1, U, U, U, U, U, U, U, U},
        {"5", "%q", -1, U, U, U, U, U, U, U, U},
        {"5", "%Oq", -1, U, U, U, U, U, U, U, U},
        {"5", "%", -1, U, U, U, U, U, U, U, U},
        {"PX", "%p", -1, U, U, U, U, U, U, U, U},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("'") + row.input + "' by '" + row.format + "'");
        struct tm t = marked();
        int used = parse(row.input, row.format, t);
        ASSERT_EQ(used, row.used);
        if (used < 0) continue;
        EXPECT_EQ(t.tm_year, row.year);
        EXPECT_EQ(t.tm_mon, row.mon);
        EXPECT_EQ(t.tm_mday, row.mday);
        EXPECT_EQ(t.tm_hour, row.hour);
        EXPECT_EQ(t.tm_min, row.min);
        EXPECT_EQ(t.tm_sec, row.sec);
        if (row.wday != A) {
            EXPECT_EQ(t.tm_wday, row.wday);
        }
        if (row.yday != A) {
            EXPECT_EQ(t.tm_yday, row.yday);
        }
        EXPECT_EQ(t.tm_isdst, -99);
    }
}

TEST(RZStrptime, EpochSecondsAreUtc) {
    struct tm t = marked();
    ASSERT_EQ(parse("1704159000x", "%s", t), 10);
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 2);
    EXPECT_EQ(t.tm_hour, 1);  // UTC, whatever the zone
    EXPECT_EQ(t.tm_min, 30);
    EXPECT_EQ(t.tm_wday, 2);
    EXPECT_EQ(t.tm_isdst, 0);

    t = marked();
    ASSERT_EQ(parse("4102444800", "%s", t), 10);  // past 2038
    EXPECT_EQ(t.tm_year, 200);
    EXPECT_EQ(parse("99999999999999999999", "%s", t), -1);  // beyond 64 bits
    EXPECT_EQ(parse(" 1", "%s", t), -1);
    EXPECT_EQ(parse("-1", "%s", t), -1);
}

TEST(RZStrptime, PartialResultsStayOnFailure) {
    struct tm t = marked();
    EXPECT_EQ(parse("2024-13", "%Y-%m", t), -1);
    EXPECT_EQ(t.tm_year, 124);  // written before the failure
    EXPECT_EQ(t.tm_mon, -99);
}

TEST(RZStrptime, TwelveHourFlagsStayAtTheirLevel) {
    // %p inside %r combines with the %I inside %r only; an outer %p does not reach it.
    struct tm t = marked();
    ASSERT_EQ(parse("01:02:03 AM PM", "%r %p", t), 14);
    EXPECT_EQ(t.tm_hour, 1);
    // %H after %I clears the 12-hour flag.
    t = marked();
    ASSERT_EQ(parse("01 PM 05", "%I %p %H", t), 8);
    EXPECT_EQ(t.tm_hour, 5);
}
