// The match price, price limits, volume cap, day cash and before-the-open rules, as tables.

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/order/credit_checker.h"
#include "matching_test_util.h"

namespace matching_test {
namespace {

using algo::OS_BUY;
using algo::OS_SELL;
using algo::OT_LIMIT;
using algo::OT_MARKET;

// One call of getMatchPrice with its expected result. Price and code are checked separately,
// because a code does not imply a price of 0: a market buy at the ceiling expects both 11.00 and
// 282.
struct PriceRow {
    const char* name;
    bool tick;
    int32_t side;
    int32_t type;
    double limit;
    algo::Quote quote;
    // Chooses which bar price is the reference: true takes the first price given to bar(), the
    // open, and false the second, as in the tolerance row, which expects 9.9999995. The tick rows
    // leave it false.
    bool useOpen;
    double price;
    int32_t code;
    // True in the two rows whose limit lies outside the day's band of 9 to 11: 11.50 above it,
    // still priced at the ask of 11.00, and 8.50 below it, priced 0.
    bool breach;
    const char* symbol = "600000.CS";
};

// Tick quotes list bid, ask, last, ceiling and floor. With band 11/9, a buy at 10.50 misses the
// ask of 10.60 and keeps 279, while a sell at 10.50 misses the bid of 10.40 and gets 283: its
// price of 0 lies under the floor. A ceiling and floor of 0 mean no band, so an ask of 10.60 then
// passes with code 0. Index rows compare the limit with the last price instead.
TEST_F(MatchingTest, MatchPriceAndLimitsTable) {
    const PriceRow rows[] = {
        {"bar limit buy at the open", false, OS_BUY, OT_LIMIT, 10.00, bar("600000.CS", 10.00, 12, 1000), true, 10.00, 0, false},
        {"bar limit buy below the open", false, OS_BUY, OT_LIMIT, 9.99, bar("600000.CS", 10.00, 12, 1000), true, 0, 0, false},
        {"bar market buy takes the open", false, OS_BUY, OT_MARKET, 1, bar("600000.CS", 10.00, 12, 1000), true, 10.00, 0, false},
        {"bar limit sell within tolerance", false, OS_SELL, OT_LIMIT, 10.00, bar("600000.CS", 1, 9.9999995, 1000), false, 9.9999995, 0, false},
        {"bar open 0", false, OS_BUY, OT_MARKET, 0, bar("600000.CS", 0, 10, 1000), true, 0, 0, false},
        {"bar side 0 priced as a sell", false, 0, OT_LIMIT, 10.00, bar("600000.CS", 10.50, 1, 1000), true, 10.50, 0, false},
        {"CS bar ignores its ceil", false, OS_BUY, OT_LIMIT, 12.00, bar("600000.CS", 10.00, 1, 1000), true, 10.00, 0, false},
        {"no reference data", false, OS_BUY, OT_MARKET, 0, bar("999999.CS", 10.00, 1, 1000), true, 10.00, 50, false, "999999.CS"},
        {"tick limit buy short of the ask", true, OS_BUY, OT_LIMIT, 10.50, tick("600000.CS", 10.40, 10.60, 10.5, 0, 0), false, 0, 279, false},
        {"tick market buy at the ask", true, OS_BUY, OT_MARKET, 0, tick("600000.CS", 10.40, 10.60, 10.5, 0, 0), false, 10.60, 0, false},
        {"tick market buy at the ceiling", true, OS_BUY, OT_MARKET, 0, tick("600000.CS", 10.9, 11.00, 11, 11, 9), false, 11.00, 282, false},
        {"tick market sell at the floor", true, OS_SELL, OT_MARKET, 0, tick("600000.CS", 9.00, 9.1, 9, 11, 9), false, 9.00, 283, false},
        {"tick buy limit above the ceiling", true, OS_BUY, OT_LIMIT, 11.50, tick("600000.CS", 10.9, 11.00, 11, 11, 9), false, 11.00, 293, true},
        {"tick buy limit below the floor", true, OS_BUY, OT_LIMIT, 8.50, tick("600000.CS", 9.9, 10.00, 10, 11, 9), false, 0, 293, true},
        {"tick sell short of the bid meets the floor", true, OS_SELL, OT_LIMIT, 10.50, tick("600000.CS", 10.40, 10.6, 10.5, 11, 9), false, 0, 283, false},
        {"tick buy short of the ask keeps 279", true, OS_BUY, OT_LIMIT, 10.50, tick("600000.CS", 10.40, 10.60, 10.5, 11, 9), false, 0, 279, false},
        {"tick stock without an ask", true, OS_BUY, OT_MARKET, 0, tick("600000.CS", 0, 0, 10, 0, 0), false, 0, 282, false},
        {"tick stock without a bid", true, OS_SELL, OT_MARKET, 0, tick("600000.CS", 0, 0, 10, 0, 0), false, 0, 283, false},
        {"index market buy by last", true, OS_BUY, OT_MARKET, 0, tick("000001.IDX", 0, 0, 35, 0, 0), false, 35, 0, false, "000001.IDX"},
        {"index buy limit below last", true, OS_BUY, OT_LIMIT, 34, tick("000001.IDX", 0, 0, 35, 0, 0), false, 0, 282, false, "000001.IDX"},
        {"index sell limit below last", true, OS_SELL, OT_LIMIT, 34, tick("000001.IDX", 0, 0, 35, 0, 0), false, 35, 0, false, "000001.IDX"},
        {"index sell limit above last", true, OS_SELL, OT_LIMIT, 36, tick("000001.IDX", 0, 0, 35, 0, 0), false, 0, 283, false, "000001.IDX"},
        {"symbol without a dot", true, OS_BUY, OT_MARKET, 0, tick("NODOT", 0, 0, 10, 0, 0), false, 0, 282, false, "NODOT"},
    };
    auto daily = make("CSBackTestDailyBarAdaptor");
    auto minute = make("CSBackTestMinBarAdaptor");
    auto ticks = make("CSBackTestTickAdaptor");
    for (const PriceRow& row : rows) {
        for (algo::BackTestMatchingAdaptor* adaptor : {daily.get(), minute.get(), ticks.get()}) {
            // Bar rows run on both the daily and the minute adaptor, tick rows on the tick adaptor
            // alone.
            if (adaptor->kind.tick != row.tick) continue;
            auto o = order("P1", row.side, row.type, algo::TIF_DAY, 100, row.limit, row.symbol);
            // No row expects 1, so a row passes only if getMatchPrice writes the code itself,
            // including the 0 of a plain match.
            int32_t code = 1;
            bool breach = false;
            const double price = adaptor->getMatchPrice(o, row.quote, row.useOpen, code, breach);
            EXPECT_DOUBLE_EQ(price, row.price) << row.name << " on " << adaptor->kind.className;
            EXPECT_EQ(code, row.code) << row.name << " on " << adaptor->kind.className;
            EXPECT_EQ(breach, row.breach) << row.name << " on " << adaptor->kind.className;
        }
    }
}

TEST_F(MatchingTest, OpenTimeOfASymbol) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    EXPECT_EQ(adaptor->getSymbolOpenTime("600000.CS", D1), engine_fixture::at(D1, 9, 30));
    // A symbol without reference data has no known open, which is reported as 0.
    EXPECT_EQ(adaptor->getSymbolOpenTime("999999.CS", D1), 0);
}

struct CapRow {
    const char* name;
    // Seconds covered by the quote; 0 makes it a tick for the cap.
    int64_t span;
    double volume;
    double ratio;
    double lot;
    double minVolume;
    double maxVolume;
    int64_t cap;
};

// The cap is volume times ratio, cut down to whole lots: 1234.5 at ratio 1 with lots of 100 gives
// 1200. A result under minOrderVolume becomes 0, as 99 does against 100. A lot size of 0 gives 0
// instead of a division, and so do a NaN ratio and 1e308, whose product with 1000 overflows to
// infinity.
TEST_F(MatchingTest, VolumeCapTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const CapRow rows[] = {
        {"bar: whole lots of 1,234.5", 86400, 1234.5, 1, 100, 100, 500, 1200},
        {"tick: bounded by maxOrderVolume", 0, 1234.5, 1, 100, 100, 500, 500},
        {"below minOrderVolume", 86400, 99, 1, 100, 100, 0, 0},
        {"minOrderVolume 0", 86400, 99, 1, 1, 0, 0, 99},
        {"lotSize 0", 86400, 1000, 1, 0, 0, 0, 0},
        {"lotSize 0 on a tick above maxOrderVolume", 0, 1000, 1, 0, 0, 500, 0},
        {"ratio NaN", 86400, 1000, nan, 100, 0, 0, 0},
        {"ratio 1e308", 86400, 1000, 1e308, 100, 0, 0, 0},
        {"ratio 0", 86400, 1000, 0, 100, 1, 0, 0},
    };
    for (const CapRow& row : rows) {
        // Taken anew for each row, so one row's lot size and bounds never carry over into the
        // next.
        std::vector<algo::RefData> records = refDatas();
        for (auto& r : records) {
            if (r.symbol != "600000.CS") continue;
            r.lotSize = row.lot;
            r.minOrderVolume = row.minVolume;
            r.maxOrderVolume = row.maxVolume;
        }
        algo::RefDataManager::getInstance()->setRefData(records);
        // The tick adaptor serves the bar rows too, because the quote's span decides whether
        // maxOrderVolume applies: with a maximum of 500, the same 1234.5 gives 1200 at span 86400
        // and 500 at span 0.
        auto adaptor = make("CSBackTestTickAdaptor");
        adaptor->setOrderVolumeRatio(row.ratio);
        algo::Quote q = bar("600000.CS", 10, 10, row.volume, row.span);
        EXPECT_EQ(adaptor->getMaxQtyLimit(q, "S1"), row.cap) << row.name;
    }
}

TEST_F(MatchingTest, RemainingVolumeIsSharedAndNeverNegative) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    // The second argument is the volume open to orders, which both orders below draw on.
    adaptor->setLastQuoteForTest(bar("600000.CS", 10, 10, 1000), 1000);
    enter(*adaptor, order("A", OS_BUY, OT_LIMIT, algo::TIF_DAY, 600, 10, "600000.CS", algo::PE_OPEN,
                          engine_fixture::at(D1, 10), D1));
    // The first order took 600 of 1,000: the second, of another strategy, finds 400.
    auto second = order("B", OS_BUY, OT_LIMIT, algo::TIF_DAY, 600, 10);
    second->order.baseOrder.strategyId = "S2";
    enter(*adaptor, second);
    // The partly filled order waits without another report.
    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0].execType, algo::EXEC_FILLED);
    EXPECT_EQ(recorder.reports[1].execType, algo::EXEC_PARTIALLY_FILLED);
    EXPECT_DOUBLE_EQ(recorder.reports[1].fillQty, 400);
    EXPECT_DOUBLE_EQ(adaptor->remainVolumes["600000.CS"], 0);
    // Deducting from an exhausted symbol stops at 0 and does not go to -5.
    adaptor->deductRemainVolume("600000.CS", 5);
    EXPECT_DOUBLE_EQ(adaptor->remainVolumes["600000.CS"], 0);
    // Deducting for a symbol without an entry must not create one; count is used because
    // operator[] would insert it.
    adaptor->deductRemainVolume("600001.CS", 5);
    EXPECT_EQ(adaptor->remainVolumes.count("600001.CS"), 0u);
}

TEST_F(MatchingTest, DayCashSeedsFromTheAccountAndDecidesOpeningOrders) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    setCash(1000);
    // Seeded from cashAvailable + freezeCash; the account record is never written.
    EXPECT_TRUE(adaptor->hasEnoughMoney(kAccount, "S1", 100, 10, "600000.CS"));  // equal
    EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 1000);
    // 100 at this price costs 1000.00000099, which is 0.00000099 over the cash and inside the
    // tolerance; at 10.01 the cost is 1001 and the order is refused.
    EXPECT_TRUE(adaptor->hasEnoughMoney(kAccount, "S1", 100, 10.0000000099, "600000.CS"));  // short by < 1e-6
    EXPECT_FALSE(adaptor->hasEnoughMoney(kAccount, "S1", 100, 10.01, "600000.CS"));
    // An unknown account is refused, and asking about it leaves no entry behind.
    EXPECT_FALSE(adaptor->hasEnoughMoney("nobody-CS", "S1", 1, 1, "600000.CS"));
    EXPECT_EQ(adaptor->accountCashMap.count("nobody-CS"), 0u);
    adaptor->addMoney("nobody-CS", 50);  // no entry is made for an unknown account
    EXPECT_EQ(adaptor->accountCashMap.count("nobody-CS"), 0u);
    // A positive quantity is a buy and takes 10 x 10 = 100 from the day cash; the negative one
    // below puts the same 100 back.
    adaptor->addFillMoney(kAccount, 10, 10, "600000.CS");
    EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 900);
    adaptor->addFillMoney(kAccount, 10, -10, "600000.CS");
    EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 1000);
    algo::AccountWrapperPtr account;
    algo::ResManager::getInstance()->getUserAccountManager(kRes)->queryAccount(kAccount, account);
    EXPECT_DOUBLE_EQ(account->account.cashAvailable, 1000);
}

TEST_F(MatchingTest, OpeningOrdersAreMoneyTestedClosingOrdersNever) {
    for (const std::string& className : kClasses) {
        // The recorder is shared by all the classes in the loop, and the checks below read reports
        // 0 and 1 by position.
        recorder.reports.clear();
        // The opening order costs 1000 against 500 and is refused without touching the cash. The
        // closing order is not tested and adds its 1000, which ends at 1500.
        setCash(500);
        auto adaptor = make(className);
        // Volume of 100000 against orders of 100 keeps the volume cap from deciding the outcome,
        // so cash alone does.
        adaptor->setLastQuoteForTest(quoteAt(*adaptor, 10, 100000), 100000);
        enter(*adaptor, order("open", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10));
        enter(*adaptor, order("close", OS_SELL, OT_LIMIT, algo::TIF_DAY, 100, 10, "600000.CS", algo::PE_CLOSE));
        ASSERT_EQ(recorder.reports.size(), 2u) << className;
        EXPECT_EQ(recorder.reports[0].execType, algo::EXEC_REJECTED) << className;
        EXPECT_EQ(recorder.reports[0].message, "Insufficient cash available");
        EXPECT_EQ(recorder.reports[1].execType, algo::EXEC_FILLED) << className;
        // The closing fill gave its value back to the day cash.
        EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 1500) << className;
        EXPECT_TRUE(checker.violations().empty());
    }
}

// The test is strict: one unit before 9:30 counts as before the open, 9:30 itself does not. The
// open is that of the order's trade date, so 20:00 on D1 is early for an order dated D2.
TEST_F(MatchingTest, BeforeTheOpenTest) {
    const int64_t open = engine_fixture::at(D1, 9, 30);
    EXPECT_TRUE(algo::CreditChecker::checkOrderBeforeMarketOpen(
        order("a", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10, "600000.CS", algo::PE_OPEN, open - 1, D1)));
    EXPECT_FALSE(algo::CreditChecker::checkOrderBeforeMarketOpen(
        order("b", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10, "600000.CS", algo::PE_OPEN, open, D1)));
    // Placed in the evening for the next trading day.
    EXPECT_TRUE(algo::CreditChecker::checkOrderBeforeMarketOpen(order(
        "c", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10, "600000.CS", algo::PE_OPEN, engine_fixture::at(D1, 20), D2)));
    // Also one unit early, but the symbol has no reference data and so no open to be before.
    EXPECT_FALSE(algo::CreditChecker::checkOrderBeforeMarketOpen(
        order("d", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10, "999999.CS", algo::PE_OPEN, open - 1, D1)));
    EXPECT_EQ(algo::CreditChecker::checkAccountCredit("missing", nullptr), 0);
    // A starting value other than 0 shows that the call returns 0 and leaves the caller's price as
    // it was.
    double price = 7.5;
    EXPECT_EQ(algo::CreditChecker::getLastPrice("600000.CS", D1, price), 0);
    EXPECT_DOUBLE_EQ(price, 7.5);
}

TEST_F(MatchingTest, StrategyRatiosAndVolumeRatio) {
    auto adaptor = make("CSBackTestMinBarAdaptor");
    algo::StrategyStaticConf conf;
    // A refused ratio is dropped quietly, with no exception and no entry. "1.5x" shows that the
    // whole text must be a number, not just its start, and "0" that a valid number can still be
    // refused.
    for (const char* refused : {"abc", "0", "1.5x"}) {
        conf.extendParams["order_volume_ratio"] = refused;
        EXPECT_NO_THROW(adaptor->registerStrategy("S1", conf));
    }
    EXPECT_TRUE(adaptor->volumeRatioByName.empty());
    conf.extendParams["order_volume_ratio"] = "0.3";
    adaptor->registerStrategy("S1", conf);
    EXPECT_DOUBLE_EQ(adaptor->volumeRatioByName["S1"], 0.3);
    // The strategy's 0.3 is kept under its name and leaves the adaptor-wide ratio at 1.0.
    EXPECT_DOUBLE_EQ(adaptor->orderVolumeRatio, 1.0);
    // Unlike the strategy parameter, this setter stores what it is given, 0 and negative values
    // included.
    adaptor->setOrderVolumeRatio(0);
    EXPECT_DOUBLE_EQ(adaptor->orderVolumeRatio, 0);
    adaptor->setOrderVolumeRatio(-1);
    EXPECT_DOUBLE_EQ(adaptor->orderVolumeRatio, -1);
}

TEST_F(MatchingTest, OrderSimpleTextEndsInTheFailureReason) {
    auto o = order("T1", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10.5);
    o->order.message = "m";
    o->order.failureReason = "why";
    // A fixed creation time lets the expected text be a literal; it appears there as the 5 just
    // before T1. The message and the failure reason close the text as "m|why".
    o->order.baseOrder.created = 5;
    EXPECT_EQ(algo::orderSimpleText(o->order),
              "{600000.CS|1|0|1|100|10.5|mu|mu-CS|5|T1|||20210104|S1|router||0|||}|2|11|0|0|1||0||m|why");
}

}  // namespace
}  // namespace matching_test
