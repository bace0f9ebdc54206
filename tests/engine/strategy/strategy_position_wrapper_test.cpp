// A strategy's long and short records of one symbol under fills, quotes, day-end rolls and
// ex-rights events, every field checked.

#include <gtest/gtest.h>

#include <cmath>

#include "books_test_util.h"
#include "engine/res/global_config.h"
#include "engine/strategy/strategy_position_wrapper.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/base/rz_exception.h"

namespace {

using algo::PE_CLOSE;
using algo::PE_OPEN;
using algo::PS_LONG;
using algo::PS_SHORT;
using books_test::fill;
using books_test::LogWatch;
using books_test::quote;

constexpr int64_t kTime = strategy_books::kNowMs;

class PositionWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
        algo::ExFactorUtil::getInstance()->setData({}, {}, {}, true);
    }
    algo::GlobalConfigGuard config;
};

// The fields of one side the table below checks, with their values.
struct SideFields {
    double posQty, posPrice, posHigh, posLow, posPnL, posUrPnL, availableQty, posDailyOverallPnL, posDailyPnL,
        posDailyUrPnL, posDailyQty, posHistoryQty, posHistoryUrPnL, closePrice, posMargin, posMarketValue,
        posDailyPrice, posPrePrice;
};

void expectFields(const algo::SymbolPosition& p, const SideFields& e) {
    EXPECT_DOUBLE_EQ(p.posQty, e.posQty);
    EXPECT_DOUBLE_EQ(p.posPrice, e.posPrice);
    EXPECT_DOUBLE_EQ(p.posHigh, e.posHigh);
    EXPECT_DOUBLE_EQ(p.posLow, e.posLow);
    EXPECT_DOUBLE_EQ(p.posPnL, e.posPnL);
    EXPECT_DOUBLE_EQ(p.posUrPnL, e.posUrPnL);
    EXPECT_DOUBLE_EQ(p.availableQty, e.availableQty);
    EXPECT_DOUBLE_EQ(p.posDailyOverallPnL, e.posDailyOverallPnL);
    EXPECT_DOUBLE_EQ(p.posDailyPnL, e.posDailyPnL);
    EXPECT_DOUBLE_EQ(p.posDailyUrPnL, e.posDailyUrPnL);
    EXPECT_DOUBLE_EQ(p.posDailyQty, e.posDailyQty);
    EXPECT_DOUBLE_EQ(p.posHistoryQty, e.posHistoryQty);
    EXPECT_DOUBLE_EQ(p.posHistoryUrPnL, e.posHistoryUrPnL);
    EXPECT_DOUBLE_EQ(p.closePrice, e.closePrice);
    EXPECT_DOUBLE_EQ(p.posMargin, e.posMargin);
    EXPECT_DOUBLE_EQ(p.posMarketValue, e.posMarketValue);
    EXPECT_DOUBLE_EQ(p.posDailyPrice, e.posDailyPrice);
    EXPECT_DOUBLE_EQ(p.posPrePrice, e.posPrePrice);
}

// 100 history lots at 10 and 100 of today's at 11 on the long side.
algo::SymbolPosition heldTwoLots() {
    algo::SymbolPosition p;
    p.positionSide = PS_LONG;
    p.posQty = 200;
    p.posPrice = 10.5;
    p.posHistoryQty = 100;
    p.posDailyQty = 100;
    p.posDailyPrice = 11;
    p.posHigh = 11;
    p.posLow = 10;
    return p;
}

TEST_F(PositionWrapperTest, OpeningFillOnAFlatSide) {
    struct Case {
        const char* symbol;
        double available;
    };
    for (const Case& c : {Case{"600000.CS", 0}, Case{"RB2103.CF", 100}}) {
        SCOPED_TRACE(c.symbol);
        algo::SymbolPositionList list;
        algo::StrategyPositionListWrapper sides(c.symbol, list);
        const double realised =
            sides.getPositionWrapper(PS_LONG).processExecution(fill(c.symbol, PS_LONG, PE_OPEN, 100, 10), kTime,
                                                               quote(c.symbol, 10, 9.8, 9.8));
        EXPECT_EQ(realised, 0);
        // Valued at the close, 10: nothing earned yet; margin and market value 100 x 10.
        expectFields(list.longPosition, {100, 10, 10, 10, 0, 0, c.available, 0, 0, 0, 100, 0, 0, 0, 1000, 1000, 10, 0});
        EXPECT_EQ(list.longPosition.posTime, kTime);
        EXPECT_EQ(list.longPosition.posTradeDate, 20210104);
        EXPECT_EQ(list.longPosition.positionSide, PS_LONG);
        EXPECT_EQ(list.shortPosition.positionSide, PS_SHORT);
        EXPECT_FALSE(sides.getPositionWrapper(PS_SHORT).hasPosition());
        EXPECT_TRUE(sides.hasPosition());
    }
}

TEST_F(PositionWrapperTest, SettlementRollsTodayIntoHistory) {
    algo::SymbolPositionList list;
    algo::StrategyPositionListWrapper sides("600000.CS", list);
    sides.getPositionWrapper(PS_LONG).processExecution(fill("600000.CS", PS_LONG, PE_OPEN, 100, 10), kTime,
                                                       quote("600000.CS", 10, 9.8));
    sides.doDailySettlement(quote("600000.CS", 11, 9.8));
    // 100 x (11 - 10) unrealised, all of it history now; everything available.
    expectFields(list.longPosition, {100, 10, 10, 10, 0, 100, 100, 0, 0, 0, 0, 100, 100, 11, 1100, 1100, 0, 0});
    // The flat short side rolls too, and a CS close is a valid settlement: it is valued at 0 qty.
    expectFields(list.shortPosition, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 0});
}

TEST_F(PositionWrapperTest, ClosingTakesHistoryLotsFirst) {
    algo::SymbolPosition p = heldTwoLots();
    algo::StrategyPositionWrapper side("600000.CS", p);
    // Preclose 10.2 is the reference of the history lots (a CS quote has no pre-settlement).
    const double realised =
        side.processExecution(fill("600000.CS", PS_LONG, PE_CLOSE, 150, 12), kTime, quote("600000.CS", 12, 10.2));
    // G = (200 x 10.5 - 100 x 11) / 100 = 10: 100 history lots earn 2 each, 50 of today's 1 each.
    const double dailyPnL = 100 * (12 - 10.2) + 50 * 1.0;
    EXPECT_DOUBLE_EQ(realised, 250);
    // Left: 50 of today's at 11, valued at 12 -> 50 unrealised today; none available (bought today).
    expectFields(p, {50, 10.5, 11, 10, 250, 0, 0, 50 + dailyPnL, dailyPnL, 50, 50, 0, 0, 0, 600, 600, 11, 0});
}

TEST_F(PositionWrapperTest, CloseBeyondTheLotsHeldBooksOnlyTheLots) {
    algo::SymbolPosition p = heldTwoLots();
    p.posQty = 100;
    p.posPrice = 10.7;  // 30 history at 10, 70 today at 11
    p.posHistoryQty = 30;
    p.posDailyQty = 70;
    algo::StrategyPositionWrapper side("600000.CS", p);
    LogWatch beyond("error", "unexpected qty:70|remain qty:120");
    LogWatch negative("error", "unexpected qty, qty = -50");
    const double realised =
        side.processExecution(fill("600000.CS", PS_LONG, PE_CLOSE, 150, 12), kTime, quote("600000.CS", 12, 10));
    const double historyPrice = (100 * 10.7 - 70 * 11.0) / 30;
    EXPECT_DOUBLE_EQ(realised, 30 * (12 - historyPrice) + 70 * 1.0);
    EXPECT_DOUBLE_EQ(p.posQty, -50);
    EXPECT_DOUBLE_EQ(p.posHistoryQty, 0);
    EXPECT_DOUBLE_EQ(p.posDailyQty, 0);
    EXPECT_DOUBLE_EQ(p.posDailyPnL, 30 * 2.0 + 70 * 1.0);
    EXPECT_EQ(beyond.seen(), 1);
    EXPECT_EQ(negative.seen(), 1);
}

TEST_F(PositionWrapperTest, ShortSideLosesWhenThePriceRises) {
    algo::SymbolPositionList list;
    algo::StrategyPositionListWrapper sides("RB2103.CF", list);
    algo::StrategyPositionWrapper& shortSide = sides.getPositionWrapper(PS_SHORT);
    shortSide.processExecution(fill("RB2103.CF", PS_SHORT, PE_OPEN, 10, 4000), kTime, quote("RB2103.CF", 4000));
    const double realised =
        shortSide.processExecution(fill("RB2103.CF", PS_SHORT, PE_CLOSE, 4, 4100), kTime, quote("RB2103.CF", 4100));
    EXPECT_DOUBLE_EQ(realised, -400);
    EXPECT_DOUBLE_EQ(list.shortPosition.posPnL, -400);
    EXPECT_DOUBLE_EQ(list.shortPosition.posDailyUrPnL, 6 * (4000 - 4100.0));
    EXPECT_DOUBLE_EQ(list.shortPosition.availableQty, 6);  // not a CS symbol: all of it
}

TEST_F(PositionWrapperTest, QuotesValueAHeldSideAndFlagIt) {
    algo::SymbolPositionList list;
    algo::StrategyPositionListWrapper sides("600000.CS", list);
    sides.getPositionWrapper(PS_LONG).processExecution(fill("600000.CS", PS_LONG, PE_OPEN, 100, 10), kTime,
                                                       quote("600000.CS", 10, 9.8));

    // Unusable: no bid or ask and not an index market. Nothing changes, flags untouched.
    algo::Quote unusable = quote("600000.CS", 12, 9.8);
    unusable.bid = unusable.ask = 0;
    bool moved = true;
    bool pnlMoved = true;
    const algo::SymbolPosition before = list.longPosition;
    EXPECT_EQ(sides.processQuote(unusable, moved, pnlMoved), 0);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(pnlMoved);
    EXPECT_EQ(list.longPosition.writeToJsonString(), before.writeToJsonString());

    // A bar 10.5 .. 12.5 closing at 12 in a back-test: high and low from the bar.
    algo::Quote bar = quote("600000.CS", 12, 9.8);
    bar.high = 12.5;
    bar.low = 9.5;
    moved = pnlMoved = false;
    sides.processQuote(bar, moved, pnlMoved);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(pnlMoved);
    const algo::SymbolPosition& p = list.longPosition;
    EXPECT_DOUBLE_EQ(p.posHigh, 12.5);
    EXPECT_DOUBLE_EQ(p.posLow, 9.5);
    EXPECT_DOUBLE_EQ(p.posUrPnL, 200);
    EXPECT_DOUBLE_EQ(p.closePrice, 12);
    EXPECT_DOUBLE_EQ(p.posDailyUrPnL, 200);
    EXPECT_DOUBLE_EQ(p.posPrePrice, 9.8);
    EXPECT_DOUBLE_EQ(p.posHistoryUrPnL, 0);  // no history lots
    EXPECT_DOUBLE_EQ(p.posDailyOverallPnL, 200);

    // The same quote again: the held side still reports a change, the P&L does not.
    moved = pnlMoved = false;
    sides.processQuote(bar, moved, pnlMoved);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(pnlMoved);

    // In live operation the last price is both references.
    algo::GlobalConfig::getInstance()->setRunMode(2);
    algo::Quote tick = quote("600000.CS", 13, 9.8);
    tick.last = 13;
    tick.timeSpan = 0;
    sides.processQuote(tick, moved, pnlMoved);
    EXPECT_DOUBLE_EQ(p.posHigh, 13);
    EXPECT_DOUBLE_EQ(p.posLow, 9.5);
}

TEST_F(PositionWrapperTest, DividendScalesQuantityAndPrice) {
    algo::ExFactor event;
    event.symbol = "600000.CS";
    event.exDate = engine_fixture::at(20210111, 0);
    event.divCash = 0.5;
    event.divShare = 0.3;

    algo::SymbolPosition p;
    p.positionSide = PS_LONG;
    p.posQty = 1000;
    p.posPrice = 10;
    p.posHigh = 12;
    p.posLow = 8;
    p.posMarketValue = 10000;
    p.posMargin = 10000;
    algo::StrategyPositionWrapper side("600000.CS", p);
    side.doDailyDivide(20210111, event);
    // 500 cash, 300 bonus shares; the cost 10 x 1000 - 500 spread over 1300 shares.
    const double newPrice = (10 * 1000.0 - 500) / 1300;
    EXPECT_DOUBLE_EQ(p.posQty, 1300);
    EXPECT_DOUBLE_EQ(p.posPrice, newPrice);
    EXPECT_DOUBLE_EQ(p.posHigh, 12 * (newPrice / 10));
    EXPECT_DOUBLE_EQ(p.posLow, 8 * (newPrice / 10));
    EXPECT_DOUBLE_EQ(p.availableQty, 1300);
    EXPECT_DOUBLE_EQ(p.posHistoryQty, 1300);
    EXPECT_DOUBLE_EQ(p.posMarketValue, 9500);
    EXPECT_DOUBLE_EQ(p.posMargin, 9500);
    EXPECT_DOUBLE_EQ(p.closePrice, 9500 / 1300.0);

    // The same event found by date: cash reported, history left alone, close price only when
    // the symbol is suspended that day (it is not).
    algo::ExFactorUtil::getInstance()->setData({event}, {}, {}, true);
    algo::SymbolPosition q;
    q.positionSide = PS_LONG;
    q.posQty = 1000;
    q.posPrice = 10;
    q.closePrice = 11;
    algo::StrategyPositionWrapper looked("600000.CS", q);
    double cash = -1;
    EXPECT_TRUE(looked.doSymbolPositionDivi("2021-01-11", cash));
    EXPECT_DOUBLE_EQ(cash, 500);
    EXPECT_DOUBLE_EQ(q.posQty, 1300);
    EXPECT_DOUBLE_EQ(q.posHistoryQty, 0);
    EXPECT_DOUBLE_EQ(q.closePrice, 11);

    // No event that day: false, cash 0, nothing changed.
    cash = -1;
    EXPECT_FALSE(looked.doSymbolPositionDivi("20210112", cash));
    EXPECT_EQ(cash, 0);
    EXPECT_DOUBLE_EQ(q.posQty, 1300);
    // A flat side: false and cash as it was.
    algo::SymbolPosition flat;
    cash = -1;
    EXPECT_FALSE(algo::StrategyPositionWrapper("600000.CS", flat).doSymbolPositionDivi("20210111", cash));
    EXPECT_EQ(cash, -1);
}

TEST_F(PositionWrapperTest, EventLeavingNoQuantityChangesNothing) {
    algo::ExFactor wipe;
    wipe.divShare = -1;  // every share taken away
    algo::SymbolPosition p;
    p.posQty = 1000;
    p.posPrice = 10;
    const std::string before = p.writeToJsonString();
    LogWatch failed("error", "symbol: 600000.CSdivision failed. outQty is 0");
    algo::StrategyPositionWrapper("600000.CS", p).doDailyDivide(20210111, wipe);
    EXPECT_EQ(p.writeToJsonString(), before);
    EXPECT_EQ(failed.seen(), 1);
}

TEST_F(PositionWrapperTest, ClearKeepsQuantityAndRealisedPnL) {
    algo::SymbolPosition p = heldTwoLots();
    p.posPnL = 42;
    p.posAsset = 7;
    p.posUrPnL = 3;
    algo::StrategyPositionWrapper side("600000.CS", p);
    side.clearPosition();
    algo::SymbolPosition expected;
    expected.positionSide = PS_LONG;
    expected.posQty = 200;
    expected.posPnL = 42;
    expected.posAsset = 7;
    EXPECT_EQ(p.writeToJsonString(), expected.writeToJsonString());
}

TEST_F(PositionWrapperTest, OpeningZeroOnAFlatSideRaises) {
    algo::SymbolPosition p;
    p.positionSide = PS_LONG;
    algo::StrategyPositionWrapper side("600000.CS", p);
    EXPECT_THROW(side.processExecution(fill("600000.CS", PS_LONG, PE_OPEN, 0, 10), kTime, quote("600000.CS", 10)),
                 kiv::RZ_Exception);
}

// One CS symbol, lot 100, T+1, three daily bars, cash 1,000,000 (the account's, untouched here).
TEST_F(PositionWrapperTest, HandCheckedThreeDays) {
    algo::SymbolPositionList list;
    algo::StrategyPositionListWrapper sides("600000.CS", list);
    algo::StrategyPositionWrapper& longSide = sides.getPositionWrapper(PS_LONG);
    const algo::SymbolPosition& p = list.longPosition;

    // Day 1 (close 10.00, preclose 9.90): buy 300 at 10.00. Nothing sellable (T+1).
    longSide.processExecution(fill("600000.CS", PS_LONG, PE_OPEN, 300, 10), kTime, quote("600000.CS", 10, 9.9));
    EXPECT_DOUBLE_EQ(p.availableQty, 0);
    // Settle at 10.00: 300 history lots, no unrealised P&L.
    sides.doDailySettlement(quote("600000.CS", 10, 9.9));
    EXPECT_DOUBLE_EQ(p.posHistoryQty, 300);
    EXPECT_DOUBLE_EQ(p.availableQty, 300);
    EXPECT_DOUBLE_EQ(p.posUrPnL, 0);

    // Day 2 (preclose 10.00, close 10.50): buy 200 at 10.40; average (3000 + 2080) / 500 = 10.16.
    longSide.processExecution(fill("600000.CS", PS_LONG, PE_OPEN, 200, 10.4, 20210105), kTime,
                              quote("600000.CS", 10.5, 10));
    EXPECT_DOUBLE_EQ(p.posPrice, 5080 / 500.0);
    EXPECT_DOUBLE_EQ(p.availableQty, 300);
    // Sell 400 at 10.60: 300 history lots (G = (500 x 10.16 - 200 x 10.4) / 300 = 10) earn
    // 300 x 0.60 = 180; 100 of today's earn 100 x 0.20 = 20. Today's P&L: 300 x (10.60 - 10.00)
    // against the preclose + 20 = 200.
    const double realised = longSide.processExecution(fill("600000.CS", PS_LONG, PE_CLOSE, 400, 10.6, 20210105),
                                                      kTime, quote("600000.CS", 10.5, 10));
    EXPECT_NEAR(realised, 200, 1e-9);
    EXPECT_NEAR(p.posPnL, 200, 1e-9);
    EXPECT_NEAR(p.posDailyPnL, 200, 1e-9);
    EXPECT_DOUBLE_EQ(p.posQty, 100);
    EXPECT_DOUBLE_EQ(p.posDailyQty, 100);
    EXPECT_DOUBLE_EQ(p.availableQty, 0);
    // Today's 100 valued at the close 10.50: 100 x (10.50 - 10.40) = 10 unrealised today.
    EXPECT_NEAR(p.posDailyUrPnL, 10, 1e-9);
    EXPECT_NEAR(p.posDailyOverallPnL, 210, 1e-9);
    // Settle at 10.50: the 100 left carry the average 10.16 -> 100 x 0.34 = 34 unrealised.
    sides.doDailySettlement(quote("600000.CS", 10.5, 10));
    EXPECT_NEAR(p.posUrPnL, 34, 1e-9);
    EXPECT_DOUBLE_EQ(p.posHistoryQty, 100);
    EXPECT_DOUBLE_EQ(p.availableQty, 100);

    // Day 3, ex-date: 0.5 cash and 0.3 shares a share -> 130 shares at (1016 - 50) / 130.
    algo::ExFactor event;
    event.symbol = "600000.CS";
    event.exDate = engine_fixture::at(20210111, 0);
    event.divCash = 0.5;
    event.divShare = 0.3;
    algo::ExFactorUtil::getInstance()->setData({event}, {}, {}, true);
    double cash = 0;
    EXPECT_TRUE(longSide.doSymbolPositionDivi("20210111", cash));
    EXPECT_DOUBLE_EQ(cash, 50);
    EXPECT_DOUBLE_EQ(p.posQty, 130);
    EXPECT_NEAR(p.posPrice, 966 / 130.0, 1e-12);
    EXPECT_DOUBLE_EQ(p.availableQty, 130);
}

}  // namespace
