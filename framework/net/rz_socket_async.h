#pragma once
// The asynchronous socket core and its time-out queue. The strategy runtime creates the core
// and sets its interval, but nothing registers a socket with it or starts its thread; the
// state is kept so that the set-up and the teardown behave as the runtime expects.

#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "framework/base/rz_handle.h"
#include "framework/base/rz_singleton.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/net/rz_epoller.h"

namespace kiv {

// Values by id with a time-ordered list of the same entries; the time-out may change later.
template <typename T>
class RZ_TimeoutQueue : public RZ_HandleBase {
  public:
    struct Entry {
        uint32_t id = 0;
        int64_t createdMs = 0;
        T value{};
    };

    explicit RZ_TimeoutQueue(int64_t timeoutMs) : timeoutMs_(timeoutMs) {
        byId_.max_load_factor(1.0F);
        byId_.rehash(8);
    }

    void setTimeout(int64_t timeoutMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        timeoutMs_ = timeoutMs;
    }
    int64_t getTimeout() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeoutMs_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return byTime_.size();
    }

  private:
    using EntryList = std::list<Entry>;
    mutable std::mutex mutex_;
    int64_t timeoutMs_;
    EntryList byTime_;
    std::unordered_map<uint32_t, typename EntryList::iterator> byId_;
};

class RZ_SocketAsync : public RZ_HandleBase {};

class RZ_SocketAsyncCore : public RZ_Singleton<RZ_SocketAsyncCore> {
  public:
    // The registry of asynchronous connections: by descriptor and by id.
    struct Connection {
        Connection();
        RZ_ThreadMutex mutex;
        std::unordered_map<int, RZ_AutoPtr<RZ_SocketAsync>> byFd;
        std::unordered_map<uint32_t, RZ_AutoPtr<RZ_SocketAsync>> byId;
        RZ_AutoPtr<RZ_TimeoutQueue<RZ_AutoPtr<RZ_SocketAsync>>> timeouts;
    };

    RZ_SocketAsyncCore();
    ~RZ_SocketAsyncCore();

    void setIntervalMs(int64_t ms) { intervalMs_ = ms; }
    int64_t getIntervalMs() const { return intervalMs_; }
    bool isStarted() const { return started_; }
    Connection& connections() { return *registry_; }

    // Set by the destructor, cleared by the constructor: whether the process's core is gone.
    static bool isDestroyed() { return destroyed_; }

  private:
    std::unique_ptr<Connection> registry_;
    std::unique_ptr<RZ_Epoller> epoller_;
    int notifier_ = -1;  // eventfd that wakes the core's wait
    std::unique_ptr<std::thread> thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<int64_t> intervalMs_{1000};
    std::unique_ptr<RZ_ThreadMutex> mutex_;
    std::unique_ptr<RZ_ThreadRecMutex> recMutex_;
    std::unique_ptr<std::deque<RZ_AutoPtr<RZ_SocketAsync>>> queue_;

    static inline std::atomic<bool> destroyed_{false};
};

}  // namespace kiv
