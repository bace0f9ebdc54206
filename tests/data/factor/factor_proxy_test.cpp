// The factor API end to end on the fixture: the same frames from the service stand-in and from
// a cache holding the stand-in's data.

#include <gtest/gtest.h>

#include <cmath>

#include "common/eno_codes.h"
#include "data/factor/factor_local.h"
#include "data/factor/factor_service.h"
#include "data/refdata/wex_exception.h"
#include "factor_env.h"
#include "support/factor/factor_stand_in.h"

namespace {

using factor_fixture::FactorStandIn;
using factor_test::canonical;
using factor_test::kStockA;
using factor_test::kStockB;
using FramePtr = std::shared_ptr<Tavrin::FactorDataFrame>;

GlobalOption optionFor(const FactorStandIn* standIn) {
    GlobalOption option;
    option.user = "tester";
    if (standIn == nullptr) return option;  // the default cache mode: local
    option.cache.mode = CacheOption::kNone;
    bool isHttp = false;
    EXPECT_TRUE(parseEndpointCommand(standIn->endpoint(), isHttp, option.endpoints.factor.endpoint));
    option.endpoints.factor.is_http = false;
    option.endpoints.factor.servant = "algo.FactorTsbReadServer.FDataServerObj";
    return option;
}

// One stand-in and one filled cache for the suite: opening a cache costs seconds.
struct Shared {
    Shared()
        : standIn(factor_fixture::serviceData(), factor_fixture::factors()),
          cache(factor_test::filledCache(dir.path)),
          remote(Tavrin::FactorProxy::create(optionFor(&standIn), nullptr, host.host)),
          local(Tavrin::FactorProxy::create(optionFor(nullptr), cache, host.host)) {}

    factor_test::Host host;
    FactorStandIn standIn;
    factor_test::TempDir dir;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache;
    std::shared_ptr<Tavrin::FactorApi> remote;
    std::shared_ptr<Tavrin::FactorApi> local;
};

// Each test is a new object, but all of them work on the one Shared instance, so whatever a test
// changes there is visible to the next.
class FactorProxyThread : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared = new Shared(); }
    // Deleting here, not at process exit, runs TempDir's destructor and removes the cache
    // directory.
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override { shared->standIn.setScript({}); }

    // Runs the operation on both APIs and expects the same frame; returns the service's.
    template <typename Op>
    FramePtr both(Op op) {
        FramePtr fromService = op(*remote);
        FramePtr fromCache = op(*local);
        // Compared in canonical form since row and column order may differ between providers. Two
        // null frames also compare equal, which is why callers assert that the result is not null.
        EXPECT_EQ(canonical(fromService), canonical(fromCache));
        return fromService;
    }

    static std::vector<double> column(const FramePtr& frame, const std::string& name) {
        return frame->get_double_column(name);
    }

    static Shared* shared;
    // These references bind when the test object is constructed, which is after SetUpTestSuite has
    // created shared.
    FactorStandIn& standIn = shared->standIn;
    std::shared_ptr<Tavrin::FactorApi>& remote = shared->remote;
    std::shared_ptr<Tavrin::FactorApi>& local = shared->local;
};
Shared* FactorProxyThread::shared = nullptr;

::testing::AssertionResult numbersAre(const std::vector<double>& actual, const std::vector<double>& expected) {
    if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "size " << actual.size();
    for (size_t i = 0; i < actual.size(); ++i) {
        // NaN is unequal to itself, so an expected NaN needs its own test. An actual NaN where a
        // number is expected fails the plain comparison.
        const bool same = std::isnan(expected[i]) ? std::isnan(actual[i]) : actual[i] == expected[i];
        if (!same) return ::testing::AssertionFailure() << "at " << i << ": " << actual[i];
    }
    return ::testing::AssertionSuccess();
}

// Stands for a cell without a value in the expected columns.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(FactorProxyThread, CreatePicksTheProviderByCacheMode) {
    // get_provider is called on the concrete FactorProxy, hence the first pair of casts; the
    // second pair tells which provider sits behind it.
    auto* service = dynamic_cast<Tavrin::FactorProxy*>(remote.get());
    auto* tsb = dynamic_cast<Tavrin::FactorProxy*>(local.get());
    ASSERT_TRUE(service && tsb);
    EXPECT_TRUE(dynamic_cast<Tavrin::FactorDataZelProvider*>(service->get_provider().get()));
    EXPECT_TRUE(dynamic_cast<Tavrin::FactorDataTsbProvider*>(tsb->get_provider().get()));
}

TEST_F(FactorProxyThread, OneFieldDailyAndFilled) {
    auto daily = both([](Tavrin::FactorApi& api) {
        return api.get_one_field("pe_daily", {kStockA, kStockB}, 20240102, 20240105, 0, true);
    });
    ASSERT_TRUE(daily);
    EXPECT_EQ(daily->get_index_name(), "trade_date");
    // The window spans four dates but has three trade days: 20240104 gets no row.
    EXPECT_EQ(daily->get_int_column("trade_date"), (std::vector<int64_t>{20240102, 20240103, 20240105}));
    EXPECT_TRUE(numbersAre(column(daily, kStockA), {10.5, 11.0, 11.5}));
    // The second symbol has no value on 20240103. A daily factor leaves NaN there and does not
    // repeat the 20.0 of the day before.
    EXPECT_TRUE(numbersAre(column(daily, kStockB), {20.0, kNaN, 21.0}));

    // Count 3 ending on the holiday: the trade days before it (the calendar holds two).
    auto counted = both([](Tavrin::FactorApi& api) {
        // Start 0 with a count of 3 counts trade days back from the end date.
        return api.get_one_field("pe_daily", {kStockA}, 0, market_fixture::kHoliday, 3, true);
    });
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->get_int_column("trade_date"), (std::vector<int64_t>{20240102, 20240103}));

    auto holding = both([](Tavrin::FactorApi& api) {
        return api.get_one_field("float_shares", {kStockA, kStockB}, 20240102, 20240105, 0, true);
    });
    ASSERT_TRUE(holding);
    // The 1100 row is dated 20240103, yet that day still shows 1000; 1100 first appears on the
    // next trade day, 20240105.
    EXPECT_TRUE(numbersAre(column(holding, kStockA), {1000, 1000, 1100}));  // fill 2: the value before the day
    // One row from 20230601 covers the whole window, which works because the provider also
    // delivers rows from before its start.
    EXPECT_TRUE(numbersAre(column(holding, kStockB), {500, 500, 500}));

    auto report = both([](Tavrin::FactorApi& api) {
        return api.get_one_field("eps_report", {kStockA, kStockB}, 20240102, 20240105, 0, false);
    });
    ASSERT_TRUE(report);
    // Not strict: Q4 counts from its publication on 20240103.
    EXPECT_TRUE(numbersAre(column(report, kStockA), {0.8, 1.2, 1.2}));
    EXPECT_TRUE(numbersAre(column(report, kStockB), {0.5, 0.5, 0.5}));
}

TEST_F(FactorProxyThread, OneFieldFailures) {
    for (auto* api : {remote.get(), local.get()}) {
        // Nothing delivered: no column, 208.
        EXPECT_FALSE(api->get_one_field("pe_daily", {market_fixture::kLongSymbol}, 20240102, 20240105, 0, true));
        // A factor without metadata gives a null frame as well.
        EXPECT_FALSE(api->get_one_field("unknown", {kStockA}, 20240102, 20240105, 0, true));
        // A window without trade days.
        EXPECT_FALSE(api->get_one_field("pe_daily", {kStockA}, 20240104, 20240104, 0, true));
        // An empty symbol list is no failure: the frame exists and prints as nothing.
        auto empty = api->get_one_field("pe_daily", {}, 20240102, 20240105, 0, true);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->print(), "");
        // A symbol unknown to the reference data has no market: the calendar raises.
        EXPECT_THROW(api->get_one_field("pe_daily", {"nowhere"}, 20240102, 20240105, 0, true), WexException);
    }
}

TEST_F(FactorProxyThread, FieldOneSymbol) {
    auto frame = both([](Tavrin::FactorApi& api) {
        return api.get_field_one_symbol({"pe_daily", "float_shares", "eps_report"}, kStockB, 20240102, 20240105, 0,
                                        true);
    });
    ASSERT_TRUE(frame);
    // The trade date column plus one column for each of the three factors.
    EXPECT_EQ(frame->get_columns().size(), 4u);
    EXPECT_TRUE(numbersAre(column(frame, "pe_daily"), {20.0, kNaN, 21.0}));
    EXPECT_TRUE(numbersAre(column(frame, "float_shares"), {500, 500, 500}));
    // Strict: in January the published period is Q3 of last year.
    EXPECT_TRUE(numbersAre(column(frame, "eps_report"), {0.5, 0.5, 0.5}));

    for (auto* api : {remote.get(), local.get()}) {
        // An empty factor list gives null, unlike the empty symbol list of get_one_field.
        EXPECT_FALSE(api->get_field_one_symbol({}, kStockA, 20240102, 20240105, 0, true));
        // One unknown factor voids the whole frame, even though pe_daily alone could be read.
        EXPECT_FALSE(api->get_field_one_symbol({"pe_daily", "unknown"}, kStockA, 20240102, 20240105, 0, true));
    }
    // A failing provider call ends the operation, whichever factor it was for.
    standIn.setScript({FactorStandIn::Mode::kResult, 8, 2});
    EXPECT_FALSE(remote->get_field_one_symbol({"pe_daily", "float_shares"}, kStockA, 20240102, 20240105, 0, true));
}

TEST_F(FactorProxyThread, FieldOneDay) {
    // Report 0 takes the latest period known for each symbol on the day: Q4 with 1.2 for the
    // first, Q3 with 0.5 for the second. A given period must match exactly, so 20231231 leaves the
    // second symbol at NaN and 20230930 gives 0.8 and 0.5. The daily factor ignores the period, so
    // pe is the same in all cases.
    struct Case {
        int32_t report;
        std::vector<double> pe, eps;
    } cases[] = {
        {0, {11.0, kNaN}, {1.2, 0.5}},
        {20231231, {11.0, kNaN}, {1.2, kNaN}},
        {20230930, {11.0, kNaN}, {0.8, 0.5}},
    };
    for (const Case& c : cases) {
        auto frame = both([&](Tavrin::FactorApi& api) {
            return api.get_field_one_day({"pe_daily", "eps_report"}, {kStockA, kStockB, kStockA}, 20240103, c.report);
        });
        ASSERT_TRUE(frame) << c.report;
        EXPECT_EQ(frame->get_index_name(), "symbol");
        // The index repeats the request as it was given, duplicates included.
        EXPECT_EQ(frame->get_string_column("symbol"), (std::vector<std::string>{kStockA, kStockB, kStockA}));
        auto pe = c.pe;
        pe.push_back(kNaN);  // a repeated symbol is written in its first row only
        auto eps = c.eps;
        eps.push_back(kNaN);
        EXPECT_TRUE(numbersAre(column(frame, "pe_daily"), pe)) << c.report;
        EXPECT_TRUE(numbersAre(column(frame, "eps_report"), eps)) << c.report;
    }
    EXPECT_FALSE(local->get_field_one_day({"unknown"}, {kStockA}, 20240103, 0));
}

TEST_F(FactorProxyThread, TableData) {
    auto frame = both([](Tavrin::FactorApi& api) {
        return api.get_table_data("holders", {kStockA, kStockB}, 20240102, 20240105, 0, {});
    });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->get_index_name(), "trade_date");
    const auto columns = frame->get_columns();
    ASSERT_EQ(columns.size(), 4u);
    // The two key columns come first; the others are compared by name inside both().
    EXPECT_EQ(columns[0], "trade_date");
    EXPECT_EQ(columns[1], "symbol");
    // Per trade day: A's Q3 rows (two holders), B's Q3 row; strict keeps Q3 all January.
    EXPECT_EQ(frame->get_int_column("trade_date").size(), 9u);

    auto narrowed = both([](Tavrin::FactorApi& api) {
        // Count 1 ending on 20240103 selects that single day. The unknown column name is left out
        // without failing the call.
        return api.get_table_data("holders", {kStockA}, 0, 20240103, 1, {"ratio", "absent"});
    });
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(narrowed->get_columns(), (std::vector<std::string>{"trade_date", "symbol", "ratio"}));
    // One day and one report still give two rows, one for each holder.
    EXPECT_TRUE(numbersAre(column(narrowed, "ratio"), {0.3, 0.2}));

    for (auto* api : {remote.get(), local.get()}) {
        // With no symbols the answer is an empty frame even for an unknown factor; the same factor
        // with a symbol gives null.
        auto empty = api->get_table_data("unknown", {}, 20240102, 20240105, 0, {});
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->get_columns().empty());
        EXPECT_FALSE(api->get_table_data("unknown", {kStockA}, 20240102, 20240105, 0, {}));
    }
}

TEST_F(FactorProxyThread, RawData) {
    auto daily = both([](Tavrin::FactorApi& api) { return api.get_raw_data("pe_daily", kStockA, 20240102, 20240105); });
    ASSERT_TRUE(daily);
    EXPECT_EQ(daily->get_columns(), (std::vector<std::string>{"trade_date", "pe_daily"}));
    // Raw data has no index: trade_date is an ordinary column here.
    EXPECT_EQ(daily->get_index_name(), "");
    EXPECT_TRUE(numbersAre(column(daily, "pe_daily"), {10.5, 11.0, 11.5}));

    auto table = both([](Tavrin::FactorApi& api) { return api.get_raw_data("holders", kStockA, 20240102, 20240105); });
    ASSERT_TRUE(table);
    // A report with several holders spreads over several rows: Q3 has two and appears twice, Q4
    // has one.
    EXPECT_EQ(table->get_int_column("report"), (std::vector<int64_t>{20230930, 20230930, 20231231}));

    standIn.setScript({FactorStandIn::Mode::kResult, 8, 2});
    EXPECT_FALSE(remote->get_raw_data("pe_daily", kStockA, 20240102, 20240105));
}

}  // namespace

namespace {

// The data module owns the factor module: once its host is gone, operations fail instead of
// reaching freed tools.
TEST(FactorProxyHost, GoneHostFailsEveryOperation) {
    auto host = std::make_shared<factor_test::Host>();
    std::weak_ptr<Tavrin::FactorDataHost> weak = host->host;
    // Provider and proxy both receive the weak pointer, so neither keeps the host alive.
    auto provider = std::make_shared<Tavrin::FactorDataTsbProvider>(weak);
    Tavrin::FactorProxy api(provider, weak);
    // Frees the last owner of the host; from here the weak pointer cannot be locked.
    host.reset();
    EXPECT_FALSE(api.get_one_field("pe_daily", {kStockA}, 20240102, 20240105, 0, true));
    EXPECT_FALSE(api.get_field_one_symbol({"pe_daily"}, kStockA, 20240102, 20240105, 0, true));
    EXPECT_FALSE(api.get_field_one_day({"pe_daily"}, {kStockA}, 20240102, 0));
    EXPECT_FALSE(api.get_table_data("holders", {kStockA}, 20240102, 20240105, 0, {}));
    Tavrin::FactorMeta meta;
    // A lost host is reported with the same code as an unknown factor, and meta is not to be read.
    EXPECT_EQ(provider->get_factor_meta("pe_daily", meta), Tavrin::ENO_DATA_NOT_EXIST);
}

}  // namespace
