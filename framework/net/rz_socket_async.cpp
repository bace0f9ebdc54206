/*
 * Builds the parts of the asynchronous socket core in the constructor and takes them down in the
 * destructor. Teardown order matters: the stop flag and the eventfd write come first, then the
 * thread is joined or detached, and only then are the descriptor and the shared objects released.
 */
#include "framework/net/rz_socket_async.h"

#include <unistd.h>

namespace kiv {

RZ_SocketAsyncCore::Connection::Connection()
    : timeouts(new RZ_TimeoutQueue<RZ_AutoPtr<RZ_SocketAsync>>(1000)) {
    byFd.max_load_factor(1.0F);
    byFd.rehash(8);
    byId.max_load_factor(1.0F);
    byId.rehash(8);
    timeouts->setTimeout(5000);
}

RZ_SocketAsyncCore::RZ_SocketAsyncCore()
    : registry_(std::make_unique<Connection>()),
      epoller_(std::make_unique<RZ_Epoller>()),
      mutex_(std::make_unique<RZ_ThreadMutex>()),
      recMutex_(std::make_unique<RZ_ThreadRecMutex>()),
      queue_(std::make_unique<std::deque<RZ_AutoPtr<RZ_SocketAsync>>>()) {
    destroyed_ = false;
    epoller_->create(1024);
    notifier_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

RZ_SocketAsyncCore::~RZ_SocketAsyncCore() {
    destroyed_ = true;
    if (!stop_.exchange(true) && started_ && notifier_ != -1) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(notifier_, &one, sizeof one);
    }
    if (thread_) {
        // A thread cannot join itself, so a destructor running on the core's own thread detaches
        // it instead.
        if (thread_->get_id() == std::this_thread::get_id()) {
            thread_->detach();
        } else if (thread_->joinable()) {
            thread_->join();
        }
        thread_.reset();
    }
    // The epoller has to forget the notifier while the descriptor is still open.
    if (started_ && notifier_ != -1) epoller_->del(notifier_, 0, 0);
    if (notifier_ != -1) ::close(notifier_);
    queue_.reset();
    mutex_.reset();
    recMutex_.reset();
    epoller_.reset();
    registry_.reset();
}

}  // namespace kiv
