#pragma once
// The process clock of the framework.
//
//   nowMs  : wall-clock milliseconds since 1970-01-01 UTC, read fresh (clock_gettime) each call.
//   getNow : wall-clock whole seconds since 1970-01-01 UTC, read from a cache that a detached
//            clock thread refreshes every 10 ms; it costs one atomic load, no system call.
//            nowSec is the same reading.
//
// The cache is one atomic 64-bit value (no torn reads). The provider and its thread are created
// by the first getInstance and live until the process ends; nothing stops or joins the thread.

#include <atomic>
#include <cstdint>

namespace kiv {

class RZ_TimeProvider {
public:
    // The one provider; the first call creates it and starts its clock thread. Never null.
    static RZ_TimeProvider* getInstance();

    // Fresh wall clock: seconds x 1000 + microseconds / 1000.
    int64_t nowMs() const;
    // Cached wall-clock seconds; valid as soon as getInstance returns; lags by at most one
    // period (10 ms) plus scheduling delay.
    int64_t getNow() const noexcept { return nowSec_.load(std::memory_order_relaxed); }
    int64_t nowSec() const noexcept { return getNow(); }

    RZ_TimeProvider(const RZ_TimeProvider&) = delete;
    RZ_TimeProvider& operator=(const RZ_TimeProvider&) = delete;

    // The refresh period of the clock thread.
    static constexpr int64_t kPeriodMs = 10;

protected:
    RZ_TimeProvider();
    virtual ~RZ_TimeProvider() = default;  // never called: the provider is never destroyed

    // The clock loop (forever): refresh the cache, then sleep until 10 ms after the moment just
    // before the sleep, on the monotonic clock.
    virtual void run();

private:
    void refresh() noexcept;

    std::atomic<int64_t> nowSec_{0};
};

}  // namespace kiv
