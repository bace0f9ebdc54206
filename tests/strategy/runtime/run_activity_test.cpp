// The warnings at a back-test's end: none for a run that got market data and filled every
// order it sent; a run without market data names the missing focus when the strategy had a day
// to set it on (or the dates and times when symbols were in focus); a run with orders refused or
// none filled, or with order calls that sent nothing, gives their counts and the most frequent
// cause, whatever the order of the updates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strategy/runtime/run_activity.h"

namespace {

// The cases compare these texts character for character with what endWarnings() returns, so a
// change of wording there has to be made here as well.
constexpr const char* kNoFocus =
    "warning: the strategy received no quote in this run: no symbol was in focus (call set_focus_symbols "
    "in on_before_market_open)";
// Expected when onBeforeOpen() was never called. It takes precedence over kNoFocus: the case that
// uses it also has a focus of 0.
constexpr const char* kNoDay =
    "warning: the strategy received no quote in this run: on_before_market_open was never called (no trade day "
    "of the run reached the strategy)";
constexpr const char* kFocusedButNoQuote =
    "warning: the strategy received no quote in this run, though symbols were in focus (check the "
    "back-test's dates and initialize.match_time_range)";

// One order update, fed to the activity in list order. Updates with the same id belong to one
// order: in "one filled of three", four updates with the ids a, b, b, c make three orders.
struct Update {
    std::string id;
    algo::OrderStatus status;
    double cumQty;
    std::string reason;
};

// Sets just the four fields the cases vary; the rest of the order stays as default construction
// leaves it.
algo::Order order(const Update& update) {
    algo::Order order;
    order.baseOrder.id = update.id;
    order.ordStatus = update.status;
    order.cumQty = update.cumQty;
    order.failureReason = update.reason;
    return order;
}

// Each row describes a whole run and the exact warnings it must end with. In "refused after a
// fill, each order once", order b is refused twice but counts once: b, c and d make 3 refused of 4
// orders, and "cash" is named with 2 (b and d) against 1 for "limit".
TEST(RunActivity, EndWarningsByWhatTheRunSaw) {
    using algo::OST_FILLED;
    using algo::OST_NEW;
    using algo::OST_PARTIALLY_FILLED;
    using algo::OST_PENDING_NEW;
    using algo::OST_REJECTED;
    // Rows are filled by position. The last two members have defaults, so most rows leave them
    // out, but a row that sets opened must also give nothingSent, if only as {}.
    struct Case {
        const char* name;
        size_t focused;  // symbols of the run's one set_focus_symbols
        int marketData;
        std::vector<Update> updates;
        // The expected warnings in order, the one about market data before the one about orders;
        // empty when the run must end without any.
        std::vector<std::string> lines;
        // One entry for each call. These causes are counted together with the refusal reasons: one
        // "qty" here and one "cash" refusal tie at 1, and "cash" is named because it comes first
        // in text order.
        std::vector<std::string> nothingSent = {};  // causes of order calls that sent nothing
        bool opened = true;                          // whether on_before_market_open ran
    } cases[] = {
        {"quotes, no order", 2, 5, {}, {}},
        {"no focus (an empty one is none)", 0, 0, {}, {kNoFocus}},
        {"focused, yet no quote", 2, 0, {}, {kFocusedButNoQuote}},
        {"one filled of three",
         2,
         5,
         {{"a", OST_REJECTED, 0, "cash"}, {"b", OST_NEW, 0, ""}, {"b", OST_FILLED, 100, ""}, {"c", OST_NEW, 0, ""}},
         {"warning: 1 of 3 orders was refused; the most frequent refusal (1 of them): \"cash\""}},
        {"refused after a fill, each order once",
         2,
         5,
         {{"a", OST_FILLED, 100, ""},
          {"b", OST_REJECTED, 0, "cash"},
          {"b", OST_REJECTED, 0, "cash"},
          {"c", OST_REJECTED, 0, "limit"},
          {"d", OST_REJECTED, 0, "cash"}},
         {"warning: 3 of 4 orders were refused; the most frequent refusal (2 of them): \"cash\""}},
        {"all filled", 2, 5, {{"a", OST_NEW, 0, ""}, {"a", OST_FILLED, 100, ""}, {"b", OST_FILLED, 100, ""}}, {}},
        {"calls that sent nothing, no order",
         2,
         5,
         {},
         {"warning: 2 order calls sent nothing; the most frequent refusal (2 of them): \"qty\""},
         {"qty", "qty"}},
        {"calls that sent nothing beside refusals: one cause count",
         2,
         5,
         {{"a", OST_FILLED, 100, ""}, {"b", OST_REJECTED, 0, "cash"}},
         {"warning: 1 of 2 orders was refused, 1 order call sent nothing; the most frequent refusal (1 of them): "
          "\"cash\""},
         {"qty"}},
        {"calls that sent nothing, none filled",
         2,
         5,
         {{"a", OST_NEW, 0, ""}},
         {"warning: 1 order was sent and none was filled, 3 order calls sent nothing; the most frequent refusal (3 of "
          "them): \"qty\""},
         {"qty", "qty", "qty"}},
        {"a partial fill is a fill", 2, 5, {{"a", OST_PARTIALLY_FILLED, 100, ""}}, {}},
        {"refused, the most frequent named",
         2,
         5,
         {{"a", OST_PENDING_NEW, 0, ""},
          {"a", OST_REJECTED, 0, "limit"},
          {"b", OST_REJECTED, 0, "cash"},
          {"c", OST_REJECTED, 0, "cash"},
          {"d", OST_NEW, 0, ""}},
         {"warning: 4 orders were sent and none was filled; the most frequent refusal (2 of them): \"cash\""}},
        {"refusals equally frequent: the first in text order",
         2,
         5,
         {{"a", OST_REJECTED, 0, "zeta"}, {"b", OST_REJECTED, 0, "alpha"}},
         {"warning: 2 orders were sent and none was filled; the most frequent refusal (1 of them): \"alpha\""}},
        {"one order, left open", 2, 5, {{"a", OST_NEW, 0, ""}},
         {"warning: 1 order was sent and none was filled; none was refused"}},
        {"a refusal without a reason", 2, 5, {{"a", OST_REJECTED, 0, ""}},
         {"warning: 1 order was sent and none was filled; the most frequent refusal (1 of them): \"no reason "
          "given\""}},
        {"no quote and no fill", 0, 0, {{"a", OST_REJECTED, 0, "cash"}},
         {kNoFocus,
          "warning: 1 order was sent and none was filled; the most frequent refusal (1 of them): \"cash\""}},
        {"no day reached the strategy: the focus is not named", 0, 0, {}, {kNoDay}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, so that no count carries over from the row before.
        Tavrin::RunActivity activity;
        if (c.opened) activity.onBeforeOpen();
        // Called in every row, so a run without focus is tested as one whose focus set was empty,
        // not as one that never set it.
        activity.onFocus(c.focused);
        // Fed before the order updates, so in the tie of "qty" and "cash" the expected "cash" also
        // shows that the cause seen first does not win.
        for (const std::string& cause : c.nothingSent) activity.onNothingSent(cause);
        for (int i = 0; i < c.marketData; ++i) activity.onMarketData();
        for (const Update& update : c.updates) activity.onOrder(order(update));
        // Compares the whole list, so an extra, missing or reordered warning fails the row too.
        EXPECT_EQ(activity.endWarnings(), c.lines);
    }
}

}  // namespace
