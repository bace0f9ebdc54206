/*
 * Measures milliseconds since construction or the last start, and offers a millisecond sleep.
 */
#include "tavrin/progress_timer.h"

#include <chrono>
#include <thread>

#include "framework/util/rz_util.h"

namespace Tavrin {

ProgressTimer::ProgressTimer() : start_ms_(kiv::RZ_Util::nowMs()) {}

int64_t ProgressTimer::start() {
    start_ms_ = kiv::RZ_Util::nowMs();
    return start_ms_;
}

int64_t ProgressTimer::elapse() { return kiv::RZ_Util::nowMs() - start_ms_; }

void msleep(uint32_t ms) {
    if (ms == 0) return;
    // The deadline is on the system clock, so adjusting that clock can shift the wake-up.
    std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(ms));
}

}  // namespace Tavrin
