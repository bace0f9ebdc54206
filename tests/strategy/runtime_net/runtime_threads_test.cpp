// The whole start-up against the strategy service's and the bar-signal service's stand-ins on
// 127.0.0.1, per kind of run; a start-up failing at its rebuild step; and the loop under every
// kind of producer at once (the service listener, the timer, the bar client's callback, a local
// runner) with stop from another thread.

#include <gtest/gtest.h>

#include <dirent.h>

#include <map>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "strategy/runtime/strategy_proxy.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/data_doubles.h"
#include "support/strategy/service_doubles.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"
#include "support/strategy/strategy_service_standin.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

size_t threadCount() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count;
}

bool contains(const std::vector<int32_t>& ids, int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The fake data API with the trade dates of its calendar between two dates.
class CalendarDataApi : public strategy_test::FakeDataApi {
  public:
    std::vector<int> get_trade_dates(int from, int to, const std::string& market, const std::string&, int) override {
        std::vector<int> out;
        const auto days = tradingDays.find(market);
        if (days == tradingDays.end()) return out;
        for (const int day : days->second) {
            if (day >= from && day <= to) out.push_back(day);
        }
        return out;
    }
};

class CountingProxy : public Tavrin::StrategyProxy {
  public:
    using StrategyProxy::StrategyProxy;
    // The cash of the "CS" account as the strategy reads it in on_initialize, -1 without one.
    void onInitialize() override {
        ++initialized;
        try {
            cashAtInitialize = dataManager()->getAccountByMarket("CS").cash;
        } catch (const std::exception&) {
            cashAtInitialize = -1;
        }
    }
    void onStop() override { ++stops; }
    void count(const kiv::EventPtr& event) {
        const int32_t id = event->getEName();
        if (id == algo::EN_EXTERNAL_OUT_LOCAL_TIMER) ++timers;
        if (id == algo::EN_EXTERNAL_OUT_BAR) ++bars;
        if (id == algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC) ++pushed;
        if (id == algo::EN_QUOTE) ++runnerEvents;
    }
    void countAll(std::initializer_list<int32_t> ids) {
        for (const int32_t id : ids)
            registerHandler(id, static_cast<kiv::ProcessEvent<Tavrin::StrategyProxy>::Handler>(&CountingProxy::count));
    }
    std::atomic<int> initialized{0}, stops{0};
    double cashAtInitialize = 0;  // the start-up thread's
    std::atomic<int64_t> timers{0}, bars{0}, pushed{0}, runnerEvents{0};
};

class FakeRunner : public algo::ILocalRunner {
  public:
    void setProxy(algo::IRunnerEventSink* sink) override { this->sink = sink; }
    void setBackTestParam(const algo::BackTestParam& param) override { this->param = param; }
    void setStrategyInfo(const algo::StrategyInfo&) override {}
    // The run's accounts exist from prepare on, at the cash given.
    int32_t prepare(const std::map<std::string, double>& marketCash) override {
        preparedCash = marketCash;
        startsAtPrepare = starts.load();
        for (const auto& [market, cash] : marketCash) {
            algo::Account account;
            account.id = "u1-" + market;
            account.market = market;
            account.cash = cash;
            records.push_back(account);
        }
        return prepareCode;
    }
    std::vector<algo::Account> accountRecords() override { return prepareCode == 0 ? records : std::vector<algo::Account>(); }
    int32_t start() override {
        ++starts;
        return 0;
    }
    void stop() override { ++stops; }
    void sendRunnerEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        received.push_back(event->getEName());
    }
    void persistDailyData() override {}
    std::vector<int32_t> ids() {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }
    algo::IRunnerEventSink* sink = nullptr;
    algo::BackTestParam param;
    int32_t prepareCode = 0;
    std::map<std::string, double> preparedCash;
    int startsAtPrepare = -1;
    std::vector<algo::Account> records;
    std::atomic<int> starts{0}, stops{0};
    std::mutex mutex;
    std::vector<int32_t> received;
};

struct StartUpFixture : ::testing::Test {
    void SetUp() override {
        Tavrin::init_eno_messages();
        for (const std::string id : {"S1", "S1BI"}) service.addInstance(id, "u1");
        service.start();
        bars.start();
        data->downloader = download;
        option.user = "u1";
        option.router.user.userId = "u1";
        option.strategy.strategy_endpoint = service.endpoint();
        option.strategy.kbar_endpoint = bars.endpoint();
        option.strategy.bars.insert(Tavrin::BarOption{10, 1, 60});
        option.strategy.match_interval = 60;
        option.strategy.symbols = {"600000.CS"};
        option.endpoints.timeout_ms = 10000;
    }
    void TearDown() override {
        algo::setLocalRunnerFactory(nullptr);
        bars.stop();
        service.stop();
    }
    std::shared_ptr<CountingProxy> make(const std::string& instanceId, Tavrin::StrategyOption::Kind kind) {
        option.strategy.instance_id = instanceId;
        option.strategy.kind = kind;
        Tavrin::StrategyProxy::Wiring parts;
        parts.option = &option;
        parts.data.dataApi = data;
        parts.data.retrySleepMs = 0;
        return std::make_shared<CountingProxy>(std::move(parts));
    }

    strategy_test::StrategyServiceStandIn service{"u1"};
    strategy_test::BarSignalStandIn bars;
    std::shared_ptr<CalendarDataApi> data = std::make_shared<CalendarDataApi>();
    std::shared_ptr<strategy_test::RecordingDownload> download = std::make_shared<strategy_test::RecordingDownload>();
    GlobalOption option;
};

TEST_F(StartUpFixture, BackTestStartUp) {
    auto proxy = make("S1BI", Tavrin::StrategyOption::kBackTest);
    ASSERT_TRUE(proxy->init());
    EXPECT_EQ(proxy->clock().mode(), Tavrin::Clock::kSimulated);
    EXPECT_EQ(proxy->nowMs(), service.instance("S1BI").backTestParam.startTimestamp);
    EXPECT_EQ(proxy->initialized.load(), 1);
    ASSERT_TRUE(service.waitCount(algo::EN_EXTERNAL_IN_READY, 1));
    const std::vector<int32_t> subscribed = service.subscribedIds("S1BI");
    EXPECT_TRUE(contains(subscribed, algo::EN_EXTERNAL_OUT_QUOTE));
    EXPECT_FALSE(contains(subscribed, algo::EN_EXTERNAL_OUT_FIRST_QUOTE));
    EXPECT_TRUE(contains(subscribed, algo::EN_BACKTEST_START_RSP));
    EXPECT_EQ(proxy->armedCount(), 0u);  // no analyzer timer
    EXPECT_FALSE(proxy->hasHandler(algo::EN_EXTERNAL_OUT_LOCAL_TIMER));
    // In order: create and start, init info, parameters, configuration write, the start.
    for (const int32_t id : {algo::EN_BACKTEST_CREATE_START_REQ, algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ,
                             algo::EN_BACKTEST_GET_PARAM_BY_ID_REQ, algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ,
                             algo::EN_BACKTEST_START_REQ})
        EXPECT_EQ(service.count(id), 1u) << id;
    EXPECT_EQ(service.received(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM).at(0)->getResName(), "S1BI");
    proxy->stop(0);
    EXPECT_EQ(proxy->stops.load(), 1);
}

TEST_F(StartUpFixture, LiveOneMinuteStartUpGoesOnPastARefusedConfigurationWrite) {
    service.refuse(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    option.strategy.realtime.timer_cycle = 500;
    auto proxy = make("S1", Tavrin::StrategyOption::kSimulation);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(proxy->init());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(proxy->clock().mode(), Tavrin::Clock::kWall);
    EXPECT_EQ(proxy->getTradeDate(), 20210104);
    ASSERT_TRUE(service.waitCount(algo::EN_EXTERNAL_IN_READY, 1));
    const std::vector<int32_t> subscribed = service.subscribedIds("S1");
    EXPECT_FALSE(contains(subscribed, algo::EN_EXTERNAL_OUT_QUOTE));  // not a tick match bar
    EXPECT_TRUE(contains(subscribed, algo::EN_EXTERNAL_OUT_FIRST_QUOTE));
    EXPECT_FALSE(contains(subscribed, algo::EN_BACKTEST_START_RSP));
    EXPECT_TRUE(proxy->hasHandler(algo::EN_EXTERNAL_OUT_QUOTE) || !proxy->serviceHandler(algo::EN_EXTERNAL_OUT_QUOTE));
    EXPECT_TRUE(proxy->hasHandler(algo::EN_EXTERNAL_OUT_LOCAL_TIMER) ||
                !proxy->serviceHandler(algo::EN_EXTERNAL_OUT_LOCAL_TIMER));
    EXPECT_EQ(proxy->armedCount(), 1u);  // the analyzer timer
    EXPECT_EQ(service.count(algo::EN_BACKTEST_START_REQ), 0u);
    proxy->stop(0);
}

TEST_F(StartUpFixture, TimerCycleZeroArmsNothing) {
    option.strategy.realtime.timer_cycle = 0;
    auto proxy = make("S1", Tavrin::StrategyOption::kSimulation);
    ASSERT_TRUE(proxy->init());
    EXPECT_EQ(proxy->armedCount(), 0u);
    // The timer thread runs all the same: an event armed now fires into the queue.
    proxy->countAll({algo::EN_EXTERNAL_OUT_LOCAL_TIMER});
    proxy->addTimerAt(kiv::createEvent(algo::EN_EXTERNAL_OUT_LOCAL_TIMER, "", ""), 0);
    while (proxy->timers.load() == 0) ASSERT_EQ(proxy->waitForShutdown(100), 0);
    proxy->stop(0);
}

TEST_F(StartUpFixture, LocalReplayTalksToTheRunner) {
    auto runner = std::make_shared<FakeRunner>();
    algo::setLocalRunnerFactory([runner] { return runner; });
    option.strategy.backtest.local_replay = true;
    auto proxy = make("S1BI", Tavrin::StrategyOption::kBackTest);
    ASSERT_TRUE(proxy->init());
    EXPECT_EQ(runner->sink, proxy.get());
    EXPECT_EQ(runner->starts.load(), 1);
    EXPECT_EQ(runner->param.startDate, "20210104");
    const std::vector<int32_t> posted = runner->ids();
    for (const int32_t id : {algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM, algo::EN_BACKTEST_START_REQ, algo::EN_EXTERNAL_IN_READY})
        EXPECT_TRUE(contains(posted, id)) << id;
    EXPECT_EQ(service.count(algo::EN_BACKTEST_START_REQ), 0u);
    EXPECT_TRUE(proxy->hasHandler(algo::EN_BACKTEST_START_RSP));
    proxy->stop(0);
    EXPECT_EQ(runner->stops.load(), 1);

    algo::setLocalRunnerFactory(nullptr);  // no runner installed: start-up cannot begin
    auto without = make("S1BI", Tavrin::StrategyOption::kBackTest);
    try {
        without->init();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "[ENO_BACKTEST_CANNOT_START]Module [strategy] no local back-test runner");
    }
}

// The runner is set up before on_initialize, with the run's cash, and its accounts are the
// strategy's from then on; a runner whose set-up failed gives none (its end is queued).
TEST_F(StartUpFixture, LocalReplayAccountsAreReadableInOnInitialize) {
    struct Case {
        int32_t prepareCode;
        double cashAtInitialize;
    };
    for (const Case& c : {Case{0, 1000000}, Case{Tavrin::ENO_BACKTEST_INIT_DOWNSTREAM_FAIL, -1}}) {
        SCOPED_TRACE(c.prepareCode);
        auto runner = std::make_shared<FakeRunner>();
        runner->prepareCode = c.prepareCode;
        algo::setLocalRunnerFactory([runner] { return runner; });
        option.strategy.backtest.local_replay = true;
        option.strategy.backtest.cash = {{"CS", 1000000}, {"CF", 0}};
        auto proxy = make("S1BI", Tavrin::StrategyOption::kBackTest);
        ASSERT_TRUE(proxy->init());
        EXPECT_EQ(runner->preparedCash, option.strategy.backtest.cash);
        EXPECT_EQ(runner->startsAtPrepare, 0);
        EXPECT_EQ(runner->starts.load(), 1);
        EXPECT_EQ(proxy->cashAtInitialize, c.cashAtInitialize);
        proxy->stop(0);
    }
}

TEST_F(StartUpFixture, FailureAtTheRebuildStepLeavesNoThread) {
    auto warm = make("S1", Tavrin::StrategyOption::kSimulation);  // the process's own threads start once
    ASSERT_TRUE(warm->init());
    warm->stop(0);
    warm.reset();
    const size_t before = threadCount();
    download->codes = {5};  // the first download fails
    auto proxy = make("S1", Tavrin::StrategyOption::kSimulation);
    try {
        proxy->init();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "[ENO_PARAM_EMPTY]Module [Strategy] Strategy rebuild data fail");
    }
    EXPECT_TRUE(proxy->isStopped());
    EXPECT_EQ(proxy->stops.load(), 0);  // onStop is the user's: not for a start-up that failed
    proxy.reset();
    // The remote clients end their threads on their own once released.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (threadCount() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(threadCount(), before);
}

// ---- the loop under every producer (run under ThreadSanitizer) ---------------------------------

struct RuntimeThread : StartUpFixture {};

TEST_F(RuntimeThread, EveryProducerTheLoopAndStopFromAnotherThread) {
    option.strategy.realtime.timer_cycle = 1;
    auto proxy = make("S1", Tavrin::StrategyOption::kSimulation);
    ASSERT_TRUE(proxy->init());
    proxy->countAll({algo::EN_EXTERNAL_OUT_LOCAL_TIMER, algo::EN_EXTERNAL_OUT_BAR, algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC,
                     algo::EN_QUOTE});
    // The service pushes once the strategy is ready, as the real one does: a push before the
    // subscription reaches it goes to no one.
    ASSERT_TRUE(service.waitCount(algo::EN_EXTERNAL_IN_READY, 1));
    ASSERT_TRUE(contains(service.subscribedIds("S1"), algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC));
    constexpr int kEach = 200;
    std::thread service_([&] {  // the service listener's delivery thread
        for (int i = 0; i < kEach; ++i) service.push(algo::EN_EXTERNAL_OUT_MARKET_DYNAMIC, "S1", algo::MarketDynamicInfo());
    });
    algo::KBar bar;  // a bar of the strategy's match interval, so that it goes to the loop
    bar.symbol = "600000.CS";
    bar.timeSpan = option.strategy.match_interval;
    bar.timeStop = proxy->nowMs();
    std::thread signal([&] {  // the bar client's callback
        for (int i = 0; i < kEach; ++i) proxy->onNewBar(bar);
    });
    std::thread runner([&] {  // a local runner's worker
        algo::IRunnerEventSink* sink = proxy.get();
        for (int i = 0; i < kEach; ++i) sink->pushEvent(kiv::createEvent(algo::EN_QUOTE, "", ""));
    });
    std::thread stopper([&] {
        while (proxy->bars.load() < kEach || proxy->runnerEvents.load() < kEach || proxy->pushed.load() < kEach ||
               proxy->timers.load() < 3)
            std::this_thread::yield();
        proxy->stop(0);
    });
    EXPECT_EQ(proxy->waitForShutdown(-1), 0);  // the loop, until the stop from the other thread
    for (std::thread* t : {&service_, &signal, &runner, &stopper}) t->join();
    EXPECT_TRUE(proxy->isStopped());
    EXPECT_EQ(proxy->stops.load(), 1);
    EXPECT_EQ(proxy->runOnce(-1), -1);
}

TEST_F(RuntimeThread, BlockedEndlessWaitReturnsOnStop) {
    auto proxy = make("S1", Tavrin::StrategyOption::kSimulation);
    ASSERT_TRUE(proxy->init());
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        proxy->waitForShutdown(-1);
        returned = true;
    });
    proxy->stop(0);
    loop.join();  // would hang if the wait were not woken
    EXPECT_TRUE(returned.load());
}

TEST_F(RuntimeThread, StopTwiceFromTwoThreadsRunsOnce) {
    auto proxy = make("S1", Tavrin::StrategyOption::kSimulation);
    ASSERT_TRUE(proxy->init());
    std::thread first([&] { proxy->stop(0); });
    std::thread second([&] { proxy->stop(0); });
    first.join();
    second.join();
    EXPECT_EQ(proxy->stops.load(), 1);
    EXPECT_EQ(proxy->serviceClient(), nullptr);
}

// The service's delivery thread keeps pushing while the last owner releases a proxy that was
// never stopped: the listener outlives the proxy in the client, and what it is handed after the
// release is dropped, never put into the released queue.
TEST(RuntimeListener, DeliveriesGoOnWhileAnUnstoppedProxyIsReleased) {
    auto service = std::make_shared<strategy_test::FakeService>();
    GlobalOption option;
    option.strategy.instance_id = "S1";
    Tavrin::StrategyProxy::Wiring parts;
    parts.option = &option;
    parts.makeClient = service->factory();
    auto proxy = std::make_shared<Tavrin::StrategyProxy>(std::move(parts));
    proxy->createRemoteClient();
    proxy->subscribeRemote(algo::EN_EXTERNAL_OUT_QUOTE, "S1", false);
    const auto quote = [] { return kiv::createEvent(algo::EN_EXTERNAL_OUT_QUOTE, "", ""); };
    ASSERT_TRUE(service->push(quote()));
    ASSERT_EQ(proxy->queueSize(), 1u);
    std::atomic<bool> pushing{true};
    std::atomic<int> delivered{0};
    std::thread deliveries([&] {
        while (pushing.load()) {
            service->push(quote());
            delivered.fetch_add(1);
        }
    });
    while (delivered.load() < 100) std::this_thread::yield();
    proxy.reset();
    const int atRelease = delivered.load();
    while (delivered.load() < atRelease + 100) std::this_thread::yield();
    pushing.store(false);
    deliveries.join();
    EXPECT_TRUE(service->push(quote()));  // still subscribed: the client was never terminated
}

// A new client's listener replaces the old one on the same queue: the old one, still held by
// its client, queues nothing more while the new one delivers.
TEST(RuntimeListener, AReplacedListenerQueuesNothing) {
    auto first = std::make_shared<strategy_test::FakeService>();
    auto second = std::make_shared<strategy_test::FakeService>();
    GlobalOption option;
    option.strategy.instance_id = "S1";
    Tavrin::StrategyProxy::Wiring parts;
    parts.option = &option;
    int made = 0;
    parts.makeClient = [&](const std::string& name, kiv::RemoteEventClient::StateCallback callback) {
        return (made++ == 0 ? first : second)->factory()(name, std::move(callback));
    };
    auto proxy = std::make_shared<Tavrin::StrategyProxy>(std::move(parts));
    const auto quote = [] { return kiv::createEvent(algo::EN_EXTERNAL_OUT_QUOTE, "", ""); };
    proxy->createRemoteClient();
    proxy->subscribeRemote(algo::EN_EXTERNAL_OUT_QUOTE, "S1", false);
    ASSERT_TRUE(first->push(quote()));
    ASSERT_EQ(proxy->queueSize(), 1u);

    proxy->createRemoteClient();
    proxy->subscribeRemote(algo::EN_EXTERNAL_OUT_QUOTE, "S1", false);
    EXPECT_TRUE(first->push(quote()));  // the old client still delivers to its listener
    EXPECT_EQ(proxy->queueSize(), 1u);
    EXPECT_TRUE(second->push(quote()));
    EXPECT_EQ(proxy->queueSize(), 2u);
}

TEST(RuntimeQueue, PastTheCapOnlyQuotesAndBarsAreDroppedUnderConcurrentProducers) {
    Tavrin::EventQueue queue;
    constexpr uint64_t kCap = 1000;
    queue.setDropLevel(kCap);
    constexpr int kEach = 2000;
    const int32_t kinds[] = {algo::EN_EXTERNAL_OUT_QUOTE, algo::EN_EXTERNAL_OUT_BAR, algo::EN_QUOTE,
                             algo::EN_EXTERNAL_OUT_ORDER_UPDATE, algo::EN_EXTERNAL_OUT_LOCAL_TIMER,
                             algo::EN_EXTERNAL_OUT_EXIT};
    std::vector<std::thread> producers;
    for (const int32_t id : kinds) {
        producers.emplace_back([&queue, id] {
            for (int i = 0; i < kEach; ++i) queue.push(kiv::createEvent(id, "", ""));
        });
    }
    for (std::thread& t : producers) t.join();
    std::map<int32_t, int> kept;
    kiv::EventPtr event;
    while (queue.pop(event, 0)) ++kept[event->getEName()];
    for (const int32_t id : {algo::EN_EXTERNAL_OUT_ORDER_UPDATE, algo::EN_EXTERNAL_OUT_LOCAL_TIMER,
                             algo::EN_EXTERNAL_OUT_EXIT})
        EXPECT_EQ(kept[id], kEach) << id;
    const int droppable = kept[algo::EN_EXTERNAL_OUT_QUOTE] + kept[algo::EN_EXTERNAL_OUT_BAR] + kept[algo::EN_QUOTE];
    EXPECT_EQ(droppable + static_cast<int>(queue.droppedCount()), 3 * kEach);
    EXPECT_LE(droppable, static_cast<int>(kCap));
}

// A push of several events keeps their order, and past the drop level drops only the quotes and
// bars among them, as single pushes would.
TEST(RuntimeQueue, APushOfSeveralKeepsTheirOrderAndDropsOnlyMarketDataPastTheCap) {
    Tavrin::EventQueue queue;
    queue.setDropLevel(2);
    ASSERT_TRUE(queue.push(kiv::createEvent(algo::EN_EXTERNAL_OUT_LOCAL_TIMER, "", "")));
    const std::vector<int32_t> pushed = {algo::EN_QUOTE, algo::EN_EXTERNAL_OUT_ORDER_UPDATE, algo::EN_QUOTE,
                                         algo::EN_EXTERNAL_OUT_BAR, algo::EN_EXTERNAL_OUT_EXIT};
    std::vector<kiv::EventPtr> events;
    for (const int32_t id : pushed) events.push_back(kiv::createEvent(id, "", ""));
    EXPECT_EQ(queue.push(events), 2u);
    EXPECT_EQ(queue.droppedCount(), 2u);
    std::vector<int32_t> popped;
    kiv::EventPtr event;
    while (queue.pop(event, 0)) popped.push_back(event->getEName());
    EXPECT_EQ(popped, (std::vector<int32_t>{algo::EN_EXTERNAL_OUT_LOCAL_TIMER, algo::EN_QUOTE,
                                            algo::EN_EXTERNAL_OUT_ORDER_UPDATE, algo::EN_EXTERNAL_OUT_EXIT}));
    EXPECT_EQ(queue.push(std::vector<kiv::EventPtr>{}), 0u);
}

// Two threads hand one event back and forth through two queues: every push must wake the pop
// that sleeps on it, whether the pop watched the count first or slept at once. A lost wake-up
// shows as a pop that times out.
TEST(RuntimeQueue, PingPongBetweenTwoThreadsLosesNoWakeUp) {
    constexpr int kRounds = 20000;
    constexpr int64_t kPatienceMs = 10000;
    for (const std::chrono::microseconds watch : {std::chrono::microseconds(0), Tavrin::EventQueue::kSpinWait}) {
        Tavrin::EventQueue ping;
        Tavrin::EventQueue pong;
        ping.setSpinWait(watch);
        pong.setSpinWait(watch);
        std::atomic<int> answered{0};
        std::thread partner([&] {
            kiv::EventPtr event;
            for (int i = 0; i < kRounds && ping.pop(event, kPatienceMs); ++i) {
                pong.push(event);
                answered.fetch_add(1, std::memory_order_relaxed);
            }
        });
        int returned = 0;
        kiv::EventPtr event;
        for (int i = 0; i < kRounds; ++i) {
            ping.push(kiv::createEvent(algo::EN_EXTERNAL_OUT_LOCAL_TIMER, "", ""));
            if (!pong.pop(event, kPatienceMs)) break;
            ++returned;
        }
        ping.wakeAll();
        partner.join();
        EXPECT_EQ(returned, kRounds) << "watch " << watch.count() << " us";
        EXPECT_EQ(answered.load(), kRounds) << "watch " << watch.count() << " us";
        EXPECT_EQ(ping.size() + pong.size(), 0u);
    }
}

TEST(RuntimeTimer, TimerFiresIntoTheQueueWhileItIsStoppedFromAnotherThread) {
    GlobalOption option;
    option.user = "u1";
    option.strategy.instance_id = "S1";
    Tavrin::StrategyProxy::Wiring parts;
    parts.option = &option;
    parts.makeClient = [](const std::string&, kiv::RemoteEventClient::StateCallback) { return nullptr; };
    auto proxy = std::make_shared<CountingProxy>(std::move(parts));
    proxy->countAll({algo::EN_EXTERNAL_OUT_LOCAL_TIMER});
    proxy->addTimerRepeat(kiv::createEvent(algo::EN_EXTERNAL_OUT_LOCAL_TIMER, "", ""), 1);
    proxy->addTimerAt(kiv::createEvent(algo::EN_EXTERNAL_OUT_LOCAL_TIMER, "", ""), 0);
    proxy->start();
    std::thread stopper([&] {
        while (proxy->timers.load() < 5) std::this_thread::yield();
        proxy->stop(0);
    });
    EXPECT_EQ(proxy->waitForShutdown(-1), 0);
    stopper.join();
    EXPECT_GE(proxy->timers.load(), 5);
}

}  // namespace
