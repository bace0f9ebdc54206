// Order entry and matching at entry on the three adaptors: refusals, fills, partial fills,
// cancels, held orders, the day end, re-entry from a report and the router's lock.

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "engine/market/market_session_manager.h"
#include "engine/order/credit_checker.h"
#include "engine/order/down_stream_manager.h"
#include "matching_test_util.h"
#include "support/order/contract_checker.h"

namespace matching_test {
namespace {

using algo::OS_BUY;
using algo::OS_SELL;
using algo::OT_LIMIT;
using algo::OT_MARKET;

// Every id has at most one final report, none after it, and the reported type is the status.
void expectOneFinalEach(const Recorder& recorder) {
    // Final reports counted so far by id. Callers that reuse ids across classes must clear the
    // recorder between them, or the second round would look like reports after a final one.
    std::map<std::string, int> finals;
    for (const Report& r : recorder.reports) {
        // Read before the count below goes up, so a final report passes and whatever follows it on
        // the same id fails.
        EXPECT_EQ(finals[r.id], 0) << "report after the final one: " << r.id;
        if (algo::isFinalOrderStatus(r.execType)) ++finals[r.id];
        // Compares the status copied when the report arrived; the order itself is shared and may
        // have moved on since.
        EXPECT_EQ(r.execType, r.status) << r.id;
        if (r.execType == algo::EXEC_FILLED || r.execType == algo::EXEC_PARTIALLY_FILLED) {
            EXPECT_GT(r.fillQty, 0) << r.id;
            EXPECT_GT(r.fillPrice, 0) << r.id;
        }
    }
}

// One entry case. The name doubles as the order id, and the order meets a quote at 10 with the
// given open volume.
struct EntryRow {
    const char* name;
    int32_t side;
    int32_t type;
    int32_t tif;
    double qty;
    double limit;
    double volume;  // open volume of the quote; -1: no quote
    std::vector<int32_t> reports;
    // Compared with the last report's message; an empty text is compared as well, while nullptr
    // leaves the message unchecked.
    const char* lastMessage;
    size_t held;
};

TEST_F(MatchingTest, EntryExitsOnEveryClass) {
    using namespace algo;
    // A named string, because the rows keep its c_str() and it has to outlive them.
    const std::string noQuote = "Order canceled with no quote.";
    // The quote stands at 10, so a buy limit of 10 is reached and one of 9 is not. An order for
    // 1100 against a volume of 1000 shows the differences: a day order fills in part and waits
    // with the rest, an IOC fills in part and is then cancelled, a FOK is cancelled with no fill,
    // and a GTC waits whole, reported as new.
    const EntryRow rows[] = {
        {"limit day within the cap fills", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 10, 1000, {EXEC_FILLED}, "", 0},
        {"limit day one lot above the cap", OS_BUY, OT_LIMIT, TIF_DAY, 1100, 10, 1000, {EXEC_PARTIALLY_FILLED}, "", 1},
        {"limit day above a cap of 0 waits", OS_BUY, OT_LIMIT, TIF_DAY, 100, 10, 0, {EXEC_NEW}, "", 1},
        {"limit day short of the price waits", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9, 1000, {EXEC_NEW}, "", 1},
        {"market day is rejected", OS_BUY, OT_MARKET, TIF_DAY, 100, 0, 1000, {EXEC_REJECTED}, "Illegal order type, side or position effect", 0},
        {"market IOC above the cap: one cancel", OS_BUY, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 1100, 0, 1000,
         {EXEC_PARTIALLY_FILLED, EXEC_CANCELED}, "", 0},
        {"market IOC above a cap of 0", OS_BUY, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 100, 0, 0, {EXEC_CANCELED}, "", 0},
        {"limit IOC above the cap", OS_BUY, OT_LIMIT, TIF_IMMEDIATE_OR_CANCEL, 1100, 10, 1000,
         {EXEC_PARTIALLY_FILLED, EXEC_CANCELED}, "Order has a request pending", 0},
        {"limit IOC short of the price", OS_BUY, OT_LIMIT, TIF_IMMEDIATE_OR_CANCEL, 100, 9, 1000, {EXEC_REJECTED},
         "Order canceled: its price cannot be matched", 0},
        {"FOK above the cap: one cancel", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 1100, 10, 1000, {EXEC_CANCELED}, "", 0},
        {"FOK within the cap fills", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 1000, 10, 1000, {EXEC_FILLED}, "", 0},
        {"GTC above the cap waits", OS_BUY, OT_LIMIT, TIF_GOOD_TILL_CANCEL, 1100, 10, 1000, {EXEC_NEW}, "", 1},
        {"GTC short of the price waits", OS_BUY, OT_LIMIT, TIF_GOOD_TILL_CANCEL, 100, 9, 1000, {EXEC_NEW}, "", 1},
        {"FOK short of the price is cancelled", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 100, 9, 1000, {EXEC_CANCELED},
         nullptr, 0},
        {"TIF_NONE short of the price is rejected", OS_BUY, OT_LIMIT, TIF_NONE, 100, 9, 1000, {EXEC_REJECTED},
         "Order canceled: its price cannot be matched", 0},
        {"day order without a quote waits", OS_BUY, OT_LIMIT, TIF_DAY, 100, 10, -1, {EXEC_NEW}, "", 1},
        {"IOC without a quote", OS_BUY, OT_LIMIT, TIF_IMMEDIATE_OR_CANCEL, 100, 10, -1, {EXEC_CANCELED},
         noQuote.c_str(), 0},
        {"FOK without a quote", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 100, 10, -1, {EXEC_CANCELED}, noQuote.c_str(), 0},
    };
    for (const std::string& className : kClasses) {
        for (const EntryRow& row : rows) {
            // The same row names come back as ids on the next class, and the final-report check
            // below counts by id.
            recorder.reports.clear();
            // A new adaptor per row keeps held orders and used-up volume from reaching the next
            // case.
            auto adaptor = make(className);
            // A volume of 0 still sets a quote, one with nothing left to fill; -1 leaves the
            // adaptor with no quote at all, which takes another path.
            if (row.volume >= 0) adaptor->setLastQuoteForTest(quoteAt(*adaptor, 10, row.volume), row.volume);
            enter(*adaptor, order(row.name, row.side, row.type, row.tif, row.qty, row.limit));
            const std::string where = std::string(row.name) + " on " + className;
            EXPECT_EQ(recorder.types(), row.reports) << where;
            if (!recorder.reports.empty() && row.lastMessage != nullptr) {
                EXPECT_EQ(recorder.reports.back().message, row.lastMessage) << where;
            }
            EXPECT_EQ(adaptor->heldOrders(), row.held) << where;
            expectOneFinalEach(recorder);
            // The orders enter with the route "router", and the reported order must show it
            // cleared.
            for (const Report& r : recorder.reports) EXPECT_EQ(r.order->order.baseOrder.route, "") << where;
        }
    }
    // Waits for the outstanding answers before the violations are read. In the next check front()
    // runs on failure alone, when the list is not empty, because gtest evaluates the streamed text
    // just then.
    EXPECT_TRUE(checker.waitAnswered());
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

// The entry status rule both adaptor families apply to an order not finished at its entry.
TEST(EntryStatusRule, BooksWhatMayRestAndCancelsWhatASingleMatchLeaves) {
    using namespace algo;
    // The expected texts come from the same lookup by code that the rule's result is compared
    // with, so the wording itself is not fixed here.
    const std::string duplicate = Tavrin::eno_message(Tavrin::ENO_ORDER_DUPLICATE);
    const std::string noQuote = Tavrin::eno_message(Tavrin::ENO_ORDER_CANCELED_WITH_NO_QUOTE);
    // One call of the rule: the order's state, what the booking callback answers, and then the
    // outcome, the callbacks that ran and the status, type and text to report.
    struct Row {
        const char* name;
        bool beforeOpen;
        int32_t tif;
        double filled;
        bool bookTakes;
        EntryOutcome outcome;
        bool booked;  // book() was asked
        bool stampedNew;
        // A 0 here and in exec means the rule leaves nothing to report as an end: a resting order
        // has status 0, and a part-filled one has exec 0 too, since its fill was already reported.
        int32_t status;
        int32_t exec;
        std::string text;
    };
    // Before the open the time in force does not matter, so even an IOC is booked. After it, an
    // IOC or FOK remainder is cancelled without asking the book. The refused row expects the new
    // stamp as well: an unfilled order is stamped even when the book then turns it down.
    const Row rows[] = {
        {"a day order rests", false, TIF_DAY, 0, true, EntryOutcome::kBooked, true, true, 0, EXEC_NEW, ""},
        {"a part-filled day order rests unreported", false, TIF_DAY, 100, true, EntryOutcome::kBooked, true, false,
         0, 0, ""},
        {"an order before the open waits, FAK too", true, TIF_IMMEDIATE_OR_CANCEL, 0, true,
         EntryOutcome::kBookedBeforeOpen, true, true, 0, EXEC_NEW, ""},
        {"a booked id is refused", false, TIF_DAY, 0, false, EntryOutcome::kBookRefused, true, true, OST_REJECTED,
         EXEC_REJECTED, duplicate},
        {"what a FAK leaves is canceled", false, TIF_IMMEDIATE_OR_CANCEL, 100, true, EntryOutcome::kCanceled, false,
         false, OST_CANCELED, EXEC_CANCELED, noQuote},
        {"an untouched FOK is canceled", false, TIF_FILL_OR_KILL, 0, true, EntryOutcome::kCanceled, false, false,
         OST_CANCELED, EXEC_CANCELED, noQuote},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto entered = order("e1", OS_BUY, OT_LIMIT, row.tif, 500, 10);
        // Set directly in place of a real match: 100 of 500 filled leaves 400 for the rule to
        // decide on.
        entered->order.cumQty = row.filled;
        bool booked = false;
        bool stampedNew = false;
        // The two callbacks stand in for the adaptor's book and its new-order stamp. They just
        // note that they were called, so the test sees the rule's decisions without an adaptor.
        const EntryStatus entry = applyEntryStatus(
            entered, row.beforeOpen, Tavrin::ENO_ORDER_CANCELED_WITH_NO_QUOTE,
            [&] {
                booked = true;
                return row.bookTakes;
            },
            [&] { stampedNew = true; });
        EXPECT_EQ(entry.outcome, row.outcome);
        EXPECT_EQ(booked, row.booked);
        EXPECT_EQ(stampedNew, row.stampedNew);
        EXPECT_EQ(entry.status, row.status);
        EXPECT_EQ(entry.exec, row.exec);
        EXPECT_EQ(entry.text, row.text);
    }
}

TEST_F(MatchingTest, PartlyFilledDayOrderKeepsItsStatusWhenItWaits) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    adaptor->setLastQuoteForTest(bar("600000.CS", 10, 10, 300), 300);
    enter(*adaptor, order("P", OS_BUY, OT_LIMIT, algo::TIF_DAY, 1000, 10));
    // 300 of the 1000 fill at entry and 700 wait. The partial fill is the sole report: an EXEC_NEW
    // after it would take the status back.
    ASSERT_EQ(recorder.types(), std::vector<int32_t>{algo::EXEC_PARTIALLY_FILLED});
    // The report shares the order object, so the checks below see its state after the entry has
    // returned.
    const algo::OrderWrapperPtr held = recorder.reports[0].order;
    EXPECT_EQ(held->order.ordStatus, algo::OST_PARTIALLY_FILLED);
    EXPECT_DOUBLE_EQ(held->order.cumQty, 300);
    EXPECT_EQ(adaptor->heldOrders(), 1u);
}

TEST_F(MatchingTest, DuplicateIdsAreRejectedPerSymbol) {
    for (const std::string& className : kClasses) {
        recorder.reports.clear();
        auto adaptor = make(className);
        enter(*adaptor, order("D", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10));
        // No quote is set, so the first order rests and still holds its id when this one arrives.
        // The third has the same id on another symbol and is accepted, as ids are unique within a
        // symbol.
        enter(*adaptor, order("D", OS_BUY, OT_LIMIT, algo::TIF_DAY, 200, 10));
        enter(*adaptor, order("D", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10, "600001.CS"));
        ASSERT_EQ(recorder.types(), (std::vector<int32_t>{algo::EXEC_NEW, algo::EXEC_REJECTED, algo::EXEC_NEW}));
        EXPECT_EQ(recorder.reports[1].message, "Order id already exists");
        EXPECT_EQ(recorder.reports[1].order->order.baseOrder.route, "router");  // a duplicate keeps its route
        // The first order must keep its quantity of 100; a booking that replaced it would show
        // 200.
        EXPECT_DOUBLE_EQ(recorder.reports[0].order->order.baseOrder.qty, 100);
        EXPECT_EQ(adaptor->heldOrders(), 2u);
    }
}

TEST_F(MatchingTest, OrdersBeforeTheOpenWaitForTheirOwnTradeDate) {
    for (const std::string& className : kClasses) {
        recorder.reports.clear();
        auto adaptor = make(className);
        // An order counts as early by its created time against the open of its trade date; the
        // fixture's clock stays at 10:00 and does not decide it.
        const int64_t early = engine_fixture::at(D1, 9);
        // Without a quote, whatever the time in force.
        enter(*adaptor, order("B1", OS_BUY, OT_LIMIT, algo::TIF_IMMEDIATE_OR_CANCEL, 100, 10, "600000.CS",
                              algo::PE_OPEN, early, D1));
        // With a quote that does not reach the price.
        adaptor->setLastQuoteForTest(quoteAt(*adaptor, 10, 1000), 1000);
        // During trading this FOK would be cancelled, as its price of 9 is not reached by a quote
        // at 10. Created before the open, it waits instead.
        enter(*adaptor, order("B2", OS_BUY, OT_LIMIT, algo::TIF_FILL_OR_KILL, 100, 9, "600000.CS", algo::PE_OPEN,
                              early, D1));
        // A market order sent on D1's 15:00 bar belongs to D2: never filled at a D1 price.
        enter(*adaptor, order("B3", OS_BUY, OT_MARKET, algo::TIF_IMMEDIATE_OR_CANCEL, 100, 0, "600000.CS",
                              algo::PE_OPEN, engine_fixture::at(D1, 15), D2));
        EXPECT_EQ(recorder.types(), (std::vector<int32_t>{algo::EXEC_NEW, algo::EXEC_NEW, algo::EXEC_NEW})) << className;
        EXPECT_EQ(adaptor->heldOrders(), 3u);
    }
}

TEST_F(MatchingTest, ForcedSettlementFillsAtItsOwnPriceWithoutAQuote) {
    auto adaptor = make("CSBackTestTickAdaptor");
    auto forced = order("F", OS_SELL, algo::OT_FORCE_SETTLE, algo::TIF_DAY, 300, 12.5, "600000.CS", algo::PE_CLOSE);
    enter(*adaptor, forced);
    // One complete fill at the order's own 12.5, although no quote was ever set. The empty cash
    // map below shows that a forced settlement does not open a day cash entry either.
    ASSERT_EQ(recorder.types(), std::vector<int32_t>{algo::EXEC_FILLED});
    EXPECT_DOUBLE_EQ(recorder.reports[0].fillQty, 300);
    EXPECT_DOUBLE_EQ(recorder.reports[0].fillPrice, 12.5);
    EXPECT_TRUE(adaptor->accountCashMap.empty());
    EXPECT_EQ(adaptor->heldOrders(), 0u);
}

TEST_F(MatchingTest, AmendedRemainderFillsThroughTheAmendmentForm) {
    auto adaptor = make("CSBackTestMinBarAdaptor");
    auto o = order("A", OS_BUY, OT_LIMIT, algo::TIF_DAY, 1000, 10);
    // Without a last quote: 201 and nothing changes.
    EXPECT_EQ(adaptor->matchOrder(o), Tavrin::ENO_QUOTE_NOT_FOUND);
    EXPECT_TRUE(recorder.reports.empty());
    // 300 are already filled when the quantity becomes 800, so the match has 500 left to fill, and
    // the volume of 10000 does not cut it. The reported fill is those 500, while cumQty ends at
    // 800.
    o->addFill(300, 10, 1);
    o->order.baseOrder.qty = 800;
    adaptor->setLastQuoteForTest(bar("600000.CS", 10, 10, 10000, 300), 10000);
    EXPECT_EQ(adaptor->matchOrder(o), 0);
    ASSERT_EQ(recorder.types(), std::vector<int32_t>{algo::EXEC_FILLED});
    EXPECT_DOUBLE_EQ(recorder.reports[0].fillQty, 500);
    EXPECT_DOUBLE_EQ(o->order.cumQty, 800);
}

TEST_F(MatchingTest, DayEndExpiresEveryHeldOrderOnce) {
    for (const std::string& className : kClasses) {
        recorder.reports.clear();
        auto adaptor = make(className);
        enter(*adaptor, order("W1", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10));
        enter(*adaptor, order("B1", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10, "600001.CS", algo::PE_OPEN,
                              engine_fixture::at(D1, 9), D1));
        enter(*adaptor, order("W2", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10));
        // Gives the adaptor a last quote for the settlement to drop; the IOC order at the end
        // proves that it is gone. The volume of 0 leaves nothing to fill.
        adaptor->setLastQuoteForTest(quoteAt(*adaptor, 10, 0), 0);
        adaptor->doDailySettlement();
        // Three acknowledgements and three expiries. This has to be an ASSERT, because the lines
        // below index up to the sixth report.
        ASSERT_EQ(recorder.reports.size(), 6u);
        const std::vector<std::string> expired = {recorder.reports[3].id, recorder.reports[4].id, recorder.reports[5].id};
        // The order of entry holds across symbols and across early and resting orders: B1 is on
        // another symbol and waits for the open, yet expires between W1 and W2.
        EXPECT_EQ(expired, (std::vector<std::string>{"W1", "B1", "W2"})) << "entry order";
        for (size_t i = 3; i < 6; ++i) {
            EXPECT_EQ(recorder.reports[i].execType, algo::EXEC_EXPIRED);
            EXPECT_EQ(recorder.reports[i].message, "expired at day end");
        }
        adaptor->doDailySettlement();
        EXPECT_EQ(recorder.reports.size(), 6u) << "a second settlement sends nothing";
        // No last quote any more: an IOC order takes the no-quote path.
        enter(*adaptor, order("N", OS_BUY, OT_LIMIT, algo::TIF_IMMEDIATE_OR_CANCEL, 100, 10));
        EXPECT_EQ(recorder.reports.back().message, "Order canceled with no quote.");
        expectOneFinalEach(recorder);
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

TEST_F(MatchingTest, AListenerMayEnterAndCancelFromInsideAFillReport) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    enter(*adaptor, order("waiting", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 9));
    adaptor->setLastQuoteForTest(bar("600000.CS", 10, 10, 1000), 1000);
    bool reentered = false;
    // Runs inside the adaptor's own report call, so the entry and the cancel below change the held
    // orders while the outer entry is still in progress.
    recorder.onReport = [&](const Report& r) {
        if (r.execType != algo::EXEC_FILLED || reentered) return;
        // Set before the nested calls, because their reports come back through this same callback.
        reentered = true;
        // A limit of 9 against a bar at 10 cannot fill, so this order has to rest and be found
        // afterwards.
        enter(*adaptor, order("inner", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 9));
        // The cancel is a separate order object that names the waiting one by id and symbol.
        auto cancel = order("waiting", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 9);
        checker.expect(order_test::ContractChecker::kCancel, cancel);
        adaptor->cancelOrder(cancel);
    };
    enter(*adaptor, order("filled", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10));
    // Waiting is acknowledged, filled is filled, and then, still inside that report, inner is
    // acknowledged and waiting is cancelled.
    EXPECT_EQ(recorder.types(), (std::vector<int32_t>{algo::EXEC_NEW, algo::EXEC_FILLED, algo::EXEC_NEW,
                                                       algo::EXEC_CANCELED}));
    EXPECT_EQ(adaptor->heldOrders(), 1u);  // the inner order waits
    EXPECT_TRUE(adaptor->orderMap.contains("600000.CS", "inner"));
    expectOneFinalEach(recorder);
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

TEST_F(MatchingTest, DailySettlementWaitsForTheRoutersMutex) {
    auto adaptor = make("CSBackTestTickAdaptor");
    enter(*adaptor, order("W", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10));
    auto& mutex = algo::ResManager::getInstance()->getDownStreamManager(kRes)->mutex();
    // Atomic because the settling thread writes it while this one reads it.
    std::atomic<bool> settled{false};
    // Declared outside the block so that the join comes after the lock is released; joining inside
    // would wait for a thread that waits for this lock.
    std::thread settler;
    {
        std::lock_guard<kiv::RZ_ThreadRecMutex> hold(mutex);
        // The settlement needs its own thread: a call from this one, which holds the mutex, could
        // not show it waiting.
        settler = std::thread([&] {
            adaptor->doDailySettlement();
            settled = true;
        });
        // Time for a settlement that ignored the mutex to show; the assertion holds however
        // the threads are scheduled.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // An EXPECT and not an ASSERT, since returning here would destroy a joinable thread, which
        // ends the whole program.
        EXPECT_FALSE(settled.load());
        EXPECT_EQ(adaptor->heldOrders(), 1u);
    }
    settler.join();
    EXPECT_TRUE(settled.load());
    EXPECT_EQ(adaptor->heldOrders(), 0u);
}

TEST_F(MatchingTest, InitSubscribesAndTheRouterCreatesByClassName) {
    for (const std::string& className : kClasses) {
        auto adaptor = make(className);
        EXPECT_TRUE(adaptor->init({}, kRes));
        EXPECT_EQ(adaptor->resName, kRes);
        adaptor->uninit();
    }
    // A 300-second span belongs to the minute bar kind. The name put together below from the
    // market, "BackTest", this kind and "Adaptor" must be one the factory knows.
    EXPECT_EQ(algo::matchKindOf(300), "MinBar");
    std::unique_ptr<algo::IDownStreamAdaptor> minute(
        kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject(
            std::string("CS") + "BackTest" + algo::matchKindOf(300) + "Adaptor"));
    ASSERT_TRUE(minute);
    // The cast to a reference throws if the factory made some other class, which fails the test
    // without a null check.
    EXPECT_EQ(dynamic_cast<algo::BackTestMatchingAdaptor&>(*minute).kind.className, "CSBackTestMinBarAdaptor");
}

}  // namespace
}  // namespace matching_test

namespace matching_test {
namespace {

// Entry asks for the open of the order's trade date on every order; the answers kept between
// entries must follow a calendar loaded afterwards, on the thread that asked before and on a
// fresh one.
TEST_F(MatchingTest, TheOpenAtEntryFollowsAReloadedCalendar) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    // Builds a fresh order on each call, so no answer can be kept on the order itself.
    const auto at0900 = [] {
        return order("E1", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10, "600000.CS", algo::PE_OPEN,
                     engine_fixture::at(D1, 9));
    };
    const auto beforeOpen = [&] { return algo::CreditChecker::checkOrderBeforeMarketOpen(at0900()); };
    const auto onAnotherThread = [&] {
        bool answer = false;
        // Joined before the answer is read, so the plain bool needs no lock. The new thread starts
        // with no thread-local state from earlier calls.
        std::thread([&] { answer = beforeOpen(); }).join();
        return answer;
    };
    // An opening time in seconds after midnight, and whether an order created at 09:00 comes
    // before it.
    struct Step {
        int64_t openSec;
        bool before0900;
    };
    // 34200 is 09:30 and 28800 is 08:00, so a 09:00 order is early, then not, then early again.
    // Going back to the first calendar also catches an answer kept from the second.
    for (const Step step : {Step{34200, true}, Step{28800, false}, Step{34200, true}}) {
        algo::DataBase db = basedata_fixture::makeDataBase();
        for (auto& session : db.marketSessions) {
            // The CS session alone changes; trading days and other markets stay as the fixture has
            // them.
            if (session.marketName == "CS") session.openDateInfo.openTime = step.openSec;
        }
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        // The first round asks right after the reload, the second when an answer may already be
        // kept; both must agree with the new calendar.
        for (int repeat = 0; repeat < 2; ++repeat) {
            EXPECT_EQ(beforeOpen(), step.before0900) << step.openSec;
            // The open is in milliseconds: midnight of D1 plus the seconds x 1000, so 34200 adds
            // 34200000.
            EXPECT_EQ(adaptor->getSymbolOpenTime("600000.CS", D1), engine_fixture::at(D1, 0) + step.openSec * 1000)
                << step.openSec;
        }
        EXPECT_EQ(onAnotherThread(), step.before0900) << step.openSec;
    }
}

}  // namespace
}  // namespace matching_test
