// The factor download adaptor against the loopback factor service, saving into a real cache.
#include <gtest/gtest.h>

#include "common/eno_codes.h"
#include "data/factor/factor_service.h"
#include "factor_env.h"
#include "support/factor/factor_stand_in.h"
#include "tests/support/data/table_rows.h"

namespace {

using factor_fixture::FactorStandIn;
using Mode = FactorStandIn::Mode;

GlobalOption downloadOption(const FactorStandIn& standIn) {
    GlobalOption option;
    option.user = "tester";
    option.endpoints.timeout_ms = 5000;
    bool isHttp = false;
    EXPECT_TRUE(parseEndpointCommand(standIn.endpoint(), isHttp, option.endpoints.factor.endpoint));
    option.endpoints.factor.servant = "algo.FactorTsbReadServer.FDataServerObj";
    return option;
}

size_t rows(const std::shared_ptr<Tavrin::LocalCacheProxy>& cache, const std::string& table) {
    return tavrin_test::tableRowCount(cache->get_store(), table);
}

class FactorDownloadThread : public ::testing::Test {
  protected:
    FactorDownloadThread()
        : standIn(factor_fixture::serviceData(), factor_fixture::factors()),
          provider(std::make_shared<Tavrin::FactorDataZelProvider>(host.host)) {
        cache = std::make_shared<Tavrin::LocalCacheProxy>(factor_fixture::factors(), factor_test::cacheOption(dir.path));
        EXPECT_EQ(cache->open(), 0);
        provider->init(cache, downloadOption(standIn));
        // Records the requested pauses instead of waiting, so the retry test runs at once and can
        // check their lengths.
        provider->set_sleeper([this](int seconds) { sleeps.push_back(seconds); });
    }

    factor_test::Host host;
    factor_test::TempDir dir;
    FactorStandIn standIn;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache;
    std::shared_ptr<Tavrin::FactorDataZelProvider> provider;
    std::vector<int> sleeps;
};

TEST_F(FactorDownloadThread, RequestAndSave) {
    // A whole range goes out as one request. It names no symbols and selects them through
    // symbolSets instead.
    ASSERT_EQ(provider->download_by_range("holders", 20240101, 20240131), 0);
    const auto calls = standIn.calls();
    ASSERT_EQ(calls.size(), 1u);
    const algo::FactorDataReq& request = calls[0].request;
    EXPECT_EQ(request.clientInfo.user, "tester");
    EXPECT_EQ(request.factors, std::vector<std::string>{"holders"});
    EXPECT_TRUE(request.symbols.empty());
    EXPECT_EQ(request.compressType, 2);
    EXPECT_EQ(request.symbolSets, (std::map<std::string, int32_t>{{"CS.SET", 0}}));
    EXPECT_TRUE(request.extFlag2);
    EXPECT_EQ(request.extValue, 1);
    EXPECT_GT(rows(cache, "holders"), 0u);

    ASSERT_EQ(provider->download_one_day("pe_daily", 20240102), 0);
    EXPECT_EQ(rows(cache, "pe_daily"), 2u);
    EXPECT_TRUE(provider->is_support_table("pe_daily"));
    // Support and range download are separate answers: pe_daily is supported but fetched by day,
    // revenue is fetched by range, and an unknown table gets false for both.
    EXPECT_FALSE(provider->is_download_by_range("pe_daily"));
    EXPECT_TRUE(provider->is_download_by_range("revenue"));
    EXPECT_FALSE(provider->is_support_table("x"));
    EXPECT_FALSE(provider->is_download_by_range("x"));
    EXPECT_FALSE(provider->is_download_by_symbols("revenue"));
    EXPECT_EQ(provider->download_min_kbar("revenue", {"a"}, 20240102), 0);
}

TEST_F(FactorDownloadThread, NotReadyWaitsAndRetries) {
    // Two not-ready replies use up the queue and the third call succeeds, hence three calls with a
    // 15 second pause after each failure.
    standIn.queueScripts({{Mode::kResult, Tavrin::ENO_DATA_NOT_READY, 2}, {Mode::kResult, Tavrin::ENO_DATA_NOT_READY, 2}});
    ASSERT_EQ(provider->download_one_day("pe_daily", 20240102), 0);
    EXPECT_EQ(standIn.calls().size(), 3u);
    EXPECT_EQ(sleeps, (std::vector<int>{15, 15}));
    EXPECT_EQ(rows(cache, "pe_daily"), 2u);

    standIn.clearCalls();
    // Unlike the queue, this script keeps answering. Error 5 is tried eleven times, the first call
    // plus ten retries, and then returned unchanged.
    standIn.setScript({Mode::kResult, 5, 2});
    EXPECT_EQ(provider->download_one_day("pe_daily", 20240102), 5);
    EXPECT_EQ(standIn.calls().size(), 11u);
    standIn.setScript({Mode::kUndecodable, 0, 1});
    EXPECT_EQ(provider->download_one_day("pe_daily", 20240102), Tavrin::ENO_DATA_COMPRESS_FAIL);
}

TEST_F(FactorDownloadThread, EmptyRepliesAndReleasedCache) {
    // Nothing in the window: a daily factor has no data that day, a report factor is fine.
    EXPECT_EQ(provider->download_one_day("pe_daily", 20240106), Tavrin::ENO_DATA_NOT_EXSIT);
    EXPECT_EQ(provider->download_by_range("revenue", 19900101, 19900105), 0);
    // Closes the cache and drops the fixture's reference. The provider must then return an error
    // for a day that downloads normally while the cache is open.
    cache->close();
    cache.reset();
    EXPECT_EQ(provider->download_one_day("pe_daily", 20240102), Tavrin::ENO_DATA_NOT_EXIST);
}

// A factor with a sourceName resolves to that table, one without to itself: f1 and f3 both give
// f2, and the duplicates collapse into one entry. The unknown x passes through unchanged.
TEST(FactorResolveTables, SourceTablesDistinctAndSorted) {
    std::vector<algo::Factor> factors = factor_fixture::factors();
    for (const char* name : {"f1", "f2", "f3"}) {
        algo::Factor f;
        f.name = name;
        f.ftype = 5;
        if (std::string(name) != "f2") f.sourceName = "f2";
        factors.push_back(f);
    }
    // The host gets the extended list, since the provider looks up each sourceName through it.
    factor_test::Host host(factors);
    Tavrin::FactorDataZelProvider provider(host.host);
    std::vector<std::string> tables{"f2", "f1", "f3"};
    provider.resolve_tables(tables);
    EXPECT_EQ(tables, std::vector<std::string>{"f2"});
    tables = {"f2", "f1", "f3", "x"};
    provider.resolve_tables(tables);
    EXPECT_EQ(tables, (std::vector<std::string>{"f2", "x"}));
}

}  // namespace
