// The date and time helper tests with the process's market offset set west of UTC (-5 hours):
// dates before the epoch's date, and a day after the epoch that is still 19700101.

#include "api/time_common/time_tests.h"

namespace time_test {

int64_t zone_offset_seconds() {
    return -5 * 3600;
}

[[maybe_unused]] ::testing::Environment* const kOffset =
    tavrin_test::useZoneOffsetForAllTests(-5 * 3600);

}  // namespace time_test
