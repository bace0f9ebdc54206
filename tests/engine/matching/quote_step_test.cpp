// Matching on later quotes: waiting and before-the-open orders on each bar or tick, the event
// dispatch, and amendments and cancels of held orders, on the three adaptors.

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "engine/order/down_stream_manager.h"
#include "framework/event/event.h"
#include "matching_test_util.h"
#include "protocol/event_ids.h"
#include "protocol/settle.h"
#include "protocol/user.h"

namespace matching_test {
namespace {

using algo::OS_BUY;
using algo::OS_SELL;
using algo::OT_LIMIT;
using algo::OT_MARKET;
using algo::TIF_DAY;
using algo::TIF_IMMEDIATE_OR_CANCEL;
using algo::TIF_FILL_OR_KILL;

// The texts are spelled out here, so a changed wording in the engine fails the tests. The row
// tables below keep c_str() pointers into these strings, which therefore have to outlive the rows.
const std::string kPending = "Order has a request pending";
const std::string kUnsuitable = "Order canceled: its price cannot be matched";
const std::string kNotHeld = "Order does not exist";
const std::string kLessCum = "Order quantity is less than the quantity already filled";

// Every id has at most one final report and none after it; the reported type is the status.
void expectOneFinalEach(const Recorder& recorder) {
    std::map<std::string, int> finals;
    for (const Report& r : recorder.reports) {
        // The count is checked before it is raised, so the final report itself passes and the next
        // one with the same id fails. New, part fill, cancelled is fine; cancelled, then anything,
        // is not. An id may be used for one order only between two clears of the recorder.
        EXPECT_EQ(finals[r.id], 0) << "report after the final one: " << r.id;
        if (algo::isFinalOrderStatus(r.execType)) ++finals[r.id];
    }
}

// For the tests that go through onEvent, and so cover the dispatch and its locking; the others
// call onQuote directly.
kiv::EventPtr quoteEvent(const algo::Quote& quote) {
    kiv::EventPtr event = kiv::createEvent(algo::EN_QUOTE, "", "");
    event->setObject(quote);
    return event;
}

// Puts orders into one of the adaptor's two tables and builds a quote that suits its class. The
// helpers return the wrapper the table holds, so a test can still read the fills and status from
// it after the order has left the table. If the order did not reach the expected table the pointer
// is empty, which is why tests assert it before use.
class QuoteStepTest : public MatchingTest {
  protected:
    // An order entered while no quote is held: it waits in the waiting table (reported NEW).
    algo::OrderWrapperPtr waiting(algo::BackTestMatchingAdaptor& adaptor, const std::string& id, int32_t side,
                                  int32_t type, double qty, double limit, int32_t effect = algo::PE_OPEN) {
        auto o = order(id, side, type, type == OT_MARKET ? TIF_IMMEDIATE_OR_CANCEL : TIF_DAY, qty, limit,
                       "600000.CS", effect);
        // A market order would be cancelled without a quote: it is put into the table directly.
        if (type == OT_MARKET) {
            // addOrder goes round the entry path, so the status and the report the checker should
            // expect are set here by hand.
            o->order.ordStatus = algo::OST_NEW;
            checker.expect(order_test::ContractChecker::kNew, o);
            adaptor.addOrder(o);
            return o;
        }
        enter(adaptor, o);
        return adaptor.orderMap.find("600000.CS", id);
    }
    // An order placed at 08:00 of D1: held in the before-the-open table.
    algo::OrderWrapperPtr beforeOpen(algo::BackTestMatchingAdaptor& adaptor, const std::string& id, int32_t type,
                                     double qty, double limit) {
        // The 08:00 entry time is part of the order, but callers also move the clock to 08:00
        // first and set it forward again before the quote where the time matters.
        auto o = order(id, OS_BUY, type, type == OT_MARKET ? TIF_IMMEDIATE_OR_CANCEL : TIF_DAY, qty, limit,
                       "600000.CS", algo::PE_OPEN, engine_fixture::at(D1, 8));
        enter(adaptor, o);
        return adaptor.bmoOrderMap.find("600000.CS", id);
    }
    static algo::Quote quoteOf(const algo::BackTestMatchingAdaptor& adaptor, double open, double close, double volume) {
        // Bid, ask and last are all the close and the open is ignored, so a test that needs the
        // open price on every class has to pass the same value for both. The two zeros mean no
        // price band.
        if (adaptor.kind.tick) return tick("600000.CS", close, close, close, 0, 0, volume);
        const bool daily = adaptor.kind.className == "CSBackTestDailyBarAdaptor";
        // The last argument is the bar's length in seconds: a day or a minute.
        return bar("600000.CS", open, close, volume, daily ? 86400 : 60);
    }
    // Callers take the report count just before the step they test and pass it as first, which
    // leaves out the NEW reports of the entry. If nothing was reported since, the result is empty.
    std::vector<int32_t> typesFrom(size_t first) const {
        std::vector<int32_t> out;
        for (size_t i = first; i < recorder.reports.size(); ++i) out.push_back(recorder.reports[i].execType);
        return out;
    }
};

// One waiting order and one quote. The expected reports are those the quote causes, without the
// NEW of the entry, and lastMessage is compared only when there is at least one.
struct WaitingRow {
    const char* name;
    int32_t type;
    double qty;
    double limit;
    double close;
    double volume;
    bool limitOn;
    std::vector<int32_t> reports;
    double filled;     // cumQty after the quote
    bool stillHeld;
    const char* lastMessage;
};

TEST_F(QuoteStepTest, WaitingOrdersOnTheNextQuoteOfEveryClass) {
    using namespace algo;
    // A buy limit trades when the close is at or below it, up to the volume of the quote. With
    // 1,100 wanted and a volume of 1,000, both order types fill 1,000; the limit order then waits
    // with 100 left while the market order has its 100 cancelled. With the limit off, 5,000 fill
    // on a volume of 0.
    const WaitingRow rows[] = {
        {"limit below the close waits", OT_LIMIT, 1000, 9.5, 10, 100000, true, {}, 0, true, ""},
        {"remainder equal to the cap fills", OT_LIMIT, 1000, 10, 10, 1000, true, {EXEC_FILLED}, 1000, false, ""},
        {"one lot above the cap fills in part and waits", OT_LIMIT, 1100, 10, 10, 1000, true,
         {EXEC_PARTIALLY_FILLED}, 1000, true, ""},
        {"market above the cap: part, then a cancelled copy", OT_MARKET, 1100, 0, 10, 1000, true,
         {EXEC_PARTIALLY_FILLED, EXEC_CANCELED}, 1000, false, kPending.c_str()},
        {"limit at cap 0 waits silently", OT_LIMIT, 100, 10, 10, 0, true, {}, 0, true, ""},
        {"market at cap 0: only the cancelled copy", OT_MARKET, 100, 0, 10, 0, true, {EXEC_CANCELED}, 0, false,
         kPending.c_str()},
        {"limit off fills everything", OT_LIMIT, 5000, 10, 10, 0, false, {EXEC_FILLED}, 5000, false, ""},
        {"market without a price is refused, never with success", OT_MARKET, 100, 0, 0, 1000, true,
         {EXEC_REJECTED}, 0, false, kUnsuitable.c_str()},
    };
    for (const std::string& className : kClasses) {
        for (const auto& row : rows) {
            SCOPED_TRACE(className + ": " + row.name);
            recorder.reports.clear();
            auto adaptor = make(className);
            adaptor->volumeLimit = row.limitOn;
            auto held = waiting(*adaptor, "W", OS_BUY, row.type, row.qty, row.limit);
            ASSERT_TRUE(held);
            // Counted after the entry, so that only what the quote causes is compared.
            const size_t before = recorder.reports.size();
            adaptor->onQuote(quoteOf(*adaptor, row.close, row.close, row.volume));
            EXPECT_EQ(typesFrom(before), row.reports);
            EXPECT_DOUBLE_EQ(held->order.cumQty, row.filled);
            EXPECT_EQ(adaptor->orderMap.contains("600000.CS", "W"), row.stillHeld);
            // Ticks price a market order without a rival from the last: their own code (282).
            const bool tickOwnCode = adaptor->kind.tick && std::string(row.lastMessage) == kUnsuitable;
            if (!row.reports.empty()) {
                EXPECT_EQ(recorder.reports.back().message, tickOwnCode ? "Cannot buy at the upper price limit" : row.lastMessage);
            }
            // back() needs a report to be there, so a market row must expect at least one.
            if (row.type == OT_MARKET && row.reports.back() == EXEC_CANCELED) {
                // The cancel arrives on another wrapper than the one that was held, so a receiver
                // has to match it by id and not by pointer.
                EXPECT_NE(recorder.reports.back().order, held) << "a copy with the same id";
                EXPECT_EQ(recorder.reports.back().id, "W");
            }
            expectOneFinalEach(recorder);
            // Expires an order the row left waiting, so that the id W is finished before the next
            // row uses it again under the same checker.
            adaptor->doDailySettlement();
        }
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

TEST_F(QuoteStepTest, APartFillThenTheNextQuoteTriesAndMoneyTestsOnlyTheRemainder) {
    for (const std::string& className : kClasses) {
        SCOPED_TRACE(className);
        recorder.reports.clear();
        auto adaptor = make(className);
        // The first quote fills 1,000 of 1,500 and leaves 500 to trade.
        auto held = waiting(*adaptor, "P", OS_BUY, OT_LIMIT, 1500, 10);
        adaptor->onQuote(quoteOf(*adaptor, 10, 10, 1000));
        ASSERT_DOUBLE_EQ(held->order.cumQty, 1000);
        // Cash left 1,000,000 - 10,000 = 990,000. Shrink it so only the remainder (5,000) passes.
        adaptor->accountCashMap[kAccount] = 5000;
        adaptor->onQuote(quoteOf(*adaptor, 10, 10, 1000));
        // The remainder costs 500 x 10 = 5,000, exactly the cash that is left, so equal cash is
        // enough. A check on the whole order would ask for 15,000 and refuse it.
        ASSERT_EQ(recorder.reports.back().execType, algo::EXEC_FILLED);
        EXPECT_DOUBLE_EQ(recorder.reports.back().fillQty, 500);
        EXPECT_DOUBLE_EQ(held->order.cumQty, 1500);
        EXPECT_DOUBLE_EQ(held->order.avgPx, 10);
        EXPECT_NEAR(adaptor->accountCashMap[kAccount], 0, 1e-9);
        EXPECT_FALSE(adaptor->orderMap.contains("600000.CS", "P"));
    }
}

// A later money check that fails: an order with nothing filled is refused, one with fills keeps
// them and its remainder is cancelled, on a waiting order and on a before-the-open order that
// entry matching filled in part.
TEST_F(QuoteStepTest, AFailedMoneyCheckCancelsTheRemainderOfAnOrderWithFills) {
    struct Row {
        const char* name;
        bool beforeOpen;
        // Also set on the before-the-open row, where no first quote is sent: there it only tells
        // the checks below to expect 1,000 filled.
        bool partFirst;  // a first quote of 1,000 fills 1,000 of the 1,500 first
        int32_t status;
    };
    const Row rows[] = {
        {"waiting, nothing filled", false, false, algo::OST_REJECTED},
        {"waiting, part filled", false, true, algo::OST_CANCELED},
        {"before the open, part filled at entry", true, true, algo::OST_CANCELED},
    };
    for (const std::string& className : kClasses) {
        for (const Row& row : rows) {
            SCOPED_TRACE(className + ": " + row.name);
            recorder.reports.clear();
            auto adaptor = make(className);
            algo::OrderWrapperPtr held;
            if (row.beforeOpen) {
                clock()->setTime(engine_fixture::at(D1, 8));
                // A last quote with 1,000 left to trade lets the entry itself fill 1,000 of the
                // 1,500 at 08:00; the other 500 are then held for the open.
                adaptor->setLastQuoteForTest(quoteOf(*adaptor, 10, 10, 1000), 1000);
                enter(*adaptor, order("M", OS_BUY, OT_LIMIT, TIF_DAY, 1500, 10, "600000.CS", algo::PE_OPEN,
                                      engine_fixture::at(D1, 8)));
                held = adaptor->bmoOrderMap.find("600000.CS", "M");
                clock()->setTime(engine_fixture::at(D1, 10));
            } else {
                held = waiting(*adaptor, "M", OS_BUY, OT_LIMIT, 1500, 10);
                if (row.partFirst) adaptor->onQuote(quoteOf(*adaptor, 10, 10, 1000));
            }
            ASSERT_TRUE(held);
            ASSERT_DOUBLE_EQ(held->order.cumQty, row.partFirst ? 1000 : 0);
            // The remainder costs 5,000 and the untouched order 15,000, both above 100. The volume
            // of the next quote covers either, so cash is the one thing that can stop the fill.
            adaptor->accountCashMap[kAccount] = 100;  // below any remainder
            adaptor->onQuote(quoteOf(*adaptor, 10, 10, 100000));
            const Report& last = recorder.reports.back();
            // The status depends on the fills: rejected would deny the 1,000 already traded, so an
            // order with fills ends as cancelled.
            EXPECT_EQ(last.execType, row.status);
            EXPECT_EQ(last.status, row.status);
            EXPECT_EQ(last.message, "Insufficient cash available");
            EXPECT_DOUBLE_EQ(held->order.cumQty, row.partFirst ? 1000 : 0) << "the fills stay";
            EXPECT_EQ(adaptor->heldOrders(), 0u);
            expectOneFinalEach(recorder);
        }
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

TEST_F(QuoteStepTest, TheFillReportSeesTheNewStatusBeforeTheCashMoves) {
    auto adaptor = make("CSBackTestMinBarAdaptor");
    waiting(*adaptor, "F", OS_BUY, OT_LIMIT, 100, 10);
    adaptor->accountCashMap[kAccount] = 5000;
    // Starts at a value the cash cannot have here, so the test also fails when the handler does
    // not run for the fill.
    double cashSeen = -1;
    // The handler runs inside the fill. It finds the order already updated while the cash is still
    // 5,000; the 100 x 10 = 1,000 are taken after the report returns. Code that reads the day cash
    // from a report therefore sees the amount before the trade.
    recorder.onReport = [&](const Report& r) {
        if (r.execType != algo::EXEC_FILLED) return;
        EXPECT_EQ(r.order->order.ordStatus, algo::OST_FILLED);
        EXPECT_DOUBLE_EQ(r.order->order.cumQty, 100);
        EXPECT_EQ(r.order->order.modified, clock()->now());
        cashSeen = adaptor->accountCashMap[kAccount];
    };
    adaptor->onQuote(bar("600000.CS", 10, 10, 1000, 60));
    EXPECT_DOUBLE_EQ(cashSeen, 5000);
    EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 4000);
}

TEST_F(QuoteStepTest, ClosingFillsRaiseTheCashAndSharedVolumeRunsOut) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    // With no cash at all the closing sells still trade, since they bring money in and need none.
    adaptor->accountCashMap[kAccount] = 0;
    waiting(*adaptor, "C1", OS_SELL, OT_LIMIT, 600, 10, algo::PE_CLOSE);
    waiting(*adaptor, "C2", OS_SELL, OT_LIMIT, 600, 10, algo::PE_CLOSE);
    adaptor->onQuote(bar("600000.CS", 10, 10, 1000));
    // C1 takes 600 of 1,000; C2, tried after it, gets what is left cut to lots: 400.
    ASSERT_EQ(recorder.reports.size(), 4u);
    // Reports 0 and 1 are the NEW ones of the two entries, so the fills start at index 2.
    EXPECT_EQ(recorder.reports[2].id, "C1");
    EXPECT_EQ(recorder.reports[2].execType, algo::EXEC_FILLED);
    EXPECT_EQ(recorder.reports[3].id, "C2");
    EXPECT_DOUBLE_EQ(recorder.reports[3].fillQty, 400);
    // Both fills are paid in: 600 x 10 and 400 x 10 make 10,000.
    EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 10000);
    EXPECT_DOUBLE_EQ(adaptor->remainVolumes["600000.CS"], 0);
}

// What a before-the-open order gets from its first quote. A daily bar ends the order in every row,
// while a minute bar or a tick may move it to the waiting table, so the two have separate
// expectations.
struct BmoRow {
    const char* name;
    int32_t type;
    double qty;
    double limit;
    double open;
    double volume;
    std::vector<int32_t> daily;  // reports on a daily bar
    const char* dailyMessage;
    std::vector<int32_t> other;  // on a minute bar or a tick
    bool handedBack;             // on a minute bar or a tick
};

TEST_F(QuoteStepTest, BeforeTheOpenOrdersOnTheFirstQuote) {
    using namespace algo;
    // With the open at 10 and a limit of 9.5, the daily bar rejects the order and the other
    // classes move it without a report. With 1,500 wanted and a volume of 1,000, 1,000 fill; the
    // daily bar cancels the other 500, the others keep them waiting. A market order cannot wait,
    // so its row expects the same from all classes.
    const BmoRow rows[] = {
        {"fills at the open", OT_LIMIT, 1000, 10.5, 10, 10000, {EXEC_FILLED}, "", {EXEC_FILLED}, false},
        {"open above the limit", OT_LIMIT, 1000, 9.5, 10, 10000, {EXEC_REJECTED}, kUnsuitable.c_str(), {}, true},
        {"part within the cap", OT_LIMIT, 1500, 10.5, 10, 1000, {EXEC_PARTIALLY_FILLED, EXEC_CANCELED},
         kPending.c_str(), {EXEC_PARTIALLY_FILLED}, true},
        {"cap 0", OT_LIMIT, 1500, 10.5, 10, 0, {EXEC_CANCELED}, kPending.c_str(), {}, true},
        {"market above the cap", OT_MARKET, 1500, 0, 10, 1000, {EXEC_PARTIALLY_FILLED, EXEC_CANCELED},
         kPending.c_str(), {EXEC_PARTIALLY_FILLED, EXEC_CANCELED}, false},
    };
    for (const std::string& className : kClasses) {
        const bool daily = className == "CSBackTestDailyBarAdaptor";
        for (const auto& row : rows) {
            SCOPED_TRACE(className + ": " + row.name);
            recorder.reports.clear();
            auto adaptor = make(className);
            clock()->setTime(engine_fixture::at(D1, 8));
            auto held = beforeOpen(*adaptor, "B", row.type, row.qty, row.limit);
            ASSERT_TRUE(held);
            clock()->setTime(engine_fixture::at(D1, 10));
            const size_t before = recorder.reports.size();
            // Open and close are equal, so a tick, which has no open, offers the same price as the
            // bars.
            adaptor->onQuote(quoteOf(*adaptor, row.open, row.open, row.volume));
            const auto& expected = daily ? row.daily : row.other;
            EXPECT_EQ(typesFrom(before), expected);
            if (daily) {
                EXPECT_EQ(recorder.reports.back().message, row.dailyMessage);
            }
            const bool handedBack = !daily && row.handedBack;
            EXPECT_EQ(adaptor->orderMap.contains("600000.CS", "B"), handedBack);
            // Whatever the outcome, the first quote takes the order out of this table; a second
            // one must not find it there.
            EXPECT_FALSE(adaptor->bmoOrderMap.contains("600000.CS", "B"));
            for (size_t i = before; i < recorder.reports.size(); ++i) {
                if (recorder.reports[i].fillQty > 0) {
                    // The clock stands at 10:00 here, so 09:30 shows that the fill is stamped with
                    // the opening time and not with the time of the quote.
                    EXPECT_EQ(recorder.reports[i].order->order.modified, engine_fixture::at(D1, 9, 30))
                        << "filled at the open time";
                }
            }
            expectOneFinalEach(recorder);
            adaptor->doDailySettlement();
        }
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

TEST_F(QuoteStepTest, AHandedBackOrderIsFirstTriedOnTheNextQuote) {
    // The daily bar is left out because it ends an unmatched order and hands nothing back.
    for (const char* className : {"CSBackTestMinBarAdaptor", "CSBackTestTickAdaptor"}) {
        SCOPED_TRACE(className);
        recorder.reports.clear();
        auto adaptor = make(className);
        clock()->setTime(engine_fixture::at(D1, 8));
        auto held = beforeOpen(*adaptor, "B", OT_LIMIT, 100, 9.5);
        clock()->setTime(engine_fixture::at(D1, 10));
        // Open 10 and close 9.4 (the tick at 10): the close would reach the limit, yet the order
        // is not tried on the quote that handed it back.
        algo::Quote first = adaptor->kind.tick ? tick("600000.CS", 10, 10, 10, 0, 0) : bar("600000.CS", 10, 9.4, 1000, 60);
        adaptor->onQuote(first);
        // The NEW of the entry is the only report, so the move to the waiting table is silent.
        EXPECT_EQ(recorder.types(), std::vector<int32_t>{algo::EXEC_NEW});
        EXPECT_TRUE(adaptor->orderMap.contains("600000.CS", "B"));
        adaptor->onQuote(quoteOf(*adaptor, 9.4, 9.4, 1000));
        ASSERT_EQ(recorder.types().back(), algo::EXEC_FILLED);
        // The buy trades at the close of 9.4 and not at its own limit of 9.5.
        EXPECT_DOUBLE_EQ(recorder.reports.back().fillPrice, 9.4);
        EXPECT_DOUBLE_EQ(held->order.cumQty, 100);
    }
}

// What a before-the-open order of each time in force gets from the first quote, and that a
// fill-or-kill or immediate-or-cancel order gets nothing more: a limit buy of 1,000 at 10.5, the
// open at 10 (a tick at 10), volume below, at or above the cap.
struct OneMatchRow {
    const char* name;
    int32_t tif;
    double limit;
    double volume;               // of the first quote; the cap is this cut to lots of 100
    std::vector<int32_t> daily;  // reports of the first quote on a daily bar
    std::vector<int32_t> other;  // on a minute bar or a tick
    const char* finalMessage;    // of the last report of the first quote ("" for a fill)
    double firstFill;            // filled on the first quote
    bool handedBack;             // on a minute bar or a tick: waits on, and fills on the next quote
};

TEST_F(QuoteStepTest, BeforeTheOpenFillOrKillAndImmediateOrCancelGetOneMatch) {
    using namespace algo;
    const std::vector<int32_t> filled{EXEC_FILLED};
    const std::vector<int32_t> partThenCancel{EXEC_PARTIALLY_FILLED, EXEC_CANCELED};
    const std::vector<int32_t> cancel{EXEC_CANCELED};
    // A volume of 650 is cut to 600 and one of 50 to 0. Against 1,000 wanted at a cap of 600,
    // fill-or-kill cancels with nothing filled, immediate-or-cancel fills 600 and cancels 400, and
    // a day order fills 600 and keeps 400 waiting on a minute bar or a tick. A cap of exactly
    // 1,000 is enough for a full fill.
    const OneMatchRow rows[] = {
        {"FOK below the cap", TIF_FILL_OR_KILL, 10.5, 5000, filled, filled, "", 1000, false},
        {"FOK at the cap", TIF_FILL_OR_KILL, 10.5, 1000, filled, filled, "", 1000, false},
        {"FOK above the cap", TIF_FILL_OR_KILL, 10.5, 650, cancel, cancel, kPending.c_str(), 0, false},
        {"FOK, no match at the open", TIF_FILL_OR_KILL, 9.5, 5000, cancel, cancel, kUnsuitable.c_str(), 0, false},
        {"IOC below the cap", TIF_IMMEDIATE_OR_CANCEL, 10.5, 5000, filled, filled, "", 1000, false},
        {"IOC at the cap", TIF_IMMEDIATE_OR_CANCEL, 10.5, 1000, filled, filled, "", 1000, false},
        {"IOC above the cap", TIF_IMMEDIATE_OR_CANCEL, 10.5, 650, partThenCancel, partThenCancel, kPending.c_str(), 600,
         false},
        {"IOC, cap 0", TIF_IMMEDIATE_OR_CANCEL, 10.5, 50, cancel, cancel, kPending.c_str(), 0, false},
        {"IOC, no match at the open", TIF_IMMEDIATE_OR_CANCEL, 9.5, 5000, cancel, cancel, kUnsuitable.c_str(), 0,
         false},
        {"DAY below the cap", TIF_DAY, 10.5, 5000, filled, filled, "", 1000, false},
        {"DAY at the cap", TIF_DAY, 10.5, 1000, filled, filled, "", 1000, false},
        {"DAY above the cap", TIF_DAY, 10.5, 650, partThenCancel, {EXEC_PARTIALLY_FILLED}, kPending.c_str(), 600, true},
    };
    for (const std::string& className : kClasses) {
        const bool daily = className == "CSBackTestDailyBarAdaptor";
        for (const auto& row : rows) {
            SCOPED_TRACE(className + ": " + row.name);
            recorder.reports.clear();
            auto adaptor = make(className);
            clock()->setTime(engine_fixture::at(D1, 8));
            enter(*adaptor, order("B", OS_BUY, OT_LIMIT, row.tif, 1000, row.limit, "600000.CS", PE_OPEN,
                                  engine_fixture::at(D1, 8)));
            ASSERT_TRUE(adaptor->bmoOrderMap.contains("600000.CS", "B"));
            clock()->setTime(engine_fixture::at(D1, 10));
            const size_t before = recorder.reports.size();
            adaptor->onQuote(quoteOf(*adaptor, 10, 10, row.volume));
            EXPECT_EQ(typesFrom(before), daily ? row.daily : row.other);
            // finalMessage belongs to the cancel that ends the order. Where the order waits on
            // instead, its last report is a part fill, which has no message.
            const std::string message = !daily && row.handedBack ? "" : row.finalMessage;
            // Without a new report, back() would be the NEW of the entry and the message check
            // would mislead; the check on the types has failed by then.
            if (recorder.reports.size() > before) {
                EXPECT_EQ(recorder.reports.back().message, message);
            }
            double fills = 0;
            for (size_t i = before; i < recorder.reports.size(); ++i) {
                fills += recorder.reports[i].fillQty;
                if (recorder.reports[i].fillQty > 0) {
                    // The fill is at the open of 10, not at the limit of 10.5.
                    EXPECT_DOUBLE_EQ(recorder.reports[i].fillPrice, 10);
                    EXPECT_EQ(recorder.reports[i].order->order.modified, engine_fixture::at(D1, 9, 30));
                }
            }
            EXPECT_DOUBLE_EQ(fills, row.firstFill);
            const bool waits = !daily && row.handedBack;
            EXPECT_EQ(adaptor->orderMap.contains("600000.CS", "B"), waits);
            EXPECT_FALSE(adaptor->bmoOrderMap.contains("600000.CS", "B"));
            // A later quote with volume enough for all: only an order still waiting trades on it.
            const size_t afterFirst = recorder.reports.size();
            adaptor->onQuote(quoteOf(*adaptor, 10, 10, 100000));
            // Only the day order with 400 left is still there to fill. For the other rows an empty
            // list shows that one quote was all they got.
            EXPECT_EQ(typesFrom(afterFirst), waits ? filled : std::vector<int32_t>{});
            expectOneFinalEach(recorder);
            adaptor->doDailySettlement();
        }
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

TEST_F(QuoteStepTest, ABeforeTheOpenOrderPartlyFilledAtEntryTradesOnlyItsRemainder) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    clock()->setTime(engine_fixture::at(D1, 8));
    // The second argument is the volume still to be traded on this quote, so the entry can fill
    // 1,000 and leave 500.
    adaptor->setLastQuoteForTest(bar("600000.CS", 10, 10, 1000), 1000);
    auto o = order("R", OS_BUY, OT_LIMIT, TIF_DAY, 1500, 10, "600000.CS", algo::PE_OPEN, engine_fixture::at(D1, 8));
    enter(*adaptor, o);
    auto held = adaptor->bmoOrderMap.find("600000.CS", "R");
    ASSERT_TRUE(held);
    ASSERT_DOUBLE_EQ(held->order.cumQty, 1000);
    // The volume of 100,000 would cover the full 1,500 again, so the 500 filled here can come only
    // from counting what was traded at entry.
    adaptor->onQuote(bar("600000.CS", 10, 10, 100000));
    ASSERT_EQ(recorder.types().back(), algo::EXEC_FILLED);
    EXPECT_DOUBLE_EQ(recorder.reports.back().fillQty, 500);
    EXPECT_DOUBLE_EQ(held->order.cumQty, 1500) << "never beyond its quantity";
}

TEST_F(QuoteStepTest, BeforeTheOpenFillTimeFallsBackToTheCurrentTime) {
    auto adaptor = make("CSBackTestMinBarAdaptor");
    clock()->setTime(engine_fixture::at(D1, 8));
    auto o = order("N", OS_BUY, OT_LIMIT, TIF_DAY, 100, 10, "600000.CS", algo::PE_OPEN, engine_fixture::at(D1, 8));
    enter(*adaptor, o);
    auto held = adaptor->bmoOrderMap.find("600000.CS", "N");
    ASSERT_TRUE(held);
    // The date is changed on the held order and, below, on the quote as well, so that the two
    // still agree on the day.
    held->order.baseOrder.tradeDate = 20991231;  // beyond the calendar: no open time
    clock()->setTime(engine_fixture::at(D1, 10));
    algo::Quote q = bar("600000.CS", 10, 10, 1000, 60);
    q.tradeDate = 20991231;
    adaptor->onQuote(q);
    ASSERT_EQ(recorder.types().back(), algo::EXEC_FILLED);
    // With no opening time to be found, the fill gets the clock's 10:00 instead of 09:30.
    EXPECT_EQ(held->order.modified, engine_fixture::at(D1, 10));
}

TEST_F(QuoteStepTest, RatioAndVolumeResetOnEveryQuote) {
    auto adaptor = make("CSBackTestTickAdaptor");
    adaptor->volumeLimit = false;
    adaptor->setOrderVolumeRatio(0.5);
    adaptor->onEvent(quoteEvent(tick("600000.CS", 10, 10, 10, 0, 0, 1000)));
    // The volume of the tick times the ratio: 1,000 x 0.5 = 500.
    EXPECT_DOUBLE_EQ(adaptor->remainVolumes["600000.CS"], 500) << "set whether or not the limit is on";
    // A leftover that the next quote has to replace: 800 x 0.5 gives 400, while adding to it would
    // give 403.
    adaptor->remainVolumes["600000.CS"] = 3;
    adaptor->onEvent(quoteEvent(tick("600000.CS", 10, 10, 11, 0, 0, 800)));
    EXPECT_DOUBLE_EQ(adaptor->remainVolumes["600000.CS"], 400);
    EXPECT_DOUBLE_EQ(adaptor->lastQuotes["600000.CS"].last, 11);
    EXPECT_TRUE(recorder.reports.empty());
}

TEST_F(QuoteStepTest, EventsSettleDepositResetAndRefuseStrangers) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    // 612 and 700 both expire what is held.
    for (int32_t id : {algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, algo::EN_SETTLE_MODULE_REQ}) {
        recorder.reports.clear();
        waiting(*adaptor, "S", OS_BUY, OT_LIMIT, 100, 9);
        kiv::EventPtr settle = kiv::createEvent(id, "", "");
        // The settle module request is sent with its payload; the daily settlement request is sent
        // without one.
        if (id == algo::EN_SETTLE_MODULE_REQ) settle->setObject(algo::SettleModule{});
        adaptor->onEvent(settle);
        EXPECT_EQ(recorder.types().back(), algo::EXEC_EXPIRED) << id;
        EXPECT_EQ(adaptor->heldOrders(), 0u);
    }
    adaptor->accountCashMap[kAccount] = 100;
    kiv::EventPtr deposit = kiv::createEvent(algo::EN_ACCOUNT_ADD_CASH, "", "");
    algo::AccountCash cash;
    cash.accountId = kAccount;
    cash.cash = 50;
    deposit->setObject(cash);
    adaptor->onEvent(deposit);
    EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 150);

    // From a remote session that is not a platform service: dropped.
    kiv::EventPtr remote = kiv::createEvent(algo::EN_ACCOUNT_ADD_CASH, "", "");
    remote->setObject(cash);
    // A client id marks the event as coming from a remote session. The same deposit of 50 that was
    // booked above must now leave the cash at 150.
    remote->setClientId(7);
    adaptor->onEvent(remote);
    EXPECT_DOUBLE_EQ(adaptor->accountCashMap[kAccount], 150);

    kiv::EventPtr reset = kiv::createEvent(algo::EN_ACCOUNT_RESET_DATA, "", "");
    algo::AccountReset resetPayload;
    resetPayload.accountId = kAccount;
    reset->setObject(resetPayload);
    adaptor->onEvent(reset);
    // The entry has to be gone, not set to 0. count() is used because operator[] would create the
    // entry it is looking for.
    EXPECT_EQ(adaptor->accountCashMap.count(kAccount), 0u) << "the next money test reads the account again";

    // An id outside the subscription changes nothing.
    const size_t reports = recorder.reports.size();
    // An id the adaptor does not subscribe to must pass through the dispatch without a report.
    adaptor->onEvent(kiv::createEvent(170, "", ""));
    EXPECT_EQ(recorder.reports.size(), reports);

}

// A deposit that is not finite leaves the day cash as it was (a NaN would refuse every later
// opening order of the account); -0 changes nothing and a negative one is a withdrawal.
TEST_F(QuoteStepTest, DepositsThatAreNotFiniteLeaveTheDayCash) {
    auto adaptor = make("CSBackTestMinBarAdaptor");
    struct Case {
        const char* name;
        double amount;
        double dayCash;
    };
    const Case cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 100},
        {"inf", std::numeric_limits<double>::infinity(), 100},
        {"-inf", -std::numeric_limits<double>::infinity(), 100},
        {"-0", -0.0, 100},
        {"negative", -40, 60},
    };
    for (const Case& c : cases) {
        // Set again for each case, so that one deposit cannot affect the result of the next.
        adaptor->accountCashMap[kAccount] = 100;
        kiv::EventPtr deposit = kiv::createEvent(algo::EN_ACCOUNT_ADD_CASH, "", "");
        algo::AccountCash cash;
        cash.accountId = kAccount;
        cash.cash = c.amount;
        deposit->setObject(cash);
        adaptor->onEvent(deposit);
        // Compared exactly, since these sums have no rounding: 100 with -0 stays 100 and 100 less
        // 40 is 60. A NaN that got through would fail here too, as it equals nothing.
        EXPECT_EQ(adaptor->accountCashMap[kAccount], c.dayCash) << c.name;
    }
}

TEST_F(QuoteStepTest, OnEventWaitsForTheRoutersMutex) {
    auto adaptor = make("CSBackTestMinBarAdaptor");
    waiting(*adaptor, "W", OS_BUY, OT_LIMIT, 100, 10);
    // This is the mutex of the order router for this resource, not one owned by the adaptor, so
    // quote steps and order requests exclude each other.
    auto& mutex = algo::ResManager::getInstance()->getDownStreamManager(kRes)->mutex();
    std::atomic<bool> done{false};
    std::thread feeder;
    {
        std::lock_guard<kiv::RZ_ThreadRecMutex> hold(mutex);
        // The event needs a thread of its own. Sent from the thread that holds the mutex, it would
        // either go straight through or block for good, and neither shows waiting.
        feeder = std::thread([&] {
            adaptor->onEvent(quoteEvent(bar("600000.CS", 10, 10, 1000, 60)));
            done = true;
        });
        // Time for a quote step that ignored the mutex to show; the check holds however the
        // threads are scheduled.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        // Read while the mutex is held, so the feeder cannot be changing the table at the same
        // moment.
        EXPECT_TRUE(adaptor->orderMap.contains("600000.CS", "W"));
    }
    // The mutex was released at the end of the block above; joining inside it would wait for ever.
    // After the join the feeder's changes are visible here, so the table can be read without the
    // lock.
    feeder.join();
    EXPECT_FALSE(adaptor->orderMap.contains("600000.CS", "W"));
}

TEST_F(QuoteStepTest, PassesRunOnASnapshotInEntryOrder) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    waiting(*adaptor, "A", OS_BUY, OT_LIMIT, 100, 10);
    waiting(*adaptor, "B", OS_BUY, OT_LIMIT, 100, 10);
    bool inside = false;
    // Changes the table from inside the pass that is going through it. Without a copy of the
    // orders, removing B and adding C could upset the loop or let C trade on this quote.
    recorder.onReport = [&](const Report& r) {
        if (r.id != "A" || r.execType != algo::EXEC_FILLED || inside) return;
        inside = true;
        // From inside A's fill: cancel B, enter C; C waits for the next quote.
        auto cancel = order("B", OS_BUY, OT_LIMIT, TIF_DAY, 100, 10);
        checker.expect(order_test::ContractChecker::kCancel, cancel);
        adaptor->cancelOrder(cancel);
        auto c = order("C", OS_BUY, OT_LIMIT, TIF_DAY, 100, 10);
        c->order.baseOrder.tradeDate = D1;
        adaptor->lastQuotes.clear();  // entered without a quote: it joins the table
        enter(*adaptor, c);
    };
    adaptor->onQuote(bar("600000.CS", 10, 10, 100000));
    std::vector<std::string> ids;
    for (const auto& r : recorder.reports) ids.push_back(r.id + ":" + std::to_string(r.execType));
    // Type 1 is new, 3 filled and 5 cancelled. B is cancelled inside A's fill and gets no fill
    // after it. C stays at new, although its limit of 10 and the volume would let it trade on this
    // quote.
    EXPECT_EQ(ids, (std::vector<std::string>{"A:1", "B:1", "A:3", "B:5", "C:1"}));
    EXPECT_TRUE(adaptor->orderMap.contains("600000.CS", "C"));
    expectOneFinalEach(recorder);
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

TEST_F(QuoteStepTest, AForcedSettlementWithoutAUsableQuantityOrPriceIsRefused) {
    struct Row {
        double qty;
        double price;
        const char* message;
    };
    // Each row has one bad value, so the message names the check that caught it. NaN is refused
    // like 0, and an infinite price is refused although it is greater than 0.
    const Row rows[] = {{0, 10, "Order quantity must be greater than 0"},
                        {-100, 10, "Order quantity must be greater than 0"},
                        {std::nan(""), 10, "Order quantity must be greater than 0"},
                        {100, 0, "Order price must be greater than 0"},
                        {100, INFINITY, "Order price must be greater than 0"}};
    auto adaptor = make("CSBackTestTickAdaptor");
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(n);
        // The ids run from F0 to F4 because the rows share one adaptor and one checker.
        enter(*adaptor, order("F" + std::to_string(n++), OS_SELL, algo::OT_FORCE_SETTLE, TIF_DAY, row.qty, row.price,
                              "600000.CS", algo::PE_CLOSE));
        EXPECT_EQ(recorder.types().back(), algo::EXEC_REJECTED);
        EXPECT_EQ(recorder.reports.back().message, row.message);
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

// ---- amendments and cancels ----

struct AmendRow {
    const char* name;
    double price;
    double qty;  // relative to cumQty 100 of a 300 order
    std::vector<int32_t> reports;
    const char* message;
};

TEST_F(QuoteStepTest, AmendmentsOfAPartlyFilledOrder) {
    using namespace algo;
    // The new quantity must exceed the fills by more than a tolerance between 5e-7 and 2e-6:
    // 100.0000005 is refused, 100.000002 accepted. An amendment that names no price is not tried
    // against the last quote, while one to 10 is matched at once.
    const AmendRow rows[] = {
        {"to cumQty", 0, 100, {EXEC_REJECTED}, kLessCum.c_str()},
        {"5e-7 above cumQty", 0, 100 + 5e-7, {EXEC_REJECTED}, kLessCum.c_str()},
        {"2e-6 above cumQty", 0, 100 + 2e-6, {EXEC_REPLACE}, ""},
        {"price 0: quantity only, no new attempt", 0, 400, {EXEC_REPLACE}, ""},
        {"quantity NaN", 10, std::nan(""), {EXEC_REJECTED}, "Order quantity must be greater than 0"},
        {"quantity negative", 10, -5, {EXEC_REJECTED}, "Order quantity must be greater than 0"},
        {"price infinite", INFINITY, 400, {EXEC_REJECTED}, "Order price must be greater than 0"},
        {"a price the last quote reaches: replace, then the fill", 10, 400, {EXEC_REPLACE, EXEC_FILLED}, ""},
    };
    for (const std::string& className : kClasses) {
        for (const auto& row : rows) {
            SCOPED_TRACE(className + ": " + row.name);
            recorder.reports.clear();
            auto adaptor = make(className);
            auto held = waiting(*adaptor, "M", OS_BUY, OT_LIMIT, 300, 9);
            // Books the part fill directly, without a quote, so the cash and the volume stay
            // untouched. The status is set by hand to go with it.
            held->addFill(100, 9, 1);
            held->order.ordStatus = OST_PARTIALLY_FILLED;
            // The last quote is at 10, out of reach for the held limit of 9, so a fill can come
            // only from the row that raises the price to 10.
            adaptor->setLastQuoteForTest(quoteAt(*adaptor, 10, 100000), 100000);
            auto request = order("M", OS_BUY, OT_LIMIT, TIF_DAY, 300, 9);
            checker.expect(order_test::ContractChecker::kAmend, request);
            const size_t before = recorder.reports.size();
            adaptor->amendOrder(request, row.price, row.qty);
            EXPECT_EQ(typesFrom(before), row.reports);
            EXPECT_EQ(recorder.reports[before].message, row.message);
            if (row.reports.front() == EXEC_REJECTED) {
                // A refusal is reported on the request and leaves the held order as it was: same
                // quantity, same status, still open for its remainder.
                EXPECT_EQ(recorder.reports[before].order, request);
                EXPECT_EQ(request->order.ordStatus, OST_PENDING_NEW) << "the request keeps its status";
                EXPECT_DOUBLE_EQ(held->order.baseOrder.qty, 300);
                EXPECT_EQ(held->order.ordStatus, OST_PARTIALLY_FILLED);
            } else if (row.reports.size() == 1) {
                EXPECT_EQ(held->order.ordStatus, OST_REPLACED);
                EXPECT_DOUBLE_EQ(held->order.baseOrder.price, 9) << "price 0 keeps the price";
                EXPECT_TRUE(adaptor->orderMap.contains("600000.CS", "M"));
            } else {
                // The new total of 400 less the 100 already filled.
                EXPECT_DOUBLE_EQ(recorder.reports.back().fillQty, 300);
                EXPECT_FALSE(adaptor->orderMap.contains("600000.CS", "M"));
            }
            adaptor->doDailySettlement();
        }
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

// The clock stays at 08:00, so both amendments come before the open. What differs is whether there
// is a last quote to match against: without one the order stays in its table, with one it can
// trade at once.
TEST_F(QuoteStepTest, AmendingABeforeTheOpenOrder) {
    auto adaptor = make("CSBackTestDailyBarAdaptor");
    clock()->setTime(engine_fixture::at(D1, 8));
    auto held = beforeOpen(*adaptor, "B", OT_LIMIT, 100, 9);
    auto request = order("B", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9, "600000.CS", algo::PE_OPEN, engine_fixture::at(D1, 8));
    // Without a last quote: amended in place, still before the open.
    checker.expect(order_test::ContractChecker::kAmend, request);
    adaptor->amendOrder(request, 10, 200);
    EXPECT_EQ(recorder.types().back(), algo::EXEC_REPLACE);
    EXPECT_TRUE(adaptor->bmoOrderMap.contains("600000.CS", "B"));
    EXPECT_DOUBLE_EQ(held->order.baseOrder.qty, 200);
    // With a last quote of its day that the new price reaches: it fills and leaves the table, so
    // the open cannot trade it again.
    adaptor->setLastQuoteForTest(bar("600000.CS", 10, 10, 100000), 100000);
    checker.expect(order_test::ContractChecker::kAmend, request);
    // The limit of 10.5 reaches the quote at 10 and the volume covers the new total of 300, so the
    // amendment ends in a full fill.
    adaptor->amendOrder(request, 10.5, 300);
    EXPECT_EQ(recorder.types().back(), algo::EXEC_FILLED);
    EXPECT_FALSE(adaptor->bmoOrderMap.contains("600000.CS", "B"));
    const size_t reports = recorder.reports.size();
    // At this price and volume the bar would fill the order again if it were still held.
    adaptor->onQuote(bar("600000.CS", 10, 10, 100000));
    EXPECT_EQ(recorder.reports.size(), reports);
    EXPECT_DOUBLE_EQ(held->order.cumQty, 300);
    expectOneFinalEach(recorder);
}

TEST_F(QuoteStepTest, CancelsOfHeldAndUnheldOrders) {
    for (const std::string& className : kClasses) {
        SCOPED_TRACE(className);
        recorder.reports.clear();
        auto adaptor = make(className);
        auto held = waiting(*adaptor, "W", OS_BUY, OT_LIMIT, 300, 9);
        held->addFill(100, 9, 1);
        auto request = order("W", OS_BUY, OT_LIMIT, TIF_DAY, 300, 9);
        request->order.message = "by the user";
        checker.expect(order_test::ContractChecker::kCancel, request);
        adaptor->cancelOrder(request);
        ASSERT_EQ(recorder.types().back(), algo::EXEC_CANCELED);
        // The report carries the held order, which knows the fills, and not the request.
        EXPECT_EQ(recorder.reports.back().order, held);
        EXPECT_EQ(recorder.reports.back().message, "");
        // The reason given on the request is kept on the held order, while the message of the
        // report stays empty.
        EXPECT_EQ(held->order.message, "by the user");
        EXPECT_DOUBLE_EQ(held->order.cumQty, 100) << "what was filled stays";
        EXPECT_DOUBLE_EQ(held->order.avgPx, 9);
        EXPECT_FALSE(adaptor->orderMap.contains("600000.CS", "W"));
        // Twice: refused, and the router's booked order keeps its status.
        request->order.ordStatus = algo::OST_CANCELED;
        checker.expect(order_test::ContractChecker::kCancel, request);
        adaptor->cancelOrder(request);
        EXPECT_EQ(recorder.types().back(), algo::EXEC_REJECTED);
        EXPECT_EQ(recorder.reports.back().message, kNotHeld);
        EXPECT_EQ(request->order.ordStatus, algo::OST_CANCELED);

        // From the before-the-open table.
        clock()->setTime(engine_fixture::at(D1, 8));
        beforeOpen(*adaptor, "B", OT_LIMIT, 100, 9);
        clock()->setTime(engine_fixture::at(D1, 10));
        // Built without the 08:00 entry time the held order has, so the cancel must find it by
        // symbol and id in the before-the-open table.
        auto bmo = order("B", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9);
        checker.expect(order_test::ContractChecker::kCancel, bmo);
        adaptor->cancelOrder(bmo);
        EXPECT_EQ(recorder.types().back(), algo::EXEC_CANCELED);
        EXPECT_FALSE(adaptor->bmoOrderMap.contains("600000.CS", "B"));

        // After the day end: nothing is held any more.
        waiting(*adaptor, "E", OS_BUY, OT_LIMIT, 100, 9);
        adaptor->doDailySettlement();
        auto late = order("E", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9);
        // The day end has already closed this order as expired; the refused cancel may report a
        // rejection but must leave that status alone.
        late->order.ordStatus = algo::OST_EXPIRED;
        checker.expect(order_test::ContractChecker::kCancel, late);
        adaptor->cancelOrder(late);
        EXPECT_EQ(recorder.reports.back().message, kNotHeld);
        EXPECT_EQ(late->order.ordStatus, algo::OST_EXPIRED) << "a late cancel does not turn it rejected";
        checker.expect(order_test::ContractChecker::kAmend, late);
        // An amendment after the day end gets the same refusal as a cancel, even though its price
        // and quantity are valid.
        adaptor->amendOrder(late, 10, 200);
        EXPECT_EQ(recorder.reports.back().message, kNotHeld);
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

}  // namespace
}  // namespace matching_test
