// 100,000 one-minute bars saved through the local cache as bar groups (one group per symbol and
// day, as the bar download writes them) against raw RocksDB writing the same keys and values
// with one WriteBatch per group. Both start from an empty database with default options and
// write through the write-ahead log without syncing.
//
// Opening an existing cache that holds 1,000 tables (what every short-lived program that reads
// one bar pays), against raw RocksDB opening the same directory with its 65 column families and
// default options.
//
//   build/bench/bench_cache --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data/cache/local_cache.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace {

constexpr int kSymbols = 100;
constexpr int kDays = 4;
constexpr int kBarsPerDay = 250;  // 100 x 4 x 250 = 100,000 bars
const std::string kTable = "BAR_MIN_1_SH";

std::string tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cache_bench_XXXXXX").string();
    return mkdtemp(pattern.data());
}

std::vector<algo::KBarGroup> makeGroups() {
    std::vector<algo::KBarGroup> groups;
    for (int s = 0; s < kSymbols; ++s) {
        for (int d = 0; d < kDays; ++d) {
            algo::KBarGroup group;
            group.key = std::to_string(600000 + s) + ".SH";
            group.timeSpan = 60;
            for (int b = 0; b < kBarsPerDay; ++b) {
                algo::KBar bar;
                bar.symbol = group.key;
                bar.tradeDate = 20240102 + d;
                bar.timeStop = 1704159060000LL + d * 86400000LL + b * 60000LL;
                bar.open = bar.high = bar.low = bar.close = 10.0 + b * 0.01;
                bar.volume = 100.0 * b;
                group.bars.push_back(bar);
            }
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

const std::vector<algo::KBarGroup>& groups() {
    static const std::vector<algo::KBarGroup> all = makeGroups();
    return all;
}

void BM_CacheSaveGroups(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = tempDir();
        CacheOption option;
        option.path = dir;
        auto cache = std::make_unique<Tavrin::LocalCacheProxy>(std::vector<algo::Factor>(), option);
        if (cache->open() != 0) std::abort();
        state.ResumeTiming();
        for (const algo::KBarGroup& group : groups()) {
            if (cache->save_data(kTable, 2, 1, group) != 0) state.SkipWithError("write failed");
        }
        state.PauseTiming();
        cache->close();
        cache.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSymbols * kDays * kBarsPerDay);
}

void BM_RawRocksWriteBatch(benchmark::State& state) {
    const std::string prefix = tsb::toBigEndian32(1001);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = tempDir();
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(options, dir + "/db", &raw).ok()) std::abort();
        std::unique_ptr<rocksdb::DB> db(raw);
        state.ResumeTiming();
        for (const algo::KBarGroup& group : groups()) {
            rocksdb::WriteBatch batch;
            std::string key, value;
            for (const algo::KBar& bar : group.bars) {
                key = prefix;
                value.clear();
                Tavrin::LocalCacheProxy::appendBarKey(key, bar);
                Tavrin::LocalCacheProxy::appendBarValue(value, bar);
                batch.Put(key, value);
            }
            if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) state.SkipWithError("write failed");
        }
        state.PauseTiming();
        db.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSymbols * kDays * kBarsPerDay);
}

constexpr int kOpenTables = 1000;

// Removes the folder at the end of the program.
struct RemovedAtExit {
    std::string dir;
    ~RemovedAtExit() { std::filesystem::remove_all(dir); }
};

// A cache folder with 1,000 bar tables of one group each, made once, by 20 programs that each
// add 50 tables (every close flushes, so the families hold files of several runs).
const std::string& populatedCache() {
    static const RemovedAtExit made{[] {
        const std::string made = tempDir();
        CacheOption option;
        option.path = made;
        constexpr int kRuns = 20;
        for (int run = 0; run < kRuns; ++run) {
            Tavrin::LocalCacheProxy cache(std::vector<algo::Factor>(), option);
            if (cache.open() != 0) std::abort();
            for (int t = run; t < kOpenTables; t += kRuns) {
                const std::string table = "BAR_MIN_1_M" + std::to_string(t);
                if (cache.save_data(table, 2, 1, groups()[static_cast<size_t>(t) % groups().size()]) != 0) std::abort();
            }
            cache.close();
        }
        return made;
    }()};
    return made.dir;
}

void BM_OpenCache1000Tables(benchmark::State& state) {
    CacheOption option;
    option.path = populatedCache();
    for (auto _ : state) {
        auto cache = std::make_unique<Tavrin::LocalCacheProxy>(std::vector<algo::Factor>(), option);
        if (cache->open() != 0) state.SkipWithError("open failed");
        state.PauseTiming();
        cache->close();
        cache.reset();
        state.ResumeTiming();
    }
}

void BM_RawRocksOpen65Families(benchmark::State& state) {
    const std::string path = populatedCache() + "/cache";
    rocksdb::Options options;
    std::vector<std::string> names;
    if (!rocksdb::DB::ListColumnFamilies(options, path, &names).ok()) std::abort();
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    for (const std::string& name : names) descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
    for (auto _ : state) {
        std::vector<rocksdb::ColumnFamilyHandle*> handles;
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(options, path, descriptors, &handles, &raw).ok()) state.SkipWithError("open failed");
        state.PauseTiming();
        for (rocksdb::ColumnFamilyHandle* handle : handles) raw->DestroyColumnFamilyHandle(handle).PermitUncheckedError();
        delete raw;
        state.ResumeTiming();
    }
    state.counters["families"] = static_cast<double>(names.size());
}

BENCHMARK(BM_OpenCache1000Tables)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawRocksOpen65Families)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CacheSaveGroups)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawRocksWriteBatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
