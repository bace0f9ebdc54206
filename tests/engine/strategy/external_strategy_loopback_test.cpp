// The external-strategy bridge over real sessions: the strategy's resource hub is the loopback
// event servant's server, the owner's runtime and another user's session are remote event
// clients on 127.0.0.1, the strategy runs on its container's channel thread (run mode 2).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/strategy/external/external_strategy.h"
#include "loopback_sessions.h"

namespace {

using loopback::Inbox;
using loopback::waitFor;
using strategy_test::RecordingExecutionManager;

class ExternalStrategyLoopbackTest : public loopback::HubFixture {
  protected:
    ExternalStrategyLoopbackTest() : HubFixture("loopback") {}

    void SetUp() override {
        HubFixture::SetUp();
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        algo::StrategyInfo info = strategy_books::internalInfo("u1", {"600000.CS"});
        info.staticConf.type = algo::ST_SINGLE_EXTERNAL;
        info.staticConf.remoteMode = true;
        algo::StrategyData data(res.name);
        ASSERT_EQ(data.init(info, {}), 0);
        container = std::make_unique<algo::StrategyContainer>("et_external_loopback", res.name);
        container->init();
        manager = new RecordingExecutionManager();
        auto* strategy = new algo::ExternalStrategy(data, container.get(), manager);
        strategy->start();  // before any event reaches it
        ASSERT_EQ(container->addStrategy(strategy), 0);
        servant->server().subscribe(local, algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, "S1", 0, "");
    }
    void releaseEngine() override {
        // An EN_STRATEGY_TERMINATE that removeStrategy published is delivered before the container goes.
        drainChannel("et_external_loopback");
        container.reset();
        servant->server().unsubscribe(local, algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, "S1", 0, "");
    }

    // A connected client of user with inbox subscribed to the ids under the strategy's tag.
    kiv::RemoteEventClient* connect(const std::string& user, const kiv::IEventListenerPtr& inbox,
                                    const std::vector<int32_t>& ids) {
        kiv::RemoteEventClient* client = HubFixture::connect(user);
        for (int32_t id : ids) client->subscribe(inbox, id, "S1", 0, "");
        return client;
    }
    template <typename Payload>
    void send(kiv::RemoteEventClient* client, int32_t id, const Payload& payload) {
        HubFixture::send(client, id, "S1", payload);
    }
    void publishBarQuote(int32_t date) {
        algo::Quote quote = books_test::quote("600000.CS", 10);
        quote.tradeDate = date;
        quote.timeSpan = 60000;
        kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, "600000.CS", "");
        event->setObject(quote);
        servant->server().sendEvent(event);
    }
    std::vector<int32_t> retOf(Inbox& inbox, int32_t id) { return inbox.codes(id); }

    std::unique_ptr<algo::StrategyContainer> container;
    RecordingExecutionManager* manager = nullptr;
    kiv::RZ_AutoPtr<Inbox> local{new Inbox};
};

TEST_F(ExternalStrategyLoopbackTest, OnlyTheOwnersBoundSessionTradesAndHearsTheStrategy) {
    std::vector<int32_t> outIds;
    for (int32_t id = algo::EN_EXTERNAL_OUT_EXECUTE; id <= algo::EN_EXTERNAL_OUT_FIRST_QUOTE; ++id) outIds.push_back(id);
    std::vector<int32_t> foreignIds = outIds;
    foreignIds.push_back(algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP);
    foreignIds.push_back(algo::EN_STRATEGY_CLOSE_RSP);
    std::vector<int32_t> secondIds = outIds;
    secondIds.push_back(algo::EN_STRATEGY_GET_INFO_BY_ID_RSP);

    kiv::RZ_AutoPtr<Inbox> ownerInbox(new Inbox), foreignInbox(new Inbox), secondInbox(new Inbox);
    kiv::RemoteEventClient* owner = connect("u1", ownerInbox.get(), outIds);
    const int32_t ownerUid = servant->sessionUids().at(0);
    kiv::RemoteEventClient* foreign = connect("u2", foreignInbox.get(), foreignIds);
    kiv::RemoteEventClient* second = connect("u1", secondInbox.get(), secondIds);
    waitSubscriptions(outIds.size() * 2 + foreignIds.size() + 1);

    // The owner binds; its quotes arrive as EN_EXTERNAL_OUT_FIRST_QUOTE then EN_EXTERNAL_OUT_QUOTE.
    algo::EVExternalReady ready;
    ready.processId = 4242;
    send(owner, algo::EN_EXTERNAL_IN_READY, ready);
    waitTaken(algo::EN_EXTERNAL_IN_READY, 1);
    publishBarQuote(20210104);
    ASSERT_TRUE(ownerInbox->waitFor(algo::EN_EXTERNAL_OUT_QUOTE, 1));
    std::vector<int32_t> quoteIds;
    for (int32_t id : ownerInbox->ids()) {
        if (id == algo::EN_EXTERNAL_OUT_FIRST_QUOTE || id == algo::EN_EXTERNAL_OUT_QUOTE) quoteIds.push_back(id);
    }
    EXPECT_EQ(quoteIds, (std::vector<int32_t>{algo::EN_EXTERNAL_OUT_FIRST_QUOTE, algo::EN_EXTERNAL_OUT_QUOTE}));

    algo::PositionInstruction instruction;
    instruction.symbol = "600000.CS";
    instruction.externalOrderId = "owner-1";
    send(owner, algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction);
    ASSERT_TRUE(waitFor([&] { return manager->count("executePositionInstructions:1") == 1; }));

    // Another user: ENO_ACCOUNT_USERID_NOTMATCH for its requests, its instructions dropped, nothing of the strategy heard.
    send(foreign, algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction);
    send(foreign, algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, algo::StrategyStaticConf());
    send(foreign, algo::EN_STRATEGY_CLOSE_REQ, algo::StrategyId());
    ASSERT_TRUE(foreignInbox->waitFor(algo::EN_STRATEGY_CLOSE_RSP, 1));
    EXPECT_EQ(retOf(*foreignInbox, algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP),
              std::vector<int32_t>{Tavrin::ENO_ACCOUNT_USERID_NOTMATCH});
    EXPECT_EQ(retOf(*foreignInbox, algo::EN_STRATEGY_CLOSE_RSP), std::vector<int32_t>{Tavrin::ENO_ACCOUNT_USERID_NOTMATCH});

    // A second session of the owner is ignored while the first is bound.
    send(second, algo::EN_EXTERNAL_IN_READY, ready);
    send(second, algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction);
    send(second, algo::EN_STRATEGY_GET_INFO_BY_ID_REQ, kiv::EVEmpty());
    ASSERT_TRUE(secondInbox->waitFor(algo::EN_STRATEGY_GET_INFO_BY_ID_RSP, 1));
    publishBarQuote(20210104);
    ASSERT_TRUE(ownerInbox->waitFor(algo::EN_EXTERNAL_OUT_QUOTE, 2));
    send(foreign, algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, algo::StrategyStaticConf());  // flushes its session
    ASSERT_TRUE(foreignInbox->waitFor(algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP, 2));
    EXPECT_EQ(manager->count("executePositionInstructions:1"), 1);
    for (int32_t id : outIds) EXPECT_TRUE(foreignInbox->of(id).empty()) << id;
    // The second session is the owner's: it hears the strategy, but its READY did not bind.
    EXPECT_TRUE(secondInbox->waitFor(algo::EN_EXTERNAL_OUT_QUOTE, 2));

    // The bound session closes: SPS_TERMINATE; the second session may bind now and trade.
    const size_t updates = local->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN).size();
    servant->closeConnection(ownerUid);  // the owner's connection ends
    ASSERT_TRUE(waitFor([&] {
        for (const auto& e : local->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN)) {
            if (e->getObject<algo::StrategyDynamicRun>().procState == algo::SPS_TERMINATE) return true;
        }
        return false;
    }));
    EXPECT_GT(local->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN).size(), updates);
    send(second, algo::EN_EXTERNAL_IN_READY, ready);
    send(second, algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction);
    ASSERT_TRUE(waitFor([&] { return manager->count("executePositionInstructions:1") == 2; }));
}

// Another user's session names the owner's strategy and bound client: its EN_STRATEGY_TERMINATE
// and its client close (tagged with the bound client id, even claiming that client's id) are
// dropped by the session server's intake, its EN_EXTERNAL_IN_DATA_READY changes nothing, and an
// EN_STRATEGY_TERMINATE of the owner's own session is dropped too. The end of the bound session's
// connection unbinds, and the owner's EN_STRATEGY_TERMINATE_REQ ends the strategy.
TEST_F(ExternalStrategyLoopbackTest, AnotherUsersSessionNeitherEndsNorUnbindsTheStrategy) {
    const std::vector<int32_t> ownerIds{algo::EN_EXTERNAL_OUT_QUOTE, algo::EN_STRATEGY_TERMINATE_RSP};
    kiv::RZ_AutoPtr<Inbox> ownerInbox(new Inbox), foreignInbox(new Inbox);
    kiv::RemoteEventClient* owner = connect("u1", ownerInbox.get(), ownerIds);
    const int32_t ownerUid = servant->sessionUids().at(0);
    kiv::RemoteEventClient* foreign = connect("u2", foreignInbox.get(), {algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP});
    kiv::RZ_AutoPtr<Inbox> secondInbox(new Inbox);
    kiv::RemoteEventClient* second = connect("u1", secondInbox.get(), {algo::EN_STRATEGY_TERMINATE_RSP});
    waitSubscriptions(ownerIds.size() + 2);
    const int64_t droppedBefore = servant->server().getDroppedEvents();

    algo::EVExternalReady ready;
    ready.processId = 4242;
    send(owner, algo::EN_EXTERNAL_IN_READY, ready);
    algo::PositionInstruction instruction;
    instruction.symbol = "600000.CS";
    instruction.externalOrderId = "owner-1";
    send(owner, algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction);
    ASSERT_TRUE(waitFor([&] { return manager->count("executePositionInstructions:1") == 1; }));
    auto terminated = [&] {
        for (const auto& e : local->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN)) {
            if (e->getObject<algo::StrategyDynamicRun>().procState == algo::SPS_TERMINATE) return true;
        }
        return false;
    };

    books_test::LogWatch refused611("error", "terminateStrategy refused, container et_external_loopback strategyID = S1");
    algo::StrategyId target;
    target.id = "S1";
    send(foreign, algo::EN_STRATEGY_TERMINATE, target);
    kiv::EventPtr close = kiv::createEvent(kiv::EN_CLIENT_CLOSE, std::to_string(static_cast<uint32_t>(ownerUid)), "u1");
    close->setClientId(static_cast<uint32_t>(ownerUid));  // replaced by the session's own
    foreign->sendRemoteEvent(close);
    send(foreign, algo::EN_EXTERNAL_IN_DATA_READY, kiv::EVEmpty());
    send(foreign, algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, algo::StrategyStaticConf());  // flushes its session
    ASSERT_TRUE(foreignInbox->waitFor(algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP, 1));
    // The owner's own session may not send EN_STRATEGY_TERMINATE either; its next instruction shows it was handled.
    send(owner, algo::EN_STRATEGY_TERMINATE, target);
    send(owner, algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction);
    ASSERT_TRUE(waitFor([&] { return manager->count("executePositionInstructions:1") == 2; }));
    EXPECT_EQ(refused611.seen(), 0);  // none reached the container
    EXPECT_EQ(servant->server().getDroppedEvents() - droppedBefore, 3);
    EXPECT_EQ(container->getStrategyCount(), 1);
    EXPECT_FALSE(terminated());  // still bound to the owner's session

    // The end of the bound session's connection ends the binding (the serving side announces it).
    servant->closeConnection(ownerUid);
    ASSERT_TRUE(waitFor(terminated));

    // The owner ends its strategy the way a session may: EN_STRATEGY_TERMINATE_REQ.
    algo::StrategyId force = target;
    force.forceTerminate = true;
    send(second, algo::EN_STRATEGY_TERMINATE_REQ, force);
    ASSERT_TRUE(secondInbox->waitFor(algo::EN_STRATEGY_TERMINATE_RSP, 1));
    EXPECT_EQ(retOf(*secondInbox, algo::EN_STRATEGY_TERMINATE_RSP), std::vector<int32_t>{0});
    EXPECT_TRUE(waitFor([&] { return container->getStrategyCount() == 0; }));
}

}  // namespace
