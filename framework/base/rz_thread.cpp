#include "framework/base/rz_thread.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

namespace kiv {

namespace {

// The deleter of a thread object: a thread that nobody joined is detached, so that dropping
// the last reference never ends the process (std::thread's destructor would).
void deleteThread(std::thread* thread) {
    if (thread->joinable()) thread->detach();
    delete thread;
}

void reportEscaped(const char* what) {
    std::string line = "[RZ_Thread::threadEntry] thread " +
                       std::to_string(RZ_Thread::currentThreadId()) +
                       ": run raised an exception: " + what + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

// ---- RZ_ThreadControl ---------------------------------------------------------------------

void RZ_ThreadControl::join() {
    if (!thread_) return;
    if (thread_->get_id() == std::this_thread::get_id()) {
        throw RZ_ThreadThreadControl_Exception(
            "[RZ_ThreadControl::join] can't be called in the same thread");
    }
    if (!thread_->joinable()) return;
    thread_->join();
}

void RZ_ThreadControl::detach() {
    if (thread_ && thread_->joinable()) thread_->detach();
}

void RZ_ThreadControl::sleep(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RZ_ThreadControl::yield() {
    std::this_thread::yield();
}

// ---- RZ_Thread ----------------------------------------------------------------------------

RZ_Thread::~RZ_Thread() {
    if (thread_ && thread_->joinable()) thread_->detach();
    thread_.reset();
}

RZ_ThreadControl RZ_Thread::start() {
    RZ_ThreadLock::Lock sync(startLock_);
    if (running_.load(std::memory_order_acquire)) {
        throw RZ_ThreadThreadControl_Exception("[RZ_Thread::start] thread has start");
    }
    std::shared_ptr<std::thread> created;
    started_ = false;
    try {
        // Every allocation comes before the thread is launched: a failure leaves no thread.
        created.reset(new std::thread(), &deleteThread);
        *created = std::thread(&RZ_Thread::threadEntry, this);
    } catch (...) {
        throw RZ_ThreadThreadControl_Exception("[RZ_Thread::start] thread start error");
    }
    // A previous thread object (its run has returned) is replaced; controls that still
    // refer to it may join it, and it is detached when the last of them goes.
    thread_ = std::move(created);
    // The new thread sets started_ under the monitor; a spurious wake-up waits again.
    while (!started_) startLock_.wait();
    return RZ_ThreadControl(thread_);
}

RZ_ThreadControl RZ_Thread::getThreadControl() const {
    RZ_ThreadLock::Lock sync(startLock_);
    return RZ_ThreadControl(thread_);
}

void RZ_Thread::threadEntry(RZ_Thread* self) {
    self->running_.store(true, std::memory_order_release);
    {
        RZ_ThreadLock::Lock sync(self->startLock_);
        self->started_ = true;
        self->startLock_.notifyAll();
    }
    try {
        self->run();
    } catch (const std::exception& e) {
        reportEscaped(e.what());
    } catch (...) {
        reportEscaped("unknown exception");
    }
    // The last touch of *self: an owner that sees isAlive false may destroy the object.
    self->running_.store(false, std::memory_order_release);
}

int64_t RZ_Thread::currentThreadId() {
    thread_local int64_t id = 0;  // 0: not yet computed
    if (id == 0) id = static_cast<int64_t>(::gettid());
    return id;
}

}  // namespace kiv
