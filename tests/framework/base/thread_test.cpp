/*
 * Checks starting, joining and ending of kiv::RZ_Thread through small subclasses whose run blocks,
 * counts, throws, joins itself or serves work under a monitor. start hands back a
 * RZ_ThreadControl; tests with plain result fields join before reading them, because the join
 * orders the accesses of the two threads. run uses members of its object, so the object must stay
 * in scope until run has ended.
 */
#include "framework/base/rz_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base_test_util.h"

using kiv_test::Clock;
using kiv_test::msSince;

namespace {

// run blocks until released.
class GatedThread : public kiv::RZ_Thread {
public:
    // The latch stays open once counted down, so this may come before run reaches its wait. A
    // second call would take the count below zero, which std::latch does not allow.
    void open() { gate_.count_down(); }
    std::atomic<int> runs{0};

protected:
    void run() override {
        ++runs;
        gate_.wait();
    }

private:
    std::latch gate_{1};
};

class QuickThread : public kiv::RZ_Thread {
public:
    std::atomic<int> runs{0};

protected:
    void run() override { ++runs; }
};

}  // namespace

// start returns only after the new thread has begun: isAlive is true at once, every time.
TEST(RZ_ThreadTest, StartReturnsWithTheThreadAlive) {
    // A start that returned too early would fail just now and then, hence the many rounds. The
    // latch cannot be closed again, so each round needs a new object.
    for (int i = 0; i < 200; ++i) {
        GatedThread thread;
        EXPECT_FALSE(thread.isAlive());
        kiv::RZ_ThreadControl control = thread.start();
        EXPECT_TRUE(thread.isAlive());
        thread.open();
        control.join();
        EXPECT_FALSE(thread.isAlive());
        EXPECT_EQ(thread.runs, 1);
    }
}

TEST(RZ_ThreadTest, StartingARunningThreadRaises) {
    GatedThread thread;
    kiv::RZ_ThreadControl control = thread.start();
    try {
        thread.start();
        FAIL() << "no exception";
    } catch (const kiv::RZ_ThreadThreadControl_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_Thread::start] thread has start");
    }
    EXPECT_TRUE(thread.isAlive());  // nothing changed
    // With the gate still closed, join would wait forever.
    thread.open();
    control.join();
    EXPECT_EQ(thread.runs, 1);
}

namespace {

class SelfJoiner : public kiv::RZ_Thread {
public:
    std::string message;

protected:
    void run() override {
        try {
            // A thread waiting for its own end would hang, so join has to refuse. The text is kept
            // in a field because an exception leaving run would not reach the test.
            getThreadControl().join();
            message = "no exception";
        } catch (const kiv::RZ_ThreadThreadControl_Exception& e) {
            message = e.what();
        }
    }
};

}  // namespace

TEST(RZ_ThreadTest, JoinFromItsOwnThreadRaises) {
    SelfJoiner thread;
    thread.start().join();
    EXPECT_EQ(thread.message, "[RZ_ThreadControl::join] can't be called in the same thread");
}

TEST(RZ_ThreadTest, JoinTwiceReturnsAtOnceTheSecondTime) {
    QuickThread thread;
    kiv::RZ_ThreadControl control = thread.start();
    control.join();
    // The clock starts after the first join, so it times just the repeats: one through the old
    // control, one through a control fetched after the thread had ended.
    const auto start = Clock::now();
    control.join();
    thread.getThreadControl().join();
    EXPECT_LT(msSince(start), kiv_test::kPromptMs);
    EXPECT_EQ(thread.runs, 1);
}

TEST(RZ_ThreadTest, NeverStartedThreadHasNoThreadToJoin) {
    auto thread = std::make_unique<QuickThread>();
    EXPECT_FALSE(thread->isAlive());
    thread->getThreadControl().join();  // refers to no thread: returns at once
    kiv::RZ_ThreadControl().join();
    thread.reset();  // destroying it touches no operating-system thread
}

namespace {

class Thrower : public kiv::RZ_Thread {
protected:
    void run() override { throw std::runtime_error("boom from run"); }
};

// An int has no what(), so this takes the entry's path for unknown exceptions, where Thrower takes
// the one that prints the text.
class OddThrower : public kiv::RZ_Thread {
protected:
    void run() override { throw 42; }
};

}  // namespace

// The exception is caught at the thread's entry and reported on stderr; the process lives on.
TEST(RZ_ThreadTest, AnExceptionLeavingRunIsReportedAndTheProcessLivesOn) {
    testing::internal::CaptureStderr();
    Thrower thrower;
    thrower.start().join();
    OddThrower odd;
    odd.start().join();
    // Both threads are joined by now, so both reports were written while the capture was still on.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[RZ_Thread::threadEntry]"), std::string::npos) << err;
    EXPECT_NE(err.find("boom from run"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown exception"), std::string::npos) << err;
    EXPECT_FALSE(thrower.isAlive());
    EXPECT_FALSE(odd.isAlive());
}

TEST(RZ_ThreadTest, StartsAgainAfterRunReturned) {
    QuickThread thread;
    kiv::RZ_ThreadControl first = thread.start();
    first.join();
    kiv::RZ_ThreadControl second = thread.start();
    second.join();
    first.join();  // the old control still refers to the joined first thread
    EXPECT_EQ(thread.runs, 2);
}

// The control keeps the operating-system thread object alive after its RZ_Thread is gone: the
// thread ran, and joining through the control afterwards neither raises nor waits.
TEST(RZ_ThreadTest, AControlOutlivesItsThreadObject) {
    kiv::RZ_ThreadControl control;
    int runs = 0;
    {
        QuickThread thread;
        control = thread.start();
        while (thread.isAlive()) std::this_thread::yield();
        // Copied out because the counter dies with the thread object. The loop above has waited
        // for run to end, so the value is final.
        runs = thread.runs;
    }  // the thread object is detached here
    const auto start = Clock::now();
    EXPECT_NO_THROW(control.join());
    EXPECT_NO_THROW(control.join());
    EXPECT_LT(msSince(start), kiv_test::kPromptMs);
    EXPECT_EQ(runs, 1);
}

namespace {

class IdThread : public kiv::RZ_Thread {
public:
    int64_t seen = 0;
    int64_t seenAgain = 0;
    pid_t tid = 0;

protected:
    void run() override {
        // Asked twice so that a remembered id is compared with the first answer; gettid on the
        // same thread is the reference.
        seen = currentThreadId();
        seenAgain = currentThreadId();
        tid = ::gettid();
    }
};

}  // namespace

TEST(RZ_ThreadTest, CurrentThreadIdIsTheSystemThreadId) {
    // The main thread asks first, so an id remembered per process rather than per thread would
    // make IdThread see this value.
    const int64_t mine = kiv::RZ_Thread::currentThreadId();
    EXPECT_EQ(mine, static_cast<int64_t>(::gettid()));
    EXPECT_GT(mine, 0);
    EXPECT_EQ(kiv::RZ_Thread::currentThreadId(), mine);

    IdThread thread;
    thread.start().join();
    EXPECT_EQ(thread.seen, static_cast<int64_t>(thread.tid));
    EXPECT_EQ(thread.seenAgain, thread.seen);
    EXPECT_NE(thread.seen, mine);
}

namespace {

// A service thread in the framework's shape: a thread and a monitor, stopped by its owner.
class Service : public kiv::RZ_Thread, public kiv::RZ_ThreadLock {
public:
    // The flag is set and notified under the monitor, so run either sees it before it waits or is
    // woken from the wait. The join comes after the guard is gone: run needs the monitor to leave
    // timedWait, and joining while holding it would deadlock.
    void terminate() {
        {
            Lock guard(*this);
            terminate_ = true;
            notifyAll();
        }
        if (isAlive()) getThreadControl().join();
    }
    void post() {
        Lock guard(*this);
        ++posted_;
        notify();
    }
    int handled() {
        Lock guard(*this);
        return handled_;
    }

protected:
    void run() override {
        Lock guard(*this);
        while (!terminate_) {
            // One item is taken per pass, and terminate_ is tested before each. Three posts made
            // during a wait take three passes before the next wait, but if terminate gets the
            // monitor first they stay unhandled.
            if (handled_ < posted_) {
                ++handled_;
                continue;
            }
            timedWait(60000);
        }
    }

private:
    // These three are guarded by the monitor, and handled_ never passes posted_. terminate_ is not
    // reset, so a second start would leave the loop at once.
    bool terminate_ = false;
    int posted_ = 0;
    int handled_ = 0;
};

}  // namespace

TEST(RZ_ThreadTest, ServiceThreadHandlesWorkAndStops) {
    Service service;
    service.start();
    for (int i = 0; i < 100; ++i) service.post();
    // Waiting for all 100 before terminate matters, since a stop may drop posted work.
    EXPECT_TRUE(kiv_test::waitUntil([&] { return service.handled() == 100; }));
    const auto start = Clock::now();
    service.terminate();
    EXPECT_LT(msSince(start), 5000);
    EXPECT_FALSE(service.isAlive());
}

TEST(RZ_ThreadTest, ManyThreadsStartAndJoin) {
    // Held by pointer so that a growing vector moves the pointers and leaves the running thread
    // objects where they are.
    std::vector<std::unique_ptr<QuickThread>> threads;
    std::vector<kiv::RZ_ThreadControl> controls;
    for (int i = 0; i < 32; ++i) {
        threads.push_back(std::make_unique<QuickThread>());
        controls.push_back(threads.back()->start());
    }
    for (auto& control : controls) control.join();
    for (auto& thread : threads) EXPECT_EQ(thread->runs, 1);
}
