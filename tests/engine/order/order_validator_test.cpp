// The order checks: the chains, each rule's table of cases, the position rule with reserved close
// orders, the throttle's windows and the count of unfinished orders.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "tests/engine/order/order_flow_fixture.h"

namespace {

using OrderValidatorTest = order_test::OrderFlowTest;

// Checks orders two ways: whole chains, picked by the validation type given to the fixture's
// checks object, and single rules made in the test and called with reference data directly.
// Holdings come from hold and the positions map, working orders from the store, and a rule made by
// hand reaches both through the services it is given. An expected code belongs to the first rule
// that refuses, so the order of a chain matters as much as its members. The run mode and the
// throttle's limits are shared by the whole process, so a test that changes them puts them back.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<algo::IOrderValidator>>& chain) {
    std::vector<std::string> names;
    for (const auto& rule : chain) names.push_back(rule->getName());
    return names;
}

// One order with quantity 0 is sent through several validation types. The new-order chain refuses
// it, so a 0 from another type shows that the basic rule did not run there.
TEST_F(OrderValidatorTest, TheChainsAndWhatRunsThem) {
    // Comparing whole vectors pins the order too. It decides which code an order with two faults
    // gets, as the row "basic first" in the next test relies on.
    EXPECT_EQ(namesOf(checks.newOrderValidators),
              (std::vector<std::string>{"BasicOrderValidator", "InstrumentValidator", "TradeSuspensionValidator",
                                        "CeilFloorValidator", "LotSizeValidator", "PositionValidator",
                                        "AccountCreditValidator"}));
    EXPECT_TRUE(checks.cancelOrderValidators.empty());
    ASSERT_TRUE(checks.creditValidator);
    algo::OrderWrapperPtr unknown = makeOrder(algo::OS_BUY, algo::PE_OPEN, 0, 0, "999999.CS");
    // The cancel chain is empty, yet an unknown symbol is refused: the instrument is looked up
    // before any rule of a chain runs.
    EXPECT_EQ(checks.validate(unknown, algo::OrderValidator::kCancel), Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND);
    unknown->order.orderType = algo::OT_FORCE_SETTLE;  // passes without a look-up
    EXPECT_EQ(checks.validate(unknown, algo::OrderValidator::kNewOrder), 0);
    const algo::OrderWrapperPtr bad = makeOrder(algo::OS_BUY, algo::PE_OPEN, 0, 10);
    EXPECT_EQ(checks.validate(bad, algo::OrderValidator::kCancel), 0);
    // A number that selects no chain refuses nothing, even at quantity 0.
    EXPECT_EQ(checks.validate(bad, 7), 0);
    EXPECT_EQ(checks.validate(bad, algo::OrderValidator::kNewOrder), Tavrin::ENO_ORDER_QTY_BASIC_CHECK);
    EXPECT_EQ(checks.validate(bad, algo::OrderValidator::kCredit), 0);
    // Every rule can be made by name; an unknown name makes nothing.
    auto* factory = kiv::ObjectFactoryMgr<algo::IOrderValidator>::getInstance();
    // Four of these names are not in the new-order chain above: the market session, maximum
    // quantity, order count and throttle rules. They can be had by name all the same.
    for (const char* name : {"AccountCreditValidator", "BasicOrderValidator", "CeilFloorValidator",
                             "InstrumentValidator", "LotSizeValidator", "MarketSessionValidator",
                             "MaxQuantityValidator", "OrderCountValidator", "OrderThrottleValidator",
                             "PositionValidator", "TradeSuspensionValidator"}) {
        // The factory hands over a raw pointer, which the unique_ptr deletes at the end of each
        // round. The ASSERT below stops the test before a null one is used.
        std::unique_ptr<algo::IOrderValidator> rule(factory->createObject(name));
        ASSERT_TRUE(rule) << name;
        EXPECT_EQ(rule->getName(), name);
    }
}

TEST_F(OrderValidatorTest, TheRulesOfANewOrder) {
    // 150 is one lot of 100 and an odd 50. Sells of 150, 50 and 100 therefore pass the lot rule,
    // while 120 is neither whole lots, nor the odd part, nor the whole holding and gets 267. 200
    // is whole lots but more than is held, so it gets past the lot rule and stops at 264.
    hold("600000.CS", 150);
    struct Case {
        const char* name;
        std::string symbol;
        int32_t side, effect;
        double qty, price;
        int32_t type;
        int32_t tradeDate;
        int32_t code;
    };
    const int32_t d = order_test::kTradeDate;
    // Rows that differ in one value mark the borders. A stock is refused on its last trade date
    // itself, a future from the day after. A market order may carry price 0, but not NaN or
    // infinity.
    const Case cases[] = {
        {"plain buy", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10, algo::OT_LIMIT, d, 0},
        {"quantity 0", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 0, 10, algo::OT_LIMIT, d, 257},
        {"quantity below the tolerance", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 0.0000005, 10, algo::OT_LIMIT, d, 257},
        {"NaN quantity", "600000.CS", algo::OS_BUY, algo::PE_OPEN, kNaN, 10, algo::OT_LIMIT, d, 257},
        {"limit at price 0", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 0, algo::OT_LIMIT, d, 258},
        {"market at price 0", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 0, algo::OT_MARKET, d, 0},
        {"market at NaN", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, kNaN, algo::OT_MARKET, d, 258},
        {"market at infinity", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, INFINITY, algo::OT_MARKET, d, 258},
        {"stock sell to open", "600000.CS", algo::OS_SELL, algo::PE_OPEN, 100, 10, algo::OT_LIMIT, d, 275},
        {"stock buy to close", "600000.CS", algo::OS_BUY, algo::PE_CLOSE, 100, 10, algo::OT_LIMIT, d, 275},
        {"quantity 0 before listing: basic first", "RB2203.CF", algo::OS_BUY, algo::PE_OPEN, 0, 10, algo::OT_LIMIT, 20210226, 257},
        {"future before listing", "RB2203.CF", algo::OS_BUY, algo::PE_OPEN, 1, 10, algo::OT_LIMIT, 20210226, 276},
        {"stock on its last trade date", "600003.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10, algo::OT_LIMIT, 20210301, 277},
        {"stock the day before", "600003.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10, algo::OT_LIMIT, 20210226, 0},
        {"future on its last trade date", "RB2103.CF", algo::OS_BUY, algo::PE_OPEN, 1, 10, algo::OT_LIMIT, 20210315, 0},
        {"future a day after", "RB2103.CF", algo::OS_BUY, algo::PE_OPEN, 1, 10, algo::OT_LIMIT, 20210316, 277},
        {"suspended stock", "600002.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10, algo::OT_LIMIT, 20210112, 273},
        {"trading again", "600002.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10, algo::OT_LIMIT, 20210118, 0},
        {"odd lot buy", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 150, 10, algo::OT_LIMIT, d, 267},
        {"sell the whole 150", "600000.CS", algo::OS_SELL, algo::PE_CLOSE, 150, 10, algo::OT_LIMIT, d, 0},
        {"sell the odd 50", "600000.CS", algo::OS_SELL, algo::PE_CLOSE, 50, 10, algo::OT_LIMIT, d, 0},
        {"sell a lot", "600000.CS", algo::OS_SELL, algo::PE_CLOSE, 100, 10, algo::OT_LIMIT, d, 0},
        {"sell 120", "600000.CS", algo::OS_SELL, algo::PE_CLOSE, 120, 10, algo::OT_LIMIT, d, 267},
        {"sell above the holding", "600000.CS", algo::OS_SELL, algo::PE_CLOSE, 200, 10, algo::OT_LIMIT, d, 264},
        {"sell without a holding", "600001.CS", algo::OS_SELL, algo::PE_CLOSE, 100, 10, algo::OT_LIMIT, d, 264},
        {"force-settle anything", "600000.CS", algo::OS_SELL, algo::PE_CLOSE, 1e9, 0, algo::OT_FORCE_SETTLE, d, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const algo::OrderWrapperPtr order = makeOrder(c.side, c.effect, c.qty, c.price, c.symbol, "u1", c.type);
        // The date is set on the order afterwards, and the listing, last-date and suspension rows
        // turn on it: 600003.CS gives 277 on 20210301 and 0 on 20210226.
        order->order.baseOrder.tradeDate = c.tradeDate;
        // The orders are checked but not put in the store, so a sell that passes reserves nothing
        // of the 150 for the rows after it.
        EXPECT_EQ(checks.validate(order, algo::OrderValidator::kNewOrder), c.code);
    }
}

TEST_F(OrderValidatorTest, LotsAndTheMinimumVolume) {
    algo::LotSizeValidator lots;
    algo::RefData stock = engine_fixture::refData("600000.CS");
    // The minimum lies above the order's 100, so a quantity that is a whole lot can still be
    // refused for being too small.
    stock.minOrderVolume = 200;
    const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    EXPECT_EQ(lots.checkLotSize(order, stock), 0);  // back-test: no minimum
    algo::GlobalConfig::getInstance()->runMode.store(2);
    EXPECT_EQ(lots.checkLotSize(order, stock), Tavrin::ENO_ORDER_BELOW_MIN_ORDER_QTY);
    // Put back before the cases below, whose quantities of 37 and about 100 are also under the
    // minimum of 200 and would be refused for that instead of testing the lot.
    algo::GlobalConfig::getInstance()->runMode.store(0);
    // Lot size 0 switches the lot rule off, so 37 passes.
    stock.lotSize = 0;
    order->order.baseOrder.qty = 37;
    EXPECT_EQ(lots.checkLotSize(order, stock), 0);
    stock.lotSize = 100;
    order->order.baseOrder.qty = 0.1 + 0.2 + 99.7;  // 100 up to rounding
    EXPECT_EQ(lots.checkLotSize(order, stock), 0);
}

TEST_F(OrderValidatorTest, ShortsAndTheHoldingLessWhatWorkingClosesReserve) {
    algo::PositionValidator rule;
    // The rule is not part of a chain here, so it must be given the services before validate: the
    // holding and the working orders set up below are reached through them.
    rule.setServices(&checks.services());
    algo::RefData future = engine_fixture::refData("RB2103.CF");
    const auto sellShort = makeOrder(algo::OS_SELL, algo::PE_OPEN, 1, 4000, "RB2103.CF");
    // Nothing is held in the future, so the answer to a sell to open turns on this flag and not on
    // a quantity.
    future.shortSellable = false;
    EXPECT_EQ(rule.validate(sellShort, future, resName), Tavrin::ENO_ORDER_POSITION_CHECK);
    future.shortSellable = true;
    EXPECT_EQ(rule.validate(sellShort, future, resName), 0);

    algo::RefData stock = engine_fixture::refData("600000.CS");
    hold("600000.CS", 100);
    // The same trade account that close() puts on its orders, channel and name joined by a dash,
    // so holding and closes belong together.
    positions["u1-CS_600000.CS"].tradeAccount = "TC_SIM-BACKTEST";
    auto close = [&](double qty) {
        auto order = makeOrder(algo::OS_SELL, algo::PE_CLOSE, qty, 10);
        order->setTradeAccount(algo::TC_SIM, "BACKTEST");
        return order;
    };
    EXPECT_EQ(rule.validate(close(100), stock, resName), 0);
    EXPECT_EQ(rule.validate(close(100.5), stock, resName), Tavrin::ENO_ORDER_POSITION_CHECK);
    // A working close of 60 with 20 filled reserves 40 of the 100.
    const auto reserved = close(60);
    reserved->order.ordStatus = algo::OST_PARTIALLY_FILLED;
    reserved->order.cumQty = 20;
    // With 40 reserved, 60 of the 100 are left: a close of 60 just fits and 61 does not. The
    // orders being asked about are not stored, so they do not reserve anything themselves.
    store.update(reserved, nullptr);
    EXPECT_EQ(rule.validate(close(60), stock, resName), 0);
    EXPECT_EQ(rule.validate(close(61), stock, resName), Tavrin::ENO_ORDER_POSITION_CHECK);
    // Once it ends, its remainder is free again.
    reserved->order.ordStatus = algo::OST_CANCELED;
    // The status was changed on the shared order object; handing it to the store again lets the
    // store take account of the change.
    store.update(reserved, nullptr);
    EXPECT_EQ(rule.validate(close(100), stock, resName), 0);
    // Bought today under T+1: held but not available.
    positions["u1-CS_600000.CS"].longAvailableQty = 0;
    // The 100 are still held, so the refusal shows that the available quantity counts and not the
    // total. A full lot is used so that the lot rule, which runs earlier in the chain, lets it
    // through.
    EXPECT_EQ(checks.validate(close(100), algo::OrderValidator::kNewOrder), Tavrin::ENO_ORDER_POSITION_CHECK);
}

TEST_F(OrderValidatorTest, TheThrottleAdmitsItsLimitPerWindow) {
    struct Case {
        const char* name;
        uint64_t perSecond, perMinute;
        std::vector<int64_t> created;     // ms after the first
        std::vector<int32_t> codes;
    };
    // An order exactly 1000 ms old still counts and at 1001 ms it has left the window. Had the
    // refused order at 500 been recorded, 1001 would be refused too. In the last row the 1001 ms
    // steps keep clear of the one-a-second limit; 20 orders fill the minute, 20020 is refused, and
    // at 60001 the first has dropped out, leaving 19.
    const Case cases[] = {
        {"no limits", 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"one a second: 1000 ms is within", 1, 0, {0, 1000, 1001}, {0, 271, 0}},
        {"a refused order is not recorded", 1, 0, {0, 500, 1001}, {0, 271, 0}},
        {"two a second", 2, 0, {0, 1, 2, 1001}, {0, 0, 271, 0}},
        {"twenty a minute", 1, 20,
         {0, 1001, 2002, 3003, 4004, 5005, 6006, 7007, 8008, 9009, 10010, 11011, 12012, 13013, 14014, 15015, 16016,
          17017, 18018, 19019, 20020, 60001},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 271, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new throttle begins with empty windows, while the limits are static and hold for every
        // instance until they are set again.
        algo::OrderThrottleValidator throttle;
        algo::OrderThrottleValidator::newOrdersPerSecond = c.perSecond;
        algo::OrderThrottleValidator::newOrdersPerMinute = c.perMinute;
        std::vector<int32_t> codes;
        for (int64_t at : c.created) {
            auto order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
            // The windows go by the order's own creation time, so a minute is tested without
            // waiting.
            order->order.baseOrder.created = 1'000'000 + at;
            codes.push_back(throttle.validate(order, engine_fixture::refData("600000.CS"), resName));
        }
        EXPECT_EQ(codes, c.codes);
    }
    // Cancels count apart, under their own limits; other statuses pass untouched.
    algo::OrderThrottleValidator throttle;
    algo::OrderThrottleValidator::cancelOrdersPerSecond = 1;
    auto cancel = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    cancel->order.ordStatus = algo::OST_PENDING_CANCEL;
    EXPECT_EQ(throttle.validate(cancel, algo::RefData(), resName), 0);
    // The same cancel with the same time: the first call was recorded and fills the limit of one.
    EXPECT_EQ(throttle.validate(cancel, algo::RefData(), resName), 271);
    cancel->order.ordStatus = algo::OST_NEW;
    EXPECT_EQ(throttle.validate(cancel, algo::RefData(), resName), 0);
    checks.init();  // back to the set-up's limits
}

TEST_F(OrderValidatorTest, TheCountOfUnfinishedOrdersOfTheUser) {
    algo::OrderCountValidator count;
    count.setServices(&checks.services());
    const algo::RefData stock = engine_fixture::refData("600000.CS");
    const auto next = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    for (int i = 0; i < 3000; ++i) store.update(makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10), nullptr);
    // 3000 stored orders still admit the next and 3001 do not. The order being checked is not in
    // the store and so is not part of the count.
    EXPECT_EQ(count.validate(next, stock, resName), 0);
    store.update(makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10), nullptr);
    EXPECT_EQ(count.validate(next, stock, resName), Tavrin::ENO_ORDER_ORDER_COUNT_CHECK);
    // Another user's count is their own; a user without accounts passes.
    EXPECT_EQ(count.validate(makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10, "600000.CS", "u2"), stock, resName), 0);
    EXPECT_EQ(count.validate(makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10, "600000.CS", "x"), stock, resName), 0);
}

}  // namespace
