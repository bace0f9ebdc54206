#pragma once
// Thin wrapper over one BSD socket descriptor: create, close, connect, non-blocking mode,
// no-close-wait, send and receive. Server-side operations (bind, listen, accept, datagrams,
// options) come with the RPC layer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
    void createSocket(int type = SOCK_STREAM, int family = AF_INET);

    // Closes the descriptor if one is open (whatever the owner flag); harmless when closed.
    void close();

    int getfd() const { return fd_; }
    bool isValid() const { return fd_ != -1; }
    int getDomain() const { return family_; }
    bool isOwner() const { return owner_; }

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
    ssize_t send(const void* data, size_t length, int flags = 0);
    ssize_t recv(void* buffer, size_t length, int flags = 0);

    // Host text to address: inet_pton first, then getaddrinfo (IPv4: any family asked, the
    // first IPv4 result taken, `out` untouched when there is none; IPv6: numeric hosts only,
    // retried while the resolver reports a temporary failure, up to 6 calls).
    static void parseAddr(const std::string& host, struct in_addr& out);
    static void parseAddr(const std::string& host, struct in6_addr& out);

  private:
    int fd_ = -1;
    bool owner_ = true;
    int family_ = AF_INET;
};

}  // namespace kiv
