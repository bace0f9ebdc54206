// The quote path of a strategy's books against what a developer would write by hand (no library
// does this work): per bar and each of 100 held symbols, the strategy data stores the quote,
// values both sides of the symbol on it and answers the symbol's unrealised P&L twice; then the
// day's overall P&L over all symbols. The hand-written loop does the same arithmetic on plain
// records, looking each symbol's reference data up once per bar. Both end with equal books
// (checked before timing).
//
//   build/bench/bench_strategy_books

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <vector>

#include "common/start_logging.h"
#include "engine/refdata/ref_data.h"
#include "engine/strategy/strategy_data.h"
#include "engine/utils/quote_util.h"
#include "support/data/basedata_fixture.h"
#include "support/engine/strategy_books.h"
#include "tavrin/price_util.h"

namespace {

using Tavrin::PriceUtil;

// Runs one stream of bar quotes through two position books, the strategy data in Books and the
// plain records in HandBooks. Each has a bar method that takes one quote per symbol and returns
// the sum of the P&L figures, so runBars can time either as a template argument. Before timing,
// runBars sets up logging, loads the reference data and calls checkSame, which plays all bars
// through both and aborts on any difference. A change to the arithmetic on one side therefore has
// to be matched on the other.
constexpr int kSymbols = 100;

std::string symbolOf(int i) { return std::to_string(600000 + i) + ".CS"; }

void loadRefData() {
    std::vector<algo::RefData> records;
    for (int i = 0; i < kSymbols; ++i) records.push_back(basedata_fixture::instrument(symbolOf(i), "CS", "SSE", 20000101, 0));
    algo::RefDataManager::getInstance()->setRefData(records);
}

algo::Quote barQuote(int symbol, int bar) {
    algo::Quote q;
    q.symbol = symbolOf(symbol);
    // Closes step from 10.00 to 10.60 and start over every 13 bars, shifted by symbol. Symbol 3 at
    // bar 12 gives 15 % 13 = 2, so close 10.10, high 10.20 and low 10.00.
    q.close = 10 + ((bar + symbol) % 13) * 0.05;
    q.high = q.close + 0.1;
    q.low = q.close - 0.1;
    q.bid = q.close;
    q.ask = q.close + 0.01;
    q.last = q.close;
    q.preClose = 10;
    q.timeSpan = 86400000;
    return q;
}

algo::SymbolPosition heldLong(const std::string& symbol) {
    algo::SymbolPosition p;
    p.positionSide = algo::PS_LONG;
    p.symbol = symbol;
    p.posQty = 1000;
    p.posPrice = 10;
    // The history and daily quantities add up to posQty, 600 + 400 = 1000, and each part is valued
    // against its own price.
    p.posHistoryQty = 600;
    p.posDailyQty = 400;
    p.posDailyPrice = 10.2;
    p.posHigh = 10;
    p.posLow = 10;
    return p;
}

// ---- the strategy data ------------------------------------------------------------------------

struct Books {
    Books() : res("bench-books"), data(res.name) {
        res.accounts->addUser("u1", strategy_books::kAllMarkets);
        std::vector<std::string> symbols;
        for (int i = 0; i < kSymbols; ++i) symbols.push_back(symbolOf(i));
        if (data.init(strategy_books::internalInfo("u1", symbols), {}) != 0) std::abort();
        for (int i = 0; i < kSymbols; ++i) {
            // Positions are placed after init succeeds and only on the long side, matching the
            // HandBooks constructor.
            algo::SymbolPositionList& list = data.getDynamicRun().symbolPositionList[symbolOf(i)];
            list.longPosition = heldLong(symbolOf(i));
        }
    }
    double bar(const std::vector<algo::Quote>& quotes) {
        double sum = 0;
        for (const algo::Quote& q : quotes) {
            // The quote is stored and the position valued before the P&L is asked for, so both
            // answers reflect this bar.
            data.updateQuote(q);
            data.calcPositionOnQuote(q);
            sum += data.getSymbolUrPnL(q.symbol);
            sum += data.getSymbolUrPnL(q.symbol);
        }
        return sum + data.getTotalDailyOverallPnL();
    }
    // Declared before data, whose constructor takes res.name; swapping the two would read a name
    // not yet constructed.
    strategy_books::Resource res;
    algo::StrategyData data;
};

// ---- by hand ----------------------------------------------------------------------------------

struct HandRecord {
    std::string symbol;
    algo::Quote quote;
    algo::SymbolPosition longSide;
    algo::SymbolPosition shortSide;
};

struct HandBooks {
    HandBooks() {
        for (int i = 0; i < kSymbols; ++i) {
            HandRecord r;
            r.symbol = symbolOf(i);
            r.longSide = heldLong(r.symbol);
            r.shortSide.positionSide = algo::PS_SHORT;
            r.shortSide.symbol = r.symbol;
            records.push_back(r);
        }
    }
    static void value(algo::SymbolPosition& p, const algo::Quote& q, const algo::RefData& ref) {
        // An empty side keeps its values. The short side is always empty here, so this is the path
        // it takes on every bar.
        if (PriceUtil::is_zero(p.posQty)) return;
        // A zero valuePerUnit counts as a factor of 1, so it does not wipe out the P&L.
        const double k = PriceUtil::is_zero(ref.valuePerUnit) ? 1.0 : ref.valuePerUnit;
        const bool longSide = p.positionSide == algo::PS_LONG;
        if (PriceUtil::is_zero(p.posHigh) || PriceUtil::greater_than(q.high, p.posHigh)) {
            // The high never goes below the entry price: it takes the larger of the quote's high
            // and posPrice. From 10, a quote with high 10.40 moves it to 10.40; the low mirrors
            // this with the smaller value.
            p.posHigh = PriceUtil::greater_than(q.high, p.posPrice) ? q.high : p.posPrice;
        }
        if (PriceUtil::is_zero(p.posLow) || PriceUtil::less_than(q.low, p.posLow)) {
            p.posLow = PriceUtil::less_than(q.low, p.posPrice) ? q.low : p.posPrice;
        }
        const double v = q.close;  // a back-test values at the close
        // 1000 held at 10 and valued at 10.30 gives 300 with k at 1; a short position has the sign
        // turned round.
        const double ur = longSide ? k * p.posQty * (v - p.posPrice) : k * p.posQty * (p.posPrice - v);
        if (!PriceUtil::equal(ur, p.posUrPnL)) p.posUrPnL = ur;
        p.closePrice = v;
        double margin = p.posQty * v;
        // Zero factors are left out rather than multiplied in, which would make the margin 0.
        if (!PriceUtil::is_zero(ref.valuePerUnit)) margin *= ref.valuePerUnit;
        if (!PriceUtil::is_zero(ref.marginRate)) margin *= ref.marginRate;
        p.posMargin = margin;
        p.posMarketValue = k * p.posQty * v;
        // Today's part is measured from its own price: 400 * (10.30 - 10.20) = 40 with k at 1.
        p.posDailyUrPnL = k * p.posDailyQty * (longSide ? v - p.posDailyPrice : p.posDailyPrice - v);
        const double s = ref.marketName == "CS" ? q.preClose : q.preSettle;
        p.posPrePrice = s;
        // The older part is measured from the previous price: 600 * (10.30 - 10) = 180. If that
        // price is not valid, the last result stays.
        if (PriceUtil::valid_price(s)) p.posHistoryUrPnL = k * p.posHistoryQty * (longSide ? v - s : s - v);
        p.posDailyOverallPnL = p.posDailyUrPnL + p.posDailyPnL + p.posHistoryUrPnL;
    }
    double bar(const std::vector<algo::Quote>& quotes) {
        double sum = 0;
        for (size_t i = 0; i < quotes.size(); ++i) {
            // Matches quotes to records by position, not by name, so the quotes must come in
            // symbol order, as bars() produces them.
            HandRecord& r = records[i];
            r.quote = quotes[i];
            algo::RefData ref;
            algo::RefDataManager::getInstance()->getRefData(r.symbol, ref);
            value(r.longSide, r.quote, ref);
            value(r.shortSide, r.quote, ref);
            // Adds the figure twice as Books::bar does, and in the same order; checkSame compares
            // the doubles exactly, and rounding depends on the order of addition.
            for (int twice = 0; twice < 2; ++twice) {
                const double ur = r.longSide.posUrPnL + r.shortSide.posUrPnL;
                sum += PriceUtil::is_zero(ur) ? 0 : ur;
            }
        }
        double total = 0;
        for (const HandRecord& r : records) total += r.longSide.posDailyOverallPnL + r.shortSide.posDailyOverallPnL;
        return sum + total;
    }
    std::vector<HandRecord> records;
};

std::vector<std::vector<algo::Quote>> bars() {
    std::vector<std::vector<algo::Quote>> all(64);
    for (int b = 0; b < 64; ++b) {
        for (int i = 0; i < kSymbols; ++i) all[b].push_back(barQuote(i, b));
    }
    return all;
}

// Both sides over the same bars end with the same sums and records.
void checkSame() {
    Books books;
    HandBooks hand;
    for (const auto& quotes : bars()) {
        // An exact comparison, bar by bar, so a difference stops the program at the first bar
        // where it shows.
        if (books.bar(quotes) != hand.bar(quotes)) {
            std::fprintf(stderr, "the books and the hand-written loop differ\n");
            std::abort();
        }
    }
    for (const HandRecord& r : hand.records) {
        const auto& list = books.data.getDynamicRun().symbolPositionList.at(r.symbol);
        // Compares the whole long record, which also catches fields that never enter the sums,
        // such as the margin.
        if (list.longPosition.writeToJsonString() != r.longSide.writeToJsonString()) std::abort();
    }
}

// Logs at info level, as a deployment runs: the quote path's debug lines cost their level test.
void setUpLogging() {
    // A writable array, because mkdtemp fills in the XXXXXX; dir points into it.
    char pattern[] = "/tmp/tavrin_books_bench_XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    Tavrin::setup_logging(false, dir, "info");
}

template <typename Side>
void runBars(benchmark::State& state) {
    // The comma operator fixes the order: logging, reference data, then the check that needs both
    // in place. The static runs this once for each Side, even though the library may call the
    // benchmark several times.
    static const bool checked = (setUpLogging(), loadRefData(), checkSame(), true);
    (void)checked;
    Side side;
    const auto all = bars();
    size_t b = 0;
    for (auto _ : state) {
        // One iteration is one bar of 100 symbols. The index wraps after 64 bars, while the books
        // carry their state on.
        benchmark::DoNotOptimize(side.bar(all[b++ % all.size()]));
    }
    state.SetItemsProcessed(state.iterations() * kSymbols);  // items: symbol-bars
}

void BM_StrategyBooksQuotePath(benchmark::State& state) { runBars<Books>(state); }
void BM_HandWrittenQuotePath(benchmark::State& state) { runBars<HandBooks>(state); }

BENCHMARK(BM_StrategyBooksQuotePath);
BENCHMARK(BM_HandWrittenQuotePath);

}  // namespace

BENCHMARK_MAIN();
