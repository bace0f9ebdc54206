// A strategy's day end: the live settlement request (700), the back-test runner's settlement and
// dividend step, and the retirement of symbols a focus batch no longer names.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/strategy_option.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/event/remote_session_server.h"
#include "strategy_test_util.h"

namespace {

using books_test::fill;
using books_test::LogWatch;
using books_test::quote;
using strategy_test::quoteEvent;

// Gives the tests market data and one known ex-right event. The ex-factor and reference data sit
// in process-wide singletons, so what a test loads there outlives its strategy unless it is put
// back.
class StrategySettlementTest : public strategy_test::StrategyFixture {
  protected:
    // The base class goes first. The market data manager is then looked up by the resource name,
    // and the full ex-factor list is replaced by the single split, so no other event can change a
    // quantity in these tests.
    void SetUp() override {
        StrategyFixture::SetUp();
        Tavrin::StrategyOption option;
        ASSERT_TRUE(marketData()->init(Tavrin::defaultBackTestAdaptorConf(option)));
        const algo::DataBase db = basedata_fixture::makeDataBase();
        // With divShare 1.0 a holding of 100 becomes 100 + 100 * 1.0 = 200 once the event of
        // 20210111 is applied. The tests below expect exactly that 200.
        algo::ExFactor split;
        split.symbol = "600000.CS";
        split.exDate = basedata_fixture::dateMs(20210111);
        split.divShare = 1.0;  // one bonus share per share
        split.exPrice = 5;
        algo::ExFactorUtil::getInstance()->setData({split}, db.mST, db.mStop, true);
    }
    // Puts the complete ex-factor list back into the singleton before the base class tears down,
    // so a later test does not inherit the lone split.
    void TearDown() override {
        const algo::DataBase db = basedata_fixture::makeDataBase();
        algo::ExFactorUtil::getInstance()->setData(db.exFactors, db.mST, db.mStop, true);
        StrategyFixture::TearDown();
    }

    algo::MarketDataManager* marketData() { return algo::ResManager::getInstance()->getMarketDataManager(res.name); }

    // Opens qty on the side at price, with the symbol's quote of that date stored.
    void hold(algo::Strategy* strategy, const std::string& symbol, int32_t side, double qty, double price,
              int32_t date) {
        // The quote is published before the fill, so the strategy already has a price for the
        // symbol when the execution is booked. The fill goes straight to processExecution and not
        // through an order update, so this adds a position without an order.
        algo::Quote q = quote(symbol, price);
        q.tradeDate = date;
        publish(quoteEvent(q));
        strategy->processExecution(fill(symbol, side, algo::PE_OPEN, qty, price, date), q);
    }
    // The day's bar of the symbol in the resource's market data.
    void bar(const std::string& symbol, int32_t date, double close, double settle = 0) {
        // Close, last and settlement price all differ, so a test can tell which one was used:
        // bar(..., 11) stores last 12, and settle stays 0 unless the caller passes one.
        algo::Quote q = quote(symbol, close);
        q.tradeDate = date;
        q.last = close + 1;  // never the settlement price
        q.settle = settle;
        ASSERT_TRUE(marketData()->setQuote(q));
    }
    // By tag only, as the session server's intake publishes what a session sent.
    void publishAsTheIntake(const kiv::EventPtr& event) { hub()->sendEvent(event, false, true, std::string()); }
    // The strategy key stands both in the event tag and in the payload. No client id is set here;
    // tests that need a request from a session add one to the returned event.
    kiv::EventPtr settleRequest(const std::string& key, int32_t date, const std::string& user = "u1") {
        kiv::EventPtr event = kiv::createEvent(algo::EN_SETTLE_MODULE_REQ, "SETTLE-STRATEGY" + key, user);
        algo::SettleModule module;
        module.moduleKey = key;
        module.tradeDate = date;
        event->setObject(module);
        return event;
    }
    // Returns a reference into the strategy's own position list, so a test can also write through
    // it, as the back-test table does with closePrice. Any side other than PS_LONG yields the
    // short position.
    algo::SymbolPosition& side(algo::Strategy* strategy, const std::string& symbol, int32_t positionSide) {
        algo::SymbolPositionList& list = strategy->getSymbolPosition(symbol);
        return positionSide == algo::PS_LONG ? list.longPosition : list.shortPosition;
    }
};

// All cases run against one strategy without a reset in between. That works because a refused
// request must leave everything as it was.
TEST_F(StrategySettlementTest, RequestsThatDoNotSettle) {
    algo::Strategy* strategy = add({"600000.CS"});
    // The held position and the day's bar matter: with both in place an accepted request would
    // roll the daily quantity from 100 to 0, as the live test shows. Without them an unchanged
    // quantity would prove nothing.
    hold(strategy, "600000.CS", algo::PS_LONG, 100, 10, 20210108);
    bar("600000.CS", 20210108, 11);
    // A non-zero marker, since settlement sets the daily profit to 0.
    strategy->getStrategyData().setDailyPnL(7);
    struct Case {
        const char* name;
        kiv::EventPtr request;
    };
    kiv::EventPtr foreign = settleRequest("S1", 20210108, "u2");
    foreign->setClientId(9);  // another user's session
    kiv::EventPtr owners = settleRequest("S1", 20210108, "u1");
    owners->setClientId(10);  // the owner's own session: the platform sends it, no user
    // The first case has no client id and the owner as user, so the strategy key alone keeps it
    // out. The other two name S1 correctly and differ from an accepted request by the session they
    // came from.
    const Case cases[] = {{"another strategy", settleRequest("S2", 20210108)},
                          {"another user's session", foreign},
                          {"the owner's session", owners}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publishAsTheIntake(c.request);
        EXPECT_EQ(strategy->getStrategyData().getDailyPnL(), 7);
        EXPECT_EQ(side(strategy, "600000.CS", algo::PS_LONG).posDailyQty, 100);
        EXPECT_EQ(manager->count("reset"), 0);
    }
}

// The strategy has no symbols, so what changes here comes from the reset of the totals and not
// from rolling a position.
TEST_F(StrategySettlementTest, WithoutPositionRecordsOnlyTheTotalsReset) {
    algo::Strategy* strategy = add({});
    algo::StrategyData& data = strategy->getStrategyData();
    data.setPnL(5);
    data.setUrPnL(3);
    data.setDailyPnL(2);
    data.setDailyUrPnL(1);
    data.setOverallPnL(8);
    // The user is not the owner and the client id is set, as in the refused cases above. The
    // platform parameter is what gets this request accepted.
    kiv::EventPtr fromPlatform = settleRequest("S1", 20210108, "svc");
    fromPlatform->setClientId(11);
    fromPlatform->getExtendParam()[kiv::kPlatformParam] = "1";
    publishAsTheIntake(fromPlatform);
    EXPECT_EQ(data.getDailyPnL(), 0);
    EXPECT_EQ(data.getDynamicRun().dailyUrPnL, 0);
    EXPECT_EQ(data.getUrPnL(), 0);
    // Realized 5 plus unrealized 3 made the overall 8. Settlement clears the unrealized part and
    // keeps the realized one, which leaves 5 + 0.
    EXPECT_EQ(data.getOverallPnL(), 5);
    EXPECT_EQ(manager->count("reset"), 1);  // clearOrders
}

TEST_F(StrategySettlementTest, LiveSettlementRollsHeldSymbolsAndAppliesTomorrowsExRights) {
    // 600001.CS is in the symbol list but is not held, so the settlement also passes over a symbol
    // without a position.
    algo::Strategy* strategy = add({"600000.CS", "600002.CS", "RB2103.CF", "600001.CS"});
    hold(strategy, "600000.CS", algo::PS_LONG, 100, 10, 20210108);
    bar("600000.CS", 20210108, 11);
    // Settling 20210108 applies the rights of the next trading day, 20210111. The daily quantity
    // is rolled to 0 and the split doubles the holding in the same step.
    publish(settleRequest("S1", 20210108));
    const algo::SymbolPosition& split = side(strategy, "600000.CS", algo::PS_LONG);
    EXPECT_EQ(split.posDailyQty, 0);
    EXPECT_EQ(split.posQty, 200);  // the ex-date is the next trading day

    hold(strategy, "600002.CS", algo::PS_LONG, 100, 10, 20210111);  // suspended that day
    hold(strategy, "RB2103.CF", algo::PS_SHORT, 2, 4000, 20210111);
    bar("600002.CS", 20210111, 12);
    bar("RB2103.CF", 20210111, 4100, 0);  // no settlement price: not settled
    // The second settlement looks one trading day further. The split of 20210111 was taken in by
    // the first one, so 600000.CS must stay at 200 and not become 400.
    publish(settleRequest("S1", 20210111));
    EXPECT_EQ(side(strategy, "600002.CS", algo::PS_LONG).posDailyQty, 0);  // suspended, still settled live
    EXPECT_EQ(side(strategy, "600000.CS", algo::PS_LONG).posQty, 200);     // no event on 20210112
    EXPECT_EQ(side(strategy, "RB2103.CF", algo::PS_SHORT).posDailyQty, 2);
}

// Unlike the live request, this path is called directly with the date as a string. It treats two
// kinds of symbol differently: a delisted one is closed by force, a suspended one is skipped.
TEST_F(StrategySettlementTest, BackTestSettlementTable) {
    algo::Strategy* strategy = add({"600003.CS", "600002.CS", "600000.CS", "600001.CS"});
    hold(strategy, "600003.CS", algo::PS_LONG, 100, 10, 20210301);
    hold(strategy, "600003.CS", algo::PS_SHORT, 50, 10, 20210301);
    hold(strategy, "600002.CS", algo::PS_LONG, 100, 10, 20210301);
    hold(strategy, "600000.CS", algo::PS_LONG, 100, 10, 20210301);
    // The two sides get different close prices, so the recorded calls show that each side is
    // closed at its own price: side 1 at 10.5, side 2 at 9.5.
    side(strategy, "600003.CS", algo::PS_LONG).closePrice = 10.5;
    side(strategy, "600003.CS", algo::PS_SHORT).closePrice = 9.5;
    // 600003.CS gets no bar of its own. The prices in its forced settlement are the ones set on
    // the positions above.
    bar("600000.CS", 20210301, 11);
    bar("600002.CS", 20210301, 11);

    strategy->doDailySettlement("20210301");
    EXPECT_EQ(manager->count("forceSettle:600003.CS:1:10.5:强制结算退市标的!"), 1);
    EXPECT_EQ(manager->count("forceSettle:600003.CS:2:9.5:强制结算退市标的!"), 1);
    EXPECT_EQ(side(strategy, "600003.CS", algo::PS_LONG).posDailyQty, 100);  // not rolled that day
    // The symbols after the delisted one are still rolled, and the new close price is the bar's
    // close of 11, not its last price of 12.
    EXPECT_EQ(side(strategy, "600000.CS", algo::PS_LONG).posDailyQty, 0);
    EXPECT_EQ(side(strategy, "600000.CS", algo::PS_LONG).closePrice, 11);

    // 600002.CS is suspended from 20210111: skipped in a back-test, so its daily quantity stays.
    hold(strategy, "600002.CS", algo::PS_LONG, 10, 10, 20210112);
    // The bar is there, so a missing price cannot be the reason for the skip. The daily quantity
    // is 10 and not 110 because the first settlement had already rolled the 100 bought before.
    bar("600002.CS", 20210112, 11);
    strategy->doDailySettlement("20210112");
    EXPECT_EQ(side(strategy, "600002.CS", algo::PS_LONG).posDailyQty, 10);
}

TEST_F(StrategySettlementTest, BackTestSettlementSkipsASymbolWithoutReferenceDataAndSettlesTheRest) {
    algo::Strategy* strategy = add({"600000.CS", "600001.CS"});
    hold(strategy, "600000.CS", algo::PS_LONG, 100, 10, 20210104);
    hold(strategy, "600001.CS", algo::PS_LONG, 100, 10, 20210104);
    bar("600001.CS", 20210104, 12);
    algo::DataBase db = basedata_fixture::makeDataBase();
    // Drops one symbol from a fresh copy of the base data and loads the rest. This happens after
    // both fills, so the positions exist before the reference data goes missing.
    std::erase_if(db.refDatas, [](const algo::RefData& r) { return r.symbol == "600000.CS"; });
    algo::RefDataManager::getInstance()->setRefData(db.refDatas);
    strategy->getStrategyData().setDailyPnL(3);

    LogWatch reported("error", "S1|symbol get refdata failed");
    strategy->doDailySettlement("20210104");
    EXPECT_EQ(reported.seen(), 1);
    EXPECT_EQ(side(strategy, "600000.CS", algo::PS_LONG).posDailyQty, 100);
    EXPECT_EQ(side(strategy, "600001.CS", algo::PS_LONG).posDailyQty, 0);  // settled after it
    EXPECT_EQ(strategy->getStrategyData().getDailyPnL(), 0);                // the totals too
}

// The date passed here is the ex-date itself, whereas the live request is given the day before it.
// The last two arguments are outputs that the call fills.
TEST_F(StrategySettlementTest, DividendStepReportsTheChangedCsSymbols) {
    algo::Strategy* strategy = add({"600000.CS", "600001.CS", "RB2103.CF"});
    hold(strategy, "600000.CS", algo::PS_LONG, 100, 10, 20210108);
    hold(strategy, "RB2103.CF", algo::PS_LONG, 1, 4000, 20210108);
    std::map<std::string, double> cash;
    std::set<std::string> changed;
    strategy->doStrategyPositionDivi("20210111", cash, changed);
    // 600001.CS is left out because nothing is held and no event exists for it. RB2103.CF is held
    // but has no event either and is not a CS symbol.
    EXPECT_EQ(changed, std::set<std::string>{"600000.CS"});
    EXPECT_TRUE(cash.empty());  // a bonus share pays no cash
    EXPECT_EQ(side(strategy, "600000.CS", algo::PS_LONG).posQty, 200);
}

TEST_F(StrategySettlementTest, ExpiryNeverRetiresAKeptOrHeldSymbol) {
    algo::Strategy* strategy = add({"600000.CS", "600001.CS", "600002.CS"});
    hold(strategy, "600001.CS", algo::PS_SHORT, 10, 10, 20210104);
    // The first argument lists the symbols to keep. 600001.CS is missing from it but survives
    // through its short position of 10; 600002.CS is neither listed nor held and is retired.
    strategy->delExpiredSymbols({"600000.CS"}, {{"ma", {"600000.CS", "600001.CS"}}});
    std::vector<std::string> symbols;
    for (const algo::Instrument& i : strategy->getInstruments()) symbols.push_back(i.symbol);
    EXPECT_EQ(symbols, (std::vector<std::string>{"600000.CS", "600001.CS"}));
    EXPECT_EQ(manager->count("removeSymbols"), 1);
    // The second argument ends up in the dynamic run data: the symbols given for an analyzer name
    // can be read back under that name.
    const auto& analyzers = strategy->getStrategyData().getDynamicRun().analyzerDynamic;
    ASSERT_EQ(analyzers.count("ma"), 1u);
    EXPECT_EQ(analyzers.at("ma").symbols, (std::vector<std::string>{"600000.CS", "600001.CS"}));

    // The retired symbol's quotes no longer reach the strategy.
    publish(quoteEvent(quote("600002.CS", 10)));
    EXPECT_EQ(manager->count("notifyCachedSymbol:600002.CS"), 0);
    // Asking for the position of a retired symbol throws; it does not create an empty position.
    EXPECT_THROW(strategy->getStrategyPostionWrapperPtr("600002.CS", algo::PS_LONG), algo::StrategyException);
}

}  // namespace
