// The HTTP-carried envelope against the HTTP test servant over tcp and ssl: what reaches the
// wire, refused context entries that send nothing, a 502 then a 200 on one connection, and a
// body that ends with the connection, and a servant taking both forms on one port. Each test
// runs in a process of its own.

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"
#include "framework/rpc/rz_openssl.h"
#include "framework/rpc/tls_test_certs.h"
#include "tests/framework/rpc_client/client_test_util.h"
#include "support/rpc/rpc_test_client.h"
#include "support/rpc/rpc_test_servant.h"

using namespace kiv;
using namespace rpctest;

namespace {

using Options = test::RpcTestServant::Options;

// The options come by value, so switching on http leaves the caller's object alone while its
// script, transport and ssl context pass through. The servant is returned already started, because
// callers read its endpoint right away.
std::unique_ptr<test::RpcTestServant> httpServant(Options options = {}) {
    options.http = true;
    auto servant = std::make_unique<test::RpcTestServant>(options);
    servant->start();
    return servant;
}

// Selects protocol type 2, the HTTP-carried envelope, over a single connection. It is set directly
// after the lookup because the first protocol given to a proxy stays. The gateway test depends on
// the count of one: its two calls have to share a connection.
ServantProxy* zogProxy(const std::string& name, const test::RpcTestServant& servant) {
    ServantProxy* p = Communicator::getInstance()->stringToProxy(name + "@" + servant.endpoint());
    p->setProtocol(2, 1);
    return p;
}

std::string text(const std::shared_ptr<BasePacket>& r) { return {r->buffer.begin(), r->buffer.end()}; }

// The HTTP body is a whole binary frame, and decodeRequest takes the packet without the four
// length bytes in front, hence the offset. The body must hold at least those four bytes.
BasePacket innerPacket(const test::HttpTestRequest& http) {
    BasePacket packet;
    test::decodeRequest(std::vector<char>(http.body.begin() + 4, http.body.end()), packet);
    return packet;
}

// The frame of an answer to the envelope request, as the body of a raw HTTP reply.
std::string answerFrame(const test::HttpTestRequest& http, const std::string& body) {
    BasePacket response;
    response.version = 1;
    // The id comes from the frame inside the HTTP body, so the scripted answer belongs to the call
    // that is waiting.
    response.requestId = innerPacket(http).requestId;
    response.buffer.assign(body.begin(), body.end());
    auto frame = test::encodeFrame(response);
    return {frame.begin(), frame.end()};
}

void expectEnvelopeCall(ServantProxy* p, test::RpcTestServant& servant) {
    // The two entries take different ways: ":path" becomes the request target with a slash put in
    // front, and X-Desk becomes an HTTP header. The checks below also find ":path" unchanged in
    // the context of the inner packet.
    auto r = p->invokeSync(0, "echo", bytes("carried"), {{":path", "zog/entry"}, {"X-Desk", "d7"}});
    EXPECT_EQ(text(r), "carried");
    auto seen = servant.httpRequests();
    // Exactly one HTTP request is expected, so the servant must not have seen another one before.
    // Binary calls do not count here, which lets the test for both forms call this after a framed
    // one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/zog/entry");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1");
    EXPECT_EQ(seen[0].header("X-Desk"), "d7");
    BasePacket inner = innerPacket(seen[0]);
    EXPECT_EQ(inner.funcName, "echo");
    EXPECT_EQ(inner.context.at(":path"), "zog/entry");
}

TEST(EnvelopeClientThread, CallOverTcpCarriesPathHeadersAndFrame) {
    auto servant = httpServant();
    ServantProxy* p = zogProxy("App.Zog.Tcp", *servant);
    expectEnvelopeCall(p, *servant);
    servant->stop();
}

TEST(EnvelopeClientThread, CallOverTlsCarriesPathHeadersAndFrame) {
    tlstest::Certificates certs;
    ASSERT_TRUE(certs.ok());
    // The CA has to be in place before the proxy is made, because the communicator loads it when
    // it initializes. It lets the client check the servant's certificate.
    Communicator::getInstance()->setProperty("ca", certs.cert("ca"));
    Options options;
    options.transport = "ssl";
    options.sslContext = RZ_OpenSSL::createContext("", certs.cert("server"), certs.key("server"), false, "");
    auto servant = httpServant(options);
    ServantProxy* p = zogProxy("App.Zog.Tls", *servant);
    expectEnvelopeCall(p, *servant);
    servant->stop();
}

TEST(EnvelopeClientThread, RefusedContextEntriesFailAtOnceAndSendNothing) {
    auto servant = httpServant();
    ServantProxy* p = zogProxy("App.Zog.Refused", *servant);
    // In order: a line break in a value, a space in a name, a space in the path, a path carrying a
    // whole second request, and a NUL in a value. The explicit length 3 is needed for the last
    // one, as a plain literal would end at the NUL and leave a harmless "v".
    const std::map<std::string, std::string> contexts[] = {
        {{"X-A", "v\r\nX-Injected: 1"}}, {{"X A", "v"}}, {{":path", "a b"}},
        {{":path", "a\r\n\r\nGET / HTTP/1.1"}}, {{"X-A", std::string("v\0w", 3)}},
    };
    for (const auto& context : contexts) {
        Latch done(1);
        int status = -1;
        std::string desc;
        // The refusal arrives through the callback as REQ_EXC with a description; invokeAsync
        // itself does not throw for it.
        p->invokeAsync(0, "echo", bytes("x"), callback([&](ReqMessagePtr m) {
                           status = m->status;
                           desc = m->response->resultDesc;
                           done.countDown();
                       }),
                       context);
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(status, ReqMessage::REQ_EXC);
        EXPECT_NE(desc.find("context entry"), std::string::npos) << desc;
    }
    // Looked at once all five refusals are in, and before the good call below, which would add a
    // request of its own.
    EXPECT_TRUE(servant->httpRequests().empty());
    EXPECT_EQ(text(p->invokeSync(0, "echo", bytes("after"))), "after");  // the proxy still works
    servant->stop();
}

TEST(EnvelopeClientThread, ServantRefusesCrLfAndNulInsideHeadersWith400) {
    auto servant = httpServant();
    using namespace std::string_literals;
    // In order: a bare CR in a value, a bare LF that would start a second header, a NUL in a
    // value, a NUL in a name and an LF in a name. The s suffix keeps the text behind each NUL,
    // which a plain literal would lose.
    const std::string cases[] = {"X-A: v\rw\r\n"s, "X-A: v\nX-B: w\r\n"s, "X-A: v\0w\r\n"s,
                                 "X\0A: v\r\n"s, "X\nA: v\r\n"s};
    for (const auto& header : cases) {
        // A new connection for each case, since the servant closes it after the 400, as checked at
        // the end of the loop.
        test::RpcTestClient client(servant->port());
        client.sendBytes("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "Content-Length: 0\r\n\r\n");
        char answer[64] = {0};
        // One byte less than the buffer, so the zero at the end stays and answer can be read as a
        // C string.
        long got = client.readSome(answer, sizeof answer - 1);
        ASSERT_GT(got, 0) << header;
        // Finding the text at position 0 makes this a test of how the answer starts; the rest of
        // the status line is left open.
        EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 400 ", 0), 0u) << header;
        EXPECT_TRUE(client.waitClosed()) << header;
    }
    EXPECT_TRUE(servant->httpRequests().empty());
}

TEST(EnvelopeClientThread, BadGatewayThenAnswerOnOneConnection) {
    std::atomic<int> seen{0};
    Options options;
    options.httpScript = [&](const test::HttpTestRequest&) {
        Options::HttpReply reply;
        // fetch_add returns the old value: 0 for the first request, which gets the 502, and 1 for
        // the second. That one goes back with handled unset, so the servant answers with its own
        // echo.
        if (seen.fetch_add(1) == 0) {
            reply.handled = true;
            reply.bytes = test::httpTestResponse(502, "Bad Gateway", "upstream down",
                                                 {{"Connection", "keep-alive"}});
        }
        return reply;
    };
    auto servant = httpServant(options);
    ServantProxy* p = zogProxy("App.Zog.Gateway", *servant);
    try {
        p->invokeSync(0, "echo", bytes("first"));
        ADD_FAILURE() << "a 502 must fail the call";
    } catch (const KivServerUnknownException& e) {
        EXPECT_NE(std::string(e.what()).find("upstream down"), std::string::npos) << e.what();
    }
    EXPECT_EQ(text(p->invokeSync(0, "echo", bytes("second"))), "second");
    // No close notice and one open connection show that the second call went over the connection
    // that had carried the 502, and not over a fresh one.
    EXPECT_EQ(servant->closeNotices(), 0u);
    EXPECT_EQ(servant->adapter().currentConnections(), 1);
    servant->stop();
}

TEST(EnvelopeClientThread, BodyEndingWithTheConnectionCompletesTheCall) {
    Options options;
    options.httpScript = [](const test::HttpTestRequest& http) {
        Options::HttpReply reply;
        reply.handled = true;
        // With neither a Content-Length nor a chunked coding, an HTTP/1.1 response body runs until
        // the connection closes. closeAfter below is therefore part of the answer; without it the
        // client could not tell where the body ends.
        const std::string bytes = "HTTP/1.1 200 OK\r\n\r\n" + answerFrame(http, "to the end");
        reply.bytes.assign(bytes.begin(), bytes.end());
        reply.closeAfter = true;
        return reply;
    };
    auto servant = httpServant(options);
    ServantProxy* p = zogProxy("App.Zog.CloseDelimited", *servant);
    // Far below the time-out: the answer completes when the servant closes.
    EXPECT_EQ(text(p->timeout(60000)->invokeSync(0, "echo", bytes("x"))), "to the end");
    EXPECT_EQ(text(p->invokeSync(0, "echo", bytes("y"))), "to the end");  // a new connection
    servant->stop();
}

TEST(EnvelopeClientThread, HttpFormsRunTenConnectionsWhenNoneIsAsked) {
    auto servant = httpServant();
    // Each type needs an object name of its own: proxies are kept by name and hold on to their
    // first protocol, so a shared name would leave type 2 untested.
    for (int type : {1, 2}) {
        ServantProxy* p = Communicator::getInstance()->stringToProxy(
            "App.Zog.Count" + std::to_string(type) + "@" + servant->endpoint());
        p->setProtocol(type, 0);
        EXPECT_EQ(p->getConnectionCount(), 10) << type;
    }
    ServantProxy* binary = Communicator::getInstance()->stringToProxy("App.Zog.Binary@" + servant->endpoint());
    // Type 0 is the binary form. Asked for 0 connections it keeps 0, while the HTTP forms above
    // turn 0 into 10.
    binary->setProtocol(0, 0);
    EXPECT_EQ(binary->getConnectionCount(), 0);
    servant->stop();
}

// What the platform stand-ins rely on: each request is answered in the form it came in, on
// the same port and even on the same kind of connection after the other form.
TEST(EnvelopeClientThread, BothFormsServantAnswersEachRequestInItsForm) {
    Options options;
    options.bothForms = true;
    // Built directly and not through httpServant, which would also set http.
    test::RpcTestServant servant(options);
    servant.start();
    ServantProxy* binary = Communicator::getInstance()->stringToProxy("App.Both.Binary@" + servant.endpoint());
    ServantProxy* carried = zogProxy("App.Both.Carried", servant);
    EXPECT_EQ(text(binary->invokeSync(0, "echo", bytes("framed"))), "framed");
    expectEnvelopeCall(carried, servant);
    EXPECT_EQ(text(binary->invokeSync(0, "echo", bytes("framed again"))), "framed again");
    // Three calls so far: framed, carried and framed again. received() counts them whatever form
    // they came in.
    EXPECT_EQ(servant.received().size(), 3u);

    // Bytes holding no packet get the failure answer of their form; the connection stays.
    test::RpcTestClient raw(servant.port());
    // The length field counts its own four bytes: 4 + 3 = 7. The frame is thus complete, and only
    // its content fails to decode.
    raw.sendBytes(std::vector<char>{0, 0, 0, 7, '\x7f', '\x7f', '\x7f'});
    BasePacket failure;
    ASSERT_TRUE(raw.readPacket(failure));
    EXPECT_EQ(failure.ret, KIVSERVERDECODEERR);
    // The HTTP request is well formed, but its two-byte body is shorter than the length field of a
    // frame.
    raw.sendBytes(std::string("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"));
    const std::string status = "HTTP/1.1 400";
    std::string head;
    char chunk[64];
    // A read may return fewer bytes than asked for, so the loop asks for what is left of the 12.
    // If 5 arrive first, the next read asks for 7; head can therefore not run past the status
    // text.
    while (head.size() < status.size()) {
        const long n = raw.readSome(chunk, status.size() - head.size());
        ASSERT_GT(n, 0);
        head.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(head, status);
    EXPECT_EQ(servant.decodeFailures(), 2u);
    servant.stop();
}

}  // namespace
