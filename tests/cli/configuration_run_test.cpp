// Configurations a user writes from docs/configuration.md, run by the console program against
// the stand-ins with a library that buys a little every day: what each puts on standard error,
// its exit status, the trade days it runs and the fills it gets. A commission left out runs at
// the platform's rate and fills; no cash, or cash below 0, runs every day and fills nothing; a
// slippage the local back-test does not apply and a loglevel that names no level get one
// warning each, and change no fill.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::CliRun;
using cli_test::StandIns;

constexpr const char* kToken = "configuration-run-token";

// What a case adds to a plain local back-test configuration (the smallest one of the
// documentation: no commission, no slippage).
struct Settings {
    std::string initialize;  // members of "initialize" before "backtest", each followed by ","
    std::string backtest;    // members of "backtest" before "cash", each followed by ","
    std::string cash = "1000000";
    std::string loglevel = "INFO";
};

// The probe's last line: "probe days=4 bars=... orders=8 fills=8 rejected=0 ur_asset=...".
struct Outcome {
    int days = -1;
    int orders = -1;
    int fills = -1;
    int rejected = -1;
    std::string urAsset;
};

Outcome outcomeOf(const std::string& out) {
    static const std::regex line(
        R"(probe days=(\d+) bars=\d+ orders=(\d+) fills=(\d+) rejected=(\d+) ur_asset=(-?[0-9.]+))");
    std::smatch found;
    Outcome outcome;
    if (!std::regex_search(out, found, line)) return outcome;
    outcome.days = std::stoi(found[1]);
    outcome.orders = std::stoi(found[2]);
    outcome.fills = std::stoi(found[3]);
    outcome.rejected = std::stoi(found[4]);
    outcome.urAsset = found[5];
    return outcome;
}

// Standard error less the progress lines ("replay <date>: ..."), which every run writes.
std::vector<std::string> notProgress(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const std::string& line) { return line.rfind("replay ", 0) != 0; });
    return kept;
}

// The stand-ins of the suite: ten trade days, the local back-test over the last four.
class ConfigurationRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new kiv_test::TempDir();
        standIns_ = new StandIns(root_->path(), kToken, 10);
        url_ = standIns_->loginUrl();
        window_ = standIns_->localBackTest();
    }
    static void TearDownTestSuite() {
        delete standIns_;
        delete root_;
    }
    void SetUp() override {
        ASSERT_FALSE(url_.empty()) << kiv_test::readFile(root_->path() + "/standin.err");
        ASSERT_EQ(window_.size(), 3u);
    }

    // A folder of the case's own, the cache shared: the download is made once.
    static std::string caseDir(const std::string& name, const Settings& settings) {
        std::string dirName = name;
        std::replace(dirName.begin(), dirName.end(), ' ', '_');
        const std::string dir = root_->path() + "/" + dirName;
        fs::create_directories(dir);
        std::ofstream(dir + "/run.json") << configuration(dir, settings);
        return dir;
    }
    static std::string configuration(const std::string& dir, const Settings& s) {
        return "{\"user\": \"u1\", \"token\": \"" + std::string(kToken) + "\", \"broker\": \"" + url_ +
               "\", \"cache\": \"file://" + root_->path() + "/cache\", \"force_intranet\": true, \"logpath\": \"" +
               dir + "/log\", \"loglevel\": \"" + s.loglevel + "\", \"instance_id\": \"" + window_[0] +
               "\", \"local_replay\": true, \"initialize\": {\"symbols\": [\"600100.CS\", \"600101.CS\"], "
               "\"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], " +
               s.initialize + "\"backtest\": {\"start_date\": " + window_[1] + ", \"end_date\": " + window_[2] +
               ", " + s.backtest + "\"cash\": {\"CS\": " + s.cash + "}}}}";
    }
    static std::vector<std::string> cliArgs() {
        return {"tavrin_cli", "-u", "u1", "-p", "unused", "-s", std::string(TAVRIN_CLI_PROBES) + "/libprobe_trading.so",
                "-c", "run.json"};
    }

    static kiv_test::TempDir* root_;
    static StandIns* standIns_;
    static std::string url_;
    static std::vector<std::string> window_;
};

kiv_test::TempDir* ConfigurationRun::root_ = nullptr;
StandIns* ConfigurationRun::standIns_ = nullptr;
std::string ConfigurationRun::url_;
std::vector<std::string> ConfigurationRun::window_;

std::string noCashWarning(const std::string& cash) {
    return "warning: the back-test's initial cash is " + cash +
           ", not above 0: nothing can be bought (set initialize.backtest.cash, e.g. {\"CS\": 1000000})";
}

TEST_F(ConfigurationRun, EachConfigurationRunsAsDocumentedOrSaysWhyNot) {
    struct Case {
        std::string name;
        Settings settings;
        std::vector<std::string> lines;  // standard error but the progress lines, exactly
        std::string commission;          // the banner's 手续费率
        bool fills;                      // every order fills; else none does
        bool sameFillsAsPlain;           // fills at the prices of the plain run
    };
    const std::string trading = "1000000";
    const Case cases[] = {
        {"commission absent", {}, {}, "0.0003", true, true},
        {"commission 0", {"\"commission\": 0, ", "", trading, "INFO"}, {}, "0", true, false},
        {"commission 3", {"\"commission\": 3, ", "", trading, "INFO"}, {}, "3", true, false},
        {"cash 0", {"", "", "0", "INFO"}, {noCashWarning("0")}, "0.0003", false, false},
        {"cash -5", {"", "", "-5", "INFO"}, {noCashWarning("-5")}, "0.0003", false, false},
        {"slippage 2",
         {"", "\"slippage\": 2, ", trading, "INFO"},
         {"warning: initialize.backtest.slippage is 2: it is passed to the platform and not applied by the local "
          "back-test"},
         "0.0003",
         true,
         true},
        {"misspelt loglevel",
         {"", "", trading, "verbose"},
         {"warning: loglevel \"verbose\" is not a level (one of debug, info, warn, error, none); debug is used"},
         "0.0003",
         true,
         true},
    };
    std::string plainUrAsset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = caseDir(c.name, c.settings);
        CliRun run(dir, cliArgs());
        EXPECT_EQ(run.finish(), 0) << run.err() << run.out();
        EXPECT_EQ(notProgress(run.lines()), c.lines) << run.err();
        EXPECT_NE(run.out().find("手续费率　　　　：" + c.commission + "\n"), std::string::npos) << run.out();
        // Every day of the window, whatever the cash: four trade days.
        EXPECT_NE(run.out().find("交易日数　     4\n"), std::string::npos) << run.out();
        const Outcome outcome = outcomeOf(run.out());
        EXPECT_EQ(outcome.days, 4) << run.out();
        EXPECT_EQ(outcome.orders, 8) << run.out();  // two symbols a day
        if (c.fills) {
            EXPECT_EQ(outcome.fills, 8) << run.out();
            EXPECT_EQ(outcome.rejected, 0) << run.out();
            EXPECT_NE(outcome.urAsset, "0.000000") << run.out();
        } else {
            EXPECT_EQ(outcome.fills, 0) << run.out();
            EXPECT_EQ(outcome.rejected, 8) << run.out();
        }
        if (c.name == "commission absent") plainUrAsset = outcome.urAsset;
        if (c.sameFillsAsPlain) {
            EXPECT_EQ(outcome.urAsset, plainUrAsset) << run.out();
        }
    }
}

}  // namespace
