// The store under several threads: it has no lock of its own, so these show that the handle's
// lock is enough for the writers that race to create a table and for loaders beside writers.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "data/bar/bar_group.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "store_test_util.h"

namespace {

using namespace store_test;

TEST(KBarStoreConcurrency, TwoWritersCreateOneTable) {
    TempStore db;
    constexpr int kTicks = 200;
    std::latch start(2);
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& symbol) {
        algo::KBarRocksProxy store(db.handle(), true);
        start.arrive_and_wait();
        for (int i = 0; i < kTicks; ++i) {
            if (store.saveTick(tick(symbol, kThirdDay, at(kThirdDay, 9, 30) + i * 500, i % 2 * 5)) != 0) ++failures;
        }
    };
    std::thread a(writer, "A.CS");
    std::thread b(writer, "B.CS");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    int32_t stored = db.handle()->travel(
        "A", "\xff", [](const std::string&, const std::string&) { return true; }, "t_tick_20210105");
    EXPECT_EQ(stored, 2 * kTicks);
}

TEST(KBarStoreConcurrency, LoadersBesideWritersOnOneHandle) {
    TempStore db;
    algo::KBarRocksProxy seed(db.handle(), true);
    ASSERT_EQ(seed.saveBarGroup(kThirdDay, stockDay(kThirdDay)), 0);
    constexpr int kRounds = 100;
    std::latch start(3);
    std::atomic<int> failures{0};
    std::thread compressedWriter([&] {
        algo::KBarRocksProxy store(db.handle(), true);
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            algo::KBarGroup day = stockDay(kThirdDay);
            day.bars.resize(static_cast<size_t>(1 + i % 240));
            if (store.saveBarGroup(kThirdDay, day) != 0) ++failures;
        }
    });
    std::thread realTimeWriter([&] {
        algo::KBarRocksProxy store(db.handle(), false);
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            if (store.saveBarGroup(kAfterHoliday, futureDay(kThirdDay, kAfterHoliday)) != 0) ++failures;
        }
    });
    std::thread loader([&] {
        algo::KBarRocksProxy compressed(db.handle(), true);
        algo::KBarRocksProxy realTime(db.handle(), false);
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            algo::KBarList list;
            algo::KBarGroup group;
            if (compressed.loadTradeDayBarSet(kThirdDay, algo::kBarKindMinute, 1, {kStock}, list, 0) != 0 ||
                !Tavrin::binToBarGroup(list.binBuf.at(0), group) || group.bars.empty()) {
                ++failures;
            }
            list = algo::KBarList();
            const int32_t rc = realTime.loadTradeDayBarSet(kThirdDay, algo::kBarKindMinute, 1, {kFuture}, list, 0);
            if (rc != 0 && rc != 12) ++failures;
            if (rc == 0 && list.data.size() != 180u) ++failures;  // a batch is seen whole or not at all
        }
    });
    compressedWriter.join();
    realTimeWriter.join();
    loader.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
