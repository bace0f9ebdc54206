// The kit's main job end to end: the example's moving-average cross over 1-minute bars of
// generated stocks, run by our local back-test three ways and by backtrader, on the same days.
//   InProcess  the strategy compiled into this program, driven by Tavrin::StrategyApi in a
//              child run of this program (the kit's runtime is released once a process)
//   Cli        the same strategy as a library (libbacktest_strategy.so) run by tavrin_cli
//   Python     the same rules as a script on _tavrin_analyser (bench/peers/backtest_peer.py tavrin)
//   backtrader the same rules on the same bars read from memory with pandas
//              (bench/peers/backtest_peer.py backtrader)
// The rules are equal everywhere: stocks settle T+1 (a share bought on a day cannot be sold that
// day: our books refuse such a sell, backtrader's script does not send it), 1,000 shares, no
// commission, no slippage, no volume cap, market orders filled at the close of the bar that sent
// them (backtrader's cheat-on-close). Our runs read a local cache filled by an untimed run
// before; each run times itself from its first trade day's start to its end, and ours also the
// time between a day's last quote group and the next day's start (the day ends) and the time from
// the last group to the end (the run's end, which holds the fixed 1 s wait before the result
// record is asked for). Bars per second are given over the whole run and without that fixed wait.
// Every figure is printed with the machine's load (/proc/loadavg) when its run started.
//
// The trade lists (time, symbol, side, quantity, price) of every run of ours are compared with
// backtrader's: the benchmark prints "equal", or every difference, and then fails (exit status 1).
//
//   build/bench/bench_backtest
//   TAVRIN_BACKTEST_BASE=/path/to/other/build build/bench/bench_backtest
// Cases: 10 and 50 symbols over 250 trade days, 300 symbols over 20; TAVRIN_BACKTEST_DAYS sets
// the days of every case. With TAVRIN_BACKTEST_BASE, the build of another version of the kit
// (the same layout: cli/tavrin_cli, bench/bench_backtest, bench/libbacktest_strategy.so, python/)
// runs each way right after ours, on the same stand-ins and cache, and the ratios of ours to it
// are printed. backtrader's source folder is TAVRIN_BACKTRADER (default ../shared/peers/backtrader
// from the project root); it needs Debian's python3-pandas. nautilus-trader is not measured: it has
// no form that Debian's packages provide, and the Python package index is not reachable from
// these machines.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "bench_env.h"
#include "tavrin/strategy_api.h"

namespace backtest_bench {

constexpr size_t kFast = 5;
constexpr size_t kSlow = 20;
constexpr double kTargetShares = 1000;

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The example's rules, timing the run and keeping every fill.
class TimedMaCross : public Tavrin::StrategyAnalyzer {
  public:
    explicit TimedMaCross(std::string reportPath) : reportPath_(std::move(reportPath)) {}

    void on_initialize(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        const Clock::time_point now = Clock::now();
        if (!started_) {
            started_ = true;
            runStart_ = now;
        } else {
            dayEnds_ += secondsBetween(lastGroup_, now);
        }
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
    }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi>, int64_t) override { lastGroup_ = Clock::now(); }
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote&) override {}
    void on_timer(std::shared_ptr<Tavrin::StrategyApi>) override {}

    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        ++bars_;
        std::deque<double>& closes = closes_[bar.symbol];
        closes.push_back(bar.close);
        if (closes.size() > kSlow) closes.pop_front();
        if (closes.size() < kSlow) return;
        const int side = meanOfLast(closes, kFast) > meanOfLast(closes, kSlow) ? 1 : -1;
        int& previous = sides_[bar.symbol];
        const bool crossed = previous != 0 && side != previous;
        previous = side;
        if (crossed) api->target_position(bar.symbol, side > 0 ? kTargetShares : 0, 0, "long", "", "ma_cross", "");
    }

    // A fill is an update whose cumulative quantity grew.
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::OrderUpdate& update) override {
        double& seen = filled_[update.id];
        if (update.cum_qty <= seen) return;
        const double quantity = update.cum_qty - seen;
        const double price = (update.avg_px * update.cum_qty - averageBefore_[update.id] * seen) / quantity;
        seen = update.cum_qty;
        averageBefore_[update.id] = update.avg_px;
        char line[160];
        std::snprintf(line, sizeof line, "%lld,%s,%s,%g,%.4f", static_cast<long long>(update.modified),
                      update.symbol.c_str(), update.side.c_str(), quantity, price);
        trades_.emplace_back(line);
    }

    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo&) override {
        const Clock::time_point now = Clock::now();
        const double runEnd = started_ ? secondsBetween(lastGroup_, now) : 0.0;
        std::ofstream out(reportPath_, std::ios::trunc);
        out << "seconds=" << (started_ ? secondsBetween(runStart_, now) : 0.0) << " day_ends=" << dayEnds_ << " run_end=" << runEnd
            << " bars=" << bars_ << "\n";
        for (const std::string& trade : trades_) out << trade << "\n";
    }

  private:
    static double meanOfLast(const std::deque<double>& closes, size_t count) {
        return std::accumulate(closes.end() - static_cast<std::ptrdiff_t>(count), closes.end(), 0.0) /
               static_cast<double>(count);
    }

    std::string reportPath_;
    std::map<std::string, std::deque<double>> closes_;
    std::map<std::string, int> sides_;
    std::map<std::string, double> filled_;
    std::map<std::string, double> averageBefore_;
    std::vector<std::string> trades_;
    long long bars_ = 0;
    bool started_ = false;
    Clock::time_point runStart_;
    Clock::time_point lastGroup_;
    double dayEnds_ = 0;
};

std::string reportPathFromEnvironment() {
    const char* path = std::getenv("TAVRIN_BACKTEST_REPORT");
    return path != nullptr ? path : "backtest_report.txt";
}

}  // namespace backtest_bench

#ifdef TAVRIN_BACKTEST_STRATEGY_LIBRARY
// The strategy library tavrin_cli loads; its report goes to $TAVRIN_BACKTEST_REPORT.
extern "C" {
__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() {
    return new backtest_bench::TimedMaCross(backtest_bench::reportPathFromEnvironment());
}
__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) { delete analyzer; }
__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }
}
#else
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "support/market/generated_market.h"
#include "support/process/program_run.h"
#include "support/process/standin_process.h"

namespace backtest_bench {
namespace {

using bench_env::countFromEnvironment;

// Seconds of every run's end that are the runtime's fixed wait before it asks for the result
// record, not work.
constexpr double kFixedEndWait = 1.0;

bool anyFailure = false;

using program_run::readWhole;

// Starts a program in `dir` (args[0] is its path), both streams to <dir>/<name>.out and .err.
pid_t spawnIn(std::vector<std::string> args, const std::string& dir, const std::string& name,
              const std::vector<std::string>& extraEnv = {}) {
    const std::string program = args.front();
    return program_run::spawnIn(program, std::move(args), dir, name, extraEnv);
}

bool exitedCleanly(pid_t pid) { return program_run::exitStatusOf(pid) == 0; }

struct Report {
    bool ok = false;
    double seconds = 0;
    double dayEnds = 0;
    double runEnd = 0;
    long long bars = 0;
    std::vector<std::string> trades;
    std::string load;  // the machine's load when the run started
};

Report readReport(const std::string& path) {
    Report report;
    std::istringstream in(readWhole(path));
    std::string head;
    if (!std::getline(in, head)) return report;
    report.ok = std::sscanf(head.c_str(), "seconds=%lf day_ends=%lf run_end=%lf bars=%lld", &report.seconds,
                            &report.dayEnds, &report.runEnd, &report.bars) == 4;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line != "time,symbol,side,quantity,price") report.trades.push_back(line);
    }
    return report;
}

std::string configuration(const std::string& dir, const std::string& token, const std::string& url,
                          const std::vector<std::string>& run, const std::vector<std::string>& symbols) {
    std::string list;
    for (const std::string& symbol : symbols) list += (list.empty() ? "\"" : ", \"") + symbol + "\"";
    return "{\"user\": \"bench\", \"token\": \"" + token + "\", \"broker\": \"" + url + "\", \"cache\": \"file://" +
           dir + "/cache\", \"force_intranet\": true, \"logpath\": \"" + dir + "/log\", \"loglevel\": \"WARN\", " +
           "\"instance_id\": \"" + run[0] + "\", \"local_replay\": true, \"initialize\": {\"symbols\": [" + list +
           "], \"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], \"commission\": 0, " +
           "\"backtest\": {\"start_date\": " + run[1] + ", \"end_date\": " + run[2] +
           ", \"cash\": {\"CS\": 1000000000}}}}";
}

// The bars backtrader reads: those of the run's days, firstDate to lastDate.
void writePeerBars(const generated_market::Options& market, int32_t firstDate, int32_t lastDate,
                   const std::string& path) {
    std::ofstream out(path, std::ios::trunc);
    out << "symbol,time,open,high,low,close,volume\n";
    for (const std::string& symbol : generated_market::symbols(market)) {
        for (const algo::KBar& bar : generated_market::minuteBars(market, symbol)) {
            if (bar.tradeDate < firstDate || bar.tradeDate > lastDate) continue;
            char line[200];
            std::snprintf(line, sizeof line, "%s,%lld,%.4f,%.4f,%.4f,%.4f,%.0f\n", symbol.c_str(),
                          static_cast<long long>(bar.timeStop), bar.open, bar.high, bar.low, bar.close, bar.volume);
            out << line;
        }
    }
}

// The strategy compiled in, run by the kit in this process (the child run's mode).
int runInProcess(const std::string& dir, const std::string& config, const std::string& reportPath) {
    if (::chdir(dir.c_str()) != 0) return 1;
    try {
        const std::shared_ptr<Tavrin::StrategyApi> api = Tavrin::StrategyApi::create_strategy_api();
        TimedMaCross analyzer(reportPath);
        api->reg_analyzer(&analyzer);
        if (api->init(readWhole(config)) != 0) return 1;
        api->wait_for_shutdown(-1);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "in-process run: %s\n", e.what());
        return 1;
    }
}

// One build of the kit: ours, or the one TAVRIN_BACKTEST_BASE names (the same layout as ours).
struct Kit {
    std::string name;
    std::string program;   // its bench_backtest, for the in-process run
    std::string cli;
    std::string library;
    std::string moduleDir;
};

std::string inBuild(const std::string& build, const std::string& ours) {
    const std::string root = TAVRIN_BINARY_DIR;
    return ours.rfind(root, 0) == 0 ? build + ours.substr(root.size()) : ours;
}

// Each build's in-process run is a child run of its own bench_backtest, so both start alike.
std::vector<Kit> kits() {
    std::vector<Kit> out{{"ours", TAVRIN_BENCH_PROGRAM, TAVRIN_CLI, TAVRIN_BACKTEST_LIBRARY, TAVRIN_MODULE_DIR}};
    const char* base = std::getenv("TAVRIN_BACKTEST_BASE");
    if (base != nullptr && *base != '\0') {
        out.push_back({"previous", inBuild(base, TAVRIN_BENCH_PROGRAM), inBuild(base, TAVRIN_CLI),
                       inBuild(base, TAVRIN_BACKTEST_LIBRARY), inBuild(base, TAVRIN_MODULE_DIR)});
    }
    return out;
}

long long timeOf(const std::string& trade) { return std::atoll(trade.c_str()); }

// Every trade that only one of the two lists has, as a line.
std::vector<std::string> tradeDifferences(const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                                          const char* peerName) {
    std::multiset<std::string> mine(ours.begin(), ours.end()), theirs(peer.begin(), peer.end());
    std::vector<std::string> out;
    for (auto it = mine.begin(); it != mine.end(); it = mine.upper_bound(*it)) {
        const size_t extra = mine.count(*it) - std::min(mine.count(*it), theirs.count(*it));
        for (size_t i = 0; i < extra; ++i) out.push_back("ours only: " + *it);
    }
    for (auto it = theirs.begin(); it != theirs.end(); it = theirs.upper_bound(*it)) {
        const size_t extra = theirs.count(*it) - std::min(theirs.count(*it), mine.count(*it));
        for (size_t i = 0; i < extra; ++i) out.push_back(std::string(peerName) + " only: " + *it);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return timeOf(a.substr(a.find(": ") + 2)) < timeOf(b.substr(b.find(": ") + 2));
    });
    return out;
}

double barsPerSecond(const Report& report) { return report.seconds > 0 ? report.bars / report.seconds : 0; }
// Without the run end's fixed wait.
double workBarsPerSecond(const Report& report) {
    const double work = report.seconds - std::min(report.runEnd, kFixedEndWait);
    return work > 0 ? report.bars / work : 0;
}

void printRun(const std::string& name, const Report& report) {
    if (!report.ok) {
        std::printf("  %-22s failed (load %s)\n", name.c_str(), report.load.c_str());
        return;
    }
    std::printf("  %-22s bars=%lld seconds=%.3f bars/s=%.0f without the end wait=%.0f day ends=%.1f%% run end=%.3f s"
                " (load %s)\n",
                name.c_str(), report.bars, report.seconds, barsPerSecond(report), workBarsPerSecond(report),
                report.seconds > 0 ? 100 * report.dayEnds / report.seconds : 0.0, report.runEnd, report.load.c_str());
}

// Runs one way of one kit and reads its report.
using Way = std::function<bool(const Kit&, const std::string& runDir, const std::string& reportPath)>;

Report timed(const Way& way, const Kit& kit, const std::string& runDir, const std::string& reportPath) {
    std::filesystem::create_directories(runDir);
    const std::string load = bench_env::machineLoad();
    way(kit, runDir, reportPath);
    Report report = readReport(reportPath);
    report.load = load;
    return report;
}

void BM_BackTest(benchmark::State& state) {
    const int symbolCount = static_cast<int>(state.range(0));
    const int days = countFromEnvironment("TAVRIN_BACKTEST_DAYS", static_cast<int>(state.range(1)),
                                          generated_market::kMaxDays);
    const std::string peerPath = bench_env::backtraderFolder(TAVRIN_SOURCE_DIR);
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/bench/peers/backtest_peer.py";
    const std::vector<Kit> builds = kits();
    for (auto _ : state) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin_backtest_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            state.SkipWithError("no temporary folder");
            return;
        }
        const std::string dir = pattern;
        const std::string token = "bench-" + std::to_string(::getpid());
        generated_market::Options market;
        market.days = days;
        market.symbols = symbolCount;
        std::vector<std::string> run;
        // way -> kit -> report
        std::map<std::string, std::map<std::string, Report>> reports;
        const std::vector<std::string> wayNames{"in process", "tavrin_cli", "python"};
        {
            program_run::StandInProcess standIns(TAVRIN_STANDIN, dir, token, {"bench", days, symbolCount});  // T+1 stocks
            const std::string url = standIns.loginUrl();
            run = standIns.localBackTest();
            if (url.empty() || run.size() != 3) {
                state.SkipWithError("the stand-ins did not start");
                return;
            }
            const std::string config = dir + "/backtest.json";
            std::ofstream(config) << configuration(dir, token, url, run, generated_market::symbols(market));
            const auto cliArgs = [&config](const Kit& kit) {
                return std::vector<std::string>{kit.cli, "-u", "bench", "-p", "unused", "-s", kit.library, "-c", config};
            };
            std::filesystem::create_directories(dir + "/fill");
            exitedCleanly(spawnIn(cliArgs(builds.front()), dir + "/fill", "cli",
                                  {"TAVRIN_BACKTEST_REPORT=" + dir + "/fill.txt"}));
            const std::map<std::string, Way> ways{
                {"in process",
                 [&](const Kit& kit, const std::string& runDir, const std::string& report) {
                     return exitedCleanly(spawnIn({kit.program, "--in-process-run", runDir, config, report}, runDir,
                                                  "inprocess"));
                 }},
                {"tavrin_cli",
                 [&](const Kit& kit, const std::string& runDir, const std::string& report) {
                     return exitedCleanly(spawnIn(cliArgs(kit), runDir, "cli", {"TAVRIN_BACKTEST_REPORT=" + report}));
                 }},
                {"python",
                 [&](const Kit& kit, const std::string& runDir, const std::string& report) {
                     return exitedCleanly(spawnIn({"/usr/bin/python3", script, "tavrin", config, report}, runDir,
                                                  "python", {"PYTHONPATH=" + kit.moduleDir}));
                 }},
            };
            // Each way of ours, then the same way of the other build: side by side, interleaved.
            for (const std::string& way : wayNames) {
                for (const Kit& kit : builds) {
                    const std::string stem = dir + "/" + kit.name + "-" + way.substr(0, way.find(' '));
                    reports[way][kit.name] = timed(ways.at(way), kit, stem, stem + ".txt");
                }
            }
        }
        writePeerBars(market, std::atoi(run[1].c_str()), std::atoi(run[2].c_str()), dir + "/bars.csv");
        const std::string peerLoad = bench_env::machineLoad();
        exitedCleanly(spawnIn({"/usr/bin/python3", script, "backtrader", dir + "/bars.csv", dir + "/peer.txt"}, dir,
                              "peer", {"PYTHONPATH=" + peerPath}));
        Report peer = readReport(dir + "/peer.txt");
        peer.load = peerLoad;

        std::printf("\n%d symbols, %d trade days of the market, back-test days %s to %s (the same for backtrader)\n",
                    symbolCount, days, run[1].c_str(), run[2].c_str());
        for (const std::string& way : wayNames) {
            for (const Kit& kit : builds) printRun(way + " (" + kit.name + ")", reports[way][kit.name]);
        }
        printRun("backtrader", peer);
        std::printf("  nautilus-trader: not measured (no Debian package; the Python package index is not reachable)\n");
        const double peerRate = barsPerSecond(peer);
        for (const std::string& way : wayNames) {
            const Report& ours = reports[way]["ours"];
            std::printf("  %-11s", way.c_str());
            if (peerRate > 0)
                std::printf(" %.2fx backtrader (%.2fx without the end wait)", barsPerSecond(ours) / peerRate,
                            workBarsPerSecond(ours) / peerRate);
            if (builds.size() > 1) {
                const Report& before = reports[way]["previous"];
                if (barsPerSecond(before) > 0 && workBarsPerSecond(before) > 0)
                    std::printf(", %.2fx the previous build (%.2fx without the end wait)",
                                barsPerSecond(ours) / barsPerSecond(before),
                                workBarsPerSecond(ours) / workBarsPerSecond(before));
            }
            std::printf("\n");
        }
        // Every run's trades against backtrader's: equal, or every difference and a failure.
        bool differ = !peer.ok;
        if (!peer.ok) std::printf("  trades: backtrader failed (%s/peer.err)\n", dir.c_str());
        for (const std::string& way : wayNames) {
            for (const Kit& kit : builds) {
                const Report& ours = reports[way][kit.name];
                if (!ours.ok || !peer.ok) {
                    differ = true;
                    continue;
                }
                const std::vector<std::string> differences = tradeDifferences(ours.trades, peer.trades, "backtrader");
                if (differences.empty()) {
                    std::printf("  trades %s (%s) vs backtrader: equal (%zu trades)\n", way.c_str(), kit.name.c_str(),
                                ours.trades.size());
                    continue;
                }
                differ = true;
                std::printf("  trades %s (%s) vs backtrader: %zu differences (%zu trades ours, %zu backtrader's)\n",
                            way.c_str(), kit.name.c_str(), differences.size(), ours.trades.size(), peer.trades.size());
                for (const std::string& difference : differences) std::printf("    %s\n", difference.c_str());
            }
        }
        std::fflush(stdout);
        const Report& inProcess = reports["in process"]["ours"];
        state.counters["cpp_bars_per_s"] = barsPerSecond(inProcess);
        state.counters["cpp_work_bars_per_s"] = workBarsPerSecond(inProcess);
        state.counters["cli_bars_per_s"] = barsPerSecond(reports["tavrin_cli"]["ours"]);
        state.counters["python_bars_per_s"] = barsPerSecond(reports["python"]["ours"]);
        state.counters["backtrader_bars_per_s"] = peerRate;
        if (builds.size() > 1) state.counters["previous_cpp_bars_per_s"] = barsPerSecond(reports["in process"]["previous"]);
        state.counters["day_end_share"] = inProcess.seconds > 0 ? inProcess.dayEnds / inProcess.seconds : 0;
        state.counters["run_end_s"] = inProcess.runEnd;
        if (std::getenv("TAVRIN_BACKTEST_KEEP") == nullptr) std::filesystem::remove_all(dir);
        if (differ) {
            anyFailure = true;
            state.SkipWithError("the trade lists differ from backtrader's");
        }
    }
}

}  // namespace
}  // namespace backtest_bench

BENCHMARK(backtest_bench::BM_BackTest)
    ->Args({10, 250})
    ->Args({50, 250})
    ->Args({300, 20})
    ->ArgNames({"symbols", "days"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Besides the benchmark, the child run of the in-process way:
//   bench_backtest --in-process-run DIR CONFIG REPORT
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--in-process-run") == 0) {
        const int code = backtest_bench::runInProcess(argv[2], argv[3], argv[4]);
        std::fflush(nullptr);
        ::_exit(code);  // the kit's threads are not joined at exit
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return backtest_bench::anyFailure ? 1 : 0;
}
#endif
