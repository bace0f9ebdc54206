// The position keeper shared by a quote thread, a fill thread, four readers and an account
// thread that changes cash under the account keeper's mutex: no update is lost and the overall
// position stays the sum of its lots. Meant for ThreadSanitizer.

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/order/order_keeper.h"
#include "engine/position/position_manager.h"
#include "support/engine/account_table.h"
#include "support/engine/position_fills.h"
#include "support/engine/engine_fixture.h"

namespace {

// Seven threads work on one keeper and one account, all released together by a latch. The amounts
// are chosen so that the end state does not depend on how the threads interleave: quotes move only
// unrealised values, while fills and deposits each add a fixed amount per round. Readers check
// what must hold at any moment, and the exact totals are checked after the joins.
constexpr const char* kSymbol = "600000.CS";
constexpr const char* kAccount = "u1-CS";
constexpr const char* kTradeAccount = "sim-ta1";
constexpr int32_t kDay = 20210104;

using AccountsStandIn = engine_fixture::AccountTable;

// Commission is 0, so the account's cash moves only by profits and deposits.
algo::OrderUpdate fill(int32_t side, int32_t effect, double qty, double price, int64_t time) {
    return engine_fixture::orderUpdateOf(
        {kAccount, kSymbol, kTradeAccount, side, algo::PS_LONG, effect, qty, price, 0, kDay, time});
}

class PositionKeeperConcurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_fixture::loadFixture(basedata_fixture::makeDataBase());
        account = algo::AccountWrapper::create("u1", kAccount, "CS", "CNY", 1000000, 0);
        accounts.records[kAccount] = account;
        algo::PositionKeeperLinks links = engine_fixture::keeperLinks(accounts, orders);
        keeper = std::make_unique<algo::PositionManager>("pos-concurrency");
        keeper->setLinks(links);
    }

    // Declared ahead of the keeper, which is therefore destroyed first, while the objects behind
    // its links still exist.
    AccountsStandIn accounts{"pos-concurrency"};
    algo::OrderKeeper orders{"pos-concurrency"};
    std::unique_ptr<algo::PositionManager> keeper;
    algo::AccountWrapperPtr account;
};

TEST_F(PositionKeeperConcurrency, QuotesFillsReadersAndCashChangesAtOnce) {
    constexpr int kRounds = 300;
    constexpr int kReaders = 4;
    const int64_t start = engine_fixture::at(kDay, 10);
    // The count must equal the number of threads started, four readers and three others; with a
    // larger count every thread would wait forever.
    std::latch go(kReaders + 3);
    std::vector<std::thread> threads;
    // Each round opens 2 at 10 and closes 1 at 11: one long unit and 1 of profit per round.
    threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            algo::PositionUpdateResult opened, closed;
            // The close follows its open in the same thread, so it always finds enough to close: i
            // + 2 units are held before the close of round i.
            EXPECT_EQ(keeper->processOrderUpdate(fill(algo::OS_BUY, algo::PE_OPEN, 2, 10, start + 2 * i), opened), 0);
            EXPECT_EQ(keeper->processOrderUpdate(fill(algo::OS_SELL, algo::PE_CLOSE, 1, 11, start + 2 * i + 1), closed),
                      0);
        }
    });
    threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            algo::Quote q;
            q.symbol = kSymbol;
            q.tradeDate = kDay;
            // The price runs from 10 to 14 and round again, so the unrealised profit keeps
            // changing under the readers.
            q.close = q.last = 10 + i % 5;
            q.preClose = 10;
            q.timeExch = start + i;
            std::vector<algo::OverallPositionWrapperPtr> changed;
            std::set<std::string> ids;
            keeper->processQuote(changed, q, ids);
        }
    });
    threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            // Fills add profits to the same cash, and this addition is a read followed by a write;
            // without the mutex one of the two could be lost.
            std::lock_guard<std::recursive_mutex> lock(accounts.mutex());
            account->account.cash += 1;
        }
    });
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // The record is returned into a local copy, so the two checks below look at one
                // state of it.
                const algo::OverallPosition held = keeper->getOverallPosition(kAccount, kSymbol, kTradeAccount);
                // 600 is all that is ever bought; the holding itself peaks at 301, after the last
                // open.
                EXPECT_LE(held.longQty, 2 * kRounds);
                EXPECT_TRUE(std::isfinite(held.urPnL));
                for (const auto& [tradeAccount, overall] : keeper->queryAccountSymbolOverallPositions(kAccount, kSymbol))
                    EXPECT_EQ(tradeAccount, overall.tradeAccount);
            }
        });
    }
    for (std::thread& t : threads) t.join();

    // The lots and the overall record are read separately and must agree: 600 opened less 300
    // closed leaves 300.
    double lots = 0;
    for (const auto& lot : keeper->getAccountOpenPositions(kAccount)) lots += lot->position.qty;
    EXPECT_EQ(lots, kRounds);
    EXPECT_EQ(keeper->getOverallPosition(kAccount, kSymbol, kTradeAccount).longQty, kRounds);
    std::lock_guard<std::recursive_mutex> lock(accounts.mutex());
    // Realised profit only: 300 closes of 1 unit, each bought at 10 and sold at 11. Cash then ends
    // at 1,000,600, and a single lost update would miss by 1, far beyond the tolerance.
    EXPECT_NEAR(account->account.allTimePnL, kRounds, 1e-6);
    EXPECT_NEAR(account->account.cash, 1000000 + kRounds + kRounds, 1e-6) << "deposits and profits both kept";
}

}  // namespace
