// Pins the time zone of this test program to Asia/Shanghai (UTC+8, no daylight saving since
// 1991). tests/framework/util_utc/ runs the same checks under UTC.

#include "support/time_zone.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kZone = tavrin_test::pinZoneForAllTests("Asia/Shanghai");

}  // namespace
