// kiv::RZ_Socket: the client-side operations.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "framework/net/rz_socket.h"
#include "net_test_util.h"

using kiv::RZ_Socket;
using kiv::RZ_Socket_Exception;

TEST(RZSocket, LifecycleAndOwnership) {
    // Declared outside the block so that the descriptor number can still be examined after the
    // wrapper is destroyed.
    int fd = -1;
    {
        RZ_Socket s;
        EXPECT_EQ(s.getfd(), -1);
        EXPECT_FALSE(s.isValid());
        EXPECT_TRUE(s.isOwner());
        EXPECT_EQ(s.getDomain(), AF_INET);
        s.close();  // harmless when nothing is open

        s.createSocket(SOCK_STREAM, AF_INET);
        fd = s.getfd();
        ASSERT_GE(fd, 0);
        // Creating again on a wrapper that already holds a socket releases the old one first and
        // switches the stored family.
        s.createSocket(SOCK_STREAM, AF_INET6);  // closes the first one
        EXPECT_EQ(s.getDomain(), AF_INET6);
        // The system gives out the lowest free number, so the new socket may carry the old one's.
        // Only an open descriptor that differs from the current one would be a leak.
        EXPECT_FALSE(nettest::isOpen(fd) && fd != s.getfd());
        fd = s.getfd();
        ASSERT_GE(fd, 0);
    }
    EXPECT_FALSE(nettest::isOpen(fd));  // the destructor closed it

    RZ_Socket s;
    s.createSocket();
    fd = s.getfd();
    s.close();
    EXPECT_EQ(s.getfd(), -1);
    EXPECT_FALSE(nettest::isOpen(fd));
    // A second close finds -1 and does nothing, so it cannot hit a descriptor that has been reused
    // elsewhere.
    s.close();
}

// Creation does not throw on failure. It leaves -1 behind, and the error appears as EBADF at the
// next operation that throws, so a caller who wants the original cause must check right after
// creating.
TEST(RZSocket, FailedCreateLeavesNoDescriptor) {
    RZ_Socket s;
    s.createSocket(SOCK_STREAM, 12345);  // no such family
    EXPECT_EQ(s.getfd(), -1);
    try {
        s.setblock(false);  // the next operation reports it
        ADD_FAILURE() << "no exception";
    } catch (const RZ_Socket_Exception& e) {
        EXPECT_EQ(e.getErrCode(), EBADF);
    }
}

TEST(RZSocket, ConnectWithEmptyAddressThrows) {
    RZ_Socket s;
    s.createSocket();
    try {
        s.connect("", 80);
        ADD_FAILURE() << "no exception";
    } catch (const RZ_Socket_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_Socket::connect] server address is empty error!");
        // The code is 0 and the text has no system suffix, because the empty address is rejected
        // by the wrapper and not by a system call.
        EXPECT_EQ(e.getErrCode(), 0);
    }
}

TEST(RZSocket, BlockingConnectSendRecv) {
    nettest::Listener listener;
    ASSERT_TRUE(listener.ok());
    RZ_Socket client;
    client.createSocket(SOCK_STREAM, AF_INET);
    // This works before accept is called, because the kernel finishes the handshake into the
    // listener's backlog.
    ASSERT_EQ(client.connect("127.0.0.1", listener.port()), 0);

    RZ_Socket server;  // the accepted side, through the same wrapper
    int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    EXPECT_EQ(client.send("ping", 4), 4);
    char buffer[16] = {};
    EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, 0), 4);
    // The string is built with an explicit length, since recv does not add a terminating null.
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(::send(accepted, "pong!", 5, 0), 5);
    EXPECT_EQ(client.recv(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");
    ::close(accepted);
    // A result of 0 means that the peer closed after everything was read; an error would give -1.
    EXPECT_EQ(client.recv(buffer, sizeof buffer), 0);  // orderly close
}

// The wrapper defaults to IPv4, so the name has to resolve to the IPv4 loopback address for this
// connect to succeed.
TEST(RZSocket, ConnectByName) {
    nettest::Listener listener;
    ASSERT_TRUE(listener.ok());
    RZ_Socket client;
    client.createSocket();
    EXPECT_EQ(client.connect("localhost", listener.port()), 0);
}

TEST(RZSocket, NonBlockingConnectWouldBlock) {
    nettest::Listener listener;
    ASSERT_TRUE(listener.ok());
    RZ_Socket client;
    client.createSocket();
    client.setblock(false);
    EXPECT_NE(::fcntl(client.getfd(), F_GETFL) & O_NONBLOCK, 0);
    // Either result is accepted: 0 if the connect finished at once, otherwise a failure that must
    // count as "would block".
    int rc = client.connect("127.0.0.1", listener.port());
    if (rc != 0) {
        EXPECT_TRUE(RZ_Socket::isWouldBlock()) << errno;
    }
    pollfd p{client.getfd(), POLLOUT, 0};
    // Waits for the handshake to finish, so that the receive below meets a connected stream with
    // no data in it.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);

    char buffer[4];
    // Must give -1 and not 0, because 0 would mean that the peer had closed.
    EXPECT_EQ(client.recv(buffer, sizeof buffer), -1);  // nothing there yet
    EXPECT_TRUE(RZ_Socket::isWouldBlock());

    client.setblock(true);
    EXPECT_EQ(::fcntl(client.getfd(), F_GETFL) & O_NONBLOCK, 0);

    // Setting errno by hand shows that the check looks only at errno: EINPROGRESS and EAGAIN count
    // as "would block", and a refusal does not.
    errno = ECONNREFUSED;
    EXPECT_FALSE(RZ_Socket::isWouldBlock());
    errno = EINPROGRESS;
    EXPECT_TRUE(RZ_Socket::isWouldBlock());
    errno = EAGAIN;
    EXPECT_TRUE(RZ_Socket::isWouldBlock());
}

// Unlike NetworkUtil::doConnect, this connect does not throw on refusal. It returns -1 and leaves
// the reason in errno, which must be read before another call can overwrite it.
TEST(RZSocket, ConnectToAClosedPortReportsThroughTheResult) {
    uint16_t port = nettest::closedPort();
    ASSERT_NE(port, 0);
    RZ_Socket client;
    client.createSocket();
    EXPECT_EQ(client.connect("127.0.0.1", port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(RZ_Socket::isWouldBlock());
}

// Lingering switched on with zero seconds makes close drop unsent data and send a reset, so the
// connection does not pass through TIME_WAIT.
TEST(RZSocket, NoCloseWaitSetsZeroLinger) {
    RZ_Socket s;
    s.createSocket();
    s.setNoCloseWait();
    linger value{};
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(s.getfd(), SOL_SOCKET, SO_LINGER, &value, &len), 0);
    EXPECT_NE(value.l_onoff, 0);
    EXPECT_EQ(value.l_linger, 0);
}

// The wrapper never held a socket, so the system answers EBADF. Both the text and the code must be
// captured before anything else changes errno.
TEST(RZSocket, OptionFailuresCarryMessageAndCode) {
    RZ_Socket closed;
    try {
        closed.setblock(false);
        ADD_FAILURE() << "no exception";
    } catch (const RZ_Socket_Exception& e) {
        EXPECT_EQ(std::string(e.what()), "[RZ_Socket::setblock] ioctlsocket [FIONBIO] error :" +
                                             kiv::RZ_Exception::systemErrorText(EBADF));
        EXPECT_EQ(e.getErrCode(), EBADF);
    }
    try {
        closed.setNoCloseWait();
        ADD_FAILURE() << "no exception";
    } catch (const RZ_Socket_Exception& e) {
        EXPECT_EQ(std::string(e.what()), "[RZ_Socket::setNoCloseWait] error :" +
                                             kiv::RZ_Exception::systemErrorText(EBADF));
        EXPECT_EQ(e.getErrCode(), EBADF);
    }
}

// The type of the output picks the overload. The IPv4 form accepts numeric addresses and names,
// while the IPv6 form takes numeric addresses only.
TEST(RZSocket, ParseAddr) {
    in_addr v4{};
    RZ_Socket::parseAddr("10.1.2.3", v4);
    EXPECT_EQ(ntohl(v4.s_addr), 0x0A010203u);
    // Cleared so that the next result cannot be a leftover from the numeric case.
    v4 = in_addr{};
    RZ_Socket::parseAddr("localhost", v4);
    EXPECT_EQ(ntohl(v4.s_addr), INADDR_LOOPBACK);
    // An unknown name, and a host with no IPv4 address (which must not fall back to 0.0.0.0).
    for (const std::string host : {"no-such-host.invalid", "::1"}) {
        try {
            RZ_Socket::parseAddr(host, v4);
            ADD_FAILURE() << "no exception for " << host;
        } catch (const RZ_Socket_Exception& e) {
            // Only the start of the message is compared, because the text after it comes from the
            // resolver and varies between systems.
            EXPECT_EQ(std::string(e.what()).rfind(
                          "[RZ_Socket::parseAddr] getaddrinfo(" + host + ") error", 0),
                      0u);
        }
    }

    in6_addr v6{};
    RZ_Socket::parseAddr("::1", v6);
    EXPECT_EQ(std::memcmp(&v6, &in6addr_loopback, sizeof v6), 0);
    try {
        RZ_Socket::parseAddr("localhost", v6);  // IPv6 look-ups take numeric hosts only
        ADD_FAILURE() << "no exception";
    } catch (const RZ_Socket_Exception& e) {
        std::string text = e.what();
        EXPECT_EQ(text.rfind("DNSException ex:(", 0), 0u) << text;
        // The host must appear between colons inside the message, so that a log shows which
        // look-up failed.
        EXPECT_NE(text.find(":localhost:"), std::string::npos) << text;
    }
}

TEST(RZSocket, Ipv6Connect) {
    int listenFd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and the system picks a free one.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Failure to create or to bind is taken to mean that the host has no IPv6, so the test is
    // skipped rather than failed. The descriptor is closed only if it was obtained.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (listenFd >= 0) ::close(listenFd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(listenFd, 4), 0);
    // The query below overwrites the address with the real one, and its port is what the client
    // connects to.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);

    RZ_Socket client;
    client.createSocket(SOCK_STREAM, AF_INET6);
    EXPECT_EQ(client.connect("::1", ntohs(addr.sin6_port)), 0);
    ::close(listenFd);
}
