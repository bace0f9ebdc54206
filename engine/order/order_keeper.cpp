/*
 * Each update takes the exclusive lock, looks up the order's filing record by id and either finds
 * it current, touching only the working set, or appends the wrapper again to the account,
 * user-symbol and strategy logs. Those logs may hold an id more than once, so queries fold them
 * into a map at read time and the removal passes compact them in place. Every removal raises a
 * shared counter that makes all filing records stale, so the next update of an order files it
 * under every index again. Fills go to two logs of their own, by account and by strategy.
 */
#include "engine/order/order_keeper.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "common/eno_codes.h"
#include "framework/log/rz_log.h"

namespace algo {

namespace {

// Both members get a real callable, because calling an empty std::function throws
// std::bad_function_call. With this lookup getOrderBySymbol logs the code and leaves its result
// unchanged.
AccountLookup noAccounts() {
    AccountLookup lookup;
    lookup.toAccountId = [](const std::string&, const std::string&, std::string&) {
        return static_cast<int32_t>(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    };
    lookup.ownerOf = [](const std::string&) { return std::string(); };
    return lookup;
}

// Uses find rather than operator[], so a query under the shared lock never inserts an entry. The
// returned pointer refers into the map and may be used only while the caller still holds the lock.
template <typename Map>
const typename Map::mapped_type* entryOf(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

bool isOpening(const OrderWrapperPtr& order) { return order->order.baseOrder.positionEffect == PE_OPEN; }

}  // namespace

OrderKeeper::OrderKeeper(const std::string& resName) : OrderKeeper(resName, noAccounts()) {}

OrderKeeper::OrderKeeper(const std::string& resName, AccountLookup accounts)
    : ResInterface(resName), _accounts(std::move(accounts)) {}

std::string OrderKeeper::makeUserSymbolKey(const std::string& userId, const std::string& symbol) {
    std::string key;
    key.reserve(userId.size() + 1 + symbol.size());
    key.append(userId).append(1, '-').append(symbol);
    return key;
}

// Order and fill are stored under one hold of the lock, so no query can run between them and see
// the new order state without its fill.
void OrderKeeper::update(const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution) {
    std::unique_lock<WriterFirstLock> guard(_lock);
    if (order) updateOrder(order);
    if (execution) addExecution(execution);
}

// True when the last filing still stands for this wrapper. Orders are changed in place, so
// comparing the wrapper alone would miss a changed account, strategy, user or symbol; the filing
// therefore keeps its own copies of the keys.
bool OrderKeeper::Filing::holds(const OrderWrapperPtr& candidate, uint64_t removals) const {
    const BaseOrder& base = candidate->order.baseOrder;
    const std::string& key = userSymbolKey;
    // The joined key is checked piece by piece to avoid building a string on every report. For
    // user "u1" and symbol "AB" the key "u1-AB" must have 2 + 1 + 2 = 5 characters, with "u1" at
    // 0, '-' at 2 and "AB" from 3.
    return order == candidate && generation == removals && accountId == base.accountId &&
           strategyId == base.strategyId && key.size() == base.userId.size() + 1 + base.symbol.size() &&
           key.compare(0, base.userId.size(), base.userId) == 0 && key[base.userId.size()] == '-' &&
           key.compare(base.userId.size() + 1, std::string::npos, base.symbol) == 0;
}

OrderKeeper::Filing& OrderKeeper::filingOf(const std::string& id) {
    return _ordersById[id];
}

// The common report, same wrapper and same keys, returns early and appends nothing; without that
// the logs would grow by one entry per report. Otherwise the filing record is rewritten before the
// logs are extended, and it replaces any earlier wrapper of the id.
void OrderKeeper::updateOrder(const OrderWrapperPtr& order) {
    const BaseOrder& base = order->order.baseOrder;
    Filing& filing = filingOf(base.id);
    if (filing.holds(order, _removals)) {
        updateWorking(order, filing);
        return;
    }
    filing.order = order;
    filing.generation = _removals;
    filing.accountId = base.accountId;
    filing.userSymbolKey = makeUserSymbolKey(base.userId, base.symbol);
    filing.strategyId = base.strategyId;
    filing.working = false;  // the entry, if any, may hold another wrapper of the id
    _ordersByAccount[base.accountId].push_back(order);
    updateWorking(order, filing);
    _ordersByUserSymbol[filing.userSymbolKey].push_back(order);
    _ordersByStrategy[base.strategyId].push_back(order);
}

// Later entries overwrite earlier ones, so the log must stay in filing order. A log of A1, B, A2,
// where A1 and A2 share an id, folds to A2 and B.
template <typename Map>
Map OrderKeeper::foldLog(const FilingLog& log) {
    Map orders;
    for (const OrderWrapperPtr& order : log) orders[order->order.baseOrder.id] = order;
    return orders;
}

// Decides from the back, so the first sight of an id is its last filing. The id is recorded before
// drop is asked: when the last filing is dropped, older ones of the same id go too and cannot come
// back as the current order. For A1, B, A2 the result is B, A2, or just B if drop holds for A2.
void OrderKeeper::compactLog(FilingLog& log, const std::function<bool(const OrderWrapperPtr&)>& drop) {
    // The views point into the ids of orders the log still holds. The set is not consulted after
    // the first loop, since moving entries below may release those orders.
    std::unordered_set<std::string_view> seen;
    std::vector<bool> keep(log.size());
    for (size_t i = log.size(); i-- > 0;) {
        keep[i] = seen.insert(log[i]->order.baseOrder.id).second && !drop(log[i]);
    }
    size_t kept = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (keep[i]) log[kept++] = std::move(log[i]);
    }
    log.resize(kept);
}

// Keeps the working set in step with the status the order has now. A final status takes the id
// out; any other puts the wrapper in unless the filing says it is already there. An order that
// leaves a final status is added again, as the flag was cleared.
void OrderKeeper::updateWorking(const OrderWrapperPtr& order, Filing& filing) {
    const BaseOrder& base = order->order.baseOrder;
    const std::string& id = base.id;
    if (isFinalOrderStatus(order->order.ordStatus)) {
        filing.working = false;
        // A plain find, so that finishing an order does not create an empty entry for its account.
        const auto working = _workingOrdersByAccount.find(base.accountId);
        if (working != _workingOrdersByAccount.end()) {
            auto& logic = KIV_CATEGORY_SITE("logic").logger();
            // The level is tested first to spare building the order's text when debug output is
            // off.
            if (logic.getLevel() >= kiv::kLogDebug) {
                KIV_CLOG("logic", debug) << "#delete cache order :" << order->toString() << std::endl;
            }
            // Erases by id whatever the working flag says, because the entry may hold an earlier
            // wrapper of the same id.
            working->second.erase(id);
        }
    } else if (!filing.working) {
        _workingOrdersByAccount[base.accountId][id] = order;
        filing.working = true;
    }
}

void OrderKeeper::addExecution(const ExecutionWrapperPtr& execution) {
    const BaseOrder& fill = execution->execution.baseOrder;
    _executionsByAccount[fill.accountId].push_back(execution);
    _executionsByStrategy[fill.strategyId].push_back(execution);
}

void OrderKeeper::removeAccountWorkingOrders(const std::string& accountId) {
    std::unique_lock<WriterFirstLock> guard(_lock);
    // Must rise with every removal. A filing made at 4 no longer matches once the count is 5, so
    // the next update of a still unfinished order puts it back into the working set; with the old
    // count it would be taken as present and stay missing.
    ++_removals;
    _workingOrdersByAccount.erase(accountId);
}

void OrderKeeper::removeAccountOrders(const std::string& accountId) {
    std::unique_lock<WriterFirstLock> guard(_lock);
    ++_removals;
    _ordersByAccount.erase(accountId);
    _workingOrdersByAccount.erase(accountId);
    _executionsByAccount.erase(accountId);
}

void OrderKeeper::removeStrategyOrders(const std::string& strategyId, const std::string& userId) {
    std::unique_lock<WriterFirstLock> guard(_lock);
    // Raised even when the strategy has no entry; that costs later updates one extra filing, which
    // folding hides.
    ++_removals;
    const auto entry = _ordersByStrategy.find(strategyId);
    if (entry == _ordersByStrategy.end()) return;
    compactLog(entry->second,
               [&userId](const OrderWrapperPtr& order) { return order->order.baseOrder.userId == userId; });
    if (entry->second.empty()) _ordersByStrategy.erase(entry);
}

// The counter goes up rather than back to zero, so that a generation number is not used twice.
void OrderKeeper::clear() {
    std::unique_lock<WriterFirstLock> guard(_lock);
    ++_removals;
    _ordersById.clear();
    _ordersByAccount.clear();
    _ordersByStrategy.clear();
    _workingOrdersByAccount.clear();
    _ordersByUserSymbol.clear();
    _executionsByAccount.clear();
    _executionsByStrategy.clear();
}

void OrderKeeper::clearFinished() {
    dropFinished([](const Order&) { return true; }, "");
}

void OrderKeeper::removeAccountFinished(const std::string& accountId) {
    dropFinished([&accountId](const Order& order) { return order.baseOrder.accountId == accountId; }, accountId);
}

// One pass over all order indexes, judging each order by its present status. Unfinished orders
// stay, but their logs are compacted as well, and keys left without orders are erased.
void OrderKeeper::dropFinished(const std::function<bool(const Order&)>& mayDrop, const std::string& accountId) {
    std::unique_lock<WriterFirstLock> guard(_lock);
    ++_removals;
    auto finished = [&mayDrop](const OrderWrapperPtr& order) {
        return isFinalOrderStatus(order->order.ordStatus) && mayDrop(order->order);
    };
    auto sweep = [&finished](auto& index) {
        for (auto entry = index.begin(); entry != index.end();) {
            auto& orders = entry->second;
            for (auto order = orders.begin(); order != orders.end();) {
                // Erase returns the next iterator, so both branches advance and the loop never
                // steps from an erased element.
                order = finished(order->second) ? orders.erase(order) : std::next(order);
            }
            entry = orders.empty() ? index.erase(entry) : std::next(entry);
        }
    };
    auto sweepLogs = [&finished](std::unordered_map<std::string, FilingLog>& index) {
        for (auto entry = index.begin(); entry != index.end();) {
            compactLog(entry->second, finished);
            entry = entry->second.empty() ? index.erase(entry) : std::next(entry);
        }
    };
    for (auto order = _ordersById.begin(); order != _ordersById.end();) {
        order = finished(order->second.order) ? _ordersById.erase(order) : std::next(order);
    }
    sweepLogs(_ordersByAccount);
    sweepLogs(_ordersByStrategy);
    sweep(_workingOrdersByAccount);
    sweepLogs(_ordersByUserSymbol);
    if (accountId.empty()) {
        _executionsByAccount.clear();
        _executionsByStrategy.clear();
        return;
    }
    _executionsByAccount.erase(accountId);
    // One strategy's fills may belong to several accounts, so they are filtered one by one,
    // whereas the account index loses a single key. The remaining fills keep their arrival order.
    for (auto entry = _executionsByStrategy.begin(); entry != _executionsByStrategy.end();) {
        FillLog& fills = entry->second;
        fills.erase(std::remove_if(fills.begin(), fills.end(),
                                   [&accountId](const ExecutionWrapperPtr& fill) {
                                       return fill->execution.baseOrder.accountId == accountId;
                                   }),
                    fills.end());
        entry = fills.empty() ? _executionsByStrategy.erase(entry) : std::next(entry);
    }
}

OrderWrapperPtr OrderKeeper::getOrder(const std::string& orderId) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    const Filing* found = entryOf(_ordersById, orderId);
    return found == nullptr ? nullptr : found->order;
}

void OrderKeeper::getOrdersByAccount(const std::string& accountId, OrderMap& out) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    if (const FilingLog* orders = entryOf(_ordersByAccount, accountId)) out = foldLog<OrderMap>(*orders);
}

void OrderKeeper::getOrdersByStrategy(const std::string& strategyId, SortedOrderMap& out) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    if (const FilingLog* orders = entryOf(_ordersByStrategy, strategyId)) out = foldLog<SortedOrderMap>(*orders);
}

// The resolved account id only proves that the user has an account there; the orders themselves
// are found by the user-symbol key.
void OrderKeeper::getOrderBySymbol(const std::string& userId, const std::string& symbol, OrderMap& out) const {
    std::string accountId;
    const int32_t code = _accounts.toAccountId(userId, symbol, accountId);
    if (code != Tavrin::ENO_SUCC) {
        KIV_CLOG("error", any) << "getOrderBySymbol faile ret=" << code << std::endl;
        return;
    }
    std::shared_lock<WriterFirstLock> guard(_lock);
    if (const FilingLog* orders = entryOf(_ordersByUserSymbol, makeUserSymbolKey(userId, symbol))) {
        out = foldLog<OrderMap>(*orders);
    }
}

// The vector is not cleared first: reading three fills twice into the same vector leaves six.
void OrderKeeper::getExecutionsByAccount(const std::string& accountId, Executions& out) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    if (const FillLog* fills = entryOf(_executionsByAccount, accountId)) {
        out.insert(out.end(), fills->begin(), fills->end());
    }
}

void OrderKeeper::getExecutionsByStrategy(const std::string& strategyId, Executions& out) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    if (const FillLog* fills = entryOf(_executionsByStrategy, strategyId)) {
        out.insert(out.end(), fills->begin(), fills->end());
    }
}

// An account whose last working order finished may still have an empty map here, which also counts
// as 0.
uint64_t OrderKeeper::getAccountOrderCount(const std::string& accountId) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    const OrderMap* working = entryOf(_workingOrdersByAccount, accountId);
    return working == nullptr ? 0 : working->size();
}

// An account whose unfinished orders are all of another effect is left out, although
// getAccountOrderCount counts those orders. One opening order is enough, so the scan of an account
// stops there.
std::set<std::string> OrderKeeper::getOpenOrderAccounts() const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    std::set<std::string> accounts;
    for (const auto& [accountId, orders] : _workingOrdersByAccount) {
        for (const auto& entry : orders) {
            if (!isOpening(entry.second)) continue;
            accounts.insert(accountId);
            break;
        }
    }
    return accounts;
}

// Symbols are read from the orders at query time and merged across accounts, so two accounts
// opening the same symbol give one element.
std::set<std::string> OrderKeeper::getOpenOrderSymbols() const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    std::set<std::string> symbols;
    for (const auto& account : _workingOrdersByAccount) {
        for (const auto& [id, order] : account.second) {
            if (isOpening(order)) symbols.insert(order->order.baseOrder.symbol);
        }
    }
    return symbols;
}

std::unordered_set<std::string> OrderKeeper::getAccountOpenOrderSymbols(const std::string& accountId) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    std::unordered_set<std::string> symbols;
    if (const OrderMap* working = entryOf(_workingOrdersByAccount, accountId)) {
        for (const auto& [id, order] : *working) {
            if (isOpening(order)) symbols.insert(order->order.baseOrder.symbol);
        }
    }
    return symbols;
}

// The effect must match exactly; no value stands for all effects. The scan covers the account's
// working orders only, so its cost does not grow with finished ones.
void OrderKeeper::getAccountSymbolOrders(const std::string& accountId, int32_t positionEffect,
                                         const std::string& symbol, OrderMap& out) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    const OrderMap* working = entryOf(_workingOrdersByAccount, accountId);
    if (working == nullptr) return;
    for (const auto& [id, order] : *working) {
        const BaseOrder& base = order->order.baseOrder;
        if (base.positionEffect == positionEffect && base.symbol == symbol) out[id] = order;
    }
}

// Walks every account's working orders, as no index leads from a symbol to its accounts, and
// leaves an account at its first match.
void OrderKeeper::getSymbolOrderAccounts(const std::string& symbol, std::set<std::string>& out) const {
    std::shared_lock<WriterFirstLock> guard(_lock);
    for (const auto& [accountId, orders] : _workingOrdersByAccount) {
        for (const auto& entry : orders) {
            if (entry.second->order.baseOrder.symbol != symbol) continue;
            out.insert(accountId);
            break;
        }
    }
}

}  // namespace algo
