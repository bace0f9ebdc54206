#include "framework/base/rz_time_provider.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base_test_util.h"

using kiv_test::Clock;
using kiv_test::msSince;

namespace {

int64_t clockSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

int64_t clockMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Threads of this process whose name is `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

TEST(RZ_TimeProviderThreadTest, ManyThreadsGetOneProviderAndOneClockThread) {
    constexpr int kThreads = 32;
    std::latch start(kThreads);
    std::vector<kiv::RZ_TimeProvider*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = kiv::RZ_TimeProvider::getInstance();
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(threadsNamed("kiv-clock"), 1);
}

TEST(RZ_TimeProviderThreadTest, GetNowIsTheCurrentSecondRightAway) {
    const int64_t before = clockSeconds();
    kiv::RZ_TimeProvider* provider = kiv::RZ_TimeProvider::getInstance();
    const int64_t now = provider->getNow();
    const int64_t after = clockSeconds();
    EXPECT_LE(before - 1, now);  // the cache may lag by one period across a second boundary
    EXPECT_LE(now, after);
    EXPECT_EQ(provider->nowSec(), provider->getNow());
}

TEST(RZ_TimeProviderThreadTest, NowMsIsFreshWallClock) {
    kiv::RZ_TimeProvider* provider = kiv::RZ_TimeProvider::getInstance();
    const int64_t before = clockMs();
    const int64_t ms = provider->nowMs();
    const int64_t after = clockMs();
    EXPECT_LE(before, ms);
    EXPECT_LE(ms, after);
    EXPECT_GT(ms, int64_t{1700000000} * 1000);  // 64-bit milliseconds of this era
    EXPECT_LE(std::abs(ms / 1000 - provider->getNow()), 1);
}

// The cache follows the clock: after the clock's second changes, getNow shows the new second
// soon. Its lag is one period (10 ms) plus scheduling, which a loaded machine or a sanitizer
// stretches, so the bound here only tells a refreshing cache from a stuck one.
TEST(RZ_TimeProviderThreadTest, GetNowFollowsTheClockWithinAPeriod) {
    kiv::RZ_TimeProvider* provider = kiv::RZ_TimeProvider::getInstance();
    const int64_t first = clockSeconds();
    int64_t next = first;
    while ((next = clockSeconds()) == first)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto changed = Clock::now();
    while (provider->getNow() < next) {
        ASSERT_LT(msSince(changed), kiv_test::kPromptMs)
            << "getNow still " << provider->getNow() << ", clock " << next;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
