// One replay day of 1-minute bars (50 and 1,000 symbols, 240 bars each) out of a local cache.
//   Replay    the file manager, the sorter and the client on the reader thread, popGroup into an
//             empty handler on the benchmark's thread, as in a run
//   Baseline  by hand (no library does this): one RocksDB iterator per symbol over the same keys,
//             a std::priority_queue merge by time, rows decoded into algo::Quote, one thread
// And the CSV tick line: serialize / deserialize against the same fields written and read by
// hand with std::to_chars / std::from_chars. Counters: quotes (or lines) per second; the peak
// resident memory after the day (maxrss_kb). The "logic" lines are written from info up, as a
// run is configured (the replay's debug lines, one per quote and group, are off).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "data/bar/kbar_tsb_adapter.h"
#include "data/cache/local_cache.h"
#include "engine/replay/file_manager.h"
#include "engine/replay/replay_client.h"
#include "engine/replay/replay_sources.h"
#include "engine/store/csv_format.h"
#include "framework/log/rz_log.h"
#include "protocol/event_types.h"
#include "store/table_manager.h"
#include "tavrin/time_util.h"

namespace {

constexpr int32_t kDay = 20240102;
// Day writes its bars under this name and then fetches the table helper by it, so the two must
// agree.
const std::string kTable = "BAR_MIN_1_SH";

// For example, 7 gives "600007.SH". For the counts used here the number keeps six digits, so text
// order is the same as numeric order.
std::string symbolOf(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%06d.SH", 600000 + i);
    return text;
}

// For n = 1 this is 571 minutes, or 34,260,000 ms, after the start of the day. Bars run to n =
// 240, which is 13:30: the made-up day has no midday break.
int64_t minuteMs(int n) {  // 09:30 + n minutes, market time
    return Tavrin::TimeUtil::date_to_ms(std::to_string(kDay)) + (9LL * 60 + 30 + n) * 60000;
}

// A local cache holding a day of 1-minute bars of `count` symbols, made once per size.
struct Day {
    explicit Day(int count) {
        dir = std::filesystem::temp_directory_path() / ("replay_bench_" + std::to_string(count));
        // The path depends only on the count, so rows left by an earlier run are removed before
        // the store is opened.
        std::filesystem::remove_all(dir);
        CacheOption option;
        option.path = dir;
        cache = std::make_shared<Tavrin::LocalCacheProxy>(std::vector<algo::Factor>{}, option);
        if (cache->open() != 0) std::abort();
        for (int i = 0; i < count; ++i) {
            algo::KBarGroup group;
            // Bars are stamped with the end of their minute, so the first is at 09:31, and the
            // prices rise from 10.01 to 12.40.
            for (int n = 1; n <= 240; ++n) {
                algo::KBar bar;
                bar.symbol = symbolOf(i);
                bar.tradeDate = kDay;
                bar.timeStop = minuteMs(n);
                bar.open = bar.close = bar.high = bar.low = 10 + n * 0.01;
                bar.volume = 100 * n;
                group.bars.push_back(bar);
            }
            if (cache->save_data(kTable, 2, 1, group) != 0) std::abort();
            symbols.push_back(symbolOf(i));
        }
        table = tsb::TableManager(cache->get_store()).getTableHelper(kTable);
    }
    // The table helper comes from the cache's store, so it is released first, then the cache, and
    // the files go last. Days kept by day() are not destroyed; their directory is cleared when a
    // later run builds the same size.
    ~Day() {
        table.reset();
        cache.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache;
    std::shared_ptr<tsb::TableHelper> table;
    std::vector<std::string> symbols;
};

Day& day(int count) {
    // Left to the process's end: a store is never closed from an exit handler.
    static auto* days = new std::map<int, std::unique_ptr<Day>>;
    // A first lookup inserts an empty pointer, which is then filled. Replay and Baseline therefore
    // read the same stored day, and a returned reference stays valid when further sizes are added.
    auto& slot = (*days)[count];
    if (!slot) slot = std::make_unique<Day>(count);
    return *slot;
}

// On Linux this is in kilobytes. It is the high-water mark of the whole process and never falls,
// so a benchmark run after a larger one reports at least that one's peak. To compare memory, run
// each benchmark in a process of its own.
long maxRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Takes the replay's callbacks and does no work with the quotes, so the measured time is the
// replay's own. The ended flag is what stops the loop in Replay.
class EmptyRunner : public algo::BTReplayRunner {
  public:
    EmptyRunner() {
        algo::BarInterval bi;
        // The same 2 and 1 that Day passes when it saves its bars.
        bi.barType = 2;
        bi.interval = 1;
        param.gran = {bi};
    }
    void onQuoteEvent(kiv::EventPtr& event) override { benchmark::DoNotOptimize(event.get()); }
    void onQuoteGroupEnd(int64_t) override {}
    void onDayEnd(int32_t) override { ended = true; }
    const algo::BackTestParam& getBackTestParam() const override { return param; }
    std::string getBackTestId() const override { return "bench"; }
    algo::BackTestParam param;
    bool ended = false;
};

void Replay(benchmark::State& state) {
    algo::registerCatalogueEvents();  // the quote events
    KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogInfo);
    Day& d = day(static_cast<int>(state.range(0)));
    auto* files = algo::FileManager::getInstance();
    algo::KBarStoreConfig config;
    config.barSource = 99;
    files->init(config);
    // Whatever table is asked for, the lookup answers with the one of this Day. The captured
    // reference stays good because day() keeps its objects.
    files->setBarTableLookup([&d](const std::string&, int) { return d.table; });
    // Declared before the replay, which is given its address, so that it is destroyed after it.
    EmptyRunner runner;
    algo::BTReplay replay(&runner);
    replay.init();
    for (auto _ : state) {
        // The flag is still true from the previous day; without the reset the loop below would
        // stop before popping a single group.
        runner.ended = false;
        replay.set(d.symbols, std::to_string(kDay));
        while (!runner.ended && replay.popGroup()) {
        }
    }
    // The replay is stopped before the lookup is taken away, so the reader does not lose its table
    // while it is still working.
    replay.stop();
    files->setBarTableLookup({});
    state.counters["quotes_per_s"] =
        benchmark::Counter(static_cast<double>(replay.getQuoteCount()), benchmark::Counter::kIsRate);
    state.counters["maxrss_kb"] = static_cast<double>(maxRssKb());
}

// A merge of sorted runs: the heap holds at most one row per symbol, its next one. With 50
// symbols, 12,000 rows pass through a heap of no more than 50 entries.
void Baseline(benchmark::State& state) {
    Day& d = day(static_cast<int>(state.range(0)));
    const uint32_t tableId = d.table->getTableInfo().id;
    int64_t quotes = 0;
    for (auto _ : state) {
        struct Cursor {
            std::string symbol, prefix, upper;
            tsb::IteratorPtr it;
        };
        // Sized once and not grown, so heap entries can name a cursor by its index.
        std::vector<Cursor> cursors(d.symbols.size());
        using Entry = std::pair<int64_t, size_t>;  // time, cursor
        // With std::greater the earliest time is on top. Rows of equal time come out by cursor
        // index, which is the order of the symbols.
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
        Tavrin::StoredBarRow row;
        // Puts the cursor's current row on the heap. A cursor that is not pushed, because its rows
        // have run out, takes no further part in the iteration.
        auto push = [&](size_t i) {
            Cursor& c = cursors[i];
            // Valid has to be tested first, as key() may not be called on an iterator that has
            // reached its end.
            if (!c.it->Valid() || !c.it->key().starts_with(c.prefix)) return;
            const rocksdb::Slice key = c.it->key(), value = c.it->value();
            if (Tavrin::decode_bar_row({key.data(), key.size()}, {value.data(), value.size()}, row)) {
                heap.emplace(row.time_stop, i);
            }
        };
        for (size_t i = 0; i < cursors.size(); ++i) {
            Cursor& c = cursors[i];
            c.symbol = d.symbols[i];
            c.prefix = algo::FileTsbSDK::keyPrefix(tableId, c.symbol, kDay);
            c.upper = c.prefix;
            // Raising the last byte by one gives a bound above every key with this prefix: a
            // prefix ending in 0x41 gets a bound ending in 0x42. This needs a last byte below
            // 0xff.
            c.upper.back() = static_cast<char>(c.upper.back() + 1);
            c.it = d.table->newBoundedIterator(c.prefix, c.upper);
            // There is no seek before this, so the iterator must already stand on the first row of
            // its range.
            push(i);
        }
        while (!heap.empty()) {
            // The index is copied out because pop removes the entry.
            const size_t i = heap.top().second;
            heap.pop();
            Cursor& c = cursors[i];
            const rocksdb::Slice key = c.it->key(), value = c.it->value();
            // Decoded a second time because row is shared: it holds whatever push decoded last,
            // often a row of another symbol. The result needs no check, as push queued this row
            // only after decoding it.
            Tavrin::decode_bar_row({key.data(), key.size()}, {value.data(), value.size()}, row);
            algo::Quote q;
            q.symbol = c.symbol;
            q.tradeDate = kDay;
            q.timeSpan = 60;
            q.timeStamp = q.timeExch = row.time_stop;
            // Stored values are in the order high, low, open, close, volume, turnover. A bar has
            // no order book, so the close also stands in for bid, ask and last.
            q.high = row.values[0];
            q.low = row.values[1];
            q.open = row.values[2];
            q.close = q.bid = q.ask = q.last = row.values[3];
            q.lastVolume = row.values[4];
            q.lastTurnover = row.values[5];
            benchmark::DoNotOptimize(q);
            ++quotes;
            // Moves on only after the row has been used, because the key and value slices point
            // into the iterator's current entry.
            c.it->Next();
            push(i);
        }
    }
    state.counters["quotes_per_s"] = benchmark::Counter(static_cast<double>(quotes), benchmark::Counter::kIsRate);
    state.counters["maxrss_kb"] = static_cast<double>(maxRssKb());
}

// Replay reads on a second thread, so only wall time compares it fairly with the single-threaded
// Baseline.
BENCHMARK(Replay)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Baseline)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the CSV tick line ---------------------------------------------------------------------

algo::Quote sampleTick() {
    algo::Quote q;
    q.symbol = "600000.SH";
    q.timeExch = q.timeStamp = q.timeSent = minuteMs(1);
    q.tradeDate = kDay;
    q.bid = 10.01;
    q.ask = 10.02;
    q.last = 10.015;
    q.totalVolume = 123456;
    q.totalTurnover = 1234567.5;
    // Five levels a side, moving away from the middle: bids go from 10.01 down to 9.97, asks from
    // 10.02 up to 10.06, and quantities from 100 to 500.
    for (int i = 0; i < 5; ++i) {
        algo::QtyPrice level;
        level.quantity = 100 * (i + 1);
        level.price = 10.01 - 0.01 * i;
        q.bids.push_back(level);
        level.price = 10.02 + 0.01 * i;
        q.asks.push_back(level);
    }
    q.preClose = 9.99;
    return q;
}

void LineSerialize(benchmark::State& state) {
    const algo::Quote q = sampleTick();
    for (auto _ : state) benchmark::DoNotOptimize(algo::CSVFormat::serialize(q));
    state.SetItemsProcessed(state.iterations());
}

void LineDeserialize(benchmark::State& state) {
    // Each reader gets a line from its own writer, since the library's line and the handwritten
    // one need not look the same.
    const std::string line = algo::CSVFormat::serialize(sampleTick());
    algo::Quote q;
    int64_t t = 0;
    for (auto _ : state) benchmark::DoNotOptimize(algo::CSVFormat::deserialize(line, q, t));
    state.SetItemsProcessed(state.iterations());
}

// The same fields by hand: numbers with to_chars (shortest form), times as epoch ms.
std::string handWrite(const algo::Quote& q) {
    std::string out;
    out.reserve(512);
    char buf[64];
    // to_chars writes no terminator, so the length comes from the end pointer it returns. The
    // buffer has ample room for a 64-bit integer or a double in shortest form. Each field ends
    // with a comma, the last one too.
    auto num = [&](auto v) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end - buf);
        out.push_back(',');
    };
    num(q.timeExch);
    out += q.symbol;
    out.push_back(',');
    for (double v : {q.bid, q.ask, q.bidVol, q.askVol, q.last, q.lastVolume, q.lastTurnover, q.totalVolume,
                     q.totalTurnover, q.high, q.low, q.open, q.close}) {
        num(v);
    }
    num(q.timeStamp);
    num(q.timeSent);
    num(q.tradeDate);
    num(q.timeExch);
    // Written as an int because to_chars does not accept bool.
    num(q.stale ? 1 : 0);
    for (double v : {q.ceil, q.floor, q.position}) num(v);
    // Each side starts with its number of levels, which tells the reader how many pairs follow:
    // the sample's bids begin "5,100,10.01,". An empty side is just "0,".
    for (const auto* side : {&q.bids, &q.asks}) {
        num(side->size());
        for (const auto& l : *side) {
            num(l.quantity);
            num(l.price);
        }
    }
    num(q.sequenceNo);
    for (double v : {q.preClose, q.preSettle, q.settle}) num(v);
    num(q.timeSpan);
    return out;
}

// Fields are known by position alone, so the order here must match handWrite exactly; a field
// added to one must be added at the same place in the other.
void handRead(const std::string& line, algo::Quote& q) {
    const char* p = line.data();
    const char* end = p + line.size();
    // Returns a view into the line and steps past the comma. Once the line is used up it returns
    // empty views and stays at the end.
    auto field = [&]() {
        const char* start = p;
        while (p < end && *p != ',') ++p;
        std::string_view v(start, p - start);
        if (p < end) ++p;
        return v;
    };
    // from_chars leaves its target unchanged when nothing can be parsed, so an empty field keeps
    // the value the quote already had.
    auto num = [&](auto& out) {
        std::string_view v = field();
        std::from_chars(v.data(), v.data() + v.size(), out);
    };
    // The exchange time is in the line twice. This first copy is read only to get past it; the one
    // after the trade date is kept.
    int64_t t = 0;
    num(t);
    q.symbol = std::string(field());
    for (double* v : {&q.bid, &q.ask, &q.bidVol, &q.askVol, &q.last, &q.lastVolume, &q.lastTurnover,
                      &q.totalVolume, &q.totalTurnover, &q.high, &q.low, &q.open, &q.close}) {
        num(*v);
    }
    num(q.timeStamp);
    num(q.timeSent);
    num(q.tradeDate);
    num(q.timeExch);
    int stale = 0;
    num(stale);
    q.stale = stale != 0;
    for (double* v : {&q.ceil, &q.floor, &q.position}) num(*v);
    for (auto* side : {&q.bids, &q.asks}) {
        // Starts at zero, so a count that cannot be parsed leaves the side empty.
        size_t n = 0;
        num(n);
        side->resize(n);
        for (auto& l : *side) {
            num(l.quantity);
            num(l.price);
        }
    }
    num(q.sequenceNo);
    for (double* v : {&q.preClose, &q.preSettle, &q.settle}) num(*v);
    num(q.timeSpan);
}

void HandWrite(benchmark::State& state) {
    const algo::Quote q = sampleTick();
    for (auto _ : state) benchmark::DoNotOptimize(handWrite(q));
    state.SetItemsProcessed(state.iterations());
}

void HandRead(benchmark::State& state) {
    const std::string line = handWrite(sampleTick());
    algo::Quote q;
    for (auto _ : state) {
        handRead(line, q);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(LineSerialize);
BENCHMARK(HandWrite);
BENCHMARK(LineDeserialize);
BENCHMARK(HandRead);

}  // namespace
