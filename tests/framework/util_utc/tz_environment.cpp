// Pins the time zone of this test program to UTC. tests/framework/util/ runs under Asia/Shanghai.

#include "support/time_zone.h"

namespace {

[[maybe_unused]] ::testing::Environment* const kZone = tavrin_test::pinZoneForAllTests("UTC");

}  // namespace
