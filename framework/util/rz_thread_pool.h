#pragma once
// A fixed number of worker threads fed from one first-in, first-out task list. `exec` returns a
// future of the task's result; a task's failure reaches the caller only through that future
// (`post` queues a task whose result nobody reads). A task given an expiry is dropped unrun when
// it is still queued at that time, and every task still queued when the pool stops is dropped; a
// dropped task's future reports broken_promise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/util/rz_spin_backoff.h"
#include "framework/util/rz_wait_count.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_ThreadPool_Exception, RZ_Exception);

class RZ_ThreadPool {
  public:
    struct TaskFunc {
        explicit TaskFunc(int64_t expireTime) : expireTime(expireTime) {}
        std::function<void()> func;
        int64_t expireTime;  // absolute wall-clock ms; 0 never expires
    };
    using TaskFuncPtr = std::shared_ptr<TaskFunc>;

    RZ_ThreadPool() = default;
    virtual ~RZ_ThreadPool();
    RZ_ThreadPool(const RZ_ThreadPool&) = delete;
    RZ_ThreadPool& operator=(const RZ_ThreadPool&) = delete;

    // Sets the worker count for the next `start`; refused once started.
    void init(size_t num);
    // Refused once started, and after stop: a stopped pool never runs again.
    void start();
    // Joins every worker (a running task ends first) and drops the queued tasks. Must not be
    // called from one of this pool's own tasks.
    void stop();

    // How long an idle worker watches for a task before it sleeps (0, the default: it sleeps at
    // once). For a pool fed in quick succession by one other thread, as a lock step is, a short
    // watch saves both threads the system calls of a sleep and a wake-up per task; watches that
    // keep running out rest for a while (RZ_SpinBackoff).
    void setSpinWait(std::chrono::microseconds wait) { spinBackoff_.setWatch(wait); }

    size_t getThreadNum() const;
    size_t getJobNum() const;
    int32_t getBusyNum() const { return busy_.load(); }
    // The workers' waits for a task, and those of them that slept.
    RZ_WaitCount::Figures waitFigures() const { return waitCount_.figures(); }

    // `expireMs` is relative; 0 means no expiry. Allowed before `start` and from any thread,
    // a worker included.
    template <class F>
    auto exec(int64_t expireMs, F f) -> std::future<std::invoke_result_t<F&>> {
        using Result = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(f));
        std::future<Result> future = task->get_future();
        post(expireMs, [task] { (*task)(); });
        return future;
    }
    template <class F>
    auto exec(F f) -> std::future<std::invoke_result_t<F&>> {
        return exec(0, std::move(f));
    }
    // As exec, for a caller that never reads the result: no shared state to make and settle
    // (settling one costs a system call). A task that throws is dropped, as an unread future
    // drops it.
    template <class F>
    void post(int64_t expireMs, F f) {
        auto record = std::make_shared<TaskFunc>(expireTimeOf(expireMs));
        record->func = std::move(f);
        enqueue(std::move(record));
    }

  private:
    static int64_t nowMs();
    // Absolute expiry of a relative one; a huge one saturates instead of wrapping into the past.
    static int64_t expireTimeOf(int64_t expireMs);
    void joinWorkers();
    void enqueue(TaskFuncPtr task);
    bool get(TaskFuncPtr& task);
    void awaitTaskBriefly() const;
    void run();
    static bool expired(const TaskFunc& task);

    std::deque<TaskFuncPtr> tasks_;
    std::vector<std::unique_ptr<std::thread>> workers_;
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    size_t threadNum_ = 1;
    bool terminate_ = false;
    std::atomic<int32_t> busy_{0};
    std::atomic<size_t> queued_{0};  // tasks_.size(), changed under mutex_
    mutable RZ_SpinBackoff spinBackoff_;
    RZ_WaitCount waitCount_;
};

}  // namespace kiv
