// The day end and what replaces the lots: ex-rights applied once per ex-date, the daily
// settlement and one account's settlement, the rebuild with its answer and the position check.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/utils/ex_factor_util.h"
#include "framework/log/rz_log.h"
#include "tests/engine/order/order_test_util.h"
#include "tests/engine/position/position_manager_fixture.h"

namespace {

using namespace position_test;

// Runs the position manager through the end of a trading day and compares lots, overall positions,
// account records, log text and the ids of the events it publishes. A test books fills and quotes,
// sets the daily bars, calls a settlement and reads the result. The bars have to be set before the
// settlement asks for them, and local->take() is called first where older events would spoil the
// comparison. Ex-rights factors sit in a process-wide object, so TearDown empties it before it
// stops the manager.
class PositionDayEndTest : public ::testing::Test, protected PositionManagerFixture {
  protected:
    // After start(true) the tests read positions straight after a deliver, with no waiting; the
    // concurrency test uses start(false) and has to wait for its events.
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
    // Returns a copy, so it must be called again after each step that changes the lot. A missing
    // lot makes at() throw, which fails the test instead of reading past the end.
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
    // All rows start from 100 at 20, a cost of 2000. Shares spread the cost: 2000 / 200 = 10. Cash
    // is taken off it: (2000 - 100 x 0.5) / 100 = 19.5, with 50 owed as bonus. A factor of 0.325
    // gives 32.5 new shares, counted as 33; rounding half to even would give 32 and a lot of 132.
    const Case cases[] = {
        {"10 for 10", 0, 1.0, 200, 10, 0},
        {"cash 0.5", 0.5, 0, 100, 19.5, 50},
        {"0.33 per share", 0, 0.33, 133, 2000.0 / 133, 0},
        {"0.325 rounds half away from zero", 0, 0.325, 133, 2000.0 / 133, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh manager and fresh accounts, or the lot and bonus of the row
        // before would be added in. The framework has already called SetUp once, so the calls stay
        // paired.
        TearDown();
        SetUp();
        setExFactor(kDay2, c.divCash, c.divShare);
        open(kAccount, 100, 20, engine_fixture::at(kDay1, 10));
        // The second pass must leave everything as it is, which the lot's lastExDate makes
        // possible to tell. Applied twice, the first row would end at 400 shares and the second at
        // a bonus of 100.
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
    // 100 and 300 shares at 0.5 each give 50 + 150 = 200. The two trade accounts hold separate
    // lots of the same symbol, so the sum must be kept per account; setting instead of adding
    // would leave 50 or 150.
    open(kAccount, 100, 20, 1000, kDay1, "TC_SIM-A");
    open(kAccount, 300, 20, 2000, kDay1, "TC_SIM-B");
    order_test::LogTail log;
    ASSERT_EQ(manager->processExFactor(kSymbol, kDay2), 0);
    EXPECT_NEAR(accounts.record(kAccount).bonus, 200, 1e-9);
    EXPECT_NE(log.logic().find("|account2Bonus= [u1-CS]=[200] |currentDate=20210105"), std::string::npos);
}

TEST_F(PositionDayEndTest, ExRightsWithoutFactorOrReferenceDataChangeNothing) {
    open(kAccount, 100, 20, 1000);
    // A day without a factor is a normal result and returns 0; a symbol without reference data is
    // an error. The lot is compared after all three calls, so none of them may have touched it.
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
    // The account given twice is published once: two events for three entries. There is no 221
    // since no position exists to settle.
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
        // Booked as a full fill event because the symbol changes from row to row.
        deliver(event(algo::EN_ORDER_UPDATE, fill(kAccount, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 10,
                                                  kDay1, 1000, kTradeAccount, c.symbol)));
        setBar(c.symbol, kDay1, c.close, c.settle);
        // Drops the events of the fill, so that the list compared below holds the settlement's
        // alone.
        local->take();
        // No account is named here. The holder is found through its position and still gets both
        // its 114 events.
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
    // Gives the future an unrealised profit before the settlement, so the account published after
    // the stock has a part that is still the old one.
    deliver(event(algo::EN_QUOTE, quote(kFuture, kDay1, 4010, engine_fixture::at(kDay1, 11))));
    // The stock is settled first. At that moment the account must be the stock's new values plus
    // these old ones of the future, so they are copied before the run.
    const algo::OverallPosition futureBefore = manager->getOverallPosition(kAccount, kFuture, kTradeAccount);
    setBar(kSymbol, kDay1, 12);
    setBar(kFuture, kDay1, 3950, 3980);
    local->take();

    manager->doDailySettlementForBackTest(std::to_string(kDay1), {});

    const std::vector<kiv::EventPtr> events = local->take();
    // The stock has one holder: its position (221) and account (114). The future has two: both
    // positions, then both accounts. The last two 114 events are the final recomputation, so 4
    // pairs with 6 and 5 with 7.
    ASSERT_EQ(idsOf(events), (std::vector<int32_t>{221, 114, 221, 221, 114, 114, 114, 114}));
    const auto positionAt = [&](size_t i) { return events.at(i)->getObject<algo::OverallPosition>(); };
    const auto accountAt = [&](size_t i) { return events.at(i)->getObject<algo::Account>(); };
    const algo::OverallPosition stock = positionAt(0);
    // The two holders' positions of the future may come in either order, so the right one is
    // picked by its account id.
    const algo::OverallPosition future = positionAt(2).accountId == kAccount ? positionAt(2) : positionAt(3);
    EXPECT_NEAR(accountAt(1).urLastPnL, stock.acLastUrPnL + futureBefore.acLastUrPnL, 1e-6) << "after the stock";
    EXPECT_NEAR(accountAt(1).marketValue,
                stock.longMarketValue + futureBefore.longMarketValue + futureBefore.shortMarketValue, 1e-6);
    // The quotes' accounts in ascending order, then the day end's own recomputation of each.
    ASSERT_EQ(accountAt(4).id, kAccount);
    ASSERT_EQ(accountAt(6).id, kAccount);
    EXPECT_NEAR(accountAt(4).urLastPnL, stock.acLastUrPnL + future.acLastUrPnL, 1e-6) << "after the future";
    // Pointers to members let one loop compare five fields of two account records.
    for (const auto& field : {&algo::Account::urPnL, &algo::Account::urLastPnL, &algo::Account::cashAvailable,
                              &algo::Account::margin, &algo::Account::marketValue}) {
        EXPECT_NEAR(accountAt(4).*field, accountAt(6).*field, 1e-6) << "moved as a full recomputation";
        EXPECT_NEAR(accountAt(5).*field, accountAt(7).*field, 1e-6) << "the other account";
    }
    EXPECT_NEAR(accounts.record(kAccount).urLastPnL, stock.acLastUrPnL + future.acLastUrPnL, 1e-6);
}

// The day end's own recompute of each account sums the parts its quotes just left when every
// part is current: the result equals a full recompute to the last bit, also with several trade
// accounts of a symbol, with an account's positions dropped and booked again, with the reference
// data replaced and with a fill while the day end runs.
TEST_F(PositionDayEndTest, DayEndAccountsEqualAFullRecomputeWhateverHappensMeanwhile) {
    enum class Meanwhile { kNothing, kDropAndRefill, kNewRates, kFill };
    struct Case {
        const char* name;
        bool twoTradeAccounts;
        Meanwhile meanwhile;
    };
    const std::vector<Case> cases = {{"quotes only", false, Meanwhile::kNothing},
                                     {"two trade accounts", true, Meanwhile::kNothing},
                                     {"positions dropped and booked again", false, Meanwhile::kDropAndRefill},
                                     {"reference data replaced", true, Meanwhile::kNewRates},
                                     {"a fill", false, Meanwhile::kFill}};
    algo::DataBase db = basedata_fixture::makeDataBase();
    const algo::RefData model = engine_fixture::refData("600001.CS");
    std::vector<std::string> symbols = engine_fixture::addLikeSymbols(db, model, 20);
    symbols.push_back("RB2103.CF");
    std::sort(symbols.begin(), symbols.end());  // the day end's order
    // At the sixth symbol some quotes have been settled and others are still to come. The indexes
    // used further down, 8, 9 and 11, all lie behind it in the sorted order.
    const std::string acted = symbols[5];        // what happens meanwhile happens at its bar
    // The third account books only while the day end runs: it takes the memory the dropped
    // account's totals leave, so that whoever still held those would now write into its own.
    constexpr const char* kThird = "u3-CS";
    accounts.add("u3", kThird, 1000000);
    const std::vector<std::string> ids = {kAccount, kOther, kThird};
    const engine_fixture::LogicAtInfo logicAtInfo;  // the kept-parts road, not the full one
    // Declared outside the loop and not set back, so each fill is later than all those of the
    // cases before.
    int64_t time = engine_fixture::at(kDay1, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loads the unchanged reference data again, which the case with new rates replaces
        // halfway.
        engine_fixture::loadFixture(db);
        // The manager is the same for all cases, so what the last one booked has to go first.
        for (const std::string& id : ids) manager->clearAccountPosition(id);
        // Index and case decide the fill: every fourth symbol, from index 1, is sold short, and
        // with two trade accounts every third symbol is booked twice. Index 9 is short and belongs
        // to both groups; index 11 is long and has one trade account. Each fill moves the shared
        // time on by a second.
        auto book = [&](const std::string& id, size_t i, double qty) {
            const bool isLong = i % 4 != 1;
            std::vector<std::string> tradeAccounts = {kTradeAccount};
            if (c.twoTradeAccounts && i % 3 == 0) tradeAccounts.push_back("TC_SIM-SECOND");
            for (const std::string& tradeAccount : tradeAccounts) {
                time += 1000;
                deliver(event(algo::EN_ORDER_UPDATE,
                              fill(id, isLong ? algo::OS_BUY : algo::OS_SELL, isLong ? algo::PS_LONG : algo::PS_SHORT,
                                   algo::PE_OPEN, qty, 10 + static_cast<double>(i % 7) / 4, kDay1, time, tradeAccount,
                                   symbols[i])));
            }
        };
        for (const char* id : {kAccount, kOther})
            for (size_t i = 0; i < symbols.size(); ++i) book(id, i, 100 + 10 * static_cast<double>(i));
        // Every second symbol gets a quote, so the day end starts from a mix of positions with and
        // without one.
        for (size_t i = 0; i < symbols.size(); i += 2)
            deliver(event(algo::EN_QUOTE, quote(symbols[i], kDay1, 11 + static_cast<double>(i % 5) / 8, time)));
        for (size_t i = 0; i < symbols.size(); ++i) setBar(symbols[i], kDay1, 12 - static_cast<double>(i % 6) / 8);
        algo::PositionKeeperLinks links;
        links.accounts = &accounts;
        links.orders = &orders;
        links.clock = &clock;
        // The manager calls this for a symbol's bar in the middle of its day end. That makes it
        // the place to change things on the same thread at a known point, with no race to arrange.
        links.dailyBar = [&](const std::string& symbol, algo::Quote& bar, int32_t date) {
            if (symbol == acted) {
                if (c.meanwhile == Meanwhile::kDropAndRefill) {
                    // The order counts: the drop comes first, then the third account books, and
                    // the dropped account books again last. Both fills go to index 9, whose bar
                    // has not been asked for yet.
                    manager->clearAccountPosition(kOther);
                    book(kThird, 9, 200);  // a symbol still to come
                    book(kOther, 9, 300);
                } else if (c.meanwhile == Meanwhile::kNewRates) {
                    // Works on a copy, so db keeps the old margin rate for the next case.
                    algo::DataBase changed = db;
                    for (algo::RefData& ref : changed.refDatas)
                        if (ref.symbol == symbols[8]) ref.marginRate = 0.35;
                    engine_fixture::loadFixture(changed);
                } else if (c.meanwhile == Meanwhile::kFill) {
                    book(kAccount, 11, 50);
                }
            }
            // Locked after the actions above, so that their fills are not delivered while this
            // mutex is held.
            std::lock_guard<std::mutex> guard(barsMutex);
            bar = bars.at({symbol, date});
            return static_cast<int32_t>(Tavrin::ENO_SUCC);
        };
        manager->setLinks(links);
        // The third account is named in every case, also when it holds nothing, so accounts
        // without positions go through the same comparison.
        manager->doDailySettlementForBackTest(std::to_string(kDay1), ids);
        for (const std::string& id : ids) {
            auto fields = [](const algo::Account& a) {
                return std::vector<double>{a.urPnL, a.urLastPnL, a.cashAvailable, a.freezeCash, a.margin,
                                           a.marketValue};
            };
            // Copied now, because updateAccountDynamic below writes its full recomputation into
            // the same record.
            const std::vector<double> settled = fields(accounts.record(id));
            algo::AccountWrapperPtr account;
            ASSERT_EQ(accounts.queryAccount(id, account), 0);
            manager->updateAccountDynamic(account);
            // Vectors of doubles are compared exactly, without a tolerance. Parts added in another
            // order could differ in the last bit and would fail here.
            EXPECT_EQ(settled, fields(accounts.record(id))) << id;
            // Two accounts with nothing but zeros would be equal as well. Element 5 is the market
            // value, and the third account has one only where it books during the run.
            if (id != kThird || c.meanwhile == Meanwhile::kDropAndRefill) {
                EXPECT_NE(settled[5], 0) << id << " holds positions";
            }
        }
    }
}

// A day end asks the account keeper once for each account it finds and keeps the answer for its
// other quotes only: a record replaced after it is the one the next day end revalues and
// publishes, and an account that is missing is asked for (and logged) at every quote.
TEST_F(PositionDayEndTest, ADayEndKeepsTheAccountsItFindsForItsOwnQuotesOnly) {
    // With a second symbol each account gets two quotes in a day end, which is needed to tell one
    // search per day end from one per quote.
    constexpr const char* kSecond = "600001.CS";
    open(kAccount, 100, 10, 1000);
    deliver(event(algo::EN_ORDER_UPDATE, fill(kAccount, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 100, 20, kDay1,
                                              2000, kTradeAccount, kSecond)));
    open(kOther, 50, 10, 3000);
    deliver(event(algo::EN_ORDER_UPDATE, fill(kOther, algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, 50, 20, kDay1,
                                              4000, kTradeAccount, kSecond)));
    for (int32_t day : {kDay1, kDay2}) {
        setBar(kSymbol, day, 12);
        setBar(kSecond, day, 21);
    }
    // This first day end finds both accounts. Anything it kept beyond its own end would show in
    // the second, where one record is new and the other is gone.
    manager->doDailySettlementForBackTest(std::to_string(kDay1), {});

    accounts.add("u1", kAccount, 2000000);  // a new record under the same id
    {
        // The record is erased from the map directly, so the account keeper's own mutex is held
        // for it.
        std::lock_guard<std::recursive_mutex> lock(accounts.mutex());
        accounts.records.erase(kOther);
    }
    local->take();
    order_test::LogTail log;
    manager->doDailySettlementForBackTest(std::to_string(kDay2), {});

    const std::vector<kiv::EventPtr> events = local->take();
    // Both accounts hold both symbols, yet each symbol gives one 221 and one 114: a holder whose
    // account is missing publishes neither. The last 114 is the remaining account's final
    // recomputation.
    ASSERT_EQ(idsOf(events), (std::vector<int32_t>{221, 114, 221, 114, 114}));
    for (size_t i : {1u, 3u, 4u}) {
        const algo::Account published = events[i]->getObject<algo::Account>();
        EXPECT_EQ(published.id, kAccount);
        EXPECT_EQ(published.cash, 2000000) << "the record found now, event " << i;
    }
    // 100 x 2 on the first symbol and 100 x 1 on the second make 300, now written to the new
    // record.
    EXPECT_NEAR(accounts.record(kAccount).urLastPnL, 100 * (12 - 10) + 100 * (21 - 20), 1e-9);
    // The line break in the searched text matters: it leaves out the longer message counted below,
    // which goes on with the account id.
    EXPECT_EQ(order_test::LogTail::count(log.logic(), "queryAccount error, ret:ENO_ACCOUNT_NOT_EXISTS\n"), 2u)
        << "the missing holder, at each quote";
    EXPECT_EQ(order_test::LogTail::count(log.logic(), "queryAccount error, ret:ENO_ACCOUNT_NOT_EXISTS|account id = " +
                                                          std::string(kOther)),
              1u)
        << "and at its own settlement";
}

TEST_F(PositionDayEndTest, DayEndDropsFinishedOrdersAndKeepsARestingOneUntilItsReport) {
    auto resting = order_test::order("O1", kAccount, "S1", kSymbol, algo::OST_NEW);
    auto filled = order_test::order("O2", kAccount, "S1", kSymbol, algo::OST_FILLED);
    orders.update(resting, nullptr);
    orders.update(filled, nullptr);
    setBar(kSymbol, kDay1, 11);
    // The first day end treats the two orders apart: the filled one is dropped, while the resting
    // one must stay so that its later report still finds it.
    manager->doDailySettlementForBackTest(std::to_string(kDay1), {});
    EXPECT_TRUE(orders.getOrder("O1"));
    EXPECT_FALSE(orders.getOrder("O2"));
    resting->order.ordStatus = algo::OST_EXPIRED;  // the day-end pass reports it expired
    orders.update(resting, nullptr);
    // Only now is the order finished, so this day end removes it. No position is open, so the day
    // needs no bar.
    manager->doDailySettlementForBackTest(std::to_string(kDay2), {});
    EXPECT_FALSE(orders.getOrder("O1"));
    // The account must leave the list of accounts with open orders together with its last order.
    EXPECT_TRUE(orders.getOpenOrderAccounts().empty());
}

// ---- one account's settlement ----

TEST_F(PositionDayEndTest, UnitValueFollowsTheAccountValueSinceTheLastSettlement) {
    algo::AccountWrapper account(algo::Account{});
    account.account.unitValue = 1;
    // With a start value of 0 there is nothing to divide by, and the unit value stays as it was.
    EXPECT_EQ(account.updateUnitValue(), 1) << "start value 0";
    account.account.startAccountValue = 100000;
    account.account.cash = 100500;
    account.account.urLastPnL = 1000;
    account.account.totalCommission = 500;
    // (100500 + 1000 - 500) / 100000 = 1.01, times the unit value of 1 so far.
    EXPECT_NEAR(account.updateUnitValue(), 1.01, 1e-12);
}

TEST_F(PositionDayEndTest, SettlingOneAccountKeepsTheOthersClosedPositions) {
    // Both accounts get the same trades, so a settlement that cleared closed positions by symbol
    // instead of by account would show in the other one.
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
    // A reference into the first event's object; it stays good because events holds the event
    // until the test ends.
    const auto& settled = events[0]->getObject<algo::OverallPosition>();
    EXPECT_NEAR(settled.lastPrice, 11, 1e-9) << "the position as stored with the settled values";
    EXPECT_EQ(lot().availableQty, 60) << "revalued at the settlement: all available";
    const algo::Account a = accounts.record(kAccount);
    EXPECT_EQ(a.PnL, 0);
    // The settlement sets the base that the next unit value is measured against, from the same sum
    // of cash, profit and commission as in the test above. The day's PnL starts again at 0.
    EXPECT_NEAR(a.startAccountValue, a.cash + a.urLastPnL - a.totalCommission, 1e-9);
    // The 60 left of the 100, at the bar's 11 against 10 paid.
    EXPECT_NEAR(a.urLastPnL, 60, 1e-9);
    EXPECT_EQ(manager->settleAccountPosition("nobody-CS", kDay1), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
}

// What a settlement or a reset drops is made anew by the next fill: its closed position lands
// in a fresh store, the one the getters and the overall position read.
TEST_F(PositionDayEndTest, FillsAfterASettlementOrAResetBookIntoFreshStores) {
    const std::vector<std::string> drops = {"settlement", "reset"};
    // Each call below moves this on, so fills stay in time order over both rounds.
    int64_t time = 1000;
    for (const std::string& drop : drops) {
        SCOPED_TRACE(drop);
        open(kAccount, 100, 10, time += 1000);
        close(kAccount, 40, 12, time += 1000);
        setBar(kSymbol, kDay1, 11);
        if (drop == "settlement") {
            ASSERT_EQ(manager->settleAccountPosition(kAccount, kDay1), 0);
        } else {
            manager->clearAccountPosition(kAccount);
            // A settlement leaves the remaining 60 open, but a reset drops the lots as well.
            // Something has to be opened again before the close of 10 can be booked.
            open(kAccount, 100, 10, time += 1000);
        }
        ASSERT_TRUE(manager->getAccountClosedPositions(kAccount).empty());
        close(kAccount, 10, 13, time += 1000);
        const auto closed = manager->getAccountClosedPositions(kAccount);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0]->position.qty, 10);
        algo::ClosePositionKeeperPtr keeper;
        // The same closed position is looked for in three ways: in the account's list, in the
        // store of its symbol and trade account, and in the overall position. A stale store in one
        // place would make them disagree.
        ASSERT_EQ(manager->getClosePositionKeeper(kAccount, kSymbol, kTradeAccount, keeper, false), Tavrin::ENO_SUCC);
        EXPECT_EQ(keeper->longPositions.size(), 1u);
        // 10 and not 50: the 40 sold before the drop must no longer count.
        EXPECT_EQ(manager->getOverallPosition(kAccount, kSymbol, kTradeAccount).sellQty, 10);
        // Leaves nothing for the next round, whose checks expect exactly one closed position.
        manager->clearAccountPosition(kAccount);
    }
}

TEST_F(PositionDayEndTest, TheNextDaysDividendIsCreditedOnceThoughTheRunnerAppliesItAgain) {
    // The ex-date is the day after the one being settled, so the bonus and the lower price below
    // come from the settlement looking ahead to the next trading day.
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

// The simulated day end (612): the next trading day's ex-rights, then the daily settlement at
// the day's bars; taken in process only, and a second one credits nothing again.
TEST_F(PositionDayEndTest, SimulatedDayEndAppliesTheNextDaysExRightsOnceAndSettles) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    // The day is read from the market's reference instrument.
    db.refDatas.push_back(basedata_fixture::instrument("000001.CS", "CS", "SSE", 19910403, 0));
    // Has to follow the push_back, since the instrument must be in the data that is loaded.
    engine_fixture::loadFixture(db);
    setExFactor(kDay2, 0.5, 0);
    open(kAccount, 100, 20, 1000);
    setBar(kSymbol, kDay1, 21);
    // The request is the same for both callers; the user and client id alone tell a remote session
    // from a call in process.
    auto dayEnd = [this](const Caller& caller) {
        kiv::EventPtr e = kiv::createEvent(algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, "", caller.userId);
        e->setClientId(caller.clientId);
        deliver(e);
    };
    // Reading the ids also takes the events, so those of the setup are gone before the refused
    // request is shown to publish nothing.
    localIds();

    order_test::LogTail log;
    dayEnd(kUser1);
    EXPECT_NE(log.logic().find("refused daily settlement from a remote session"), std::string::npos);
    EXPECT_NEAR(lot().price, 20, 1e-9);
    EXPECT_NEAR(accounts.record(kAccount).bonus, 0, 1e-9);
    EXPECT_TRUE(localIds().empty());

    // The second round settles the same day again. It publishes the same events and values anew,
    // while price and bonus stay at 19.5 and 50; a second credit would make them 19 and 100.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        dayEnd(kInProcess);
        EXPECT_NEAR(lot().price, 19.5, 1e-9);  // (100 x 20 - 100 x 0.5) / 100
        EXPECT_NEAR(accounts.record(kAccount).bonus, 50, 1e-9) << "credited once";
        const algo::Account a = accounts.record(kAccount);
        EXPECT_NEAR(a.marketValue, 2100, 1e-9);  // 100 at the bar's 21
        EXPECT_NEAR(a.urPnL, 150, 1e-9);         // 100 x (21 - 19.5)
        // The settlement's quote (221) with the account it moved (114), then the account recomputed.
        EXPECT_EQ(localIds(), (std::vector<int32_t>{221, 114, 114}));
    }
}

// ---- rebuild ----

TEST_F(PositionDayEndTest, RebuildSkipsRecordsItCannotHoldAndAnswersOnce) {
    // Builds a record that is valid unless an argument is bad. A side of PS_NONE still gets a buy
    // order side, so that P4 has one fault and not two.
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
    // P1 and P2 are held and seven are refused: another account, no position side, quantity 0, a
    // quantity too small to count, a NaN price, an infinite quantity and, set on the line after
    // the list, no order side.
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
    // The account is published once, after both lots are in, and the answer comes last. Seven
    // skipped records do not make the request fail: its result is 0.
    EXPECT_EQ(idsOf(events), (std::vector<int32_t>{208, 208, 114, 224}));
    EXPECT_EQ(retOf(events.back()), 0) << log.error();
    // One line for each skipped record.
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
    // The first two rows differ in the caller alone: a user session may not replace the positions,
    // while a platform session may.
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
        // A request that is carried out publishes other events before it answers, so the answer is
        // looked for at the end.
        EXPECT_EQ(answers.back()->getEName(), algo::EN_POSITION_REBUILD_POSITION_RSP);
        EXPECT_EQ(retOf(answers.back()), c.ret);
    }
    EXPECT_TRUE(manager->getAccountOpenPositions(kAccount).empty()) << "the platform's empty rebuild cleared it";
}

TEST_F(PositionDayEndTest, RebuildFromTheLotsARunProducedGivesTheSameOverallPosition) {
    open(kAccount, 100, 10, 1000);
    open(kAccount, 100, 12, 2000);
    open(kOther, 100, 10, 1000);
    // Two lots are opened and the close takes more than either of them, so the lots handed back
    // are what a partly closed run leaves: 50 in all.
    close(kAccount, 150, 13, 3000);
    const algo::OverallPosition before = overall();
    algo::RebuildPosition request;
    request.accountId = kAccount;
    // The whole lot is copied, with its available quantity and times, since the rebuild has
    // nothing else to work from.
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
    // The text is compared exactly, with the leading 0 and the space at the end.
    EXPECT_EQ(algo::tradePositionNumMapToString({{"X", num}}), "0,[X,LT:1,LY:0,ST:0,SY:0] ");
    EXPECT_EQ(algo::tradePositionNumMapToString({}), "");

    open(kAccount, 100, 10, engine_fixture::at(kDay1, 10));
    algo::TradeAccountPosition tap;
    tap.owerAccount = kAccount;
    tap.tradeChannel = algo::TC_SIM;
    tap.tradeAccount = "BACKTEST";
    order_test::LogTail log;
    // The remote side reports no positions while 100 are held here, so all eight checks find a
    // difference. Reported at every fourth, that makes two lines.
    for (int i = 0; i < 8; ++i) manager->checkTradeAccountPosition(tap);
    EXPECT_EQ(order_test::LogTail::count(log.error(), "position not match|u1-CS|remote_position="), 2u);
    std::set<std::string> symbols;
    // This name hides the fixture's event listener until the end of the test, so local->take()
    // cannot be used below.
    const auto local = manager->getPositionNum(kAccount, kTradeAccount, symbols);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local.begin()->second.longTodayPosition, 100) << "opened on the clock's trade date";
    // The remote numbers now equal those held here. Eight more checks add no line and the count
    // stays at 2, although the extra "IF&IC" entry has no match.
    tap.exchSymbol2PositionNum = local;
    tap.exchSymbol2PositionNum["IF&IC"] = num;  // combinations are not compared
    for (int i = 0; i < 8; ++i) manager->checkTradeAccountPosition(tap);
    EXPECT_EQ(order_test::LogTail::count(log.error(), "position not match|u1-CS|remote_position="), 2u);

    // Starts the tail afresh, so the text searched below cannot come from the sixteen checks
    // before.
    log = order_test::LogTail();
    deliver(event(algo::EN_POSITION_DATA_CHECK, tap));
    EXPECT_NE(log.logic().find("recv position check event!"), std::string::npos);
    EXPECT_EQ(log.logic().find("no need check !"), std::string::npos) << "another channel than TC_CTP is ignored";
}

// A "CF" trade account's check runs while the session is open (before its close), and is
// skipped from the close on; the window reads the wall clock, the fixture's here.
TEST_F(PositionDayEndTest, FuturesChannelPositionsAreCheckedOnlyBeforeTheSessionCloses) {
    algo::TradeAccountPosition tap;
    tap.owerAccount = kAccount;
    tap.tradeChannel = algo::TC_CTP;
    tap.tradeAccount = "BACKTEST";
    const int64_t closeSec = algo::MarketSessionManager::getInstance()->getMarketCloseTimeSec("CF");
    // The table uses second 1 and closeSec - 1 as times before the close, which holds only if the
    // close is later than second 1.
    ASSERT_GT(closeSec, 1);
    // The close belongs to the skipped part: one second before it the check runs, at the very
    // second it no longer does.
    const struct {
        int64_t secondOfDay;
        bool checked;
    } cases[] = {{1, true}, {closeSec - 1, true}, {closeSec, false}, {closeSec + 60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("second of day " + std::to_string(c.secondOfDay));
        // The wall clock is in milliseconds: midnight of the day plus the seconds times 1000.
        wallClock = engine_fixture::at(kDay1, 0) + c.secondOfDay * 1000;
        order_test::LogTail log;
        deliver(event(algo::EN_POSITION_DATA_CHECK, tap));
        EXPECT_NE(log.logic().find("recv position check event!"), std::string::npos);
        EXPECT_NE(log.logic().find("|nowTime=" + std::to_string(c.secondOfDay)), std::string::npos);
        // A skipped check writes this text, so its absence means that the check was made. Both
        // sides are booleans, which covers the two kinds of row in one line.
        EXPECT_EQ(log.logic().find("no need check !") == std::string::npos, c.checked);
    }
}

// Three days of one "CS" stock (lot 100, T+1) with the back-test runner's order done by hand:
// each day's quote and fills, the day end (doDailySettlementForBackTest at the daily bar), and
// the next morning's available quantities and ex-rights. Stocks keep no margin profit (rate 1),
// so cashAvailable = cash - open credit (qty x open price) - total commission.
TEST_F(PositionDayEndTest, HandCheckedThreeDaysWithTheRunnersDayEnd) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    for (algo::RefData& ref : db.refDatas) {
        if (ref.symbol != kSymbol) continue;
        // T+1 is what makes the bought shares unavailable on day 1 below. The values are changed
        // in the copy and take effect with loadFixture.
        ref.tplus = 1;
        ref.lotSize = 100;
    }
    engine_fixture::loadFixture(db);
    auto trade = [this](int32_t side, int32_t effect, double qty, double price, int32_t date, int64_t time,
                        double commission) {
        algo::OrderUpdate update = fill(kAccount, side, algo::PS_LONG, effect, qty, price, date, time);
        // The fill helper has no argument for the commission, so it is set on the execution before
        // the event is sent.
        update.execution.baseOrder.commission = commission;
        deliver(event(algo::EN_ORDER_UPDATE, update));
    };
    auto quoteAt = [this](int32_t date, double close, double preClose, int64_t time) {
        algo::Quote q = quote(kSymbol, date, close, time);
        // The day's realised profit is measured from this previous close, so each day has to bring
        // its own.
        q.preClose = preClose;
        deliver(event(algo::EN_QUOTE, q));
    };
    auto dayEnd = [this](int32_t date, double close) {
        setBar(kSymbol, date, close);
        manager->doDailySettlementForBackTest(std::to_string(date), {kAccount});
    };
    // Keeps the runner's order: first the available quantities are brought up to date, then the
    // ex-rights are applied. The list of changed positions is filled for the caller and not needed
    // here. The ASSERT leaves this lambda, not the whole test.
    auto nextMorning = [this](int32_t date) {
        std::vector<algo::OverallPositionWrapperPtr> changed;
        manager->updateAccountPoisitionAvailableQty(changed, kAccount, engine_fixture::at(date, 9, 30));
        ASSERT_EQ(manager->processExFactor(kSymbol, date), 0);  // none in these days
    };
    auto expectAccount = [this](double cash, double available, double urPnL, double marketValue, double pnl,
                                double commission) {
        const algo::Account a = accounts.record(kAccount);
        EXPECT_NEAR(a.cash, cash, 1e-9);
        EXPECT_NEAR(a.cashAvailable, available, 1e-9);
        EXPECT_NEAR(a.urPnL, urPnL, 1e-9);
        EXPECT_NEAR(a.marketValue, marketValue, 1e-9);
        // At rate 1 a stock ties up its full value, so one expected number serves for margin and
        // market value.
        EXPECT_NEAR(a.margin, marketValue, 1e-9);
        EXPECT_NEAR(a.PnL, pnl, 1e-9);
        EXPECT_NEAR(a.totalCommission, commission, 1e-9);
    };

    // Day 1: buy 1,000 at 10 (commission 3); 1,000,000 - 10,000 - 3 = 989,997.
    trade(algo::OS_BUY, algo::PE_OPEN, 1000, 10, kDay1, engine_fixture::at(kDay1, 10), 3);
    quoteAt(kDay1, 10.5, 10, engine_fixture::at(kDay1, 10, 30));
    EXPECT_EQ(overall().longAvailableQty, 0) << "T+1";
    expectAccount(1000000, 989997, 500, 10500, 0, 3);  // 1,000 x (10.5 - 10)
    // The bar's close takes the place of the last quote: profit goes from 500 to 800, while the
    // available cash stays, since it depends on the open price and not on the last one.
    dayEnd(kDay1, 10.8);
    expectAccount(1000000, 989997, 800, 10800, 0, 3);  // 1,000 x (10.8 - 10) at the bar
    {
        SCOPED_TRACE("day 1 closed");
        ASSERT_EQ(manager->getAccountOpenPositions(kAccount).size(), 1u);
        EXPECT_NEAR(lot().lastUrPnL, 800, 1e-9);
        EXPECT_EQ(lot().availableQty, 1000) << "the settlement revalues the whole lot as available";
    }

    // Day 2: the lot may be sold; sell 400 at 11.2 (commission 2) against the day's preClose 10.8.
    nextMorning(kDay2);
    EXPECT_EQ(overall().longAvailableQty, 1000);
    // Profit is still counted from the price of 10 that was paid, 1,000 x (11 - 10), although the
    // previous close is 10.8.
    quoteAt(kDay2, 11, 10.8, engine_fixture::at(kDay2, 10));
    expectAccount(1000000, 989997, 1000, 11000, 0, 3);
    trade(algo::OS_SELL, algo::PE_CLOSE, 400, 11.2, kDay2, engine_fixture::at(kDay2, 11), 2);
    {
        SCOPED_TRACE("the close");
        const auto closed = manager->getAccountClosedPositions(kAccount);
        ASSERT_EQ(closed.size(), 1u);
        const algo::ClosedPosition& c = closed[0]->position;
        EXPECT_NEAR(c.qty, 400, 1e-9);
        // The closed position keeps the full gain since the purchase; the account's PnL for the
        // day, checked further down, counts from the previous close and is 160.
        EXPECT_NEAR(c.PnL, 480, 1e-9);            // 400 x (11.2 - 10)
        EXPECT_NEAR(c.buyCommission, 1.2, 1e-9);  // 400/1,000 of the opening 3
        EXPECT_NEAR(c.sellCommission, 2, 1e-9);
        EXPECT_NEAR(lot().qty, 600, 1e-9);
        EXPECT_NEAR(lot().commission, 1.8, 1e-9);
    }
    // Cash takes the 480 realised; the day's PnL counts from preClose: 400 x (11.2 - 10.8) = 160.
    // 1,000,480 - 600 x 10 - 5 = 994,475; 600 x (11 - 10) at the kept quote.
    expectAccount(1000480, 994475, 600, 6600, 160, 5);
    // Open profit moves from 600 to 900 on the 600 shares left. Cash, available cash and the
    // realised 160 do not change, as a day end trades nothing.
    dayEnd(kDay2, 11.5);
    expectAccount(1000480, 994475, 900, 6900, 160, 5);  // 600 x (11.5 - 10)

    // Day 3: a quote, then the day end at 11.
    nextMorning(kDay3);
    quoteAt(kDay3, 11.2, 11.5, engine_fixture::at(kDay3, 10));
    // The realised 160 of day 2 is still there on day 3: this back-test day end does not set it
    // back to 0, while settling one account with settleAccountPosition does.
    expectAccount(1000480, 994475, 720, 6720, 160, 5);  // 600 x (11.2 - 10)
    dayEnd(kDay3, 11);
    expectAccount(1000480, 994475, 600, 6600, 160, 5);

    // The overall position joins the open lot and the closed part, so what was bought comes to
    // 1,000 again although 600 are held.
    const algo::OverallPosition o = overall();
    EXPECT_NEAR(o.longQty, 600, 1e-9);
    EXPECT_NEAR(o.longPrice, 10, 1e-9);
    EXPECT_NEAR(o.longAvailableQty, 600, 1e-9);
    EXPECT_NEAR(o.buyQty, 1000, 1e-9);  // 600 open and 400 closed, all bought at 10
    EXPECT_NEAR(o.buyPrice, 10, 1e-9);
    EXPECT_NEAR(o.sellQty, 400, 1e-9);
    EXPECT_NEAR(o.sellPrice, 11.2, 1e-9);
    // The whole realised gain, 400 x 1.2, as on the closed position and not the day's 160 of the
    // account.
    EXPECT_NEAR(o.PnL, 480, 1e-9);
    EXPECT_NEAR(o.commission, 5, 1e-9);  // 1.8 left on the lot, 1.2 + 2 on the closed part
    EXPECT_NEAR(o.urPnL, 600, 1e-9);
    EXPECT_NEAR(o.marketValue, 6600, 1e-9);
}

}  // namespace
