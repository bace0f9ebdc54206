// The store's table writer and reader against raw RocksDB on 1M bar rows (32-byte key
// id|symbol16|date|time, 64-byte value): chunked batch writes, a one symbol-year range scan, a
// whole-table scan and a 1,000-key point read. Both sides use the same chunks, write options and
// read options; the raw side is RocksDB as its users call it (WriteBatch, Iterator, MultiGet).
//
//   build/bench/bench_store --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/rocks_wrapper.h"
#include "store/table_helper.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace {

// Times the same writes and reads on two databases, one behind the store's table helpers and one
// opened directly. The rows come from one generated set, so both sides hold identical keys and
// values. Write benchmarks build a fresh StoreSide or RawSide for each iteration with the clock
// paused. Read benchmarks share the pair in Loaded, which is filled on first use and kept until
// exit. The scans pass through runScans, with helperScan or rawScan supplying the row count, and
// the point reads use the same keys from randomKeys.
constexpr int kSymbols = 100;
constexpr int kYears = 10;
constexpr int kDays = 250;
constexpr int kBarsPerDay = 4;
constexpr int64_t kRows = int64_t{kSymbols} * kYears * kDays * kBarsPerDay;  // 1,000,000
// The smallest number of 96-byte rows whose total passes kChunkBytes. A limit of 1,000 bytes, for
// instance, would give 10 + 1 = 11 rows, or 1,056 bytes.
constexpr size_t kRowsPerChunk = tsb::kChunkBytes / (32 + 64) + 1;
constexpr int kGetKeys = 1000;

std::string tempDir(const char* tag) {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string and not a
    // temporary.
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string("tsb_bench_") + tag + "_XXXXXX"))
            .string();
    return mkdtemp(pattern.data());
}

tsb::TableInfo barTable() {
    tsb::TableInfo info;
    info.name = "bars";
    info.primaryKeyColumns = {tsb::makeColumn("symbol", 5, 16), tsb::makeColumn("date", 3),
                              tsb::makeColumn("time", 10)};
    info.columns = {tsb::makeColumn("bar", 13)};
    return info;
}

std::string symbolName(int s) {
    std::string name = "SH" + std::to_string(600000 + s);
    // Zero bytes fill the name to a fixed 16, so SH600042 takes 8 characters and 8 zeros. A fixed
    // width keeps the date and time at the same offset in every key.
    name.resize(16, '\0');
    return name;
}

// Primary key (28 bytes); the data key puts the 4-byte table id in front.
std::string primaryKey(int s, int year, int day, int bar) {
    // An increasing number, not a calendar date: year 5, day 249 gives 20150349. Days add at most
    // 349, well under the 10,000 between years, so years never overlap.
    const uint32_t date = static_cast<uint32_t>(20100000 + year * 10000 + 100 + day);
    // Big-endian numbers sort bytewise in numeric order, which is how RocksDB orders keys by
    // default. That makes a symbol-year one contiguous range. The sizes are 16 + 4 + 8 = 28 bytes.
    return symbolName(s) + tsb::toBigEndian32(date) +
           tsb::toBigEndian64(static_cast<uint64_t>(93000000 + bar * 3600000));
}

// The set is built once, with the prefix of the first call; later calls get the same rows whatever
// prefix they pass. All callers must therefore agree on it: the write benchmarks pass table id
// 1001 and Loaded passes the store's own prefix.
const std::vector<tsb::KvRecord>& rows(const std::string& prefix) {
    static std::vector<tsb::KvRecord> all = [&] {
        std::vector<tsb::KvRecord> out;
        out.reserve(kRows);
        std::mt19937 gen(7);
        // The loops nest in key order, so the rows come out sorted and both sides are loaded with
        // ascending keys.
        for (int s = 0; s < kSymbols; ++s)
            for (int y = 0; y < kYears; ++y)
                for (int d = 0; d < kDays; ++d)
                    for (int b = 0; b < kBarsPerDay; ++b) {
                        std::string value(64, '\0');
                        // Random bytes leave compression little to gain, and the fixed seed
                        // repeats the same values in every run.
                        for (char& c : value) c = static_cast<char>(gen());
                        out.push_back({prefix + primaryKey(s, y, d, b), std::move(value)});
                    }
        return out;
    }();
    return all;
}

tsb::RocksConfig storeConfig(bool sync) {
    tsb::RocksConfig config;
    config.sync = sync;
    return config;
}

rocksdb::WriteOptions rawWriteOptions(bool sync) {
    rocksdb::WriteOptions options;
    options.sync = sync;
    return options;
}

rocksdb::ReadOptions rawReadOptions() {
    rocksdb::ReadOptions options;
    options.verify_checksums = true;
    // Blocks read by a scan or a get are not added to the block cache, so one benchmark does not
    // warm it for the next.
    options.fill_cache = false;
    return options;
}

struct StoreSide {
    std::string dir = tempDir("store");
    tsb::RocksWrapperPtr store = std::make_shared<tsb::RocksWrapper>();
    std::shared_ptr<tsb::MutTableHelper> writer;
    std::shared_ptr<tsb::TableHelper> reader;
    std::string prefix;

    explicit StoreSide(bool sync) {
        if (store->open(dir + "/db", storeConfig(sync)) != 0) std::abort();
        // The manager lives only as long as this constructor; the two helpers are kept in shared
        // pointers and used after it is gone.
        tsb::TableManager manager(store);
        if (manager.createTable(barTable()) != 0) std::abort();
        writer = manager.getMutTableHelper("bars");
        reader = manager.getTableHelper("bars");
        prefix = tsb::makeTableKeyPrefix(reader->getTableInfo());
    }
    ~StoreSide() {
        // The helpers are let go before the store closes, and the directory is removed last, when
        // no database has files open in it.
        reader.reset();
        writer.reset();
        store->close();
        store.reset();
        std::filesystem::remove_all(dir);
    }
};

struct RawSide {
    std::string dir = tempDir("raw");
    rocksdb::DB* db = nullptr;

    RawSide() {
        // Apart from creating the database, the raw side runs on RocksDB's default options.
        rocksdb::Options options;
        options.create_if_missing = true;
        if (!rocksdb::DB::Open(options, dir + "/db", &db).ok()) std::abort();
    }
    ~RawSide() {
        // DB::Open hands over a raw pointer that this struct owns. Deleting it closes the
        // database, which must come before its files are removed.
        delete db;
        std::filesystem::remove_all(dir);
    }
    rocksdb::Status writeChunks(const std::vector<tsb::KvRecord>& records, bool sync,
                                size_t rowsPerChunk) {
        const rocksdb::WriteOptions options = rawWriteOptions(sync);
        for (size_t at = 0; at < records.size(); at += rowsPerChunk) {
            rocksdb::WriteBatch batch;
            // The last batch may be shorter. 20,000 rows at 100 per chunk make 200 writes; the
            // first one that fails ends the loop and its status is returned.
            const size_t end = std::min(records.size(), at + rowsPerChunk);
            for (size_t i = at; i < end; ++i) batch.Put(records[i].key, records[i].value);
            rocksdb::Status status = db->Write(options, &batch);
            if (!status.ok()) return status;
        }
        return rocksdb::Status::OK();
    }
};

// The read benchmarks share one loaded pair of databases.
struct Loaded {
    StoreSide store{false};
    RawSide raw;
    Loaded() {
        if (store.writer->setBatch(rows(store.prefix)) != 0) std::abort();
        // Uses the store's prefix for the raw database too, so the same start, end and lookup keys
        // work on both.
        if (!raw.writeChunks(rows(store.prefix), false, kRowsPerChunk).ok()) std::abort();
        store.store->flush(true, "");
        // With default options Flush waits until the memtable has been written out, so the raw
        // reads are served from table files.
        raw.db->Flush(rocksdb::FlushOptions());
    }
};

Loaded& loaded() {
    // The first read benchmark to run pays for loading, before its own timed loop starts. The
    // destructor at exit removes both directories.
    static Loaded instance;
    return instance;
}

void BM_Write_MutTableHelper(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    // Synced commits wait for the disk, so that mode writes 20,000 rows instead of a million.
    // Items are counted from the same number, which keeps the rates comparable.
    const int64_t count = sync ? 20000 : kRows;
    const std::vector<tsb::KvRecord>& all = rows(tsb::toBigEndian32(1001));
    const std::vector<tsb::KvRecord> part(all.begin(), all.begin() + count);
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration writes into an empty database, so earlier data cannot slow it down.
        // Opening and, further down, closing and deleting are kept off the clock.
        auto side = std::make_unique<StoreSide>(sync);
        state.ResumeTiming();
        if (sync) {
            // Synced writes in batches of 100 rows, as a live writer would commit them.
            for (size_t at = 0; at < part.size(); at += 100) {
                // 20,000 is a multiple of 100, so at + 100 never runs past the end. A new count
                // has to keep that.
                std::vector<tsb::KvRecord> chunk(part.begin() + at, part.begin() + at + 100);
                if (side->writer->setBatch(chunk) != 0) state.SkipWithError("write failed");
            }
        } else if (side->writer->setBatch(part) != 0) {
            state.SkipWithError("write failed");
        }
        state.PauseTiming();
        side.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_Write_RawWriteBatch(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    const int64_t count = sync ? 20000 : kRows;
    const std::vector<tsb::KvRecord>& all = rows(tsb::toBigEndian32(1001));
    const std::vector<tsb::KvRecord> part(all.begin(), all.begin() + count);
    for (auto _ : state) {
        state.PauseTiming();
        auto side = std::make_unique<RawSide>();
        state.ResumeTiming();
        // The batch size is explicit here: 100 rows when synced, as in the helper benchmark,
        // otherwise kRowsPerChunk.
        if (!side->writeChunks(part, sync, sync ? 100 : kRowsPerChunk).ok()) {
            state.SkipWithError("write failed");
        }
        state.PauseTiming();
        side.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// One symbol-year: 1,000 rows.
std::pair<std::string, std::string> symbolYear(const std::string& prefix) {
    // Both ends are keys that exist: dates 20150100 to 20150349 with four bars each, so 250 * 4
    // rows when the end is included.
    return {prefix + primaryKey(42, 5, 0, 0), prefix + primaryKey(42, 5, kDays - 1, kBarsPerDay - 1)};
}

// Runs one scan per iteration; `scan` returns the rows it saw and sums their value bytes.
template <typename Scan>
void runScans(benchmark::State& state, Scan scan) {
    int64_t rowsSeen = 0;
    for (auto _ : state) {
        size_t bytes = 0;
        // Rows are counted as seen, not assumed, so a scan that finds too few shows up as a lower
        // item rate.
        rowsSeen += scan(bytes);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(rowsSeen);
}

int64_t helperScan(const std::function<int32_t(const tsb::RecordCallback&)>& travel,
                   size_t& bytes) {
    int64_t rowsSeen = 0;
    travel([&](const tsb::TableRecord& r) {
        // Adds lengths only, as rawScan does, so neither side is charged for reading through the
        // values.
        bytes += r.valueLength;
        ++rowsSeen;
        return true;
    });
    return rowsSeen;
}

template <typename Stop>
int64_t rawScan(rocksdb::DB* db, const rocksdb::Slice& start, Stop stop, size_t& bytes) {
    int64_t rowsSeen = 0;
    // The iterator has to be released before the database is deleted; the unique_ptr does that
    // when the scan returns.
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rawReadOptions()));
    // Valid is tested before stop, because key may only be called on a valid iterator.
    for (it->Seek(start); it->Valid() && !stop(it->key()); it->Next()) {
        bytes += it->value().size();
        ++rowsSeen;
    }
    return rowsSeen;
}

void BM_ScanSymbolYear_TableHelper(benchmark::State& state) {
    Loaded& db = loaded();
    const auto [start, end] = symbolYear(db.store.prefix);
    runScans(state, [&](size_t& bytes) {
        return helperScan([&](auto& cb) { return db.store.reader->travelRecord(start, end, cb); },
                          bytes);
    });
}

void BM_ScanSymbolYear_RawIterator(benchmark::State& state) {
    Loaded& db = loaded();
    const auto [start, end] = symbolYear(db.store.prefix);
    // A Slice does not own its bytes, so end has to outlive the scans that use it.
    const rocksdb::Slice last(end);
    runScans(state, [&](size_t& bytes) {
        // Stops only beyond the last key, so the end row itself is counted and the scan sees 1,000
        // rows.
        return rawScan(db.raw.db, start, [&](const rocksdb::Slice& key) { return key.compare(last) > 0; },
                       bytes);
    });
}

void BM_ScanTable_TableHelper(benchmark::State& state) {
    Loaded& db = loaded();
    runScans(state, [&](size_t& bytes) {
        return helperScan([&](auto& cb) { return db.store.reader->travelRecord(db.store.prefix, cb); },
                          bytes);
    });
}

void BM_ScanTable_RawIterator(benchmark::State& state) {
    Loaded& db = loaded();
    const rocksdb::Slice prefix(db.store.prefix);
    runScans(state, [&](size_t& bytes) {
        return rawScan(db.raw.db, prefix,
                       [&](const rocksdb::Slice& key) { return !key.starts_with(prefix); }, bytes);
    });
}

std::vector<std::string> randomKeys(const std::string& prefix) {
    std::mt19937 gen(11);
    std::vector<std::string> keys;
    for (int i = 0; i < kGetKeys; ++i) {
        // Each index stays within the loaded ranges, so every key exists. The order is random and
        // a key may occur twice; the fixed seed gives both benchmarks the same list.
        keys.push_back(prefix + primaryKey(static_cast<int>(gen() % kSymbols),
                                           static_cast<int>(gen() % kYears),
                                           static_cast<int>(gen() % kDays),
                                           static_cast<int>(gen() % kBarsPerDay)));
    }
    return keys;
}

void BM_Get1000_TableHelper(benchmark::State& state) {
    Loaded& db = loaded();
    const std::vector<std::string> keys = randomKeys(db.store.prefix);
    std::vector<std::string> values;
    for (auto _ : state) {
        if (db.store.reader->get(keys, values) != 0) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * kGetKeys);
}

void BM_Get1000_RawMultiGet(benchmark::State& state) {
    Loaded& db = loaded();
    const std::vector<std::string> keys = randomKeys(db.store.prefix);
    std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
    std::vector<std::string> values;
    for (auto _ : state) {
        // Made anew in each iteration, because a PinnableSlice can hold on to the block it points
        // into until it is destroyed or reset.
        std::vector<rocksdb::PinnableSlice> found(keys.size());
        std::vector<rocksdb::Status> statuses(keys.size());
        db.raw.db->MultiGet(rawReadOptions(), db.raw.db->DefaultColumnFamily(), keys.size(),
                            slices.data(), found.data(), statuses.data());
        values.assign(keys.size(), std::string());
        for (size_t i = 0; i < keys.size(); ++i) {
            // Copies the results into strings, the form the helper returns, so that cost is paid
            // on both sides. A key that is not found leaves an empty string.
            if (statuses[i].ok()) values[i].assign(found[i].data(), found[i].size());
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * kGetKeys);
}

}  // namespace

// Three iterations are fixed because each one writes the whole set. Arg 0 is unsynced and 1 is
// synced; wall time is needed to count the waits for the disk.
BENCHMARK(BM_Write_MutTableHelper)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RawWriteBatch)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSymbolYear_TableHelper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanSymbolYear_RawIterator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanTable_TableHelper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTable_RawIterator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get1000_TableHelper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Get1000_RawMultiGet)->Unit(benchmark::kMicrosecond);
