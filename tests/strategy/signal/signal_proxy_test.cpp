// The bar-signal proxy's rules with a fake context and clock: start in trading, the first
// batch marked for the cache, bars after the timing notice, timing notices, start-up dates,
// the trading-day download and history by count. No bar client: nothing is sent.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/bar/bar_group.h"
#include "strategy/signal/signal_proxy.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

// Drives the proxy by direct calls and reads the outcome from the strategy context (messages,
// bars, exits), the data API (downloads, reads, saved bars), the day's cache and the log. Most
// tests set context.now, let make() wire a proxy to these and call startThread, after which
// startedInTrading() and firstTradeDate() can be checked. Context and data API last for the whole
// test while make() replaces the cache, so recorded counts carry over from one proxy to the next
// but cached bars do not. Client callbacks are invoked by the tests themselves, so nothing has to
// be waited for.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using strategy_test::marketMs;
// A Monday; the Saturday before it, 20210102, serves as the non-trading day.
constexpr int32_t kToday = 20210104;

algo::KBar bar(int64_t span, int32_t hour, int32_t minute, int32_t second = 0) {
    algo::KBar out;
    out.symbol = "600000.CS";
    out.tradeDate = kToday;
    out.timeStop = marketMs(kToday, hour, minute, second);
    out.timeSpan = span;
    out.close = 10;
    return out;
}

// The group inside is of 60-second bars whatever bar length a test later passes along with the
// batch. binBufKey and binBuf run in parallel: entry 0 of one names the compressed bytes in entry
// 0 of the other.
algo::KBarList oneGroup() {
    algo::KBarGroup group;
    group.key = "600000.CS";
    group.timeSpan = 60;
    group.bars = {bar(60, 9, 31)};
    algo::KBarList batch;
    batch.binType = algo::KBT_BIN_GROUP_COMPRESS;
    batch.binBufKey = {group.key};
    batch.binBuf.emplace_back();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(Tavrin::compressKBarGroup(group, batch.binBuf.back()));
    return batch;
}

class SignalProxyTest : public ::testing::Test {
  protected:
    // Puts a new cache into the fixture on each call, so cached() and cache-> refer to the proxy
    // made last; checks on an earlier proxy's cache must come before the next make(). The proxy
    // holds a plain pointer to context, which outlives it because tests keep their proxies as
    // locals.
    std::unique_ptr<Tavrin::SignalProxy> make(bool backTest = false,
                                              std::vector<Tavrin::SignalSettings::RequiredBar> required = {{60, 100},
                                                                                                          {86400, 20}}) {
        Tavrin::SignalSettings settings;
        settings.requiredBars = std::move(required);
        settings.matchInterval = 300;
        settings.instanceId = "inst-1S";
        settings.backTest = backTest;
        cache = std::make_shared<Tavrin::KBarDataProxy>(data, data->bars);
        auto proxy = std::make_unique<Tavrin::SignalProxy>(Tavrin::SignalProxy::Wiring{cache, data, &context, settings});
        // With a null client, initSignal fails for a live run and succeeds for a back-test, yet
        // the bar callback given to it is installed in both.
        proxy->setClientFactory([](const std::string&, kiv::RemoteEventClient::StateCallback) { return nullptr; });
        return proxy;
    }
    // Looks up the 60-second group only. A result of 0 stands for no entry as well as for an empty
    // one.
    size_t cached() {
        Tavrin::KBarDataProxy::CurrentDayBarGroup group;
        return cache->currentDayBars("600000.CS", 60, group) ? group.group.bars.size() : 0;
    }

    // Shared by all proxies of a test, so its records add up: compare with a count taken before
    // the call, or look at the last record.
    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    strategy_test::FakeContext context;
    std::shared_ptr<Tavrin::KBarDataProxy> cache;
};

TEST_F(SignalProxyTest, StartInTradingByTheClock) {
    struct Case {
        int64_t now;
        bool backTest;
        bool inTrading;
    };
    // The edges of the window: 15:00:09 still counts as in trading and 15:00:10 no longer does,
    // while 9:30:00 sharp is still a normal start. A back-test never starts in trading, even at
    // 10:00.
    const std::vector<Case> cases = {
        {marketMs(kToday, 10, 0), false, true},      {marketMs(kToday, 15, 0, 9), false, true},
        {marketMs(kToday, 15, 0, 10), false, false}, {marketMs(kToday, 9, 30), false, false},
        {marketMs(kToday, 10, 0), true, false},
    };
    for (const Case& c : cases) {
        context.now = c.now;
        auto proxy = make(c.backTest);
        // A new watch for each case, since the same line is expected once per case and not once
        // more each time.
        strategy_test::LogWatch log;
        proxy->startThread(kToday);
        EXPECT_EQ(proxy->startedInTrading(), c.inTrading) << c.now;
        // A back-test writes neither line; with inTrading false the text looked for is "start
        // normal!", and it must be absent.
        EXPECT_EQ(log.logicCount(c.inTrading ? "start in trading!" : "start normal!"), c.backTest ? 0 : 1) << c.now;
    }
}

TEST_F(SignalProxyTest, FirstTradeDateFromTheLargestCountSoFar) {
    data->tradingDays["CS"].clear();
    // Counts through plain integers, so values like 20200132 get in too. That makes 20210104 -
    // 20200101 = 10003 entries: enough for the 100 asked for below, too few for 50000.
    for (int32_t day = 20200101; day < kToday; ++day) data->tradingDays["CS"].insert(day);  // plenty of "dates"
    context.now = marketMs(kToday, 8, 0);
    auto proxy = make(false, {{60, 100}, {86400, 20}});
    proxy->startThread(kToday);
    // The last entry asks for max(100, 20) dates.
    EXPECT_EQ(proxy->firstTradeDate(), data->get_prev_trade_dates(kToday, 100, "CS", "D", 1).front());
    EXPECT_EQ(cache->firstTradeDate(), proxy->firstTradeDate());

    // A market without enough dates only writes its line; no entry with a count keeps today.
    strategy_test::LogWatch log;
    // A calendar that is too short is no error for the caller: startThread goes on and the first
    // date stays at today.
    auto shortCalendar = make(false, {{60, 50000}});
    shortCalendar->startThread(kToday);
    EXPECT_EQ(shortCalendar->firstTradeDate(), kToday);
    EXPECT_EQ(log.logicCount("getPrevTradingDay failed!currentTradeDate=20210104|maxPrepareCount=50000|tradeMarket=CS"),
              1);
    auto none = make(false, {{60, 0}});
    none->startThread(kToday);
    EXPECT_EQ(none->firstTradeDate(), kToday);
}

// The arguments (date, unit, count) decide whether a batch is the first of its kind, not the bars
// inside it.
TEST_F(SignalProxyTest, OnlyTheFirstBatchOfTheStartDateGoesToTheCacheOnly) {
    context.now = marketMs(kToday, 10, 0);
    auto proxy = make();
    proxy->startThread(kToday);
    ASSERT_TRUE(proxy->startedInTrading());
    // onlyToCache merges the groups into the day's cache; otherwise the batch is not the cache's.
    EXPECT_EQ(proxy->onBarUpdateBat(kToday, 2, 1, oneGroup()), 0);
    EXPECT_EQ(cached(), 1u);
    // Emptied so that cached() shows what the next call adds; otherwise the bar of the first batch
    // would still be counted.
    cache->clearCurrentDayBars();
    EXPECT_EQ(proxy->onBarUpdateBat(kToday, 2, 1, oneGroup()), 0);
    EXPECT_EQ(cached(), 0u);
    // Count 5 has not been seen on this date, so the batch is a first one again. Its group is
    // still of 60-second bars, which is why cached() finds it.
    EXPECT_EQ(proxy->onBarUpdateBat(kToday, 2, 5, oneGroup()), 0);  // another bar length: its first
    EXPECT_EQ(cached(), 1u);
    cache->clearCurrentDayBars();
    // The first batch of a later day: being first is not enough, the date must also be the one the
    // proxy started on.
    context.date = 20210105;
    EXPECT_EQ(proxy->onBarUpdateBat(20210105, 2, 1, oneGroup()), 0);
    EXPECT_EQ(cached(), 0u);

    context.now = marketMs(kToday, 8, 0);
    auto normal = make();
    normal->startThread(kToday);
    // Puts back the date moved on above, so that the normal start is the only difference from the
    // first call of this test.
    context.date = kToday;
    EXPECT_EQ(normal->onBarUpdateBat(kToday, 2, 1, oneGroup()), 0);
    EXPECT_EQ(cached(), 0u);
}

TEST_F(SignalProxyTest, BarsAfterTheNoticeReachOnlyTheCache) {
    struct Case {
        algo::KBar bar;
        int32_t notice;
        bool toStrategy;
    };
    // The notice time is in seconds of the day: 54000 = 15 * 3600, so 15:00. Withheld are bars of
    // the match interval (300) and daily bars (86400) that stop after it and before 20:00: 15:10
    // and 19:59 are held back, while 14:55 and 20:00 pass. A 60-second bar passes at 15:10 as
    // well, and notice 0 switches the rule off.
    const std::vector<Case> cases = {
        {bar(300, 15, 10), 54000, false}, {bar(300, 15, 10), 0, true},   {bar(60, 15, 10), 54000, true},
        {bar(300, 20, 0), 54000, true},   {bar(300, 14, 55), 54000, true}, {bar(86400, 19, 59), 54000, false},
    };
    for (const Case& c : cases) {
        // A proxy of its own for each case, because the registered notice time stays with the
        // proxy.
        auto proxy = make();
        proxy->initSignal("user", kiv::RZ_Endpoint(), [this](const algo::KBar& b) { context.onNewBar(b); });
        proxy->regTimingDailyBarUpdate({"600000.CS"}, c.notice);
        // Both recorders keep the bars of earlier cases, so the checks compare growth and not
        // totals.
        const size_t before = context.bars().size();
        const size_t saved = data->bars->saved().size();
        proxy->onNewBar(c.bar, true);
        EXPECT_EQ(context.bars().size() - before, c.toStrategy ? 1u : 0u) << c.bar.timeSpan << " " << c.notice;
        // Saving does not depend on the rule: a bar kept from the strategy is stored all the same.
        EXPECT_EQ(data->bars->saved().size() - saved, 1u);
    }
}

TEST_F(SignalProxyTest, TimingNoticesOnTradingDaysOnly) {
    auto proxy = make();
    proxy->initSignal("user", kiv::RZ_Endpoint(), [this](const algo::KBar& b) { context.onNewBar(b); });
    algo::KBarTimingNotify notice;
    // Three equal bars on purpose: each is handed on, none dropped as a duplicate, and the message
    // counts all three.
    notice.barList.data = {bar(300, 15, 0), bar(300, 15, 0), bar(300, 15, 0)};
    context.now = marketMs(20210102, 15, 0);  // Saturday
    proxy->onTimingNotify(notice);
    EXPECT_TRUE(context.messages().empty());
    context.now = marketMs(kToday, 15, 0);
    proxy->onTimingNotify(notice);
    ASSERT_EQ(context.messages().size(), 1u);
    EXPECT_EQ(context.messages()[0].first, 4);
    EXPECT_EQ(context.messages()[0].second, "timing bar notify!trade date=20210104,data size=3");
    EXPECT_EQ(context.bars().size(), 3u);
}

TEST_F(SignalProxyTest, TradingDayDownloadOnlyWhenStartedInTrading) {
    context.pool = {"600000.CS", "000001.CS", "RB2105.CF"};
    context.now = marketMs(kToday, 8, 0);
    auto normal = make();
    normal->startThread(kToday);
    // Returns 0 here as in the in-trading case, so only the recorded downloads tell the two apart.
    EXPECT_EQ(normal->downloadTradingDayBars(kToday), 0);
    EXPECT_TRUE(data->downloads().empty());

    context.now = marketMs(kToday, 10, 0);
    auto trading = make();
    trading->startThread(kToday);
    EXPECT_EQ(trading->downloadTradingDayBars(kToday), 0);
    std::map<std::string, std::vector<std::string>> tables;
    for (const auto& d : data->downloads()) {
        EXPECT_EQ(d.start, kToday);
        EXPECT_EQ(d.end, kToday);
        tables[d.table] = d.symbols;
    }
    // Two bar lengths (one minute, one day) for each of the two markets in the pool, CS and CF,
    // give 4 tables. Checked before the lookups below, as operator[] would add a missing table and
    // change the size.
    EXPECT_EQ(tables.size(), 4u);
    EXPECT_EQ(tables["BAR_MIN_1_CS"], (std::vector<std::string>{"600000.CS", "000001.CS"}));
    EXPECT_EQ(tables["BAR_DAY_1_CF"], std::vector<std::string>{"RB2105.CF"});
}

TEST_F(SignalProxyTest, HistoryByCountAndBarFields) {
    auto proxy = make();
    // Unit 2 counts minutes and unit 0 days, so {2, 15} must be read as "15min" and {0, 1} as
    // "1day".
    const std::vector<std::pair<std::pair<int, int>, std::string>> spans = {
        {{2, 1}, "1min"}, {{2, 5}, "5min"}, {{2, 15}, "15min"}, {{2, 30}, "30min"}, {{2, 60}, "60min"}, {{0, 1}, "1day"}};
    for (const auto& [span, text] : spans) {
        Tavrin::BarsByCountRequest request;
        request.unit = span.first;
        request.count = span.second;
        request.number = 10;
        request.endTimeMs = 123;
        request.symbol = "600000.CS";
        Tavrin::FrameMap result;
        proxy->getBarsByCount(result, request);
        EXPECT_EQ(result.count("read"), 1u);
        EXPECT_EQ(data->bars->reads().back().timespan, text);
    }
    Tavrin::BarsByCountRequest list;
    list.symbols = {"600000.CS", "000001.CS"};
    list.number = 3;
    Tavrin::FrameMap result;
    proxy->getBarsByCount(result, list);
    EXPECT_EQ(data->bars->reads().back().symbols, list.symbols);
    // Only the count changes, to one that is in none of the pairs above; the length is refused
    // with an exception instead of being rounded to a near one.
    list.count = 2;
    try {
        proxy->getBarsByCount(result, list);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "unsupported time span!!!");
    }

    // One unsupported name among supported ones is enough for true; an empty list has none.
    EXPECT_FALSE(Tavrin::SignalProxy::hasUnsupportedBarField({"close", "volume"}));
    EXPECT_FALSE(Tavrin::SignalProxy::hasUnsupportedBarField({}));
    EXPECT_TRUE(Tavrin::SignalProxy::hasUnsupportedBarField({"close", "vwap"}));
}

TEST_F(SignalProxyTest, NoBarClientFailsOutsideABackTestOnly) {
    auto live = make(false);
    EXPECT_FALSE(live->initSignal("user", kiv::RZ_Endpoint(), nullptr));
    auto backTest = make(true);
    EXPECT_TRUE(backTest->initSignal("user", kiv::RZ_Endpoint(), nullptr));
    // The cache is that of the back-test, the proxy made last.
    EXPECT_TRUE(cache->isBackTest());
    backTest->subscribeBarSymbols({"600000.CS"});  // one line, nothing sent
    EXPECT_TRUE(backTest->subscribedSymbols().empty());
    // A lost connection of a back-test without the reconnect flag ends the strategy.
    testing::internal::CaptureStdout();
    backTest->onConnectState(false, "tcp -h 127.0.0.1 -p 1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connect signal proxy failed!tcp -h 127.0.0.1 -p 1\n");
    EXPECT_EQ(context.exits(), std::vector<int32_t>{-1});
    // Both proxies report to the same context, so a size still at 1 means the live one asked for
    // no exit.
    live->onConnectState(false, "x");
    EXPECT_EQ(context.exits().size(), 1u);
}

// A lost bar-signal connection ends only a back-test that needs the platform's service; the
// run's own stop closing the client is no loss, and a local replay, which reads the local
// cache, waits the loss out as it does for the strategy service.
TEST_F(SignalProxyTest, LostConnectionsByKindOfRun) {
    struct Case {
        const char* name;
        bool backTest;
        bool localReplay;
        bool reconnect;
        bool stopping;
        std::string said;
        size_t exits;
        const char* logged;
    };
    const std::string failed = "connect signal proxy failed!tcp -h 127.0.0.1 -p 1\n";
    const Case cases[] = {
        {"platform back-test", true, false, false, false, failed, 1, "onClose! tcp"},
        {"platform back-test, reconnecting", true, false, true, false, "", 0, "onClose! tcp"},
        {"local replay", true, true, false, false, "", 0, "onClose! wait for reconnect..|endpoint=tcp"},
        {"live", false, false, false, false, "", 0, "onClose! tcp"},
        {"platform back-test, stopping", true, false, false, true, "", 0, "bar client closed while stopping"},
        {"local replay, stopping", true, true, false, true, "", 0, "bar client closed while stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tavrin::SignalSettings settings;
        settings.instanceId = "inst-1BI";
        settings.backTest = c.backTest;
        settings.localReplay = c.localReplay;
        settings.reconnect = c.reconnect;
        strategy_test::FakeContext runContext;
        // Built without make(), so no client factory is set and cache is still null; only stop()
        // and the connection callback are run. runContext is declared first and so outlives the
        // proxy that points to it.
        Tavrin::SignalProxy proxy(Tavrin::SignalProxy::Wiring{cache, data, &runContext, settings});
        if (c.stopping) proxy.stop();
        strategy_test::LogWatch log;
        testing::internal::CaptureStdout();
        proxy.onConnectState(false, "tcp -h 127.0.0.1 -p 1");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
        EXPECT_EQ(runContext.exits().size(), c.exits);
        EXPECT_EQ(log.logicCount(c.logged), 1);
    }
}

// The bar client's threads hold its connection callback and may report a close after the
// proxy was freed (the data manager frees it at shutdown): the late notice reaches nothing.
TEST_F(SignalProxyTest, ConnectionNoticesAfterTheProxyIsGoneReachNothing) {
    kiv::RemoteEventClient::StateCallback kept;
    auto proxy = make(true);
    // Replaces the factory set by make() and must do so before initSignal, which calls it. The
    // callback is kept by the test, as a client's thread would keep it.
    proxy->setClientFactory([&kept](const std::string&, kiv::RemoteEventClient::StateCallback callback) {
        kept = std::move(callback);
        return nullptr;
    });
    ASSERT_TRUE(proxy->initSignal("user", kiv::RZ_Endpoint(), nullptr));
    ASSERT_TRUE(kept);
    testing::internal::CaptureStdout();
    // While the proxy lives the callback works and ends the back-test with -1; without this step,
    // silence after the reset would prove nothing.
    kept(false, kiv::RZ_Endpoint());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(context.exits(), std::vector<int32_t>{-1});
    proxy.reset();
    kept(false, kiv::RZ_Endpoint());
    kept(true, kiv::RZ_Endpoint());
    EXPECT_EQ(context.exits().size(), 1u);
}

}  // namespace
