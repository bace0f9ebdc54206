// Position instructions (targets, exits, shares of the account) and direct instructions (naked
// orders by quantity or value, cancels, force settlement) through the real router.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/eno_codes.h"
#include "execution_fixture.h"

namespace {

using books_test::LogWatch;
using exec_test::exitOf;
using exec_test::kFuture;
using exec_test::kStock;
using exec_test::Outcome;
using exec_test::target;

// Adds ways to put the books in a given state without trading. hold writes a position straight
// into the strategy's record, and restThree leaves real orders working at the adaptor.
class ExecutionInstructionsTest : public exec_test::ExecutionFixture {
  protected:
    // The strategy's record of the side holds posQty, of which `avail` may be closed; the
    // router's checks see the same availability.
    void hold(const std::string& symbol, int32_t side, double posQty, double avail) {
        // A reference into the strategy's own record, so the writes take effect at once with no
        // order or fill behind them. A side other than PS_LONG goes to the short record.
        algo::SymbolPositionList& list = strategy->getSymbolPosition(symbol);
        algo::SymbolPosition& p = side == algo::PS_LONG ? list.longPosition : list.shortPosition;
        p.posQty = posQty;
        p.availableQty = avail;
        p.posPrice = 10;
        // Keyed by symbol alone, so the last hold on a symbol decides what the checks allow for
        // both of its sides.
        available[symbol] = avail;
    }
    // Needs at least one sent order, which is why most callers assert the count first. As
    // sentOrders lists the stock before the future, a future order would be returned ahead of a
    // later stock one.
    const algo::Order& lastSent() { return sentOrders().back()->order; }
    // With no price given the order is a market order. The external id is the same for each call,
    // so a test that has to tell orders apart overwrites it.
    algo::OrderQtyInstruction naked(int32_t side, int32_t effect, double qty, double price = 0) {
        algo::OrderQtyInstruction i;
        i.symbol = kStock;
        i.qty = qty;
        i.price = price;
        i.orderSide = static_cast<algo::OrderSide>(side);
        i.positionEffect = static_cast<algo::PositionEffect>(effect);
        i.externalOrderID = "ext-1";
        i.remarks = "why";
        return i;
    }
    // Three resting limit buys of the stock's long side.
    void restThree() {
        for (int i = 0; i < 3; ++i) {
            // The answer is scripted before the order is sent, because the adaptor uses it within
            // the call. An accept with no fill leaves the order working.
            stockAdaptor->script({Outcome::accept()});
            // The prices are 9.0, 9.1 and 9.2, under the first bid of 10.00. The external ids
            // rest-0 to rest-2 let a cancel pick out one order.
            algo::OrderQtyInstruction order = naked(algo::OS_BUY, algo::PE_OPEN, 100, 9.0 + i * 0.1);
            order.externalOrderID = "rest-" + std::to_string(i);
            manager->excuteOrderQtyInstruction(order);
        }
        ASSERT_EQ(working().size(), 3u);
    }
};

// ---- batches ----

TEST_F(ExecutionInstructionsTest, TwoInstructionsOnOneSideAreAConflictAndNothingRuns) {
    // The conflict is found before anything is sent, so the first of the two does not trade
    // either. The strategy is left in the error state with a message for the user.
    EXPECT_EQ(manager->executePositionInstructions(
                  {target(kStock, algo::PS_LONG, 100), target(kStock, algo::PS_LONG, 200)}),
              Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION);
    EXPECT_EQ(countCalls("doNewOrder"), 0);
    EXPECT_EQ(strategy->getState(), algo::SS_ERROR);
    EXPECT_EQ(strategy->getStrategyData().getDynamicRun().systemMsg, "PositionInstructions conflict!");
    // Opposite sides of one symbol do not conflict. Nothing has cleared the refused batch's error,
    // and this batch still trades.
    futureAdaptor->script({Outcome::fill(1, 4000)});
    futureAdaptor->script({Outcome::fill(1, 4000)});
    EXPECT_EQ(manager->executePositionInstructions(
                  {target(kFuture, algo::PS_LONG, 1), target(kFuture, algo::PS_SHORT, 1)}),
              0);
    EXPECT_EQ(countCalls("doNewOrder"), 2);
}

// The conflict named is the first instruction whose symbol and side text an earlier one has, in
// a short batch as in a long one; sides without a name share the empty text.
TEST_F(ExecutionInstructionsTest, TheFirstRepeatedSymbolAndSideIsTheConflictNamed) {
    struct Case {
        const char* name;
        std::vector<algo::PositionInstruction> batch;
        const char* key;
    };
    std::vector<algo::PositionInstruction> longBatch;
    // The symbols run from S0 to S29, without a repeat until the next two lines put some in.
    for (int i = 0; i < 30; ++i) longBatch.push_back(target("S" + std::to_string(i), algo::PS_LONG, 100));
    // Index 24 repeats S7 and index 27 repeats S3. S7 is named because its repeat comes first,
    // although S3 itself stands earlier in the batch. The short batch works alike: the future
    // repeats at index 3, the stock at index 4.
    longBatch[24] = target("S7", algo::PS_LONG, 100);
    longBatch[27] = target("S3", algo::PS_LONG, 100);
    const std::vector<Case> cases = {
        {"short batch",
         {target(kStock, algo::PS_LONG, 1), target(kFuture, algo::PS_LONG, 1), target(kFuture, algo::PS_SHORT, 1),
          target(kFuture, algo::PS_LONG, 2), target(kStock, algo::PS_LONG, 2)},
         "=RB2103.CF_PS_LONG"},
        {"long batch", longBatch, "=S7_PS_LONG"},
        {"sides without a name", {target(kStock, 7, 1), target(kStock, 8, 1)}, "=600000.CS_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing newline pins the end of the key, so "=600000.CS_" cannot match a line that
        // goes on with a side name. The watch is made inside the loop, so each case counts its own
        // line.
        LogWatch named("error", std::string("|PositionInstructions symbol conflict!symbol_side") + c.key + "\n");
        EXPECT_EQ(manager->executePositionInstructions(c.batch), Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION);
        EXPECT_EQ(named.seen(), 1);
    }
    EXPECT_EQ(countCalls("doNewOrder"), 0);
}

TEST_F(ExecutionInstructionsTest, TheSecondOfThreeBusyIsHeldBackAndTheThirdDropped) {
    // An order that gets no answer stays pending and keeps the stock's long side busy for the
    // batch below.
    stockAdaptor->script({Outcome::silent()});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    // One fill is enough: of the three instructions in the batch, the first is the one that
    // reaches an adaptor.
    futureAdaptor->script({Outcome::fill(1, 4000)});
    manager->executePositionInstructions(
        {target(kFuture, algo::PS_LONG, 1), target(kStock, algo::PS_LONG, 500), target(kFuture, algo::PS_SHORT, 1)});
    EXPECT_DOUBLE_EQ(position(kFuture, algo::PS_LONG).posQty, 1);
    // The busy instruction waits in the cache with its own target of 500, while the third is
    // neither sent nor cached.
    EXPECT_EQ(manager->cached().at(kStock).at(algo::PS_LONG).qty, 500);
    EXPECT_DOUBLE_EQ(position(kFuture, algo::PS_SHORT).posQty, 0);
    EXPECT_EQ(manager->cached().count(kFuture), 0u);
    router.doDailySettlement();
    // TearDown checks the pending state once the orders have ended, so the manager is reset after
    // the day's settlement.
    manager->reset();
}

TEST_F(ExecutionInstructionsTest, OutsideTradingHoursLiveIsHeldBackButRunsInABackTest) {
    clock()->setTime(engine_fixture::at(exec_test::kTradeDate, 20));
    // Run mode 2 is the live case and 0, set below, the back-test; the clock stays at 20:00 for
    // both.
    algo::GlobalConfig::getInstance()->setRunMode(2);
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    EXPECT_EQ(countCalls("doNewOrder"), 0);
    EXPECT_EQ(manager->cached().count(kStock), 1u);
    // Drops the instruction that was held back, so the one order counted at the end comes from the
    // back-test call.
    manager->reset();
    algo::GlobalConfig::getInstance()->setRunMode(0);
    stockAdaptor->script({Outcome::fill(300, 10.0)});
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300, 10.0)});
    EXPECT_EQ(countCalls("doNewOrder"), 1);
}

// ---- what a target trades ----

TEST_F(ExecutionInstructionsTest, TargetsTable) {
    // Each row gives the position held, the part that may be closed and the target, then the order
    // expected. Opening a long buys and opening a short sells; closing is the reverse.
    struct Case {
        const char* symbol;
        int32_t side;
        double held;
        double avail;
        double targetQty;
        int32_t orderSide;
        int32_t effect;
        double qty;
    };
    const Case cases[] = {
        {kStock, algo::PS_LONG, 100, 100, 300, algo::OS_BUY, algo::PE_OPEN, 200},
        {kFuture, algo::PS_SHORT, 100, 100, 300, algo::OS_SELL, algo::PE_OPEN, 200},
        {kFuture, algo::PS_LONG, 100, 100, 0, algo::OS_SELL, algo::PE_CLOSE, 100},
        {kFuture, algo::PS_SHORT, 300, 300, 100, algo::OS_BUY, algo::PE_CLOSE, 200},
        // A close never exceeds what may be sold now.
        {kStock, algo::PS_LONG, 500, 300, 0, algo::OS_SELL, algo::PE_CLOSE, 300},
    };
    for (const Case& c : cases) {
        // The rows share one set of books, so each sets its own position and the end of the loop
        // puts it back to 0.
        hold(c.symbol, c.side, c.held, c.avail);
        algo::PositionInstruction i = target(c.symbol, c.side, c.targetQty);
        int32_t orderSide = 0;
        int32_t effect = 0;
        double qty = 0;
        // Works out the order without sending it. The difference between target and holding gives
        // the quantity, so 100 held and 300 wanted opens 200. In the last row 500 would have to go
        // but 300 may be sold, so the result is 300.
        EXPECT_EQ(manager->calcOrderInfo(i, orderSide, effect, qty), 0) << c.symbol << " " << c.targetQty;
        EXPECT_EQ(orderSide, c.orderSide) << c.symbol << " " << c.targetQty;
        EXPECT_EQ(effect, c.effect) << c.symbol << " " << c.targetQty;
        EXPECT_DOUBLE_EQ(qty, c.qty) << c.symbol << " " << c.targetQty;
        hold(c.symbol, c.side, 0, 0);
    }
}

TEST_F(ExecutionInstructionsTest, RefusedTargetsAndExits) {
    struct Case {
        algo::PositionInstruction instruction;
        double held;
        double avail;
        int32_t code;
    };
    algo::PositionInstruction badType = target(kStock, algo::PS_LONG, 100);
    // Neither a target nor an exit.
    badType.piType = 7;
    const Case cases[] = {
        {target(kStock, algo::PS_LONG, 100), 100, 100, Tavrin::ENO_EXECUTION_TARGET_POSITION_FILLED},
        // Bought today under T+1: nothing may be sold.
        {exitOf(kStock, algo::PS_LONG), 500, 0, Tavrin::ENO_EXECUTION_EMPTY_POSITION},
        {target(kStock, algo::PS_LONG, 100), 500, 0, Tavrin::ENO_EXECUTION_EMPTY_POSITION},
        // A negative target would close more than held.
        {target(kStock, algo::PS_LONG, -5), 10, 10, Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION},
        {target(kStock, algo::PS_LONG, std::nan("")), 10, 10, Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION},
        {target(kStock, algo::PS_LONG, std::numeric_limits<double>::infinity()), 10, 10,
         Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION},
        {target(kStock, algo::PS_LONG, 100), -10, 0, Tavrin::ENO_EXECUTION_INVALID_POSITION_QTY},
        {badType, 100, 100, Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION},
    };
    // A target already met is reported as such, while a reduction with nothing sellable is an
    // empty position: 500 held and 100 wanted would sell 400, but 0 may go. Negative, NaN and
    // infinite targets are refused as illegal, and a negative holding has a code of its own.
    for (const Case& c : cases) {
        hold(kStock, algo::PS_LONG, c.held, c.avail);
        EXPECT_EQ(manager->executePositionInstruction(c.instruction), c.code)
            << c.instruction.writeToJsonString();
    }
    EXPECT_EQ(countCalls("doNewOrder"), 0);
    hold(kStock, algo::PS_LONG, 0, 0);
}

TEST_F(ExecutionInstructionsTest, ATargetReachedCancelsTheSidesWorkingOrders) {
    restThree();
    // The holding is written in while three buys of 100 still rest. Left working, they would carry
    // the position from the target of 300 up to 600.
    hold(kStock, algo::PS_LONG, 300, 300);
    stockAdaptor->script({Outcome::cancel()});
    stockAdaptor->script({Outcome::cancel()});
    stockAdaptor->script({Outcome::cancel()});
    // Returns 0 and not ENO_EXECUTION_TARGET_POSITION_FILLED, because there was something to do:
    // the resting orders had to go.
    EXPECT_EQ(manager->executePositionInstruction(target(kStock, algo::PS_LONG, 300)), 0);
    EXPECT_EQ(countCalls("doCancelOrder"), 3);
    // These are the three orders of restThree; no fourth was sent.
    EXPECT_EQ(countCalls("doNewOrder"), 3);
    EXPECT_TRUE(working().empty());
}

TEST_F(ExecutionInstructionsTest, CancelsAreSentEvenWhenTheNewOrderCannotBeBuilt) {
    restThree();
    // 500 are held and none may be sold, so getting down to 100 needs a sale that cannot be built.
    hold(kStock, algo::PS_LONG, 500, 0);
    stockAdaptor->script({Outcome::cancel()});
    stockAdaptor->script({Outcome::cancel()});
    stockAdaptor->script({Outcome::cancel()});
    // The call reports the failed order, but the cancels went out before it was found, so a caller
    // must not read the error as "nothing happened".
    EXPECT_EQ(manager->executePositionInstruction(target(kStock, algo::PS_LONG, 100)),
              Tavrin::ENO_EXECUTION_EMPTY_POSITION);
    EXPECT_EQ(countCalls("doCancelOrder"), 3);
    EXPECT_TRUE(working().empty());
}

TEST_F(ExecutionInstructionsTest, OrderTypeAndTimeInForce) {
    struct Case {
        double price;
        int32_t tif;
        int32_t orderType;
        int32_t sentTif;
    };
    const Case cases[] = {
        {0, algo::TIF_NONE, algo::OT_MARKET, algo::TIF_IMMEDIATE_OR_CANCEL},
        {10.5, algo::TIF_NONE, algo::OT_LIMIT, algo::TIF_DAY},
        {10.5, algo::TIF_GOOD_TILL_CANCEL, algo::OT_LIMIT, algo::TIF_GOOD_TILL_CANCEL},
    };
    for (const Case& c : cases) {
        algo::OrderWrapperPtr order;
        algo::PositionInstruction i = target(kStock, algo::PS_LONG, 100, c.price, c.tif);
        i.remarks = "r";
        i.subStrategyName = "sub";
        i.externalOrderId = "e";
        // createNewOrder takes the time in force as an argument, so the rule is worked out here:
        // the instruction's own value if it has one, otherwise day for a priced order and
        // immediate-or-cancel for one without a price.
        const int32_t tif = c.tif != algo::TIF_NONE ? c.tif
                            : c.price != 0          ? algo::TIF_DAY
                                                    : algo::TIF_IMMEDIATE_OR_CANCEL;
        // Builds the order without sending it, which is why its status is still pending new.
        ASSERT_EQ(manager->createNewOrder(i, tif, order), 0);
        EXPECT_EQ(order->order.orderType, c.orderType);
        EXPECT_EQ(order->order.tif, c.sentTif);
        EXPECT_DOUBLE_EQ(order->order.baseOrder.price, c.price);
        EXPECT_EQ(order->order.message, "r");
        EXPECT_EQ(order->order.baseOrder.subStrategyName, "sub");
        EXPECT_EQ(order->order.baseOrder.externalOrderId, "e");
        EXPECT_EQ(order->order.baseOrder.marketName, "CS");
        EXPECT_EQ(order->order.ordStatus, algo::OST_PENDING_NEW);
    }
}

TEST_F(ExecutionInstructionsTest, PriceLevels) {
    // Levels count outward from the best price in ticks of 0.01. The third bid is 10.00 - 0.02 =
    // 9.98, the second ask 10.02 + 0.01 = 10.03 and the tenth ask 10.02 + 0.09 = 10.11.
    quote(kStock, 10.00, 10.02);
    struct Case {
        int32_t level;
        int32_t code;
        double price;
    };
    const Case cases[] = {{algo::PL_BID1, 0, 10.00},
                          {algo::PL_BID3, 0, 9.98},
                          {algo::PL_ASK2, 0, 10.03},
                          {algo::PL_ASK10, 0, 10.11},
                          {50, Tavrin::ENO_ORDER_INVALID_PRICE, 0}};
    for (const Case& c : cases) {
        algo::PositionInstruction i = target(kStock, algo::PS_LONG, 100);
        i.priceList = static_cast<algo::PriceList>(c.level);
        algo::OrderWrapperPtr order;
        ASSERT_EQ(manager->createNewOrder(i, algo::TIF_DAY, order), c.code) << c.level;
        // For an unknown level no price could be found, so the order is not looked at.
        if (c.code == 0) {
            EXPECT_NEAR(order->order.baseOrder.price, c.price, 1e-9) << c.level;
        }
    }
    algo::RefData noQuote = engine_fixture::refData("600001.CS");
    // Set to 1 beforehand to show that a failed lookup writes 0 and does not leave the caller's
    // old value.
    double price = 1;
    EXPECT_EQ(manager->getPriceListValue(noQuote, algo::PL_BID1, price), Tavrin::ENO_QUOTE_NOT_FOUND);
    EXPECT_EQ(price, 0);
    // A bar in a back-test prices every level at its close.
    quote(kStock, 10.00, 10.02, 86400000);
    // On an ordinary quote the fifth ask would be 10.02 + 0.04 = 10.06. The time span makes this
    // one a bar, so the level adds nothing.
    EXPECT_EQ(manager->getPriceListValue(engine_fixture::refData(kStock), algo::PL_ASK5, price), 0);
    EXPECT_DOUBLE_EQ(price, 10.00);
}

TEST_F(ExecutionInstructionsTest, QuantityByValue) {
    struct Case {
        double value;
        double price;
        double qty;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // The quantity is rounded down to lots of 100: 10050 at 10 is 1005 shares and becomes 1000,
    // and 999 at 10 is 99.9 and becomes 0. A price of 0, NaN, an infinite value and a quotient
    // that overflows (1e300 / 1e-300) also give 0. A negative value keeps its sign.
    const Case cases[] = {{10000, 10, 1000}, {10050, 10, 1000}, {999, 10, 0},   {10000, 0, 0},
                          {nan, 10, 0},      {10000, nan, 0},   {inf, 10, 0},   {1e300, 1e-300, 0},
                          {-10000, 10, -1000}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(manager->getQtybyValue(kStock, c.value, c.price), c.qty) << c.value << " at " << c.price;
    }
    LogWatch invalid("error", "|refdata invalid, symbol = NOPE");
    // A symbol without reference data gives 0 as well, but with an error logged, which is what
    // tells it from an amount too small for a lot.
    EXPECT_EQ(manager->getQtybyValue("NOPE", 10000, 10), 0);
    EXPECT_EQ(invalid.seen(), 1);
}

TEST_F(ExecutionInstructionsTest, PercentOfTheAccount) {
    algo::PositionPercentInstruction zero;
    zero.symbol = kStock;
    zero.positionSide = algo::PS_LONG;
    zero.percent = 0;
    zero.price = 10;
    LogWatch none("error", "|target qty = 0|ins = ");
    // A share of 0 percent is not taken as a wish to close the position: it is logged and nothing
    // is sent.
    manager->executePositionPercentInstruction(zero);
    EXPECT_EQ(none.seen(), 1);
    EXPECT_EQ(countCalls("doNewOrder"), 0);
    // 1% of 1,000,000 at 10: 1000 shares, a limit order.
    algo::PositionPercentInstruction share = zero;
    share.percent = 0.01;
    stockAdaptor->script({Outcome::fill(1000, 10)});
    manager->executePositionPercentInstruction(share);
    // Asserted because lastSent needs an order to return.
    ASSERT_EQ(countCalls("doNewOrder"), 1);
    EXPECT_DOUBLE_EQ(lastSent().baseOrder.qty, 1000);
    // An unknown symbol's account is caught and logged.
    LogWatch failed("error", "|execute order instruction failed|msg = ");
    share.symbol = "NOPE";
    manager->executePositionPercentInstruction(share);
    EXPECT_EQ(failed.seen(), 1);
}

// The target and the commission its fill is charged fit in the share: at 3 per ten thousand,
// 1000 shares at 10 would cost 10,003 of the 10,000 that 1 % is.
TEST_F(ExecutionInstructionsTest, APercentTargetLeavesRoomForTheCommissionItsFillIsCharged) {
    algo::ICommissionManager* commission = router.getDefaultCommissionManager();
    ASSERT_NE(commission, nullptr);
    // The rate is counted per ten thousand. PercentOfTheAccount sets no rate and gets the full
    // 1000 shares for the same share of the account.
    commission->setRate(3);
    algo::PositionPercentInstruction share;
    share.symbol = kStock;
    share.positionSide = algo::PS_LONG;
    share.percent = 0.01;
    share.price = 10;
    // One lot less fits: 900 shares at 10 cost 9,000 plus 2.70 commission, within the 10,000.
    stockAdaptor->script({Outcome::fill(900, 10)});
    manager->executePositionPercentInstruction(share);
    ASSERT_EQ(countCalls("doNewOrder"), 1);
    EXPECT_DOUBLE_EQ(lastSent().baseOrder.qty, 900);
}

TEST_F(ExecutionInstructionsTest, ACancelListCancelsEveryWorkingOrderOfTheSide) {
    restThree();
    // One answer per working order, since each is cancelled by a request of its own.
    for (int i = 0; i < 3; ++i) stockAdaptor->script({Outcome::cancel()});
    manager->cancelOrderBySymbol(kStock, algo::PS_LONG, "tidy");
    EXPECT_EQ(countCalls("doCancelOrder"), 3);
    EXPECT_TRUE(working().empty());
    LogWatch notFound("error", "|cancel order but order not found!symbol:600000.CS,positionSide:PS_LONG");
    // The side has no working orders left, so this call sends nothing and logs the miss.
    manager->cancelOrderBySymbol(kStock, algo::PS_LONG, "");
    EXPECT_EQ(notFound.seen(), 1);
}

// ---- direct instructions ----

TEST_F(ExecutionInstructionsTest, ANakedOrderGoesOutAtOnceWithItsFieldsCopied) {
    // A naked order keeps the time in force it was given. TIF_NONE goes out as it is, whereas a
    // position instruction without a price would become immediate-or-cancel.
    for (int32_t tif : {algo::TIF_NONE, algo::TIF_GOOD_TILL_CANCEL}) {
        stockAdaptor->script({Outcome::fill(200, 10)});
        algo::OrderQtyInstruction i = naked(algo::OS_BUY, algo::PE_OPEN, 200);
        i.tif = static_cast<algo::TimeInForce>(tif);
        manager->excuteOrderQtyInstruction(i);
        const algo::Order& sent = lastSent();
        EXPECT_EQ(sent.orderType, algo::OT_MARKET);
        // The instruction carries no position side; it follows from the order side and the effect,
        // and a buy that opens is long.
        EXPECT_EQ(sent.baseOrder.positionSide, algo::PS_LONG);
        EXPECT_EQ(sent.tif, tif);
        EXPECT_EQ(sent.baseOrder.externalOrderId, "ext-1");
        EXPECT_EQ(sent.baseOrder.marketName, "CS");
        EXPECT_EQ(sent.message, "why");
    }
    EXPECT_EQ(countCalls("doNewOrder"), 2);
    LogWatch bad("error", "invalid instruction.");
    // Neither a close-today sale nor an order without a side is accepted. The call returns no code
    // to check here, so the log lines and the unchanged order count are the evidence.
    manager->excuteOrderQtyInstruction(naked(algo::OS_SELL, algo::PE_CLOSE_TODAY, 100));
    manager->excuteOrderQtyInstruction(naked(algo::OS_NONE, algo::PE_OPEN, 100));
    EXPECT_EQ(bad.seen(), 2);
    EXPECT_EQ(countCalls("doNewOrder"), 2);
}

TEST_F(ExecutionInstructionsTest, AValueInstructionBecomesAMarketOrderOfWholeLots) {
    algo::OrderValueInstruction v;
    v.symbol = kStock;
    v.value = 10000;
    // The price serves to turn the value into shares, 10000 / 10 = 1000; the order itself still
    // goes out as a market order.
    v.price = 10;
    v.orderSide = algo::OS_BUY;
    v.positionEffect = algo::PE_OPEN;
    v.externalOrderID = "v1";
    stockAdaptor->script({Outcome::fill(1000, 10)});
    manager->excuteValueInstruction(v);
    ASSERT_EQ(countCalls("doNewOrder"), 1);
    EXPECT_DOUBLE_EQ(lastSent().baseOrder.qty, 1000);
    EXPECT_EQ(lastSent().orderType, algo::OT_MARKET);
    LogWatch zero("logic", "|quantity is 0,ins = ");
    // 999 at 10 is less than one lot of 100, so the quantity rounds down to 0 and no order is
    // made.
    v.value = 999;
    manager->excuteValueInstruction(v);
    EXPECT_EQ(zero.seen(), 1);
    // With no price there is no quantity to work out. The call ends without the zero-quantity
    // line, so the watch still counts one.
    v.price = 0;
    manager->excuteValueInstruction(v);
    EXPECT_EQ(zero.seen(), 1);
    EXPECT_EQ(countCalls("doNewOrder"), 1);
}

TEST_F(ExecutionInstructionsTest, CancelInstructionTypes) {
    restThree();
    algo::OrderCancelInstruction bySide;
    bySide.cancelType = 1;
    bySide.symbol = kStock;
    bySide.positionSide = algo::PS_LONG;
    bySide.remarks = "by side";
    // The wrappers are kept from before the cancels, so that the messages on the same three orders
    // can be compared to the end of the test.
    std::vector<algo::OrderWrapperPtr> live = working();
    // Cancels that get no answer leave the orders working, so the later parts have something to
    // cancel.
    stockAdaptor->script({Outcome::silent()});
    stockAdaptor->script({Outcome::silent()});
    stockAdaptor->script({Outcome::silent()});
    manager->executeOrderCancelInstruction(bySide);
    for (const auto& order : live) EXPECT_EQ(order->order.message, "by side");
    EXPECT_EQ(countCalls("doCancelOrder"), 3);
    // Clears the unanswered cancels from the manager, so that the same orders can be cancelled
    // again.
    manager->reset();

    algo::OrderCancelInstruction byExternal;
    byExternal.cancelType = 2;
    // Picks one order by its external id, the middle of the three, which brings the count of
    // cancel calls from 3 to 4.
    byExternal.externalOrderID = "rest-1";
    byExternal.remarks = "one";
    stockAdaptor->script({Outcome::silent()});
    manager->executeOrderCancelInstruction(byExternal);
    EXPECT_EQ(countCalls("doCancelOrder"), 4);
    manager->reset();

    std::vector<std::string> before;
    for (const auto& order : live) before.push_back(order->order.message);
    // The cancel by external id overwrote the message of its own order and left the other two
    // alone.
    EXPECT_EQ(before, (std::vector<std::string>{"by side", "one", "by side"}));
    algo::OrderCancelInstruction all;
    all.cancelType = 3;
    all.remarks = "not written";
    for (int i = 0; i < 3; ++i) stockAdaptor->script({Outcome::cancel()});
    manager->executeOrderCancelInstruction(all);
    // Cancelling by type 3 takes each working order but does not write its remarks onto them,
    // unlike types 1 and 2.
    for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i]->order.message, before[i]);
    // Three by side, one by external id and three here.
    EXPECT_EQ(countCalls("doCancelOrder"), 7);
    EXPECT_TRUE(working().empty());

    LogWatch illegal("error", "|order cancel instruction illegal!");
    algo::OrderCancelInstruction bad;
    bad.cancelType = 7;
    manager->executeOrderCancelInstruction(bad);
    EXPECT_EQ(illegal.seen(), 1);
}

TEST_F(ExecutionInstructionsTest, ForceSettlement) {
    hold(kStock, algo::PS_LONG, 300, 300);
    stockAdaptor->script({Outcome::fill(300, 9.87)});
    // Closes what the side may sell at the price the caller gives, here 300 at 9.87, under an
    // order type of its own. The stock's last quote of 10.00 plays no part in it.
    EXPECT_EQ(manager->forceSettleSymbolPosition(kStock, algo::PS_LONG, 9.87, "delisted"), 0);
    ASSERT_EQ(countCalls("doNewOrder"), 1);
    const algo::Order& sent = lastSent();
    EXPECT_EQ(sent.orderType, algo::OT_FORCE_SETTLE);
    EXPECT_EQ(sent.tif, algo::TIF_IMMEDIATE_OR_CANCEL);
    EXPECT_EQ(sent.baseOrder.side, algo::OS_SELL);
    EXPECT_EQ(sent.baseOrder.positionEffect, algo::PE_CLOSE);
    EXPECT_DOUBLE_EQ(sent.baseOrder.qty, 300);
    EXPECT_DOUBLE_EQ(sent.baseOrder.price, 9.87);
    EXPECT_EQ(sent.message, "delisted");
    // A settlement has to name its price: 0 is an error here and does not mean "at market".
    EXPECT_EQ(manager->forceSettleSymbolPosition(kStock, algo::PS_LONG, 0, "x"), Tavrin::ENO_ORDER_INVALID_PRICE);
    // Still 300 held but none of it available, so even a forced settlement is refused. The count
    // below stays at one, so neither refusal reached the adaptor.
    hold(kStock, algo::PS_LONG, 300, 0);
    EXPECT_EQ(manager->forceSettleSymbolPosition(kStock, algo::PS_LONG, 9.87, "x"), Tavrin::ENO_EXECUTION_EMPTY_POSITION);
    EXPECT_EQ(countCalls("doNewOrder"), 1);
    hold(kStock, algo::PS_LONG, 0, 0);
}

TEST_F(ExecutionInstructionsTest, InTheErrorStateANakedOrderGoesOutAndAForceSettlementWaits) {
    manager->setError(Tavrin::ENO_EXECUTION_ORDER_PENDING_TOO_LONG, "");
    stockAdaptor->script({Outcome::fill(100, 10)});
    // A naked order does not wait for the error to be cleared.
    manager->excuteOrderQtyInstruction(naked(algo::OS_BUY, algo::PE_OPEN, 100));
    EXPECT_EQ(countCalls("doNewOrder"), 1);
    hold(kFuture, algo::PS_LONG, 5, 5);
    // A return of 0 means accepted, not sent: the order count does not move, and the future's long
    // side shows as pending.
    EXPECT_EQ(manager->forceSettleSymbolPosition(kFuture, algo::PS_LONG, 4000, "x"), 0);
    EXPECT_EQ(countCalls("doNewOrder"), 1);
    EXPECT_TRUE(manager->hasPendingOrder(kFuture, algo::PS_LONG));
    // The stock order has filled, so TearDown will check for pending entries. The waiting
    // settlement has to be dropped before that.
    manager->reset();
    hold(kFuture, algo::PS_LONG, 0, 0);
}

}  // namespace
