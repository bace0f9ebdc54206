#pragma once
// A position keeper over an account table and an order store, and fills as the router hands
// them to it: for the tests that drive the keeper without a resource.
//
//   keeper->setLinks(engine_fixture::keeperLinks(accounts, orders));
//   keeper->processOrderUpdate(engine_fixture::orderUpdateOf({.accountId = "u1-CS", .symbol = "600000.CS",
//                                                             .tradeAccount = "sim-ta1", .qty = 100, .price = 10}),
//                              result);

#include <cstdint>
#include <string>

#include "engine/order/order_keeper.h"
#include "engine/position/position_keeper.h"
#include "protocol/order.h"
#include "support/engine/account_table.h"

namespace engine_fixture {

// The keeper's links to the table and the store; the table's mutex guards the account fields.
inline algo::PositionKeeperLinks keeperLinks(AccountTable& accounts, algo::OrderKeeper& orders) {
    algo::PositionKeeperLinks links;
    links.accounts = &accounts;
    links.orders = &orders;
    links.accountLock = {[&accounts] { accounts.mutex().lock(); }, [&accounts] { accounts.mutex().unlock(); }};
    return links;
}

// One execution of an account's order.
struct Fill {
    std::string accountId, symbol, tradeAccount;
    int32_t side = algo::OS_BUY;
    int32_t positionSide = algo::PS_LONG;
    int32_t effect = algo::PE_OPEN;
    double qty = 0, price = 0, commission = 0;
    int32_t tradeDate = 0;
    int64_t time = 0;  // created, and the execution's id ("E" and the time)
};

// The fill's order update, its user the account id's part before '-' ("u1-CS": "u1").
inline algo::OrderUpdate orderUpdateOf(const Fill& fill) {
    algo::OrderUpdate update;
    update.hasExecution = true;
    algo::BaseOrder& b = update.execution.baseOrder;
    b.symbol = fill.symbol;
    b.side = static_cast<algo::OrderSide>(fill.side);
    b.positionSide = static_cast<algo::PositionSide>(fill.positionSide);
    b.positionEffect = static_cast<algo::PositionEffect>(fill.effect);
    b.qty = fill.qty;
    b.price = fill.price;
    b.userId = fill.accountId.substr(0, fill.accountId.find('-'));
    b.accountId = fill.accountId;
    b.tradeAccount = fill.tradeAccount;
    b.tradeDate = fill.tradeDate;
    b.created = fill.time;
    b.commission = fill.commission;
    b.id = "E" + std::to_string(fill.time);
    return update;
}

}  // namespace engine_fixture
