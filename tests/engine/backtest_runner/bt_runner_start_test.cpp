// Start, stop and the ends of a run: every failure reaches the strategy as one 1502.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <utility>

#include "common/eno_codes.h"
#include "engine/backtest/bt_local_runner.h"
#include "engine/position/position_manager.h"
#include "engine/res/res_manager.h"
#include "protocol/quote.h"
#include "runner_fixture.h"
#include "support/engine/engine_fixture.h"

namespace {

using runner_test::event;
using runner_test::exitOf;

// Runners made through this fixture share one sink, so a test with several runners gives the
// others a sink of their own. The runner is handed the sink's address, not a copy, so the sink has
// to stay alive for as long as a runner may push.
class RunnerStartTest : public engine_fixture::LoadedCalendar {
  protected:
    // Wires the proxy, the strategy and the parameters but starts nothing. The caller can
    // therefore queue events or replace the replay sources before it calls prepare, start or
    // startRun.
    std::shared_ptr<algo::BTLocalRunner> make(const algo::BackTestParam& p, const algo::StrategyInfo& info) {
        auto runner = std::make_shared<algo::BTLocalRunner>();
        runner->setProxy(&sink);
        runner->setStrategyInfo(info);
        runner->setBackTestParam(p);
        return runner;
    }
    // The whole parameter object travels as the event's payload. The tests queue this event ahead
    // of EN_BACKTEST_START_REQ, because the start request works from the parameters adopted before
    // it.
    kiv::EventPtr modifyParam(const algo::BackTestParam& p) {
        kiv::EventPtr made = event(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM);
        made->setObject(p);
        return made;
    }

    runner_test::RecordingSink sink;
};

TEST_F(RunnerStartTest, EmptyGranFailsTheStartAndTheQueuedEventsNeverRun) {
    const algo::BackTestParam p = runner_test::param("20210104", "20210108");
    algo::StrategyInfo info = runner_test::strategyInfo("S-gran");
    // Just the strategy's own gran is emptied. The parameters from param() still hold a one-minute
    // bar, so the 406 comes from the strategy's configuration.
    info.staticConf.gran.clear();
    auto runner = make(p, info);
    runner->sendRunnerEvent(modifyParam(p));
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
    const algo::EnoStatus status = runner->startRun();
    EXPECT_EQ(status.code, 406);
    EXPECT_EQ(status.message, "match type should not be empty!");
    // Comparing the whole list shows two things at once: the exit was pushed once, and neither of
    // the two queued events produced any output.
    EXPECT_EQ(sink.pushedIds(), std::vector<int32_t>{algo::EN_EXTERNAL_OUT_EXIT});
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(exitOf(exit).code, 406);
    EXPECT_EQ(exitOf(exit).msg, "match type should not be empty!");
    runner->stop();
    runner->stop();  // a second stop does nothing; no replay was made
    EXPECT_EQ(sink.pushedIds().size(), 1u);
}

// Both runners get the same p and so the same backTestId, while their strategy ids differ (S-dup
// and S-dup2). The clash is therefore on the back-test id.
TEST_F(RunnerStartTest, ASecondRunnerOfTheSameIdEndsWithTheRegistrysCode) {
    const algo::BackTestParam p = runner_test::param("20210104", "20210108");
    algo::StrategyInfo info = runner_test::strategyInfo("S-dup");
    info.staticConf.gran.clear();  // the first fails later, after it registered the name
    auto first = make(p, info);
    EXPECT_NE(first->start(), 0);
    // The second runner needs its own sink: waitFor returns the first event of an id, which in a
    // shared sink would be the first runner's exit.
    runner_test::RecordingSink second;
    auto again = std::make_shared<algo::BTLocalRunner>();
    again->setProxy(&second);
    // This strategy keeps its gran, so the code 54 cannot be mistaken for the 406 of an empty one.
    again->setStrategyInfo(runner_test::strategyInfo("S-dup2"));
    again->setBackTestParam(p);
    EXPECT_EQ(again->start(), 54);
    kiv::EventPtr exit;
    ASSERT_TRUE(second.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(exitOf(exit).code, 54);
    EXPECT_FALSE(exitOf(exit).msg.empty());
}

TEST_F(RunnerStartTest, AStrategyThatCannotBeMadeFailsTheStartWithTheFactorysCode) {
    const algo::BackTestParam p = runner_test::param("20210104", "20210108");
    algo::StrategyInfo info = runner_test::strategyInfo("S-none");
    info.staticConf.type = 999;  // a type the factory does not make
    auto runner = make(p, info);
    const algo::EnoStatus status = runner->startRun();
    EXPECT_EQ(status.code, Tavrin::ENO_STRATEGY_EXTERNAL_ONLY_SUPPORT_REMOTE);  // the strategy data's refusal
    EXPECT_EQ(status.message, "create strategy failed!");
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    // The caller of startRun and the strategy behind the sink are told the same code.
    EXPECT_EQ(exitOf(exit).code, status.code);
}

TEST_F(RunnerStartTest, HandlerTableOfTheProxysEvents) {
    algo::BTLocalRunner runner;
    runner.setProxy(&sink);
    // A handled event returns 0 and an id without a handler returns kNoHandler, so the two results
    // tell "done" from "unknown". The runner has not been started here.
    EXPECT_EQ(runner.dispatchEvent(event(algo::EN_EXTERNAL_IN_HEARTBEAT)), 0);
    EXPECT_EQ(runner.dispatchEvent(event(algo::EN_QUOTE)), algo::BTLocalRunner::kNoHandler);
    // These ids are looked up and not dispatched, so they need no payload and nothing is pushed by
    // them.
    for (const int32_t id : {algo::EN_EXTERNAL_IN_FOCUS_SYMBOL, algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END,
                             algo::EN_EXTERNAL_IN_READY, algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM,
                             algo::EN_BACKTEST_START_REQ, algo::EN_BACKTEST_FINISH_QUOTE_GROUP,
                             algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, algo::EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION,
                             algo::EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION, algo::EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION,
                             algo::EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION,
                             algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION}) {
        EXPECT_TRUE(runner.hasHandler(id)) << id;
    }
    EXPECT_FALSE(runner.hasHandler(algo::EN_ORDER_UPDATE));  // the engine table comes with the start
    EXPECT_TRUE(sink.pushedIds().empty());
}

// SetUp builds the runner but leaves it unstarted. Each test makes its own start, because queued
// events and replay sources have to be in place before it.
class RunnerStartedTest : public RunnerStartTest {
  protected:
    void SetUp() override {
        RunnerStartTest::SetUp();
        // The maker is process-wide state, so it is installed before a runner can start and is
        // cleared again in TearDown.
        runner_test::installIdleExecutionManager();
        p = runner_test::param("20210104", "20210108");
        // The strategy id is derived from the fresh back-test id, for example "Srun7BI" for
        // "run7BI", so it is new for each test as well.
        runner = make(p, runner_test::strategyInfo("S" + p.backTestId));
    }
    void TearDown() override {
        // Stopping comes before the maker is cleared, so that no running worker sees it change. A
        // test may have stopped the runner already or never started it; stop accepts both.
        runner->stop();
        algo::setExecutionManagerMaker(nullptr);
    }
    algo::BackTestParam p;
    std::shared_ptr<algo::BTLocalRunner> runner;
};

TEST_F(RunnerStartedTest, EventsPostedBeforeTheStartRunInOrderAfterIt) {
    runner->sendRunnerEvent(event(algo::EN_EXTERNAL_IN_HEARTBEAT));
    runner->sendRunnerEvent(modifyParam(p));
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
    const algo::EnoStatus status = runner->startRun();
    // Asserted and not just expected: without a running worker the waitFor below would sit out its
    // ten seconds.
    ASSERT_EQ(status.code, 0) << status.message;
    kiv::EventPtr dynamic;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, dynamic));
    const auto& info = dynamic->getObject<algo::MarketDynamicInfo>();
    EXPECT_EQ(info.tradeDate, 20210104);  // the adopted start: 1015 ran before 2004
    EXPECT_EQ(info.mst, 2);
    EXPECT_EQ(info.timeStamp, engine_fixture::at(20210104, 9, 20));
    // The tag is the back-test id itself, not the strategy id, which has an "S" in front.
    EXPECT_EQ(dynamic->getTag(), p.backTestId);
    // HandlerTableOfTheProxysEvents finds no handler for this id on an unstarted runner, so the
    // start must have added it.
    EXPECT_TRUE(runner->hasHandler(algo::EN_ORDER_UPDATE));
}

// Without its init the position manager has no handlers: replayed quotes never revalue the
// holdings, fills never reach the positions and the day end's settlement is never booked.
TEST_F(RunnerStartedTest, TheStartReadiesThePositionManager) {
    // No event is queued, so the handlers found below come from the start alone.
    const algo::EnoStatus status = runner->startRun();
    ASSERT_EQ(status.code, 0) << status.message;
    const algo::PositionManager* positions = runner->getContainer()->positionManager;
    ASSERT_NE(positions, nullptr);
    for (const int32_t id : {algo::EN_QUOTE, algo::EN_ORDER_UPDATE, algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ})
        EXPECT_TRUE(positions->hasHandler(id)) << id;
}

TEST_F(RunnerStartedTest, AFailingReplayReaderEndsTheRunWith500) {
    // The replacement throws when it is called, not when it is set. The start therefore still
    // returns 0 and the first market dynamic still arrives before the failure.
    runner->setReplaySources([](const std::vector<std::string>&, const std::vector<algo::BarInterval>&,
                                const std::string&) -> algo::FileInterfaceList {
        throw std::runtime_error("store unreadable");
    });
    runner->sendRunnerEvent(modifyParam(p));
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
    ASSERT_EQ(runner->start(), 0);
    kiv::EventPtr dynamic;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, dynamic));
    // The reader is reached once the strategy has answered with its symbols and the end of the
    // batch; until then the run is waiting.
    runner_test::focusOn(*runner, {"600000.CS"});
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(exitOf(exit).code, 500);
    EXPECT_EQ(sink.pushedIds().back(), algo::EN_EXTERNAL_OUT_EXIT);
}

// A sink that refuses one kind of event, as a strategy queue that has closed would.
class RefusingSink : public runner_test::RecordingSink {
  public:
    explicit RefusingSink(int32_t refused) : refused(refused) {}
    // Throws before the base class records anything, so a refused event never shows in pushedIds,
    // while other ids, the exit among them, pass through. The base's pushEvents calls this
    // override for each event, so a batch breaks off at the refused one.
    void pushEvent(const kiv::EventPtr& event) override {
        if (event->getEName() == refused) throw std::runtime_error("strategy queue closed");
        RecordingSink::pushEvent(event);
    }

  private:
    int32_t refused;
};

// An engine event whose handler throws ends the run with 500 and the exception's own text.
TEST_F(RunnerStartTest, AThrowingEngineHandlerEndsTheRunWith500AndItsText) {
    runner_test::installIdleExecutionManager();
    // Declared before the runner and so destroyed after it, which keeps the proxy's address valid
    // for the runner's whole life.
    RefusingSink refusing(algo::EN_ORDER_UPDATE);
    const algo::BackTestParam fresh = runner_test::param("20210104", "20210108");
    auto runner = std::make_shared<algo::BTLocalRunner>();
    runner->setProxy(&refusing);
    runner->setStrategyInfo(runner_test::strategyInfo("S" + fresh.backTestId));
    runner->setBackTestParam(fresh);
    ASSERT_EQ(runner->start(), 0);
    // The refused id is the one sent here, so the throw happens while the runner's handler passes
    // the order update on to the strategy.
    runner->sendRunnerEvent(event(algo::EN_ORDER_UPDATE));
    kiv::EventPtr exit;
    ASSERT_TRUE(refusing.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(exitOf(exit).code, 500);
    EXPECT_EQ(exitOf(exit).msg, "strategy queue closed");
    EXPECT_TRUE(runner->hasEnded());
    runner->stop();
    // RunnerStartTest has no TearDown that clears the maker, so the test does it itself after the
    // stop.
    algo::setExecutionManagerMaker(nullptr);
}

// The strategy reads its accounts before the worker runs: prepare sets the run up with the cash
// the run will be given (not the platform's), and the start then only starts the worker.
TEST_F(RunnerStartedTest, PrepareGivesTheAccountsTheirCashBeforeTheStart) {
    // The platform's cash of 5 is far from the 1e6 given to prepare, so the balances show which of
    // the two was used.
    const algo::BackTestParam platform = runner_test::param("20210104", "20210108", {{"CS", 5}});
    auto prepared = make(platform, runner_test::strategyInfo("S" + platform.backTestId));
    EXPECT_TRUE(prepared->accountRecords().empty());
    ASSERT_EQ(prepared->prepare({{"CS", 1e6}, {"CF", 0}}), 0);
    std::map<std::string, std::pair<double, double>> cash;  // account id: cash, available
    for (const algo::Account& account : prepared->accountRecords())
        cash[account.id] = {account.cash, account.cashAvailable};
    // An account id is the user, a dash and the market. Cash and available cash both start at the
    // amount prepare was given.
    EXPECT_EQ(cash["u1-CS"], std::make_pair(1e6, 1e6));
    EXPECT_EQ(cash["u1-CF"], std::make_pair(0.0, 0.0));
    EXPECT_TRUE(sink.pushedIds().empty());  // nothing ran on the worker yet
    // The copy keeps the back-test id and the dates; its cash matches what prepare was given.
    algo::BackTestParam adopted = platform;
    adopted.marketCash = {{"CS", 1e6}};
    prepared->sendRunnerEvent(modifyParam(adopted));
    prepared->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
    const algo::EnoStatus status = prepared->startRun();  // not set up twice: no 54 for the name
    ASSERT_EQ(status.code, 0) << status.message;
    kiv::EventPtr dynamic;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, dynamic));
    // TearDown stops the fixture's own runner, not this one.
    prepared->stop();
}

TEST_F(RunnerStartTest, AFailedPrepareGivesNoAccountsAndTheStartOnlyReportsIt) {
    const algo::BackTestParam p = runner_test::param("20210104", "20210108");
    algo::StrategyInfo info = runner_test::strategyInfo("S-prepare-gran");
    info.staticConf.gran.clear();
    auto runner = make(p, info);
    EXPECT_EQ(runner->prepare({{"CS", 1e6}}), 406);
    EXPECT_TRUE(runner->accountRecords().empty());
    // The start returns the code prepare failed with and does not try the set-up again.
    EXPECT_EQ(runner->start(), 406);
    EXPECT_EQ(sink.pushedIds(), std::vector<int32_t>{algo::EN_EXTERNAL_OUT_EXIT});  // one end, not two
    runner->stop();
}

TEST_F(RunnerStartedTest, AnEventAfterTheStopIsDropped) {
    ASSERT_EQ(runner->start(), 0);
    runner->stop();
    runner->sendRunnerEvent(modifyParam(p));
    runner->sendRunnerEvent(event(algo::EN_BACKTEST_START_REQ));
    runner->stop();
    // Those two events lead to a market dynamic when they are sent before a start. Here the sink
    // stays empty, which also shows that a plain stop pushes no exit.
    EXPECT_TRUE(sink.pushedIds().empty());
}

}  // namespace
