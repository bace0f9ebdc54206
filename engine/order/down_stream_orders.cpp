// The order router's request side: order entry, amendments and cancels, directly and as the
// request events 171-173, with their answers 174-176.

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_keeper.h"
#include "engine/order/order_validator.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/caller_identity.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "include/tavrin/price_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

namespace {

// The code an exception out of a handler or a check answers with (logged here).
int32_t codeOfCurrentException() {
    // The bare rethrow needs an exception in flight, so this may be called only from inside a
    // catch block; anywhere else the language ends the program with std::terminate. The handlers
    // are tried from top to bottom, which is why the two specific types stand ahead of
    // std::exception.
    try {
        throw;
    } catch (const WrongPayload& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
        return Tavrin::ENO_DATA_RD_EXCEPTION;
    } catch (const kiv::RZ_Exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
        // Callers read 0 as success, so an RZ_Exception that carries no code of its own is turned
        // into ENO_FAIL instead of passing for an accepted request.
        return e.getErrCode() != 0 ? e.getErrCode() : static_cast<int32_t>(Tavrin::ENO_FAIL);
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    } catch (...) {
        ALGO_LOG_FAILURE("unknown exception.");
    }
    return Tavrin::ENO_FAIL;
}

// The position side of a new-order request's side and effect; PS_NONE when illegal.
int32_t positionSideOf(int32_t side, int32_t effect) {
    // The result names the position that is touched, not the direction of the trade: OS_SELL with
    // PE_OPEN gives PS_SHORT, while OS_SELL with PE_CLOSE gives PS_LONG, because selling is what
    // closes a long position.
    if (effect != PE_OPEN && effect != PE_CLOSE) return PS_NONE;
    if (side == OS_BUY) return effect == PE_OPEN ? PS_LONG : PS_SHORT;
    if (side == OS_SELL) return effect == PE_OPEN ? PS_SHORT : PS_LONG;
    return PS_NONE;
}

// Used while building answers, also for a request refused because its payload could not be read.
// Reading the id again may then throw again, so a std::exception yields an empty id and the answer
// can still go out.
template <typename Payload>
std::string orderIdOf(const kiv::EventPtr& request) {
    try {
        return request->getObject<Payload>().orderId;
    } catch (const std::exception&) {
        return "";
    }
}


// An order made after the calendar's last close has no trade date (0), such as one sent at
// 15:00 of the last day or from on_terminate; one dated after `lastDate` (when not 0, a
// back-test's last day) comes after the run: either takes the last trade day, so that no record
// carries 0 or a day never replayed, and the cause of its refusal is returned; empty for an
// order with a trade date within them.
std::string stampLateOrder(const OrderWrapperPtr& order, int32_t lastDate) {
    BaseOrder& base = order->order.baseOrder;
    // With a `lastDate` of 0 this branch is skipped and only an order without a trade date is
    // treated as late. With a `lastDate` set, a missing date and a later one are handled alike,
    // and an order dated on the last day itself passes.
    if (lastDate != 0 && (base.tradeDate == 0 || base.tradeDate > lastDate)) {
        base.tradeDate = lastDate;
        return "no trade date after " + std::to_string(lastDate) + ", the back-test's last day";
    }
    if (base.tradeDate != 0) return "";
    RefData refData;
    // The calendar is asked by the symbol's trade market; a symbol without reference data falls
    // back on the market name the order already carries.
    const std::string market =
        RefDataManager::getInstance()->getRefData(base.symbol, refData) == 0 ? refData.tradeMarket : base.marketName;
    const int32_t last = MarketSessionManager::getInstance()->lastTradingDay(market);
    // With no trading day known there is nothing to stamp, but the non-empty text still gets the
    // order refused.
    if (last == 0) return "no trade date: market " + market + " has no trading day";
    base.tradeDate = last;
    return "no trade date after " + std::to_string(last);
}

}  // namespace

OrderKeeper* DownStreamManager::orderStore() const { return _services.orderStore(); }

void DownStreamManager::publish(const kiv::EventPtr& event) {
    getRemoteSessionServer(getResName())->sendLocalAndRemoteEvent(event);
}

// The adaptor is looked up before the checks run, so an order without a route is refused with that
// code whatever the validator would say. `adaptor` is filled in even when the validator then
// refuses the order, so callers must go by the returned code. Without a validator, finding an
// adaptor is enough.
int32_t DownStreamManager::admit(const OrderWrapperPtr& order, AdaptorPtr& adaptor) {
    adaptor = getAdaptor(order);
    if (!adaptor) {
        ALGO_LOG_FAILURE("can't find sender!symbol=" << order->order.baseOrder.symbol
                                                     << "|route=" << order->order.baseOrder.route);
        return Tavrin::ENO_ORDER_NO_DOWNSTREAM_ADAPTOR;
    }
    OrderValidator* checks = _services.orderValidator();
    return checks == nullptr ? 0 : checks->validate(order, OrderValidator::kNewOrder);
}

// Registers the request, stamps and checks the order, stores it and hands it to the adaptor. A
// refusal is told twice: as the returned code, and through rejectNewOrder as an EXEC_REJECTED
// report. A caller holding a request event must therefore not answer it again on a non-zero
// return.
int32_t DownStreamManager::newOrder(const OrderWrapperPtr& order, const kiv::EventPtr& request) {
    const std::string& id = order->order.baseOrder.id;
    if (logicWrites(kiv::kLogInfo)) {
        KIV_CLOG("logic", info) << "DownStreamManager new order!oid=" << id
                                << "|info:" << order->order.writeToJsonString() << std::endl;
    }
    // Held until return, also while the adaptor is called. The mutex is recursive, so code that
    // runs within that call on the same thread can enter this class again without blocking itself.
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    // Entered before the first check, so that the request is on record when a refusal is reported
    // and when the adaptor reports from within its own newOrder. While the entry stands, an
    // amendment request for this id is answered with ENO_ORDER_IS_PENDING.
    _pendingNew[id] = PendingNew{request, order};
    if (const std::string cause = stampLateOrder(order, _lastTradeDate.load()); !cause.empty()) {
        rejectNewOrder(order, Tavrin::ENO_ORDER_MARKET_SESSION_CHECK, cause);
        return Tavrin::ENO_ORDER_MARKET_SESSION_CHECK;
    }
    AdaptorPtr adaptor;
    int32_t code = 0;
    // An exception from the lookup or the checks becomes a code here, so it ends in the same
    // refusal as a failed check and the order is not left pending.
    try {
        code = admit(order, adaptor);
    } catch (...) {
        code = codeOfCurrentException();
    }
    if (code != 0) {
        rejectNewOrder(order, code);
        return code;
    }
    // Stored before the adaptor gets it, because amendments and cancels look the order up by id
    // and may come as soon as it is handed over. An order refused above is stored by
    // rejectNewOrder instead.
    if (OrderKeeper* store = orderStore()) store->update(order, nullptr);
    _services.refreshAccount(order->order.baseOrder.accountId);
    KIV_CLOG("logic", info) << "new order: " << id << "|use adaptor: " << adaptor->getName() << std::endl;
    try {
        adaptor->newOrder(order);
    } catch (...) {
        code = codeOfCurrentException();
        // Still pending new: the adaptor never took it, so no report will end it.
        if (order->order.ordStatus == OST_PENDING_NEW) {
            rejectNewOrder(order, code);
            return code;
        }
    }
    // Also reached when the adaptor threw after the order had left OST_PENDING_NEW. The exception
    // is then just logged: rejecting here would overwrite a status the order has already moved on
    // to.
    return 0;
}

void DownStreamManager::rejectNewOrder(const OrderWrapperPtr& order, int32_t code, const std::string& message) {
    const BaseOrder& base = order->order.baseOrder;
    if (runMode() < 2) {
        KIV_CLOG("logic", warn) << "DownStream newOrder Validate failed, symbol = " << base.symbol
                                << ",tradedate=" << base.tradeDate << ", ret = " << code << std::endl;
    } else {
        ALGO_LOG_FAILURE("DownStream newOrder Validate failed, symbol = " << base.symbol << ",tradedate="
                                                                           << base.tradeDate << ", ret = " << code);
    }
    const int64_t now = getCurrentTime();
    // An order that is already rejected keeps the time at which it became so; `modified` moves on
    // in either case.
    if (order->order.ordStatus != OST_REJECTED) {
        order->order.ordStatus = OST_REJECTED;
        order->statusTime = now;
    }
    order->order.modified = now;
    // The store is updated before the report goes out, so whoever handles the report and looks the
    // order up finds it rejected. The report carries the given text, such as the cause from
    // stampLateOrder, or else the standard text of the code.
    if (OrderKeeper* store = orderStore()) store->update(order, nullptr);
    onOrder(EXEC_REJECTED, order, nullptr, message.empty() ? Tavrin::eno_message(code) : message, code);
}

// The common gate of amendments and cancels. `request` is set only when 0 is returned, so callers
// must leave on any other code before using it.
int32_t DownStreamManager::requestOf(const OrderWrapperPtr& order, OrderWrapperPtr& request, const char* what) {
    const std::string& id = order->order.baseOrder.id;
    OrderKeeper* store = orderStore();
    // Status and contents come from the stored record, not from the caller's object, which may be
    // out of date. Without a store the caller's order itself serves as the record.
    const OrderWrapperPtr record = store != nullptr ? store->getOrder(id) : order;
    if (!record) {
        KIV_CLOG("logic", error) << what << " of an order not stored refused!id=" << id << std::endl;
        return Tavrin::ENO_ORDER_NOT_EXSITS;
    }
    if (isFinalOrderStatus(record->order.ordStatus)) {
        KIV_CLOG("logic", info) << what << " of a completed order refused!id=" << id << "|status="
                                << toString(static_cast<OrderStatus>(record->order.ordStatus)) << std::endl;
        return Tavrin::ENO_ORDER_ALREADY_COMPLETED;
    }
    // A copy: what the adaptor does to a request it refuses must not reach the record.
    request = std::make_shared<OrderWrapper>(*record);
    return 0;
}

// Runs `hand` with `_inFlight` pointing at a local record and returns the refusal noted in that
// record meanwhile. This lets an adaptor call that returns nothing still yield a code. Both
// callers hold `_mutex`, which keeps another thread's request from swapping the pointer in
// between.
template <typename Hand>
int32_t DownStreamManager::handOver(const std::string& orderId, Hand&& hand) {
    RequestInFlight flight{orderId};
    // Hand-overs may nest: if a cancel is made from within an amendment's adaptor call, the cancel
    // gets its own record, and the amendment's record is put back when the cancel is done.
    RequestInFlight* const outer = std::exchange(_inFlight, &flight);
    // Restoring in a destructor covers an exception out of `hand` as well; otherwise `_inFlight`
    // would go on pointing at a stack object that no longer exists.
    struct Restore {
        RequestInFlight*& slot;
        RequestInFlight* outer;
        ~Restore() { slot = outer; }
    } restore{_inFlight, outer};
    hand();
    return flight.refusal;
}

int32_t DownStreamManager::amendOrder(const OrderWrapperPtr& order, double price, double qty) {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    OrderWrapperPtr request;
    if (const int32_t refused = requestOf(order, request, "amendment"); refused != 0) return refused;
    // An amendment is not put to the checks; a quantity or price no venue could take never
    // reaches the adaptor.
    if (!std::isfinite(price) || !std::isfinite(qty) || !Tavrin::PriceUtil::greater_than(qty, 0) || price < 0) {
        ALGO_LOG_FAILURE("invalid amendment!oid=" << order->order.baseOrder.id << "|price=" << price << "|qty=" << qty);
        return Tavrin::ENO_PARAM_UNVALID;
    }
    const AdaptorPtr adaptor = getAdaptor(request);
    if (!adaptor) {
        KIV_CLOG("error", any) << "can't find sender!symbol=" << request->order.baseOrder.symbol
                               << "|route=" << request->order.baseOrder.route << std::endl;
        return Tavrin::ENO_ORDER_NO_DOWNSTREAM_ADAPTOR;
    }
    // The adaptor works on the copy, so this method itself leaves the stored order's price and
    // quantity as they were. The result is the refusal noted during the call.
    return handOver(request->order.baseOrder.id, [&] { adaptor->amendOrder(request, price, qty); });
}

int32_t DownStreamManager::cancelOrder(const OrderWrapperPtr& order) {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    OrderWrapperPtr request;
    if (const int32_t refused = requestOf(order, request, "cancel"); refused != 0) return refused;
    request->order.message = order->order.message;  // the caller's remark, given to the cancelled order
    OrderValidator* checks = _services.orderValidator();
    // Unlike an amendment, a cancel is put to the validator, under its own kind of check. It sees
    // the copy, with the caller's remark already on it.
    const int32_t code = checks == nullptr ? 0 : checks->validate(request, OrderValidator::kCancel);
    if (code != 0) {
        ALGO_LOG_FAILURE("DownStream cancelOrder Validate failed, symbol = " << request->order.baseOrder.symbol
                                                                             << ", ret = " << code);
        return code;
    }
    const AdaptorPtr adaptor = getAdaptor(request);
    if (!adaptor) {
        KIV_CLOG("error", any) << "can't find sender!symbol=" << request->order.baseOrder.symbol
                               << "|route=" << request->order.baseOrder.route << std::endl;
        return Tavrin::ENO_ORDER_NO_DOWNSTREAM_ADAPTOR;
    }
    // A cancel refused during the adaptor call ends here, so no notice goes out for it.
    if (const int32_t refusal = handOver(request->order.baseOrder.id, [&] { adaptor->cancelOrder(request); });
        refusal != 0) {
        return refusal;
    }
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    if (!server->hasListeners(EN_CANCEL_ORDER_UPDATE, "", false)) return 0;  // no one to build a notice for
    kiv::EventPtr notice = kiv::createEvent(EN_CANCEL_ORDER_UPDATE, "", "");
    // The notice carries the request copy, with the remark and anything the adaptor changed in it,
    // not the stored record.
    notice->setObject(request->order);
    server->sendEvent(notice);
    return 0;
}

// Turns the request into an order and passes it to newOrder. It takes no lock for the lookups;
// newOrder locks for itself. Anything that fails before that is answered at the end, with a bare
// rejected order.
void DownStreamManager::processNewOrderEvent(const kiv::EventPtr& event) {
    if (logicWrites(kiv::kLogInfo)) {
        KIV_CLOG("logic", info) << "Received EN_ORDER_NEW_REQ: " << event->toString() << std::endl;
    }
    OrderWrapperPtr order;
    int32_t code = 0;
    try {
        const OrderNewReq& req = payloadOf<OrderNewReq>(event);
        const std::string userId = event->getUserId();
        std::string accountId;
        // Kept as a lambda so that the account is looked up only after the strategy check has
        // passed. With no lookup configured, the request is refused as having no account.
        const auto findAccount = [&]() -> int32_t {
            return _services.toAccountId ? _services.toAccountId(userId, req.symbol, accountId)
                                         : static_cast<int32_t>(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
        };
        const int32_t positionSide = positionSideOf(req.side, req.positionEffect);
        RefData refData;
        // The first check to fail decides the code: strategy, account, side and effect, then
        // reference data. Each later branch runs only with `code` still 0.
        if (!mayEnterUnderStrategy(event, req.strategyId)) {
            code = Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
        } else if ((code = findAccount()) != 0) {
            ALGO_LOG_FAILURE("can't find account!symbol=" << req.symbol << "|ret=" << Tavrin::error_code_to_name(code));
        } else if (positionSide == PS_NONE) {
            ALGO_LOG_FAILURE("illeage new order req" << req.writeToJsonString());
            code = Tavrin::ENO_ORDER_ILLEGAL_ORDER_TYPE;
        } else if ((code = RefDataManager::getInstance()->getRefData(req.symbol, refData)) != 0) {
            ALGO_LOG_FAILURE("no refdata for new order req, symbol=" << req.symbol);
        } else {
            const int64_t now = getCurrentTime();
            // The trade date follows the symbol's trade market, while the order itself is given
            // `marketName`; the two fields of the reference data are used separately.
            const int32_t tradeDate = MarketSessionManager::getInstance()->getTradeDateByTime(now, refData.tradeMarket);
            order = makeOrderWrapper(req.symbol, req.side, positionSide, req.positionEffect, req.orderType, req.qty,
                                     req.price, userId, accountId, req.strategyId, getCurrentTime(), tradeDate, "");
            order->order.baseOrder.marketName = refData.marketName;
            // The price alone picks the time in force: a request at price 0 becomes
            // immediate-or-cancel, one at 12.5 stays good for the day.
            order->order.tif = Tavrin::PriceUtil::is_zero(req.price) ? TIF_IMMEDIATE_OR_CANCEL : TIF_DAY;
            newOrder(order, event);  // newOrder and the reports answer the request
            // Leaving here skips the rejection below, which would answer the same request a second
            // time.
            return;
        }
    } catch (...) {
        code = codeOfCurrentException();
        // `order` is set only once the request got as far as making one, so an exception from
        // newOrder may have left its pending entry behind. It is removed because the request is
        // answered below. The lock is taken anew, as newOrder released its own while the exception
        // passed through.
        if (order) {
            kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
            _pendingNew.erase(order->order.baseOrder.id);
        }
    }
    // Only status and text are filled in, since the failure may have come before there was an
    // order to copy.
    Order rejected;
    rejected.ordStatus = OST_REJECTED;
    rejected.message = Tavrin::eno_message(code);
    try {
        publish(sendNewOrderRsp(event, code, rejected));
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

bool DownStreamManager::mayEnterUnderStrategy(const kiv::EventPtr& request, const std::string& strategyId) const {
    // An order under no strategy belongs to nobody in particular, so there is no owner to compare
    // the caller with.
    if (strategyId.empty() || isTrustedCaller(request, "")) return true;
    std::string owner;
    // A refusal needs a known owner: where none can be looked up for the strategy, the entry is
    // let through here.
    if (!_services.strategyUserOf || !_services.strategyUserOf(strategyId, owner)) return true;
    if (isTrustedCaller(request, owner)) return true;
    ALGO_LOG_FAILURE("new order under another user's strategy refused!strategyId=" << strategyId
                                                                                    << "|user=" << request->getUserId());
    return false;
}

void DownStreamManager::processAmendOrderEvent(const kiv::EventPtr& event) {
    // Held from the pending test through the hand-over to the answer, so two requests for one
    // order on different threads cannot both find it free.
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    int32_t code = 0;
    // Holds the id only if this call made the pending entry. If a second amendment arrives while
    // the first is pending, it is refused with this still empty, so the clean-up below leaves the
    // first one's entry alone.
    std::string madeEntry;
    try {
        const OrderAmendReq& req = payloadOf<OrderAmendReq>(event);
        if (logicWrites(kiv::kLogInfo)) {
            KIV_CLOG("logic", info) << "Received EN_ORDER_AMEND_REQ: " << event->toString() << std::endl;
        }
        const std::string& id = req.orderId;
        const OrderWrapperPtr order = orderStore() ? orderStore()->getOrder(id) : nullptr;
        if (!order) {
            KIV_CLOG("logic", error) << "order not found!id=" << id << std::endl;
            code = Tavrin::ENO_ORDER_NOT_EXSITS;
        } else if (!isTrustedCaller(event, order->order.baseOrder.userId)) {
            ALGO_LOG_FAILURE("amend of another user's order refused!id=" << id << "|user=" << event->getUserId());
            code = Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
        } else if (_pendingAmend.count(id) || _pendingCancel.count(id) || _pendingNew.count(id)) {
            KIV_CLOG("logic", info) << "order is pending!id=" << id << std::endl;
            code = Tavrin::ENO_ORDER_IS_PENDING;
        } else {
            KIV_CLOG("logic", info) << "add in pending id=" << id << std::endl;
            // Entered before amendOrder, so that a report made during the adaptor call already
            // finds the request it belongs to.
            _pendingAmend[id] = event;
            madeEntry = id;
            code = amendOrder(order, req.price, req.qty);
        }
    } catch (...) {
        code = codeOfCurrentException();
    }
    // No report settles an amendment that did not reach the adaptor.
    if (code != 0 && !madeEntry.empty()) _pendingAmend.erase(madeEntry);
    try {
        // The answer goes out on success too. Code 0 says that the request was handed over without
        // a refusal, not that the order has been amended; the pending entry stays for the report
        // that settles it.
        publish(sendAmendOrderRsp(event, code));
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

// Runs as the amendment handler does, with the same locking and the same rule for taking back its
// own pending entry.
void DownStreamManager::processCancelOrderEvent(const kiv::EventPtr& event) {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    int32_t code = 0;
    std::string madeEntry;
    try {
        const OrderCancelReq req = payloadOf<OrderCancelReq>(event);
        if (logicWrites(kiv::kLogInfo)) {
            KIV_CLOG("logic", info) << "Received EN_ORDER_CANCEL_REQ: " << event->toString() << std::endl;
        }
        KIV_CLOG("logic", info) << "_pendingAmend size: " << _pendingAmend.size()
                                << ", _pendingCancel size: " << _pendingCancel.size()
                                << ", _pendingNew size: " << _pendingNew.size() << std::endl;
        const std::string& id = req.orderId;
        const OrderWrapperPtr order = orderStore() ? orderStore()->getOrder(id) : nullptr;
        if (!order) {
            KIV_CLOG("logic", error) << "Order is not exist: " << id << std::endl;
            code = Tavrin::ENO_ORDER_NOT_EXSITS;
        } else if (!isTrustedCaller(event, order->order.baseOrder.userId)) {
            ALGO_LOG_FAILURE("cancel of another user's order refused!id=" << id << "|user=" << event->getUserId());
            code = Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
        } else if (_pendingAmend.count(id) || _pendingCancel.count(id)) {
            KIV_CLOG("logic", error) << "Order is pending: " << id << std::endl;
            code = Tavrin::ENO_ORDER_IS_PENDING;
        } else {
            KIV_CLOG("logic", error) << "Order is canceling  " << id << std::endl;
            _pendingCancel[id] = event;
            madeEntry = id;
            code = cancelOrder(order);
        }
    } catch (...) {
        code = codeOfCurrentException();
    }
    // No report settles a cancel that did not reach the adaptor.
    if (code != 0 && !madeEntry.empty()) _pendingCancel.erase(madeEntry);
    try {
        publish(sendCancelOrderRsp(event, code));
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

// Builds the answer without sending it; the caller publishes the event returned. The payload takes
// a copy of the order, so later changes to the order do not show in the answer.
kiv::EventPtr DownStreamManager::sendNewOrderRsp(kiv::EventPtr request, int32_t code, const Order& order) {
    kiv::EventPtr response = kiv::createRspEvent(EN_ORDER_NEW_RSP, request, code);
    OrderNewRsp payload;
    payload.order = order;
    response->setObject(payload);
    return response;
}

kiv::EventPtr DownStreamManager::sendAmendOrderRsp(kiv::EventPtr request, int32_t code) {
    kiv::EventPtr response = kiv::createRspEvent(EN_ORDER_AMEND_RSP, request, code);
    OrderAmendRsp payload;
    // The id is read back from the request, and is empty if that payload could not be read; the
    // code in the answer still tells the outcome.
    payload.orderId = orderIdOf<OrderAmendReq>(request);
    response->setObject(payload);
    return response;
}

kiv::EventPtr DownStreamManager::sendCancelOrderRsp(kiv::EventPtr request, int32_t code) {
    kiv::EventPtr response = kiv::createRspEvent(EN_ORDER_CANCEL_RSP, request, code);
    OrderCancelRsp payload;
    payload.orderId = orderIdOf<OrderCancelReq>(request);
    response->setObject(payload);
    return response;
}

// Waits while another thread is inside an entry, amendment or cancel, so it does not see a
// half-made change. Called from within one on the same thread, it returns at once and sees the
// entry just made.
bool DownStreamManager::hasPendingNew(const std::string& orderId) const {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    return _pendingNew.count(orderId) != 0;
}

bool DownStreamManager::hasPendingAmend(const std::string& orderId) const {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    return _pendingAmend.count(orderId) != 0;
}

bool DownStreamManager::hasPendingCancel(const std::string& orderId) const {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    return _pendingCancel.count(orderId) != 0;
}

// Counts requests, not orders: an order with both its entry and a cancel unsettled adds 2. One
// lock covers the three sizes, so the sum belongs to a single moment.
size_t DownStreamManager::pendingCount() const {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    return _pendingNew.size() + _pendingAmend.size() + _pendingCancel.size();
}

}  // namespace algo
