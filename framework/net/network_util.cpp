#include "framework/net/network_util.h"

#include <cerrno>

#include "framework/net/kiv_exception.h"
#include "framework/util/rz_platform.h"

namespace kiv {

bool NetworkUtil::doConnect(int fd, const struct sockaddr* addr, socklen_t length) {
    if (::connect(fd, addr, length) == 0) return true;
    int err = RZ_Platform::lastError();
    // EINPROGRESS is Linux's would-block for a connect (EAGAIN only for a full unix-socket
    // backlog); an interrupted connect (EINTR) also goes on in the background.
    if (err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return false;
    RZ_Platform::closeSocket(fd);
    throw KivNetConnectException("NetworkUtil::doConnect error", err);
}

}  // namespace kiv
