#pragma once
// Polls a condition another thread makes true, for tests that watch sessions and channels whose
// progress has no signal of its own to wait on.
//
//   ASSERT_TRUE(tavrin_test::waitFor([&] { return inbox->count() >= 2; }));

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin_test {

// true once done holds; false when it still does not after ms.
inline bool waitFor(const std::function<bool()>& done, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tavrin_test
