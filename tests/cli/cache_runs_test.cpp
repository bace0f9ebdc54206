// What a local back-test keeps besides its results, run by the console program against the
// stand-ins as a user runs it: a bar service nobody answers ends the start-up after the tries the
// configuration allows, with one line naming the endpoint and the key; a run that fails leaves
// the cache folder as it found it for the next run on it; logs that cannot be written are told
// once and the run goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli_run_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::CliRun;

constexpr const char* kToken = "cache-runs-token";

struct Outcome {
    int status = -100;
    std::vector<std::string> errors;  // standard error less the progress lines
    std::string out;
};

class CacheRuns : public cli_test::StandInSuite<CacheRuns> {
  protected:
    static void SetUpTestSuite() { startStandIns(kToken, 20); }

    // One run in its own folder; `top` are members of the document before "initialize", each
    // followed by ",".
    static Outcome run(const std::string& name, const std::string& cache, const std::string& bars,
                       const std::string& top = "", std::string logpath = "") {
        const std::string dir = root_->path() + "/" + name;
        fs::create_directories(dir);
        if (logpath.empty()) logpath = dir + "/log";
        std::ofstream(dir + "/run.json")
            << "{\"user\": \"u1\", \"token\": \"" << kToken << "\", \"broker\": \"" << url_ << "\", \"cache\": \"file://"
            << cache << "\", \"force_intranet\": true, \"logpath\": \"" << logpath << "\", \"loglevel\": \"INFO\", "
            << "\"instance_id\": \"" << window_[0] << "\", \"local_replay\": true, " << top
            << "\"initialize\": {\"symbols\": [\"600100.CS\", \"600101.CS\"], \"mode\": \"both\", \"bars\": [" << bars
            << "], \"backtest\": {\"start_date\": " << window_[1] << ", \"end_date\": " << window_[2]
            << ", \"cash\": {\"CS\": 1000000}}}}";
        CliRun cli(dir, {"tavrin_cli", "-u", "u1", "-p", "unused", "-s",
                         std::string(TAVRIN_CLI_PROBES) + "/libprobe_trading.so", "-c", "run.json"});
        Outcome done;
        done.status = cli.finish();
        for (const std::string& line : cli.lines()) {
            if (line.rfind("replay ", 0) != 0) done.errors.push_back(line);
        }
        done.out = cli.out();
        return done;
    }
    // The probe's summary line: days, bars, orders, fills and the figures of the run.
    static std::string probeLine(const std::string& out) {
        std::smatch found;
        static const std::regex line("probe days=[^\n]*");
        return std::regex_search(out, found, line) ? found.str() : std::string();
    }
};

constexpr const char* kMinuteBars = R"({"interval": "1min", "count": 20})";
constexpr const char* kPartialMinuteBars = R"({"interval": "1min", "count": 20, "partial_cached": true})";

TEST_F(CacheRuns, AnUnreachableBarServiceEndsTheStartUpAfterTheConfiguredTries) {
    const Outcome done = run("unreachable", root_->path() + "/unreachable_cache", kMinuteBars,
                         R"("kbar_broker": "tcp://127.0.0.1:1", "data_failure_retry_times": 2, )");
    EXPECT_EQ(done.status, 1) << done.out;
    EXPECT_EQ(done.errors, std::vector<std::string>{
                               "异常:[ENO_DATA_RD_EXCEPTION]the history download stopped: the bar service at "
                               "tcp://127.0.0.1:1 (kbar_broker) did not answer: 3 tries failed "
                               "(data_failure_retry_times is 2)"});
    // The progress line says it is retrying, try after try.
    for (const char* retry : {"(try 2 of 3)", "(try 3 of 3)"}) {
        EXPECT_NE(done.out.find("retrying: the bar service at tcp://127.0.0.1:1 (kbar_broker) did not answer " +
                                std::string(retry)),
                  std::string::npos)
            << done.out;
    }
    EXPECT_EQ(done.out.find("(try 4 of"), std::string::npos) << done.out;
    EXPECT_EQ(probeLine(done.out), "");
}

// A tick run is refused (the local cache holds no ticks); the partial_cached run on the same
// cache folder afterwards runs as it did before it, figure for figure.
TEST_F(CacheRuns, ARefusedRunLeavesTheCacheAsItFoundIt) {
    const std::string cache = root_->path() + "/shared_cache";
    const Outcome first = run("partial_first", cache, kPartialMinuteBars);
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.errors, std::vector<std::string>{});
    ASSERT_NE(probeLine(first.out), "") << first.out;

    const Outcome tick = run("tick", cache, R"({"interval": "tick", "count": 20})");
    EXPECT_EQ(tick.status, 1) << tick.out;
    EXPECT_EQ(tick.errors,
              std::vector<std::string>{"异常:[ENO_DO_NOT_SUPPORT]Module [Strategy] Strategy rebuild data fail"});

    const Outcome third = run("partial_again", cache, kPartialMinuteBars);
    EXPECT_EQ(third.status, 0) << third.out;
    EXPECT_EQ(third.errors, first.errors);
    EXPECT_EQ(probeLine(third.out), probeLine(first.out));
}

// The log folder is a plain file: one warning on standard error, and the run is the run it would
// have been.
TEST_F(CacheRuns, LogsThatCannotBeWrittenAreToldOnce) {
    const std::string blocker = root_->path() + "/not_a_folder";
    std::ofstream(blocker) << "a file where the log folder should be";
    const Outcome done = run("unlogged", root_->path() + "/unlogged_cache", kMinuteBars, "", blocker);
    EXPECT_EQ(done.status, 0) << done.out;
    // Whichever log the run opens first is the one named: the threads that write them race.
    ASSERT_EQ(done.errors.size(), 1u) << done.out;
    const std::string& warning = done.errors.front();
    const std::string head = "warning: log file " + blocker + "/logs/Tavrin/logs.Tavrin_";
    const std::string tail = " cannot be opened (Not a directory); the run goes on, and the lines of that log are "
                             "lost until it can be written";
    EXPECT_EQ(warning.rfind(head, 0), 0u) << warning;
    EXPECT_TRUE(warning.size() > head.size() + tail.size() &&
                warning.compare(warning.size() - tail.size(), tail.size(), tail) == 0)
        << warning;
    EXPECT_NE(probeLine(done.out).find("probe days=14 "), std::string::npos) << done.out;
}

}  // namespace
