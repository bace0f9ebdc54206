// The bar supply under concurrent use: the stand-in pushes bars to the proxy's client threads
// while the strategy's loop cuts and clears the day's frames, other threads save batches into
// the day's cache, and the connection drops and comes back. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "data/bar/bar_group.h"
#include "strategy/signal/signal_proxy.h"
#include "support/rpc/client_environment.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using strategy_test::marketMs;
using strategy_test::waitFor;
constexpr int32_t kToday = 20210104;
const std::string kPushed = "600000.CS";
const std::string kBatched = "000001.CS";
constexpr int kBatchLengths = 30;  // batches of 1..30-minute bars
constexpr int kDrops = 3;

algo::KBar bar(const std::string& symbol, int64_t span, int64_t timeStop) {
    algo::KBar out;
    out.symbol = symbol;
    out.tradeDate = kToday;
    out.timeStop = timeStop;
    out.timeSpan = span;
    out.close = static_cast<double>(timeStop % 1000003);
    return out;
}

// Four bars of `minutes` length from 09:30 on, as one compressed group.
algo::KBarList batchOf(int minutes) {
    algo::KBarGroup group;
    group.key = kBatched;
    group.timeSpan = minutes * 60;
    for (int i = 1; i <= 4; ++i) group.bars.push_back(bar(kBatched, group.timeSpan, marketMs(kToday, 9, 30) + i * minutes * 60000LL));
    algo::KBarList batch;
    batch.binType = algo::KBT_BIN_GROUP_COMPRESS;
    std::string bin;
    EXPECT_TRUE(Tavrin::compressKBarGroup(group, bin));
    batch.binBuf = {bin};
    batch.binBufKey = {kBatched};
    return batch;
}

Tavrin::DayTimeStops minuteStops() {
    Tavrin::DayTimeStops stops;
    for (int i = 1; i <= 120; ++i) stops.emplace_back(kToday, marketMs(kToday, 9, 30) + i * 60000LL);
    return stops;
}

class BarSupplyConcurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        standIn.start();
        Tavrin::SignalSettings settings;
        settings.requiredBars = {{60, 100}};
        settings.matchInterval = 300;
        settings.instanceId = "inst-conc";
        cache = std::make_shared<Tavrin::KBarDataProxy>(data, data->bars);
        proxy = std::make_unique<Tavrin::SignalProxy>(Tavrin::SignalProxy::Wiring{cache, data, &context, settings});
        context.now = marketMs(kToday, 10, 0);  // started in trading: first batches only to the cache
        ASSERT_TRUE(proxy->initSignal("bar-user", standIn.endpoint(),
                                      [this](const algo::KBar& b) { context.onNewBar(b); }));
        proxy->startThread(kToday);
        ASSERT_TRUE(proxy->startedInTrading());
    }
    void TearDown() override {
        proxy.reset();
        standIn.stop();
    }

    std::vector<int64_t> pushedStopsSeen() {
        std::vector<int64_t> out;
        for (const algo::KBar& b : context.bars()) {
            if (b.symbol == kPushed && b.timeSpan == 60) out.push_back(b.timeStop);
        }
        return out;
    }

    strategy_test::BarSignalStandIn standIn;
    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    strategy_test::FakeContext context;
    std::shared_ptr<Tavrin::KBarDataProxy> cache;
    std::unique_ptr<Tavrin::SignalProxy> proxy;
};

// The strategy's loop: frames made for the day, filled a minute at a time and cut at each
// minute, then cleared; every cut sees exactly the rows filled so far.
void loopRounds(Tavrin::KBarDataProxy& cache, int rounds, std::atomic<int>& badCuts) {
    const Tavrin::DayTimeStops stops = minuteStops();
    for (int round = 0; round < rounds; ++round) {
        if (!cache.createCurrentDayFrames({kPushed, kBatched}, {{60, stops}})) ++badCuts;
        for (size_t i = 0; i + 1 < stops.size(); i += 7) {
            cache.updateCurrentDayFrame(60, kPushed, [&](Tavrin::DataTableField& frame) {
                while (frame.get_double_column("close").size() <= i) frame.add_double_value("close", 1.0);
            });
            uint32_t rows = 0;
            const Tavrin::FrameMap cut = cache.getCurrentCacheDF(kPushed, 60, stops[i].second, rows);
            const auto frame = cut.find(kPushed);
            if (rows != i + 1 || frame == cut.end() || frame->second->get_int_column("time_stop").size() != i + 1) {
                ++badCuts;
            }
            Tavrin::KBarDataProxy::CurrentDayBarGroup group;
            if (cache.currentDayBars(kBatched, 60, group) && group.group.bars.size() > 4) ++badCuts;
        }
        cache.clearCurrentDayFrames(kToday);
    }
}

TEST_F(BarSupplyConcurrency, PushedBarsFramesBatchesAndDroppedConnections) {
    proxy->subscribeBarSymbols({kPushed, kBatched});
    ASSERT_TRUE(standIn.servant().waitReceived([](const auto& events) {
        for (const auto& item : events) {
            if (item.event->getEName() == kiv::EN_SUBSCRIBE || item.event->getEName() == kiv::EN_SUBSCRIBE_BAT_REQ)
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(waitFor([&] { return standIn.barTags().size() >= 2; }));
    algo::KBarTimingNotify notice;
    notice.barList.data = {bar(kPushed, 300, marketMs(kToday, 15, 0))};
    standIn.scriptNotice(notice);
    proxy->regTimingDailyBarUpdate({kPushed, kBatched}, 54000);
    ASSERT_TRUE(waitFor([&] { return context.messages().size() == 1; }));

    std::latch go(5);
    std::atomic<bool> pushing{true};
    std::atomic<int64_t> pushedCount{0};
    std::atomic<int> badCuts{0};
    std::vector<int> batchCodes[2];
    std::vector<std::thread> threads;
    // The service pushing one-minute bars, each with its own time stop.
    threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int64_t n = 0; pushing.load(); ++n) {
            standIn.pushBar(bar(kPushed, 60, marketMs(kToday, 9, 31) + n * 1000));
            pushedCount.store(n + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady feed, not a flood
        }
    });
    threads.emplace_back([&] {
        go.arrive_and_wait();
        loopRounds(*cache, 20, badCuts);
    });
    // Two senders race on the same batches: each (date, length) goes to the cache once.
    for (int sender = 0; sender < 2; ++sender) {
        threads.emplace_back([&, sender] {
            go.arrive_and_wait();
            for (int minutes = 1; minutes <= kBatchLengths; ++minutes) {
                batchCodes[sender].push_back(proxy->onBarUpdateBat(kToday, 2, minutes, batchOf(minutes)));
            }
        });
    }
    go.arrive_and_wait();
    // The connection drops; each time the client comes back, subscribes again and registers the
    // same notice, which the service answers.
    for (int drop = 1; drop <= kDrops; ++drop) {
        const int64_t before = pushedCount.load();
        ASSERT_TRUE(waitFor([&] { return pushedCount.load() > before + 20; }));
        standIn.servant().closeConnections();
        ASSERT_TRUE(waitFor([&] { return context.messages().size() == static_cast<size_t>(drop) + 1; }));
        proxy->subscribeBarSymbols({kPushed, kBatched, "600004.CS"});  // the strategy's threads subscribe meanwhile
    }
    pushing.store(false);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(badCuts.load(), 0);
    for (const auto& codes : batchCodes) EXPECT_EQ(codes, std::vector<int>(kBatchLengths, 0));
    EXPECT_EQ(cache->currentDayBarKeys(), static_cast<size_t>(kBatchLengths));
    for (int minutes = 1; minutes <= kBatchLengths; ++minutes) {
        Tavrin::KBarDataProxy::CurrentDayBarGroup group;
        ASSERT_TRUE(cache->currentDayBars(kBatched, minutes * 60, group)) << minutes;
        EXPECT_EQ(group.group.bars.size(), 4u) << minutes;
    }
    EXPECT_EQ(standIn.timingRequests().size(), static_cast<size_t>(kDrops) + 1);
    EXPECT_EQ(proxy->subscribedSymbols(), (std::vector<std::string>{"000001.CS", "600000.CS", "600004.CS"}));

    // Once the connection is back for good, a last bar arrives; no pushed bar reached the
    // strategy twice (those pushed while it was down are lost), and each went to the local tables
    // as often as to the strategy.
    const int64_t last = marketMs(kToday, 14, 0);
    standIn.pushBar(bar(kPushed, 60, last));
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int64_t> seen = pushedStopsSeen();
        return std::find(seen.begin(), seen.end(), last) != seen.end();
    }));
    const std::vector<int64_t> seen = pushedStopsSeen();
    EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size());
    size_t stored = 0;
    for (const auto& saved : data->bars->saved()) stored += saved.bar.symbol == kPushed && saved.bar.timeSpan == 60;
    EXPECT_EQ(stored, seen.size());
}

}  // namespace
