#pragma once
// The strategy clock: mode 1 reads the wall clock but never earlier than the time it last gave
// or was set to; mode 0 (a back-test) reads the stored, simulated time. Mode and time are
// atomics: the loop, the timer and the bar client read them at once.
//
//   clock.setMode(Clock::kSimulated);  clock.setTime(startMs);  clock.now();

#include <atomic>
#include <cstdint>
#include <functional>

#include "framework/util/rz_util.h"

namespace Tavrin {

class Clock {
  public:
    static constexpr int32_t kSimulated = 0;
    static constexpr int32_t kWall = 1;

    int32_t mode() const { return mode_.load(); }
    void setMode(int32_t mode) { mode_.store(mode); }
    int64_t time() const { return time_.load(); }
    // Every quote sets it: a release store, which readers see in order like any other, without
    // the full fence a sequentially consistent store costs.
    void setTime(int64_t ms) { time_.store(ms, std::memory_order_release); }

    int64_t now() {
        if (mode_.load() == kSimulated) return time_.load();
        const int64_t wall = wallMs_ ? wallMs_() : kiv::RZ_Util::nowMs();
        int64_t stored = time_.load();
        // Never back: a wall clock set back still reads the latest time given.
        while (wall > stored && !time_.compare_exchange_weak(stored, wall)) {
        }
        return wall > stored ? wall : stored;
    }
    // The wall clock (tests freeze or move it); set before other threads read.
    void setWallClock(std::function<int64_t()> wallMs) { wallMs_ = std::move(wallMs); }

  private:
    std::atomic<int32_t> mode_{kWall};
    std::atomic<int64_t> time_{0};
    std::function<int64_t()> wallMs_;
};

}  // namespace Tavrin
