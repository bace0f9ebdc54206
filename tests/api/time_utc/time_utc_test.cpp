// The date and time helper tests under TZ=UTC.

#include "api/time_common/time_tests.h"

namespace time_test {

int64_t zone_offset_seconds() {
    return 0;
}

[[maybe_unused]] ::testing::Environment* const kZone =
    tavrin_test::pinZoneForAllTests("UTC");

}  // namespace time_test
