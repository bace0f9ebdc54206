// The edges of a back-test's days, through the console program and the stand-ins over twenty
// trade days (20240108 to 20240205 without 20240110; the back-test runs from 20240117): match
// dates the calendar cannot give stop the start-up with one line; orders after the last close are
// refused naming the cause. (The match days of weekly and monthly strategies are rows of
// configuration_run_test.cpp.)

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::CliRun;

constexpr const char* kToken = "match-days-token";

class MatchDays : public cli_test::StandInSuite<MatchDays> {
  protected:
    static void SetUpTestSuite() { startStandIns(kToken, 20); }
    void SetUp() override {
        cli_test::StandInSuite<MatchDays>::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(window_, (std::vector<std::string>{window_[0], "20240117", "20240205"}));
    }

    // A folder of the case's own with its configuration "run.json".
    static std::string caseDir(const std::string& name, const std::string& period, int index) {
        const std::string dir = root_->path() + "/" + name;
        fs::create_directories(dir);
        std::ofstream(dir + "/run.json") << cli_test::backTestConfiguration(
            dir, kToken, url_, window_,
            "\"match_period\": \"" + period + "\", \"match_day_index\": " + std::to_string(index) +
                ", \"commission\": 3, ");
        return dir;
    }
    static std::vector<std::string> cliArgs() {
        return {"tavrin_cli",
                "-u",
                "u1",
                "-p",
                "unused",
                "-s",
                std::string(TAVRIN_CLI_PROBES) + "/libprobe_callback_days.so",
                "-c",
                "run.json"};
    }

};

using cli_test::logicLog;

TEST_F(MatchDays, MatchDatesTheCalendarCannotGiveStopTheStartUp) {
    const std::string dir = caseDir("index_0", "W", 0);
    CliRun run(dir, cliArgs());
    EXPECT_EQ(run.finish(), 1) << run.err() << run.out();
    const std::string line =
        "异常:the match dates of market CS cannot be computed (match_period W, index 0): period index mast not be 0!!!";
    EXPECT_NE(std::find(run.lines().begin(), run.lines().end(), line), run.lines().end()) << run.err();
    EXPECT_EQ(cli_test::linesAfter(run.out(), "before_market_open"), std::vector<std::string>{}) << run.out();
}

// The replay's last quote group is the last trade day's 15:00 bar: an order then, and one from
// on_terminate (which follows the run's end), have no trade date; each reaches the router and is
// refused with the cause, none is dropped unseen.
TEST_F(MatchDays, OrdersAfterTheLastCloseAreRefusedNamingTheCause) {
    const std::string dir = caseDir("late_orders", "D", 1);
    CliRun run(dir, cliArgs(), {"PROBE_LATE_ORDERS=" + window_[2]});
    EXPECT_EQ(run.finish(), 0) << run.err() << run.out();
    EXPECT_NE(run.out().find("terminate"), std::string::npos) << run.out();
    const std::string log = logicLog(dir);
    EXPECT_EQ(kiv_test::countOf(log, "|on order message: no trade date after 20240205"), 2) << dir;
    EXPECT_EQ(log.find("undef eno!eno=276"), std::string::npos);
}

}  // namespace
