// The kit's main job end to end: the example's moving-average cross over one year of 1-minute
// bars of generated stocks, run by our local back-test three ways and by backtrader.
//   InProcess  the strategy compiled into this program, driven by Tavrin::StrategyApi in a
//              child process (the kit's runtime is released once a process)
//   Cli        the same strategy as a library (libbacktest_strategy.so) run by tavrin_cli
//   Python     the same rules as a script on _tavrin_analyser (bench/peers/backtest_peer.py tavrin)
//   backtrader the same rules on the same bars read from memory with pandas
//              (bench/peers/backtest_peer.py backtrader)
// The rules are made equal everywhere: T+0 stocks (the stand-in's --t0), 1,000 shares, no
// commission, no slippage, no volume cap, market orders filled at the close of the bar that sent
// them (backtrader's cheat-on-close). Our runs read a local cache filled by an untimed run
// before; each run times itself from its first trade day's start to its end, and ours also the
// time between a day's last quote group and the next day's start (the day ends) and the time from
// the last group to the end (the run's end: the last records written, the result, the exit).
// Counters: bars/s of each, the day-end share, the ratios against backtrader, the trade-list
// differences (time, symbol, side, quantity, price; the first ten printed, every one written to
// backtest_trade_differences_<symbols>.txt in the working folder).
//
//   build/bench/bench_backtest
// TAVRIN_BACKTEST_DAYS (default 250) sets the market's trade days; backtrader is slow, so it runs
// the first TAVRIN_PEER_DAYS (default 10) of the same run and the trades of those days are
// compared; its figure is a rate, so the ratio stands. backtrader's source folder is
// TAVRIN_BACKTRADER (default /work/shared/peers/backtrader); it needs Debian's python3-pandas.
// nautilus-trader is not measured: it has no form that Debian's packages provide, and the Python
// package index is not reachable from these machines.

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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/market/generated_market.h"

extern char** environ;

namespace backtest_bench {
namespace {

using bench_env::countFromEnvironment;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Starts a program in `dir`, both streams to <dir>/<name>.out and .err.
pid_t spawnIn(std::vector<std::string> args, const std::string& dir, const std::string& name,
              const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv = pointersTo(args), envp = pointersTo(env);
    const std::string out = dir + "/" + name + ".out", err = dir + "/" + name + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool exitedCleanly(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Report {
    bool ok = false;
    double seconds = 0;
    double dayEnds = 0;
    double runEnd = 0;
    long long bars = 0;
    std::vector<std::string> trades;
};

Report readReport(const std::string& path) {
    Report report;
    std::istringstream in(readAll(path));
    std::string head;
    if (!std::getline(in, head)) return report;
    report.ok = std::sscanf(head.c_str(), "seconds=%lf day_ends=%lf run_end=%lf bars=%lld", &report.seconds,
                            &report.dayEnds, &report.runEnd, &report.bars) == 4;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line != "time,symbol,side,quantity,price") report.trades.push_back(line);
    }
    return report;
}

// The stand-ins over the generated market, T+0; stopped with SIGTERM at the end.
class StandIns {
  public:
    StandIns(const std::string& dir, int days, int symbols, const std::string& token) : dir_(dir) {
        pid_ = spawnIn({TAVRIN_STANDIN, "--user", "bench", "--days", std::to_string(days), "--symbols",
                        std::to_string(symbols), "--t0", "--ready-file", dir + "/ready"},
                       dir, "standin", {"TAVRIN_STANDIN_TOKEN=" + token});
    }
    ~StandIns() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

    std::string loginUrl() const {
        for (int i = 0; i < 1200 && pid_ > 0; ++i) {
            const std::string url = readAll(dir_ + "/ready");
            if (!url.empty()) return url.substr(0, url.find_last_not_of("\r\n") + 1);
            if (waitpid(pid_, nullptr, WNOHANG) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    // Instance, first and last date of the scripted local back-test.
    std::vector<std::string> localBackTest() const {
        std::istringstream in(readAll(dir_ + "/standin.out"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string tag, instance, start, end;
            if (words >> tag >> instance >> start >> end && tag == "local-backtest") return {instance, start, end};
        }
        return {};
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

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

// The bars backtrader reads: the run's first `days` trade days from `firstDate` on.
void writePeerBars(const generated_market::Options& market, int32_t firstDate, int days, const std::string& path) {
    const std::vector<int32_t> dates = generated_market::tradeDates(market);
    const auto first = std::find(dates.begin(), dates.end(), firstDate);
    const int32_t lastDate = *(first + std::min<std::ptrdiff_t>(days, dates.end() - first) - 1);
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

// The strategy compiled in, run by the kit in a child process.
bool runInProcess(const std::string& dir, const std::string& config, const std::string& reportPath) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int code = 1;
        if (::chdir(dir.c_str()) == 0) {
            try {
                const std::shared_ptr<Tavrin::StrategyApi> api = Tavrin::StrategyApi::create_strategy_api();
                TimedMaCross analyzer(reportPath);
                api->reg_analyzer(&analyzer);
                if (api->init(readAll(config)) == 0) {
                    api->wait_for_shutdown(-1);
                    code = 0;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "in-process run: %s\n", e.what());
            }
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    return exitedCleanly(pid);
}

long long timeOf(const std::string& trade) { return std::atoll(trade.c_str()); }

// Trades of ours up to the peer's last bar against the peer's; returns the differences.
std::vector<std::string> tradeDifferences(const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                                          long long lastPeerTime) {
    std::multiset<std::string> mine, theirs(peer.begin(), peer.end());
    for (const std::string& trade : ours) {
        if (timeOf(trade) <= lastPeerTime) mine.insert(trade);
    }
    std::vector<std::string> out;
    for (const std::string& trade : mine) {
        if (theirs.count(trade) == 0) out.push_back("ours only:       " + trade);
    }
    for (const std::string& trade : theirs) {
        if (mine.count(trade) == 0) out.push_back("backtrader only: " + trade);
    }
    return out;
}

double barsPerSecond(const Report& report) { return report.seconds > 0 ? report.bars / report.seconds : 0; }

void printRun(const char* name, const Report& report) {
    if (!report.ok) {
        std::printf("  %-11s failed\n", name);
        return;
    }
    std::printf("  %-11s bars=%lld seconds=%.3f bars/s=%.0f day ends=%.1f%% run end=%.3f s\n", name, report.bars,
                report.seconds, barsPerSecond(report), report.seconds > 0 ? 100 * report.dayEnds / report.seconds : 0.0,
                report.runEnd);
}

void BM_BackTest(benchmark::State& state) {
    const int symbolCount = static_cast<int>(state.range(0));
    const int days = countFromEnvironment("TAVRIN_BACKTEST_DAYS", 250, generated_market::kMaxDays);
    const int peerDays = countFromEnvironment("TAVRIN_PEER_DAYS", 10, generated_market::kMaxDays);
    const char* backtrader = std::getenv("TAVRIN_BACKTRADER");
    const std::string peerPath = backtrader != nullptr ? backtrader : "/work/shared/peers/backtrader";
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/bench/peers/backtest_peer.py";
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
        market.tPlusZero = true;
        std::vector<std::string> run;
        std::string url;
        {
            StandIns standIns(dir, days, symbolCount, token);
            url = standIns.loginUrl();
            run = standIns.localBackTest();
            if (url.empty() || run.size() != 3) {
                state.SkipWithError("the stand-ins did not start");
                return;
            }
            const std::string config = dir + "/backtest.json";
            std::ofstream(config) << configuration(dir, token, url, run, generated_market::symbols(market));
            for (const char* sub : {"fill", "cli", "python", "inprocess"}) std::filesystem::create_directory(dir + "/" + sub);
            const std::vector<std::string> cli{TAVRIN_CLI, "-u", "bench", "-p", "unused", "-s", TAVRIN_BACKTEST_LIBRARY,
                                               "-c", config};
            exitedCleanly(spawnIn(cli, dir + "/fill", "cli", {"TAVRIN_BACKTEST_REPORT=" + dir + "/fill.txt"}));
            exitedCleanly(spawnIn(cli, dir + "/cli", "cli", {"TAVRIN_BACKTEST_REPORT=" + dir + "/cli.txt"}));
            exitedCleanly(spawnIn({"/usr/bin/python3", script, "tavrin", config, dir + "/python.txt"}, dir + "/python",
                                  "python", {"PYTHONPATH=" + std::string(TAVRIN_MODULE_DIR)}));
            runInProcess(dir + "/inprocess", config, dir + "/inprocess.txt");
        }
        writePeerBars(market, std::atoi(run[1].c_str()), peerDays, dir + "/bars.csv");
        exitedCleanly(spawnIn({"/usr/bin/python3", script, "backtrader", dir + "/bars.csv", dir + "/peer.txt"}, dir,
                              "peer", {"PYTHONPATH=" + peerPath}));

        const Report inProcess = readReport(dir + "/inprocess.txt"), cliRun = readReport(dir + "/cli.txt"),
                     python = readReport(dir + "/python.txt"), peer = readReport(dir + "/peer.txt");
        std::printf("\n%d symbols, %d trade days of the market (backtrader: the first %d of the run)\n", symbolCount,
                    days, peerDays);
        printRun("in process", inProcess);
        printRun("tavrin_cli", cliRun);
        printRun("python", python);
        printRun("backtrader", peer);
        std::printf("  nautilus-trader: not measured (no Debian package; the Python package index is not reachable)\n");
        const double peerRate = barsPerSecond(peer);
        if (peerRate > 0) {
            std::printf("  ratios to backtrader: in process %.1fx, tavrin_cli %.1fx (goal 100x), python %.1fx (goal 20x)\n",
                        barsPerSecond(inProcess) / peerRate, barsPerSecond(cliRun) / peerRate,
                        barsPerSecond(python) / peerRate);
        }
        if (peer.ok) {
            long long lastBar = 0;
            std::istringstream bars(readAll(dir + "/bars.csv"));
            for (std::string line; std::getline(bars, line);) {
                const size_t comma = line.find(',');
                if (comma != std::string::npos) lastBar = std::max(lastBar, std::atoll(line.c_str() + comma + 1));
            }
            // Every difference goes to a file in the working folder, the first few to the screen.
            const std::string listPath = "backtest_trade_differences_" + std::to_string(symbolCount) + ".txt";
            std::ofstream list(listPath, std::ios::trunc);
            for (const auto& [name, ours] : {std::pair{"in process", &inProcess}, std::pair{"tavrin_cli", &cliRun},
                                             std::pair{"python", &python}}) {
                if (!ours->ok) continue;
                const std::vector<std::string> differences = tradeDifferences(ours->trades, peer.trades, lastBar);
                std::printf("  trades %s vs backtrader: %zu backtrader trades, %zu differences (all in %s)\n", name,
                            peer.trades.size(), differences.size(), listPath.c_str());
                list << name << ": " << differences.size() << " differences\n";
                for (const std::string& difference : differences) list << "  " << difference << "\n";
                for (size_t i = 0; i < differences.size() && i < 10; ++i) std::printf("    %s\n", differences[i].c_str());
            }
        }
        std::fflush(stdout);
        state.counters["cpp_bars_per_s"] = barsPerSecond(inProcess);
        state.counters["cli_bars_per_s"] = barsPerSecond(cliRun);
        state.counters["python_bars_per_s"] = barsPerSecond(python);
        state.counters["backtrader_bars_per_s"] = peerRate;
        state.counters["day_end_share"] = inProcess.seconds > 0 ? inProcess.dayEnds / inProcess.seconds : 0;
        state.counters["run_end_s"] = inProcess.runEnd;
        if (std::getenv("TAVRIN_BACKTEST_KEEP") == nullptr) std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace backtest_bench

BENCHMARK(backtest_bench::BM_BackTest)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
#endif
