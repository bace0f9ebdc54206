/*
 * Keeps a cached wall-clock second fresh from a detached thread, while millisecond reads go
 * straight to the system clock. The first request creates the provider and its thread under a
 * mutex; later ones need one atomic load.
 */
#include "framework/base/rz_time_provider.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace kiv {

namespace {

std::atomic<RZ_TimeProvider*> g_instance{nullptr};
std::mutex g_creationLock;  // constant-initialised; never destroyed in a way that matters

constexpr int64_t kNsPerMs = 1000 * 1000;
constexpr int64_t kNsPerSec = 1000 * kNsPerMs;

timespec wallClock() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

}  // namespace

RZ_TimeProvider* RZ_TimeProvider::getInstance() {
    RZ_TimeProvider* instance = g_instance.load(std::memory_order_acquire);
    if (instance != nullptr) return instance;

    std::lock_guard<std::mutex> guard(g_creationLock);
    // Another thread may have created the provider while this one waited for the lock.
    instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) {
        // Never deleted: the provider and its detached thread live until the process ends.
        instance = new RZ_TimeProvider();
        std::thread clock(&RZ_TimeProvider::run, instance);
        pthread_setname_np(clock.native_handle(), "kiv-clock");  // as ps, top and gdb show it
        clock.detach();
        // The release store pairs with the acquire loads, so a caller that skips the lock sees a
        // constructed provider.
        g_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

RZ_TimeProvider::RZ_TimeProvider() {
    // Fills the cache before the thread exists, so no caller reads the initial 0.
    refresh();
}

int64_t RZ_TimeProvider::nowMs() const {
    const timespec ts = wallClock();
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / kNsPerMs;
}

void RZ_TimeProvider::refresh() noexcept {
    nowSec_.store(static_cast<int64_t>(wallClock().tv_sec), std::memory_order_relaxed);
}

void RZ_TimeProvider::run() {
    for (;;) {
        refresh();
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // With tv_nsec 995000000 the sum is 1005000000: one second is carried and 5000000 remains,
        // as tv_nsec must stay below a second.
        int64_t ns = deadline.tv_nsec + kPeriodMs * kNsPerMs;
        deadline.tv_sec += static_cast<time_t>(ns / kNsPerSec);
        deadline.tv_nsec = static_cast<long>(ns % kNsPerSec);
        // The deadline is absolute, so a retry after a signal does not lengthen the sleep.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
}

}  // namespace kiv
