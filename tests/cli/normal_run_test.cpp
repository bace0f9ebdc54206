// A normal run of the console program: the stand-ins serve a short local back-test, and a
// strategy library that logs its calls shows the order of a whole run, from the loader's four
// lines to the analyzer's return to the library, the kit's release and the unload.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run_util.h"
#include "support/process/program_run.h"
#include "tests/framework/log/log_test_util.h"

namespace {

using cli_test::spawnIn;
using cli_test::StandIns;
using program_run::exitStatusOf;

std::string configuration(const std::string& dir, const std::string& token, const std::string& url,
                          const std::vector<std::string>& run) {
    return "{\"user\": \"u1\", \"token\": \"" + token + "\", \"broker\": \"" + url + "\", \"cache\": \"file://" +
           dir + "/cache\", \"force_intranet\": true, \"logpath\": \"" + dir + "/log\", \"loglevel\": \"WARN\", " +
           "\"instance_id\": \"" + run[0] + "\", \"local_replay\": true, \"initialize\": {\"symbols\": " +
           "[\"600100.CS\", \"600101.CS\"], \"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], " +
           "\"backtest\": {\"start_date\": " + run[1] + ", \"end_date\": " + run[2] +
           ", \"cash\": {\"CS\": 1000000}}}}";
}

// The lines of the runner and of the library, in the order they came; the kit's own output
// in between is left out.
std::vector<std::string> runLines(const std::string& out, const std::vector<std::string>& known) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (std::find(known.begin(), known.end(), line) != known.end()) lines.push_back(line);
    }
    return lines;
}

TEST(ConsoleProgram, NormalRunTearsDownInOrder) {
    kiv_test::TempDir dir;
    const std::string token = "cli-test-token";
    StandIns standIns(dir.path(), token);
    const std::string url = standIns.loginUrl();
    ASSERT_FALSE(url.empty()) << kiv_test::readFile(dir / "standin.err");
    const std::vector<std::string> run = standIns.localBackTest();
    ASSERT_EQ(run.size(), 3u) << kiv_test::readFile(dir / "standin.out");
    ASSERT_EQ(run[0].substr(run[0].size() - 2), "BI");
    {
        std::ofstream file(dir / "run.json");
        file << configuration(dir.path(), token, url, run);
    }
    const std::string library = std::string(TAVRIN_CLI_PROBES) + "/libprobe_run_log.so";
    const pid_t cli = spawnIn(TAVRIN_CLI, {"tavrin_cli", "-u", "u1", "-p", "unused", "-s", library, "-c", "run.json"},
                              dir.path(), "cli");
    ASSERT_GT(cli, 0);
    const int status = exitStatusOf(cli);
    const std::string out = kiv_test::readFile(dir / "cli.out");
    const std::string err = kiv_test::readFile(dir / "cli.err");

    const std::vector<std::string> expected{
        "读取创建策略函数成功!!",
        "读取删除策略函数成功!!",
        "读取版本成功!!当前dll版本：3.0.295_a3a86f8",
        "createStrategy",
        "接口版本：3.0.295_a3a86f8",
        "on_initialize",
        "on_terminate",
        "delStrategy before release",  // the analyzer goes back before the kit is released
        "released",                    // ... and the kit is released before the unload
        "unloaded",
    };
    std::vector<std::string> known = expected;
    known.push_back("delStrategy");
    EXPECT_EQ(runLines(out, known), expected) << out << err;
    EXPECT_EQ(err.find("异常:"), std::string::npos) << err;
    EXPECT_EQ(out.find("初始化失败"), std::string::npos) << out;
    EXPECT_EQ(status, 0) << out << err;
    // A finished back-test leaves its result files in the run's folder.
    EXPECT_TRUE(std::filesystem::exists(dir / "result/backtest_record.zdat")) << out << err;
}

}  // namespace
