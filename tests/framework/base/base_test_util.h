#pragma once
// Small helpers of the base tests: polling with a deadline and elapsed-time measurement.

#include <chrono>
#include <functional>
#include <thread>

namespace kiv_test {

using Clock = std::chrono::steady_clock;

// An upper bound for a call that must not wait: far below the waits it must not make (10 s and
// more in these tests) and far above what a loaded machine or a sanitizer adds.
inline constexpr int64_t kPromptMs = 2000;

inline int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls pred every millisecond until it holds or timeoutMs has passed; returns its last value.
inline bool waitUntil(const std::function<bool()>& pred, int64_t timeoutMs = 10000) {
    const auto start = Clock::now();
    while (!pred()) {
        if (msSince(start) > timeoutMs) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kiv_test
