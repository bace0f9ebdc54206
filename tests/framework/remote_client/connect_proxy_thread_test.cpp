// The client through the three connect-proxy kinds (the loopback relays of the RPC client
// tests stand in for microsocks and tinyproxy, which are not installed here).

#include <gtest/gtest.h>

#include "tests/framework/remote_client/remote_client_test_util.h"
#include "tests/framework/rpc_client/client_test_util.h"

namespace {

using namespace remote_client_test;

size_t unsubscriptionsReceived(const std::vector<kiv::test::EventTestServant::Received>& received) {
    size_t n = 0;
    for (const auto& entry : subscriptionsReceived(received)) n += !entry.subscribe;
    return n;
}

class ConnectProxyThreadTest : public ClientFixture {};

TEST_F(ConnectProxyThreadTest, EventsFlowThroughEachKind) {
    const struct {
        rpctest::ConnectRelay::Kind kind;
        const char* type;
        bool login;
    } kinds[] = {{rpctest::ConnectRelay::Socks4, "socks4", false},
                 {rpctest::ConnectRelay::Socks5, "socks5", true},
                 {rpctest::ConnectRelay::HttpConnect, "http", true}};
    size_t unsubscribed = 0;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.type);
        rpctest::ConnectRelay relay(kind.kind, kind.login);
        kiv::RemoteEventClientConfig config;
        config.proxyType = kind.type;
        config.proxyAddr = "tcp -h 127.0.0.1 -p " + std::to_string(relay.port());
        config.proxyUser = "u";
        config.proxyPassword = "p";
        auto client = connect(config);
        ASSERT_TRUE(client != nullptr);
        KeepingListener* keeping = new KeepingListener;
        kiv::IEventListenerPtr listener(keeping);
        client->subscribe(listener, kPushId, "", 0, "");
        ASSERT_TRUE(waitFor([&] { return client->receivedCount() >= 1; }));
        servant->server().sendRemoteEvent(pushEvent(42));
        ASSERT_TRUE(keeping->waitCount(1));
        EXPECT_EQ(relay.tunnels(), 1u);
        client->unsubscribe(listener, kPushId, "", 0, "");
        // The unsubscription is a one-way send still under way: a client let go before the
        // servant took it leaves it queued at its cached proxy, which opens a fresh connection
        // for it after the servant closed the old one, and nothing closes that one again.
        ++unsubscribed;
        ASSERT_TRUE(servant->waitReceived(
            [&](const auto& received) { return unsubscriptionsReceived(received) == unsubscribed; }));
        clients.clear();
        servant->closeConnections();
        ASSERT_TRUE(waitFor([&] { return servant->sessionUids().empty(); }));
    }
}

}  // namespace
