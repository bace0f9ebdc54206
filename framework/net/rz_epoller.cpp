/*
 * Wraps one epoll descriptor and its event slots, and turns an eventfd into a wake-up source for
 * such a set. create comes before any registration or wait, because it opens the descriptor and
 * sizes the slots. A Notifier keeps a plain pointer to its epoller, so the epoller must still
 * exist when release runs.
 */
#include "framework/net/rz_epoller.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace kiv {

RZ_Epoller::~RZ_Epoller() {
    close();
}

bool RZ_Epoller::create(int /*sizeHint*/) {
    close();
    events_.assign(kMaxEvents, epoll_event{});
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
}

void RZ_Epoller::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int RZ_Epoller::control(int op, int fd, uint64_t data, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(fd_, op, fd, &ev);
}

int RZ_Epoller::wait(int milliseconds) {
    // No slots exist until create has run, and epoll_wait refuses a capacity of 0.
    if (events_.empty()) return -1;
    return epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), milliseconds);
}

int RZ_Epoller::waitInto(epoll_event* events, int capacity, int milliseconds) const {
    if (fd_ < 0) return -1;
    return epoll_wait(fd_, events, capacity, milliseconds);
}

bool RZ_Epoller::Notifier::init(RZ_Epoller* epoller) {
    release();
    epoller_ = epoller;
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_ >= 0;
}

bool RZ_Epoller::Notifier::add(uint64_t data) {
    if (fd_ < 0 || epoller_ == nullptr) return false;
    data_ = data;
    if (epoller_->add(fd_, data, EPOLLIN | EPOLLET) != 0) return false;
    added_ = true;
    notify();
    return true;
}

void RZ_Epoller::Notifier::notify() {
    if (fd_ < 0) return;
    uint64_t one = 1;
    // Fails only when the counter is saturated, and a saturated counter is already readable.
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
}

void RZ_Epoller::Notifier::reset() {
    if (fd_ < 0) return;
    uint64_t count = 0;
    // One read takes the whole count. With nothing to read it fails at once instead of blocking,
    // because the eventfd is non-blocking.
    [[maybe_unused]] ssize_t got = ::read(fd_, &count, sizeof count);
}

void RZ_Epoller::Notifier::release() {
    if (fd_ < 0) return;
    // The registration is removed while fd_ still names the eventfd.
    if (added_ && epoller_ != nullptr) epoller_->del(fd_, data_, 0);
    added_ = false;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kiv
