#include "framework/rpc/rz_openssl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tls_test_certs.h"

namespace {

using kiv::RZ_NetWorkBuffer;
using kiv::RZ_OpenSSL;

std::string take(RZ_NetWorkBuffer& buffer) {
    std::string all = buffer.allAsString();
    buffer.consume(buffer.length());
    return all;
}

// A client and a server session joined through memory.
struct Link {
    std::shared_ptr<RZ_OpenSSL> client;
    std::shared_ptr<RZ_OpenSSL> server;
    RZ_NetWorkBuffer toServer;
    RZ_NetWorkBuffer toClient;
    int clientResult = 0;
    int serverResult = 0;

    Link(const RZ_OpenSSL::CTXPtr& clientContext, const RZ_OpenSSL::CTXPtr& serverContext,
         const std::string& peerName) {
        client = RZ_OpenSSL::createSession(clientContext);
        server = RZ_OpenSSL::createSession(serverContext);
        client->init(false);
        server->init(true);
        if (!peerName.empty()) client->setPeerName(peerName);
    }

    // Runs the handshake to its end; true when both sides finished without error.
    bool handshake() {
        clientResult = client->handshake(toServer);
        for (int round = 0; round < 20 && clientResult == 0 && serverResult == 0; ++round) {
            if (!toServer.empty()) {
                std::string bytes = take(toServer);
                serverResult = server->read(bytes.data(), bytes.size(), toClient);
            }
            if (serverResult == 0 && !toClient.empty()) {
                std::string bytes = take(toClient);
                clientResult = client->read(bytes.data(), bytes.size(), toServer);
            }
            if (client->isHandshaked() && server->isHandshaked() && toServer.empty() &&
                toClient.empty()) {
                break;
            }
        }
        return clientResult == 0 && serverResult == 0 && client->isHandshaked() &&
               server->isHandshaked();
    }
};

class TlsSession : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { certs_ = new tlstest::Certificates(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        if (!certs_->ok()) GTEST_SKIP() << "openssl command-line tool not usable";
    }

    static RZ_OpenSSL::CTXPtr serverContext(const std::string& name) {
        return RZ_OpenSSL::createContext("", certs_->cert(name), certs_->key(name), false, "");
    }
    static RZ_OpenSSL::CTXPtr clientContext(const std::string& ca = "ca") {
        return RZ_OpenSSL::createClientContext(certs_->cert(ca), "", "", "");
    }

    static tlstest::Certificates* certs_;
};

tlstest::Certificates* TlsSession::certs_ = nullptr;

TEST_F(TlsSession, FirstClientStepProducesTheFirstFlightOnly) {
    auto session = RZ_OpenSSL::createSession(clientContext());
    ASSERT_TRUE(session);
    session->init(false);
    RZ_NetWorkBuffer out;
    EXPECT_EQ(session->handshake(out), 0);
    EXPECT_FALSE(out.empty());
    EXPECT_FALSE(session->isHandshaked());

    RZ_NetWorkBuffer nothing;
    EXPECT_NE(session->write("x", 1, nothing), 0);  // never in clear before the handshake
    EXPECT_TRUE(nothing.empty());
}

TEST_F(TlsSession, GoodCertificatePassesByNameAndByAddressAndCarriesData) {
    for (const std::string peer : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(peer);
        Link link(clientContext(), serverContext("server"), peer);
        ASSERT_TRUE(link.handshake()) << RZ_OpenSSL::errorText();

        const std::string request(100000, 'q');
        ASSERT_EQ(link.client->write(request.data(), request.size(), link.toServer), 0);
        std::string wire = take(link.toServer);
        EXPECT_EQ(wire.find("qqqq"), std::string::npos);
        ASSERT_EQ(link.server->read(wire.data(), wire.size(), link.toClient), 0);
        EXPECT_EQ(take(link.server->plainBuffer()), request);

        ASSERT_EQ(link.server->write("pong", 4, link.toClient), 0);
        wire = take(link.toClient);
        ASSERT_EQ(link.client->read(wire.data(), wire.size(), link.toServer), 0);
        EXPECT_EQ(take(link.client->plainBuffer()), "pong");
    }
}

TEST_F(TlsSession, BadCertificatesFail) {
    struct Row {
        const char* name;
        std::string serverCert;
        std::string ca;
        std::string peer;
    };
    const Row rows[] = {
        {"wrong name", "wrongname", "ca", "localhost"},
        {"other CA", "othersigned", "ca", "localhost"},
        {"expired", "expired", "ca", "localhost"},
        {"other address", "server", "ca", "127.0.0.2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Link link(clientContext(row.ca), serverContext(row.serverCert), row.peer);
        EXPECT_FALSE(link.handshake());
        EXPECT_NE(link.clientResult, 0);
        EXPECT_FALSE(link.client->isHandshaked());
    }
}

TEST_F(TlsSession, FinalFlightAndApplicationDataInOnePiece) {
    Link link(clientContext(), serverContext("server"), "localhost");
    ASSERT_EQ(link.client->handshake(link.toServer), 0);
    std::string bytes = take(link.toServer);
    ASSERT_EQ(link.server->read(bytes.data(), bytes.size(), link.toClient), 0);
    bytes = take(link.toClient);
    ASSERT_EQ(link.client->read(bytes.data(), bytes.size(), link.toServer), 0);
    ASSERT_TRUE(link.client->isHandshaked());
    ASSERT_FALSE(link.server->isHandshaked());
    ASSERT_EQ(link.client->write("early", 5, link.toServer), 0);
    bytes = take(link.toServer);  // the client's Finished and the data record
    EXPECT_EQ(link.server->read(bytes.data(), bytes.size(), link.toClient), 0);
    EXPECT_TRUE(link.server->isHandshaked());
    EXPECT_EQ(take(link.server->plainBuffer()), "early");
}

TEST_F(TlsSession, GarbageDuringTheHandshakeFailsWithText) {
    auto server = RZ_OpenSSL::createSession(serverContext("server"));
    server->init(true);
    RZ_NetWorkBuffer out;
    const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_NE(server->read(garbage.data(), garbage.size(), out), 0);
    EXPECT_FALSE(RZ_OpenSSL::errorText().empty());
}

TEST_F(TlsSession, ContextFailures) {
    // A key that does not match the certificate.
    EXPECT_FALSE(RZ_OpenSSL::createContext("", certs_->cert("server"), certs_->key("client"), false, ""));
    EXPECT_FALSE(RZ_OpenSSL::createContext("/no/such/ca.pem", "", "", false, ""));
    EXPECT_FALSE(RZ_OpenSSL::createContext("", "", "", false, "NO-SUCH-CIPHER"));
    EXPECT_FALSE(RZ_OpenSSL::createSession(nullptr));
}

TEST_F(TlsSession, ServerThatVerifiesClientsRejectsOneWithoutCertificate) {
    auto strict = RZ_OpenSSL::createContext(certs_->cert("ca"), certs_->cert("server"),
                                            certs_->key("server"), true, "");
    ASSERT_TRUE(strict);
    Link anonymous(clientContext(), strict, "localhost");
    EXPECT_FALSE(anonymous.handshake());
    EXPECT_NE(anonymous.serverResult, 0);

    auto withCert = RZ_OpenSSL::createClientContext(certs_->cert("ca"), certs_->cert("client"),
                                                    certs_->key("client"), "");
    Link known(withCert, strict, "localhost");
    EXPECT_TRUE(known.handshake()) << RZ_OpenSSL::errorText();
}

TEST_F(TlsSession, ReleaseMakesTheSessionInert) {
    Link link(clientContext(), serverContext("server"), "localhost");
    ASSERT_TRUE(link.handshake());
    link.client->release();
    EXPECT_FALSE(link.client->isHandshaked());
    RZ_NetWorkBuffer out;
    EXPECT_NE(link.client->write("x", 1, out), 0);
    EXPECT_NE(link.client->read("x", 1, out), 0);
}

}  // namespace
