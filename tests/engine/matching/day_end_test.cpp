// The day end on every simulated adaptor: it expires the orders of the day it settles (and
// earlier ones), never an order dated a later trade day, which is what an order placed on the
// day's last bar (15:00) is; that order trades at its own day's first quote.

#include "sim_test_util.h"

namespace matching_test {
namespace {

using namespace algo;

// Entered at 15:00 of D1, after the close: dated D2, so it waits before D2's open.
OrderWrapperPtr onTheClose(const std::string& id, double qty) {
    return order(id, OS_BUY, OT_LIMIT, TIF_DAY, qty, 10.5, "600000.CS", PE_OPEN, engine_fixture::at(D1, 15), D2);
}

// A quote of D2 at 10 with room for everything: a 60-second bar, or a tick on the tick adaptors.
Quote firstOfD2(bool tickQuote) {
    Quote q = tickQuote ? tick("600000.CS", 10, 10, 10, 0, 0, 100000) : bar("600000.CS", 10, 10, 100000, 60, D2);
    q.tradeDate = D2;
    return q;
}

class DayEndTest : public SimAdaptorTest {
  protected:
    // One adaptor of each kind, as IDownStreamAdaptor, with whether it matches on ticks.
    struct Made {
        std::string name;
        std::unique_ptr<IDownStreamAdaptor> adaptor;
        bool tick;
    };
    std::vector<Made> everyAdaptor() {
        std::vector<Made> out;
        for (const std::string& className : kClasses) {
            auto adaptor = make(className);
            const bool tick = adaptor->kind.tick;
            out.push_back({className, std::move(adaptor), tick});
        }
        out.push_back({"SimDownStreamAdaptor", makeSim(), true});
        return out;
    }
    void enterOn(IDownStreamAdaptor& adaptor, const OrderWrapperPtr& order) {
        checker.expect(order_test::ContractChecker::kNew, order);
        adaptor.newOrder(order);
    }
    static void quoteTo(IDownStreamAdaptor& adaptor, const Quote& quote) {
        if (auto* backTest = dynamic_cast<BackTestMatchingAdaptor*>(&adaptor)) {
            backTest->onQuote(quote);
        } else {
            dynamic_cast<SimDownStreamAdaptor&>(adaptor).onQuote(quote);
        }
    }
    std::vector<std::string> idsOf(int32_t execType) const {
        std::vector<std::string> out;
        for (const Report& r : recorder.reports) {
            if (r.execType == execType) out.push_back(r.id);
        }
        return out;
    }
};

TEST_F(DayEndTest, TheDayEndKeepsTheNextDaysOrderForItsFirstQuote) {
    for (Made& made : everyAdaptor()) {
        SCOPED_TRACE(made.name);
        IDownStreamAdaptor& adaptor = *made.adaptor;
        recorder.reports.clear();
        // "W": a D1 order waiting in the session; "C": placed on the close, dated D2.
        clock()->setTime(engine_fixture::at(D1, 10));
        enterOn(adaptor, order("W", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9.5));
        clock()->setTime(engine_fixture::at(D1, 15));
        enterOn(adaptor, onTheClose("C", 300));
        ASSERT_EQ(idsOf(EXEC_NEW), (std::vector<std::string>{"W", "C"}));

        adaptor.doDailySettlement(D1);
        EXPECT_EQ(idsOf(EXEC_EXPIRED), std::vector<std::string>{"W"});
        EXPECT_EQ(recorder.reports.back().message, "expired at day end");

        clock()->setTime(engine_fixture::at(D2, 9, 31));
        quoteTo(adaptor, firstOfD2(made.tick));
        ASSERT_EQ(idsOf(EXEC_FILLED), std::vector<std::string>{"C"});
        const Report& fill = recorder.reports.back();
        EXPECT_DOUBLE_EQ(fill.fillQty, 300);
        EXPECT_DOUBLE_EQ(fill.fillPrice, 10);
        EXPECT_EQ(fill.order->order.modified, engine_fixture::at(D2, 9, 30)) << "stamped with D2's open";

        // The day end of D2 then has nothing left to expire; a day end naming no day ends all.
        adaptor.doDailySettlement(D2);
        EXPECT_EQ(idsOf(EXEC_EXPIRED), std::vector<std::string>{"W"});
        clock()->setTime(engine_fixture::at(D1, 15));
        enterOn(adaptor, onTheClose("K", 100));
        adaptor.doDailySettlement();
        EXPECT_EQ(idsOf(EXEC_EXPIRED), (std::vector<std::string>{"W", "K"}));
    }
    expectContractKept();
}

}  // namespace
}  // namespace matching_test
