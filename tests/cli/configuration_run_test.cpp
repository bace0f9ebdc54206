// Configurations a user writes from docs/configuration.md, run by the console program against
// the stand-ins' twenty-day market with a library that buys a little every day: a run either
// does what its configuration says or refuses it at start-up with one line naming the key. For
// each the test holds every line on standard error (the progress lines aside), the exit status,
// the banner's commission rate, the days the strategy had quotes and its fills. A commission left
// out runs at the platform's rate; match periods call the strategy on their match days; no cash,
// or cash below 0, runs every day and fills nothing; a slippage the local back-test does not
// apply and a loglevel that names no level get one warning each and change no fill. Each case is
// a test of its own, so ctest runs them side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::CliRun;

constexpr const char* kToken = "configuration-run-token";

// The market's trade days: 20240108 to 20240205 (Mondays both) without 20240110; the back-test
// window, 20240117 to 20240205.
const char* const kWindow =
    "20240117,20240118,20240119,20240122,20240123,20240124,20240125,20240126,20240129,20240130,20240131,"
    "20240201,20240202,20240205";

// What a case changes of the smallest configuration of the documentation, the README's own
// (no commission, no slippage).
struct Settings {
    std::string initialize;  // members of "initialize" before "backtest", each followed by ","
    std::string backtest;    // members of "backtest" before "cash", each followed by ","
    std::string cash = "1000000";
    std::string loglevel = "INFO";
    std::string cache;  // empty: a file cache in the case's folder
};

struct Case {
    std::string name;
    Settings settings;
    std::vector<std::string> env;
    std::vector<std::string> lines;  // standard error but the progress lines, exactly
    int status = 0;
    std::string commission;  // the banner's 手续费率
    std::string quoted;      // the dates of the strategy's quote groups
    bool fills = true;       // every order fills; else none does
    bool sameFillsAsPlain = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The probe's last line: "probe days=14 bars=... orders=28 fills=28 rejected=0 ur_asset=... quoted=...".
struct Outcome {
    bool found = false;
    int days = -1;
    int orders = -1;
    int fills = -1;
    int rejected = -1;
    std::string urAsset;
    std::string quoted;
};

Outcome outcomeOf(const std::string& out) {
    static const std::regex line(
        R"(probe days=(\d+) bars=\d+ orders=(\d+) fills=(\d+) rejected=(\d+) ur_asset=(-?[0-9.]+) quoted=([0-9,]*))");
    std::smatch found;
    Outcome outcome;
    if (!std::regex_search(out, found, line)) return outcome;
    outcome.found = true;
    outcome.days = std::stoi(found[1]);
    outcome.orders = std::stoi(found[2]);
    outcome.fills = std::stoi(found[3]);
    outcome.rejected = std::stoi(found[4]);
    outcome.urAsset = found[5];
    outcome.quoted = found[6];
    return outcome;
}

// Standard error less the progress lines ("replay <date>: ..."), which every run writes.
std::vector<std::string> notProgress(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (line.rfind("replay ", 0) != 0) kept.push_back(line);
    }
    return kept;
}

size_t countOf(const std::string& text, char separator) {
    return text.empty() ? 0 : 1 + static_cast<size_t>(std::count(text.begin(), text.end(), separator));
}

class ConfigurationRun : public cli_test::StandInSuite<ConfigurationRun, ::testing::TestWithParam<Case>> {
  protected:
    static void SetUpTestSuite() { startStandIns(kToken, 20); }
    void SetUp() override {
        cli_test::StandInSuite<ConfigurationRun, ::testing::TestWithParam<Case>>::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(window_, (std::vector<std::string>{window_[0], "20240117", "20240205"}));
    }

    static std::string caseDir(const std::string& name, const Settings& settings) {
        const std::string dir = root_->path() + "/" + name;
        fs::create_directories(dir);
        std::ofstream(dir + "/run.json") << configuration(dir, settings);
        return dir;
    }
    static std::string configuration(const std::string& dir, const Settings& s) {
        const std::string cache = s.cache.empty() ? "file://" + root_->path() + "/cache" : s.cache;
        return "{\"user\": \"u1\", \"token\": \"" + std::string(kToken) + "\", \"broker\": \"" + url_ +
               "\", \"cache\": \"" + cache + "\", \"force_intranet\": true, \"logpath\": \"" + dir +
               "/log\", \"loglevel\": \"" + s.loglevel + "\", \"instance_id\": \"" + window_[0] +
               "\", \"local_replay\": true, \"initialize\": {\"symbols\": [\"600100.CS\", \"600101.CS\"], "
               "\"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], " +
               s.initialize + "\"backtest\": {\"start_date\": " + window_[1] + ", \"end_date\": " + window_[2] +
               ", " + s.backtest + "\"cash\": {\"CS\": " + s.cash + "}}}}";
    }
    static std::vector<std::string> cliArgs() {
        return {"tavrin_cli", "-u", "u1", "-p", "unused", "-s", std::string(TAVRIN_CLI_PROBES) + "/libprobe_trading.so",
                "-c", "run.json"};
    }

};

TEST_P(ConfigurationRun, RunsAsDocumentedOrSaysWhyNot) {
    const Case& c = GetParam();
    const std::string dir = caseDir(c.name, c.settings);
    CliRun run(dir, cliArgs(), c.env);
    EXPECT_EQ(run.finish(), c.status) << run.err() << run.out();
    EXPECT_EQ(notProgress(run.lines()), c.lines) << run.err();
    const Outcome outcome = outcomeOf(run.out());
    if (c.status != 0) {
        EXPECT_FALSE(outcome.found) << run.out();
        return;
    }
    ASSERT_TRUE(outcome.found) << run.out();
    EXPECT_NE(run.out().find("手续费率　　　　：" + c.commission + "\n"), std::string::npos) << run.out();
    // Every day of the window is run, whatever the cash or the match days.
    EXPECT_NE(run.out().find("交易日数　     14\n"), std::string::npos) << run.out();
    EXPECT_EQ(outcome.quoted, c.quoted);
    // A strategy matching once a week or month opens its market on its match days only.
    const bool matching = c.settings.initialize.find("match_period") != std::string::npos;
    EXPECT_EQ(outcome.days, matching ? static_cast<int>(countOf(c.quoted, ',')) : 14) << run.out();
    EXPECT_EQ(outcome.orders, static_cast<int>(2 * countOf(c.quoted, ','))) << run.out();  // two symbols a day
    EXPECT_EQ(outcome.fills, c.fills ? outcome.orders : 0) << run.out();
    EXPECT_EQ(outcome.rejected, c.fills ? 0 : outcome.orders) << run.out();
    if (c.fills) {
        EXPECT_NE(outcome.urAsset, "0.000000") << run.out();
    }
    if (c.sameFillsAsPlain) {
        CliRun plain(caseDir(c.name + "_plain", {}), cliArgs());
        ASSERT_EQ(plain.finish(), 0) << plain.err();
        EXPECT_EQ(outcome.urAsset, outcomeOf(plain.out()).urAsset);
    }
}

// The plain settings with one member changed.
Settings with(std::string Settings::*member, const std::string& value) {
    Settings settings;
    settings.*member = value;
    return settings;
}
Settings matching(const std::string& period, int index) {
    return with(&Settings::initialize,
                "\"match_period\": \"" + period + "\", \"match_day_index\": " + std::to_string(index) + ", ");
}

std::string noCashWarning(const std::string& cash) {
    return "warning: the back-test's initial cash is " + cash +
           ", not above 0: nothing can be bought (set initialize.backtest.cash, e.g. {\"CS\": 1000000})";
}
const char* const kNoneFilled =
    "warning: 28 orders were sent and none was filled; the most frequent refusal (28 of them): \"可用现金不足\"";

const Case kCases[] = {
    // The README's configuration as written: the platform's rate, 0.0003 on the stand-ins.
    {"commission_absent", {}, {}, {}, 0, "0.0003", kWindow},
    {"commission_0", with(&Settings::initialize, "\"commission\": 0, "), {}, {}, 0, "0", kWindow},
    {"commission_3", with(&Settings::initialize, "\"commission\": 3, "), {}, {}, 0, "3", kWindow},
    // Mondays; the last week runs past the calendar's last day, a Monday.
    {"weekly_first_day", matching("W", 1), {}, {}, 0, "0.0003", "20240122,20240129,20240205"},
    // Tuesdays: the last week has none within the calendar.
    {"weekly_second_day", matching("W", 2), {}, {}, 0, "0.0003", "20240123,20240130"},
    // The first and second trade days of February, a month the calendar ends in.
    {"monthly_first_day", matching("M", 1), {}, {}, 0, "0.0003", "20240201"},
    {"monthly_second_day", matching("M", 2), {}, {}, 0, "0.0003", "20240202"},
    {"no_cache",
     with(&Settings::cache, "none"),
     {},
     {"error: a local back-test (\"local_replay\": true) needs a local cache: set \"cache\" to \"file://<folder>\" or "
      "\"socket://<port>\", not \"none\""},
     1,
     "",
     ""},
    {"no_focus",
     {},
     {"PROBE_NO_FOCUS=1"},
     {"warning: the strategy received no quote in this run: no symbol was in focus (call set_focus_symbols in "
      "on_before_market_open)"},
     0,
     "0.0003",
     "",
     false},
    {"cash_0", with(&Settings::cash, "0"), {}, {noCashWarning("0"), kNoneFilled}, 0, "0.0003", kWindow, false},
    {"cash_minus_5", with(&Settings::cash, "-5"), {}, {noCashWarning("-5"), kNoneFilled}, 0, "0.0003", kWindow, false},
    {"slippage_2",
     with(&Settings::backtest, "\"slippage\": 2, "),
     {},
     {"warning: initialize.backtest.slippage is 2: it is passed to the platform and not applied by the local "
      "back-test"},
     0,
     "0.0003",
     kWindow,
     true,
     true},
    {"misspelt_loglevel",
     with(&Settings::loglevel, "verbose"),
     {},
     {"warning: loglevel \"verbose\" is not a level (one of debug, info, warn, error, none); debug is used"},
     0,
     "0.0003",
     kWindow,
     true,
     true},
};

INSTANTIATE_TEST_SUITE_P(Configurations, ConfigurationRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
