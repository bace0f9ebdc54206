#pragma once
// The trading-adaptor interface: how the order router hands orders to a trading venue (one
// adaptor per market) and how the venue reports back. The base class also keeps the listeners,
// the adaptor's up/down state, its display name and its volume-limit flag, and fans reports out.
//
//   std::shared_ptr<algo::IDownStreamAdaptor> adaptor(
//       kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject("CSBackTestTickAdaptor"));
//   if (adaptor && adaptor->init({}, resName)) adaptor->registerListener(&router);
//   adaptor->newOrder(order);          // under the router's mutex; reports may arrive before it returns
//
// The contract an adaptor keeps (the router relies on it):
//   - every request ends in at least one notifyOrder: an accepted new order with EXEC_NEW, fills
//     with EXEC_PARTIALLY_FILLED or EXEC_FILLED and an execution, cancels with EXEC_CANCELED,
//     amends with EXEC_REPLACE, refusals with EXEC_REJECTED and the refusing code's text;
//   - a cancel or amendment refused without changing the order (not held, already finished, a
//     quantity at or below the filled one ...) is answered with notifyRefusal, never with a
//     report that carries the request's order as if it were the order's new state;
//   - the reported order has the id and symbol of the request it answers;
//   - an execution has a positive quantity and a positive price;
//   - getCurrentTime stamps the status changes (the resource clock in a back-test).
//
// Threads and locks: the base takes no lock. listeners is written only during the router's
// set-up, before any report, and only read afterwards. notifyOrder and notifyState run the
// listeners on the calling thread. The router calls an adaptor while holding its recursive
// mutex (DownStreamManager::mutex()), so an adaptor that reports from a thread of its own takes
// that mutex before its own lock, or reports after releasing its lock; reporting while holding
// its own lock deadlocks once the router calls in on another thread.
//
// Concrete adaptors are created by class name through kiv::ObjectFactoryMgr; the kit enters
// its own with registerTradingAdaptors() (no static initialisers), which the router's set-up
// calls before it creates any.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "engine/order/order_wrapper.h"
#include "framework/event/event.h"
#include "framework/event/object_factory_mgr.h"
#include "protocol/strategy_conf.h"
#include "protocol/trade_account.h"

namespace algo {

class IDownStreamAdaptor;

// The receiving side of an adaptor's reports; the order router implements it.
class IDownStreamListener {
  public:
    virtual ~IDownStreamListener() = default;
    // The adaptor's state changed (true = up).
    virtual void onState(bool state, IDownStreamAdaptor* adaptor) = 0;
    // One report: execType an ExecType value, the order with its new status, the fill when there
    // is one (may be empty), the adaptor's message and the code answering a pending new-order
    // request (0 from adaptors).
    virtual void onOrder(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                         const std::string& message, int32_t code) = 0;
    // A cancel or amendment the adaptor refused, the order left as it was: the request's order,
    // the refusing code (an Eno, not 0) and its text. The request's copy is not the order's
    // state, so a listener answers the request, never reports the copy as the order's status.
    virtual void onRequestRefused(const OrderWrapperPtr& request, int32_t code, const std::string& message) = 0;
};

class IDownStreamAdaptor {
  public:
    IDownStreamAdaptor() = default;
    // Frees the listener set; notifies nobody and unsubscribes nothing (that is uninit).
    virtual ~IDownStreamAdaptor() = default;
    IDownStreamAdaptor(const IDownStreamAdaptor&) = delete;
    IDownStreamAdaptor& operator=(const IDownStreamAdaptor&) = delete;

    // ---- what a concrete adaptor provides (slot order) ----
    // A strategy was created: its id and static configuration (order_volume_ratio ...).
    virtual void registerStrategy(const std::string& strategyId, const StrategyStaticConf& conf) = 0;
    // Once, right after creation, with the router's (empty) parameters and resource name;
    // false fails the router's set-up.
    virtual bool init(const std::map<std::string, std::string>& params, const std::string& resName) = 0;
    // Undoes what init subscribed.
    virtual void uninit() = 0;
    // 0 = accepted.
    virtual int32_t addTradeAccount(const TradeAccount& account) = 0;
    // Epoch ms that stamps status changes.
    virtual int64_t getCurrentTime() = 0;
    // 9 (ENO_DO_NOT_SUPPORT) here, message untouched.
    virtual int32_t login(const TradeAccount& account, std::string& message);
    virtual int32_t logout(const TradeAccount& account, std::string& message);
    // True here; books nothing.
    virtual bool addOrder(const OrderWrapperPtr& order);
    // Calls onOrder(execType, order, execution, message, 0) of every listener, in set order.
    virtual void notifyOrder(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                             const std::string& message);
    // Calls onRequestRefused(request, code, message) of every listener, in set order.
    void notifyRefusal(const OrderWrapperPtr& request, int32_t code, const std::string& message);
    virtual void doNewOrder(const OrderWrapperPtr& order) = 0;
    virtual void doCancelOrder(const OrderWrapperPtr& order) = 0;
    virtual void doAmendOrder(const OrderWrapperPtr& order, double price, double qty) = 0;
    // Keeps the slot between the order operations and notifyState; nothing calls it.
    virtual void reserved() {}
    // Calls onState(state, this) of every listener, in set order.
    virtual void notifyState();
    // A listener registered twice is kept once.
    virtual void registerListener(IDownStreamListener* listener) { listeners.insert(listener); }
    // The share of a quote's volume fills may take, applied while volumeLimit is on.
    virtual void setOrderVolumeRatio(double ratio) = 0;
    // The day end of tradeDate (YYYYMMDD): the orders held for that day or an earlier one end; an
    // order of a later trade date (placed at or after the close) stays for its own day's first
    // quote. 0 names no day: every held order ends.
    virtual void doDailySettlement(int32_t tradeDate) { (void)tradeDate; }
    void doDailySettlement() { doDailySettlement(0); }
    // A replayed quote or another event of the adaptor's own subscriptions.
    virtual void onEvent(const kiv::EventPtr& event) = 0;

    // ---- the router's entry points: each only forwards ----
    void newOrder(const OrderWrapperPtr& order) { doNewOrder(order); }
    void cancelOrder(const OrderWrapperPtr& order) { doCancelOrder(order); }
    // The price comes before the quantity.
    void amendOrder(const OrderWrapperPtr& order, double price, double qty) { doAmendOrder(order, price, qty); }
    // Only this changes volumeLimit; setOrderVolumeRatio leaves it alone.
    void setVolumeLimit(bool on) { volumeLimit = on; }

    const std::string& getName() const { return adaptorName; }

    // Not owned: a listener stays alive while registered (the router outlives its adaptors).
    std::set<IDownStreamListener*> listeners;
    bool state = true;  // true = up
    std::string adaptorName;
    bool volumeLimit = true;
};

// Enters the kit's trading adaptors into their factory; idempotent. The kit has none of its
// own yet: tests and later components register theirs under their class names.
void registerTradingAdaptors();

}  // namespace algo

KIV_DECLARE_OBJECT_FACTORY(algo::IDownStreamAdaptor)
