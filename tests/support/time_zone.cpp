/*
 * Switches the whole process to the given time zone.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace tavrin_test {

// The 1 overwrites a TZ already in the environment.
void pinTimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

}  // namespace tavrin_test
