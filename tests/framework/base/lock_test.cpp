/*
 * Exercises the mutex, recursive mutex, spin lock and read-write lock, along with the scoped
 * guards that take and release them. Exclusion is proved by counting under contention, and the
 * state of a lock is probed by a tryLock from a second thread. The read-write tests use latches
 * and flags to hold threads inside the lock while others try to enter.
 */
#include "framework/base/rz_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

#include "base_test_util.h"
#include "framework/base/rz_rw_lock.h"
#include "framework/base/rz_spin_lock.h"
#include "framework/base/rz_thread_mutex.h"

using kiv_test::waitUntil;

namespace {

// The counter is a plain long, so two threads inside the lock at once could lose an increment and
// the result would fall short of threads * perThread.
template <typename L>
long countUnderContention(const L& lock, int threads, int perThread) {
    long counter = 0;
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Holds each worker until all have started; otherwise the first could finish before
            // the last begins and there would be little contention.
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                kiv::RZ_LockT<L> guard(lock);
                ++counter;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    return counter;
}

// The probe needs its own thread because a recursive mutex would let its owner in again. It
// unlocks on that same thread after a success, so the lock is left as it was found.
bool tryLockFromOtherThread(const auto& lock) {
    bool got = false;
    std::thread([&] {
        got = lock.tryLock();
        if (got) lock.unlock();
    }).join();
    return got;
}

#if defined(__SANITIZE_THREAD__)
// GCC defines the macro and Clang answers through __has_feature. The feature test sits in a nested
// #if because a compiler without __has_feature could not parse it in the same condition.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

}  // namespace

TEST(RZ_ThreadMutexTest, ExcludesUnderContention) {
    kiv::RZ_ThreadMutex mutex;
    EXPECT_EQ(countUnderContention(mutex, 8, 20000), 8L * 20000);
}

TEST(RZ_ThreadMutexTest, TryLockFailsWhileHeld) {
    kiv::RZ_ThreadMutex mutex;
    {
        kiv::RZ_ThreadMutex::Lock guard(mutex);
        EXPECT_FALSE(tryLockFromOtherThread(mutex));
    }
    EXPECT_TRUE(tryLockFromOtherThread(mutex));
}

// The operating system's refusals surface as std::system_error (ThreadSanitizer reports these
// misuses itself, so they run only without it).
TEST(RZ_ThreadMutexTest, MisuseRaisesSystemError) {
    if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer reports the misuse itself";
    kiv::RZ_ThreadMutex mutex;
    mutex.lock();
    EXPECT_THROW(mutex.lock(), std::system_error);  // EDEADLK instead of a hang
    mutex.unlock();
    EXPECT_THROW(mutex.unlock(), std::system_error);  // EPERM: not held
}

// The holds go 1 with lock, 2 with the guard, 3 with tryLock, then back to 2 and 1. Other threads
// get in only after the last unlock brings it to 0.
TEST(RZ_ThreadRecMutexTest, OwnerLocksAgainAndUnlocksAsOften) {
    kiv::RZ_ThreadRecMutex mutex;
    mutex.lock();
    {
        kiv::RZ_ThreadRecMutex::Lock again(mutex);
        EXPECT_TRUE(mutex.tryLock());
        mutex.unlock();
    }
    EXPECT_FALSE(tryLockFromOtherThread(mutex));  // still held once
    mutex.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(mutex));
    EXPECT_EQ(countUnderContention(mutex, 4, 10000), 4L * 10000);
}

TEST(RZ_SpinLockTest, ExcludesUnderContention) {
    kiv::RZ_SpinLock spin;
    EXPECT_EQ(countUnderContention(spin, 8, 50000), 8L * 50000);
}

TEST(RZ_SpinLockTest, TryLock) {
    kiv::RZ_SpinLock spin;
    EXPECT_TRUE(spin.tryLock());
    // Unlike the recursive mutex, the spin lock refuses even the thread that holds it.
    EXPECT_FALSE(spin.tryLock());
    EXPECT_FALSE(tryLockFromOtherThread(spin));
    spin.unlock();
    EXPECT_TRUE(tryLockFromOtherThread(spin));
}

// A guard can give up its lock early and take it back. It tracks whether it holds the lock, so a
// second release does nothing and its destructor unlocks only after the acquire.
TEST(RZ_LockTTest, ReleaseAndAcquire) {
    kiv::RZ_ThreadMutex mutex;
    {
        kiv::RZ_ThreadMutex::Lock guard(mutex);
        EXPECT_TRUE(guard.acquired());
        guard.release();
        EXPECT_FALSE(guard.acquired());
        EXPECT_TRUE(tryLockFromOtherThread(mutex));
        guard.release();  // not held: nothing
        guard.acquire();
        EXPECT_TRUE(guard.acquired());
        EXPECT_FALSE(tryLockFromOtherThread(mutex));
    }
    EXPECT_TRUE(tryLockFromOtherThread(mutex));
}

TEST(RZ_LockTTest, TryLockGuard) {
    kiv::RZ_SpinLock spin;
    {
        kiv::RZ_SpinLock::TryLock first(spin);
        EXPECT_TRUE(first.acquired());
        // This guard fails to get the lock and is destroyed first, so its destructor must leave
        // the lock held by the other guard alone.
        kiv::RZ_SpinLock::TryLock second(spin);
        EXPECT_FALSE(second.acquired());
    }  // only the first unlocks
    EXPECT_TRUE(spin.tryLock());
    spin.unlock();
}

// Each reader stays inside until leave opens. If readers excluded each other, the second could not
// count down and bothInside.wait() would never return.
TEST(RZ_RWLockTest, TwoReadersHoldTogetherAndAWriterWaitsForBoth) {
    kiv::RZ_RWLock lock;
    std::latch bothInside(2);
    std::latch leave(1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            kiv::RZ_RWLock::RLock guard(lock);
            bothInside.count_down();
            leave.wait();
        });
    }
    bothInside.wait();  // both readers hold the lock at once

    std::atomic<bool> written{false};
    std::thread writer([&] {
        kiv::RZ_RWLock::WLock guard(lock);
        written = true;
    });
    // Time for the writer to reach the lock. A writer that starts later cannot make the check
    // fail, since the readers leave only after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written);  // still two readers inside
    leave.count_down();
    for (auto& reader : readers) reader.join();
    writer.join();
    EXPECT_TRUE(written);
}

// The writer's hold is taken by hand, not by a guard, so that it can end in the middle of the
// test, before the join that depends on it.
TEST(RZ_RWLockTest, ReadersWaitWhileAWriterHolds) {
    kiv::RZ_RWLock lock;
    lock.writeLock();
    std::atomic<bool> read{false};
    std::thread reader([&] {
        kiv::RZ_RWLock::RLock guard(lock);
        read = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(read);
    lock.writeUnlock();
    reader.join();
    EXPECT_TRUE(read);
}

// A waiting writer does not stop new readers.
TEST(RZ_RWLockTest, NewReadersPassAWaitingWriter) {
    kiv::RZ_RWLock lock;
    lock.readLock();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        kiv::RZ_RWLock::WLock guard(lock);
        written = true;
    });
    // Lets the writer begin its wait before the second reader arrives; that order is what the test
    // is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> read{false};
    std::thread reader([&] {
        kiv::RZ_RWLock::RLock guard(lock);
        read = true;
    });
    EXPECT_TRUE(waitUntil([&] { return read.load(); }, 5000));
    reader.join();
    // The main thread's own read hold keeps the writer out until readUnlock. It follows that a
    // steady overlap of readers can keep a writer waiting.
    EXPECT_FALSE(written);
    lock.readUnlock();
    writer.join();
    EXPECT_TRUE(written);
}

// Writers keep the value even at the end of each hold, so a reader that sees an odd value was let
// in during a write.
TEST(RZ_RWLockTest, WritersExcludeEachOtherAndReaders) {
    kiv::RZ_RWLock lock;
    long value = 0;
    std::atomic<long> badReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                kiv::RZ_RWLock::WLock guard(lock);
                ++value;  // two steps that a reader must never see half done
                ++value;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                kiv::RZ_RWLock::RLock guard(lock);
                if (value % 2 != 0) ++badReads;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four writers add 2 in each of 2000 rounds, giving 16000; a smaller value would mean two
    // writers overlapped.
    EXPECT_EQ(value, 4L * 2000 * 2);
    EXPECT_EQ(badReads, 0);
}
