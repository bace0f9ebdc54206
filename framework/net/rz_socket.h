#pragma once
// Thin wrapper over one BSD socket descriptor: create or adopt, bind, listen, accept, connect,
// stream and datagram transfer, the socket options the framework sets, non-blocking mode, and
// host text to socket address conversion (literal first, name resolution second).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/base/rz_exception.h"

namespace kiv {

// Failure of a socket operation: the message and the system error code of the failed call.
KIV_DECLARE_EXCEPTION(RZ_Socket_Exception, RZ_Exception);

class RZ_Socket {
  public:
    // No descriptor; owns what it later opens; IPv4.
    RZ_Socket() = default;
    // Closes the descriptor when it is owned and open.
    virtual ~RZ_Socket();

    RZ_Socket(const RZ_Socket&) = delete;
    RZ_Socket& operator=(const RZ_Socket&) = delete;

    // Closes any open descriptor (whatever the owner flag), records the family (AF_INET or
    // AF_INET6) and opens a socket of the type (SOCK_STREAM for TCP) with protocol 0. A failed
    // open leaves no descriptor; the next operation on it reports the failure.
    void open(int type = SOCK_STREAM, int family = AF_INET);
    void createSocket(int type = SOCK_STREAM, int family = AF_INET) { open(type, family); }

    // Closes the current descriptor only when it is owned and open, then takes over `fd`.
    void adopt(int fd, bool owner, int family);

    // Closes the descriptor if one is open (whatever the owner flag); harmless when closed.
    void close();

    int getfd() const { return fd_; }
    bool isValid() const { return fd_ != -1; }
    int getDomain() const { return family_; }
    bool isOwner() const { return owner_; }

    // SO_REUSEADDR, then bind to host:port by this socket's family (an empty host, "0.0.0.0"
    // or "*" is every IPv4 address; an empty host every IPv6 address). Throws on failure.
    void bind(const std::string& host, uint16_t port);
    void listen(int backlog);
    // The new descriptor goes to `target` (which closes nothing it held and keeps its owner
    // flag) with this socket's family; the system result is returned, negative on failure.
    int accept(RZ_Socket& target, struct sockaddr* address, socklen_t& addressLength);

    // Builds the peer address of `ip` by this socket's family (numeric form first, then a
    // name look-up) and starts a connect. Returns the system result: 0, or -1 with the reason
    // in errno (EINPROGRESS for a non-blocking socket still connecting, see isWouldBlock).
    // Throws RZ_Socket_Exception for an empty `ip` or an address that cannot be resolved.
    int connect(const std::string& ip, uint16_t port);

    // True when the calling thread's last socket error means the operation is still under
    // way: EAGAIN/EWOULDBLOCK, or EINPROGRESS after a non-blocking connect.
    static bool isWouldBlock();

    // Blocking mode when `block` is true, non-blocking when false.
    void setblock(bool block = false);

    // SO_LINGER on with a zero time: closing drops unsent data at once.
    void setNoCloseWait();

    // One system call each; the system result (bytes, 0 on an orderly close for recv, -1).
    // Sends never raise SIGPIPE on a peer that has gone.
    ssize_t send(const void* data, size_t length, int flags = 0);
    ssize_t recv(void* buffer, size_t length, int flags = 0);
    // One datagram; the sender's address as text and its port in host order.
    ssize_t recvfrom(void* buffer, size_t length, std::string& fromAddress, uint16_t& fromPort,
                     int flags = 0);
    // One datagram to host:port; an empty host is 255.255.255.255 (IPv4) or :: (IPv6).
    ssize_t sendto(const void* data, size_t length, const std::string& host, uint16_t port,
                   int flags = 0);

    void setKeepAlive();
    void setTcpNoDelay();
    // SO_LINGER off: close returns at once and the system sends what is left.
    void setCloseWaitDefault();
    void setRecvBufferSize(int bytes);

    // The socket address of host:port, zeroed first; see bind for the empty-host forms.
    static void makeSockAddr(const std::string& host, uint16_t port, struct sockaddr_in& out);
    static void makeSockAddr(const std::string& host, uint16_t port, struct sockaddr_in6& out);

    // The IPv4 addresses of this host's interfaces that are up, loopback (127/8) left out, as
    // dotted texts. The family argument is not used.
    static std::vector<std::string> listLocalAddresses(int family = AF_INET);

    // Host text to address: inet_pton first, then getaddrinfo (IPv4: any family asked, the
    // first IPv4 result taken, `out` untouched when there is none; IPv6: numeric hosts only,
    // retried while the resolver reports a temporary failure, up to 6 calls).
    static void parseAddr(const std::string& host, struct in_addr& out);
    static void parseAddr(const std::string& host, struct in6_addr& out);

  private:
    enum class AddressUse { Bind, Connect, SendTo };
    // The address of host:port in this socket's family (the host text never chooses it).
    socklen_t makeAddress(const std::string& host, uint16_t port, AddressUse use,
                          struct sockaddr_storage& out) const;

    int fd_ = -1;
    bool owner_ = true;
    int family_ = AF_INET;
};

}  // namespace kiv
