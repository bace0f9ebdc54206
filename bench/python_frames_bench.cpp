// Bars from a local cache into Python lists: 20 days of 1-minute bars of 50 symbols (240,000
// rows), the twelve bar values and the time stops.
//
//   Kit/GetBars        KBarApi.get_bars through the module's bindings on the library's bar reader
//                      over the cache, then get_double_column of every field and symbol and
//                      get_int_column of the time stops: one Python list per column and symbol.
//   Kit/GetBarsOnly    get_bars alone, without the column lists: the library's share.
//   Pandas/ReadCsv     the peer a Python user would pick without the kit: pandas.read_csv of the
//                      same rows from a CSV file (symbol, trade date, time stop, the twelve
//                      values), then tolist() of each column: one Python list per column.
// Items are rows. The interpreter is embedded and never finalised; the main thread holds its
// lock throughout. On a shared machine run the two interleaved, e.g. with
// --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true, and compare "_min" rows.

#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/converters.h"
#include "data/bar/kbar_data_imp.h"
#include "data/bar/kbar_tsb_adapter.h"
#include "data/refdata/ex_factor_tool.h"
#include "data/refdata/market_session_tool.h"
#include "data/refdata/ref_data_tool.h"
#include "python/bindings.h"
#include "support/data/basedata_fixture.h"
#include "tavrin/time_util.h"

namespace py = pybind11;

PYBIND11_EMBEDDED_MODULE(_tavrin_frames_bench, m) {
    tavrin_py::registerBarOptions(m);
    tavrin_py::registerRegistBarParam(m);
    tavrin_py::registerBar(m);
    tavrin_py::registerFactorDataFrame(m);
    tavrin_py::registerBasicSpi(m);
    tavrin_py::registerKBarSpi(m);
    tavrin_py::registerKBarApi(m);
}

namespace {

constexpr int kSymbols = 50;
constexpr int kStartDate = 20231201;  // 20 trade days to kEndDate
constexpr int kEndDate = 20231228;
constexpr int kSpan = 60;

constexpr const char* kScript = R"(
import pandas
import _tavrin_frames_bench as tb

FIELDS = ["high", "low", "open", "close", "volume", "turnover", "total_volume", "total_turnover",
          "pre_close", "position", "settle", "pre_settle"]
OPTIONS = tb.BarOptions("real", False)
CSV_COLUMNS = ["symbol", "trade_date", "time_stop"] + FIELDS

def via_kit(kbar, start, end, symbols):
    frames = kbar.get_bars(start, end, symbols, "1min", OPTIONS)
    columns = [frames["close"].get_int_column("time_stop")]
    for field in FIELDS:
        frame = frames[field]
        columns += [frame.get_double_column(symbol) for symbol in symbols]
    return sum(len(column) for column in columns)

def read_only(kbar, start, end, symbols):
    return len(kbar.get_bars(start, end, symbols, "1min", OPTIONS))

def via_pandas(path):
    table = pandas.read_csv(path, header=None, names=CSV_COLUMNS)
    columns = [table[name].tolist() for name in CSV_COLUMNS]
    return sum(len(column) for column in columns)
)";

std::string symbolOf(int i) { return basedata_fixture::weekdayStock(i); }

std::string tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "python_frames_bench_XXXXXX").string();
    return mkdtemp(pattern.data());
}

algo::KBar barAt(const std::string& symbol, const Tavrin::BarTimeSlot& slot, size_t n) {
    algo::KBar bar;
    bar.symbol = symbol;
    bar.tradeDate = slot.trade_date;
    bar.timeStop = slot.time_stop;
    bar.open = bar.high = bar.low = bar.close = 10.0 + static_cast<double>(n % 97) / 100;
    bar.volume = bar.turnover = bar.totalVolume = bar.totalTurnover = 100.0 * static_cast<double>(n % 13);
    bar.preClose = bar.settle = bar.preSettle = 10.0;
    return bar;
}

void writeCsvRow(std::ofstream& csv, const algo::KBar& bar) {
    csv << bar.symbol << ',' << bar.tradeDate << ',' << bar.timeStop;
    for (double v : {bar.high, bar.low, bar.open, bar.close, bar.volume, bar.turnover, bar.totalVolume,
                     bar.totalTurnover, bar.preClose, bar.position, bar.settle, bar.preSettle})
        csv << ',' << v;
    csv << '\n';
}

// The cache and the CSV file holding the same bars, and the library's bar module over the cache.
struct Fixture {
    Fixture() : dir(tempDir()) {
        const algo::DataBase db = basedata_fixture::weekdayStockMarket(kSymbols, kStartDate, kEndDate);
        auto sessions = std::make_shared<const Tavrin::MarketSessionTool>(db);
        auto refTool = std::make_shared<const Tavrin::RefDataTool>(db, sessions);
        auto host = std::make_shared<Tavrin::ToolBarDataHost>(refTool, sessions,
                                                              std::make_shared<const Tavrin::ExFactorTool>(db));
        CacheOption option;
        option.path = dir + "/cache";
        cache = std::make_shared<Tavrin::LocalCacheProxy>(std::vector<algo::Factor>{}, option);
        if (cache->open() != 0) std::abort();
        csvPath = dir + "/bars.csv";
        std::ofstream csv(csvPath);
        const std::string table = Tavrin::bar_interval_name(kSpan) + "_SH";
        for (int i = 0; i < kSymbols; ++i) {
            symbols.push_back(symbolOf(i));
            const Tavrin::RefData ref = host->get_ref_data(symbols.back());
            algo::KBarGroup group;
            for (const Tavrin::BarTimeSlot& slot : host->get_bar_time_slots(kStartDate, kEndDate, ref, kSpan)) {
                group.bars.push_back(barAt(ref.symbol, slot, group.bars.size()));
                writeCsvRow(csv, group.bars.back());
            }
            rows += group.bars.size();
            if (cache->save_data(table, 2, 1, group) != 0) std::abort();
        }
        csv.close();
        cache->flush();
        kbar = std::make_shared<Tavrin::KBarDataImp>(std::make_shared<Tavrin::KBarTsbAdapter>(cache, host), host);
    }

    std::string dir;
    std::string csvPath;
    std::vector<std::string> symbols;
    size_t rows = 0;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache;
    std::shared_ptr<Tavrin::KBarApi> kbar;
};

struct Python {
    Python() {
        py::exec(kScript, scope);
        viaKit = scope["via_kit"];
        viaPandas = scope["via_pandas"];
        readOnly = scope["read_only"];
        kbar = py::cast(data.kbar);
        symbols = py::cast(data.symbols);
    }
    py::scoped_interpreter interpreter;
    Fixture data;
    py::dict scope = py::globals();
    py::object viaKit, viaPandas, readOnly, kbar, symbols;
};

// Never destroyed: the benchmark library's exit must not run after the interpreter's, and a store
// closed from an exit handler fails once the main thread's lock records are gone. The exit
// handler removes the directory.
Python& python() {
    static Python* embedded = [] {
        auto* made = new Python();
        static const std::string dir = made->data.dir;
        std::atexit([] { std::filesystem::remove_all(dir); });
        return made;
    }();
    return *embedded;
}

void report(benchmark::State& state, size_t values) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * python().data.rows));
    state.counters["rows"] = static_cast<double>(python().data.rows);
    state.counters["values"] = static_cast<double>(values);
}

void BM_Kit_GetBars(benchmark::State& state) {
    Python& p = python();
    size_t values = 0;
    for (auto _ : state) values = p.viaKit(p.kbar, kStartDate, kEndDate, p.symbols).cast<size_t>();
    report(state, values);
}
BENCHMARK(BM_Kit_GetBars)->Unit(benchmark::kMillisecond);

// The library's read alone, without the lists: the share of the conversion to Python objects.
void BM_Kit_GetBarsOnly(benchmark::State& state) {
    Python& p = python();
    for (auto _ : state) benchmark::DoNotOptimize(p.readOnly(p.kbar, kStartDate, kEndDate, p.symbols));
    report(state, 0);
}
BENCHMARK(BM_Kit_GetBarsOnly)->Unit(benchmark::kMillisecond);

void BM_Pandas_ReadCsv(benchmark::State& state) {
    Python& p = python();
    size_t values = 0;
    for (auto _ : state) values = p.viaPandas(p.data.csvPath).cast<size_t>();
    report(state, values);
}
BENCHMARK(BM_Pandas_ReadCsv)->Unit(benchmark::kMillisecond);

}  // namespace
