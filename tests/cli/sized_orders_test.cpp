// Orders as the configuration and the documents say, through the console program and the
// stand-ins: a target_percent buys its share of the account at the commission the fill charges
// (absent, 0, 3 or a refused -0.5: the banner's 手续费率), an order from on_initialize carries
// the run's first trade day and simulated time as one from the first on_before_market_open
// does, and the moving-average example, weekly or monthly, gets bars and trades on its match
// dates only.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

namespace fs = std::filesystem;
using cli_test::CliRun;
using cli_test::linesAfter;

constexpr const char* kToken = "sized-orders-token";

// "key=value" of a probe line; empty when absent.
std::string field(const std::string& line, const std::string& key) {
    const size_t at = (" " + line).find(" " + key + "=");
    if (at == std::string::npos) return "";
    const size_t begin = at + key.size() + 1;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// The lines of a CSV file, without their line ends.
std::vector<std::string> csvLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(kiv_test::readFile(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    return cells;
}

// A configuration of the local instance over its window, with more "initialize" members.
std::string configuration(const std::string& dir, const std::string& cache, const std::string& url,
                          const std::vector<std::string>& window, const std::string& initialize,
                          const std::string& cash) {
    return "{\"user\": \"u1\", \"token\": \"" + std::string(kToken) + "\", \"broker\": \"" + url +
           "\", \"cache\": \"file://" + cache + "\", \"force_intranet\": true, \"logpath\": \"" +
           dir + "/log\", \"loglevel\": \"WARN\", \"instance_id\": \"" + window[0] +
           "\", \"local_replay\": true, \"initialize\": {\"symbols\": [\"600100.CS\", "
           "\"600101.CS\"], "
           "\"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], " +
           initialize + "\"backtest\": {\"start_date\": " + window[1] +
           ", \"end_date\": " + window[2] + ", \"cash\": {\"CS\": " + cash + "}}}}";
}

// Each case runs in a folder of its own under the suite's, against the suite's stand-ins.
template <class Suite>
class Runs : public cli_test::StandInSuite<Suite> {
  protected:
    using Base = cli_test::StandInSuite<Suite>;
    static std::string caseDir(const std::string& name, const std::string& initialize,
                               const std::string& cash = "2500000") {
        const std::string dir = Base::root_->path() + "/" + name;
        fs::create_directories(dir);
        std::ofstream(dir + "/run.json") << configuration(
            dir, Base::root_->path() + "/cache", Base::url_, Base::window_, initialize, cash);
        return dir;
    }
    static std::vector<std::string> cliArgs(const std::string& probe) {
        const std::string library = std::string(TAVRIN_CLI_PROBES) + "/libprobe_" + probe + ".so";
        return {"tavrin_cli", "-u", "u1", "-p", "unused", "-s", library, "-c", "run.json"};
    }
};

// Eight trade days: the local instance's window is the last two.
class SizedOrders : public Runs<SizedOrders> {
  protected:
    static void SetUpTestSuite() { startStandIns(kToken, 8); }
};

TEST_F(SizedOrders, TargetPercentBuysItsShareOfTheAccountAtTheRateTheFillCharges) {
    struct Case {
        const char* name;
        std::string initialize;
        const char* banner;  // the rate in force, as the banner shows it
        double rate;         // per ten thousand
    };
    const Case cases[] = {
        {"absent", "", "0.0003", 0.0003},  // the platform's, the stand-in's 0.0003
        {"zero", "\"commission\": 0, ", "0", 0},
        {"three", "\"commission\": 3, ", "3", 3},
        {"refused", "\"commission\": -0.5, ", "0.0002", 0.0002},  // replaced by the manager's own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No volume limit: the target fills whole at the next bar.
        const std::string dir = caseDir(std::string("percent_") + c.name,
                                        c.initialize + "\"disable_volume_check\": true, ");
        CliRun run(dir, cliArgs("sizing"), {"PROBE_PERCENT=0.15"});
        ASSERT_EQ(run.finish(), 0) << run.err() << run.out();
        EXPECT_NE(run.out().find(std::string("手续费率　　　　：") + c.banner + "\n"),
                  std::string::npos)
            << run.out();
        const std::vector<std::string> sent = linesAfter(run.out(), "percent");
        ASSERT_EQ(sent.size(), 1u) << run.out();
        const std::string id = field(sent[0], "id");
        ASSERT_FALSE(id.empty()) << sent[0];
        const double target = 0.15 * std::stod(field(sent[0], "account"));
        const double lotCost = 100 * std::stod(field(sent[0], "close")) * (1 + c.rate / 10000);

        const std::vector<std::string> updates = linesAfter(run.out(), "order " + id);
        ASSERT_FALSE(updates.empty()) << run.out();
        const double qty = std::stod(field(updates.front(), "qty"));
        EXPECT_EQ(std::fmod(qty, 100), 0) << qty;
        // The target and its commission within 15 % of the account, less than one lot short.
        EXPECT_LE(qty / 100 * lotCost, target) << qty;
        EXPECT_GT((qty / 100 + 1) * lotCost, target) << qty;
        // The fill charges the same rate, per ten thousand of its value.
        const std::string& last = updates.back();
        EXPECT_EQ(std::stod(field(last, "filled")), qty) << last;
        const double value = qty * std::stod(field(last, "at"));
        EXPECT_NEAR(std::stod(field(last, "commission")), value * c.rate / 10000, 1e-6) << last;
    }
}

TEST_F(SizedOrders, AnOrderFromOnInitializeCarriesTheFirstTradeDayAndItsTime) {
    const std::string dir = caseDir("initial", "\"commission\": 3, ", "1000000");
    CliRun run(dir, cliArgs("sizing"), {"PROBE_INITIAL=1"});
    ASSERT_EQ(run.finish(), 0) << run.err() << run.out();
    const std::vector<std::string> initial = linesAfter(run.out(), "initial");
    const std::vector<std::string> beforeOpen = linesAfter(run.out(), "before_open");
    ASSERT_EQ(initial.size(), 1u) << run.out();
    ASSERT_EQ(beforeOpen.size(), 1u) << run.out();
    const std::vector<std::string> early =
        linesAfter(run.out(), "order " + field(initial[0], "id"));
    const std::vector<std::string> morning =
        linesAfter(run.out(), "order " + field(beforeOpen[0], "id"));
    ASSERT_FALSE(early.empty()) << run.out();
    ASSERT_FALSE(morning.empty()) << run.out();
    const std::string created = field(morning.front(), "created");
    EXPECT_GT(std::stoll(created), 0);
    for (const std::string& update : early) {
        EXPECT_EQ(field(update, "trade_date"), window_[1]) << update;
        EXPECT_EQ(field(update, "created"), created) << update;
    }
    EXPECT_EQ(field(early.back(), "filled"), "100") << early.back();

    // The result files, read by the example reader: the order's listing and creation, and the
    // closed position's buy.
    const std::string csv = dir + "/csv";
    const std::string command = "/usr/bin/python3 -B '" TAVRIN_EXAMPLE_DIR
                                "/../read_results.py' '" +
                                dir + "/result' --out '" + csv + "' >'" + dir + "/read.out' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << kiv_test::readFile(dir + "/read.out");
    const std::vector<std::string> orders = csvLines(csv + "/orders.csv");
    ASSERT_FALSE(orders.empty());
    ASSERT_EQ(
        orders[0].rfind(
            "date,order_id,symbol,side,position_side,type,qty,price,status,filled_qty,avg_price,"
            "commission,created,",
            0),
        0u)
        << orders[0];
    std::map<std::string, std::vector<std::string>>
        buys;  // symbol -> listing date and creation time
    for (size_t i = 1; i < orders.size(); ++i) {
        const std::vector<std::string> cells = cellsOf(orders[i]);
        ASSERT_GT(cells.size(), 12u) << orders[i];
        if (cells[3] == "buy") buys[cells[2]] = {cells[0], cells[12]};
    }
    const std::string day =
        window_[1].substr(0, 4) + "-" + window_[1].substr(4, 2) + "-" + window_[1].substr(6);
    ASSERT_EQ(buys.size(), 2u) << kiv_test::readFile(csv + "/orders.csv");
    EXPECT_EQ(buys["600100.CS"], buys["600101.CS"]);
    EXPECT_EQ(buys["600100.CS"][0], day);
    EXPECT_EQ(buys["600100.CS"][1].rfind(day + "T", 0), 0u) << buys["600100.CS"][1];

    const std::vector<std::string> closed = csvLines(csv + "/closed.csv");
    ASSERT_FALSE(closed.empty());
    ASSERT_EQ(
        closed[0],
        "date,symbol,side,qty,buy_price,sell_price,buy_commission,sell_commission,pnl,profit_pct,"
        "buy_time,sell_time,buy_trade_date,sell_trade_date");
    std::map<std::string, std::vector<std::string>> closes;  // symbol -> buy time and trade date
    for (size_t i = 1; i < closed.size(); ++i) {
        const std::vector<std::string> cells = cellsOf(closed[i]);
        ASSERT_EQ(cells.size(), 14u) << closed[i];
        closes[cells[1]] = {cells[10], cells[12]};
    }
    ASSERT_EQ(closes.size(), 2u) << kiv_test::readFile(csv + "/closed.csv");
    EXPECT_EQ(closes["600100.CS"], closes["600101.CS"]);
    EXPECT_EQ(closes["600100.CS"][1], window_[1]);
}

// Twenty trade days, 20240108 to 20240205 without 20240110; the window runs from 20240117.
class ExampleMatchDays : public Runs<ExampleMatchDays> {
  protected:
    static void SetUpTestSuite() { startStandIns(kToken, 20); }
};

TEST_F(ExampleMatchDays, BarsAndOrdersComeOnMatchDatesOnly) {
    struct Case {
        const char* name;
        const char* period;
        int index;
        std::vector<std::string> matchDates;
    };
    const Case cases[] = {
        {"weekly_last", "W", -1, {"20240119", "20240126", "20240202"}},
        {"monthly_first", "M", 1, {"20240201"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = caseDir(std::string("example_") + c.name,
                                        std::string("\"match_period\": \"") + c.period +
                                            "\", \"match_day_index\": " + std::to_string(c.index) +
                                            ", \"commission\": 3, ",
                                        "1000000");
        CliRun run(dir, cliArgs("example_days"));
        ASSERT_EQ(run.finish(), 0) << run.err() << run.out();
        EXPECT_EQ(linesAfter(run.out(), "before_market_open"), c.matchDates) << run.out();
        EXPECT_EQ(linesAfter(run.out(), "bar"), c.matchDates) << run.out();
        const std::vector<std::string> orders = linesAfter(run.out(), "order");
        EXPECT_FALSE(orders.empty()) << run.out();
        for (const std::string& date : orders)
            EXPECT_NE(std::find(c.matchDates.begin(), c.matchDates.end(), date), c.matchDates.end())
                << date;
    }
}

}  // namespace
