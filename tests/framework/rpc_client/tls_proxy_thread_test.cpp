// TLS connections and connect proxies: a verified session to an ssl servant, refused
// certificates that send no plaintext, and calls through an in-test SOCKS5 relay, with and
// without a user, plain and TLS. Each test runs in a process of its own.

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"
#include "framework/rpc/rz_openssl.h"
#include "framework/rpc/tls_test_certs.h"
#include "tests/framework/rpc_client/client_test_util.h"
#include "support/rpc/rpc_test_servant.h"

using namespace kiv;
using namespace rpctest;

namespace {

// Checks client proxies end to end against servants and relays started inside the test. The
// fixture registers the test CA with the process-wide communicator first, so that proxies made
// later can verify the certificate a servant presents. A test then starts a servant, builds a
// proxy from its endpoint, puts a relay in between where needed, and calls through it. The
// servant's received list and the relay's tunnel count show from the far side which way the bytes
// went.
class TlsClientThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(certs_.ok());
        Communicator::getInstance()->setProperty("ca", certs_.cert("ca"));
    }
    // The servant is started before it is returned, so callers can put its endpoint straight into
    // a proxy string. The leaf name picks the certificate and key, which is how a test chooses a
    // good or a bad identity.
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
    // A TLS record holds at most 16384 bytes of plaintext, so 100000 bytes need at least seven
    // records each way and the body has to be put together again from several of them.
    EXPECT_EQ(echo(p, std::string(100000, 'z')), std::string(100000, 'z'));
    // A large reply taken in place out of the decrypted bytes, then a call behind it.
    EXPECT_EQ(p->invokeSync(0, "big", bytes("1048576"))->buffer, std::vector<char>(1048576, 'x'));
    EXPECT_EQ(echo(p, "after"), "after");
    servant->stop();
}

TEST_F(TlsClientThread, BadCertificatesFailWithoutPlaintext) {
    for (const char* leaf : {"wrongname", "othersigned", "expired"}) {
        auto servant = sslServant(leaf);
        // The leaf is part of the object name, so each round asks for a different proxy, such as
        // App.Server.Badexpired.
        ServantProxy* p = Communicator::getInstance()->stringToProxy(
            std::string("App.Server.Bad") + leaf + "@" + servant->endpoint());
        // The throw shows that the call failed within its 500 ms limit; the empty received list
        // then shows that no request got as far as the servant.
        EXPECT_THROW(p->timeout(500)->invokeSync(0, "echo", bytes("secret")), KivException) << leaf;
        EXPECT_TRUE(servant->received().empty()) << leaf;
        servant->stop();
    }
}

TEST_F(TlsClientThread, TlsThroughEachConnectProxyChecksTheEndpointName) {
    auto servant = sslServant("server");
    struct Case {
        ConnectRelay::Kind kind;
        int proxyKind;
        const char* name;
    } cases[] = {{ConnectRelay::Socks4, 0, "Socks4"},
                 {ConnectRelay::Socks5, 1, "Socks5"},
                 {ConnectRelay::HttpConnect, 2, "Http"}};
    for (const auto& k : cases) {
        // The SOCKS5 and HTTP relays ask for the user here, the SOCKS4 relay does not, though the
        // proxy is given the same user and password in all three cases.
        ConnectRelay relay(k.kind, k.kind != ConnectRelay::Socks4);
        ServantProxy* p = Communicator::getInstance()->stringToProxy(
            std::string("App.Server.TlsVia") + k.name + "@" + servant->endpoint());
        p->setConnectProxy(k.proxyKind, "127.0.0.1", relay.port(), "u", "p");
        EXPECT_EQ(echo(p, "tunnelled"), "tunnelled") << k.name;
        // The servant could also be reached directly, so the tunnel count is what proves that the
        // echo went through the relay.
        EXPECT_EQ(relay.tunnels(), 1u) << k.name;
    }
    servant->stop();
}

TEST(ConnectProxyThread, EachProxyKindWithAndWithoutUser) {
    test::RpcTestServant servant;
    servant.start();
    Communicator* c = Communicator::getInstance();
    struct Case {
        ConnectRelay::Kind kind;
        int proxyKind;
        bool needUser;
        const char* password;
        bool works;
    } cases[] = {
        {ConnectRelay::Socks4, 0, false, "", true},
        {ConnectRelay::Socks5, 1, false, "", true},
        {ConnectRelay::Socks5, 1, true, "p", true},
        {ConnectRelay::Socks5, 1, true, "bad", false},
        {ConnectRelay::HttpConnect, 2, false, "", true},
        {ConnectRelay::HttpConnect, 2, true, "p", true},
        {ConnectRelay::HttpConnect, 2, true, "bad", false},  // 407
    };
    int n = 0;
    for (const auto& k : cases) {
        ConnectRelay relay(k.kind, k.needUser);
        // The counter moves on while the name is built, so failure messages print one more than
        // the name holds: the case of Via0 reports 1.
        ServantProxy* p = c->stringToProxy("App.Server.Via" + std::to_string(n++) + "@" +
                                           servant.endpoint());
        p->setConnectProxy(k.proxyKind, "127.0.0.1", relay.port(), "u", k.password);
        if (k.works) {
            EXPECT_EQ(echo(p, "through"), "through") << n;
            EXPECT_EQ(p->invokeSync(0, "big", bytes("300000"))->buffer.size(), 300000u) << n;
            // Two calls have gone out by now, and a count of one shows that the second reused the
            // first one's tunnel.
            EXPECT_EQ(relay.tunnels(), 1u) << n;
        } else {
            EXPECT_THROW(p->timeout(300)->invokeSync(0, "echo", {}), KivException) << n;
            // With the wrong password the relay must refuse before it opens a tunnel, so the count
            // stays at zero.
            EXPECT_EQ(relay.tunnels(), 0u) << n;
        }
    }
    servant.stop();
}
