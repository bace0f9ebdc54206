// The date and time helper tests with the process's market offset set to 0 (UTC).

#include "api/time_common/time_tests.h"

namespace time_test {

int64_t zone_offset_seconds() {
    return 0;
}

[[maybe_unused]] ::testing::Environment* const kOffset = tavrin_test::useZoneOffsetForAllTests(0);

}  // namespace time_test
