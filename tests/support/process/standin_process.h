#pragma once
// The stand-ins as a program of their own (tavrin_standin) over the generated market, for the
// tests and benchmarks of whole programs: started in a folder of the caller's on a per-run token,
// its streams to <dir>/standin.out and standin.err, stopped with SIGTERM at the end.
//
//   program_run::StandInProcess standIns(TAVRIN_STANDIN, dir, token, {"u1", 8, 2});
//   // or with more of its options: {"u1", 8, 2, {"--start", "20240109", "--end", "20240112"}}
//   const std::string url = standIns.loginUrl();              // empty when it failed to start
//   const std::vector<std::string> run = standIns.localBackTest();

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process/program_run.h"

namespace program_run {

class StandInProcess {
  public:
    struct Market {
        std::string user;
        int days;
        int symbols;
        std::vector<std::string> options = {};  // more of its command line
    };

    StandInProcess(const std::string& program, const std::string& dir, const std::string& token, const Market& market)
        : dir_(dir) {
        std::vector<std::string> args{"tavrin_standin", "--user", market.user, "--days", std::to_string(market.days),
                                      "--symbols", std::to_string(market.symbols), "--ready-file", dir + "/ready"};
        args.insert(args.end(), market.options.begin(), market.options.end());
        pid_ = spawnIn(program, std::move(args), dir, "standin", {"TAVRIN_STANDIN_TOKEN=" + token});
    }
    ~StandInProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        exitStatusOf(pid_);
    }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // The login URL once the stand-ins are listening; empty when they exit or take over 60 s.
    std::string loginUrl() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string url = readWhole(dir_ + "/ready");
            if (!url.empty()) return url.substr(0, url.find_last_not_of("\r\n") + 1);
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    // The instance, first and last date of the scripted local back-test.
    std::vector<std::string> localBackTest() const {
        return scriptedLocalBackTest(readWhole(dir_ + "/standin.out"));
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace program_run
