// What a back-test refuses, through the console program and the stand-ins over twenty trade days
// (20240108 to 20240205 without 20240110) with a window that ends before the calendar does
// (20240117 to 20240129): cash no traded market gets, match dates outside the window and a focus
// of unknown symbols stop the run with one line naming the cause; an unknown symbol beside known
// ones, order calls that send nothing and orders after the window's last day are refused where
// they are made and counted at the run's end, in one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::CliRun;
using cli_test::logicLog;

constexpr const char* kToken = "refusals-token";
constexpr const char* kLastDay = "20240129";

struct Case {
    std::string name;
    std::string cash = "{\"CS\": 1000000}";
    std::string initialize = "";  // more members of "initialize"
    std::string probe = "scripted";
    std::vector<std::string> env = {};
    std::vector<std::string> lines = {};  // on standard error, each exactly once
    int status = 0;
    std::vector<std::string> out = {};  // lines of the probe's standard output
};

class RunRefusals : public cli_test::StandInSuite<RunRefusals, ::testing::TestWithParam<Case>> {
  protected:
    static void SetUpTestSuite() {
        root_ = new kiv_test::TempDir();
        standIns_ = new program_run::StandInProcess(TAVRIN_STANDIN, root_->path(), kToken,
                                                    {"u1", 20, 2, {"--end", kLastDay}});
        url_ = standIns_->loginUrl();
        window_ = standIns_->localBackTest();
    }

    static std::string caseDir(const Case& c) {
        const std::string dir = root_->path() + "/" + c.name;
        fs::create_directories(dir);
        std::ofstream(dir + "/run.json")
            << cli_test::backTestConfiguration(dir, kToken, url_, window_, c.initialize, c.cash);
        return dir;
    }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_P(RunRefusals, OneLineNamesTheCause) {
    const Case& c = GetParam();
    ASSERT_EQ(window_, (std::vector<std::string>{window_[0], "20240117", kLastDay}));
    const std::string dir = caseDir(c);
    CliRun run(dir, {"tavrin_cli", "-u", "u1", "-p", "unused", "-s",
                     std::string(TAVRIN_CLI_PROBES) + "/libprobe_" + c.probe + ".so", "-c", "run.json"},
               c.env);
    EXPECT_EQ(run.finish(), c.status) << run.err() << run.out();
    for (const std::string& line : c.lines)
        EXPECT_EQ(std::count(run.lines().begin(), run.lines().end(), line), 1) << line << "\n" << run.err();
    const std::vector<std::string> out = linesOf(run.out());
    for (const std::string& line : c.out)
        EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line << "\n" << run.out();
    // A run that stops at start-up replays no day; one that runs replays every day of its window.
    const std::string lastProgress = "replay " + std::string(kLastDay) + ": 100 % of the trade days, ";
    const bool ranToTheEnd = std::any_of(run.lines().begin(), run.lines().end(), [&](const std::string& line) {
        return line.rfind(lastProgress, 0) == 0;
    });
    EXPECT_EQ(ranToTheEnd, c.status == 0) << run.err();
    EXPECT_EQ(run.err().find("回放行情数据超时"), std::string::npos) << run.err();
    if (c.probe == "callback_days") {
        EXPECT_EQ(kiv_test::countOf(logicLog(dir), "|on order message: no trade date after 20240129, the back-test's "
                                                   "last day"),
                  2)
            << dir;
    }
}

std::string matchDates(const std::string& period, int index) {
    return "\"match_period\": \"" + period + "\", \"match_day_index\": " + std::to_string(index) + ", ";
}
std::string noMatchDate(const std::string& period, int index) {
    return "异常:match_period " + period + " with match_day_index " + std::to_string(index) +
           " selects no trade date of the back-test's window 20240117 to 20240129";
}

const Case kCases[] = {
    {.name = "cash_in_an_untraded_market",
     .cash = "{\"HK\": 900000}",
     .lines = {"异常:initialize.backtest.cash gives cash to HK, none to the markets of the strategy's symbols: CS"},
     .status = 1},
    {.name = "cash_in_an_unknown_market",
     .cash = "{\"XX\": 900000}",
     .lines = {"异常:initialize.backtest.cash names market XX, which the platform does not have (markets: CS, CF, "
               "HK, SJ)"},
     .status = 1},
    {.name = "zero_cash_for_the_traded_market",
     .cash = "{\"CS\": 0, \"HK\": 900000}",
     .lines = {"异常:initialize.backtest.cash gives cash to HK, none to the markets of the strategy's symbols: CS"},
     .status = 1},
    // HK has no calendar on the stand-ins: the run keeps the CS days.
    {.name = "cash_beside_the_traded_market", .cash = "{\"CS\": 1000000, \"HK\": 900000}"},
    // The window has no first trade day of a quarter, year or February, no sixth weekday.
    {.name = "monthly_first_day_after_the_window",
     .initialize = matchDates("M", 1),
     .lines = {noMatchDate("M", 1)},
     .status = 1},
    {.name = "quarterly_first_day", .initialize = matchDates("Q", 1), .lines = {noMatchDate("Q", 1)}, .status = 1},
    {.name = "yearly_first_day", .initialize = matchDates("Y", 1), .lines = {noMatchDate("Y", 1)}, .status = 1},
    {.name = "weekly_sixth_day", .initialize = matchDates("W", 6), .lines = {noMatchDate("W", 6)}, .status = 1},
    {.name = "monthly_26th_day", .initialize = matchDates("M", 26), .lines = {noMatchDate("M", 26)}, .status = 1},
    {.name = "half_yearly_99th_day", .initialize = matchDates("S", 99), .lines = {noMatchDate("S", 99)}, .status = 1},
    // Named once, though the focus is set every day.
    {.name = "an_unknown_symbol_in_focus",
     .env = {"PROBE_FOCUS=600100.CS,700001.CS"},
     .lines = {"warning: set_focus_symbols: unknown symbol 700001.CS (no reference data), left out"}},
    {.name = "a_focus_of_unknown_symbols",
     .env = {"PROBE_FOCUS=700001.CS"},
     .lines = {"warning: set_focus_symbols: unknown symbol 700001.CS (no reference data), left out",
               "异常:on_before_market_open threw: set_focus_symbols: no symbol of the focus is known: 700001.CS (no "
               "reference data)"},
     .status = 1},
    {.name = "targets_that_send_nothing",
     .env = {"PROBE_BAD_TARGETS=1"},
     .lines = {"warning: 2 order calls sent nothing; the most frequent refusal (1 of them): \"target quantity -100 is "
               "not a number of shares (0 or more)\""},
     .out = {"target -100 id=", "target nan id="}},
    // 100 shares of the first symbol fill; the second symbol's 100 find too little cash left.
    {.name = "refusals_beside_fills",
     .cash = "{\"CS\": 1600}",
     .env = {"PROBE_BUYS=3"},
     .lines = {"warning: 1 of 2 orders was refused; the most frequent refusal (1 of them): \"可用现金不足\""}},
    // At the last day's 15:00 group and from on_terminate, though the calendar goes on to 20240205.
    {.name = "orders_after_the_window",
     .probe = "callback_days",
     .env = {"PROBE_LATE_ORDERS=20240129"},
     .lines = {"warning: 1 order was sent and none was filled; the most frequent refusal (1 of them): \"no trade date "
               "after 20240129, the back-test's last day\""}},
};

INSTANTIATE_TEST_SUITE_P(Runs, RunRefusals, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
