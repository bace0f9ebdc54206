/*
 * Drives the bar service client against a loopback servant that plays scripted replies. The lower
 * tests call get_history_bars with a request context whose callbacks collect bars, waits and
 * failed attempts; the upper ones go through the proxy adapter, which cuts a date range into
 * chunks and builds frames, or through the module that creates it. The servant and its call log
 * are shared by the whole process, so both fixtures reset the script and load mode in SetUp, and
 * request counts are taken as differences from a remembered log size.
 */
#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <cmath>
#include <memory>

#include "data/bar/bar_fetch.h"
#include "data/bar/kbar_data_imp.h"
#include "data/bar/kbar_tsb_adapter.h"
#include "data/bar/kbar_zel_adapter.h"
#include "data/refdata/wex_exception.h"
#include "framework/rpc/communicator.h"
#include "tests/data/bar/bar_store_fixture.h"
#include "tests/support/bar/bar_servant.h"

namespace {

using bar_test::BarServant;
using bar_test::same;
using bar_test::table;
using market_fixture::kStockA;
using market_fixture::kStockB;

BarServant& service() { return bar_test::fixtureService(); }

// The client stops before static destruction: its threads would still log while the framework
// log is torn down.
class ClientEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { kiv::Communicator::getInstance()->terminate(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

std::shared_ptr<Tavrin::KBarObjProxy> proxy() { return bar_test::fixtureServiceProxy(); }

class BarFetchThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service().script({});
        service().setLoadMode(3);
        context_.proxy = proxy();
        // Waits are recorded instead of slept, so retries finish at once and their lengths can be
        // compared.
        context_.sleeper = [this](int seconds) { sleeps_.push_back(seconds); };
        context_.request.barType = 2;
        context_.request.interval = 1;
        context_.request.binType = 3;
        context_.request.tradeDates = {20240102};
        context_.on_bar = [this](const algo::KBar& bar) { bars_.push_back(bar); };
        before_ = service().calls().size();
    }
    size_t calls() const { return service().calls().size() - before_; }

    Tavrin::KBarRequestContext context_;
    std::vector<int> sleeps_;
    std::vector<algo::KBar> bars_;
    size_t before_ = 0;
};

// A reply code either ends the fetch or leads to a wait and another request. In the first row two
// replies of 8 cost 15 seconds each and the third request delivers the 240 bars of the day. Codes
// 12 and 15 both end as 15 without a retry, while 206 ends as success with no bars.
TEST_F(BarFetchThreadTest, ResultCodesRetryOrEndTheFetch) {
    using Step = BarServant::Step;
    struct Case {
        std::vector<Step> script;
        int rc;
        std::vector<int> sleeps;
        size_t calls;
        size_t bars;
    };
    // The row of ten 5s expects ten waits for ten requests: a wait is recorded after the last
    // failure too, before the code is returned.
    const std::vector<Case> cases = {
        {{{8}, {8}, {0}}, 0, {15, 15}, 3, 240},
        {{{12}}, 15, {}, 1, 0},
        {{{15}}, 15, {}, 1, 0},
        {{{206}}, 0, {}, 1, 0},
        {std::vector<Step>(10, Step{5}), 5, std::vector<int>(10, 1), 10, 0},
        {{{-3}, {0, 0}}, 0, {1}, 2, 240},
        {{{0, 7}}, 9, {}, 1, 0},
        {{{0, 3, true}}, 11, {}, 1, 0},
        {{{0, 3, false, true}, {0}}, 0, {1}, 2, 240},  // an undecodable reply is retried as 13
    };
    for (const Case& c : cases) {
        // gtest runs SetUp once per test, so each row calls it again to renew the script and the
        // base of calls(). It leaves bars_ and sleeps_ alone, which is why the loop clears them
        // itself.
        SetUp();
        service().script(c.script);
        EXPECT_EQ(Tavrin::get_history_bars(context_, {kStockA}), c.rc) << c.script.front().ret;
        EXPECT_EQ(sleeps_, c.sleeps) << c.script.front().ret;
        EXPECT_EQ(calls(), c.calls) << c.script.front().ret;
        EXPECT_EQ(bars_.size(), c.bars) << c.script.front().ret;
        bars_.clear();
        sleeps_.clear();
    }
}

// The configuration bounds a download's attempts: each failed one is told, the last ends the fetch
// with its code; a bound outside 1 to 10 is taken as the nearest of them.
TEST_F(BarFetchThreadTest, BoundedAttemptsTellEachFailure) {
    using Step = BarServant::Step;
    using Told = std::vector<std::array<int, 3>>;
    struct Case {
        int maxAttempts;
        std::vector<Step> script;
        int rc;
        Told told;
    };
    // In the third row the bound 0 counts as 1: the first 5 is told as {1, 1, 5} and ends the
    // fetch, and the scripted success is not asked for. The last row scripts eleven failures, one
    // more than the largest bound uses.
    const std::vector<Case> cases = {
        {3, {{5}, {5}, {5}, {0}}, 5, {{1, 3, 5}, {2, 3, 5}, {3, 3, 5}}},
        {3, {{8}, {0}}, 0, {{1, 3, 8}}},
        {0, {{5}, {0}}, 5, {{1, 1, 5}}},
        {50, std::vector<Step>(11, Step{5}), 5, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        service().script(c.script);
        Told told;
        context_.max_attempts = c.maxAttempts;
        context_.on_failed_attempt = [&told](int attempt, int attempts, int rc) {
            told.push_back({attempt, attempts, rc});
        };
        EXPECT_EQ(Tavrin::get_history_bars(context_, {kStockA}), c.rc) << c.maxAttempts;
        if (c.maxAttempts > 10) {
            EXPECT_EQ(told.size(), 10u);
            EXPECT_EQ(told.back(), (std::array<int, 3>{10, 10, 5}));
        } else {
            EXPECT_EQ(told, c.told) << c.maxAttempts;
        }
        // Each told failure is one request, and a successful end adds one more: the second row
        // tells one failure and makes 1 + 1 = 2 requests.
        EXPECT_EQ(calls(), std::max<size_t>(told.size(), 1) + (c.rc == 0 ? 1 : 0)) << c.maxAttempts;
        bars_.clear();
        sleeps_.clear();
    }
}

// With load mode 0 the 2 * 240 bars arrive while the byte count and the speed stay at zero; the
// next test sees bytes counted under mode 3.
TEST_F(BarFetchThreadTest, PlainBarsCountNoBytes) {
    service().setLoadMode(0);
    ASSERT_EQ(Tavrin::get_history_bars(context_, {kStockA, kStockB}), 0);
    EXPECT_EQ(bars_.size(), 480u);
    EXPECT_EQ(context_.total_bytes, 0u);
    EXPECT_EQ(context_.last_speed, 0.0);
}

TEST_F(BarFetchThreadTest, OneDateGoesInTradeDateAndGroupsWin) {
    EXPECT_EQ(Tavrin::get_history_bars(context_, {}), 0);
    EXPECT_EQ(calls(), 0u);
    algo::KBarGroup group;
    // on_bar is still set from SetUp, yet once on_group is present the bars go to it alone, as a
    // whole group.
    context_.on_group = [&](const algo::KBarGroup& g) { group = g; };
    ASSERT_EQ(Tavrin::get_history_bars(context_, {kStockA}), 0);
    EXPECT_TRUE(bars_.empty());
    EXPECT_EQ(group.bars.size(), 240u);
    EXPECT_GT(context_.total_bytes, 0u);
    context_.request.tradeDates = {20240103, 20240105};
    ASSERT_EQ(Tavrin::get_history_bars(context_, {kStockA}), 0);
    const auto log = service().calls();
    const algo::KBarSetReq& one = log[log.size() - 2].request;
    EXPECT_EQ(one.tradeDate, 20240102);
    EXPECT_TRUE(one.tradeDates.empty());
    EXPECT_EQ(one.binType, 3);
    const algo::KBarSetReq& two = log.back().request;
    EXPECT_EQ(two.tradeDate, 0);
    EXPECT_EQ(two.tradeDates, (std::vector<int32_t>{20240103, 20240105}));
    // The callback assigns rather than appends, so 480 is the second fetch alone: two dates of 240
    // bars in one group.
    EXPECT_EQ(group.bars.size(), 480u);
}

// ---- the service client ------------------------------------------------------------------

class BarServiceClientThreadTest : public bar_test::BarStoreTest {
  protected:
    void SetUp() override {
        service().script({});
        service().setLoadMode(3);
        client_ = std::make_shared<Tavrin::KBarZelProxyAdapter>(nullptr, host_, proxy(), Tavrin::BarContextMap{});
        client_->set_sleeper([this](int seconds) { sleeps_.push_back(seconds); });
    }
    Tavrin::BarOptions options(bool preFill, std::vector<std::string> fields = {}) {
        return Tavrin::BarOptions("real", preFill, std::move(fields), "");
    }

    std::shared_ptr<Tavrin::KBarZelProxyAdapter> client_;
    std::vector<int> sleeps_;
};

// The callback takes the place of downloading count dates from position and returns a speed, from
// which the next step follows: 2.0 doubles it, 1.0 keeps it, 0.0 halves it. The first step keeps
// dates times symbols at 300, so 300 symbols give 1 date and 10 symbols give 30.
TEST_F(BarServiceClientThreadTest, ChunksFollowTheSymbolLimitAndTheSpeed) {
    std::vector<std::pair<int, int>> chunks;
    auto fast = [&](int position, int count) {
        chunks.emplace_back(position, count);
        return 2.0;
    };
    // The refused call must not reach the callback: chunks is not cleared before the next
    // comparison, so a chunk recorded here would make that one fail.
    try {
        client_->get_valid_req_param(5, 301, 60, fast);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "symbol size too big!!! must be less than 300!!!");
    }
    client_->get_valid_req_param(3, 300, 60, [&](int position, int count) {
        chunks.emplace_back(position, count);
        return 1.0;
    });
    EXPECT_EQ(chunks, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}}));
    chunks.clear();
    client_->get_valid_req_param(100, 10, 60, fast);
    EXPECT_EQ(chunks, (std::vector<std::pair<int, int>>{{0, 30}, {30, 60}, {90, 10}}));

    // Slow chunks: smaller steps, never the same dates again; the fourth one gives up.
    chunks.clear();
    // Two slow answers halve the step, 30 to 15 to 7 in whole numbers, and steady ones then keep
    // it at 7 until position 94, where 6 dates are left.
    int slow = 2;
    client_->get_valid_req_param(100, 10, 60, [&](int position, int count) {
        chunks.emplace_back(position, count);
        return slow-- > 0 ? 0.0 : 1.0;
    });
    EXPECT_EQ(chunks, (std::vector<std::pair<int, int>>{{0, 30}, {30, 15}, {45, 7}, {52, 7}, {59, 7}, {66, 7},
                                                         {73, 7}, {80, 7}, {87, 7}, {94, 6}}));
    EXPECT_THROW(client_->get_valid_req_param(100, 10, 60, [](int, int) { return 0.0; }), std::logic_error);
}

TEST_F(BarServiceClientThreadTest, SlowChunkKeepsItsBarsOnce) {
    int64_t now = 0;
    // The lambda holds now by reference, so the client must not read its clock after this test
    // body ends. Each reading moves on by 1000, so no two are equal.
    client_->set_clock([&] { return now += 1000; });  // every chunk takes seconds
    const auto frames = client_->get_bars(20240102, 20240105, std::vector{ref(kStockA), ref(kStockB)}, 60,
                                          options(false, {"close"}));
    auto& close = table(frames, "close");
    // Three trade dates of 240 minutes give 720 rows. Pre-filling is off, so a last chunk that was
    // never fetched would show as NaN in row 719.
    ASSERT_EQ(close.get_double_column(kStockA).size(), 720u);
    EXPECT_EQ(client_->dropped_bars(), 0u);
    EXPECT_FALSE(std::isnan(close.get_double_column(kStockA)[719]));
}

TEST_F(BarServiceClientThreadTest, FailuresAndUnservedReads) {
    service().script(std::vector<BarServant::Step>(10, BarServant::Step{5}));
    try {
        client_->get_bars(20240102, 20240102, ref(kStockA), 60, options(true));
        ADD_FAILURE();
    } catch (const WexException& e) {
        EXPECT_EQ(e.getErrCode(), 5);
    }
    // Code 206 gives the stock a frame with an empty close column, whereas the holiday below gives
    // no frame at all.
    service().script({{206}});
    const auto none = client_->get_bars(20240102, 20240102, ref(kStockA), 60, options(true));
    ASSERT_EQ(none.count(kStockA), 1u);
    EXPECT_TRUE(table(none, kStockA).get_double_column("close").empty());
    EXPECT_TRUE(client_->get_bars(20240104, 20240104, ref(kStockA), 60, options(true)).empty());
    // From here on the log must not grow: reads by count return nothing, a save reports 0, no
    // table helper is handed out, and an unknown field is refused before a request is sent.
    const size_t before = service().calls().size();
    EXPECT_TRUE(client_->get_bars_by_count(market_fixture::sessionMs(20240105, 10), 5, ref(kStockA), 60,
                                           options(true)).empty());
    EXPECT_TRUE(client_->get_bars_by_count(0, 5, std::vector{ref(kStockA)}, 60, options(true)).empty());
    EXPECT_EQ(service().calls().size(), before);
    EXPECT_EQ(client_->save_data("BAR_MIN_1_SH", 2, 1, algo::KBar()), 0);
    EXPECT_FALSE(client_->get_kbar_helper(kStockA, 60));
    EXPECT_THROW(client_->get_bars(20240102, 20240105, std::vector{ref(kStockA)}, 60, options(true, {"vwap"})),
                 std::logic_error);
    EXPECT_EQ(service().calls().size(), before);
}

TEST_F(BarServiceClientThreadTest, BarModuleWithoutCacheReadsTheService) {
    // The binary frame, and the HTTP-carried envelope a plain router key selects.
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http);
        Tavrin::KBarModuleConfig config;
        config.host = host_;
        config.endpoint.is_http = http;
        config.endpoint.servant = http ? bar_test::kBarHttpServantName : bar_test::kBarServantName;
        config.endpoint.endpoint = kiv::RZ_Endpoint(service().endpoint());
        config.request_context = {{"X-GUID", "bar-test"}};
        auto api = Tavrin::KBarDataImp::create(nullptr, config);
        const size_t before = service().calls().size();
        // kStockB has bars on two of the three trade dates, so 2 * 240 rows come back though
        // pre-filling is on; the local reader gives 720 rows for the same range.
        const auto frames = api->get_bar(20240102, 20240105, kStockB, "1min", options(true));
        EXPECT_EQ(table(frames, kStockB).get_double_column("close").size(), 480u);  // only the bars sent
        ASSERT_GT(service().calls().size(), before);
        EXPECT_EQ(service().calls().back().context.at("X-GUID"), "bar-test");
    }
}

// Both providers give the same frames for the same bars.
TEST_F(BarServiceClientThreadTest, SameFramesAsTheLocalReader) {
    Tavrin::KBarTsbAdapter local(filledCache(), host_);
    // On failure the ASSERT macros leave just this lambda, not the test, so later comparisons
    // still run. Each column is read through all three typed getters, so its type need not be
    // known. Doubles go through same(), because NaN marks missing bars and vector equality would
    // call two NaNs different.
    auto expectSame = [](const Tavrin::FrameMap& a, const Tavrin::FrameMap& b) {
        ASSERT_EQ(a.size(), b.size());
        for (const auto& [key, frame] : a) {
            auto& x = table(a, key);
            auto& y = table(b, key);
            ASSERT_EQ(x.get_columns(), y.get_columns()) << key;
            for (const std::string& column : x.get_columns()) {
                ASSERT_EQ(x.get_int_column(column), y.get_int_column(column)) << key << " " << column;
                ASSERT_EQ(x.get_string_column(column), y.get_string_column(column)) << key << " " << column;
                const auto& dx = x.get_double_column(column);
                const auto& dy = y.get_double_column(column);
                ASSERT_EQ(dx.size(), dy.size()) << key << " " << column;
                for (size_t i = 0; i < dx.size(); ++i) ASSERT_TRUE(same(dx[i], dy[i])) << key << column << i;
            }
        }
    };
    const std::vector<Tavrin::RefData> both{ref(kStockA), ref(kStockB)};
    // With pre-filling the service client pads high, low and open of a missing bar with NaN,
    // the local reader with the last close; every other field is filled alike.
    const std::vector<std::string> filledAlike{"close",        "pre_close",      "settle",  "pre_settle", "volume",
                                               "total_volume", "total_turnover", "turnover", "position"};
    for (int span : {60, 86400}) {
        expectSame(client_->get_bars(20240102, 20240105, both, span, options(false)),
                   local.get_bars(20240102, 20240105, both, span, options(false)));
        expectSame(client_->get_bars(20240102, 20240105, both, span, options(true, filledAlike)),
                   local.get_bars(20240102, 20240105, both, span, options(true, filledAlike)));
    }
    const auto remote = client_->get_bars(20240102, 20240105, both, 86400, options(true, {"high"}));
    const auto cached = local.get_bars(20240102, 20240105, both, 86400, options(true, {"high"}));
    EXPECT_TRUE(std::isnan(table(remote, "high").get_double_column(kStockB)[1]));
    EXPECT_EQ(table(cached, "high").get_double_column(kStockB)[1], bar_test::dailyBars(kStockB)[0].close);
    // The one-stock read is compared for kStockA, which has a bar at each time stop, so no padding
    // can differ. For kStockB the service would return fewer rows.
    expectSame(client_->get_bars(20240102, 20240105, ref(kStockA), 60, options(true)),
               local.get_bars(20240102, 20240105, ref(kStockA), 60, options(true)));
}

}  // namespace
