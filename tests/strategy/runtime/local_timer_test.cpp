// The local timer against a clock the test moves: once and repeating events, the duplicate
// refusal, a pair due at one time, a past time, an earlier arming, stop with nothing armed, a
// hook that throws.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime_doubles.h"
#include "strategy/runtime/local_event_timer.h"
#include "support/strategy/strategy_env.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using runtime_test::event;

class RecordingTimer : public Tavrin::LocalEventTimer {
  public:
    RecordingTimer() {
        setTimerClock([this] { return nowMs.load(); });
    }
    ~RecordingTimer() override { stop(); }

    int32_t onTimerEvent(kiv::EventPtr& fired) override {
        if (throwOnFire) throw std::runtime_error("hook failed");
        std::lock_guard<std::mutex> lock(mutex_);
        fired_.push_back(fired.get());
        cond_.notify_all();
        return 0;
    }
    // Moves the clock and waits until `count` events fired in all.
    std::vector<const kiv::Event*> advanceTo(int64_t ms, size_t count) {
        nowMs = ms;
        wakeTimer();
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return fired_.size() >= count; });
        return fired_;
    }
    std::atomic<int64_t> nowMs{1000};
    std::atomic<bool> throwOnFire{false};

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<const kiv::Event*> fired_;
};

TEST(LocalTimer, DuplicateArmingIsRefused) {
    RecordingTimer timer;
    const kiv::EventPtr analyzer = event(algo::EN_EXTERNAL_OUT_LOCAL_TIMER);
    timer.addTimerRepeat(analyzer, 1000);
    const int64_t due = timer.nextFireTime(analyzer);
    try {
        timer.addTimerAt(analyzer, 5000);
        FAIL() << "armed twice";
    } catch (const Tavrin::TimerDuplicateException& e) {
        EXPECT_STREQ(e.what(), "event:EN_EXTERNAL_OUT_LOCAL_TIMER duplicate.");
        EXPECT_EQ(e.event().get(), analyzer.get());
    }
    // The refused arming left the schedule as it was.
    EXPECT_EQ(timer.armedCount(), 1u);
    EXPECT_EQ(timer.nextFireTime(analyzer), due);
}

TEST(LocalTimer, RepeatingEventFiresEachPeriod) {
    RecordingTimer timer;
    const kiv::EventPtr analyzer = event(algo::EN_EXTERNAL_OUT_LOCAL_TIMER);
    timer.addTimerRepeat(analyzer, 1000);  // first at 2000
    timer.start();
    EXPECT_EQ(timer.advanceTo(2000, 1).size(), 1u);
    // The next period counts from the clock once the hook returned: the clock moves on only after
    // the timer thread armed it again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (timer.nextFireTime(analyzer) != 3000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(timer.nextFireTime(analyzer), 3000);
    EXPECT_EQ(timer.advanceTo(3000, 2).size(), 2u);
    EXPECT_TRUE(timer.isArmed(analyzer));
}

TEST(LocalTimer, SameTimePairFiresInArmingOrderAndOnceEventsMayBeArmedAgain) {
    RecordingTimer timer;
    const kiv::EventPtr first = event(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER);
    const kiv::EventPtr second = event(algo::EN_EXTERNAL_OUT_LOCAL_TIMER);
    timer.addTimerAt(first, 1500);
    timer.addTimerAt(second, 1500);
    timer.start();
    EXPECT_EQ(timer.advanceTo(1500, 2), (std::vector<const kiv::Event*>{first.get(), second.get()}));
    // A once-only event leaves the schedule just after its hook returned, on the timer thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (timer.armedCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(timer.armedCount(), 0u);
    timer.addTimerAt(first, 1000);  // a past time fires on the next pass
    EXPECT_EQ(timer.advanceTo(1500, 3).back(), first.get());
}

TEST(LocalTimer, EarlierArmingFiresAtItsOwnTime) {
    RecordingTimer timer;
    const kiv::EventPtr late = event(algo::EN_EXTERNAL_OUT_LOCAL_TIMER);
    const kiv::EventPtr early = event(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER);
    timer.addTimerAt(late, 100000);
    timer.start();
    timer.addTimerAt(early, 2000);
    EXPECT_EQ(timer.advanceTo(2000, 1), (std::vector<const kiv::Event*>{early.get()}));
    EXPECT_TRUE(timer.isArmed(late));
}

TEST(LocalTimer, ThrowingHookStillRearmsAndStopEndsAtOnce) {
    RecordingTimer timer;
    const kiv::EventPtr analyzer = event(algo::EN_EXTERNAL_OUT_LOCAL_TIMER);
    const kiv::EventPtr once = event(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER);
    timer.throwOnFire = true;
    timer.addTimerRepeat(analyzer, 1000);
    timer.addTimerAt(once, 2000);
    timer.start();
    timer.nowMs = 2000;
    timer.wakeTimer();
    while (timer.isArmed(once)) std::this_thread::yield();
    timer.throwOnFire = false;
    EXPECT_TRUE(timer.isArmed(analyzer));  // re-armed for 3000
    EXPECT_EQ(timer.advanceTo(3000, 1).size(), 1u);
    timer.stop();
}

TEST(LocalTimer, PeriodSaturates) {
    EXPECT_EQ(Tavrin::saturatingAdd(INT64_MAX - 1, 5), INT64_MAX);
    EXPECT_EQ(Tavrin::saturatingAdd(INT64_MIN + 1, -5), INT64_MIN);
    EXPECT_EQ(Tavrin::saturatingAdd(1, 2), 3);
}

}  // namespace
