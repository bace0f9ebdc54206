// The engine's per-event look-ups against what a developer would write by hand (no library does
// this work): the resource clock found through the registry against a held pointer and a
// std::shared_mutex-guarded std::unordered_map of the same names; the daily price limits of a
// symbol against one function over plain sorted vectors of the same histories, with the same
// rules and the same rounding. Both sides give equal answers (checked before timing).
//
//   build/bench/bench_engine_utils

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/utils/ex_factor_util.h"
#include "engine/utils/price_round.h"
#include "support/data/basedata_fixture.h"

namespace {

// Two comparisons share one pattern: a static object, built on first use, loads the same data into
// the engine's singletons and into a hand-written structure, and the benchmarks then query one
// side each. For the clocks, both sides lead to the same Clock objects. For the price limits,
// LimitData fills both sides from one loop over the symbols and compares 4000 answers (1000
// symbols on 4 dates) before it can be used. The singletons are process-wide, so what is loaded
// here stays in place for the benchmarks that run later.
constexpr int kResources = 64;
constexpr int kSymbols = 1000;

// ---- clock look-up ----------------------------------------------------------------------------

std::string resourceName(int i) { return "bench-res-" + std::to_string(i); }

// Look-up by name under a shared lock. The lock is held until the clock has been read, not just
// during the find.
struct HandRegistry {
    int64_t now(const std::string& name) const {
        std::shared_lock<std::shared_mutex> guard(lock);
        // The name must be registered, since the found entry is used directly.
        return clocks.find(name)->second->now();
    }
    // Mutable so that the const look-up can lock it.
    mutable std::shared_mutex lock;
    // The pointers are borrowed from the registry's records and are not freed here.
    std::unordered_map<std::string, algo::Clock*> clocks;
};

struct Resources {
    Resources() {
        for (int i = 0; i < kResources; ++i) {
            algo::ResContainer* record = algo::ResManager::getInstance()->add(resourceName(i));
            record->clock->setMode(algo::Clock::kSimulated);
            // Each clock gets its own time, so an answer shows which resource it came from: number
            // 32 reads 1609723800032.
            record->clock->setTime(1609723800000 + i);
            hand.clocks.emplace(resourceName(i), record->clock);
        }
    }
    HandRegistry hand;
};

Resources& resources() {
    static Resources r;
    return r;
}

// The name is built once, so the timed loops do not pay for making the string. With 64 resources
// it is that of number 32.
const std::string& askedName() {
    static const std::string name = resourceName(kResources / 2);
    return name;
}

void BM_ClockThroughRegistry(benchmark::State& state) {
    // Called for its side effect: the first call registers the resources that the loop asks for.
    resources();
    algo::ResManager* registry = algo::ResManager::getInstance();
    const std::string& name = askedName();
    for (auto _ : state) benchmark::DoNotOptimize(registry->getClock(name)->now());
}
BENCHMARK(BM_ClockThroughRegistry);

void BM_ClockHeldPointer(benchmark::State& state) {
    algo::Clock* clock = algo::ResManager::getInstance()->getClock(askedName());
    for (auto _ : state) benchmark::DoNotOptimize(clock->now());
}
BENCHMARK(BM_ClockHeldPointer);

void BM_ClockHandWrittenLookup(benchmark::State& state) {
    const HandRegistry& hand = resources().hand;
    const std::string& name = askedName();
    for (auto _ : state) benchmark::DoNotOptimize(hand.now(name));
}
BENCHMARK(BM_ClockHandWrittenLookup);

// ---- price limits -----------------------------------------------------------------------------

std::string symbolName(int i) {
    // Number 7 becomes 600007.CS. The zero padding makes text order equal to number order, which
    // the binary search in HandLimits needs. The result takes 9 characters plus the terminator, so
    // it fits the buffer.
    char text[16];
    std::snprintf(text, sizeof text, "6%05d.CS", i);
    return text;
}

// The same data, as the engine holds it and as plain sorted vectors.
struct HandSymbol {
    std::string symbol;
    int32_t listDate = 0;
    // 0 means that there is no last trading day.
    int32_t lastTradeDate = 0;
    // Sorted by date. A flag holds from its date until the next entry's date.
    std::vector<std::pair<int32_t, bool>> st;
    std::vector<std::pair<int32_t, bool>> stop;
    std::vector<std::pair<int32_t, double>> ratios;  // by ex-date
};

// Gives the flag in force on a date: upper_bound finds the first later entry and the one before it
// applies. With entries at 20200601 (true) and 20201001 (false), 20210111 gives false. A date
// before the first entry gives null. The pointer leads into the vector, so it is valid only while
// the vector is unchanged.
const bool* latest(const std::vector<std::pair<int32_t, bool>>& flags, int32_t date) {
    auto after = std::upper_bound(flags.begin(), flags.end(), date,
                                  [](int32_t d, const std::pair<int32_t, bool>& e) { return d < e.first; });
    return after == flags.begin() ? nullptr : &std::prev(after)->second;
}

struct HandLimits {
    // Returns the ceiling first, then the floor. For an unknown symbol the change stays 0 and the
    // ratio 1, so both are the rounded previous close.
    std::pair<double, double> ceilFloor(const std::string& symbol, double preClose, int32_t date) const {
        auto found = std::lower_bound(symbols.begin(), symbols.end(), symbol,
                                      [](const HandSymbol& s, const std::string& name) { return s.symbol < name; });
        // Suspended is the starting assumption, so a day that is not a trading day leaves the
        // change at 0.
        bool suspended = true;
        if (found != symbols.end() && found->symbol == symbol &&
            std::binary_search(tradingDays.begin(), tradingDays.end(), date)) {
            // Listing dates count only when there is no stop history. With a history, the history
            // alone decides, and a date before its first entry counts as suspended.
            if (found->stop.empty()) {
                suspended = date < found->listDate || (found->lastTradeDate != 0 && found->lastTradeDate < date);
            } else {
                const bool* flag = latest(found->stop, date);
                suspended = flag == nullptr || *flag;
            }
        }
        double change = 0;
        double ratio = 1.0;
        if (found != symbols.end() && found->symbol == symbol) {
            if (!suspended) {
                const bool* st = latest(found->st, date);
                // A symbol with no st entry in force gets 10 percent, the same as one whose flag
                // is false.
                change = st != nullptr && *st ? 0.05 : 0.1;
            }
            // The ratio applies on the ex-date itself only. A date between two entries finds the
            // later one, fails the equality test and keeps 1.0.
            auto ex = std::lower_bound(found->ratios.begin(), found->ratios.end(), date,
                                       [](const std::pair<int32_t, double>& e, int32_t d) { return e.first < d; });
            if (ex != found->ratios.end() && ex->first == date) ratio = ex->second;
        } else {
            change = 0;
        }
        // With a close of 10.37, change 0.1 and ratio 0.91, the ceiling is 10.37 * 1.001 =
        // 10.38037, so 10.38, and the floor is 10.37 * 0.819 = 8.49303, so 8.49. The set-up
        // compares these doubles exactly, so another grouping of the factors could shift a last
        // bit and with it the rounding.
        return {algo::roundToCents(preClose * ((1 + change) * ratio)),
                algo::roundToCents(preClose * ((1 - change) * ratio))};
    }
    std::vector<HandSymbol> symbols;  // by symbol
    // Must be in ascending order for the binary search in ceilFloor.
    std::vector<int32_t> tradingDays;
};

struct LimitData {
    LimitData() {
        algo::DataBase db = basedata_fixture::makeDataBase();
        std::vector<algo::ExFactor> exFactors;
        algo::ExFactorUtil::History st, stop;
        for (int i = 0; i < kSymbols; ++i) {
            HandSymbol s;
            s.symbol = symbolName(i);
            // Steps the month, giving 20200101, 20200201 or 20200301. All lie before the dates
            // that are compared.
            s.listDate = 20200101 + (i % 3) * 100;
            s.lastTradeDate = i % 7 == 0 ? 20210901 : 0;
            db.refDatas.push_back(basedata_fixture::instrument(s.symbol, "CS", "SSE", s.listDate, s.lastTradeDate));
            if (i % 5 == 0) s.st = {{20200601, true}, {20201001, false}, {20210301, true}};
            // Every fourth symbol is stopped from 20210111 until 20210118, so 250 of the 1000 have
            // a change of 0 on the day that is timed.
            if (i % 4 == 0) s.stop = {{20200102, false}, {20210111, true}, {20210118, false}};
            // The dates are listed in ascending order because ratios is searched as a sorted
            // vector.
            for (int32_t date : {20200615, 20201110, 20210111, 20210608}) {
                s.ratios.emplace_back(date, 0.9 + (i % 10) * 0.01);
                algo::ExFactor e;
                e.symbol = s.symbol;
                e.exDate = basedata_fixture::dateMs(date);
                e.exFactor = s.ratios.back().second;
                exFactors.push_back(e);
            }
            for (const auto& [date, flag] : s.st) st[s.symbol][date] = flag;
            for (const auto& [date, flag] : s.stop) stop[s.symbol][date] = flag;
            // The move empties s, so the engine's maps and factors have to be filled from it
            // first. Pushing in number order also leaves the vector sorted by symbol.
            hand.symbols.push_back(std::move(s));
        }
        for (const algo::TradingDay& day : db.tradingDays) {
            if (day.tradeMarket == "CS") hand.tradingDays.push_back(std::stoi(day.tradeDate));
        }
        std::sort(hand.tradingDays.begin(), hand.tradingDays.end());
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        algo::ExFactorUtil::getInstance()->setData(exFactors, st, stop, true);
        // The dates reach different branches: 20210111 is an ex-date and the first stopped day,
        // 20210112 is stopped without a ratio, 20200616 falls just after an ex-date with the first
        // st flag on, and 20210302 falls after the third st entry.
        for (int32_t date : {20210111, 20210112, 20200616, 20210302}) {
            for (int i = 0; i < kSymbols; ++i) {
                if (algo::ExFactorUtil::getInstance()->getCeilFloorPrice(symbolName(i), 10.37, date) !=
                    hand.ceilFloor(symbolName(i), 10.37, date)) {
                    std::fprintf(stderr, "the two sides differ: %s %d\n", symbolName(i).c_str(), date);
                    std::abort();
                }
            }
        }
    }
    HandLimits hand;
};

LimitData& limitData() {
    static LimitData data;
    return data;
}

// One trading day of a back-test: every symbol's limits for that day.
void BM_CeilFloorExFactorUtil(benchmark::State& state) {
    // Loads the engine's singletons and runs the comparison before timing starts.
    limitData();
    const algo::ExFactorUtil* store = algo::ExFactorUtil::getInstance();
    std::vector<std::string> symbols;
    // The names are made up front so that formatting them is not timed.
    for (int i = 0; i < kSymbols; ++i) symbols.push_back(symbolName(i));
    for (auto _ : state) {
        for (const std::string& symbol : symbols) benchmark::DoNotOptimize(store->getCeilFloorPrice(symbol, 10.37, 20210111));
    }
    // One pass covers all 1000 symbols, so the item rate is look-ups per second and not passes.
    state.SetItemsProcessed(state.iterations() * kSymbols);
}
BENCHMARK(BM_CeilFloorExFactorUtil);

void BM_CeilFloorHandWritten(benchmark::State& state) {
    const HandLimits& hand = limitData().hand;
    std::vector<std::string> symbols;
    for (int i = 0; i < kSymbols; ++i) symbols.push_back(symbolName(i));
    for (auto _ : state) {
        for (const std::string& symbol : symbols) benchmark::DoNotOptimize(hand.ceilFloor(symbol, 10.37, 20210111));
    }
    state.SetItemsProcessed(state.iterations() * kSymbols);
}
BENCHMARK(BM_CeilFloorHandWritten);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
