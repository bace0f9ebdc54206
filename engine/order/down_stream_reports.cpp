// The order router's report side: the adaptors' execution reports become settled requests,
// stored orders and fills, and order updates (170); the day-end pass ends what stays open.

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <vector>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_keeper.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "include/tavrin/price_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

namespace {

constexpr const char* kExpiredAtDayEnd = "expired at day end";

// Why a fill cannot be booked; empty when it can.
std::string fillRefusal(const Execution& fill) {
    const double qty = fill.baseOrder.qty;
    const double price = fill.baseOrder.price;
    if (!std::isfinite(qty) || Tavrin::PriceUtil::is_zero(qty) || qty < 0) return "Execution qty is 0";
    if (!std::isfinite(price) || Tavrin::PriceUtil::equal_less_than(price, 0)) return "Execution price is 0";
    return "";
}

std::string executionText(const Execution& fill) { return fill.writeToJsonString(); }

}  // namespace

void DownStreamManager::onOrder(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                                const std::string& message, int32_t code) {
    // First the router's mutex: the failureReason and commission writes below race order entry
    // otherwise.
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    try {
        if (logicWrites(kiv::kLogInfo)) {
            KIV_CLOG("logic", info) << "onorder execType=" << toString(static_cast<ExecType>(execType)) << "|"
                                    << order->toString() << "|message=" << message << std::endl;
        }
        ExecutionWrapperPtr fill = execution;
        std::string text = message;
        if (fill) {
            if (logicWrites(kiv::kLogInfo)) KIV_CLOG("logic", info) << "on execution: " << fill->toString() << std::endl;
            const std::string refusal = fillRefusal(fill->execution);
            if (!refusal.empty()) {
                // The report goes on without the fill: its requests are settled, the order stored.
                ALGO_LOG_FAILURE(refusal << executionText(fill->execution));
                KIV_CLOG("logic", error) << "[" << Tavrin::error_code_to_name(Tavrin::ENO_ORDER_EXECUTION_ZERO)
                                         << "]" << refusal << ": " << executionText(fill->execution) << std::endl;
                text = text.empty() ? refusal : text + "|" + refusal;
                fill.reset();
            }
        }
        if (!text.empty()) {
            KIV_CLOG("logic", info) << "oid=" << order->order.baseOrder.id << "|on order message: " << text << std::endl;
            order->order.failureReason = text;
        }
        if (_commissionManager != nullptr && fill) _commissionManager->calculate(order, fill);
        settleRequests(order, code);
        if (OrderKeeper* store = orderStore()) store->update(order, fill);
        sendOrderUpdate(execType, order, fill, text);
        if (!fill && isFinalOrderStatus(order->order.ordStatus)) {
            _services.refreshAccount(order->order.baseOrder.accountId);
            if (runMode() == 3 && order->order.ordStatus == OST_REJECTED) {
                ALGO_LOG_FAILURE("order insert failed! strategy id=" << order->order.baseOrder.strategyId
                                                                     << "|oid=" << order->order.baseOrder.id << "|" << text);
            }
        }
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << "exception:" << e.what() << std::endl;
    } catch (...) {
        KIV_CLOG("error", any) << "unknown exception." << std::endl;
    }
}

void DownStreamManager::onRequestRefused(const OrderWrapperPtr& request, int32_t code, const std::string& message) {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    try {
        const std::string& id = request->order.baseOrder.id;
        const int32_t answer = code != 0 ? code : static_cast<int32_t>(Tavrin::ENO_FAIL);
        KIV_CLOG("logic", info) << "request refused|oid=" << id << "|ret=" << answer << "|message=" << message
                                << std::endl;
        if (_inFlight != nullptr && _inFlight->orderId == id && _inFlight->refusal == 0) {
            _inFlight->refusal = answer;  // the entry point answers with it
        } else if (auto amend = _pendingAmend.find(id); amend != _pendingAmend.end()) {
            kiv::EventPtr reply = sendAmendOrderRsp(amend->second, answer);
            _pendingAmend.erase(amend);
            publish(reply);
        } else if (auto cancel = _pendingCancel.find(id); cancel != _pendingCancel.end()) {
            kiv::EventPtr reply = sendCancelOrderRsp(cancel->second, answer);
            _pendingCancel.erase(cancel);
            publish(reply);
        }
        // The update carries the order as the router holds it (the request's copy may be
        // older); a finished order has had its last update.
        OrderKeeper* store = orderStore();
        const OrderWrapperPtr record = store != nullptr ? store->getOrder(id) : request;
        if (record && !isFinalOrderStatus(record->order.ordStatus)) {
            sendOrderUpdate(EXEC_REJECTED, record, nullptr, message);
        }
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << "exception:" << e.what() << std::endl;
    } catch (...) {
        KIV_CLOG("error", any) << "unknown exception." << std::endl;
    }
}

void DownStreamManager::settleRequests(const OrderWrapperPtr& order, int32_t code) {
    const std::string& id = order->order.baseOrder.id;
    const int32_t status = order->order.ordStatus;
    const bool final = isFinalOrderStatus(status);
    if (auto amend = _pendingAmend.find(id); amend != _pendingAmend.end()) {
        KIV_CLOG("logic", info) << "oid:" << id << " in pending amend map" << std::endl;
        if (status == OST_REPLACED || final) {
            kiv::EventPtr answer = sendAmendOrderRsp(amend->second, status == OST_REPLACED ? 0 : -1);
            _pendingAmend.erase(amend);
            publish(answer);
        }
    }
    if (auto cancel = _pendingCancel.find(id); cancel != _pendingCancel.end()) {
        KIV_CLOG("logic", info) << "oid:" << id << " in pending cancel map" << std::endl;
        if (final) {
            const bool done = status == OST_CANCELED || status == OST_REJECTED;
            kiv::EventPtr answer = sendCancelOrderRsp(cancel->second, done ? 0 : -1);
            _pendingCancel.erase(cancel);
            publish(answer);
        }
    }
    const auto entry = _pendingNew.find(id);
    if (entry == _pendingNew.end()) {
        KIV_CLOG("logic", warn) << "DownStream send order update rsp, but not found in our system orderid: " << id
                                << std::endl;
        return;
    }
    kiv::EventPtr request = entry->second.request;
    if (final) {
        _pendingNew.erase(entry);
    } else {
        if (logicWrites(kiv::kLogInfo)) {
            KIV_CLOG("logic", info) << "oid:" << id << " is still pending status: "
                                    << toString(static_cast<OrderStatus>(status)) << std::endl;
        }
    }
    if (request) publish(sendNewOrderRsp(request, final ? code : Tavrin::ENO_ORDER_INSTRUCTION_EXE_SUCC, order->order));
}

namespace {

// A delivered event left as createEvent made it, but for its tag and user: nobody gave it
// another id or priority, a resource, a send time, a sequence, parameters or a client, nor
// framed it.
bool headerAsMade(const kiv::Event& event) {
    const kiv::EventInfo& header = event.getHeader();
    return header.eName == EN_ORDER_UPDATE && header.prior == 0 && header.resName.empty() && header.sendTime == 0 &&
           header.seqId.empty() && header.extendParam.empty() && !event.hasClientId() && event.contextEnabled();
}

const Execution& noExecution() {
    static const Execution none;
    return none;
}

}  // namespace

kiv::EventPtr DownStreamManager::takeSpareUpdate(const std::string& tag, const std::string& userId) {
    for (const kiv::EventPtr& spare : _spareUpdates) {
        // One reference, the slot's: no listener or queue still holds it.
        if (!spare || spare->getRef() != 1 || !headerAsMade(*spare)) continue;
        spare->setTag(tag);
        spare->setUserId(userId);
        return spare;
    }
    return kiv::EventPtr();
}

void DownStreamManager::keepSpareUpdate(const kiv::EventPtr& event) {
    for (kiv::EventPtr& spare : _spareUpdates) {
        if (!spare) {
            spare = event;
            return;
        }
    }
    for (kiv::EventPtr& spare : _spareUpdates) {
        // Else a slot whose event is still out (or was changed) is given up; its holders keep it.
        if (spare->getRef() != 1 || !headerAsMade(*spare)) {
            spare = event;
            return;
        }
    }
}

void DownStreamManager::sendOrderUpdate(int32_t execType, const OrderWrapperPtr& order,
                                        const ExecutionWrapperPtr& execution, const std::string& message) {
    // Only the events someone may receive are built (an update is over 1 KB; a back-test has no
    // remote sessions). All of them carry one snapshot, taken before any goes out: the payload
    // is written once into the first and copied into the others. The local one is an earlier
    // local update when nobody holds that any more: rewritten whole, it costs no construction
    // and its strings keep their room.
    const BaseOrder& base = order->order.baseOrder;
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    const bool toAccount = server->mayReachRemote(EN_ORDER_UPDATE, base.accountId);
    const bool toStrategy = !base.strategyId.empty() && server->mayReachRemote(EN_ORDER_UPDATE, base.strategyId);
    const bool toLocal = server->hasListeners(EN_ORDER_UPDATE, base.strategyId, false);
    const OrderUpdate* snapshot = nullptr;
    auto make = [&](bool wanted, const std::string& tag, bool local) {
        if (!wanted) return kiv::EventPtr();
        kiv::EventPtr event = local ? takeSpareUpdate(tag, base.userId) : kiv::EventPtr();
        const bool reused = static_cast<bool>(event);
        if (!reused) event = kiv::createEvent(EN_ORDER_UPDATE, tag, base.userId);
        if (local && !reused) keepSpareUpdate(event);
        OrderUpdate& update = event->getObject<OrderUpdate>();
        if (snapshot != nullptr) {
            update = *snapshot;
            return event;
        }
        update.execType = execType;
        update.order = order->order;
        update.hasExecution = static_cast<bool>(execution);
        if (execution) {
            update.execution = execution->execution;
        } else if (reused) {
            update.execution = noExecution();
        }
        update.message = message;
        snapshot = &update;
        return event;
    };
    const kiv::EventPtr byAccount = make(toAccount, base.accountId, false);
    const kiv::EventPtr byStrategy = make(toStrategy, base.strategyId, false);
    const kiv::EventPtr local = make(toLocal, base.strategyId, true);
    if (byAccount) server->sendRemoteEvent(byAccount);
    if (byStrategy) server->sendRemoteEvent(byStrategy);
    if (local) server->sendEvent(local);
}

void DownStreamManager::doAdaptorDailySettlement(int32_t tradeDate) {
    for (const AdaptorPtr& adaptor : adaptorsInMarketOrder()) {
        try {
            adaptor->doDailySettlement(tradeDate);
        } catch (const std::exception& e) {
            ALGO_LOG_FAILURE("exception:" << e.what() << "|daily settlement of adaptor " << adaptor->getName());
        }
    }
}

void DownStreamManager::doDailySettlement(int32_t tradeDate) {
    doAdaptorDailySettlement(tradeDate);
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    // A snapshot in id order: a report may enter new orders meanwhile.
    std::set<std::string> ids;
    for (const auto& entry : _pendingNew) ids.insert(entry.first);
    for (const auto& entry : _pendingAmend) ids.insert(entry.first);
    for (const auto& entry : _pendingCancel) ids.insert(entry.first);
    const int64_t now = getCurrentTime();
    for (const std::string& id : ids) {
        // The stored record first: the one an entry saved may be older than the adaptor's reports.
        OrderWrapperPtr order = orderStore() != nullptr ? orderStore()->getOrder(id) : nullptr;
        if (!order) {
            if (auto found = _pendingNew.find(id); found != _pendingNew.end()) order = found->second.order;
        }
        if (!order) {
            // Nothing left to report on: drop what waits for it.
            _pendingAmend.erase(id);
            _pendingCancel.erase(id);
            _pendingNew.erase(id);
            continue;
        }
        if (isFinalOrderStatus(order->order.ordStatus)) {
            settleRequests(order, 0);  // already reported final: only what still waits
            continue;
        }
        if (tradeDate != 0 && order->order.baseOrder.tradeDate > tradeDate) continue;  // its day is to come
        order->order.ordStatus = OST_EXPIRED;
        order->statusTime = now;
        order->order.modified = now;
        onOrder(EXEC_EXPIRED, order, nullptr, kExpiredAtDayEnd, 0);
    }
}

}  // namespace algo
