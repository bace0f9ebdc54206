#include "framework/net/rz_epoller.h"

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
    if (events_.empty()) return -1;
    return epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), milliseconds);
}

}  // namespace kiv
