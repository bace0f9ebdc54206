/*
 * Turns order query events into answers built from copies of the stored orders and fills. init
 * subscribes one listener to every query id; the listener passes each event to onEvent, which
 * looks up the answer id, has answer run the matching query method and sends the result through
 * the session server. The query methods copy records while holding the router's mutex and sort
 * them after releasing it. The destructor marks the listener terminated before it unsubscribes,
 * since the listener keeps a plain pointer to the manager.
 */
#include "engine/order/order_manager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/res/caller_identity.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

namespace {

constexpr const char* kOrderChannel = "et_order";

// Each query and its answer, in subscription order.
constexpr std::pair<int32_t, int32_t> kQueries[] = {
    {EN_ORDER_REQ, EN_ORDER_RSP},
    {EN_ORDER_GET_BY_ACCOUNT_REQ, EN_ORDER_GET_BY_ACCOUNT_RSP},
    {EN_ORDER_EXEC_BY_ACCOUNT_REQ, EN_ORDER_EXEC_BY_ACCOUNT_RSP},
    {EN_ORDER_GET_BY_STRATEGY_REQ, EN_ORDER_GET_BY_STRATEGY_RSP},
    {EN_ORDER_EXEC_BY_STRATEGY_REQ, EN_ORDER_EXEC_BY_STRATEGY_RSP},
    {EN_ORDER_GET_BY_SYMBOL_REQ, EN_ORDER_GET_BY_SYMBOL_RSP},
};

// Scans the query table, so EN_ORDER_REQ (177) gives 178. An id outside the table gives 0, which
// onEvent takes as "not a query", so no table entry may use 0 as its answer id.
int32_t answerIdOf(int32_t requestId) {
    for (const auto& [request, answer] : kQueries) {
        if (request == requestId) return answer;
    }
    return 0;
}

// A template because the store fills different map types for account and strategy lookups. Copies
// the order values rather than the shared wrappers, so the result no longer changes once the
// router's mutex is released. Call it inside underRouter; every map entry must hold a non-null
// wrapper.
template <typename Map>
std::vector<Order> copyOrders(const Map& orders, const OrderManager::MayRead& mayRead) {
    std::vector<Order> out;
    // Reserves for the case where every record is readable; the filter below may keep fewer.
    out.reserve(orders.size());
    for (const auto& entry : orders) {
        const Order& order = entry.second->order;
        if (mayRead(order.baseOrder.userId)) out.push_back(order);
    }
    return out;
}

std::vector<Execution> copyExecutions(const OrderKeeper::Executions& fills, const OrderManager::MayRead& mayRead) {
    std::vector<Execution> out;
    out.reserve(fills.size());
    for (const ExecutionWrapperPtr& fill : fills) {
        if (mayRead(fill->execution.baseOrder.userId)) out.push_back(fill->execution);
    }
    return out;
}

// The filter for lists whose access was already settled as a whole, by the account's owner or by
// the user id given to the store.
bool everyone(const std::string&) { return true; }

}  // namespace

void OrderListener::onEvent(const kiv::EventPtr& event) { manager_->onEvent(event); }

OrderManager::OrderManager(const std::string& resName) : OrderKeeper(resName) {}

// The two parts of the wiring are moved separately: the account lookups into the base class, the
// router function into this class.
OrderManager::OrderManager(const std::string& resName, Wiring wiring)
    : OrderKeeper(resName, std::move(wiring.accounts)), _router(std::move(wiring.router)) {}

OrderManager::~OrderManager() {
    // Null when init never ran, or when the session server lookup threw before the listener was
    // created.
    if (!_listener) return;
    // The session server may hold the listener longer than the manager lives.
    _listener->setTerminated(true);
    // An exception leaving a destructor would end the process, so a failed lookup or unsubscribe
    // is only logged.
    try {
        kiv::EventSubscription* server = getRemoteSessionServer(getResName());
        for (const auto& query : kQueries) {
            server->unsubscribe(kiv::IEventListenerPtr(_listener.get()), query.first, "", 0, getResName());
        }
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

bool OrderManager::init() {
    // The optional tells "not run yet" from "ran and failed". A first result of false is therefore
    // kept too, and a second call returns false without subscribing again.
    if (_initResult) {
        KIV_CLOG("logic", warn) << "order manager init again, kept first result=" << *_initResult << std::endl;
        return *_initResult;
    }
    _initResult = subscribe();
    return *_initResult;
}

bool OrderManager::subscribe() {
    try {
        kiv::EventSubscription* server = getRemoteSessionServer(getResName());
        // Created after the server lookup, so a throw there leaves nothing to undo. Once set, it
        // stays set even if a later subscription throws, and the destructor then unsubscribes.
        _listener = new OrderListener(this);
        for (const auto& query : kQueries) {
            server->subscribeOnThread(kOrderChannel, kiv::IEventListenerPtr(_listener.get()), query.first, "", "");
        }
        return true;
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
    return false;
}

void OrderManager::resetAccountOrder(const std::string& accountId) {
    KIV_CLOG("logic", debug) << "reset account order, account id = " << accountId << std::endl;
    removeAccountOrders(accountId);
}

void OrderManager::resetStrategyOrder(const std::string& strategyId, const std::string& userId) {
    KIV_CLOG("logic", debug) << "reset strategy order, strategyId = " << strategyId << std::endl;
    removeStrategyOrders(strategyId, userId);
}

void OrderManager::onEvent(const kiv::EventPtr& event) {
    // The level is tested first so that the event's text is not built when debug logging is off.
    if (logicWrites(kiv::kLogDebug)) {
        KIV_CLOG("logic", debug) << "event:" << event->toString() << std::endl;
    }
    const int32_t answerId = answerIdOf(event->getEName());
    if (answerId == 0) return;
    kiv::EventPtr response;
    // Used only when answer throws. A refusal such as "not your order" is no exception; it travels
    // as the code inside the response.
    int32_t failure = Tavrin::ENO_SUCC;
    try {
        response = answer(event, answerId);
    } catch (const WrongPayload& e) {
        ALGO_LOG_FAILURE("ex:" << e.what());
        failure = Tavrin::ENO_DATA_RD_EXCEPTION;
    } catch (const kiv::RZ_Exception& e) {
        ALGO_LOG_FAILURE("ex:" << e.what());
        // An exception carrying code 0 would read as success to the requester, so 0 becomes
        // ENO_FAIL; a code of 13 would stay 13.
        failure = e.getErrCode() != 0 ? e.getErrCode() : static_cast<int32_t>(Tavrin::ENO_FAIL);
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("ex:" << e.what());
        failure = Tavrin::ENO_FAIL;
    }
    // The requester never waits in vain: a failed handler still answers, with its code.
    try {
        if (!response) response = kiv::createRspEvent(answerId, event, failure);
        // A failure while building the fallback or sending is logged and ends here; no second
        // answer is tried.
        getRemoteSessionServer(getResName())->sendLocalAndRemoteEvent(response);
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("ex:" << e.what());
    }
}

kiv::EventPtr OrderManager::answer(const kiv::EventPtr& request, int32_t answerId) const {
    // Holds the request by reference, so it must not outlive this call; the query methods use it
    // only while they run.
    const MayRead mayRead = [&request](const std::string& owner) { return isTrustedCaller(request, owner); };
    int32_t code = Tavrin::ENO_SUCC;
    // Reads code by reference at the time of the call, so each case must assign code before it
    // calls respond. The payload is sent for refusals too, as a default order or an empty list.
    auto respond = [&](const auto& payload) {
        kiv::EventPtr response = kiv::createRspEvent(answerId, request, code);
        response->setObject(payload);
        return response;
    };
    switch (request->getEName()) {
        case EN_ORDER_REQ: {
            Order order;
            code = queryOrder(payloadOf<OrderId>(request).orderId, mayRead, order);
            return respond(order);
        }
        case EN_ORDER_GET_BY_ACCOUNT_REQ: {
            OrderList list;
            code = queryAccountOrders(payloadOf<AccountBaseInfo>(request).accountId, mayRead, list.orders);
            return respond(list);
        }
        case EN_ORDER_EXEC_BY_ACCOUNT_REQ: {
            ExecutionList list;
            code = queryAccountExecutions(payloadOf<AccountBaseInfo>(request).accountId, mayRead, list.executions);
            return respond(list);
        }
        case EN_ORDER_GET_BY_STRATEGY_REQ: {
            OrderList list;
            code = queryStrategyOrders(payloadOf<StrategyId>(request).id, mayRead, list.orders);
            return respond(list);
        }
        case EN_ORDER_EXEC_BY_STRATEGY_REQ: {
            ExecutionList list;
            code = queryStrategyExecutions(payloadOf<StrategyId>(request).id, mayRead, list.executions);
            return respond(list);
        }
        // Serves EN_ORDER_GET_BY_SYMBOL_REQ, the one table id without its own case. A new entry in
        // kQueries needs a case above, or its payload would be read here as an OrderSymbolReq.
        default: {
            OrderList list;
            // Needs no mayRead, as the store is searched with the requester's own user id.
            code = querySymbolOrders(request->getUserId(), payloadOf<OrderSymbolReq>(request).symbol, list.orders);
            return respond(list);
        }
    }
}

// The return type is deduced from the body, so this definition must stay above its callers in the
// file. Both returns yield the same type, that of the callable.
template <typename Copy>
auto OrderManager::underRouter(Copy&& copy) const {
    DownStreamManager* router = _router ? _router() : nullptr;
    if (router == nullptr) return copy();
    // The result is complete before the guard unlocks, so callers may work on it afterwards
    // without the mutex.
    kiv::RZ_ThreadRecMutex::Lock guard(router->mutex());
    return copy();
}

// An unknown id is told apart before the owner is tested: it gives 250, while another user's order
// gives 111. out is written only on success.
int32_t OrderManager::queryOrder(const std::string& orderId, const MayRead& mayRead, Order& out) const {
    return underRouter([&]() -> int32_t {
        const OrderWrapperPtr order = getOrder(orderId);
        if (!order) return Tavrin::ENO_ORDER_NOT_EXSITS;
        if (!mayRead(order->order.baseOrder.userId)) return Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
        out = order->order;
        return Tavrin::ENO_SUCC;
    });
}

int32_t OrderManager::queryAccountOrders(const std::string& accountId, const MayRead& mayRead,
                                         std::vector<Order>& out) const {
    // One owner decides for the whole account, so the check comes before the mutex is taken and a
    // refusal leaves out untouched.
    if (!mayRead(accounts().ownerOf(accountId))) return Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    out = underRouter([&] {
        OrderMap orders;
        getOrdersByAccount(accountId, orders);
        return copyOrders(orders, everyone);
    });
    // Works on private copies, so sorting does not lengthen the time the router's mutex is held.
    sortOrders(out);
    return Tavrin::ENO_SUCC;
}

int32_t OrderManager::queryAccountExecutions(const std::string& accountId, const MayRead& mayRead,
                                             std::vector<Execution>& out) const {
    if (!mayRead(accounts().ownerOf(accountId))) return Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    out = underRouter([&] {
        Executions fills;
        getExecutionsByAccount(accountId, fills);
        return copyExecutions(fills, everyone);
    });
    sortExecutions(out);
    return Tavrin::ENO_SUCC;
}

// Has no refusal code: orders the requester may not read are left out one by one, so a strategy
// with none readable gives success and an empty list.
int32_t OrderManager::queryStrategyOrders(const std::string& strategyId, const MayRead& mayRead,
                                          std::vector<Order>& out) const {
    out = underRouter([&] {
        SortedOrderMap orders;
        getOrdersByStrategy(strategyId, orders);
        return copyOrders(orders, mayRead);
    });
    sortOrders(out);
    return Tavrin::ENO_SUCC;
}

int32_t OrderManager::queryStrategyExecutions(const std::string& strategyId, const MayRead& mayRead,
                                              std::vector<Execution>& out) const {
    out = underRouter([&] {
        Executions fills;
        getExecutionsByStrategy(strategyId, fills);
        return copyExecutions(fills, mayRead);
    });
    sortExecutions(out);
    return Tavrin::ENO_SUCC;
}

// Does no access check of its own; the caller must pass the id of the user whose orders may be
// shown.
int32_t OrderManager::querySymbolOrders(const std::string& userId, const std::string& symbol,
                                        std::vector<Order>& out) const {
    out = underRouter([&] {
        OrderMap orders;
        getOrderBySymbol(userId, symbol, orders);
        return copyOrders(orders, everyone);
    });
    sortOrders(out);
    return Tavrin::ENO_SUCC;
}

// With (modified, created, id) of (20, 5, "b"), (20, 5, "a") and (10, 9, "c"), the result is a, b,
// c: the later created of c does not count because modified differs first. Entries equal in all
// three keep their incoming order.
void OrderManager::sortOrders(std::vector<Order>& orders) {
    std::stable_sort(orders.begin(), orders.end(), [](const Order& a, const Order& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        if (a.baseOrder.created != b.baseOrder.created) return a.baseOrder.created > b.baseOrder.created;
        return a.baseOrder.id < b.baseOrder.id;
    });
}

void OrderManager::sortExecutions(std::vector<Execution>& executions) {
    std::stable_sort(executions.begin(), executions.end(), [](const Execution& a, const Execution& b) {
        if (a.baseOrder.created != b.baseOrder.created) return a.baseOrder.created > b.baseOrder.created;
        return a.baseOrder.id < b.baseOrder.id;
    });
}

}  // namespace algo
