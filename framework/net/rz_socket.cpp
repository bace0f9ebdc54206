#include "framework/net/rz_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/util/rz_platform.h"

namespace kiv {

RZ_Socket::~RZ_Socket() {
    if (owner_ && fd_ != -1) RZ_Platform::closeSocket(fd_);
}

void RZ_Socket::createSocket(int type, int family) {
    close();
    family_ = family;
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fd_ = -1;
}

void RZ_Socket::close() {
    if (fd_ != -1) {
        RZ_Platform::closeSocket(fd_);
        fd_ = -1;
    }
}

int RZ_Socket::connect(const std::string& ip, uint16_t port) {
    if (ip.empty())
        throw RZ_Socket_Exception("[RZ_Socket::connect] server address is empty error!");

    if (family_ == AF_INET6) {
        struct sockaddr_in6 addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        parseAddr(ip, addr.sin6_addr);
        return ::connect(fd_, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    }
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    parseAddr(ip, addr.sin_addr);
    return ::connect(fd_, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
}

bool RZ_Socket::isWouldBlock() {
    int err = RZ_Platform::lastError();
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

void RZ_Socket::setblock(bool block) {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags != -1) {
        flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (::fcntl(fd_, F_SETFL, flags) != -1) return;
    }
    throw RZ_Socket_Exception("[RZ_Socket::setblock] ioctlsocket [FIONBIO] error",
                              RZ_Platform::lastError());
}

void RZ_Socket::setNoCloseWait() {
    struct linger value;
    value.l_onoff = 1;
    value.l_linger = 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof value) == -1) {
        throw RZ_Socket_Exception("[RZ_Socket::setNoCloseWait] error", RZ_Platform::lastError());
    }
}

ssize_t RZ_Socket::send(const void* data, size_t length, int flags) {
    return ::send(fd_, data, length, flags | MSG_NOSIGNAL);
}

ssize_t RZ_Socket::recv(void* buffer, size_t length, int flags) {
    return ::recv(fd_, buffer, length, flags);
}

void RZ_Socket::parseAddr(const std::string& host, struct in_addr& out) {
    int ret = ::inet_pton(AF_INET, host.c_str(), &out);
    if (ret < 0) {
        throw RZ_Socket_Exception("[RZ_Socket::parseAddr] inet_pton(" + host + ") error",
                                  RZ_Platform::lastError());
    }
    if (ret == 1) return;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 only: a name with no IPv4 address must fail here, not leave 0.0.0.0 (this host) behind.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr ||
        result->ai_addr == nullptr) {
        int err = RZ_Platform::lastError();
        if (result != nullptr) ::freeaddrinfo(result);
        throw RZ_Socket_Exception("[RZ_Socket::parseAddr] getaddrinfo(" + host + ") error", err);
    }
    out = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
}

void RZ_Socket::parseAddr(const std::string& host, struct in6_addr& out) {
    int ret = ::inet_pton(AF_INET6, host.c_str(), &out);
    if (ret < 0) {
        throw RZ_Socket_Exception("[RZ_Socket::parseAddr] inet_pton(" + host + ") error",
                                  RZ_Platform::lastError());
    }
    if (ret == 1) return;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    struct addrinfo* result = nullptr;
    int rc = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
        if (rc != EAI_AGAIN || result != nullptr) break;
    }
    if (rc != 0 || result == nullptr) {
        if (result != nullptr) ::freeaddrinfo(result);
        char text[256];
        text[0] = '\0';
        const char* errText = ::strerror_r(errno, text, sizeof text);
        throw RZ_Socket_Exception("DNSException ex:(" + std::string(errText ? errText : "") + ")" +
                                  std::to_string(rc) + ":" + host + ":" + __FILE__ + ":" +
                                  std::to_string(__LINE__));
    }
    out = reinterpret_cast<const struct sockaddr_in6*>(result->ai_addr)->sin6_addr;
    ::freeaddrinfo(result);
}

}  // namespace kiv
