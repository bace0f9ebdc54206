// The two commission managers: rates per ten thousand of the traded value, the estimate rounded
// to 0.01, the strategy manager's lookups, creation by class name, and the router's "backtest"
// manager being the real simple one.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "api/eno_registry.h"
#include "engine/order/commission_managers.h"
#include "engine/order/down_stream_manager.h"
#include "engine/res/global_config.h"
#include "support/engine/engine_fixture.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using order_test::LogTail;
using Factory = kiv::ObjectFactoryMgr<algo::ICommissionManager>;

// Checks what a commission manager writes on a fill and its order, and what it estimates for a
// value. Rates are per ten thousand: calculate puts the unrounded amount on the fill and adds it
// to the order, while estimate rounds to 0.01. The simple manager uses its own rate; the strategy
// manager looks up the rate of the strategy it is asked about. That lookup is static, shared by
// the strategy managers, so the test that sets one clears it at the end.
algo::OrderWrapperPtr orderOf(const std::string& strategyId) {
    algo::Order order;
    order.baseOrder.id = "o1";
    order.baseOrder.strategyId = strategyId;
    order.baseOrder.symbol = "NOREF.XX";
    return std::make_shared<algo::OrderWrapper>(order);
}

algo::ExecutionWrapperPtr fillOf(double qty, double price) {
    algo::Execution fill;
    fill.baseOrder.symbol = "NOREF.XX";  // no reference data: valued at 1 per unit
    fill.baseOrder.qty = qty;
    fill.baseOrder.price = price;
    return std::make_shared<algo::ExecutionWrapper>(fill);
}

// Registers first, so a test does not rely on another one having done it. The caller owns the new
// manager; an unknown name gives null.
std::unique_ptr<algo::ICommissionManager> create(const std::string& name) {
    algo::registerCommissionManagers();
    return std::unique_ptr<algo::ICommissionManager>(Factory::getInstance()->createObject(name));
}

class CommissionTest : public ::testing::Test {
  protected:
    void SetUp() override { engine_fixture::loadFixture(); }
};

TEST_F(CommissionTest, SimpleRatesAreCountedPerTenThousandAndEstimatesRoundToCents) {
    struct Case {
        double rate, value, estimate;
    };
    // value x rate / 100 rounded half away from zero, then / 100.
    const Case cases[] = {{100, 2.5, 0.03},  {100, 2.4, 0.02}, {1, 250, 0.03}, {0.0002, 1000000, 0.02},
                          {3, 1000000, 300}, {1, -250, -0.03}, {0, 1000000, 0}};
    algo::SimpleCommissionManager manager;
    for (const Case& c : cases) {
        manager.setRate(c.rate);
        EXPECT_DOUBLE_EQ(manager.estimate("any", c.value), c.estimate) << c.rate << " " << c.value;
    }
    struct Fill {
        double rate, qty, price, commission;
    };
    // Fills are not rounded: a value of 12345 at rate 1 costs 1.2345, where an estimate would say
    // 1.23.
    const Fill fills[] = {{1, 12345, 1, 1.2345}, {0.0002, 1000000, 1, 0.02}, {3, 10000, 100, 300}};
    for (const Fill& f : fills) {
        manager.setRate(f.rate);
        // A new order for each fill, because calculate adds to the order's commission: a shared
        // order would show the running sum instead of the single amount.
        auto order = orderOf("s");
        auto fill = fillOf(f.qty, f.price);
        manager.calculate(order, fill);
        EXPECT_DOUBLE_EQ(fill->execution.baseOrder.commission, f.commission) << f.rate;
        EXPECT_DOUBLE_EQ(order->order.baseOrder.commission, f.commission) << f.rate;
    }
}

// A commission nobody configured arrives as NaN: taken, it made every estimate NaN and every
// opening order short of cash.
TEST_F(CommissionTest, SetRateTakesOnlyAFiniteRateOfZeroOrMore) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double given, rate;  // the rate after setRate(given)
        bool refused;
    };
    // In order, on one manager that starts at 0.0002.
    const Case cases[] = {{nan, 0.0002, true}, {inf, 0.0002, true}, {-inf, 0.0002, true}, {-1, 0.0002, true},
                          {0, 0, false},       {nan, 0, true},        {0.0003, 0.0003, false}, {-1, 0.0003, true},
                          {inf, 0.0003, true}};
    algo::SimpleCommissionManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // A new tail for each case, so that a refusal in one case is not counted in the next.
        LogTail log;
        manager.setRate(c.given);
        // A refused rate leaves the last accepted one in force, so the expected rate goes from
        // 0.0002 to 0 to 0.0003 down the table. Zero is a rate like any other and survives the NaN
        // after it.
        EXPECT_EQ(manager.getRate(), c.rate);
        EXPECT_EQ(LogTail::count(log.logic(), " refused (a finite rate of 0 or more is needed), keeps "),
                  c.refused ? 1u : 0u);
        EXPECT_TRUE(std::isfinite(manager.estimate("any", 1000000)));
    }
}

TEST_F(CommissionTest, AFreshSimpleManagerChargesItsDefaultRateAndFillsOfOneOrderAddUp) {
    auto manager = create("SimpleCommissionManager");
    ASSERT_NE(dynamic_cast<algo::SimpleCommissionManager*>(manager.get()), nullptr);
    EXPECT_TRUE(manager->init());
    EXPECT_DOUBLE_EQ(static_cast<algo::SimpleCommissionManager*>(manager.get())->getRate(), 0.0002);
    auto order = orderOf("s");
    auto first = fillOf(600000, 1);
    auto second = fillOf(400000, 1);
    manager->calculate(order, first);
    manager->calculate(order, second);
    // 600000 x 0.0002 / 10000 = 0.012, and 400000 gives 0.008. Rounded to 0.01 each they would
    // still add up to 0.02, so the sum alone would not show a rounding; the fills are checked one
    // by one.
    EXPECT_DOUBLE_EQ(first->execution.baseOrder.commission, 0.012);
    EXPECT_DOUBLE_EQ(second->execution.baseOrder.commission, 0.008);
    EXPECT_DOUBLE_EQ(order->order.baseOrder.commission, 0.02);
}

TEST_F(CommissionTest, TheStrategyManagerChargesNothingForAnEmptyOrUnknownStrategy) {
    auto manager = create("StrategyCommissionManager");
    ASSERT_NE(dynamic_cast<algo::StrategyCommissionManager*>(manager.get()), nullptr);
    EXPECT_TRUE(manager->init());
    manager->setRate(3);  // no effect: the rate is the strategy's

    LogTail log;
    auto order = orderOf("");
    auto fill = fillOf(1000000, 1);
    // A missing strategy does not stop the fill: it goes through at no commission, and the failure
    // is reported in both logs.
    manager->calculate(order, fill);
    EXPECT_EQ(fill->execution.baseOrder.commission, 0);
    EXPECT_EQ(order->order.baseOrder.commission, 0);
    EXPECT_EQ(LogTail::count(log.logic(), "|get strategy info failed!strategyId is empty!!\n"), 1u);
    EXPECT_EQ(LogTail::count(log.error(), "|get strategy info failed!strategyId is empty!!\n"), 1u);

    auto unknown = orderOf("s9");
    manager->calculate(unknown, fill);
    EXPECT_EQ(manager->estimate("s9", 1000000), 0);
    EXPECT_EQ(unknown->order.baseOrder.commission, 0);
    const std::string line = "s9|get strategy info failed!id = s9|msg = " + Tavrin::eno_message(300) + "\n";
    // Two lines, one from calculate and one from estimate: the failed lookup is not remembered
    // between calls.
    EXPECT_EQ(LogTail::count(log.logic(), line), 2u);
    EXPECT_EQ(LogTail::count(log.error(), line), 2u);
}

// A strategy's configured rate passes the simple manager's rule: one it refuses charges the
// default rate, with an error line, never a NaN or a negative commission.
TEST_F(CommissionTest, TheStrategyManagerChargesTheStrategysConfiguredRate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double configured, charged;  // commission of a fill of 1,000,000
        bool refused;
    };
    const Case cases[] = {{3, 300, false},  {0, 0, false},   {nan, 0.02, true},
                          {-0.5, 0.02, true}, {inf, 0.02, true}, {-inf, 0.02, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        // Set anew in each round, because the function holds a reference to that round's case. It
        // is called with a resource name and a strategy id, and fills in info when it answers 0.
        algo::StrategyCommissionManager::setStrategyInfoLookup(
            [&c](const std::string& res, const std::string& id, algo::StrategyInfo& info) -> int32_t {
                // An answer other than 0 means the strategy was not found, which is why the
                // estimate for s2 below is 0.
                if (res != "res-global" || id != "s1") return 300;
                info.staticConf.commission = c.configured;
                return 0;
            });
        LogTail log;
        algo::StrategyCommissionManager manager;
        auto order = orderOf("s1");
        auto fill = fillOf(10000, 100);
        // The fill is worth 10000 x 100 = 1,000,000: rate 3 charges 300, and the default 0.0002
        // that replaces a refused rate charges 0.02.
        manager.calculate(order, fill);
        EXPECT_DOUBLE_EQ(fill->execution.baseOrder.commission, c.charged);
        EXPECT_DOUBLE_EQ(manager.estimate("s1", 1000000), std::round(c.charged * 100) / 100);
        // calculate and estimate each look up the rate and judge it, so a refused rate is logged
        // twice.
        EXPECT_EQ(LogTail::count(log.logic(), " refused (a finite rate of 0 or more is needed), charges 0.0002\n"),
                  c.refused ? 2u : 0u);
        EXPECT_EQ(manager.estimate("s2", 1000000), 0);
    }
    // The static lookup outlives this test, and its reference to the case does not. Clearing it
    // keeps a later test from calling into a dead object.
    algo::StrategyCommissionManager::setStrategyInfoLookup(nullptr);
}

TEST_F(CommissionTest, CreationByNameRegisteringTwiceAndUnknownNames) {
    // Registering is repeatable: twice here and again inside each create, with both names still
    // working afterwards.
    algo::registerCommissionManagers();
    algo::registerCommissionManagers();
    auto* factory = Factory::getInstance();
    EXPECT_TRUE(factory->isRegistered("SimpleCommissionManager"));
    EXPECT_TRUE(factory->isRegistered("StrategyCommissionManager"));
    auto a = create("SimpleCommissionManager");
    auto b = create("SimpleCommissionManager");
    ASSERT_NE(a, nullptr);
    // Each creation gives a new object, so a rate set on one manager does not reach another.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(create("NoSuchCommissionManager"), nullptr);
}

// The router of a local back-test keeps the real simple manager under "backtest", current, and
// the rate set on it is what a fill pays.
TEST_F(CommissionTest, TheRoutersBacktestManagerIsTheSimpleOneAndChargesItsRate) {
    // Declared ahead of the router, so it is destroyed after it.
    algo::GlobalConfigGuard settings;
    algo::DownStreamManager router("res-commission-router");
    ASSERT_TRUE(router.initCommissionManager());
    algo::ICommissionManager* backtest = router.getCommissionManager("backtest");
    // Stops the test if the manager is missing or of another class, before the pointer is used
    // below.
    ASSERT_NE(dynamic_cast<algo::SimpleCommissionManager*>(backtest), nullptr);
    // Both calls lead to the same object, so the rate set through one pointer is charged through
    // the other: 1,000,000 x 3 / 10000 = 300.
    EXPECT_EQ(router.getDefaultCommissionManager(), backtest);
    backtest->setRate(3);
    auto order = orderOf("s");
    auto fill = fillOf(10000, 100);
    router.getDefaultCommissionManager()->calculate(order, fill);
    EXPECT_DOUBLE_EQ(fill->execution.baseOrder.commission, 300);
    EXPECT_DOUBLE_EQ(backtest->estimate("s", 1000000), 300);
}

}  // namespace
