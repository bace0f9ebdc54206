#pragma once
// Reader-writer lock: a writer flag and a reader count in one atomic word, with a mutex and a
// condition for the threads that have to wait.
// Readers share it; a writer excludes readers and other writers. A waiting writer does not
// stop new readers: they are admitted whenever no writer holds the lock. It is not
// re-entrant: a holder that asks again in write mode waits for ever. A lock that is free for
// the asker costs one atomic exchange and never touches the mutex; an unlock wakes every
// waiter, which re-checks its condition, and takes the mutex only when some thread waits.
//
//   RZ_RWLock::RLock guard(lock);   // readLock ... readUnlock
//   RZ_RWLock::WLock guard(lock);   // writeLock ... writeUnlock

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "framework/base/rz_lock.h"

namespace kiv {

class RZ_RWLock {
public:
    using RLock = RZ_RLockT<RZ_RWLock>;
    using WLock = RZ_WLockT<RZ_RWLock>;

    RZ_RWLock() = default;
    RZ_RWLock(const RZ_RWLock&) = delete;
    RZ_RWLock& operator=(const RZ_RWLock&) = delete;

    // The free cases in line (a publish takes the read side on every event); waits out of line.
    void readLock() const {
        uint64_t current = state_.load();
        if ((current & kWriter) == 0 && state_.compare_exchange_weak(current, current + 1)) return;
        readLockSlow();
    }
    void readUnlock() const {
        state_.fetch_sub(1);
        if (waiters_.load() != 0) wakeWaiters();
    }
    void writeLock() const;
    void writeUnlock() const;

private:
    static constexpr uint64_t kWriter = uint64_t{1} << 63;

    void readLockSlow() const;

    // The slow path: waits under the mutex, counted in waiters_, until `acquire` succeeds.
    template <typename Acquire>
    void waitFor(Acquire acquire) const;
    void wakeWaiters() const;

    // Sequentially consistent throughout: an unlock either sees a waiter's count or the waiter
    // sees the unlocked word, so no wake-up is lost.
    mutable std::atomic<uint64_t> state_{0};  // kWriter | number of readers
    mutable std::atomic<int64_t> waiters_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
};

}  // namespace kiv
