// The user's road: a target on the "CS" stock through the router into the real position
// manager, T+1 availability, the day end (router pass, strategy settlement, position
// settlement) and the next day's close, with the strategy's books, the position lots, the
// account and a rebuild from the run's lots agreeing.

#include <gtest/gtest.h>

#include <memory>

#include "common/eno_codes.h"
#include "execution_fixture.h"

namespace {

using books_test::LogWatch;
using exec_test::kStock;
using exec_test::Outcome;
using exec_test::target;

constexpr const char* kAccount = "u1-CS";
constexpr const char* kTradeAccount = "TC_SIM-BACKTEST";
constexpr double kCash = 1000000;

class ExecutionRoadTest : public exec_test::ExecutionFixture {
  protected:
    void SetUp() override {
        ExecutionFixture::SetUp();
        algo::PositionKeeperLinks links;
        links.accounts = res.accounts;
        links.orders = &store;
        links.clock = clock();
        links.dailyBar = [](const std::string& symbol, algo::Quote& bar, int32_t date) {
            if (symbol != kStock || date != exec_test::kTradeDate) return static_cast<int32_t>(Tavrin::ENO_KBAR_NOT_EXSIT);
            bar = algo::Quote();
            bar.symbol = symbol;
            bar.tradeDate = date;
            bar.close = bar.last = 10.05;
            bar.timeExch = engine_fixture::at(date, 15);
            return static_cast<int32_t>(Tavrin::ENO_SUCC);
        };
        realPositions = std::make_unique<algo::PositionManager>(res.name);
        realPositions->setLinks(links);
        ASSERT_TRUE(realPositions->init());
        positions = realPositions.get();
    }
    void TearDown() override {
        ExecutionFixture::TearDown();
        positions = nullptr;
        realPositions.reset();
    }

    algo::OverallPosition overall() { return realPositions->getOverallPosition(kAccount, kStock, kTradeAccount); }
    double lotQty() {
        double qty = 0;
        for (const auto& lot : realPositions->getAccountSymbolOpenPositions(kAccount, kStock)) qty += lot->position.qty;
        return qty;
    }
    algo::Account account() {
        algo::AccountWrapperPtr found;
        EXPECT_EQ(res.accounts->queryAccount(kAccount, found), 0);
        return found ? found->account : algo::Account();
    }
    // The stock's fills of the given side the store keeps (the day end drops finished orders).
    double fillQty(int32_t side) {
        algo::OrderKeeper::Executions fills;
        store.getExecutionsByStrategy("S1", fills);
        double qty = 0;
        for (const auto& fill : fills) {
            const algo::BaseOrder& base = fill->execution.baseOrder;
            if (base.symbol == kStock && base.side == side) qty += base.qty;
        }
        return qty;
    }
    // The day end as the back-test runs it, then the next day's start.
    void endDay(int32_t date, int32_t nextDate) {
        router.doDailySettlement();
        strategy->doDailySettlement(std::to_string(date));
        realPositions->doDailySettlementForBackTest(std::to_string(date), {kAccount});
        clock()->setTime(engine_fixture::at(nextDate, 9, 30));
        realPositions->updateAccountOverallPoisition(kAccount, engine_fixture::at(nextDate, 9, 30));
    }

    std::unique_ptr<algo::PositionManager> realPositions;
};

TEST_F(ExecutionRoadTest, ATargetBoughtTodayIsSoldDownOnlyAfterTheDayEnd) {
    // Day 1: 300 bought in two parts by one market IOC order, booked as two lots.
    stockAdaptor->script({Outcome::partial(100, 10.00), Outcome::fill(200, 10.02)});
    ASSERT_EQ(manager->executePositionInstructions({target(kStock, algo::PS_LONG, 300)}), 0);
    ASSERT_EQ(sentOrders().size(), 1u);
    EXPECT_EQ(sentOrders()[0]->order.ordStatus, algo::OST_FILLED);
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).posQty, 300);
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).availableQty, 0);
    EXPECT_EQ(manager->getFailureCount(), 0);
    EXPECT_FALSE(manager->hasPendingOrder(kStock, algo::PS_LONG));
    EXPECT_EQ(realPositions->getAccountSymbolOpenPositions(kAccount, kStock).size(), 2u);
    EXPECT_DOUBLE_EQ(overall().longQty, 300);
    EXPECT_DOUBLE_EQ(overall().longAvailableQty, 0) << "T+1: nothing bought today may be sold";

    // Under T+1 nothing may be sold today: the target of 100 sends nothing.
    LogWatch empty("logic", "|ret=365|");
    manager->executePositionInstructions({target(kStock, algo::PS_LONG, 100)});
    EXPECT_EQ(empty.seen(), 1);
    EXPECT_EQ(countCalls("doNewOrder"), 1);

    // A resting limit order of the short side of the future, accepted and left working.
    futureAdaptor->script({Outcome::accept()});
    manager->executePositionInstructions({target(exec_test::kFuture, algo::PS_SHORT, 1, 4100)});
    ASSERT_EQ(working().size(), 1u);

    const double bought = fillQty(algo::OS_BUY);
    EXPECT_DOUBLE_EQ(bought, 300);

    // Day end: the router expires what is open, strategy and positions settle.
    endDay(exec_test::kTradeDate, 20210105);
    EXPECT_TRUE(working().empty()) << "the expired order left the strategy's working orders";
    EXPECT_FALSE(manager->hasPendingOrder(exec_test::kFuture, algo::PS_SHORT));
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).availableQty, 300);
    EXPECT_DOUBLE_EQ(overall().longAvailableQty, 300);

    // Day 2: the same target sells 200, the oldest lot first.
    quote(kStock, 10.10);
    stockAdaptor->script({Outcome::fill(200, 10.10)});
    ASSERT_EQ(manager->executePositionInstructions({target(kStock, algo::PS_LONG, 100)}), 0);
    const algo::OrderWrapperPtr last = store.getOrder(stockAdaptor->calls().back().substr(11));
    ASSERT_TRUE(last);
    const algo::Order sold = last->order;
    EXPECT_EQ(sold.baseOrder.side, algo::OS_SELL);
    EXPECT_EQ(sold.baseOrder.positionEffect, algo::PE_CLOSE);
    EXPECT_DOUBLE_EQ(sold.baseOrder.qty, 200);

    // Strategy books, lots and the overall position agree.
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).posQty, 100);
    EXPECT_DOUBLE_EQ(position(kStock, algo::PS_LONG).availableQty, 100);
    EXPECT_DOUBLE_EQ(lotQty(), 100);
    const algo::OverallPosition held = overall();
    EXPECT_DOUBLE_EQ(held.longQty, 100);
    EXPECT_DOUBLE_EQ(held.longAvailableQty, 100);
    EXPECT_NEAR(held.longPrice, 10.02, 1e-9) << "the 10.00 lot closed first";

    // The store's fills agree with the books; the account holds the lots' realised profit
    // (100 x 0.10 + 100 x 0.08) and every fill's commission.
    EXPECT_DOUBLE_EQ(bought - fillQty(algo::OS_SELL), lotQty());
    double realised = 0;
    for (const auto& closed : realPositions->getAccountClosedPositions(kAccount)) realised += closed->position.acPnL;
    EXPECT_NEAR(realised, 18, 1e-6);
    const algo::Account books = account();
    EXPECT_NEAR(books.cash - kCash, realised, 1e-6);
    EXPECT_NEAR(books.allTimePnL, realised, 1e-6);

    // A rebuild from the run's lots gives the same overall position.
    algo::RebuildPosition request;
    request.accountId = kAccount;
    for (const auto& lot : realPositions->getAccountOpenPositions(kAccount)) request.openPositions.push_back(lot->position);
    ASSERT_EQ(realPositions->rebuildAccountPosition(request), 0);
    const algo::OverallPosition rebuilt = overall();
    EXPECT_DOUBLE_EQ(rebuilt.longQty, held.longQty);
    EXPECT_NEAR(rebuilt.longPrice, held.longPrice, 1e-9);
    EXPECT_DOUBLE_EQ(rebuilt.longAvailableQty, held.longAvailableQty);
    EXPECT_DOUBLE_EQ(lotQty(), position(kStock, algo::PS_LONG).posQty);
}

}  // namespace
