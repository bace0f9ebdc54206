// The day end and what replaces the lots: ex-rights applied once per ex-date, the daily
// settlement and one account's settlement, the rebuild with its answer and the position check.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/utils/ex_factor_util.h"
#include "tests/engine/order/order_test_util.h"
#include "tests/engine/position/position_manager_fixture.h"

namespace {

using namespace position_test;

class PositionDayEndTest : public ::testing::Test, protected PositionManagerFixture {
  protected:
    void SetUp() override { start(true); }
    void TearDown() override {
        algo::ExFactorUtil::getInstance()->setData({}, {}, {}, true);
        stop();
    }
    static void setExFactor(int32_t date, double divCash, double divShare) {
        algo::ExFactor factor;
        factor.symbol = kSymbol;
        factor.exDate = basedata_fixture::dateMs(date);
        factor.divCash = divCash;
        factor.divShare = divShare;
        algo::ExFactorUtil::getInstance()->setData({factor}, {}, {}, true);
    }
    algo::OpenPosition lot(size_t i = 0) { return manager->getAccountOpenPositions(kAccount).at(i)->position; }
    int32_t retOf(const kiv::EventPtr& answer) { return answer->getObject<kiv::EVRsp>().ret; }
};

// ---- ex-rights ----

TEST_F(PositionDayEndTest, ExRightsAdjustEachLotOncePerExDate) {
    struct Case {
        const char* name;
        double divCash;
        double divShare;
        double qty;
        double price;
        double bonus;
    };
    const Case cases[] = {
        {"10 for 10", 0, 1.0, 200, 10, 0},
        {"cash 0.5", 0.5, 0, 100, 19.5, 50},
        {"0.33 per share", 0, 0.33, 133, 2000.0 / 133, 0},
        {"0.325 rounds half away from zero", 0, 0.325, 133, 2000.0 / 133, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        setExFactor(kDay2, c.divCash, c.divShare);
        open(kAccount, 100, 20, engine_fixture::at(kDay1, 10));
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "first" : "the same date again");
            ASSERT_EQ(manager->processExFactor(kSymbol, kDay2), 0);
            EXPECT_NEAR(lot().qty, c.qty, 1e-9);
            EXPECT_NEAR(lot().price, c.price, 1e-9);
            EXPECT_NEAR(lot().availableQty, c.qty, 1e-9);
            EXPECT_EQ(lot().lastExDate, kDay2);
            EXPECT_NEAR(accounts.record(kAccount).bonus, c.bonus, 1e-9);
            EXPECT_NEAR(accounts.record(kAccount).cash, 1000000, 1e-9) << "the cash owed is bonus, not cash";
            EXPECT_NEAR(overall().longQty, c.qty, 1e-9);
        }
    }
}

TEST_F(PositionDayEndTest, TwoTradeAccountsOfOneAccountAddIntoOneBonus) {
    setExFactor(kDay2, 0.5, 0);
    open(kAccount, 100, 20, 1000, kDay1, "TC_SIM-A");
    open(kAccount, 300, 20, 2000, kDay1, "TC_SIM-B");
    order_test::LogTail log;
    ASSERT_EQ(manager->processExFactor(kSymbol, kDay2), 0);
    EXPECT_NEAR(accounts.record(kAccount).bonus, 200, 1e-9);
    EXPECT_NE(log.logic().find("|account2Bonus= [u1-CS]=[200] |currentDate=20210105"), std::string::npos);
}

TEST_F(PositionDayEndTest, ExRightsWithoutFactorOrReferenceDataChangeNothing) {
    open(kAccount, 100, 20, 1000);
    EXPECT_EQ(manager->processExFactor(kSymbol, kDay2), 0) << "no factor that day";
    EXPECT_EQ(manager->processExFactor("NOPE.CS", kDay2), Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND);
    order_test::LogTail log;
    manager->doDailyPositionDiviSim(std::to_string(kDay1));
    EXPECT_NE(log.logic().find("| no symbol exfactored!date = 20210104"), std::string::npos);
    EXPECT_EQ(lot().qty, 100);
    EXPECT_EQ(lot().price, 20);
}

// ---- the engine's daily settlement ----

TEST_F(PositionDayEndTest, DailySettlementWithoutPositionsStillPublishesTheGivenAccounts) {
    order_test::LogTail log;
    manager->doDailySettlementForBackTest(std::to_string(kDay1), {kAccount, kOther, kAccount});
    EXPECT_EQ(localIds(), (std::vector<int32_t>{114, 114}));
    EXPECT_NE(log.logic().find("doDailySettlement end! no symbol have opened!"), std::string::npos);
}

TEST_F(PositionDayEndTest, DailySettlementPricesStocksAtTheCloseAndOthersAtAValidSettle) {
    struct Case {
        const char* symbol;
        double close;
        double settle;
        double price;
    };
    const Case cases[] = {
        {kSymbol, 11, 12, 11},          // "CS": the close, whatever the settle
        {"RB2103.CF", 11, 12, 12},      // the settle
        {"RB2103.CF", 11, 0, 11},       // no valid settle: the close
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " settle " + std::to_string(c.settle));
        TearDown();
        SetUp();
        deliver(event(algo::EN_ORDER_UPDATE, fill(kAccount, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10,
                                                  kDay1, 1000, kTradeAccount, c.symbol)));
        setBar(c.symbol, kDay1, c.close, c.settle);
        local->take();
        manager->doDailySettlementForBackTest(std::to_string(kDay1), {});
        EXPECT_EQ(localIds(), (std::vector<int32_t>{221, 114, 114}));
        const algo::OverallPosition p = manager->getOverallPosition(kAccount, c.symbol, kTradeAccount);
        EXPECT_NEAR(p.lastPrice, c.price, 1e-9);
        algo::Quote kept;
        EXPECT_FALSE(manager->getLastQuote(c.symbol, kept)) << "the settlement quote is not kept";
    }
}

// Each symbol's quote moves the accounts by what it changed; every 114 on the way carries what
// a full recomputation at that point gives, and the one after the quotes recomputes in full.
TEST_F(PositionDayEndTest, DailySettlementAccountsFollowEachSymbolAndEndRecomputed) {
    constexpr const char* kFuture = "RB2103.CF";
    open(kAccount, 100, 10, 1000);
    deliver(event(algo::EN_ORDER_UPDATE, fill(kAccount, algo::OS_SELL, algo::PS_SHORT, algo::PE_OPEN, 3, 4000, kDay1,
                                              2000, kTradeAccount, kFuture)));
    deliver(event(algo::EN_ORDER_UPDATE, fill(kOther, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 2, 4000, kDay1, 3000,
                                              kTradeAccount, kFuture)));
    deliver(event(algo::EN_QUOTE, quote(kFuture, kDay1, 4010, engine_fixture::at(kDay1, 11))));
    const algo::OverallPosition futureBefore = manager->getOverallPosition(kAccount, kFuture, kTradeAccount);
    setBar(kSymbol, kDay1, 12);
    setBar(kFuture, kDay1, 3950, 3980);
    local->take();

    manager->doDailySettlementForBackTest(std::to_string(kDay1), {});

    const std::vector<kiv::EventPtr> events = local->take();
    ASSERT_EQ(idsOf(events), (std::vector<int32_t>{221, 114, 221, 221, 114, 114, 114, 114}));
    const auto positionAt = [&](size_t i) { return events.at(i)->getObject<algo::OverallPosition>(); };
    const auto accountAt = [&](size_t i) { return events.at(i)->getObject<algo::Account>(); };
    const algo::OverallPosition stock = positionAt(0);
    const algo::OverallPosition future = positionAt(2).accountId == kAccount ? positionAt(2) : positionAt(3);
    EXPECT_NEAR(accountAt(1).urLastPnL, stock.acLastUrPnL + futureBefore.acLastUrPnL, 1e-6) << "after the stock";
    EXPECT_NEAR(accountAt(1).marketValue,
                stock.longMarketValue + futureBefore.longMarketValue + futureBefore.shortMarketValue, 1e-6);
    // The quotes' accounts in ascending order, then the day end's own recomputation of each.
    ASSERT_EQ(accountAt(4).id, kAccount);
    ASSERT_EQ(accountAt(6).id, kAccount);
    EXPECT_NEAR(accountAt(4).urLastPnL, stock.acLastUrPnL + future.acLastUrPnL, 1e-6) << "after the future";
    for (const auto& field : {&algo::Account::urPnL, &algo::Account::urLastPnL, &algo::Account::cashAvailable,
                              &algo::Account::margin, &algo::Account::marketValue}) {
        EXPECT_NEAR(accountAt(4).*field, accountAt(6).*field, 1e-6) << "moved as a full recomputation";
        EXPECT_NEAR(accountAt(5).*field, accountAt(7).*field, 1e-6) << "the other account";
    }
    EXPECT_NEAR(accounts.record(kAccount).urLastPnL, stock.acLastUrPnL + future.acLastUrPnL, 1e-6);
}

TEST_F(PositionDayEndTest, DayEndDropsFinishedOrdersAndKeepsARestingOneUntilItsReport) {
    auto resting = order_test::order("O1", kAccount, "S1", kSymbol, algo::OST_NEW);
    auto filled = order_test::order("O2", kAccount, "S1", kSymbol, algo::OST_FILLED);
    orders.update(resting, nullptr);
    orders.update(filled, nullptr);
    setBar(kSymbol, kDay1, 11);
    manager->doDailySettlementForBackTest(std::to_string(kDay1), {});
    EXPECT_TRUE(orders.getOrder("O1"));
    EXPECT_FALSE(orders.getOrder("O2"));
    resting->order.ordStatus = algo::OST_EXPIRED;  // the day-end pass reports it expired
    orders.update(resting, nullptr);
    manager->doDailySettlementForBackTest(std::to_string(kDay2), {});
    EXPECT_FALSE(orders.getOrder("O1"));
    EXPECT_TRUE(orders.getOpenOrderAccounts().empty());
}

// ---- one account's settlement ----

TEST_F(PositionDayEndTest, UnitValueFollowsTheAccountValueSinceTheLastSettlement) {
    algo::AccountWrapper account(algo::Account{});
    account.account.unitValue = 1;
    EXPECT_EQ(account.updateUnitValue(), 1) << "start value 0";
    account.account.startAccountValue = 100000;
    account.account.cash = 100500;
    account.account.urLastPnL = 1000;
    account.account.totalCommission = 500;
    EXPECT_NEAR(account.updateUnitValue(), 1.01, 1e-12);
}

TEST_F(PositionDayEndTest, SettlingOneAccountKeepsTheOthersClosedPositions) {
    for (const char* id : {kAccount, kOther}) {
        open(id, 100, 10, 1000);
        close(id, 40, 12, 2000);
    }
    setBar(kSymbol, kDay1, 11);
    local->take();
    ASSERT_EQ(manager->settleAccountPosition(kAccount, kDay1), 0);
    EXPECT_TRUE(manager->getAccountClosedPositions(kAccount).empty());
    EXPECT_EQ(manager->getAccountClosedPositions(kOther).size(), 1u);
    const auto events = local->take();
    ASSERT_EQ(idsOf(events), (std::vector<int32_t>{221, 208, 111}));
    const auto& settled = events[0]->getObject<algo::OverallPosition>();
    EXPECT_NEAR(settled.lastPrice, 11, 1e-9) << "the position as stored with the settled values";
    EXPECT_EQ(lot().availableQty, 60) << "revalued at the settlement: all available";
    const algo::Account a = accounts.record(kAccount);
    EXPECT_EQ(a.PnL, 0);
    EXPECT_NEAR(a.startAccountValue, a.cash + a.urLastPnL - a.totalCommission, 1e-9);
    EXPECT_NEAR(a.urLastPnL, 60, 1e-9);
    EXPECT_EQ(manager->settleAccountPosition("nobody-CS", kDay1), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
}

TEST_F(PositionDayEndTest, TheNextDaysDividendIsCreditedOnceThoughTheRunnerAppliesItAgain) {
    setExFactor(kDay2, 0.5, 0);
    open(kAccount, 100, 20, 1000);
    setBar(kSymbol, kDay1, 20);
    order_test::LogTail log;
    ASSERT_EQ(manager->settleAccountPosition(kAccount, kDay1), 0);
    EXPECT_NE(log.logic().find("20210104|nextTradeDate=20210105|diviSymbolsTmp=600000.CS"), std::string::npos);
    EXPECT_NEAR(accounts.record(kAccount).bonus, 50, 1e-9);
    EXPECT_NEAR(lot().price, 19.5, 1e-9);
    // The next morning the runner applies the day's ex-rights: already done.
    ASSERT_EQ(manager->processExFactor(kSymbol, kDay2), 0);
    EXPECT_NEAR(accounts.record(kAccount).bonus, 50, 1e-9);
    EXPECT_NEAR(lot().price, 19.5, 1e-9);
}

// ---- rebuild ----

TEST_F(PositionDayEndTest, RebuildSkipsRecordsItCannotHoldAndAnswersOnce) {
    auto record = [](const char* id, const std::string& account, int32_t side, double qty, double price) {
        algo::OpenPosition p;
        p.id = id;
        p.accountId = account;
        p.userId = "u1";
        p.symbol = kSymbol;
        p.tradeAccount = kTradeAccount;
        p.positionSide = static_cast<algo::PositionSide>(side);
        p.orderSide = side == algo::PS_SHORT ? algo::OS_SELL : algo::OS_BUY;
        p.qty = p.availableQty = qty;
        p.price = price;
        p.tradeDate = kDay1;
        return p;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    algo::RebuildPosition request;
    request.accountId = kAccount;
    request.openPositions = {record("P1", kAccount, algo::PS_LONG, 100, 10),
                             record("P2", kAccount, algo::PS_SHORT, 50, 11),
                             record("P3", kOther, algo::PS_LONG, 100, 10),
                             record("P4", kAccount, algo::PS_NONE, 100, 10),
                             record("P5", kAccount, algo::PS_LONG, 0, 10),
                             record("P6", kAccount, algo::PS_LONG, 1e-7, 10),
                             record("P7", kAccount, algo::PS_LONG, 100, nan),
                             record("P8", kAccount, algo::PS_LONG, inf, 10),
                             record("P9", kAccount, algo::PS_LONG, 100, 10)};
    request.openPositions.back().orderSide = algo::OS_NONE;
    open(kAccount, 300, 9, 500);  // replaced by the rebuild
    order_test::LogTail log;
    local->take();
    deliver(event(algo::EN_POSITION_REBUILD_POSITION_REQ, request));
    const auto events = local->take();
    EXPECT_EQ(idsOf(events), (std::vector<int32_t>{208, 208, 114, 224}));
    EXPECT_EQ(retOf(events.back()), 0) << log.error();
    EXPECT_EQ(order_test::LogTail::count(log.error(), "|position="), 7u);
    const algo::OverallPosition p = overall();
    EXPECT_EQ(p.longQty, 100);
    EXPECT_EQ(p.shortQty, 50);
    EXPECT_NEAR(accounts.record(kAccount).marketValue, p.longMarketValue + p.shortMarketValue, 1e-9)
        << "the account valued on the new lots";

    struct Case {
        const char* name;
        const Caller& caller;
        const char* account;
        int32_t ret;
    };
    const Case cases[] = {{"user session", kUser1, kAccount, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH},
                          {"platform session", kPlatform, kAccount, 0},
                          {"unknown account", kInProcess, "nobody-CS", Tavrin::ENO_ACCOUNT_NOT_EXISTS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::RebuildPosition empty;
        empty.accountId = c.account;
        local->take();
        deliver(event(algo::EN_POSITION_REBUILD_POSITION_REQ, empty, c.caller));
        const auto answers = local->take();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back()->getEName(), algo::EN_POSITION_REBUILD_POSITION_RSP);
        EXPECT_EQ(retOf(answers.back()), c.ret);
    }
    EXPECT_TRUE(manager->getAccountOpenPositions(kAccount).empty()) << "the platform's empty rebuild cleared it";
}

TEST_F(PositionDayEndTest, RebuildFromTheLotsARunProducedGivesTheSameOverallPosition) {
    open(kAccount, 100, 10, 1000);
    open(kAccount, 100, 12, 2000);
    open(kOther, 100, 10, 1000);
    close(kAccount, 150, 13, 3000);
    const algo::OverallPosition before = overall();
    algo::RebuildPosition request;
    request.accountId = kAccount;
    for (const auto& lot : manager->getAccountOpenPositions(kAccount)) request.openPositions.push_back(lot->position);
    ASSERT_EQ(manager->rebuildAccountPosition(request), 0);
    const algo::OverallPosition after = overall();
    EXPECT_EQ(after.longQty, before.longQty);
    EXPECT_NEAR(after.longPrice, before.longPrice, 1e-9);
    EXPECT_EQ(after.longAvailableQty, before.longAvailableQty);
    EXPECT_EQ(overall(kOther).longQty, 100) << "another account untouched";
}

// ---- the position check ----

TEST_F(PositionDayEndTest, PositionNumbersTextAndAPersistentMismatchReportedEveryFourthCheck) {
    algo::TradePositionNum num;
    num.longTodayPosition = 1;
    EXPECT_EQ(algo::tradePositionNumMapToString({{"X", num}}), "0,[X,LT:1,LY:0,ST:0,SY:0] ");
    EXPECT_EQ(algo::tradePositionNumMapToString({}), "");

    open(kAccount, 100, 10, engine_fixture::at(kDay1, 10));
    algo::TradeAccountPosition tap;
    tap.owerAccount = kAccount;
    tap.tradeChannel = algo::TC_SIM;
    tap.tradeAccount = "BACKTEST";
    order_test::LogTail log;
    for (int i = 0; i < 8; ++i) manager->checkTradeAccountPosition(tap);
    EXPECT_EQ(order_test::LogTail::count(log.error(), "position not match|u1-CS|remote_position="), 2u);
    std::set<std::string> symbols;
    const auto local = manager->getPositionNum(kAccount, kTradeAccount, symbols);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local.begin()->second.longTodayPosition, 100) << "opened on the clock's trade date";
    tap.exchSymbol2PositionNum = local;
    tap.exchSymbol2PositionNum["IF&IC"] = num;  // combinations are not compared
    for (int i = 0; i < 8; ++i) manager->checkTradeAccountPosition(tap);
    EXPECT_EQ(order_test::LogTail::count(log.error(), "position not match|u1-CS|remote_position="), 2u);

    log = order_test::LogTail();
    deliver(event(algo::EN_POSITION_DATA_CHECK, tap));
    EXPECT_NE(log.logic().find("recv position check event!"), std::string::npos);
    EXPECT_EQ(log.logic().find("no need check !"), std::string::npos) << "another channel than TC_CTP is ignored";
}

}  // namespace
