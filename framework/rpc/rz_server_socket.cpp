/*
 * Wraps one socket descriptor together with its address family, for IPv4 and IPv6. open() or
 * adopt() comes first, because family_ decides how later addresses are laid out; a listener then
 * goes through bind(), listen() and accept(), while datagrams use recvfrom() and sendto(). Setup
 * calls such as bind() and the option setters throw with errno, whereas open(), accept(),
 * recvfrom() and sendto() report failure by a negative descriptor or result. owner_ decides
 * whether the destructor closes the descriptor.
 */
#include "framework/rpc/rz_server_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {

ServerSocket::~ServerSocket() {
    if (owner_) close();
}

void ServerSocket::open(int type, int family) {
    close();
    family_ = family;
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fd_ = -1;
}

// Takes over an existing descriptor. The family must match it, since makeAddress() builds
// addresses from family_ and does not ask the socket. The previous descriptor is closed only if it
// was owned.
void ServerSocket::adopt(int fd, bool owner, int family) {
    if (owner_) close();
    fd_ = fd;
    owner_ = owner;
    family_ = family;
}

void ServerSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

socklen_t ServerSocket::makeAddress(const std::string& host, uint16_t port,
                                    sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (family_ == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (!host.empty()) RZ_Socket::parseAddr(host, a->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (host.empty() || host == "0.0.0.0" || host == "*") {
        a->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        RZ_Socket::parseAddr(host, a->sin_addr);
    }
    return sizeof(sockaddr_in);
}

void ServerSocket::bind(const std::string& host, uint16_t port) {
    sockaddr_storage address;
    socklen_t size = makeAddress(host, port, address);
    // SO_REUSEADDR lets a restarted server bind its port while connections of the previous run are
    // still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) < 0)
        throw RZ_Socket_Exception("[RZ_Socket::bind] bind error", errno);
}

void ServerSocket::listen(int backlog) {
    if (::listen(fd_, backlog) < 0)
        throw RZ_Socket_Exception("[RZ_Socket::listen] listen error", errno);
}

int ServerSocket::accept(std::string& address, uint16_t& port) {
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    // The flags make the new descriptor non-blocking and close-on-exec in the same call, leaving
    // no gap in which another thread's fork and exec could inherit it.
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) addressText(peer, address, port);
    return fd;
}

// Tells which port the system picked after a bind to port 0. On failure the address is empty and
// the port 0.
void ServerSocket::localAddress(std::string& address, uint16_t& port) const {
    sockaddr_storage local;
    socklen_t size = sizeof local;
    std::memset(&local, 0, sizeof local);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) < 0) {
        address.clear();
        port = 0;
        return;
    }
    addressText(local, address, port);
}

void ServerSocket::addressText(const sockaddr_storage& address, std::string& text,
                               uint16_t& port) {
    char buffer[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof buffer);
        port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &a->sin_addr, buffer, sizeof buffer);
        port = ntohs(a->sin_port);
    }
    text = buffer;
}

void ServerSocket::setOption(int level, int name, const void* value, socklen_t size,
                             const char* message) {
    if (::setsockopt(fd_, level, name, value, size) < 0) throw RZ_Socket_Exception(message, errno);
}

void ServerSocket::setKeepAlive() {
    int one = 1;
    setOption(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one, "[RZ_Socket::setKeepAlive] error");
}

void ServerSocket::setTcpNoDelay() {
    int one = 1;
    setOption(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one, "[RZ_Socket::setTcpNoDelay] error");
}

void ServerSocket::setNoCloseWait() {
    // Linger on with zero seconds: close() discards unsent data and resets the connection, so no
    // TIME_WAIT state remains.
    linger value{1, 0};
    setOption(SOL_SOCKET, SO_LINGER, &value, sizeof value, "[RZ_Socket::setNoCloseWait] error");
}

void ServerSocket::setCloseWaitDefault() {
    linger value{0, 0};
    setOption(SOL_SOCKET, SO_LINGER, &value, sizeof value,
              "[RZ_Socket::setCloseWaitDefault] error");
}

void ServerSocket::setNonBlocking() {
    // The current flags are read first, so that adding O_NONBLOCK keeps the others.
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0)
        throw RZ_Socket_Exception("[RZ_Socket::setblock] ioctlsocket [FIONBIO] error", errno);
}

ssize_t ServerSocket::recvfrom(void* buffer, size_t length, std::string& address,
                               uint16_t& port) {
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    std::memset(&peer, 0, sizeof peer);
    ssize_t got = ::recvfrom(fd_, buffer, length, 0, reinterpret_cast<sockaddr*>(&peer), &size);
    // On failure the caller's address and port keep their old values.
    if (got >= 0) addressText(peer, address, port);
    return got;
}

ssize_t ServerSocket::sendto(const void* data, size_t length, const std::string& host,
                             uint16_t port) {
    sockaddr_storage address;
    socklen_t size = makeAddress(host, port, address);
    return ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
}

}  // namespace kiv
