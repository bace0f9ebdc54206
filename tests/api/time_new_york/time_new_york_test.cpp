// The date and time helper tests under TZ=America/New_York.

#include "api/time_common/time_tests.h"

namespace time_test {

int64_t zone_offset_seconds() {
    return -5 * 3600;  // standard time: the framework's offset leaves daylight saving out
}

[[maybe_unused]] ::testing::Environment* const kZone =
    tavrin_test::pinZoneForAllTests("America/New_York");

}  // namespace time_test
