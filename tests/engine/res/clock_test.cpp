// The resource clock: its modes, the notification of its listeners, and listeners coming and
// going while the time is set on another thread.

#include "engine/res/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/base/rz_time_provider.h"

namespace {

using algo::Clock;

struct Recorder : algo::IClockListener {
    void onClock(int64_t timeMs) override {
        times.push_back(timeMs);
        if (then) then();
    }
    std::vector<int64_t> times;
    std::function<void()> then;
};

TEST(ClockTest, ModesGiveTheWallClockOrTheStoredTime) {
    Clock clock;
    EXPECT_EQ(clock.getMode(), Clock::kRealTime);
    EXPECT_EQ(clock.getTime(), 0);
    const int64_t before = kiv::RZ_TimeProvider::getInstance()->nowMs();
    const int64_t now = clock.now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, kiv::RZ_TimeProvider::getInstance()->nowMs());

    clock.setTime(1609723800000);
    EXPECT_GE(clock.now(), before);  // still the wall clock
    clock.setMode(Clock::kSimulated);
    EXPECT_EQ(clock.now(), 1609723800000);
    clock.setMode(7);  // any mode but 1 is simulated
    EXPECT_EQ(clock.now(), 1609723800000);
}

TEST(ClockTest, SetTimeNotifiesEveryListenerOnce) {
    Clock clock(Clock::kSimulated);
    Recorder a, b;
    clock.addListener(&a);
    clock.addListener(&a);
    clock.addListener(&b);
    clock.addListener(nullptr);
    clock.setTime(5);
    clock.removeListener(&b);
    clock.removeListener(&b);
    clock.setTime(6);
    EXPECT_EQ(a.times, (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(b.times, (std::vector<int64_t>{5}));
}

TEST(ClockTest, AListenerMayRemoveItselfOrAnotherFromItsCallback) {
    Clock clock(Clock::kSimulated);
    Recorder a, b;
    // Set order decides who runs first; whoever runs first removes both.
    a.then = [&] {
        clock.removeListener(&a);
        clock.removeListener(&b);
    };
    b.then = a.then;
    clock.addListener(&a);
    clock.addListener(&b);
    clock.setTime(1);
    clock.setTime(2);
    EXPECT_EQ(a.times.size() + b.times.size(), 1u);
}

// setTime runs all the time; other threads add and remove listeners of their own, and one
// listener removes itself from inside its callback. A removed listener is destroyed at once:
// removeListener must not return while a callback on it is running elsewhere.
TEST(ClockConcurrency, ListenersComeAndGoWhileTheTimeMoves) {
    Clock clock(Clock::kSimulated);
    std::atomic<bool> stop{false};

    Recorder leaver;
    std::atomic<int> leaverCalls{0};
    leaver.then = [&] {
        leaverCalls.fetch_add(1);
        clock.removeListener(&leaver);
    };
    clock.addListener(&leaver);

    struct Counted : algo::IClockListener {
        void onClock(int64_t) override { ++calls; }
        int64_t calls = 0;
    };
    std::thread ticker([&] {
        for (int64_t t = 1; !stop.load(); ++t) clock.setTime(t);
    });
    std::vector<std::thread> churners;
    for (int c = 0; c < 4; ++c) {
        churners.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto listener = std::make_unique<Counted>();
                clock.addListener(listener.get());
                clock.removeListener(listener.get());
                listener.reset();  // a callback still running on it would now touch freed memory
            }
        });
    }
    for (std::thread& churner : churners) churner.join();
    while (leaverCalls.load() == 0) std::this_thread::yield();
    stop = true;
    ticker.join();
    EXPECT_EQ(leaverCalls.load(), 1);
}

}  // namespace
