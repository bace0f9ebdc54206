#pragma once
// The server side of a socket descriptor: open, adopt, bind, listen, accept, options and
// datagrams. Errors of bind, listen and the options throw RZ_Socket_Exception with the system
// code; transfers return the system's result.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/net/rz_socket.h"

namespace kiv {

class ServerSocket {
  public:
    ServerSocket() = default;
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // Closes what is open, then opens a close-on-exec socket of the type and family.
    void open(int type, int family);
    // Takes over a descriptor; the previous one is closed only when owned.
    void adopt(int fd, bool owner, int family);
    void close();
    // Forgets the descriptor without closing it and returns it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int getfd() const { return fd_; }
    int getFamily() const { return family_; }
    bool isValid() const { return fd_ >= 0; }

    // Empty host, "0.0.0.0" and "*" bind every address of the family; SO_REUSEADDR first.
    void bind(const std::string& host, uint16_t port);
    void listen(int backlog);
    // A non-blocking, close-on-exec descriptor of the next pending connection, or -1 (errno
    // tells why); address and port of the peer.
    int accept(std::string& address, uint16_t& port);
    // Address and port this socket is bound to.
    void localAddress(std::string& address, uint16_t& port) const;

    void setKeepAlive();
    void setTcpNoDelay();
    void setNoCloseWait();
    void setCloseWaitDefault();
    void setNonBlocking();

    ssize_t recvfrom(void* buffer, size_t length, std::string& address, uint16_t& port);
    ssize_t sendto(const void* data, size_t length, const std::string& host, uint16_t port);

    // Address text and port of a socket address of either family.
    static void addressText(const sockaddr_storage& address, std::string& text, uint16_t& port);

  private:
    socklen_t makeAddress(const std::string& host, uint16_t port, sockaddr_storage& out) const;
    void setOption(int level, int name, const void* value, socklen_t size, const char* message);

    int fd_ = -1;
    bool owner_ = true;
    int family_ = AF_INET;
};

}  // namespace kiv
