/*
 * Simulates an exchange in memory: it takes orders, matches them against quotes and reports fills,
 * refusals, cancels and expiries. A new order is tried at once against the symbol's last quote
 * and, if still open, may be booked in orderMap or, for the coming open, in bmoOrderMap. Each
 * quote is stored with its tradable volume and then offered to the orders waiting for the open and
 * to the others. Fills reduce remainVolumes and accountCashMap, which later orders are checked
 * against. Reports may call back into the adaptor, so loops walk snapshots and check each order
 * again. Settlement expires the held orders and clears the day's state.
 */
#include "engine/matching/back_test_adaptor.h"

#include "engine/matching/sim_down_stream_adaptor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/market/market_session_manager.h"
#include "engine/matching/match_common.h"
#include "engine/order/credit_checker.h"
#include "engine/order/commission_manager.h"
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
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

using Price = Tavrin::PriceUtil;

// ---- log heads ----

constexpr std::string_view kBodyScope = "algo::BackTestMatchingAdaptor::";

// "double algo::BackTestMatchingAdaptor::getLimitPrice(...)" -> "getLimitPrice", while compiling.
// A line written anywhere but directly in an operation of the shared body (in a lambda, in
// another class) does not compile: its head would name the wrong function.
template <std::size_t N>
consteval kiv::log_detail::FixedText<N> operationText(const char (&pretty)[N]) {
    // N - 1 leaves out the literal's closing zero. The name must start with the scope and hold no
    // further "::" after it, since a lambda or nested class would add one. A throw reached in a
    // consteval function is a compile error, which is how the check stops the build.
    const std::string_view name = kiv::log_detail::qualifiedFunction(std::string_view(pretty, N - 1));
    if (name.substr(0, kBodyScope.size()) != kBodyScope ||
        name.find("::", kBodyScope.size()) != std::string_view::npos) {
        throw "ADAPTOR_CLOG outside an operation of algo::BackTestMatchingAdaptor";
    }
    kiv::log_detail::FixedText<N> text;
    text.append(name.substr(kBodyScope.size()));
    return text;
}

// The operations whose lines differ between the classes only in the function name:
// their file is this shared source.
constexpr bool inSharedFile(std::string_view operation) {
    // The names are compared as text with the enclosing method's name while compiling. Renaming
    // one of these methods without changing the list turns the result to false and gives its log
    // lines the other head.
    return operation == "getMaxQtyLimit" || operation == "getRemainQty" || operation == "deductRemainVolume" ||
           operation == "hasEnoughMoney" || operation == "addMoney" || operation == "addFillMoney";
}

}  // namespace

// The enclosing operation's name, as a std::string_view into a constant.
#define ADAPTOR_OPERATION (::kiv::log_detail::Pinned<operationText(__PRETTY_FUNCTION__)>::value.view())
// KIV_CLOG with the head of the concrete class: "[CSBackTestTickAdaptor.cpp::algo::CSBackTestTickAdaptor::"
// (logHead), the operation, "::", the line, "]|". A line below the logger's level still costs
// nothing but the level test: the pieces are skipped unformatted.
#define ADAPTOR_CLOG(name, method)                                                        \
    (KIV_CATEGORY_SITE(name).logger().method()                                            \
     << logHead(std::bool_constant<inSharedFile(ADAPTOR_OPERATION)>::value) << ADAPTOR_OPERATION \
     << "::" << __LINE__ << "]|")
// ALGO_LOG_FAILURE with that head: error on "logic", again on "error".
#define ADAPTOR_LOG_FAILURE(message)                              \
    do {                                                          \
        ADAPTOR_CLOG("logic", error) << message << std::endl;     \
        ADAPTOR_CLOG("error", any) << message << std::endl;       \
    } while (0)

void SimDownStreamListener::onEvent(const kiv::EventPtr& event) { adaptor_->onEvent(event); }

// ---- held orders ----

const HeldOrders::Slot* HeldOrders::Symbol::slotOf(uint64_t sequence) const {
    // Binary search over slots, which are kept sorted by sequence. A removed order leaves an empty
    // slot in its place, and that counts as not found. The pointer is valid until slots next grows
    // or is swept.
    const auto at = std::lower_bound(slots.begin(), slots.end(), sequence,
                                     [](const Slot& slot, uint64_t s) { return slot.sequence < s; });
    return at != slots.end() && at->sequence == sequence && at->order ? &*at : nullptr;
}

// Removes the empty slots while keeping the order of the rest, so the binary search still works.
// Slot pointers and indexes taken before are invalid afterwards.
void HeldOrders::Symbol::sweepGaps() {
    std::erase_if(slots, [](const Slot& slot) { return !slot.order; });
    gaps = 0;
}

// Asking the id table is enough: remove erases the id at once, even where the slot stays behind as
// a gap.
bool HeldOrders::contains(const std::string& symbol, const std::string& id) const {
    const auto found = symbols_.find(symbol);
    return found != symbols_.end() && found->second.sequenceById.count(id) != 0;
}

// Goes from id to sequence and from sequence to slot. nullptr stands for an unknown symbol, an
// unknown id or an emptied slot.
OrderWrapperPtr HeldOrders::find(const std::string& symbol, const std::string& id) const {
    const auto found = symbols_.find(symbol);
    if (found == symbols_.end()) return nullptr;
    const auto sequence = found->second.sequenceById.find(id);
    if (sequence == found->second.sequenceById.end()) return nullptr;
    const Slot* slot = found->second.slotOf(sequence->second);
    return slot != nullptr ? slot->order : nullptr;
}

// Refuses an id the symbol already holds and then leaves slots and version_ untouched, so the
// first order stays in place. createdSymbol is worked out before the subscript below creates the
// entry; afterwards the count would be 1 in either case.
bool HeldOrders::add(const OrderWrapperPtr& order, uint64_t sequence, bool& createdSymbol) {
    const BaseOrder& base = order->order.baseOrder;
    createdSymbol = symbols_.count(base.symbol) == 0;
    Symbol& symbol = symbols_[base.symbol];
    if (!symbol.sequenceById.emplace(base.id, sequence).second) return false;
    // Sequences normally only grow, so this appends.
    const auto at = std::upper_bound(symbol.slots.begin(), symbol.slots.end(), sequence,
                                     [](uint64_t s, const Slot& slot) { return s < slot.sequence; });
    symbol.slots.insert(at, Slot{sequence, order});
    // Raised by each successful add and remove. Whoever took a snapshot can compare versions to
    // learn whether the table has changed since.
    ++version_;
    return true;
}

// Stays true after the symbol's last order has been removed, because remove leaves the symbol's
// entry in place.
bool HeldOrders::hasSymbol(const std::string& symbol) const { return symbols_.count(symbol) != 0; }

// Empties the order's slot instead of erasing it, so the slots behind it need not move. The id is
// erased at once and can be added again. Returns false, with version_ unchanged, when the order is
// not held.
bool HeldOrders::remove(const std::string& name, const std::string& id) {
    const auto found = symbols_.find(name);
    if (found == symbols_.end()) return false;
    Symbol& symbol = found->second;
    const auto sequence = symbol.sequenceById.find(id);
    if (sequence == symbol.sequenceById.end()) return false;
    if (const Slot* slot = symbol.slotOf(sequence->second)) {
        // slotOf returns a pointer to const; its distance from the start of the vector gives the
        // index of the writable slot.
        symbol.slots[static_cast<size_t>(slot - symbol.slots.data())].order.reset();
        ++symbol.gaps;
    }
    symbol.sequenceById.erase(sequence);
    // Sweeps once there are more than 16 gaps and they make up more than half of the slots. With
    // 40 slots, 20 gaps are left alone (20 * 2 is not above 40), while the 21st triggers a sweep
    // that leaves 19 slots.
    if (symbol.gaps > 16 && symbol.gaps * 2 > symbol.slots.size()) symbol.sweepGaps();
    ++version_;
    return true;
}

// Appends to out, so several tables can be gathered in one vector. The orders come symbol by
// symbol, hence not sorted by sequence across symbols; the sequence is handed over so that the
// caller can sort.
void HeldOrders::collect(std::vector<std::pair<uint64_t, OrderWrapperPtr>>& out) const {
    for (const auto& [name, symbol] : symbols_) {
        for (const Slot& slot : symbol.slots) {
            if (slot.order) out.emplace_back(slot.sequence, slot.order);
        }
    }
}

// Copies the pointers in sequence order, earliest first. The copy lets a caller walk the orders
// while reports add to or remove from the table. Slots minus gaps is the exact number of orders.
std::vector<OrderWrapperPtr> HeldOrders::ofSymbol(const std::string& name) const {
    std::vector<OrderWrapperPtr> out;
    const auto found = symbols_.find(name);
    if (found == symbols_.end()) return out;
    out.reserve(found->second.slots.size() - found->second.gaps);
    for (const Slot& slot : found->second.slots) {
        if (slot.order) out.push_back(slot.order);
    }
    return out;
}

// Looks into each symbol's id table, because a symbol's entry outlives its orders and the size of
// symbols_ says nothing about orders.
bool HeldOrders::empty() const {
    for (const auto& entry : symbols_) {
        if (!entry.second.sequenceById.empty()) return false;
    }
    return true;
}

// ---- the interface ----

BackTestMatchingAdaptor::BackTestMatchingAdaptor(Kind kindOf)
    : kind(std::move(kindOf)),
      ownFileHead_("[" + kind.className + ".cpp::algo::" + kind.className + "::"),
      sharedFileHead_("[" + std::string(kiv::log_detail::sourceFileName(__FILE__)) + "::algo::" + kind.className +
                      "::") {}

// Marks the listener but does not unsubscribe it; that is the part of uninit.
BackTestMatchingAdaptor::~BackTestMatchingAdaptor() {
    // The session server may hold the listener longer than the adaptor lives.
    if (listener) listener->setTerminated(true);
}

// Three outcomes: a usable ratio is stored, a refused one is logged with its reason, and no ratio
// without a reason passes silently. In the last two cases an earlier entry for the strategy stays
// as it was.
void BackTestMatchingAdaptor::registerStrategy(const std::string& strategyId, const StrategyStaticConf& conf) {
    std::string refusal;
    const std::optional<double> ratio = strategyVolumeRatio(conf, refusal);
    if (ratio) {
        volumeRatioByName[strategyId] = *ratio;
    } else if (!refusal.empty()) {
        ADAPTOR_LOG_FAILURE(resName << "|" << refusal << "|strategyId=" << strategyId);
    }
}

// A repeated init reuses the listener it already has. resName is set before subscribing because
// the subscription and the later look-ups of clock, router and accounts go by that name. The
// configuration map is not used.
bool BackTestMatchingAdaptor::init(const std::map<std::string, std::string>&, const std::string& name) {
    if (!listener) listener = new SimDownStreamListener(this);
    resName = name;
    subscribeSimEvents(resName, listener.get());
    return true;
}

// Keeps the listener object, so a later init subscribes the same one again.
void BackTestMatchingAdaptor::uninit() {
    if (!listener) return;
    unsubscribeSimEvents(resName, listener.get());
}

// Read from the resource's clock, so the times on orders and reports follow that clock.
int64_t BackTestMatchingAdaptor::getCurrentTime() { return ResManager::getInstance()->getClock(resName)->now(); }

// Returns a lock that is already held, to be kept in a local variable for as long as the work
// takes. onEvent holds it while calling doDailySettlement, which takes it again on the same
// thread, so the mutex has to allow re-entry.
std::unique_lock<kiv::RZ_ThreadRecMutex> BackTestMatchingAdaptor::lockRouter() {
    DownStreamManager* router = nullptr;
    try {
        router = ResManager::getInstance()->getDownStreamManager(resName);
    } catch (const std::exception&) {
        router = nullptr;  // a resource without a router: nobody else enters this adaptor
    }
    // An empty unique_lock owns no mutex and releases nothing, so callers need no special case.
    if (router == nullptr) return {};
    return std::unique_lock<kiv::RZ_ThreadRecMutex>(router->mutex());
}

// Checks the sender first and takes the router's lock second, so a dropped event does not wait for
// the lock. The lock then covers the whole handling, including the reports sent from it.
void BackTestMatchingAdaptor::onEvent(const kiv::EventPtr& event) {
    // A remote client could otherwise raise an account's day cash or end the day.
    if (!isTrustedCaller(event, "")) {
        ADAPTOR_CLOG("error", any) << resName << "|event from an untrusted session dropped,event=" << event->toString()
                                   << std::endl;
        return;
    }
    const auto routerLock = lockRouter();
    switch (event->getEName()) {
        case EN_QUOTE:
        case EN_QUOTE_EX:
            onQuoteEvent(event);
            return;
        case EN_SETTLE_MODULE_REQ:
            ADAPTOR_CLOG("logic", any) << "position_module_settle|"
                                       << event->getObject<SettleModule>().writeToJsonString() << std::endl;
            doDailySettlement();
            return;
        case EN_STRATEGY_DAILY_SETTLEMENT_REQ:
            doDailySettlement();
            return;
        case EN_ACCOUNT_ADD_CASH: {
            const AccountCash cash = event->getObject<AccountCash>();
            if (!isAccountAmount(cash.cash)) {  // a NaN day cash would refuse every opening order
                ADAPTOR_CLOG("logic", error) << "add cash refused, amount not finite|" << cash.accountId << ":"
                                             << cash.cash << std::endl;
                return;
            }
            addMoney(cash.accountId, cash.cash);
            ADAPTOR_CLOG("logic", any) << "add cash|" << cash.accountId << ":" << cash.cash << std::endl;
            return;
        }
        case EN_ACCOUNT_RESET_DATA: {
            const std::string accountId = event->getObject<AccountReset>().accountId;
            // Erasing is the reset: the next money check finds no entry and reads the account's
            // cash anew.
            accountCashMap.erase(accountId);
            ADAPTOR_CLOG("logic", any) << "reset cash|" << accountId << std::endl;
            return;
        }
        default:
            ADAPTOR_CLOG("error", any) << "un expected event,event=" << event->toString() << std::endl;
    }
}

void BackTestMatchingAdaptor::onQuoteEvent(const kiv::EventPtr& event) {
    const Quote quote = event->getObject<Quote>();  // a copy: a report may publish into the event
    onQuote(quote);
}

// Collects the held orders of both tables, takes them out, reports them as expired in the order
// they were entered, and then clears quotes, volumes and cash. A tradeDate of 0 expires all held
// orders whatever their date.
void BackTestMatchingAdaptor::doDailySettlement(int32_t tradeDate) {
    const auto routerLock = lockRouter();
    ADAPTOR_CLOG("logic", debug) << "CSDailyBarAdaptor do daily settlement." << std::endl;
    std::vector<std::pair<uint64_t, OrderWrapperPtr>> held;
    orderMap.collect(held);
    bmoOrderMap.collect(held);
    // Both tables draw their sequences from the same counter, so sorting the merged list gives the
    // order of booking across symbols and tables.
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // An order placed at or after the close belongs to a later day: it stays where it waits.
    std::erase_if(held, [tradeDate](const auto& entry) {
        // When 20240105 is settled, an order dated 20240108 drops out of this list and stays
        // booked, while one dated 20240105 expires.
        return tradeDate != 0 && entry.second->order.baseOrder.tradeDate > tradeDate;
    });
    // Out of the tables first: a listener entering an order from a report finds them without it.
    for (const auto& entry : held) {
        const BaseOrder& base = entry.second->order.baseOrder;
        // remove returns false if the order is not in the first table, and then the second is
        // tried.
        if (!orderMap.remove(base.symbol, base.id)) bmoOrderMap.remove(base.symbol, base.id);
    }
    // A table left empty starts the next day without its symbols' entries.
    if (orderMap.empty()) orderMap.clear();
    if (bmoOrderMap.empty()) bmoOrderMap.clear();
    // Read once, so the expiries of one settlement share one time. With nothing held the clock is
    // not asked.
    const int64_t now = held.empty() ? 0 : getCurrentTime();
    for (const auto& entry : held) {
        setStatus(entry.second, OST_EXPIRED, now);
        report(EXEC_EXPIRED, entry.second, nullptr, "expired at day end");
    }
    // The slots by id go before the maps they lead into, so that no slot outlasts its entry.
    lastQuoteById.drop();
    remainVolumeById.drop();
    lastQuotes.clear();
    remainVolumes.clear();
    // The next day's first money check reads each account's cash again instead of carrying on from
    // this simulated balance.
    accountCashMap.clear();
}

// ---- the quote step ----

void BackTestMatchingAdaptor::onQuote(const Quote& quote) {
    // A copy, since the closing log line uses it after reports have run.
    const std::string symbol = quote.symbol;
    // Every quote passes here: its text is built only when the line is written.
    if (logicWrites(kiv::kLogDebug))
        ADAPTOR_CLOG("logic", debug) << resName << "|begin recv quote, info=" << quoteToString(quote) << std::endl;
    // Stored before any matching, so an order entered from a report of this quote already meets
    // this quote and its volume. A lastVolume of 1000 with a ratio of 0.1 leaves 100 to trade.
    keepLastQuote(quote, quote.lastVolume * orderVolumeRatio);
    const RefMarketMemo::Step step(refMarkets_);
    std::vector<OrderWrapperPtr> moved;
    // Orders waiting for the open are matched first and so draw on the quote's volume before the
    // others. Those that have to go on waiting are collected in moved and join orderMap after
    // matchNormalOrder has run, so they are not tried twice on the same quote.
    matchBeforeMarketOpenOrder(quote, moved);
    matchNormalOrder(quote);
    for (const auto& order : moved) {
        // A report of this quote may have cancelled it meanwhile.
        if (!stillWaiting(bmoOrderMap, order)) continue;
        ADAPTOR_CLOG("logic", debug) << resName << "|BMO order change to onBar order=>" << order->toString()
                                     << std::endl;
        // Taken out of one table before entering the other, so that the id is not held twice.
        // addOrder gives a new sequence, which places the order behind those already waiting.
        removeOrder(order, Table::kBeforeOpen);
        addOrder(order);
    }
    ADAPTOR_CLOG("logic", debug) << resName << "|finish recv quote,symbol=" << symbol << std::endl;
}

// Quote and volume are written together, so the fills of a new quote do not count against the
// volume left over from the previous one. Entries are reached by symbol id where one is known.
void BackTestMatchingAdaptor::keepLastQuote(const Quote& quote, double remainVolume) {
    kiv::entryForSymbol(lastQuotes, lastQuoteById, quote.symbol, quote.symbolId)->second = quote;
    kiv::entryForSymbol(remainVolumes, remainVolumeById, quote.symbol, quote.symbolId)->second = remainVolume;
}

// Compares the pointers and not just the ids: an order cancelled and entered again under the same
// id is another object. A final status also rules an order out, since a cancel reports before it
// removes.
bool BackTestMatchingAdaptor::stillWaiting(const HeldOrders& table, const OrderWrapperPtr& order) const {
    const BaseOrder& base = order->order.baseOrder;
    return table.find(base.symbol, base.id) == order && !isFinalOrderStatus(order->order.ordStatus);
}

// Saves the two look-ups while nothing has been added or removed since the snapshot. The caller
// must pass the version belonging to the snapshot the order came from.
bool BackTestMatchingAdaptor::stillWaiting(const HeldOrders& table, const OrderWrapperPtr& order,
                                           uint64_t snapshotVersion) const {
    // The table as the snapshot saw it: the order is held, only its status can have moved.
    if (table.version() == snapshotVersion) return !isFinalOrderStatus(order->order.ordStatus);
    return stillWaiting(table, order);
}

// Offers the quote to the symbol's waiting orders in the order they were booked. Orders booked by
// a report during the loop are not in the snapshot and wait for another quote. Finished orders are
// removed after the loop, so until then their ids still count as held.
void BackTestMatchingAdaptor::matchNormalOrder(const Quote& quote) {
    const std::string symbol = quote.symbol;
    ADAPTOR_CLOG("logic", debug) << resName << "|match normal order for symbol: " << symbol << std::endl;
    if (!orderMap.hasSymbol(symbol)) {
        ADAPTOR_CLOG("logic", debug) << resName << "|no order matched fro symbol: " << symbol << std::endl;
        return;
    }
    std::vector<std::string> finished;
    // Taken together with the snapshot and before the first report, so any change a listener makes
    // is seen as a new version.
    const uint64_t version = orderMap.version();
    const auto snapshot = orderMap.ofSymbol(symbol);
    // No prefetch ahead: on this table it gained about 1 % (bench_matching W1, interleaved runs).
    for (const OrderWrapperPtr& order : snapshot) {
        if (!stillWaiting(orderMap, order, version)) continue;
        if (matchBarOrder(order, quote)) finished.push_back(order->order.baseOrder.id);
    }
    std::sort(finished.begin(), finished.end());
    for (const auto& id : finished) {
        ADAPTOR_CLOG("logic", debug) << resName << "|match succ,erase order in sim,order id: " << id << std::endl;
        // An order that a listener has already cancelled is gone by now; remove then returns false
        // and changes nothing.
        orderMap.remove(symbol, id);
    }
}

// Books the fill, sets the status, reports, and adjusts the cash last. The status also serves as
// the report type, so the fill statuses must keep the same values as their report types. The
// caller decides whether the order leaves its table.
void BackTestMatchingAdaptor::fillAndReport(const OrderWrapperPtr& order, double qty, double price, int64_t time,
                                            int32_t status) {
    Order& o = order->order;
    ExecutionWrapperPtr execution;
    fill(order, qty, price, time, execution);
    ADAPTOR_CLOG("logic", info) << resName << "|order:" << o.baseOrder.id << " status from "
                                << toString(static_cast<OrderStatus>(o.ordStatus)) << " to "
                                << (status == OST_FILLED ? " OST_FILLED" : " OST_PARTIALLY_FILLED") << std::endl;
    setStatus(order, status, time);
    // What the cash booking needs is gathered before the report, because a listener may change the
    // order while the report is out.
    const FillCash cash = fillCashOf(o.baseOrder, price);
    report(status, order, execution, "");
    addFillMoney(cash.accountId, qty, cash.signedPrice, cash.symbol);
}

// Also passes the status on as the report type. It does not touch the tables: matching steps
// return true afterwards, and the loop that called them removes the order.
void BackTestMatchingAdaptor::rejectOn(const OrderWrapperPtr& order, int32_t status, int64_t time,
                                       const std::string& message) {
    setStatus(order, status, time);
    report(status, order, nullptr, message);
}

// Returns true when the order is finished and has to leave the table, false when it goes on
// waiting. A price outside the band is refused; a good price leads through the cash check and the
// volume cap to a fill; without a usable price a market order is refused and other orders wait.
bool BackTestMatchingAdaptor::matchBarOrder(const OrderWrapperPtr& order, const Quote& quote) {
    if (logicWrites(kiv::kLogDebug))
        ADAPTOR_CLOG("logic", debug) << resName << "|matchBarOrder==>" << order->toString()
                                     << "|quote=" << quote.writeToJsonString() << std::endl;
    const Order& o = order->order;
    const BaseOrder& base = o.baseOrder;
    // Worked out before the fill, which changes the filled quantity it is derived from.
    const double remaining = remainingQty(o);
    int32_t code = 1;
    bool limitBreach = false;
    const double price = getMatchPrice(order, quote, false, code, limitBreach);
    const bool validPrice = Price::valid_price(price);
    if (validPrice && limitBreach) {
        ADAPTOR_CLOG("logic", info) << resName << "|price not pass:" << order->toString() << std::endl;
        rejectOn(order, OST_REJECTED, getCurrentTime(), refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
        return true;
    }
    if (validPrice && code == 0) {
        // Only opening orders are checked for cash; closing ones go straight on to the volume cap.
        if (base.positionEffect == PE_OPEN &&
            !hasEnoughMoney(base.accountId, base.strategyId, remaining, price, base.symbol)) {
            ADAPTOR_CLOG("logic", info) << resName << "|credit_check not pass:" << order->toString() << std::endl;
            rejectOn(order, moneyRefusalStatus(o), getCurrentTime(), Tavrin::eno_message(Tavrin::ENO_ORDER_CREDIT_CHECK));
            return true;
        }
        const int64_t now = getCurrentTime();
        if (volumeLimit) {
            const double cap = static_cast<double>(getMaxQtyLimit(quote, base.strategyId));
            // With 500 remaining and a cap of 300, 300 trade now. The other 200 of a market order
            // are cancelled, while any other order stays in the table with them. With a cap of 0
            // nothing trades, and the same choice follows.
            if (remaining > cap) {
                if (Price::greater_than(cap, 0)) fillAndReport(order, cap, price, now, OST_PARTIALLY_FILLED);
                if (o.orderType != OT_MARKET) return false;
                // The cancel is reported on a copy and the held order keeps its status, so
                // returning true is what takes it out of the table.
                cancelByCopy(order, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING), false);
                return true;
            }
        }
        fillAndReport(order, remaining, price, now, OST_FILLED);
        return true;
    }
    // Reached without a valid price, or with one that code objects to. A market order does not
    // wait for a better price.
    if (o.orderType == OT_MARKET || limitBreach) {
        // No price and no objection: the refusal still names the price, never success.
        rejectOn(order, OST_REJECTED, getCurrentTime(), refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
        return true;
    }
    if (logicWrites(kiv::kLogDebug))
        ADAPTOR_CLOG("logic", debug) << resName << "|matchBarOrder unsucc==>" << order->toString()
                                     << "|quote=" << quote.writeToJsonString() << std::endl;
    return false;
}

// Like matchNormalOrder, but for the orders waiting for the open. An order appended to moved is
// not counted as finished and stays in this table until onQuote moves it.
void BackTestMatchingAdaptor::matchBeforeMarketOpenOrder(const Quote& quote, std::vector<OrderWrapperPtr>& moved) {
    const std::string symbol = quote.symbol;
    ADAPTOR_CLOG("logic", debug) << resName << "|match BMO order, symbol = " << symbol << std::endl;
    if (!bmoOrderMap.hasSymbol(symbol)) {
        ADAPTOR_CLOG("logic", debug) << resName << "|no BMO order for symbol: " << symbol << std::endl;
        return;
    }
    std::vector<std::string> finished;
    const uint64_t version = bmoOrderMap.version();
    const auto snapshot = bmoOrderMap.ofSymbol(symbol);
    for (const OrderWrapperPtr& order : snapshot) {
        if (!stillWaiting(bmoOrderMap, order, version)) continue;
        // An order of a later trade date waits for a quote of its own day.
        if (quote.tradeDate < order->order.baseOrder.tradeDate) continue;
        if (matchBMOorder(order, quote, moved)) finished.push_back(order->order.baseOrder.id);
    }
    for (const auto& id : finished) bmoOrderMap.remove(symbol, id);
}

// Matches one order at the open. Returns true when the order is finished; false means it was put
// into moved and goes on as an ordinary waiting order.
bool BackTestMatchingAdaptor::matchBMOorder(const OrderWrapperPtr& order, const Quote& quote,
                                            std::vector<OrderWrapperPtr>& moved) {
    const Order& o = order->order;
    const BaseOrder& base = o.baseOrder;
    // 86400 is the number of seconds in a day, so such a bar spans the whole day. An order that
    // fails on it is closed below and not carried over into the session.
    const bool dailyBar = quote.timeSpan == 86400;
    int32_t code = 1;
    bool limitBreach = false;
    const double price = getMatchPrice(order, quote, true, code, limitBreach);
    // Fills and refusals at the open bear the session's opening time, even if the quote arrives
    // later. Without an opening time, given as 0, the clock's time is used.
    int64_t t = getSymbolOpenTime(base.symbol, base.tradeDate);
    if (t == 0) t = getCurrentTime();
    const bool validPrice = Price::valid_price(price);
    if (validPrice && limitBreach) {
        ADAPTOR_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
        rejectOn(order, OST_REJECTED, t, refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
        return true;
    }
    if (!validPrice || code != 0) {
        // An order for which singleMatch holds gets this one attempt and ends as cancelled. This
        // is asked before the daily bar, where other orders end as rejected.
        if (singleMatch(o)) {
            ADAPTOR_CLOG("logic", info) << resName << "|BMO order canceled. no match at the open: "
                                        << order->toString() << std::endl;
            rejectOn(order, OST_CANCELED, t, refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
            return true;
        }
        if (dailyBar) {
            ADAPTOR_CLOG("logic", info) << resName << "|BMO order reject. match order failed. as timeSpan is 86400"
                                        << std::endl;
            ADAPTOR_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
            rejectOn(order, OST_REJECTED, t, refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE));
            return true;
        }
        ADAPTOR_CLOG("logic", info) << resName << "|BMO order change to OnBar order: " << order->toString()
                                    << std::endl;
        // Only noted here. Moving the order now would let matchNormalOrder try it again on the
        // same quote.
        moved.push_back(order);
        return false;
    }
    // Only the remainder trades: entry matching may have filled part of it already.
    const double remaining = remainingQty(o);
    if (base.positionEffect == PE_OPEN &&
        !hasEnoughMoney(base.accountId, base.strategyId, remaining, price, base.symbol)) {
        ADAPTOR_CLOG("logic", info) << resName << "|credit_check not pass:" << order->toString() << "|price=" << price
                                    << std::endl;
        rejectOn(order, moneyRefusalStatus(o), getCurrentTime(), Tavrin::eno_message(Tavrin::ENO_ORDER_CREDIT_CHECK));
        return true;
    }
    if (volumeLimit) {
        // With 1000 remaining and a cap of 400, a fill-or-kill order trades nothing and is
        // cancelled. Immediate-or-cancel, or any other order on a daily bar, trades 400 and has
        // 600 cancelled. On a shorter bar a limit order trades 400 and moves on with 600, while a
        // market order has the 600 cancelled.
        const double cap = static_cast<double>(getMaxQtyLimit(quote, base.strategyId));
        if (remaining > cap) {
            // Fill or kill: the open cannot take it whole, so none of it trades.
            if (o.tif == TIF_FILL_OR_KILL) {
                ADAPTOR_CLOG("logic", info) << resName << "|BMO order canceled. above the volume cap: "
                                            << order->toString() << std::endl;
                rejectOn(order, OST_CANCELED, t, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING));
                return true;
            }
            // With a cap of 0 there is no partial fill to report, but the choices below still
            // apply to the whole quantity.
            if (Price::greater_than(cap, 0)) fillAndReport(order, cap, price, t, OST_PARTIALLY_FILLED);
            if (o.tif == TIF_IMMEDIATE_OR_CANCEL) {
                ADAPTOR_CLOG("logic", info) << resName << "|BMO order remainder canceled: " << order->toString()
                                            << std::endl;
                rejectOn(order, OST_CANCELED, t, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING));
                return true;
            }
            if (dailyBar) {
                ADAPTOR_CLOG("logic", info) << resName
                                            << "|BMO order reject. match order failed. as timeSpan is 86400"
                                            << std::endl;
                ADAPTOR_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
                // The rest is still open when it goes: its text says so, not success.
                rejectOn(order, OST_CANCELED, t, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING));
                return true;
            }
            if (o.orderType != OT_MARKET) {
                ADAPTOR_CLOG("logic", info) << resName << "|BMO order change to OnBar order: " << order->toString()
                                            << std::endl;
                moved.push_back(order);
                return false;
            }
            cancelByCopy(order, Tavrin::eno_message(Tavrin::ENO_ORDER_IS_PENDING), false);
            return true;
        }
    }
    // The whole remainder trades. The steps follow the order used in fillAndReport: fill, status,
    // cash data, report, cash.
    ExecutionWrapperPtr execution;
    fill(order, remaining, price, t, execution);
    ADAPTOR_CLOG("logic", info) << resName << "|match BMO succ,order: " << base.id << " status from "
                                << toString(static_cast<OrderStatus>(o.ordStatus)) << " to " << " OST_FILLED"
                                << std::endl;
    ADAPTOR_CLOG("logic", info) << resName << "|detail = " << o << std::endl;
    setStatus(order, OST_FILLED, t);
    const FillCash cash = fillCashOf(base, price);
    report(EXEC_FILLED, order, execution, "");
    addFillMoney(cash.accountId, remaining, cash.signedPrice, cash.symbol);
    return true;
}

// ---- order entry ----

void BackTestMatchingAdaptor::doNewOrder(const OrderWrapperPtr& order) {
    // The order's text is built only when the line is written: every entry passes here.
    if (logicWrites(kiv::kLogInfo))
        ADAPTOR_CLOG("logic", info) << order->order.baseOrder.id << "|enter order=" << order->order << std::endl;
    // Matching and booking work on this copy, so the order object the caller passed in is not the
    // one that gets statuses and fills here.
    const OrderWrapperPtr copy = entryCopyOf(order);
    // While the guarded part runs, report notes in entering what has been sent for this order.
    // That tells the code below whether a failure came before or after the order's final answer.
    const TrackedEntry entry = enterTracked(entering, copy, [&] { doNewOrderGuarded(copy); });
    if (entry.raised()) ADAPTOR_CLOG("error", any) << entry.logText() << std::endl;
    // An order the failure left without an answer would stay pending for ever.
    if (!entry.failure.empty() && !entry.finalSent && !isHeld(copy)) {
        // An order that is already booked is not refused here: a later quote, a cancel or the
        // settlement will still answer it.
        setStatus(copy, OST_REJECTED, getCurrentTime());
        report(EXEC_REJECTED, copy, nullptr, entry.failure);
    }
}

// Decides in this order: duplicate, forced settlement, missing quote, immediate match, booking.
// Each step that deals with the order returns, so dispatchNewOrderAction receives only orders that
// are still open.
void BackTestMatchingAdaptor::doNewOrderGuarded(const OrderWrapperPtr& copy) {
    const BaseOrder& base = copy->order.baseOrder;
    bool isBmo = false;
    // Both tables are searched, so an id waiting for the open also blocks a new order for the same
    // symbol. An id whose order has finished and left the tables can be used again.
    if (findOrder(copy, isBmo)) {
        ADAPTOR_LOG_FAILURE(kind.duplicateText << base.id << "|" << copy->order);
        setStatus(copy, OST_REJECTED, getCurrentTime());
        report(EXEC_REJECTED, copy, nullptr, Tavrin::eno_message(Tavrin::ENO_ORDER_DUPLICATE));
        return;
    }
    copy->order.baseOrder.route = adaptorName;
    // A forced settlement brings its own price and needs no quote, so it is taken out before the
    // quote is looked up.
    if (copy->order.orderType == OT_FORCE_SETTLE) {
        matchForceSettleOrder(copy);
        return;
    }
    const auto quote = lastQuotes.find(base.symbol);
    const bool isBeforeOpenOrder = CreditChecker::checkOrderBeforeMarketOpen(copy);
    // An order of a later trade date never trades on a quote from before it existed.
    const bool usable = quote != lastQuotes.end() && !(isBeforeOpenOrder && quote->second.tradeDate < base.tradeDate);
    if (!usable) {
        if (!isBeforeOpenOrder) {
            ADAPTOR_CLOG("logic", error) << resName << "|quote is not ready. symbol = " << base.symbol
                                         << "|isBeforeOpenOrder=" << 0 << std::endl;
        }
        // An order for the coming open is booked to wait for its quote. For others the code names
        // the missing quote as the reason if the entry is refused.
        dispatchNewOrderAction(copy, isBeforeOpenOrder, Tavrin::ENO_ORDER_CANCELED_WITH_NO_QUOTE);
        return;
    }
    const Quote last = quote->second;  // a report may replace the map's entry
    // The order is in neither table yet, hence removeAfterMatch is false. 0 means it has been
    // dealt with, which includes refused and cancelled as well as filled; any other value means it
    // is still open.
    const int32_t code = matchOrder(copy, last, false, isBeforeOpenOrder);
    if (code == 0) return;
    ADAPTOR_CLOG("logic", warn) << resName << "|order match failed. symbol=" << base.symbol << "|ret=" << code
                                << "|msg=" << Tavrin::eno_message(code) << std::endl;
    dispatchNewOrderAction(copy, isBeforeOpenOrder, code);
}

// applyEntryStatus decides what becomes of an open order and uses the two callbacks to book it and
// to mark it new. What it returns is then written to the log, the status and the report.
void BackTestMatchingAdaptor::dispatchNewOrderAction(const OrderWrapperPtr& order, bool isBeforeOpenOrder,
                                                     int32_t code) {
    const int64_t now = getCurrentTime();
    const EntryStatus entry = applyEntryStatus(
        order, isBeforeOpenOrder, code,
        [&] { return isBeforeOpenOrder ? addBeforeMarketOpenOrder(order) : addOrder(order); },
        [&] { setStatus(order, OST_NEW, now); });
    if (entry.outcome == EntryOutcome::kBookedBeforeOpen) {
        ADAPTOR_CLOG("logic", debug) << "dispath before market order to pending! wait for the quote! order="
                                     << order->toString() << std::endl;
    } else if (entry.outcome == EntryOutcome::kBooked) {
        if (logicWrites(kiv::kLogDebug)) ADAPTOR_CLOG("logic", debug) << "addOrder succ==>" << order->order << std::endl;
    } else if (entry.outcome == EntryOutcome::kBookRefused) {
        if (!isBeforeOpenOrder && kind.logAddOrderFail) ADAPTOR_LOG_FAILURE("addOrder fail==>" << order->order);
    } else {
        ADAPTOR_CLOG("logic", info) << "order is canceled!id = " << order->order.baseOrder.id << "|"
                                    << order->toString() << std::endl;
    }
    // A 0 in status or exec means there is nothing to set or send. The status is set first, so the
    // report shows the order in its new state.
    if (entry.status != 0) setStatus(order, entry.status, now);
    if (entry.exec != 0) report(entry.exec, order, nullptr, entry.text);
}

// Draws from the same counter as addOrder, which lets the settlement sort both tables together. A
// refused add uses up its number; that does no harm, since the sequences need to be ordered but
// not free of gaps.
bool BackTestMatchingAdaptor::addBeforeMarketOpenOrder(const OrderWrapperPtr& order) {
    bool created = false;
    if (!bmoOrderMap.add(order, nextSequence_++, created)) return false;
    ADAPTOR_CLOG("logic", info) << "add_market_before_open_order_succ|id=" << order->order.baseOrder.id
                                << "|inf=" << order->toString() << std::endl;
    return true;
}

// Fails when the id is already held for the symbol, and logs that; the order already booked stays
// as it is.
bool BackTestMatchingAdaptor::addOrder(const OrderWrapperPtr& order) {
    bool created = false;
    if (!orderMap.add(order, nextSequence_++, created)) {
        ADAPTOR_LOG_FAILURE("order exist in orderMap");
        return false;
    }
    if (created) ADAPTOR_CLOG("logic", debug) << "add onbar order " << std::endl;
    ADAPTOR_CLOG("logic", info) << "add_order_succ|id=" << order->order.baseOrder.id << "|inf=" << order->toString()
                                << std::endl;
    return true;
}

// Returns the booked object, which may differ from the order passed in; only symbol and id are
// used for the search. isBmo is set to true but not reset to false, so callers must start with
// false.
OrderWrapperPtr BackTestMatchingAdaptor::findOrder(const OrderWrapperPtr& order, bool& isBmo) const {
    const BaseOrder& base = order->order.baseOrder;
    if (auto held = orderMap.find(base.symbol, base.id)) return held;
    if (auto held = bmoOrderMap.find(base.symbol, base.id)) {
        isBmo = true;
        return held;
    }
    return nullptr;
}

bool BackTestMatchingAdaptor::isHeld(const OrderWrapperPtr& order) const {
    bool isBmo = false;
    return findOrder(order, isBmo) != nullptr;
}

// Complains only if the symbol has an entry in the table but the order is missing. Where the
// symbol has no entry the call ends quietly, as for an order that was matched without having been
// booked.
void BackTestMatchingAdaptor::removeOrder(const OrderWrapperPtr& order, Table table) {
    const BaseOrder& base = order->order.baseOrder;
    HeldOrders& held = table == Table::kWaiting ? orderMap : bmoOrderMap;
    if (held.remove(base.symbol, base.id)) {
        ADAPTOR_CLOG("logic", debug) << "remove_order_succ|id=" << base.id << "|inf=" << orderSimpleText(order->order)
                                     << std::endl;
        return;
    }
    if (!held.hasSymbol(base.symbol)) return;
    ADAPTOR_LOG_FAILURE("no_order_removed|id=" << base.id << "|inf=" << orderSimpleText(order->order));
}

// The order passed in serves as a key and carries the text of the request; status and report go to
// the booked object found by it.
void BackTestMatchingAdaptor::doCancelOrder(const OrderWrapperPtr& order) {
    ADAPTOR_CLOG("logic", info) << resName << "|cancel order=" << order->toString() << "|msg=" << order->order.message
                                << std::endl;
    bool isBmo = false;
    const OrderWrapperPtr held = findOrder(order, isBmo);
    if (!held) {
        // A refusal of the request, not a report of the order: a late cancel must not turn a
        // filled or expired order into a rejected one, nor file the request's copy as its state.
        notifyRefusal(order, Tavrin::ENO_ORDER_NOT_EXSITS, Tavrin::eno_message(Tavrin::ENO_ORDER_NOT_EXSITS));
        return;
    }
    // The final status is set before the report goes out. The order is still in its table at that
    // time, and the status is what makes stillWaiting skip it in a matching loop further up the
    // call stack.
    setStatus(held, OST_CANCELED, getCurrentTime());
    if (!order->order.message.empty()) held->order.message = order->order.message;
    report(EXEC_CANCELED, held, nullptr, "");
    removeOrder(held, isBmo ? Table::kBeforeOpen : Table::kWaiting);
}

// The checks come before the first change, so a refused request leaves the held order as it was.
// Then quantity, and price if valid, are replaced, the change is reported, and a new price leads
// to an immediate attempt to match.
void BackTestMatchingAdaptor::doAmendOrder(const OrderWrapperPtr& order, double price, double qty) {
    ADAPTOR_CLOG("logic", info) << resName << "|amend order=" << order->order << " : " << price << " : " << qty
                                << std::endl;
    const std::string id = order->order.baseOrder.id;
    bool isBmo = false;
    const OrderWrapperPtr held = findOrder(order, isBmo);
    // Refusals of the request: the held order stays as it is.
    auto refuse = [&](int32_t code) { notifyRefusal(order, code, Tavrin::eno_message(code)); };
    if (!held) {
        refuse(Tavrin::ENO_ORDER_NOT_EXSITS);
        ADAPTOR_CLOG("logic", info) << resName << "|amend_order_fail|id=" << id
                                    << "|inf=" << orderSimpleText(order->order) << std::endl;
        return;
    }
    // A NaN would pass the comparison with cumQty below and spread into the fills.
    if (!std::isfinite(qty) || !(qty > 0)) {
        refuse(Tavrin::ENO_ORDER_QTY_BASIC_CHECK);
        return;
    }
    if (!std::isfinite(price)) {
        refuse(Tavrin::ENO_ORDER_PRICE_BASIC_CHECK);
        return;
    }
    // With 300 already filled, an amendment to 300 or to 200 is refused, while one to 400 leaves
    // 100 open.
    if (Price::equal_less_than(qty, held->order.cumQty)) {
        refuse(Tavrin::ENO_ORDER_QTY_LESS_CUM);
        return;
    }
    held->order.baseOrder.qty = qty;
    // A price that valid_price refuses is read as no new price: the quantity alone changes and no
    // new attempt is made.
    const bool newPrice = Price::valid_price(price);
    if (newPrice) held->order.baseOrder.price = price;
    setStatus(held, OST_REPLACED, getCurrentTime());
    // Reported before the retry, so the replacement precedes any fill that results from it.
    report(EXEC_REPLACE, held, nullptr, "");
    if (newPrice) retryAmended(held, isBmo);
    ADAPTOR_CLOG("logic", info) << resName << "|amend_order_succ|id=" << id << "|inf=" << orderSimpleText(order->order)
                                << std::endl;
}

// Tries an amended order at once against the last quote. An order in the waiting table goes
// through the short matchOrder, which also removes it when finished. For one waiting for the open
// the quote's date is checked first and the removal is done here.
void BackTestMatchingAdaptor::retryAmended(const OrderWrapperPtr& held, bool isBmo) {
    if (!isBmo) {
        matchOrder(held);
        return;
    }
    const BaseOrder& base = held->order.baseOrder;
    const auto quote = lastQuotes.find(base.symbol);
    if (quote == lastQuotes.end()) {
        ADAPTOR_CLOG("logic", error) << "symbol not found!symbol=" << base.symbol << std::endl;
        return;
    }
    // Never against a quote from before the order's own trade date.
    if (quote->second.tradeDate < base.tradeDate) return;
    const Quote last = quote->second;
    // An order the attempt finishes leaves the before-the-open table too, or it would trade
    // again at the open.
    if (matchOrder(held, last, false, false) == 0 && bmoOrderMap.find(base.symbol, base.id) == held) {
        // matchOrder removes from the waiting table only, so it was called without removal and the
        // order is taken out here. Comparing with held skips an order that a listener cancelled or
        // replaced during the reports.
        removeOrder(held, Table::kBeforeOpen);
    }
}

// ---- reports ----

void BackTestMatchingAdaptor::setStatus(const OrderWrapperPtr& order, int32_t status, int64_t time) {
    stampOrderStatus(order, status, time);
}

void BackTestMatchingAdaptor::report(int32_t execType, const OrderWrapperPtr& order,
                                     const ExecutionWrapperPtr& execution, const std::string& message) {
    // Noted before the listeners are called. If one of them throws, doNewOrder still knows what
    // kind of report went out and does not send a second final one.
    entering.note(execType, order);
    notifyOrder(execType, order, execution, message);
}

// ---- match prices and limits ----

double BackTestMatchingAdaptor::getMatchPrice(const OrderWrapperPtr& order, const Quote& quote, bool useOpen,
                                              int32_t& code, bool& limitBreach) {
    // Builds the price in three steps: a base price, slippage, the price band. For ticks the base
    // comes from the quote's other side and useOpen has no effect on it; for bars it is the open
    // or the close.
    code = 0;
    double base = 0;
    if (kind.tick) {
        base = getRivalPrice(order, quote, code);
        ADAPTOR_CLOG("logic", debug) << "backtest-tick-rivalPrice:" << base << std::endl;
    } else {
        base = getLimitPrice(order, useOpen ? quote.open : quote.close);
        ADAPTOR_CLOG("logic", debug) << (useOpen ? "backtest-bar-open:" : "backtest-bar-close:") << base << std::endl;
    }
    const Order& o = order->order;
    // Slippage comes before the band check, so it is the slipped price that has to lie within the
    // band.
    const double price = calcOrderPriceAfterSlippage(o.baseOrder.symbol, o.baseOrder.side, o.orderType, base);
    const int32_t limit = checkCeilFloor(order, quote, price, limitBreach);
    // An objection from the band replaces the earlier code; a clean result keeps what
    // getRivalPrice set. A valid price can thus come back together with a code or a breach, and
    // callers must look at all three.
    if (limit != 0) code = limit;
    return price;
}

double BackTestMatchingAdaptor::getLimitPrice(const OrderWrapperPtr& order, double p) {
    ADAPTOR_CLOG("logic", debug) << "getLimitPrice with openClosePrice: " << p << std::endl;
    // A bar without a positive price gives 0, which callers treat as no price at all.
    if (!Price::greater_than(p, 0)) {
        ADAPTOR_LOG_FAILURE("price is zero");
        return 0;
    }
    const Order& o = order->order;
    const char* side = o.baseOrder.side == OS_BUY ? "buy" : "sell";
    if (limitReaches(o, p)) {
        ADAPTOR_CLOG("logic", debug) << side << "|Match succ market order or limit order with openClosePrice: " << p
                                     << "|price = " << o.baseOrder.price << std::endl;
        // The bar's own price, not the order's limit: if a limit of 10.50 is reached at 10.20, the
        // order trades at 10.20.
        return p;
    }
    ADAPTOR_CLOG("logic", warn) << side << "|Match succ market order or limit order with openClosePrice: " << p
                                << "|price = " << o.baseOrder.price << std::endl;
    return 0;
}

// rivalPriceMatch does the choosing and calls the lambda where it falls back on the last price.
// This method passes on price and code and logs a failed fallback with the whole quote.
double BackTestMatchingAdaptor::getRivalPrice(const OrderWrapperPtr& order, const Quote& quote, int32_t& code) {
    const RivalPrice rival =
        rivalPriceMatch(order->order, quote, [&](int32_t& r) { return getRivalPriceByLast(order, quote, r); });
    code = rival.code;
    if (rival.byLastFailed) {
        const bool buy = order->order.baseOrder.side == OS_BUY;
        ADAPTOR_LOG_FAILURE((buy ? "illegal quote ceil= " : "illegal quote floor= ") << quote.writeToJsonString());
    }
    return rival.price;
}

// Price and code come straight from lastPriceMatch. The switch only picks the log line for the
// failure and has no influence on the result.
double BackTestMatchingAdaptor::getRivalPriceByLast(const OrderWrapperPtr& order, const Quote& quote, int32_t& r) {
    const LastPriceMatch match = lastPriceMatch(order->order, quote);
    r = match.code;
    const int buy = order->order.baseOrder.side == OS_BUY ? 1 : 0;
    switch (match.failure) {
        case LastPriceFailure::kNone: break;
        case LastPriceFailure::kBadSymbol: ADAPTOR_LOG_FAILURE("illegal symbol= " << order->order.baseOrder.symbol); break;
        case LastPriceFailure::kNotIndexMarket: ADAPTOR_LOG_FAILURE("illegal limit trade market= " << match.market); break;
        case LastPriceFailure::kNoLastPrice:
            ADAPTOR_LOG_FAILURE("illegal quote ceil or floor = " << quote.writeToJsonString() << "|buy = " << buy);
            break;
        case LastPriceFailure::kLimitShort:
            ADAPTOR_LOG_FAILURE("illegal quote = " << quote.writeToJsonString() << "|buy = " << buy);
            break;
    }
    return match.price;
}

double BackTestMatchingAdaptor::calcOrderPriceAfterSlippage(const std::string& symbol, int32_t side,
                                                            int32_t orderType, double price) {
    // Slippage applies to market orders alone. Other orders keep their price, so slippage cannot
    // carry them past their limit.
    if (orderType != OT_MARKET || slippageTicks <= 0) return price;
    SlippageFailure failure = SlippageFailure::kNone;
    const double slipped = slippedPrice(symbol, side, slippageTicks, price, failure);
    if (failure == SlippageFailure::kNoRefData) {
        ADAPTOR_LOG_FAILURE(resName << "|symbol: " << symbol << "no refdata");
    } else if (failure == SlippageFailure::kInvalidTick) {
        ADAPTOR_CLOG("logic", error) << resName << "|symbol: " << symbol << "|priceTick invalid" << std::endl;
        ADAPTOR_CLOG("error", any) << resName << "|symbol: " << symbol << " |priceTick invalid" << std::endl;
    }
    // After a failure the reason has been logged and the value slippedPrice gave is passed on; the
    // band check and the callers' test for a valid price still follow.
    return slipped;
}

// Ticks are checked against the band in every market, bars in markets with daily limits.
// limitBreach is set but not cleared here, so the caller must start with false.
int32_t BackTestMatchingAdaptor::checkCeilFloor(const OrderWrapperPtr& order, const Quote& quote, double matchPrice,
                                                bool& limitBreach) {
    const BandMarkets markets = kind.tick ? BandMarkets::kEvery : BandMarkets::kWithDailyLimits;
    const PriceBandCheck band = checkPriceBand(refMarkets_, markets, order->order, quote, matchPrice);
    ALGO_LOG_PRICE_BAND(ADAPTOR_CLOG, ADAPTOR_LOG_FAILURE, band, order, quote, matchPrice);
    if (band.limitBreach) limitBreach = true;
    return band.code;
}

// A failure is logged but not signalled separately. matchBMOorder takes a result of 0 as its cue
// to use the clock's time.
int64_t BackTestMatchingAdaptor::getSymbolOpenTime(const std::string& symbol, int32_t tradeDate) {
    bool failed = false;
    std::string failure;
    const int64_t open = symbolOpenTime(symbol, tradeDate, failed, failure);
    // No session that day: as good as no open time, the caller stamps its own time.
    if (failed) {
        ADAPTOR_LOG_FAILURE(resName << "|get refdata failed!symbol=" << symbol << (failure.empty() ? "" : "|")
                                    << failure);
    }
    return open;
}

// ---- volume and cash ----

int64_t BackTestMatchingAdaptor::getMaxQtyLimit(const Quote& quote, const std::string& strategyId) {
    // The fields the cap needs, not a copy of the record: every fill asks.
    RefData refData;
    if (!readCapFields(quote.symbol, refData)) {
        ADAPTOR_LOG_FAILURE(resName << "|symbol: " << quote.symbol << "no refdata");
        // Without reference data the cap is 0, so nothing trades and the caller treats the order
        // as one above the cap.
        return 0;
    }
    // Starts from the quote's own volume; getRemainQty then replaces it with what is left after
    // earlier fills. For a lastVolume of 1000 and a ratio of 0.1, after 60 have traded, the cap is
    // worked out from 40 and not from 100.
    double currQty = quote.lastVolume * orderVolumeRatio;
    getRemainQty(quote.symbol, strategyId, currQty);
    const VolumeCap cap = volumeCapOf(refData, quote.timeSpan, currQty);
    // The branches only log which rule set the cap; the quantity itself is already decided.
    if (cap.by == VolumeCapBy::kBelowMinimum) {
        ADAPTOR_CLOG("logic", debug) << resName << "|currQty is less than minOrderVolume, minOrderVolume: "
                                     << refData.minOrderVolume << std::endl;
        // Reads the full record into refData for the log line alone, as readCapFields fills just
        // what the cap needs.
        if (logicWrites(kiv::kLogDebug) && RefDataManager::getInstance()->getRefData(quote.symbol, refData) == 0)
            ADAPTOR_CLOG("logic", debug) << resName << "refData: " << refData.writeToJsonString() << std::endl;
    } else if (cap.by == VolumeCapBy::kMaxOrderVolume) {
        ADAPTOR_CLOG("logic", debug) << resName << "|currQty is lager than maxOrderVolume, maxQtyLimit: "
                                     << refData.maxOrderVolume << std::endl;
    } else if (cap.by == VolumeCapBy::kLots) {
        ADAPTOR_CLOG("logic", debug) << resName << "|maxQtyLimit: " << cap.qty << std::endl;
    }
    return cap.qty;
}

// Returns 0 when the symbol has a stored volume, and 1 with qty left as passed in when it has
// none. strategyId appears in the log line only: strategies trading the same symbol share one
// volume.
int32_t BackTestMatchingAdaptor::getRemainQty(const std::string& symbol, const std::string& strategyId, double& qty) {
    const auto found = remainVolumes.find(symbol);
    if (found == remainVolumes.end()) {
        ADAPTOR_CLOG("logic", debug) << "Not find|strategyId=" << strategyId << "|symbol=" << symbol << std::endl;
        return 1;
    }
    qty = found->second;
    return 0;
}

void BackTestMatchingAdaptor::deductRemainVolume(const std::string& symbol, double qty) {
    const auto found = remainVolumes.find(symbol);
    if (found == remainVolumes.end()) return;
    const double left = found->second - qty;
    // Stops at 0: of 100 left, a fill of 60 leaves 40, and a further fill of 50 leaves 0 instead
    // of -10.
    found->second = Price::equal_less_than(left, 0) ? 0 : left;
}

// Compares the position's value plus estimated commission with the account's simulated cash; an
// exact match is enough. The first check of an account reads its cash and keeps it, and later
// checks use the kept amount, which fills and added cash have adjusted.
bool BackTestMatchingAdaptor::hasEnoughMoney(const std::string& accountId, const std::string& strategyId, double qty,
                                             double price, const std::string& symbol) {
    double value = AssetUtil::calculatePositionValue(symbol, qty, price);
    ICommissionManager* commission = ResManager::getInstance()->getDownStreamManager(resName)->getDefaultCommissionManager();
    // Without a commission manager the position's value alone has to be covered.
    if (commission != nullptr) {
        value += commission->estimate(strategyId, value);
        ADAPTOR_CLOG("logic", debug) << "margin commission:" << value << std::endl;
    }
    double cash = 0;
    const auto found = accountCashMap.find(accountId);
    if (found != accountCashMap.end()) {
        cash = found->second;
        ADAPTOR_CLOG("logic", debug) << "account cash available:" << cash << "|margin:" << value << std::endl;
    } else {
        const AccountCashSeed seed = accountCashSeed(resName, accountId);
        if (!seed.known) {
            ADAPTOR_CLOG("logic", error) << "can not find account by accountid:" << accountId << std::endl;
            // An unknown account is refused and nothing is kept for it, so the next check asks
            // again.
            return false;
        }
        cash = seed.total();
        accountCashMap[accountId] = cash;
        ADAPTOR_CLOG("logic", debug) << "account cash available:" << seed.available << "|" << seed.frozen << "|"
                                     << cash << "|margin:" << value << std::endl;
    }
    return Price::equal_greater_than(cash, value);
}

// amount may be negative, as it is for a purchase. The account must be known to the account
// manager, even if its cash is already kept here.
void BackTestMatchingAdaptor::addMoney(const std::string& accountId, double amount) {
    AccountWrapperPtr account;
    if (ResManager::getInstance()->getUserAccountManager(resName)->queryAccount(accountId, account) != 0) {
        ADAPTOR_CLOG("logic", error) << "can not find account by accountid:" << accountId << std::endl;
        return;
    }
    const auto found = accountCashMap.find(accountId);
    // No cash has been read for this account yet, so there is no balance to adjust; the first
    // money check will read it from the account.
    if (found == accountCashMap.end()) return;
    found->second += amount;
    ADAPTOR_CLOG("logic", debug) << "account now cash:" << found->second << std::endl;
}

// Turns a fill into a change of cash by negating its value: a value of 1000 takes 1000 from the
// cash, and a negative one, from a negative signed price, adds to it.
void BackTestMatchingAdaptor::addFillMoney(const std::string& accountId, double qty, double signedPrice,
                                           const std::string& symbol) {
    addMoney(accountId, -AssetUtil::calculatePositionValue(symbol, qty, signedPrice));
}

// ---- matching ----

void BackTestMatchingAdaptor::fill(const OrderWrapperPtr& order, double qty, double price, int64_t time,
                                   ExecutionWrapperPtr& execution) {
    // Built before addFill, so the execution is made from the order as it was before this fill.
    // Status, report and cash are left to the caller.
    execution = std::make_shared<ExecutionWrapper>(order, qty, price, time);
    order->addFill(qty, price, time);
    deductRemainVolume(order->order.baseOrder.symbol, qty);
}

// Reports the cancel on a copy and leaves the order's own status alone. The order would therefore
// still pass for waiting, so the caller has to take it out of its table.
void BackTestMatchingAdaptor::cancelByCopy(const OrderWrapperPtr& order, const std::string& message,
                                           bool logChange) {
    const OrderWrapperPtr copy = entryCopyOf(order);
    const int32_t before = copy->order.ordStatus;
    setStatus(copy, OST_CANCELED, getCurrentTime());
    report(EXEC_CANCELED, copy, nullptr, message);
    if (!logChange) return;
    ADAPTOR_CLOG("logic", info) << "order: " << order->order.baseOrder.id << " status from "
                                << toString(static_cast<OrderStatus>(before)) << " to " << " OST_CANCELED" << std::endl;
}

// Removal reaches the waiting table only and follows the report, so listeners still find the order
// while they are told. An order not yet booked is passed with removeAfterMatch false.
void BackTestMatchingAdaptor::rejectAndRemove(const OrderWrapperPtr& order, int32_t status,
                                              const std::string& message, bool removeAfterMatch) {
    setStatus(order, status, getCurrentTime());
    report(status, order, nullptr, message);
    if (removeAfterMatch) removeOrder(order, Table::kWaiting);
}

// Serves new and amended orders. Returns 0 once the order has had its final report, whether
// filled, refused or cancelled; any other value means it is still open and the caller must decide.
// Unlike matchBarOrder it goes by the time in force when there is no match.
int32_t BackTestMatchingAdaptor::matchOrder(const OrderWrapperPtr& order, const Quote& quote, bool removeAfterMatch,
                                            bool isBeforeOpenOrder) {
    int32_t code = 1;
    bool limitBreach = false;
    const double price = getMatchPrice(order, quote, isBeforeOpenOrder, code, limitBreach);
    Order& o = order->order;
    const BaseOrder& base = o.baseOrder;
    const double remaining = remainingQty(o);
    // A market order with day validity is refused at entry even if the price is good, because the
    // test below comes before the fill.
    const bool marketDay = o.orderType == OT_MARKET && o.tif == TIF_DAY;
    if (Price::valid_price(price)) {
        if (limitBreach || marketDay) {
            ADAPTOR_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
            // The fallback is used where code gives no reason of its own, as when the price was
            // fine and only the type of order is refused.
            const int32_t fallback = marketDay ? Tavrin::ENO_ORDER_ILLEGAL_ORDER_TYPE
                                               : Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE;
            rejectAndRemove(order, OST_REJECTED, refusalText(code, fallback), removeAfterMatch);
            return 0;
        }
        if (code == 0) {
            if (base.positionEffect == PE_OPEN &&
                !hasEnoughMoney(base.accountId, base.strategyId, remaining, price, base.symbol)) {
                ADAPTOR_CLOG("logic", info) << resName << "|credit_check not pass:" << order->toString() << std::endl;
                rejectAndRemove(order, moneyRefusalStatus(o), Tavrin::eno_message(Tavrin::ENO_ORDER_CREDIT_CHECK),
                                removeAfterMatch);
                return 0;
            }
            // Without a volume limit the cap equals the remainder, so the order fills whole and
            // getMaxQtyLimit is not called.
            const double cap = volumeLimit ? static_cast<double>(getMaxQtyLimit(quote, base.strategyId)) : remaining;
            if (volumeLimit && remaining > cap) return matchAboveCap(order, cap, price, removeAfterMatch);
            const int64_t now = getCurrentTime();
            ExecutionWrapperPtr execution;
            fill(order, remaining, price, now, execution);
            ADAPTOR_CLOG("logic", info) << "order: " << base.id << " status from "
                                        << toString(static_cast<OrderStatus>(o.ordStatus)) << " to " << " OST_FILLED"
                                        << std::endl;
            setStatus(order, OST_FILLED, now);
            const FillCash cash = fillCashOf(base, price);
            report(EXEC_FILLED, order, execution, "");
            addFillMoney(cash.accountId, remaining, cash.signedPrice, cash.symbol);
            if (removeAfterMatch) removeOrder(order, Table::kWaiting);
            if (logicWrites(kiv::kLogDebug))
                ADAPTOR_CLOG("logic", debug) << "match_order_succ|id=" << base.id << "|" << order->toString() << std::endl;
            return 0;
        }
    }
    // No valid price, or a price with an objection.
    if (o.tif == TIF_NONE || o.tif == TIF_IMMEDIATE_OR_CANCEL) {
        ADAPTOR_CLOG("logic", info) << resName << "|order reject. match order failed. price now invalid" << std::endl;
        ADAPTOR_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
        rejectAndRemove(order, OST_REJECTED, refusalText(code, Tavrin::ENO_ORDER_CANCELED_WITH_UNSUITABLE_PRICE),
                        removeAfterMatch);
        return 0;
    }
    if (o.tif == TIF_DAY) {
        ADAPTOR_CLOG("logic", info) << resName << "|order no match now. price now invalid" << std::endl;
        ADAPTOR_CLOG("logic", info) << resName << "|order detail = " << o << std::endl;
        // A day order without a match is left open and unreported; for a new order the caller goes
        // on to book it.
        return kNotFinished;
    }
    // Reached by the other times in force, such as fill-or-kill. A code of 0 here means there was
    // simply no price, and it must not be returned as it is, since 0 stands for finished.
    ADAPTOR_CLOG("logic", error) << "match_order_fail|id=" << base.id << "|" << order->toString() << std::endl;
    // Still open: the caller decides by its time in force, never takes it as dealt with.
    return code != 0 ? code : kNotFinished;
}

// Handles an order larger than the volume allows. With 500 remaining and a cap of 200, a day or
// immediate-or-cancel order trades 200; a market order then has the other 300 cancelled, while a
// limit order is returned as open. Fill-or-kill trades nothing and is cancelled. With any other
// time in force nothing trades and the order stays open.
int32_t BackTestMatchingAdaptor::matchAboveCap(const OrderWrapperPtr& order, double cap, double price,
                                               bool removeAfterMatch) {
    Order& o = order->order;
    const std::string id = o.baseOrder.id;
    bool cancelled = false;
    if (o.tif == TIF_DAY || o.tif == TIF_IMMEDIATE_OR_CANCEL) {
        // A cap of 0 gives no fill and no report, but a market order is still cancelled below.
        if (Price::greater_than(cap, 0)) {
            const int64_t now = getCurrentTime();
            ExecutionWrapperPtr execution;
            fill(order, cap, price, now, execution);
            ADAPTOR_CLOG("logic", info) << "order: " << id << " status from "
                                        << toString(static_cast<OrderStatus>(o.ordStatus)) << " to "
                                        << " OST_PARTIALLY_FILLED" << std::endl;
            setStatus(order, OST_PARTIALLY_FILLED, now);
            const FillCash cash = fillCashOf(o.baseOrder, price);
            report(EXEC_PARTIALLY_FILLED, order, execution, "");
            addFillMoney(cash.accountId, cap, cash.signedPrice, cash.symbol);
        }
        if (o.orderType == OT_MARKET) {
            cancelByCopy(order);
            cancelled = true;
        }
    } else if (o.tif == TIF_FILL_OR_KILL) {
        cancelByCopy(order);
        cancelled = true;
    } else {
        ADAPTOR_CLOG("logic", warn) << "unsupport partially filled for this tif="
                                    << toString(static_cast<TimeInForce>(o.tif)) << std::endl;
    }
    // cancelByCopy leaves the original in its table, so it is removed here if the caller asked for
    // that.
    if (cancelled && removeAfterMatch) removeOrder(order, Table::kWaiting);
    if (logicWrites(kiv::kLogDebug))
        ADAPTOR_CLOG("logic", debug) << "match_order_not_finish|id=" << id << "|" << order->toString() << std::endl;
    // A cancelled order has had its final report: nothing is left for the caller to cancel.
    return cancelled ? 0 : kNotFinished;
}

// The retry for an order in the waiting table: it uses the last quote with its closing price and
// removes the order once it is finished. Without a quote the order stays where it is.
int32_t BackTestMatchingAdaptor::matchOrder(const OrderWrapperPtr& order) {
    const auto quote = lastQuotes.find(order->order.baseOrder.symbol);
    if (quote == lastQuotes.end()) {
        ADAPTOR_CLOG("logic", error) << "symbol not found!symbol=" << order->order.baseOrder.symbol << std::endl;
        return Tavrin::ENO_QUOTE_NOT_FOUND;
    }
    // A copy, because a report sent while matching may replace the entry in lastQuotes.
    const Quote last = quote->second;
    return matchOrder(order, last, true, false);
}

// Fills the order at its own quantity and price, without a look at quote, band, cash or volume
// cap. It returns 0 on both paths, as the order has had its final report either way.
int32_t BackTestMatchingAdaptor::matchForceSettleOrder(const OrderWrapperPtr& order) {
    const int64_t now = getCurrentTime();
    // A settlement at its own quantity and price: either one unusable would report a fill that
    // books nothing or books garbage.
    const BaseOrder& base = order->order.baseOrder;
    // isfinite comes first, since comparisons alone do not sort out each unusable value. The upper
    // bound keeps the quantity within kMaxExactQty.
    const bool qtyUsable = std::isfinite(base.qty) && Price::greater_than(base.qty, 0) && base.qty <= kMaxExactQty;
    const bool priceUsable = std::isfinite(base.price) && Price::valid_price(base.price);
    if (!qtyUsable || !priceUsable) {
        setStatus(order, OST_REJECTED, now);
        report(EXEC_REJECTED, order, nullptr,
               Tavrin::eno_message(!qtyUsable ? Tavrin::ENO_ORDER_QTY_BASIC_CHECK : Tavrin::ENO_ORDER_PRICE_BASIC_CHECK));
        return 0;
    }
    ExecutionWrapperPtr execution;
    // Goes through fill like any other trade and so also lowers the symbol's remaining volume. The
    // cash kept in accountCashMap is not changed here.
    fill(order, order->order.baseOrder.qty, order->order.baseOrder.price, now, execution);
    setStatus(order, OST_FILLED, now);
    ADAPTOR_CLOG("logic", any) << "force settle order! " << order->toString() << std::endl;
    report(EXEC_FILLED, order, execution, "");
    return 0;
}

// Sets quote and volume directly: openVolume is taken as it is, not worked out from lastVolume and
// the ratio, and no matching is started.
void BackTestMatchingAdaptor::setLastQuoteForTest(const Quote& quote, double openVolume) {
    lastQuotes[quote.symbol] = quote;
    remainVolumes[quote.symbol] = openVolume;
}

// Counts the orders of both tables by collecting them, so emptied slots are not included.
size_t BackTestMatchingAdaptor::heldOrders() const {
    std::vector<std::pair<uint64_t, OrderWrapperPtr>> held;
    orderMap.collect(held);
    bmoOrderMap.collect(held);
    return held.size();
}

// ---- the three classes ----

CSBackTestDailyBarAdaptor::CSBackTestDailyBarAdaptor()
    : BackTestMatchingAdaptor({"CSBackTestDailyBarAdaptor", false, "order is exsit!id = ", true}) {}

// Prices by the bar's open or close like the daily class. It differs in the text for duplicates
// and in not logging a refused booking of a new order.
CSBackTestMinBarAdaptor::CSBackTestMinBarAdaptor()
    : BackTestMatchingAdaptor({"CSBackTestMinBarAdaptor", false, "order is exist!id = ", false}) {}

// The true selects tick matching: prices come from the quote's other side instead of the bar, and
// the price band is checked in every market.
CSBackTestTickAdaptor::CSBackTestTickAdaptor()
    : BackTestMatchingAdaptor({"CSBackTestTickAdaptor", true, "order is exist!id = ", false}) {}

// call_once lets this be called repeatedly and from several threads; the creators are registered
// the first time. The strings are the names by which the factory finds a class, so they must match
// the names used when asking for an adaptor.
void registerBackTestMatchingAdaptors() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* factory = kiv::ObjectFactoryMgr<IDownStreamAdaptor>::getInstance();
        factory->registerCreator("CSBackTestDailyBarAdaptor", [] { return new CSBackTestDailyBarAdaptor; });
        factory->registerCreator("CSBackTestMinBarAdaptor", [] { return new CSBackTestMinBarAdaptor; });
        factory->registerCreator("CSBackTestTickAdaptor", [] { return new CSBackTestTickAdaptor; });
        factory->registerCreator("SimDownStreamAdaptor", [] { return new SimDownStreamAdaptor; });
    });
}

}  // namespace algo
