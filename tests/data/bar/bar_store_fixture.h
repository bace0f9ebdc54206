#pragma once
// A local cache in a fresh directory holding the fixture's 1-minute and daily bars of both
// stocks, and the data host over the fixture's market.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "data/bar/bar_provider.h"
#include "data/bar/kbar_zel_adapter.h"
#include "framework/rpc/communicator.h"
#include "data/cache/local_cache.h"
#include "tests/support/bar/bar_market.h"
#include "tests/support/bar/bar_servant.h"
#include "tests/support/market/market_fixture.h"

namespace bar_test {

// A loopback bar service holding the fixture's bars, shared by the suites of the program (one
// servant and one communicator per process). Suites reset its script and load mode.
inline BarServant& fixtureService() {
    static BarServant* servant = [] {
        auto* s = new BarServant();
        s->start();
        holdFixtureBars(*s);
        return s;
    }();
    return *servant;
}

inline std::shared_ptr<Tavrin::KBarObjProxy> fixtureServiceProxy() {
    kiv::ServantProxy* p = kiv::Communicator::getInstance()->stringToProxy(fixtureService().servantText());
    return std::make_shared<Tavrin::KBarObjProxy>(p);
}

class BarStoreTest : public ::testing::Test {
  protected:
    BarStoreTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bar_test_XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        option_.path = dir_;
        option_.db.write_buffer_size = 1 << 20;
        option_.db.block_cache_size = 1 << 20;
        option_.db.max_open_files = 256;
        host_ = makeHost();
    }
    ~BarStoreTest() override {
        cache_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<Tavrin::LocalCacheProxy> filledCache() {
        cache_ = std::make_shared<Tavrin::LocalCacheProxy>(market_fixture::factors(), option_);
        EXPECT_EQ(cache_->open(), 0);
        for (const std::string& symbol : {market_fixture::kStockA, market_fixture::kStockB}) {
            algo::KBarGroup minutes;
            minutes.bars = market_fixture::minuteBars(symbol);
            EXPECT_EQ(cache_->save_data("BAR_MIN_1_SH", 2, 1, minutes), 0);
            algo::KBarGroup days;
            days.bars = bar_test::dailyBars(symbol);
            EXPECT_EQ(cache_->save_data("BAR_DAY_1_SH", 0, 1, days), 0);
        }
        return cache_;
    }

    Tavrin::RefData ref(const std::string& symbol) { return host_->get_ref_data(symbol); }

    std::string dir_;
    CacheOption option_;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache_;
    std::shared_ptr<Tavrin::ToolBarDataHost> host_;
};

inline Tavrin::DataTableField& table(const Tavrin::FrameMap& frames, const std::string& key) {
    return dynamic_cast<Tavrin::DataTableField&>(*frames.at(key));
}

// Equal, NaN included.
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace bar_test
