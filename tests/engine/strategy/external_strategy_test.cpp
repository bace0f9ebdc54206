// The external-strategy bridge on a single-mode hub: the session binding, liveness, the process
// state, instruction intake and what is forwarded to the owner's runtime.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/strategy/external/external_strategy.h"
#include "framework/event/framework_events.h"
#include "strategy_test_util.h"

namespace {

using books_test::LogWatch;
using books_test::quote;
using strategy_test::quoteEvent;
using strategy_test::RecordingExecutionManager;

// Drives a strategy inside its container with hand-made events and checks its state, the recording
// execution manager and the events it sends back out. Input enters the hub either as a local event
// or in the form a session's event has, and the client id and user on it decide whether the
// strategy accepts it. A recorder subscribed under the tag "S1" collects the output. The
// strategy's clock reads a fixture field, so time-outs are reached by adding to that field. READY
// usually has to come first, since it sets the running state and opens forwarding.
constexpr uint32_t kOwnerClient = 7;
// Same user as client 7 by default but a different session, so tests can tell a check of the user
// from a check of the bound client.
constexpr uint32_t kOtherClient = 8;

// Runs a hook inside each event, before the bridge forwards the changes.
class HookedExternal : public algo::ExternalStrategy {
  public:
    using algo::ExternalStrategy::ExternalStrategy;
    // The hook has to run first: change flags it sets are then seen by the base class while it
    // handles this same event. Called afterwards, they would miss that event's forwarding.
    void onProcessEvent(const kiv::EventPtr& event) override {
        if (hook) hook(event);
        algo::ExternalStrategy::onProcessEvent(event);
    }
    std::function<void(const kiv::EventPtr&)> hook;
};

class ExternalStrategyTest : public strategy_test::StrategyFixture {
  protected:
    void SetUp() override {
        StrategyFixture::SetUp();
        kiv::registerFrameworkEvents();  // EN_CLIENT_CLOSE
        // Walks the outgoing ids as one unbroken range, so it relies on EXECUTE being the lowest
        // and FIRST_QUOTE the highest. An id added outside these bounds would not reach the
        // recorder.
        for (int32_t id = algo::EN_EXTERNAL_OUT_EXECUTE; id <= algo::EN_EXTERNAL_OUT_FIRST_QUOTE; ++id) {
            hub()->subscribe(recorder, id, "S1", 0, "");
        }
        for (int32_t id : {algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP, algo::EN_STRATEGY_SET_DATA_RSP}) {
            hub()->subscribe(recorder, id, "S1", 0, "");
        }
    }
    // A limit of 0 leaves the strategy's default in place. Each call points manager at a new
    // recording manager, so call counts read afterwards belong to the newest strategy only.
    HookedExternal* addExternal(const std::vector<std::string>& symbols, int64_t heartBeatMs = 0,
                                int64_t execTimeoutMs = 0) {
        manager = new RecordingExecutionManager();
        auto* strategy = new HookedExternal(externalData(symbols, heartBeatMs, execTimeoutMs), container.get(), manager);
        // The lambda reads wallMs at each call instead of copying it, so a test moves the
        // strategy's time forward with a plain addition.
        strategy->setWallClock([this] { return wallMs; });
        EXPECT_EQ(container->addStrategy(strategy), 0);
        return strategy;
    }
    // Changes the process-wide configuration rather than one strategy, which is why the tests set
    // it before they add the strategy.
    void setRunMode(int32_t mode) { algo::GlobalConfig::getInstance()->setRunMode(mode); }

    // Builds an incoming event for "S1". Client 0 stands for a local sender, which is not held to
    // the session binding; a non-zero client makes it a session's event that must match the bound
    // client.
    template <typename Payload>
    kiv::EventPtr in(int32_t id, const Payload& payload, uint32_t client = 0, const std::string& user = "u1") {
        kiv::EventPtr event = kiv::createEvent(id, "S1", user);
        event->setObject(payload);
        event->setClientId(client);
        return event;
    }
    // As the serving side publishes a session's event: by tag only.
    void fromSession(const kiv::EventPtr& event) { hub()->sendEvent(event, false, true, ""); }
    kiv::EventPtr ready(uint32_t client = 0, int64_t pid = 0, const std::string& user = "u1") {
        algo::EVExternalReady payload;
        payload.processId = pid;
        return in(algo::EN_EXTERNAL_IN_READY, payload, client, user);
    }
    // The client id, not the tag or the user, says which session ended, so the tag may stay empty.
    kiv::EventPtr clientClose(uint32_t client, const std::string& tag = "") {
        kiv::EventPtr event = kiv::createEvent(kiv::EN_CLIENT_CLOSE, tag, "");
        event->setClientId(client);
        return event;
    }
    // A non-zero span makes the quote a bar, which is forwarded to the runtime; a span of 0 makes
    // it a tick, which is not.
    kiv::EventPtr barQuote(const std::string& symbol, int32_t date, int64_t span = 60000) {
        algo::Quote q = quote(symbol, 10);
        q.tradeDate = date;
        q.timeSpan = span;
        return quoteEvent(q);
    }
    // Counts since the last recorder->clear(), so a test that runs several cases has to clear
    // between them.
    size_t sent(int32_t id) { return recorder->of(id).size(); }

    // Starts well above 0 because an execute start time of 0 means that no execution is running.
    int64_t wallMs = 10000000;
};

// The strategy is built directly and never added to the container, as only its constructor is
// checked. Limits of 0 and 0 give 30000 and 10000 ms, while 5000 and 2000 are taken as they are.
// The pid is -1 until a READY brings one.
TEST_F(ExternalStrategyTest, LimitsComeFromTheStaticConfigurationWhenSet) {
    struct Case {
        int64_t heartBeat, exec, wantHeartBeat, wantExec;
    };
    for (const Case& c : {Case{0, 0, 30000, 10000}, Case{5000, 2000, 5000, 2000}}) {
        manager = new RecordingExecutionManager();
        algo::ExternalStrategy strategy(externalData({}, c.heartBeat, c.exec), container.get(), manager);
        EXPECT_EQ(strategy.getExternalHeartBeatInterval(), c.wantHeartBeat);
        EXPECT_EQ(strategy.getExternalExecTimeout(), c.wantExec);
        EXPECT_EQ(strategy.getPid(), -1);
    }
}

// Calls the handlers directly, without the hub. With a 5000 ms limit the strategy is alive exactly
// 5000 ms after its heartbeat and dead at 5001.
TEST_F(ExternalStrategyTest, LivenessBoundariesAreInclusive) {
    HookedExternal* strategy = addExternal({}, 5000, 2000);
    EXPECT_FALSE(strategy->isAlive());  // no heartbeat yet
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().systemMsg, "waiting for remote strategy connect!");
    strategy->processExternalInHeartBeatEvent(kiv::createEvent(algo::EN_EXTERNAL_IN_HEARTBEAT, "S1", "u1"));
    wallMs += 5000;
    EXPECT_TRUE(strategy->isAlive());
    wallMs += 1;
    EXPECT_FALSE(strategy->isAlive());

    // A fresh heartbeat isolates the execution limit: 2001 ms later the heartbeat is still well
    // within its 5000 ms, so only the 2000 ms execution limit can make isAlive() false.
    strategy->processExternalInHeartBeatEvent(kiv::createEvent(algo::EN_EXTERNAL_IN_HEARTBEAT, "S1", "u1"));
    strategy->setExecuteStart();
    EXPECT_EQ(strategy->getProcState(), algo::SPS_PENDING_RUN);
    wallMs += 2000;
    EXPECT_TRUE(strategy->isAlive());
    wallMs += 1;
    EXPECT_FALSE(strategy->isAlive());
}

// Follows the process state through STOPPED, RUNNING, ZOMBIE, RUNNING, PENDING_RUN and RUNNING.
// The timer event is what turns failed liveness into ZOMBIE, and it does so only once READY has
// supplied a pid.
TEST_F(ExternalStrategyTest, ZombieAndBackAndTheEndOfAnExecution) {
    setRunMode(2);
    HookedExternal* strategy = addExternal({}, 5000, 2000);
    auto timer = [&] { publish(kiv::createEvent(algo::EN_STRATEGY_TIMER, "S1", "u1")); };
    auto heartBeat = [&] { fromSession(in(algo::EN_EXTERNAL_IN_HEARTBEAT, kiv::EVHeartBeat(), kOwnerClient)); };

    timer();  // pid unknown: only logged
    EXPECT_EQ(strategy->getProcState(), algo::SPS_STOPPED);
    fromSession(ready(kOwnerClient, 4242));
    EXPECT_EQ(strategy->getPid(), 4242);
    EXPECT_EQ(strategy->getClientId(), "7");
    EXPECT_EQ(strategy->getProcState(), algo::SPS_RUNNING);
    // READY does not count as a heartbeat, so the first timer after it finds the strategy not
    // alive.
    timer();  // never a heartbeat
    EXPECT_EQ(strategy->getProcState(), algo::SPS_ZOMBIE);
    heartBeat();
    timer();
    EXPECT_EQ(strategy->getProcState(), algo::SPS_RUNNING);

    algo::ExecuteDriver driver;
    strategy->execute(driver);
    EXPECT_EQ(sent(algo::EN_EXTERNAL_OUT_EXECUTE), 1u);
    EXPECT_EQ(strategy->getProcState(), algo::SPS_PENDING_RUN);
    timer();  // alive while pending: unchanged
    EXPECT_EQ(strategy->getProcState(), algo::SPS_PENDING_RUN);
    EXPECT_FALSE(strategy->isReady());
    fromSession(in(algo::EN_EXTERNAL_IN_EXECUTE_FINISH, kiv::EVEmpty(), kOwnerClient));
    EXPECT_EQ(strategy->getProcState(), algo::SPS_RUNNING);
    EXPECT_EQ(strategy->getExecuteStartTime(), 0);
    // 2500 ms exceeds the 2000 ms execution limit but not the 5000 ms heartbeat limit, so a start
    // time left behind by the finished execution would show here as not alive.
    wallMs += 2500;  // past the execution time-out, but the execution ended
    heartBeat();
    EXPECT_TRUE(strategy->isAlive());
}

TEST_F(ExternalStrategyTest, SessionBindingAndClientClose) {
    setRunMode(2);
    HookedExternal* strategy = addExternal({"600000.CS"});
    // Instructions are refused while the strategy is stopped, so without this the bound client's
    // instruction would not reach the manager either.
    strategy->start();
    algo::PositionInstruction instruction;
    instruction.symbol = "600000.CS";

    // Before binding only the owner's READY is taken from a session.
    fromSession(in(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction, kOwnerClient));
    fromSession(ready(kOtherClient, 1, "u2"));
    // Two drops: the instruction sent before any binding, and the READY of user u2. Neither moves
    // the process state.
    EXPECT_EQ(strategy->getDroppedInEvents(), 2);
    EXPECT_EQ(strategy->getProcState(), algo::SPS_STOPPED);
    fromSession(ready(kOwnerClient, 11));
    EXPECT_EQ(strategy->getClientId(), "7");

    // Bound: another client of the owner is ignored, the bound one is served.
    fromSession(in(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction, kOtherClient));
    fromSession(ready(kOtherClient, 12));
    fromSession(in(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction, kOwnerClient));
    // The total grows from 2 to 4 with client 8's instruction and its READY. The pid stays 11, so
    // the refused READY left no trace of its 12.
    EXPECT_EQ(strategy->getDroppedInEvents(), 4);
    EXPECT_EQ(manager->count("executePositionInstructions:1"), 1);
    EXPECT_EQ(strategy->getPid(), 11);

    // Local events stay trusted.
    publish(in(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, instruction));
    EXPECT_EQ(manager->count("executePositionInstructions:1"), 2);

    publish(clientClose(kOtherClient));  // another session's close
    EXPECT_EQ(strategy->getProcState(), algo::SPS_RUNNING);
    // Only the bound client's close ends the binding. It also resets the pid to -1 and empties the
    // client id, which lets another session of the owner bind.
    publish(clientClose(kOwnerClient));
    EXPECT_EQ(strategy->getProcState(), algo::SPS_TERMINATE);
    EXPECT_EQ(strategy->getPid(), -1);
    EXPECT_EQ(strategy->getClientId(), "");
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().systemMsg, "remote strategy disconnected!|");

    fromSession(ready(kOtherClient, 13));  // a new session of the owner may bind now
    EXPECT_EQ(strategy->getClientId(), "8");
    EXPECT_EQ(strategy->getProcState(), algo::SPS_RUNNING);
}

// A bar always goes out as a quote. It is also announced as a first quote when its trade date is
// new for the symbol since the last READY, provided the strategy is running in mode 2. Dates
// 20210104 and 20210105 therefore give two announcements, and the same date twice gives one.
TEST_F(ExternalStrategyTest, FirstQuoteRuleTable) {
    struct Case {
        const char* name;
        int32_t runMode;
        int32_t procState;  // set after READY
        std::vector<kiv::EventPtr> quotes;
        // READY forgets the dates already announced, so a repeated date counts as first again and
        // the same-day case goes from 1 to 2.
        bool readyBetween;  // a READY after the first quote
        size_t firstQuotes, quotesOut;
    };
    auto day = [&](int32_t date) { return barQuote("600000.CS", date); };
    const Case cases[] = {
        {"same day", 2, algo::SPS_RUNNING, {day(20210104), day(20210104)}, false, 1, 2},
        {"next day", 2, algo::SPS_RUNNING, {day(20210104), day(20210105)}, false, 2, 2},
        {"after READY", 2, algo::SPS_RUNNING, {day(20210104), day(20210104)}, true, 2, 2},
        {"pending run", 2, algo::SPS_PENDING_RUN, {day(20210104), day(20210104)}, false, 0, 2},
        {"run mode 0", 0, algo::SPS_RUNNING, {day(20210104), day(20210104)}, false, 0, 2},
        {"tick", 2, algo::SPS_RUNNING, {barQuote("600000.CS", 20210104, 0)}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRunMode(c.runMode);
        recorder->clear();
        HookedExternal* strategy = addExternal({"600000.CS"});
        publish(ready());
        // Has to follow READY, which itself sets the state to running and would overwrite the
        // case's value.
        strategy->setProcState(c.procState);
        for (size_t i = 0; i < c.quotes.size(); ++i) {
            publish(c.quotes[i]);
            if (i == 0 && c.readyBetween) publish(ready());
        }
        EXPECT_EQ(sent(algo::EN_EXTERNAL_OUT_FIRST_QUOTE), c.firstQuotes);
        EXPECT_EQ(sent(algo::EN_EXTERNAL_OUT_QUOTE), c.quotesOut);
        // Quotes during a pending run leave no date behind, so they do not use up the day's
        // first-quote announcement.
        if (c.procState == algo::SPS_PENDING_RUN) {
            EXPECT_TRUE(strategy->getFirstQuoteDates().empty());
        }
        // The next case adds another strategy under the same id "S1", so this one has to leave the
        // container first.
        container->terminateStrategy("S1");
    }
}

// At most one information event leaves per processed event, and which one depends on the change
// flags and on the kind of event. When static and run data have both changed, only the full
// information is sent.
TEST_F(ExternalStrategyTest, StrategyInformationForwardingTable) {
    struct Case {
        const char* name;
        int32_t eventId;
        std::function<void(algo::StrategyData&)> change;
        int32_t expected;  // the one event sent, 0 for none
    };
    const Case cases[] = {
        {"static over run", algo::EN_STRATEGY_TIMER,
         [](auto& d) {
             d.markStaticChanged();
             d.markDynamicRunChanged();
         },
         algo::EN_EXTERNAL_OUT_STRATEGY_INFO},
        {"parameters", algo::EN_STRATEGY_TIMER, [](auto& d) { d.markDynamicParamChanged(); },
         algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_PARAM},
        {"pnl on a quote", algo::EN_QUOTE, [](auto& d) { d.markUrlPnlChanged(); },
         algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX},
        {"orders on an account event", algo::EN_ACCOUNT_UPDATE_ACCOUNT, [](auto& d) { d.markOrderChanged(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        HookedExternal* strategy = addExternal({"600000.CS", "600001.CS"});
        publish(ready());
        // Discards what READY itself caused to be sent, so that only the case's event is counted.
        recorder->clear();
        // Clearing first leaves the case's flags as the only changes the base class sees. The hook
        // refers to this iteration's variables, so it must not run after the iteration ends.
        strategy->hook = [&](const kiv::EventPtr&) {
            strategy->getStrategyData().clearChanges();
            c.change(strategy->getStrategyData());
        };
        kiv::EventPtr event;
        if (c.eventId == algo::EN_QUOTE) {
            event = barQuote("600001.CS", 20210104, 0);  // a tick: not forwarded itself
        } else if (c.eventId == algo::EN_ACCOUNT_UPDATE_ACCOUNT) {
            event = kiv::createEvent(c.eventId, "u1-CS", "");
            event->setObject(strategy->getStrategyData().getAccounts().at("u1-CS"));
        } else {
            event = kiv::createEvent(c.eventId, "S1", "u1");
        }
        publish(event);
        // Gathers every information event of the four kinds, so a duplicate or an extra kind fails
        // the comparison just as a missing one does.
        std::vector<int32_t> infoEvents;
        for (int32_t id : {algo::EN_EXTERNAL_OUT_STRATEGY_INFO, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_PARAM,
                           algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN, algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX}) {
            for (size_t i = 0; i < sent(id); ++i) infoEvents.push_back(id);
        }
        EXPECT_EQ(infoEvents, c.expected == 0 ? std::vector<int32_t>{} : std::vector<int32_t>{c.expected});
        if (c.expected == algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN_EX) {
            // The event sent on a quote carries the position of the quoted symbol alone. With two
            // symbols held and a tick for 600001.CS, the record of 600000.CS is left out.
            const auto& run = recorder->of(c.expected)[0]->getObject<algo::StrategyDynamicRun>();
            ASSERT_EQ(run.symbolPositionList.size(), 1u);
            EXPECT_EQ(run.symbolPositionList.begin()->first, "600001.CS");
            // Everything else is the whole run's; the strategy keeps every record.
            algo::StrategyDynamicRun expected = strategy->getStrategyData().getDynamicRun();
            ASSERT_EQ(expected.symbolPositionList.size(), 2u);
            // Erases from a copy, which then has to equal the sent run in full, so any other field
            // lost on the way shows up in the JSON.
            expected.symbolPositionList.erase("600000.CS");
            EXPECT_EQ(run.writeToJsonString(), expected.writeToJsonString());
        }
        // The triggering account event has an empty user, yet accounts forwarded to the runtime
        // carry the owner's.
        for (const auto& e : recorder->of(algo::EN_EXTERNAL_OUT_ACCOUNT)) EXPECT_EQ(e->getUserId(), "u1");
        container->terminateStrategy("S1");
    }
}

// Checks the order of the gates: the strategy's state first, then the external order id for
// quantity and value instructions. Position instructions pass without such an id, and cancels pass
// even when stopped.
TEST_F(ExternalStrategyTest, InstructionIntakeTable) {
    HookedExternal* strategy = addExternal({"600000.CS"});
    publish(ready());
    algo::OrderQtyInstruction qty;
    qty.symbol = "600000.CS";
    algo::OrderValueInstruction value;
    value.symbol = "600000.CS";
    algo::PositionInstruction position;
    position.symbol = "600000.CS";

    // Stopped: order placing refused, cancels run.
    LogWatch refused("logic", "S1|instruction refused, state=SS_STOPPED");
    publish(in(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, position));
    publish(in(algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION, algo::OrderCancelInstruction()));
    EXPECT_EQ(refused.seen(), 1);
    EXPECT_EQ(manager->count("executePositionInstructions:1"), 0);
    EXPECT_EQ(manager->count("cancel"), 1);

    strategy->start();
    LogWatch invalid("error", "S1|invalid order instruction. external order id is NULL|");
    publish(in(algo::EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION, qty));
    publish(in(algo::EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION, value));
    EXPECT_EQ(invalid.seen(), 2);
    EXPECT_EQ(manager->count("qty") + manager->count("value"), 0);
    qty.externalOrderID = "x";
    value.externalOrderID = "y";
    publish(in(algo::EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION, qty));
    publish(in(algo::EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION, value));
    publish(in(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, position));
    publish(in(algo::EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION, algo::PositionPercentInstruction()));
    EXPECT_EQ(manager->count("qty"), 1);
    EXPECT_EQ(manager->count("value"), 1);
    EXPECT_EQ(manager->count("executePositionInstructions:1"), 1);
    EXPECT_EQ(manager->count("percent"), 1);

    // Compares the total number of calls, so the order percent instruction is shown to reach no
    // method of the manager, whatever its name.
    const size_t calls = manager->calls.size();
    publish(in(algo::EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION, algo::OrderPercentInstruction()));
    EXPECT_EQ(manager->calls.size(), calls);  // logged only

    algo::EVExternalMsg message;
    message.msg = "hello";
    publish(in(algo::EN_EXTERNAL_IN_CUSTOM_MSG, message));
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().customMsg, "hello");
}

// Requests are answered without any READY; only the exit notice to the runtime depends on one. A
// request from a session of another user still gets an answer, with an error code in place of
// success.
TEST_F(ExternalStrategyTest, SessionRequests) {
    setRunMode(2);
    HookedExternal* strategy = addExternal({"600000.CS"});
    // Put in by key with an empty id, so the answer must hold one account fewer than the
    // strategy's map.
    strategy->getStrategyData().getAccounts()["broken"] = algo::Account();  // no id: skipped
    res.positions->add("u1-CS", "600000.CS", "ta1");

    publish(in(algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ, algo::StrategyInitInfoReq()));
    auto answers = recorder->of(algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP);
    ASSERT_EQ(answers.size(), 1u);
    // Refers into an event held by answers, so it must be read before answers is assigned again
    // below.
    const auto& init = answers[0]->getObject<algo::StrategyInitInfo>();
    EXPECT_EQ(answers[0]->getObject<kiv::EVRsp>().ret, 0);
    EXPECT_EQ(answers[0]->getUserId(), "");
    EXPECT_EQ(init.accounts.size(), strategy->getStrategyData().getAccounts().size() - 1);
    for (const algo::Account& account : init.accounts) EXPECT_FALSE(account.id.empty());

    recorder->clear();
    // The answer to a session goes to that session's client id, so the recorder also listens as
    // client 8 to receive the refusal.
    hub()->subscribe(recorder, algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP, "S1", kOtherClient, "");
    fromSession(in(algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ, algo::StrategyInitInfoReq(), kOtherClient, "u2"));
    answers = recorder->of(algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->getObject<kiv::EVRsp>().ret, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);

    algo::StrategyDataSetReq pool;
    pool.symbols = {"600001.CS"};
    publish(in(algo::EN_STRATEGY_SET_DATA_REQ, pool));
    const auto set = recorder->of(algo::EN_STRATEGY_SET_DATA_RSP);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]->getObject<algo::StrategyDataSetRsp>().symbols, std::vector<std::string>{"600001.CS"});
    EXPECT_EQ(keeper->associationCount(), 1);

    // The close request: exit only while forwarding is open, the answer always.
    publish(in(algo::EN_STRATEGY_CLOSE_REQ, algo::StrategyId()));
    EXPECT_EQ(sent(algo::EN_EXTERNAL_OUT_EXIT), 0u);
    publish(ready());
    publish(in(algo::EN_STRATEGY_CLOSE_REQ, algo::StrategyId()));
    const auto exits = recorder->of(algo::EN_EXTERNAL_OUT_EXIT);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]->getObject<algo::ExternalStrategyExit>().code, Tavrin::ENO_EXTERNAL_WEB_CLOSE);
    EXPECT_EQ(exits[0]->getObject<algo::ExternalStrategyExit>().msg, "策略被从Web端主动断开!");
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_CLOSE_RSP).size(), 2u);

    // Removal tells the runtime the strategy is gone.
    container->removeStrategy("S1");
    // The recorder was not cleared, so the earlier web-close exit is still at index 0 and the one
    // caused by the removal is at index 1, told apart by its code.
    const auto gone = recorder->of(algo::EN_EXTERNAL_OUT_EXIT);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[1]->getObject<algo::ExternalStrategyExit>().code, Tavrin::ENO_STRATEGY_BE_TERMINATED);
}

}  // namespace
