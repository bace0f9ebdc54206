// A new user's first hour with the console program, against the stand-ins: every mistake gets
// one line that names it (a misspelt key, a missing configuration file, an unknown symbol or
// symbol set, a volume ratio the rule refuses, a missing library, a throwing callback, no cash,
// no local cache, no symbol in focus, orders of which none fills, dates the platform does not
// hold) and its exit status; SIGINT and SIGTERM stop a replay in its middle and leave no result
// files; a clean run shows its progress, says nothing of errors, writes no log into the working
// directory and logs no error, nor a warning beyond the few its logs give for a run like it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::CliRun;
using cli_test::Fifo;

constexpr const char* kToken = "first-hour-token";

// What a case changes of a plain local back-test configuration.
struct Settings {
    std::string localReplayKey = "local_replay";
    std::string modeKey = "mode";
    std::string startKey = "start_date";
    std::string symbol = "600100.CS";
    std::string cash = "1000000";
    std::string cache;  // empty: a file cache in the case's folder
    std::string start;  // empty: the stand-in's window
    std::string end;
    std::string extra;  // members put first into "initialize", each ending in ","
};

// The stand-ins of the whole suite: ten trade days, the local back-test over the last four.
class FirstHour : public cli_test::StandInSuite<FirstHour> {
  protected:
    static void SetUpTestSuite() { startStandIns(kToken, 10); }

    // A folder of the case's own with its configuration file "run.json".
    static std::string caseDir(const std::string& name, const Settings& settings) {
        const std::string dir = root_->path() + "/" + name;
        fs::create_directories(dir);
        std::ofstream(dir + "/run.json") << configuration(dir, settings);
        return dir;
    }
    static std::string configuration(const std::string& dir, const Settings& s) {
        return "{\"user\": \"u1\", \"token\": \"" + std::string(kToken) + "\", \"broker\": \"" + url_ +
               "\", \"cache\": \"" + (s.cache.empty() ? "file://" + dir + "/cache" : s.cache) +
               "\", \"force_intranet\": true, \"logpath\": \"" + dir +
               "/log\", \"loglevel\": \"INFO\", \"instance_id\": \"" + window_[0] + "\", \"" + s.localReplayKey +
               "\": true, \"initialize\": {" + s.extra + "\"symbols\": [\"" + s.symbol + "\", \"600101.CS\"], \"" + s.modeKey +
               "\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], \"backtest\": {\"" + s.startKey +
               "\": " + (s.start.empty() ? window_[1] : s.start) +
               ", \"end_date\": " + (s.end.empty() ? window_[2] : s.end) + ", \"cash\": {\"CS\": " + s.cash + "}}}}";
    }
    static std::vector<std::string> cliArgs(const std::string& library, const std::string& config = "run.json") {
        return {"tavrin_cli", "-u", "u1", "-p", "unused", "-s", library, "-c", config};
    }
    static std::string scripted() { return std::string(TAVRIN_CLI_PROBES) + "/libprobe_scripted.so"; }

};

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string warning(const std::string& key, const std::string& nearest) {
    return "warning: configuration key \"" + key + "\" is not known and is ignored; did you mean \"" + nearest + "\"?";
}

TEST_F(FirstHour, EveryMistakeGetsOneLineNamingIt) {
    struct Case {
        std::string name;
        Settings settings;
        std::string library;  // empty: the scripted probe
        std::string config;   // empty: the case's run.json
        std::vector<std::string> env;
        std::vector<std::string> lines;  // on standard error, each exactly so
        int status;
    };
    Settings mode;
    mode.modeKey = "mdoe";
    Settings start;
    start.startKey = "start_dat";
    Settings symbol;
    symbol.symbol = "600999.CS";
    Settings noCash;
    noCash.cash = "0";
    Settings noLocalCache;
    noLocalCache.cache = "none";
    Settings littleCash;
    littleCash.cash = "1";
    Settings outside;
    outside.start = "20300101";
    outside.end = "20300301";
    const auto extra = [](const std::string& members) {
        Settings settings;
        settings.extra = members;
        return settings;
    };
    const auto ratioRefused = [](const std::string& value) {
        return "异常:[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config [initialize.order_volume_ratio] takes a number above 0, "
               "or -1 for no volume limit, not \"" + value + "\"";
    };
    const std::string window = window_[1] + " to " + window_[2];
    const Case cases[] = {
        {"volume ratio 0", extra("\"order_volume_ratio\": 0,"), "", "", {}, {ratioRefused("0")}, 1},
        {"volume ratio abc", extra("\"order_volume_ratio\": \"abc\","), "", "", {}, {ratioRefused("abc")}, 1},
        {"volume ratio 1.5x", extra("\"order_volume_ratio\": \"1.5x\","), "", "", {}, {ratioRefused("1.5x")}, 1},
        {"no volume limit", extra("\"order_volume_ratio\": -1,"), "", "", {}, {}, 0},
        {"unknown symbol set", extra("\"symbol_sets\": [\"NOSUCH.SET\"],"), "", "", {},
         {"异常:unknown symbol set: NOSUCH.SET (the platform has no such set; check initialize.symbol_sets)"}, 1},
        {"misspelt mode", mode, "", "", {}, {warning("initialize.mdoe", "initialize.mode")}, 0},
        {"misspelt start date", start, "", "", {},
         {warning("initialize.backtest.start_dat", "initialize.backtest.start_date")}, 0},
        {"missing configuration file", {}, "", "nope.json", {}, {"configuration file not found: nope.json"}, 1},
        {"unknown symbol", symbol, "", "", {},
         {"异常:unknown symbol: 600999.CS (no reference data; check initialize.symbols)"}, 1},
        {"missing library", {}, "./nonexist.so", "", {}, {"读取动态文件失败：./nonexist.so: No such file or directory"}, 1},
        {"throwing on_bar", {}, "", "", {"PROBE_THROW_IN=on_bar"}, {"异常:on_bar threw: boom in on_bar"}, 1},
        {"throwing on_handle_data", {}, "", "", {"PROBE_THROW_IN=on_handle_data"},
         {"异常:on_handle_data threw: boom in on_handle_data"}, 1},
        {"zero cash", noCash, "", "", {},
         {"warning: the back-test's initial cash is 0, not above 0: nothing can be bought (set "
          "initialize.backtest.cash, e.g. {\"CS\": 1000000})"},
         0},
        {"no local cache", noLocalCache, "", "", {},
         {"error: a local back-test (\"local_replay\": true) needs a local cache: set \"cache\" to "
          "\"file://<folder>\" or \"socket://<port>\", not \"none\""},
         1},
        {"no symbol in focus", {}, "", "", {"PROBE_NO_FOCUS=1"},
         {"warning: the strategy received no quote in this run: no symbol was in focus (call set_focus_symbols "
          "in on_before_market_open)"},
         0},
        {"no order filled", littleCash, "", "", {"PROBE_BUYS=3"},
         {"warning: 3 orders were sent and none was filled; the most frequent refusal (3 of them): \"可用现金不足\""},
         0},
        {"dates outside the platform's window", outside, "", "", {},
         {"warning: the platform runs back-test " + window_[0] + " from " + window + ", not the configured 20300101 "
          "to 20300301"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dirName = c.name;
        std::replace(dirName.begin(), dirName.end(), ' ', '_');
        const std::string dir = caseDir(dirName, c.settings);
        CliRun run(dir, cliArgs(c.library.empty() ? scripted() : c.library, c.config.empty() ? "run.json" : c.config),
                   c.env);
        EXPECT_EQ(run.finish(), c.status) << run.err() << run.out();
        for (const std::string& line : c.lines) {
            EXPECT_EQ(std::count(run.lines().begin(), run.lines().end(), line), 1) << line << "\n" << run.err();
        }
    }
}

// A misspelt "local_replay" asks the platform for the back-test, which the stand-in never
// starts: the console says what the run waits for, and SIGTERM ends the wait.
TEST_F(FirstHour, AMisspeltLocalReplayWaitsForThePlatformAndSaysSo) {
    Settings settings;
    settings.localReplayKey = "local_replya";
    const std::string dir = caseDir("misspelt_local_replay", settings);
    CliRun run(dir, cliArgs(scripted()));
    ASSERT_TRUE(run.until("waiting for the platform to start back-test ")) << run.err();
    EXPECT_TRUE(hasLine(run.lines(), warning("local_replya", "local_replay"))) << run.err();
    EXPECT_TRUE(hasLine(run.lines(), "waiting for the platform to start back-test " + window_[0])) << run.err();
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.finish(), 143) << run.err();
    // The line is the start-up's last step: a signal right after it may still find init returning.
    EXPECT_TRUE(hasLine(run.lines(), "interrupted at simulated date " + window_[1]) ||
                hasLine(run.lines(), "interrupted during start-up"))
        << run.err();
}

// The result files of the case's folder, and the line of the logic log that names the ones
// removed at the start.
std::vector<std::string> resultFiles(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir + "/result", error)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
}

using cli_test::categoryLog;
using cli_test::logicLog;

// Mid-replay, on the second trade day: the strategy holds the run inside on_handle_data while
// the signal comes, then lets it go; the run stops at the next group boundary.
TEST_F(FirstHour, SignalsStopTheReplayAndLeaveNoResults) {
    struct Case {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        const std::string dir = caseDir("signal_" + std::to_string(c.signal), {});
        // An earlier run's results: removed when this one starts.
        fs::create_directories(dir + "/result");
        for (const char* file : {"backtest_record.zdat", "close_position.zdat", "daily_position.zdat",
                                 "daily_order.zdat"}) {
            std::ofstream(dir + "/result/" + file) << "an earlier run";
        }
        Fifo paused(dir + "/paused.fifo");
        Fifo go(dir + "/go.fifo");
        CliRun run(dir, cliArgs(scripted()), {"PROBE_PAUSED=" + paused.path(), "PROBE_GO=" + go.path()});
        std::string pause;
        ASSERT_TRUE(paused.readLine(pause, 120)) << run.err();
        ASSERT_EQ(pause.rfind("paused ", 0), 0u) << pause;
        const std::string date = pause.substr(7);
        EXPECT_TRUE(run.until("replay ")) << run.err();  // the progress line of the first day
        ::kill(run.pid(), c.signal);
        ASSERT_TRUE(run.until("stopping at the next quote group")) << run.err();
        go.writeLine("go");
        EXPECT_EQ(run.finish(), c.status) << run.err();
        EXPECT_TRUE(hasLine(run.lines(), "interrupted at simulated date " + date)) << run.err();
        EXPECT_EQ(run.out().find("【回测结果】"), std::string::npos) << run.out();
        EXPECT_EQ(resultFiles(dir), std::vector<std::string>{}) << dir;
        EXPECT_NE(logicLog(dir).find("|removed the result files of an earlier run: result/backtest_record.zdat "
                                     "result/close_position.zdat result/daily_position.zdat result/daily_order.zdat"),
                  std::string::npos);
    }
}

bool looksLikeAnError(const std::string& line) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    for (const char* word : {"error", "fail", "exception", "异常", "失败"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// The warnings the logic log gives for a clean run of a strategy that focuses its symbols every
// day, trading or not; each names a state of that run, not a fault.
bool expectedWarning(const std::string& message, const std::string& instance) {
    const std::string strategy = instance + "|";
    for (const std::string& start : {
             std::string("get history sync table falied|rc="),       // the first run on an empty cache
             std::string("position symbol not found! account = "),  // a focused symbol not held yet
             std::string("doDailySettlement end! no symbol have opened!"),  // a day end holding nothing
             // The first fill of a symbol looks up its books before they are made.
             std::string("position account not found!account="),
             std::string("position symbol not found!account="),
             std::string("closed position account not found!account="),
             std::string("closed position symbol not found!account="),
             std::string("getClosePositionKeeper failed!symbol= "),
             strategy + "no dynamic symbol gen, maybe first run",    // the first day's focus
         }) {
        if (message.rfind(start, 0) == 0) return true;
    }
    return false;
}

// The logs of a clean run at INFO: no error line in any of them and only the expected
// warnings; the framework log without the liveness line of a strategy process this run never
// has; in the event log, only the warning of a subscription to every event of an id.
void expectLogsOfACleanRun(const std::string& dir, const std::string& instance) {
    std::istringstream logic(logicLog(dir));
    size_t lines = 0;
    for (std::string line; std::getline(logic, line); ++lines) {
        EXPECT_EQ(line.find("|ERROR|"), std::string::npos) << line;
        const size_t warn = line.find("|WARN|[");
        if (warn == std::string::npos) continue;
        const size_t message = line.find("]|", warn);
        ASSERT_NE(message, std::string::npos) << line;
        EXPECT_TRUE(expectedWarning(line.substr(message + 2), instance)) << line;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(categoryLog(dir, "_error_"), "");
    const std::string framework = categoryLog(dir, "_framework");
    EXPECT_FALSE(framework.empty());
    EXPECT_EQ(framework.find("remote strategy disconnected!"), std::string::npos);
    std::istringstream event(categoryLog(dir, "_event_"));
    for (std::string line; std::getline(event, line);) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (lower.find("warn") == std::string::npos && lower.find("error") == std::string::npos) continue;
        EXPECT_NE(line.find("|warn!!!subscribe empty tag!eventname="), std::string::npos) << line;
    }
}

TEST_F(FirstHour, ACleanRunShowsProgressAndNoErrorAndLogsUnderTheLogPath) {
    const std::string dir = caseDir("clean", {});
    CliRun run(dir, cliArgs(scripted()));
    ASSERT_EQ(run.finish(), 0) << run.err() << run.out();
    // Standard error: the progress line only, written as a line of its own (no terminal here).
    ASSERT_FALSE(run.lines().empty());
    for (const std::string& line : run.lines()) EXPECT_EQ(line.rfind("replay ", 0), 0u) << line;
    EXPECT_EQ(run.lines().back().rfind("replay " + window_[2] + ": 100 % of the trade days, ", 0), 0u)
        << run.lines().back();
    EXPECT_NE(run.lines().back().find(" bars/s"), std::string::npos);
    std::istringstream out(run.out());
    for (std::string line; std::getline(out, line);) EXPECT_FALSE(looksLikeAnError(line)) << line;
    EXPECT_NE(run.out().find("downloading BAR_MIN_1_CS from "), std::string::npos) << run.out();
    // Every log under the log path, none in the working directory.
    for (const auto& entry : fs::directory_iterator(dir)) EXPECT_NE(entry.path().extension(), ".log") << entry.path();
    EXPECT_TRUE(fs::exists(dir + "/log/logs/Tavrin/logs.Tavrin_framework.log"));
    expectLogsOfACleanRun(dir, window_[0]);
    EXPECT_EQ(resultFiles(dir), (std::vector<std::string>{"backtest_record.zdat", "close_position.zdat",
                                                          "daily_order.zdat", "daily_position.zdat"}));
}

// The moving-average example trades: a target it holds already and the fill of an order filled
// at its entry are no warning.
TEST_F(FirstHour, ATradingRunWarnsOfNothingItDidRight) {
    const std::string dir = caseDir("trading", {});
    CliRun run(dir, cliArgs(std::string(TAVRIN_BINARY_DIR) + "/examples/ma_cross/libma_cross.so"));
    ASSERT_EQ(run.finish(), 0) << run.err() << run.out();
    EXPECT_NE(logicLog(dir).find("|on execution: "), std::string::npos) << "the example filled no order";
    expectLogsOfACleanRun(dir, window_[0]);
}

}  // namespace
