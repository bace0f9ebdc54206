/*
 * Builds identifier texts from a clock reading and a counter. next_id settles on a second and
 * millisecond that never move backwards, counts within them, then joins the formatted parts. The
 * last time and the counter are shared state, guarded by the mutex that setClock also takes, so a
 * clock is not swapped halfway through an id.
 */
#include "data/startup/id_gen_ex.h"

#include <chrono>
#include <cstdio>

#include "framework/util/rz_util.h"

namespace Tavrin {

namespace {

int64_t wallClockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pads to at least three digits, then widens: 7 gives "007", 1234 gives "1234", and 100000 jumps
// to ten digits, "0000100000".
const char* counterFormat(int64_t counter) {
    if (counter < 1000) return "%03lld";
    if (counter <= 9999) return "%04lld";
    if (counter <= 99999) return "%05lld";
    return "%010lld";
}

}  // namespace

IdGenEx& IdGenEx::instance() {
    static IdGenEx generator;
    return generator;
}

void IdGenEx::setClock(Clock replacement) {
    std::lock_guard<std::mutex> guard(mutex);
    clock = std::move(replacement);
}

std::string IdGenEx::next_id() {
    std::lock_guard<std::mutex> guard(mutex);
    const int64_t micros = clock ? clock() : wallClockMicros();
    int64_t seconds = micros / 1000000;
    int64_t millis = (micros % 1000000) / 1000;
    // A wall clock stepped back would repeat ids already handed out: stay on the last
    // millisecond and count on.
    if (seconds < lastSeconds || (seconds == lastSeconds && millis < lastMillis)) {
        seconds = lastSeconds;
        millis = lastMillis;
    }
    // Compared after the clamp above, so a clock that stepped back keeps counting instead of
    // restarting at 1.
    if (seconds != lastSeconds || millis != lastMillis) counter = 0;
    ++counter;
    lastSeconds = seconds;
    lastMillis = millis;

    const std::string head = kiv::RZ_Util::formatTime(seconds, "%Y%m%d-%H%M%S-");
    char tail[32];
    std::snprintf(tail, sizeof tail, "%03lld-", static_cast<long long>(millis));
    char count[32];
    std::snprintf(count, sizeof count, counterFormat(counter), static_cast<long long>(counter));
    return head + tail + count;
}

}  // namespace Tavrin
