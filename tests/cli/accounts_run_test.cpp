// A strategy sizes its orders from its cash on day one: in a local back-test through the
// console program and the stand-ins, get_account (by market and by symbol) shows the
// configured cash in on_initialize and at the first bar, and a target_percent of half of it
// sends an order of about half that value: at the first bar from the bar's close, and in
// on_initialize from a limit price (without one there is no price yet and nothing is sent).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run_util.h"
#include "tests/framework/log/log_test_util.h"

namespace {

using cli_test::CliRun;
using cli_test::StandIns;

constexpr const char* kToken = "accounts-token";

std::string configuration(const std::string& dir, const std::string& url, const std::vector<std::string>& run) {
    return "{\"user\": \"u1\", \"token\": \"" + std::string(kToken) + "\", \"broker\": \"" + url +
           "\", \"cache\": \"file://" + dir + "/cache\", \"force_intranet\": true, \"logpath\": \"" + dir +
           "/log\", \"loglevel\": \"WARN\", \"instance_id\": \"" + run[0] +
           "\", \"local_replay\": true, \"initialize\": {\"symbols\": [\"600100.CS\", \"600101.CS\"], "
           "\"mode\": \"both\", \"commission\": 0.0003, \"bars\": [{\"interval\": \"1min\", \"count\": 20}], "
           "\"backtest\": {\"start_date\": " + run[1] + ", \"end_date\": " + run[1] +
           ", \"cash\": {\"CS\": 1000000}}}}";
}

// The probe's lines that start with `prefix`, in order.
std::vector<std::string> linesStarting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

// The instruction id of a "<where> target_percent id=..." line.
std::string instructionId(const std::string& line) {
    const size_t at = line.find("id=");
    return at == std::string::npos ? "" : line.substr(at + 3);
}

class AccountsRun : public ::testing::Test {
  protected:
    // The program's exit status, with the probe's standard output and the program's standard
    // error, for on_initialize's order price; each run in a folder of its own.
    int run(const std::string& initPrice, std::string& out, std::string& err) {
        dir = std::make_unique<kiv_test::TempDir>();
        StandIns standIns(dir->path(), kToken);
        const std::string url = standIns.loginUrl();
        EXPECT_FALSE(url.empty()) << kiv_test::readFile(*dir / "standin.err");
        const std::vector<std::string> window = standIns.localBackTest();
        EXPECT_EQ(window.size(), 3u);
        if (url.empty() || window.size() != 3) return -1;
        std::ofstream(*dir / "run.json") << configuration(dir->path(), url, window);
        const std::string library = std::string(TAVRIN_CLI_PROBES) + "/libprobe_accounts.so";
        CliRun cli(dir->path(), {"tavrin_cli", "-u", "u1", "-p", "unused", "-s", library, "-c", "run.json"},
                   {"PROBE_SYMBOL=600100.CS", "PROBE_INIT_PRICE=" + initPrice});
        const int status = cli.finish();
        out = cli.out();
        err = cli.err();
        return status;
    }
    std::unique_ptr<kiv_test::TempDir> dir;
};

// "<where> account ..." as the probe writes it for the configured 1,000,000 of "CS".
std::string accountLine(const std::string& where, const std::string& available) {
    return where + " account u1-CS cash=1000000.0000 available=" + available + " symbol=u1-CS 1000000.0000";
}

// The quantity of the first update of the instruction's order; 0 without one.
double orderQty(const std::string& out, const std::string& id) {
    double qty = 0;
    for (const std::string& line : linesStarting(out, "order " + id + " ")) {
        if (std::sscanf(line.c_str() + ("order " + id).size(), " qty=%lf", &qty) == 1) break;
    }
    return qty;
}

// An order sized as half the cash at `price`: whole lots of 100, at most one lot short of it.
void expectHalfTheCash(double qty, double price) {
    EXPECT_GT(qty, 0);
    EXPECT_EQ(std::fmod(qty, 100), 0) << qty;
    EXPECT_LE(qty * price, 500000) << qty << " x " << price;
    EXPECT_GE(qty * price, 500000 - 100 * price) << qty << " x " << price;
}

TEST_F(AccountsRun, TheConfiguredCashIsReadableFromOnInitializeAndSizesTheFirstOrders) {
    struct Case {
        const char* initPrice;  // on_initialize's limit price; 0: the latest bar's close
        bool initOrder;         // whether on_initialize's target_percent sends an order
        const char* availableAtBar;
    };
    // Without a price there is nothing to size from before the first bar: nothing is sent. With
    // a price the order is sized from the cash, and its amount is frozen at the first bar.
    for (const Case& c : {Case{"0", false, "1000000.0000"}, Case{"10", true, "501000.0000"}}) {
        SCOPED_TRACE(std::string("on_initialize's price ") + c.initPrice);
        std::string out, err;
        ASSERT_EQ(run(c.initPrice, out, err), 0) << out << err;
        const std::vector<std::string> atInit = linesStarting(out, "initialize ");
        ASSERT_EQ(atInit.size(), 2u) << out << err;
        EXPECT_EQ(atInit[0], accountLine("initialize", "1000000.0000"));
        const std::string initId = instructionId(atInit[1]);
        EXPECT_EQ(!initId.empty(), c.initOrder) << atInit[1];
        if (c.initOrder) expectHalfTheCash(orderQty(out, initId), 10);

        const std::vector<std::string> atBar = linesStarting(out, "bar ");
        ASSERT_EQ(atBar.size(), 3u) << out << err;
        double close = 0;
        ASSERT_EQ(std::sscanf(atBar[0].c_str(), "bar close=%lf", &close), 1) << atBar[0];
        EXPECT_EQ(atBar[1], accountLine("bar", c.availableAtBar));
        const std::string barId = instructionId(atBar[2]);
        ASSERT_FALSE(barId.empty()) << atBar[2];
        expectHalfTheCash(orderQty(out, barId), close);
        EXPECT_EQ(err.find("account not found"), std::string::npos) << err;
        EXPECT_EQ(out.find(" error "), std::string::npos) << out;
    }
}

}  // namespace
