// The order and fill records and the order store: new orders, fills, ids, the status
// predicates, the indexes through update, the unfinished-order sets, removal, and the
// user-symbol lookup through the resource's account keeper.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "engine/res/id_gen_ex.h"
#include "engine/res/res_manager.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using order_test::LogTail;
using order_test::order;

// One time argument, 1700000000123, must reach three places: the order's created and modified
// times and the wrapper's statusTime. The other arguments are checked field by field, so two
// swapped parameters of the same type would show up here.
TEST(OrderRecordTest, NewOrderIsPendingNewWithItsTimesAndAFreshId) {
    const auto made = algo::makeOrderWrapper("600000.CS", algo::OS_SELL, algo::PS_LONG, algo::PE_CLOSE, algo::OT_LIMIT,
                                             300, 10.5, "u1", "u1-CS", "S1", 1700000000123, 20231115, "X9");
    const algo::Order& o = made->order;
    EXPECT_EQ(o.ordStatus, algo::OST_PENDING_NEW);
    EXPECT_EQ(o.baseOrder.created, 1700000000123);
    EXPECT_EQ(o.modified, 1700000000123);
    EXPECT_EQ(made->statusTime, 1700000000123);
    // The rest of the id is generated, so only its last letter can be checked: order ids end in O
    // and fill ids in E.
    EXPECT_EQ(o.baseOrder.id.back(), 'O');
    // The market name stays empty even though the symbol carries a market suffix; creation does
    // not derive one from the other.
    EXPECT_EQ(o.baseOrder.marketName, "");
    EXPECT_EQ(o.tif, 0);
    EXPECT_EQ(o.orderType, algo::OT_LIMIT);
    EXPECT_EQ(o.baseOrder.symbol, "600000.CS");
    EXPECT_EQ(o.baseOrder.side, algo::OS_SELL);
    EXPECT_EQ(o.baseOrder.positionSide, algo::PS_LONG);
    EXPECT_EQ(o.baseOrder.positionEffect, algo::PE_CLOSE);
    EXPECT_EQ(o.baseOrder.qty, 300);
    EXPECT_EQ(o.baseOrder.price, 10.5);
    EXPECT_EQ(o.baseOrder.userId, "u1");
    EXPECT_EQ(o.baseOrder.accountId, "u1-CS");
    EXPECT_EQ(o.baseOrder.strategyId, "S1");
    EXPECT_EQ(o.baseOrder.tradeDate, 20231115);
    EXPECT_EQ(o.baseOrder.externalOrderId, "X9");
    // Channel 0 and an empty name are the state before any trade account is stamped on the order.
    EXPECT_EQ(made->tradeChannel, 0);
    EXPECT_EQ(made->tradeAccountName, "");

    // One call keeps three values in step: the channel, the bare account name and the order's key,
    // which is the channel's name, a dash and the account name.
    made->setTradeAccount(algo::TC_CTP, "acc7");
    EXPECT_EQ(made->tradeChannel, algo::TC_CTP);
    EXPECT_EQ(made->tradeAccountName, "acc7");
    EXPECT_EQ(o.baseOrder.tradeAccount, "TC_CTP-acc7");

    // Stamped again over a longer key, with the order's own fields as the account, and with a
    // channel without a name.
    made->setTradeAccount(algo::TC_SIM, "a-trade-account-longer-than-short");
    EXPECT_EQ(o.baseOrder.tradeAccount, "TC_SIM-a-trade-account-longer-than-short");
    // The argument is the very field the call rewrites, so the new name and key must be built from
    // its old text before that field is overwritten. The whole old key, prefix included, becomes
    // the account name, which is why two prefixes follow one another in the new key.
    made->setTradeAccount(algo::TC_UFX, o.baseOrder.tradeAccount);
    EXPECT_EQ(made->tradeAccountName, "TC_SIM-a-trade-account-longer-than-short");
    EXPECT_EQ(o.baseOrder.tradeAccount, "TC_UFX-TC_SIM-a-trade-account-longer-than-short");
    // The same aliasing with the other field: the name is assigned from itself and must survive.
    // The key is rebuilt from the name, not from the previous key, so TC_UFX disappears rather
    // than gaining another prefix in front.
    made->setTradeAccount(algo::TC_HKFT, made->tradeAccountName);
    EXPECT_EQ(o.baseOrder.tradeAccount, "TC_HKFT-TC_SIM-a-trade-account-longer-than-short");
    // The dash is written whatever the two parts hold: a channel without a name gives a key that
    // starts with it, an empty account one that ends with it.
    EXPECT_EQ(algo::makeTradeAccountKey(12345, "acc7"), "-acc7");
    EXPECT_EQ(algo::makeTradeAccountKey(algo::TC_CTP, ""), "TC_CTP-");
}

TEST(OrderRecordTest, IdsAreUniqueAcrossEightThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    // The outer vector has its full size before any thread starts, and each thread appends only to
    // its own element, so the lists need no lock and the id generator is the only thing the
    // threads share.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) {
                // Even steps take an order id and odd steps a fill id, so both kinds are drawn
                // under contention, 2500 of each per thread.
                ids[t].push_back(i % 2 == 0 ? algo::IdGenEx::getInstance()->nextOrderId()
                                            : algo::IdGenEx::getInstance()->nextExecId());
            }
        });
    }
    // The lists may be read only once every thread has ended.
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : ids) {
        // Appending keeps the order of generation, so the parity of the index tells which kind of
        // id stands there.
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].back(), i % 2 == 0 ? 'O' : 'E');
            all.insert(list[i]);
        }
    }
    // A set drops duplicates, so any id handed out twice leaves fewer than 8 x 5000 = 40000
    // entries.
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(OrderRecordTest, AddFillAveragesAndIgnoresNothing) {
    // The flag is what addFill returns, and its sense is easy to misread: true means nothing was
    // added, false means the fill was taken in.
    struct Case {
        double qty, price;
        bool nothingAdded;
        double cumQty, avgPx;
        int64_t modified;
    };
    // Every case starts from 100 filled at an average of 20, modified at 5. A refused quantity
    // must leave all three as they were. The last row gives (100 x 20 + 50 x 26) / 150 = 3300 /
    // 150 = 22.
    const Case cases[] = {
        {0, 10, true, 100, 20, 5},           // nothing to add
        {1e-7, 10, true, 100, 20, 5},        // zero within the tolerance
        {-5, 10, true, 100, 20, 5},
        {100, 10, false, 200, 15, 99},       // (100 x 20 + 100 x 10) / 200
        {50, 26, false, 150, 22, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qty);
        // A new order for each case keeps one fill from feeding into the next average.
        auto filled = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
        filled->order.cumQty = 100;
        filled->order.avgPx = 20;
        filled->order.modified = 5;
        EXPECT_EQ(filled->addFill(c.qty, c.price, 99), c.nothingAdded);
        EXPECT_DOUBLE_EQ(filled->order.cumQty, c.cumQty);
        EXPECT_DOUBLE_EQ(filled->order.avgPx, c.avgPx);
        EXPECT_EQ(filled->order.modified, c.modified);
        // Adding a fill moves the quantity, the average and the modified time but not the status;
        // moving the order to a filled status is left to the caller.
        EXPECT_EQ(filled->order.ordStatus, algo::OST_NEW);
    }
}

TEST(OrderRecordTest, FillCopiesTheOrdersFieldsAndTakesItsOwnQuantityAndPrice) {
    auto source = algo::makeOrderWrapper("600000.CS", algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, algo::OT_MARKET, 500,
                                         11, "u1", "u1-CS", "S1", 1000, 20231115, "X1");
    // A reference into the wrapper, so the fields set through it below are in place when the fill
    // is built from the same wrapper.
    algo::BaseOrder& base = source->order.baseOrder;
    base.server = "srv";
    base.subStrategyName = "sub";
    base.marketName = "CS";
    base.route = "r";
    base.portfolioId = "p";
    base.commission = 3;
    source->setTradeAccount(algo::TC_SIM, "BACKTEST");
    // The fill differs from its order in quantity (200 of 500), price (10.9 against 11) and time
    // (2000 against 1000), so a value copied from the order by mistake cannot pass for the fill's
    // own.
    const algo::ExecutionWrapper fill(source, 200, 10.9, 2000);
    const algo::BaseOrder& done = fill.execution.baseOrder;
    EXPECT_EQ(done.id.back(), 'E');
    EXPECT_NE(done.id, base.id);
    // The fill has an id of its own; this field is its link back to the order.
    EXPECT_EQ(fill.execution.orderId, base.id);
    EXPECT_EQ(done.created, 2000);
    EXPECT_EQ(done.qty, 200);
    EXPECT_EQ(done.price, 10.9);
    EXPECT_EQ(done.symbol, "600000.CS");
    EXPECT_EQ(done.side, algo::OS_BUY);
    EXPECT_EQ(done.positionSide, algo::PS_LONG);
    EXPECT_EQ(done.positionEffect, algo::PE_OPEN);
    EXPECT_EQ(done.userId, "u1");
    EXPECT_EQ(done.accountId, "u1-CS");
    EXPECT_EQ(done.strategyId, "S1");
    EXPECT_EQ(done.tradeDate, 20231115);
    EXPECT_EQ(done.server, "srv");
    EXPECT_EQ(done.tradeAccount, "TC_SIM-BACKTEST");
    EXPECT_EQ(done.subStrategyName, "sub");
    // Booked later, or not the fill's.
    EXPECT_EQ(done.commission, 0);
    // The order holds a value in each of these four fields, so an empty string here shows that the
    // fill does not copy them. A field added to the copy belongs among the checks above instead.
    EXPECT_EQ(done.marketName, "");
    EXPECT_EQ(done.route, "");
    EXPECT_EQ(done.portfolioId, "");
    EXPECT_EQ(done.externalOrderId, "");
}

TEST(OrderRecordTest, StatusPredicatesAndPositionSides) {
    // The two sets share no value. Together with the loop they pin down every status from -1 to
    // 16, so a new status has to be added to one of them or be accepted as neither.
    const std::set<int32_t> finals{3, 4, 5, 9, 12, 13};
    const std::set<int32_t> working{1, 2, 6, 8, 10, 14};
    // The range runs past both ends of the sets. The values -1, 0, 7, 11, 15 and 16 are in
    // neither, so neither predicate may hold for them: not final does not imply working.
    for (int32_t status = -1; status <= 16; ++status) {
        SCOPED_TRACE(status);
        EXPECT_EQ(algo::isFinalOrderStatus(status), finals.count(status) == 1);
        EXPECT_EQ(algo::isWorkingOrderStatus(status), working.count(status) == 1);
        EXPECT_EQ(algo::isPartiallyFilledOrderStatus(status), status == 2);
    }
    struct Case {
        int32_t side, effect, positionSide;
    };
    // With side and effect both 1 or 2, equal values give position side 1 and different values
    // give 2. The remaining rows hold a side or an effect outside that pair and must give 0
    // instead of falling into one of the two sides.
    const Case cases[] = {{1, 1, 1}, {1, 2, 2}, {2, 1, 2}, {2, 2, 1}, {1, 3, 0}, {2, 4, 0},
                          {1, 0, 0}, {0, 1, 0}, {3, 2, 0}, {2, 3, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(algo::toPositionSide(c.side, c.effect), c.positionSide) << c.side << "/" << c.effect;
    }
    auto summary = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
    // Values without a name print as nothing after the equals sign, as tif and pef show in the
    // expected text, while the side is printed as its number.
    summary->order.tif = 99;
    summary->order.baseOrder.positionEffect = 7;
    EXPECT_EQ(summary->toString(), "oid=O1,symbol=600000.CS,status=OST_NEW,tif=,qty=100,price=0,os=1,ps=PS_NONE,pef=");
}

// The test framework builds a new fixture for each test, so every test starts with an empty store.
// This store is built without an account lookup; the tests that query by user and symbol set one
// up themselves.
class OrderStoreTest : public ::testing::Test {
  protected:
    algo::OrderKeeper store{"res-order-store"};
};

TEST_F(OrderStoreTest, AnOrderLeavesTheUnfinishedSetAtItsFirstFinalStoringAndStaysFindable) {
    LogTail log;
    auto o = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_PENDING_NEW);
    // The store keeps the wrapper itself, not a copy, so the test changes the status through its
    // own pointer and then reports the change with another update.
    store.update(o, nullptr);
    store.update(order("O2", "u1-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 2u);  // pending-new counts as unfinished
    o->order.ordStatus = algo::OST_NEW;
    store.update(o, nullptr);  // the same wrapper again: no duplicate
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 2u);
    o->order.ordStatus = algo::OST_FILLED;
    store.update(o, nullptr);
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 1u);
    // Leaving the unfinished set does not remove the order from the look-up by id, which returns
    // the same wrapper; an id never stored gives null.
    EXPECT_EQ(store.getOrder("O1"), o);
    EXPECT_EQ(store.getOrder("nope"), nullptr);
    // Three storings of O1 produce a single line, from the one that took it out of the unfinished
    // set.
    EXPECT_EQ(LogTail::count(log.logic(), "#delete cache order :oid=O1,symbol=600000.CS,status=OST_FILLED"), 1u);

    // A final order of an account that never had an unfinished one: no entry, no line.
    LogTail quiet;
    store.update(order("O3", "u2-CS", "S2", "600000.CS", algo::OST_REJECTED), nullptr);
    EXPECT_EQ(store.getAccountOrderCount("u2-CS"), 0u);
    // The second tail sees only what is logged after it was opened; otherwise the line written for
    // O1 would be counted here.
    EXPECT_EQ(LogTail::count(quiet.logic(), "#delete cache order"), 0u);
    EXPECT_EQ(store.getAccountOrderCount("nobody"), 0u);
}

TEST_F(OrderStoreTest, IndexesAndFillsByAccountAndStrategy) {
    // Accounts and strategies cross on purpose: u1-CS has orders under S1 and S2, and S1 has
    // orders from u1-CS and u2-CS. An index filed under the wrong key would therefore return a
    // different set.
    store.update(order("O2", "u1-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
    store.update(order("O1", "u1-CS", "S2", "000001.CS", algo::OST_NEW), nullptr);
    auto filled = order("O3", "u2-CS", "S1", "600000.CS", algo::OST_NEW);
    auto first = std::make_shared<algo::ExecutionWrapper>(filled, 10, 5, 1);
    auto second = std::make_shared<algo::ExecutionWrapper>(filled, 20, 5, 2);
    store.update(filled, first);
    // A fill may arrive without an order. It is filed under the account and strategy it copied
    // from its order when it was built.
    store.update(nullptr, second);

    algo::OrderKeeper::OrderMap byAccount{{"kept", nullptr}};
    store.getOrdersByAccount("u1-CS", byAccount);
    EXPECT_EQ(byAccount.size(), 2u);  // replaced by a copy of the index
    store.getOrdersByAccount("unknown", byAccount);
    EXPECT_EQ(byAccount.size(), 2u);  // unchanged
    algo::OrderKeeper::SortedOrderMap byStrategy;
    store.getOrdersByStrategy("S1", byStrategy);
    ASSERT_EQ(byStrategy.size(), 2u);
    // The strategy query fills a map sorted by id, so O2 comes before O3.
    EXPECT_EQ(byStrategy.begin()->first, "O2");

    // The list already holds the first fill, so that fill appears twice below: once from here and
    // once from the store.
    algo::OrderKeeper::Executions fills{first};
    store.getExecutionsByAccount("u2-CS", fills);  // appended, in arrival order
    EXPECT_EQ(fills, (algo::OrderKeeper::Executions{first, first, second}));
    fills.clear();
    store.getExecutionsByStrategy("S1", fills);
    EXPECT_EQ(fills, (algo::OrderKeeper::Executions{first, second}));
    // S2 has an order but no fills, so the list keeps the two it had.
    store.getExecutionsByStrategy("S2", fills);
    EXPECT_EQ(fills.size(), 2u);

    // Filed under the keys it had when stored.
    filled->order.baseOrder.accountId = "moved";
    store.update(filled, nullptr);
    store.getOrdersByAccount("u2-CS", byAccount);
    // The order now carries another account, yet its entry under the old one remains: storing
    // again does not take it out of the keys it was filed under before.
    EXPECT_EQ(byAccount.count("O3"), 1u);
}

TEST_F(OrderStoreTest, OpenOrderSetsCountUnfinishedOpeningOrdersOnly) {
    // The five orders vary status and effect. O1 and O4 are unfinished and opening, so they count;
    // O2 and O5 are unfinished but closing; O3 is opening but already filled.
    store.update(order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW, algo::PE_OPEN), nullptr);
    store.update(order("O2", "u1-CS", "S1", "000001.CS", algo::OST_NEW, algo::PE_CLOSE), nullptr);
    store.update(order("O3", "u2-CS", "S1", "000002.CS", algo::OST_FILLED, algo::PE_OPEN), nullptr);
    store.update(order("O4", "u3-CS", "S1", "000003.CS", algo::OST_PENDING_NEW, algo::PE_OPEN), nullptr);
    store.update(order("O5", "u2-CS", "S1", "000001.CS", algo::OST_PARTIALLY_FILLED, algo::PE_CLOSE_TODAY), nullptr);

    EXPECT_EQ(store.getOpenOrderAccounts(), (std::set<std::string>{"u1-CS", "u3-CS"}));
    EXPECT_EQ(store.getOpenOrderSymbols(), (std::set<std::string>{"600000.CS", "000003.CS"}));
    // The account has two unfinished orders, but the closing one in 000001.CS adds no symbol.
    EXPECT_EQ(store.getAccountOpenOrderSymbols("u1-CS"), (std::unordered_set<std::string>{"600000.CS"}));
    // This account has one finished opening order and one unfinished closing order. Neither meets
    // both conditions, and the result is an empty set, the same as for an unknown account.
    EXPECT_TRUE(store.getAccountOpenOrderSymbols("u2-CS").empty());
    EXPECT_TRUE(store.getAccountOpenOrderSymbols("none").empty());

    algo::OrderKeeper::OrderMap symbolOrders{{"kept", nullptr}};
    // Account, effect and symbol must all match, which leaves only O2. The result is merged into
    // the caller's map, unlike the query by account, which replaces it.
    store.getAccountSymbolOrders("u1-CS", algo::PE_CLOSE, "000001.CS", symbolOrders);
    EXPECT_EQ(symbolOrders.size(), 2u);  // added to what was there
    EXPECT_EQ(symbolOrders.count("O2"), 1u);
    std::set<std::string> accounts{"kept"};
    // This query does not look at the position effect: O2 closes and O5 closes today, and both
    // accounts are listed. The names are added to the caller's set.
    store.getSymbolOrderAccounts("000001.CS", accounts);
    EXPECT_EQ(accounts, (std::set<std::string>{"kept", "u1-CS", "u2-CS"}));
}

TEST_F(OrderStoreTest, RemovalDropsOnlyItsOwnIndexes) {
    // The two orders share a symbol but neither account nor strategy, so each removal below has
    // one order to hit and one to leave alone.
    auto a = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
    auto b = order("O2", "u2-CS", "S2", "600000.CS", algo::OST_NEW);
    store.update(a, std::make_shared<algo::ExecutionWrapper>(a, 1, 1, 1));
    store.update(b, std::make_shared<algo::ExecutionWrapper>(b, 1, 1, 1));
    // 0 orders by account, 1 orders by strategy, 2 fills by account, 3 fills by strategy.
    auto count = [this](int query, const std::string& key) -> size_t {
        // The containers are new on every call because a query for an unknown key leaves the
        // caller's map as it was; a reused one would show entries from an earlier query as if they
        // were still stored.
        algo::OrderKeeper::OrderMap orders;
        algo::OrderKeeper::SortedOrderMap sorted;
        algo::OrderKeeper::Executions fills;
        switch (query) {
            case 0: store.getOrdersByAccount(key, orders); return orders.size();
            case 1: store.getOrdersByStrategy(key, sorted); return sorted.size();
            case 2: store.getExecutionsByAccount(key, fills); return fills.size();
            default: store.getExecutionsByStrategy(key, fills); return fills.size();
        }
    };

    // Only the strategy's list of orders goes. The account's list, the strategy's fills and the
    // look-up by id still have what they held.
    store.removeStrategyOrders("S1", "u1");
    EXPECT_EQ(count(1, "S1"), 0u);
    EXPECT_EQ(count(0, "u1-CS"), 1u);
    EXPECT_EQ(count(3, "S1"), 1u);
    EXPECT_EQ(store.getOrder("O1"), a);

    // Emptying the unfinished set of an account does not touch its list of orders, so the two may
    // disagree afterwards.
    store.removeAccountWorkingOrders("u1-CS");
    EXPECT_EQ(store.getAccountOrderCount("u1-CS"), 0u);
    EXPECT_EQ(count(0, "u1-CS"), 1u);

    // This removal takes the account's orders, its fills and its unfinished set together, but the
    // order can still be reached through its strategy and its id.
    store.removeAccountOrders("u2-CS");
    EXPECT_EQ(count(0, "u2-CS"), 0u);
    EXPECT_EQ(count(2, "u2-CS"), 0u);
    EXPECT_EQ(store.getAccountOrderCount("u2-CS"), 0u);
    EXPECT_EQ(count(1, "S2"), 1u);
    EXPECT_EQ(count(3, "S2"), 1u);
    EXPECT_EQ(store.getOrder("O2"), b);

    // The checks that follow look at entries that outlived the removals above, so it is the clear
    // that must have dropped them.
    store.clear();
    EXPECT_EQ(store.getOrder("O1"), nullptr);
    EXPECT_EQ(count(1, "S2"), 0u);
    EXPECT_EQ(count(3, "S1"), 0u);
    EXPECT_EQ(count(0, "u1-CS"), 0u);
}

// Storing the same wrapper again files it anew under whatever a removal dropped and under the
// keys it has now, besides the ones it had; an unchanged wrapper stored again stays filed once.
TEST(OrderStoreRefilingTest, StoringAgainRefilesWhatARemovalDroppedAndNewKeys) {
    struct Case {
        const char* name;
        // Runs between the two storings. It gets the store, to drop something from it, and the
        // wrapper, to change its keys in place.
        std::function<void(algo::OrderKeeper&, const algo::OrderWrapperPtr&)> between;
        const char* account;   // where the order is found by account afterwards
        const char* strategy;  // where it is found by strategy afterwards
        const char* user;  // and symbol, where it is found by user and symbol afterwards
        const char* symbol;
    };
    const std::vector<Case> cases = {
        {"nothing", [](algo::OrderKeeper&, const algo::OrderWrapperPtr&) {}, "u1-CS", "S1", "u1", "600000.CS"},
        {"strategy index removed", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr&) { s.removeStrategyOrders("S1", "u1"); },
         "u1-CS", "S1", "u1", "600000.CS"},
        {"account indexes removed", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr&) { s.removeAccountOrders("u1-CS"); },
         "u1-CS", "S1", "u1", "600000.CS"},
        {"finished dropped", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr& o) {
             // The day end drops only finished orders, so the order is ended and stored first.
             // Setting it back to working afterwards makes the next storing file the same wrapper
             // from nothing.
             o->order.ordStatus = algo::OST_FILLED;
             s.update(o, nullptr);
             s.clearFinished();
             o->order.ordStatus = algo::OST_NEW;
         }, "u1-CS", "S1", "u1", "600000.CS"},
        {"account changed", [](algo::OrderKeeper&, const algo::OrderWrapperPtr& o) { o->order.baseOrder.accountId = "u9-CS"; },
         "u9-CS", "S1", "u1", "600000.CS"},
        {"strategy changed", [](algo::OrderKeeper&, const algo::OrderWrapperPtr& o) { o->order.baseOrder.strategyId = "S9"; },
         "u1-CS", "S9", "u1", "600000.CS"},
        {"user changed", [](algo::OrderKeeper&, const algo::OrderWrapperPtr& o) { o->order.baseOrder.userId = "u1-6"; },
         "u1-CS", "S1", "u1-6", "600000.CS"},
        {"symbol changed", [](algo::OrderKeeper&, const algo::OrderWrapperPtr& o) { o->order.baseOrder.symbol = "000001.CS"; },
         "u1-CS", "S1", "u1", "000001.CS"},
    };
    algo::AccountLookup everyone;
    // Returning 0 reports success for any user and market, so the query by user and symbol goes
    // ahead without an account keeper. The tests can then use users such as u1-6 that no keeper
    // knows.
    everyone.toAccountId = [](const std::string&, const std::string&, std::string&) { return 0; };
    everyone.ownerOf = [](const std::string&) { return std::string(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::OrderKeeper store("res-order-store", everyone);
        auto o = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
        store.update(o, nullptr);
        c.between(store, o);
        // The storing under test: everything checked below has to come from it or have survived
        // the step in between.
        store.update(o, nullptr);
        algo::OrderKeeper::OrderMap byAccount;
        store.getOrdersByAccount(c.account, byAccount);
        EXPECT_EQ(byAccount.count("O1"), 1u);
        algo::OrderKeeper::SortedOrderMap byStrategy;
        store.getOrdersByStrategy(c.strategy, byStrategy);
        EXPECT_EQ(byStrategy.count("O1"), 1u);
        algo::OrderKeeper::OrderMap byUserSymbol;
        store.getOrderBySymbol(c.user, c.symbol, byUserSymbol);
        EXPECT_EQ(byUserSymbol.count("O1"), 1u);
        EXPECT_EQ(store.getOrder("O1"), o);
        // The unfinished set follows the account too: with the account changed to u9-CS, the order
        // must be counted there.
        EXPECT_EQ(store.getAccountOrderCount(c.account), 1u);
        o->order.ordStatus = algo::OST_CANCELED;
        store.update(o, nullptr);  // the final storing leaves the working set of its account
        EXPECT_EQ(store.getAccountOrderCount(c.account), 0u);
    }
}

// A second wrapper of the same id replaces the first in every index, whatever the first's
// status: the queries list the id once with the last wrapper, and the day end drops it with the
// last wrapper's final status.
TEST(OrderStoreRefilingTest, ANewWrapperOfAnIdReplacesTheOldOneInEveryIndex) {
    algo::AccountLookup everyone;
    everyone.toAccountId = [](const std::string&, const std::string&, std::string&) { return 0; };
    everyone.ownerOf = [](const std::string&) { return std::string(); };
    algo::OrderKeeper store("res-order-store", everyone);
    // The two wrappers have equal fields, so only comparing the pointers tells which one an index
    // holds.
    auto first = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
    auto second = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW);
    store.update(first, nullptr);
    store.update(order("O2", "u1-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
    store.update(second, nullptr);
    // Going back to the first wrapper and then to the second again shows that the last storing
    // decides, not which wrapper is newer.
    store.update(first, nullptr);
    store.update(second, nullptr);

    algo::OrderKeeper::OrderMap byAccount;
    store.getOrdersByAccount("u1-CS", byAccount);
    algo::OrderKeeper::SortedOrderMap byStrategy;
    store.getOrdersByStrategy("S1", byStrategy);
    algo::OrderKeeper::OrderMap byUserSymbol;
    store.getOrderBySymbol("u1", "600000.CS", byUserSymbol);
    // The map sorted by strategy has another type and cannot join this list, so it is checked
    // separately below.
    for (const auto* index : {&byAccount, &byUserSymbol}) {
        EXPECT_EQ(index->size(), 2u);
        EXPECT_EQ(index->at("O1"), second);
    }
    EXPECT_EQ(byStrategy.size(), 2u);
    EXPECT_EQ(byStrategy.at("O1"), second);

    // The first wrapper stays working, the second ends: the day end drops the id everywhere.
    second->order.ordStatus = algo::OST_FILLED;
    // The first wrapper still says working. An index that had kept it would judge O1 unfinished
    // and hold on to it through the day end.
    store.update(second, nullptr);
    store.clearFinished();
    // The maps are emptied before they are used again, so that an entry left from the earlier
    // queries cannot be taken for one still in the store.
    byAccount.clear();
    store.getOrdersByAccount("u1-CS", byAccount);
    byStrategy.clear();
    store.getOrdersByStrategy("S1", byStrategy);
    byUserSymbol.clear();
    store.getOrderBySymbol("u1", "600000.CS", byUserSymbol);
    EXPECT_EQ(byAccount.count("O1"), 0u);
    EXPECT_EQ(byStrategy.count("O1"), 0u);
    EXPECT_EQ(byUserSymbol.count("O1"), 0u);
    // O2 is still working, so the day end must leave it in place.
    EXPECT_EQ(byAccount.count("O2"), 1u);
    EXPECT_EQ(store.getOrder("O1"), nullptr);
}

// The reports that follow an order's entry reach its entry without a look-up by id, and a
// report that keeps it working leaves the working set as it is; whatever ran in between (a
// clear, a day end, a removal, another order or another wrapper of the id, a new id on the
// wrapper), the wrapper stored again is found under its id, in its account and, as itself, in
// the working set.
TEST(OrderStoreRefilingTest, AnOrderStoredAgainIsFoundWhateverRanSinceItsLastStoring) {
    struct Case {
        const char* name;
        std::function<void(algo::OrderKeeper&, const algo::OrderWrapperPtr&)> between;
        const char* id;  // the id it is found under afterwards
    };
    const std::vector<Case> cases = {
        {"nothing", [](algo::OrderKeeper&, const algo::OrderWrapperPtr&) {}, "O1"},
        {"cleared", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr&) { s.clear(); }, "O1"},
        {"finished dropped", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr& o) {
             // Here the order's entry is gone altogether by the time the wrapper comes back as
             // working, so the next storing has to create one rather than reuse the old.
             o->order.ordStatus = algo::OST_FILLED;
             s.update(o, nullptr);
             s.clearFinished();
             o->order.ordStatus = algo::OST_NEW;
         }, "O1"},
        {"another order stored", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr&) {
             s.update(order("O2", "u1-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
         }, "O1"},
        {"another wrapper of the id stored", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr&) {
             // The other wrapper takes over the id, so storing the original again must put it back
             // in the account's list and in the working set, not merely find the id present.
             s.update(order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
         }, "O1"},
        {"working set of the account dropped", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr&) {
             s.removeAccountWorkingOrders("u1-CS");
         }, "O1"},
        {"account indexes removed", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr&) {
             s.removeAccountOrders("u1-CS");
         }, "O1"},
        {"stored working again", [](algo::OrderKeeper& s, const algo::OrderWrapperPtr& o) {
             o->order.ordStatus = algo::OST_NEW;
             s.update(o, nullptr);
         }, "O1"},
        {"id changed", [](algo::OrderKeeper&, const algo::OrderWrapperPtr& o) { o->order.baseOrder.id = "O3"; }, "O3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::OrderKeeper store("res-order-store");
        auto o = order("O1", "u1-CS", "S1", "600000.CS", algo::OST_PENDING_NEW);
        store.update(o, nullptr);
        c.between(store, o);
        store.update(o, nullptr);
        EXPECT_EQ(store.getOrder(c.id), o);
        algo::OrderKeeper::OrderMap byAccount;
        store.getOrdersByAccount("u1-CS", byAccount);
        // Stops the test here when the id is missing, since the at call below would throw.
        ASSERT_EQ(byAccount.count(c.id), 1u);
        EXPECT_EQ(byAccount.at(c.id), o);
        algo::OrderKeeper::OrderMap working;
        store.getAccountSymbolOrders("u1-CS", algo::PE_OPEN, "600000.CS", working);
        ASSERT_EQ(working.count(c.id), 1u);
        // Comparing the wrapper and not just the id catches a working set that still holds another
        // wrapper of the same id.
        EXPECT_EQ(working.at(c.id), o);
        // The expected number depends on the case: storing O2 in between makes it 2. All these
        // orders share account, symbol and effect, so the working map just queried gives the right
        // figure.
        EXPECT_EQ(store.getAccountOrderCount("u1-CS"), working.size());
        o->order.ordStatus = algo::OST_CANCELED;
        store.update(o, nullptr);
        // This query adds to the map it is given, so without the clear the entry found before the
        // cancel would still be there.
        working.clear();
        store.getAccountSymbolOrders("u1-CS", algo::PE_OPEN, "600000.CS", working);
        EXPECT_EQ(working.count(c.id), 0u);
    }
}

// The resource record wires the store to its account keeper: a double swapped into a test
// resource's record is the one asked.
TEST(OrderStoreRecordTest, SymbolLookupAsksTheResourcesAccountKeeper) {
    // The record belongs to the shared resource manager, so the test adds a resource under a name
    // of its own.
    algo::ResContainer* record = algo::ResManager::getInstance()->add("res-order-symbol");
    auto* keeper = new order_test::AccountKeeperDouble("res-order-symbol");
    keeper->owners["u1-CS"] = "u1";
    algo::UserAccountManager* original = record->userAccountManager;
    // The swap happens after the record was added, so the store has to reach the keeper through
    // the record at the time of the look-up.
    record->userAccountManager = keeper;
    algo::OrderManager& store = *record->orderManager;
    store.update(order("O1", "u1-CS", "S1", "600000.CS", algo::OST_NEW), nullptr);
    store.update(order("O2", "u1-CS", "S1", "000001.CS", algo::OST_NEW), nullptr);

    algo::OrderKeeper::OrderMap found;
    store.getOrderBySymbol("u1", "600000.CS", found);
    // Both orders are in the user's account; only the one with the asked symbol may come back.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->first, "O1");

    LogTail log;
    algo::OrderKeeper::OrderMap untouched{{"kept", nullptr}};
    store.getOrderBySymbol("u2", "600000.CS", untouched);  // no account of u2 on CS
    store.getOrderBySymbol("u1", "00700.HK", untouched);   // no account on that market
    // A look-up that finds no account returns without touching the caller's map.
    EXPECT_EQ(untouched.size(), 1u);
    // Each of the two failed look-ups writes its own error line with the code 102.
    EXPECT_EQ(LogTail::count(log.error(), "getOrderBySymbol faile ret=102"), 2u);
    // The original goes back before the double is deleted, so the record, which outlives this
    // test, never points at freed memory.
    record->userAccountManager = original;
    delete keeper;
}

}  // namespace
