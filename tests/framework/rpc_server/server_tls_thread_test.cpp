// TLS adapters: the client session of the RPC building blocks over a real socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/codec/zel_stream.h"
#include "framework/rpc/rz_openssl.h"
#include "framework/rpc/tls_test_certs.h"
#include "support/rpc/rpc_test_client.h"
#include "support/rpc/rpc_test_servant.h"
#include "tests/framework/rpc_server/server_test_util.h"

namespace kiv::test {
namespace {

// A TLS client over RpcTestClient's socket, driven by hand.
class TlsClient {
  public:
    // Leaves the handshake started but unfinished. With no peer bytes to work on yet, the first
    // session handshake() call can only fill out with the client's opening message, and that must
    // be flushed or the server has nothing to answer. init(false) picks the client side; the drain
    // test below passes true together with the server context.
    TlsClient(uint16_t port, const RZ_OpenSSL::CTXPtr& context) : socket_(port) {
        session_ = RZ_OpenSSL::createSession(context);
        session_->init(false);
        session_->setPeerName("127.0.0.1");
        RZ_NetWorkBuffer out;
        session_->handshake(out);
        flush(out);
    }
    // Pumps socket bytes into the session until it reports the handshake done. Gives false as soon
    // as feed() cannot go on, so a refused handshake ends the loop instead of spinning.
    bool handshake() {
        while (!session_->isHandshaked()) {
            if (!feed()) return false;
        }
        return true;
    }
    // ASSERT_EQ needs a void function and leaves just this one: on a failed write nothing is
    // flushed, while the calling test runs on to its next check.
    void send(const std::vector<char>& plain) {
        RZ_NetWorkBuffer out;
        ASSERT_EQ(session_->write(plain.data(), plain.size(), out), 0);
        flush(out);
    }
    // Parses before it feeds, because one socket read may bring the end of one packet and the
    // start or whole of the next. Feeding first could wait on the socket for an answer that
    // already lies in the plain buffer.
    bool readPacket(BasePacket& packet) {
        RZ_NetWorkBuffer& plain = session_->plainBuffer();
        std::vector<char> body;
        while (plain.parseLengthPrefixed(body, 5, ProxyProtocol::kMaxFrameLength) !=
               RZ_NetWorkBuffer::PACKET_COMPLETE) {
            if (!feed()) return false;
        }
        decodeRequest(body, packet);
        return true;
    }
    RpcTestClient& socket() { return socket_; }

  private:
    // Moves one chunk from the socket into the session. Reading can itself produce bytes for the
    // peer, such as the next handshake message, so out is flushed here; otherwise both sides could
    // end up waiting for each other.
    bool feed() {
        char chunk[16384];
        long got = socket_.readSome(chunk, sizeof chunk);
        if (got <= 0) return false;
        RZ_NetWorkBuffer out;
        if (session_->read(chunk, static_cast<size_t>(got), out) != 0) return false;
        flush(out);
        return true;
    }
    // Callers pass a fresh buffer each time, so bytes of an earlier step cannot be sent twice. An
    // empty buffer is normal when the session has nothing to say.
    void flush(RZ_NetWorkBuffer& out) {
        if (!out.empty()) socket_.sendBytes(out.allAsBytes());
    }

    RpcTestClient socket_;
    std::shared_ptr<RZ_OpenSSL> session_;
};

// Certificates are made once per suite, the contexts anew for each test. ServerTlsThread is an
// alias, yet gtest counts it and TlsFixture as two suites, so a full run creates and deletes certs
// twice, one suite after the other.
struct TlsFixture : ::testing::Test {
    static void SetUpTestSuite() { certs = new tlstest::Certificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests use both contexts
        // without checking them again.
        ASSERT_TRUE(certs->ok());
        serverContext = RZ_OpenSSL::createContext("", certs->cert("server"), certs->key("server"),
                                                  false, "");
        clientContext = RZ_OpenSSL::createClientContext(certs->cert("ca"), "", "", "");
        ASSERT_TRUE(serverContext && clientContext);
    }
    static inline tlstest::Certificates* certs = nullptr;
    RZ_OpenSSL::CTXPtr serverContext, clientContext;
};

using ServerTlsThread = TlsFixture;

TEST_F(ServerTlsThread, ServantAnswersOverTls) {
    for (bool onNetThread : {false, true}) {
        SCOPED_TRACE(onNetThread ? "handlers on the network thread" : "handler threads");
        RpcTestServant::Options options;
        options.transport = "ssl";
        options.sslContext = serverContext;
        options.handleOnNetThread = onNetThread;
        RpcTestServant servant(options);
        servant.start();
        TlsClient client(servant.port(), clientContext);
        ASSERT_TRUE(client.handshake());
        BasePacket request;
        request.version = 1;
        request.requestId = 41;
        request.funcName = "echo";
        request.buffer = {'s', 'e', 'c', 'r', 'e', 't'};
        client.send(encodeFrame(request));
        // The same request object is reused with version still 1. Both requests go out before any
        // answer is read, so the checks below also fix the order of the answers: 41, then 42.
        request.requestId = 42;
        request.funcName = "big";
        request.buffer = {'7', '0', '0', '0', '0'};
        client.send(encodeFrame(request));
        BasePacket answer;
        ASSERT_TRUE(client.readPacket(answer));
        EXPECT_EQ(answer.requestId, 41);
        EXPECT_EQ(std::string(answer.buffer.begin(), answer.buffer.end()), "secret");
        ASSERT_TRUE(client.readPacket(answer));
        EXPECT_EQ(answer.requestId, 42);
        // The size is the decimal number sent as the request's buffer. 70000 bytes exceed both the
        // 16384-byte chunk and the largest TLS record, so at least five records are needed and
        // readPacket() has to feed repeatedly.
        EXPECT_EQ(answer.buffer.size(), 70000u);
        EXPECT_EQ(servant.received().size(), 2u);
    }
}

TEST_F(ServerTlsThread, FailedHandshakeFreesItsSlotAtOnce) {
    LiveServer live([&](Server::BindAdapter& adapter) {
        adapter.setEndpoint("ssl -h 127.0.0.1 -p 0 -t 60000");
        adapter.setSslContext(serverContext);
        adapter.setMaxConnections(1);
    });
    {
        RpcTestClient garbage(live.port);
        // Plain HTTP text is no TLS record, so the server's session fails on its first read.
        garbage.sendBytes(std::string("GET / HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(garbage.waitClosed());
    }
    // The client may see its socket close before the close notice has been observed, so the test
    // waits for the notice before it looks at the counter and the log.
    ASSERT_TRUE(live.observed.waitUntil([&] { return live.observed.closes.size() == 1; }));
    EXPECT_EQ(live.adapter->currentConnections(), 0);
    EXPECT_TRUE(live.log.holds("[KIV][SSL_read failed: "));
    // The one slot is free again: a proper client gets through.
    TlsClient client(live.port, clientContext);
    EXPECT_TRUE(client.handshake());
}

TEST_F(ServerTlsThread, TlsAdapterWithoutContextClosesAtOnceWithOneNotice) {
    // The accept loop closes such a connection; with handlers on the network threads its
    // notice still reaches the handler on the connection's network thread.
    for (bool onNetThread : {false, true}) {
        SCOPED_TRACE(onNetThread ? "handlers on the network thread" : "handler threads");
        LiveServer live([&](Server::BindAdapter& adapter) {
            adapter.setEndpoint("ssl -h 127.0.0.1 -p 0 -t 60000");
            adapter.setHandleOnNetThread(onNetThread);
        });
        RpcTestClient client(live.port);
        EXPECT_TRUE(client.waitClosed());
        ASSERT_TRUE(live.observed.waitUntil([&] { return live.observed.closes.size() == 1; }));
        EXPECT_GE(live.observed.closeAt(0)->fd, 0);
        EXPECT_EQ(live.observed.closeAt(0)->closeType, Server::CLOSE_BY_SERVER);
        EXPECT_EQ(live.adapter->currentConnections(), 0);
        EXPECT_TRUE(live.log.holds("[KIV][KIV][SSL_accept not find server cert"));
        // Stopping before the last count gives a second notice time to show up; a count taken
        // earlier could miss it.
        live.stop();
        EXPECT_EQ(live.observed.closeCount(), 1u);
    }
}

// Drives a network thread's drain by hand: an answer for a TLS connection that is still
// shaking hands waits on it, while the answer for another connection goes out.
TEST_F(TlsFixture, AnswerForAHandshakingConnectionWaitsWithoutStallingOthers) {
    RZ_AutoPtr<Server> server = new Server(1);
    Server::BindAdapterPtr tls = new Server::BindAdapter(server.get());
    tls->setEndpoint("ssl -h 127.0.0.1 -p 0");
    Server::BindAdapterPtr plain = new Server::BindAdapter(server.get());
    plain->setEndpoint("tcp -h 127.0.0.1 -p 0");
    Server::NetThread* thread = server->getNetThread(0);
    thread->getTable().init(8, 1, server->nowSec());

    int tlsPair[2], plainPair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, tlsPair), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, plainPair), 0);
    // Each connection works on end 0 of its pair, and the test keeps end 1 to see what was sent.
    auto* tlsConnection = new Server::Connection(tls.get(), 3, 3, tlsPair[0], "127.0.0.1", 1);
    auto session = RZ_OpenSSL::createSession(serverContext);
    // No client bytes are ever fed to this session, so it stays in the handshake for the whole
    // test.
    session->init(true);
    tlsConnection->setSession(session);
    auto* plainConnection = new Server::Connection(plain.get(), 3, 3, plainPair[0], "127.0.0.1", 2);
    std::vector<Server::RecvContextPtr> contexts;
    // The TLS connection comes first, so its reply is queued ahead of the plain one and a drain
    // that stopped at it would be noticed. contexts[0] is therefore the TLS side.
    for (auto* connection : {tlsConnection, plainConnection}) {
        connection->setId(thread->getTable().allocateUid());
        thread->getTable().add(connection, server->nowSec() + 3);
        auto context = std::make_shared<Server::RecvContext>();
        context->uid = connection->getId();
        context->fd = connection->getfd();
        contexts.push_back(context);
    }
    for (const auto& context : contexts) {
        auto reply = context->makeReply();
        reply->buffer->bytes = {'o', 'k'};
        thread->queueSend(reply);
    }
    thread->drainSendQueue();
    char bytes[8];
    EXPECT_EQ(::read(plainPair[1], bytes, sizeof bytes), 2);
    // The pair is non-blocking, so an open socket without data gives -1 at once. A closed one
    // would give 0, so this also shows that the connection was kept.
    EXPECT_EQ(::read(tlsPair[1], bytes, sizeof bytes), -1);  // nothing, not even plain text
    EXPECT_EQ(thread->getTable().get(contexts[0]->uid), tlsConnection);
    ::close(tlsPair[1]);
    ::close(plainPair[1]);
}

}  // namespace
}  // namespace kiv::test
