// Access-key authentication on real connections: a loopback servant that checks the package and
// answers with a scripted text, over tcp ("auth-plain" set) and over TLS; refused endpoints that
// connect nothing. Each test runs in a process of its own (the properties are set once).

#include <gtest/gtest.h>

#include "framework/rpc/access_key_auth.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/rz_openssl.h"
#include "framework/rpc/tls_test_certs.h"
#include "tests/framework/rpc_client/client_test_util.h"
#include "support/rpc/rpc_test_servant.h"

using namespace kiv;
using namespace rpctest;

namespace {

using Options = test::RpcTestServant::Options;

constexpr const char* kMask = "1f2e3d4c5b6a7988";
constexpr const char* kAccessKey = "ak-desk-7";
constexpr const char* kSecret = "secret-of-desk-7";

void configure(const std::string& object) {
    Communicator* c = Communicator::getInstance();
    c->setProperty("auth-mask", kMask);
    c->setProperty("auth-plain", "1");
    c->setServantProperty(object, "accesskey", kAccessKey);
    c->setServantProperty(object, "secretkey", kSecret);
}

// Answers the authentication request with `reply` (request id `replyId`, the request's own when
// negative) once it checked the package; counts the packages it found valid.
struct AuthScript {
    std::string reply = "AUTH_SUCC";
    int32_t replyId = -1;
    std::shared_ptr<std::atomic<int>> valid = std::make_shared<std::atomic<int>>(0);

    Options options() const {
        Options o;
        o.script = [script = *this](const BasePacket& request, BasePacket& response) {
            if (request.funcName != "kivInnerAuthServer") return Options::kFallThrough;
            BasicAuthPackage package;
            ZelInputStream is(request.buffer.data(), request.buffer.size());
            package.readFrom(is);
            AuthMask mask{};
            parseAuthMask(kMask, mask);
            if (request.servantName == "authServant" && request.requestId == 1 &&
                package.accessKey == kAccessKey && package.signature == authSignature(kSecret, mask)) {
                script.valid->fetch_add(1);
            }
            response.buffer.assign(script.reply.begin(), script.reply.end());
            if (script.replyId >= 0) response.requestId = script.replyId;
            return Options::kReply;
        };
        return o;
    }
};

std::string echo(ServantProxy* p, const std::string& text, int timeoutMs = 20000) {
    auto r = p->timeout(timeoutMs)->invokeSync(0, "echo", bytes(text));
    return {r->buffer.begin(), r->buffer.end()};
}

size_t echoesSeen(const test::RpcTestServant& servant) {
    size_t n = 0;
    for (const auto& packet : servant.received()) n += packet.funcName == "echo" ? 1 : 0;
    return n;
}

TEST(AccessKeyThread, PlainLoopbackExchangeOpensTheConnection) {
    configure("App.Auth.Plain");
    AuthScript script;
    test::RpcTestServant servant(script.options());
    servant.start();
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Auth.Plain@" + servant.endpoint() + " -e 1");
    EXPECT_EQ(echo(p, "after auth"), "after auth");
    EXPECT_EQ(echo(p, "again"), "again");
    EXPECT_EQ(script.valid->load(), 1);
    auto received = servant.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].funcName, "kivInnerAuthServer");  // before any call
    servant.stop();
}

TEST(AccessKeyThread, TlsExchangeOpensTheConnection) {
    tlstest::Certificates certs;
    ASSERT_TRUE(certs.ok());
    Communicator::getInstance()->setProperty("ca", certs.cert("ca"));
    configure("App.Auth.Tls");
    AuthScript script;
    Options options = script.options();
    options.transport = "ssl";
    options.sslContext = RZ_OpenSSL::createContext("", certs.cert("server"), certs.key("server"), false, "");
    test::RpcTestServant servant(options);
    servant.start();
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Auth.Tls@" + servant.endpoint() + " -e 1");
    EXPECT_EQ(echo(p, "sealed"), "sealed");
    EXPECT_EQ(script.valid->load(), 1);
    servant.stop();
}

TEST(AccessKeyThread, OnlyTheExactSuccessReplyOpensTheConnection) {
    struct Row {
        std::string reply;
        int32_t replyId;
    } rows[] = {{"AUTH_WRONG_AK", -1}, {"auth_succ", -1}, {"OK", -1}, {"", -1}, {"AUTH_INIT", -1},
                {"AUTH_SUCC", 0}};
    for (size_t i = 0; i < std::size(rows); ++i) configure("App.Auth.Reply" + std::to_string(i));
    int index = 0;
    for (const auto& row : rows) {
        const std::string object = "App.Auth.Reply" + std::to_string(index++);
        AuthScript script;
        script.reply = row.reply;
        script.replyId = row.replyId;
        test::RpcTestServant servant(script.options());
        servant.start();
        ServantProxy* p = Communicator::getInstance()->stringToProxy(object + "@" + servant.endpoint() + " -e 1");
        EXPECT_THROW(echo(p, "held back", 1000), KivException) << row.reply << " id " << row.replyId;
        EXPECT_GE(script.valid->load(), 1) << row.reply;
        EXPECT_EQ(echoesSeen(servant), 0u) << row.reply;
        servant.stop();
    }
}

TEST(AccessKeyThread, RefusedEndpointsConnectNothing) {
    Communicator* c = Communicator::getInstance();
    // No "auth-mask": no endpoint with auth type 1 may be used, loopback or not.
    c->setServantProperty("App.Auth.NoMask", "accesskey", kAccessKey);
    c->setServantProperty("App.Auth.NoMask", "secretkey", kSecret);
    test::RpcTestServant servant;
    servant.start();
    ServantProxy* p = c->stringToProxy("App.Auth.NoMask@" + servant.endpoint() + " -e 1");
    EXPECT_THROW(echo(p, "never"), KivException);
    EXPECT_TRUE(servant.received().empty());
    EXPECT_EQ(servant.adapter().currentConnections(), 0);
    EXPECT_EQ(servant.closeNotices(), 0u);
    // An auth type 0 servant on the same server answers.
    ServantProxy* open = c->stringToProxy("App.Auth.None@" + servant.endpoint());
    EXPECT_EQ(echo(open, "plain"), "plain");
    servant.stop();
}

}  // namespace
