#include "framework/base/rz_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base_test_util.h"

using kiv_test::Clock;
using kiv_test::msSince;
using kiv_test::waitUntil;

namespace {

// Waiters that each wait once on the monitor and count their wake-ups.
class Waiters {
public:
    Waiters(kiv::RZ_ThreadLock& monitor, int count) : monitor_(monitor) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                kiv::RZ_ThreadLock::Lock guard(monitor_);
                ++waiting_;
                monitor_.wait();
                ++woken_;
            });
        }
        // Each waiter counts itself under the monitor and waits in the same hold, so once the
        // count is complete under the monitor every waiter is inside wait.
        waitUntil([this] {
            kiv::RZ_ThreadLock::Lock guard(monitor_);
            return waiting_ == static_cast<int>(threads_.size());
        });
    }
    ~Waiters() {
        // Release whoever still waits.
        for (;;) {
            {
                kiv::RZ_ThreadLock::Lock guard(monitor_);
                monitor_.notifyAll();
            }
            if (woken_ == static_cast<int>(threads_.size())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& thread : threads_) thread.join();
    }
    int woken() const { return woken_.load(); }

private:
    kiv::RZ_ThreadLock& monitor_;
    int waiting_ = 0;  // under monitor_
    std::atomic<int> woken_{0};
    std::vector<std::thread> threads_;
};

// Long enough for a delivered signal to wake its waiter; a wrong extra wake-up would show.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

TEST(RZ_MonitorTest, TwoNotifiesUnderOneGuardWakeExactlyTwoWaiters) {
    kiv::RZ_ThreadLock monitor;
    Waiters waiters(monitor, 4);
    {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        monitor.notify();
        monitor.notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(waiters.woken(), 0);  // delivered only when the guard ends
    }
    EXPECT_TRUE(waitUntil([&] { return waiters.woken() >= 2; }));
    settle();
    EXPECT_EQ(waiters.woken(), 2);
}

TEST(RZ_MonitorTest, NotifyAllWakesEveryWaiterAndAbsorbsNotify) {
    kiv::RZ_ThreadLock monitor;
    Waiters waiters(monitor, 3);
    {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        monitor.notifyAll();
        monitor.notify();  // stays "all"
    }
    EXPECT_TRUE(waitUntil([&] { return waiters.woken() == 3; }));
}

TEST(RZ_MonitorTest, LockClearsNotificationsOfAnEarlierHold) {
    kiv::RZ_ThreadLock monitor;
    Waiters waiters(monitor, 2);
    {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        monitor.notify();
    }  // one delivered here
    {
        kiv::RZ_ThreadLock::Lock guard(monitor);  // starts from 0 again
    }
    EXPECT_TRUE(waitUntil([&] { return waiters.woken() >= 1; }));
    settle();
    EXPECT_EQ(waiters.woken(), 1);
}

TEST(RZ_MonitorTest, TimedWaitOfZeroReturnsFalseAtOnce) {
    kiv::RZ_ThreadLock monitor;
    kiv::RZ_ThreadLock::Lock guard(monitor);
    const auto start = Clock::now();
    EXPECT_FALSE(monitor.timedWait(0));
    EXPECT_FALSE(monitor.timedWait(-5));
    EXPECT_LT(msSince(start), kiv_test::kPromptMs);
}

// timedWait delivers the pending notifications first and clears the count: one notify before
// timedWait(0) wakes one waiter, and the guard's end wakes no other.
TEST(RZ_MonitorTest, TimedWaitDeliversPendingNotificationsFirst) {
    kiv::RZ_ThreadLock monitor;
    Waiters waiters(monitor, 2);
    {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        monitor.notify();
        EXPECT_FALSE(monitor.timedWait(0));
    }
    EXPECT_TRUE(waitUntil([&] { return waiters.woken() >= 1; }));
    settle();
    EXPECT_EQ(waiters.woken(), 1);
}

TEST(RZ_MonitorTest, TimedWaitTimesOut) {
    kiv::RZ_ThreadLock monitor;
    kiv::RZ_ThreadLock::Lock guard(monitor);
    const auto start = Clock::now();
    EXPECT_FALSE(monitor.timedWait(100));
    EXPECT_GE(msSince(start), 95);
}

TEST(RZ_MonitorTest, TimedWaitReturnsTrueWhenNotified) {
    kiv::RZ_ThreadLock monitor;
    bool waiting = false;  // under monitor
    bool result = false;
    std::thread waiter([&] {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        waiting = true;
        result = monitor.timedWait(10000);
    });
    waitUntil([&] {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        return waiting;
    });
    const auto start = Clock::now();
    {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        monitor.notify();
    }
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_LT(msSince(start), 5000);
}

// The owner's stop pattern of a service thread: terminate flag, notifyAll under the monitor.
TEST(RZ_MonitorTest, ServiceLoopStopsOnNotifyAll) {
    kiv::RZ_ThreadLock monitor;
    bool terminate = false;  // under monitor
    int rounds = 0;
    std::thread service([&] {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        while (!terminate) {
            monitor.timedWait(60000);
            ++rounds;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    {
        kiv::RZ_ThreadLock::Lock guard(monitor);
        terminate = true;
        monitor.notifyAll();
    }
    service.join();
    EXPECT_LT(msSince(start), 5000);
    EXPECT_GE(rounds, 0);
}
