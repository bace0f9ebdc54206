// The engine strategy object in a synchronous container on a single-mode hub: what init
// subscribes, the event entry (errors, dropped events, termination inside its own event), run
// state and control requests with the caller check, readiness and execution, orders and PnL.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/market/market_session_manager.h"
#include "framework/event/remote_session_server.h"
#include "strategy_test_util.h"

namespace {

using books_test::LogWatch;
using books_test::quote;
using strategy_test::orderUpdate;
using strategy_test::quoteEvent;
using strategy_test::RecordingExecutionManager;
using strategy_test::request;

// A strategy that runs a hook after each dispatch, inside its event.
class HookedStrategy : public algo::Strategy {
  public:
    using algo::Strategy::Strategy;
    // The hook runs after the normal dispatch but before the event is finished. It can therefore
    // call isReady() for the current event, and an exception it throws reaches the strategy's own
    // event entry as a handler's would.
    void onProcessEvent(const kiv::EventPtr& event) override {
        algo::Strategy::onProcessEvent(event);
        if (hook) hook(event);
    }
    // May be left empty or swapped between two events. Lambdas that capture a test's locals by
    // reference rely on publish() handling the event before it returns.
    std::function<void(const kiv::EventPtr&)> hook;
};

class Analyzer : public algo::IStrategyAnalyzer {
  public:
    explicit Analyzer(int instructions, bool throws = false) : instructions(instructions), throws(throws) {}
    void init(algo::Strategy*) override {}
    void analyze(algo::Strategy*, algo::ExecuteDriver&, std::vector<algo::PositionInstruction>& out) override {
        // Counted before the throw, so a failing call counts as well.
        ++asked;
        if (throws) throw std::runtime_error("bad");
        for (int i = 0; i < instructions; ++i) out.emplace_back();
    }
    // Left public and mutable so a test can change the result after the analyzer has been added to
    // a strategy, through the shared pointer it kept.
    int instructions;
    bool throws;
    int asked = 0;
};

class StrategyTest : public strategy_test::StrategyFixture {
  protected:
    // Works like the fixture's add(), but with the hooked type. The container takes the strategy
    // over, so the returned pointer is valid only until the strategy is terminated. The manager
    // member now points at this strategy's recorder.
    HookedStrategy* addHooked(const std::vector<std::string>& symbols, int32_t type = algo::ST_SINGLE_INTERNAL) {
        manager = new RecordingExecutionManager();
        auto* strategy = new HookedStrategy(data(symbols, type), container.get(), manager);
        EXPECT_EQ(container->addStrategy(strategy), 0);
        return strategy;
    }
    // The resource's simulated clock. Moving it with setTime() also fires the timers that have
    // come due, so time in these tests advances only when a test says so.
    algo::Clock* clock() { return algo::ResManager::getInstance()->getClock(res.name); }
    // The result codes of the recorded replies of one id.
    std::vector<int32_t> codes(int32_t id) {
        // Keeps the order of the replies. No reply gives an empty list, so comparing with a
        // one-element list checks both the code and that there was exactly one reply.
        std::vector<int32_t> out;
        for (const auto& e : recorder->of(id)) out.push_back(e->getObject<kiv::EVRsp>().ret);
        return out;
    }
};

TEST_F(StrategyTest, InitSubscribesQuotesOfItsSymbolsAndQuoteExOnlyWithATickGranularity) {
    algo::Strategy* strategy = add({"600000.CS"});
    EXPECT_TRUE(strategy->isInited());
    publish(quoteEvent(quote("600000.CS", 10)));
    publish(quoteEvent(quote("000001.CS", 10)));  // not held: not subscribed
    // Same symbol and same quote as before; only the event id differs. The count of 1 below thus
    // comes from the plain quote alone.
    kiv::EventPtr ex = kiv::createEvent(algo::EN_QUOTE_EX, "600000.CS", "");
    ex->setObject(quote("600000.CS", 10));
    publish(ex);
    EXPECT_EQ(manager->count("notifyCachedSymbol:600000.CS"), 1);
    EXPECT_EQ(manager->count("notifyCachedSymbol:000001.CS"), 0);

    // A second strategy on the same symbol whose configuration has one granularity entry. That
    // entry is what makes it subscribe to EN_QUOTE_EX.
    algo::StrategyInfo info = strategy_books::internalInfo("u1", {"600000.CS"});
    info.staticConf.id = "S2";
    info.staticConf.gran.emplace_back();
    info.staticConf.gran.back().barType = 4;
    algo::StrategyData withTicks(res.name);
    ASSERT_EQ(withTicks.init(info, {}), 0);
    auto* tickManager = new RecordingExecutionManager();
    ASSERT_EQ(container->addStrategy(new algo::Strategy(withTicks, container.get(), tickManager)), 0);
    // S2 was added after the plain quote had been published, so its single notification can only
    // come from this event.
    publish(ex);
    EXPECT_EQ(tickManager->count("notifyCachedSymbol:600000.CS"), 1);
}

TEST_F(StrategyTest, AHandlerExceptionPutsTheStrategyInErrorAndItKeepsReceiving) {
    HookedStrategy* strategy = addHooked({"600000.CS"});
    // The text of a standard exception is appended to the system message, giving "exception:x".
    // The thrown int further down carries no text and leaves just "exception".
    strategy->hook = [](const kiv::EventPtr&) { throw std::runtime_error("x"); };
    publish(quoteEvent(quote("600000.CS", 10)));
    EXPECT_EQ(strategy->getState(), algo::SS_ERROR);
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().systemMsg, "exception:x");
    // The current event id is cleared although the handler threw; otherwise the strategy would
    // look as if it were still inside the event.
    EXPECT_EQ(strategy->getCurEventId(), algo::Strategy::kNoEventId);
    strategy->hook = [](const kiv::EventPtr&) { throw 42; };
    // An error does not overwrite an earlier one, as the state table shows for setError(). The
    // strategy has to leave SS_ERROR before the second message can appear.
    strategy->changeState(algo::SS_RUNNING);
    publish(quoteEvent(quote("600000.CS", 11)));
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().systemMsg, "exception");
    // Both quotes reached the manager: the hook throws only after the normal dispatch, and the
    // error state does not stop later events.
    EXPECT_EQ(manager->count("notifyCachedSymbol:600000.CS"), 2);
}

TEST_F(StrategyTest, EventsBeforeInitAreDropped) {
    manager = new RecordingExecutionManager();
    // The strategy is built but not added to the container, so it is not initialized and has no
    // subscriptions. The event is therefore handed to its listener directly.
    auto* strategy = new algo::Strategy(data({"600000.CS"}), container.get(), manager);
    LogWatch dropped("error", "strategy is in not ready status! SS_STOPPED");
    strategy->getListener()->onEvent(quoteEvent(quote("600000.CS", 10)));
    EXPECT_EQ(dropped.seen(), 1);
    EXPECT_EQ(manager->count("notifyCachedSymbol:600000.CS"), 0);
    // The container was not given this strategy, so the test has to delete it.
    delete strategy;
}

TEST_F(StrategyTest, TerminateInsideItsOwnEventDestroysAfterTheEventAndNotifiesRisk) {
    algo::Strategy* strategy = add({"600000.CS"});
    kiv::IEventListenerPtr listener = strategy->getListener();  // outlives the strategy
    LogWatch terminated("logic", "S1|strategy is already teminated!");
    // The hub is synchronous: when this call returns, the strategy has handled the request,
    // replied and been destroyed. The strategy pointer must not be used after this line.
    publish(request(algo::EN_STRATEGY_TERMINATE_REQ, "S1"));
    EXPECT_EQ(terminated.seen(), 1);
    EXPECT_EQ(codes(algo::EN_STRATEGY_TERMINATE_RSP), std::vector<int32_t>{0});
    EXPECT_EQ(container->getStrategyCount(), 0);  // destroyed once its event returned

    // The risk side is told once, with the strategy's id and its user; the account stays empty.
    const auto risk = recorder->of(algo::EN_RISK_STRATEGY_TERMINATE);
    ASSERT_EQ(risk.size(), 1u);
    const algo::RiskControlReq& payload = risk[0]->getObject<algo::RiskControlReq>();
    EXPECT_EQ(payload.strategyId, "S1");
    EXPECT_EQ(payload.userId, "u1");
    EXPECT_EQ(payload.ruleType, 0);
    EXPECT_EQ(payload.action, 1);
    EXPECT_EQ(payload.accountId, "");

    // Nothing reaches the destroyed strategy: the listener is detached.
    listener->onEvent(quoteEvent(quote("600000.CS", 10)));
    // A request through the hub finds no subscriber either, so there is not even a refusal to
    // record.
    publish(request(algo::EN_STRATEGY_START_REQ, "S1"));
    EXPECT_TRUE(recorder->of(algo::EN_STRATEGY_START_RSP).empty());
}

// Force gets past open positions and orders but not past the error state. With both a position and
// an order the reply is 338, the code for the position; 340 is seen when only an order is open.
TEST_F(StrategyTest, TerminateRequestTable) {
    struct Case {
        const char* name;
        bool error, position, order, force;
        int32_t code;
    };
    const Case cases[] = {
        {"error, forced", true, false, false, true, 339},
        {"position and order", false, true, true, false, 338},
        {"order only", false, false, true, false, 340},
        {"forced with both", false, true, true, true, 0},
        {"clean", false, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies are recorded across cases, so the list is emptied to leave one code per case.
        recorder->clear();
        algo::Strategy* strategy = add({"600000.CS"});
        // An order in state OST_NEW stays open, which is what the order check looks for.
        if (c.order) publish(orderUpdate("600000.CS", "o1", algo::OST_NEW));
        if (c.position) {
            publish(quoteEvent(quote("600000.CS", 10)));
            strategy->processExecution(books_test::fill("600000.CS", algo::PS_LONG, algo::PE_OPEN, 100, 10),
                                       quote("600000.CS", 10));
        }
        if (c.error) strategy->setError("boom");
        publish(request(algo::EN_STRATEGY_TERMINATE_REQ, "S1", c.force));
        EXPECT_EQ(codes(algo::EN_STRATEGY_TERMINATE_RSP), std::vector<int32_t>{c.code});
        // After an accepted request the strategy object is gone, so only the container may be
        // asked. After a refusal it is still alive and its state can be read.
        if (c.code == 0) {
            EXPECT_EQ(container->getStrategyCount(), 0);
        } else {
            EXPECT_EQ(strategy->getState(), c.error ? algo::SS_ERROR : algo::SS_STOPPED);
            // A refused strategy is still registered as S1. It is removed through the container,
            // past the checks of the request, so the next case can add the same id again.
            container->terminateStrategy("S1");
        }
    }
}

TEST_F(StrategyTest, StateTable) {
    algo::Strategy* strategy = add({"600000.CS"});
    struct Step {
        int32_t request;
        int32_t response;
        int32_t state;
    };
    // The steps build on each other: each starts from the state the step before left behind. The
    // last one shows that a stopped strategy can be started again.
    const Step steps[] = {
        {algo::EN_STRATEGY_START_REQ, algo::EN_STRATEGY_START_RSP, algo::SS_RUNNING},
        {algo::EN_STRATEGY_PAUSE_REQ, algo::EN_STRATEGY_PAUSE_RSP, algo::SS_PAUSED},
        {algo::EN_STRATEGY_STOP_REQ, algo::EN_STRATEGY_STOP_RSP, algo::SS_STOPPED},
        {algo::EN_STRATEGY_START_REQ, algo::EN_STRATEGY_START_RSP, algo::SS_RUNNING},
    };
    for (const Step& step : steps) {
        // Clearing per step ties the reply and the published dynamic run data to this request and
        // not to an earlier one.
        recorder->clear();
        publish(request(step.request, "S1"));
        EXPECT_EQ(strategy->getState(), step.state) << step.request;
        EXPECT_EQ(codes(step.response), std::vector<int32_t>{0}) << step.request;
        EXPECT_FALSE(recorder->of(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN).empty()) << step.request;
    }
    // Taken after two starts by request; the direct start() below must not move it.
    const int64_t startTime = strategy->getStrategyData().getDynamicRun().startTime;
    EXPECT_GT(startTime, 0);
    strategy->start();
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().startTime, startTime);  // the first stays

    strategy->setError("first");
    strategy->setError("second");  // nothing, not even the message
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().systemMsg, "first");
    // canStart() only answers a question. The start request below is accepted from SS_ERROR even
    // though the answer here is false.
    EXPECT_FALSE(strategy->canStart());
    publish(request(algo::EN_STRATEGY_START_REQ, "S1"));  // no state check before 603
    EXPECT_EQ(strategy->getState(), algo::SS_RUNNING);
    EXPECT_TRUE(strategy->canStart());
}

TEST_F(StrategyTest, ControlRequestsFromAnotherUsersSessionAreRefusedWith111) {
    algo::Strategy* strategy = add({"600000.CS"});
    struct Case {
        const char* name;
        uint32_t clientId;
        const char* userId;
        bool platform;
        bool accepted;
    };
    // There are three ways to be accepted: the session's user is the owner, the session is marked
    // as the platform, or the client id is 0, which means the request came from inside the
    // process. In the last case the empty user does not matter.
    const Case cases[] = {
        {"owner's session", 7, "u1", false, true},
        {"other user's session", 8, "u2", false, false},
        {"platform session", 9, "svc", true, true},
        {"in process", 0, "", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from SS_STOPPED, so SS_RUNNING afterwards can only be due to this
        // request, and a refusal shows as no change.
        strategy->changeState(algo::SS_STOPPED);
        recorder->clear();
        // The reply carries the request's client id: only that session's listener gets it.
        hub()->subscribe(recorder, algo::EN_STRATEGY_START_RSP, "S1", c.clientId, "");
        kiv::EventPtr start = request(algo::EN_STRATEGY_START_REQ, "S1");
        // getUserId() returns a reference, so this replaces the user that request() had filled in.
        start->getUserId() = c.userId;
        if (c.platform) start->getExtendParam()["PLATFORM"] = "1";
        start->setClientId(c.clientId);
        // A remote request is published by tag only, as the session's serving side does.
        hub()->sendEvent(start, false, true, "");
        EXPECT_EQ(strategy->getState(), c.accepted ? algo::SS_RUNNING : algo::SS_STOPPED);
        const auto replies = recorder->of(algo::EN_STRATEGY_START_RSP);
        ASSERT_EQ(replies.size(), 1u);
        // A refusal is also answered exactly once, and to the client that asked.
        EXPECT_EQ(replies[0]->getClientId(), c.clientId);
        EXPECT_EQ(replies[0]->getObject<kiv::EVRsp>().ret, c.accepted ? 0 : Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
        // The subscription is tied to this case's client id. It is taken back so that the next
        // case does not collect replies through it.
        hub()->unsubscribe(recorder, algo::EN_STRATEGY_START_RSP, "S1", c.clientId, "");
    }
}

TEST_F(StrategyTest, OrdersMoveThroughBothMapsAndAFinalOrderOfAnUnknownSymbolIs327) {
    algo::Strategy* strategy = add({"600000.CS"});
    // Reads the number of open orders and the orders found by exchange id together, so a step that
    // updates one map but not the other shows up at once.
    auto held = [&] {
        std::vector<algo::OrderWrapperPtr> out;
        strategy->getOrderByExOrderID("ex-o1", out);
        return std::make_pair(strategy->getOrderCount(), out.size());
    };
    publish(orderUpdate("600000.CS", "o1", algo::OST_NEW));
    EXPECT_EQ(held(), std::make_pair(1, size_t{1}));
    publish(orderUpdate("600000.CS", "o1", algo::OST_PARTIALLY_FILLED));
    EXPECT_EQ(held(), std::make_pair(1, size_t{1}));
    publish(orderUpdate("600000.CS", "o1", algo::OST_FILLED));
    EXPECT_EQ(held(), std::make_pair(0, size_t{0}));
    // The manager hears of all three updates, including the final one that removes the order from
    // both maps. The dash marks an update without an execution.
    EXPECT_EQ(manager->count("onOrder:0:o1:-"), 3);

    strategy->getStrategyData().markDynamicRunChanged();
    // The update names this strategy but carries a symbol it does not hold. The exception raised
    // for it ends in the error state, as any handler exception does.
    strategy->onEvent(orderUpdate("000001.CS", "o2", algo::OST_FILLED,
                                  books_test::fill("000001.CS", algo::PS_LONG, algo::PE_OPEN, 100, 10)));
    EXPECT_EQ(strategy->getState(), algo::SS_ERROR);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().systemMsg.rfind(
                  "exception:order symbol confusion! not belong to strategy.", 0),
              0u);
    EXPECT_EQ(manager->count("onOrder:0:o2:x"), 0);  // the manager is not told
}

// The tag names the strategy, yet only the strategy's own user's orders are booked under it: an
// update of another user's order (or one without user) changes no order, position or profit.
TEST_F(StrategyTest, AnOrderUpdateOfAnotherUserIsNotBooked) {
    algo::Strategy* strategy = add({"600000.CS"});
    // Both users run against the same strategy, so the zero counts of the second pass also confirm
    // that the first left nothing behind. The log watch is new in each pass and expects two lines,
    // one per update.
    for (const char* user : {"u2", ""}) {
        SCOPED_TRACE(user);
        LogWatch ignored("error", "|order update of another user ignored!oid=o1|user=" + std::string(user));
        publish(orderUpdate("600000.CS", "o1", algo::OST_NEW, nullptr, user));
        algo::ExecutionWrapperPtr fill = books_test::fill("600000.CS", algo::PS_LONG, algo::PE_OPEN, 100, 10);
        // A non-zero commission makes booking visible in the totals too, beside the order and the
        // position.
        fill->execution.baseOrder.commission = 5;
        publish(orderUpdate("600000.CS", "o1", algo::OST_FILLED, fill, user));
        EXPECT_EQ(ignored.seen(), 2);
        EXPECT_EQ(strategy->getOrderCount(), 0);
        EXPECT_EQ(strategy->getStrategyData().getSymbolPosition("600000.CS").longPosition.posQty, 0);
        EXPECT_EQ(strategy->getStrategyData().getDynamicRun().totalCommission, 0);
        // The two counts cover the update without an execution and the one with it.
        EXPECT_EQ(manager->count("onOrder:0:o1:-") + manager->count("onOrder:0:o1:x"), 0);
        // An ignored update is logged but is not an error of the strategy; an unknown symbol, by
        // contrast, puts it in SS_ERROR.
        EXPECT_NE(strategy->getState(), algo::SS_ERROR);
    }
    // The owner's own order is booked.
    publish(orderUpdate("600000.CS", "o1", algo::OST_NEW));
    EXPECT_EQ(strategy->getOrderCount(), 1);
}

// The entry drops a notice of a user's session before anything of the event is handled: the
// change flags of the event before stay for the publishing step, no handler runs.
TEST_F(StrategyTest, ANoticeOfAUsersSessionIsDroppedBeforeTheEntryTouchesAnything) {
    algo::Strategy* strategy = add({"600000.CS"});
    // One accepted quote and one filled order give the state to compare with: last price 10, no
    // open order, one notification and the order-changed flag set.
    strategy->onEvent(quoteEvent(quote("600000.CS", 10)));
    strategy->onEvent(orderUpdate("600000.CS", "f1", algo::OST_FILLED,
                                  books_test::fill("600000.CS", algo::PS_LONG, algo::PE_OPEN, 100, 10)));
    ASSERT_TRUE(strategy->getStrategyData().isOrderChanged());
    // Stamps the event in place and returns it, so it can wrap the event in the call. The client
    // id is the same in all uses; only the user and the platform mark vary.
    const auto stamped = [](const kiv::EventPtr& event, const std::string& user, bool platform) {
        event->setClientId(7);
        event->setUserId(user);
        if (platform) event->getExtendParam()[kiv::kPlatformParam] = "1";
        return event;
    };
    // The owner u1 is tried as well: a notice is refused from the owner's session too, although a
    // control request from there is accepted.
    for (const char* user : {"u2", "u1"}) {
        SCOPED_TRACE(user);
        strategy->onEvent(stamped(quoteEvent(quote("600000.CS", 999)), user, false));
        strategy->onEvent(stamped(orderUpdate("600000.CS", "o1", algo::OST_NEW), user, false));
    }
    algo::Quote cached;
    ASSERT_TRUE(strategy->getStrategyData().getQuote("600000.CS", cached));
    // 999 would show that a session's quote had got into the cache.
    EXPECT_EQ(cached.last, 10);
    EXPECT_EQ(strategy->getOrderCount(), 0);
    EXPECT_TRUE(strategy->getStrategyData().isOrderChanged());
    EXPECT_EQ(strategy->getCurEventId(), algo::Strategy::kNoEventId);
    EXPECT_EQ(manager->count("notifyCachedSymbol:600000.CS"), 1);
    // Two users with one quote and one order update each make four dropped notices.
    EXPECT_EQ(strategy->getDroppedNotices(), 4);

    // The same client id with the platform mark gets through: the price moves to 11 and the drop
    // counter stays at 4.
    strategy->onEvent(stamped(quoteEvent(quote("600000.CS", 11)), "svc", true));
    ASSERT_TRUE(strategy->getStrategyData().getQuote("600000.CS", cached));
    EXPECT_EQ(cached.last, 11);
    EXPECT_EQ(strategy->getDroppedNotices(), 4);
}

TEST_F(StrategyTest, AnExecutionBeforeAnyQuoteIsStillCounted) {
    algo::Strategy* strategy = add({"600000.CS"});
    algo::ExecutionWrapperPtr fill = books_test::fill("600000.CS", algo::PS_LONG, algo::PE_OPEN, 100, 10);
    fill->execution.baseOrder.commission = 5;
    // No quote has been published for the symbol. Commission and quantity must still be booked,
    // since they come from the execution alone.
    publish(orderUpdate("600000.CS", "o1", algo::OST_FILLED, fill));
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().totalCommission, 5);
    EXPECT_EQ(strategy->getStrategyData().getSymbolPosition("600000.CS").longPosition.posQty, 100);
}

TEST_F(StrategyTest, QuotesMoveStrategyPnlOnlyForMultiSymbolStrategies) {
    // Runs the same fill and price move for both types, so the strategy type is the only
    // difference.
    for (int32_t type : {algo::ST_SINGLE_INTERNAL, algo::ST_MULITI_INTERNAL}) {
        SCOPED_TRACE(type);
        algo::Strategy* strategy = add({"600000.CS"}, type);
        publish(quoteEvent(quote("600000.CS", 10)));
        strategy->processExecution(books_test::fill("600000.CS", algo::PS_LONG, algo::PE_OPEN, 100, 10),
                                   quote("600000.CS", 10));
        // Copied by value after the fill and before the price moves. The run read further down is
        // a reference to live data and could not serve as the baseline.
        const double before = strategy->getStrategyData().getDynamicRun().urPnL;
        // The price goes from 10 to 11 on a long of 100, so the unrealized profit has to rise
        // wherever it is recalculated on a quote.
        publish(quoteEvent(quote("600000.CS", 11)));
        const algo::StrategyDynamicRun& run = strategy->getStrategyData().getDynamicRun();
        if (type == algo::ST_SINGLE_INTERNAL) {
            EXPECT_EQ(run.urPnL, before);
        } else {
            EXPECT_GT(run.urPnL, before);
            EXPECT_DOUBLE_EQ(run.overallPnL, run.urPnL + run.PnL);
        }
        // Frees the id S1 for the second type.
        container->terminateStrategy("S1");
    }
}

TEST_F(StrategyTest, ReadinessFollowsTheExecuteTiming) {
    HookedStrategy* strategy = addHooked({"600000.CS"});
    strategy->start();
    const int64_t t = clock()->now();
    std::vector<bool> answers;
    std::vector<int64_t> lastTimes;
    // isReady() is asked inside the event because its answer depends on which event is being
    // handled. One millisecond before the full second it is false; at t + 1000 it is true.
    strategy->hook = [&](const kiv::EventPtr&) {
        clock()->setTime(t + 999);
        answers.push_back(strategy->isReady());
        clock()->setTime(t + 1000);
        answers.push_back(strategy->isReady());
        lastTimes.push_back(strategy->getLastTime());
    };
    publish(quoteEvent(quote("600000.CS", 10)));
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    // A true answer also moves the last time to the current clock, so isReady() is not a plain
    // query: asking it changes when the next answer can be true.
    EXPECT_EQ(lastTimes, std::vector<int64_t>{t + 1000});

    // ET_IMMEDIATE with the clock 5 ms behind: ready, reported, _lastTime kept.
    strategy->setEventExecuteTiming(algo::EN_QUOTE, algo::ET_IMMEDIATE);
    // The clock still stands at t + 1000, which is also the last time stored by the run above.
    // Setting it 5 ms lower therefore puts it behind the last time.
    const int64_t back = clock()->now();
    answers.clear();
    lastTimes.clear();
    strategy->hook = [&](const kiv::EventPtr&) {
        clock()->setTime(back - 5);
        answers.push_back(strategy->isReady());
        lastTimes.push_back(strategy->getLastTime());
    };
    LogWatch reported("error", "|quote time error!_lastTime=");
    publish(quoteEvent(quote("600000.CS", 10)));
    EXPECT_EQ(answers, std::vector<bool>{true});
    // The last time does not follow the clock backwards; it stays at the higher value.
    EXPECT_EQ(lastTimes, std::vector<int64_t>{back});
    EXPECT_EQ(reported.seen(), 1);

    // An order update never triggers the analyzers.
    answers.clear();
    // Only the event kind decides here: the quote before it was answered with true under
    // ET_IMMEDIATE, a setting made for EN_QUOTE alone.
    strategy->hook = [&](const kiv::EventPtr&) { answers.push_back(strategy->isReady()); };
    publish(orderUpdate("600000.CS", "o1", algo::OST_NEW));
    EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(StrategyTest, ExecuteStopsAtTheFirstAnalyzerWithInstructionsAndWrapsFailuresIn332) {
    algo::Strategy* strategy = add({"600000.CS"});
    auto none = std::make_shared<Analyzer>(0);
    auto two = std::make_shared<Analyzer>(2);
    auto third = std::make_shared<Analyzer>(1);
    // Analyzers are asked in the order they were added, and the first part of the test depends on
    // it.
    for (const auto& a : {none, two, third}) strategy->addAnalyzer(a);
    algo::ExecuteDriver driver;
    // The first analyzer returns nothing, the second returns two instructions, and the run ends
    // there. The third is not asked, and its one instruction does not reach the manager.
    strategy->execute(driver);
    EXPECT_EQ(manager->instructions.size(), 2u);
    EXPECT_EQ(third->asked, 0);
    EXPECT_EQ(driver.driverType, 0);

    // The failing analyzer is added last, so the ones before it must return nothing or the run
    // would stop before reaching it.
    strategy->addAnalyzer(std::make_shared<Analyzer>(0, true));
    two->instructions = 0;
    third->instructions = 0;
    try {
        strategy->execute(driver);
        FAIL() << "no exception";
    } catch (const algo::StrategyException& e) {
        // The runtime_error comes out as a StrategyException with code 332, its text now led by
        // the strategy id and followed by the original reason.
        EXPECT_EQ(e.getErrCode(), 332);
        EXPECT_EQ(std::string(e.what()).rfind("S1 run analyze exception. reason: bad", 0), 0u) << e.what();
    }
}

TEST_F(StrategyTest, TimersFireOnSimulatedTimeAndCheckOrders) {
    add({"600000.CS"});
    // No event is published in this test; moving the clock is enough to run the timer. With the
    // default interval of 10000 ms there is no check at 9999, one at 10000 and a second at 20000.
    const int64_t t = clock()->now();
    clock()->setTime(t + 9999);
    EXPECT_EQ(manager->count("checkOrder"), 0);
    clock()->setTime(t + 10000);
    EXPECT_EQ(manager->count("checkOrder"), 1);
    clock()->setTime(t + 20000);
    EXPECT_EQ(manager->count("checkOrder"), 2);
}

TEST_F(StrategyTest, MarketTimingRegistrationsFollowTheClockMap) {
    algo::Strategy* strategy = add({"600000.CS"});
    // The offset is passed on unchanged as seconds. The event tag joins the strategy id and the
    // timing's name, which keeps the registrations of two strategies apart.
    strategy->resetMstClock({{algo::MST_OPEN, -300}});
    ASSERT_EQ(strategy->getMarketTimingNotifies().size(), 1u);
    EXPECT_EQ(strategy->getMarketTimingNotifies()[0].eventTag, "S1_MST_OPEN");
    EXPECT_EQ(strategy->getMarketTimingNotifies()[0].notifyTimeSec, -300);
    // A reset replaces the whole set and does not merge: an empty map removes the registration
    // made above.
    strategy->resetMstClock({});
    EXPECT_TRUE(strategy->getMarketTimingNotifies().empty());
}

// Covers a negative value, zero and a positive one. The first two fall back to 10000 and 1000; the
// 7 is used as it is.
TEST_F(StrategyTest, ConfiguredPeriodsOnlyReplaceTheDefaultsWhenPositive) {
    algo::StrategyData made = data({"600000.CS"});
    made.getStaticConf().timerInterval = -1;
    made.getStaticConf().highTiming = 0;
    made.getStaticConf().lowTiming = 7;
    // Built on the stack and not added to the container, so the values checked below are those set
    // by construction alone, without init.
    algo::Strategy strategy(made, container.get(), new RecordingExecutionManager());
    EXPECT_EQ(strategy.getTimerInterval(), 10000);
    EXPECT_EQ(strategy.getHighTiming(), 1000);
    EXPECT_EQ(strategy.getLowTiming(), 7);
    EXPECT_EQ(strategy.getCurEventId(), algo::Strategy::kNoEventId);
}

}  // namespace
