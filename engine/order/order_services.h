#pragma once
// What the order side asks of its resource's other components: the order store and validator
// owner beside it, and the position and account keepers, which live beside this component
// rather than below it. Whoever wires the resource together hands these in (the resource's
// record through the registry, a test with its doubles). An empty function reads as an empty
// component: no store, no position, no account, nothing to refresh.
//
//   algo::OrderServices services;
//   services.overallPosition = [&](auto& account, auto& symbol, auto& tradeAccount) { ... };
//   algo::DownStreamManager router(resName, services);

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/position.h"

namespace algo {

class OrderKeeper;
class OrderValidator;

struct OrderServices {
    std::function<OrderKeeper*()> orders;
    std::function<OrderValidator*()> validator;
    // The overall position of (account, symbol, trade account); an empty id when none.
    std::function<OverallPosition(const std::string& accountId, const std::string& symbol,
                                  const std::string& tradeAccount)>
        overallPosition;
    // The position side recomputes the account's dynamic values after an order changed.
    std::function<void(const std::string& accountId)> updateAccountDynamicOnOrder;
    // 0 and the user's account on the symbol's market, else the account keeper's code.
    std::function<int32_t(const std::string& userId, const std::string& symbol, std::string& accountId)>
        toAccountId;
    // The ids of every account of the user.
    std::function<std::vector<std::string>(const std::string& userId)> accountIdsOfUser;
    // True and the user of a strategy the resource keeps; false for an id it does not keep.
    std::function<bool(const std::string& strategyId, std::string& userId)> strategyUserOf;

    OrderKeeper* orderStore() const { return orders ? orders() : nullptr; }
    OrderValidator* orderValidator() const { return validator ? validator() : nullptr; }
    OverallPosition positionOf(const std::string& accountId, const std::string& symbol,
                               const std::string& tradeAccount) const {
        return overallPosition ? overallPosition(accountId, symbol, tradeAccount) : OverallPosition();
    }
    void refreshAccount(const std::string& accountId) const {
        if (updateAccountDynamicOnOrder) updateAccountDynamicOnOrder(accountId);
    }
};

}  // namespace algo
