// The manager's state, its step machine and the order updates that move it on.
#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/execution/execution_log.h"
#include "engine/execution/paced_execution_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/base/rz_exception.h"
#include "framework/event/event_req_rsp.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"
#include "protocol/event_ids.h"

namespace algo {
namespace {

// These two overloads let anyOfSide and selectSide read the order out of either kind of pending
// entry: a plain order handle (new, cancel) or an AmendRequest, which wraps one.
inline const OrderWrapper& orderOf(const OrderWrapperPtr& order) { return *order; }
inline const OrderWrapper& orderOf(const ExecutionManager::AmendRequest& amend) { return *amend.order; }

// Orders carry their enums as int32_t; the cast picks the matching toString overload, so the log
// lines show names instead of numbers.
std::string sideText(int32_t side) { return toString(static_cast<PositionSide>(side)); }
std::string statusText(int32_t status) { return toString(static_cast<OrderStatus>(status)); }
std::string execText(int32_t execType) { return toString(static_cast<ExecType>(execType)); }
std::string tifText(int32_t tif) { return toString(static_cast<TimeInForce>(tif)); }

// Run modes 0 and 1 count as local back tests. There a refused new order is only a warning, and a
// late answer never puts the manager into its error state.
bool isLocalBackTest() { return runMode() < 2; }

template <class Entry>
bool anyOfSide(const std::map<std::string, Entry>& entries, int32_t side) {
    for (const auto& entry : entries) {
        if (orderOf(entry.second).order.baseOrder.positionSide == side) return true;
    }
    return false;
}

}  // namespace


std::string executionModeToString(int32_t mode) {
    // Indexed by the mode's own value, so the names must stay in the order of the enum, with
    // EM_START at 0 and no gaps. A value outside the range gives an empty text, not a read past
    // the table.
    static const char* const kNames[] = {"EM_START",   "EM_CANCELING", "EM_CANCELED", "EM_AMENDING",
                                         "EM_AMENDED", "EM_ENTERING",  "EM_END"};
    return mode >= EM_START && mode <= EM_END ? kNames[mode] : "";
}

std::string ExecutionManager::AmendRequest::toString() const {
    std::ostringstream text;
    text << order->toString() << ",new_qty=" << newQty << ",new_price=" << newPrice;
    return text.str();
}

ExecutionManager::ExecutionManager(DownStreamManager* downStreamManager, ExecutionOwnerBinder binder)
    : downStreamManager(downStreamManager), binder(std::move(binder)) {}

ExecutionManager::~ExecutionManager() = default;

// ---- binding ----

void ExecutionManager::setStrategy(Strategy* bound) {
    // Checked before anything is assigned, so a null strategy leaves the earlier binding as it
    // was.
    if (bound == nullptr) {
        throw kiv::RZ_Exception("strategy null in execution !", Tavrin::ENO_STRATEGY_NULL_PTR);
    }
    strategy = bound;
    // Without a binder the owner is left alone, and bindOwner has to supply it before bound() is
    // used.
    if (binder) boundOwner = binder(bound);
}

void ExecutionManager::bindOwner(std::unique_ptr<ExecutionOwner> owner) { boundOwner = std::move(owner); }

// The way to the owner for code that cannot work without one: it throws if none is bound, so
// callers need no null check.
ExecutionOwner& ExecutionManager::bound() const {
    if (!boundOwner) throw kiv::RZ_Exception("strategy null in execution !", Tavrin::ENO_STRATEGY_NULL_PTR);
    return *boundOwner;
}

void ExecutionManager::init(Strategy* bound, int32_t limit, int32_t timeoutMs) {
    setStrategy(bound);
    // A zero limit or time-out means "not given" and keeps the value the manager already has.
    if (limit != 0) failureLimit = limit;
    if (timeoutMs != 0) pendingTimeoutMs = timeoutMs;
    const std::vector<std::string> symbols = this->bound().instrumentSymbols();
    if (symbols.empty()) return;
    const int64_t now = getCurrentTime();
    for (const std::string& symbol : symbols) {
        // Each symbol gets one timer per side, because long and short run through their steps
        // independently. All of them start from the same reading of the clock.
        for (int32_t side : {PS_LONG, PS_SHORT}) {
            pendingTimers[symbol][side] = {timeoutMs != 0 ? timeoutMs : kDefaultPendingTimeoutMs, now};
        }
    }
}

// Prepares symbols in the middle of a session: both sides go back to EM_START with fresh timers.
// Pending orders are not touched, so a symbol with a run under way would lose its place in the
// steps.
void ExecutionManager::initSymbols(const std::vector<std::string>& symbols) {
    const int64_t now = getCurrentTime();
    for (const std::string& symbol : symbols) {
        for (int32_t side : {PS_LONG, PS_SHORT}) {
            pendingTimers[symbol][side] = {pendingTimeoutMs != 0 ? pendingTimeoutMs : kDefaultPendingTimeoutMs, now};
            executionModes[symbol][side] = EM_START;
        }
    }
}

void ExecutionManager::removeSymbols(const std::vector<std::string>& symbols) {
    for (const std::string& symbol : symbols) eraseSymbol(symbol);
}

void ExecutionManager::eraseSymbol(const std::string& symbol) {
    // unsentNewOrders is one flat list for all symbols, and this symbol's orders can only be found
    // in it through pendingNewOrders. So the list is cleaned first, before the map entry is erased
    // below.
    if (const auto found = pendingNewOrders.find(symbol); found != pendingNewOrders.end()) {
        for (const auto& entry : found->second) forgetUnsent(entry.second);
    }
    pendingTimers.erase(symbol);
    executionModes.erase(symbol);
    pendingNewOrders.erase(symbol);
    pendingAmendOrders.erase(symbol);
    pendingCancelOrders.erase(symbol);
    // logPositions and cachedInstructions keep the symbol's entries: a snapshot is taken afresh
    // before any later cancel, and the next reset (the day end's at the latest) drops the
    // held-back instructions.
}

// ---- error state ----

void ExecutionManager::setError(int32_t code, const std::string& message) {
    // The error stays until reset() clears it, and meanwhile execute() refuses every symbol and
    // side. An empty message is replaced by the standard text of the code.
    inError = true;
    errorCode = code;
    errorMessage = message.empty() ? Tavrin::eno_message(code) : message;
}

void ExecutionManager::resetPendingTimes() {
    const int64_t now = getCurrentTime();
    // Only the start moves; the length of each time-out is kept.
    for (auto& symbol : pendingTimers) {
        for (int32_t side : {PS_LONG, PS_SHORT}) symbol.second[side].startTime = now;
    }
}

// Modes and pending orders are cleared together: a side left in a waiting mode with nothing
// pending would make execute() fail. failureCount, the position snapshots and errorCode keep their
// values, so inError is the flag that tells whether an error stands.
void ExecutionManager::reset() {
    inError = false;
    errorMessage.clear();
    resetPendingTimes();
    EXEC_LOG(debug, "|IExecutionManager reset :" << executionModes.size());
    for (auto& symbol : executionModes) {
        for (int32_t side : {PS_LONG, PS_SHORT}) symbol.second[side] = EM_START;
    }
    pendingCancelOrders.clear();
    pendingAmendOrders.clear();
    pendingNewOrders.clear();
    unsentNewOrders.clear();
    cachedInstructions.clear();
}

// A trade date of 0 clears everything. Otherwise new orders that were already sent and belong to a
// later trade date survive the reset, since their answers are still to come.
void ExecutionManager::resetForDayEnd(int32_t tradeDate) {
    if (tradeDate == 0) {
        reset();
        return;
    }
    // What was sent on the close and is still to be answered, at its own day's open.
    std::map<std::string, OrderMap> later;
    for (const auto& [symbol, orders] : pendingNewOrders) {
        for (const auto& [id, order] : orders) {
            // An unsent order is dropped even if its date is later: the run that would have sent
            // it ends with the reset. This has to be asked before reset(), which empties the
            // unsent list.
            if (order->order.baseOrder.tradeDate > tradeDate && !isUnsent(order)) later[symbol][id] = order;
        }
    }
    reset();
    // The kept orders wait while their side is in EM_START. Their answer still finds them in
    // onOrder and removes them, and progress() then sees no step to move on.
    pendingNewOrders = std::move(later);
}

// ---- steps ----

std::map<int32_t, int32_t>& ExecutionManager::modesOf(const std::string& symbol) {
    return executionModes[symbol];
}

// try_emplace: a side already known costs no node (emplace builds one before it looks).
int32_t ExecutionManager::getMode(const std::string& symbol, int32_t side) {
    // Asking for the mode also records it: a side seen for the first time is stored as EM_START.
    return modesOf(symbol).try_emplace(side, EM_START).first->second;
}

void ExecutionManager::changeMode(const std::string& symbol, int32_t side, int32_t mode) {
    int32_t& current = modesOf(symbol).try_emplace(side, EM_START).first->second;
    EXEC_LOG(info, "|change symbol " << symbol << "|" << sideText(side) << "|ExecutionMode: "
                                     << executionModeToString(current) << "->" << executionModeToString(mode));
    current = mode;
}

// Runs the step that the side's mode calls for: cancels first, then amends, then new orders. A
// step with nothing to do moves the mode on and calls back here; a step that sends something stops
// in a waiting mode until onOrder moves it on. With one new order and no cancels or amends, a
// single call goes EM_START, EM_CANCELED, EM_AMENDED, EM_ENTERING and then waits. With nothing
// pending it runs through EM_END back to EM_START.
void ExecutionManager::execute(const std::string& symbol, int32_t side) {
    if (inError) {
        EXEC_FAILURE("|ERROR: Execution in error state, stop execution");
        return;
    }
    const int32_t mode = getMode(symbol, side);
    EXEC_LOG(info, "|order execute begin|symbol = " << symbol << "|position side = " << sideText(side)
                                                    << "|ExecutionMode=" << executionModeToString(mode));
    switch (mode) {
        case EM_START:
            executeOrderCancelAction(symbol, side);
            break;
        case EM_CANCELED:
            executeOrderAmendAction(symbol, side);
            break;
        case EM_AMENDED:
            executeOrderNewAction(symbol, side);
            break;
        case EM_END:
            // failureCount is shared by all symbols and sides, so a run completed on one side also
            // clears failures counted on another.
            failureCount = 0;
            changeMode(symbol, side, EM_START);
            EXEC_LOG(info, "|order execute end");
            break;
        // The waiting modes (canceling, amending, entering) land here: they are left through an
        // order update or a reset, not by another call. The mode is not changed.
        default:
            EXEC_FAILURE("|order execute in error state!symbol=" << symbol << "|positionSide=" << side
                                                                  << "|currentMode=" << executionModeToString(mode));
            break;
    }
}

namespace {

// The side's entries in id order. Each is keyed by its order's id, so the entries alone are
// copied (a map copy would copy every id text as well).
template <class Entry>
std::vector<Entry> selectSide(const std::map<std::string, std::map<std::string, Entry>>& source,
                              const std::string& symbol, int32_t side) {
    // Returns copies of the entries, not references into the map. The send loops can then finish
    // even if an update erases entries from the pending map while they run.
    std::vector<Entry> selected;
    const auto found = source.find(symbol);
    if (found == source.end()) return selected;
    for (const auto& entry : found->second) {
        if (orderOf(entry.second).order.baseOrder.positionSide == side) selected.push_back(entry.second);
    }
    return selected;
}

}  // namespace

void ExecutionManager::executeOrderCancelAction(const std::string& symbol, int32_t side) {
    const SelectedOrders selected = selectSide(pendingCancelOrders, symbol, side);
    EXEC_LOG(info, "|cancel order|symbol=" << symbol << ",positionSide=" << sideText(side)
                                           << "|tobecancelsize=" << selected.size());
    if (selected.empty()) {
        changeMode(symbol, side, EM_CANCELED);
        execute(symbol, side);
        return;
    }
    // The mode changes before the first cancel goes out, because progress() moves on only from
    // EM_CANCELING. An answer that came during the send would otherwise find the side still in
    // EM_START and be ignored.
    changeMode(symbol, side, EM_CANCELING);
    sendCancels(symbol, side, selected);
}

void ExecutionManager::sendCancels(const std::string& symbol, int32_t side, const SelectedOrders& selected) {
    (void)symbol;
    for (const OrderWrapperPtr& order : selected) {
        const std::string& id = order->order.baseOrder.id;
        // The snapshot must be taken before the request goes out; checkPosition compares it with
        // the position when the answer arrives. With several cancels the last snapshot overwrites
        // the earlier ones.
        logPosition(order->order.baseOrder.symbol, side);
        EXEC_LOG(info, "|oid=" << id << "|execute cancel order begin!");
        const int32_t code = downStreamManager->cancelOrder(order);
        // A failed call is only logged. The order stays in pendingCancelOrders and the side in
        // EM_CANCELING until an update answers it or a reset clears it; meanwhile checkOrder
        // reports it as late.
        if (code != 0) {
            EXEC_FAILURE("|excute cancel order failed|info= " << order->order.writeToJsonString() << "|eno= " << code
                                                              << "|msg= " << Tavrin::eno_message(code));
        }
        EXEC_LOG(info, "|oid=" << id << "|execute cancel order end!");
    }
}

void ExecutionManager::executeOrderAmendAction(const std::string& symbol, int32_t side) {
    EXEC_LOG(info, "|amend order|symbol = " << symbol << ", positionSide = " << sideText(side));
    const std::vector<AmendRequest> selected = selectSide(pendingAmendOrders, symbol, side);
    if (selected.empty()) {
        changeMode(symbol, side, EM_AMENDED);
        execute(symbol, side);
        return;
    }
    // Set before sending, for the same reason as in the cancel step: an answer can move the side
    // on only from EM_AMENDING.
    changeMode(symbol, side, EM_AMENDING);
    for (const AmendRequest& amend : selected) {
        const std::string& id = amend.order->order.baseOrder.id;
        // An amended order is still live and may fill while the request is on its way, so amends
        // need the position snapshot as well.
        logPosition(amend.order->order.baseOrder.symbol, side);
        EXEC_LOG(info, "|oid=" << id << "|execute amend order begin!");
        // The new price and quantity travel beside the order; the order's own fields are not
        // changed here.
        const int32_t code = downStreamManager->amendOrder(amend.order, amend.newPrice, amend.newQty);
        if (code != 0) {
            EXEC_FAILURE("|amend order failed:order=" << amend.order->order.writeToJsonString() << "|eno=" << code
                                                      << "|msg= " << Tavrin::eno_message(code));
        }
        EXEC_LOG(info, "|oid=" << id << "|execute amend order end!");
    }
}

void ExecutionManager::executeOrderNewAction(const std::string& symbol, int32_t side) {
    const SelectedOrders selected = selectSide(pendingNewOrders, symbol, side);
    EXEC_LOG(info, "|new order|symbol=" << symbol << ", positionSide = " << sideText(side)
                                        << "|toBeNew size=" << selected.size());
    if (selected.empty()) {
        changeMode(symbol, side, EM_END);
        execute(symbol, side);
        return;
    }
    // The side waits here until its last new order has left pendingNewOrders. What counts as
    // leaving depends on the time in force, see onOrder.
    changeMode(symbol, side, EM_ENTERING);
    sendNewOrders(symbol, side, selected);
}

void ExecutionManager::sendNewOrders(const std::string& symbol, int32_t side, const SelectedOrders& selected) {
    (void)symbol;
    (void)side;
    for (const OrderWrapperPtr& order : selected) {
        const std::string& id = order->order.baseOrder.id;
        // From here on the order counts as sent, so it is marked before the call: an answer during
        // newOrder that abandons the run must not drop it as unsent. It stays in pendingNewOrders
        // until it is answered.
        forgetUnsent(order);
        EXEC_LOG(info, "|oid=" << id << "|execute new order begin!");
        const int32_t code = downStreamManager->newOrder(order, kiv::EventPtr());
        if (code != 0) {
            // A refusal in a back-test is routine (cash, lots); elsewhere it is a failure.
            if (isLocalBackTest()) {
                EXEC_LOG(warn, "|excute new order failed|order=" << order->order.writeToJsonString() << "|eno=" << code
                                                                 << "|msg= " << Tavrin::eno_message(code));
            } else {
                EXEC_FAILURE("|excute new order failed|order=" << order->order.writeToJsonString() << "|eno=" << code
                                                               << "|msg= " << Tavrin::eno_message(code));
            }
        }
        EXEC_LOG(info, "|oid=" << id << "|execute new order end!");
    }
}

// True while any new, amend or cancel entry of this side exists, sent or not. A held-back
// instruction waits for this to become false.
bool ExecutionManager::hasPendingOrder(const std::string& symbol, int32_t side) const {
    const auto news = pendingNewOrders.find(symbol);
    if (news != pendingNewOrders.end() && anyOfSide(news->second, side)) return true;
    const auto amends = pendingAmendOrders.find(symbol);
    if (amends != pendingAmendOrders.end() && anyOfSide(amends->second, side)) return true;
    const auto cancels = pendingCancelOrders.find(symbol);
    return cancels != pendingCancelOrders.end() && anyOfSide(cancels->second, side);
}

// Unlike bound(), this gives an empty text when no owner is bound, so that log lines can be
// written at any time.
std::string ExecutionManager::getStrategyId() const { return boundOwner ? boundOwner->strategyId() : std::string(); }

// The router's clock comes first, then the owner's time, and 0 if there is neither. Timer starts
// and the time-out check both read this, so they compare times from the same source.
int64_t ExecutionManager::getCurrentTime() const {
    if (downStreamManager != nullptr) {
        // The registry never drops a resource nor swaps its clock, and the router's name is fixed.
        if (routerClock == nullptr) routerClock = ResManager::getInstance()->getClock(downStreamManager->getResName());
        return routerClock->now();
    }
    return boundOwner ? boundOwner->currentTime() : 0;
}

// Lists both sides of the symbol in three parts: new, amend, cancel. Each part starts on its own
// line, even when it is empty.
std::string ExecutionManager::pendingOrdersToString(const std::string& symbol) const {
    std::ostringstream text;
    text << "\n";
    if (const auto found = pendingNewOrders.find(symbol); found != pendingNewOrders.end()) {
        for (const auto& entry : found->second) text << "pendingnew:" << entry.second->toString();
    }
    text << "\n";
    if (const auto found = pendingAmendOrders.find(symbol); found != pendingAmendOrders.end()) {
        for (const auto& entry : found->second) text << "pendingamend:" << entry.second.toString();
    }
    text << "\n";
    if (const auto found = pendingCancelOrders.find(symbol); found != pendingCancelOrders.end()) {
        for (const auto& entry : found->second) text << "pendingcancel:" << entry.second->toString();
    }
    return text.str();
}

void ExecutionManager::logPosition(const std::string& symbol, int32_t side) {
    // Overwrites any earlier snapshot for the side. bound() throws if there is no owner, so
    // cancels and amends cannot be sent without one.
    logPositions[symbol][side] = bound().position(symbol, side).posQty;
}

// ---- order updates ----

bool ExecutionManager::isInPendingNew(const OrderWrapper& order) const {
    // These lookups use find rather than operator[], so asking about an unknown symbol does not
    // add an empty entry for it.
    const auto found = pendingNewOrders.find(order.order.baseOrder.symbol);
    return found != pendingNewOrders.end() && found->second.count(order.order.baseOrder.id) != 0;
}
bool ExecutionManager::isInPendingAmend(const OrderWrapper& order) const {
    const auto found = pendingAmendOrders.find(order.order.baseOrder.symbol);
    return found != pendingAmendOrders.end() && found->second.count(order.order.baseOrder.id) != 0;
}
bool ExecutionManager::isInPendingCancel(const OrderWrapper& order) const {
    const auto found = pendingCancelOrders.find(order.order.baseOrder.symbol);
    return found != pendingCancelOrders.end() && found->second.count(order.order.baseOrder.id) != 0;
}
// The three OfSide checks decide whether a step is finished. They look at the updated order's side
// alone, so open shorts do not hold up the longs of the same symbol.
bool ExecutionManager::hasPendingNewOfSide(const OrderWrapper& order) const {
    const auto found = pendingNewOrders.find(order.order.baseOrder.symbol);
    return found != pendingNewOrders.end() && anyOfSide(found->second, order.order.baseOrder.positionSide);
}
bool ExecutionManager::hasPendingAmendOfSide(const OrderWrapper& order) const {
    const auto found = pendingAmendOrders.find(order.order.baseOrder.symbol);
    return found != pendingAmendOrders.end() && anyOfSide(found->second, order.order.baseOrder.positionSide);
}
bool ExecutionManager::hasPendingCancelOfSide(const OrderWrapper& order) const {
    const auto found = pendingCancelOrders.find(order.order.baseOrder.symbol);
    return found != pendingCancelOrders.end() && anyOfSide(found->second, order.order.baseOrder.positionSide);
}

// Matches an update to the pending request it answers, removes that request, then either moves the
// side on or abandons its run. Cancels are tried first, then amends, then new orders, so a final
// status for an order pending both as new and as cancel is taken as the cancel's answer. Cancel
// and amend answers go on to the position check at the end; the other two branches return early.
void ExecutionManager::onOrder(int32_t execType, const OrderWrapperPtr& orderPtr, const ExecutionWrapperPtr&) {
    const OrderWrapper& order = *orderPtr;
    // These refer into the order itself and not into a map entry, so they stay valid after the
    // entry is erased below.
    const std::string& symbol = order.order.baseOrder.symbol;
    const std::string& id = order.order.baseOrder.id;
    const int32_t side = order.order.baseOrder.positionSide;
    const int32_t status = order.order.ordStatus;
    // Built only for a line that is written, in one allocation: the logger pays for every value
    // streamed into a line, so the error lines stream one text.
    auto appendHead = [&](std::string& text, const std::string& exec, const std::string& state) {
        text.append("|oid=").append(id).append("|execType=").append(exec).append("|ordStaus=").append(state);
    };
    auto head = [&] {
        const std::string exec = execText(execType);
        const std::string state = statusText(status);
        std::string text;
        // The three fixed labels take 5 + 10 + 10 = 25 characters, so 32 covers them and the text
        // does not have to grow.
        text.reserve(32 + id.size() + exec.size() + state.size());
        appendHead(text, exec, state);
        return text;
    };
    auto errorLine = [&](const char* what) {
        // Checked first so that nothing is built when the logger would drop the line.
        if (!logicWrites(exec_log_level::error)) return;
        const std::string exec = execText(execType);
        const std::string state = statusText(status);
        std::string text = getStrategyId();
        text.reserve(text.size() + 32 + id.size() + exec.size() + state.size() + std::strlen(what));
        appendHead(text, exec, state);
        text.append(what);
        KIV_CLOG("logic", error) << text << std::endl;
    };

    // A pending cancel is answered by any final status: a fill to the end ends it as surely as a
    // cancel does, and the position check then sees the fill.
    if (isInPendingCancel(order) && (isFinalOrderStatus(status) || execType == EXEC_REJECTED)) {
        errorLine("|on order in cancel!");
        pendingCancelOrders[symbol].erase(id);
    } else if (isInPendingAmend(order) && (execType == EXEC_REPLACE || execType == EXEC_REJECTED)) {
        errorLine("|on order in amend!");
        pendingAmendOrders[symbol].erase(id);
    } else if (isInPendingNew(order)) {
        const int32_t tif = order.order.tif;
        EXEC_LOG(info, head() << "|tif=" << tifText(tif) << "|in new state!");
        // These orders never rest in the book, so the step waits for their final status: one for
        // 100 with 40 filled and still live stays pending. An order with another time in force is
        // done here as soon as it is working, even with nothing filled.
        if (tif == TIF_IMMEDIATE_OR_CANCEL || tif == TIF_FILL_OR_KILL) {
            if (isFinalOrderStatus(status)) {
                EXEC_LOG(info, "|oid=" << id << " ioc order remove from pendingNew!");
                pendingNewOrders[symbol].erase(id);
            } else {
                EXEC_LOG(info, head() << "|ioc order still pendding status ");
            }
        } else if (isWorkingOrderStatus(status) || isFinalOrderStatus(status)) {
            EXEC_LOG(info, "|oid=" << id << " day order remove from pendingNew!");
            pendingNewOrders[symbol].erase(id);
        }
        // A new order that was canceled or rejected ends the run as a failure. A pending-new
        // report says nothing about the outcome yet, so neither path is taken. There is no
        // position check in this branch, since a new order's fills are meant to change the
        // position.
        if (execType == EXEC_CANCELED || execType == EXEC_REJECTED) {
            abandon(symbol, side);
        } else if (execType != EXEC_PENDING_NEW) {
            progress(execType, order);
        }
        return;
    } else {
        EXEC_LOG(info, "|oid=" << order.toString() << "|execType=" << execText(execType));
        // This update answers no pending request. It still goes through progress(), which moves
        // the side on if its step has nothing left to wait for and gives a held-back instruction
        // its chance.
        progress(execType, order);
        return;
    }
    // The steps that follow were planned for the position as it was. If the request was rejected
    // or the position moved in the meantime, they no longer fit and the run is given up.
    if (execType != EXEC_REJECTED && checkPosition(symbol, side)) {
        progress(execType, order);
    } else {
        abandon(symbol, side);
    }
}

// The order matters: the mode must be back at EM_START and the unsent orders gone before the
// held-back instruction is tried, because that instruction does not run while its side still has a
// pending order. New orders that were already sent stay pending until they are answered.
void ExecutionManager::abandon(const std::string& symbol, int32_t side) {
    ++failureCount;
    changeMode(symbol, side, EM_START);
    dropUnsentNewOrders(symbol, side);
    executeCachePositionInstruction(symbol, side);
}

// The order is held twice: in pendingNewOrders until it is answered, and in unsentNewOrders until
// sendNewOrders takes it out. The difference between the two tells a sent order from one that is
// still waiting its turn.
void ExecutionManager::queueNewOrder(const OrderWrapperPtr& order) {
    pendingNewOrders[order->order.baseOrder.symbol][order->order.baseOrder.id] = order;
    unsentNewOrders.push_back(order);
}

bool ExecutionManager::isUnsent(const OrderWrapperPtr& order) const {
    return std::find(unsentNewOrders.begin(), unsentNewOrders.end(), order) != unsentNewOrders.end();
}

void ExecutionManager::forgetUnsent(const OrderWrapperPtr& order) {
    const auto found = std::find(unsentNewOrders.begin(), unsentNewOrders.end(), order);
    // An order that was already sent is no longer in the list, and the call then does nothing. So
    // eraseSymbol can pass every pending order without checking.
    if (found != unsentNewOrders.end()) unsentNewOrders.erase(found);
}

// The new order of an abandoned run was never sent, so no update will ever answer it: left
// pending it would keep the side busy until a reset.
void ExecutionManager::dropUnsentNewOrders(const std::string& symbol, int32_t side) {
    const auto found = pendingNewOrders.find(symbol);
    if (found == pendingNewOrders.end()) return;
    for (auto entry = found->second.begin(); entry != found->second.end();) {
        // Orders of the other side belong to a different run, and sent ones will still be
        // answered, so both are kept.
        if (entry->second->order.baseOrder.positionSide == side && isUnsent(entry->second)) {
            EXEC_LOG(info, "|oid=" << entry->first << "|unsent new order dropped with its run");
            // Has to come before the erase, which destroys the entry that this handle is read
            // from.
            forgetUnsent(entry->second);
            entry = found->second.erase(entry);
        } else {
            ++entry;
        }
    }
}

// Moves the side to its next step once nothing of the current one is left, so the answered entry
// must already be erased. With two long cancels pending, the first answer changes no state; the
// second sets EM_CANCELED and starts the amends.
void ExecutionManager::progress(int32_t execType, const OrderWrapper& order) {
    const std::string& symbol = order.order.baseOrder.symbol;
    const int32_t side = order.order.baseOrder.positionSide;
    // The count before each operator[] keeps this log line from adding empty entries to the
    // pending maps.
    EXEC_LOG(debug, "|oid=" << order.order.baseOrder.id << "|"
                            << "after onorder,pending cancel size="
                            << (pendingCancelOrders.count(symbol) ? pendingCancelOrders[symbol].size() : 0)
                            << "|pending amend size="
                            << (pendingAmendOrders.count(symbol) ? pendingAmendOrders[symbol].size() : 0)
                            << "|pending new size="
                            << (pendingNewOrders.count(symbol) ? pendingNewOrders[symbol].size() : 0));
    const int32_t mode = getMode(symbol, side);
    if (mode == EM_CANCELING && !hasPendingCancelOfSide(order)) {
        changeMode(symbol, side, EM_CANCELED);
        execute(symbol, side);
    } else if (mode == EM_AMENDING && !hasPendingAmendOfSide(order)) {
        changeMode(symbol, side, EM_AMENDED);
        execute(symbol, side);
    } else if (mode == EM_ENTERING && !hasPendingNewOfSide(order)) {
        changeMode(symbol, side, EM_END);
        execute(symbol, side);
    } else {
        EXEC_LOG(info, "|oid=" << order.toString() << "|execType=" << execText(execType) << "|mode=" << mode
                               << " no state change!");
    }
    // Tried after every update, whether or not the mode moved: the update may have removed the
    // side's last pending order.
    executeCachePositionInstruction(symbol, side);
}

// Tells whether the position is still what it was when the cancel or amend was sent. With 300
// recorded and 100 more filled before the cancel took effect, the position is 400, the result is
// false and onOrder abandons the run.
bool ExecutionManager::checkPosition(const std::string& symbol, int32_t side) {
    const double current = bound().position(symbol, side).posQty;
    const auto bySymbol = logPositions.find(symbol);
    // Without a snapshot an unchanged position cannot be shown, so this counts as a change and the
    // run is abandoned.
    if (bySymbol == logPositions.end() || bySymbol->second.count(side) == 0) {
        ALGO_LOG_FAILURE("ERROR: logPosition no found for: " << symbol << "|positionSide" << side);
        return false;
    }
    const double recorded = bySymbol->second.at(side);
    if (Tavrin::PriceUtil::equal(recorded, current)) return true;
    KIV_CLOG("error", any) << "position change when cancel order !logPosition=" << recorded
                           << "|current position=" << current << std::endl;
    KIV_CLOG("logic", error) << "position change when cancel order !logPosition=" << recorded
                             << "|current position=" << current << std::endl;
    return false;
}

// ---- time-outs ----

std::vector<std::pair<std::string, int32_t>> ExecutionManager::getPendingSymbolSides() const {
    std::vector<std::pair<std::string, int32_t>> pairs;
    for (const auto& [symbol, orders] : pendingNewOrders) {
        for (const auto& entry : orders) pairs.emplace_back(symbol, entry.second->order.baseOrder.positionSide);
    }
    for (const auto& [symbol, amends] : pendingAmendOrders) {
        for (const auto& entry : amends) pairs.emplace_back(symbol, entry.second.order->order.baseOrder.positionSide);
    }
    for (const auto& [symbol, orders] : pendingCancelOrders) {
        for (const auto& entry : orders) pairs.emplace_back(symbol, entry.second->order.baseOrder.positionSide);
    }
    return pairs;
}

ExecutionManager::PendingTimer& ExecutionManager::getPendingTimer(const std::string& symbol, int32_t side) {
    return pendingTimers[symbol][side];
}

void ExecutionManager::checkOrder() {
    const int64_t now = getCurrentTime();
    std::set<std::pair<std::string, int32_t>> fired;  // one time-out per pair and pass
    for (const auto& [symbol, side] : getPendingSymbolSides()) {
        EXEC_LOG(info, "|check pending symbol=" << symbol << "|side=" << sideText(side)
                                                << "|now=" << Tavrin::TimeUtil::ms_to_time_string(now));
        PendingTimer& timer = getPendingTimer(symbol, side);
        // Fires once the full time-out has passed: with a start of 10000 and a time-out of 5000,
        // 14999 still waits and 15000 fires. The pair enters the set only when it is late, and a
        // second order of the same pair is then skipped.
        if (now - timer.startTime < timer.timeoutMs || !fired.insert({symbol, side}).second) continue;
        // Restarting the timer means that an order which still hangs is reported again after
        // another full time-out, not on every pass.
        timer.startTime = now;
        if (isLocalBackTest()) {
            // Replayed time moves a bar at a step, so an order answered on the next bar looks
            // late here; the day end's reset clears what really hangs.
            EXEC_LOG(warn, "|Order action pending for too long in back test!symbol=" << symbol << "|"
                                                                                     << pendingOrdersToString(symbol));
            continue;
        }
        KIV_CLOG("logic", error) << getStrategyId() << "|Order action pending for too long, timeout!symbol=" << symbol
                                 << "|" << pendingOrdersToString(symbol) << std::endl;
        KIV_CLOG("error", any) << getStrategyId() << "|Order action pending for too long, timeout!!symbol=" << symbol
                               << "|" << pendingOrdersToString(symbol) << std::endl;
        // One late side stops execution for all symbols until a reset. The loop goes on, so other
        // late pairs are still logged in this pass.
        setError(Tavrin::ENO_EXECUTION_ORDER_PENDING_TOO_LONG, "");
    }
}

// ---- held-back instructions ----

bool ExecutionManager::executeCachePositionInstruction(const std::string& symbol, int32_t side) {
    // The held-back instruction first: after every update, and mostly there is none.
    const auto bySymbol = cachedInstructions.find(symbol);
    if (bySymbol == cachedInstructions.end()) return false;
    const auto found = bySymbol->second.find(side);
    if (found == bySymbol->second.end() || hasPendingOrder(symbol, side)) return false;
    // Copied and erased before it is run: the erase would leave a reference dangling, and an
    // instruction stored for this side during the run must not be wiped afterwards.
    const PositionInstruction instruction = found->second;
    bySymbol->second.erase(found);
    // An emptied entry would announce the symbol on every later quote.
    if (bySymbol->second.empty()) cachedInstructions.erase(bySymbol);
    KIV_CLOG("logic", any) << "*************there is an cached position inst:" << instruction.writeToJsonString()
                           << std::endl;
    return executePositionInstruction(instruction) == 0;
}

// Only announces that the symbol has a held-back instruction; nothing is executed here. The test
// looks at the symbol alone, which is why executeCachePositionInstruction removes entries that
// have become empty.
void ExecutionManager::notifyCachedSymbol(const std::string& symbol) {
    if (cachedInstructions.count(symbol) == 0) return;
    kiv::EventPtr event = kiv::createEvent(EN_STRATEGY_EXECUTE_CACHED_ORDER, getStrategyId(), "");
    CachedSymbol payload;
    payload.symbol = symbol;
    event->setObject(payload);
    getRemoteSessionServer(bound().resName())->sendEvent(event);
}

}  // namespace algo
