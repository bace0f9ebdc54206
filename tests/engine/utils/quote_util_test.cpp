// Which price of a quote serves which purpose, and the one-line text of a quote.

#include "engine/utils/quote_util.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "engine/res/global_config.h"
#include "utils_fixture.h"

namespace {

// Sets the symbol and four prices; close stays 0 unless given, and the remaining fields keep what
// algo::Quote starts with. A price of 0 stands for a missing one throughout these tests.
algo::Quote quote(const std::string& symbol, double bid, double ask, double last, double close = 0) {
    algo::Quote q;
    q.symbol = symbol;
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    q.close = close;
    return q;
}

// gtest builds a new fixture object for each test, so the guard is constructed before SetUp loads
// the reference data and destroyed after the test body. The guard's lifetime thus encloses the run
// mode changes one test makes.
class QuoteUtilTest : public ::testing::Test {
  protected:
    void SetUp() override { utils_fixture::load(); }
    algo::GlobalConfigGuard config;
};

// A bid or an ask alone makes a quote valid, and a last price alone does so only when the part
// after the dot is an index market. An empty symbol fails even with three good prices, and a bid
// of 1e-7 counts as 0.
TEST_F(QuoteUtilTest, Validity) {
    struct Case {
        const char* what;
        algo::Quote q;
        bool valid;
    };
    const Case cases[] = {
        {"no symbol", quote("", 10, 10, 10), false},
        {"bid", quote("600000.CS", 10, 0, 0), true},
        {"ask", quote("600000.CS", 0, 10, 0), true},
        {"bid within tolerance of 0", quote("600000.CS", 1e-7, 0, 10), false},
        {"no bid or ask, last", quote("600000.CS", 0, 0, 10), false},
        {"index market IDX, last", quote("000001.IDX", 0, 0, 10), true},
        {"index market PLA, last", quote("AU.PLA", 0, 0, 10), true},
        {"index market, no last", quote("000001.IDX", 0, 0, 0), false},
        {"no market part", quote("000001", 0, 0, 10), false},
        {"empty market part", quote("000001.", 0, 0, 10), false},
    };
    // The row's text is printed on failure because the loop runs on after a mismatch and the line
    // number is the same for each row.
    for (const Case& c : cases) EXPECT_EQ(algo::isValid(c.q), c.valid) << c.what;
}

// Each price has a chain of fallbacks, and the quotes below remove one source at a time to show
// the next link. The mid price has the shortest chain: the average of both sides, else the one
// side present, else 0, without turning to last or close.
TEST_F(QuoteUtilTest, MidRivalAndQuotePrices) {
    const algo::Quote both = quote("600000.CS", 10, 10.2, 10.1, 9.8);
    const algo::Quote bidOnly = quote("600000.CS", 10, 0, 10.1, 9.8);
    const algo::Quote askOnly = quote("600000.CS", 0, 10.2, 10.1, 9.8);
    const algo::Quote lastOnly = quote("600000.CS", 0, 0, 10.1, 9.8);
    const algo::Quote closeOnly = quote("600000.CS", 0, 0, 0, 9.8);
    algo::Quote stale = both;
    stale.stale = true;
    algo::Quote staleNoLast = both;
    staleNoLast.stale = true;
    staleNoLast.last = 0;
    // Built from lastOnly, so there is neither bid nor ask to form a mid price from, and kind 1
    // has to fall back to last.
    algo::Quote staleNoMid = lastOnly;
    staleNoMid.stale = true;

    // The average is computed and may differ from the literal 10.1 in its last bits, hence the
    // tolerant comparison. The one-sided results are stored values passed through and compare
    // exactly.
    EXPECT_DOUBLE_EQ(algo::getMidPrice(both), 10.1);
    EXPECT_EQ(algo::getMidPrice(bidOnly), 10);
    EXPECT_EQ(algo::getMidPrice(askOnly), 10.2);
    EXPECT_EQ(algo::getMidPrice(lastOnly), 0);

    struct Case {
        const char* what;
        double got;
        double expected;
    };
    // A buy's rival price is the ask and a sell's is the bid, then the other side, last and close.
    // Kinds 2 and 7 start from last; without it a buy at 10 / 10.2 gives the bid, 10. A stale
    // quote turns kind 3 from the ask 10.2 to the last 10.1, while kind 1 still prefers the mid.
    // The expected mid is written as a calculation because the loop compares exactly.
    const Case cases[] = {
        {"rival buy", algo::getRivalPrice(both, true), 10.2},
        {"rival sell", algo::getRivalPrice(both, false), 10},
        {"rival buy without ask", algo::getRivalPrice(bidOnly, true), 10},
        {"rival sell without bid", algo::getRivalPrice(askOnly, false), 10.2},
        {"rival from last", algo::getRivalPrice(lastOnly, true), 10.1},
        {"rival from close", algo::getRivalPrice(closeOnly, false), 9.8},
        {"kind 1 mid", algo::getQuotePrice(both, true, 1), (10.2 + 10) * 0.5},
        {"kind 3 rival", algo::getQuotePrice(both, false, 3), 10},
        {"kind 2 last", algo::getQuotePrice(both, true, 2), 10.1},
        {"kind 7 bid without last", algo::getQuotePrice(quote("600000.CS", 10, 10.2, 0, 9.8), true, 7), 10},
        {"kind 2 ask only", algo::getQuotePrice(quote("600000.CS", 0, 10.2, 0, 9.8), true, 2), 10.2},
        {"kind 2 close", algo::getQuotePrice(closeOnly, true, 2), 9.8},
        {"stale kind 1 mid", algo::getQuotePrice(stale, true, 1), (10.2 + 10) * 0.5},
        {"stale kind 1 no mid: last", algo::getQuotePrice(staleNoMid, true, 1), 10.1},
        {"stale kind 3 last", algo::getQuotePrice(stale, true, 3), 10.1},
        {"stale kind 2 no last: mid", algo::getQuotePrice(staleNoLast, true, 2), (10.2 + 10) * 0.5},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The CS quote settles at its close and the CF quote at its settle price, and the previous-day
// prices split the same way. NONE.CF gives 0 although its suffix is CF, so the suffix alone does
// not select the field.
TEST_F(QuoteUtilTest, SettlementPricesByMarket) {
    algo::Quote cs = quote("600000.CS", 0, 0, 10.1, 10.0);
    // The four values differ from each other, so a result shows which field was read.
    cs.settle = 10.05;
    cs.preClose = 9.9;
    cs.preSettle = 9.95;
    algo::Quote cf = cs;
    cf.symbol = "RB2103.CF";
    algo::Quote unknown = cs;
    unknown.symbol = "NONE.CF";

    EXPECT_EQ(algo::getSettlementPrice(cs), 10.0);
    EXPECT_EQ(algo::getSettlementPrice(cf), 10.05);
    EXPECT_EQ(algo::getSettlementPrice(unknown), 0);
    EXPECT_EQ(algo::getPreSettlementPrice(cs), 9.9);
    EXPECT_EQ(algo::getPreSettlementPrice(cf), 9.95);
    EXPECT_EQ(algo::getPreSettlementPrice(unknown), 0);
    EXPECT_TRUE(algo::hasValidSettlementPrice(cs));
    EXPECT_FALSE(algo::hasValidSettlementPrice(unknown));
    // The close of 10.0 is still set, so this shows that a CF quote without a settle price does
    // not fall back to its close.
    cf.settle = 0;
    EXPECT_FALSE(algo::hasValidSettlementPrice(cf));
    EXPECT_EQ(algo::getClosePrice(cs), 10.0);
}

// Modes 0 and 1 value at the close, 10.0, and modes 2 and 3 at the last price, 10.1.
TEST_F(QuoteUtilTest, ValuationPriceFollowsTheRunMode) {
    const algo::Quote q = quote("600000.CS", 0, 0, 10.1, 10.0);
    // This local hides the fixture's member of the same name. The mode is set on the shared
    // instance, so it outlives each loop step.
    auto* config = algo::GlobalConfig::getInstance();
    const std::pair<int32_t, double> cases[] = {{0, 10.0}, {1, 10.0}, {2, 10.1}, {3, 10.1}};
    for (const auto& [mode, price] : cases) {
        config->setRunMode(mode);
        EXPECT_EQ(algo::getValuationPrice(q), price) << "run mode " << mode;
    }
}

// Both calls return 0, so the return value does not tell whether limits were written; only the
// pair does. A quote with a timeSpan of 60 leaves it alone, and a tick stores ceil first and floor
// second.
TEST_F(QuoteUtilTest, CeilFloorOfATickOnly) {
    algo::Quote tick = quote("600000.CS", 10, 10.2, 10.1);
    tick.ceil = 11;
    tick.floor = 9;
    algo::Quote bar = tick;
    bar.timeSpan = 60;
    std::pair<double, double> limits{0, 0};
    EXPECT_TRUE(algo::isTick(tick));
    EXPECT_EQ(algo::getCeilFloor(bar, algo::RefData(), limits), 0);
    EXPECT_EQ(limits, std::make_pair(0.0, 0.0));
    EXPECT_EQ(algo::getCeilFloor(tick, algo::RefData(), limits), 0);
    EXPECT_EQ(limits, std::make_pair(11.0, 9.0));
}

// A locale that writes a decimal comma and groups thousands, built in place so no installed
// locale is needed.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character's value, 3, is the group size; the digit '3' would mean groups of 51.
    std::string do_grouping() const override { return "\3"; }
};

// Doubles appear with six significant digits, so 1234567.891 becomes 1.23457e+06 and 1.0 / 3
// becomes 0.333333, while the integer time keeps its 13 digits. Fields not set here, such as
// settle and ceil, are absent from the text.
TEST_F(QuoteUtilTest, TextIsGoldenInAnyLocale) {
    algo::Quote q = quote("600000.CS", 10.12, 10.13, 10.125, 1234567.891);
    q.tradeDate = 20210104;
    q.bidVol = 1500;
    q.askVol = 0.5;
    q.open = 1.0 / 3;
    q.lastVolume = 2e-7;
    q.timeExch = 1609723800123;
    const std::string golden =
        "{ \"symbol\": \"600000.CS\", \"tradeDate\": 20210104, \"bid\": 10.12, \"ask\": 10.13, \"bidVol\": 1500, "
        "\"askVol\": 0.5, \"close\": 1.23457e+06, \"open\": 0.333333, \"last\": 10.125, \"lastVolume\": 2e-07, "
        "\"timeExch\": 1609723800123 }";
    EXPECT_EQ(algo::quoteToString(q), golden);

    // The new locale owns the facet and deletes it, so the plain new needs no matching delete.
    // Under this locale a stream that follows the global one would write 10.12 as 10,12 and 1500
    // as 1.500.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    const std::string underComma = algo::quoteToString(q);
    // Restored before the comparison so that neither a failure message nor a later test runs under
    // the comma locale.
    std::locale::global(previous);
    EXPECT_EQ(underComma, golden);
}

}  // namespace
