/*
 * Checks the library's plain value types by what a caller can observe: the values a fresh object
 * starts with, whether copies are independent, how two fields compare and how they print. A last
 * test covers the millisecond timer. Each test builds its own objects, so the tests need no order
 * among themselves.
 */
#include "tavrin/value_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/progress_timer.h"
#include "tavrin/value_field.h"

namespace {

// Vector equality compares position by position, so the order of these names is part of what the
// test fixes, not just their presence.
const std::vector<std::string> kDefaultFields = {
    "high",   "low",      "open",         "close",          "pre_close", "settle",
    "pre_settle", "volume", "turnover", "total_volume", "total_turnover", "position"};

TEST(BarOptionsTest, ConstructorsFillTheDefaultFieldList) {
    Tavrin::BarOptions plain;
    EXPECT_EQ(plain.price_mode, "pre");
    EXPECT_TRUE(plain.pre_fill);
    EXPECT_EQ(plain.fields, kDefaultFields);
    EXPECT_EQ(plain.alignment, "");

    Tavrin::BarOptions two("real", false);
    EXPECT_EQ(two.price_mode, "real");
    EXPECT_FALSE(two.pre_fill);
    EXPECT_EQ(two.fields, kDefaultFields);
    EXPECT_EQ(two.alignment, "");

    // An explicitly passed empty list must stay empty; it is not taken as a request for the
    // default fields.
    Tavrin::BarOptions none("post", true, {}, "left");
    EXPECT_TRUE(none.fields.empty());
    EXPECT_EQ(none.alignment, "left");
    // Duplicate names are kept as given, so the list is neither sorted nor made unique.
    Tavrin::BarOptions some("post", true, {"close", "close"}, "");
    EXPECT_EQ(some.fields, (std::vector<std::string>{"close", "close"}));
}

TEST(ValueTypesTest, DefaultsOfTheTypesWithNonZeroOrUnsetMembers) {
    Tavrin::RegistBarParam param;
    EXPECT_EQ(param.start_date, 0);
    EXPECT_EQ(param.end_date, 0);
    EXPECT_TRUE(param.symbols.empty());
    EXPECT_EQ(param.timespan, "1day");
    EXPECT_EQ(param.subscribe_mode, "single_only");

    // Members a producer always assigns still start at zero, so a default value reads defined.
    Tavrin::OrderUpdate update;
    EXPECT_EQ(update.order_type, 0);
    EXPECT_EQ(update.exec_type, 0);
    EXPECT_EQ(update.qty, 0);
    EXPECT_EQ(update.created, 0);
    Tavrin::OrderExecReport report;
    EXPECT_EQ(report.order_status, 0);
    EXPECT_EQ(report.cum_qty, 0);
    EXPECT_EQ(report.modified, 0);
    Tavrin::OrderStatusUpdate status;
    EXPECT_EQ(status.position_effect, 0);
    EXPECT_EQ(status.trade_date, 0);
    EXPECT_FALSE(status.has_execution);
    EXPECT_EQ(Tavrin::TradeOrder().order_type, 0);
    EXPECT_EQ(Tavrin::SubOrder().order_type, 0);
    EXPECT_EQ(Tavrin::TradeTrans().trade_type, '\0');
    EXPECT_EQ(Tavrin::MarketParam().trade_date, 0);

    // The nested result is checked too, since its members need their own defaults.
    Tavrin::StrategyExitInfo exit;
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.msg, "");
    EXPECT_EQ(exit.result.back_test_id, "");
    EXPECT_EQ(exit.result.quote_count, 0);
}

TEST(ValueTypesTest, CopiesOwnTheirListsAndMovesHandThemOver) {
    Tavrin::Quote quote;
    quote.bids.push_back({});
    quote.bids[0].price = 10.5;
    Tavrin::Quote copy = quote;
    // Writes to the copy only: if the two shared one list, the original's price would read 11
    // instead of 10.5.
    copy.bids[0].price = 11;
    copy.asks.push_back({});
    EXPECT_EQ(quote.bids[0].price, 10.5);
    EXPECT_TRUE(quote.asks.empty());

    Tavrin::TradeOrder order;
    order.trans.resize(3);
    order.trans[2].serial_id = "s3";
    Tavrin::TradeOrder moved;
    // The target already exists, so this exercises move assignment rather than move construction.
    moved = std::move(order);
    // Stops the test here on a wrong size, because reading trans[2] below would then be out of
    // range.
    ASSERT_EQ(moved.trans.size(), 3u);
    EXPECT_EQ(moved.trans[2].serial_id, "s3");

    Tavrin::SymbolPositionList list;
    list.short_position.symbol = "A";
    Tavrin::SymbolPositionList list_copy(list);
    list_copy.short_position.symbol = "B";
    EXPECT_EQ(list.short_position.symbol, "A");
}

TEST(ValueFieldTest, DefaultValueIsNaNAndAssignmentCopiesAllFour) {
    Tavrin::ValueField field;
    EXPECT_EQ(field.date, 0);
    EXPECT_EQ(field.report, 0);
    // NaN compares unequal even to itself, so EXPECT_EQ could not check this default.
    EXPECT_TRUE(std::isnan(field.value));
    EXPECT_EQ(field.extra, 0);

    Tavrin::ValueField filled;
    filled.date = 20240102;
    filled.report = 20231231;
    filled.value = 1.5;
    filled.extra = 7;
    field = filled;
    EXPECT_EQ(field.date, 20240102);
    EXPECT_EQ(field.report, 20231231);
    EXPECT_EQ(field.value, 1.5);
    EXPECT_EQ(field.extra, 7);
}

TEST(ValueFieldTest, EqualityWithinTheToleranceAndText) {
    Tavrin::ValueField a;
    a.date = 20240102;
    a.value = 1.5;
    Tavrin::ValueField b = a;
    // The two checks bracket the tolerance: a difference of 0.0000005 still counts as equal, and
    // one of 0.000002 does not.
    b.value = 1.5 + 5e-7;
    b.extra = 3;  // not compared
    EXPECT_TRUE(a == b);
    b.value = 1.5 + 2e-6;
    EXPECT_FALSE(a == b);
    // Restores the value and extra changed above, so that report is the only difference in the
    // next comparison.
    b = a;
    b.report = 20231231;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(Tavrin::ValueField() == Tavrin::ValueField());  // NaN values

    // A report of 0 is left out of the text, while a date of 0 is still printed.
    EXPECT_EQ(a.print(), "{date:20240102, value:1.5}");
    EXPECT_EQ(b.print(), "{report:20231231, date:20240102, value:1.5}");
    EXPECT_EQ(Tavrin::ValueField().print(), "{date:0, value:nan}");
}

TEST(ProgressTimerTest, ElapseMeasuresFromTheLastStart) {
    Tavrin::ProgressTimer timer;
    Tavrin::msleep(0);
    const int64_t started = timer.start();
    // The bound also catches a wrong unit, as a present-day time in seconds has only ten digits.
    EXPECT_GT(started, 1500000000000);  // epoch milliseconds
    Tavrin::msleep(20);
    const int64_t first = timer.elapse();
    EXPECT_GE(first, 20);
    EXPECT_GE(timer.elapse(), first);  // elapse does not restart
}

}  // namespace
