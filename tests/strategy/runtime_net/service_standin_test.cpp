// The strategy proxy against the strategy service's stand-in on 127.0.0.1, over the real remote
// event client: the back-test window, a stranger's instance, a refused configuration write, the
// heartbeat, the ready event after a reconnection, a send with no client, and the back-test
// start refused from the wait and from a push.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "framework/util/rz_util.h"
#include "strategy/runtime/strategy_proxy.h"
#include "support/rpc/client_environment.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"
#include "support/strategy/strategy_service_standin.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

// Counts the calls of the user's stop hook, so that a test can tell one run of it from none or
// two.
class StopCountingProxy : public Tavrin::StrategyProxy {
  public:
    using StrategyProxy::StrategyProxy;
    void onStop() override { ++stops; }
    std::atomic<int> stops{0};
};

struct ServiceFixture : ::testing::Test {
    void SetUp() override {
        Tavrin::init_eno_messages();
        for (const std::string id : {"S1", "S1BI"}) service.addInstance(id, "u1");
        // These two belong to u2 while every proxy here acts as u1, which is what makes the
        // service refuse them.
        for (const std::string id : {"S2", "S2BI"}) service.addInstance(id, "u2");
        service.start();
        option.user = "u1";
        option.router.user.userId = "u1";
        option.strategy.strategy_endpoint = service.endpoint();
        option.endpoints.timeout_ms = 10000;
    }
    // A proxy of the instance (kind from its id) connected to the stand-in.
    std::shared_ptr<StopCountingProxy> make(const std::string& instanceId, bool withData = false) {
        option.strategy.instance_id = instanceId;
        // "S1BI" ends in "BI" and is a back-test, "S1" is not. The size check comes first because
        // size() - 2 would wrap around for an id of one character.
        const bool backTest = instanceId.size() > 2 && instanceId.substr(instanceId.size() - 2) == "BI";
        option.strategy.kind = backTest ? Tavrin::StrategyOption::kBackTest : Tavrin::StrategyOption::kSimulation;
        Tavrin::StrategyProxy::Wiring parts;
        // A pointer to the fixture's option, not a copy: the next make() changes the instance id
        // and kind in the same object, so tests that make several proxies stop one before making
        // the next.
        parts.option = &option;
        if (withData) parts.data.dataApi = data;
        auto proxy = std::make_shared<StopCountingProxy>(std::move(parts));
        // Only the client is created; init() is not run, so each test calls the start-up step it
        // is about.
        proxy->createRemoteClient();
        return proxy;
    }
    // Steps the loop until the proxy stopped; false after about ms.
    static bool runUntilStopped(Tavrin::StrategyProxy& proxy, int ms = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!proxy.isStopped()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Waits in slices of 50 ms so that the deadline is looked at between them; a false
            // result can therefore come a little later than ms.
            proxy.waitForShutdown(50);
        }
        return true;
    }

    strategy_test::StrategyServiceStandIn service{"u1"};
    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    GlobalOption option;
};

// Gives the text of the exception the call threw, or an empty string when it returned normally, so
// comparing with "" asserts success. Something thrown that is not a std::exception passes through
// and fails the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(ServiceFixture, BackTestWindowOverTheWire) {
    const std::string today = kiv::RZ_Util::formatNow("%Y%m%d");
    // 86400000 ms is 24 * 60 * 60 * 1000, one day; the first 8 characters of the stamp are the
    // date as YYYYMMDD.
    const std::string tomorrow = kiv::RZ_Util::msToStamp(kiv::RZ_Util::nowMs() + 86400000).substr(0, 8);
    struct Case {
        std::string start, end, failure;
    };
    // Both edges from both sides: a start on 20050101 is accepted and the day before is not; an
    // end today is accepted and tomorrow is not.
    const Case cases[] = {
        {"20050101", "20050110", ""},
        {"20041231", "20050110", "backtest start date mast larger than 20050101"},
        {"20200101", today, ""},
        {"20200101", tomorrow, "backtest end date mast less than now date"},
    };
    for (const Case& c : cases) {
        // This is a copy, so the new dates count only once setInstance has put it back.
        auto instance = service.instance("S1BI");
        instance.backTestParam.startDate = c.start;
        instance.backTestParam.endDate = c.end;
        service.setInstance("S1BI", instance);
        auto proxy = make("S1BI");
        const std::string failure = failureOf([&] { proxy->startBackTestInfoSync(); });
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "") << c.start << "-" << c.end;
            // An accepted window sets the proxy's trade date to its first day and writes its last
            // day into the shared option.
            EXPECT_EQ(proxy->getTradeDate(), std::stoi(c.start));
            EXPECT_EQ(option.strategy.backtest.end_date, std::stoi(c.end));
        } else {
            EXPECT_EQ(failure, "[ENO_BACKTEST_CANNOT_START]Module [strategy] " + c.failure) << c.start << "-" << c.end;
        }
        proxy->stop(0);
    }
    // One request per case, the two failing windows included.
    ASSERT_TRUE(service.waitCount(algo::EN_BACKTEST_CREATE_START_REQ, 4));
    const auto asked = service.received(algo::EN_BACKTEST_CREATE_START_REQ);
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0]->getObject<algo::BackTestInfo>().backTestId, "S1BI");
    EXPECT_EQ(asked[0]->getUserId(), "u1");
}

TEST_F(ServiceFixture, StrangersInstanceFailsStartUpWithTheCodesName) {
    auto live = make("S2");
    // The same refusal reads differently by kind: a live instance shows the name of the service's
    // code, a back-test puts the code's message under ENO_BACKTEST_CANNOT_START.
    EXPECT_EQ(failureOf([&] { live->syncStrategyInfo(); }),
              "[ENO_ACCOUNT_USERID_NOTMATCH]get strategy[id=S2] remote info failed");
    EXPECT_EQ(live->getTradeDate(), 0);  // nothing of the answer was taken
    live->stop(0);

    auto backTest = make("S2BI");
    EXPECT_EQ(failureOf([&] { backTest->syncStrategyInfo(); }),
              "[ENO_BACKTEST_CANNOT_START]Module [strategy] start backtest[id=S2BI] fail, desc: " +
                  Tavrin::eno_message(Tavrin::ENO_ACCOUNT_USERID_NOTMATCH));
    backTest->stop(0);
    EXPECT_EQ(service.instance("S2BI").backTestParam.startDate, "20210104");  // unchanged

    // The owner's own instance is served.
    auto own = make("S1", true);
    EXPECT_EQ(own->syncStrategyInfo(), 0);
    EXPECT_EQ(own->getTradeDate(), 20210104);
}

TEST_F(ServiceFixture, RefusedOrSilentConfigurationWriteIsReportedAndGoesOn) {
    auto proxy = make("S1");
    service.refuse(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    testing::internal::CaptureStdout();
    // The refusal comes back as a return value and a printed line, not as an exception, so a
    // caller can go on. The number at the end of the line is the refusing code.
    EXPECT_EQ(proxy->modifyStrategyStaticConfSync(), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "modify strategy conf info failed, please configure it on the web first!strategyid = S1 | ret = 111"),
              std::string::npos);
    // Down from 10000 ms, so that the request left unanswered below gives up soon.
    option.endpoints.timeout_ms = 300;
    service.silence(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ);
    testing::internal::CaptureStdout();
    EXPECT_EQ(proxy->modifyStrategyStaticConfSync(), kiv::RemoteEventClient::kExchangeFailed);
    // The text is not checked, but the call is needed to end the capture and give stdout back.
    testing::internal::GetCapturedStdout();
    service.serve(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ);
    EXPECT_EQ(proxy->modifyStrategyStaticConfSync(), 0);
    // Refused, unanswered and served writes are all recorded, hence 3.
    ASSERT_TRUE(service.waitCount(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, 3));  // recorded after the answer
    const auto written = service.received(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0]->getTag(), "S1");
}

// The wait between beats is the seam: the thread asks for 10 s, and no beat leaves while it waits.
TEST_F(ServiceFixture, HeartbeatAfterEachTenSecondWait) {
    auto proxy = make("S1BI");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> waits;
    size_t released = 0;
    bool stopping = false;
    proxy->setHeartbeatWait([&](int32_t intervalMs) {
        std::unique_lock<std::mutex> lock(mutex);
        waits.push_back(intervalMs);
        changed.notify_all();
        // The number of this wait, counted from 1: the third wait returns once released has
        // reached 3, so each increment lets exactly one more beat out.
        const size_t mine = waits.size();
        changed.wait(lock, [&] { return released >= mine || stopping; });
    });
    auto waitsSeen = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waits.size() >= n; });
    };
    proxy->startHeartbeat();
    for (size_t beat = 1; beat <= 3; ++beat) {
        ASSERT_TRUE(waitsSeen(beat));  // the thread sent beat `beat` and now waits
        ASSERT_TRUE(service.waitCount(algo::EN_EXTERNAL_IN_HEARTBEAT, beat));
        // waitCount shows that the beat arrived; the exact count shows that no further one left
        // while the thread is held in its wait.
        EXPECT_EQ(service.count(algo::EN_EXTERNAL_IN_HEARTBEAT), beat);
        std::lock_guard<std::mutex> lock(mutex);
        ++released;
        changed.notify_all();
    }
    ASSERT_TRUE(waitsSeen(4));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(waits, (std::vector<int32_t>{10000, 10000, 10000, 10000}));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Must come before stop(): the thread is held in its fourth wait with released at 3, and
        // the join would never end.
        stopping = true;
        changed.notify_all();
    }
    proxy->stop(0);  // joins the heartbeat thread
    const auto beats = service.received(algo::EN_EXTERNAL_IN_HEARTBEAT);
    EXPECT_EQ(beats[0]->getTag(), "S1BI");
    EXPECT_EQ(beats[0]->getResName(), "S1BI");
    EXPECT_EQ(beats[0]->getUserId(), "u1");
}

TEST_F(ServiceFixture, ReconnectionSendsReadyAgain) {
    auto proxy = make("S1");
    proxy->sendSystemReady();
    ASSERT_TRUE(service.waitCount(algo::EN_EXTERNAL_IN_READY, 1));
    EXPECT_FALSE(proxy->connectionLost());
    service.closeConnections();
    // The client reconnects by itself (after its reconnection pause) and the proxy says it is
    // ready again.
    ASSERT_TRUE(service.waitCount(algo::EN_EXTERNAL_IN_READY, 2, 30000));
    // Still true after the client is back: it tells that a connection was lost at some time, not
    // that there is none now.
    EXPECT_TRUE(proxy->connectionLost());
    const auto ready = service.received(algo::EN_EXTERNAL_IN_READY);
    EXPECT_EQ(ready[1]->getObject<algo::EVExternalReady>().msg, "system ready");
    EXPECT_EQ(ready[1]->getTag(), "S1");
    EXPECT_EQ(ready[1]->getResName(), "");
    proxy->stop(0);
}

TEST_F(ServiceFixture, FailedSendGivesNoInstructionId) {
    auto proxy = make("S1", true);
    proxy->dataManager()->setFocusSymbols({"600000.CS"});
    const std::string sent = proxy->targetPosition("600000.CS", 100, 10, 1, algo::TIF_DAY, "r", 0);
    // The size check keeps size() - 3 from wrapping on an empty id, which then fails the
    // comparison instead of throwing.
    EXPECT_EQ(sent.size() > 3 ? sent.substr(sent.size() - 3) : "", "EOI");
    ASSERT_TRUE(service.waitCount(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, 1));
    // The id handed to the strategy is the one the service got, so later reports can be matched to
    // it.
    EXPECT_EQ(service.received(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION)[0]
                  ->getObject<algo::PositionInstruction>()
                  .externalOrderId,
              sent);

    // A client that was terminated fails every send at once.
    const std::shared_ptr<Tavrin::StrategyServiceClient> client = proxy->serviceClient();
    // Ends the client behind the proxy's back, so the proxy still holds one and the send itself
    // fails; after stop() below, the empty id comes from having no client.
    client->terminate();
    kiv::EventPtr beat = kiv::createEvent(algo::EN_EXTERNAL_IN_HEARTBEAT, "", "");
    EXPECT_EQ(client->sendEvent(beat, ""), kiv::RemoteEventClient::kExchangeFailed);
    EXPECT_EQ(proxy->targetPosition("600000.CS", 200, 10, 1, algo::TIF_DAY, "r", 0), "");
    // After stop there is no client at all.
    proxy->stop(0);
    EXPECT_EQ(proxy->targetPosition("600000.CS", 300, 10, 1, algo::TIF_DAY, "r", 0), "");
    // Still only the first instruction: the sends of 200 and 300 never reached the service.
    EXPECT_EQ(service.count(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION), 1u);
}

TEST_F(ServiceFixture, BackTestStartRefusedFromTheWait) {
    service.refuse(algo::EN_BACKTEST_START_REQ, 3);
    auto proxy = make("S1BI");
    // rfind with position 0 gives 0 only if the text starts with this prefix; the description
    // after it is left open.
    EXPECT_EQ(failureOf([&] { proxy->initBackTest(); }).rfind(
                  "[ENO_BACKTEST_CANNOT_START]Module [strategy] start backtest[id=S1BI] fail, desc: ", 0),
              0u);
    proxy->stop(0);
    EXPECT_EQ(proxy->stops.load(), 1);
}

TEST_F(ServiceFixture, BackTestStartRefusedByALatePush) {
    auto proxy = make("S1BI");
    proxy->initBackTest();  // answered 0: the run goes on
    EXPECT_FALSE(proxy->isStopped());
    // No request is waiting for this answer any more, so it reaches the proxy as an event and
    // takes effect only when the loop below handles it.
    service.pushBackTestStart("S1BI", 3);
    ASSERT_TRUE(runUntilStopped(*proxy));
    // The test never calls stop(): the one run of the hook comes from the proxy ending itself on
    // the refusal.
    EXPECT_EQ(proxy->stops.load(), 1);
    EXPECT_EQ(proxy->runOnce(0), -1);
}

}  // namespace
