/*
 * Runs a timer against the real clock and watches it through probes whose callbacks count their
 * runs and fulfil promises. A test files a task by post or postRepeated, blocks on a future until
 * the callback has run, then asks exist or the run counter what became of it. Where a test claims
 * that nothing more runs, it calls stop before reading the counter. The two start tests build
 * their own timer, because the fixture's is already started.
 */
#include "framework/util/rz_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <time.h>

#include "framework/base/rz_time_provider.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Generous: a failure waits this long, a pass returns as soon as the event happens.
constexpr auto kPatience = 5s;

int64_t nowMs() {
    return RZ_TimeProvider::getInstance()->nowMs();
}

// Counts runs and lets the test wait for the n-th.
struct Probe {
    // Atomic because a timer thread increments it while the test thread reads it.
    std::atomic<int> runs{0};
    std::promise<void> first;
    std::promise<void> third;

    // The closure holds a pointer to this probe, so copies of it share one counter and the probe
    // must outlive them. The exact comparisons matter: a promise may be fulfilled once, and a
    // second set_value would throw.
    std::function<void()> callable() {
        return [this] {
            int run = ++runs;
            if (run == 1) first.set_value();
            if (run == 3) third.set_value();
        };
    }
};

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override { timer->start(1); }
    // The probes outlive the timer, whose destruction joins every task.
    Probe probe;
    Probe other;
    // Declared last, hence destroyed first. Placed above the probes, it could still be running a
    // callback on a probe already gone.
    std::shared_ptr<RZ_Timer> timer = std::make_shared<RZ_Timer>();
};

TEST_F(TimerTest, OneShotFiresOnceAndLeavesThePendingSet) {
    auto record = timer->makeFunc(nowMs() - 1000, 0, "", probe.callable());
    int64_t id = timer->post(record);
    EXPECT_EQ(id, RZ_Timer::idOf(record));
    ASSERT_EQ(probe.first.get_future().wait_for(kPatience), std::future_status::ready);
    // The callback itself released the wait and may not have returned yet, so the record has to
    // leave the pending set before its run, not after.
    EXPECT_FALSE(timer->exist(id, false));
    EXPECT_FALSE(timer->exist(id, true));
    timer->stop();
    EXPECT_EQ(probe.runs, 1);
}

// The late task is due in 60 s and the patience is 5 s, so a loop that slept on until the late
// task would fail here.
TEST_F(TimerTest, EarlierPostCutsTheWaitShort) {
    int64_t lateId = timer->post(timer->makeFunc(nowMs() + 60000, 0, "", probe.callable()));
    std::this_thread::sleep_for(50ms);  // let the loop settle into the long wait
    timer->post(timer->makeFunc(nowMs() + 50, 0, "", other.callable()));
    ASSERT_EQ(other.first.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(probe.runs, 0);
    EXPECT_TRUE(timer->exist(lateId, false));
}

// Two probes show which task is lost if records with equal fire times were treated as one.
TEST_F(TimerTest, TasksDueAtTheSameTimeEachFireOnce) {
    int64_t at = nowMs() + 20;
    timer->post(timer->makeFunc(at, 0, "", probe.callable()));
    timer->post(timer->makeFunc(at, 0, "", other.callable()));
    ASSERT_EQ(probe.first.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(other.first.get_future().wait_for(kPatience), std::future_status::ready);
    timer->stop();
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(other.runs, 1);
}

TEST_F(TimerTest, RepeatedTaskComesBackEvenAfterFailing) {
    auto counting = probe.callable();
    // The callback counts before it throws, so the third run proves that two failed runs were each
    // followed by another.
    int64_t id = timer->postRepeated(5, true, [counting] {
        counting();
        throw std::runtime_error("a failed run is rescheduled all the same");
    });
    ASSERT_EQ(probe.third.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(timer->exist(id, true));
    timer->stop();
}

TEST_F(TimerTest, RepeatedTaskWithoutRunAtOnceWaitsOneInterval) {
    int64_t id = timer->postRepeated(60000, false, probe.callable());
    EXPECT_TRUE(timer->exist(id, false));
    EXPECT_TRUE(timer->exist(id, true));
    timer->stop();
    EXPECT_EQ(probe.runs, 0);
}

TEST_F(TimerTest, CronTaskFiresOnWholeSeconds) {
    auto record = timer->makeFunc(0, 0, "* * * * * *", probe.callable());
    // The cron text sets the fire time, replacing the 0 passed in: a multiple of 1000 ms near the
    // current time.
    EXPECT_EQ(record->fireTime % 1000, 0);
    EXPECT_GT(record->fireTime, nowMs() - 1000);
    timer->post(record, true);
    ASSERT_EQ(probe.first.get_future().wait_for(kPatience), std::future_status::ready);
    timer->stop();
}

TEST_F(TimerTest, CronTextProblems) {
    // Five fields are refused already by makeFunc, since the seconds field is required.
    EXPECT_THROW(timer->makeFunc(0, 0, "* * * * *", [] {}), RZ_CronException);
    // 31 February never comes: the task is not filed rather than fired at once.
    auto never = timer->makeFunc(0, 0, "0 0 0 31 2 *", probe.callable());
    int64_t id = timer->post(never, true);
    EXPECT_FALSE(timer->exist(id, false));
    timer->stop();
    EXPECT_EQ(probe.runs, 0);
}

TEST_F(TimerTest, StopDropsPendingTasks) {
    for (int i = 0; i < 3; ++i) {
        timer->post(timer->makeFunc(nowMs() + 60000, 0, "", probe.callable()));
    }
    timer->stop();
    // A second stop must be harmless.
    timer->stop();
    EXPECT_EQ(probe.runs, 0);
}

TEST(TimerStartTest, SecondStartIsRefusedByThePool) {
    RZ_Timer timer;
    timer.start(0);
    try {
        timer.start(1);
        ADD_FAILURE() << "a started timer started again";
    } catch (const RZ_ThreadPool_Exception& e) {
        // The timer has no check of its own for this case; the pool's exception passes through.
        EXPECT_STREQ(e.what(), "[RZ_ThreadPool::init] thread pool has start!");
    }
}

TEST(TimerStartTest, StartAfterStopIsRefused) {
    RZ_Timer timer;
    timer.start(1);
    timer.stop();
    try {
        timer.start(1);
        ADD_FAILURE() << "a stopped timer started again";
    } catch (const RZ_Timer_Exception& e) {
        // Here the timer refuses by itself, with its own exception type, unlike a second start
        // without a stop.
        EXPECT_STREQ(e.what(), "[RZ_Timer::start] timer has stopped!");
    }
}  // the destructor must find nothing left to join

// Counts CPU time of all threads in the process, so a spinning timer thread shows up even while
// the test thread sleeps.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A task due centuries ahead (or an interval that would overflow the fire time) must leave the
// loop asleep: an uncapped wait overflows the clock and returns at once, over and over.
TEST_F(TimerTest, TaskDueCenturiesAheadLeavesTheLoopIdle) {
    timer->post(timer->makeFunc(INT64_MAX / 2, 0, "", probe.callable()));
    // Adding this interval to the current time would pass the 64-bit range; the task must still be
    // filed, far ahead.
    int64_t repeatId = timer->postRepeated(INT64_MAX, false, other.callable());
    EXPECT_TRUE(timer->exist(repeatId, true));

    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    const double cpuUsed = processCpuSeconds() - cpuBefore;
    // A spinning thread would burn close to 1 s of CPU during the 1 s sleep and an idle one almost
    // none, so 0.5 separates the two.
    EXPECT_LT(cpuUsed, 0.5) << "the timer loop spins";
    EXPECT_EQ(probe.runs, 0);
    EXPECT_EQ(other.runs, 0);
    timer->stop();
}

}  // namespace
}  // namespace kiv
