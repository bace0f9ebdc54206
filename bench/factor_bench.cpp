// get_one_field of one daily factor for 300 symbols over 250 trade days from the local cache,
// against raw RocksDB iterating the same keys of the same database (read-only, every column
// family opened) and collecting each symbol's doubles. Both read a database that the cache
// filled once; the factor API adds the calendar window, metadata, alignment and the frame.
//
//   build/bench/bench_factor --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/factor/factor_proxy.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "tavrin/time_util.h"

namespace {

// Compares reading one factor through the factor API with reading the same stored values straight
// from RocksDB. Fixture makes up the symbols, calendar and values, writes them through
// LocalCacheProxy into a temporary directory, and notes the key prefix and column family that the
// raw reader needs. Each benchmark then opens that database for itself, does its setup outside the
// timed loop, and checks the number of values for the first symbol so that a short read is not
// timed as a good one.
constexpr int kSymbols = 300;
constexpr int kDays = 250;
const std::string kFactor = "pe_daily";
const std::string kMarket = "CS";

struct Fixture {
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "factor_bench_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
        dir = mkdtemp(pattern.data());
        algo::Factor factor;
        factor.name = kFactor;
        factor.ftype = 5;
        db.factors = {factor};
        for (int s = 0; s < kSymbols; ++s) {
            algo::RefData ref;
            ref.symbol = std::to_string(600000 + s) + ".SH";
            ref.exchange = "SH";
            ref.tradeMarket = kMarket;
            db.refDatas.push_back(ref);
            symbols.push_back(ref.symbol);
        }
        // 250 weekdays from 20240102; week-ends are closed days of the calendar.
        for (int32_t date = 20240102, weekday = 2; static_cast<int>(dates.size()) < kDays;
             date = Tavrin::TimeUtil::next_date(date), weekday = (weekday + 1) % 7) {
            algo::TradingDay day;
            day.tradeMarket = kMarket;
            day.tradeDate = std::to_string(date);
            // weekday counts from 0 for Sunday, and 20240102 is a Tuesday, hence the start at 2.
            // 20240106 gets 6 and 20240107 gets 0, so both are closed.
            day.state = weekday != 0 && weekday != 6 ? 1 : 0;
            db.tradingDays.push_back(day);
            // Only open days count towards the end of the loop. The 250th is 20241216, by which
            // time the calendar holds 350 days.
            if (day.state == 1) dates.push_back(date);
        }
        // Has to come last, since it reads the factors, symbols and dates built above.
        fill();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    CacheOption option() const {
        CacheOption o;
        o.path = dir;
        return o;
    }

    void fill() {
        Tavrin::LocalCacheProxy cache(db.factors, option());
        cache.open();
        std::map<std::string, algo::SeriesField> series;
        for (int s = 0; s < kSymbols; ++s) {
            auto& values = series[symbols[s]].values;
            for (int d = 0; d < kDays; ++d) {
                algo::SeriesFieldValue v;
                v.date = dates[d];
                // Symbol 2 on day 50 gets 10 + 2 + 0.5 = 12.5.
                v.value = 10.0 + s + d * 0.01;
                values.push_back(v);
            }
        }
        cache.save_data(kFactor, series);
        // The table info is read through the cache's store, so this is done before the cache is
        // closed.
        const auto reader = tsb::TableManager(cache.get_store()).getTableHelper(kFactor);
        prefix = tsb::makeTableKeyPrefix(reader->getTableInfo());
        family = tsb::dataFamilyName(reader->getTableInfo().cfId);
        cache.close();
    }

    std::string dir;
    algo::DataBase db;
    std::vector<std::string> symbols;
    std::vector<int32_t> dates;
    std::string prefix;
    std::string family;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FactorApiGetOneField(benchmark::State& state) {
    Fixture& f = fixture();
    auto cache = std::make_shared<Tavrin::LocalCacheProxy>(f.db.factors, f.option());
    cache->open();
    auto calendar = std::make_shared<Tavrin::MarketSessionTool>(f.db);
    auto refData = std::make_shared<Tavrin::RefDataTool>(f.db, calendar);
    std::shared_ptr<const Tavrin::FactorTool> tool = std::make_shared<Tavrin::FactorTool>(f.db.factors);
    auto host = std::make_shared<Tavrin::ToolFactorDataHost>(refData, calendar, [tool] { return tool; });
    GlobalOption option;
    auto api = Tavrin::FactorProxy::create(option, cache, host);
    for (auto _ : state) {
        auto frame = api->get_one_field(kFactor, f.symbols, f.dates.front(), f.dates.back(), 0, true);
        // 250 values means that both the first and the last date are part of the range.
        if (!frame || frame->get_double_column(f.symbols[0]).size() != static_cast<size_t>(kDays)) {
            state.SkipWithError("bad frame");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
    // 300 * 250 = 75000 values per iteration; the flag multiplies this by the iterations and
    // divides by the time.
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(kSymbols) * kDays, benchmark::Counter::kIsIterationInvariantRate);
    cache->close();
}
BENCHMARK(BM_FactorApiGetOneField)->Unit(benchmark::kMillisecond);

// Big-endian bytes sort in the same order as the numbers, for dates that are not negative, which
// is what lets a key range stand for a date range.
std::string bigEndian32(int32_t value) { return tsb::toBigEndian32(static_cast<uint32_t>(value)); }

void BM_RawRocksDbIteration(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string path = f.dir + "/cache";
    std::vector<std::string> families;
    rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &families);
    std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
    for (const auto& name : families) descriptors.emplace_back(name, rocksdb::ColumnFamilyOptions());
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(), path, descriptors, &handles, &raw).ok()) {
        state.SkipWithError("open failed");
        return;
    }
    rocksdb::ColumnFamilyHandle* handle = nullptr;
    for (size_t i = 0; i < families.size(); ++i) {
        // RocksDB returns the handles in the order of the descriptors, which were built from
        // families, so the same index fits both.
        if (families[i] == f.family) handle = handles[i];
    }
    // A key is the prefix, four bytes of date and twelve of symbol. Filling the symbol part with
    // the lowest and the highest byte takes in all symbols on the first and last day.
    const std::string low = f.prefix + bigEndian32(f.dates.front()) + std::string(12, '\0');
    const std::string high = f.prefix + bigEndian32(f.dates.back()) + std::string(12, '\xFF');
    for (auto _ : state) {
        std::unordered_map<std::string, std::vector<double>> bySymbol;
        bySymbol.reserve(f.symbols.size());
        // Adding the wanted symbols up front also makes the map the filter: a key whose symbol is
        // not found below is skipped.
        for (const auto& s : f.symbols) bySymbol[s].reserve(kDays);
        std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions(), handle));
        for (it->Seek(low); it->Valid() && it->key().compare(high) <= 0; it->Next()) {
            const rocksdb::Slice key = it->key();
            const char* symbolAt = key.data() + 8;
            // The symbol field is padded with zero bytes: 600000.SH takes 9 of the 12, and strnlen
            // stops there.
            const std::string symbol(symbolAt, strnlen(symbolAt, 12));
            auto found = bySymbol.find(symbol);
            if (found == bySymbol.end() || it->value().size() < 8) continue;
            uint64_t bits = 0;
            // Copied because the value's bytes may not be aligned for a 64-bit read; the size test
            // above keeps the copy inside the value.
            std::memcpy(&bits, it->value().data(), 8);
            found->second.push_back(std::bit_cast<double>(bits));
        }
        if (bySymbol[f.symbols[0]].size() != static_cast<size_t>(kDays)) {
            state.SkipWithError("bad read");
            break;
        }
        benchmark::DoNotOptimize(bySymbol);
    }
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(kSymbols) * kDays, benchmark::Counter::kIsIterationInvariantRate);
    // Column family handles must be released before the database is deleted. The iterators are
    // already gone, each ending with its loop round.
    for (auto* h : handles) raw->DestroyColumnFamilyHandle(h);
    delete raw;
}
BENCHMARK(BM_RawRocksDbIteration)->Unit(benchmark::kMillisecond);

}  // namespace
