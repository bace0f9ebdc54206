#pragma once
// Runs of the console program against the stand-ins, as a user makes them.
//
//   StandIns standIns(dir, token);                       // the platform's services on 127.0.0.1
//   const std::string url = standIns.loginUrl();
//   CliRun run(dir, {"tavrin_cli", "-u", "u1", ...});    // standard error read line by line
//   ASSERT_TRUE(run.until("replay "));                    // a latch on the program's own output
//   ::kill(run.pid(), SIGINT);
//   const int status = run.finish();                      // every line in run.lines()
//
// Standard error goes through a FIFO the test holds open for reading and writing, so the program
// never blocks on it and the test waits for a line without polling a file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process/program_run.h"
#include "support/process/standin_process.h"
#include "tests/framework/log/log_test_util.h"

namespace cli_test {

using program_run::spawnIn;

// The lines of a program's output that start with `prefix` + " ", without it, in order.
inline std::vector<std::string> linesAfter(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix + " ", 0) == 0) found.push_back(line.substr(prefix.size() + 1));
    }
    return found;
}

// The stand-ins for one test: user u1, two symbols, started on a per-run token; `options` are
// more of the stand-in's command line (the local back-test's window: --start, --end).
class StandIns : public program_run::StandInProcess {
  public:
    StandIns(const std::string& dir, const std::string& token, int days = 8, std::vector<std::string> options = {})
        : StandInProcess(TAVRIN_STANDIN, dir, token, {"u1", days, 2, std::move(options)}) {}
};

// The stand-ins one test suite shares, started once for all its tests: the fixture derives from
// StandInSuite<Fixture> (or StandInSuite<Fixture, ::testing::TestWithParam<P>>) and starts them
// in its SetUpTestSuite; root_ is the suite's folder, url_ the login URL and window_ the local
// back-test's instance, first and last date.
template <class Suite, class Base = ::testing::Test>
class StandInSuite : public Base {
  public:
    static void TearDownTestSuite() {
        delete standIns_;
        delete root_;
        standIns_ = nullptr;
        root_ = nullptr;
    }

  protected:
    static void startStandIns(const std::string& token, int days, int symbols = 2) {
        root_ = new kiv_test::TempDir();
        standIns_ = new program_run::StandInProcess(TAVRIN_STANDIN, root_->path(), token, {"u1", days, symbols});
        url_ = standIns_->loginUrl();
        window_ = standIns_->localBackTest();
    }
    void SetUp() override {
        ASSERT_FALSE(url_.empty()) << kiv_test::readFile(root_->path() + "/standin.err");
        ASSERT_EQ(window_.size(), 3u);
    }

    inline static kiv_test::TempDir* root_ = nullptr;
    inline static program_run::StandInProcess* standIns_ = nullptr;
    inline static std::string url_;
    inline static std::vector<std::string> window_;
};

// A FIFO the test holds open for reading and writing: opening it never blocks either side.
class Fifo {
  public:
    explicit Fifo(std::string path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Fifo() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::string& path() const { return path_; }
    // The next line, false when none came within `seconds`.
    bool readLine(std::string& line, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() < 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
    }
    // What is there now, without waiting.
    std::string drain() {
        while (readSome(0)) {
        }
        std::string rest;
        rest.swap(buffer_);
        return rest;
    }
    // Reads what arrives within `timeoutMs` into the buffer.
    void waitReadable(int timeoutMs) { readSome(timeoutMs); }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(fd_, text.data(), text.size());
    }

  private:
    bool readSome(int timeoutMs) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) != 1) return false;
        char chunk[4096];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

// The console program in `dir`: standard output to <dir>/cli.out, standard error read here.
class CliRun {
  public:
    CliRun(const std::string& dir, std::vector<std::string> args, const std::vector<std::string>& env = {})
        : dir_(dir), err_(dir + "/cli.err.fifo") {
        pid_ = program_run::spawn(TAVRIN_CLI, std::move(args), dir, dir + "/cli.out", err_.path(), env);
    }
    ~CliRun() {
        if (pid_ > 0) finish();
    }
    CliRun(const CliRun&) = delete;
    CliRun& operator=(const CliRun&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard error up to a line that starts with `prefix`; false when none came in 120 s.
    bool until(const std::string& prefix) {
        for (std::string line; err_.readLine(line, 120);) {
            lines_.push_back(line);
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // Waits for the program's end: its exit status (-100 when it did not exit normally), with
    // the rest of standard error read.
    int finish() {
        if (pid_ <= 0) return status_;
        // Read while waiting, so a program with much to say never blocks on a full pipe.
        int status = 0;
        for (std::string line;;) {
            if (err_.readLine(line, 0)) {
                lines_.push_back(line);
                continue;
            }
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
            err_.waitReadable(200);
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -100;
        std::istringstream rest(err_.drain());
        for (std::string line; std::getline(rest, line);) lines_.push_back(line);
        return status_;
    }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string err() const {
        std::string text;
        for (const std::string& line : lines_) text += line + "\n";
        return text;
    }
    std::string out() const { return kiv_test::readFile(dir_ + "/cli.out"); }

  private:
    std::string dir_;
    Fifo err_;
    pid_t pid_ = -1;
    int status_ = -100;
    std::vector<std::string> lines_;
};

// A local back-test's configuration for user u1 over 600100.CS and 600101.CS with one-minute
// bars in mode "both", logging at INFO under <dir>/log, its cache in <dir>/cache; `window` the
// stand-ins' instance, first and last date; `initialize` more members of "initialize", each
// followed by ", "; `cash` the "cash" object.
inline std::string backTestConfiguration(const std::string& dir, const std::string& token, const std::string& url,
                                         const std::vector<std::string>& window, const std::string& initialize,
                                         const std::string& cash = "{\"CS\": 1000000}") {
    return "{\"user\": \"u1\", \"token\": \"" + token + "\", \"broker\": \"" + url + "\", \"cache\": \"file://" +
           dir + "/cache\", \"force_intranet\": true, \"logpath\": \"" + dir +
           "/log\", \"loglevel\": \"INFO\", \"instance_id\": \"" + window[0] +
           "\", \"local_replay\": true, \"initialize\": {\"symbols\": [\"600100.CS\", \"600101.CS\"], \"mode\": "
           "\"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], " +
           initialize + "\"backtest\": {\"start_date\": " + window[1] + ", \"end_date\": " + window[2] +
           ", \"cash\": " + cash + "}}}";
}

// The day files of one category log ("_logic_", "_event_", "_error_"), or the framework log
// ("_framework"), of a run logging under <dir>/log, joined.
inline std::string categoryLog(const std::string& dir, const std::string& kind) {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/log/logs/Tavrin", error)) {
        if (entry.path().filename().string().find(kind) != std::string::npos) text += kiv_test::readFile(entry.path());
    }
    return text;
}

inline std::string logicLog(const std::string& dir) { return categoryLog(dir, "_logic_"); }

}  // namespace cli_test
