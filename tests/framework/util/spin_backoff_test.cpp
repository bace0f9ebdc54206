// When a waiter watches and when it rests: counted by the calls of its ready check, never by time.

#include "framework/util/rz_spin_backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using kiv::RZ_SpinBackoff;

struct CountingReady {
    bool value = false;
    int calls = 0;
    bool operator()() {
        ++calls;
        return value;
    }
};

bool watchOnce(RZ_SpinBackoff& backoff, CountingReady& ready) {
    return backoff.watch([&] { return ready(); });
}

TEST(SpinBackoffTest, AnItemWithinTheWatchEndsItAtOnce) {
    RZ_SpinBackoff backoff(std::chrono::microseconds(50));
    CountingReady ready{true};
    EXPECT_TRUE(watchOnce(backoff, ready));
    EXPECT_EQ(ready.calls, 1);
}

TEST(SpinBackoffTest, WithoutAWatchEveryWaitLooksOnce) {
    RZ_SpinBackoff backoff;
    CountingReady ready;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(watchOnce(backoff, ready));
    EXPECT_EQ(ready.calls, 20);
    EXPECT_FALSE(backoff.isResting());
}

// Misses in a row rest the watch for a number of waits, each looking once; then it watches again.
TEST(SpinBackoffTest, MissesInARowRestTheWatchThenItIsTriedAgain) {
    RZ_SpinBackoff backoff(std::chrono::microseconds(1));
    CountingReady ready;
    for (uint32_t i = 0; i < RZ_SpinBackoff::kMissesToRest; ++i) {
        EXPECT_FALSE(backoff.isResting()) << i;
        ready.calls = 0;
        EXPECT_FALSE(watchOnce(backoff, ready));
        EXPECT_GT(ready.calls, 1) << "a watch looks more than once";
    }
    EXPECT_TRUE(backoff.isResting());
    ready.calls = 0;
    for (uint32_t i = 0; i < RZ_SpinBackoff::kRestingWaits; ++i) EXPECT_FALSE(watchOnce(backoff, ready));
    EXPECT_EQ(ready.calls, static_cast<int>(RZ_SpinBackoff::kRestingWaits));
    EXPECT_FALSE(backoff.isResting());
    ready.calls = 0;
    ready.value = true;
    EXPECT_TRUE(watchOnce(backoff, ready));
    EXPECT_EQ(ready.calls, 1);
}

// A watch that is served starts the count of misses again.
TEST(SpinBackoffTest, AServedWatchStartsTheMissesAgain) {
    RZ_SpinBackoff backoff(std::chrono::microseconds(1));
    CountingReady ready;
    for (int round = 0; round < 3; ++round) {
        ready.value = false;
        for (uint32_t i = 0; i + 1 < RZ_SpinBackoff::kMissesToRest; ++i) EXPECT_FALSE(watchOnce(backoff, ready));
        ready.value = true;
        EXPECT_TRUE(watchOnce(backoff, ready));
        EXPECT_FALSE(backoff.isResting()) << round;
    }
}

}  // namespace
