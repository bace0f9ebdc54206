// The execution manager's step machine and its answers to order updates, over the real router:
// a side runs cancels, amendments and its new order in turn, each waiting for the router's
// reports; runs end complete or abandoned; time-outs put the manager into its error state
// outside a back-test.

#include <gtest/gtest.h>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "execution_fixture.h"

namespace {

using books_test::LogWatch;
using exec_test::kFuture;
using exec_test::kStock;
using exec_test::Outcome;
using exec_test::target;

// Each test scripts the adaptor's answers first, because the router's reports come back inside the
// manager call that sends the order, and only then reads modes, pending state, failure count and
// books. One script call holds the reports for one request, so a cancel followed by a new order
// needs two. A test that leaves an order open ends it by a cancel or by the router's daily
// settlement.
class ExecutionStepsTest : public exec_test::ExecutionFixture {};

// With no order to cancel, amend or send, the machine still passes through its stages: four mode
// lines, one end line, and back at EM_START. A failure count of 0 tells this complete run from an
// abandoned one, which also ends at EM_START.
TEST_F(ExecutionStepsTest, ASideWithNothingPendingRunsStartToEndInOneCall) {
    LogWatch modes("logic", "|ExecutionMode: ");
    LogWatch end("logic", "|order execute end");
    manager->execute(kStock, algo::PS_LONG);
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_START);
    EXPECT_EQ(modes.seen(), 4);
    EXPECT_EQ(end.seen(), 1);
    EXPECT_EQ(manager->getFailureCount(), 0);
    EXPECT_EQ(countCalls("doNewOrder"), 0);
}

TEST_F(ExecutionStepsTest, ATargetRunsOneOrderAndClosesTheRunWhenTheDayOrderIsAccepted) {
    stockAdaptor->script({Outcome::accept()});
    // A target with a price becomes a limit day order. The quantity is the target less what is
    // held, here 300 - 0 = 300.
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    ASSERT_EQ(sentOrders().size(), 1u);
    const algo::Order& sent = sentOrders()[0]->order;
    EXPECT_EQ(sent.baseOrder.side, algo::OS_BUY);
    EXPECT_EQ(sent.baseOrder.positionEffect, algo::PE_OPEN);
    EXPECT_DOUBLE_EQ(sent.baseOrder.qty, 300);
    EXPECT_EQ(sent.tif, algo::TIF_DAY);
    EXPECT_EQ(sent.orderType, algo::OT_LIMIT);
    // Left on NEW: the run is closed, the side free.
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_START);
    // Pending means a request the router has not answered yet, not an open order. The accepted
    // order is therefore no longer pending although it still works in the market, as the next line
    // shows.
    EXPECT_FALSE(manager->hasPendingOrder(kStock, algo::PS_LONG));
    EXPECT_EQ(working().size(), 1u);
    // Cancel it so the shared check runs.
    stockAdaptor->script({Outcome::cancel()});
    algo::OrderCancelInstruction cancel;
    cancel.cancelType = 1;
    cancel.symbol = kStock;
    cancel.positionSide = algo::PS_LONG;
    manager->executeOrderCancelInstruction(cancel);
    EXPECT_TRUE(working().empty());
}

// A target without a price goes out as an IOC order. The partial fill of 100 does not finish it,
// so the run waits; the cancel of the remaining 200 then abandons the run. The failure count rises
// to 1, yet the 100 already bought stay in the books.
TEST_F(ExecutionStepsTest, AnIocPartialFillStaysUntilItsCancelAbandonsTheRun) {
    stockAdaptor->script({Outcome::partial(100, 10.01), Outcome::cancel()});
    LogWatch still("logic", "|ioc order still pendding status ");
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300)});
    EXPECT_EQ(still.seen(), 1);
    EXPECT_EQ(manager->getFailureCount(), 1);
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_START);
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).posQty, 100);
}

// A rejection must clear the pending entry as well as count the failure. If the entry stayed, the
// side would remain busy and later targets would be held back.
TEST_F(ExecutionStepsTest, ARejectedNewOrderAbandonsTheRun) {
    stockAdaptor->script({Outcome::reject(Tavrin::ENO_ORDER_INVALID_PRICE)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    EXPECT_EQ(manager->getFailureCount(), 1);
    EXPECT_FALSE(manager->hasPendingOrder(kStock, algo::PS_LONG));
}

TEST_F(ExecutionStepsTest, AnOrderLeftPendingNewKeepsTheSideBusyAndHoldsTheNextTargetBack) {
    // A silent outcome sends no report at all, so the order stays pending new and the run cannot
    // leave EM_ENTERING.
    stockAdaptor->script({Outcome::silent()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_ENTERING);
    EXPECT_TRUE(manager->hasPendingOrder(kStock, algo::PS_LONG));
    LogWatch waiting("logic", "|order execute in error state!symbol=600000.CS|positionSide=1|currentMode=EM_ENTERING");
    // Running a busy side again only logs its current mode. It neither restarts the run nor sends
    // a second order.
    manager->execute(kStock, algo::PS_LONG);
    EXPECT_EQ(waiting.seen(), 1);
    // The return value 0 does not mean that an order was sent: the side is busy, so the target is
    // only held back. What is kept is the target quantity itself, 500, not its difference from the
    // 300 on the way.
    EXPECT_EQ(manager->executePositionInstructions({target(kStock, algo::PS_LONG, 500, 10.0)}), 0);
    EXPECT_EQ(manager->cached().at(kStock).at(algo::PS_LONG).qty, 500);
    EXPECT_EQ(countCalls("doNewOrder"), 1);
    // The other side is a pair of its own.
    futureAdaptor->script({Outcome::fill(2, 4000)});
    // Modes and pending orders are kept by symbol and position side, so the busy stock side does
    // not stop the future's short side from running to its fill.
    manager->executePositionInstructions({target(kFuture, algo::PS_SHORT, 2)});
    EXPECT_FALSE(manager->hasPendingOrder(kFuture, algo::PS_SHORT));
    EXPECT_DOUBLE_EQ(position(kFuture, algo::PS_SHORT).posQty, 2);
}

// The held-back target is run by the order update that frees the side, with no further call from
// the strategy. By then 300 are held, so the target of 100 asks for a sale of 200, which
// availability of 0 forbids.
TEST_F(ExecutionStepsTest, AHeldBackTargetRunsWhenItsSideFrees) {
    stockAdaptor->script({Outcome::silent()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 100)});
    // The silent order is answered at last: filled.
    const algo::OrderWrapperPtr first = sentOrders()[0];
    stockAdaptor->script({Outcome::fill(100, 10.0)});
    {
        // The test stands in for the adaptor here and reports straight to the router, so it takes
        // the router's mutex itself around the change of the order and the report.
        std::lock_guard<kiv::RZ_ThreadRecMutex> guard(router.mutex());
        // Status and fill are put on the order before onOrder is called, so that whoever handles
        // the report already finds the order finished with its 300 filled.
        first->order.ordStatus = algo::OST_FILLED;
        first->addFill(300, 10.0, clock()->now());
        router.onOrder(algo::EXEC_FILLED, first, std::make_shared<algo::ExecutionWrapper>(first, 300, 10.0, clock()->now()), "", 0);
    }
    // 300 bought today are not available (T+1): the held-back target 100 gives 365, nothing sent.
    EXPECT_EQ(countCalls("doNewOrder"), 1);
    // The held-back target is used up by its one attempt, even though that attempt sent nothing.
    // It is not kept for another try.
    EXPECT_TRUE(manager->cached().empty()) << "an emptied entry is erased";
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).posQty, 300);
}

TEST_F(ExecutionStepsTest, ACancelConfirmedWithTheSamePositionGoesOnToTheNewOrderInTheSameCall) {
    stockAdaptor->script({Outcome::accept()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 9.5)});
    ASSERT_EQ(working().size(), 1u);
    // The first script answers the cancel of the resting 300, the second the new order. The
    // position is 0 before and after the cancel, so the run may go on and buys 200 - 0 = 200.
    stockAdaptor->script({Outcome::cancel()});
    stockAdaptor->script({Outcome::fill(200, 10.0)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 200)});
    EXPECT_EQ(countCalls("doCancelOrder"), 1);
    EXPECT_EQ(countCalls("doNewOrder"), 2);
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).posQty, 200);
    EXPECT_EQ(manager->getFailureCount(), 0);
}

// The run notes the position before its cancel and compares it when the cancel is answered. Here 0
// has become 100, so a new order worked out from the old figure would be wrong: buying 200 on top
// of 100 would end at 300 instead of the target of 200.
TEST_F(ExecutionStepsTest, ACancelAnsweredAfterAPartialFillAbandonsTheRun) {
    stockAdaptor->script({Outcome::accept()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 9.5)});
    // The cancel is answered by a partial fill and then the cancel itself.
    stockAdaptor->script({Outcome::partial(100, 9.5), Outcome::cancel()});
    LogWatch changed("logic", "position change when cancel order !logPosition=0|current position=100");
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 200)});
    EXPECT_EQ(changed.seen(), 1);
    EXPECT_EQ(manager->getFailureCount(), 1);
    EXPECT_EQ(countCalls("doNewOrder"), 1) << "the run is abandoned before its new order";
}

// The order can fill completely while its cancel is under way. The fill then answers the cancel:
// the pending entry goes, and the run is abandoned because the cancel it waited for did not
// happen.
TEST_F(ExecutionStepsTest, ACancelFilledToTheEndLeavesThePendingMapAndAbandons) {
    stockAdaptor->script({Outcome::accept()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 9.5)});
    stockAdaptor->script({Outcome::fill(300, 9.5)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 200)});
    EXPECT_EQ(manager->getFailureCount(), 1);
    EXPECT_FALSE(manager->hasPendingOrder(kStock, algo::PS_LONG));
}

// A refused cancel fails the run at once, so the position comparison is not reached and its log
// line must not appear.
TEST_F(ExecutionStepsTest, ARejectedCancelAbandonsWithoutAPositionCheck) {
    stockAdaptor->script({Outcome::accept()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 9.5)});
    stockAdaptor->script({Outcome::reject(Tavrin::ENO_ORDER_INVALID_PRICE)});
    LogWatch check("logic", "position change when cancel order");
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 200)});
    EXPECT_EQ(manager->getFailureCount(), 1);
    EXPECT_EQ(check.seen(), 0);
    // The refused cancel left the order for 300 working, so the test takes it off the market
    // before it ends.
    stockAdaptor->script({Outcome::cancel()});
    manager->cancelAllOrders("");
}

// This order was never sent through the manager, so no pending entry matches it. The update must
// leave the side's mode alone, and it must cope with a null execution, since EXEC_NEW carries no
// fill.
TEST_F(ExecutionStepsTest, AnUnknownOrderChangesNothing) {
    algo::OrderWrapperPtr order = algo::makeOrderWrapper(kStock, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN,
                                                         algo::OT_LIMIT, 100, 10, "u1", "u1-CS", "S1", 0, 0, "");
    LogWatch none("logic", "|mode=0 no state change!");
    manager->onOrder(algo::EXEC_NEW, order, nullptr);
    EXPECT_EQ(none.seen(), 1);
}

TEST_F(ExecutionStepsTest, InstallingTheEngineManagerIsIdempotent) {
    algo::installExecutionManager();
    algo::installExecutionManager();
    std::unique_ptr<algo::IExecutionManager> made(algo::makeExecutionManager(&router));
    ASSERT_NE(dynamic_cast<algo::ExecutionManager*>(made.get()), nullptr);
    // The maker is set through a free function and outlives this test, so it is emptied again
    // here.
    algo::setExecutionManagerMaker({});
}

TEST_F(ExecutionStepsTest, TimersComeFromInitAndAddSymbols) {
    // init: 20000 on both sides of every instrument, or the non-zero setting.
    EXPECT_EQ(manager->timers().at(kStock).at(algo::PS_LONG).timeoutMs, 20000);
    algo::ExecutionManager other(&router, algo::bindStrategyOwner);
    // The last argument is the time-out in milliseconds: 0 selects the default of 20000, and any
    // other value replaces it.
    other.init(strategy, 0, 15000);
    EXPECT_EQ(other.timers().at(kStock).at(algo::PS_SHORT).timeoutMs, 15000);
    EXPECT_EQ(other.timers().at(kFuture).at(algo::PS_LONG).timeoutMs, 15000);
    // A symbol added after init takes the time-out given to init, 15000, and not the default of
    // 20000.
    other.initSymbols({"RB2203.CF"});
    EXPECT_EQ(other.timers().at("RB2203.CF").at(algo::PS_LONG).timeoutMs, 15000);
    EXPECT_EQ(other.getMode("RB2203.CF", algo::PS_SHORT), algo::EM_START);
    EXPECT_THROW(other.init(nullptr, 0, 0), std::exception);
}

TEST_F(ExecutionStepsTest, SetErrorTextsAndResetKeepsTheCodeAndSnapshots) {
    // An empty text makes the manager look the message up from the code; a text of its own takes
    // precedence, as the next call shows.
    manager->setError(Tavrin::ENO_EXECUTION_ORDER_PENDING_TOO_LONG, "");
    EXPECT_EQ(manager->getErrorMessage(), Tavrin::eno_message(Tavrin::ENO_EXECUTION_ORDER_PENDING_TOO_LONG));
    manager->setError(7, "own text");
    EXPECT_EQ(manager->getErrorMessage(), "own text");
    EXPECT_TRUE(manager->isInError());
    // The snapshot is taken before the reset so that the test can show it survives.
    manager->logPosition(kStock, algo::PS_LONG);
    LogWatch stopped("logic", "|ERROR: Execution in error state, stop execution");
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300)});
    EXPECT_EQ(stopped.seen(), 1);
    EXPECT_EQ(countCalls("doNewOrder"), 0);
    manager->reset();
    EXPECT_FALSE(manager->isInError());
    EXPECT_EQ(manager->getErrorMessage(), "");
    // The code stays at 7 after the reset while the flag and the message are cleared. Callers must
    // therefore ask isInError and not judge by the code.
    EXPECT_EQ(manager->getErrorCode(), 7);
    EXPECT_EQ(manager->positionSnapshots().at(kStock).count(algo::PS_LONG), 1u);
    EXPECT_FALSE(manager->hasPendingOrder(kStock, algo::PS_LONG));
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_START);
    stockAdaptor->script({Outcome::fill(300, 10.0)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300)});
    EXPECT_EQ(countCalls("doNewOrder"), 1);
}

// The manager refuses targets while in error, so without this step at the strategy's day end one
// day's error would block the next day's trading too.
TEST_F(ExecutionStepsTest, TheStrategysDailySettlementTakesItsManagerOutOfTheErrorState) {
    manager->setError(7, "own text");
    ASSERT_TRUE(manager->isInError());
    strategy->doDailySettlement(std::to_string(exec_test::kTradeDate));
    EXPECT_FALSE(manager->isInError());
    EXPECT_EQ(manager->getErrorMessage(), "");
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_START);
    stockAdaptor->script({Outcome::fill(300, 10.0)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300)});
    EXPECT_EQ(countCalls("doNewOrder"), 1) << "the next day's target runs";
}

TEST_F(ExecutionStepsTest, AFailedSendIsAWarningInABackTestAndAFailureOutside) {
    struct Case {
        int32_t runMode;
        int errorLines;
    };
    // Run mode 0 is the back-test case here and 2 the one outside. The line goes to the logic log
    // in both, and to the error log only outside.
    for (const Case& c : {Case{0, 0}, Case{2, 1}}) {
        algo::GlobalConfig::getInstance()->setRunMode(c.runMode);
        LogWatch logic("logic", "|excute new order failed|order=");
        LogWatch error("error", "|excute new order failed|order=");
        // 150 is not a whole number of lots: the checks refuse the order.
        manager->executePositionInstructions({target(kStock, algo::PS_LONG, 150, 10.0)});
        EXPECT_EQ(logic.seen(), 1) << c.runMode;
        EXPECT_EQ(error.seen(), c.errorLines) << c.runMode;
        EXPECT_FALSE(manager->hasPendingOrder(kStock, algo::PS_LONG)) << "the rejection's update answers it";
    }
}

TEST_F(ExecutionStepsTest, ATimeOutIsAnErrorLiveAndAWarningInABackTest) {
    struct Case {
        int32_t runMode;
        bool inError;
    };
    for (const Case& c : {Case{0, false}, Case{2, true}}) {
        algo::GlobalConfig::getInstance()->setRunMode(c.runMode);
        // The reset clears what the previous round left, so each run mode starts free of error and
        // with the side at its start.
        manager->reset();
        stockAdaptor->script({Outcome::silent()});
        manager->executeOrderCancelInstruction({});  // nothing but a log line
        algo::PositionInstruction i = target(kStock, algo::PS_LONG, 300, 10.0);
        manager->executePositionInstruction(i);
        // The strategy's own timer checks too as the clock moves.
        LogWatch checks("logic", "|check pending symbol=600000.CS|side=PS_LONG");
        // The limit is inclusive: at 19999 ms the order is still in time, and one millisecond
        // more, exactly 20000, is a time-out.
        clock()->setTime(clock()->now() + 19999);
        manager->checkOrder();
        EXPECT_FALSE(manager->isInError());
        clock()->setTime(clock()->now() + 1);
        manager->checkOrder();
        EXPECT_EQ(manager->isInError(), c.inError) << c.runMode;
        EXPECT_GE(checks.seen(), 2);
        if (c.inError) {
            EXPECT_EQ(manager->getErrorMessage(), Tavrin::eno_message(Tavrin::ENO_EXECUTION_ORDER_PENDING_TOO_LONG));
        }
        manager->reset();
        // The silent order is expired at day end by the router; here the test lets it go.
        router.doDailySettlement();
    }
}

TEST_F(ExecutionStepsTest, APairNeverTimedTimesOutAtTheFirstCheckAndThreeOrdersGiveOneTimeOut) {
    algo::GlobalConfig::getInstance()->setRunMode(2);
    // Removing the symbol drops its timers, and the orders below are sent by quantity rather than
    // through a side's run, so no start time is set for the pair. The first check then finds it
    // overdue without the clock moving.
    manager->removeSymbols({kStock});
    stockAdaptor->script({Outcome::silent()});
    stockAdaptor->script({Outcome::silent()});
    stockAdaptor->script({Outcome::silent()});
    for (int i = 0; i < 3; ++i) {
        algo::OrderQtyInstruction naked;
        naked.symbol = kStock;
        naked.qty = 100;
        naked.price = 10;
        naked.orderSide = algo::OS_BUY;
        naked.positionEffect = algo::PE_OPEN;
        naked.externalOrderID = "x" + std::to_string(i);
        manager->excuteOrderQtyInstruction(naked);
    }
    LogWatch checks("logic", "|check pending symbol=600000.CS");
    LogWatch timeouts("error", "|Order action pending for too long, timeout!!symbol=600000.CS");
    manager->checkOrder();
    EXPECT_EQ(checks.seen(), 3);
    // All three pending orders are checked, but the time-out is reported once for the pair and not
    // once for each order.
    EXPECT_EQ(timeouts.seen(), 1);
    EXPECT_TRUE(manager->isInError());
    manager->reset();
    algo::GlobalConfig::getInstance()->setRunMode(0);
    router.doDailySettlement();
}

TEST_F(ExecutionStepsTest, RemoveSymbolsKeepsSnapshotsAndHeldBackInstructions) {
    stockAdaptor->script({Outcome::silent()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 100)});
    manager->logPosition(kStock, algo::PS_LONG);
    // The modes of two symbols read in turn stay apart; a dropped symbol starts again.
    manager->changeMode(kFuture, algo::PS_SHORT, algo::EM_AMENDING);
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_ENTERING);
    EXPECT_EQ(manager->getMode(kFuture, algo::PS_SHORT), algo::EM_AMENDING);
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_ENTERING);
    manager->removeSymbols({kStock});
    EXPECT_EQ(manager->pendingNew().count(kStock), 0u);
    EXPECT_EQ(manager->getMode(kStock, algo::PS_LONG), algo::EM_START);
    EXPECT_EQ(manager->getMode(kFuture, algo::PS_SHORT), algo::EM_AMENDING);
    // The held-back instruction and the snapshot stay; with nothing pending the side is free.
    EXPECT_EQ(manager->cached().count(kStock), 1u);
    EXPECT_EQ(manager->positionSnapshots().count(kStock), 1u);
    EXPECT_FALSE(manager->hasPendingOrder(kStock, algo::PS_LONG));
    manager->removeSymbols({kFuture});
    EXPECT_EQ(manager->getMode(kFuture, algo::PS_SHORT), algo::EM_START);
    // The reset drops the held-back instruction, so no later quote announces the symbol.
    manager->reset();
    EXPECT_EQ(manager->cached().count(kStock), 0u);
    router.doDailySettlement();
}

TEST_F(ExecutionStepsTest, QuotesAnnounceASymbolWithAHeldBackInstruction) {
    // Collects the symbol of each event, so the test can compare both how many announcements came
    // and for which symbol.
    struct Counter : kiv::IEventListener {
        Counter() : kiv::IEventListener("cached-counter", false) {}
        void onEvent(const kiv::EventPtr& event) override {
            symbols.push_back(event->getObject<algo::CachedSymbol>().symbol);
        }
        std::vector<std::string> symbols;
    };
    kiv::RZ_AutoPtr<Counter> counter(new Counter);
    hub()->subscribe(counter, algo::EN_STRATEGY_EXECUTE_CACHED_ORDER, "S1", 0, "");
    // With nothing held back, a quote must not raise the event.
    quote(kStock, 10.0);
    EXPECT_TRUE(counter->symbols.empty());
    stockAdaptor->script({Outcome::silent()});
    // The silent order keeps the side busy, so the second target is held back, and the next quote
    // announces the stock exactly once.
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 100)});
    quote(kStock, 10.0);
    EXPECT_EQ(counter->symbols, std::vector<std::string>{kStock});
    // Unsubscribing uses the same event, key and arguments as subscribing, and comes before the
    // local listener goes out of scope.
    hub()->unsubscribe(counter, algo::EN_STRATEGY_EXECUTE_CACHED_ORDER, "S1", 0, "");
    router.doDailySettlement();
    manager->reset();
}

}  // namespace
