// Two days of simulated trading on live ticks (run mode 2), worked out by hand: two strategies
// of one account, S1 with "order_volume_ratio" 0.1 and S2 with 0.3, trade 600000.CS (lots of
// 100, limits 9-11 unless a tick says otherwise). Every fill is at the rival price (ask for a
// buy, bid for a sell), each strategy spends its own share of a tick's volume until the next
// tick gives every strategy its share back, and the adaptor's cash figure follows the fills
// until the day end, after which it is read from the account again (1,000,000: nothing books
// the fills into the account here).
//
//  step                                          reports                         S1   S2   cash
//  10:00 tick 9.99/10.00, volume 10,000          -                               -    -    -
//  10:01 S1 o1 buy limit 10.00 DAY 2,000         PF 1,000 at 10.00 (0.1 x 10,000) 0   -    990,000
//  10:02 S2 o2 buy market IOC 4,000              PF 3,000 at 10.00, rest cancelled 0   0    960,000
//  10:03 S1 o3 sell limit 9.99 DAY 500 (close)   NEW (S1 has no volume left)      0    0    960,000
//  10:04 tick 10.04/10.05, volume 5,000          o1 waits (10.00 < ask);          0    1,500 965,020
//                                                o3 FILLED 500 at the bid 10.04
//  10:05 S2 o4 buy limit 10.10 DAY 2,000         PF 1,500 at 10.05                0    0    949,945
//  10:06 S1 amends o1 to 10.05                   REPLACE; no volume left, waits   0    0    949,945
//  10:07 tick 10.04/10.05, volume 8,000          o1 PF 800 (cum 1,800);           0    1,900 936,880
//                                                o4 FILLED 500 (cum 2,000)
//  10:08 S2 o5 sell market IOC 1,000 (close)     FILLED 1,000 at 10.04            0    900  946,920
//  10:09 tick 10.99/11.00 at the ceiling 11.00   o1 waits (10.05 < ask 11.00)     300  900  946,920
//  10:10 S1 o6 buy market IOC 100                REJECTED, 282 (buy at the ceiling)
//  15:00 day end                                 o1 EXPIRED "expired at day end"  -    -    -
//  D2 10:00 tick 9.80/9.81, volume 2,000         -                               -    -    -
//  D2 10:01 S2 o7 buy limit 9.81 DAY 1,000       PF 600 at 9.81 (0.3 x 2,000)     -    0    994,114
//  D2 10:02 S1 o8 buy limit 9.81 DAY 1,000       PF 200 at 9.81 (0.1 x 2,000)     0    0    992,152
//  D2 10:03 S1 o9 buy limit 9.81 DAY 200,000     REJECTED, 259 (1,962,000 > cash)
//
// The caps: S1's first request at 10:01 makes its figure from the cached tick, 0.1 x 10,000 =
// 1,000; o3 meets a cap of 0 (below the minimum order volume), so nothing fills and the day order
// rests. A tick of 5,000 gives S1 500 (o3's 500 fills it) and S2 1,500; one of 8,000 gives 800
// and 2,400. The day end empties the per-strategy figures but keeps the ratios.

#include <functional>
#include <string>
#include <vector>

#include "sim_test_util.h"

namespace matching_test {
namespace {

using namespace algo;

constexpr const char* kSymbol = "600000.CS";

Quote liveTick(double bid, double ask, double volume, double ceil = 11, int32_t date = D1) {
    Quote q = tick(kSymbol, bid, ask, ask, ceil, 9, volume);
    q.tradeDate = date;
    return q;
}

OrderWrapperPtr strategyOrder(const std::string& strategy, const std::string& id, int32_t side, int32_t type,
                              int32_t tif, double qty, double price, int32_t date, int64_t created) {
    const int32_t effect = side == OS_BUY ? PE_OPEN : PE_CLOSE;
    OrderWrapperPtr made = order(id, side, type, tif, qty, price, kSymbol, effect, created, date);
    made->order.baseOrder.strategyId = strategy;
    return made;
}

struct Expected {
    int32_t execType;
    int32_t status;
    std::string id;
    double fillQty;
    double fillPrice;
    std::string message;
};

// A step's expectations: the reports it gives, and afterwards each strategy's volume left
// (-1: no figure) and the adaptor's cash figure of the account (-1: none).
struct Step {
    const char* name;
    int64_t time;
    std::function<void()> act;
    std::vector<Expected> reports;
    double s1Left;
    double s2Left;
    double cash;
};

class SimRunModeTwoTickRunTest : public SimAdaptorTest {
  protected:
    // Read in place: asking through getRemainQty would make the figure it looks for.
    double left(const std::string& strategy) {
        const auto entry = adaptor->_strategy2SymbolRemainQty.find(strategy);
        if (entry == adaptor->_strategy2SymbolRemainQty.end()) return -1;
        const auto symbol = entry->second.find(kSymbol);
        return symbol == entry->second.end() ? -1 : symbol->second;
    }
    double cash() {
        const auto found = adaptor->account2Cash.find(kAccount);
        return found == adaptor->account2Cash.end() ? -1 : found->second;
    }
    void play(const Step& step) {
        SCOPED_TRACE(step.name);
        clock()->setTime(step.time);
        recorder.reports.clear();
        step.act();
        ASSERT_EQ(recorder.reports.size(), step.reports.size());
        for (size_t i = 0; i < step.reports.size(); ++i) {
            const Report& got = recorder.reports[i];
            const Expected& want = step.reports[i];
            SCOPED_TRACE("report " + std::to_string(i));
            EXPECT_EQ(got.execType, want.execType);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.id, want.id);
            EXPECT_DOUBLE_EQ(got.fillQty, want.fillQty);
            EXPECT_DOUBLE_EQ(got.fillPrice, want.fillPrice);
            EXPECT_EQ(got.message, want.message);
            EXPECT_EQ(got.order->order.modified, step.time);
        }
        EXPECT_DOUBLE_EQ(left("S1"), step.s1Left);
        EXPECT_DOUBLE_EQ(left("S2"), step.s2Left);
        EXPECT_NEAR(cash(), step.cash, 1e-6);
    }

    std::unique_ptr<SimDownStreamAdaptor> adaptor;
};

TEST_F(SimRunModeTwoTickRunTest, TwoStrategiesTradeTheirOwnSharesAtRivalPrices) {
    setMode(2);
    adaptor = makeSim();
    adaptor->volumeLimit = true;
    for (const auto& [strategy, ratio] : {std::pair{"S1", "0.1"}, std::pair{"S2", "0.3"}}) {
        StrategyStaticConf conf;
        conf.extendParams["order_volume_ratio"] = ratio;
        adaptor->registerStrategy(strategy, conf);
    }
    const auto t1 = [](int32_t minute) { return engine_fixture::at(D1, 10, minute); };
    const auto t2 = [](int32_t minute) { return engine_fixture::at(D2, 10, minute); };
    const auto make = [&](const char* strategy, const char* id, int32_t side, int32_t type, int32_t tif, double qty,
                          double price, int64_t created, int32_t date = D1) {
        return strategyOrder(strategy, id, side, type, tif, qty, price, date, created);
    };
    const OrderWrapperPtr o1 = make("S1", "o1", OS_BUY, OT_LIMIT, TIF_DAY, 2000, 10.00, t1(1));
    const OrderWrapperPtr o2 = make("S2", "o2", OS_BUY, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 4000, 0, t1(2));
    const OrderWrapperPtr o3 = make("S1", "o3", OS_SELL, OT_LIMIT, TIF_DAY, 500, 9.99, t1(3));
    const OrderWrapperPtr o4 = make("S2", "o4", OS_BUY, OT_LIMIT, TIF_DAY, 2000, 10.10, t1(5));
    const OrderWrapperPtr o5 = make("S2", "o5", OS_SELL, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 1000, 0, t1(8));
    const OrderWrapperPtr o6 = make("S1", "o6", OS_BUY, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 100, 0, t1(10));
    const OrderWrapperPtr o7 = make("S2", "o7", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 9.81, t2(1), D2);
    const OrderWrapperPtr o8 = make("S1", "o8", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 9.81, t2(2), D2);
    const OrderWrapperPtr o9 = make("S1", "o9", OS_BUY, OT_LIMIT, TIF_DAY, 200000, 9.81, t2(3), D2);
    auto& sim = *adaptor;
    const auto quote = [&](const Quote& q) { return [&sim, q] { sim.onQuote(q); }; };
    const auto entry = [&](const OrderWrapperPtr& o) { return [this, &sim, o] { enter(sim, o); }; };
    const int32_t PF = EXEC_PARTIALLY_FILLED;
    const std::vector<Step> steps = {
        {"first tick", t1(0), quote(liveTick(9.99, 10.00, 10000)), {}, -1, -1, -1},
        {"S1 buys 2,000 at 10.00", t1(1), entry(o1), {{PF, OST_PARTIALLY_FILLED, "o1", 1000, 10.00, ""}}, 0, -1,
         990000},
        {"S2 buys 4,000 at market",
         t1(2),
         entry(o2),
         {{PF, OST_PARTIALLY_FILLED, "o2", 3000, 10.00, ""}, {EXEC_CANCELED, OST_CANCELED, "o2", 0, 0, ""}},
         0,
         0,
         960000},
        {"S1 sells 500 with no volume left", t1(3), entry(o3), {{EXEC_NEW, OST_NEW, "o3", 0, 0, ""}}, 0, 0, 960000},
        {"a tick of 5,000 fills the sell at the bid",
         t1(4),
         quote(liveTick(10.04, 10.05, 5000)),
         {{EXEC_FILLED, OST_FILLED, "o3", 500, 10.04, ""}},
         0,
         1500,
         965020},
        {"S2 buys 2,000 at up to 10.10", t1(5), entry(o4), {{PF, OST_PARTIALLY_FILLED, "o4", 1500, 10.05, ""}}, 0, 0,
         949945},
        {"S1 raises o1 to 10.05",
         t1(6),
         [&] { amend(sim, o1, 10.05, 0); },
         {{EXEC_REPLACE, OST_REPLACED, "o1", 0, 0, ""}},
         0,
         0,
         949945},
        {"a tick of 8,000 gives both their shares back",
         t1(7),
         quote(liveTick(10.04, 10.05, 8000)),
         {{PF, OST_PARTIALLY_FILLED, "o1", 800, 10.05, ""}, {EXEC_FILLED, OST_FILLED, "o4", 500, 10.05, ""}},
         0,
         1900,
         936880},
        {"S2 sells 1,000 at market", t1(8), entry(o5), {{EXEC_FILLED, OST_FILLED, "o5", 1000, 10.04, ""}}, 0, 900,
         946920},
        {"a tick at the ceiling", t1(9), quote(liveTick(10.99, 11.00, 3000, 11.00)), {}, 300, 900, 946920},
        {"S1 buys at market at the ceiling",
         t1(10),
         entry(o6),
         {{EXEC_REJECTED, OST_REJECTED, "o6", 0, 0, text(Tavrin::ENO_ORDER_CEIL_CANNOT_BUY)}},
         300,
         900,
         946920},
        {"the day end", engine_fixture::at(D1, 15), [&] { sim.doDailySettlement(); },
         {{EXEC_EXPIRED, OST_EXPIRED, "o1", 0, 0, "expired at day end"}}, -1, -1, -1},
        {"the next day's first tick", t2(0), quote(liveTick(9.80, 9.81, 2000, 11, D2)), {}, -1, -1, -1},
        {"S2 buys 1,000 at 9.81", t2(1), entry(o7), {{PF, OST_PARTIALLY_FILLED, "o7", 600, 9.81, ""}}, -1, 0,
         994114},
        {"S1 buys 1,000 at 9.81", t2(2), entry(o8), {{PF, OST_PARTIALLY_FILLED, "o8", 200, 9.81, ""}}, 0, 0,
         992152},
        {"S1 asks for more than the cash",
         t2(3),
         entry(o9),
         {{EXEC_REJECTED, OST_REJECTED, "o9", 0, 0, text(Tavrin::ENO_ORDER_CREDIT_CHECK)}},
         0,
         0,
         992152},
    };
    for (const Step& step : steps) play(step);

    // What rests at the end: o7 and o8, each with its part filled.
    ASSERT_EQ(adaptor->orderMap[kSymbol].size(), 2u);
    EXPECT_DOUBLE_EQ(adaptor->orderMap[kSymbol].at("o7")->order.cumQty, 600);
    EXPECT_DOUBLE_EQ(adaptor->orderMap[kSymbol].at("o8")->order.cumQty, 200);
    expectContractKept();
}

}  // namespace
}  // namespace matching_test
