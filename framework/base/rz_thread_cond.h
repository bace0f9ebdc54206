#pragma once
// Condition variable of the framework. It works with any lock that has lock and
// unlock (RZ_ThreadMutex, RZ_ThreadRecMutex locked once, RZ_SpinLock, ...). Timed waits are
// measured on the monotonic clock, so a change of the wall clock does not move a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>

namespace kiv {

class RZ_ThreadCond {
public:
    RZ_ThreadCond() = default;
    RZ_ThreadCond(const RZ_ThreadCond&) = delete;
    RZ_ThreadCond& operator=(const RZ_ThreadCond&) = delete;

    // Wake one waiter / every waiter.
    void signal() const { cond_.notify_one(); }
    void broadcast() const { cond_.notify_all(); }

    // Release the mutex, sleep until woken, take the mutex again. The caller holds the mutex.
    template <typename Mutex>
    void wait(const Mutex& mutex) const {
        cond_.wait(mutex);
    }

    // As wait, but also return when now + ms has passed. true: woken before the deadline;
    // false: timed out. ms <= 0 is a deadline already passed: false at once, the mutex kept.
    template <typename Mutex>
    bool timedWait(const Mutex& mutex, int64_t ms) const {
        if (ms <= 0) return false;
        // Waits longer than about a century are waits without limit (and no clock overflow).
        constexpr int64_t kMaxMs = int64_t{100} * 366 * 24 * 3600 * 1000;
        if (ms > kMaxMs) {
            cond_.wait(mutex);
            return true;
        }
        return cond_.wait_for(mutex, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
    }

private:
    // wait on a const Mutex: std::condition_variable_any calls lock and unlock on it, which
    // are const on the framework's locks.
    mutable std::condition_variable_any cond_;
};

}  // namespace kiv
