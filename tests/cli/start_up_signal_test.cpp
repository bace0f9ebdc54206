// SIGINT and SIGTERM while the console program's start-up downloads a long market: the download
// stops at its next progress report, the program ends with "interrupted during start-up" and the
// signal's status, and the days it stored stay in the cache for the next run. A background job of
// a shell script, started with SIGINT ignored, keeps it ignored and runs to its end.
//
// The program's standard output (the progress reports, "... %\r") and standard error go into one
// FIFO, so the test reads them in the order written. The signal is sent while the program is
// stopped (SIGSTOP), after everything it wrote so far has been read: what comes after is exactly
// what it wrote after the signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Fifo;

constexpr const char* kToken = "start-up-signal-token";
// The start-up downloads the 1-minute bars of 104 trade days (the market's less the six of
// history before the back-test) for 50 symbols: one report per calendar day, some 20 s in all.
constexpr int kMarketDays = 110;
constexpr int kSymbols = 50;

size_t progressReports(const std::string& output) {
    size_t count = 0;
    for (size_t at = output.find(" %\r"); at != std::string::npos; at = output.find(" %\r", at + 1)) ++count;
    return count;
}

// The console program with both streams in one FIFO.
class MergedRun {
  public:
    MergedRun(const std::string& dir, const std::string& program, std::vector<std::string> args)
        : out_(dir + "/cli.fifo") {
        pid_ = program_run::spawn(program, std::move(args), dir, out_.path(), out_.path());
    }
    ~MergedRun() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    MergedRun(const MergedRun&) = delete;
    MergedRun& operator=(const MergedRun&) = delete;

    pid_t pid() const { return pid_; }
    // Reads until `count` progress reports have come; false when the program ends first or they
    // take over 120 s.
    bool untilReports(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (progressReports(before_) < count) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
            out_.waitReadable(200);
            before_ += out_.drain();
        }
        return true;
    }
    // Stops the program, reads what it wrote, sends `signals` (both are pending when it goes on)
    // and lets it go on.
    void signalStopped(std::initializer_list<int> signals) {
        ::kill(pid_, SIGSTOP);
        int status = 0;
        ASSERT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
        ASSERT_TRUE(WIFSTOPPED(status));
        before_ += out_.drain();
        for (const int signal : signals) ::kill(pid_, signal);
        ::kill(pid_, SIGCONT);
    }
    // The exit status once the program has ended (-100 when a signal ended it).
    int finish() {
        while (::waitpid(pid_, &status_, WNOHANG) != pid_) {
            out_.waitReadable(200);
            after_ += out_.drain();
        }
        after_ += out_.drain();
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -100;
    }
    // The signal that ended the program, or 0.
    int killedBy() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
    const std::string& before() const { return before_; }
    // What the program wrote after the signal (all of it without one).
    const std::string& after() const { return after_; }

  private:
    Fifo out_;
    pid_t pid_ = -1;
    int status_ = 0;
    std::string before_;
    std::string after_;
};

class StartUpSignals : public cli_test::StandInSuite<StartUpSignals> {
  protected:
    static void SetUpTestSuite() { startStandIns(kToken, kMarketDays, kSymbols); }

    // A run's folder with its configuration "run.json" and its logs; the cache is the suite's
    // unless named.
    static std::string runDir(const std::string& name, const std::string& cache = "cache") {
        const std::string dir = root_->path() + "/" + name;
        fs::create_directories(dir);
        std::string symbols;
        for (int i = 0; i < kSymbols; ++i) symbols += (i == 0 ? "\"" : ", \"") + std::to_string(600100 + i) + ".CS\"";
        std::ofstream(dir + "/run.json")
            << "{\"user\": \"u1\", \"token\": \"" << kToken << "\", \"broker\": \"" << url_
            << "\", \"cache\": \"file://" << root_->path() << "/" << cache
            << "\", \"force_intranet\": true, \"logpath\": \"" << dir
            << "/log\", \"loglevel\": \"INFO\", \"instance_id\": \"" << window_[0]
            << "\", \"local_replay\": true, \"initialize\": {\"symbols\": [" << symbols
            << "], \"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], "
               "\"backtest\": {\"start_date\": "
            << window_[1] << ", \"end_date\": " << window_[2] << ", \"cash\": {\"CS\": 1000000}}}}";
        return dir;
    }
    static std::vector<std::string> cliArgs() {
        const std::string library = std::string(TAVRIN_CLI_PROBES) + "/libprobe_scripted.so";
        return {"tavrin_cli", "-u", "u1", "-p", "unused", "-s", library, "-c", "run.json"};
    }

};

// The start-up download's figures from a run's logic log: the units (symbol-days) it set out to
// fetch and those it had done, from the first line of a download's end.
struct DownloadEnd {
    long total = -1;
    long progress = -1;
    bool stopped = false;
};

long numberAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size()));
}

DownloadEnd downloadEnd(const std::string& dir) {
    DownloadEnd end;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir + "/log/logs/Tavrin", error)) {
        if (entry.path().filename().string().find("_logic_") == std::string::npos) continue;
        std::istringstream log(kiv_test::readFile(entry.path()));
        for (std::string line; std::getline(log, line);) {
            if (line.find("|sync stopped on request|table=BAR_MIN_1_CS|") != std::string::npos) end.stopped = true;
            if (line.find("|sync finished|") == std::string::npos || end.total >= 0) continue;
            end.total = numberAfter(line, "|total=");
            end.progress = numberAfter(line, "|progress=");
        }
    }
    return end;
}

// A line of the output, where a progress report's carriage return also ends one.
bool hasLine(const std::string& output, const std::string& line) {
    for (size_t from = 0; from < output.size();) {
        const size_t end = std::min(output.find_first_of("\r\n", from), output.size());
        if (output.compare(from, end - from, line) == 0) return true;
        from = end + 1;
    }
    return false;
}

// One cache through the three runs: each starts where the one before stopped.
TEST_F(StartUpSignals, StopTheDownloadAtItsNextReportKeepTheStoredDaysAndSpareABackgroundJob) {
    struct Case {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    long left = -1;  // the units the next run has to fetch, once known
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        const std::string dir = runDir("signal_" + std::to_string(c.signal));
        MergedRun run(dir, TAVRIN_CLI, cliArgs());
        // The bar drawn before the first request and the one after it: a day is stored.
        ASSERT_TRUE(run.untilReports(2)) << run.before();
        run.signalStopped({c.signal});
        EXPECT_EQ(run.finish(), c.status) << run.before() << run.after();
        // The report the download may have had in hand, and the next one, where it stops.
        EXPECT_LE(progressReports(run.after()), 2u) << run.after();
        EXPECT_TRUE(hasLine(run.after(), "interrupted during start-up")) << run.after();
        EXPECT_EQ(run.after().find("stopping at the next quote group"), std::string::npos) << run.after();
        EXPECT_EQ(run.after().find("异常"), std::string::npos) << run.after();
        EXPECT_EQ(run.after().find("replay "), std::string::npos) << run.after();

        const DownloadEnd end = downloadEnd(dir);
        EXPECT_TRUE(end.stopped) << dir;
        if (left >= 0) {
            EXPECT_EQ(end.total, left);  // what the run before stored is not fetched again
        }
        EXPECT_GT(end.progress, 0);
        EXPECT_LT(end.progress, end.total);
        left = end.total - end.progress;
    }

    // A background job of a script: the shell starts it with SIGINT ignored.
    const std::string dir = runDir("background");
    std::vector<std::string> args = {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", TAVRIN_CLI};
    for (const std::string& arg : cliArgs()) {
        if (arg != "tavrin_cli") args.push_back(arg);
    }
    MergedRun job(dir, "/bin/sh", args);
    ASSERT_TRUE(job.untilReports(2)) << job.before();
    job.signalStopped({SIGINT});
    EXPECT_EQ(job.finish(), 0) << job.before() << job.after();
    EXPECT_EQ(job.after().find("interrupted"), std::string::npos) << job.after();
    EXPECT_EQ(job.after().find("stopping at the next quote group"), std::string::npos) << job.after();
    EXPECT_NE(job.after().find("100 %"), std::string::npos) << job.after();
    EXPECT_NE(job.after().find("replay " + window_[2] + ": 100 % of the trade days"), std::string::npos)
        << job.after();
    const DownloadEnd end = downloadEnd(dir);
    EXPECT_FALSE(end.stopped);
    EXPECT_EQ(end.total, left);
    EXPECT_EQ(end.progress, left);
}

// A second signal ends the program at once, by that signal, while the first is stopping the
// start-up: both are pending when the stopped program goes on.
TEST_F(StartUpSignals, ASecondSignalEndsTheProgramByTheSignal) {
    MergedRun run(runDir("second_signal", "second_signal_cache"), TAVRIN_CLI, cliArgs());
    ASSERT_TRUE(run.untilReports(2)) << run.before();
    run.signalStopped({SIGINT, SIGTERM});
    EXPECT_EQ(run.finish(), -100) << run.after();
    EXPECT_TRUE(run.killedBy() == SIGINT || run.killedBy() == SIGTERM) << run.killedBy();
    EXPECT_EQ(run.after().find("interrupted"), std::string::npos) << run.after();
}

}  // namespace
