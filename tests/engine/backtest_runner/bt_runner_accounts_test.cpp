// The back-test user, its accounts and the adoption of the run's parameters.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/account/user_account_manager.h"
#include "engine/backtest/bt_local_runner.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "runner_fixture.h"
#include "support/engine/engine_fixture.h"

namespace {

using engine_fixture::at;

// Checks how a back-test runner's accounts and clock follow its parameters, with startRun never
// called. make() wires a runner to the sink and gives it the first parameters, initUserAccount()
// opens the accounts of user u1, and all fixture tests but the first then adopt a second set
// through modifyBackTestParam() under the runner's own id. Results are read back from the runner
// and its container; a refused set also shows as an exit event in the sink.
class RunnerAccountsTest : public engine_fixture::LoadedCalendar {
  protected:
    // A runner with its own resource, the strategy of user "u1" and these parameters.
    void make(const algo::BackTestParam& p) {
        runner = std::make_unique<algo::BTLocalRunner>();
        runner->setProxy(&sink);
        runner->setStrategyInfo(runner_test::strategyInfo("S" + p.backTestId));
        runner->setBackTestParam(p);
        runner->initContainer();
    }
    // A failed query is recorded without stopping the test, and NAN compares equal to nothing, so
    // a missing account cannot pass for one with cash 0.
    double cashOf(const std::string& accountId) {
        algo::AccountWrapperPtr account;
        EXPECT_EQ(runner->getContainer()->userAccountManager->queryAccount(accountId, account), 0);
        return account ? account->account.cash : NAN;
    }

    // Declared before the runner and so destroyed after it: the runner is given this object's
    // address.
    runner_test::RecordingSink sink;
    std::unique_ptr<algo::BTLocalRunner> runner;
};

TEST_F(RunnerAccountsTest, OneAccountPerMarketWithItsCash) {
    make(runner_test::param("20210104", "20210108", {{"CS", 1e6}, {"CF", 0}}));
    // HK has no cash entry and CF has 0. Both still get an account, but neither becomes a
    // reference market below.
    ASSERT_EQ(runner->initUserAccount("u1", {"CS", "CF", "CS", "HK"}), 0);
    ASSERT_EQ(runner->getAccounts().size(), 3u);  // the repeated "CS" once, with a warning
    EXPECT_EQ(runner->getAccounts()[0]->account.id, "u1-CS");
    EXPECT_EQ(cashOf("u1-CS"), 1e6);
    EXPECT_EQ(cashOf("u1-CF"), 0);
    EXPECT_EQ(cashOf("u1-HK"), 0);
    EXPECT_EQ(runner->getRefMarkets(), std::vector<std::string>{"CS"});
    // The user exists now: a second creation is the keeper's refusal.
    EXPECT_EQ(runner->initUserAccount("u1", {"CS"}), 100);
}

TEST_F(RunnerAccountsTest, ParametersResetTheAccountsOfTheirMarkets) {
    make(runner_test::param("20210104", "20210108", {{"CS", 1e6}}));
    ASSERT_EQ(runner->initUserAccount("u1", {"CS", "CF"}), 0);
    // The new cash replaces the old instead of adding to it: CS goes from 1e6 to 500000. XX has no
    // account, so its 7 goes nowhere and opens none.
    algo::BackTestParam p = runner_test::param("20210104", "20210108", {{"CS", 500000}, {"CF", 0}, {"XX", 7}});
    p.backTestId = runner->getBackTestId();
    ASSERT_TRUE(runner->modifyBackTestParam(p, true));
    EXPECT_EQ(cashOf("u1-CS"), 500000);
    EXPECT_EQ(cashOf("u1-CF"), 0);
    EXPECT_EQ(runner->getRefMarkets(), std::vector<std::string>{"CS"});  // cash 0 and no account: not
    EXPECT_EQ(runner->getAccounts().size(), 2u);
    EXPECT_EQ(runner->getCurrentTradeDate(), "20210104");
}

// The platform's default cash stays in no account the run's cash does not name: the assets are
// those of the configured cash, the base of the run's figures.
TEST_F(RunnerAccountsTest, AnAccountTheParametersDoNotNameStartsEmpty) {
    make(runner_test::param("20210104", "20210108", {{"CS", 1e6}}));
    ASSERT_EQ(runner->initUserAccount("u1", {"CS", "HK"}), 0);
    algo::BackTestParam p = runner_test::param("20210104", "20210108", {{"HK", 900000}});
    p.backTestId = runner->getBackTestId();
    ASSERT_TRUE(runner->modifyBackTestParam(p, true));
    EXPECT_EQ(cashOf("u1-CS"), 0);
    EXPECT_EQ(cashOf("u1-HK"), 900000);
    // 0 + 900000. Had CS kept the 1e6 of the first parameters, the sum would be 1900000.
    EXPECT_EQ(runner->calcTotalAsset(), 900000);
}

TEST_F(RunnerAccountsTest, ClockStandsAtTheCSOpenOfTheStartLessTenMinutes) {
    struct Case {
        const char* name;
        std::map<std::string, double> cash;
    };
    const Case cases[] = {{"CS cash", {{"CS", 1e6}}}, {"CF cash only", {{"CF", 1e6}}}, {"no cash", {}}};
    // make() replaces the runner on each pass, so u1 can be created again; on the same runner the
    // second creation would return 100.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(runner_test::param("20210105", "20210108", c.cash));
        ASSERT_EQ(runner->initUserAccount("u1", {"CS", "CF"}), 0);
        algo::BackTestParam p = runner_test::param("20210105", "20210108", c.cash);
        p.backTestId = runner->getBackTestId();
        ASSERT_TRUE(runner->modifyBackTestParam(p, true));
        // The CS open at 9:30 less ten minutes, also when the cash is on CF alone or there is
        // none.
        EXPECT_EQ(runner->getContainer()->clock->now(), at(20210105, 9, 20));
    }
}

TEST_F(RunnerAccountsTest, DatesThatCannotBeAdjustedAreAdoptedAsTheyCame) {
    // The start lies after the end. adjustTradeDate() refuses such dates with 401, yet adoption
    // still succeeds and funds the accounts.
    make(runner_test::param("20210108", "20210104"));
    ASSERT_EQ(runner->initUserAccount("u1", {"CS"}), 0);
    algo::BackTestParam p = runner_test::param("20210108", "20210104");
    p.backTestId = runner->getBackTestId();
    ASSERT_TRUE(runner->modifyBackTestParam(p, true));
    EXPECT_EQ(runner->getBackTestParam().startDate, "20210108");
    EXPECT_EQ(runner->getBackTestParam().endDate, "20210104");
    EXPECT_EQ(cashOf("u1-CS"), 1e6);
}

TEST(OrderVolumeRatio, AFiniteNumberAboveZeroOrMinusOneIsARatio) {
    struct Case {
        std::string text;
        double want;  // NAN: refused
    };
    // Text after the number or blanks around it are refused, and 1e999 is too large for a finite
    // double. The 65 ones are about 1.1e64, finite and above 0, but refused as well; their message
    // shows 40 of them and three dots.
    const Case cases[] = {{"0.5", 0.5},  {"1", 1},       {"2e-1", 0.2}, {"-1", -1},       {"-1.000000", -1},
                          {"abc", NAN},  {"", NAN},      {"0", NAN},    {"-0.5", NAN},     {"-2", NAN},
                          {"nan", NAN},  {"inf", NAN},   {"1e999", NAN}, {"0.5x", NAN},    {"1.5x", NAN},
                          {" 0.5 ", NAN}, {" 0.5", NAN}, {std::string(65, '1'), NAN}};
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        if (std::isnan(c.want)) {
            try {
                // Reaching the next line means nothing was thrown. An exception of another type
                // passes the handler and fails the test too.
                algo::BTLocalRunner::parseOrderVolumeRatio(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                // A long text is cut short in the line.
                const std::string shown = c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text;
                EXPECT_EQ(std::string(e.what()),
                          "order_volume_ratio takes a number above 0, or -1 for no volume limit, not \"" + shown + "\"");
            }
        } else {
            EXPECT_DOUBLE_EQ(algo::BTLocalRunner::parseOrderVolumeRatio(c.text), c.want);
        }
    }
}

TEST_F(RunnerAccountsTest, ABadRatioEndsTheRunBeforeTheAccountsAreFunded) {
    // Starting from cash 0 makes the last cash check meaningful: 1e6 there would mean the refused
    // parameters had funded the account.
    make(runner_test::param("20210104", "20210108", {{"CS", 0}}));
    ASSERT_EQ(runner->initUserAccount("u1", {"CS"}), 0);
    algo::BackTestParam p = runner_test::param("20210104", "20210108", {{"CS", 1e6}});
    p.backTestId = runner->getBackTestId();
    p.extendParams["order_volume_ratio"] = "abc";
    EXPECT_FALSE(runner->modifyBackTestParam(p, true));
    kiv::EventPtr exit;
    ASSERT_TRUE(sink.waitFor(algo::EN_EXTERNAL_OUT_EXIT, exit));
    EXPECT_EQ(runner_test::exitOf(exit).code, 406);
    EXPECT_EQ(runner_test::exitOf(exit).msg,
              "order_volume_ratio takes a number above 0, or -1 for no volume limit, not \"abc\"");
    EXPECT_EQ(cashOf("u1-CS"), 0);
    EXPECT_TRUE(runner->hasEnded());
}

}  // namespace
