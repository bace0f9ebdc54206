// The strategy's current-day bar cache against what a strategy would otherwise write by hand:
//  - a trading day's 1-minute bars of 500 symbols (240 each) merged one at a time, each bar
//    first as the running minute and then final: refreshCurrentDayBar against an
//    unordered_map<string, vector<KBar>> keyed the same way, appending or overwriting the last
//    bar under a mutex (the cache is filled and read from different threads);
//  - the day's frame of one symbol cut at a time stop: getCurrentCacheDF against finding the
//    frame and copying its filled rows into a new frame by hand;
//  - one compressed 240-bar group back to bars: binToBarGroup against LZ4_decompress_safe into
//    a buffer of the same first capacity guess, then the codec's decode of the group and bars.
//
//   build/bench/bench_bar_cache --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/converters.h"
#include "data/bar/bar_group.h"
#include "strategy/bar/kbar_data_proxy.h"

namespace {

constexpr int kSymbols = 500;
constexpr int kBarsPerDay = 240;
constexpr int32_t kDate = 20210104;
constexpr int64_t kFirstStopMs = 1609723860000;  // 2021-01-04 09:31 market time

std::string symbolName(int s) { return std::to_string(600000 + s) + ".CS"; }

algo::KBar minuteBar(const std::string& symbol, int minute, double close) {
    algo::KBar bar;
    bar.symbol = symbol;
    bar.tradeDate = kDate;
    bar.timeStop = kFirstStopMs + minute * 60000LL;
    bar.timeSpan = 60;
    bar.open = close - 0.01;
    bar.high = close + 0.02;
    bar.low = close - 0.03;
    bar.close = close;
    bar.volume = 1000 + minute;
    bar.turnover = bar.volume * close;
    return bar;
}

// The day in arrival order: minute by minute, every symbol, the running bar then the final one.
struct Arrival {
    algo::KBar bar;
    bool final;
};

const std::vector<Arrival>& dayArrivals() {
    static const std::vector<Arrival> arrivals = [] {
        std::vector<Arrival> out;
        out.reserve(size_t{2} * kSymbols * kBarsPerDay);
        for (int minute = 0; minute < kBarsPerDay; ++minute) {
            for (int s = 0; s < kSymbols; ++s) {
                out.push_back({minuteBar(symbolName(s), minute, 10.0 + s * 0.01), false});
                out.push_back({minuteBar(symbolName(s), minute, 10.0 + s * 0.01 + 0.005), true});
            }
        }
        return out;
    }();
    return arrivals;
}

// ---- merging bars -----------------------------------------------------------------------------

void BM_RefreshCurrentDayBar(benchmark::State& state) {
    const std::vector<Arrival>& arrivals = dayArrivals();
    for (auto _ : state) {
        Tavrin::KBarDataProxy cache(nullptr);
        for (const Arrival& a : arrivals) cache.refreshCurrentDayBar(a.bar, a.final);
        benchmark::DoNotOptimize(cache.currentDayBarKeys());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * arrivals.size()));
}

// The hand-written peer: one lock per bar, the same key, appended after a final bar, else the
// last bar overwritten; earlier bars refused.
class HandBarMap {
  public:
    void refresh(const algo::KBar& bar, bool final) {
        const std::string key = Tavrin::make_underscore_key(bar.symbol, bar.timeSpan);
        std::lock_guard<std::mutex> guard(mutex_);
        Entry& entry = bars_[key];
        if (entry.bars.empty() || (bar.timeStop > entry.bars.back().timeStop && entry.lastFinal)) {
            entry.bars.push_back(bar);
        } else if (bar.timeStop >= entry.bars.back().timeStop) {
            entry.bars.back() = bar;
        }
        entry.lastFinal = final;
    }
    size_t keys() const { return bars_.size(); }

  private:
    struct Entry {
        std::vector<algo::KBar> bars;
        bool lastFinal = false;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> bars_;
};

void BM_HandMapAppendOverwrite(benchmark::State& state) {
    const std::vector<Arrival>& arrivals = dayArrivals();
    for (auto _ : state) {
        HandBarMap map;
        for (const Arrival& a : arrivals) map.refresh(a.bar, a.final);
        benchmark::DoNotOptimize(map.keys());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * arrivals.size()));
}

// ---- cutting the day's frame ------------------------------------------------------------------

constexpr int kFilledRows = 120;  // the loop is at 11:30

Tavrin::DayTimeStops dayStops() {
    Tavrin::DayTimeStops stops;
    for (int minute = 0; minute < kBarsPerDay; ++minute) stops.emplace_back(kDate, kFirstStopMs + minute * 60000LL);
    return stops;
}

void fillMorning(Tavrin::DataTableField& frame) {
    static const char* const kValues[] = {"high", "low", "open", "close", "settle", "volume", "turnover",
                                          "total_volume", "total_turnover", "position"};
    for (const char* name : kValues) {
        for (int row = 0; row < kFilledRows; ++row) frame.add_double_value(name, 10.0 + row);
    }
}

struct CutFixture {
    std::vector<std::string> symbols;
    Tavrin::KBarDataProxy cache{nullptr};
    std::map<std::string, std::shared_ptr<Tavrin::DataTableField>> frames;  // the peer's own copy
    int64_t endMs = kFirstStopMs + (kFilledRows - 1) * 60000LL;

    CutFixture() {
        for (int s = 0; s < kSymbols; ++s) symbols.push_back(symbolName(s));
        const Tavrin::DayTimeStops stops = dayStops();
        cache.createCurrentDayFrames(symbols, {{60, stops}});
        for (const std::string& symbol : symbols) {
            cache.updateCurrentDayFrame(60, symbol, fillMorning);
            auto frame = std::make_shared<Tavrin::DataTableField>(Tavrin::symbolFrameColumns(), stops.size());
            for (const auto& [date, stop] : stops) {
                frame->add_string_value("symbol", symbol);
                frame->add_int_value("trade_date", date);
                frame->add_int64_value("time_stop", stop);
            }
            fillMorning(*frame);
            frames[symbol] = frame;
        }
    }
};

CutFixture& cutFixture() {
    static CutFixture fixture;
    return fixture;
}

void BM_GetCurrentCacheDF(benchmark::State& state) {
    CutFixture& f = cutFixture();
    const std::string& symbol = f.symbols[kSymbols / 2];
    for (auto _ : state) {
        uint32_t rows = 0;
        Tavrin::FrameMap cut = f.cache.getCurrentCacheDF(symbol, 60, f.endMs, rows);
        benchmark::DoNotOptimize(cut);
    }
    state.SetItemsProcessed(state.iterations() * kFilledRows);
}

// The peer: the symbol's frame found, the time stops up to the end counted, the filled rows of
// every column copied into a frame of the same columns, all under a lock as the cache's is.
void BM_HandCopyRows(benchmark::State& state) {
    CutFixture& f = cutFixture();
    const std::string& symbol = f.symbols[kSymbols / 2];
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(mutex);
        Tavrin::DataTableField& source = *f.frames.find(symbol)->second;
        const std::vector<int64_t>& times = source.get_int_column("time_stop");
        const size_t n = static_cast<size_t>(std::upper_bound(times.begin(), times.end(), f.endMs) - times.begin());
        const size_t filled = std::min(n, source.get_double_column("close").size());
        auto copy = std::make_shared<Tavrin::DataTableField>(Tavrin::symbolFrameColumns(), filled);
        for (const Tavrin::ColumnDesc& column : Tavrin::symbolFrameColumns()) {
            const std::string& name = column.name;
            if (column.kind == Tavrin::TableColumn::kString) {
                const auto& values = source.get_string_column(name);
                copy->mutable_string_column(name).assign(values.begin(), values.begin() + filled);
            } else if (column.kind == Tavrin::TableColumn::kDouble) {
                const auto& values = source.get_double_column(name);
                copy->mutable_double_column(name).assign(values.begin(), values.begin() + filled);
            } else {
                const auto& values = source.get_int_column(name);
                copy->mutable_int_column(name).assign(values.begin(), values.begin() + filled);
            }
        }
        Tavrin::FrameMap cut{{symbol, copy}};
        benchmark::DoNotOptimize(cut);
    }
    state.SetItemsProcessed(state.iterations() * kFilledRows);
}

// ---- a compressed group back to bars ----------------------------------------------------------

const std::string& compressedGroup() {
    static const std::string bin = [] {
        algo::KBarGroup group;
        group.key = symbolName(0);
        group.timeSpan = 60;
        for (int minute = 0; minute < kBarsPerDay; ++minute) group.bars.push_back(minuteBar(group.key, minute, 10.0 + minute * 0.01));
        std::string out;
        Tavrin::compressKBarGroup(group, out);
        return out;
    }();
    return bin;
}

void BM_BinToBarGroup(benchmark::State& state) {
    const std::string& bin = compressedGroup();
    for (auto _ : state) {
        algo::KBarGroup group;
        Tavrin::KBarProxy::binToBarGroup(bin, group);
        benchmark::DoNotOptimize(group);
    }
    state.SetItemsProcessed(state.iterations() * kBarsPerDay);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bin.size()));
}

void BM_RawLz4AndDecode(benchmark::State& state) {
    const std::string& bin = compressedGroup();
    const size_t capacity = bin.size() * (bin.size() < 2048 ? 16 : 8);
    for (auto _ : state) {
        std::string bytes(capacity, '\0');
        const int size = LZ4_decompress_safe(bin.data(), bytes.data(), static_cast<int>(bin.size()),
                                             static_cast<int>(capacity));
        if (size <= 0) state.SkipWithError("lz4");
        bytes.resize(static_cast<size_t>(size));
        algo::KBarGroupBin decoded;
        Tavrin::decodeKBarGroupBin(bytes, decoded);
        algo::KBarGroup group = Tavrin::unpackKBarGroup(decoded);
        benchmark::DoNotOptimize(group);
    }
    state.SetItemsProcessed(state.iterations() * kBarsPerDay);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bin.size()));
}

BENCHMARK(BM_RefreshCurrentDayBar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandMapAppendOverwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCurrentCacheDF)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandCopyRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BinToBarGroup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLz4AndDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
