/*
 * Checks that two log proxies made from one name share a single servant proxy, and what happens to
 * the caller's response context when a call succeeds and when it fails. A scripted servant answers
 * "logger" with an error code and other functions with one context entry, so one servant covers
 * both cases.
 */
#include "framework/rpc/log_proxy.h"

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"
#include "support/rpc/rpc_test_servant.h"

namespace kiv {
namespace {

using Script = test::RpcTestServant::Options;

TEST(LogProxyThread, SharedProxyRepliesAndFailures) {
    Script options;
    options.script = [](const BasePacket& request, BasePacket& response) {
        if (request.funcName == "logger") {
            response.ret = KIVSERVERNOSERVANTERR;
        } else {
            response.context["reply"] = "1";
        }
        return Script::kReply;
    };
    test::RpcTestServant servant(options);
    servant.start();
    Communicator* communicator = Communicator::getInstance();
    std::string name = "App.Log.LogObj@" + servant.endpoint();
    LogProxyPtr first = LogProxy::stringToProxy(communicator, name);
    LogProxyPtr second = LogProxy::stringToProxy(communicator, name);
    first->servantProxy()->setSyncTimeout(3000);
    EXPECT_EQ(second->servantProxy()->getSyncTimeout(), 3000);
    EXPECT_EQ(first->servantProxy(), second->servantProxy());

    // Starts with an old entry to show that a successful call replaces the map and does not merge
    // into it.
    LogProxy::Context responseContext{{"old", "x"}};
    second->loggerbyInfo(LogInfo(), {"line"}, {}, &responseContext);
    EXPECT_EQ(responseContext, (LogProxy::Context{{"reply", "1"}}));
    EXPECT_THROW(second->logger("a", "b", "c", "d", {"x"}, {}, &responseContext),
                 KivServerNoServantException);
    EXPECT_EQ(responseContext, (LogProxy::Context{{"reply", "1"}}));  // kept on failure
    auto received = servant.received();
    // The failed call reached the servant as well, so there are two requests; index 0 is the
    // loggerbyInfo call.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].buffer, LogProxy::loggerbyInfoBody(LogInfo(), {"line"}));
    EXPECT_EQ(received[0].timeout, 3000);
    Communicator::getInstance()->terminate();
}

}  // namespace
}  // namespace kiv
