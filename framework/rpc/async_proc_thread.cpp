/*
 * Queues finished calls for one worker thread, or runs their callbacks at once on the pushing
 * thread when merged. In threaded mode a message goes from push_back through the queue to run,
 * which hands it to dispatchOne; the reference that came with it is dropped after the callback.
 * One mutex guards the queue, the stop flag, the drain deadline and the log time. Messages left
 * over at shutdown are released without a callback.
 */
#include "framework/rpc/async_proc_thread.h"

#include <chrono>

#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"

namespace kiv {

namespace {
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

AsyncProcThread::AsyncProcThread(size_t capacity, bool merged) : capacity_(capacity), merged_(merged) {
    if (!merged_) thread_ = std::thread([this] { run(); });
}

// With a drain time of 0 the deadline has already passed, unless an earlier terminate set one,
// which then still holds. The loop releases messages pushed after the thread ended.
AsyncProcThread::~AsyncProcThread() {
    terminate(0);
    for (ReqMessage* message : queue_) message->decRef();
    queue_.clear();
}

size_t AsyncProcThread::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void AsyncProcThread::push_back(ReqMessage* message) {
    if (merged_) {
        dispatchOne(message);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= capacity_) {
            // Kept, not dropped: the caller side refuses new asynchronous calls meanwhile.
            uint64_t over = overCapacity_.fetch_add(1) + 1;
            int64_t now = steadyMs();
            if (now - lastFullLog_ >= 1000) {
                lastFullLog_ = now;
                KIV_FLOG(kLogError) << "[AsyncProcThread::push_back] async_queue full. over capacity:"
                                    << over << std::endl;
            }
        }
        queue_.push_back(message);
    }
    cond_.notify_one();
}

void AsyncProcThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // The deadline is checked only between callbacks, so one already running is never cut
        // short. With a deadline of 25000, a callback started at 24900 that takes 3000 ms ends at
        // 27900, and only then is the rest dropped.
        if (stop_ && (queue_.empty() || steadyMs() >= drainDeadline_)) break;
        if (queue_.empty()) {
            cond_.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs));
            continue;
        }
        ReqMessage* message = queue_.front();
        queue_.pop_front();
        // Unlocked during the callback, so that push_back and size need not wait for it.
        lock.unlock();
        dispatchOne(message);
        lock.lock();
    }
    if (!queue_.empty()) {
        dropped_ += queue_.size();
        KIV_FLOG(kLogError) << "[AsyncProcThread::terminate] results dropped after drain time:"
                            << queue_.size() << std::endl;
        for (ReqMessage* message : queue_) message->decRef();
        queue_.clear();
    }
}

void AsyncProcThread::dispatchOne(ReqMessage* message) {
    KIV_FLOG(kLogKiv) << "[AsyncProcThread::run] get one msg." << std::endl;
    auto* data = ServantProxyThreadData::peekData();
    if (data == nullptr) {
        try {
            data = ServantProxyThreadData::getData();
        } catch (const std::exception&) {
            data = nullptr;
        }
    }
    // The callback sees the call's own trace and context; without thread data it still runs.
    if (data != nullptr) {
        data->dyeing = message->dyeing;
        data->dyeingKey = message->dyeingKey;
        data->trace = message->trace;
        data->parseTraceKey(message->traceKey);
        data->context = message->threadContext;
        if (!message->adapterDesc.empty()) data->endpointText = message->adapterDesc;
    }
    try {
        if (message->callback) message->callback->dispatch(ReqMessagePtr(message));
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "[AsyncProcThread exception]:" << e.what() << std::endl;
    } catch (...) {
        KIV_FLOG(kLogError) << "[AsyncProcThread exception.]" << std::endl;
    }
    message->decRef();
}

void AsyncProcThread::terminate(int64_t drainMs) {
    if (merged_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first call sets the deadline; later ones cannot extend it.
        if (!stop_) {
            stop_ = true;
            drainDeadline_ = steadyMs() + drainMs;
        }
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kiv
