#include "framework/util/rz_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A task that holds its worker until the test lets it go.
struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    std::function<void()> task() {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

void expectBrokenPromise(std::future<int>& future) {
    try {
        future.get();
        ADD_FAILURE() << "the dropped task ran";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
    }
}

// A stopping pool drops new tasks at once; probes queued earlier are dropped by the stop itself.
void waitUntilStopping(RZ_ThreadPool& pool) {
    while (pool.exec([] {}).wait_for(0ms) != std::future_status::ready) std::this_thread::yield();
}

TEST(ThreadPoolTest, ExecBeforeStartRunsOnceStarted) {
    RZ_ThreadPool pool;
    auto future = pool.exec([] { return std::string("done"); });
    EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
    pool.start();
    EXPECT_EQ(future.get(), "done");
}

TEST(ThreadPoolTest, TaskFailureReachesItsFutureAndWorkerGoesOn) {
    RZ_ThreadPool pool;
    pool.start();
    auto failing = pool.exec([]() -> int { throw std::runtime_error("boom"); });
    auto next = pool.exec([] { return 7; });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(next.get(), 7);
}

TEST(ThreadPoolTest, PostedTasksRunInOrderWithExecAndAThrowingOneIsDropped) {
    RZ_ThreadPool pool;
    std::string order;
    pool.post(0, [&order] { order += "a"; });
    pool.post(0, [&order] {
        order += "b";
        throw std::runtime_error("nobody reads it");
    });
    auto last = pool.exec([&order] { return order += "c"; });
    pool.start();
    EXPECT_EQ(last.get(), "abc");
}

TEST(ThreadPoolTest, ExpiredTaskIsDroppedWithBrokenPromise) {
    RZ_ThreadPool pool;
    pool.start();
    Gate gate;
    auto blocker = pool.exec(gate.task());
    gate.entered.get_future().wait();
    auto expiring = pool.exec(1, [] { return 1; });
    auto lasting = pool.exec([] { return 2; });
    // Wait until the expiry time has surely passed before the worker gets to the task.
    std::this_thread::sleep_for(20ms);
    gate.release.set_value();
    // The worker drops the expired task before it takes the next one.
    EXPECT_EQ(lasting.get(), 2);
    expectBrokenPromise(expiring);
}

TEST(ThreadPoolTest, StopFinishesRunningTaskAndBreaksQueuedOnes) {
    RZ_ThreadPool pool;
    pool.start();
    Gate gate;
    std::atomic<bool> finished{false};
    auto running = pool.exec([&] {
        gate.task()();
        finished = true;
    });
    gate.entered.get_future().wait();
    auto queued1 = pool.exec([] { return 1; });
    auto queued2 = pool.exec([] { return 2; });

    std::thread stopper([&] { pool.stop(); });
    waitUntilStopping(pool);
    gate.release.set_value();
    stopper.join();
    EXPECT_TRUE(finished);
    running.get();
    // Broken at stop, not only when the pool goes: no caller waits forever.
    expectBrokenPromise(queued1);
    expectBrokenPromise(queued2);

    auto late = pool.exec([] { return 3; });
    expectBrokenPromise(late);
    pool.stop();  // a second stop returns at once
}

TEST(ThreadPoolTest, InitAndStartAreRefusedOnceStarted) {
    RZ_ThreadPool pool;
    pool.init(2);
    pool.start();
    EXPECT_EQ(pool.getThreadNum(), 2u);
    try {
        pool.init(3);
        ADD_FAILURE() << "init accepted on a started pool";
    } catch (const RZ_ThreadPool_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_ThreadPool::init] thread pool has start!");
    }
    try {
        pool.start();
        ADD_FAILURE() << "start accepted on a started pool";
    } catch (const RZ_ThreadPool_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_ThreadPool::start] thread pool has start!");
    }
    EXPECT_EQ(pool.getThreadNum(), 2u);
}

// New workers would find the pool stopped, end at once and never be joined: the process
// would abort when the pool goes.
TEST(ThreadPoolTest, StartAfterStopIsRefused) {
    RZ_ThreadPool pool;
    pool.start();
    pool.stop();
    try {
        pool.start();
        ADD_FAILURE() << "a stopped pool started again";
    } catch (const RZ_ThreadPool_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_ThreadPool::start] thread pool has stopped!");
    }
    EXPECT_EQ(pool.getThreadNum(), 0u);
}

TEST(ThreadPoolTest, HugeExpiryMeansNeverExpires) {
    RZ_ThreadPool pool;
    pool.start();
    // expiry + now would wrap into the past and drop the task unrun.
    auto future = pool.exec(INT64_MAX, [] { return 7; });
    EXPECT_EQ(future.get(), 7);
}

TEST(ThreadPoolTest, ZeroWorkersRunNothing) {
    RZ_ThreadPool pool;
    pool.init(0);
    pool.start();
    auto future = pool.exec([] { return 1; });
    EXPECT_EQ(future.wait_for(10ms), std::future_status::timeout);
    EXPECT_EQ(pool.getJobNum(), 1u);
    pool.stop();
    expectBrokenPromise(future);
}

TEST(ThreadPoolConcurrencyTest, ManyProducersEachTaskRunsOnce) {
    RZ_ThreadPool pool;
    pool.init(4);
    pool.start();
    std::atomic<int> runs{0};
    std::vector<std::thread> producers;
    std::vector<std::future<void>> futures[4];
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 250; ++i) futures[p].push_back(pool.exec([&] { ++runs; }));
        });
    }
    for (auto& producer : producers) producer.join();
    for (auto& list : futures) {
        for (auto& future : list) future.get();
    }
    EXPECT_EQ(runs, 1000);
}

}  // namespace
}  // namespace kiv
