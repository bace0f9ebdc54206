// The router's "backtest" commission manager, the real one, charging a fill that a recording
// adaptor reports: the fill and the stored order carry the commission at the rate set on it.

#include <gtest/gtest.h>

#include "engine/order/commission_managers.h"
#include "tests/engine/order/order_flow_fixture.h"

namespace {

using order_test::Outcome;

class CommissionFillTest : public order_test::OrderFlowTest {
  protected:
    void SetUp() override {
        order_test::OrderFlowTest::SetUp();
        // The fixture's counting double stands under the real class name; the real one replaces it.
        kiv::ObjectFactoryMgr<algo::ICommissionManager>::getInstance()->registerCreator(
            "SimpleCommissionManager", [] { return new algo::SimpleCommissionManager; });
        ASSERT_TRUE(router.initCommissionManager());
        simple = dynamic_cast<algo::SimpleCommissionManager*>(router.getCommissionManager("backtest"));
        ASSERT_NE(simple, nullptr);
        ASSERT_EQ(router.getDefaultCommissionManager(), simple);
    }
    algo::SimpleCommissionManager* simple = nullptr;
};

TEST_F(CommissionFillTest, AFillCarriesTheCommissionAtTheRateSetOnBacktest) {
    struct Case {
        double rate;
        double commission;  // of a fill of 100 at 10 (value 1000)
    };
    for (const Case& c : {Case{10, 1.0}, Case{3, 0.3}, Case{0, 0}}) {
        SCOPED_TRACE(c.rate);
        simple->setRate(c.rate);
        adaptor->script({Outcome::accept(), Outcome::fill(100, 10)});
        hub.sendEvent(newRequest("600000.CS", algo::OS_BUY, algo::PE_OPEN, 100, 10));
        const algo::Order order = lastNewAnswer();
        EXPECT_EQ(order.ordStatus, algo::OST_FILLED);
        const auto local = updates();
        ASSERT_FALSE(local.empty());
        ASSERT_TRUE(local.back().hasExecution);
        EXPECT_NEAR(local.back().execution.baseOrder.commission, c.commission, 1e-9);
        EXPECT_NEAR(store.getOrder(order.baseOrder.id)->order.baseOrder.commission, c.commission, 1e-9);
    }
}

}  // namespace
