// The engine's local bar store against RocksDB called directly, each doing the same work:
//   LoadStore/N      loadTradeDayBarSet of N of 3,000 symbols' compressed day groups (one
//                    multi-get of the keys: as asked below 50 symbols, in key order without
//                    repeats from 50 on)
//   LoadRaw/N        rocksdb::DB::Get of the same N keys from a database holding the same
//                    records, each value and symbol appended to a KBarList as the store does
//   PointPath/N      the store's point-read path for N symbols (asked 49 at a time)
//   ScanPath/N       the store's path from 50 symbols on, for N symbols (asked with repeats up to 50)
//   SaveStore        saveBarGroupRealTime of one day's 240 one-minute bars (one batch)
//   SaveRaw          the same keys and 104-byte records built and written in one WriteBatch
// PointPath and ScanPath side by side show what ordering the answer costs. On a shared
// machine run with --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true and
// compare the "_min" rows.

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data/bar/bar_group.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "store/rocks_wrapper.h"
#include "tavrin/time_util.h"

namespace {

constexpr int32_t kDate = 20210105;
constexpr int kStored = 3000;
constexpr int kBarsPerDay = 240;

std::string tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bar_store_bench_XXXXXX").string();
    return mkdtemp(pattern.data());
}

std::string symbolOf(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d.CS", 600000 + i);
    return text;
}

algo::KBarGroup dayOf(const std::string& symbol) {
    algo::KBarGroup group;
    group.key = symbol;
    group.timeSpan = 60;
    const int64_t open = Tavrin::TimeUtil::date_to_ms(std::to_string(kDate)) + 9 * 3600000LL + 30 * 60000LL;
    for (int m = 1; m <= kBarsPerDay; ++m) {
        algo::KBar bar;
        bar.symbol = symbol;
        bar.tradeDate = kDate;
        bar.timeStop = open + (m <= 120 ? m : m + 90) * 60000LL;
        bar.timeSpan = 60;
        bar.open = 10 + m * 0.01;
        bar.close = bar.open + 0.02;
        bar.high = bar.close + 0.01;
        bar.low = bar.open - 0.01;
        bar.volume = 1000 + m;
        bar.turnover = bar.volume * bar.close;
        bar.totalVolume = bar.volume * m;
        bar.totalTurnover = bar.turnover * m;
        bar.preClose = 10;
        group.bars.push_back(bar);
    }
    return group;
}

// Both databases hold the same compressed groups of kStored symbols for one date, flushed to
// table files.
struct Fixture {
    Fixture() : dir(tempDir()), handle(std::make_shared<tsb::RocksWrapper>("bench")) {
        if (handle->open(dir + "/store", tsb::RocksConfig()) != 0) std::abort();
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* opened = nullptr;
        if (!rocksdb::DB::Open(options, dir + "/raw", &opened).ok()) std::abort();
        raw.reset(opened);
        algo::KBarRocksProxy store(handle, true);
        for (int i = 0; i < kStored; ++i) {
            const algo::KBarGroup day = dayOf(symbolOf(i));
            if (store.saveBarGroup(kDate, day) != 0) std::abort();
            std::string blob;
            if (!Tavrin::compressKBarGroup(day, blob)) std::abort();
            if (!raw->Put(rocksdb::WriteOptions(), std::to_string(kDate) + "_" + day.key, blob).ok()) std::abort();
        }
        handle->flush(true, "t_kbar_1min");
        raw->Flush(rocksdb::FlushOptions());
    }
    ~Fixture() {
        handle->close();
        raw.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string dir;
    tsb::RocksWrapperPtr handle;
    std::unique_ptr<rocksdb::DB> raw;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// N symbols spread over the stored ones.
std::vector<std::string> asked(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(symbolOf(i * (kStored / n)));
    return out;
}

void LoadStore(benchmark::State& state) {
    algo::KBarRocksProxy store(fixture().handle, true);
    const std::vector<std::string> symbols = asked(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        algo::KBarList list;
        if (store.loadTradeDayBarSet(kDate, algo::kBarKindMinute, 1, symbols, list, 0) != 0) std::abort();
        benchmark::DoNotOptimize(list.binBuf.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void LoadRaw(benchmark::State& state) {
    rocksdb::DB* db = fixture().raw.get();
    const std::vector<std::string> symbols = asked(static_cast<int>(state.range(0)));
    const std::string date = std::to_string(kDate);
    for (auto _ : state) {
        algo::KBarList list;
        list.binType = algo::kBarListCompressedGroups;
        std::string value;
        for (const std::string& symbol : symbols) {
            const rocksdb::Status status = db->Get(rocksdb::ReadOptions(), date + "_" + symbol, &value);
            if (status.IsNotFound()) continue;
            if (!status.ok()) std::abort();
            list.binBuf.push_back(std::move(value));
            list.binBufKey.push_back(symbol);
        }
        benchmark::DoNotOptimize(list.binBuf.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void PointPath(benchmark::State& state) {
    algo::KBarRocksProxy store(fixture().handle, true);
    const std::vector<std::string> symbols = asked(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        algo::KBarList list;
        for (size_t at = 0; at < symbols.size(); at += 49) {
            const std::vector<std::string> chunk(symbols.begin() + static_cast<std::ptrdiff_t>(at),
                                                 symbols.begin() + static_cast<std::ptrdiff_t>(std::min(at + 49, symbols.size())));
            if (store.loadTradeDayBarSet(kDate, algo::kBarKindMinute, 1, chunk, list, 0) != 0) std::abort();
        }
        benchmark::DoNotOptimize(list.binBuf.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ScanPath(benchmark::State& state) {
    algo::KBarRocksProxy store(fixture().handle, true);
    std::vector<std::string> symbols = asked(static_cast<int>(state.range(0)));
    while (symbols.size() < 50) symbols.push_back(symbols.front());
    for (auto _ : state) {
        algo::KBarList list;
        if (store.loadTradeDayBarSet(kDate, algo::kBarKindMinute, 1, symbols, list, 0) != 0) std::abort();
        benchmark::DoNotOptimize(list.binBuf.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SaveStore(benchmark::State& state) {
    const algo::KBarGroup day = dayOf(symbolOf(0));
    algo::KBarRocksProxy store(fixture().handle, false);
    for (auto _ : state) {
        if (store.saveBarGroupRealTime(kDate, day) != 0) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * kBarsPerDay);
}

void SaveRaw(benchmark::State& state) {
    const algo::KBarGroup day = dayOf(symbolOf(0));
    rocksdb::DB* db = fixture().raw.get();
    for (auto _ : state) {
        rocksdb::WriteBatch batch;
        for (const algo::KBar& bar : day.bars) {
            batch.Put(bar.symbol + "_" + Tavrin::TimeUtil::ms_to_time_string(bar.timeStop),
                      algo::CSVFormat::bar2DoubleString(bar));
        }
        if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * kBarsPerDay);
}

BENCHMARK(LoadStore)->Arg(10)->Arg(49)->Arg(50)->Arg(500);
BENCHMARK(LoadRaw)->Arg(10)->Arg(49)->Arg(50)->Arg(500);
BENCHMARK(PointPath)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Arg(500)->Arg(1000)->Arg(3000);
BENCHMARK(ScanPath)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Arg(500)->Arg(1000)->Arg(3000);
BENCHMARK(SaveStore);
BENCHMARK(SaveRaw);

}  // namespace
