// The day-cash check of an opening order counts the commission estimate of the router's current
// manager: an order whose value alone fits the cash is refused once the estimate is added.

#include <gtest/gtest.h>

#include "engine/order/commission_managers.h"
#include "engine/order/down_stream_manager.h"
#include "matching_test_util.h"

namespace {

using namespace matching_test;
using algo::OS_BUY;
using algo::OT_LIMIT;

class CommissionMoneyCheckTest : public MatchingTest {
  protected:
    void SetUp() override {
        MatchingTest::SetUp();
        algo::registerCommissionManagers();
        router = algo::ResManager::getInstance()->getDownStreamManager(kRes);
        if (router->getDefaultCommissionManager() == nullptr) {
            ASSERT_TRUE(router->initCommissionManager());
        }
        commission = router->getDefaultCommissionManager();
        ASSERT_NE(commission, nullptr);
    }
    // The shared resource's manager charges nothing for the tests that follow.
    void TearDown() override { commission->setRate(0); }

    // The reports of one opening order of 100 at 10 (value 1000, the whole cash) at this rate.
    int32_t openWholeCash(const std::string& className, double rate) {
        recorder.reports.clear();
        setCash(1000);
        commission->setRate(rate);
        auto adaptor = make(className);
        adaptor->setLastQuoteForTest(quoteAt(*adaptor, 10, 100000), 100000);
        enter(*adaptor, order("open", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 10));
        EXPECT_EQ(recorder.reports.size(), 1u);
        EXPECT_TRUE(checker.violations().empty());
        return recorder.reports.empty() ? -1 : recorder.reports[0].execType;
    }

    algo::DownStreamManager* router = nullptr;
    algo::ICommissionManager* commission = nullptr;
};

TEST_F(CommissionMoneyCheckTest, TheEstimateDecidesAnOrderThatFitsTheCashAlone) {
    for (const std::string& className : kClasses) {
        SCOPED_TRACE(className);
        commission->setRate(100);
        ASSERT_GT(commission->estimate("S1", 1000), 0);
        EXPECT_EQ(openWholeCash(className, 100), algo::EXEC_REJECTED);
        EXPECT_EQ(recorder.reports[0].message, "Insufficient cash available");
        EXPECT_EQ(openWholeCash(className, 0), algo::EXEC_FILLED);
    }
}

}  // namespace
