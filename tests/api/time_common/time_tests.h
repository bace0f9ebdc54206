#pragma once

// The date and time helper tests, shared by one program per market offset: the markets' own
// (UTC+8) and two chosen with tavrin_test::useZoneOffsetForAllTests. Each program defines
// time_test::zone_offset_seconds(); instants are written as they are at UTC+8 and shifted to the
// program's offset with at_zone(). The machine's zone plays no part: CTest runs every program
// under two zones.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/time_util.h"
#include "framework/util/rz_util.h"
#include "support/market_time.h"
#include "tavrin/time_util.h"

namespace time_test {

using Tavrin::TimeUtil;

// The program's market offset from UTC, in seconds.
int64_t zone_offset_seconds();

// The instant whose market time at this offset reads as `ms_at_plus8` reads at UTC+8.
inline int64_t at_zone(int64_t ms_at_plus8) {
    return ms_at_plus8 + (28800 - zone_offset_seconds()) * 1000;
}

constexpr int64_t k20200101 = 1577808000000LL;       // 2020-01-01 00:00:00.000 at UTC+8
constexpr int64_t k20200101_0930 = 1577842200000LL;  // 2020-01-01 09:30:00.000 at UTC+8

TEST(TimeZoneTest, ConversionsUseTheProgramsOffsetNotTheMachinesZone) {
    EXPECT_EQ(kiv::RZ_Util::zoneOffset(), zone_offset_seconds());
    // Zones east and west, with and without daylight saving (Lord Howe shifts by half an hour),
    // in winter and in summer: the same answers.
    const int64_t summer = at_zone(1593567000000LL);  // 2020-07-01 09:30:00.000 at UTC+8
    for (const char* zone : {"UTC", "America/New_York", "Asia/Shanghai", "Australia/Lord_Howe"}) {
        tavrin_test::ScopedMachineZone machine(zone);
        EXPECT_EQ(TimeUtil::date_to_ms("20200101"), at_zone(k20200101)) << zone;
        EXPECT_EQ(TimeUtil::date_to_ms("20200701093000"), summer) << zone;
        EXPECT_EQ(TimeUtil::ms_to_time_string(summer), "20200701-093000-000") << zone;
        EXPECT_EQ(TimeUtil::ms_to_now_seconds(summer), 34200) << zone;
        EXPECT_EQ(TimeUtil::next_date(20200307), 20200308) << zone;
        EXPECT_EQ(TimeUtil::next_date(20201031, 2), 20201102) << zone;
    }
}

// ---- instants and their texts --------------------------------------------------------------

TEST(TimeUtilInstantTest, DateTextsGiveTheirLocalMidnight) {
    EXPECT_EQ(TimeUtil::date_to_ms("20200101"), at_zone(k20200101));
    EXPECT_EQ(TimeUtil::date_to_ms("2020-01-01"), at_zone(k20200101));
    EXPECT_EQ(TimeUtil::date_to_second("20200101"), at_zone(k20200101) / 1000);
    EXPECT_EQ(TimeUtil::date_to_ms("20200101093000"), at_zone(k20200101_0930));
    // Before 1970 the calendar goes on.
    EXPECT_EQ(TimeUtil::date_to_ms("19691231"), at_zone(-115200000LL));
    EXPECT_EQ(TimeUtil::date_to_ms("2020/01/01"), 0);
    EXPECT_EQ(TimeUtil::date_to_ms(""), 0);
    EXPECT_EQ(TimeUtil::date_to_second("20201301"), 0);
}

TEST(TimeUtilInstantTest, MillisecondTextAndItsPieces) {
    const int64_t ms = at_zone(k20200101_0930 + 250);
    EXPECT_EQ(TimeUtil::ms_to_time_string(ms), "20200101-093000-250");
    EXPECT_EQ(TimeUtil::time_string_to_ms("20200101-093000-250"), ms);
    EXPECT_EQ(TimeUtil::get_date_from_ms(ms), "20200101");
    EXPECT_EQ(TimeUtil::get_time_from_ms(ms), "093000");
    std::string date, time, millis;
    ASSERT_TRUE(TimeUtil::get_section_from_ms(ms, date, time, millis));
    EXPECT_EQ(date + "|" + time + "|" + millis, "20200101|093000|250");
    EXPECT_EQ(TimeUtil::ms_to_now_seconds(ms), 34200);
    EXPECT_EQ(TimeUtil::ms_to_now_ms(ms), at_zone(k20200101));
    EXPECT_EQ(TimeUtil::seconds_to_date_int(ms / 1000), 20200101);
    EXPECT_EQ(TimeUtil::seconds_to_date_string(ms / 1000), "20200101");
    EXPECT_EQ(TimeUtil::ms_to_time_string(at_zone(k20200101 + 5)), "20200101-000000-005");
    // The library's own class follows the same rules.
    EXPECT_EQ(::TimeUtil::ms_to_time_string(ms), "20200101-093000-250");
    EXPECT_EQ(::TimeUtil::time_string_to_ms("20200101-093000-250"), ms);
}

TEST(TimeUtilInstantTest, MillisecondTextMatchesTheFrameworkStampForEveryInstant) {
    // Instants from 1970 to past 9999 (five-digit years take the strftime form).
    uint64_t state = 42;
    for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const int64_t ms = static_cast<int64_t>(state >> 15);  // up to year ~19800
        const int64_t limited = i % 2 == 0 ? ms % 4102444800000LL : ms;
        ASSERT_EQ(TimeUtil::ms_to_time_string(limited), kiv::RZ_Util::msToStamp(limited))
            << limited;
    }
}

TEST(TimeUtilInstantTest, TextsReadBackToTheSameInstantAlsoBefore1970) {
    const int64_t instants[] = {0,
                                1,
                                999,
                                at_zone(1582905600000LL + 86399999),  // 2020-02-29 23:59:59.999
                                253402271999999LL,                    // 9999-12-31 at UTC
                                -1,
                                -250,
                                -1000,
                                -2208988800000LL};  // 1900-01-01 at UTC
    for (int64_t ms : instants) {
        const std::string text = TimeUtil::ms_to_time_string(ms);
        EXPECT_EQ(text.size(), 19u) << text;
        EXPECT_EQ(TimeUtil::time_string_to_ms(text), ms) << text;
    }
    // A negative instant names the second it lies in.
    EXPECT_EQ(TimeUtil::ms_to_time_string(at_zone(-28800250LL)), "19691231-235959-750");
    EXPECT_EQ(TimeUtil::ms_to_now_seconds(at_zone(-28800250LL)), 86399);
    EXPECT_EQ(TimeUtil::ms_to_now_ms(at_zone(-28800250LL)), at_zone(-115200000LL));
    EXPECT_EQ(TimeUtil::seconds_to_date_int(at_zone(-28800250LL) / 1000 - 1), 19691231);
}

TEST(TimeUtilInstantTest, MidnightOfTheSmallestInstantsDoesNotOverflow) {
    // The midnight before them lies below the smallest millisecond value: it stands in.
    EXPECT_EQ(TimeUtil::ms_to_now_ms(INT64_MIN), INT64_MIN);
    EXPECT_EQ(TimeUtil::ms_to_now_ms(INT64_MIN + 1000), INT64_MIN);
}

TEST(TimeUtilInstantTest, MillisecondTextsReadAsTheFrameworkParserReadsThem) {
    // Random digits, so that fields split oddly ("20239015..." reads month 9) or fail, and
    // every year from 0000 to 9999 may come up; some blanks and signs as well.
    uint64_t state = 3;
    const char alphabet[] = "01234567890123456789 -+";
    for (int i = 0; i < 20000; ++i) {
        std::string date_time;
        for (int k = 0; k < 14; ++k) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const bool odd_character = i % 4 == 0 && (state >> 60) == 0;
            date_time += alphabet[(state >> 33) % (odd_character ? 23 : 20)];
        }
        const std::string text = date_time.substr(0, 8) + "-" + date_time.substr(8) + "-042";
        if (date_time.find('-') != std::string::npos) continue;  // another shape
        const int64_t expected = kiv::RZ_Util::parseTimeSec(date_time, "%Y%m%d%H%M%S") * 1000 + 42;
        ASSERT_EQ(TimeUtil::time_string_to_ms(text), expected) << text;
    }
}

TEST(TimeUtilInstantTest, MillisecondTextsOfTheWrongShapeGiveZero) {
    const std::pair<const char*, int64_t> cases[] = {
        {"20200101-093000-25", 0},     // two-digit milliseconds
        {"20200101093000250", 0},      // no separators
        {"2020011-093000-250", 0},     // seven-digit date
        {"20200101-093000-250-1", 0},  // four pieces
        {"", 0},
        {"---", 0},
        {"2020AB01-093000-250", 250},  // the right shape, but no date: just the milliseconds
        {"20201301-093000-007", 7},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(TimeUtil::time_string_to_ms(text), expected) << text;
    }
    // The millisecond piece reads hexadecimal after "0x"; empty pieces are dropped before the
    // shape is checked.
    EXPECT_EQ(TimeUtil::time_string_to_ms("20200101-093000-0x1"), at_zone(k20200101_0930 + 1));
    EXPECT_EQ(TimeUtil::time_string_to_ms("-20200101--093000-250-"), at_zone(k20200101_0930 + 250));
}

TEST(TimeUtilInstantTest, NextClockTimeIsTodayUntilASecondAfterIt) {
    const int64_t nine = at_zone(k20200101 + 9 * 3600 * 1000LL);
    const int64_t today = at_zone(k20200101_0930);
    const int64_t tomorrow = today + 86400000LL;
    EXPECT_EQ(Tavrin::next_abs_clock_ms_from(nine, 34200), today);
    EXPECT_EQ(Tavrin::next_abs_clock_ms_from(today + 1000, 34200), today);
    EXPECT_EQ(Tavrin::next_abs_clock_ms_from(today + 1999, 34200), today);
    EXPECT_EQ(Tavrin::next_abs_clock_ms_from(today + 2000, 34200), tomorrow);
    // Clock times beyond one day or before midnight are not folded back.
    EXPECT_EQ(Tavrin::next_abs_clock_ms_from(nine, 34200 + 86400), tomorrow);
    EXPECT_EQ(Tavrin::next_abs_clock_ms_from(at_zone(k20200101), -60),
              at_zone(k20200101) + (86400 - 60) * 1000LL);
    EXPECT_EQ(TimeUtil::time_to_day_sec(9, 30), 34200);
    EXPECT_EQ(TimeUtil::time_to_day_sec(25, -1), 89940);
}

TEST(TimeUtilInstantTest, NowReadersFollowTheWallClock) {
    // A minute from now, to the whole second.
    const int64_t before = kiv::RZ_Util::nowMs();
    const int64_t next = TimeUtil::get_next_abs_clock_ms(TimeUtil::now_day_seconds() + 60);
    const int64_t library_next =
        ::TimeUtil::get_next_abs_clock_ms(::TimeUtil::now_day_seconds() + 60);
    const int64_t after = kiv::RZ_Util::nowMs();
    for (int64_t value : {next, library_next}) {
        EXPECT_GE(value, before + 59000);
        EXPECT_LE(value, after + 60000);
        EXPECT_EQ(value % 1000, 0);
    }
}

// ---- calendar numbers of a date text -------------------------------------------------------

TEST(TimeUtilCalendarTest, PeriodNumbersOfDateTexts) {
    struct Case {
        const char* date;
        const char* period;
        int32_t expected;
    };
    const Case cases[] = {
        {"20200815", "Q", 3},    {"20200815", "S", 2},   {"20200815", "M", 8},
        {"20200815", "Y", 2020}, {"20200815", "W", 32},  {"20200815", "q", 0},
        {"20200815", "QQ", 0},   {"20200815", "", 0},    {"20201015", "Q", 4},
        {"20200315", "Q", 1},    {"20200615", "S", 1},   {"20200715", "S", 2},
        {"2020-08-15", "M", 0},  {"2020-08-15", "Q", 0}, {"2020-08-15", "Y", 2020},
        {"20201315", "Q", 0},    {"20200015", "S", 0},   {"202008", "M", 8},
        {"2020", "M", 0},        {"", "Y", 0},           {"20", "Y", 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimeUtil::date_to(c.date, c.period), c.expected) << c.date << " " << c.period;
    }
    EXPECT_EQ(TimeUtil::date_to_month("20200815"), 8);
    EXPECT_EQ(TimeUtil::date_to_month("2020-08-15"), 0);
    EXPECT_EQ(TimeUtil::date_to_season("2020-08-15"), 0);
    EXPECT_EQ(TimeUtil::date_to_year("2020-08-15"), 2020);
    EXPECT_EQ(TimeUtil::date_to_year(""), 0);
    EXPECT_THROW(TimeUtil::date_to_month("abc"), std::out_of_range);
    EXPECT_THROW(TimeUtil::date_to_season("abc"), std::out_of_range);
    EXPECT_THROW(TimeUtil::date_to_half_year("abc"), std::out_of_range);
}

TEST(TimeUtilCalendarTest, WeeksStartOnMondayAndWeekdaysOnSunday) {
    const std::pair<const char*, int32_t> weeks[] =
        {
            {"20200101", 0},    {"20200105", 0},  {"20200106", 1}, {"20201231", 52},
            {"20180101", 1},    {"20121231", 53}, {"20210103", 0}, {"19691231", 52},
            {"20200231", 9},  // 2 March: the day carries into the next month
            {"2020-01-06", -1}, {"abc", -1},
        };
    for (const auto& [date, week] : weeks) EXPECT_EQ(TimeUtil::date_to_week(date), week) << date;
    EXPECT_EQ(TimeUtil::date_to_weekday("20200101"), 3);
    EXPECT_EQ(TimeUtil::date_to_weekday("20200216"), 0);
    EXPECT_EQ(TimeUtil::date_to_weekday("20200215"), 6);
    EXPECT_EQ(TimeUtil::date_to_weekday("19700101"), 4);
    EXPECT_EQ(TimeUtil::date_to_weekday("2020"), -1);
}

// ---- stepping ------------------------------------------------------------------------------

TEST(TimeUtilStepTest, DateIntsByCalendarDays) {
    struct Case {
        int32_t date;
        int32_t days;  // positive: next_date, negative: prev_date by the magnitude
        int32_t expected;
    };
    const Case cases[] = {
        {20200228, 1, 20200229},   {20210228, 1, 20210301},  {20200301, -1, 20200229},
        {20201231, 1, 20210101},   {20200101, -1, 20191231}, {20200105, -7, 20191229},
        {19000228, 1, 19000301},   {19700101, -1, 19691231}, {19691231, 1, 19700101},
        {20200101, 366, 20210101}, {99991231, -1, 99991230},
    };
    for (const Case& c : cases) {
        if (c.days > 0) {
            EXPECT_EQ(TimeUtil::next_date(c.date, c.days), c.expected) << c.date;
            EXPECT_EQ(TimeUtil::prev_date(c.date, -c.days), c.expected) << c.date;
        } else {
            EXPECT_EQ(TimeUtil::prev_date(c.date, -c.days), c.expected) << c.date;
            EXPECT_EQ(TimeUtil::next_date(c.date, c.days), c.expected) << c.date;
        }
        if (c.days == 1) {
            EXPECT_EQ(TimeUtil::next_date(c.date), c.expected) << c.date;
        }
        if (c.days == -1) {
            EXPECT_EQ(TimeUtil::prev_date(c.date), c.expected) << c.date;
        }
    }
    // A count of 0 does not look at the date.
    EXPECT_EQ(TimeUtil::next_date(12345, 0), 12345);
    EXPECT_EQ(TimeUtil::prev_date(-7, 0), -7);
}

TEST(TimeUtilStepTest, DateTextsByOneDay) {
    EXPECT_EQ(TimeUtil::next_date(std::string("20201231")), "20210101");
    EXPECT_EQ(TimeUtil::prev_date(std::string("20200101")), "20191231");
    EXPECT_EQ(TimeUtil::next_date(std::string("20200228")), "20200229");
    EXPECT_EQ(::TimeUtil::next_date(std::string("20200228")), "20200229");
    // Only the compact form is read: anything else counts as the epoch, whose next day is
    // still 1 January west of Greenwich.
    const std::string day_after_epoch = zone_offset_seconds() >= 0 ? "19700102" : "19700101";
    EXPECT_EQ(TimeUtil::next_date(std::string("2020-01-01")), day_after_epoch);
    EXPECT_EQ(TimeUtil::next_date(std::string("")), day_after_epoch);
    EXPECT_EQ(TimeUtil::next_date(-5), std::stoi(day_after_epoch));
}

TEST(TimeUtilStepTest, MonthsAndYears) {
    const std::pair<const char*, const char*> next_months[] = {
        {"202012", "202101"}, {"202001", "202002"}, {"202013", "202000"}, {"20201", "197001"},
        {"999912", "197001"}, {"196912", "197001"}, {"2020-1", "202000"},
    };
    for (const auto& [month, expected] : next_months) {
        EXPECT_EQ(TimeUtil::next_month(month), expected) << month;
    }
    const std::pair<const char*, const char*> prev_months[] = {
        {"202001", "201912"},
        {"197001", "197012"},
        {"202012", "202011"},
        {"2020123", "197001"},
    };
    for (const auto& [month, expected] : prev_months) {
        EXPECT_EQ(TimeUtil::prev_month(month), expected) << month;
    }
    const std::pair<const char*, const char*> next_years[] = {
        {"2020", "2021"}, {"9999", "1970"}, {"1969", "1970"}, {"20", "1970"}, {"9998", "9999"},
    };
    for (const auto& [year, expected] : next_years) EXPECT_EQ(TimeUtil::next_year(year), expected);
    EXPECT_EQ(TimeUtil::prev_year("1971"), "1970");
    EXPECT_EQ(TimeUtil::prev_year("1970"), "1970");
    EXPECT_EQ(TimeUtil::prev_year("2021"), "2020");
}

TEST(TimeUtilStepTest, LastDateOfEachPeriod) {
    struct Case {
        int32_t date;
        char period;
        int32_t expected;
    };
    const Case cases[] = {
        {20200215, 'M', 20200229},
        {20200215, 'W', 20200215},
        {20200215, 'Q', 20200331},
        {20200215, 'S', 20200630},
        {20200215, 'Y', 20201231},
        {20200215, 'D', 20200215},
        {20200215, 'q', -1},
        {20210215, 'M', 20210228},
        {20201215, 'M', 20201231},
        {20200216, 'W', 20200222},
        {20200815, 'Q', 20200930},
        {20200630, 'S', 20200630},
        {20200701, 'S', 20201231},
        {20201231, 'W', 20210102},
        {19000215, 'M', 19000228},
        // Months outside 1-12 have no last day; 'W' needs a date that parses.
        {20201315, 'M', -1},
        {20201315, 'Q', -1},
        {20200015, 'Q', -1},
        {-20200215, 'Q', -1},
        {20201340, 'W', -1},
        {20201340, 'Y', 20201231},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TimeUtil::last_date(c.date, c.period), c.expected) << c.date << c.period;
    }
}

TEST(TimeUtilStepTest, MatchPeriodDaysPicksTheNthDateOfEveryGroup) {
    const std::vector<int32_t> dates = {20200102, 0, 20200103, 20200106, -5, 20200203, 20200204};
    struct Case {
        const char* period;
        int32_t count;
        int32_t result;
        std::vector<int32_t> picked;
    };
    const Case cases[] = {
        {"M", 1, 0, {20200102, 20200203}},
        {"m", -1, 0, {20200106, 20200204}},
        {"M", 3, 0, {20200106}},  // February holds two dates
        {"W", 1, 0, {20200102, 20200106, 20200203}},
        {"Y", -2, 0, {20200203}},
        {"M", 4, 0, {}},
        {"W", 6, -1, {}},
        {"M", 0, -1, {}},
        {"D", 1, -1, {}},
        {"MM", 1, -1, {}},
        {"M", 26, -1, {}},
        {"Q", -75, 0, {}},
        {"Y", 257, -1, {}},
        {"S", -151, -1, {}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> out = {7};  // appended to, never cleared
        EXPECT_EQ(TimeUtil::get_match_period_days(dates, {c.period, c.count}, out), c.result)
            << c.period << c.count;
        std::vector<int32_t> expected = {7};
        expected.insert(expected.end(), c.picked.begin(), c.picked.end());
        EXPECT_EQ(out, expected) << c.period << c.count;
    }
}

TEST(TimeUtilStepTest, MatchPeriodGroupsIgnoreTheYear) {
    std::vector<int32_t> out;
    // The week across New Year splits into weeks 52 and 0.
    EXPECT_EQ(
        TimeUtil::get_match_period_days({20191230, 20191231, 20200102, 20200103}, {"W", 1}, out),
        0);
    EXPECT_EQ(out, (std::vector<int32_t>{20191230, 20200102}));
    out.clear();
    // Two Januaries in a row are one month group.
    EXPECT_EQ(TimeUtil::get_match_period_days({20200115, 20210120}, {"M", -1}, out), 0);
    EXPECT_EQ(out, (std::vector<int32_t>{20210120}));
    out.clear();
    EXPECT_EQ(TimeUtil::get_match_period_days({20200115, 20200415, 20210120}, {"M", 1}, out), 0);
    EXPECT_EQ(out, (std::vector<int32_t>{20200115, 20200415, 20210120}));
    out.clear();
    // Dates too short to hold a month are skipped like zero ones, not raised out of the call.
    for (const char* period : {"M", "Q", "S"}) {
        EXPECT_EQ(TimeUtil::get_match_period_days({5, 20200115, 999}, {period, 1}, out), 0) << period;
    }
    EXPECT_EQ(out, (std::vector<int32_t>{20200115, 20200115, 20200115}));
}

}  // namespace time_test
