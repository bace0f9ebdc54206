// The start-up exchanges with the strategy service over a scripted client: the back-test window
// checks, the parameters write-back, the back-test start refusal from the wait and from the
// handler, a failing start-up that leaves nothing running, the heartbeat, outbound texts.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "common/eno_codes.h"
#include "framework/util/rz_util.h"
#include "runtime_doubles.h"
#include "strategy/data/strategy_exception.h"
#include "support/strategy/strategy_env.h"

namespace {

// Scripts the service's answers on a recording client, calls the proxy's exchanges one by one, and
// then looks at the result code or exception, the option and the sent events. An answer has to be
// set before the call that waits for it, and clearing the answers plays a service that does not
// reply. The proxy works on the fixture's own option, so dates it fetches show up there and dates
// changed there take effect on its next call. The remaining tests cover the heartbeat thread,
// reconnection and the limits on outgoing texts and symbols.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using namespace runtime_test;

// Keeps the first eight characters of the stamp, the date, so that it has the same form as
// formatNow with "%Y%m%d".
std::string marketDate(int64_t ms) { return kiv::RZ_Util::msToStamp(ms).substr(0, 8); }

// Every test starts as a back-test; one that needs a live strategy changes the kind and the id
// before calling make.
struct SyncFixture : ::testing::Test {
    void SetUp() override {
        Tavrin::init_eno_messages();
        option.user = "u1";
        option.strategy.instance_id = "S1BI";
        option.strategy.kind = Tavrin::StrategyOption::kBackTest;
    }
    std::shared_ptr<CountingProxy> make() { return makeProxy(option, client); }
    algo::BackTestParam window(const std::string& start, const std::string& end) {
        algo::BackTestParam param;
        param.startDate = start;
        param.endDate = end;
        return param;
    }
    GlobalOption option;
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

TEST_F(SyncFixture, BackTestWindowChecks) {
    const std::string today = kiv::RZ_Util::formatNow("%Y%m%d");
    // 86400000 ms is one day, which makes this the first end date that must be refused.
    const std::string tomorrow = marketDate(kiv::RZ_Util::nowMs() + 86400000);
    struct Case {
        std::string start, end, failure;
    };
    // Both bounds belong to the window: 20050101 is accepted as start and today as end, while one
    // day beyond either is refused. An empty failure text marks a row that must pass.
    const Case cases[] = {
        {"20050101", "20050110", ""},
        {"20041231", "20050110", "backtest start date mast larger than 20050101"},
        {"", "20050110", "backtest start date empty"},
        {"20050101", "", "backtest end date empty"},
        {"20200101", today, ""},
        {"20200101", tomorrow, "backtest end date mast less than now date"},
    };
    for (const Case& c : cases) {
        // Set anew for each row, replacing the answer of the row before.
        client->answerWith(algo::EN_BACKTEST_CREATE_START_RSP, 0, window(c.start, c.end));
        auto proxy = make();
        if (c.failure.empty()) {
            EXPECT_EQ(proxy->startBackTestInfoSync(), 0) << c.start << "-" << c.end;
            // A successful start moves the trade date to the window's first day and writes the end
            // date into the option.
            EXPECT_EQ(proxy->getTradeDate(), std::stoi(c.start));
            EXPECT_EQ(option.strategy.backtest.end_date, std::stoi(c.end));
            continue;
        }
        try {
            proxy->startBackTestInfoSync();
            // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test at once.
            ADD_FAILURE() << "passed: " << c.start << "-" << c.end;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), "[ENO_BACKTEST_CANNOT_START]Module [strategy] " + c.failure);
        }
    }
}

TEST_F(SyncFixture, RefusedCreationNamesTheCode) {
    client->answerWith(algo::EN_BACKTEST_CREATE_START_RSP, Tavrin::ENO_STRATEGY_NOT_EXISTS, window("20200101", "20200102"));
    auto proxy = make();
    try {
        proxy->startBackTestInfoSync();
        FAIL();
    } catch (const std::logic_error& e) {
        // rfind with position 0 can only match at the start, so this checks the prefix and leaves
        // the description after it open.
        EXPECT_EQ(std::string(e.what()).rfind("[ENO_BACKTEST_CANNOT_START]Module [strategy] start backtest[id=S1BI] fail, desc: ", 0), 0u)
            << e.what();
    }
    client->answers.clear();  // no answer at all: the exchange's failure
    EXPECT_THROW(proxy->startBackTestInfoSync(), std::logic_error);
}

TEST_F(SyncFixture, BackTestParamsAndClock) {
    algo::BackTestParam fetched = window("20200106", "20200110");
    fetched.startTimestamp = 1578272400000;
    client->answerWith(algo::EN_BACKTEST_GET_PARAM_BY_ID_RSP, 0, fetched);
    option.strategy.match_interval = 60;
    auto proxy = make();
    // In simulated mode the clock shows the time it was given, so nowMs below must equal the
    // fetched start timestamp and not the wall time.
    proxy->clock().setMode(Tavrin::Clock::kSimulated);
    EXPECT_EQ(proxy->getBackTestInfoSync(), 0);
    EXPECT_EQ(proxy->nowMs(), 1578272400000);
    // Without an answer this call returns the code, whereas startBackTestInfoSync throws in the
    // same situation.
    client->answers.clear();
    EXPECT_EQ(proxy->getBackTestInfoSync(), 9999);  // the exchange's code is start-up's
}

TEST_F(SyncFixture, ModifyBackTestParam) {
    auto proxy = make();
    option.strategy.backtest.start_date = 20200106;
    // Start and end on the same day form a valid window of one day.
    option.strategy.backtest.end_date = 20200106;
    proxy->modifyBackTestParam();
    const auto sent = client->sent(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->getTag(), "S1BI");
    EXPECT_EQ(sent[0]->getUserId(), "u1");
    EXPECT_EQ(sent[0]->getResName(), "S1BI");
    EXPECT_EQ(proxy->getTradeDate(), 20200106);

    // An end before the start must throw before anything is sent, so the count of sent requests
    // below stays at 1.
    option.strategy.backtest.end_date = 20200105;
    EXPECT_THROW(proxy->modifyBackTestParam(), Tavrin::StrategyException);
    EXPECT_EQ(client->sent(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM).size(), 1u);
}

// A refusal can come in two ways: as the answer initBackTest waits for, which makes it throw, or
// later as a queued event, where nobody is waiting and the handler stops the proxy instead.
TEST_F(SyncFixture, BackTestStartRefusedFromTheWaitOrTheHandler) {
    client->answerWith(algo::EN_BACKTEST_START_RSP, 3);
    auto waited = make();
    EXPECT_THROW(waited->initBackTest(), std::logic_error);
    // The handler is there although the call threw, so it is registered before the answer is
    // judged.
    EXPECT_TRUE(waited->hasHandler(algo::EN_BACKTEST_START_RSP));

    // The second proxy gets its own client, whose answer accepts the start, so the refusal can
    // only come from the pushed event.
    client = std::make_shared<RecordingClient>();
    client->answerWith(algo::EN_BACKTEST_START_RSP, 0);
    auto pushed = make();
    pushed->initBackTest();
    // A response event is built from a request, so one is made here just for that purpose.
    kiv::EventPtr request = kiv::createReqEvent(algo::EN_BACKTEST_START_REQ, "S1BI", "", "");
    pushed->pushEvent(kiv::createRspEvent(algo::EN_BACKTEST_START_RSP, request, 3));
    // The step that handles the refusal still returns 0; only the next one sees the stopped proxy
    // and returns -1.
    EXPECT_EQ(pushed->runOnce(0), 0);
    EXPECT_TRUE(pushed->isStopped());
    EXPECT_EQ(pushed->stops.load(), 1);
    EXPECT_EQ(pushed->runOnce(0), -1);
}

TEST_F(SyncFixture, FailedStartUpLeavesNothingRunning) {
    auto proxy = make();  // no data API: the first step fails
    try {
        proxy->init();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "[ENO_DATA_NOT_READY]Module [strategy] init data proxy fail");
    }
    EXPECT_TRUE(proxy->isStopped());
    // A failed start-up terminates the client and lets go of it but does not call onStop. The
    // fixture keeps its own reference, which is why the counter can still be read.
    EXPECT_EQ(proxy->stops.load(), 0);
    EXPECT_EQ(client->terminated.load(), 1);
    EXPECT_EQ(proxy->serviceClient(), nullptr);
}

TEST_F(SyncFixture, NoClientFailsStartUp) {
    // Wired by hand because the factory has to return no client. The proxy gets only a pointer to
    // the option, which must outlive it.
    Tavrin::StrategyProxy::Wiring parts;
    parts.option = &option;
    parts.makeClient = [](const std::string&, kiv::RemoteEventClient::StateCallback) { return nullptr; };
    auto proxy = std::make_shared<CountingProxy>(std::move(parts));
    try {
        proxy->createRemoteClient();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "[ENO_STRATEGY_CREATE_FAIL]Module [strategy] create remote client fail");
    }
}

TEST_F(SyncFixture, HeartbeatAtOnceThenEachIntervalUntilStop) {
    auto proxy = make();
    // One millisecond lets three beats arrive quickly, and the third shows that the beat repeats.
    proxy->setHeartbeatIntervalMs(1);
    proxy->startHeartbeat();
    while (client->sent(algo::EN_EXTERNAL_IN_HEARTBEAT).size() < 3) std::this_thread::yield();
    // Stopping before the beats are read keeps their number fixed. The second half counts on that,
    // since both proxies share one client and it waits for beats.size() + 1.
    proxy->stop(0);
    const auto beats = client->sent(algo::EN_EXTERNAL_IN_HEARTBEAT);
    EXPECT_EQ(beats[0]->getTag(), "S1BI");
    EXPECT_EQ(beats[0]->getUserId(), "u1");

    // The default interval: stop wakes the wait at once.
    auto slow = make();
    // The one further beat must come at once at the start; were it sent only after the first
    // interval, the loop below would spin for all that time.
    slow->startHeartbeat();
    while (client->sent(algo::EN_EXTERNAL_IN_HEARTBEAT).size() < beats.size() + 1) std::this_thread::yield();
    slow->stop(0);
}

// The first connection sends no ready message, as start-up does that itself. After a loss each
// report of a connection sends one, the repeated one too, which makes two.
TEST_F(SyncFixture, ReconnectionSendsReadyAgain) {
    option.strategy.kind = Tavrin::StrategyOption::kSimulation;
    option.strategy.instance_id = "S1";
    auto proxy = make();
    proxy->onConnectionChange(true, "tcp -h 127.0.0.1 -p 1");
    EXPECT_TRUE(client->sent(algo::EN_EXTERNAL_IN_READY).empty());
    proxy->onConnectionChange(false, "tcp -h 127.0.0.1 -p 1");
    proxy->onConnectionChange(true, "tcp -h 127.0.0.1 -p 1");
    proxy->onConnectionChange(true, "tcp -h 127.0.0.1 -p 1");
    const auto ready = client->sent(algo::EN_EXTERNAL_IN_READY);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0]->getObject<algo::EVExternalReady>().msg, "system ready");
}

// The limit is 1000 bytes: a text of exactly 1000 stays whole, while 1001 is cut to its first 999
// bytes plus "...".
TEST_F(SyncFixture, CustomMessageCutAtACharacterBoundary) {
    const std::string ascii1000(1000, 'a');
    const std::string ascii1001(1001, 'a');
    EXPECT_EQ(Tavrin::StrategyProxy::customMsgText(ascii1000), ascii1000);
    EXPECT_EQ(Tavrin::StrategyProxy::customMsgText(ascii1001), std::string(999, 'a') + "...");
    // 998 ASCII bytes then a three-byte character across the 999th byte: the character goes whole.
    const std::string wide = std::string(998, 'a') + "\xE4\xB8\xAD" + "bb";
    // The text has 998 + 3 + 2 = 1003 bytes. A cut at 999 would leave one byte of the wide
    // character, which is broken UTF-8, so the cut moves back to 998.
    EXPECT_EQ(Tavrin::StrategyProxy::customMsgText(wide), std::string(998, 'a') + "...");
}

TEST_F(SyncFixture, FocusSymbolLimit) {
    auto proxy = make();
    std::set<std::string> symbols;
    // Gives 600000.CS to 600099.CS, exactly the 100 allowed. 601000.CS, added below, lies outside
    // that range and so makes 101.
    for (int i = 0; i < 100; ++i) symbols.insert(std::to_string(600000 + i) + ".CS");
    proxy->setFocusSymbol(symbols);
    ASSERT_EQ(client->sent(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL).size(), 1u);
    const auto& focus = client->sent(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL)[0]->getObject<algo::StrategyFocusInstruments>();
    EXPECT_EQ(focus.symbols.size(), 100u);
    EXPECT_EQ(focus.analyzerSymbols.at(""), focus.symbols);
    symbols.insert("601000.CS");
    try {
        proxy->setFocusSymbol(symbols);
        FAIL();
    } catch (const Tavrin::StrategyException& e) {
        EXPECT_STREQ(e.what(), "Strategy focus symbols exceed limited!limit is 100");
    }
    // The refused call sends nothing at all, not even a list shortened to the limit.
    EXPECT_EQ(client->sent(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL).size(), 1u);
}

TEST_F(SyncFixture, DataSetRequest) {
    auto proxy = make();
    algo::StrategyDataSetRsp answer;
    answer.symbols = {"keep"};
    client->answerWith(algo::EN_STRATEGY_SET_DATA_RSP, 0, algo::StrategyDataSetRsp());
    // Replaces the answer set just above with one that returns a code and no response event.
    client->answers[algo::EN_STRATEGY_SET_DATA_RSP] = [](const kiv::EventPtr&, kiv::EventPtr&) { return 111; };
    EXPECT_EQ(proxy->setStrategyData({"IDX"}, {"600000.CS"}, answer), 111);
    // On failure the caller's answer is left as it was; it is overwritten only when the exchange
    // returns 0.
    EXPECT_EQ(answer.symbols, std::vector<std::string>{"keep"});
    algo::StrategyDataSetRsp served;
    served.symbols = {"600000.CS"};
    served.markets = {"CS"};
    client->answerWith(algo::EN_STRATEGY_SET_DATA_RSP, 0, served);
    EXPECT_EQ(proxy->setStrategyData({"IDX"}, {"600000.CS"}, answer), 0);
    EXPECT_EQ(answer.markets, std::vector<std::string>{"CS"});
    // back() picks the request of the last, successful call, and auto copies the object out of the
    // event.
    const auto asked = client->sent(algo::EN_STRATEGY_SET_DATA_REQ).back()->getObject<algo::StrategyDataSetReq>();
    EXPECT_EQ(asked.instset, std::vector<std::string>{"IDX"});
    EXPECT_EQ(asked.symbols, std::vector<std::string>{"600000.CS"});
}

}  // namespace
