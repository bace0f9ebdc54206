// NetworkUtil::doConnect and the RPC exception family.

#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "framework/net/kiv_exception.h"
#include "framework/net/network_util.h"
#include "net_test_util.h"

using kiv::NetworkUtil;

// The connect exception appends the system's text to the message and stores the code, which must
// read the same through both base classes. Built from text alone, the base keeps the message
// unchanged and reports code 0.
TEST(KivException, NetConnectExceptionIsAKivException) {
    kiv::KivNetConnectException e("NetworkUtil::doConnect error", ECONNREFUSED);
    EXPECT_EQ(std::string(e.what()),
              "NetworkUtil::doConnect error :" + kiv::RZ_Exception::systemErrorText(ECONNREFUSED));
    EXPECT_EQ(e.getErrCode(), ECONNREFUSED);
    const kiv::KivException* base = &e;
    const kiv::RZ_Exception* root = base;
    EXPECT_EQ(root->getErrCode(), ECONNREFUSED);
    kiv::KivException plain("x");
    EXPECT_STREQ(plain.what(), "x");
    EXPECT_EQ(plain.getErrCode(), 0);
}

// A false result means the connect is still under way: the descriptor stays open and still belongs
// to the caller, who waits for it to become writable.
TEST(NetworkUtilDoConnect, NonBlockingInProgressReturnsFalseAndKeepsTheSocket) {
    nettest::Listener listener;
    ASSERT_TRUE(listener.ok());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr = nettest::loopback(listener.port());

    // Linux reports EINPROGRESS for a non-blocking TCP connect, loopback included.
    EXPECT_FALSE(NetworkUtil::doConnect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_TRUE(nettest::isOpen(fd));

    // The connect completes: writable, no pending error, and the listener accepts it.
    pollfd p{fd, POLLOUT, 0};
    // Writability alone does not mean success, because a failed connect also wakes the poll. That
    // is why SO_ERROR is read next.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // Starts at -1 so that the 0 checked below can only have come from getsockopt.
    int err = -1;
    socklen_t len = sizeof err;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0);
    int accepted = ::accept(listener.fd(), nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) ::close(accepted);
    ::close(fd);
}

// A blocking connect waits for the handshake, so true means the socket can be used at once.
TEST(NetworkUtilDoConnect, BlockingConnectReturnsTrue) {
    nettest::Listener listener;
    ASSERT_TRUE(listener.ok());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr = nettest::loopback(listener.port());
    EXPECT_TRUE(NetworkUtil::doConnect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_TRUE(nettest::isOpen(fd));
    ::close(fd);
}

TEST(NetworkUtilDoConnect, RefusedConnectClosesTheSocketAndRaises) {
    uint16_t port = nettest::closedPort();
    ASSERT_NE(port, 0);
    // A blocking socket: the refusal comes back from connect itself. (A non-blocking one
    // reports EINPROGRESS on Linux and gets the refusal later through SO_ERROR.)
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr = nettest::loopback(port);
    try {
        NetworkUtil::doConnect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ADD_FAILURE() << "no exception";
    } catch (const kiv::KivNetConnectException& e) {
        EXPECT_EQ(e.getErrCode(), ECONNREFUSED);
        EXPECT_EQ(std::string(e.what()), "NetworkUtil::doConnect error :" +
                                             kiv::RZ_Exception::systemErrorText(ECONNREFUSED));
    }
    // When doConnect throws it has already closed the descriptor. The caller must not close it
    // again, since the number may by then belong to another socket.
    EXPECT_FALSE(nettest::isOpen(fd));  // closed by doConnect
}

TEST(NetworkUtilDoConnect, NonBlockingToAClosedPortIsInProgressThenRefused) {
    uint16_t port = nettest::closedPort();
    ASSERT_NE(port, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr = nettest::loopback(port);
    // Starts at true so that only a false returned by the call can satisfy the assertion after the
    // try block.
    bool connected = true;
    try {
        connected = NetworkUtil::doConnect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } catch (const kiv::KivNetConnectException& e) {
        // Also acceptable: the refusal reported at once (the socket is then closed).
        EXPECT_EQ(e.getErrCode(), ECONNREFUSED);
        EXPECT_FALSE(nettest::isOpen(fd));
        // The socket is already closed on this path, so there is nothing left to poll or close.
        return;
    }
    ASSERT_FALSE(connected);
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // Starts at 0, so the refusal checked below must come from the socket's pending error.
    int err = 0;
    socklen_t len = sizeof err;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, ECONNREFUSED);
    ::close(fd);
}

TEST(NetworkUtilDoConnect, OtherFailuresRaiseWithTheirCode) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr = nettest::loopback(1);
    // The mismatch makes connect fail locally, so nothing is ever sent to port 1.
    addr.sin_family = AF_INET6;  // wrong family for the address length: EINVAL or EAFNOSUPPORT
    try {
        NetworkUtil::doConnect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ADD_FAILURE() << "no exception";
    } catch (const kiv::KivNetConnectException& e) {
        // Accepts whichever nonzero code the system picks, because kernels differ on this error.
        EXPECT_NE(e.getErrCode(), 0);
        // Calling rfind with position 0 is a prefix test: it yields 0 only when the text starts
        // with the pattern. The tail is left unchecked because it depends on the code.
        EXPECT_EQ(std::string(e.what()).rfind("NetworkUtil::doConnect error :", 0), 0u);
    }
    EXPECT_FALSE(nettest::isOpen(fd));
}
