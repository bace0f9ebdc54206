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
//   TAVRIN_BACKTRADER=/path/to/backtrader build/bench/bench_backtest
//   TAVRIN_BACKTEST_BASE=/path/to/other/build TAVRIN_BACKTEST_ROUNDS=2 build/bench/bench_backtest
//       --benchmark_filter=symbols:300
// Cases, named with the symbols and the days run (BM_BackTest/symbols:50/days:100/...): 10 symbols
// over 250 trade days, 50 over 100, 300 over 20; TAVRIN_BACKTEST_DAYS sets the days of every
// case. Every run prints its bars per second and the CPU time of its whole process (user +
// system, from wait4) per million bars.
// TAVRIN_BACKTEST_BASE names the build folder of another version of the kit. What it needs, at
// the places of ours under its folder: cli/tavrin_cli, bench/libbacktest_strategy.so and python/
// (the module) for its tavrin_cli and Python ways, and bench/bench_backtest with the child run
// --in-process-run for its in-process way. A base whose bench_backtest lacks that child run runs
// only its tavrin_cli and Python ways, and a line says so. Both builds run on our stand-ins and
// cache. TAVRIN_BACKTEST_ROUNDS rounds (default 2 with a base, else 1) run every way of both
// builds; each round flips the order of every pair (and neighbouring ways start with different
// builds), so neither build always runs first on a warm machine. The ratios of ours to the base
// are taken over the totals of all rounds. A case whose run failed or whose trades differ keeps
// its whole run folder, and its path is printed; so does a case whose untimed fill run failed,
// which then fails without timed runs.
// TAVRIN_BACKTEST_PAIRS=side runs the two runs of each pair at the same moment, each pinned with
// taskset to a core set of its own (TAVRIN_BACKTEST_CORES="8-11;12-15", by default the last eight
// processors in two fours), the sets swapped every round, the second run on a copy of the cache;
// the pairs are ours against the base and the A/A control, the base (ours without one) against
// itself. Rounds default to 6 there, and the table gives per way and pair the median of the
// per-round ratios and their spread. Every run prints the md5 of its trade list and the runner's
// waits per quote group (TAVRIN_BACKTEST_WAITS).
// backtrader's source folder is TAVRIN_BACKTRADER (default ../shared/peers/backtrader from the
// project root); it needs Debian's python3-pandas. nautilus-trader is not measured: it has no form
// that Debian's packages provide, and the Python package index is not reachable from these
// machines.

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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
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
constexpr int kMostRounds = 50;
// The child run of the in-process way; a base build's bench_backtest may lack it.
constexpr const char* kInProcessRun = "--in-process-run";

bool anyFailure = false;

using program_run::readWhole;

// Starts a program in `dir` (args[0] is its path), both streams to <dir>/<name>.out and .err.
pid_t spawnIn(std::vector<std::string> args, const std::string& dir, const std::string& name,
              const std::vector<std::string>& extraEnv = {}) {
    const std::string program = args.front();
    return program_run::spawnIn(program, std::move(args), dir, name, extraEnv);
}

double secondsOf(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// How a child process ended: whether it exited with 0, and the CPU time (user + system) its
// whole process used, all of its threads.
struct Finished {
    bool clean = false;
    double cpuSeconds = 0;
};

Finished waitFor(pid_t pid) {
    Finished finished;
    int status = 0;
    rusage usage{};
    if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid) return finished;
    finished.clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    finished.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
    return finished;
}

struct Report {
    bool ok = false;
    double seconds = 0;
    double dayEnds = 0;
    double runEnd = 0;
    double cpuSeconds = 0;  // of the whole process
    long long bars = 0;
    std::vector<std::string> trades;
    std::string load;  // the machine's load when the run started
    std::string dir;   // where the run wrote its files
    std::string waits;  // the runner's waits per quote group, from its standard error
    std::string md5;    // of the trade list as the report holds it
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
    std::string program;  // its bench_backtest, for the in-process run
    std::string cli;
    std::string library;
    std::string moduleDir;
    bool inProcess = true;  // its bench_backtest has the child run
};

std::string inBuild(const std::string& build, const std::string& ours) {
    const std::string root = TAVRIN_BINARY_DIR;
    return ours.rfind(root, 0) == 0 ? build + ours.substr(root.size()) : ours;
}

// Whether the program's file holds the option's text: an older bench_backtest without the child
// run would take the option for a benchmark flag and run every case instead.
bool hasOption(const std::string& program, const char* option) {
    return readWhole(program).find(option) != std::string::npos;
}

// Each build's in-process run is a child run of its own bench_backtest, so both start alike.
std::vector<Kit> kits() {
    std::vector<Kit> out{{"ours", TAVRIN_BENCH_PROGRAM, TAVRIN_CLI, TAVRIN_BACKTEST_LIBRARY, TAVRIN_MODULE_DIR}};
    const char* base = std::getenv("TAVRIN_BACKTEST_BASE");
    if (base != nullptr && *base != '\0') {
        Kit previous{"base", inBuild(base, TAVRIN_BENCH_PROGRAM), inBuild(base, TAVRIN_CLI),
                     inBuild(base, TAVRIN_BACKTEST_LIBRARY), inBuild(base, TAVRIN_MODULE_DIR)};
        previous.inProcess = hasOption(previous.program, kInProcessRun);
        out.push_back(previous);
    }
    return out;
}

long long timeOf(const std::string& trade) { return std::atoll(trade.c_str()); }

// Every trade that only one of the two lists has, as a line.
std::vector<std::string> tradeDifferences(const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                                          const std::string& peerName) {
    std::multiset<std::string> mine(ours.begin(), ours.end()), theirs(peer.begin(), peer.end());
    std::vector<std::string> out;
    for (auto it = mine.begin(); it != mine.end(); it = mine.upper_bound(*it)) {
        const size_t extra = mine.count(*it) - std::min(mine.count(*it), theirs.count(*it));
        for (size_t i = 0; i < extra; ++i) out.push_back("ours only: " + *it);
    }
    for (auto it = theirs.begin(); it != theirs.end(); it = theirs.upper_bound(*it)) {
        const size_t extra = theirs.count(*it) - std::min(theirs.count(*it), mine.count(*it));
        for (size_t i = 0; i < extra; ++i) out.push_back(peerName + " only: " + *it);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return timeOf(a.substr(a.find(": ") + 2)) < timeOf(b.substr(b.find(": ") + 2));
    });
    return out;
}

// Prints "equal" or every difference; false when they differ or either run failed.
bool tradesAgree(const std::string& label, const Report& ours, const Report& other, const std::string& otherName) {
    if (!ours.ok || !other.ok) {
        std::printf("  trades %s vs %s: a run failed\n", label.c_str(), otherName.c_str());
        return false;
    }
    const std::vector<std::string> differences = tradeDifferences(ours.trades, other.trades, otherName);
    if (differences.empty()) {
        std::printf("  trades %s vs %s: equal (%zu trades)\n", label.c_str(), otherName.c_str(), ours.trades.size());
        return true;
    }
    std::printf("  trades %s vs %s: %zu differences (%zu trades ours, %zu %s's)\n", label.c_str(), otherName.c_str(),
                differences.size(), ours.trades.size(), other.trades.size(), otherName.c_str());
    for (const std::string& difference : differences) std::printf("    %s\n", difference.c_str());
    return false;
}

// The figures of one or more runs of a way, summed before they are divided.
struct Total {
    long long bars = 0;
    double seconds = 0;
    double workSeconds = 0;  // without the run end's fixed wait
    double cpuSeconds = 0;
    int runs = 0;
    bool ok = true;

    void add(const Report& report) {
        ++runs;
        ok = ok && report.ok;
        if (!report.ok) return;
        bars += report.bars;
        seconds += report.seconds;
        workSeconds += report.seconds - std::min(report.runEnd, kFixedEndWait);
        cpuSeconds += report.cpuSeconds;
    }
    bool measured() const { return runs > 0 && ok && bars > 0 && seconds > 0; }
    double barsPerSecond() const { return seconds > 0 ? bars / seconds : 0; }
    double workBarsPerSecond() const { return workSeconds > 0 ? bars / workSeconds : 0; }
    double cpuPerMillionBars() const { return bars > 0 ? cpuSeconds * 1e6 / bars : 0; }
};

Total totalOf(const std::vector<Report>& reports) {
    Total total;
    for (const Report& report : reports) total.add(report);
    return total;
}

void printRun(const std::string& name, const Report& report) {
    if (!report.ok) {
        std::printf("  %-30s failed (load %s; its files: %s)\n", name.c_str(), report.load.c_str(),
                    report.dir.c_str());
        return;
    }
    Total one;
    one.add(report);
    std::printf("  %-30s bars=%lld seconds=%.3f bars/s=%.0f without the end wait=%.0f cpu=%.3f s (%.2f s per million"
                " bars) day ends=%.1f%% run end=%.3f s (load %s)\n",
                name.c_str(), report.bars, report.seconds, one.barsPerSecond(), one.workBarsPerSecond(),
                report.cpuSeconds, one.cpuPerMillionBars(), report.seconds > 0 ? 100 * report.dayEnds / report.seconds : 0.0,
                report.runEnd, report.load.c_str());
    if (!report.md5.empty()) std::printf("  %-30s trades md5 %s\n", "", report.md5.c_str());
    if (!report.waits.empty()) std::printf("  %-30s waits per quote group: %s\n", "", report.waits.c_str());
}

// Where a run goes: its configuration (its own cache and log folders) and the cores it is pinned
// to ("" unpinned).
struct Slot {
    std::string config;
    std::string cores;
};

// Starts one way of one kit; the pid of its process, or -1.
using Way = std::function<pid_t(const Kit&, const std::string& runDir, const std::string& reportPath, const Slot&)>;

// The arguments run under taskset when the slot names cores, and under TAVRIN_BACKTEST_WRAP (words
// split at spaces, say "/usr/bin/perf record -F 499 -g --") when set, for profiles of every run.
std::vector<std::string> pinned(const Slot& slot, std::vector<std::string> args) {
    const char* wrap = std::getenv("TAVRIN_BACKTEST_WRAP");
    if (wrap != nullptr && *wrap != '\0') {
        std::istringstream words(wrap);
        std::vector<std::string> prefix{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        args.insert(args.begin(), prefix.begin(), prefix.end());
    }
    if (slot.cores.empty()) return args;
    args.insert(args.begin(), {"/usr/bin/taskset", "-c", slot.cores});
    return args;
}

// The runner's line of waits per quote group in the run's standard error ("" without one).
std::string waitsOf(const std::string& runDir) {
    static const std::string kHead = "waits per quote group: ";
    for (const auto& entry : std::filesystem::directory_iterator(runDir)) {
        if (entry.path().extension() != ".err") continue;
        const std::string text = readWhole(entry.path().string());
        const size_t at = text.rfind(kHead);
        if (at != std::string::npos) return text.substr(at + kHead.size(), text.find('\n', at) - at - kHead.size());
    }
    return "";
}

// md5sum's digest of the trade list, one trade a line in the report's order.
std::string md5Of(const std::vector<std::string>& trades, const std::string& dir) {
    const std::string path = dir + "/trades.txt";
    {
        std::ofstream out(path, std::ios::trunc);
        for (const std::string& trade : trades) out << trade << "\n";
    }
    const program_run::Outcome digest = program_run::run("/usr/bin/md5sum", {"md5sum", path}, dir);
    return digest.status == 0 ? digest.out.substr(0, digest.out.find(' ')) : "unknown";
}

// A run started, not yet waited for.
struct Started {
    pid_t pid = -1;
    std::string runDir, reportPath, load;
};

Started startTimed(const Way& way, const Kit& kit, const std::string& runDir, const std::string& reportPath,
                   const Slot& slot) {
    std::filesystem::create_directories(runDir);
    Started started{-1, runDir, reportPath, bench_env::machineLoad()};
    started.pid = way(kit, runDir, reportPath, slot);
    return started;
}

Report finishTimed(const Started& started) {
    const Finished finished = waitFor(started.pid);
    Report report = readReport(started.reportPath);
    report.ok = report.ok && finished.clean;
    report.cpuSeconds = finished.cpuSeconds;
    report.load = started.load;
    report.dir = started.runDir;
    report.waits = waitsOf(started.runDir);
    if (report.ok) report.md5 = md5Of(report.trades, started.runDir);
    return report;
}

Report timed(const Way& way, const Kit& kit, const std::string& runDir, const std::string& reportPath,
             const Slot& slot) {
    return finishTimed(startTimed(way, kit, runDir, reportPath, slot));
}

// The builds of one pair in the order they run: flipped every round, and between neighbouring
// ways, so each build runs first as often as the other.
std::vector<const Kit*> pairOrder(const std::vector<Kit>& builds, int round, size_t wayIndex) {
    std::vector<const Kit*> order;
    for (const Kit& kit : builds) order.push_back(&kit);
    if ((round + static_cast<int>(wayIndex)) % 2 == 1) std::reverse(order.begin(), order.end());
    return order;
}

const std::vector<std::string> kWayNames{"in process", "tavrin_cli", "python"};

// way -> kit -> the reports of every round
using Reports = std::map<std::string, std::map<std::string, std::vector<Report>>>;

void printTotals(const Reports& reports, const std::vector<Kit>& builds, const Report& peer, int rounds) {
    Total peerTotal;
    peerTotal.add(peer);
    for (const std::string& way : kWayNames) {
        const Total ours = totalOf(reports.at(way).at("ours"));
        std::printf("  %-11s ours over %d round(s): %.0f bars/s, %.2f CPU s per million bars", way.c_str(), rounds,
                    ours.barsPerSecond(), ours.cpuPerMillionBars());
        if (peerTotal.measured() && ours.measured())
            std::printf("; %.2fx backtrader (%.2fx without the end wait)",
                        ours.barsPerSecond() / peerTotal.barsPerSecond(),
                        ours.workBarsPerSecond() / peerTotal.barsPerSecond());
        if (builds.size() > 1) {
            const auto found = reports.at(way).find("base");
            const Total base = found != reports.at(way).end() ? totalOf(found->second) : Total{};
            if (ours.measured() && base.measured()) {
                std::printf("; base %.0f bars/s, %.2f CPU s per million bars; ours/base: bars/s %.2fx (%.2fx without"
                            " the end wait), CPU per bar %.2fx",
                            base.barsPerSecond(), base.cpuPerMillionBars(), ours.barsPerSecond() / base.barsPerSecond(),
                            ours.workBarsPerSecond() / base.workBarsPerSecond(),
                            ours.cpuPerMillionBars() / base.cpuPerMillionBars());
            } else if (base.runs == 0) {
                std::printf("; base not run");
            }
        }
        std::printf("\n");
    }
}

// TAVRIN_BACKTEST_PAIRS=side: the two runs of a pair at the same moment, each on cores of its own.
bool sideBySide() {
    const char* pairs = std::getenv("TAVRIN_BACKTEST_PAIRS");
    return pairs != nullptr && std::string(pairs) == "side";
}

// The two core sets of side-by-side pairs: TAVRIN_BACKTEST_CORES ("8-11;12-15"), else the last
// eight processors of the machine in two fours (all of them in two halves on a smaller one).
std::pair<std::string, std::string> coreSets() {
    const char* given = std::getenv("TAVRIN_BACKTEST_CORES");
    if (given != nullptr) {
        const std::string text = given;
        const size_t cut = text.find(';');
        if (cut != std::string::npos && cut > 0 && cut + 1 < text.size()) return {text.substr(0, cut), text.substr(cut + 1)};
        std::fprintf(stderr, "TAVRIN_BACKTEST_CORES=%s is not two core lists split by ';'; using the default\n", given);
    }
    const long count = std::max(2L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const long each = std::min(4L, count / 2);
    const long first = count - 2 * each;
    const auto range = [](long from, long n) { return std::to_string(from) + "-" + std::to_string(from + n - 1); };
    return {range(first, each), range(first + each, each)};
}

// A pair of kits run side by side, and its label in the table.
struct Pair {
    const Kit* first;
    const Kit* second;
    std::string label;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Per round first / second of a figure: "median 0.62x (0.55x to 0.70x)".
std::string ratioText(const std::vector<Report>& first, const std::vector<Report>& second,
                      const std::function<double(const Total&)>& figure) {
    std::vector<double> ratios;
    for (size_t round = 0; round < std::min(first.size(), second.size()); ++round) {
        Total a, b;
        a.add(first[round]);
        b.add(second[round]);
        if (a.measured() && b.measured() && figure(b) > 0) ratios.push_back(figure(a) / figure(b));
    }
    if (ratios.empty()) return "not measured";
    char text[96];
    std::snprintf(text, sizeof text, "median %.2fx (%.2fx to %.2fx, %zu rounds)", median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                  ratios.size());
    return text;
}

void printSideBySide(const Reports& reports, const std::vector<Pair>& pairs) {
    std::printf("  side by side (per round first / second, medians and their spread):\n");
    for (const std::string& way : kWayNames) {
        for (const Pair& pair : pairs) {
            const auto& byKit = reports.at(way);
            const auto a = byKit.find(pair.first->name), b = byKit.find(pair.second->name);
            if (a == byKit.end() || b == byKit.end()) continue;
            std::printf("  %-11s %-22s CPU per bar %s; bars/s %s; without the end wait %s\n", way.c_str(),
                        pair.label.c_str(),
                        ratioText(a->second, b->second, [](const Total& t) { return t.cpuPerMillionBars(); }).c_str(),
                        ratioText(a->second, b->second, [](const Total& t) { return t.barsPerSecond(); }).c_str(),
                        ratioText(a->second, b->second, [](const Total& t) { return t.workBarsPerSecond(); }).c_str());
        }
    }
}

void runCase(benchmark::State& state, int symbolCount, int days) {
    const std::string peerPath = bench_env::backtraderFolder(TAVRIN_SOURCE_DIR);
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/bench/peers/backtest_peer.py";
    const std::vector<Kit> builds = kits();
    const bool side = sideBySide();
    const int rounds =
        countFromEnvironment("TAVRIN_BACKTEST_ROUNDS", side ? 6 : builds.size() > 1 ? 2 : 1, kMostRounds);
    // Side by side: ours against the base, and the A/A control of the base (ours without one)
    // against itself under the names control-1 and control-2.
    std::vector<Kit> controls(2, builds.back());
    controls[0].name = "control-1";
    controls[1].name = "control-2";
    std::vector<Pair> pairs;
    if (builds.size() > 1) pairs.push_back({&builds[0], &builds[1], "ours / base"});
    pairs.push_back({&controls[0], &controls[1], "A/A " + builds.back().name + " / " + builds.back().name});
    const std::pair<std::string, std::string> cores = coreSets();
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
        Reports reports;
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
            const auto cliArgs = [](const Kit& kit, const Slot& slot) {
                return pinned(slot, {kit.cli, "-u", "bench", "-p", "unused", "-s", kit.library, "-c", slot.config});
            };
            std::filesystem::create_directories(dir + "/fill");
            const Finished fill = waitFor(spawnIn(cliArgs(builds.front(), Slot{config, ""}), dir + "/fill", "cli",
                                                  {"TAVRIN_BACKTEST_REPORT=" + dir + "/fill.txt"}));
            if (!fill.clean || !readReport(dir + "/fill.txt").ok) {
                // Its download would otherwise be timed as part of the first run.
                std::printf("\n%d symbols, %d days: the run that fills the cache failed; its files: %s/fill\n",
                            symbolCount, days, dir.c_str());
                std::fflush(stdout);
                anyFailure = true;
                state.SkipWithError("the fill run failed");
                return;
            }
            // The second run of a side-by-side pair reads a copy of the cache and logs apart.
            const std::string secondDir = dir + "/second";
            const std::string secondConfig = secondDir + "/backtest.json";
            if (side) {
                std::filesystem::create_directories(secondDir);
                std::filesystem::copy(dir + "/cache", secondDir + "/cache", std::filesystem::copy_options::recursive);
                std::ofstream(secondConfig) << configuration(secondDir, token, url, run,
                                                             generated_market::symbols(market));
            }
            const std::map<std::string, Way> ways{
                {"in process",
                 [&](const Kit& kit, const std::string& runDir, const std::string& report, const Slot& slot) {
                     return spawnIn(pinned(slot, {kit.program, kInProcessRun, runDir, slot.config, report}), runDir,
                                    "inprocess", {"TAVRIN_BACKTEST_WAITS=1"});
                 }},
                {"tavrin_cli",
                 [&](const Kit& kit, const std::string& runDir, const std::string& report, const Slot& slot) {
                     return spawnIn(cliArgs(kit, slot), runDir, "cli",
                                    {"TAVRIN_BACKTEST_REPORT=" + report, "TAVRIN_BACKTEST_WAITS=1"});
                 }},
                {"python",
                 [&](const Kit& kit, const std::string& runDir, const std::string& report, const Slot& slot) {
                     return spawnIn(pinned(slot, {"/usr/bin/python3", script, "tavrin", slot.config, report}), runDir,
                                    "python", {"PYTHONPATH=" + kit.moduleDir, "TAVRIN_BACKTEST_WAITS=1"});
                 }},
            };
            const auto stemOf = [&dir](int round, const Kit& kit, const std::string& way) {
                return dir + "/round" + std::to_string(round + 1) + "-" + kit.name + "-" + way.substr(0, way.find(' '));
            };
            for (int round = 0; round < rounds; ++round) {
                for (size_t w = 0; w < kWayNames.size(); ++w) {
                    const std::string& way = kWayNames[w];
                    if (!side) {
                        for (const Kit* kit : pairOrder(builds, round, w)) {
                            if (way == "in process" && !kit->inProcess) continue;
                            const std::string stem = stemOf(round, *kit, way);
                            reports[way][kit->name].push_back(
                                timed(ways.at(way), *kit, stem, stem + ".txt", Slot{config, ""}));
                        }
                        continue;
                    }
                    // The core sets change places every round.
                    const bool swapped = round % 2 == 1;
                    for (const Pair& pair : pairs) {
                        if (way == "in process" && !(pair.first->inProcess && pair.second->inProcess)) continue;
                        const Slot one{config, swapped ? cores.second : cores.first};
                        const Slot two{secondConfig, swapped ? cores.first : cores.second};
                        const std::string stemOne = stemOf(round, *pair.first, way);
                        const std::string stemTwo = stemOf(round, *pair.second, way);
                        const Started a = startTimed(ways.at(way), *pair.first, stemOne, stemOne + ".txt", one);
                        const Started b = startTimed(ways.at(way), *pair.second, stemTwo, stemTwo + ".txt", two);
                        reports[way][pair.first->name].push_back(finishTimed(a));
                        reports[way][pair.second->name].push_back(finishTimed(b));
                    }
                }
            }
        }
        writePeerBars(market, std::atoi(run[1].c_str()), std::atoi(run[2].c_str()), dir + "/bars.csv");
        const std::string peerLoad = bench_env::machineLoad();
        const Finished peerEnd = waitFor(spawnIn({"/usr/bin/python3", script, "backtrader", dir + "/bars.csv",
                                                  dir + "/peer.txt"}, dir, "peer", {"PYTHONPATH=" + peerPath}));
        Report peer = readReport(dir + "/peer.txt");
        peer.ok = peer.ok && peerEnd.clean;
        peer.cpuSeconds = peerEnd.cpuSeconds;
        peer.load = peerLoad;
        peer.dir = dir;

        std::printf("\n%d symbols, %d trade days of the market, back-test days %s to %s (the same for backtrader),"
                    " %d round(s)\n",
                    symbolCount, days, run[1].c_str(), run[2].c_str(), rounds);
        for (const Kit& kit : builds) {
            if (!kit.inProcess)
                std::printf("  %s: its bench_backtest has no %s; its in-process way is not run\n", kit.name.c_str(),
                            kInProcessRun);
        }
        std::vector<const Kit*> ran;  // side by side: the kits of every pair
        for (const Pair& pair : pairs) ran.insert(ran.end(), {pair.first, pair.second});
        if (side) std::printf("  side by side on cores %s and %s, swapped every round\n", cores.first.c_str(),
                              cores.second.c_str());
        for (int round = 0; round < rounds; ++round) {
            for (size_t w = 0; w < kWayNames.size(); ++w) {
                for (const Kit* kit : side ? ran : pairOrder(builds, round, w)) {
                    const auto found = reports[kWayNames[w]].find(kit->name);
                    if (found == reports[kWayNames[w]].end() || found->second.size() <= static_cast<size_t>(round))
                        continue;
                    printRun(kWayNames[w] + " (" + kit->name + ") round " + std::to_string(round + 1),
                             found->second[static_cast<size_t>(round)]);
                }
            }
        }
        printRun("backtrader", peer);
        std::printf("  nautilus-trader: not measured (no Debian package; the Python package index is not reachable)\n");
        if (side) {
            printSideBySide(reports, pairs);
        } else {
            printTotals(reports, builds, peer, rounds);
        }
        // Every run's trades against backtrader's and against the base's run of the same round.
        bool differ = !peer.ok;
        if (!peer.ok) std::printf("  trades: backtrader failed (%s/peer.err)\n", dir.c_str());
        for (const std::string& way : kWayNames) {
            for (auto& [name, runs] : reports[way]) {
                for (size_t round = 0; round < runs.size(); ++round) {
                    const std::string label = way + " (" + name + ") round " + std::to_string(round + 1);
                    if (peer.ok) differ = !tradesAgree(label, runs[round], peer, "backtrader") || differ;
                    if (name == "ours" && reports[way].count("base") != 0)
                        differ = !tradesAgree(label, runs[round], reports[way]["base"][round], "base") || differ;
                }
            }
        }
        const Total inProcess = totalOf(reports["in process"]["ours"]);
        state.counters["cpp_bars_per_s"] = inProcess.barsPerSecond();
        state.counters["cpp_work_bars_per_s"] = inProcess.workBarsPerSecond();
        state.counters["cpp_cpu_s_per_mbar"] = inProcess.cpuPerMillionBars();
        state.counters["cli_bars_per_s"] = totalOf(reports["tavrin_cli"]["ours"]).barsPerSecond();
        state.counters["cli_cpu_s_per_mbar"] = totalOf(reports["tavrin_cli"]["ours"]).cpuPerMillionBars();
        state.counters["python_bars_per_s"] = totalOf(reports["python"]["ours"]).barsPerSecond();
        state.counters["python_cpu_s_per_mbar"] = totalOf(reports["python"]["ours"]).cpuPerMillionBars();
        state.counters["backtrader_bars_per_s"] = peer.ok && peer.seconds > 0 ? peer.bars / peer.seconds : 0;
        if (std::getenv("TAVRIN_BACKTEST_KEEP") == nullptr && !differ) {
            std::filesystem::remove_all(dir);
        } else {
            std::printf("  the run folder is kept: %s\n", dir.c_str());
        }
        std::fflush(stdout);
        if (differ) {
            anyFailure = true;
            state.SkipWithError("a run failed or its trades differ");
        }
    }
}

// The cases as symbols x days; TAVRIN_BACKTEST_DAYS replaces the days of each.
void registerCases() {
    const std::vector<std::pair<int, int>> cases{{10, 250}, {50, 100}, {300, 20}};
    for (const auto& [symbols, defaultDays] : cases) {
        const int days = countFromEnvironment("TAVRIN_BACKTEST_DAYS", defaultDays, generated_market::kMaxDays);
        const std::string name = "BM_BackTest/symbols:" + std::to_string(symbols) + "/days:" + std::to_string(days);
        benchmark::RegisterBenchmark(name.c_str(), [symbols = symbols, days](benchmark::State& state) {
            // A full disk or a folder that cannot be made fails the case with its cause, and the
            // cases after it still run.
            try {
                runCase(state, symbols, days);
            } catch (const std::exception& failure) {
                anyFailure = true;
                std::fprintf(stderr, "the case stopped: %s\n", failure.what());
                state.SkipWithError(failure.what());
            }
        })
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    }
}

}  // namespace
}  // namespace backtest_bench

// Besides the benchmark, the child run of the in-process way:
//   bench_backtest --in-process-run DIR CONFIG REPORT
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], backtest_bench::kInProcessRun) == 0) {
        const int code = backtest_bench::runInProcess(argv[2], argv[3], argv[4]);
        std::fflush(nullptr);
        ::_exit(code);  // the kit's threads are not joined at exit
    }
    backtest_bench::registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return backtest_bench::anyFailure ? 1 : 0;
}
#endif
