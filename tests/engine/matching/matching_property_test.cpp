// Seeded random runs of quotes, orders, amendments, cancels, deposits, resets and day ends on the
// three adaptors, with the matching invariants checked after every step. A failure names its seed;
// MATCHING_SEEDS sets how many seeds each class runs (2,000 by default; 200 under a sanitizer,
// which runs each step ten to twenty times slower).

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "matching_test_util.h"

namespace matching_test {
namespace {

// Tolerance for quantities and prices: far below the 0.01 step the prices move in, yet wide enough
// for the rounding that sums of quantity x price build up. The day cash check uses a looser 1e-3,
// since its sums are near a million.
constexpr double kEps = 1e-6;
constexpr double kStartCash = 1000000;

// What the reports alone say about one order id. The sums are kept apart from the order's own
// cumQty and avgPx so that the two can be compared after a fill.
struct OrderBook {
    double filled = 0;  // sum of the reported fills
    double value = 0;   // sum of their quantity x price
    int finals = 0;
    bool reportAfterFinal = false;
    std::string trail;  // the reported types, for the failure text
};

// Checks every report as it arrives, against the adaptor's last quote and the model's cash.
class PropertyRecorder : public algo::IDownStreamListener {
  public:
    void onState(bool, algo::IDownStreamAdaptor*) override {}
    // A refused cancel or amendment leaves the order as it was: no property to check.
    void onRequestRefused(const algo::OrderWrapperPtr&, int32_t, const std::string&) override {}
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution,
                 const std::string&, int32_t) override {
        // A request's copy carries no state of the held order: nothing to check on it.
        if (requests.count(order.get()) != 0) return;
        const algo::Order& o = order->order;
        OrderBook& book = books[o.baseOrder.id];
        book.trail += std::to_string(execType) + " ";
        // Tested before the count goes up, so the final report does not flag itself; a second
        // final report both sets the flag and raises the count.
        if (book.finals > 0) book.reportAfterFinal = true;
        if (algo::isFinalOrderStatus(execType)) ++book.finals;
        if (execType != o.ordStatus) failures.push_back("type differs from status: " + o.baseOrder.id);
        // Acknowledgements, cancels and expiries carry no execution; the fill checks below would
        // divide by a filled quantity that may still be 0.
        if (!execution) return;
        const double q = execution->execution.baseOrder.qty;
        const double p = execution->execution.baseOrder.price;
        book.filled += q;
        book.value += q * p;
        if (std::fabs(book.filled - o.cumQty) > kEps) failures.push_back("fills differ from cumQty: " + o.baseOrder.id);
        if (o.cumQty > o.baseOrder.qty + kEps) failures.push_back("overfill: " + o.baseOrder.id);
        // The average is weighted by quantity: 100 at 10.00 and then 300 at 10.04 give 4012 / 400
        // = 10.03, which the order must already carry when the second fill is reported.
        if (std::fabs(book.value / book.filled - o.avgPx) > kEps) failures.push_back("avgPx: " + o.baseOrder.id);
        if (!priceOfQuote(p)) failures.push_back("price not of the quote: " + o.baseOrder.id);
        if (o.orderType == algo::OT_LIMIT) {
            // A buy may not pay more than its limit and a sell may not receive less: with a limit
            // of 10.00, a buy filled at 10.01 or a sell at 9.99 fails.
            const bool beyond = o.baseOrder.side == algo::OS_BUY ? p > o.baseOrder.price + kEps
                                                                  : p < o.baseOrder.price - kEps;
            if (beyond) failures.push_back("beyond the limit: " + o.baseOrder.id);
        }
        // Price limits act on ticks alone (timeSpan 0), and a ceil of 0 means the tick has none.
        // At the ceiling a buy must not fill, at the floor a sell must not.
        if (quote.timeSpan == 0 && quote.ceil > 0 &&
            (o.baseOrder.side == algo::OS_BUY ? p >= quote.ceil - kEps : p <= quote.floor + kEps)) {
            failures.push_back("at the price limit: " + o.baseOrder.id);
        }
        if (volumeLimit) {
            // The cap is shared by the orders a quote fills, so the sum runs across ids. With a
            // volume of 1050 and a ratio of 0.5, all fills until the next quote may reach 525
            // together.
            filledSinceQuote += q;
            if (filledSinceQuote > quote.lastVolume * ratio + kEps) failures.push_back("above the volume cap");
            // A fill that leaves a remainder must be a multiple of the 100 lot, so a cap of 525
            // may give 500 but not 525. A completing fill is exempt, because the order quantity
            // itself may be odd.
            if (execType == algo::EXEC_PARTIALLY_FILLED && std::fmod(q, 100) != 0) {
                failures.push_back("a cut fill not in lots: " + o.baseOrder.id);
            }
        }
        const double cashValue = q * p;
        // The model goes by the position effect and not by the side: an opening fill takes cash
        // even on a sell, and a closing fill returns it while the day's entry is seeded.
        if (o.baseOrder.positionEffect == algo::PE_OPEN) {
            cash -= cashValue;
        } else if (cashSeeded) {
            cash += cashValue;
        }
    }

    // A bar may fill at its open or close, a tick at its ask, bid or last. The check reads the
    // recorder's own copy of the quote, so that copy must be replaced before the adaptor sees the
    // new one.
    bool priceOfQuote(double p) const {
        if (quote.timeSpan != 0) return std::fabs(p - quote.open) < kEps || std::fabs(p - quote.close) < kEps;
        return std::fabs(p - quote.ask) < kEps || std::fabs(p - quote.bid) < kEps || std::fabs(p - quote.last) < kEps;
    }

    std::map<std::string, OrderBook> books;
    // Addresses of the cancel and amendment requests. They share the id of the order they name, so
    // the id could not tell the two apart.
    std::set<const algo::OrderWrapper*> requests;
    std::vector<algo::OrderWrapperPtr> keptRequests;  // alive, so no copy reuses an address
    std::vector<std::string> failures;
    algo::Quote quote;
    double filledSinceQuote = 0;
    bool volumeLimit = true;
    double ratio = 1;
    double cash = kStartCash;
    bool cashSeeded = false;
};

class MatchingProperties : public MatchingTest {
  protected:
    // One seeded run; an empty result when every invariant held.
    std::string runSeed(const std::string& className, uint32_t seed) {
        // The standard fixes the sequence of mt19937, and the draws take plain remainders of it,
        // so a failing seed replays its run with the same build. Adding or moving a draw changes
        // what follows it for the seed.
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        auto adaptor = make(className);
        PropertyRecorder rec;
        adaptor->registerListener(&rec);
        rec.volumeLimit = pick(4) != 0;
        adaptor->volumeLimit = rec.volumeLimit;
        const double ratios[] = {0.1, 0.5, 1.0};
        rec.ratio = ratios[pick(3)];
        adaptor->setOrderVolumeRatio(rec.ratio);
        const std::string account = kAccount;
        // Writes the adaptor's entry and the model together, so that any later difference comes
        // from a fill, a deposit or a reset.
        auto seedCash = [&] {
            adaptor->accountCashMap[account] = kStartCash;
            rec.cash = kStartCash;
            rec.cashSeeded = true;
        };
        int next = 0;
        // Ids pile up over the three days and are not removed when an order ends, so later
        // requests also hit filled, cancelled and expired orders.
        std::vector<std::string> ids;
        const int32_t days[] = {D1, D2, 20210106};
        for (int32_t day : days) {
            seedCash();
            // The day starts between 9.80 and 10.20: a draw of 0 gives 10 - 0.2, a draw of 40
            // gives 10 + 0.4 - 0.2.
            double price = 10 + 0.01 * pick(41) - 0.2;
            // Orders before the open.
            clock()->setTime(engine_fixture::at(day, 8));
            for (int i = pick(3); i > 0; --i) {
                const std::string id = "B" + std::to_string(next++);
                ids.push_back(id);
                adaptor->newOrder(randomOrder(id, rng, price, engine_fixture::at(day, 8), day));
            }
            clock()->setTime(engine_fixture::at(day, 10));
            for (int step = 0; step < 25; ++step) {
                // Out of ten draws, three send a quote, three a new order, two a cancel or
                // amendment, one a deposit and one a cash reset.
                switch (pick(10)) {
                    case 0:
                    case 1:
                    case 2: {
                        price = std::max(0.5, price + 0.01 * (pick(21) - 10));
                        rec.quote = randomQuote(*adaptor, rng, price, day);
                        // The new quote and the zeroed sum must be in place before onQuote,
                        // because held orders fill and report inside that call.
                        rec.filledSinceQuote = 0;
                        adaptor->onQuote(rec.quote);
                        break;
                    }
                    case 3:
                    case 4:
                    case 5: {
                        const std::string id = "N" + std::to_string(next++);
                        ids.push_back(id);
                        adaptor->newOrder(randomOrder(id, rng, price, engine_fixture::at(day, 10), day));
                        break;
                    }
                    case 6:
                    case 7: {
                        if (ids.empty()) break;
                        auto request = order(ids[pick(static_cast<int>(ids.size()))], algo::OS_BUY, algo::OT_LIMIT,
                                             algo::TIF_DAY, 100, price);
                        // Registered before the call, since a report on the request can arrive
                        // while the call is still running.
                        rec.requests.insert(request.get());
                        rec.keptRequests.push_back(request);
                        if (pick(2) == 0) {
                            adaptor->cancelOrder(request);
                        } else {
                            // From 100 to 3000, one time in four with 37 on top to break the lot.
                            // The draw ignores what has already filled, so an amendment may ask
                            // for less than that.
                            const double qty = 100.0 * (1 + pick(30)) + (pick(4) == 0 ? 37 : 0);
                            const double newPrice = pick(3) == 0 ? 0 : price + 0.01 * (pick(21) - 10);
                            adaptor->amendOrder(request, newPrice, qty);
                        }
                        break;
                    }
                    case 8: {
                        const double amount = 1000.0 * pick(50);
                        kiv::EventPtr deposit = kiv::createEvent(algo::EN_ACCOUNT_ADD_CASH, "", "");
                        algo::AccountCash payload;
                        payload.accountId = account;
                        payload.cash = amount;
                        deposit->setObject(payload);
                        adaptor->onEvent(deposit);
                        rec.cash += amount;
                        break;
                    }
                    default: {
                        // A cash reset drops the entry; seeded again as the day start does.
                        kiv::EventPtr reset = kiv::createEvent(algo::EN_ACCOUNT_RESET_DATA, "", "");
                        algo::AccountReset payload;
                        payload.accountId = account;
                        reset->setObject(payload);
                        adaptor->onEvent(reset);
                        if (adaptor->accountCashMap.count(account) != 0) return "reset kept the entry";
                        seedCash();
                    }
                }
                // Checked after each step, so a wrong debit is caught at the step that made it.
                // Opening fills must also be held back before they take the entry below 0.
                const auto entry = adaptor->accountCashMap.find(account);
                if (entry != adaptor->accountCashMap.end()) {
                    if (std::fabs(entry->second - rec.cash) > 1e-3) {
                        return "day cash " + std::to_string(entry->second) + " != " + std::to_string(rec.cash);
                    }
                    if (entry->second < -kEps) return "day cash below 0";
                }
                if (!rec.failures.empty()) return rec.failures.front();
            }
            adaptor->doDailySettlement();
            rec.cashSeeded = false;
            if (adaptor->heldOrders() != 0) return "orders held after the day end";
        }
        // By now the last day has settled, so each id must have ended once. An id that was never
        // reported gets an empty book here and fails with 0 finals and an empty trail.
        for (const auto& id : ids) {
            const OrderBook& book = rec.books[id];
            if (book.finals != 1) return "not exactly one final report: " + id + " reports " + book.trail;
            if (book.reportAfterFinal) return "a report after the final one: " + id + " reports " + book.trail;
        }
        // Catches what the last settlement recorded, as no step follows it to look.
        return rec.failures.empty() ? "" : rec.failures.front();
    }

    static algo::Quote randomQuote(const algo::BackTestMatchingAdaptor& adaptor, std::mt19937& rng, double price,
                                   int32_t day) {
        const double volume = 100.0 * (rng() % 50) + (rng() % 3 == 0 ? 50 : 0);
        algo::Quote q;
        if (adaptor.kind.tick) {
            q = tick("600000.CS", price - 0.01, price + 0.01, price, 0, 0, volume);
            if (rng() % 2 == 0) {
                // Limits lie 0 to 4 steps from the price, rounded to whole cents. At a price of
                // 10.00 a draw of 1 puts the ceiling at 10.01, right on the ask, so buys at the
                // ask must be stopped.
                q.ceil = std::round((price + 0.01 * (rng() % 5)) * 100) / 100;
                q.floor = std::round((price - 0.01 * (rng() % 5)) * 100) / 100;
            }
            if (rng() % 5 == 0) q.ask = 0;
        } else {
            const int64_t span = adaptor.kind.className == "CSBackTestDailyBarAdaptor" ? 86400 : 60;
            q = bar("600000.CS", price + 0.01 * (static_cast<int>(rng() % 11) - 5), price, volume, span);
            // The bar helper sets limits of 11 and 9; they are cleared here.
            q.ceil = 0;
            q.floor = 0;
        }
        q.tradeDate = day;
        return q;
    }

    static algo::OrderWrapperPtr randomOrder(const std::string& id, std::mt19937& rng, double price, int64_t created,
                                             int32_t day) {
        const int32_t types[] = {algo::OT_MARKET, algo::OT_LIMIT, algo::OT_LIMIT};
        const int32_t type = types[rng() % 3];
        const int32_t side = rng() % 2 == 0 ? algo::OS_BUY : algo::OS_SELL;
        const int32_t effect = rng() % 2 == 0 ? algo::PE_OPEN : algo::PE_CLOSE;
        // Raw codes 0 to 8 are drawn without regard to the order type, so combinations that entry
        // refuses come up too.
        const int32_t tif = static_cast<int32_t>(rng() % 9);
        const double qty = 100.0 * (1 + rng() % 40) + (rng() % 5 == 0 ? 50 : 0);
        const double limit = type == algo::OT_LIMIT ? price + 0.01 * (static_cast<int>(rng() % 21) - 10) : 0;
        return order(id, side, type, tif, qty, limit, "600000.CS", effect, created, day);
    }
};

int seedsPerClass() {
    const char* text = std::getenv("MATCHING_SEEDS");
    // Unset, zero, negative and non-numeric values all fall back to the default, as atoi returns 0
    // for text without a number.
    const int seeds = text != nullptr ? std::atoi(text) : 0;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kDefaultSeeds = 200;
#else
    constexpr int kDefaultSeeds = 2000;
#endif
    return seeds > 0 ? seeds : kDefaultSeeds;
}

TEST_F(MatchingProperties, InvariantsHoldOnRandomRuns) {
    const int seeds = seedsPerClass();
    for (const std::string& className : kClasses) {
        // Seeds run from 1 and the first failure ends the test, so the seed printed is the lowest
        // failing one of its class.
        for (int seed = 1; seed <= seeds; ++seed) {
            const std::string failure = runSeed(className, static_cast<uint32_t>(seed));
            ASSERT_EQ(failure, "") << className << " seed " << seed;
        }
    }
}

}  // namespace
}  // namespace matching_test
