// The date and time helper tests under TZ=Asia/Shanghai.

#include "api/time_common/time_tests.h"

namespace time_test {

int64_t zone_offset_seconds() {
    return 8 * 3600;
}

[[maybe_unused]] ::testing::Environment* const kZone =
    tavrin_test::pinZoneForAllTests("Asia/Shanghai");

}  // namespace time_test
