// The account keeper and service under threads (run under ThreadSanitizer by scripts/test --tsan):
// requests on the "et_account" channel while other threads create, query and write accounts, no
// lost cash update, and symbols added while the market data is fed.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account_test_util.h"
#include "common/strategy_option.h"
#include "engine/marketdata/market_data_manager.h"

namespace {

// Each test works on the fixture's shared account keeper from several threads at once and checks
// results only after the threads have been joined. The amounts are whole numbers, which doubles
// add exactly, so a single lost update shows up as a wrong total.
class Concurrency : public account_test::ResourceFixture {};

TEST_F(Concurrency, RequestsOnTheChannelWhileThreadsWriteAccounts) {
    hub()->setSingleMode(false);  // deliveries on the channel's own thread
    ASSERT_TRUE(accounts->init());
    kiv::RZ_AutoPtr<account_test::Recorder> recorder(new account_test::Recorder);
    // Both subscriptions are made before the first request is sent, so no reply can be missed in
    // the count.
    hub()->subscribe(kiv::IEventListenerPtr(recorder.get()), algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP, "", 0, "");
    hub()->subscribe(kiv::IEventListenerPtr(recorder.get()), algo::EN_MANAGER_ACCOUNT_ADD_CASH_RSP, "", 0, "");
    makeUser("u0");
    makeAccount("u0", "CS", 0);
    constexpr int kRequests = 200;

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. Each thread
        // has its own user, so its totals are predictable while the keeper's containers are still
        // shared.
        threads.emplace_back([this, t] {
            const std::string user = "w" + std::to_string(t);
            makeUser(user);
            for (const char* market : {"CS", "CF", "HK", "SJ"}) makeAccount(user, market, 100);
            algo::Account out;
            algo::AccountWrapperPtr account;
            std::string accountId;
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(accounts->queryAccount(user + "-CS", account), 0);
                EXPECT_EQ(accounts->addCash(user + "-CF", 1.0, out), 0);
                EXPECT_EQ(accounts->withAccount(user + "-HK", [](algo::Account& a) { a.margin += 1; }), 0);
                EXPECT_EQ(accounts->toAccountId(user, "600000.CS", accountId), 0);
                accounts->getAccountsByUser(user);
            }
        });
    }
    // Sent from the main thread while the four writers are running, so the channel's handlers and
    // the direct calls overlap.
    for (int i = 0; i < kRequests; ++i) {
        kiv::EventPtr request = kiv::createReqEvent(algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, "", "", "");
        algo::AccountCash cash;
        cash.accountId = "u0-CS";
        cash.cash = 1;
        request->setObject(cash);
        hub()->sendEvent(request);
        kiv::EventPtr query = kiv::createReqEvent(algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, "", "u0", "");
        algo::AccountBaseInfo info;
        info.accountId = "u0-CS";
        query->setObject(info);
        hub()->sendEvent(query);
    }
    for (auto& thread : threads) thread.join();
    const auto done = [&] {
        return recorder->of(algo::EN_MANAGER_ACCOUNT_ADD_CASH_RSP).size() == kRequests &&
               recorder->of(algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP).size() == kRequests;
    };
    // Replies arrive on the channel's thread after sendEvent returns. The loop polls every
    // millisecond, for 30000 rounds at most, and stops as soon as both counts reach 200.
    for (int wait = 0; wait < 30000 && !done(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done());
    algo::AccountWrapperPtr account;
    ASSERT_EQ(accounts->queryAccount("u0-CS", account), 0);
    // The account starts at 0 and receives 200 requests of 1 each, so 200 is expected.
    EXPECT_EQ(account->account.cash, kRequests);
    for (int t = 0; t < 4; ++t) {
        accounts->queryAccount("w" + std::to_string(t) + "-CF", account);
        // Each writer's CF account starts at 100 and gets 200 additions of 1.0, which makes 300.
        EXPECT_EQ(account->account.cash, 300);
    }
    hub()->terminate();
}

TEST_F(Concurrency, EightThreadsAddingCashLoseNothing) {
    makeUser("u1");
    algo::AccountWrapperPtr account = makeAccount("u1", "CS", 500);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            algo::Account out;
            for (int i = 0; i < 10000; ++i) {
                // Even threads go through addCash and odd ones change the cash inside withAccount,
                // so the two paths must exclude each other and not only themselves.
                if (t % 2 == 0) {
                    accounts->addCash("u1-CS", 1.0, out);
                } else {
                    accounts->withAccount("u1-CS", [](algo::Account& a) { a.cash += 1.0; });
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Eight threads times 10000 additions of 1.0 make 80000 on top of 500. The pointer from
    // makeAccount is read directly, so it must still refer to the keeper's live account.
    EXPECT_EQ(account->account.cash, 500 + 80000);
}

TEST_F(Concurrency, SymbolsAddedWhileTheMarketDataIsFed) {
    algo::MarketDataConf conf;
    conf.adaptors = {algo::MarketAdaptorConf{"CS", "", "BackTestAdaptor", false, {}}};
    ASSERT_TRUE(record->marketDataManager->init(conf));
    makeUser("u1");
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 1; !stop.load(); ++i) {
            algo::Quote quote;
            // Alternates between the same two symbols that the loop below adds and deletes, so
            // feeding and subscribing meet on the same entries.
            quote.symbol = i % 2 ? "600000.CS" : "600001.CS";
            quote.timeExch = i;
            quote.tradeDate = 20210104;
            quote.last = 10;
            record->marketDataManager->setQuote(quote);
        }
    });
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) {
        const char* symbol = i % 2 ? "600000.CS" : "600001.CS";
        accounts->addUserSymbol("u1", symbol, out);
        accounts->delUserSymbol("u1", symbol, out);
    }
    // Must come before the join, as the feeder loops until it sees the flag.
    stop = true;
    feeder.join();
    EXPECT_EQ(accounts->getUserSymbol("u1", out), 0);
}

}  // namespace
