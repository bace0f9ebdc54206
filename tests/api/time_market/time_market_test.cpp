// The date and time helper tests at the markets' offset, UTC+8, which every process uses unless
// it chooses another; CTest runs this program under TZ=UTC and under TZ=America/New_York.

#include "api/time_common/time_tests.h"

namespace time_test {

int64_t zone_offset_seconds() {
    return 8 * 3600;
}

}  // namespace time_test
