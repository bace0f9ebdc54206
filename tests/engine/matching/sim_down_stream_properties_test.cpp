// Seeded random runs of the live-quote adaptor in run modes 0 and 2: quotes, orders of every
// type and time in force, amendments, cancels, deposits, cash resets and day ends. After every
// step: no overfill and executions adding up, fills within the order's price and the tick's
// limits, fills between two quotes within the quote's volume share, the adaptor's cash never
// below 0, one final report per order and none after it. The failing seed is in the trace.

#include <map>
#include <random>

#include "framework/event/event_req_rsp.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "sim_test_util.h"

namespace matching_test {
namespace {

using namespace algo;

// Drives a fresh adaptor through 80 random steps per run and checks every report a step produced
// before taking the next one. The recorder collects the reports, and a cursor into its list marks
// how far the checks have got. The checks compare each report with state kept beside the adaptor:
// the last quote, the volume filled since it, the quantity executed per order and the orders
// already finished. Every random choice comes from one generator, so adding, removing or
// reordering a draw changes all later steps of every seed.
struct Draw {
    std::mt19937 rng;
    explicit Draw(uint32_t seed) : rng(seed) {}
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    // Moves p by a whole number of ticks of 0.01, both ends included: with ticks 20 the draw is 0
    // to 40, less 20, so a p of 10 gives 9.80 to 10.20.
    double around(double p, int ticks) { return p + 0.01 * (pick(2 * ticks + 1) - ticks); }
};

class SimAdaptorProperties : public SimAdaptorTest {
  protected:
    // The reports of one order, for a failure's message.
    std::string history(const std::string& id) const {
        std::string out = id;
        for (const Report& r : recorder.reports) {
            if (r.id != id) continue;
            out += "\n  type " + std::to_string(r.execType) + " status " + std::to_string(r.status) + " fill " +
                   std::to_string(r.fillQty) + " tif " + std::to_string(r.order->order.tif) + " order type " +
                   std::to_string(r.order->order.orderType) + " qty " + std::to_string(r.order->order.baseOrder.qty) +
                   " " + r.message;
        }
        return out;
    }

    void runSeed(uint32_t seed, int32_t mode) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " run mode " + std::to_string(mode));
        setMode(mode);
        // Order ids are built from the step number and repeat in every run, so reports left from
        // the previous seed would be mixed up with this one's.
        recorder.reports.clear();
        auto adaptor = makeSim();
        StrategyStaticConf conf;
        conf.extendParams["order_volume_ratio"] = "0.5";
        adaptor->registerStrategy("S2", conf);
        Draw run(seed);
        std::vector<OrderWrapperPtr> sent;
        std::map<std::string, double> filledSinceQuote;  // by strategy (run mode 2) or "" (below)
        Quote lastQuote;
        bool quoted = false;
        size_t seen = 0;
        std::map<std::string, double> executed;
        std::map<std::string, bool> finished;
        for (int step = 0; step < 80; ++step) {
            // Out of ten draws, three send a quote, four an order, one a cancel or amendment and
            // one a cash event. The last ends the day only one time in three. A 7 drawn before any
            // order was sent does nothing, but the checks still run.
            const int what = run.pick(10);
            if (what <= 2) {
                const double p = run.around(10, 20);
                Quote q = run.pick(3) == 0 ? bar("600000.CS", run.around(p, 5), p, 100 * run.pick(20))
                                           : tick("600000.CS", p - 0.01, p, p, run.pick(2) ? p + 0.3 : 0,
                                                  run.pick(2) ? p - 0.3 : 0, 100 * run.pick(20) + run.pick(2) * 50);
                if (run.pick(2)) {
                    adaptor->onQuote(q);
                } else {
                    adaptor->setQuote(q);
                }
                lastQuote = q;
                quoted = true;
                // Both ways of passing a quote start a new volume allowance, so the tally restarts
                // with either.
                filledSinceQuote.clear();
            } else if (what <= 6) {
                const int32_t types[] = {OT_MARKET, OT_LIMIT, OT_LIMIT, OT_FORCE_SETTLE};
                const int32_t type = types[run.pick(4)];
                // A quarter of the orders get 50 to 349, mostly not a multiple of 100; the rest
                // get 100 to 1500 in steps of 100.
                const double qty = run.pick(4) == 0 ? 50 + run.pick(300) : 100.0 * (1 + run.pick(15));
                auto o = order("o" + std::to_string(step), run.pick(2) ? OS_BUY : OS_SELL, type, run.pick(9), qty,
                               type == OT_MARKET ? 0 : run.around(10, 30), "600000.CS",
                               run.pick(2) ? PE_OPEN : PE_CLOSE,
                               run.pick(4) == 0 ? engine_fixture::at(D1, 8) : engine_fixture::at(D1, 10));
                if (run.pick(2)) o->order.baseOrder.strategyId = "S2";
                sent.push_back(o);
                enter(*adaptor, o);
            } else if (what == 7 && !sent.empty()) {
                // Finished orders stay in the list on purpose of the checks below: requests may
                // hit an order that has already ended.
                const auto& o = sent[run.pick(static_cast<int>(sent.size()))];
                if (run.pick(2)) {
                    cancel(*adaptor, makeOrderWrapper(o->order));
                } else {
                    amend(*adaptor, makeOrderWrapper(o->order), run.pick(2) ? run.around(10, 30) : 0,
                          run.pick(2) ? 100.0 * (1 + run.pick(20)) : 0);
                }
            } else if (what == 8) {
                kiv::EventPtr event = kiv::createEvent(run.pick(2) ? EN_ACCOUNT_ADD_CASH : EN_ACCOUNT_RESET_DATA, "", "");
                if (event->getEName() == EN_ACCOUNT_ADD_CASH) {
                    AccountCash cash;
                    cash.accountId = kAccount;
                    cash.cash = 1000.0 * run.pick(10);
                    event->setObject(cash);
                } else {
                    AccountReset reset;
                    reset.accountId = kAccount;
                    event->setObject(reset);
                }
                adaptor->onEvent(event);
            } else if (what == 9 && run.pick(3) == 0) {
                adaptor->doDailySettlement();
                // After a day end no quote counts as current, so a fill before the next quote
                // fails the check below, unless the order is a force settle.
                quoted = false;
                filledSinceQuote.clear();
            }
            // Must run within the step: fills are measured against lastQuote and filledSinceQuote,
            // which the next quote overwrites.
            for (; seen < recorder.reports.size(); ++seen) {
                const Report& r = recorder.reports[seen];
                const Order& o = r.order->order;
                // This refusal answers a request, not the order itself, so it neither finishes the
                // order nor counts as a report after its end.
                const bool requestRefusal = r.execType == EXEC_REJECTED && r.message == text(250);
                if (!requestRefusal) {
                    ASSERT_FALSE(finished[r.id]) << "report after the final one: " << r.id << history(r.id);  // (e)
                    if (isFinalOrderStatus(r.execType) && r.order->order.ordStatus == r.execType) {
                        finished[r.id] = true;
                    }
                }
                ASSERT_GE(o.cumQty, 0) << r.id;  // (a)
                ASSERT_LE(o.cumQty, o.baseOrder.qty + 1e-6) << history(r.id);
                if (r.execType != EXEC_FILLED && r.execType != EXEC_PARTIALLY_FILLED) continue;
                ASSERT_GT(r.fillQty, 0) << r.id;
                executed[r.id] += r.fillQty;
                // The running sum must match at each fill, not just at the end: after fills of 300
                // and 200 the second report has to show 500.
                ASSERT_NEAR(executed[r.id], o.cumQty, 1e-6) << r.id;
                // A force settle fills at exactly its own price. It skips the remaining checks, so
                // it needs no quote and uses up none of the volume share.
                if (o.orderType == OT_FORCE_SETTLE) {
                    ASSERT_DOUBLE_EQ(r.fillPrice, o.baseOrder.price) << r.id;  // (b)
                    continue;
                }
                ASSERT_TRUE(quoted) << r.id;
                const bool buy = o.baseOrder.side == OS_BUY;
                if (o.orderType == OT_LIMIT && buy) {
                    ASSERT_LE(r.fillPrice, o.baseOrder.price + 1e-6) << r.id;
                }
                if (o.orderType == OT_LIMIT && !buy) {
                    ASSERT_GE(r.fillPrice, o.baseOrder.price - 1e-6) << r.id;
                }
                // Only quotes with a timeSpan of 0 and a limit above 0 are checked. The comparison
                // is strict: with a ceil of 10.30, a buy filled at 10.30 fails.
                if (lastQuote.timeSpan == 0 && buy && lastQuote.ceil > 0) {
                    ASSERT_LT(r.fillPrice, lastQuote.ceil) << r.id;
                }
                if (lastQuote.timeSpan == 0 && !buy && lastQuote.floor > 0) {
                    ASSERT_GT(r.fillPrice, lastQuote.floor) << r.id;
                }
                // (c): the share of the last quote's volume, per strategy in run mode 2.
                const std::string& strategy = o.baseOrder.strategyId;
                // In run mode 0 all strategies draw on one allowance under the empty key. With a
                // share of 0.5 and a volume of 1000, fills of 300 and 200 pass and any further
                // fill before the next quote fails.
                const std::string key = mode == 2 ? strategy : "";
                filledSinceQuote[key] += r.fillQty;
                const double share = mode == 2 ? adaptor->getStrategyVolumeRatio(strategy) : adaptor->orderVolumeRatio;
                ASSERT_LE(filledSinceQuote[key], share * lastQuote.lastVolume + 1e-6) << r.id;
            }
            for (const auto& [account, cash] : adaptor->account2Cash) ASSERT_GE(cash, -1e-6) << account;  // (d)
        }
        adaptor->doDailySettlement();
        EXPECT_EQ(adaptor->bookedOrders(), 0u);
    }
};

TEST_F(SimAdaptorProperties, SeededRunsKeepTheInvariants) {
    for (const int32_t mode : {0, 2}) {
        for (uint32_t seed = 1; seed <= 200; ++seed) {
            runSeed(seed, mode);
            // A failed ASSERT only leaves runSeed, so without this the remaining seeds would still
            // run and bury the first failure.
            if (HasFatalFailure()) return;
        }
    }
    expectContractKept();
}

}  // namespace
}  // namespace matching_test
