// The live-quote simulated adaptor: order entry and its books, prices, limits, caps and cash,
// matching on quotes and its events; the router's contract in run modes 0, 1 and 2.

#include <cmath>
#include <iterator>
#include <limits>

#include "engine/order/down_stream_manager.h"
#include "framework/event/event_req_rsp.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "sim_test_util.h"

namespace matching_test {
namespace {

using namespace algo;

// bid 9.99, ask 10, last 10, limits 9..11, volume 1000 (the cap: 10 lots).
Quote liveTick(double volume = 1000) { return tick("600000.CS", 9.99, 10, 10, 11, 9, volume); }

TEST_F(SimAdaptorTest, MadeByClassNameWithItsDefaults) {
    auto adaptor = makeSim();
    ASSERT_TRUE(adaptor);
    EXPECT_EQ(adaptor->getName(), "SimDownStreamAdaptor");
    EXPECT_EQ(adaptor->slippage, 0);
    EXPECT_EQ(adaptor->orderVolumeRatio, 1.0);
    std::string message;
    EXPECT_EQ(adaptor->login(TradeAccount{}, message), 0);
    EXPECT_EQ(adaptor->logout(TradeAccount{}, message), 0);
    EXPECT_EQ(adaptor->addTradeAccount(TradeAccount{}), 0);
    EXPECT_EQ(adaptor->getCurrentTime(), clock()->now());
}

struct EntryRow {
    const char* name;
    OrderWrapperPtr order;
    bool quoted;
    std::vector<int32_t> reports;
    int32_t lastStatus;
    std::string lastMessage;
    size_t booked;
};

// Entry in every run mode, on a tick quote: each outcome once, the contract kept.
TEST_F(SimAdaptorTest, EntryKeepsTheContractInEveryRunMode) {
    const std::vector<EntryRow> rows = {
        {"day order without a quote waits", order("a", OS_BUY, OT_LIMIT, TIF_DAY, 100, 10), false, {EXEC_NEW},
         OST_NEW, "", 1},
        {"IOC without a quote", order("a", OS_BUY, OT_LIMIT, TIF_IMMEDIATE_OR_CANCEL, 100, 10), false, {EXEC_CANCELED},
         OST_CANCELED, text(278), 0},
        {"FOK without a quote", order("a", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 100, 10), false, {EXEC_CANCELED},
         OST_CANCELED, text(278), 0},
        {"day limit within the cap fills", order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 10), true, {EXEC_FILLED},
         OST_FILLED, "", 0},
        // The partly filled order keeps its status: no EXEC_NEW after the fill.
        {"day limit above the cap", order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1100, 10), true, {EXEC_PARTIALLY_FILLED},
         OST_PARTIALLY_FILLED, "", 1},
        {"IOC limit above the cap", order("a", OS_BUY, OT_LIMIT, TIF_IMMEDIATE_OR_CANCEL, 1100, 10), true,
         {EXEC_PARTIALLY_FILLED, EXEC_CANCELED}, OST_CANCELED, text(255), 0},
        // One cancel: the copy's, not a second one from entry.
        {"market IOC above the cap", order("a", OS_BUY, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 1100, 0), true,
         {EXEC_PARTIALLY_FILLED, EXEC_CANCELED}, OST_CANCELED, "", 0},
        {"FOK above the cap", order("a", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 1100, 10), true, {EXEC_CANCELED},
         OST_CANCELED, "", 0},
        {"market day is refused, never with success's text", order("a", OS_BUY, OT_MARKET, TIF_DAY, 100, 0), true,
         {EXEC_REJECTED}, OST_REJECTED, text(275), 0},
        {"day limit short of the ask waits", order("a", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5), true, {EXEC_NEW},
         OST_NEW, "", 1},
        {"GTC short of the ask waits", order("a", OS_BUY, OT_LIMIT, TIF_GOOD_TILL_CANCEL, 100, 9.5), true, {EXEC_NEW},
         OST_NEW, "", 1},
        {"TIF_NONE short of the ask", order("a", OS_BUY, OT_LIMIT, TIF_NONE, 100, 9.5), true, {EXEC_REJECTED},
         OST_REJECTED, text(279), 0},
        // No price is at or below the floor, so the limit check's 283 takes 279's place.
        {"IOC sell short of the bid", order("a", OS_SELL, OT_LIMIT, TIF_IMMEDIATE_OR_CANCEL, 100, 10.5), true,
         {EXEC_REJECTED}, OST_REJECTED, text(283), 0},
        {"limit above the ceiling", order("a", OS_BUY, OT_LIMIT, TIF_DAY, 100, 11.5), true, {EXEC_REJECTED},
         OST_REJECTED, text(293), 0},
        {"before-open order short of the price waits in its book",
         beforeOpen("a", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5), true, {EXEC_NEW}, OST_NEW, "", 1},
        {"force settle fills at its own price", order("a", OS_SELL, OT_FORCE_SETTLE, TIF_DAY, 300, 7), false,
         {EXEC_FILLED}, OST_FILLED, "", 0},
    };
    for (const int32_t mode : {0, 1, 2}) {
        setMode(mode);
        for (const EntryRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " in run mode " + std::to_string(mode));
            recorder.reports.clear();
            auto adaptor = makeSim();
            if (row.quoted) adaptor->setQuote(liveTick());
            enter(*adaptor, makeOrderWrapper(row.order->order));
            EXPECT_EQ(recorder.types(), row.reports);
            ASSERT_FALSE(recorder.reports.empty());
            EXPECT_EQ(last().status, row.lastStatus);
            EXPECT_EQ(last().message, row.lastMessage);
            EXPECT_EQ(adaptor->bookedOrders(), row.booked);
            for (const Report& r : recorder.reports) EXPECT_EQ(r.order->order.baseOrder.route, "SimDownStreamAdaptor");
        }
    }
    expectContractKept();
}

TEST_F(SimAdaptorTest, BooksAmendmentsCancelsAndTheDayEnd) {
    auto adaptor = makeSim();
    adaptor->setQuote(liveTick());
    // Two orders with one id: the second is refused, the first stays booked.
    enter(*adaptor, order("w", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5));
    enter(*adaptor, order("w", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5));
    EXPECT_EQ(recorder.types(), (std::vector<int32_t>{EXEC_NEW, EXEC_REJECTED}));
    EXPECT_EQ(last().message, text(251));
    EXPECT_EQ(adaptor->bookedOrders(), 1u);

    // Not finite: refused with the basic checks' texts, the booked order untouched.
    amend(*adaptor, order("w", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5), 10, std::nan(""));
    EXPECT_EQ(last().message, text(257));
    amend(*adaptor, order("w", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5), std::numeric_limits<double>::infinity(), 0);
    EXPECT_EQ(last().message, text(258));
    bool bmo = false;
    EXPECT_DOUBLE_EQ(adaptor->findOrder(order("w", OS_BUY, OT_LIMIT, TIF_DAY, 1, 1), bmo)->order.baseOrder.price, 9.5);

    // Quantity 0 and a valid price: only the price changes, then it matches again and fills.
    recorder.reports.clear();
    amend(*adaptor, order("w", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5), 10, 0);
    EXPECT_EQ(recorder.types(), (std::vector<int32_t>{EXEC_REPLACE, EXEC_FILLED}));
    EXPECT_EQ(adaptor->bookedOrders(), 0u);

    // Amended to the filled quantity: refused with 254, the price not changed.
    enter(*adaptor, order("p", OS_BUY, OT_LIMIT, TIF_DAY, 1100, 10));  // 900 left of the cap: fills 900
    recorder.reports.clear();
    amend(*adaptor, order("p", OS_BUY, OT_LIMIT, TIF_DAY, 1100, 10), 10.5, 900);
    EXPECT_EQ(recorder.types(), (std::vector<int32_t>{EXEC_REJECTED}));
    EXPECT_EQ(last().message, text(254));
    EXPECT_DOUBLE_EQ(adaptor->findOrder(order("p", OS_BUY, OT_LIMIT, TIF_DAY, 1, 1), bmo)->order.baseOrder.price, 10);

    // A working order that the re-match leaves working stays booked (no volume left now).
    amend(*adaptor, order("p", OS_BUY, OT_LIMIT, TIF_DAY, 1100, 10), 10.2, 0);
    EXPECT_EQ(last().execType, EXEC_REPLACE);
    EXPECT_EQ(adaptor->bookedOrders(), 1u);
    adaptor->onQuote(liveTick());
    EXPECT_EQ(last().execType, EXEC_FILLED);
    EXPECT_EQ(adaptor->bookedOrders(), 0u);

    // Cancel of an unknown id: refused with 250, the request's own status unchanged.
    auto unknown = order("x", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5);
    cancel(*adaptor, unknown);
    EXPECT_EQ(last().execType, EXEC_REJECTED);
    EXPECT_EQ(last().message, text(250));
    EXPECT_EQ(unknown->order.ordStatus, OST_PENDING_NEW);

    // Cancel of a before-open order takes it out of its book.
    adaptor->doDailySettlement();
    enter(*adaptor, beforeOpen("b", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5));
    EXPECT_EQ(adaptor->bmoOrderMap["600000.CS"].size(), 1u);
    auto request = beforeOpen("b", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5);
    request->order.message = "user cancel";
    cancel(*adaptor, request);
    EXPECT_EQ(last().execType, EXEC_CANCELED);
    EXPECT_EQ(last().order->order.message, "user cancel");
    EXPECT_EQ(adaptor->bookedOrders(), 0u);

    // The day end expires what is booked, each once, then answers 250 for it.
    enter(*adaptor, order("d", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5));
    enter(*adaptor, beforeOpen("e", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5));
    recorder.reports.clear();
    adaptor->doDailySettlement();
    EXPECT_EQ(recorder.types(), (std::vector<int32_t>{EXEC_EXPIRED, EXEC_EXPIRED}));
    EXPECT_EQ(last().message, "expired at day end");
    EXPECT_TRUE(adaptor->symbol2Quote.empty());
    amend(*adaptor, order("d", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5), 10, 0);
    EXPECT_EQ(last().message, text(250));
    expectContractKept();
}

TEST_F(SimAdaptorTest, AddMoneyOnlyMovesAFigureTheCashCheckMade) {
    auto adaptor = makeSim();
    adaptor->addMoney(kAccount, 500);
    EXPECT_TRUE(adaptor->account2Cash.empty());
    EXPECT_TRUE(adaptor->hasEnoughMoney(kAccount, "S1", 100, 10, "600000.CS"));
    EXPECT_DOUBLE_EQ(adaptor->account2Cash.at(kAccount), 1000000);
    adaptor->addMoney(kAccount, 500);
    EXPECT_DOUBLE_EQ(adaptor->account2Cash.at(kAccount), 1000500);
    adaptor->addMoney("nobody-CS", 500);
    EXPECT_EQ(adaptor->account2Cash.count("nobody-CS"), 0u);
    EXPECT_FALSE(adaptor->hasEnoughMoney("nobody-CS", "S1", 1, 1, "600000.CS"));
}

struct PriceRow {
    const char* name;
    int32_t mode;
    Quote quote;
    OrderWrapperPtr order;
    bool beforeOpen;
    double price;
    int32_t code;
    bool limitBreach;
};

TEST_F(SimAdaptorTest, MatchPriceByRunModeQuoteKindAndLimits) {
    Quote noAsk = tick("600000.CS", 0, 0, 10, 11, 9);
    Quote indexNoAsk = tick("000001.IDX", 0, 0, 5, 0, 0);
    Quote ceilTen = tick("600000.CS", 9.9, 10, 10, 10, 9);
    Quote limitedBar = bar("600000.CS", 9, 10.5, 1000);  // carries ceil 11, floor 9: bars have no limits
    const std::vector<PriceRow> rows = {
        {"bar buy limit at the close", 0, bar("600000.CS", 9, 10, 1000), order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1, 10),
         false, 10, 0, false},
        {"bar buy limit a cent below the close", 0, bar("600000.CS", 9, 10, 1000),
         order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1, 9.99), false, 0, 0, false},
        {"bar before the open takes the open", 1, bar("600000.CS", 9, 10, 1000),
         order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1, 10), true, 9, 0, false},
        {"bar limits are none", 0, limitedBar, order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1, 12), false, 10.5, 0, false},
        {"run mode 2 on a bar takes the ask", 2, [] {
             Quote q = bar("600000.CS", 9, 10, 1000);
             q.ask = 10.1;
             return q;
         }(), order("a", OS_BUY, OT_MARKET, TIF_DAY, 1, 0), false, 10.1, 0, false},
        {"market buy at the ask", 2, liveTick(), order("a", OS_BUY, OT_MARKET, TIF_DAY, 1, 0), false, 10, 0, false},
        {"market buy without ask on an index takes last", 2, indexNoAsk,
         order("a", OS_BUY, OT_MARKET, TIF_DAY, 1, 0, "000001.IDX"), false, 5, 0, false},
        {"market buy without ask elsewhere", 2, noAsk, order("a", OS_BUY, OT_MARKET, TIF_DAY, 1, 0), false, 0, 282,
         false},
        {"market sell without bid elsewhere", 2, noAsk, order("a", OS_SELL, OT_MARKET, TIF_DAY, 1, 0), false, 0, 283,
         false},
        {"sell limit above the bid", 0, tick("600000.CS", 9.99, 10, 10, 0, 0), order("a", OS_SELL, OT_LIMIT, TIF_DAY, 1, 10),
         false, 0, 279, false},
        {"sell limit above the bid with a floor", 0, liveTick(), order("a", OS_SELL, OT_LIMIT, TIF_DAY, 1, 10), false, 0,
         283, false},
        {"buy at the ceiling", 0, ceilTen, order("a", OS_BUY, OT_MARKET, TIF_DAY, 1, 0), false, 10, 282, false},
        {"buy limit above the ceiling", 2, ceilTen, order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1, 10.5), false, 10, 293,
         true},
        {"sell limit below the floor", 2, liveTick(), order("a", OS_SELL, OT_LIMIT, TIF_DAY, 1, 8.5), false, 9.99, 293,
         true},
        {"no limits outside CS and CF", 2, [] {
             Quote q = tick("000001.IDX", 9.9, 10, 10, 10, 9);
             return q;
         }(), order("a", OS_BUY, OT_LIMIT, TIF_DAY, 1, 10.5, "000001.IDX"), false, 10, 0, false},
    };
    auto adaptor = makeSim();
    for (const PriceRow& row : rows) {
        SCOPED_TRACE(row.name);
        setMode(row.mode);
        int32_t code = -1;
        bool limitBreach = false;
        const double price = adaptor->getMatchPrice(row.order, row.quote, row.beforeOpen, code, limitBreach);
        EXPECT_NEAR(price, row.price, 1e-9);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(limitBreach, row.limitBreach);
    }
}

TEST_F(SimAdaptorTest, QuantityCapRemainingVolumeAndStrategyRatios) {
    struct Row {
        const char* name;
        double ratio;
        Quote quote;
        int64_t cap;
    };
    const Row rows[] = {
        {"half of 1000", 0.5, liveTick(1000), 500},
        {"half of 1030 in whole lots", 0.5, liveTick(1030), 500},
        {"below the minimum order volume", 0.5, liveTick(150), 0},
        {"a ratio that is not a number", std::nan(""), liveTick(1000), 0},
        {"no lot size", 1, tick("ZEROLOT.CS", 1, 1, 1, 0, 0, 1000), 0},
        {"no reference data", 1, tick("NOPE.CS", 1, 1, 1, 0, 0, 1000), 0},
    };
    setMode(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto adaptor = makeSim();
        adaptor->setOrderVolumeRatio(row.ratio);
        EXPECT_EQ(adaptor->getMaxQtyLimit(row.quote, "S1"), row.cap);
    }

    // Run mode 2: the first request of a strategy makes its figure from its own ratio.
    setMode(2);
    auto adaptor = makeSim();
    StrategyStaticConf conf;
    for (const char* bad : {"abc", "0", "-0.5", "nan", "inf", "0.3x"}) {
        conf.extendParams["order_volume_ratio"] = bad;
        EXPECT_NO_THROW(adaptor->registerStrategy("S2", conf));
    }
    EXPECT_EQ(adaptor->getStrategyVolumeRatio("S2"), 1.0);
    conf.extendParams["order_volume_ratio"] = "0.3";
    adaptor->registerStrategy("S2", conf);
    adaptor->setQuote(liveTick(1000));
    double qty = 0;
    EXPECT_EQ(adaptor->getRemainQty("600000.CS", "S2", qty), 0);
    EXPECT_DOUBLE_EQ(qty, 300);
    EXPECT_EQ(adaptor->getMaxQtyLimit(liveTick(1000), "S1"), 1000);
    EXPECT_EQ(adaptor->getRemainQty("OTHER.CS", "S2", qty), 1);
}

// Run mode 2: each strategy spends its own share (-1: no cap), and a quote gives every strategy
// its share back.
TEST_F(SimAdaptorTest, RunModeTwoSharesPerStrategyAndRefreshesThemAll) {
    setMode(2);
    auto adaptor = makeSim();
    StrategyStaticConf conf;
    conf.extendParams["order_volume_ratio"] = "0.5";
    adaptor->registerStrategy("S2", conf);
    conf.extendParams["order_volume_ratio"] = "-1";
    adaptor->registerStrategy("S3", conf);
    adaptor->setQuote(liveTick(1000));
    auto first = order("s1", OS_BUY, OT_LIMIT, TIF_DAY, 1500, 10);
    auto second = order("s2", OS_BUY, OT_LIMIT, TIF_DAY, 800, 10);
    second->order.baseOrder.strategyId = "S2";
    auto uncapped = order("s3", OS_BUY, OT_LIMIT, TIF_DAY, 1500, 10);
    uncapped->order.baseOrder.strategyId = "S3";
    enter(*adaptor, first);
    enter(*adaptor, second);
    enter(*adaptor, uncapped);
    ASSERT_EQ(recorder.reports.size(), 3u);
    EXPECT_DOUBLE_EQ(recorder.reports[0].fillQty, 1000);
    EXPECT_DOUBLE_EQ(recorder.reports[1].fillQty, 500);  // its own half, not S1's leftovers
    EXPECT_DOUBLE_EQ(recorder.reports[2].fillQty, 1500);
    EXPECT_EQ(recorder.reports[2].execType, EXEC_FILLED);
    recorder.reports.clear();
    adaptor->onQuote(liveTick(1000));
    ASSERT_EQ(recorder.reports.size(), 2u);
    for (const Report& r : recorder.reports) EXPECT_EQ(r.execType, EXEC_FILLED) << r.id;
    expectContractKept();
}

TEST_F(SimAdaptorTest, QuotesMatchWorkingAndBeforeOpenOrders) {
    setMode(0);
    auto adaptor = makeSim();
    // Before the open, no quote: waits in its book for the symbol's first quote.
    enter(*adaptor, beforeOpen("b", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5));
    EXPECT_EQ(adaptor->bmoOrderMap["600000.CS"].size(), 1u);
    // The first quote does not reach it: it becomes a working order.
    adaptor->onQuote(liveTick());
    EXPECT_TRUE(adaptor->bmoOrderMap["600000.CS"].empty());
    EXPECT_EQ(adaptor->orderMap["600000.CS"].size(), 1u);
    adaptor->onQuote(tick("600000.CS", 9.4, 9.5, 9.5, 11, 9));
    EXPECT_EQ(last().execType, EXEC_FILLED);
    EXPECT_DOUBLE_EQ(last().fillPrice, 9.5);
    EXPECT_EQ(adaptor->bookedOrders(), 0u);

    // On a daily bar before the open: filled at the open, at the open time.
    adaptor->doDailySettlement();
    enter(*adaptor, beforeOpen("o", OS_BUY, OT_LIMIT, TIF_DAY, 100, 10));
    adaptor->onQuote(bar("600000.CS", 9.8, 10.2, 1000));
    EXPECT_EQ(last().execType, EXEC_FILLED);
    EXPECT_DOUBLE_EQ(last().fillPrice, 9.8);
    EXPECT_EQ(last().order->statusTime, adaptor->getSymbolOpenTime("600000.CS", D1));
    // ... and refused when the open does not reach its price.
    adaptor->doDailySettlement();
    enter(*adaptor, beforeOpen("r", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9));
    adaptor->onQuote(bar("600000.CS", 9.8, 10.2, 1000));
    EXPECT_EQ(last().execType, EXEC_REJECTED);
    EXPECT_EQ(last().message, text(279));
    expectContractKept();
}

// A partly filled working order is charged for its rest only.
TEST_F(SimAdaptorTest, WorkingOrdersPayForTheirRestNotTheirWholeQuantity) {
    setMode(0);
    setCash(25000);
    auto adaptor = makeSim();
    adaptor->setQuote(liveTick(1000));
    enter(*adaptor, order("c", OS_BUY, OT_LIMIT, TIF_DAY, 2000, 10));
    EXPECT_EQ(last().execType, EXEC_PARTIALLY_FILLED);
    EXPECT_NEAR(adaptor->account2Cash.at(kAccount), 15000, 1e-6);
    adaptor->onQuote(liveTick(1000));  // rest 10000 of 15000; the whole would be 20000
    EXPECT_EQ(last().execType, EXEC_FILLED);
    // The same order with too little cash for its rest is refused.
    enter(*adaptor, order("d", OS_BUY, OT_LIMIT, TIF_DAY, 2000, 10));
    EXPECT_EQ(last().execType, EXEC_REJECTED);
    EXPECT_EQ(last().message, text(259));
    expectContractKept();
}

// Orders the entry step left partly filled: a before-open one trades only its rest on the next
// quote; an amended fill-or-kill order whose rest is cancelled leaves the book.
TEST_F(SimAdaptorTest, PartlyFilledOrdersNeverOverfillNorLinger) {
    setMode(0);
    auto adaptor = makeSim();
    adaptor->setQuote(liveTick(600));
    enter(*adaptor, beforeOpen("b", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 10));
    EXPECT_EQ(recorder.types(), (std::vector<int32_t>{EXEC_PARTIALLY_FILLED}));
    EXPECT_EQ(adaptor->bmoOrderMap["600000.CS"].size(), 1u);
    adaptor->onQuote(liveTick(1000));
    EXPECT_EQ(last().execType, EXEC_FILLED);
    EXPECT_DOUBLE_EQ(last().fillQty, 400);
    EXPECT_DOUBLE_EQ(last().order->order.cumQty, 1000);

    // Booked before the open, moved to the working book by a quote short of its price, then
    // amended above the volume: its rest is cancelled and it is gone.
    adaptor->doDailySettlement();
    enter(*adaptor, beforeOpen("f", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 1000, 9.5));
    adaptor->onQuote(liveTick(500));
    EXPECT_EQ(adaptor->orderMap["600000.CS"].size(), 1u);
    amend(*adaptor, beforeOpen("f", OS_BUY, OT_LIMIT, TIF_FILL_OR_KILL, 1000, 9.5), 10, 0);
    EXPECT_EQ(last().execType, EXEC_CANCELED);
    EXPECT_EQ(adaptor->bookedOrders(), 0u);
    enter(*adaptor, order("g", OS_BUY, OT_LIMIT, TIF_DAY, 700, 10));  // 500 filled, 200 left working
    EXPECT_EQ(adaptor->bookedOrders(), 1u);
    auto request = order("g", OS_BUY, OT_LIMIT, TIF_DAY, 700, 10);
    adaptor->symbol2Quote["600000.CS"].lastVolume = 1000;
    adaptor->symbol2RemainQty["600000.CS"] = 100;  // less than the 300 it is amended to leave
    amend(*adaptor, request, 10, 800);
    EXPECT_EQ(last().execType, EXEC_PARTIALLY_FILLED);
    EXPECT_EQ(adaptor->bookedOrders(), 1u);  // still working
    expectContractKept();
}

kiv::EventPtr cashEvent(int32_t id, double amount, uint32_t clientId = 0, bool platform = false) {
    kiv::EventPtr event = kiv::createEvent(id, "", "");
    if (id == EN_ACCOUNT_ADD_CASH) {
        AccountCash cash;
        cash.accountId = kAccount;
        cash.cash = amount;
        event->setObject(cash);
    } else {
        AccountReset reset;
        reset.accountId = kAccount;
        event->setObject(reset);
    }
    event->setClientId(clientId);
    if (platform) event->getExtendParam()["PLATFORM"] = "1";
    return event;
}

TEST_F(SimAdaptorTest, CashEventsFromTrustedSendersOnly) {
    auto adaptor = makeSim();
    ASSERT_TRUE(adaptor->hasEnoughMoney(kAccount, "S1", 1, 1, "600000.CS"));
    adaptor->onEvent(cashEvent(EN_ACCOUNT_ADD_CASH, 100));
    EXPECT_DOUBLE_EQ(adaptor->account2Cash.at(kAccount), 1000100);
    adaptor->onEvent(cashEvent(EN_ACCOUNT_ADD_CASH, 100, 7));  // a client session: dropped
    EXPECT_DOUBLE_EQ(adaptor->account2Cash.at(kAccount), 1000100);
    adaptor->onEvent(cashEvent(EN_ACCOUNT_ADD_CASH, 100, 7, true));
    EXPECT_DOUBLE_EQ(adaptor->account2Cash.at(kAccount), 1000200);
    // An amount that is not finite never reaches the day cash.
    for (double amount : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
        adaptor->onEvent(cashEvent(EN_ACCOUNT_ADD_CASH, amount));
        EXPECT_DOUBLE_EQ(adaptor->account2Cash.at(kAccount), 1000200) << amount;
    }
    adaptor->onEvent(cashEvent(EN_ACCOUNT_RESET_DATA, 0));
    EXPECT_EQ(adaptor->account2Cash.count(kAccount), 0u);
    EXPECT_NO_THROW(adaptor->onEvent(kiv::createEvent(EN_QUOTE_RSP, "", "")));  // not its event: logged

    kiv::EventPtr quote = kiv::createEvent(EN_QUOTE, "600000.CS", "");
    quote->setObject(liveTick());
    adaptor->onEvent(quote);
    EXPECT_EQ(adaptor->symbol2Quote.count("600000.CS"), 1u);
    adaptor->onEvent(kiv::createEvent(EN_STRATEGY_DAILY_SETTLEMENT_REQ, "", ""));
    EXPECT_TRUE(adaptor->symbol2Quote.empty());
}

// A limit of 0 is absent and bounds nothing: the band counts only the limits a quote has. Every
// quote trades at 10 (bid = ask = last); its ceiling and floor are present, absent or one of each,
// some of them at the trade price itself.
TEST_F(SimAdaptorTest, PriceLimitsCountOnlyTheLimitsAQuoteHas) {
    struct Column {
        const char* name;
        int32_t side;
        int32_t type;
        double limit;
    };
    const Column columns[] = {{"buy limit 10", OS_BUY, OT_LIMIT, 10},   {"buy limit 11.5", OS_BUY, OT_LIMIT, 11.5},
                              {"buy market", OS_BUY, OT_MARKET, 0},     {"sell limit 10", OS_SELL, OT_LIMIT, 10},
                              {"sell limit 8.5", OS_SELL, OT_LIMIT, 8.5}, {"sell market", OS_SELL, OT_MARKET, 0}};
    struct Row {
        const char* name;
        double ceil;
        double floor;
        int32_t codes[6];  // per column; 293 also sets the reject flag
    };
    const Row rows[] = {
        {"ceiling and floor", 11, 9, {0, 293, 0, 0, 293, 0}},
        {"neither", 0, 0, {0, 0, 0, 0, 0, 0}},
        {"a ceiling only", 11, 0, {0, 293, 0, 0, 0, 0}},
        {"a floor only", 0, 9, {0, 0, 0, 0, 293, 0}},
        {"both at the trade price", 10, 10, {282, 293, 282, 283, 293, 283}},
        {"a ceiling only, at the trade price", 10, 0, {282, 293, 282, 0, 0, 0}},
        {"a floor only, at the trade price", 0, 10, {0, 0, 0, 283, 293, 283}},
    };
    auto live = makeSim();
    auto backTestTicks = make("CSBackTestTickAdaptor");
    for (const int32_t mode : {0, 2}) {
        setMode(mode);
        for (const Row& row : rows) {
            const Quote quote = tick("600000.CS", 10, 10, 10, row.ceil, row.floor);
            for (size_t c = 0; c < std::size(columns); ++c) {
                SCOPED_TRACE(std::string(row.name) + ", " + columns[c].name + ", run mode " + std::to_string(mode));
                const auto o = order("L", columns[c].side, columns[c].type, TIF_DAY, 100, columns[c].limit);
                int32_t code = -1;
                bool limitBreach = false;
                EXPECT_NEAR(live->getMatchPrice(o, quote, false, code, limitBreach), 10, 1e-9);
                EXPECT_EQ(code, row.codes[c]);
                EXPECT_EQ(limitBreach, row.codes[c] == 293);
                // The back-test's tick adaptor draws the same band.
                code = -1;
                bool breach = false;
                backTestTicks->getMatchPrice(o, quote, false, code, breach);
                EXPECT_EQ(code, row.codes[c]);
                EXPECT_EQ(breach, row.codes[c] == 293);
            }
        }
    }
    // A limit beyond the one limit a quote has is out of the band whichever side bounds it: a buy
    // below a lone floor, a sell above a lone ceiling.
    struct Beyond {
        const char* name;
        int32_t side;
        double limit;
        double ceil;
        double floor;
    };
    const Beyond beyond[] = {{"buy below a lone floor", OS_BUY, 8.5, 0, 9},
                             {"sell above a lone ceiling", OS_SELL, 11.5, 11, 0}};
    for (const int32_t mode : {0, 2}) {
        setMode(mode);
        for (const Beyond& row : beyond) {
            SCOPED_TRACE(std::string(row.name) + ", run mode " + std::to_string(mode));
            const Quote quote = tick("600000.CS", 10, 10, 10, row.ceil, row.floor);
            const auto o = order("L", row.side, OT_LIMIT, TIF_DAY, 100, row.limit);
            int32_t code = -1;
            bool limitBreach = false;
            live->getMatchPrice(o, quote, false, code, limitBreach);
            EXPECT_EQ(code, 293);
            EXPECT_TRUE(limitBreach);
            code = -1;
            bool breach = false;
            backTestTicks->getMatchPrice(o, quote, false, code, breach);
            EXPECT_EQ(code, 293);
            EXPECT_TRUE(breach);
        }
    }
    // On the road: a sell limit on a quote with a floor and no ceiling fills.
    setMode(2);
    live->setQuote(tick("600000.CS", 10, 10, 10, 0, 9));
    enter(*live, order("s", OS_SELL, OT_LIMIT, TIF_DAY, 100, 10, "600000.CS", PE_CLOSE));
    EXPECT_EQ(last().execType, EXEC_FILLED);
    EXPECT_DOUBLE_EQ(last().fillPrice, 10);
    expectContractKept();
}

TEST_F(SimAdaptorTest, AttachedToTheRouterByMarket) {
    auto* router = ResManager::getInstance()->getDownStreamManager(kRes);
    auto adaptor = attachSimDownStreamAdaptor(kRes, "SIMTEST");
    ASSERT_TRUE(adaptor);
    EXPECT_EQ(router->getAdaptorByMarket("SIMTEST"), adaptor);
    EXPECT_EQ(adaptor->listeners.count(router), 1u);
    // A second attach keeps the first.
    EXPECT_EQ(attachSimDownStreamAdaptor(kRes, "SIMTEST"), adaptor);
}

}  // namespace
}  // namespace matching_test
