#include "framework/util/rz_thread_pool.h"

#include "framework/base/rz_time_provider.h"
#include "framework/util/rz_util.h"

namespace kiv {

RZ_ThreadPool::~RZ_ThreadPool() {
    stop();
    // A worker left joinable would abort the process when its thread object goes.
    joinWorkers();
}

int64_t RZ_ThreadPool::nowMs() {
    return RZ_TimeProvider::getInstance()->nowMs();
}

int64_t RZ_ThreadPool::expireTimeOf(int64_t expireMs) {
    return expireMs == 0 ? 0 : RZ_Util::addSaturated(expireMs, nowMs());
}

void RZ_ThreadPool::init(size_t num) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!workers_.empty()) {
        throw RZ_ThreadPool_Exception("[RZ_ThreadPool::init] thread pool has start!");
    }
    threadNum_ = num;
}

void RZ_ThreadPool::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!workers_.empty()) {
        throw RZ_ThreadPool_Exception("[RZ_ThreadPool::start] thread pool has start!");
    }
    // Stopped is final: new workers would end at once and never be joined.
    if (terminate_) {
        throw RZ_ThreadPool_Exception("[RZ_ThreadPool::start] thread pool has stopped!");
    }
    for (size_t i = 0; i < threadNum_; ++i) {
        workers_.push_back(std::make_unique<std::thread>(&RZ_ThreadPool::run, this));
    }
}

void RZ_ThreadPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminate_) return;
        terminate_ = true;
        condition_.notify_all();
    }
    joinWorkers();
    std::deque<TaskFuncPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(tasks_);
        queued_.store(0, std::memory_order_release);
    }
    // Released outside the lock: a dropped task's future breaks here, so no caller waits forever.
}

void RZ_ThreadPool::joinWorkers() {
    // The worker list only changes under start/stop, which the owner does not overlap.
    for (auto& worker : workers_) {
        if (worker->joinable()) worker->join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.clear();
}

size_t RZ_ThreadPool::getThreadNum() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

size_t RZ_ThreadPool::getJobNum() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void RZ_ThreadPool::enqueue(TaskFuncPtr task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stopped pool never runs again; the dropped task breaks its future at once.
    if (terminate_) return;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    condition_.notify_one();
}

void RZ_ThreadPool::awaitTaskBriefly() const {
    (void)spinBackoff_.watch([this] { return queued_.load(std::memory_order_acquire) != 0; });
}

bool RZ_ThreadPool::get(TaskFuncPtr& task) {
    if (queued_.load(std::memory_order_acquire) == 0) {
        waitCount_.onWait();
        awaitTaskBriefly();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return terminate_ || !tasks_.empty(); };
    if (!ready()) {
        waitCount_.onSleep();
        condition_.wait(lock, ready);
    }
    if (terminate_) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_release);
    return true;
}

bool RZ_ThreadPool::expired(const TaskFunc& task) {
    return task.expireTime != 0 && task.expireTime < nowMs();
}

void RZ_ThreadPool::run() {
    TaskFuncPtr task;
    while (get(task)) {
        ++busy_;
        if (!expired(*task)) {
            try {
                task->func();
            } catch (...) {
                // A task's own failure is in its future; anything else has nowhere to go.
            }
        }
        --busy_;
        task.reset();  // a skipped task's future breaks here
    }
}

}  // namespace kiv
