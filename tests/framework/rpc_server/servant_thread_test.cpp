// The loopback RPC test servant: every operation, over a real connection.

#include <gtest/gtest.h>

#include "framework/codec/zel_exception.h"
#include "support/rpc/rpc_test_client.h"
#include "support/rpc/rpc_test_servant.h"

namespace kiv::test {
namespace {

// Drives the test servant with a raw packet client and checks the answers field by field, so that
// other tests can rely on its operations. Each test gets a freshly started servant from the
// fixture, connects to its port, sends a request by operation name and reads packets back. The
// body is the operation's argument, such as a byte count or a number of pushes. What the servant
// recorded is compared after the answers have arrived.
std::string text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// GoogleTest builds a new fixture for each test, so the received list and the counters start empty
// and exact counts can be expected.
struct RpcServantThread : ::testing::Test {
    void SetUp() override { servant.start(); }
    RpcTestServant servant;
};

TEST_F(RpcServantThread, AnswersByOperationName) {
    struct Case {
        std::string op, body;
        int32_t ret;
        std::string answer, desc;
    };
    // The body of ret is split at the bar: "-6|queue full" comes back as return code -6 with the
    // description "queue full".
    const Case cases[] = {
        {"kiv_ping", "", 0, "", ""},
        {"echo", "hello", 0, "hello", ""},
        {"sleep", "20", 0, "", ""},
        {"ret", "-6|queue full", -6, "", "queue full"},
        {"nosuch", "", KIVSERVERNOFUNCERR, "", "no operation nosuch"},
    };
    RpcTestClient client(servant.port());
    int32_t id = 100;
    for (const auto& c : cases) {
        // The id is raised before use, so the five requests carry 101 to 105, and an answer left
        // over from an earlier case would show up by its id.
        client.sendRequest(++id, c.op, c.body);
        BasePacket answer;
        ASSERT_TRUE(client.readPacket(answer)) << c.op;
        EXPECT_EQ(answer.version, 1) << c.op;
        EXPECT_EQ(answer.requestId, id) << c.op;
        EXPECT_EQ(answer.funcName, c.op);
        EXPECT_EQ(answer.ret, c.ret) << c.op;
        EXPECT_EQ(text(answer.buffer), c.answer) << c.op;
        EXPECT_EQ(answer.resultDesc, c.desc) << c.op;
    }
    auto received = servant.received();
    // This must hold before the entries are indexed below. The unknown operation counts too, since
    // a request is recorded whether or not its name is known.
    ASSERT_EQ(received.size(), std::size(cases));
    EXPECT_EQ(received[1].funcName, "echo");
    EXPECT_EQ(text(received[1].buffer), "hello");
    EXPECT_EQ(received[1].servantName, "test.servant");
}

TEST_F(RpcServantThread, PushSendsUnaskedPacketsBeforeTheAnswer) {
    RpcTestClient client(servant.port());
    client.sendRequest(7, "push", "3");
    for (int i = 0; i < 3; ++i) {
        BasePacket pushed;
        ASSERT_TRUE(client.readPacket(pushed));
        // Id 0 marks a packet that answers no request; the real answer follows with id 7.
        EXPECT_EQ(pushed.requestId, 0);
        EXPECT_EQ(text(pushed.buffer), "push " + std::to_string(i));
    }
    BasePacket answer;
    ASSERT_TRUE(client.readPacket(answer));
    EXPECT_EQ(answer.requestId, 7);
}

TEST_F(RpcServantThread, BigAnswerArrivesWhole) {
    RpcTestClient client(servant.port());
    client.sendRequest(1, "big", "3000000");
    BasePacket answer;
    ASSERT_TRUE(client.readPacket(answer));
    EXPECT_EQ(answer.buffer.size(), 3000000u);
}

// Far more than 101 full reads arrive in one burst: the connection is re-armed and the rest of
// the request is still read (an edge-triggered registration reports nothing new by itself).
TEST_F(RpcServantThread, BigRequestIsReadWholeAcrossReArming) {
    RpcTestClient client(servant.port());
    std::string body(3000000, 'r');
    // One odd byte in a uniform body makes lost or shifted pieces visible, which a check of the
    // length alone could miss.
    body[12345] = 'x';
    client.sendRequest(2, "echo", body);
    BasePacket answer;
    ASSERT_TRUE(client.readPacket(answer));
    EXPECT_EQ(text(answer.buffer), body);
}

// The bad answers are the ones a client's binary response parser must refuse.
TEST_F(RpcServantThread, BadAnswersAreRefusedByTheResponseParser) {
    const std::pair<std::string, std::string> cases[] = {
        {"version", "version not correct, version:2"},
        {"garbage", "packet length too long or too short,len:2"},
    };
    for (const auto& [op, message] : cases) {
        RpcTestClient client(servant.port());
        client.sendRequest(5, op);
        RZ_NetWorkBuffer in;
        char chunk[4096];
        BasePacket answer;
        std::string error;
        while (error.empty()) {
            long got = client.readSome(chunk, sizeof chunk);
            ASSERT_GT(got, 0) << op;
            in.addBuffer(chunk, static_cast<size_t>(got));
            try {
                // A packet accepted as complete leaves the error empty, so the search for the
                // message below fails and reports it. Incomplete input goes round for another
                // read.
                if (ProxyProtocol::binaryResponse(in, answer) == 1) break;
            } catch (const ZelDecodeException& e) {
                error = e.what();
            }
        }
        EXPECT_NE(error.find(message), std::string::npos) << op << ": " << error;
    }
}

TEST_F(RpcServantThread, CloseEndsTheConnectionAndIsCounted) {
    RpcTestClient client(servant.port());
    client.sendRequest(9, "close");
    EXPECT_TRUE(client.waitClosed());
    // The notice is awaited before the stop, so it comes from the close itself; the count
    // afterwards shows that stopping adds no second one.
    EXPECT_TRUE(servant.waitCloseNotices(1));
    servant.stop();
    EXPECT_EQ(servant.closeNotices(), 1u);
}

TEST_F(RpcServantThread, UndecodableRequestIsAnsweredWithDecodeError) {
    RpcTestClient client(servant.port());
    // The frame is complete, so the request fails in decoding and not in framing, and the client
    // gets an answer instead of waiting for more bytes.
    client.sendBytes(std::vector<char>{0, 0, 0, 7, '\x7f', '\x7f', '\x7f'});
    BasePacket answer;
    ASSERT_TRUE(client.readPacket(answer));
    EXPECT_EQ(answer.ret, KIVSERVERDECODEERR);
    EXPECT_EQ(servant.decodeFailures(), 1u);
}

}  // namespace
}  // namespace kiv::test
