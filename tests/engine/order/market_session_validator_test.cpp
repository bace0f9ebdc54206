// The trading-session rule: an order passes only on a trading day of its market, inside one of
// the day's sessions as the resource's clock tells (market time, whatever the machine's zone).

#include <gtest/gtest.h>

#include <string>

#include "common/eno_codes.h"
#include "engine/order/validators.h"
#include "framework/base/rz_exception.h"
#include "tests/engine/order/order_flow_fixture.h"

namespace {

using MarketSessionValidatorTest = order_test::OrderFlowTest;

TEST_F(MarketSessionValidatorTest, OrdersPassOnlyInsideASessionOfATradingDay) {
    struct Case {
        const char* name;
        const char* symbol;
        int32_t date;
        int32_t hour, minute;
        bool passes;
    };
    const Case cases[] = {
        {"stock mid-morning", "600000.CS", 20210104, 10, 0, true},
        {"stock before the open", "600000.CS", 20210104, 9, 0, false},
        {"stock at lunch", "600000.CS", 20210104, 12, 0, false},
        {"stock in the afternoon", "600000.CS", 20210104, 14, 30, true},
        {"stock after the close", "600000.CS", 20210104, 15, 30, false},
        {"stock at night", "600000.CS", 20210104, 21, 30, false},
        {"stock on a Saturday", "600000.CS", 20210109, 10, 0, false},
        {"stock on a holiday", "600000.CS", 20210101, 10, 0, false},
        {"future in the day session", "RB2103.CF", 20210104, 10, 0, true},
        {"future in the night session", "RB2103.CF", 20210104, 21, 30, true},
        {"future between sessions", "RB2103.CF", 20210104, 17, 0, false},
        {"future on the evening without a night session", "RB2103.CF", 20201231, 21, 30, false},
    };
    algo::MarketSessionValidator rule;
    const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record->clock->setTime(engine_fixture::at(c.date, c.hour, c.minute));
        const algo::RefData refData = engine_fixture::refData(c.symbol);
        ASSERT_EQ(refData.symbol, c.symbol);
        EXPECT_EQ(rule.validate(order, refData, resName), c.passes ? 0 : Tavrin::ENO_ORDER_MARKET_SESSION_CHECK);
    }
}

// The session table has no entry for the market: the rule raises, and order entry turns that into
// a rejection of the order (its own tests show that path).
TEST_F(MarketSessionValidatorTest, AMarketWithoutSessionsRaises) {
    algo::MarketSessionValidator rule;
    algo::RefData unknown = engine_fixture::refData("600000.CS");
    unknown.symbol = "X.ZZ";
    unknown.marketName = unknown.tradeMarket = "ZZ";
    unknown.exchange = "NONE";
    EXPECT_THROW(rule.validate(makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10), unknown, resName), kiv::RZ_Exception);
}

}  // namespace
