// kiv::RZ_Socket: the server side, datagrams, options and addresses, on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "framework/net/rz_socket.h"
#include "framework/net/rz_socket_async.h"
#include "net_test_util.h"

using kiv::RZ_Socket;
using kiv::RZ_Socket_Exception;

namespace {

// Tests bind to port 0 and let the system choose, so this asks for the port actually given and
// converts it to host order. The storage type is large enough for both address families, and the
// family field decides which view is valid.
uint16_t boundPort(const RZ_Socket& s) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(s.getfd(), reinterpret_cast<sockaddr*>(&addr), &len);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

std::string boundHost(const RZ_Socket& s) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(s.getfd(), reinterpret_cast<sockaddr*>(&addr), &len);
    // Sixty-four characters exceed the longest IPv6 text form, so the conversion has enough room.
    char text[64] = {0};
    if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(addr).sin_addr, text, sizeof text);
    }
    return text;
}

int intOption(int fd, int level, int name) {
    // Stays 0 if the query fails, so a failed query looks like an option that is switched off.
    int value = 0;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return value;
}

// Tries a real bind to ::1 on a port the system picks, because an IPv6 socket can often be created
// on a host that has no IPv6 address. The probe socket is closed when it goes out of scope.
bool haveIpv6Loopback() {
    RZ_Socket probe;
    probe.open(SOCK_STREAM, AF_INET6);
    try {
        probe.bind("::1", 0);
        return true;
    } catch (const RZ_Socket_Exception&) {
        return false;
    }
}

}  // namespace

TEST(RZSocketServer, BindWildcardFormsAndReuseAddress) {
    for (const std::string host : {"", "0.0.0.0", "*"}) {
        RZ_Socket s;
        s.open(SOCK_STREAM, AF_INET);
        s.bind(host, 0);
        EXPECT_EQ(boundHost(s), "0.0.0.0") << "host '" << host << "'";
        // The test never sets this option, so it shows that the wrapper turns it on by itself.
        EXPECT_EQ(intOption(s.getfd(), SOL_SOCKET, SO_REUSEADDR), 1);
    }
    // Comes after the IPv4 loop so that those checks still run on a host without IPv6.
    if (!haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 here";
    RZ_Socket v6;
    v6.open(SOCK_STREAM, AF_INET6);
    v6.bind("", 0);
    EXPECT_EQ(boundHost(v6), "::");
}

TEST(RZSocketServer, BindPortInUseThrowsWithTheSystemCode) {
    RZ_Socket first;
    first.open();
    first.bind("127.0.0.1", 0);
    // Needed for the conflict: with address reuse switched on, Linux lets two sockets bind the
    // same port as long as neither is listening.
    first.listen(4);
    RZ_Socket second;
    second.open();
    try {
        second.bind("127.0.0.1", boundPort(first));
        ADD_FAILURE() << "no exception";
    } catch (const RZ_Socket_Exception& e) {
        EXPECT_EQ(e.getErrCode(), EADDRINUSE);
        EXPECT_EQ(std::string(e.what()),
                  "[RZ_Socket::bind] bind error :" + kiv::RZ_Exception::systemErrorText(EADDRINUSE));
    }
}

// Covers the server path in order: bind, listen, accept with nobody waiting, accept with a client,
// one transfer, and a send after the peer has left.
TEST(RZSocketServer, ListenAcceptAndTransfer) {
    RZ_Socket server;
    server.open();
    server.bind("127.0.0.1", 0);
    server.listen(8);
    // Without this the first accept would block forever, because no client has connected yet.
    server.setblock(false);

    RZ_Socket accepted;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    EXPECT_LT(server.accept(accepted, reinterpret_cast<sockaddr*>(&peer), peerLength), 0);
    // The answer depends on errno, so it has to be asked straight after the failed call.
    EXPECT_TRUE(RZ_Socket::isWouldBlock());

    RZ_Socket client;
    client.open();
    // The kernel completes the handshake into the backlog, so this returns before accept is
    // called.
    ASSERT_EQ(client.connect("127.0.0.1", boundPort(server)), 0);
    server.setblock(true);
    // The length is both input and output for accept, so it is set back to the full size before
    // each use.
    peerLength = sizeof peer;
    int fd = server.accept(accepted, reinterpret_cast<sockaddr*>(&peer), peerLength);
    ASSERT_GE(fd, 0);
    // The new descriptor is both returned and stored in the wrapper passed in, which also takes on
    // the address family.
    EXPECT_EQ(accepted.getfd(), fd);
    EXPECT_EQ(accepted.getDomain(), AF_INET);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

    ASSERT_EQ(client.send("ping", 4), 4);
    // The zeroed buffer ends the four received bytes with a null, which the string comparison
    // needs.
    char got[8] = {0};
    ASSERT_EQ(accepted.recv(got, sizeof got), 4);
    EXPECT_STREQ(got, "ping");
    // A send to a peer that has gone fails with EPIPE instead of killing the process.
    client.close();
    accepted.setNoCloseWait();
    ssize_t result = 0;
    // The first sends may succeed, since the kernel accepts a byte before it learns that the peer
    // is gone. The loop goes on until the error shows up, for at most 100 tries.
    for (int i = 0; i < 100 && result >= 0; ++i) result = accepted.send("x", 1);
    EXPECT_LT(result, 0);
}

// Adopting a descriptor closes the previous one only if the wrapper owned it, while open closes
// the previous one whether owned or not.
TEST(RZSocketServer, AdoptClosesOnlyAnOwnedDescriptorAndOpenAlways) {
    RZ_Socket owned;
    owned.open();
    int first = owned.getfd();
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Passing false leaves the descriptor with the caller, which is why the test closes it by hand
    // later.
    owned.adopt(other, false, AF_INET6);
    EXPECT_FALSE(nettest::isOpen(first));
    EXPECT_EQ(owned.getfd(), other);
    EXPECT_FALSE(owned.isOwner());
    EXPECT_EQ(owned.getDomain(), AF_INET6);

    int third = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    owned.adopt(third, true, AF_INET);
    EXPECT_TRUE(nettest::isOpen(other));  // not owned: left open
    ::close(other);

    RZ_Socket notOwner;
    int fourth = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    notOwner.adopt(fourth, false, AF_INET);
    notOwner.open();  // closes whatever it held
    EXPECT_NE(notOwner.getfd(), -1);
    // The system may hand the freed number straight to the new socket. An open descriptor under
    // the old number is therefore a leak only when it is not the one now held.
    EXPECT_FALSE(nettest::isOpen(fourth) && fourth != notOwner.getfd());
}

TEST(RZSocketServer, Datagrams) {
    RZ_Socket receiver;
    receiver.open(SOCK_DGRAM, AF_INET);
    receiver.bind("127.0.0.1", 0);
    RZ_Socket sender;
    sender.open(SOCK_DGRAM, AF_INET);
    // Binding the sender gives it a known address and port, which the receiver's view of the
    // source is compared with.
    sender.bind("127.0.0.1", 0);
    ASSERT_EQ(sender.sendto("abc", 3, "127.0.0.1", boundPort(receiver)), 3);
    char got[8] = {0};
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_EQ(receiver.recvfrom(got, sizeof got, from, fromPort), 3);
    EXPECT_STREQ(got, "abc");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, boundPort(sender));

    // An empty IPv4 host is the broadcast address; without SO_BROADCAST the system refuses it
    // before anything leaves the host.
    errno = 0;
    EXPECT_LT(sender.sendto("x", 1, "", boundPort(receiver)), 0);
    EXPECT_EQ(errno, EACCES);
}

TEST(RZSocketServer, OptionsAndTheirFailureTexts) {
    RZ_Socket s;
    s.open();
    s.setKeepAlive();
    EXPECT_EQ(intOption(s.getfd(), SOL_SOCKET, SO_KEEPALIVE), 1);
    s.setTcpNoDelay();
    EXPECT_EQ(intOption(s.getfd(), IPPROTO_TCP, TCP_NODELAY), 1);
    // Switches lingering on first, so that the zero found below shows the next call really undoes
    // it.
    s.setNoCloseWait();
    s.setCloseWaitDefault();
    linger value{};
    socklen_t len = sizeof value;
    ::getsockopt(s.getfd(), SOL_SOCKET, SO_LINGER, &value, &len);
    EXPECT_EQ(value.l_onoff, 0);
    s.setRecvBufferSize(65536);
    // Linux stores twice the requested size to cover its own bookkeeping, so an exact match would
    // fail.
    EXPECT_GE(intOption(s.getfd(), SOL_SOCKET, SO_RCVBUF), 65536);

    struct Row {
        std::function<void(RZ_Socket&)> call;
        const char* message;
    };
    // Each entry runs one operation on a socket that was never opened. All must fail with EBADF,
    // and the text must name the operation that failed.
    const Row rows[] = {
        {[](RZ_Socket& c) { c.setKeepAlive(); }, "[RZ_Socket::setKeepAlive] error"},
        {[](RZ_Socket& c) { c.setTcpNoDelay(); }, "[RZ_Socket::setTcpNoDelay] error"},
        {[](RZ_Socket& c) { c.setCloseWaitDefault(); }, "[RZ_Socket::setCloseWaitDefault] error"},
        {[](RZ_Socket& c) { c.setRecvBufferSize(1024); }, "[RZ_Socket::setRecvBufferSize] error"},
        {[](RZ_Socket& c) { c.listen(1); }, "[RZ_Socket::listen] listen error"},
        {[](RZ_Socket& c) { c.bind("127.0.0.1", 0); }, "[RZ_Socket::bind] bind error"},
    };
    // One object can serve every row, because a failed call leaves it without a descriptor.
    RZ_Socket closed;
    for (const Row& row : rows) {
        try {
            row.call(closed);
            ADD_FAILURE() << "no exception for " << row.message;
        } catch (const RZ_Socket_Exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(row.message) + " :" + kiv::RZ_Exception::systemErrorText(EBADF));
            EXPECT_EQ(e.getErrCode(), EBADF);
        }
    }
}

TEST(RZSocketServer, MakeSockAddr) {
    sockaddr_in v4{};
    RZ_Socket::makeSockAddr("*", 80, v4);
    EXPECT_EQ(v4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(v4.sin_port), 80);
    EXPECT_EQ(v4.sin_addr.s_addr, htonl(INADDR_ANY));
    RZ_Socket::makeSockAddr("127.0.0.2", 81, v4);
    EXPECT_EQ(ntohl(v4.sin_addr.s_addr), 0x7F000002u);

    sockaddr_in6 v6{};
    RZ_Socket::makeSockAddr("", 82, v6);
    EXPECT_EQ(v6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(v6.sin6_port), 82);
    EXPECT_EQ(std::memcmp(&v6.sin6_addr, &in6addr_any, sizeof v6.sin6_addr), 0);
    RZ_Socket::makeSockAddr("::1", 83, v6);
    EXPECT_EQ(std::memcmp(&v6.sin6_addr, &in6addr_loopback, sizeof v6.sin6_addr), 0);
}

// On a host that has only loopback the list may be empty, and the test then passes without
// checking an address.
TEST(RZSocketServer, LocalAddressesLeaveOutLoopback) {
    for (const std::string& address : RZ_Socket::listLocalAddresses(AF_INET)) {
        in_addr parsed{};
        ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
        EXPECT_NE(ntohl(parsed.s_addr) >> 24, 127u) << address;
    }
}

// The instance is shared by the whole process. The first check relies on no earlier test having
// changed the interval, and the 3000 set here stays in force for later ones.
TEST(RZSocketAsyncCoreSingleton, CreatedAndConfiguredButNeverStarted) {
    kiv::RZ_SocketAsyncCore& core = *kiv::RZ_SocketAsyncCore::getInstance();
    EXPECT_EQ(core.getIntervalMs(), 1000);
    core.setIntervalMs(3000);
    EXPECT_EQ(core.getIntervalMs(), 3000);
    // Fetching the instance and setting its interval must not start it.
    EXPECT_FALSE(core.isStarted());
    EXPECT_FALSE(kiv::RZ_SocketAsyncCore::isDestroyed());
    EXPECT_EQ(core.connections().timeouts->getTimeout(), 5000);
    EXPECT_EQ(core.connections().timeouts->size(), 0u);
}
