// TLS connections and connect proxies: a verified session to an ssl servant, refused
// certificates that send no plaintext, and calls through an in-test SOCKS5 relay, with and
// without a user, plain and TLS. Each test runs in a process of its own.

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"
#include "framework/rpc/rz_openssl.h"
#include "framework/rpc/tls_test_certs.h"
#include "framework/rpc_client/client_test_util.h"
#include "support/rpc/rpc_test_servant.h"

using namespace kiv;
using namespace rpctest;

namespace {

class TlsClientThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs_.ok());
        Communicator::getInstance()->setProperty("ca", certs_.cert("ca"));
    }
    std::unique_ptr<test::RpcTestServant> sslServant(const std::string& leaf) {
        test::RpcTestServant::Options options;
        options.transport = "ssl";
        options.sslContext =
            RZ_OpenSSL::createContext("", certs_.cert(leaf), certs_.key(leaf), false, "");
        auto servant = std::make_unique<test::RpcTestServant>(options);
        servant->start();
        return servant;
    }
    tlstest::Certificates certs_;
};

std::string echo(ServantProxy* p, const std::string& text) {
    auto r = p->invokeSync(0, "echo", bytes(text));
    return std::string(r->buffer.begin(), r->buffer.end());
}

}  // namespace

TEST_F(TlsClientThread, VerifiedSessionCarriesCalls) {
    auto servant = sslServant("server");
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Tls@" + servant->endpoint());
    EXPECT_EQ(echo(p, "secret"), "secret");
    EXPECT_EQ(echo(p, std::string(100000, 'z')), std::string(100000, 'z'));
    servant->stop();
}

TEST_F(TlsClientThread, BadCertificatesFailWithoutPlaintext) {
    for (const char* leaf : {"wrongname", "othersigned", "expired"}) {
        auto servant = sslServant(leaf);
        ServantProxy* p = Communicator::getInstance()->stringToProxy(
            std::string("App.Server.Bad") + leaf + "@" + servant->endpoint());
        EXPECT_THROW(p->timeout(500)->invokeSync(0, "echo", bytes("secret")), KivException) << leaf;
        EXPECT_TRUE(servant->received().empty()) << leaf;
        servant->stop();
    }
}

TEST_F(TlsClientThread, TlsThroughSocks5ChecksTheEndpointName) {
    auto servant = sslServant("server");
    Socks5Relay relay(true);
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.TlsProxied@" +
                                                                   servant->endpoint());
    p->setConnectProxy(1, "127.0.0.1", relay.port(), "u", "p");
    EXPECT_EQ(echo(p, "tunnelled"), "tunnelled");
    EXPECT_EQ(relay.tunnels(), 1u);
    servant->stop();
}

TEST(ConnectProxyThread, Socks5WithAndWithoutUser) {
    test::RpcTestServant servant;
    servant.start();
    Socks5Relay open(false);
    Socks5Relay guarded(true);
    Communicator* c = Communicator::getInstance();
    ServantProxy* a = c->stringToProxy("App.Server.ViaOpen@" + servant.endpoint());
    a->setConnectProxy(1, "127.0.0.1", open.port());
    EXPECT_EQ(echo(a, "one"), "one");
    ServantProxy* b = c->stringToProxy("App.Server.ViaUser@" + servant.endpoint());
    b->setConnectProxy(1, "127.0.0.1", guarded.port(), "u", "p");
    EXPECT_EQ(echo(b, "two"), "two");
    ServantProxy* wrong = c->stringToProxy("App.Server.ViaWrong@" + servant.endpoint());
    wrong->setConnectProxy(1, "127.0.0.1", guarded.port(), "u", "bad");
    EXPECT_THROW(wrong->timeout(300)->invokeSync(0, "echo", {}), KivException);
    EXPECT_EQ(open.tunnels(), 1u);
    EXPECT_EQ(guarded.tunnels(), 1u);
    servant.stop();
}
