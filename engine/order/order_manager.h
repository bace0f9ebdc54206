#pragma once
// The order manager of one engine resource: the order store (OrderKeeper) with its event face.
// It answers the order queries on the resource's "et_order" channel (EN_ORDER_REQ 177 ...
// EN_ORDER_GET_BY_SYMBOL_REQ 187, each answered by the next id) and drops an account's or a
// strategy's orders when the account service resets them. The rest of the engine reaches the
// store through algo::ResManager::getOrderManager and calls OrderKeeper's operations directly.
//
//   algo::OrderManager* orders = algo::ResManager::getInstance()->getOrderManager(resName);
//   orders->init();                                   // once, after the router's set-up
//   std::vector<algo::Order> list;
//   orders->queryAccountOrders("u1-CS", anyone, list);   // the rule behind 179, without events
//
// Who sees what: a request published in process or by a platform-service session is answered
// in full; from another remote session (whose user the serving side stamps) only the user's
// own records: 177 for another user's order answers 111 with the default order, 179 and 181
// for another user's account answer 111 with an empty list, 183 and 185 list the user's records
// only, 187 is always the requester's own. A handler that fails still answers: 13 for a payload
// of the wrong type, the code of a kiv::RZ_Exception, else 1. Lists are newest first (orders by
// modified, then created; fills by created), ties by id ascending.
//
// Threads and locks: answers run on the "et_order" delivery thread of the resource's session
// server (the publisher's thread on a hub without delivery threads). Each answer copies its
// orders while holding the router's mutex (taken before the store's lock), so a report that
// changes an order in place is never copied half done. The account lookups are handed in at
// construction (Wiring); the resource record wires them to its account keeper and router.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/order/down_stream_manager.h"
#include "engine/order/order_keeper.h"
#include "engine/order/order_validator.h"
#include "framework/event/event_listener.h"

namespace algo {

class OrderManager;

// Subscribed on the session server for the manager; hands every event to OrderManager::onEvent.
class OrderListener : public kiv::IEventListener {
  public:
    explicit OrderListener(OrderManager* manager) : kiv::IEventListener("OrderListener", false), manager_(manager) {}
    void onEvent(const kiv::EventPtr& event) override;

  private:
    OrderManager* const manager_;
};

class OrderManager : public OrderKeeper {
  public:
    struct Wiring {
        AccountLookup accounts;
        // The resource's order router, whose mutex the answers copy orders under; empty: none.
        std::function<DownStreamManager*()> router;
    };
    // Whether the requester may read a record of that owner (user id).
    using MayRead = std::function<bool(const std::string& owner)>;

    // An empty store with no account keeper (no user, no owner) and no router.
    explicit OrderManager(const std::string& resName);
    OrderManager(const std::string& resName, Wiring wiring);
    ~OrderManager() override;

    // Subscribes 177, 179, 181, 183, 185, 187 on "et_order". Runs once: a second call returns
    // the first result with a warn line. False (logged) when the subscription failed.
    bool init();
    void onEvent(const kiv::EventPtr& event);

    // Log at debug level, then removeAccountOrders / removeStrategyOrders. A strategy's reset
    // takes the strategy's own user: only that user's orders under the strategy id go.
    virtual void resetAccountOrder(const std::string& accountId);
    virtual void resetStrategyOrder(const std::string& strategyId, const std::string& userId);

    // ---- the answers' rules, without events: a code and consistent copies ----
    // 0 and the order; 250 (default order) for an unknown id; 111 (default order) when the
    // requester may not read it.
    int32_t queryOrder(const std::string& orderId, const MayRead& mayRead, Order& out) const;
    // 0 and the account's orders or fills; 111 (nothing) when the requester may not read the
    // account (its owner as the account keeper knows it).
    int32_t queryAccountOrders(const std::string& accountId, const MayRead& mayRead, std::vector<Order>& out) const;
    int32_t queryAccountExecutions(const std::string& accountId, const MayRead& mayRead,
                                   std::vector<Execution>& out) const;
    // 0 and the strategy's orders or fills that the requester may read.
    int32_t queryStrategyOrders(const std::string& strategyId, const MayRead& mayRead, std::vector<Order>& out) const;
    int32_t queryStrategyExecutions(const std::string& strategyId, const MayRead& mayRead,
                                    std::vector<Execution>& out) const;
    // 0 and the user's orders on the symbol (none without an account on its market).
    int32_t querySymbolOrders(const std::string& userId, const std::string& symbol, std::vector<Order>& out) const;

    // Newest first: modified, then created, descending; ties by id ascending.
    static void sortOrders(std::vector<Order>& orders);
    // Newest first by created; ties by id ascending.
    static void sortExecutions(std::vector<Execution>& executions);

  private:
    bool subscribe();
    // The answer to the request (the handler for its id).
    kiv::EventPtr answer(const kiv::EventPtr& request, int32_t answerId) const;
    // Runs `copy` while holding the router's mutex, when there is a router.
    template <typename Copy>
    auto underRouter(Copy&& copy) const;

    const std::function<DownStreamManager*()> _router;
    kiv::RZ_AutoPtr<OrderListener> _listener;
    std::optional<bool> _initResult;
};

}  // namespace algo
