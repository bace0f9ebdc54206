#pragma once

#include <cstdint>

#include "tavrin/export.h"

namespace Tavrin {

// Measures elapsed wall-clock milliseconds (not a monotonic clock) from a start time.
class TAVRIN_API ProgressTimer {
public:
    ProgressTimer();
    // Restarts the measurement; returns the new start time in epoch milliseconds.
    int64_t start();
    // Milliseconds since the start; negative when the wall clock was set back.
    int64_t elapse();

private:
    int64_t start_ms_;
};

// Blocks the calling thread until the wall clock has advanced by ms milliseconds.
TAVRIN_API void msleep(uint32_t ms);

}  // namespace Tavrin
