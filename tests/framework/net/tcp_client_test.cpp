/*
 * Runs a TCP client against a plain listener on the loopback address and checks the result code of
 * each transfer. The client is given an address and a timeout first, and the connection is made by
 * the first send or receive that needs it. After a close, a timeout or a reset the old connection
 * is dropped, so a further send shows up as a new one for the listener to accept. Single-threaded
 * tests play both sides in turn, while the two large transfers put the peer on its own thread.
 */
#include "framework/net/rz_tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

// Our own listener on 127.0.0.1 and a port the system picks. The kernel completes handshakes
// into the backlog, so a single-threaded test can connect first and accept afterwards.
class Listener {
  public:
    // Port 0 lets the system choose, and getsockname then overwrites the address with the port it
    // gave. A failure is recorded but cannot stop a constructor, so the test body still runs.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback listener";
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { closeListener(); }

    int port() const { return port_; }
    int accept() { return ::accept(fd_, nullptr, nullptr); }
    // May be called early to free the port. Setting -1 keeps the destructor from closing the same
    // number a second time.
    void closeListener() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// TCP may deliver the bytes in pieces, so it loops until the count is reached. On close or error
// it returns the shorter text, which then fails the caller's comparison instead of hanging.
std::string readExactly(int fd, size_t count) {
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Returns void because a fatal assertion needs that. A failure ends only this helper, and the
// calling test goes on.
void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Closing with linger 0 sends a reset instead of an orderly close.
void resetConnection(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

class TcpClientTest : public ::testing::Test {
  protected:
    void SetUp() override { client.init("127.0.0.1", server.port(), 2000); }

    int sendText(const std::string& text) { return client.send(text.data(), text.size()); }
    // The length goes in as the capacity and comes back as the number of bytes received. On
    // failure the text is emptied so that no old reply is left in it.
    int recvText(std::string& text, size_t capacity = 64) {
        std::vector<char> buffer(capacity);
        size_t length = capacity;
        int result = client.recv(buffer.data(), length);
        text = result == 0 ? std::string(buffer.data(), length) : std::string();
        return result;
    }

    Listener server;
    RZ_TCPClient client;
};

TEST_F(TcpClientTest, RequestAndReplyReuseTheConnection) {
    ASSERT_EQ(sendText("ping"), RZ_ClientSocket::RESULT_OK);
    int peer = server.accept();
    EXPECT_EQ(readExactly(peer, 4), "ping");
    writeAll(peer, "pong");
    std::string reply;
    EXPECT_EQ(recvText(reply), RZ_ClientSocket::RESULT_OK);
    EXPECT_EQ(reply, "pong");

    writeAll(peer, "abcdef");
    // Six bytes are waiting and the capacity is 4, so "ef" stays queued for the next receive.
    EXPECT_EQ(recvText(reply, 4), RZ_ClientSocket::RESULT_OK) << "at most the capacity";
    EXPECT_EQ(reply, "abcd");

    std::vector<char> buffer(16);
    size_t length = buffer.size();
    // The peer has not answered "again". The call succeeds because the two bytes left from before
    // are already there.
    EXPECT_EQ(client.sendRecv("again", 5, buffer.data(), length), RZ_ClientSocket::RESULT_OK);
    EXPECT_EQ(std::string(buffer.data(), length), "ef") << "same connection, rest of the bytes";
    EXPECT_EQ(readExactly(peer, 5), "again");
    ::close(peer);
}

TEST_F(TcpClientTest, PeerCloseThenNextSendReconnects) {
    ASSERT_EQ(sendText("one"), RZ_ClientSocket::RESULT_OK);
    ::close(server.accept());
    std::string reply;
    // This receive is how the client learns of the close; it then gives up the connection, so the
    // next send opens a new one.
    EXPECT_EQ(recvText(reply), RZ_ClientSocket::RESULT_PEER_CLOSED);

    ASSERT_EQ(sendText("two"), RZ_ClientSocket::RESULT_OK);
    int peer = server.accept();
    EXPECT_EQ(readExactly(peer, 3), "two");
    ::close(peer);
}

TEST_F(TcpClientTest, SendingAfterPeerCloseFailsWithoutSigpipe) {
    ASSERT_EQ(sendText("a"), RZ_ClientSocket::RESULT_OK);
    int peer = server.accept();
    EXPECT_EQ(readExactly(peer, 1), "a");
    ::close(peer);
    // The first send after the close draws a reset; a later one meets EPIPE, which would kill
    // the process through SIGPIPE if the client let the signal through.
    int result = RZ_ClientSocket::RESULT_OK;
    // The bound only keeps the loop finite; it ends at the first send that reports an error.
    for (int i = 0; i < 1000 && result == RZ_ClientSocket::RESULT_OK; ++i) result = sendText("b");
    EXPECT_EQ(result, RZ_ClientSocket::RESULT_SEND_FAILED);
}

TEST_F(TcpClientTest, SilencePastTheTimeoutClosesTheConnection) {
    // Replaces the fixture's longer timeout so that the test does not wait long.
    client.init("127.0.0.1", server.port(), 200);
    ASSERT_EQ(sendText("hello?"), RZ_ClientSocket::RESULT_OK);
    // Accepted but never answered, so the receive can only end through the timeout.
    int silent = server.accept();
    std::string reply;
    EXPECT_EQ(recvText(reply), RZ_ClientSocket::RESULT_TIMEOUT);
    ::close(silent);

    ASSERT_EQ(sendText("retry"), RZ_ClientSocket::RESULT_OK);
    // A second accept that yields "retry" proves the client did not reuse the timed-out
    // connection, where a late reply could be taken for the answer to the new request.
    int peer = server.accept();
    EXPECT_EQ(readExactly(peer, 5), "retry");
    ::close(peer);
}

// The same refused connect is reported by the kind of call that met it: a receive says that the
// peer closed, a send says that sending failed.
TEST_F(TcpClientTest, ClosedPortFailsAtTheFirstTransfer) {
    server.closeListener();
    std::string reply;
    EXPECT_EQ(recvText(reply), RZ_ClientSocket::RESULT_PEER_CLOSED);
    EXPECT_EQ(sendText("anyone?"), RZ_ClientSocket::RESULT_SEND_FAILED);
}

TEST_F(TcpClientTest, UnusableAddressIsASocketError) {
    // An empty address fails before any connect is tried, so both directions give the same socket
    // error, unlike the refused port above.
    client.init("", server.port(), 200);
    EXPECT_EQ(sendText("x"), RZ_ClientSocket::RESULT_SOCKET_ERROR);
    std::string reply;
    EXPECT_EQ(recvText(reply), RZ_ClientSocket::RESULT_SOCKET_ERROR);
}

TEST(TcpClientConcurrencyTest, LargeSendLoopsOverShortWrites) {
    Listener server;
    const std::string payload(8 << 20, 'z');
    std::string received;
    // The reader must run at the same time: 8 MiB can exceed what the socket buffers hold, and the
    // send would then stall until its timeout.
    std::thread reader([&] {
        int peer = server.accept();
        received = readExactly(peer, payload.size());
        ::close(peer);
    });
    RZ_TCPClient client;
    client.init("127.0.0.1", server.port(), 5000);
    EXPECT_EQ(client.send(payload.data(), payload.size()), RZ_ClientSocket::RESULT_OK);
    // Joining first makes the reader's write to the string complete and visible before its size is
    // checked.
    reader.join();
    EXPECT_EQ(received.size(), payload.size());
}

TEST(TcpClientConcurrencyTest, ResetDuringSendIsReportedAndTheProcessSurvives) {
    Listener server;
    std::thread resetter([&] {
        int peer = server.accept();
        // Waiting for one byte makes sure that the reset falls after the client has connected and
        // begun to send.
        readExactly(peer, 1);  // the client is sending now
        resetConnection(peer);
    });
    RZ_TCPClient client;
    client.init("127.0.0.1", server.port(), 5000);
    // Far more than the socket buffers hold, so the reset lands while the send is under way.
    const std::string payload(64 << 20, 'r');
    EXPECT_EQ(client.send(payload.data(), payload.size()), RZ_ClientSocket::RESULT_SEND_FAILED);
    resetter.join();
    // Nobody accepts this connection. The listener is still open, so the backlog completes the
    // handshake and the kernel takes the single byte.
    EXPECT_EQ(client.send("x", 1), RZ_ClientSocket::RESULT_OK) << "the next call connects afresh";
}

}  // namespace
}  // namespace kiv
