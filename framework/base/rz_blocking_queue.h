#pragma once
// First-in, first-out queue between threads. Producers append; a consumer takes
// items one at a time or all at once, without waiting, waiting up to a time-out, or waiting
// without limit. Unbounded: a user that needs a limit checks size itself. Not copyable.
//
// Waiting rule of pop_front and swap (wait true, queue empty): time-out 0 returns false at
// once; kWaitForever (the all-ones value, -1 as a signed number) waits without limit; any
// other value waits at most that many milliseconds. The wait happens at most once per call:
// when the queue is still empty after it (time-out, notifyAll, or a faster consumer) the call
// returns false, and a caller that must wait longer calls again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace kiv {

template <typename T, typename D = std::deque<T>>
class BlockingQueue {
public:
    using queue_type = D;

    static constexpr size_t kWaitForever = static_cast<size_t>(-1);

    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Append the item and wake one waiting consumer.
    void push_back(const T& item) {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(item);
        ++size_;
        cond_.notify_one();
    }
    void push_back(T&& item) {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(std::move(item));
        ++size_;
        cond_.notify_one();
    }

    // Take the front item into `item`; false when there is none (see the waiting rule above).
    // With wait false the time-out is ignored.
    bool pop_front(T& item, size_t timeoutMs = 0, bool wait = true) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (queue_.empty()) {
            if (!wait || timeoutMs == 0) return false;
            waitOnce(guard, timeoutMs);
            if (queue_.empty()) return false;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
        --size_;
        return true;
    }

    // Exchange the whole content with the caller's container (pass an empty one; the items
    // keep their order) under the same waiting rule; false when the queue stays empty.
    bool swap(D& items, size_t timeoutMs = 0, bool wait = true) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (queue_.empty()) {
            if (!wait || timeoutMs == 0) return false;
            waitOnce(guard, timeoutMs);
            if (queue_.empty()) return false;
        }
        queue_.swap(items);
        size_ = queue_.size();
        return true;
    }

    // Wake every waiting consumer (they return false when nothing was queued meanwhile).
    void notifyAll() {
        std::lock_guard<std::mutex> guard(mutex_);
        cond_.notify_all();
    }

    size_t size() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return size_;
    }
    bool empty() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.empty();
    }

private:
    // One wait on the condition (timeoutMs > 0). An item that is there when a timed wait
    // ends is taken, whether the wait was woken or timed out at that moment.
    void waitOnce(std::unique_lock<std::mutex>& guard, size_t timeoutMs) {
        // Anything longer than about a century is a wait without limit (no clock overflow).
        constexpr size_t kMaxMs = size_t{100} * 366 * 24 * 3600 * 1000;
        if (timeoutMs == kWaitForever || timeoutMs > kMaxMs) {
            cond_.wait(guard);
        } else {
            cond_.wait_for(guard, std::chrono::milliseconds(timeoutMs));
        }
    }

    D queue_;
    size_t size_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
};

}  // namespace kiv
