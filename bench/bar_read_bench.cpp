// Bars out of the local cache into frames against the same rows read by hand: N bars of M
// symbols (1 and 50 symbols; 20 days of 1-minute bars, 5 years of daily bars). Peers:
//   Local              the local bar reader (KBarTsbAdapter) into DataTableField frames
//   Rocks              raw RocksDB with default read options: one iterator per symbol over the
//                      same keys (an upper bound set), the same twelve columns decoded into vectors
//   RocksStoreOptions  the same with the read options of the store's one-off scans (blocks not
//                      cached), which tells the store's share from the reader's
//   Csv                the same rows as CSV in a memory-mapped file, parsed with std::from_chars
//   LibCsv             the same file split by libcsv, fields converted with std::from_chars
// Each shape registers its peers side by side; on a shared machine run them interleaved, e.g.
// with --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true, and compare their
// "_min" rows.

#include <benchmark/benchmark.h>
#include <csv.h>
#include <fcntl.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/converters.h"
#include "data/bar/kbar_tsb_adapter.h"
#include "data/refdata/ex_factor_tool.h"
#include "data/refdata/market_session_tool.h"
#include "data/refdata/ref_data_tool.h"
#include "store/table_keys.h"
#include "support/data/basedata_fixture.h"
#include "tavrin/time_util.h"

namespace {

constexpr int kStartDate = 20190102;
constexpr int kEndDate = 20231229;
constexpr int kMinuteStart = 20231201;  // 20 trade days to kMinuteEnd
constexpr int kMinuteEnd = 20231228;

std::string tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bar_read_bench_XXXXXX").string();
    return mkdtemp(pattern.data());
}

std::string symbolOf(int i) { return basedata_fixture::weekdayStock(i); }

struct Columns {
    std::vector<int64_t> stops;
    std::vector<double> values[12];
    void reserve(size_t n) {
        stops.reserve(n);
        for (auto& v : values) v.reserve(n);
    }
};

// One data set: the cache, a raw RocksDB and a CSV file holding the same bars.
struct Fixture {
    Fixture(int symbolCount, int span, int start, int end) : span(span), start(start), end(end) {
        dir = tempDir();
        const algo::DataBase db = basedata_fixture::weekdayStockMarket(symbolCount, kStartDate, kEndDate);
        auto sessions = std::make_shared<const Tavrin::MarketSessionTool>(db);
        auto refTool = std::make_shared<const Tavrin::RefDataTool>(db, sessions);
        host = std::make_shared<Tavrin::ToolBarDataHost>(refTool, sessions,
                                                         std::make_shared<const Tavrin::ExFactorTool>(db));
        CacheOption option;
        option.path = dir + "/cache";
        cache = std::make_shared<Tavrin::LocalCacheProxy>(std::vector<algo::Factor>{}, option);
        if (cache->open() != 0) std::abort();
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        if (!rocksdb::DB::Open(options, dir + "/raw", &raw).ok()) std::abort();
        rocks.reset(raw);
        std::ofstream csv(dir + "/bars.csv");
        const std::string table = Tavrin::bar_interval_name(span) + "_SH";
        for (int i = 0; i < symbolCount; ++i) {
            refs.push_back(host->get_ref_data(symbolOf(i)));
            algo::KBarGroup group;
            for (const Tavrin::BarTimeSlot& s : host->get_bar_time_slots(start, end, refs.back(), span)) {
                algo::KBar bar;
                bar.symbol = refs.back().symbol;
                bar.tradeDate = s.trade_date;
                bar.timeStop = s.time_stop;
                bar.open = bar.high = bar.low = bar.close = 10.0 + static_cast<double>(group.bars.size() % 97) / 100;
                bar.volume = bar.turnover = bar.totalVolume = bar.totalTurnover = 100.0 * (group.bars.size() % 13);
                bar.preClose = bar.settle = bar.preSettle = 10.0;
                group.bars.push_back(bar);
            }
            bars += group.bars.size();
            if (cache->save_data(table, 2, 1, group) != 0) std::abort();
            rocksdb::WriteBatch batch;
            for (const algo::KBar& bar : group.bars) {
                std::string key("\0\0\0\1", 4);
                Tavrin::LocalCacheProxy::appendBarKey(key, bar);
                std::string value;
                Tavrin::LocalCacheProxy::appendBarValue(value, bar);
                batch.Put(key, value);
                csv << bar.symbol << ',' << bar.tradeDate << ',' << bar.timeStop;
                for (double v : {bar.high, bar.low, bar.open, bar.close, bar.volume, bar.turnover, bar.totalVolume,
                                 bar.totalTurnover, bar.preClose, bar.position, bar.settle, bar.preSettle})
                    csv << ',' << v;
                csv << '\n';
            }
            if (!rocks->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
        }
        cache->flush();
        rocks->Flush(rocksdb::FlushOptions());  // both read from table files, not the memtable
        reader = std::make_shared<Tavrin::KBarTsbAdapter>(cache, host);
    }
    ~Fixture() {
        reader.reset();
        cache->close();
        cache.reset();
        rocks.reset();
        std::filesystem::remove_all(dir);
    }

    std::string dir;
    int span, start, end;
    size_t bars = 0;
    std::shared_ptr<Tavrin::ToolBarDataHost> host;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache;
    std::unique_ptr<rocksdb::DB> rocks;
    std::vector<Tavrin::RefData> refs;
    std::shared_ptr<Tavrin::KBarTsbAdapter> reader;
};

// Built on first use and never destroyed: closing a store from an exit handler fails once the
// main thread's thread-local lock records are gone. The exit handler removes the directories.
std::map<std::pair<int, int>, std::unique_ptr<Fixture>>* fixtures = nullptr;

Fixture& fixture(int symbols, int span) {
    if (fixtures == nullptr) fixtures = new std::map<std::pair<int, int>, std::unique_ptr<Fixture>>();
    auto& slot = (*fixtures)[{symbols, span}];
    if (!slot) {
        slot = span == 60 ? std::make_unique<Fixture>(symbols, 60, kMinuteStart, kMinuteEnd)
                          : std::make_unique<Fixture>(symbols, 86400, kStartDate, kEndDate);
        static const int registered = std::atexit([] {
            for (auto& [shape, f] : *fixtures) std::filesystem::remove_all(f->dir);
        });
        (void)registered;
    }
    return *slot;
}

void report(benchmark::State& state, const Fixture& f) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.bars));
    state.counters["bars"] = static_cast<double>(f.bars);
}

void BM_Local(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const Tavrin::BarOptions options("real", false);
    for (auto _ : state) {
        Tavrin::FrameMap frames = f.refs.size() == 1 ? f.reader->get_bars(f.start, f.end, f.refs.front(), f.span, options)
                                                     : f.reader->get_bars(f.start, f.end, f.refs, f.span, options);
        benchmark::DoNotOptimize(frames);
    }
    report(state, f);
}

// `storeOptions`: the read options the store's scans use (checksums verified, blocks not
// cached), which tells the store's own share from the reader's.
void rocksRead(benchmark::State& state, bool storeOptions) {
    Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        std::vector<Columns> out(f.refs.size());
        for (size_t i = 0; i < f.refs.size(); ++i) {
            std::string lower = std::string("\0\0\0\1", 4) + f.refs[i].symbol;
            lower.resize(4 + Tavrin::kBarSymbolWidth, '\0');
            const std::string upper = lower + std::string(12, '\xFF');
            out[i].reserve(f.bars / f.refs.size());
            rocksdb::ReadOptions read;
            read.fill_cache = !storeOptions;
            rocksdb::Slice bound(upper);
            read.iterate_upper_bound = &bound;
            std::unique_ptr<rocksdb::Iterator> it(f.rocks->NewIterator(read));
            for (it->Seek(lower); it->Valid(); it->Next()) {
                Tavrin::StoredBarRow row;
                if (!Tavrin::decode_bar_row(std::string_view(it->key().data(), it->key().size()),
                                            std::string_view(it->value().data(), it->value().size()), row))
                    continue;
                out[i].stops.push_back(row.time_stop);
                for (int c = 0; c < 12; ++c) out[i].values[c].push_back(row.values[c]);
            }
        }
        benchmark::DoNotOptimize(out);
    }
    report(state, f);
}

void BM_Rocks(benchmark::State& state) { rocksRead(state, false); }
void BM_RocksStoreOptions(benchmark::State& state) { rocksRead(state, true); }

// The fixture's CSV file mapped read-only for the run of one benchmark.
struct MappedFile {
    explicit MappedFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) std::abort();
        size = static_cast<size_t>(st.st_size);
        data = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
        if (data == MAP_FAILED) std::abort();
    }
    ~MappedFile() {
        munmap(const_cast<char*>(data), size);
        close(fd);
    }
    int fd;
    size_t size = 0;
    const char* data = nullptr;
};

void BM_Csv(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const MappedFile csv(f.dir + "/bars.csv");
    const char* data = csv.data;
    const size_t size = csv.size;
    for (auto _ : state) {
        std::map<std::string, Columns> out;
        const char* p = data;
        const char* end = data + size;
        Columns* current = nullptr;
        std::string_view currentSymbol;
        while (p < end) {
            const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
            std::string_view symbol(p, comma - p);
            if (current == nullptr || symbol != currentSymbol) {
                current = &out[std::string(symbol)];
                currentSymbol = symbol;
            }
            p = comma + 1;
            int32_t date = 0;
            p = std::from_chars(p, end, date).ptr + 1;
            int64_t stop = 0;
            p = std::from_chars(p, end, stop).ptr;
            current->stops.push_back(stop);
            for (auto& column : current->values) {
                double v = 0;
                p = std::from_chars(p + 1, end, v).ptr;
                column.push_back(v);
            }
            ++p;  // the line end
        }
        benchmark::DoNotOptimize(out);
    }
    report(state, f);
}

// libcsv hands over one field at a time; the row's symbol picks its columns, the next field
// is the trade date, then the time stop and the twelve values.
struct LibCsvRows {
    std::map<std::string, Columns> out;
    Columns* current = nullptr;
    std::string currentSymbol;
    int field = 0;

    static void onField(void* data, size_t length, void* self) {
        auto& rows = *static_cast<LibCsvRows*>(self);
        const char* text = static_cast<const char*>(data);
        const int field = rows.field++;
        if (field == 0) {
            if (rows.current == nullptr || rows.currentSymbol != std::string_view(text, length)) {
                rows.currentSymbol.assign(text, length);
                rows.current = &rows.out[rows.currentSymbol];
            }
        } else if (field == 2) {
            int64_t stop = 0;
            std::from_chars(text, text + length, stop);
            rows.current->stops.push_back(stop);
        } else if (field >= 3 && field < 15) {
            double v = 0;
            std::from_chars(text, text + length, v);
            rows.current->values[field - 3].push_back(v);
        }
    }
    static void onRow(int, void* self) { static_cast<LibCsvRows*>(self)->field = 0; }
};

void BM_LibCsv(benchmark::State& state) {
    Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const MappedFile csv(f.dir + "/bars.csv");
    const char* data = csv.data;
    const size_t size = csv.size;
    for (auto _ : state) {
        LibCsvRows rows;
        csv_parser parser;
        if (csv_init(&parser, 0) != 0) std::abort();
        if (csv_parse(&parser, data, size, LibCsvRows::onField, LibCsvRows::onRow, &rows) != size)
            std::abort();
        csv_fini(&parser, LibCsvRows::onField, LibCsvRows::onRow, &rows);
        csv_free(&parser);
        benchmark::DoNotOptimize(rows.out);
    }
    report(state, f);
}

// Every peer of one shape next to the others, so a run compares them under the same load.
const int registered = [] {
    const std::pair<const char*, void (*)(benchmark::State&)> peers[] = {
        {"BM_Local", BM_Local},
        {"BM_Rocks", BM_Rocks},
        {"BM_RocksStoreOptions", BM_RocksStoreOptions},
        {"BM_Csv", BM_Csv},
        {"BM_LibCsv", BM_LibCsv}};
    for (int symbols : {1, 50}) {
        for (int span : {60, 86400}) {
            for (const auto& [name, run] : peers) {
                benchmark::RegisterBenchmark(name, run)
                    ->ArgNames({"symbols", "span"})
                    ->Args({symbols, span})
                    ->Unit(benchmark::kMillisecond)
                    // The fastest repetition: the least disturbed by other work on the machine.
                    ->ComputeStatistics("min", [](const std::vector<double>& v) {
                        return *std::min_element(v.begin(), v.end());
                    });
            }
        }
    }
    return 0;
}();

}  // namespace
