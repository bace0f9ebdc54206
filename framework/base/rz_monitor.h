#pragma once
// Monitor: a mutex, a condition and a count of pending notifications.
//
// A thread that holds the monitor asks for wake-ups with notify / notifyAll while it still
// works under the lock; they are delivered when it lets the lock go (unlock, or wait /
// timedWait), so woken threads do not at once block on a mutex that the notifier still holds.
// Pending count: 0 none, n > 0 signal n times, -1 broadcast. It is read and written only
// under the monitor's mutex. notify, notifyAll, wait and timedWait are called only while the
// caller holds the monitor.
//
//   RZ_ThreadLock::Lock guard(monitor);   // lock
//   ready = true; monitor.notify();       // nothing is woken yet
//   }                                     // unlock: one waiter is signalled

#include <cstdint>

#include "framework/base/rz_lock.h"
#include "framework/base/rz_thread_cond.h"
#include "framework/base/rz_thread_mutex.h"

namespace kiv {

template <typename T_Mutex, typename T_Cond>
class RZ_Monitor {
public:
    using Lock = RZ_LockT<RZ_Monitor<T_Mutex, T_Cond>>;
    using TryLock = RZ_TryLockT<RZ_Monitor<T_Mutex, T_Cond>>;

    RZ_Monitor() = default;
    virtual ~RZ_Monitor() = default;
    RZ_Monitor(const RZ_Monitor&) = delete;
    RZ_Monitor& operator=(const RZ_Monitor&) = delete;

    // Take the mutex, then clear the pending count.
    void lock() const {
        mutex_.lock();
        notifyCount_ = 0;
    }
    bool tryLock() const {
        if (!mutex_.tryLock()) return false;
        notifyCount_ = 0;
        return true;
    }
    // Deliver the pending notifications, then release the mutex.
    void unlock() const {
        deliver(notifyCount_);
        mutex_.unlock();
    }

    void notify() const {
        if (notifyCount_ != -1) ++notifyCount_;
    }
    void notifyAll() const { notifyCount_ = -1; }

    // Deliver the pending notifications, wait, then clear the count (also when the wait
    // raises).
    void wait() const {
        deliver(notifyCount_);
        try {
            cond_.wait(mutex_);
        } catch (...) {
            notifyCount_ = 0;
            throw;
        }
        notifyCount_ = 0;
    }

    // As wait, for at most ms milliseconds: true when woken before the deadline, false on
    // time-out. ms <= 0 returns false at once, after delivering the pending notifications.
    bool timedWait(int64_t ms) const {
        deliver(notifyCount_);
        bool woken = false;
        try {
            woken = cond_.timedWait(mutex_, ms);
        } catch (...) {
            notifyCount_ = 0;
            throw;
        }
        notifyCount_ = 0;
        return woken;
    }

private:
    void deliver(int32_t count) const {
        if (count == 0) return;
        if (count == -1) {
            cond_.broadcast();
            return;
        }
        for (int32_t i = 0; i < count; ++i) cond_.signal();
    }

    mutable int32_t notifyCount_ = 0;
    T_Cond cond_;
    T_Mutex mutex_;
};

// The framework's monitor.
using RZ_ThreadLock = RZ_Monitor<RZ_ThreadMutex, RZ_ThreadCond>;

}  // namespace kiv
