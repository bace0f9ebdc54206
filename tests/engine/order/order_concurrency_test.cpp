// One thread stores orders while others query the store by account, strategy and symbol and a
// fifth answers account queries on "et_order": run under ThreadSanitizer by scripts/test --tsan.
// The orders spread over many accounts, so each query copies a small index entry.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_env.h"
#include "engine/res/res_manager.h"
#include "framework/event/remote_session_server.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tests/engine/order/order_test_util.h"

namespace {

TEST(Concurrency, OrderStoreUpdatesWhileQueriesAndAnswersRun) {
    algo::ResManager::getInstance();  // its lookup first; the test's replaces it
    kiv::RemoteSessionServer hub("res-order-concurrency");
    hub.setSingleMode(true);
    algo::setSessionServerLookup([&hub](const std::string&) -> kiv::EventSubscription* { return &hub; });
    order_test::AccountKeeperDouble keeper("res-order-concurrency");
    constexpr int kAccounts = 1000;
    auto user = [](int a) { return std::string("u").append(std::to_string(a)); };
    for (int a = 0; a < kAccounts; ++a) keeper.owners[user(a) + "-CS"] = user(a);
    algo::DownStreamManager router("res-order-concurrency");
    algo::OrderManager manager("res-order-concurrency",
                               algo::OrderManager::Wiring{order_test::lookupOver(keeper), [&router] { return &router; }});
    ASSERT_TRUE(manager.init());

    constexpr int kOrders = 100000;
    std::atomic<bool> done{false};
    std::atomic<size_t> answered{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            for (int a = r; !done.load(); a = (a + 4) % kAccounts) {
                algo::OrderKeeper::OrderMap byAccount;
                manager.getOrdersByAccount(user(a) + "-CS", byAccount);
                algo::OrderKeeper::SortedOrderMap byStrategy;
                manager.getOrdersByStrategy(user(a), byStrategy);
                algo::OrderKeeper::OrderMap bySymbol;
                manager.getOrderBySymbol(user(a), "600000.CS", bySymbol);
                manager.getAccountOrderCount(user(a) + "-CS");
                // Whole orders read under the router's mutex, as the answers do.
                kiv::RZ_ThreadRecMutex::Lock guard(router.mutex());
                for (const auto& [id, order] : byAccount) {
                    const algo::Order copy = order->order;
                    EXPECT_EQ(copy.baseOrder.id, id);
                }
                std::this_thread::yield();
            }
        });
    }
    readers.emplace_back([&] {
        while (!done.load()) {
            kiv::EventPtr request = kiv::createEvent(algo::EN_ORDER_GET_BY_ACCOUNT_REQ, "", "");
            algo::AccountBaseInfo account;
            account.accountId = "u1-CS";
            request->setObject(account);
            manager.onEvent(request);
            ++answered;
            std::this_thread::yield();
        }
    });

    for (int i = 0; i < kOrders; ++i) {
        const int a = i % kAccounts;
        auto order = order_test::order(std::string("O").append(std::to_string(i)), user(a) + "-CS", user(a),
                                       "600000.CS", algo::OST_PENDING_NEW);
        manager.update(order, nullptr);
        if (i % 3 != 0) continue;
        // A report changes the order in place under the router's mutex, then stores it.
        kiv::RZ_ThreadRecMutex::Lock guard(router.mutex());
        order->order.ordStatus = algo::OST_FILLED;
        order->order.modified = i;
        manager.update(order, nullptr);
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(answered.load(), 0u);
    algo::OrderKeeper::OrderMap all;
    manager.getOrdersByAccount("u1-CS", all);
    EXPECT_EQ(all.size(), size_t{kOrders / kAccounts});
    algo::setSessionServerLookup({});
}

}  // namespace
