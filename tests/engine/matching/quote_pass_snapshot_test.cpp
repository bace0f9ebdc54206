// A quote's pass over the waiting orders works on a copy of the symbol's orders: one cancelled
// from a report of the pass is not tried, the others still are, and one entered from a report
// waits for the next quote.

#include "matching_test_util.h"
#include "support/order/contract_checker.h"

namespace matching_test {
namespace {

using algo::OS_BUY;
using algo::OT_LIMIT;

TEST_F(MatchingTest, QuotePassSkipsOrdersCancelledFromItsReportsAndKeepsTheRest) {
    for (const std::string& className : kClasses) {
        SCOPED_TRACE(className);
        recorder.reports.clear();
        recorder.onReport = nullptr;
        auto adaptor = make(className);
        for (const char* id : {"a", "b", "c"}) enter(*adaptor, order(id, OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 9));
        bool acted = false;
        recorder.onReport = [&](const Report& r) {
            if (r.execType != algo::EXEC_FILLED || r.id != "a" || acted) return;
            acted = true;
            auto cancel = order("b", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 9);
            checker.expect(order_test::ContractChecker::kCancel, cancel);
            adaptor->cancelOrder(cancel);
            enter(*adaptor, order("inner", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 8));
        };
        adaptor->onQuote(quoteAt(*adaptor, 9, 100000));
        std::vector<std::pair<int32_t, std::string>> seen;
        for (const Report& r : recorder.reports) seen.emplace_back(r.execType, r.id);
        const std::vector<std::pair<int32_t, std::string>> expected = {
            {algo::EXEC_NEW, "a"},         {algo::EXEC_NEW, "b"},      {algo::EXEC_NEW, "c"},
            {algo::EXEC_FILLED, "a"},      {algo::EXEC_CANCELED, "b"}, {algo::EXEC_NEW, "inner"},
            {algo::EXEC_FILLED, "c"}};
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(adaptor->heldOrders(), 1u);  // inner, entered during the pass
        EXPECT_TRUE(adaptor->orderMap.contains("600000.CS", "inner"));
        recorder.reports.clear();
        adaptor->onQuote(quoteAt(*adaptor, 8, 100000));
        ASSERT_EQ(recorder.reports.size(), 1u);
        EXPECT_EQ(recorder.reports[0].execType, algo::EXEC_FILLED);
        EXPECT_EQ(recorder.reports[0].id, "inner");
        EXPECT_EQ(adaptor->heldOrders(), 0u);
    }
    EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
}

}  // namespace
}  // namespace matching_test
