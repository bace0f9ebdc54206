#pragma once
// Reader-writer lock: a mutex, a condition, a writer flag and a reader count.
// Readers share it; a writer excludes readers and other writers. A waiting writer does not
// stop new readers: they are admitted whenever no writer holds the lock. It is not
// re-entrant: a holder that asks again in write mode waits for ever. Each unlock wakes every
// waiter, which re-checks its condition.
//
//   RZ_RWLock::RLock guard(lock);   // readLock ... readUnlock
//   RZ_RWLock::WLock guard(lock);   // writeLock ... writeUnlock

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

    void readLock() const;
    void readUnlock() const;
    void writeLock() const;
    void writeUnlock() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    mutable bool writer_ = false;
    mutable int64_t readers_ = 0;
};

}  // namespace kiv
