// Time helpers of RZ_Util: market time at UTC+8 whatever the machine's zone (CTest runs this
// program under TZ=UTC and under TZ=America/New_York), and the few forms that follow the
// machine's zone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "framework/util/rz_platform.h"
#include "framework/util/rz_util.h"
#include "support/market_time.h"

using kiv::RZ_Util;

namespace {
// 2024-01-02 09:30:00.123 in UTC+8 = 2024-01-02 01:30:00.123 UTC.
constexpr int64_t kMs = 1704159000123LL;
// 2024-01-02 00:00:00 in UTC+8.
constexpr int64_t kMidnight = 1704124800LL;
}  // namespace

TEST(RZUtilMarketTime, OffsetIsTheMarketsUnlessSet) {
    // 8 hours of 3600 seconds.
    EXPECT_EQ(RZ_Util::kMarketZoneOffset, 28800);
    EXPECT_EQ(RZ_Util::zoneOffset(), RZ_Util::kMarketZoneOffset);
}

TEST(RZUtilMarketTime, StampAndDateForms) {
    EXPECT_EQ(RZ_Util::msToStamp(kMs), "20240102-093000-123");
    EXPECT_EQ(RZ_Util::msToStamp(kMs - 123), "20240102-093000-000");
    // Milliseconds are padded to three digits, so stamps keep one width and sort as text in order
    // of time.
    EXPECT_EQ(RZ_Util::msToStamp(kMs + 5 - 123), "20240102-093000-005");
    // The epoch is midnight UTC and therefore 08:00 in market time.
    EXPECT_EQ(RZ_Util::msToStamp(0), "19700101-080000-000");
    EXPECT_EQ(RZ_Util::formatTime(kMs / 1000, "%Y-%m-%d %H:%M:%S"), "2024-01-02 09:30:00");
    // One second before market midnight belongs to the previous day, although in UTC both instants
    // fall on 1 January.
    EXPECT_EQ(RZ_Util::formatTime(kMidnight - 1, "%Y%m%d %H%M%S"), "20240101 235959");
    EXPECT_EQ(RZ_Util::formatTime(kMs / 1000, ""), "");

    struct tm local = RZ_Util::toLocalTm(kMs / 1000);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
    EXPECT_EQ(local.tm_year, 124);
    EXPECT_EQ(local.tm_mon, 0);
    EXPECT_EQ(local.tm_mday, 2);
    EXPECT_EQ(local.tm_hour, 9);
    EXPECT_EQ(local.tm_min, 30);
    EXPECT_EQ(local.tm_wday, 2);  // Tuesday
    EXPECT_EQ(RZ_Util::formatTime(local, "%a %j"), "Tue 002");

    // An instant whose local time passes the end of the range has no date: the empty calendar,
    // not an overflow.
    const struct tm none = RZ_Util::toLocalTm(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(none.tm_year, 0);
    // No real date has day 0, so a caller can recognise the empty calendar by this field.
    EXPECT_EQ(none.tm_mday, 0);

    // Filled beforehand so that a piece left unwritten, or appended to instead of replaced, would
    // show.
    std::string date = "x", time = "y", millis = "z";
    ASSERT_TRUE(RZ_Util::splitStamp(kMs, date, time, millis));
    EXPECT_EQ(date, "20240102");
    EXPECT_EQ(time, "093000");
    EXPECT_EQ(millis, "123");
    EXPECT_EQ(RZ_Util::msToTimeText(kMs), "093000");
    EXPECT_EQ(RZ_Util::msToTimeText(0), "080000");
}

TEST(RZUtilMarketTime, SplitStampAlwaysThreePiecesAfter1970) {
    // The step is 37 days less 37 ms, so the samples run up to 2100 while milliseconds and seconds
    // shift each time: the second sample ends in .963, the third in .926. Shorter pieces would
    // reveal missing zero padding.
    for (int64_t ms = 0; ms < 4102444800000LL; ms += 86399999LL * 37) {
        std::string date, time, millis;
        ASSERT_TRUE(RZ_Util::splitStamp(ms, date, time, millis)) << ms;
        EXPECT_EQ(date.size(), 8u);
        EXPECT_EQ(time.size(), 6u);
        EXPECT_EQ(millis.size(), 3u);
    }
}

TEST(RZUtilMarketTime, ParseTimeSecAndDateToMs) {
    EXPECT_EQ(RZ_Util::parseTimeSec("20240102", "%Y%m%d"), kMidnight);
    EXPECT_EQ(RZ_Util::parseTimeSec("20240102093000", "%Y%m%d%H%M%S"), kMs / 1000);
    EXPECT_EQ(RZ_Util::parseTimeSec("20240102-093000", "%Y%m%d-%H%M%S"), kMs / 1000);
    // Hours and minutes use up the text, leaving no digit for %S. Failure is reported as 0, which
    // is also the valid result for the epoch itself.
    EXPECT_EQ(RZ_Util::parseTimeSec("202401020930", "%Y%m%d%H%M%S"), 0);  // seconds missing
    // One digit is enough for a field at the end of the text.
    EXPECT_EQ(RZ_Util::parseTimeSec("2024010209305", "%Y%m%d%H%M%S"), kMs / 1000 + 5);
    EXPECT_EQ(RZ_Util::parseTimeSec("nonsense", "%Y%m%d"), 0);
    EXPECT_EQ(RZ_Util::parseTimeSec("20240102trailing", "%Y%m%d"), kMidnight);

    EXPECT_EQ(RZ_Util::dateToMs("20240102"), kMidnight * 1000);
    EXPECT_EQ(RZ_Util::dateToMs("2024-01-02"), kMidnight * 1000);
    EXPECT_EQ(RZ_Util::dateToMs("20240102"), RZ_Util::dateToMs("2024-01-02"));
    // The text carries no milliseconds, so the expected value is kMs with its 123 cut off. The
    // time of day follows the date directly, with or without dashes in the date.
    EXPECT_EQ(RZ_Util::dateToMs("20240102093000"), (kMs / 1000) * 1000);
    EXPECT_EQ(RZ_Util::dateToMs("2024-01-02093000"), (kMs / 1000) * 1000);
    EXPECT_EQ(RZ_Util::dateToMs("bad"), 0);

    // Round trips through the fixed offset, including seconds past 2038 (64-bit throughout).
    for (int64_t seconds :
         {int64_t{0}, int64_t{86400}, kMidnight, int64_t{2147483647}, int64_t{2147483648},
          int64_t{4102444800}, int64_t{253402300799} - 28800}) {
        // 2147483647 and 2147483648 lie on both sides of the signed 32-bit limit. The last value
        // is 9999-12-31 23:59:59 in market time; one second later the year would need five digits.
        std::string text = RZ_Util::formatTime(seconds, "%Y%m%d%H%M%S");
        EXPECT_EQ(RZ_Util::parseTimeSec(text, "%Y%m%d%H%M%S"), seconds) << text;
    }
    EXPECT_EQ(RZ_Util::formatTime(int64_t{4102444800}, "%Y-%m-%d %H:%M:%S"), "2100-01-01 08:00:00");
}

// Returns 0 on success and -1 on failure, and writes only what the format asks for. The caller
// must therefore set the other fields first: hour 7 and minute 8 survive a date-only format.
TEST(RZUtilMarketTime, ParseTimeKeepsUnsetFields) {
    struct tm t {};
    t.tm_hour = 7;
    t.tm_min = 8;
    EXPECT_EQ(RZ_Util::parseTime("20240315", "%Y%m%d", t), 0);
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 15);
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_min, 8);
    // Fails because %m meets the dash, which the format does not mention.
    EXPECT_EQ(RZ_Util::parseTime("2024-03", "%Y%m", t), -1);
}

TEST(RZUtilMarketTime, NowHelpersAgree) {
    kiv::RZ_TimeVal tv;
    EXPECT_EQ(kiv::RZ_Platform::gettimeofday(tv), 0);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    int64_t before = RZ_Util::nowMs();
    int64_t us = RZ_Util::nowUs();
    int64_t after = RZ_Util::nowMs();
    // The microsecond reading is taken between two millisecond readings, so after division by 1000
    // it must lie within them. This holds only if both helpers read the same clock in the same
    // unit since the epoch.
    EXPECT_LE(before, us / 1000);
    EXPECT_LE(us / 1000, after);
    // The second may turn between the two readings, hence the tolerance of 1.
    EXPECT_LE(std::llabs(before / 1000 - static_cast<int64_t>(::time(nullptr))), 1);

    std::string today = RZ_Util::formatNow();
    EXPECT_EQ(today.size(), 8u);
    EXPECT_EQ(today, RZ_Util::formatTime(static_cast<int64_t>(::time(nullptr)), "%Y%m%d"));
    // 23 characters is the length of a text such as "2024-01-02 09:30:00.123".
    EXPECT_EQ(RZ_Util::nowString().size(), 23u);
}

// Market forms stay put whatever the machine's zone, also where it keeps daylight saving and
// around its changes; msToString and formatMachineTime follow the machine.
TEST(RZUtilMarketTime, MarketFormsIgnoreTheMachineZoneMachineFormsFollowIt) {
    // 2024-03-10 15:30:00 at UTC+8 is 02:30 in New York on the night its clocks go forward.
    constexpr int64_t kSpringForward = 1710055800000LL;
    struct Case {
        const char* zone;
        const char* machineText;    // msToString(kMs)
        // The instant is 07:30 UTC, half an hour after New York's clocks jumped from 02:00 to
        // 03:00, so that row shows 03:30 at UTC-4. Its January text is at UTC-5, which means one
        // fixed offset per zone could not satisfy both columns.
        const char* machineSpring;  // formatMachineTime of kSpringForward
    };
    const Case cases[] = {
        {"UTC", "2024-01-02 01:30:00.123", "2024-03-10 07:30"},
        {"Asia/Shanghai", "2024-01-02 09:30:00.123", "2024-03-10 15:30"},
        {"America/New_York", "2024-01-01 20:30:00.123", "2024-03-10 03:30"},
    };
    for (const Case& c : cases) {
        tavrin_test::ScopedMachineZone machine(c.zone);
        // Checked after the zone has been switched, so an offset taken from the machine would show
        // up here.
        EXPECT_EQ(RZ_Util::zoneOffset(), 28800) << c.zone;
        EXPECT_EQ(RZ_Util::msToStamp(kMs), "20240102-093000-123") << c.zone;
        EXPECT_EQ(RZ_Util::dateToMs("20240102"), kMidnight * 1000) << c.zone;
        // Midnight at UTC+8, which is 16:00 UTC on 9 March. It lies 55800 s, or 15.5 hours, before
        // kSpringForward.
        EXPECT_EQ(RZ_Util::dateToMs("20240310"), 1710000000000LL) << c.zone;
        EXPECT_EQ(RZ_Util::msToStamp(kSpringForward), "20240310-153000-000") << c.zone;
        EXPECT_EQ(RZ_Util::parseTimeSec("20240310153000", "%Y%m%d%H%M%S") * 1000, kSpringForward)
            << c.zone;
        EXPECT_EQ(RZ_Util::formatTime(kSpringForward / 1000, "%Y%m%d %H:%M"), "20240310 15:30")
            << c.zone;
        EXPECT_EQ(RZ_Util::msToString(kMs), c.machineText) << c.zone;
        EXPECT_EQ(RZ_Util::formatMachineTime(kSpringForward / 1000, "%Y-%m-%d %H:%M"),
                  c.machineSpring)
            << c.zone;
    }
    tavrin_test::ScopedMachineZone utc("UTC");
    // 999 ms are cut off from the seconds, not rounded up to 00:00:01. The zone is pinned because
    // this form follows the machine.
    EXPECT_EQ(RZ_Util::msToString(999), "1970-01-01 00:00:00.999");
}
