/*
 * Wraps one socket descriptor and turns host text into the address structures the system calls
 * need. family_ chooses between the IPv4 and IPv6 layouts, so it must match the descriptor; open,
 * adopt and accept set the two together. bind, connect and sendto build their address through
 * makeAddress, which relies on parseAddr for host text. Failures of bind, listen, the option
 * setters and address parsing are thrown as RZ_Socket_Exception, while accept, connect and the
 * transfer calls hand back the system's result for the caller to check.
 */
#include "framework/net/rz_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/util/rz_platform.h"

namespace kiv {

RZ_Socket::~RZ_Socket() {
    // A descriptor that was adopted without ownership stays open for its real owner.
    if (owner_ && fd_ != -1) RZ_Platform::closeSocket(fd_);
}

void RZ_Socket::open(int type, int family) {
    close();
    family_ = family;
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec. A refusal is
    // not thrown; it leaves fd_ at -1.
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fd_ = -1;
}

void RZ_Socket::adopt(int fd, bool owner, int family) {
    // The old descriptor is judged by the old owner_, so this must happen before owner_ is
    // overwritten.
    if (owner_ && fd_ != -1) RZ_Platform::closeSocket(fd_);
    fd_ = fd;
    owner_ = owner;
    family_ = family;
}

void RZ_Socket::close() {
    if (fd_ != -1) {
        RZ_Platform::closeSocket(fd_);
        // Without this reset, a later close or the destructor could close a number the system has
        // since given to another file.
        fd_ = -1;
    }
}

// Returns the size of the layout it filled, not that of sockaddr_storage. For IPv4 an empty host
// means every interface to Bind and the broadcast address to SendTo; connect refuses an empty host
// before it gets here.
socklen_t RZ_Socket::makeAddress(const std::string& host, uint16_t port, AddressUse use,
                                 struct sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (family_ == AF_INET6) {
        auto& addr = reinterpret_cast<struct sockaddr_in6&>(out);
        if (use == AddressUse::Connect) {
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            parseAddr(host, addr.sin6_addr);
        } else {
            makeSockAddr(host, port, addr);
        }
        return sizeof addr;
    }
    auto& addr = reinterpret_cast<struct sockaddr_in&>(out);
    if (use == AddressUse::Bind) {
        makeSockAddr(host, port, addr);
        return sizeof addr;
    }
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (use == AddressUse::SendTo && host.empty()) {
        addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    } else {
        parseAddr(host, addr.sin_addr);
    }
    return sizeof addr;
}

void RZ_Socket::bind(const std::string& host, uint16_t port) {
    struct sockaddr_storage addr;
    socklen_t length = makeAddress(host, port, AddressUse::Bind, addr);
    int one = 1;
    // SO_REUSEADDR counts only if set before bind; it lets a restarted server take its port while
    // old connections are still in TIME_WAIT.
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1 ||
        ::bind(fd_, reinterpret_cast<const struct sockaddr*>(&addr), length) == -1) {
        throw RZ_Socket_Exception("[RZ_Socket::bind] bind error", RZ_Platform::lastError());
    }
}

void RZ_Socket::listen(int backlog) {
    if (::listen(fd_, backlog) == -1) {
        throw RZ_Socket_Exception("[RZ_Socket::listen] listen error", RZ_Platform::lastError());
    }
}

// addressLength goes in as the room at `address` and comes back as the size of the peer's address.
// target should hold no descriptor, since its fd_ is simply replaced. On Linux the new socket does
// not inherit non-blocking mode, so it has to be set again.
int RZ_Socket::accept(RZ_Socket& target, struct sockaddr* address, socklen_t& addressLength) {
    int fd = ::accept4(fd_, address, &addressLength, SOCK_CLOEXEC);
    if (fd < 0) return fd;
    target.fd_ = fd;
    target.family_ = family_;
    return fd;
}

int RZ_Socket::connect(const std::string& ip, uint16_t port) {
    if (ip.empty())
        throw RZ_Socket_Exception("[RZ_Socket::connect] server address is empty error!");
    struct sockaddr_storage addr;
    // A host name on an IPv4 socket is looked up here, which can block even when the socket itself
    // is non-blocking.
    socklen_t length = makeAddress(ip, port, AddressUse::Connect, addr);
    // On a non-blocking socket, -1 with EINPROGRESS means the connection is under way;
    // isWouldBlock tells that apart from a real failure.
    return ::connect(fd_, reinterpret_cast<const struct sockaddr*>(&addr), length);
}

bool RZ_Socket::isWouldBlock() {
    // Ask right after the failed call, before another system call replaces the error.
    int err = RZ_Platform::lastError();
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

void RZ_Socket::setblock(bool block) {
    // FIONBIO has the opposite sense to `block`: 1 turns blocking off.
    int nonBlocking = block ? 0 : 1;
    if (::ioctl(fd_, FIONBIO, &nonBlocking) == -1) {
        throw RZ_Socket_Exception("[RZ_Socket::setblock] ioctlsocket [FIONBIO] error",
                                  RZ_Platform::lastError());
    }
}

namespace {

void setOption(int fd, int level, int name, const void* value, socklen_t size,
               const char* failure) {
    if (::setsockopt(fd, level, name, value, size) == -1) {
        throw RZ_Socket_Exception(failure, RZ_Platform::lastError());
    }
}

// The linger time is 0, so `on` picks between two ways of closing. With 1, close drops unsent data
// and resets a TCP connection, leaving no TIME_WAIT; with 0, close returns at once and the system
// still tries to deliver what is queued.
void setLinger(int fd, int on, const char* failure) {
    struct linger value;
    value.l_onoff = on;
    value.l_linger = 0;
    setOption(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value, failure);
}

}  // namespace

void RZ_Socket::setNoCloseWait() { setLinger(fd_, 1, "[RZ_Socket::setNoCloseWait] error"); }

void RZ_Socket::setCloseWaitDefault() {
    setLinger(fd_, 0, "[RZ_Socket::setCloseWaitDefault] error");
}

void RZ_Socket::setKeepAlive() {
    int one = 1;
    setOption(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one, "[RZ_Socket::setKeepAlive] error");
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
void RZ_Socket::setTcpNoDelay() {
    int one = 1;
    setOption(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one,
              "[RZ_Socket::setTcpNoDelay] error");
}

void RZ_Socket::setRecvBufferSize(int bytes) {
    // Linux caps the request at a system limit and doubles it for its own bookkeeping, so reading
    // the option back gives a different number.
    setOption(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes,
              "[RZ_Socket::setRecvBufferSize] error");
}

ssize_t RZ_Socket::send(const void* data, size_t length, int flags) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; the SIGPIPE it replaces
    // would end the process by default.
    return ::send(fd_, data, length, flags | MSG_NOSIGNAL);
}

ssize_t RZ_Socket::recv(void* buffer, size_t length, int flags) {
    return ::recv(fd_, buffer, length, flags);
}

ssize_t RZ_Socket::recvfrom(void* buffer, size_t length, std::string& fromAddress,
                            uint16_t& fromPort, int flags) {
    struct sockaddr_storage from;
    socklen_t fromLength = sizeof from;
    ssize_t got = ::recvfrom(fd_, buffer, length, flags, reinterpret_cast<struct sockaddr*>(&from),
                             &fromLength);
    // On failure no sender was stored, so fromAddress and fromPort keep their old values.
    if (got < 0) return got;
    // Large enough for the longest IPv6 text, which takes 46 bytes with its terminator.
    char text[64] = {0};
    if (from.ss_family == AF_INET6) {
        const auto& addr = reinterpret_cast<const struct sockaddr_in6&>(from);
        ::inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof text);
        fromPort = ntohs(addr.sin6_port);
    } else {
        const auto& addr = reinterpret_cast<const struct sockaddr_in&>(from);
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        fromPort = ntohs(addr.sin_port);
    }
    fromAddress = text;
    return got;
}

ssize_t RZ_Socket::sendto(const void* data, size_t length, const std::string& host,
                          uint16_t port, int flags) {
    struct sockaddr_storage addr;
    socklen_t addrLength = makeAddress(host, port, AddressUse::SendTo, addr);
    return ::sendto(fd_, data, length, flags | MSG_NOSIGNAL,
                    reinterpret_cast<const struct sockaddr*>(&addr), addrLength);
}

void RZ_Socket::makeSockAddr(const std::string& host, uint16_t port, struct sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // "*" is not an address inet_pton could read, so the wildcard has to be caught before
    // parseAddr.
    if (host.empty() || host == "0.0.0.0" || host == "*") {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        parseAddr(host, out.sin_addr);
    }
}

void RZ_Socket::makeSockAddr(const std::string& host, uint16_t port, struct sockaddr_in6& out) {
    std::memset(&out, 0, sizeof out);
    out.sin6_family = AF_INET6;
    out.sin6_port = htons(port);
    // "::" needs no case of its own: parseAddr turns it into the same all-zero address.
    if (host.empty()) {
        out.sin6_addr = in6addr_any;
    } else {
        parseAddr(host, out.sin6_addr);
    }
}

std::vector<std::string> RZ_Socket::listLocalAddresses(int) {
    // The interfaces, not the host name: on Debian the name resolves to 127.0.1.1.
    std::vector<std::string> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the null test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        const auto* addr = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(addr->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) != nullptr) {
            out.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return out;
}

void RZ_Socket::parseAddr(const std::string& host, struct in_addr& out) {
    int ret = ::inet_pton(AF_INET, host.c_str(), &out);
    if (ret < 0) {
        throw RZ_Socket_Exception("[RZ_Socket::parseAddr] inet_pton(" + host + ") error",
                                  RZ_Platform::lastError());
    }
    // 0 means the text is not a dotted address, so it goes on to be looked up as a name.
    if (ret == 1) return;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 only: a name with no IPv4 address must fail here, not leave 0.0.0.0 (this host) behind.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr ||
        result->ai_addr == nullptr) {
        // The error is saved before freeaddrinfo, which might change it.
        int err = RZ_Platform::lastError();
        if (result != nullptr) ::freeaddrinfo(result);
        throw RZ_Socket_Exception("[RZ_Socket::parseAddr] getaddrinfo(" + host + ") error", err);
    }
    // The first address found is used, and copied out because the list is freed next.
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
    // AI_NUMERICHOST rules out a name lookup, so a host name ends in the exception below.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    struct addrinfo* result = nullptr;
    int rc = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
        // Just a temporary failure is tried again, without a pause and for at most 6 calls in all.
        if (rc != EAI_AGAIN || result != nullptr) break;
    }
    if (rc != 0 || result == nullptr) {
        if (result != nullptr) ::freeaddrinfo(result);
        char text[256];
        text[0] = '\0';
        // This is the GNU form, which may return a message of its own and leave `text` unused, so
        // the returned pointer is the one to print.
        const char* errText = ::strerror_r(errno, text, sizeof text);
        throw RZ_Socket_Exception("DNSException ex:(" + std::string(errText ? errText : "") + ")" +
                                  std::to_string(rc) + ":" + host + ":" + __FILE__ + ":" +
                                  std::to_string(__LINE__));
    }
    out = reinterpret_cast<const struct sockaddr_in6*>(result->ai_addr)->sin6_addr;
    ::freeaddrinfo(result);
}

}  // namespace kiv
