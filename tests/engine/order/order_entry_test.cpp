// Order entry through the router: new orders directly and as 171, amendments (172) and cancels
// (173) with their answers, the reports that settle them and the order updates (170), the day
// end, and a report that enters a new order from inside its own 170.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "tests/engine/order/order_flow_fixture.h"

namespace {

using order_test::LogTail;
using order_test::Outcome;
using OrderEntryTest = order_test::OrderFlowTest;

// NaN makes every ordered comparison false, so a guard written as "refuse when qty <= 0" lets it
// through where "accept only when qty > 0" does not. The fill and amendment tables below feed it
// beside zero and negative values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row publishes one request on the hub and reads the recorder on the next line, so the test
// depends on the hub delivering on the publishing thread. A row whose positionSide is PS_NONE
// expects a refusal with exactly one answer; the others look the order up in the store by the id
// their answer carried.
TEST_F(OrderEntryTest, NewOrderRequestsBecomeOrdersOrAreAnsweredWithTheirRefusal) {
    hold("600000.CS", 300);
    struct Case {
        const char* name;
        std::string symbol;
        int32_t side, effect;
        double price;
        std::string user;
        // Only the first answer is compared, because an order that enters may be answered again as
        // its reports come in; the reports test below gets 281, 281, 0 for a single request.
        int32_t firstAnswer;    // the first 174's ret
        int32_t positionSide;   // of the order made; PS_NONE when none is made
        int32_t tif;
    };
    // The third row sends 0.0000001, not 0. The loop turns a price below 1 into a market order,
    // and it is that row which expects immediate-or-cancel where the limit orders at 10.5 expect a
    // day order. Another market row needs a price below 1 as well.
    const Case cases[] = {
        {"buy to open", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 10.5, "u1", 281, algo::PS_LONG, algo::TIF_DAY},
        {"sell to close", "600000.CS", algo::OS_SELL, algo::PE_CLOSE, 10.5, "u1", 281, algo::PS_LONG, algo::TIF_DAY},
        {"price 0 is IOC", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 0.0000001, "u1", 281, algo::PS_LONG,
         algo::TIF_IMMEDIATE_OR_CANCEL},
        {"close today is illegal", "600000.CS", algo::OS_BUY, algo::PE_CLOSE_TODAY, 10.5, "u1", 275, algo::PS_NONE, 0},
        {"no side", "600000.CS", algo::OS_NONE, algo::PE_OPEN, 10.5, "u1", 275, algo::PS_NONE, 0},
        {"unknown user", "600000.CS", algo::OS_BUY, algo::PE_OPEN, 10.5, "nobody", 101, algo::PS_NONE, 0},
        {"no reference data", "999999.CS", algo::OS_BUY, algo::PE_OPEN, 10.5, "u1", 50, algo::PS_NONE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder gathers events across rows; without this, front() would still return the
        // first row's answer.
        recorder->events.clear();
        const int32_t type = c.price < 1 ? algo::OT_MARKET : algo::OT_LIMIT;
        hub.sendEvent(newRequest(c.symbol, c.side, c.effect, 100, c.price, c.user, type));
        const auto rets = recorder->retsOf(algo::EN_ORDER_NEW_RSP);
        ASSERT_FALSE(rets.empty());
        EXPECT_EQ(rets.front(), c.firstAnswer);
        const algo::Order answered = lastNewAnswer();
        // A refusal at this stage returns an order that exists only in the answer: status
        // rejected, the text of the code as its message, and no id, so there is nothing to look up
        // in the store.
        if (c.positionSide == algo::PS_NONE) {
            EXPECT_EQ(rets.size(), 1u);
            EXPECT_EQ(answered.ordStatus, algo::OST_REJECTED);
            EXPECT_EQ(answered.message, Tavrin::eno_message(c.firstAnswer));
            EXPECT_TRUE(answered.baseOrder.id.empty());  // nothing made, nothing stored
            continue;
        }
        // The id comes from the last answer, not the first, and must lead to a stored order. The
        // fields checked next that the request does not give as such, like the account "u1-CS" and
        // the trade date, have to be filled in on the way to the store.
        const algo::OrderWrapperPtr stored = store.getOrder(answered.baseOrder.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->order.baseOrder.positionSide, c.positionSide);
        EXPECT_EQ(stored->order.tif, c.tif);
        EXPECT_EQ(stored->order.baseOrder.marketName, "CS");
        EXPECT_EQ(stored->order.baseOrder.accountId, "u1-CS");
        EXPECT_EQ(stored->order.baseOrder.tradeDate, order_test::kTradeDate);
        EXPECT_TRUE(stored->order.baseOrder.route.empty());
        EXPECT_EQ(stored->order.ordStatus, algo::OST_NEW);
        EXPECT_TRUE(router.hasPendingNew(answered.baseOrder.id));  // accepted, still working
    }
}

// An order under a strategy the resource keeps is entered only for that strategy's user, a
// platform service or an in-process caller; any other session is answered 111 with nothing made.
TEST_F(OrderEntryTest, ANewOrderUnderAnotherUsersStrategyIsRefused111) {
    // The rows vary who asks and under which strategy while the order itself stays the same, so a
    // different answer can come only from the ownership rule.
    hold("600000.CS", 300);
    struct Case {
        const char* name;
        std::string user;
        // 0 stands for a caller inside the process; the rows for sessions carry a number other
        // than 0.
        uint32_t clientId;
        bool platform;
        std::string strategyId;
        int32_t firstAnswer;
    };
    // The first row and the last two send the same user and strategy and differ only in client id
    // (7, 9, 0) and the platform mark, so they show what lifts the refusal. An empty strategy and
    // an id that nothing keeps both pass, as there is no owner to compare with. The session
    // without a user is refused, so an empty user does not count as a match.
    const Case cases[] = {
        {"u1 under u2's strategy", "u1", 7, false, "S-of-u2", Tavrin::ENO_ACCOUNT_USERID_NOTMATCH},
        {"a session without user", "", 7, false, "S-of-u2", Tavrin::ENO_ACCOUNT_USERID_NOTMATCH},
        {"u2 under its own", "u2", 8, false, "S-of-u2", 281},
        {"u1 under its own", "u1", 7, false, "S1", 281},
        {"u1 under no strategy", "u1", 7, false, "", 281},
        {"u1 under an id nothing keeps", "u1", 7, false, "S-unknown", 281},
        {"a platform service for u1", "u1", 9, true, "S-of-u2", 281},
        {"in process", "u1", 0, false, "S-of-u2", 281},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        // Counted before and after the request instead of against a fixed number, because rows
        // share a strategy and their orders stay in the store: two orders are already under
        // S-of-u2 when the in-process row starts, and it must make them three.
        const auto storedUnder = [&] {
            algo::OrderKeeper::SortedOrderMap orders;
            store.getOrdersByStrategy(c.strategyId, orders);
            return orders.size();
        };
        const size_t stored = storedUnder();
        // Has to be made before the request is sent and anew for each row. The platform and
        // in-process rows look for the very text that the first row's refusal wrote, same strategy
        // and same user, and expect to find it 0 times.
        LogTail tail;
        const auto refused = [&] {
            return LogTail::count(tail.error(), "new order under another user's strategy refused!strategyId=" +
                                                    c.strategyId + "|user=" + c.user);
        };
        kiv::EventPtr event = newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10.5, c.user,
                                         algo::OT_LIMIT, c.strategyId);
        // Client id and platform mark belong to the event, not to the order in its payload, so
        // they must be set before the event is sent.
        event->setClientId(c.clientId);
        if (c.platform) event->getExtendParam()["PLATFORM"] = "1";
        hub.sendEvent(event);
        const auto rets = recorder->retsOf(algo::EN_ORDER_NEW_RSP);
        ASSERT_FALSE(rets.empty());
        EXPECT_EQ(rets.front(), c.firstAnswer);
        // A refusal leaves one trace only, the line in the error log: a single answer without an
        // id, an unchanged count under the strategy and no order update.
        if (c.firstAnswer == Tavrin::ENO_ACCOUNT_USERID_NOTMATCH) {
            EXPECT_EQ(rets.size(), 1u);
            EXPECT_TRUE(lastNewAnswer().baseOrder.id.empty());
            EXPECT_EQ(storedUnder(), stored);
            EXPECT_TRUE(updates().empty());
            EXPECT_EQ(refused(), 1u);
        } else {
            EXPECT_EQ(lastNewAnswer().baseOrder.strategyId, c.strategyId);
            EXPECT_EQ(storedUnder(), stored + 1);
            EXPECT_EQ(refused(), 0u);
        }
    }
}

// Here the order already exists when it fails, so unlike a refused request it keeps its id, is
// stored as rejected and is announced by one update. The router is called directly but is handed a
// request too, which lets the test compare the returned code with the code in the answer.
TEST_F(OrderEntryTest, AnOrderThatCannotEnterEndsRejectedStoredAndAnswered) {
    struct Case {
        const char* name;
        std::string symbol;
        double price;
        int runMode;
        int32_t code;
        bool errorLine;  // the failure written to the "error" log too
    };
    const Case cases[] = {
        {"check refuses, back-test", "600000.CS", 0, 0, Tavrin::ENO_ORDER_PRICE_BASIC_CHECK, false},
        {"check refuses, live", "600000.CS", 0, 2, Tavrin::ENO_ORDER_PRICE_BASIC_CHECK, true},
        {"no adaptor for the market", "RB2103.CF", 4000, 0, Tavrin::ENO_ORDER_NO_DOWNSTREAM_ADAPTOR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        refreshed.clear();
        // The configuration is one object for the whole process, so the mode outlives the row that
        // sets it. The table ends with a row of mode 0, which is what the loop leaves behind.
        algo::GlobalConfig::getInstance()->runMode.store(c.runMode);
        LogTail log;
        adaptor->clearCalls();
        const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, c.price, c.symbol);
        kiv::EventPtr req = newRequest(c.symbol, algo::OS_BUY, algo::PE_OPEN, 100, c.price);
        EXPECT_EQ(router.newOrder(order, req), c.code);
        EXPECT_EQ(order->order.ordStatus, algo::OST_REJECTED);
        EXPECT_EQ(store.getOrder(order->order.baseOrder.id), order);
        EXPECT_FALSE(router.hasPendingNew(order->order.baseOrder.id));
        // The answer goes out because a request was passed along with the order; a direct call
        // without one gets none. Exactly one is expected, with the same code that newOrder
        // returned.
        EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_NEW_RSP), std::vector<int32_t>{c.code});
        const auto sent = updates();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].execType, algo::EXEC_REJECTED);
        EXPECT_EQ(sent[0].message, Tavrin::eno_message(c.code));
        EXPECT_EQ(sent[0].order.failureReason, Tavrin::eno_message(c.code));
        // One entry for each failed order, and under "u1-CS" for the RB2103.CF row as well.
        EXPECT_EQ(refreshed, std::vector<std::string>{"u1-CS"});
        // Both conditions together expect this line in the second row alone: the first has
        // errorLine false, and the third is ruled out by its code, since it fails for want of an
        // adaptor and not in the checks.
        EXPECT_EQ(log.error().find("DownStream newOrder Validate failed") != std::string::npos,
                  c.errorLine && c.code != Tavrin::ENO_ORDER_NO_DOWNSTREAM_ADAPTOR);
        EXPECT_TRUE(adaptor->calls().empty());
    }
}

// The fixture's calendar ends on 20211231: an order made at or after that day's close (15:00)
// has no trade date. It is refused at entry naming the cause and dated the last trade day,
// never put to the checks with trade date 0; one a second before the close enters.
TEST_F(OrderEntryTest, AnOrderAfterTheCalendarsLastCloseIsRefusedNamingTheCause) {
    constexpr int32_t kLastDay = 20211231;
    struct Case {
        const char* name;
        int64_t now;
        bool asRequest;  // a 171, else straight from the execution layer
        int32_t code;
    };
    // The close itself already counts as too late: 15:00:00 is refused and 14:59:59 enters. The
    // 23:00 row shows that the refusal holds for the rest of the day, and the direct row that it
    // does not depend on a request.
    const Case cases[] = {
        {"171 at the last close", engine_fixture::at(kLastDay, 15), true, Tavrin::ENO_ORDER_MARKET_SESSION_CHECK},
        {"171 from the run's end", engine_fixture::at(kLastDay, 23), true, Tavrin::ENO_ORDER_MARKET_SESSION_CHECK},
        {"direct, no trade date", engine_fixture::at(kLastDay, 15), false, Tavrin::ENO_ORDER_MARKET_SESSION_CHECK},
        {"171 before the last close", engine_fixture::at(kLastDay, 14, 59, 59), true, 281},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        adaptor->clearCalls();
        // Must come before the request, which carries no time of its own here; the order's trade
        // date follows from this clock.
        record->clock->setTime(c.now);
        algo::OrderWrapperPtr order;
        if (c.asRequest) {
            hub.sendEvent(newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10.5));
            // The late order can be found through its answer because this refusal happens after
            // the order was made: it has an id and is stored, unlike the requests answered 275 or
            // 111.
            order = store.getOrder(lastNewAnswer().baseOrder.id);
        } else {
            // Built by hand with the row's time, because this row needs an order that arrives
            // without a trade date. The check after the branch expects the router to have dated it
            // 20211231 even though it rejects it.
            order = algo::makeOrderWrapper("600000.CS", algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, algo::OT_LIMIT, 100,
                                           10.5, "u1", "u1-CS", "S1", c.now, 0, "");
            // Set before the order reaches the router, which files its adaptors under market names
            // such as "CS".
            order->order.baseOrder.marketName = "CS";
            EXPECT_EQ(router.newOrder(order, kiv::EventPtr()), c.code);
        }
        ASSERT_TRUE(order);
        EXPECT_EQ(order->order.baseOrder.tradeDate, kLastDay);
        if (c.code == 281) {
            EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_NEW_RSP).front(), 281);
            EXPECT_EQ(order->order.ordStatus, algo::OST_NEW);
            continue;
        }
        EXPECT_EQ(order->order.ordStatus, algo::OST_REJECTED);
        // The order and its update name the exact cause, where the failures in the test above
        // carry only the general text of their code.
        EXPECT_EQ(order->order.failureReason, "no trade date after 20211231");
        const auto sent = updates();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].execType, algo::EXEC_REJECTED);
        EXPECT_EQ(sent[0].message, "no trade date after 20211231");
        // The direct row passed an empty request, so there is nobody to answer; its result is the
        // code returned by newOrder, checked above.
        if (c.asRequest) {
            EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_NEW_RSP), std::vector<int32_t>{c.code});
        }
        EXPECT_TRUE(adaptor->calls().empty());
    }
}

// A back-test's last day bounds the trade dates whatever the calendar holds after it: an order
// dated later is refused at entry naming that day and dated it; one of that day enters.
TEST_F(OrderEntryTest, AnOrderAfterTheRunsLastDayIsRefusedThoughTheCalendarGoesOn) {
    constexpr int32_t kRunsLastDay = 20211230;
    // One day before the fixture's calendar ends. 20211231 is still a trading day there, so an
    // order made at the close of 20211230 would get that date if the calendar alone decided.
    router.setLastTradeDate(kRunsLastDay);
    for (const int64_t now : {engine_fixture::at(kRunsLastDay, 15), engine_fixture::at(kRunsLastDay, 14, 59, 59)}) {
        const bool late = now == engine_fixture::at(kRunsLastDay, 15);
        SCOPED_TRACE(late ? "at the close" : "before the close");
        recorder->events.clear();
        record->clock->setTime(now);
        hub.sendEvent(newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10.5));
        const algo::OrderWrapperPtr order = store.getOrder(lastNewAnswer().baseOrder.id);
        ASSERT_TRUE(order);
        EXPECT_EQ(order->order.baseOrder.tradeDate, kRunsLastDay);
        EXPECT_EQ(order->order.ordStatus, late ? algo::OST_REJECTED : algo::OST_NEW);
        // The ending of the text tells the two limits apart: a calendar that runs out gives the
        // same words without "the back-test's last day". An order that enters must have no reason
        // at all.
        EXPECT_EQ(order->order.failureReason, late ? "no trade date after 20211230, the back-test's last day" : "");
    }
    router.setLastTradeDate(0);
}

// An adaptor that throws out of newOrder without taking the order.
TEST_F(OrderEntryTest, AnAdaptorThatThrowsBeforeTakingTheOrderLeavesItRejected) {
    // Throws before any report is made, so the router hears of the failure only through the
    // exception. It has to reject the order and drop the pending entry itself, and the exception's
    // code becomes the result of newOrder.
    struct Throwing : order_test::RecordingAdaptor {
        void doNewOrder(const algo::OrderWrapperPtr&) override {
            throw kiv::RZ_Exception("venue down", Tavrin::ENO_ORDER_NO_SENDER_FOUND);
        }
    };
    auto throwing = std::make_shared<Throwing>();
    throwing->registerListener(&router);
    // The router hands out its adaptor map as const, so the cast is what lets the test swap the
    // entry for "CS". From here on the fixture's own adaptor gets no order of that market in this
    // test.
    const_cast<std::map<std::string, algo::DownStreamManager::AdaptorPtr>&>(router.adaptors())["CS"] = throwing;
    const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    EXPECT_EQ(router.newOrder(order), Tavrin::ENO_ORDER_NO_SENDER_FOUND);
    EXPECT_EQ(order->order.ordStatus, algo::OST_REJECTED);
    EXPECT_FALSE(router.hasPendingNew(order->order.baseOrder.id));
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 0u);
}

// The three scripted reports arrive while the request is still being sent, so all answers and
// updates are there when sendEvent returns. The fills of 40 and 60 add up to the 100 ordered; only
// the last one gives the answer 0 and removes the pending entry.
TEST_F(OrderEntryTest, ReportsAnswerTheRequestThenEndItAndPublishThreeUpdates) {
    adaptor->script({Outcome::accept(), Outcome::partial(40, 10), Outcome::fill(60, 10.2)});
    hub.sendEvent(newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10.5));
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_NEW_RSP), (std::vector<int32_t>{281, 281, 0}));
    const algo::Order order = lastNewAnswer();
    EXPECT_EQ(order.ordStatus, algo::OST_FILLED);
    EXPECT_FALSE(router.hasPendingNew(order.baseOrder.id));
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 0u);
    EXPECT_EQ(commission->calls, 2);
    // Commission is worked out once for each fill and summed on the order: two fills at 1.5 make
    // 3.0, while the update of a fill carries its own 1.5.
    EXPECT_DOUBLE_EQ(store.getOrder(order.baseOrder.id)->order.baseOrder.commission, 3.0);
    const auto local = updates();
    ASSERT_EQ(local.size(), 3u);
    EXPECT_EQ(local[1].execType, algo::EXEC_PARTIALLY_FILLED);
    EXPECT_TRUE(local[1].hasExecution);
    EXPECT_DOUBLE_EQ(local[1].execution.baseOrder.commission, 1.5);
    // Remote: by account always, by strategy when set; local by strategy.
    const auto remote = hub.remoteOf(algo::EN_ORDER_UPDATE);
    // Three reports with two tags each, account first and strategy second, so report i sits at
    // positions 2i and 2i + 1.
    ASSERT_EQ(remote.size(), 6u);
    EXPECT_EQ(remote[0]->getTag(), "u1-CS");
    EXPECT_EQ(remote[1]->getTag(), "S1");
    EXPECT_EQ(recorder->of(algo::EN_ORDER_UPDATE)[0]->getTag(), "S1");
    EXPECT_EQ(recorder->of(algo::EN_ORDER_UPDATE)[0]->getUserId(), "u1");
    algo::OrderKeeper::Executions fills;
    store.getExecutionsByAccount("u1-CS", fills);
    EXPECT_EQ(fills.size(), 2u);

    // Without a strategy: one remote update by account, one local with an empty tag.
    const algo::OrderWrapperPtr direct = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    // Cleared before the order enters the router, as the strategy decides which tags its updates
    // are sent under.
    direct->order.baseOrder.strategyId.clear();
    hub.remote.clear();
    recorder->events.clear();
    ASSERT_EQ(router.newOrder(direct), 0);
    EXPECT_EQ(hub.remoteOf(algo::EN_ORDER_UPDATE).size(), 1u);
    ASSERT_EQ(recorder->of(algo::EN_ORDER_UPDATE).size(), 1u);
    EXPECT_EQ(recorder->of(algo::EN_ORDER_UPDATE)[0]->getTag(), "");
    EXPECT_TRUE(recorder->of(algo::EN_ORDER_NEW_RSP).empty());  // a direct caller gets no answer
    // The pending entry follows the order, not the request: a direct caller gets no answer, yet
    // the entry stays open until a report ends the order.
    EXPECT_TRUE(router.hasPendingNew(direct->order.baseOrder.id));
}

// A fill without a positive quantity and price must not be booked, but the order status that came
// with it still counts. So the order ends and its request is answered, with no execution stored
// and no commission worked out.
TEST_F(OrderEntryTest, FillsThatCannotBeBookedAreRefusedAndTheReportGoesOn) {
    for (const auto& [name, qty, price] :
         std::vector<std::tuple<const char*, double, double>>{{"zero quantity", 0, 10},
                                                              {"zero price", 100, 0},
                                                              {"negative price", 100, -1},
                                                              {"NaN quantity", kNaN, 10},
                                                              {"NaN price", 100, kNaN}}) {
        SCOPED_TRACE(name);
        recorder->events.clear();
        commission->calls = 0;
        const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
        adaptor->script({Outcome::accept()});
        ASSERT_EQ(router.newOrder(order, newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10)), 0);
        // The test plays the adaptor's part: it puts the new status on the order first and then
        // reports it, since the router reads the status from the order it is given.
        order->order.ordStatus = algo::OST_FILLED;
        LogTail log;
        auto bad = std::make_shared<algo::ExecutionWrapper>(order, qty, price, 1);
        router.onOrder(algo::EXEC_FILLED, order, bad, "", 0);
        EXPECT_NE(log.error().find(std::string(qty > 0 && price > 0 ? "Execution price is 0" : "Execution")),
                  std::string::npos);
        EXPECT_EQ(commission->calls, 0);
        const auto sent = updates();
        // The first update is the acceptance, the second the refused fill. The second says it has
        // no execution and gives the reason in its message, so a listener learns why a filled
        // order comes without a fill.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_FALSE(sent[1].hasExecution);
        EXPECT_NE(sent[1].message.find("Execution"), std::string::npos);
        EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_NEW_RSP), (std::vector<int32_t>{281, 0}));  // settled
        EXPECT_FALSE(router.hasPendingNew(order->order.baseOrder.id));
        algo::OrderKeeper::Executions fills;
        store.getExecutionsByAccount("u1-CS", fills);
        EXPECT_TRUE(fills.empty());
        EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 0u);
    }
}

// The rows share one working order whose entry is still open and one that is already filled.
// Refusals leave both as they are, which is why they can run one after another.
TEST_F(OrderEntryTest, AmendAndCancelRequestsAreCheckedThenSettledByReports) {
    const algo::OrderWrapperPtr working = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    ASSERT_EQ(router.newOrder(working), 0);  // accepted: status 1, the new entry still open
    const std::string id = working->order.baseOrder.id;
    const algo::OrderWrapperPtr filled = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    adaptor->script({Outcome::fill(100, 10)});
    ASSERT_EQ(router.newOrder(filled), 0);

    // While the new order is open, amendments wait (255) and cancels go ahead.
    struct Case {
        const char* name;
        kiv::EventPtr request;
        std::vector<int32_t> answers;  // every answer of the request, settlement first
        std::vector<Outcome> outcome;  // the adaptor's reply to the request
    };
    std::vector<Case> cases;
    cases.push_back({"amend unknown", amendRequest("nope", 10, 100), {250}, {}});
    cases.push_back({"amend with the new order open", amendRequest(id, 10, 200), {255}, {}});
    cases.push_back({"amend filled", amendRequest(filled->order.baseOrder.id, 10, 100), {256}, {}});
    cases.push_back({"cancel filled", cancelRequest(filled->order.baseOrder.id), {256}, {}});
    cases.push_back({"cancel of another user", cancelRequest(id, "u2", 8), {111}, {}});
    // Has to stay the last row. The silent adaptor sends no report, so the cancel stays open, and
    // everything after the loop builds on that.
    cases.push_back({"cancel by a platform session", cancelRequest(id, "svc", 9, true), {0, 0}, {Outcome::silent()}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        if (!c.outcome.empty()) adaptor->script(c.outcome);
        // The answer's id is the request's plus 3: 171 is answered by 174, 172 by 175 and 173 by
        // 176.
        const int32_t answerId = c.request->getEName() + 3;
        hub.sendEvent(c.request);
        auto rets = recorder->retsOf(answerId);
        // Just one answer is expected at this point, the first in the row's list. The second 0
        // listed for the platform cancel comes only with the cancel report after the loop.
        EXPECT_EQ(rets, std::vector<int32_t>{c.answers.front()});
    }
    // The cancel is open: a second one and an amendment wait; a cancel report settles it (0).
    EXPECT_TRUE(router.hasPendingCancel(id));
    recorder->events.clear();
    hub.sendEvent(cancelRequest(id));
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_CANCEL_RSP), std::vector<int32_t>{255});
    EXPECT_EQ(recorder->of(algo::EN_CANCEL_ORDER_UPDATE).size(), 0u);
    working->order.ordStatus = algo::OST_CANCELED;
    recorder->events.clear();
    router.onOrder(algo::EXEC_CANCELED, working, nullptr, "", 0);
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_CANCEL_RSP), std::vector<int32_t>{0});
    // The cancel report ends two entries at once, the cancel's and the new order's, which had been
    // open since the first lines of the test.
    EXPECT_EQ(router.pendingCount(), 0u);
}

TEST_F(OrderEntryTest, AnAmendmentIsSettledByItsReportAndAFailedOneLeavesNoEntry) {
    const algo::OrderWrapperPtr order = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    ASSERT_EQ(router.newOrder(order), 0);
    const std::string id = order->order.baseOrder.id;
    // An order entered elsewhere (no new-order entry) may be amended.
    order->order.ordStatus = algo::OST_NEW;
    router.doDailySettlement();  // ends the new entry; start afresh with a working order
    const algo::OrderWrapperPtr other = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    other->order.ordStatus = algo::OST_NEW;
    // Put straight into the store, past the router, so the order is working but has no new-order
    // entry. With one, each valid amendment below would be answered 255.
    store.update(other, nullptr);
    const std::string otherId = other->order.baseOrder.id;

    struct Case {
        const char* name;
        kiv::EventPtr request;
        std::vector<Outcome> outcome;
        std::vector<int32_t> answers;  // in publication order
        bool entryLeft;
    };
    // The refused amendments come first and must leave no entry, or the one to be replaced would
    // find an amendment still open. In "replaced", one 0 is for the request and one for the report
    // that settles it; a partial fill settles nothing, so the last row gets a single 0 and leaves
    // the entry that the lines after the loop need.
    std::vector<Case> cases;
    cases.push_back({"quantity 0", amendRequest(otherId, 10, 0), {}, {14}, false});
    cases.push_back({"NaN price", amendRequest(otherId, kNaN, 100), {}, {14}, false});
    cases.push_back({"negative price", amendRequest(otherId, -1, 100), {}, {14}, false});
    cases.push_back({"another user's", amendRequest(otherId, 10, 100, "u2", 8), {}, {111}, false});
    cases.push_back({"replaced", amendRequest(otherId, 11, 200), {Outcome::replace()}, {0, 0}, false});
    cases.push_back({"left open by a partial fill", amendRequest(otherId, 11, 300), {Outcome::partial(10, 11)},
                     {0}, true});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        if (!c.outcome.empty()) adaptor->script(c.outcome);
        hub.sendEvent(c.request);
        EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_AMEND_RSP), c.answers);
        EXPECT_EQ(router.hasPendingAmend(otherId), c.entryLeft);
    }
    // The open amendment ends -1 when the order fills instead.
    other->order.ordStatus = algo::OST_FILLED;
    recorder->events.clear();
    // A complete fill leaves nothing to amend, so the request that was answered 0 on receipt now
    // gets -1 as its final result.
    router.onOrder(algo::EXEC_FILLED, other, nullptr, "", 0);
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_AMEND_RSP), std::vector<int32_t>{-1});
    EXPECT_FALSE(router.hasPendingAmend(otherId));

    // Without an adaptor for its market the amendment and a cancel answer 262 and keep nothing.
    const algo::OrderWrapperPtr foreign = makeOrder(algo::OS_BUY, algo::PE_OPEN, 1, 4000, "RB2103.CF");
    foreign->order.ordStatus = algo::OST_NEW;
    store.update(foreign, nullptr);
    recorder->events.clear();
    hub.sendEvent(amendRequest(foreign->order.baseOrder.id, 4001, 1));
    hub.sendEvent(cancelRequest(foreign->order.baseOrder.id));
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_AMEND_RSP), std::vector<int32_t>{262});
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_CANCEL_RSP), std::vector<int32_t>{262});
    EXPECT_EQ(router.pendingCount(), 0u);
}

// Requests whose payload is of another type than their id's.
template <int32_t Id>
using Misfit = kiv::EventInheritImp<kiv::EVSystem, kiv::EventReqBase, Id>;

// The id brings the event to the order handler, but the payload is an EVSystem and not the request
// type the handler reads. The client must still get an answer under the usual id plus 3, and no
// entry may be left.
TEST_F(OrderEntryTest, ARequestWithTheWrongPayloadIsAnswered13) {
    const std::vector<kiv::EventPtr> misfits = {Misfit<algo::EN_ORDER_NEW_REQ>::create(),
                                                Misfit<algo::EN_ORDER_AMEND_REQ>::create(),
                                                Misfit<algo::EN_ORDER_CANCEL_REQ>::create()};
    for (const kiv::EventPtr& event : misfits) {
        const int32_t id = event->getEName();
        recorder->events.clear();
        hub.sendEvent(event);
        EXPECT_EQ(recorder->retsOf(id + 3), std::vector<int32_t>{Tavrin::ENO_DATA_RD_EXCEPTION}) << id;
    }
    EXPECT_EQ(router.pendingCount(), 0u);
}

// Two requests are open on one order when the day ends. The expiry gives each its own result, 0
// for the new order, which did enter, and -1 for the cancel, which did not take place, but it is
// announced in a single update.
TEST_F(OrderEntryTest, DayEndExpiresWhatIsStillOpenAndAnswersEveryRequest) {
    hub.sendEvent(newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10));
    const std::string id = lastNewAnswer().baseOrder.id;
    adaptor->script({Outcome::silent()});
    hub.sendEvent(cancelRequest(id));
    ASSERT_TRUE(router.hasPendingCancel(id));
    recorder->events.clear();
    router.doDailySettlement();
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_NEW_RSP), std::vector<int32_t>{0});
    EXPECT_EQ(recorder->retsOf(algo::EN_ORDER_CANCEL_RSP), std::vector<int32_t>{-1});
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].execType, algo::EXEC_EXPIRED);
    EXPECT_EQ(sent[0].message, "expired at day end");
    EXPECT_EQ(sent[0].order.ordStatus, algo::OST_EXPIRED);
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 0u);
    EXPECT_EQ(router.pendingCount(), 0u);
}

// The local 170s reuse an earlier one that nobody holds any more: what a listener keeps, or
// changed before it let go, must never show in a later update. Once beside remote updates (the
// local one copied from them) and once alone (written from the report).
TEST_F(OrderEntryTest, EveryLocalUpdateArrivesWholeWhateverListenersKeptOrChanged) {
    enum Action { kDrop, kKeep, kChangeHeader, kChangePayload };
    // A copy of what the listener saw, taken before it changes anything, so the checks compare the
    // update as it was delivered.
    struct Arrival {
        algo::OrderUpdate update;
        std::string tag, userId, resName, seqId;
        size_t params;
        bool hasClient;
        int64_t sendTime;
    };
    struct Tamperer : kiv::IEventListener {
        Tamperer() : kiv::IEventListener("tamperer", false) {}
        void onEvent(const kiv::EventPtr& event) override {
            // A reference into the event and not a copy: what the tampering below writes stays in
            // the event after the listener lets go of it.
            auto& update = event->getObject<algo::OrderUpdate>();
            arrivals.push_back({update, event->getTag(), event->getUserId(), event->getResName(), event->getSeqId(),
                                event->getExtendParam().size(), event->hasClientId(), event->getSendTime()});
            // The number of the arrival picks the action, so the first action applies to the first
            // update; arrivals beyond the list are simply dropped.
            const Action action = arrivals.size() <= actions.size() ? actions[arrivals.size() - 1] : kDrop;
            if (action == kKeep) kept.push_back(event);
            if (action == kChangeHeader) {
                event->setResName("elsewhere");
                event->setSeqId("9");
                event->getExtendParam()["k"] = "v";
                event->setClientId(7);
            }
            if (action == kChangePayload) {
                update.message = "changed";
                update.hasExecution = true;
                update.execution.baseOrder.id = "not-a-fill";
                update.order.baseOrder.symbol = "000001.CS";
                update.execType = -1;
            }
        }
        std::vector<Action> actions;
        std::vector<Arrival> arrivals;
        std::vector<kiv::EventPtr> kept;
    };
    struct Expected {
        int32_t execType, status;
        bool hasExecution;
    };
    // Accept, partial fill, fill of the first order; accept, cancel of the second.
    const std::vector<Expected> expected = {{algo::EXEC_NEW, algo::OST_NEW, false},
                                            {algo::EXEC_PARTIALLY_FILLED, algo::OST_PARTIALLY_FILLED, true},
                                            {algo::EXEC_FILLED, algo::OST_FILLED, true},
                                            {algo::EXEC_NEW, algo::OST_NEW, false},
                                            {algo::EXEC_CANCELED, algo::OST_CANCELED, false}};
    // The text of an untouched execution. Comparing with it reveals any field left over from an
    // earlier fill or from the tampering, even when hasExecution is false.
    const std::string noFill = algo::Execution().writeToJsonString();
    // The fixture's recorder keeps each event it receives. Left subscribed, it would hold all the
    // updates and none could be reused, so the test would pass without trying anything.
    hub.unsubscribe(recorder, algo::EN_ORDER_UPDATE, "", 0, "");
    for (const bool remoteToo : {true, false}) {
        SCOPED_TRACE(remoteToo ? "beside remote updates" : "local only");
        hub.remoteReachable = remoteToo;
        hub.remote.clear();
        kiv::RZ_AutoPtr<Tamperer> strategy(new Tamperer);
        // Each action is judged by the update after it. The changed payload of update 0 must not
        // show in 1, nor the changed header of 1 in 2; keeping 2 forces another event for 3; and
        // the false execution put into 3 must be gone in 4, a cancel without a fill.
        strategy->actions = {kChangePayload, kChangeHeader, kKeep, kChangePayload, kDrop};
        hub.subscribe(strategy, algo::EN_ORDER_UPDATE, "S1", 0, "");
        const algo::OrderWrapperPtr first = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
        const algo::OrderWrapperPtr second = makeOrder(algo::OS_BUY, algo::PE_OPEN, 200, 10);
        adaptor->script({Outcome::accept(), Outcome::partial(40, 10), Outcome::fill(60, 10.2)});
        ASSERT_EQ(router.newOrder(first), 0);
        adaptor->script({Outcome::accept(), Outcome::cancel()});
        ASSERT_EQ(router.newOrder(second), 0);
        hub.unsubscribe(strategy, algo::EN_ORDER_UPDATE, "S1", 0, "");

        const auto remote = hub.remoteOf(algo::EN_ORDER_UPDATE);
        ASSERT_EQ(strategy->arrivals.size(), expected.size());
        ASSERT_EQ(remote.size(), remoteToo ? 2 * expected.size() : 0u);
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("update " + std::to_string(i));
            const Arrival& seen = strategy->arrivals[i];
            const algo::OrderUpdate& update = seen.update;
            EXPECT_EQ(update.execType, expected[i].execType);
            EXPECT_EQ(update.order.ordStatus, expected[i].status);
            EXPECT_EQ(update.order.baseOrder.id, (i < 3 ? first : second)->order.baseOrder.id);
            EXPECT_EQ(update.order.baseOrder.symbol, "600000.CS");
            EXPECT_EQ(update.message, "");
            EXPECT_EQ(update.hasExecution, expected[i].hasExecution);
            if (expected[i].hasExecution) {
                EXPECT_EQ(update.execution.orderId, update.order.baseOrder.id);
            } else {
                EXPECT_EQ(update.execution.writeToJsonString(), noFill);
            }
            // The remote updates are made afresh, by account then by strategy.
            if (remoteToo) {
                // Position 2i is the account's copy of update i, so for update 2 it is remote[4].
                // The texts must be equal in full, which also covers fields not checked one by one
                // above.
                EXPECT_EQ(update.writeToJsonString(),
                          remote[2 * i]->getObject<algo::OrderUpdate>().writeToJsonString());
            }
            EXPECT_EQ(seen.tag, "S1");
            EXPECT_EQ(seen.userId, "u1");
            EXPECT_EQ(seen.resName, "");
            EXPECT_EQ(seen.seqId, "");
            EXPECT_EQ(seen.params, 0u);
            EXPECT_FALSE(seen.hasClient);
            EXPECT_EQ(seen.sendTime, 0);
        }
        ASSERT_EQ(strategy->kept.size(), 1u);
        // Updates 3 and 4 were sent while the listener held this event, so it equals its snapshot
        // only if an event in use is not written again.
        EXPECT_EQ(strategy->kept[0]->getObject<algo::OrderUpdate>().writeToJsonString(),
                  strategy->arrivals[2].update.writeToJsonString());
    }
}

// A strategy that answers a fill with a new order, on a hub delivering on the publishing thread.
TEST_F(OrderEntryTest, ANewOrderEnteredFromInsideAReportCompletes) {
    struct Reentrant : kiv::IEventListener {
        Reentrant(OrderEntryTest* t) : kiv::IEventListener("reentrant", false), test(t) {}
        void onEvent(const kiv::EventPtr& event) override {
            const auto& update = event->getObject<algo::OrderUpdate>();
            // The inner order's fill arrives here too, as it has the same strategy. The entered
            // order is set before newOrder is called, so that second fill returns at once; set
            // afterwards, every fill would enter another order without end.
            if (update.order.ordStatus != algo::OST_FILLED || entered) return;
            entered = test->makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
            // A new script is needed because the first order used up its single outcome; it must
            // be in place before the call, which runs the whole inner order before it returns.
            test->adaptor->script({Outcome::fill(100, 10)});
            test->router.newOrder(entered);
        }
        OrderEntryTest* test;
        algo::OrderWrapperPtr entered;
    };
    kiv::RZ_AutoPtr<Reentrant> strategy(new Reentrant(this));
    hub.subscribe(strategy, algo::EN_ORDER_UPDATE, "S1", 0, "");
    const algo::OrderWrapperPtr first = makeOrder(algo::OS_BUY, algo::PE_OPEN, 100, 10);
    adaptor->script({Outcome::fill(100, 10)});
    ASSERT_EQ(router.newOrder(first), 0);
    hub.unsubscribe(strategy, algo::EN_ORDER_UPDATE, "S1", 0, "");
    ASSERT_TRUE(strategy->entered);
    EXPECT_EQ(first->order.ordStatus, algo::OST_FILLED);
    EXPECT_EQ(strategy->entered->order.ordStatus, algo::OST_FILLED);
    // The inner order is finished while the router is still inside the outer one's report, so both
    // entries must be gone once the outer call returns.
    EXPECT_EQ(router.pendingCount(), 0u);
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 0u);
}

}  // namespace
