// Order entry: the percent rule's table, instruction ids, the cancel instruction, the refusal of
// a symbol neither focused nor held, and the local replay's road to the runner.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime_doubles.h"
#include "strategy/runtime/order_quantity.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

// Follows an order from its size to the place it is sent. The quantity rule is checked as a plain
// function on reference data, while the other order tests call a proxy and read the instructions
// that reached the recording client, or the fake runner under local replay. For a refused order
// they also check that nothing was sent. The last fixture uses the same setup to check which bar
// history requests are turned down, and in what way.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using namespace runtime_test;

// With a margin rate and a unit value of 1, one lot of 100 costs 100 times the price, so the
// expected quantities can be worked out by hand.
Tavrin::RefData stock(int32_t minOrderVol) {
    Tavrin::RefData ref;
    ref.symbol = "600000.CS";
    ref.exchange = "CS";
    ref.lot_size = 100;
    ref.margin_rate = 1;
    ref.value_per_unit = 1;
    ref.min_order_vol = minOrderVol;
    return ref;
}

// The rate is per ten thousand, as the fill charges it: the target and its commission together
// stay within the share of the account, short of it by less than one lot.
TEST(PercentQuantity, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // qty is compared only where defined is true; elsewhere just the refusal counts.
    struct Case {
        double account, percent, price, rate;
        int32_t minOrderVol;
        bool defined;
        double qty;
    };
    // In the row with minimum volume 300, 50000 / 1000.3 = 49.98 gives 49 lots or 4900 shares, and
    // the largest multiple of 300 within that is 4800. The negative row gives -49.98 lots, cut to
    // -49; rounding down would give -50 and overstep the share.
    const Case cases[] = {
        {2500000, 0.15, 10, 3, 1, true, 37400},    // 375000 / (100 x 10.003) = 374.89 lots
        {2500000, 0.15, 10, 0, 1, true, 37500},    // exactly 375 lots
        {2500000, 0.3, 10, 3, 1, true, 74900},     // 750000 / 1000.3 = 749.78 lots
        {2500000, 0.15, 2.5, 3, 1, true, 149900},  // 375000 / 250.075 = 1499.55 lots
        {100000, 0.5, 10, 3, 300, true, 4800},     // 49 lots, rounded down to the minimum volume
        {100000, -0.5, 10, 3, 1, true, -4900},     // truncated toward zero
        {100000, 0.5, 10, nan, 1, true, 5000},     // no rate: none charged
        {100000, 0.5, 0, 3, 1, false, 0},          // no close yet
        {100000, 0.5, nan, 3, 1, false, 0},
        {100000, 1e12, 1e-9, 0, 1, false, 0},      // beyond any real order
    };
    for (const Case& c : cases) {
        double qty = -1;
        const bool defined =
            Tavrin::percentQuantity({c.account, c.percent, c.price, c.rate}, stock(c.minOrderVol), qty);
        EXPECT_EQ(defined, c.defined) << c.percent << " " << c.price << " " << c.rate;
        if (c.defined) {
            EXPECT_DOUBLE_EQ(qty, c.qty) << c.percent << " " << c.price << " " << c.rate;
        }
    }
}

// Of the four margin rates the largest, 0.12, must be used. One lot then ties up 1 x 0.12 x 10 x
// 1000 = 1200, and 100000 / 1200 = 83.3 gives 83 contracts; the rate of 0.1 would give 100.
TEST(PercentQuantity, FuturesTakeTheLargestMargin) {
    Tavrin::RefData future = stock(1);
    future.exchange = "CF";
    future.margin_rate = 0.1;
    future.long_margin_rate = 0.12;
    future.short_margin_rate = 0.11;
    future.setting_margin_rate = 0.05;
    future.lot_size = 1;
    future.value_per_unit = 10;
    double qty = 0;
    ASSERT_TRUE(Tavrin::percentQuantity({100000, 1, 1000, 0}, future, qty));
    EXPECT_DOUBLE_EQ(qty, std::trunc(100000 / (1 * 0.12 * 10 * 1000)));
}

TEST(InstructionIds, SuffixAndOrder) {
    const std::string first = Tavrin::StrategyProxy::nextInstructionId();
    const std::string second = Tavrin::StrategyProxy::nextInstructionId();
    // The length check turns a too short id into a plain mismatch, where substr would throw or
    // wrap around.
    EXPECT_EQ(first.size() >= 3 ? first.substr(first.size() - 3) : "", "EOI");
    // Ids are compared as text, where "10" sorts before "9", so an id made later must still sort
    // later by its characters.
    EXPECT_LT(first, second);
}

// Records what the proxy hands to a local runner and does nothing else; calls that return a code
// report success. The sink is a plain pointer that the runner does not own.
class FakeRunner : public algo::ILocalRunner {
  public:
    // The parameter hides the field of the same name, so this-> is needed for the assignment to
    // reach the field.
    void setProxy(algo::IRunnerEventSink* sink) override { this->sink = sink; }
    void setBackTestParam(const algo::BackTestParam&) override {}
    void setStrategyInfo(const algo::StrategyInfo&) override {}
    int32_t prepare(const std::map<std::string, double>&) override { return 0; }
    std::vector<algo::Account> accountRecords() override { return {}; }
    int32_t start() override { return 0; }
    void stop() override { ++stops; }
    // Events are kept in order of arrival, so a test can find one by its position.
    void sendRunnerEvent(const kiv::EventPtr& event) override { received.push_back(event); }
    void persistDailyData() override {}
    algo::IRunnerEventSink* sink = nullptr;
    std::vector<kiv::EventPtr> received;
    int stops = 0;
};

struct OrderFixture : ::testing::Test {
    void SetUp() override {
        option.user = "u1";
        option.strategy.instance_id = "S1";
        option.strategy.kind = Tavrin::StrategyOption::kSimulation;
    }
    GlobalOption option;
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

// The symbol is neither focused nor held, yet the cancel goes out, whereas targetPosition refuses
// such a symbol.
TEST_F(OrderFixture, CancelIsSentWithoutACheck) {
    auto proxy = makeProxy(option, client);
    proxy->cancelOrder("000001.CS", 2, "r");
    const auto sent = client->sent(algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION);
    ASSERT_EQ(sent.size(), 1u);
    const auto& cancel = sent[0]->getObject<algo::OrderCancelInstruction>();
    // The caller passes only symbol, side and reason; the proxy fills in the cancel type itself.
    EXPECT_EQ(cancel.cancelType, 1);
    EXPECT_EQ(cancel.symbol, "000001.CS");
    EXPECT_EQ(cancel.positionSide, 2);
    EXPECT_EQ(sent[0]->getTag(), "S1");
    EXPECT_EQ(sent[0]->getUserId(), "u1");
}

TEST_F(OrderFixture, SymbolNeitherFocusedNorHeldIsRefused) {
    auto proxy = makeProxy(option, client);
    try {
        // The refusal is an exception and not an empty id, so FAIL marks a call that returned at
        // all.
        proxy->targetPosition("X", 100, 10, 1, 1, "", 0);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "[ENO_PARAM_UNVALID]interface[target position] symbol not focus and position: 'X'");
    }
    EXPECT_TRUE(client->sent(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION).empty());
}

// A target no number of shares can reach, or a market target kept for the day, sends nothing
// and answers "": the caller never holds an id of an instruction that did not leave.
TEST_F(OrderFixture, ATargetThatCannotBeSentAnswersTheEmptyText) {
    Tavrin::DataManager::Wiring data;
    // The data API is supplied so that the proxy has a data manager, through which the test sets
    // the focus.
    data.dataApi = std::make_shared<strategy_test::FakeDataApi>();
    auto proxy = makeProxy(option, client, data);
    ASSERT_NE(proxy->dataManager(), nullptr);
    // Focusing the symbol gets the call past the refusal tested above, so an empty answer below
    // can only come from the quantity or from the price with its time in force.
    proxy->dataManager()->setFocusSymbols({"000001.CS"});
    struct Case {
        double qty;
        double price;
        int32_t tif;
    };
    // The first three rows have a usable price and a quantity that is negative, not a number or
    // infinite. The last has a good quantity, but price 0 makes it a market target, which cannot
    // be kept for the day.
    const Case cases[] = {{-100, 10, algo::TIF_NONE},
                          {std::nan(""), 10, algo::TIF_NONE},
                          {INFINITY, 10, algo::TIF_NONE},
                          {100, 0, algo::TIF_DAY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qty);
        EXPECT_EQ(proxy->targetPosition("000001.CS", c.qty, c.price, 1, c.tif, "", 0), "");
    }
    EXPECT_TRUE(client->sent(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION).empty());
    // A target of 0 is valid, unlike the negative one, and its id goes with exactly one sent
    // instruction.
    EXPECT_NE(proxy->targetPosition("000001.CS", 0, 10, 1, algo::TIF_NONE, "", 0), "");
    EXPECT_EQ(client->sent(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION).size(), 1u);
}

TEST_F(OrderFixture, LocalReplayInstructionsGoToTheRunnerAndMessagesToTheService) {
    auto runner = std::make_shared<FakeRunner>();
    option.strategy.backtest.local_replay = true;
    auto proxy = makeProxy(option, client);
    proxy->setLocalRunner(runner);
    // setLocalRunner also hands the proxy to the runner as its sink, so events can flow back.
    EXPECT_EQ(runner->sink, proxy.get());
    proxy->cancelOrder("000001.CS", 1, "");
    proxy->setFocusSymbol({"000001.CS"});
    proxy->setFocusSymbolEnd();
    proxy->sendCustomMsg("note", 4);
    // The cancel, the focus symbols and the end of focus make three. The custom message is not
    // among them, since it goes to the service client even in local replay.
    ASSERT_EQ(runner->received.size(), 3u);
    EXPECT_EQ(runner->received[0]->getEName(), algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION);
    EXPECT_EQ(runner->received[2]->getEName(), algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END);
    EXPECT_EQ(runner->received[0]->getTag(), "S1");
    EXPECT_TRUE(client->sent(algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION).empty());
    EXPECT_EQ(client->sent(algo::EN_EXTERNAL_IN_CUSTOM_MSG).size(), 1u);
    proxy->stop(0);
    // Stopping the proxy has to stop the runner too, and only once.
    EXPECT_EQ(runner->stops, 1);
}

}  // namespace

namespace {

// Adds nothing to the order fixture; it only gives the history tests a suite name of their own.
struct HistoryFixture : OrderFixture {};

// The two forms of getBarsHistory differ on a timespan that is valid but not required: the one
// taking a list of symbols throws, the one taking a single symbol prints a message and returns
// null.
TEST_F(HistoryFixture, TimespanFieldsAndRequiredBars) {
    option.strategy.bars.insert(Tavrin::BarOption{10, 1, 60});  // only "1min" is required
    auto proxy = runtime_test::makeProxy(option, client);
    const Tavrin::BarOptions plain;
    try {
        proxy->getBarsHistory(std::vector<std::string>{"600000.CS"}, "5min", 3, plain);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "This bar timespan[5min] is not required,please call function 'setRequire'!");
    }
    // Capturing must begin before the call, because the message goes to standard output and the
    // null result alone does not give the reason.
    testing::internal::CaptureStdout();
    EXPECT_EQ(proxy->getBarsHistory("600000.CS", "5min", 3, plain), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "This bar timespan[5min] is not in required bars, please setting in param [bar]!"),
              std::string::npos);

    // Uses the required "1min", so the request gets past the timespan check and fails on its
    // fields; one unsupported field is enough to refuse the whole list.
    Tavrin::BarOptions odd = plain;
    odd.fields = {"close", "vwap"};
    try {
        proxy->getBarsHistory(std::vector<std::string>{"600000.CS"}, "1min", 3, odd);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "at least one field is not support!!!");
    }
    // Starts again from the plain options, so the alignment is the only thing that can be refused.
    Tavrin::BarOptions aligned = plain;
    aligned.alignment = "left";
    EXPECT_THROW(proxy->getBarsHistory(std::vector<std::string>{"600000.CS"}, "1min", 3, aligned), std::logic_error);
    // A timespan outside the rule fails both forms first.
    EXPECT_THROW(proxy->getBarsHistory(std::vector<std::string>{"600000.CS"}, "2min", 3, odd), std::logic_error);
    EXPECT_THROW(proxy->getBarsHistory("600000.CS", "2min", 3, plain), std::logic_error);
}

}  // namespace
