#pragma once
// The order store of one engine resource: every order and fill, indexed by order id, account,
// strategy and user-symbol, and the unfinished orders by account. The router files every order
// it enters and every report through update; the position side, the validators and the order
// queries read it.
//
//   keeper.update(order, fill);                            // the router, under its own mutex
//   algo::OrderWrapperPtr found = keeper.getOrder(id);     // any thread
//   keeper.getOrdersByAccount("u1-CS", orders);            // a copy of the account's index
//
// Ownership and locking: the maps share the wrappers (shared pointers); the store never copies
// an order. One reader/writer lock guards the maps: update, the remove operations and clear
// take it exclusively, every query shared; a waiting writer goes before new readers, so
// queries never hold the order flow off. It guards the maps, not the orders in them: the
// router and its adaptors change an order in place under the router's mutex, which is taken
// before this lock when both are held. While holding the lock the store calls nothing but
// OrderWrapper::toString and the logger; getOrderBySymbol asks the account keeper before it
// takes the lock. An order is filed under the ids and keys it has when stored; a later change
// of its account, strategy, user or symbol does not move it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/res_interface.h"
#include "engine/order/order_wrapper.h"
#include "engine/order/writer_first_lock.h"

namespace algo {

// What the order side asks of the resource's account keeper, handed in by whoever wires the
// resource together (the account keeper lives beside this component, not below it).
struct AccountLookup {
    // 0 and the id of the user's account on the symbol's market, else the keeper's code.
    std::function<int32_t(const std::string& userId, const std::string& symbol, std::string& accountId)>
        toAccountId;
    // The user who owns the account; "" for an account the keeper does not know.
    std::function<std::string(const std::string& accountId)> ownerOf;
};

class OrderKeeper : public ResInterface {
  public:
    using OrderMap = std::unordered_map<std::string, OrderWrapperPtr>;
    using SortedOrderMap = std::map<std::string, OrderWrapperPtr>;
    using Executions = std::vector<ExecutionWrapperPtr>;

    // An empty store whose account lookups find no user (101) and no owner.
    explicit OrderKeeper(const std::string& resName);
    OrderKeeper(const std::string& resName, AccountLookup accounts);
    ~OrderKeeper() override = default;
    OrderKeeper(const OrderKeeper&) = delete;
    OrderKeeper& operator=(const OrderKeeper&) = delete;

    // userId + "-" + symbol.
    static std::string makeUserSymbolKey(const std::string& userId, const std::string& symbol);

    // ---- storing (exclusive) ----
    // Files the order (when set) under every index, then appends the fill (when set).
    void update(const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution);
    // Drops the account's unfinished-order entry (the account's daily settlement).
    void removeAccountWorkingOrders(const std::string& accountId);
    // Drops the account's entries of the account indexes (orders, unfinished orders, fills);
    // the other indexes keep them.
    void removeAccountOrders(const std::string& accountId);
    // Drops the user's orders from the strategy's order index only; orders another user filed
    // under the same strategy id stay.
    void removeStrategyOrders(const std::string& strategyId, const std::string& userId);
    void clear();
    // The day end: every finished order and every fill dropped from all indexes; an order that is
    // not final stays until a report ends it.
    void clearFinished();
    // The same for one account's orders and fills (its settlement).
    void removeAccountFinished(const std::string& accountId);

    // ---- queries (shared) ----
    OrderWrapperPtr getOrder(const std::string& orderId) const;
    // The out map becomes a copy of the index entry; unchanged when there is none.
    void getOrdersByAccount(const std::string& accountId, OrderMap& out) const;
    void getOrdersByStrategy(const std::string& strategyId, SortedOrderMap& out) const;
    // Only when the user has an account on the symbol's market; otherwise logs
    // "getOrderBySymbol faile ret=<code>" on "error" and leaves out unchanged.
    void getOrderBySymbol(const std::string& userId, const std::string& symbol, OrderMap& out) const;
    // Appends the fills, in arrival order.
    void getExecutionsByAccount(const std::string& accountId, Executions& out) const;
    void getExecutionsByStrategy(const std::string& strategyId, Executions& out) const;
    // Unfinished orders of the account (a status not final when last stored; pending-new counts).
    uint64_t getAccountOrderCount(const std::string& accountId) const;
    // Accounts and symbols with an unfinished opening (PE_OPEN) order.
    std::set<std::string> getOpenOrderAccounts() const;
    std::set<std::string> getOpenOrderSymbols() const;
    std::unordered_set<std::string> getAccountOpenOrderSymbols(const std::string& accountId) const;
    // Adds (or overwrites) the account's unfinished orders of that effect and symbol.
    void getAccountSymbolOrders(const std::string& accountId, int32_t positionEffect, const std::string& symbol,
                                OrderMap& out) const;
    // Adds every account with an unfinished order on the symbol, whatever its effect.
    void getSymbolOrderAccounts(const std::string& symbol, std::set<std::string>& out) const;

    const AccountLookup& accounts() const { return _accounts; }

  private:
    // An order as last filed: the wrapper and the keys it went under. An update of the same
    // wrapper with the same keys, no removal having run since, only moves it in or out of the
    // working set: every other index holds it already. Measured: without that skip an update took
    // 24 % more instructions (bench_order_store BM_OrderStore/0, callgrind).
    struct Filing {
        OrderWrapperPtr order;
        uint64_t generation = 0;  // _removals when filed
        std::string accountId;
        std::string userSymbolKey;
        std::string strategyId;
        // The wrapper is the working set's entry for its account and id: a report that keeps the
        // order working then changes nothing there.
        bool working = false;
        bool holds(const OrderWrapperPtr& candidate, uint64_t removals) const;
    };

    // Under the exclusive lock.
    // The id's entry of _ordersById, made when there is none.
    Filing& filingOf(const std::string& id);
    void updateOrder(const OrderWrapperPtr& order);
    void updateWorking(const OrderWrapperPtr& order, Filing& filing);
    void addExecution(const ExecutionWrapperPtr& execution);
    // Drops the finished orders for which mayDrop holds, and the fills of accountId (all fills
    // when it is empty).
    void dropFinished(const std::function<bool(const Order&)>& mayDrop, const std::string& accountId);

    // A key's orders in filing order. An id filed again under the key (a new wrapper, or a
    // removal elsewhere made its filing stale) appears again: the last filing counts, and the
    // readers fold the log into an id map. An append costs no lookup in a table as large as the
    // run's orders, which an id map per key did on every new order.
    using FilingLog = std::vector<OrderWrapperPtr>;

    // The log as an id map, the last filing of each id winning.
    template <typename Map>
    static Map foldLog(const FilingLog& log);
    // Keeps the last filing of each id unless drop holds for it, in filing order.
    static void compactLog(FilingLog& log, const std::function<bool(const OrderWrapperPtr&)>& drop);

    const AccountLookup _accounts;
    mutable WriterFirstLock _lock;
    std::unordered_map<std::string, Filing> _ordersById;              // _lock
    uint64_t _removals = 0;  // _lock; counts the removals, which make every filing stale
    std::unordered_map<std::string, FilingLog> _ordersByAccount;      // _lock
    std::unordered_map<std::string, FilingLog> _ordersByStrategy;     // _lock
    std::unordered_map<std::string, OrderMap> _workingOrdersByAccount;  // _lock
    std::unordered_map<std::string, FilingLog> _ordersByUserSymbol;   // _lock
    // A deque: the fills of a long run grow without moving what is stored.
    using FillLog = std::deque<ExecutionWrapperPtr>;
    std::unordered_map<std::string, FillLog> _executionsByAccount;   // _lock
    std::unordered_map<std::string, FillLog> _executionsByStrategy;  // _lock
};

}  // namespace algo
