// The day's price band both adaptor families judge orders by (judgePriceBand, checkPriceBand),
// and the lines ALGO_LOG_PRICE_BAND writes for each judgement, as tables.

#include <sstream>
#include <string>

#include "engine/matching/match_common.h"
#include "engine/utils/quote_util.h"
#include "matching_test_util.h"

namespace matching_test {
namespace {

using algo::OS_BUY, algo::OS_SELL, algo::OT_LIMIT, algo::OT_MARKET, algo::PriceBandLine;

// One row of the judgement table: the order and tick values that go in, then the three fields
// judgePriceBand must return. A refusal and a breach are separate results. In these rows breach is
// true exactly where the code is kInvalid, while kCeil and kFloor refuse an order whose own price
// is acceptable.
struct BandRow {
    const char* name;
    int32_t side;
    int32_t type;
    double limit;       // the order's own price
    double ceil;        // the tick's limits (0: none)
    double floor;
    // The price the order would trade at, with 0 for no match. A sell with 0 counts as having
    // reached the floor when there is one, so it gets kFloor even with its limit of 10.5 well
    // inside the band.
    double matchPrice;
    int32_t code;
    bool breach;
    PriceBandLine line;
};

// A tick with the band [floor, ceil]; the book does not matter to the band.
algo::Quote banded(double ceil, double floor) { return tick("600000.CS", 9.9, 10.1, 10, ceil, floor); }

TEST_F(MatchingTest, PriceBandTable) {
    constexpr int32_t kInvalid = Tavrin::ENO_ORDER_INVALID_PRICE;
    constexpr int32_t kCeil = Tavrin::ENO_ORDER_CEIL_CANNOT_BUY;
    constexpr int32_t kFloor = Tavrin::ENO_ORDER_FLOOR_CANNOT_SELL;
    // The order's own limit is judged before the match price: a buy at 11.5 under a ceiling of 11
    // gives kInvalid, although its match at 11 would alone give kCeil. The tolerance lies between
    // 5e-7 and 1e-5, as a match at 10.9999995 counts as the ceiling and one at 10.99999 does not.
    // Market rows carry a limit of 0, which is below the floor yet no breach.
    const BandRow rows[] = {
        {"buy inside the band", OS_BUY, OT_LIMIT, 10.5, 11, 9, 10.1, 0, false, PriceBandLine::kNone},
        {"sell inside the band", OS_SELL, OT_LIMIT, 9.5, 11, 9, 9.9, 0, false, PriceBandLine::kNone},
        {"buy limit at the ceiling matches at it", OS_BUY, OT_LIMIT, 11, 11, 9, 11, kCeil, false, PriceBandLine::kAtCeil},
        {"buy matching just inside the tolerance of the ceiling", OS_BUY, OT_LIMIT, 11, 11, 9, 10.9999995, kCeil, false,
         PriceBandLine::kAtCeil},
        {"buy matching just below the tolerance of the ceiling", OS_BUY, OT_LIMIT, 11, 11, 9, 10.99999, 0, false,
         PriceBandLine::kNone},
        {"buy limit within the tolerance above the ceiling", OS_BUY, OT_LIMIT, 11.0000005, 11, 9, 10.5, 0, false,
         PriceBandLine::kNone},
        {"buy limit past the ceiling", OS_BUY, OT_LIMIT, 11.5, 11, 9, 11, kInvalid, true, PriceBandLine::kOverCeil},
        {"buy limit below the floor", OS_BUY, OT_LIMIT, 8.5, 11, 9, 0, kInvalid, true, PriceBandLine::kBelowFloor},
        {"sell limit at the floor matches at it", OS_SELL, OT_LIMIT, 9, 11, 9, 9, kFloor, false, PriceBandLine::kAtFloor},
        {"sell matching just inside the tolerance of the floor", OS_SELL, OT_LIMIT, 9, 11, 9, 9.0000005, kFloor, false,
         PriceBandLine::kAtFloor},
        {"sell limit below the floor", OS_SELL, OT_LIMIT, 8.5, 11, 9, 9.9, kInvalid, true, PriceBandLine::kBelowFloor},
        {"sell limit past the ceiling", OS_SELL, OT_LIMIT, 11.5, 11, 9, 10.1, kInvalid, true, PriceBandLine::kOverCeil},
        {"sell without a match meets the floor", OS_SELL, OT_LIMIT, 10.5, 11, 9, 0, kFloor, false, PriceBandLine::kAtFloor},
        {"market buy past the ceiling is no breach", OS_BUY, OT_MARKET, 0, 11, 9, 11.2, kCeil, false,
         PriceBandLine::kAtCeil},
        {"market sell past the floor is no breach", OS_SELL, OT_MARKET, 0, 11, 9, 8.8, kFloor, false,
         PriceBandLine::kAtFloor},
        {"only a ceiling: buy limit past it", OS_BUY, OT_LIMIT, 11.5, 11, 0, 10.1, kInvalid, true,
         PriceBandLine::kOverCeil},
        {"only a ceiling: sell has no limit", OS_SELL, OT_LIMIT, 9.5, 11, 0, 0, 0, false, PriceBandLine::kNoFloor},
        {"only a floor: sell limit below it", OS_SELL, OT_LIMIT, 8.5, 0, 9, 9.9, kInvalid, true,
         PriceBandLine::kBelowFloor},
        {"only a floor: buy has no limit", OS_BUY, OT_LIMIT, 100, 0, 9, 100, 0, false, PriceBandLine::kNoCeil},
        {"no limits: buy", OS_BUY, OT_LIMIT, 100, 0, 0, 100, 0, false, PriceBandLine::kNoCeil},
        {"no limits: sell", OS_SELL, OT_LIMIT, 0.5, 0, 0, 0, 0, false, PriceBandLine::kNoFloor},
        {"a side that is neither is not judged", 0, OT_LIMIT, 20, 11, 9, 20, 0, false, PriceBandLine::kNone},
    };
    for (const BandRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto o = order("pb", row.side, row.type, algo::TIF_DAY, 100, row.limit);
        // The order is judged directly, without an adaptor, so the rows can share one id. The
        // ceiling comes first in banded().
        const algo::PriceBandCheck band = algo::judgePriceBand(o->order, banded(row.ceil, row.floor), row.matchPrice);
        EXPECT_EQ(band.code, row.code);
        EXPECT_EQ(band.limitBreach, row.breach);
        EXPECT_EQ(band.line, row.line);
    }
}

// A bar carries no band whatever its ceil and floor fields hold.
TEST_F(MatchingTest, PriceBandOfABarIsNone) {
    const auto o = order("pb-bar", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 12);
    // The buy at 12 gets what a tick with a ceiling of 0 would give it: code 0 and kNoCeil, not
    // the kNone of an order found inside its band.
    const algo::PriceBandCheck band = algo::judgePriceBand(o->order, bar("600000.CS", 10, 10, 1000), 10);
    EXPECT_EQ(band.code, 0);
    EXPECT_FALSE(band.limitBreach);
    EXPECT_EQ(band.line, PriceBandLine::kNoCeil);
}

struct MarketRow {
    const char* symbol;
    algo::BandMarkets markets;
    int32_t code;
    PriceBandLine line;
};

// Which markets are judged, and a symbol without reference data.
TEST_F(MatchingTest, PriceBandMarketsJudged) {
    // The order and the band are the same in all rows, a buy at 11.5 over a ceiling of 11, so a
    // judged market must refuse it. 000001.IDX passes with code 0 under kWithDailyLimits and is
    // refused under kEvery. Missing reference data is a failure with its own code, not a pass.
    const MarketRow rows[] = {
        {"600000.CS", algo::BandMarkets::kWithDailyLimits, Tavrin::ENO_ORDER_INVALID_PRICE, PriceBandLine::kOverCeil},
        {"600000.CS", algo::BandMarkets::kEvery, Tavrin::ENO_ORDER_INVALID_PRICE, PriceBandLine::kOverCeil},
        {"000001.IDX", algo::BandMarkets::kWithDailyLimits, 0, PriceBandLine::kNone},
        {"000001.IDX", algo::BandMarkets::kEvery, Tavrin::ENO_ORDER_INVALID_PRICE, PriceBandLine::kOverCeil},
        {"999999.CS", algo::BandMarkets::kEvery, Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND, PriceBandLine::kNoRefData},
    };
    // One memo serves all the rows, so what it keeps for 600000.CS must not decide the rows of the
    // symbols after it.
    algo::RefMarketMemo memo;
    for (const MarketRow& row : rows) {
        SCOPED_TRACE(std::string(row.symbol) + (row.markets == algo::BandMarkets::kEvery ? " every" : " daily limits"));
        const auto o = order("pb-m", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 11.5, row.symbol);
        algo::Quote q = banded(11, 9);
        // banded() builds its tick for 600000.CS; the symbol is replaced so that order and quote
        // name the same instrument.
        q.symbol = row.symbol;
        const algo::PriceBandCheck band = algo::checkPriceBand(memo, row.markets, o->order, q, 11);
        EXPECT_EQ(band.code, row.code);
        // Missing reference data refuses the order without a breach, since no limit was compared.
        EXPECT_EQ(band.limitBreach, row.code == Tavrin::ENO_ORDER_INVALID_PRICE);
        EXPECT_EQ(band.line, row.line);
    }
}

// The lines of a judgement, through stand-ins of an adaptor's log macros that write
// "<logger>/<level>|<text>" lines.
std::ostringstream bandLines;
// Left open so that the caller can stream its text after it. No line end is added here, so the one
// in the expected text has to come from ALGO_LOG_PRICE_BAND.
#define BAND_TEST_CLOG(name, method) bandLines << name << "/" #method "|"
// The message is pasted without parentheses, so a chain of << operands can be passed, and it is
// evaluated twice. The do/while makes both writes one statement, which keeps an if without braces
// around it correct.
#define BAND_TEST_FAILURE(message)                                  \
    do {                                                            \
        bandLines << "logic/error|" << message << std::endl;        \
        bandLines << "error/any|" << message << std::endl;          \
    } while (0)

TEST_F(MatchingTest, PriceBandLinesGoThroughTheAdaptorsChannel) {
    const auto o = order("pb-l", OS_BUY, OT_LIMIT, algo::TIF_DAY, 100, 11.5);
    const algo::Quote q = banded(11, 9);
    // Built with the same quoteToString and toString the engine offers, so the test fixes the
    // layout of the line and not how a quote or an order is printed. The 11.0 passed below is
    // streamed as 11.
    const std::string tail = "|quote:" + algo::quoteToString(q) + "|order=" + o->toString() + "|matchPrice=11\n";

    bandLines.str("");
    algo::PriceBandCheck band = algo::judgePriceBand(o->order, q, 11);
    ALGO_LOG_PRICE_BAND(BAND_TEST_CLOG, BAND_TEST_FAILURE, band, o, q, 11.0);
    EXPECT_EQ(bandLines.str(), "logic/info|order price over ceil price limit!" + tail);

    bandLines.str("");
    // Only the line is changed and the code of the first judgement stays, which shows that the
    // text is chosen by band.line.
    band.line = PriceBandLine::kNoRefData;
    ALGO_LOG_PRICE_BAND(BAND_TEST_CLOG, BAND_TEST_FAILURE, band, o, q, 11.0);
    EXPECT_EQ(bandLines.str(), "logic/error|symbol: 600000.CS no refdata\nerror/any|symbol: 600000.CS no refdata\n");

    bandLines.str("");
    band.line = PriceBandLine::kNone;
    ALGO_LOG_PRICE_BAND(BAND_TEST_CLOG, BAND_TEST_FAILURE, band, o, q, 11.0);
    EXPECT_EQ(bandLines.str(), "");

    // The side without a limit is a DEBUG line, written only when "logic" writes DEBUG.
    bandLines.str("");
    band.line = PriceBandLine::kNoCeil;
    ALGO_LOG_PRICE_BAND(BAND_TEST_CLOG, BAND_TEST_FAILURE, band, o, q, 11.0);
    EXPECT_EQ(bandLines.str(), algo::logicWrites(kiv::kLogDebug) ? "logic/debug|ceil price no limit!" + tail : "");
}

}  // namespace
}  // namespace matching_test
