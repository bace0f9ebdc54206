/*
 * Checks the store's reader-writer lock and the store built on it with several threads at once.
 * The lock tests force one exact interleaving with promises and the count of waiting writers, then
 * check who gets in and who is refused. The store tests instead run loops of writers, scans and id
 * requests against each other and check what must hold in any interleaving. A deadlock or a
 * starved writer shows up as a test that never finishes. The last test uses the lock while a
 * thread is being torn down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/store_lock.h"
#include "store/table_keys.h"
#include "store_fixture.h"

using store_test::StoreTest;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class StoreConcurrencyTest : public StoreTest {};

TEST(StoreLockConcurrency, WaitingWriterGoesBeforeNewReaders) {
    tsb::StoreLock lock;
    std::promise<void> release;
    std::promise<void> scanning;
    std::vector<std::string> order;
    std::mutex orderMutex;
    auto note = [&](const char* what) {
        std::lock_guard guard(orderMutex);
        order.push_back(what);
    };
    std::thread firstScan([&] {
        tsb::StoreLock::Shared guard(lock);
        scanning.set_value();
        release.get_future().wait();
        note("scan 1 ends");
    });
    // The writer may start only once scan 1 holds the lock; otherwise it could get in first and
    // the expected order would not hold.
    scanning.get_future().wait();
    std::thread writer([&] {
        tsb::StoreLock::Exclusive guard(lock);
        ASSERT_TRUE(guard.owns());
        note("write");
    });
    while (lock.waitingWriters() == 0) std::this_thread::yield();
    // The writer is already counted as waiting, so this reader has to let it go first, whether it
    // arrives before or after the release below.
    std::thread secondScan([&] {
        tsb::StoreLock::Shared guard(lock);
        note("scan 2");
    });
    release.set_value();
    firstScan.join();
    writer.join();
    secondScan.join();
    EXPECT_EQ(order, (std::vector<std::string>{"scan 1 ends", "write", "scan 2"}));
}

TEST(StoreLockConcurrency, NestedSharedPassesAWaitingWriter) {
    tsb::StoreLock lock;
    lock.lockShared();
    std::thread writer([&] {
        tsb::StoreLock::Exclusive guard(lock);
        EXPECT_TRUE(guard.owns());
    });
    while (lock.waitingWriters() == 0) std::this_thread::yield();
    {
        tsb::StoreLock::Shared inner(lock);  // would deadlock if it queued behind the writer
        // This thread already holds the lock shared, so an exclusive hold could never be granted
        // while it waits. The guard gives up at once, and owns() tells the caller.
        tsb::StoreLock::Exclusive refused(lock);
        EXPECT_FALSE(refused.owns());
    }
    // Pairs with the lockShared() above; until this call the writer cannot proceed and the join
    // would hang.
    lock.unlockShared();
    writer.join();
    // The nested and the refused guard must leave the thread's hold count balanced, or the lock
    // would still seem held here.
    EXPECT_FALSE(lock.heldByThisThread());
}

TEST_F(StoreConcurrencyTest, IdsStayDistinctUnderWritersAndScans) {
    auto store = openStore();
    ASSERT_EQ(store->createTable("t"), 0);
    constexpr int kIdThreads = 4;
    constexpr int kIdsEach = 40;
    std::atomic<bool> stop{false};
    std::vector<std::thread> background;
    for (int w = 0; w < 2; ++w) {
        background.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                // Each writer cycles through 100 keys of its own, so the table stays small however
                // long the loop runs.
                EXPECT_EQ(store->set(std::to_string(w) + "-" + std::to_string(i % 100), "v", "t"), 0);
            }
        });
    }
    for (int s = 0; s < 2; ++s) {
        background.emplace_back([&] {
            while (!stop) {
                EXPECT_GE(store->travel("", "~", [](auto&, auto&) { return true; }, "t"), 0);
            }
        });
    }
    // Sized before the threads start, and each thread appends only to its own list, so no lock is
    // needed here.
    std::vector<std::vector<uint32_t>> ids(kIdThreads);
    std::vector<std::thread> allocators;
    for (int a = 0; a < kIdThreads; ++a) {
        allocators.emplace_back([&, a] {
            for (int i = 0; i < kIdsEach; ++i) ids[a].push_back(store->getNextTableId());
        });
    }
    // The allocators are joined before stop is set, so the writers and scans keep up the pressure
    // until the last id is given out.
    for (auto& t : allocators) t.join();
    stop = true;
    for (auto& t : background) t.join();
    std::set<uint32_t> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    // 4 threads with 40 ids each make 160. A set of 160 shows no duplicates, and with 1001 as the
    // lowest and 1160 as the highest there are no gaps either.
    ASSERT_EQ(all.size(), static_cast<size_t>(kIdThreads * kIdsEach));
    EXPECT_EQ(*all.begin(), 1001u);
    EXPECT_EQ(*all.rbegin(), 1000u + kIdThreads * kIdsEach);
}

TEST_F(StoreConcurrencyTest, WritersGetPastEndlessScans) {
    auto store = openStore();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(store->set("k" + std::to_string(i), "v", "default"), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> scanners;
    for (int s = 0; s < 4; ++s) {
        scanners.emplace_back([&] {
            while (!stop) store->travel("", "~", [](auto&, auto&) { return true; }, "default");
        });
    }
    // Four overlapping scans can keep the lock shared without a break, so these writes finish only
    // if a waiting writer holds back new scans.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(store->set("w" + std::to_string(i), "v", "default"), 0);
    stop = true;
    for (auto& t : scanners) t.join();
}

TEST_F(StoreConcurrencyTest, CloseWhileReadersRun) {
    auto store = openStore();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(store->set("k" + std::to_string(i), "v", "default"), 0);
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            ++started;
            for (int i = 0; i < 200; ++i) {
                tsb::IteratorPtr it = store->newTableIterator("", "default");
                if (!it) break;  // closed
                for (; it->Valid(); it->Next()) {
                }
            }
        });
    }
    while (started < 3) std::this_thread::yield();
    // Called once all readers have started, so it can land in the middle of their work. An
    // iterator already handed out stays usable; the next request gets null and ends that reader's
    // loop.
    store->close();
    for (auto& t : readers) t.join();
}

namespace {

tsb::StoreLock lateLock;
// Each check in the destructor sets a bit of its own, so 1 + 2 + 4 + 8 + 16 = 31 means all five
// passed, and a lower value tells which failed.
std::atomic<int> lateSteps{0};

// Takes the lock from a thread-local's destructor that runs after the lock's own per-thread
// table is destroyed, as a database closed by a static destructor at exit does.
struct LateLockUser {
    ~LateLockUser() {
        {
            tsb::StoreLock::Exclusive exclusive(lateLock);
            if (exclusive.owns() && lateLock.heldByThisThread()) lateSteps |= 1;
            // A second exclusive request from the owning thread is refused, not left waiting for
            // itself.
            tsb::StoreLock::Exclusive again(lateLock);  // already held by this thread
            if (!again.owns()) lateSteps |= 2;
        }
        if (!lateLock.heldByThisThread()) lateSteps |= 4;
        {
            tsb::StoreLock::Shared shared(lateLock);
            if (lateLock.heldByThisThread()) lateSteps |= 8;
        }
        if (!lateLock.heldByThisThread()) lateSteps |= 16;
    }
};

}  // namespace

TEST(StoreLockConcurrency, LocksStillWorkAfterTheThreadsOwnTableIsDestroyed) {
    std::thread([] {
        static thread_local LateLockUser user;  // made first, so destroyed after the lock's table
        (void)&user;
        // Using the lock here creates its per-thread table after user; thread-locals are destroyed
        // in reverse order, so the table goes first.
        tsb::StoreLock::Shared first(lateLock);
    }).join();
    EXPECT_EQ(lateSteps.load(), 31);
    // Succeeds only if the finished thread left no hold behind.
    tsb::StoreLock::Exclusive fromMain(lateLock);
    EXPECT_TRUE(fromMain.owns());
}
