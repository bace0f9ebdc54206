// Time helpers of RZ_Util with the process's market offset set to 0 (UTC) before any test, as a
// test may choose; the machine's zone plays no part.

#include <gtest/gtest.h>

#include <string>

#include "framework/util/rz_util.h"
#include "support/market_time.h"

using kiv::RZ_Util;

namespace {
constexpr int64_t kMs = 1704159000123LL;  // 2024-01-02 01:30:00.123 UTC

[[maybe_unused]] auto* const kOffset = tavrin_test::useZoneOffsetForAllTests(0);
}  // namespace

TEST(RZUtilTimeAtOffsetZero, OffsetIsTheOneSet) {
    EXPECT_EQ(RZ_Util::zoneOffset(), 0);
}

TEST(RZUtilTimeAtOffsetZero, StampAndDateForms) {
    EXPECT_EQ(RZ_Util::msToStamp(kMs), "20240102-013000-123");
    EXPECT_EQ(RZ_Util::msToStamp(0), "19700101-000000-000");
    EXPECT_EQ(RZ_Util::msToStamp(-250), "19691231-235959-750");  // 250 ms before the epoch
    EXPECT_EQ(RZ_Util::msToTimeText(kMs), "013000");
    EXPECT_EQ(RZ_Util::formatTime(int64_t{1704159000}, "%Y%m%d"), "20240102");
    // Past 2038: no wrap.
    EXPECT_EQ(RZ_Util::formatTime(int64_t{2147483648}, "%Y-%m-%d %H:%M:%S"), "2038-01-19 03:14:08");
    EXPECT_EQ(RZ_Util::formatTime(int64_t{4102444800}, "%Y-%m-%d %H:%M:%S"), "2100-01-01 00:00:00");
    EXPECT_EQ(RZ_Util::msToStamp(4102444800123LL), "21000101-000000-123");
}

TEST(RZUtilTimeAtOffsetZero, ParseTimeSecAndDateToMs) {
    EXPECT_EQ(RZ_Util::parseTimeSec("20240102", "%Y%m%d"), 1704153600);
    EXPECT_EQ(RZ_Util::parseTimeSec("19700101000000", "%Y%m%d%H%M%S"), 0);
    EXPECT_EQ(RZ_Util::parseTimeSec("21000101", "%Y%m%d"), 4102444800LL);
    EXPECT_EQ(RZ_Util::parseTimeSec("20380119031408", "%Y%m%d%H%M%S"), 2147483648LL);
    EXPECT_EQ(RZ_Util::dateToMs("20240102"), 1704153600000LL);
    EXPECT_EQ(RZ_Util::dateToMs("2024-01-02"), 1704153600000LL);
    EXPECT_EQ(RZ_Util::dateToMs("20240102013000"), 1704159000000LL);
    EXPECT_EQ(RZ_Util::dateToMs("2100-01-01"), 4102444800000LL);
}
