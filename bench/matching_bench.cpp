// Matching speed of the back-test daily-bar adaptor and the live-quote simulated adaptor (run
// mode 0, bar quotes) against backtrader's broker (bench/peers/matching_peer.py, run from here on
// the same bars and orders through a CSV) and a hand-written loop over the same orders.
//   W1: one symbol, 10,000 resting buy limits below every close, 1,000 daily bars: orders tried/s.
//   W2: 1,000 IOC market buys of 100 shares entering after each of 1,000 bars, filled at entry
//       with the volume limit off: orders filled/s.
//   W3 (reported only): 1,000,000 ticks over 100 symbols with 10 resting buy limits each through
//       the tick adaptor, about one tick in ten crossing: ticks/s and orders tried/s.
// No day end between bars; a counting listener; the "logic" logger at warn. Orders are built
// outside the timed part; W1's orders enter on a warm-up bar that is not timed.
//
//   build/bench/bench_matching
// TAVRIN_MATCH_BARS (default 1000) and TAVRIN_MATCH_TICKS (default 1000000) scale W1/W2 and W3
// down on a slow machine; every figure is a rate per order or tick, so ratios stand.
// The peer needs backtrader's source folder (TAVRIN_BACKTRADER, default
// ../shared/peers/backtrader from the project root) and Debian's python3-pandas. backtrader is slow: it runs
// TAVRIN_PEER_BARS_W1 (default 100) and TAVRIN_PEER_BARS_W2 (default 20) bars of the same
// workload; its figure is a rate, so the ratio stands.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "engine/account/user_account_manager.h"
#include "engine/matching/back_test_adaptor.h"
#include "engine/matching/sim_down_stream_adaptor.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"

namespace {

const std::string kRes = "res-global";
const std::string kAccount = "bm-CS";
const std::string kSymbol = "600000.CS";
constexpr int32_t kDay = 20210104;
constexpr int kSymbolsW3 = 100;
constexpr int kRestingW3 = 10;  // per symbol

const int kBars = bench_env::countFromEnvironment("TAVRIN_MATCH_BARS", 1000, 100000);
const int kTicks = bench_env::countFromEnvironment("TAVRIN_MATCH_TICKS", 1000000, 10000000);

std::string symbolW3(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "7000%02d.CS", i);
    return name;
}
constexpr int kResting = 10000;  // W1
constexpr int kPerBar = 1000;    // W2
constexpr double kCash = 1e13;

// Closes wander between 10.00 and 10.49; every W1 limit is below 5.
double closeOf(int bar) { return 10 + 0.01 * (bar % 50); }
double limitOf(int i) { return 4.00 - 0.0001 * (i % 1000); }

// Counts reports; a refused cancel or amendment counts as one.
class CountingListener : public algo::IDownStreamListener {
  public:
    void onState(bool, algo::IDownStreamAdaptor*) override {}
    void onRequestRefused(const algo::OrderWrapperPtr&, int32_t, const std::string&) override { ++reports; }
    void onOrder(int32_t, const algo::OrderWrapperPtr&, const algo::ExecutionWrapperPtr& execution,
                 const std::string&, int32_t) override {
        ++reports;
        if (execution) ++fills;
    }
    int64_t reports = 0;
    int64_t fills = 0;
};

void setUpOnce() {
    static const bool done = [] {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        algo::DataBase db = basedata_fixture::makeDataBase();
        for (int i = 0; i < kSymbolsW3; ++i) {
            db.refDatas.push_back(basedata_fixture::instrument(symbolW3(i), "CS", "SSE", 20000101, 0));
        }
        for (auto& r : db.refDatas) {
            if (r.symbol == kSymbol || r.symbol.rfind("7000", 0) == 0) {
                r.lotSize = 100;
                r.minOrderVolume = 100;
                r.priceTick = 0.01;
            }
        }
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        auto* clock = algo::ResManager::getInstance()->getClock(kRes);
        clock->setMode(algo::Clock::kSimulated);
        clock->setTime(basedata_fixture::dateMs(kDay) + 10 * 3600000LL);
        auto* accounts = algo::ResManager::getInstance()->getUserAccountManager(kRes);
        algo::UserWrapperPtr user;
        algo::AccountCreateUser request;
        request.otherUserId = "bm";
        accounts->createUser(request, user);
        algo::AccountWrapperPtr account;
        accounts->createAccount("bm", "CS", "CNY", kCash, account);
        algo::registerBackTestMatchingAdaptors();
        algo::GlobalConfig::getInstance()->setRunMode(0);
        KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogWarn);
        return true;
    }();
    (void)done;
}

algo::Quote barQuote(int bar) {
    algo::Quote q;
    q.symbol = kSymbol;
    q.open = closeOf(bar);
    q.close = closeOf(bar);
    q.lastVolume = 1e9;
    q.timeSpan = 86400;
    q.tradeDate = kDay;
    return q;
}

algo::OrderWrapperPtr makeOrder(const std::string& id, int32_t type, int32_t tif, double qty, double price,
                                const std::string& symbol = kSymbol) {
    algo::Order o;
    o.baseOrder.id = id;
    o.baseOrder.symbol = symbol;
    o.baseOrder.side = algo::OS_BUY;
    o.baseOrder.positionEffect = algo::PE_OPEN;
    o.baseOrder.qty = qty;
    o.baseOrder.price = price;
    o.baseOrder.accountId = kAccount;
    o.baseOrder.userId = "bm";
    o.baseOrder.strategyId = "S";
    o.baseOrder.created = basedata_fixture::dateMs(kDay) + 10 * 3600000LL;
    o.baseOrder.tradeDate = kDay;
    o.orderType = type;
    o.tif = tif;
    o.ordStatus = algo::OST_PENDING_NEW;
    return algo::makeOrderWrapper(o);
}

template <class Adaptor>
std::unique_ptr<Adaptor> make(const char* className) {
    setUpOnce();
    auto* made = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject(className);
    std::unique_ptr<Adaptor> adaptor(dynamic_cast<Adaptor*>(made));
    adaptor->resName = kRes;
    return adaptor;
}

template <class Adaptor>
void runW1(benchmark::State& state, const char* className) {
    int64_t tried = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto adaptor = make<Adaptor>(className);
        CountingListener counter;
        adaptor->registerListener(&counter);
        adaptor->onQuote(barQuote(0));  // warm-up
        for (int i = 0; i < kResting; ++i) {
            adaptor->newOrder(makeOrder("W1-" + std::to_string(i), algo::OT_LIMIT, algo::TIF_DAY, 100, limitOf(i)));
        }
        state.ResumeTiming();
        for (int bar = 1; bar <= kBars; ++bar) adaptor->onQuote(barQuote(bar));
        state.PauseTiming();
        if (counter.fills != 0) state.SkipWithError("a W1 limit filled");
        tried += int64_t{kResting} * kBars;
        adaptor.reset();
        state.ResumeTiming();
    }
    state.counters["orders_tried_per_s"] = benchmark::Counter(static_cast<double>(tried), benchmark::Counter::kIsRate);
}

template <class Adaptor>
void runW2(benchmark::State& state, const char* className) {
    int64_t filled = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto adaptor = make<Adaptor>(className);
        adaptor->volumeLimit = false;
        CountingListener counter;
        adaptor->registerListener(&counter);
        std::vector<algo::OrderWrapperPtr> orders(kPerBar);
        state.ResumeTiming();
        for (int bar = 0; bar < kBars; ++bar) {
            state.PauseTiming();
            for (int i = 0; i < kPerBar; ++i) {
                orders[i] = makeOrder("W2-" + std::to_string(bar * kPerBar + i), algo::OT_MARKET, algo::TIF_IMMEDIATE_OR_CANCEL, 100, 0);
            }
            state.ResumeTiming();
            adaptor->onQuote(barQuote(bar));
            for (const auto& order : orders) adaptor->newOrder(order);
        }
        state.PauseTiming();
        if (counter.fills != int64_t{kBars} * kPerBar) state.SkipWithError("a W2 order did not fill");
        filled += counter.fills;
        adaptor.reset();
        state.ResumeTiming();
    }
    state.counters["orders_filled_per_s"] = benchmark::Counter(static_cast<double>(filled), benchmark::Counter::kIsRate);
}

void BM_W1_BackTestDailyBar(benchmark::State& state) {
    runW1<algo::BackTestMatchingAdaptor>(state, "CSBackTestDailyBarAdaptor");
}
void BM_W1_SimDownStream(benchmark::State& state) { runW1<algo::SimDownStreamAdaptor>(state, "SimDownStreamAdaptor"); }
void BM_W2_BackTestDailyBar(benchmark::State& state) {
    runW2<algo::BackTestMatchingAdaptor>(state, "CSBackTestDailyBarAdaptor");
}
void BM_W2_SimDownStream(benchmark::State& state) { runW2<algo::SimDownStreamAdaptor>(state, "SimDownStreamAdaptor"); }

// W3: tick i is for symbol i % 100; every tenth tick of a symbol asks 9.95, which the best five
// of its limits (10.00 down to 9.91) reach. Limits are far larger than the cap (ratio 0.1 of
// 1,000 shares), so a crossing tick fills 100 shares of one and every order keeps resting.
algo::Quote tickQuote(int tick) {
    algo::Quote q;
    const int symbol = tick % kSymbolsW3;
    q.symbol = symbolW3(symbol);
    q.ask = (tick / kSymbolsW3) % 10 == 9 ? 9.95 : 10.50;
    q.bid = q.ask - 0.01;
    q.last = q.ask;
    q.lastVolume = 1000;
    q.tradeDate = kDay;
    return q;
}

void BM_W3_BackTestTick(benchmark::State& state) {
    int64_t ticks = 0;
    int64_t fills = 0;
    std::vector<algo::Quote> quotes;
    quotes.reserve(kTicks);
    for (int t = 0; t < kTicks; ++t) quotes.push_back(tickQuote(t));
    for (auto _ : state) {
        state.PauseTiming();
        auto adaptor = make<algo::BackTestMatchingAdaptor>("CSBackTestTickAdaptor");
        adaptor->orderVolumeRatio = 0.1;
        CountingListener counter;
        adaptor->registerListener(&counter);
        for (int s = 0; s < kSymbolsW3; ++s) adaptor->onQuote(tickQuote(s));  // warm-up: no crossing
        for (int s = 0; s < kSymbolsW3; ++s) {
            for (int k = 0; k < kRestingW3; ++k) {
                adaptor->newOrder(makeOrder("W3-" + std::to_string(s) + "-" + std::to_string(k), algo::OT_LIMIT,
                                            algo::TIF_DAY, 1e6, 10.00 - 0.01 * k, symbolW3(s)));
            }
        }
        const int64_t before = counter.fills;
        state.ResumeTiming();
        for (const auto& q : quotes) adaptor->onQuote(q);
        state.PauseTiming();
        if (counter.fills == before) state.SkipWithError("no W3 tick crossed");
        ticks += kTicks;
        fills += counter.fills - before;
        adaptor.reset();
        state.ResumeTiming();
    }
    state.counters["ticks_per_s"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["orders_tried_per_s"] =
        benchmark::Counter(static_cast<double>(ticks) * kRestingW3, benchmark::Counter::kIsRate);
    state.counters["fills"] = benchmark::Counter(static_cast<double>(fills) / state.iterations());
}

// ---- the hand-written loop: per symbol a vector of resting limits, sorted by price ----

struct HandOrder {
    std::string id;
    double qty = 0;
    double price = 0;
    double cumQty = 0;
    double avgPx = 0;
    bool done = false;
};

struct HandBook {
    std::vector<HandOrder> resting;  // buys, highest limit first
    double cash = kCash;
    int64_t fills = 0;
    // Every resting order is tried against the bar's close; one that crosses fills whole.
    void onBar(double close) {
        for (auto& o : resting) {
            if (o.done || o.price < close || o.qty * close > cash) continue;
            fill(o, close);
        }
        std::erase_if(resting, [](const HandOrder& o) { return o.done; });
    }
    void fill(HandOrder& o, double price) {
        o.avgPx = (o.avgPx * o.cumQty + price * (o.qty - o.cumQty)) / o.qty;
        cash -= (o.qty - o.cumQty) * price;
        o.cumQty = o.qty;
        o.done = true;
        ++fills;
    }
};

void BM_W1_HandLoop(benchmark::State& state) {
    int64_t tried = 0;
    for (auto _ : state) {
        state.PauseTiming();
        HandBook book;
        for (int i = 0; i < kResting; ++i) book.resting.push_back({"W1-" + std::to_string(i), 100, limitOf(i)});
        std::sort(book.resting.begin(), book.resting.end(),
                  [](const HandOrder& a, const HandOrder& b) { return a.price > b.price; });
        state.ResumeTiming();
        for (int bar = 1; bar <= kBars; ++bar) book.onBar(closeOf(bar));
        benchmark::DoNotOptimize(book.fills);
        tried += int64_t{kResting} * kBars;
    }
    state.counters["orders_tried_per_s"] = benchmark::Counter(static_cast<double>(tried), benchmark::Counter::kIsRate);
}

void BM_W2_HandLoop(benchmark::State& state) {
    int64_t filled = 0;
    for (auto _ : state) {
        HandBook book;
        std::vector<HandOrder> orders(kPerBar);
        for (int bar = 0; bar < kBars; ++bar) {
            state.PauseTiming();
            for (int i = 0; i < kPerBar; ++i) orders[i] = {"W2-" + std::to_string(bar * kPerBar + i), 100, 0};
            state.ResumeTiming();
            const double close = closeOf(bar);
            for (auto& o : orders) {
                if (o.qty * close <= book.cash) book.fill(o, close);
            }
        }
        benchmark::DoNotOptimize(book.fills);
        filled += book.fills;
    }
    state.counters["orders_filled_per_s"] = benchmark::Counter(static_cast<double>(filled), benchmark::Counter::kIsRate);
}

// ---- backtrader ----

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// Writes the workload's bars (warm-up bar first) and orders, runs the peer, returns its seconds
// and count; false when it could not run.
bool runPeer(const std::string& workload, int bars, double& seconds, long long& count, std::string& error) {
    const std::string dir = envOr("TMPDIR", "/tmp");
    const std::string barsPath = dir + "/matching_bench_bars.csv";
    const std::string ordersPath = dir + "/matching_bench_orders.csv";
    {
        std::ofstream out(barsPath);
        out << "date,open,high,low,close,volume\n";
        for (int bar = 0; bar <= bars; ++bar) {
            const double close = workload == "W1" ? closeOf(bar) : closeOf(bar > 0 ? bar - 1 : 0);
            char day[16];
            // Consecutive calendar days from 2000-01-01; the feed needs only increasing dates.
            const int y = 2000 + bar / 360, m = 1 + (bar % 360) / 30, d = 1 + bar % 30;
            std::snprintf(day, sizeof day, "%04d-%02d-%02d", y, m, d > 28 ? 28 : d);
            out << day << "," << close << "," << close << "," << close << "," << close << ",1000000000\n";
        }
        std::ofstream orders(ordersPath);
        orders << "bar,count,side,type,qty,price\n";
        if (workload == "W1") {
            for (int i = 0; i < kResting; ++i) orders << "0,1,buy,limit,100," << limitOf(i) << "\n";
        } else {
            // Sent on bars 1..n of the feed (the adaptor's bars 0..n-1), filled at the close of the
            // bar they were sent on; one more bar lets the last ones execute.
            for (int bar = 1; bar < bars; ++bar) orders << bar << "," << kPerBar << ",buy,market,100,0\n";
        }
    }
    const std::string command = "PYTHONPATH=" + bench_env::backtraderFolder(TAVRIN_SOURCE_DIR) +
                                " /usr/bin/python3 " + std::string(TAVRIN_SOURCE_DIR) + "/bench/peers/matching_peer.py " +
                                workload + " " + barsPath + " " + ordersPath;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        error = "cannot start the peer";
        return false;
    }
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::fputs(line, stderr);
        char name[8];
        if (std::sscanf(line, "%7s seconds=%lf orders=%lld", name, &seconds, &count) == 3) found = true;
    }
    const int status = pclose(pipe);
    if (!found || status != 0) error = "the peer failed (backtrader on PYTHONPATH, python3-pandas?)";
    return found && status == 0;
}

void runBacktrader(benchmark::State& state, const std::string& workload, int bars, const char* counter) {
    long long done = 0;
    for (auto _ : state) {
        double seconds = 0;
        long long count = 0;
        std::string error;
        if (!runPeer(workload, bars, seconds, count, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(seconds);
        done += count;
    }
    state.counters[counter] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_W1_Backtrader(benchmark::State& state) {
    runBacktrader(state, "W1", std::stoi(envOr("TAVRIN_PEER_BARS_W1", "100")), "orders_tried_per_s");
}
void BM_W2_Backtrader(benchmark::State& state) {
    runBacktrader(state, "W2", std::stoi(envOr("TAVRIN_PEER_BARS_W2", "20")), "orders_filled_per_s");
}

}  // namespace

BENCHMARK(BM_W1_BackTestDailyBar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_W1_SimDownStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_W1_HandLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_W1_Backtrader)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_W2_BackTestDailyBar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_W2_SimDownStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_W2_HandLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_W2_Backtrader)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_W3_BackTestTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
