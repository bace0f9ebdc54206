/*
 * Checks RZ_Cron in two steps: makecron turns a six-field text into sets of allowed values or
 * throws a message, and nextcron searches such a result for the next matching local time. Parsing
 * is checked by listing the set bits through allowed, searching by comparing with times built by
 * localTime. A search that finds nothing gives -1 instead of an exception.
 */
#include "framework/util/rz_cron.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace kiv {
namespace {

// Local time, so the expectations hold in any time zone.
int64_t localTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so callers can pass 2026 and 5 for May
    // 2026.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With -1 mktime itself finds out whether daylight saving time applies; a fixed 0 would shift
    // summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

// Lists the positions of the set bits in ascending order, as stored: January is 0 in the months
// set.
template <size_t N>
std::vector<int> allowed(const std::bitset<N>& flags) {
    std::vector<int> values;
    for (size_t i = 0; i < N; ++i) {
        if (flags.test(i)) values.push_back(static_cast<int>(i));
    }
    return values;
}

TEST(CronParseTest, MessageTable) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string stoulInvalid = "[RZ_Cron to_cron_int] invalid stoul argument";
    // In "0 0 0 0 13 8" the day 0 would be below the minimum, but weekday 8 is parsed earlier and
    // reports the maximum. A tab does not separate fields, so "0\t0 0 * * *" counts as five.
    const Case cases[] = {
        {"", "[RZ_Cron makecron] invalid empty cron expression"},
        {"* * * * *", "[RZ_Cron makecron] cron expression must have six fields"},
        {"0\t0 0 * * *", "[RZ_Cron makecron] cron expression must have six fields"},
        {"0 0 0 * * MON,MON", stoulInvalid},
        {"? * * * * *", stoulInvalid},
        {"0 0 0 * NIL *", "RZ_Cron::makeRange] specified range is less than minimum"},
        {"0 0 0 * * 7", "RZ_Cron::makeRange] specified range exceeds maximum"},
        {"60 * * * * *", "RZ_Cron::makeRange] specified range exceeds maximum"},
        {"300 * * * * *", "RZ_Cron::makeRange] specified range exceeds maximum"},
        {"0 0 0 0 * *", "RZ_Cron::makeRange] specified range is less than minimum"},
        {"1, * * * * *", "[RZ_Cron::setCronField] value cannot end with comma"},
        {"*/0 * * * * *", "[RZ_Cron::setCronField] incrementer must be a positive value"},
        {"*/ * * * * *", "[RZ_Cron::setCronField] incrementer must have two fields"},
        {"5-3 * * * * *", "RZ_Cron::makeRange] specified range start exceeds range end"},
        {"1- * * * * *", "RZ_Cron::makeRange] specified range requires two fields"},
        {"1-2-3 * * * * *", "RZ_Cron::makeRange] specified range requires two fields"},
        {"4294967296 * * * * *", "[RZ_Cron to_cron_int] stoul argument out of range"},
        {"99999999999999999999 * * * * *", "[RZ_Cron to_cron_int] stoul argument out of range"},
        // Within 32 bits the value reaches the range check unshortened.
        {"4294967295 * * * * *", "RZ_Cron::makeRange] specified range exceeds maximum"},
        {"4294967296 * * * * MON", "[RZ_Cron to_cron_int] stoul argument out of range"},
        // The first field in parse order (sec, min, hour, weekday, day, month) decides.
        {"0 0 0 0 13 8", "RZ_Cron::makeRange] specified range exceeds maximum"},
    };
    for (const Case& c : cases) {
        try {
            RZ_Cron::makecron(c.text);
            // Reached only when makecron returned normally, so an accepted text is a failure too.
            ADD_FAILURE() << "accepted: '" << c.text << "'";
        } catch (const RZ_CronException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << "'" << c.text << "'";
        }
    }
}

TEST(CronParseTest, AllowedValues) {
    // A start without an end runs to the field's maximum: 5, 20, 35, 50, and 65 is past 59.
    EXPECT_EQ(allowed(RZ_Cron::makecron("5/15 * * * * *").seconds),
              (std::vector<int>{5, 20, 35, 50}));
    EXPECT_EQ(allowed(RZ_Cron::makecron("*/20 * * * * *").seconds), (std::vector<int>{0, 20, 40}));
    EXPECT_EQ(allowed(RZ_Cron::makecron("1,3-5,*/30 * * * * *").seconds),
              (std::vector<int>{0, 1, 3, 4, 5, 30}));
    // The end of a range is a limit, not a value that must be hit: after 18 comes 22, which is
    // past 20.
    EXPECT_EQ(allowed(RZ_Cron::makecron("10-20/4 * * * * *").seconds),
              (std::vector<int>{10, 14, 18}));
    // A huge increment ends the stepping after the first value instead of wrapping round.
    EXPECT_EQ(allowed(RZ_Cron::makecron("7/4294967295 * * * * *").seconds), (std::vector<int>{7}));

    // Extra blanks around and between fields do not count as fields, and day names may be in
    // either case.
    RZ_Cron weekdays = RZ_Cron::makecron("  0  0 12 * * mon-FRI  ");
    EXPECT_TRUE(weekdays.valid);
    EXPECT_EQ(allowed(weekdays.daysOfWeek), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(weekdays.daysOfMonth.count(), 31u);

    // In the day fields "?" allows the same values as "*".
    RZ_Cron newYear = RZ_Cron::makecron("0 0 0 1 jan ?");
    EXPECT_EQ(allowed(newYear.months), (std::vector<int>{0}));
    EXPECT_EQ(newYear.daysOfWeek.count(), 7u);
    EXPECT_EQ(allowed(RZ_Cron::makecron("0 0 0 ? JUNE *").months), (std::vector<int>{5}));
}

TEST(CronSearchTest, NextTimes) {
    struct Case {
        const char* text;
        int64_t from;
        int64_t expected;
    };
    // The result lies strictly after the start, so a start that matches moves on: 12:00:00 gives
    // 12:00:10. Day and weekday must both fit, which makes "13 * FRI" wait until 13 August 2027,
    // and 31 February ends the search with -1.
    const Case cases[] = {
        {"*/10 * * * * *", localTime(2026, 5, 4, 12, 0, 0), localTime(2026, 5, 4, 12, 0, 10)},
        {"*/10 * * * * *", localTime(2026, 5, 4, 12, 0, 5), localTime(2026, 5, 4, 12, 0, 10)},
        {"0 0 12 * * MON-FRI", localTime(2026, 12, 18, 12, 0, 0), localTime(2026, 12, 21, 12)},
        {"0 0 0 1 jan ?", localTime(2026, 12, 16), localTime(2027, 1, 1)},
        {"0 0 0 13 * FRI", localTime(2026, 12, 16), localTime(2027, 8, 13)},
        {"0 0 0 29 2 *", localTime(2026, 12, 16), localTime(2028, 2, 29)},
        {"0 0 0 31 2 *", localTime(2026, 12, 16), -1},
        {"59 59 23 31 12 *", localTime(2026, 12, 31, 23, 59, 59),
         localTime(2027, 12, 31, 23, 59, 59)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RZ_Cron::nextcron(RZ_Cron::makecron(c.text), c.from), c.expected) << c.text;
    }
}

TEST(CronSearchTest, UnparsedCronHasNoNextTime) {
    EXPECT_EQ(RZ_Cron::nextcron(RZ_Cron(), localTime(2026, 1, 1)), -1);
}

}  // namespace
}  // namespace kiv
