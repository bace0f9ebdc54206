// The three-day run worked out by hand, played again through the execution manager: the
// strategy's quantity instructions go through the real router to the engine's daily-bar matching.
// The manager dates an order by the moment it is placed, and a moment at the market's close
// (15:00:00, the stamp of every bar of the run) belongs to the next trading day. So an order
// placed on a bar does not trade on that bar's close, as the orders entered straight at the
// adaptor with the bar's own date do: it is a before-the-open order of the next day and has its
// one chance at that day's open. The day end between keeps it: only the settled day's orders
// expire.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/matching/back_test_adaptor.h"
#include "execution_fixture.h"
#include "support/matching/hand_run.h"
#include "support/matching/hand_run_check.h"

namespace {

using namespace matching_support;

struct Dated {
    int32_t tradeDate = 0;
    int64_t created = 0;
    std::string orderId;
};

class HandRunThroughExecutionTest : public exec_test::ExecutionFixture {
  protected:
    void registerOwnAdaptors() override {
        kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->registerCreator(
            "CSBackTestDailyBarAdaptor", [] { return new algo::CSBackTestDailyBarAdaptor; });
    }

    void SetUp() override {
        ExecutionFixture::SetUp();
        if (HasFatalFailure()) return;
        loadHandRunData();
        // The matching seeds and the recorder books the day cash through withAccount, which the
        // books' double leaves to the keeper's own table: the account is made there, and the
        // double answers with the same record.
        algo::AccountCreateUser user;
        user.otherUserId = kUser;
        algo::UserWrapperPtr madeUser;
        ASSERT_EQ(res.accounts->createUser(user, madeUser), 0);
        algo::AccountWrapperPtr account;
        ASSERT_EQ(res.accounts->createAccount(kUser, "CS", "CNY", kStartCash, account), 0);
        ASSERT_EQ(account->account.id, kAccountId);
        res.accounts->records[kAccountId] = account;
        matching = std::dynamic_pointer_cast<algo::BackTestMatchingAdaptor>(router.getAdaptorByMarket("CS"));
        ASSERT_TRUE(matching);
        matching->setVolumeLimit(true);
        matching->setOrderVolumeRatio(kVolumeRatio);
        matching->registerListener(&booked);
    }

    // The bar reaches the market data and, as an event, the matching and the strategy.
    void replay(const HandBar& bar) {
        replayedDate = bar.date;
        clock()->setTime(marketTime(bar.date, 15));
        const algo::Quote q = handBar(bar, 86400);
        res.record->marketDataManager->setQuote(q);
        kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, q.symbol, "");
        event->setObject(q);
        hub()->sendEvent(event);
    }

    // The entry as the strategy's quantity instruction at its time, named by its external id;
    // the order it made is still working, so its date is read from the strategy's orders.
    void place(const HandEntry& entry) {
        const int64_t at = marketTime(entry.date, entry.hour, entry.minute);
        clock()->setTime(at);
        algo::OrderQtyInstruction instruction;
        instruction.symbol = kSymbol;
        instruction.qty = entry.qty;
        instruction.price = entry.price;
        instruction.orderSide = entry.side;
        instruction.positionEffect = entry.positionEffect;
        instruction.tif = entry.tif;
        instruction.externalOrderID = entry.id;
        manager->excuteOrderQtyInstruction(instruction);
        for (const algo::OrderWrapperPtr& order : working()) {
            const algo::BaseOrder& base = order->order.baseOrder;
            if (base.externalOrderId == entry.id) dated[entry.id] = Dated{base.tradeDate, base.created, base.id};
        }
    }

    void play(const std::string& name, const std::vector<HandStep>& steps) {
        HandRunDriver driver;
        driver.quote = [&](int bar) { replay(kHandBars[bar]); };
        driver.place = [&](const HandEntry& entry) { place(entry); };
        driver.dayEnd = [&] { router.doDailySettlement(replayedDate); };  // the runner's: the day replayed
        driver.dayCash = [&] { return entryOf(matching->accountCashMap, kAccountId); };
        driver.volumeLeft = [&] { return entryOf(matching->remainVolumes, kSymbol); };
        playHandSteps(name, steps, driver, booked);
    }

    void expectDated(const std::string& id, int32_t tradeDate, int64_t created) {
        SCOPED_TRACE(id);
        const auto found = dated.find(id);
        ASSERT_NE(found, dated.end()) << "not working after entry";
        EXPECT_EQ(found->second.tradeDate, tradeDate);
        EXPECT_EQ(found->second.created, created);
    }

    double accountCash() {
        algo::AccountWrapperPtr account;
        EXPECT_EQ(res.accounts->queryAccount(kAccountId, account), 0);
        return account ? account->account.cashAvailable : 0;
    }

    // The router's record of an order named by its external id.
    algo::OrderWrapperPtr stored(const std::string& id) {
        const auto found = dated.find(id);
        return found == dated.end() ? nullptr : store.getOrder(found->second.orderId);
    }

    std::shared_ptr<algo::BackTestMatchingAdaptor> matching;
    BookingRecorder booked{res.name};
    std::map<std::string, Dated> dated;
    int32_t replayedDate = 0;
};

HandStep barStep(int bar, std::vector<HandReport> reports, double dayCash, double volumeLeft) {
    HandStep s;
    s.when = std::string("D") + std::to_string(bar + 1) + " bar";
    s.kind = HandStep::Kind::kBar;
    s.bar = bar;
    s.reports = std::move(reports);
    s.dayCash = dayCash;
    s.volumeLeft = volumeLeft;
    return s;
}

// Placed at 15:00:00 of the date: accepted into the before-the-open table, nothing matched, so
// the day cash and open volume stay as they were.
HandStep closeStep(int32_t date, const std::string& id, int32_t side, int32_t orderType, int32_t tif, double qty,
                   double price, double dayCash, double volumeLeft) {
    HandStep s;
    s.when = std::to_string(date) + " 15:00 " + id;
    s.kind = HandStep::Kind::kOrder;
    s.order = HandEntry{date, 15, 0, id, side, algo::PE_OPEN, orderType, tif, qty, price};
    s.reports = {{id, algo::EXEC_NEW, 0, 0, 0, ""}};
    s.dayCash = dayCash;
    s.volumeLeft = volumeLeft;
    return s;
}

// The router's day-end pass of the day replayed last; its reports' last order has nothing filled.
HandStep dayEndStep(std::string when, std::vector<HandReport> reports) {
    HandStep s;
    s.when = std::move(when);
    s.kind = HandStep::Kind::kDayEnd;
    s.reports = std::move(reports);
    if (!s.reports.empty()) {
        s.cumQty = 0;
        s.avgPx = 0;
    }
    return s;
}

// An order placed during a day's session, dated that day, that waits: the fixture's own quote
// of the symbol has no volume open.
HandStep sessionStep(int32_t date, int32_t hour, const std::string& id, int32_t side, int32_t orderType, int32_t tif,
                     double qty, double price) {
    HandStep s = closeStep(date, id, side, orderType, tif, qty, price, kNoEntry, 0);
    s.when = std::to_string(date) + " " + std::to_string(hour) + ":00 " + id;
    s.order.hour = hour;
    return s;
}

TEST_F(HandRunThroughExecutionTest, AnOrderOnABarIsDatedTheNextDayAndTradesAtItsOpen) {
    using algo::OS_BUY;
    using algo::OT_LIMIT;
    using algo::OT_MARKET;
    using algo::TIF_DAY;
    using algo::TIF_IMMEDIATE_OR_CANCEL;
    // Straight at the adaptor, dated D1, O1 filled at D1's close 10.50 and O6, dated D2, was
    // cancelled on D2's cap of 0. Through the manager:
    // - O1 (market, 2,000) and O5 (limit 10.30, 1,000) placed on the D1 bar are D2's orders and
    //   wait; D1's 5,000 open to fills are left untouched and no day cash is seeded.
    // - D2's open 10.40 at 09:30: O1 takes the whole cap of 2,000 (20,000 x 0.1), the day cash
    //   seeded at 1,000,000 falls by 20,800 to 979,200; O5's limit is below the open and daily
    //   bars give it no second chance.
    // - O6 (market, 1,000) placed on the D2 bar is D3's: 1,000 at D3's open 9.90 at 09:30 out of
    //   10,000 open; the day cash, seeded again from the account, 979,200 - 9,900 = 969,300.
    // The day ends between the bars expire nothing: every order held is of a later day.
    const int64_t d2Open = marketTime(kD2, 9, 30);
    const int64_t d3Open = marketTime(kD3, 9, 30);
    play("through the execution manager",
         {
             barStep(0, {}, kNoEntry, 5000),
             closeStep(kD1, "O1", OS_BUY, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 2000, 0, kNoEntry, 5000),
             closeStep(kD1, "O5", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 10.30, kNoEntry, 5000),
             dayEndStep("D1 day end", {}),
             barStep(1,
                     {{"O1", algo::EXEC_FILLED, 2000, 10.40, d2Open, ""},
                      {"O5", algo::EXEC_REJECTED, 0, 0, 0, "价格无法成交，取消订单"}},
                     979200, 0),
             closeStep(kD2, "O6", OS_BUY, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 1000, 0, 979200, 0),
             dayEndStep("D2 day end", {}),
             barStep(2, {{"O6", algo::EXEC_FILLED, 1000, 9.90, d3Open, ""}}, 969300, 9000),
         });
    expectDated("O1", kD2, marketTime(kD1, 15));
    expectDated("O5", kD2, marketTime(kD1, 15));
    expectDated("O6", kD3, marketTime(kD2, 15));
    // 3,000 held, bought for 30,700: 969,300 + 30,700 = 1,000,000.
    EXPECT_DOUBLE_EQ(booked.sharesHeld, 3000);
    EXPECT_DOUBLE_EQ(position(kSymbol, algo::PS_LONG).posQty, 3000);
    EXPECT_NEAR(accountCash(), 969300, 1e-6);
}

// The day end settles its own day only: O2, a D1 order still waiting, expires; O1, placed on
// the D1 bar and dated D2, stays in the before-the-open table, at the router still working, and
// trades at D2's open.
TEST_F(HandRunThroughExecutionTest, TheDayEndKeepsTheNextDaysOrderForItsOpen) {
    const int64_t d2Open = marketTime(kD2, 9, 30);
    play("day end between",
         {
             sessionStep(kD1, 10, "O2", algo::OS_BUY, algo::OT_LIMIT, algo::TIF_DAY, 1000, 9.00),
             barStep(0, {}, kNoEntry, 5000),
             closeStep(kD1, "O1", algo::OS_BUY, algo::OT_MARKET, algo::TIF_IMMEDIATE_OR_CANCEL, 2000, 0, kNoEntry,
                       5000),
             dayEndStep("D1 day end", {{"O2", algo::EXEC_EXPIRED, 0, 0, 0, "expired at day end"}}),
         });
    if (HasFatalFailure()) return;
    expectDated("O2", kD1, marketTime(kD1, 10));
    expectDated("O1", kD2, marketTime(kD1, 15));
    const algo::OrderWrapperPtr o1 = stored("O1");
    ASSERT_TRUE(o1);
    EXPECT_EQ(o1->order.ordStatus, algo::OST_NEW) << "the router expired the next day's order";
    EXPECT_TRUE(router.hasPendingNew(o1->order.baseOrder.id));
    EXPECT_EQ(matching->heldOrders(), 1u);
    play("next open", {barStep(1, {{"O1", algo::EXEC_FILLED, 2000, 10.40, d2Open, ""}}, 979200, 0)});
    EXPECT_EQ(o1->order.ordStatus, algo::OST_FILLED);
    EXPECT_EQ(matching->heldOrders(), 0u);
    EXPECT_DOUBLE_EQ(booked.sharesHeld, 2000);
    EXPECT_DOUBLE_EQ(position(kSymbol, algo::PS_LONG).posQty, 2000);
    EXPECT_NEAR(accountCash(), kStartCash - 20800, 1e-6);
}

// The strategy's own day end keeps the order too: a target given before D2's open, while O1 is
// still to trade, waits for it instead of buying the 2,000 a second time (with the whole volume
// open to fills here, a second order would have filled as well).
TEST_F(HandRunThroughExecutionTest, ATargetBeforeTheOpenWaitsForTheOrderOfTheClose) {
    matching->setOrderVolumeRatio(1);
    play("day end between",
         {
             barStep(0, {}, kNoEntry, 50000),
             closeStep(kD1, "O1", algo::OS_BUY, algo::OT_MARKET, algo::TIF_IMMEDIATE_OR_CANCEL, 2000, 0, kNoEntry,
                       50000),
             dayEndStep("D1 day end", {}),
         });
    if (HasFatalFailure()) return;
    strategy->clearOrdersOfDay(kD1);
    EXPECT_EQ(working().size(), 1u) << "the strategy forgot the order of the close";
    clock()->setTime(marketTime(kD2, 9));
    const size_t before = booked.reports.size();
    EXPECT_EQ(manager->executePositionInstructions({exec_test::target(kSymbol, algo::PS_LONG, 2000)}), 0);
    EXPECT_EQ(booked.reports.size(), before) << "a second order went out";
    play("next open", {barStep(1, {{"O1", algo::EXEC_FILLED, 2000, 10.40, marketTime(kD2, 9, 30), ""}}, 979200,
                                18000)});
    EXPECT_DOUBLE_EQ(booked.sharesHeld, 2000);
    EXPECT_DOUBLE_EQ(position(kSymbol, algo::PS_LONG).posQty, 2000);
    EXPECT_TRUE(working().empty());
}

}  // namespace
