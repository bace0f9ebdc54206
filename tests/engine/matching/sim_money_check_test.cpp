// The live-quote adaptor's money check on later quotes: an order with nothing filled is refused,
// one with fills keeps them and only its remainder is cancelled, as at entry.

#include "sim_test_util.h"

namespace matching_test {
namespace {

using namespace algo;

// bid 9.99, ask 10, limits 9..11: the cap is the volume cut to lots of 100.
Quote liveTick(double volume) { return tick("600000.CS", 9.99, 10, 10, 11, 9, volume); }

TEST_F(SimAdaptorTest, AFailedMoneyCheckCancelsTheRemainderOfAnOrderWithFills) {
    struct Row {
        const char* name;
        bool beforeOpen;     // booked before the open (part filled at entry when firstVolume > 0)
        double firstVolume;  // of the quote before the money runs short; 0: none
        int32_t status;
    };
    const Row rows[] = {
        {"working, nothing filled", false, 0, OST_REJECTED},
        {"working, part filled", false, 600, OST_CANCELED},
        {"before the open, part filled at entry", true, 600, OST_CANCELED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setMode(0);
        recorder.reports.clear();
        auto adaptor = makeSim();
        if (row.beforeOpen) {
            adaptor->setQuote(liveTick(row.firstVolume));
            enter(*adaptor, beforeOpen("m", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 10));
        } else {
            enter(*adaptor, order("m", OS_BUY, OT_LIMIT, TIF_DAY, 1000, 10));
            if (row.firstVolume > 0) adaptor->onQuote(liveTick(row.firstVolume));
        }
        const double filled = row.firstVolume;
        ASSERT_DOUBLE_EQ(last().order->order.cumQty, filled);
        ASSERT_EQ(adaptor->bookedOrders(), 1u);
        adaptor->account2Cash[kAccount] = 100;  // below any remainder
        adaptor->onQuote(liveTick(100000));
        EXPECT_EQ(last().execType, row.status);
        EXPECT_EQ(last().status, row.status);
        EXPECT_EQ(last().message, text(Tavrin::ENO_ORDER_CREDIT_CHECK));
        EXPECT_DOUBLE_EQ(last().order->order.cumQty, filled) << "the fills stay";
        EXPECT_EQ(adaptor->bookedOrders(), 0u);
    }
    expectContractKept();
}

}  // namespace
}  // namespace matching_test
