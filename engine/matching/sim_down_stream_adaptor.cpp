/*
 * Fills orders in memory from incoming quotes, in place of a real market, and reports the
 * outcomes. A new order is copied, tried once against its symbol's last quote and, if still open
 * and allowed to rest, booked as a before-open or a working order. A quote refreshes the tradable
 * volume, runs the before-open book, then the working one, and last moves unfinished before-open
 * orders across. Quotes and settlement lock the router's mutex before orderMutex, and reports go
 * out with both held, so a listener may re-enter on the same thread and change the books.
 */
#include "engine/matching/sim_down_stream_adaptor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "common/order_volume_ratio.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/market/market_session_manager.h"
#include "engine/matching/match_common.h"
#include "engine/marketdata/market_data_adaptor.h"
#include "engine/order/commission_manager.h"
#include "engine/order/credit_checker.h"
#include "engine/order/down_stream_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/caller_identity.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/store/kbar_rw_proxy.h"
#include "engine/utils/asset_util.h"
#include "engine/utils/quote_util.h"
#include "framework/event/event_subscription.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

using Price = Tavrin::PriceUtil;
using Lock = std::lock_guard<kiv::RZ_ThreadRecMutex>;

// Doubles as the name the object factory creates the adaptor by and, through adaptorName, as the
// route stamped on entered orders.
constexpr const char* kClassName = "SimDownStreamAdaptor";
// A daily bar's timeSpan in seconds, 24 * 60 * 60; a tick carries 0.
constexpr int64_t kDailyBar = 86400;

// Volume left after a fill, held at 0 from below: 300 left less a fill of 500 gives 0, not -200. A
// rest within the price tolerance of zero also becomes exactly 0.
double floored(double left) { return Price::equal_less_than(left, 0) ? 0 : left; }

// The symbol's orders in id order, into out (emptied first).
void ordersOf(const SimDownStreamAdaptor::Book& book, const std::string& symbol, std::vector<OrderWrapperPtr>& out) {
    // The copied pointers keep the orders alive and the walk valid while reports change the book
    // underneath. An unknown symbol leaves out empty.
    out.clear();
    const auto found = book.find(symbol);
    if (found == book.end()) return;
    out.reserve(found->second.size());
    for (const auto& entry : found->second) out.push_back(entry.second);
}

}  // namespace

// ---- listener ----

void SimQuoteListener::onEvent(const kiv::EventPtr& event) {
    // Held for the whole delivery, so detach waits for a running event and the adaptor cannot go
    // away in the middle of one. The mutex is not recursive: detach must not be called from within
    // a delivery on the same thread.
    std::lock_guard<std::mutex> guard(mutex_);
    if (adaptor_ != nullptr) adaptor_->onEvent(event);
}

// Once this returns, a delivery through a listener that is still referenced elsewhere finds a null
// adaptor and does nothing.
void SimQuoteListener::detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    adaptor_ = nullptr;
}

// ---- the interface ----

SimDownStreamAdaptor::SimDownStreamAdaptor() { adaptorName = kClassName; }

// An exception must not leave a destructor, so a failed unsubscription is only logged. The detach
// stands outside the try block and therefore runs in that case too.
SimDownStreamAdaptor::~SimDownStreamAdaptor() {
    try {
        uninit();
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << "exception:" << e.what() << std::endl;
    }
    if (listener) {
        listener->detach();
        listener->setTerminated(true);
    }
}

// Stores the strategy's volume share, which getStrategyVolumeRatio reads in run mode 2. Without a
// usable ratio nothing is stored and an earlier one stays; a refused ratio also leaves a log line,
// an absent one does not.
void SimDownStreamAdaptor::registerStrategy(const std::string& strategyId, const StrategyStaticConf& conf) {
    std::string refusal;
    const std::optional<double> ratio = strategyVolumeRatio(conf, refusal);
    if (!ratio) {
        if (!refusal.empty()) ALGO_LOG_FAILURE(resName << "|" << refusal << "|strategyId=" << strategyId);
        return;
    }
    Lock guard(orderMutex);
    strategy2VolumeRatio[strategyId] = *ratio;
}

// A repeated init cuts the former listener off before making a new one, so events do not reach the
// adaptor through both. resName is set before subscribing because the subscription and the event
// handlers look things up by it.
bool SimDownStreamAdaptor::init(const std::map<std::string, std::string>&, const std::string& name) {
    if (listener) listener->detach();
    listener = new SimQuoteListener(this);
    resName = name;
    subscribeSimEvents(resName, listener.get());
    subscribed_ = true;
    return true;
}

// May be called repeatedly, as by an owner and then by the destructor. The flag is cleared before
// the unsubscription, so a call that throws is not tried again.
void SimDownStreamAdaptor::uninit() {
    if (!listener || !subscribed_) return;
    subscribed_ = false;
    unsubscribeSimEvents(resName, listener.get());
}

int64_t SimDownStreamAdaptor::getCurrentTime() { return ResManager::getInstance()->getClock(resName)->now(); }

void SimDownStreamAdaptor::setOrderVolumeRatio(double ratio) {
    Lock guard(orderMutex);
    orderVolumeRatio = ratio;
}

// The mutex that callers must take before orderMutex; taking the two in the other order could
// deadlock with a thread coming in through the router. Null means there is no router, and the
// caller goes on with orderMutex alone.
kiv::RZ_ThreadRecMutex* SimDownStreamAdaptor::routerMutex() {
    try {
        DownStreamManager* router = ResManager::getInstance()->getDownStreamManager(resName);
        return router != nullptr ? &router->mutex() : nullptr;
    } catch (const std::exception&) {
        return nullptr;  // no router: nobody else enters this adaptor
    }
}

bool SimDownStreamAdaptor::trustedSender(const kiv::EventPtr& event) { return isTrustedCaller(event, ""); }

void SimDownStreamAdaptor::onEvent(const kiv::EventPtr& event) {
    // A null handle is a caller's error and throws, whereas an event whose sender is refused below
    // is logged and dropped.
    if (!event) throw std::invalid_argument("null event handle");
    if (!trustedSender(event)) {
        ALGO_LOG_FAILURE(resName << "|event from an untrusted session dropped|event=" << event->toString());
        return;
    }
    switch (event->getEName()) {
        case EN_QUOTE:
        case EN_QUOTE_EX: onQuote(event->getObject<Quote>()); break;
        case EN_SETTLE_MODULE_REQ:
            KIV_CLOG("logic", any) << "position_module_settle|" << event->getObject<SettleModule>().writeToJsonString()
                                   << std::endl;
            doDailySettlement();
            break;
        case EN_STRATEGY_DAILY_SETTLEMENT_REQ: doDailySettlement(); break;
        case EN_ACCOUNT_ADD_CASH: {
            const AccountCash& cash = event->getObject<AccountCash>();
            if (!isAccountAmount(cash.cash)) {  // a NaN day cash would refuse every opening order
                KIV_CLOG("logic", error) << "add cash refused, amount not finite|" << cash.accountId << "|"
                                         << cash.cash << std::endl;
                break;
            }
            // Changes the day's figure only where the adaptor already holds one for the account;
            // see addMoney.
            addMoney(cash.accountId, cash.cash);
            KIV_CLOG("logic", any) << "add cash|" << cash.accountId << "|" << cash.cash << std::endl;
            break;
        }
        case EN_ACCOUNT_RESET_DATA: {
            const std::string accountId = event->getObject<AccountReset>().accountId;
            resetCash(accountId);
            KIV_CLOG("logic", any) << "reset cash|" << accountId << std::endl;
            break;
        }
        default: KIV_CLOG("error", any) << "un expected event,event=" << event->toString() << std::endl;
    }
}

// Ends the day in three steps: take the orders out of both books, report them expired, then forget
// quotes, volumes and cash. A tradeDate of 0 expires every booked order; any other date leaves
// orders of later trade dates booked. Reports run before-open orders first, then working ones.
void SimDownStreamAdaptor::doDailySettlement(int32_t tradeDate) {
    kiv::RZ_ThreadRecMutex* router = routerMutex();
    std::unique_lock<kiv::RZ_ThreadRecMutex> routerLock;
    if (router != nullptr) routerLock = std::unique_lock<kiv::RZ_ThreadRecMutex>(*router);
    Lock orders(orderMutex);
    KIV_CLOG("logic", debug) << "SimDownStreamAdaptor do daily settlement." << std::endl;
    std::vector<OrderWrapperPtr> held;
    for (Book* book : {&bmoOrderMap, &orderMap}) {
        for (auto symbol = book->begin(); symbol != book->end();) {
            auto& table = symbol->second;
            for (auto entry = table.begin(); entry != table.end();) {
                // An order placed at or after the close belongs to a later day: it stays booked.
                if (tradeDate != 0 && entry->second->order.baseOrder.tradeDate > tradeDate) {
                    ++entry;
                    continue;
                }
                // Out of the books first: a listener entering an order from a report finds them without it.
                held.push_back(entry->second);
                entry = table.erase(entry);
            }
            // A symbol whose orders have gone loses its table as well; erase hands back the next
            // symbol, so the walk stays valid either way.
            symbol = table.empty() ? book->erase(symbol) : std::next(symbol);
        }
    }
    // Settlement can be reached from a report in the middle of a matching pass, the locks being
    // recursive. The new version makes that pass look its remaining orders up again instead of
    // matching expired ones.
    ++bookVersion;
    // One time serves the whole batch, and the clock is not asked when nothing expires.
    const int64_t now = held.empty() ? 0 : getCurrentTime();
    for (const auto& order : held) {
        setStatus(order, OST_EXPIRED, now);
        report(EXEC_EXPIRED, order, nullptr, "expired at day end");
    }
    // From here a new order finds no quote until the next one arrives, and the next opening
    // order's money check seeds its account's cash afresh from the keeper.
    symbol2Quote.clear();
    symbol2RemainQty.clear();
    _strategy2SymbolRemainQty.clear();
    Lock cash(cashMutex);
    account2Cash.clear();
}

size_t SimDownStreamAdaptor::bookedOrders() {
    Lock guard(orderMutex);
    size_t count = 0;
    for (const Book* book : {&orderMap, &bmoOrderMap}) {
        for (const auto& entry : *book) count += entry.second.size();
    }
    return count;
}

// ---- order entry ----

void SimDownStreamAdaptor::doNewOrder(const OrderWrapperPtr& order) {
    // The order's text is built only when the line is written: every entry passes here.
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << order->order.baseOrder.id << "|enter order=" << order->order << std::endl;
    // Recursive, because a listener may enter, amend or cancel orders from a report sent further
    // down this call.
    Lock guard(orderMutex);
    // The books and the matching work on this copy, so what happens here does not write into the
    // caller's object.
    const OrderWrapperPtr copy = entryCopyOf(order);
    // enterTracked catches whatever the entry throws and also notes whether a final report went
    // out before the throw. The block below uses both to give the order exactly one final answer.
    const TrackedEntry entry = enterTracked(entering, copy, [&] { doNewOrderGuarded(copy); });
    if (entry.raised()) KIV_CLOG("error", any) << entry.logText() << std::endl;
    // The search below compares pointers, not ids: when another order with the same id is booked,
    // findOrder returns that one, and this copy still counts as unanswered.
    bool isBeforeOpen = false;
    // An order the failure left without an answer, and not booked, would stay pending for ever.
    if (!entry.failure.empty() && !entry.finalSent && findOrder(copy, isBeforeOpen) != copy) {
        setStatus(copy, OST_REJECTED, getCurrentTime());
        report(EXEC_REJECTED, copy, nullptr, entry.failure);
    }
}

// Takes an order through entry in a fixed sequence: duplicate check, force settlement, then one
// match against the last quote. A match result of 0 means the final report has been sent; any
// other value goes to dispatchNewOrderAction, which books or cancels the order.
void SimDownStreamAdaptor::doNewOrderGuarded(const OrderWrapperPtr& copy) {
    const BaseOrder& base = copy->order.baseOrder;
    bool booked = false;
    // Both books are searched under the order's symbol, so an id waiting for the open also blocks
    // a second entry of the same order.
    if (findOrder(copy, booked)) {
        ALGO_LOG_FAILURE("order is exsit!id = " << base.id << "|" << copy->order);
        setStatus(copy, OST_REJECTED, getCurrentTime());
        report(EXEC_REJECTED, copy, nullptr, Tavrin::eno_message(Tavrin::ENO_ORDER_DUPLICATE));
        return;
    }
    copy->order.baseOrder.route = adaptorName;
    // Comes before the quote lookup: a force settlement trades at its own price and needs no
    // quote.
    if (copy->order.orderType == OT_FORCE_SETTLE) {
        matchForceSettleOrder(copy);
        return;
    }
    const auto quote = symbol2Quote.find(base.symbol);
    const bool isBeforeOpen = CreditChecker::checkOrderBeforeMarketOpen(copy);
    // The no-quote code matters only for immediate-or-cancel and fill-or-kill orders entered after
    // the open, which are cancelled with its text. Other orders are booked and wait for a quote.
    if (quote == symbol2Quote.end()) {
        if (!isBeforeOpen) {
            KIV_CLOG("logic", error) << resName << "|quote is not ready. symbol = " << base.symbol
                                     << "|isBeforeOpenOrder=" << 0 << std::endl;
        }
        dispatchNewOrderAction(copy, isBeforeOpen, Tavrin::ENO_ORDER_CANCELED_WITH_NO_QUOTE);
        return;
    }
    const Quote last = quote->second;  // a report may replace the map's entry
    // removeFromBook is false because the order is not booked yet; removing it would log an error
    // for an id the book does not hold.
    const int32_t code = matchOrder(copy, last, false, isBeforeOpen);
    if (code == 0) return;
    KIV_CLOG("logic", warn) << resName << "|order match failed. symbol=" << base.symbol << "|ret=" << code
                            << "|msg=" << Tavrin::eno_message(code) << std::endl;
    dispatchNewOrderAction(copy, isBeforeOpen, code);
}

// Decides what becomes of an order its entry match left open. A day order with nothing filled is
// stamped NEW, booked and reported EXEC_NEW. One that filled 300 of 1000 is booked without that
// report, since its partial fill has been reported already.
void SimDownStreamAdaptor::dispatchNewOrderAction(const OrderWrapperPtr& order, bool isBeforeOpen, int32_t code) {
    const int64_t now = getCurrentTime();
    const EntryStatus entry = applyEntryStatus(
        order, isBeforeOpen, code, [&] { return isBeforeOpen ? addBeforeMarketOpenOrder(order) : addOrder(order); },
        [&] { setStatus(order, OST_NEW, now); });
    if (entry.outcome == EntryOutcome::kBookedBeforeOpen) {
        KIV_CLOG("logic", debug) << "dispath before market order to pending! wait for the quote! order="
                                 << order->toString() << std::endl;
    } else if (entry.outcome == EntryOutcome::kBooked) {
        if (logicWrites(kiv::kLogDebug)) KIV_CLOG("logic", debug) << "addOrder succ==>" << order->order << std::endl;
    } else if (entry.outcome == EntryOutcome::kCanceled) {
        KIV_CLOG("logic", info) << "order is canceled!id = " << order->order.baseOrder.id << "|" << order->toString()
                                << std::endl;
    }
    // Stamp first, report last: a listener sees the final status and, for a resting order, finds
    // it in the book and can cancel it at once.
    if (entry.status != 0) setStatus(order, entry.status, now);
    if (entry.exec != 0) report(entry.exec, order, nullptr, entry.text);
}

// False when the symbol's book already holds the id; emplace then keeps the order that was there,
// and the version stays as it was. applyEntryStatus turns the false into a duplicate rejection.
bool SimDownStreamAdaptor::addBeforeMarketOpenOrder(const OrderWrapperPtr& order) {
    const BaseOrder& base = order->order.baseOrder;
    if (!bmoOrderMap[base.symbol].emplace(base.id, order).second) return false;
    ++bookVersion;
    KIV_CLOG("logic", info) << "add_market_before_open_order_succ|id=" << base.id << "|inf=" << order->toString()
                            << std::endl;
    return true;
}

// The working book's counterpart of addBeforeMarketOpenOrder, with the same refusal of a known id.
// Besides entry, onQuote uses it to take over orders from the before-open book.
bool SimDownStreamAdaptor::addOrder(const OrderWrapperPtr& order) {
    const BaseOrder& base = order->order.baseOrder;
    auto table = orderMap.find(base.symbol);
    if (table == orderMap.end()) {
        KIV_CLOG("logic", debug) << "add onbar order " << std::endl;
        table = orderMap.emplace(base.symbol, Book::mapped_type{}).first;
    }
    if (!table->second.emplace(base.id, order).second) {
        ALGO_LOG_FAILURE("order exist in orderMap");
        return false;
    }
    ++bookVersion;
    KIV_CLOG("logic", info) << "add_order_succ|id=" << base.id << "|inf=" << order->toString() << std::endl;
    return true;
}

// Looks the order up by symbol and id and returns the booked object, which may be another one than
// the argument, such as when the argument is a cancel request. isBeforeOpen is written only on a
// hit; on null it keeps the caller's value.
OrderWrapperPtr SimDownStreamAdaptor::findOrder(const OrderWrapperPtr& order, bool& isBeforeOpen) const {
    const BaseOrder& base = order->order.baseOrder;
    for (const Book* book : {&orderMap, &bmoOrderMap}) {
        const auto table = book->find(base.symbol);
        if (table == book->end()) continue;
        const auto found = table->second.find(base.id);
        if (found == table->second.end()) continue;
        isBeforeOpen = book == &bmoOrderMap;
        return found->second;
    }
    return nullptr;
}

// Takes the order out of the named book only, so the caller must know which one holds it. An
// unknown symbol is passed over silently, while an unknown id under a known symbol is logged as an
// error. An emptied symbol table stays until settlement.
void SimDownStreamAdaptor::removeOrder(const OrderWrapperPtr& order, BookKind kind) {
    const BaseOrder& base = order->order.baseOrder;
    Book& book = kind == BookKind::kWorking ? orderMap : bmoOrderMap;
    const auto table = book.find(base.symbol);
    if (table == book.end()) return;
    if (table->second.erase(base.id) == 0) {
        KIV_CLOG("logic", error) << "no_order_removed|id=" << base.id << "|inf=" << orderSimpleText(order->order)
                                 << std::endl;
        KIV_CLOG("error", any) << "no_order_removed|id=" << base.id << "|inf=" << orderSimpleText(order->order)
                               << std::endl;
        return;
    }
    // Tells a matching pass in progress that its snapshot may no longer agree with the books.
    ++bookVersion;
    KIV_CLOG("logic", debug) << "remove_order_succ|id=" << base.id << "|inf=" << orderSimpleText(order->order)
                             << std::endl;
}

// Changes the booked order in place, then reports it replaced. Price and quantity are independent:
// one that is not a valid positive figure, such as 0, means "leave as it is". All refusals come
// before the first change, so a refused request alters nothing.
void SimDownStreamAdaptor::doAmendOrder(const OrderWrapperPtr& order, double price, double qty) {
    KIV_CLOG("logic", info) << resName << "|amend order=" << order->order << " : " << price << " : " << qty
                            << std::endl;
    Lock guard(orderMutex);
    const std::string& id = order->order.baseOrder.id;
    bool isBeforeOpen = false;
    const OrderWrapperPtr held = findOrder(order, isBeforeOpen);
    // Refusals of the request: the booked order stays as it is.
    auto refuse = [&](int32_t code) { notifyRefusal(order, code, Tavrin::eno_message(code)); };
    if (!held) {
        refuse(Tavrin::ENO_ORDER_NOT_EXSITS);
        KIV_CLOG("logic", info) << resName << "|amend_order_fail|id=" << id << "|inf=" << orderSimpleText(order->order)
                                << std::endl;
        return;
    }
    // NaN or infinity would pass or fail the tolerance tests by accident.
    if (!std::isfinite(qty)) {
        refuse(Tavrin::ENO_ORDER_QTY_BASIC_CHECK);
        return;
    }
    if (!std::isfinite(price)) {
        refuse(Tavrin::ENO_ORDER_PRICE_BASIC_CHECK);
        return;
    }
    if (Price::valid_price(qty)) {
        // The new quantity is the order's total, not its rest, and must exceed what has traded.
        // With 300 filled, an amendment to 300 is refused, while one to 500 leaves 200 to trade.
        if (Price::equal_less_than(qty, held->order.cumQty)) {
            refuse(Tavrin::ENO_ORDER_QTY_LESS_CUM);
            return;
        }
        held->order.baseOrder.qty = qty;
    }
    // Only a new price is matched at once against the last quote; an amendment of the quantity
    // alone waits for the next quote.
    const bool newPrice = Price::valid_price(price);
    if (newPrice) held->order.baseOrder.price = price;
    setStatus(held, OST_REPLACED, getCurrentTime());
    report(EXEC_REPLACE, held, nullptr, "");
    // A before-open order waits for its first quote, which matches it at the open.
    if (newPrice && !isBeforeOpen) matchOrder(held);
    KIV_CLOG("logic", info) << resName << "|amend_order_succ|id=" << id << "|inf=" << orderSimpleText(held->order)
                            << std::endl;
}

void SimDownStreamAdaptor::doCancelOrder(const OrderWrapperPtr& order) {
    KIV_CLOG("logic", info) << resName << "|cancel order=" << order->toString() << "|msg=" << order->order.message
                            << std::endl;
    Lock guard(orderMutex);
    bool isBeforeOpen = false;
    const OrderWrapperPtr held = findOrder(order, isBeforeOpen);
    if (!held) {
        // A refusal of the request, not a report of the order: the router's record is not the
        // adaptor's to change.
        notifyRefusal(order, Tavrin::ENO_ORDER_NOT_EXSITS, Tavrin::eno_message(Tavrin::ENO_ORDER_NOT_EXSITS));
        return;
    }
    // Out of the book before the report, so a listener no longer finds the order, and a matching
    // pass that still has it in its snapshot skips it.
    removeOrder(held, isBeforeOpen ? BookKind::kBeforeOpen : BookKind::kWorking);
    setStatus(held, OST_CANCELED, getCurrentTime());
    // The reason given with the cancel request travels on the final report; an empty one does not
    // wipe the order's own message.
    if (!order->order.message.empty()) held->order.message = order->order.message;
    report(EXEC_CANCELED, held, nullptr, "");
}

// Moves the adaptor's day cash by amount, negative for money spent. The account is looked up
// before cashMutex is taken, so the account manager is not entered with that lock held.
void SimDownStreamAdaptor::addMoney(const std::string& accountId, double amount) {
    AccountWrapperPtr account;
    if (ResManager::getInstance()->getUserAccountManager(resName)->queryAccount(accountId, account) != 0) {
        KIV_CLOG("logic", error) << "can not find account by accountid:" << accountId << std::endl;
        return;
    }
    Lock guard(cashMutex);
    const auto found = account2Cash.find(accountId);
    // No day figure yet: hasEnoughMoney creates it from the keeper's cash at the first opening
    // order, so there is nothing to adjust here.
    if (found == account2Cash.end()) return;
    found->second += amount;
    KIV_CLOG("logic", debug) << "account now cash:" << found->second << std::endl;
}

// Returns 0 when the open time cannot be had, after logging the reason; matchBMOorder then falls
// back to the clock.
int64_t SimDownStreamAdaptor::getSymbolOpenTime(const std::string& symbol, int32_t tradeDate) {
    bool failed = false;
    std::string failure;
    const int64_t open = symbolOpenTime(symbol, tradeDate, failed, failure);
    if (failed) {
        KIV_CLOG("logic", error) << resName << "|get refdata failed!symbol=" << symbol << (failure.empty() ? "" : "|")
                                 << failure << std::endl;
    }
    return open;
}

// ---- prices and limits ----

double SimDownStreamAdaptor::getMatchPrice(const OrderWrapperPtr& order, const Quote& quote, bool beforeOpen,
                                           int32_t& code, bool& limitBreach) {
    // The price comes from one of three sources. Outside a local back-test, and for ticks
    // (timeSpan 0) within one, it is the rival side of the book. For bars it is the open for a
    // before-open order and the close for any other. Price and code must be read together: a price
    // of 0 means no match, while a valid price with a nonzero code is one the order may not trade
    // at.
    code = 0;
    const Order& o = order->order;
    double price = 0;
    if (!localBackTest()) {
        price = getRivalPrice(order, quote, code);
        if (beforeOpen) {
            KIV_CLOG("logic", debug) << "simulator-tick-rivalPrice:" << price << std::endl;
        } else {
            KIV_CLOG("logic", debug) << "backtet-bar-rivalPrice:" << price << " symbol:" << o.baseOrder.symbol
                                     << std::endl;
        }
    } else if (quote.timeSpan == 0) {
        price = getRivalPrice(order, quote, code);
        KIV_CLOG("logic", debug) << "backtest-tick-rivalPrice:" << price << std::endl;
    } else {
        price = getLimitPrice(order, beforeOpen ? quote.open : quote.close);
        KIV_CLOG("logic", debug) << (beforeOpen ? "backtest-bar-open:" : "backtest-bar-close:") << price << std::endl;
    }
    // Slippage goes before the band check, so the band judges the price the order would really
    // trade at: a buy pushed up to the ceiling by its slippage is refused there.
    price = calcOrderPriceAfterSlippage(o.baseOrder.symbol, o.baseOrder.side, o.orderType, price);
    const int32_t limit = checkCeilFloor(order, quote, price, limitBreach);
    // A band code takes the place of the price step's code, while the price is still returned.
    // Callers can therefore tell a limit breach, which they reject, from a missing price.
    if (limit != 0) code = limit;
    return price;
}

// A bar trades at its own price, not at the order's limit. Against a close of 9.95 a buy limited
// at 10.00 gets 9.95; against 10.05 it gets 0, which means no match. A market order takes p as it
// is.
double SimDownStreamAdaptor::getLimitPrice(const OrderWrapperPtr& order, double p) {
    KIV_CLOG("logic", debug) << "getLimitPrice with openClosePrice: " << p << std::endl;
    if (!Price::greater_than(p, 0)) {
        ALGO_LOG_FAILURE("price is zero");
        return 0;
    }
    const BaseOrder& base = order->order.baseOrder;
    const char* side = base.side == OS_BUY ? "buy" : "sell";
    if (limitReaches(order->order, p)) {
        KIV_CLOG("logic", debug) << side << "|Match succ market order or limit order with openClosePrice: " << p
                                 << "|price = " << base.price << std::endl;
        return p;
    }
    KIV_CLOG("logic", warn) << side << "|Match succ market order or limit order with openClosePrice: " << p
                            << "|price = " << base.price << std::endl;
    return 0;
}

// For a buy with an ask of 10.02, a limit of 10.05 gives 10.02, and a limit of 10.00 gives 0 with
// a code. The last price is asked only when the book's side is empty.
double SimDownStreamAdaptor::getRivalPrice(const OrderWrapperPtr& order, const Quote& quote, int32_t& code) {
    const RivalPrice rival = rivalPriceMatch(
        order->order, quote, [&](int32_t& byLast) { return getRivalPriceByLast(order, quote, byLast); });
    code = rival.code;
    if (!rival.byLastFailed) return rival.price;
    const char* text = order->order.baseOrder.side == OS_BUY ? "illegal quote ceil= " : "illegal quote floor= ";
    ALGO_LOG_FAILURE(text << quote.writeToJsonString());
    return rival.price;
}

// Adds log lines to lastPriceMatch's result and passes price and code on unchanged. A limit that
// falls short of the last price gets no line in this method.
double SimDownStreamAdaptor::getRivalPriceByLast(const OrderWrapperPtr& order, const Quote& quote, int32_t& code) {
    const LastPriceMatch match = lastPriceMatch(order->order, quote);
    code = match.code;
    if (match.failure == LastPriceFailure::kBadSymbol) {
        ALGO_LOG_FAILURE("illegal symbol= " << order->order.baseOrder.symbol);
    } else if (match.failure == LastPriceFailure::kNotIndexMarket) {
        ALGO_LOG_FAILURE("illegal limit trade market= " << match.market);
    } else if (match.failure == LastPriceFailure::kNoLastPrice && order->order.baseOrder.side == OS_BUY) {
        ALGO_LOG_FAILURE("illegal quote ceil= " << quote.writeToJsonString());
    } else if (match.failure == LastPriceFailure::kNoLastPrice) {
        // The two loggers' texts differ by a blank.
        KIV_CLOG("logic", error) << "illegal quote floor = " << quote.writeToJsonString() << std::endl;
        KIV_CLOG("error", any) << "illegal quote floor= " << quote.writeToJsonString() << std::endl;
    }
    return match.price;
}

// Moves the price against the order only for market orders in a local back-test with a slippage of
// at least one tick. With 2 ticks of 0.01, a buy at 10.00 becomes 10.02 and a sell 9.98.
double SimDownStreamAdaptor::calcOrderPriceAfterSlippage(const std::string& symbol, int32_t side, int32_t orderType,
                                                         double price) {
    if (orderType != OT_MARKET || slippage < 1 || !localBackTest()) return price;
    return priceAfterSlippage(resName, symbol, side, slippage, price);
}

// limitBreach is set but not cleared here, so the caller must start it at false. It marks an order
// priced outside the day's band, while the returned code alone can also mean a match at a limit or
// missing reference data.
int32_t SimDownStreamAdaptor::checkCeilFloor(const OrderWrapperPtr& order, const Quote& quote, double matchPrice,
                                             bool& limitBreach) {
    const PriceBandCheck band =
        checkPriceBand(refMarkets_, BandMarkets::kWithDailyLimits, order->order, quote, matchPrice);
    ALGO_LOG_PRICE_BAND(KIV_CLOG, ALGO_LOG_FAILURE, band, order, quote, matchPrice);
    if (band.limitBreach) limitBreach = true;
    return band.code;
}

// ---- volume and cash ----

int64_t SimDownStreamAdaptor::getMaxQtyLimit(const Quote& quote, const std::string& strategyId) {
    // The fields the cap needs, not a copy of the record: every fill asks.
    RefData refData;
    // A cap of 0 blocks the fill wherever the volume limit applies, so an order without reference
    // data does not trade there.
    if (!readCapFields(quote.symbol, refData)) {
        ALGO_LOG_FAILURE(resName << "|symbol: " << quote.symbol << "no refdata");
        return 0;
    }
    // The starting figure, which getRemainQty replaces with what earlier fills have left. With a
    // last volume of 10000 and a ratio of 0.25 it is 2500; after a fill of 2000 the figure is 500,
    // which is then cut to whole lots.
    double qty = quote.lastVolume * orderVolumeRatio;
    getRemainQty(quote.symbol, strategyId, qty);
    const VolumeCap cap = volumeCapOf(refData, quote.timeSpan, qty);
    if (cap.by == VolumeCapBy::kBelowMinimum) {
        KIV_CLOG("logic", debug) << resName << "|currQty is less than minOrderVolume, currQty: " << qty << std::endl;
        // refData holds just the cap's fields so far, so the full record is fetched, but only when
        // the line will be written.
        if (logicWrites(kiv::kLogDebug) && RefDataManager::getInstance()->getRefData(quote.symbol, refData) == 0)
            KIV_CLOG("logic", debug) << resName << "refData: " << refData.writeToJsonString() << std::endl;
    }
    if (cap.by == VolumeCapBy::kLots) KIV_CLOG("logic", debug) << resName << "|maxQtyLimit: " << cap.qty << std::endl;
    return cap.qty;
}

// Replaces qty with the volume still tradable on the current quote: below run mode 2 the symbol's
// share, used by all strategies together, and in mode 2 the strategy's own. Returns 0 when it
// found a figure; 1 means qty is untouched and the caller's starting value stands.
int32_t SimDownStreamAdaptor::getRemainQty(const std::string& symbol, const std::string& strategyId, double& qty) {
    const int32_t mode = currentRunMode();
    if (mode < 2) {
        const auto found = symbol2RemainQty.find(symbol);
        if (found != symbol2RemainQty.end()) {
            qty = found->second;
            return 0;
        }
    } else if (mode == 2) {
        const auto strategy = _strategy2SymbolRemainQty.find(strategyId);
        const bool hasStrategy = strategy != _strategy2SymbolRemainQty.end();
        if (hasStrategy) {
            const auto found = strategy->second.find(symbol);
            if (found != strategy->second.end()) {
                qty = found->second;
                KIV_CLOG("logic", debug) << "find in symbol2RemainQty|strategyId=" << strategyId << "|symbol=" << symbol
                                         << "|remainQty=" << qty << std::endl;
                return 0;
            }
        }
        // The strategy's first request for this symbol: its share starts from the stored quote and
        // is kept, so that later fills reduce it. A ratio of 0.1 on a volume of 10000 starts it at
        // 1000.
        const auto quote = symbol2Quote.find(symbol);
        if (quote != symbol2Quote.end()) {
            qty = getStrategyVolumeRatio(strategyId) * quote->second.lastVolume;
            _strategy2SymbolRemainQty[strategyId][symbol] = qty;
            KIV_CLOG("logic", debug) << (hasStrategy ? "Not find in symbol2RemainQty|strategyId="
                                                     : "Not find in _strategy2SymbolRemainQty|strategyId=")
                                     << strategyId << "|symbol=" << symbol << "|remainQty=" << qty << std::endl;
            return 0;
        }
    }
    KIV_CLOG("logic", debug) << "Not find|strategyId=" << strategyId << "|symbol=" << symbol << std::endl;
    return 1;
}

// When this is false, the matchers fill the whole remainder whatever volume the quote shows. They
// work out the cap beforehand all the same and then ignore it.
bool SimDownStreamAdaptor::capsVolume(const std::string& strategyId) const {
    // Strategies' own shares count in run mode 2 only, as in getRemainQty.
    return volumeLimit && !(runMode() == 2 && getStrategyVolumeRatio(strategyId) == Tavrin::kNoVolumeLimit);
}

// A strategy without a registered ratio may take the quote's whole volume.
double SimDownStreamAdaptor::getStrategyVolumeRatio(const std::string& strategyId) const {
    const auto found = strategy2VolumeRatio.find(strategyId);
    return found == strategy2VolumeRatio.end() ? 1.0 : found->second;
}

bool SimDownStreamAdaptor::hasEnoughMoney(const std::string& accountId, const std::string& strategyId, double qty,
                                          double price, const std::string& symbol) {
    // The callers pass the whole remainder, not the capped part, so an order must be payable in
    // full even if this quote fills only some of it.
    double value = AssetUtil::calculatePositionValue(symbol, qty, price);
    ICommissionManager* commission = nullptr;
    // Without a router there is no commission to estimate, and the check goes by the position's
    // value alone.
    try {
        commission = ResManager::getInstance()->getDownStreamManager(resName)->getDefaultCommissionManager();
    } catch (const std::exception&) {
        commission = nullptr;
    }
    if (commission != nullptr) {
        // With a position value of 10000 and an estimate of 5 the account needs 10005; exactly
        // that much passes.
        value += commission->estimate(strategyId, value);
        KIV_CLOG("logic", debug) << "margin commission:" << value << std::endl;
    }
    {
        // The inner block lets cashMutex go before the keeper is asked below, so the two locks are
        // not held together.
        Lock guard(cashMutex);
        const auto found = account2Cash.find(accountId);
        if (found != account2Cash.end()) {
            KIV_CLOG("logic", debug) << "account cash available:" << found->second << "|margin:" << value << std::endl;
            return Price::equal_greater_than(found->second, value);
        }
    }
    // Asked without cashMutex: the keeper takes its own lock.
    const AccountCashSeed seed = accountCashSeed(resName, accountId);
    // An unknown account cannot pay: the caller ends the order with the credit-check text.
    if (!seed.known) {
        KIV_CLOG("logic", error) << "can not find account by accountid:" << accountId << std::endl;
        return false;
    }
    // The figure starts at available plus frozen cash, 900 and 100 giving 1000. From then on
    // addMoney moves it, and the keeper is not asked again until resetCash or a settlement drops
    // it.
    Lock guard(cashMutex);
    // A figure made meanwhile on another thread is the adaptor's already.
    const double cash = account2Cash.emplace(accountId, seed.total()).first->second;
    KIV_CLOG("logic", debug) << "account cash available:" << seed.available << "|" << seed.frozen << "|" << cash
                             << "|margin:" << value << std::endl;
    return Price::equal_greater_than(cash, value);
}

// ---- reports ----

void SimDownStreamAdaptor::setStatus(const OrderWrapperPtr& order, int32_t status, int64_t time) {
    stampOrderStatus(order, status, time);
}

void SimDownStreamAdaptor::report(int32_t execType, const OrderWrapperPtr& order,
                                  const ExecutionWrapperPtr& execution, const std::string& message) {
    // Noted before the listeners run: if one of them throws, doNewOrder already knows that the
    // final report was on its way and does not send a rejection after it.
    entering.note(execType, order);
    notifyOrder(execType, order, execution, message);
}

void SimDownStreamAdaptor::fill(const OrderWrapperPtr& order, double qty, double price, int64_t time,
                                int32_t status, const char* logHead, bool withCash) {
    Order& o = order->order;
    auto execution = std::make_shared<ExecutionWrapper>(order, qty, price, time);
    order->addFill(qty, price, time);
    // The volume is taken before the report, so an order a listener enters from it meets the
    // reduced share and cannot trade the same volume twice.
    decreaseRemainQty(o.baseOrder.symbol, o.baseOrder.strategyId, qty);
    if (logHead != nullptr) {
        // Written before setStatus so that the line can still show the old status.
        KIV_CLOG("logic", info) << logHead << o.baseOrder.id << " status from "
                                << toString(static_cast<OrderStatus>(o.ordStatus)) << " to "
                                << (status == OST_FILLED ? " OST_FILLED" : " OST_PARTIALLY_FILLED") << std::endl;
    }
    setStatus(order, status, time);
    const FillCash cash = fillCashOf(o.baseOrder, price);
    // The status doubles as the execution type, so callers may pass only statuses whose value is
    // also the matching EXEC code; here these are OST_FILLED and OST_PARTIALLY_FILLED.
    report(status, order, execution, "");
    if (withCash) applyFillCash(cash.accountId, qty, cash.signedPrice, cash.symbol);
}

// Cancels an order's rest by stamping and reporting a fresh copy, so the order itself keeps the
// status and fills it had. Taking the order out of its book is left to the caller.
void SimDownStreamAdaptor::cancelCopy(const OrderWrapperPtr& order, const std::string& message, bool logLine) {
    const OrderWrapperPtr copy = entryCopyOf(order);
    setStatus(copy, OST_CANCELED, getCurrentTime());
    report(EXEC_CANCELED, copy, nullptr, message);
    if (logLine) {
        KIV_CLOG("logic", info) << "order: " << order->order.baseOrder.id << " status from "
                                << toString(static_cast<OrderStatus>(copy->order.ordStatus)) << " to "
                                << " OST_CANCELED" << std::endl;
    }
}

// ---- matching ----

int32_t SimDownStreamAdaptor::matchOrder(const OrderWrapperPtr& order, const Quote& quote, bool removeFromBook,
                                         bool beforeOpen) {
    // Returns 0 once the order's final report has gone out, whether filled, rejected or cancelled,
    // and a nonzero code while it is open. Entry calls it with an order not yet booked, an
    // amendment with a booked one, for which removeFromBook takes finished orders out.
    int32_t code = 0;
    bool limitBreach = false;
    const double price = getMatchPrice(order, quote, beforeOpen, code, limitBreach);
    Order& o = order->order;
    const BaseOrder& base = o.baseOrder;
    const std::string id = base.id;
    // Taken before any fill; both the money check and the fill go by this figure.
    const double remaining = remainingQty(o);
    if (Price::valid_price(price)) {
        // A market order with a day time in force is refused here even though a price was found.
        // If the price step left no code, the report gives the illegal-order-type text instead.
        const bool marketDay = o.orderType == OT_MARKET && o.tif == TIF_DAY;
        if (limitBreach || marketDay) {
            KIV_CLOG("logic", info) << resName << "|BMO order reject. match order failed. as timeSpan is 86400"
                                    << std::endl;
            KIV_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
            setStatus(order, OST_REJECTED, getCurrentTime());
            report(EXEC_REJECTED, order, nullptr,
                   refusalText(code, marketDay ? Tavrin::ENO_ORDER_ILLEGAL_ORDER_TYPE
                                               : Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
            if (removeFromBook) removeOrder(order, BookKind::kWorking);
            return 0;
        }
        if (code == 0) {
            // Keeps the money check and the fill it admits together, so that another holder of
            // matchMutex cannot spend the same cash in between.
            Lock match(matchMutex);
            // Closing orders bring money in and skip the check.
            if (base.positionEffect == PE_OPEN &&
                !hasEnoughMoney(base.accountId, base.strategyId, remaining, price, base.symbol)) {
                KIV_CLOG("logic", info) << resName << "|credit_check not pass:" << order->toString() << std::endl;
                // With nothing filled the order is REJECTED. With 300 of 1000 filled it is
                // CANCELED, since the fills stand.
                const bool untouchedOrDone = o.cumQty == 0 || o.cumQty == base.qty;
                const int32_t status = untouchedOrDone ? OST_REJECTED : OST_CANCELED;
                setStatus(order, status, getCurrentTime());
                report(status, order, nullptr, Tavrin::eno_message(Tavrin::ENO_ORDER_CREDIT_CHECK));
                if (removeFromBook) removeOrder(order, BookKind::kWorking);
                return 0;
            }
            const double cap = static_cast<double>(getMaxQtyLimit(quote, base.strategyId));
            if (capsVolume(base.strategyId) && remaining > cap) {
                bool cancelled = false;
                // With 1000 left and a cap of 600, 600 trades. A limit order then stays open with
                // 400 and the result is kNotFinished; a market order has the 400 cancelled and is
                // finished. A cap of 0 skips the fill and takes the same branches.
                if (o.tif == TIF_DAY || o.tif == TIF_IMMEDIATE_OR_CANCEL) {
                    if (Price::greater_than(cap, 0)) fill(order, cap, price, getCurrentTime(), OST_PARTIALLY_FILLED, "order: ", true);
                    if (o.orderType == OT_MARKET) {
                        cancelCopy(order, "", true);
                        cancelled = true;
                    }
                } else if (o.tif == TIF_FILL_OR_KILL) {
                    // Fill-or-kill accepts no part: when the cap is short of the remainder nothing
                    // trades and the whole rest is cancelled.
                    cancelCopy(order, "", true);
                    cancelled = true;
                } else {
                    KIV_CLOG("logic", warn) << "unsupport partially filled for this tif="
                                            << toString(static_cast<TimeInForce>(o.tif)) << std::endl;
                }
                if (removeFromBook && cancelled) removeOrder(order, BookKind::kWorking);
                if (logicWrites(kiv::kLogDebug))
                    KIV_CLOG("logic", debug) << "match_order_not_finish|id=" << id << "|" << order->toString() << std::endl;
                // A cancelled rest is the order's final report: nothing is left for the caller to cancel.
                return cancelled ? 0 : kNotFinished;
            }
            fill(order, remaining, price, getCurrentTime(), OST_FILLED, "order: ", true);
            if (removeFromBook) removeOrder(order, BookKind::kWorking);
            if (logicWrites(kiv::kLogDebug))
                KIV_CLOG("logic", debug) << "match_order_succ|id=" << id << "|" << order->toString() << std::endl;
            return 0;
        }
    }
    // Reached without a valid price or with a code that forbids it. An immediate-or-cancel order
    // has had its one chance and is rejected; a day order, next, stays open for later quotes.
    if (o.tif == TIF_NONE || o.tif == TIF_IMMEDIATE_OR_CANCEL) {
        KIV_CLOG("logic", info) << resName << "|order reject. match order failed. price now invalid" << std::endl;
        KIV_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
        setStatus(order, OST_REJECTED, getCurrentTime());
        report(EXEC_REJECTED, order, nullptr, refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
        if (removeFromBook) removeOrder(order, BookKind::kWorking);
        return 0;
    }
    if (o.tif == TIF_DAY) {
        KIV_CLOG("logic", info) << resName << "|order no match now. price now invalid" << std::endl;
        KIV_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
        return kNotFinished;
    }
    // A fill-or-kill order without a match comes here. At entry the returned code leads to its
    // cancellation, or to the before-open book if it was entered before the open.
    KIV_CLOG("logic", error) << "match_order_fail|id=" << id << "|" << order->toString() << std::endl;
    // Still open: the caller decides by its time in force, never takes it as dealt with.
    return code != 0 ? code : kNotFinished;
}

// Used after an amendment to try the booked order at its new price. Without a quote nothing
// happens to the order, and it waits in the book.
int32_t SimDownStreamAdaptor::matchOrder(const OrderWrapperPtr& order) {
    const auto quote = symbol2Quote.find(order->order.baseOrder.symbol);
    if (quote == symbol2Quote.end()) {
        KIV_CLOG("logic", error) << "symbol not found!symbol=" << order->order.baseOrder.symbol << std::endl;
        return Tavrin::ENO_QUOTE_NOT_FOUND;
    }
    const Quote last = quote->second;
    // Settled orders (a cancelled rest included) leave the book; a working one stays for later quotes.
    return matchOrder(order, last, true, false);
}

// Tries a working order against a new quote. True means its final report is out and the caller
// must remove it; false means it stays booked. The books are not touched here.
bool SimDownStreamAdaptor::matchBarOrder(const OrderWrapperPtr& order, const Quote& quote) {
    if (logicWrites(kiv::kLogDebug))
        KIV_CLOG("logic", debug) << resName << "|matchBarOrder==>" << order->toString()
                                 << "|quote=" << quote.writeToJsonString() << std::endl;
    Order& o = order->order;
    const BaseOrder& base = o.baseOrder;
    const double remaining = remainingQty(o);
    int32_t code = 0;
    bool limitBreach = false;
    const double price = getMatchPrice(order, quote, false, code, limitBreach);
    if (Price::valid_price(price)) {
        if (limitBreach) {
            KIV_CLOG("logic", info) << resName << "|price not pass:" << order->toString() << std::endl;
            setStatus(order, OST_REJECTED, getCurrentTime());
            report(EXEC_REJECTED, order, nullptr, refusalText(code, Tavrin::ENO_ORDER_INVALID_PRICE));
            return true;
        }
        if (code == 0) {
            Lock match(matchMutex);
            const std::string head = resName + "|order:";  // built here: most tries never fill
            // The rest is what would fill, so the rest is what must be paid for.
            if (base.positionEffect == PE_OPEN &&
                !hasEnoughMoney(base.accountId, base.strategyId, remaining, price, base.symbol)) {
                KIV_CLOG("logic", info) << resName << "|credit_check not pass:" << order->toString() << std::endl;
                // Rejected if untouched, cancelled if part of it has traded.
                const int32_t status = moneyRefusalStatus(o);
                setStatus(order, status, getCurrentTime());
                report(status, order, nullptr, Tavrin::eno_message(Tavrin::ENO_ORDER_CREDIT_CHECK));
                return true;
            }
            const double cap = static_cast<double>(getMaxQtyLimit(quote, base.strategyId));
            // With 1000 left and a cap of 600, a limit order fills 600 and keeps 400 for the next
            // quote, which brings fresh volume. A market order does not rest, so its 400 is
            // cancelled through a copy.
            if (capsVolume(base.strategyId) && remaining > cap) {
                if (Price::greater_than(cap, 0)) {
                    fill(order, cap, price, getCurrentTime(), OST_PARTIALLY_FILLED, head.c_str(), true);
                }
                if (o.orderType == OT_MARKET) {
                    cancelCopy(order, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING), false);
                    return true;
                }
                return false;
            }
            fill(order, remaining, price, getCurrentTime(), OST_FILLED, head.c_str(), true);
            return true;
        }
    }
    // A market order gets no second quote, and a price outside the band ends the order too. Any
    // other limit order falls through and waits, such as a buy refused at the ceiling.
    if (o.orderType == OT_MARKET || limitBreach) {
        setStatus(order, OST_REJECTED, getCurrentTime());
        report(EXEC_REJECTED, order, nullptr, refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
        return true;
    }
    if (logicWrites(kiv::kLogDebug))
        KIV_CLOG("logic", debug) << resName << "|matchBarOrder unsucc==>" << order->toString()
                                 << "|quote=" << quote.writeToJsonString() << std::endl;
    return false;
}

// Tries a before-open order against a quote at the opening price or the book. True means it is
// finished and the caller removes it. False means it was added to moved and goes on as a working
// order, which onQuote arranges after both passes.
bool SimDownStreamAdaptor::matchBMOorder(const OrderWrapperPtr& order, const Quote& quote,
                                         std::vector<OrderWrapperPtr>& moved) {
    Order& o = order->order;
    const BaseOrder& base = o.baseOrder;
    int32_t code = 0;
    bool limitBreach = false;
    const double price = getMatchPrice(order, quote, true, code, limitBreach);
    // Matching at entry may have filled part of it before it was booked here: only the rest trades.
    const double remaining = remainingQty(o);
    // Fills and price rejections carry the session's open time rather than the moment the quote
    // came in; the clock stands in when the open is unknown.
    int64_t t0 = getSymbolOpenTime(base.symbol, base.tradeDate);
    if (t0 == 0) t0 = getCurrentTime();
    // A daily bar in a local back-test is the order's only chance: whatever it leaves is cancelled
    // or rejected below, and nothing moves on to the working book.
    const bool dailyBarBackTest = localBackTest() && quote.timeSpan == kDailyBar;
    auto rejectLines = [&] {
        KIV_CLOG("logic", info) << resName << "|BMO order reject. match order failed. as timeSpan is 86400"
                                << std::endl;
        KIV_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
    };
    // Only marks the order. It stays in the before-open book for now, so a cancel from a report
    // still finds it; the false is matchBMOorder's own result.
    auto move = [&] {
        KIV_CLOG("logic", info) << resName << "|BMO order change to OnBar order: " << order->toString() << std::endl;
        moved.push_back(order);
        return false;
    };
    if (Price::valid_price(price)) {
        if (limitBreach) {
            rejectLines();
            setStatus(order, OST_REJECTED, t0);
            report(EXEC_REJECTED, order, nullptr, refusalText(code, Tavrin::ENO_ORDER_INVALID_PRICE));
            return true;
        }
        if (code == 0) {
            Lock match(matchMutex);
            if (base.positionEffect == PE_OPEN &&
                !hasEnoughMoney(base.accountId, base.strategyId, remaining, price, base.symbol)) {
                KIV_CLOG("logic", info) << resName << "|credit_check not pass:" << order->toString()
                                        << "|price=" << price << std::endl;
                const int32_t status = moneyRefusalStatus(o);
                setStatus(order, status, getCurrentTime());
                report(status, order, nullptr, Tavrin::eno_message(Tavrin::ENO_ORDER_CREDIT_CHECK));
                return true;
            }
            const double cap = static_cast<double>(getMaxQtyLimit(quote, base.strategyId));
            if (capsVolume(base.strategyId) && remaining > cap) {
                // The part the volume allows trades first, and then the rest is settled by case:
                // cancelled on a daily back-test bar, cancelled for a market order, moved on for a
                // limit order.
                if (Price::greater_than(cap, 0)) {
                    fill(order, cap, price, t0, OST_PARTIALLY_FILLED, (resName + "|order:").c_str(), true);
                }
                if (dailyBarBackTest) {
                    rejectLines();
                    setStatus(order, OST_CANCELED, t0);
                    // The rest is dropped for want of volume, never reported as a success.
                    report(EXEC_CANCELED, order, nullptr, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING));
                    return true;
                }
                if (o.orderType == OT_MARKET) {
                    cancelCopy(order, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING), false);
                    return true;
                }
                return move();
            }
            // No log head, because the lines for this fill are written just below.
            fill(order, remaining, price, t0, OST_FILLED, nullptr, true);
            KIV_CLOG("logic", info) << resName << "|match BMO succ,order: " << base.id << " status from "
                                    << toString(static_cast<OrderStatus>(OST_NEW)) << " to " << " OST_FILLED"
                                    << std::endl;
            KIV_CLOG("logic", info) << resName << "|detail = " << o << std::endl;
            return true;
        }
    }
    // No usable price. On a daily back-test bar that ends the order; otherwise it moves on to the
    // working book, market orders included, and has its next try there.
    if (dailyBarBackTest) {
        rejectLines();
        setStatus(order, OST_REJECTED, t0);
        report(EXEC_REJECTED, order, nullptr, refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
        return true;
    }
    return move();
}

void SimDownStreamAdaptor::matchBeforeMarketOpenOrder(const Quote& quote, std::vector<OrderWrapperPtr>& moved) {
    KIV_CLOG("logic", debug) << resName << "|match BMO order, symbol = " << quote.symbol << std::endl;
    if (bmoOrderMap.find(quote.symbol) == bmoOrderMap.end()) {
        KIV_CLOG("logic", debug) << resName << "|no BMO order for symbol: " << quote.symbol << std::endl;
        return;
    }
    // A copy: a report may enter or cancel orders of the symbol.
    const uint64_t version = bookVersion;
    // The version was read before copying. While it is unchanged, the lookup of an order is
    // skipped; the first removal or entry, this pass's own included, changes it, and from then on
    // the remaining orders are looked up before being tried.
    std::vector<OrderWrapperPtr> snapshot;
    ordersOf(bmoOrderMap, quote.symbol, snapshot);
    visitAhead(snapshot, [&](const OrderWrapperPtr& order) {
        bool isBeforeOpen = false;
        // Books untouched since the copy: the order is still in the before-the-open book.
        if (bookVersion != version && (findOrder(order, isBeforeOpen) != order || !isBeforeOpen)) return;  // cancelled meanwhile
        if (matchBMOorder(order, quote, moved)) removeOrder(order, BookKind::kBeforeOpen);
    });
}

void SimDownStreamAdaptor::matchNormalOrder(const Quote& quote) {
    KIV_CLOG("logic", debug) << resName << "|match normal order for symbol: " << quote.symbol << std::endl;
    if (orderMap.find(quote.symbol) == orderMap.end()) {
        KIV_CLOG("logic", debug) << resName << "|no order matched fro symbol: " << quote.symbol << std::endl;
        return;
    }
    const uint64_t version = bookVersion;
    // Order ids decide who trades first. If two orders of 400 share a volume of 500, the first
    // takes 400 and the second finds 100 left. Orders entered from a report during the pass are
    // not in the copy and wait for the next quote.
    std::vector<OrderWrapperPtr> orders;
    ordersOf(orderMap, quote.symbol, orders);
    // Not visitAhead: a line written inside a lambda would name the lambda as its function.
    for (size_t i = 0; i < orders.size(); ++i) {
        if (i + kPrefetchAhead < orders.size()) prefetchOrder(*orders[i + kPrefetchAhead]);
        const OrderWrapperPtr& order = orders[i];
        bool isBeforeOpen = false;
        // Books untouched since the copy: the order is still in the working book.
        if (bookVersion != version && (findOrder(order, isBeforeOpen) != order || isBeforeOpen)) continue;  // cancelled meanwhile
        if (!matchBarOrder(order, quote)) continue;
        KIV_CLOG("logic", debug) << resName << "|match succ,erase order in sim,order id: " << order->order.baseOrder.id
                                 << std::endl;
        removeOrder(order, BookKind::kWorking);
    }
}

// Fills the full quantity at the order's own price, without quote, band, volume cap or money
// check. It uses up tradable volume like other fills, but leaves the adaptor's day cash as it is.
int32_t SimDownStreamAdaptor::matchForceSettleOrder(const OrderWrapperPtr& order) {
    const int64_t now = getCurrentTime();
    Order& o = order->order;
    auto execution = std::make_shared<ExecutionWrapper>(order, o.baseOrder.qty, o.baseOrder.price, now);
    order->addFill(o.baseOrder.qty, o.baseOrder.price, now);
    decreaseRemainQty(o.baseOrder.symbol, o.baseOrder.strategyId, o.baseOrder.qty);
    setStatus(order, OST_FILLED, now);
    KIV_CLOG("logic", any) << "force settle order! " << order->toString() << std::endl;
    report(EXEC_FILLED, order, execution, "");
    return 0;
}

// ---- quotes, volume, cash bookings ----

void SimDownStreamAdaptor::onQuote(const Quote& quote) {
    // Every quote passes here: its text is built only when the line is written.
    if (logicWrites(kiv::kLogDebug))
        KIV_CLOG("logic", debug) << resName << "|begin recv quote, info=" << quoteToString(quote) << std::endl;
    // Router first, then orderMutex, as in doDailySettlement and setQuote. Both are held until the
    // end, so the two passes and the move between the books form one step for other threads.
    kiv::RZ_ThreadRecMutex* router = routerMutex();
    std::unique_lock<kiv::RZ_ThreadRecMutex> routerLock;
    if (router != nullptr) routerLock = std::unique_lock<kiv::RZ_ThreadRecMutex>(*router);
    Lock guard(orderMutex);
    // Stored before the matching, so an order entered from a report during the passes is matched
    // against this quote and its fresh volume.
    symbol2Quote[quote.symbol] = quote;
    resetRemainQty(quote);
    // Lives to the end of the function, so the market read for this symbol is reused for the
    // orders of both passes.
    const RefMarketMemo::Step step(refMarkets_);
    // Read once for the step: every order the step tries asks for it.
    const int32_t outerMode = stepRunMode_;
    stepRunMode_ = runMode();
    // Puts the former mode back on any way out, an exception included. When a report brings in
    // another quote, the inner call thereby hands the outer step its own value back.
    struct RestoreMode {
        int32_t& slot;
        int32_t value;
        ~RestoreMode() { slot = value; }
    } restoreMode{stepRunMode_, outerMode};
    std::vector<OrderWrapperPtr> moved;
    // Before-open orders trade first and so have the first claim on the quote's volume. Those left
    // over join the working book only after its pass; moved earlier, they would be tried twice on
    // one quote.
    matchBeforeMarketOpenOrder(quote, moved);
    matchNormalOrder(quote);
    for (const auto& order : moved) {
        KIV_CLOG("logic", debug) << resName << "|BMO order change to onBar order=>" << order->toString() << std::endl;
        bool isBeforeOpen = false;
        if (findOrder(order, isBeforeOpen) != order || !isBeforeOpen) continue;  // cancelled from a report
        // Removed before added, so the order is not in both books at once, where findOrder would
        // report it as a working one.
        removeOrder(order, BookKind::kBeforeOpen);
        addOrder(order);
    }
    KIV_CLOG("logic", debug) << resName << "|finish recv quote,symbol=" << quote.symbol << std::endl;
}

// Stores a quote and renews its volume without matching. Booked orders wait for the next onQuote,
// while a new or repriced order is matched against this quote.
void SimDownStreamAdaptor::setQuote(const Quote& quote) {
    kiv::RZ_ThreadRecMutex* router = routerMutex();
    std::unique_lock<kiv::RZ_ThreadRecMutex> routerLock;
    if (router != nullptr) routerLock = std::unique_lock<kiv::RZ_ThreadRecMutex>(*router);
    Lock guard(orderMutex);
    symbol2Quote[quote.symbol] = quote;
    resetRemainQty(quote);
    KIV_CLOG("logic", info) << resName << "|set quote force! " << quoteToString(quote) << std::endl;
}

// The volume is set anew, not added to: at a ratio of 0.25, a quote of 10000 gives 2500, even if
// 800 of the former quote was left unused.
void SimDownStreamAdaptor::resetRemainQty(const Quote& quote) {
    symbol2RemainQty[quote.symbol] = orderVolumeRatio * quote.lastVolume;
    if (runMode() != 2) return;
    // Every strategy trading the symbol gets its share back, not only the first one.
    for (auto& [strategyId, symbols] : _strategy2SymbolRemainQty) {
        const auto found = symbols.find(quote.symbol);
        if (found == symbols.end()) continue;
        found->second = getStrategyVolumeRatio(strategyId) * quote.lastVolume;
        KIV_CLOG("logic", debug) << "update quote in symbol2RemainQty|strategyId=" << strategyId
                                 << "|symbol=" << quote.symbol << "|remainQty=" << found->second << std::endl;
    }
}

// Takes a fill out of the same figure getRemainQty reads: the symbol's below run mode 2, the
// strategy's in mode 2. In other modes nothing is kept.
void SimDownStreamAdaptor::decreaseRemainQty(const std::string& symbol, const std::string& strategyId, double qty) {
    const int32_t mode = runMode();
    if (mode <= 1) {
        const auto found = symbol2RemainQty.find(symbol);
        if (found != symbol2RemainQty.end()) found->second = floored(found->second - qty);
        return;
    }
    if (mode != 2) return;
    const auto strategy = _strategy2SymbolRemainQty.find(strategyId);
    if (strategy != _strategy2SymbolRemainQty.end()) {
        const auto found = strategy->second.find(symbol);
        if (found != strategy->second.end()) {
            found->second = floored(found->second - qty);
            return;
        }
    }
    // A fill can come before the strategy's share was ever asked for, as a force settlement does.
    // The share then starts from the quote less this fill: a ratio of 0.5 on 10000 with 1200
    // filled leaves 3800.
    const auto quote = symbol2Quote.find(symbol);
    if (quote == symbol2Quote.end()) return;
    _strategy2SymbolRemainQty[strategyId][symbol] =
        floored(getStrategyVolumeRatio(strategyId) * quote->second.lastVolume - qty);
}

// Opening fills carry a positive price and take their value out of the day cash; closing ones
// carry a negative price, so the minus turns them into money coming in.
void SimDownStreamAdaptor::applyFillCash(const std::string& accountId, double qty, double signedPrice,
                                         const std::string& symbol) {
    addMoney(accountId, -AssetUtil::calculatePositionValue(symbol, qty, signedPrice));
}

// Erases the figure instead of setting it to 0, so the next opening order seeds it again from the
// keeper; a 0 would refuse that order.
void SimDownStreamAdaptor::resetCash(const std::string& accountId) {
    Lock guard(cashMutex);
    account2Cash.erase(accountId);
}

// ---- wiring ----

std::shared_ptr<IDownStreamAdaptor> attachSimDownStreamAdaptor(const std::string& resName, const std::string& market) {
    DownStreamManager* router = nullptr;
    try {
        router = ResManager::getInstance()->getDownStreamManager(resName);
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("attach SimDownStreamAdaptor fail, no router|res=" << resName << "|" << e.what());
        return nullptr;
    }
    if (router == nullptr) return nullptr;
    // The factory finds the class by its name, so it must have been registered there under
    // kClassName; a null result ends here as a failed init does.
    std::shared_ptr<IDownStreamAdaptor> adaptor(
        kiv::ObjectFactoryMgr<IDownStreamAdaptor>::getInstance()->createObject(kClassName));
    if (!adaptor || !adaptor->init({}, resName)) {
        KIV_CLOG("logic", error) << "init " << kClassName << " fail" << std::endl;
        return nullptr;
    }
    // Registered before the adaptor is attached, so that the router already receives reports when
    // it can send the first order here.
    adaptor->registerListener(router);
    // A market keeps the first adaptor attached to it. The caller then gets that one back and not
    // the one just made, so the result need not be a SimDownStreamAdaptor.
    if (!router->attachAdaptor(market, adaptor)) {
        KIV_CLOG("logic", warn) << "market repetition, first adaptor kept!market:" << market << std::endl;
        return router->getAdaptorByMarket(market);
    }
    return adaptor;
}

void installSimDownStreamQuoteSink() {
    // The sink's result says whether the quote was taken: false when the market has no adaptor or
    // one of another class, since the cast gives null in both cases.
    setDownStreamQuoteSink([](const std::string& market, const Quote& quote) {
        DownStreamManager* router = ResManager::getInstance()->getDownStreamManager("res-global");
        std::shared_ptr<IDownStreamAdaptor> adaptor;
        {
            // Locked just for the lookup. The shared pointer keeps the adaptor alive afterwards,
            // and setQuote takes the locks it needs itself, in its own order.
            std::lock_guard<kiv::RZ_ThreadRecMutex> guard(router->mutex());
            adaptor = router->getAdaptorByMarket(market);
        }
        auto* simulated = dynamic_cast<SimDownStreamAdaptor*>(adaptor.get());
        if (simulated == nullptr) return false;
        simulated->setQuote(quote);
        return true;
    });
}

}  // namespace algo
