#pragma once
// Threads of the framework.
//
// A service thread derives from RZ_Thread (usually also from RZ_ThreadLock, on which it sleeps
// and is woken) and supplies run. Its owner starts it with start and stops it by setting its
// own terminate flag, notifyAll under the monitor, and join through the RZ_ThreadControl when
// isAlive, before it destroys the object.
//
// An exception that leaves run is caught at the thread's entry and reported on stderr; the
// thread ends and the process lives on (run implementations still catch their own).

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "framework/base/rz_exception.h"
#include "framework/base/rz_monitor.h"

namespace kiv {

class RZ_Runable {
public:
    virtual ~RZ_Runable() = default;
    virtual void run() = 0;
};

// Refers to the operating-system thread object of a started RZ_Thread. It shares that object,
// so a control stays valid after its RZ_Thread is gone or has been started again; a thread
// object that nobody joined is detached when its last holder lets it go.
class RZ_ThreadControl {
public:
    RZ_ThreadControl() = default;  // refers to no thread: join returns at once

    // Wait for the thread to end. Returns at once when there is no thread or it was already
    // joined or detached. Raises RZ_ThreadThreadControl_Exception
    // "[RZ_ThreadControl::join] can't be called in the same thread" on the thread itself.
    void join();
    // Let the thread run on its own; join then returns at once.
    void detach();

    static void sleep(int64_t ms);
    static void yield();

private:
    friend class RZ_Thread;
    explicit RZ_ThreadControl(std::shared_ptr<std::thread> thread) : thread_(std::move(thread)) {}

    std::shared_ptr<std::thread> thread_;
};

class RZ_Thread : public RZ_Runable {
public:
    RZ_Thread() = default;
    // Detaches a thread object that is still joinable (the thread runs on by itself).
    ~RZ_Thread() override;
    RZ_Thread(const RZ_Thread&) = delete;
    RZ_Thread& operator=(const RZ_Thread&) = delete;

    // Start the operating-system thread and return once it has begun (isAlive is then true
    // unless run has already returned). Raises RZ_ThreadThreadControl_Exception
    // "[RZ_Thread::start] thread has start" while the thread runs and
    // "[RZ_Thread::start] thread start error" when the system refuses a thread.
    RZ_ThreadControl start();

    // The control of the current thread object (refers to no thread before start).
    RZ_ThreadControl getThreadControl() const;

    // The running flag: set by the new thread before start returns, cleared when run returns.
    bool isAlive() const noexcept { return running_.load(std::memory_order_acquire); }

    // The calling thread's operating-system id (gettid()), computed once per thread.
    static int64_t currentThreadId();

private:
    static void threadEntry(RZ_Thread* self);

    std::atomic<bool> running_{false};
    RZ_ThreadLock startLock_;
    bool started_ = false;                 // under startLock_: the new thread has begun
    std::shared_ptr<std::thread> thread_;  // under startLock_; null until started
};

}  // namespace kiv
