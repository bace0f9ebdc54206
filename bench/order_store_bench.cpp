// The order store against a hand-written store: five std::unordered_map indexes (by id,
// account, strategy, unfinished by account, user-symbol) under one std::shared_mutex. One
// writer stores 1,000,000 updates (each order new, working, then final) while 4 threads query
// by account, strategy and user-symbol, copying what they find, as the order queries do. Both
// sides store the same wrappers and run the same queries; the store's account lookup of the
// symbol query answers at once. What counts is the writer's updates per second. The readers
// yield between rounds, as callers with other work do; a second run without readers shows the
// bare update cost, and the InTurn runs store each order's three updates one after another.
//
//   build/bench/bench_order_store --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/order/order_keeper.h"
#include "framework/log/rz_log.h"

namespace {

constexpr int kOrders = 333334;  // 3 updates each: 1,000,002
constexpr int kAccounts = 1000;
constexpr int kSymbols = 100;

std::string numbered(const char* prefix, int n) { return std::string(prefix).append(std::to_string(n)); }

std::vector<algo::OrderWrapperPtr> makeOrders() {
    std::vector<algo::OrderWrapperPtr> orders;
    orders.reserve(kOrders);
    for (int i = 0; i < kOrders; ++i) {
        algo::Order order;
        algo::BaseOrder& base = order.baseOrder;
        const int account = i % kAccounts;
        base.id = numbered("20261218-093000-125-", i).append("O");
        base.userId = numbered("user", account);
        base.accountId = base.userId + "-CS";
        base.strategyId = numbered("S", account);
        base.symbol = numbered("6", 100000 + i % kSymbols).append(".CS");
        base.positionEffect = algo::PE_OPEN;
        orders.push_back(algo::makeOrderWrapper(order));
    }
    return orders;
}

const std::vector<algo::OrderWrapperPtr>& orders() {
    static const std::vector<algo::OrderWrapperPtr> made = makeOrders();
    return made;
}

// The peer: the same five indexes, hand-written.
class HandStore {
  public:
    using OrderMap = std::unordered_map<std::string, algo::OrderWrapperPtr>;

    void update(const algo::OrderWrapperPtr& order) {
        const algo::BaseOrder& base = order->order.baseOrder;
        std::unique_lock<std::shared_mutex> guard(lock_);
        byId_[base.id] = order;
        byAccount_[base.accountId][base.id] = order;
        if (algo::isFinalOrderStatus(order->order.ordStatus)) {
            const auto working = working_.find(base.accountId);
            if (working != working_.end()) working->second.erase(base.id);
        } else {
            working_[base.accountId][base.id] = order;
        }
        byUserSymbol_[base.userId + "-" + base.symbol][base.id] = order;
        byStrategy_[base.strategyId][base.id] = order;
    }
    void byAccount(const std::string& key, OrderMap& out) const { copy(byAccount_, key, out); }
    void byStrategy(const std::string& key, OrderMap& out) const { copy(byStrategy_, key, out); }
    void byUserSymbol(const std::string& user, const std::string& symbol, OrderMap& out) const {
        copy(byUserSymbol_, user + "-" + symbol, out);
    }

  private:
    void copy(const std::unordered_map<std::string, OrderMap>& index, const std::string& key, OrderMap& out) const {
        std::shared_lock<std::shared_mutex> guard(lock_);
        const auto found = index.find(key);
        if (found != index.end()) out = found->second;
    }

    mutable std::shared_mutex lock_;
    OrderMap byId_;
    std::unordered_map<std::string, OrderMap> byAccount_;
    std::unordered_map<std::string, OrderMap> working_;
    std::unordered_map<std::string, OrderMap> byUserSymbol_;
    std::unordered_map<std::string, OrderMap> byStrategy_;
};

class StoreSide {
  public:
    StoreSide() : store_("res-bench", lookup()) {}
    void update(const algo::OrderWrapperPtr& order) { store_.update(order, nullptr); }
    void byAccount(const std::string& key, algo::OrderKeeper::OrderMap& out) const { store_.getOrdersByAccount(key, out); }
    void byStrategy(const std::string& key, algo::OrderKeeper::SortedOrderMap& out) const {
        store_.getOrdersByStrategy(key, out);
    }
    void byUserSymbol(const std::string& user, const std::string& symbol, algo::OrderKeeper::OrderMap& out) const {
        store_.getOrderBySymbol(user, symbol, out);
    }
    using StrategyMap = algo::OrderKeeper::SortedOrderMap;

  private:
    static algo::AccountLookup lookup() {
        algo::AccountLookup accounts;
        accounts.toAccountId = [](const std::string& user, const std::string&, std::string& out) {
            out = user + "-CS";
            return 0;
        };
        accounts.ownerOf = [](const std::string&) { return std::string(); };
        return accounts;
    }
    algo::OrderKeeper store_;
};

struct HandSide : HandStore {
    using StrategyMap = HandStore::OrderMap;
    void byStrategy(const std::string& key, StrategyMap& out) const { HandStore::byStrategy(key, out); }
};

// inTurn: each order's three updates follow one another (an entry and the reports that follow
// it, as a back-test files them), instead of three sweeps over every order.
template <typename Side>
void runUpdates(benchmark::State& state, bool inTurn = false) {
    // Production runs the "logic" log at info: the debug trace of final orders is not built.
    KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogInfo);
    const auto& all = orders();
    for (auto _ : state) {
        state.PauseTiming();
        Side side;
        for (const auto& order : all) order->order.ordStatus = algo::OST_PENDING_NEW;
        std::atomic<bool> done{false};
        std::atomic<int64_t> queries{0};
        std::vector<std::thread> readers;
        const int kReaders = static_cast<int>(state.range(0));
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&side, &done, &queries, r] {
                int64_t n = 0;
                for (int a = r; !done.load(std::memory_order_relaxed); a = (a + 4) % kAccounts) {
                    const std::string user = numbered("user", a);
                    typename std::remove_reference_t<decltype(side)>::StrategyMap byStrategy;
                    algo::OrderKeeper::OrderMap byAccount;
                    algo::OrderKeeper::OrderMap bySymbol;
                    side.byAccount(user + "-CS", byAccount);
                    side.byStrategy(numbered("S", a), byStrategy);
                    side.byUserSymbol(user, numbered("6", 100000 + a % kSymbols).append(".CS"), bySymbol);
                    n += 3;
                    std::this_thread::yield();
                }
                queries += n;
            });
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        constexpr int kStatuses[] = {algo::OST_PENDING_NEW, algo::OST_NEW, algo::OST_FILLED};
        if (inTurn) {
            for (const auto& order : all)
                for (int status : kStatuses) {
                    order->order.ordStatus = status;
                    side.update(order);
                }
        } else {
            for (int status : kStatuses)
                for (const auto& order : all) {
                    order->order.ordStatus = status;
                    side.update(order);
                }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        done = true;
        for (auto& reader : readers) reader.join();
        state.counters["updates_per_s"] = 3.0 * kOrders / seconds;
        state.counters["queries_per_s"] = static_cast<double>(queries.load()) / seconds;
        state.ResumeTiming();
    }
}

void BM_OrderStore(benchmark::State& state) { runUpdates<StoreSide>(state); }
void BM_HandWrittenStore(benchmark::State& state) { runUpdates<HandSide>(state); }
void BM_OrderStoreInTurn(benchmark::State& state) { runUpdates<StoreSide>(state, true); }
void BM_HandWrittenStoreInTurn(benchmark::State& state) { runUpdates<HandSide>(state, true); }

// The argument is the number of querying threads: 4 as asked, 0 for the bare update cost.
BENCHMARK(BM_OrderStore)->Arg(4)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandWrittenStore)->Arg(4)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderStoreInTurn)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandWrittenStoreInTurn)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
