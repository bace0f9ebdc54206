/*
 * Checks a queue that hands items between threads, from single calls on an empty queue up to
 * several producers and consumers at once. pop_front takes one item and swap takes all that are
 * queued; both report by their result whether they got something. The time-out and the wait flag
 * together decide whether a call on an empty queue blocks. The threaded tests read the consumer's
 * plain variables only after join, which makes its writes visible.
 */
#include "framework/base/rz_blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_test_util.h"

using kiv_test::Clock;
using kiv_test::msSince;

using IntQueue = kiv::BlockingQueue<int>;

// A failed pop leaves the caller's item as it was, here -1.
TEST(BlockingQueueTest, EmptyPopWithoutTimeoutReturnsAtOnce) {
    IntQueue queue;
    int item = -1;
    const auto start = Clock::now();
    EXPECT_FALSE(queue.pop_front(item, 0, true));       // time-out 0: no wait
    EXPECT_FALSE(queue.pop_front(item, 10000, false));  // wait false: the time-out is ignored
    EXPECT_FALSE(queue.pop_front(item));
    // One bound covers all three calls, so a wait of 10000 ms in the second would break it.
    EXPECT_LT(msSince(start), kiv_test::kPromptMs);
    EXPECT_EQ(item, -1);
}

TEST(BlockingQueueTest, EmptyPopTimesOutAfterTheTimeout) {
    IntQueue queue;
    int item = -1;
    const auto start = Clock::now();
    EXPECT_FALSE(queue.pop_front(item, 200, true));
    const int64_t elapsed = msSince(start);
    // The 5 ms below the time-out allow for timer differences and for msSince cutting off
    // fractions of a millisecond.
    EXPECT_GE(elapsed, 195);
    EXPECT_LT(elapsed, 2000);
}

TEST(BlockingQueueTest, ItemPushedDuringTheWaitIsReturnedAtOnce) {
    IntQueue queue;
    int item = -1;
    bool got = false;
    int64_t elapsed = 0;
    std::thread consumer([&] {
        const auto start = Clock::now();
        got = queue.pop_front(item, 10000, true);
        elapsed = msSince(start);
    });
    // Gives the consumer time to start waiting. If it is slower than that, it finds the item
    // already queued and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.push_back(7);
    consumer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(item, 7);
    // Half of the consumer's time-out: a result this early came from the push and not from the
    // wait running out.
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(queue.size(), 0u);
}

// A wake-up without an item ends even an unlimited wait with false, the same result as a time-out.
// A caller that must tell the two apart needs a flag of its own.
TEST(BlockingQueueTest, NotifyAllReleasesAWaiterWithoutLimit) {
    IntQueue queue;
    std::atomic<bool> done{false};
    bool got = true;
    std::thread consumer([&] {
        int item = 0;
        got = queue.pop_front(item, IntQueue::kWaitForever, true);
        done = true;
    });
    // The consumer may not wait yet when the first notifyAll comes: repeat until it returns.
    EXPECT_TRUE(kiv_test::waitUntil([&] {
        queue.notifyAll();
        return done.load();
    }));
    consumer.join();
    EXPECT_FALSE(got);
}

TEST(BlockingQueueTest, MinusOneIsTheWaitWithoutLimit) {
    EXPECT_EQ(IntQueue::kWaitForever, static_cast<size_t>(-1));
    IntQueue queue;
    int item = 0;
    bool got = false;
    // The wait flag is left out, so this also relies on its default being to wait.
    std::thread consumer([&] { got = queue.pop_front(item, static_cast<size_t>(-1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push_back(3);
    consumer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(item, 3);
}

TEST(BlockingQueueTest, ItemsComeOutInOrderAndSwapTakesTheRest) {
    IntQueue queue;
    for (int i = 0; i < 100; ++i) queue.push_back(i);
    EXPECT_EQ(queue.size(), 100u);
    for (int i = 0; i < 10; ++i) {
        int item = -1;
        ASSERT_TRUE(queue.pop_front(item, 0, false));
        EXPECT_EQ(item, i);
    }
    EXPECT_EQ(queue.size(), 90u);
    std::deque<int> rest;
    ASSERT_TRUE(queue.swap(rest, 0, false));
    ASSERT_EQ(rest.size(), 90u);
    // The ten pops took 0 to 9, so the item at index i is i + 10.
    for (int i = 0; i < 90; ++i) EXPECT_EQ(rest[i], i + 10);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(queue.empty());

    std::deque<int> none;
    // An empty queue makes swap fail both at once and after a 50 ms wait, and the target stays
    // empty.
    EXPECT_FALSE(queue.swap(none, 0, false));
    EXPECT_FALSE(queue.swap(none, 50, true));
    EXPECT_TRUE(none.empty());
}

TEST(BlockingQueueTest, SwapWaitsForTheFirstItem) {
    IntQueue queue;
    std::deque<int> taken;
    bool got = false;
    std::thread consumer([&] { got = queue.swap(taken, IntQueue::kWaitForever, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push_back(1);
    consumer.join();
    EXPECT_TRUE(got);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front(), 1);
    EXPECT_EQ(queue.size(), 0u);
}

// unique_ptr cannot be copied, so this compiles only if push_back and pop_front move the item all
// the way through.
TEST(BlockingQueueTest, MovesItemsOfMoveOnlyType) {
    kiv::BlockingQueue<std::unique_ptr<std::string>> queue;
    queue.push_back(std::make_unique<std::string>("abc"));
    std::unique_ptr<std::string> item;
    ASSERT_TRUE(queue.pop_front(item));
    EXPECT_EQ(*item, "abc");
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 10000;
    IntQueue queue;
    std::atomic<long> sum{0};
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i) queue.push_back(i);
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            // The shared count ends the consumers: each leaves once all 40000 items have been
            // taken, whoever took them.
            while (consumed.load() < kProducers * kPerProducer) {
                int item = 0;
                // The short time-out brings an idle consumer back to the count. With an unlimited
                // wait, those left without an item after the last one would never return.
                if (queue.pop_front(item, 10, true)) {
                    sum += item;
                    ++consumed;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(consumed, kProducers * kPerProducer);
    // Each producer adds 1 to 10000, so the total is 4 * 10000 * 10001 / 2 = 200020000. The sum
    // catches one item lost and another delivered twice, which the count alone would miss.
    EXPECT_EQ(sum, static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
    EXPECT_EQ(queue.size(), 0u);
}
