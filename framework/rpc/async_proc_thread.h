#pragma once
// A callback thread: runs the callbacks of finished asynchronous calls off the network thread.
// Results are never dropped: above capacity they are still queued, counted and logged
// (rate-limited); the communicator refuses new asynchronous calls while the callback threads
// hold their capacity.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "framework/rpc/servant_proxy.h"

namespace kiv {

class AsyncProcThread {
  public:
    static constexpr int64_t kIdleWaitMs = 1000;

    AsyncProcThread(size_t capacity, bool merged);
    ~AsyncProcThread();

    // Takes over the call's reference.
    void push_back(ReqMessage* message);
    void run();
    // Stops: the queue is drained for at most `drainMs`, the rest dropped with a counted line.
    void terminate(int64_t drainMs = 5000);
    static void dispatchOne(ReqMessage* message);

    size_t size() const;
    size_t capacity() const { return capacity_; }
    bool merged() const { return merged_; }
    uint64_t overCapacity() const { return overCapacity_.load(); }
    uint64_t dropped() const { return dropped_; }

  private:
    size_t capacity_;
    bool merged_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<ReqMessage*> queue_;
    bool stop_ = false;
    int64_t drainDeadline_ = 0;
    std::atomic<uint64_t> overCapacity_{0};
    int64_t lastFullLog_ = 0;
    uint64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace kiv
