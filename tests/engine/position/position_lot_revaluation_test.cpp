// A lot revalued at one price with the checks taken once for the quote (updateDynamicAt) leaves
// every field, bit for bit, as the general revaluation at that price for both profits.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/position/position_lots.h"
#include "engine/refdata/ref_data.h"
#include "support/engine/engine_fixture.h"

namespace {

// Runs two revaluation calls over a table of lots and demands identical results from both. For
// each case two equal lots are built, one goes through updateDynamic with the price passed twice,
// the other through updateDynamicAt with it passed once, and both get the same pricing, currency
// and quote time. The returned margins, eight position fields and the re-check time are then
// compared.
constexpr const char* kSymbol = "600000.CS";
constexpr int64_t kQuoteTime = 1609725600000;

// Compares representations, not values: 0.0 and -0.0 differ here though == calls them equal, and a
// NaN matches a NaN of the same bits.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
    const char* name;
    int32_t side;
    double qty;
    double entry;
    double price;
    double valuePerUnit;
    double marginRate;
    int32_t tplus;
    int64_t lastCheck;        // the lot's last T+N re-check
    const char* pricedSymbol;  // the symbol the handed rates are of
};

// Builds a fresh lot on each call, because revaluation writes into the lot and the two roads must
// start from the same state. The available quantity starts at 0, so a change made by a re-check is
// visible.
algo::OpenPositionWrapperPtr lotOf(const Case& c) {
    algo::OpenPosition p;
    p.symbol = kSymbol;
    p.positionSide = c.side;
    p.qty = c.qty;
    p.price = c.entry;
    p.availableQty = 0;
    auto lot = algo::OpenPositionWrapper::makeCopy(p);
    lot->lastCalcAvailableQtyTime = c.lastCheck;
    lot->availableTradeDay = 20210104;
    return lot;
}

algo::LotPricing pricingOf(const Case& c) {
    algo::LotPricing pricing;
    pricing.symbol = c.pricedSymbol;
    pricing.rates.known = true;
    pricing.rates.valuePerUnit = c.valuePerUnit;
    pricing.rates.marginRate = c.marginRate;
    pricing.rates.marketName = "CS";
    pricing.tplus = c.tplus;
    pricing.tradeMarket = "CS";
    return pricing;
}

TEST(PositionLotRevaluationTest, OnePriceRoadLeavesTheLotAsTheGeneralOne) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    engine_fixture::loadFixture(db);
    // One second before the quote, 1609725599000, while the stale time lies two full re-check
    // intervals back, so the T+1 cases fall on both sides of the limit.
    const int64_t recent = kQuoteTime - 1000;
    const int64_t stale = kQuoteTime - 2 * algo::OpenPositionWrapper::kAvailableQtyRecheckMs;
    // The last row hands over a multiplier of 300 and a margin rate of 0.12 under another symbol,
    // unlike the plain 1 and 1, so roads that disagree on using such rates end with different
    // fields.
    const Case cases[] = {
        {"long, plain rates", algo::PS_LONG, 100, 9.5, 10.25, 1, 1, 0, recent, kSymbol},
        {"short, plain rates", algo::PS_SHORT, 300, 12.1, 10.3, 1, 1, 0, recent, kSymbol},
        {"contract multiplier", algo::PS_LONG, 7, 4012.2, 4020.8, 300, 0.12, 0, recent, kSymbol},
        {"zero multiplier and margin rate", algo::PS_SHORT, 3, 101.7, 99.9, 0, 0, 0, recent, kSymbol},
        {"T+1 within the re-check interval", algo::PS_LONG, 200, 8.8, 9.1, 1, 1, 1, recent, kSymbol},
        {"T+1 due for its re-check", algo::PS_LONG, 200, 8.8, 9.1, 1, 1, 1, stale, kSymbol},
        {"loss below zero", algo::PS_LONG, 1e6, 33.3, 0.01, 1, 0.5, 0, recent, kSymbol},
        {"rates of another symbol", algo::PS_LONG, 100, 9.5, 10.25, 300, 0.12, 0, recent, "600001.CS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const algo::LotPricing pricing = pricingOf(c);
        auto general = lotOf(c);
        auto onePrice = lotOf(c);
        const double generalMargin = general->updateDynamic(c.price, c.price, "CNY", kQuoteTime, pricing);
        const double onePriceMargin = onePrice->updateDynamicAt(c.price, "CNY", kQuoteTime, pricing);
        EXPECT_TRUE(sameBits(generalMargin, onePriceMargin));
        const algo::OpenPosition& g = general->position;
        const algo::OpenPosition& o = onePrice->position;
        const std::vector<std::pair<const char*, std::pair<double, double>>> fields = {
            {"urPnL", {g.urPnL, o.urPnL}},
            {"acUrPnL", {g.acUrPnL, o.acUrPnL}},
            {"lastUrPnL", {g.lastUrPnL, o.lastUrPnL}},
            {"acLastUrPnL", {g.acLastUrPnL, o.acLastUrPnL}},
            {"availableQty", {g.availableQty, o.availableQty}},
            {"marketValue", {g.marketValue, o.marketValue}},
            {"margin", {g.margin, o.margin}},
            {"lastPrice", {g.lastPrice, o.lastPrice}},
        };
        // EXPECT rather than ASSERT lets one run report every differing field of a case, under the
        // case name from the trace.
        for (const auto& [field, values] : fields)
            EXPECT_TRUE(sameBits(values.first, values.second))
                << field << ": " << values.first << " against " << values.second;
        // An integer time, so it stays out of the table of doubles; it shows whether both roads
        // took the same re-check decision.
        EXPECT_EQ(general->lastCalcAvailableQtyTime, onePrice->lastCalcAvailableQtyTime);
    }
}

}  // namespace
