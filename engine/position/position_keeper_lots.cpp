// The position keeper's lots and closed positions: the queries over them, their credit values,
// and a fill opening a lot or closing the oldest lots into closed positions.

#include "engine/position/position_keeper.h"

#include <sstream>

#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/order/order_keeper.h"
#include "engine/order/order_manager.h"
#include "engine/position/position_keeper_parts.h"
#include "framework/event/event_subscription.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

using namespace position_keeper_parts;

// ---- lots and closed positions ----

namespace {
// Longs go in before shorts, each side in the order its keeper holds them. What is copied is the
// shared pointers, so the lists handed out refer to the keeper's own lots and closed positions.
template <typename Keeper, typename Out>
void appendLots(const Keeper& keeper, Out& out) {
    out.insert(out.end(), keeper->longPositions.begin(), keeper->longPositions.end());
    out.insert(out.end(), keeper->shortPositions.begin(), keeper->shortPositions.end());
}
}  // namespace

// The vector is the caller's, but its lots are still the keeper's. Once the lock is released, a
// later fill or quote can change them while the caller reads. An account without entries gives an
// empty vector.
std::vector<OpenPositionWrapperPtr> PositionKeeper::getAccountOpenPositions(const std::string& accountId) {
    Lock lock(_mutex);
    std::vector<OpenPositionWrapperPtr> out;
    visitAccountEntries(openPositionMap, accountId,
                        [&out](const std::string&, const std::string&, const auto& keeper) {
                            appendLots(keeper, out);
                        });
    return out;
}

// The visitor runs with the keeper's lock held, so it should be short. The mutex is recursive, so
// the visitor may call back into this keeper on the same thread. An account or symbol without lots
// simply means no visit.
template <typename Visit>
void PositionKeeper::forEachSymbolLot(const std::string& accountId, const std::string& symbol, Visit visit) {
    Lock lock(_mutex);
    if (const auto* symbolLots = symbolLotsOf(openLotsOf(accountId), symbol)) visitLevelLots(*symbolLots, visit);
}

// Collects through forEachSymbolLot, so the lots come grouped by trade account, long before short
// within each. As with the account-wide query, they are shared with the keeper.
std::vector<OpenPositionWrapperPtr> PositionKeeper::getAccountSymbolOpenPositions(const std::string& accountId,
                                                                                  const std::string& symbol) {
    std::vector<OpenPositionWrapperPtr> out;
    forEachSymbolLot(accountId, symbol, [&out](const OpenPositionWrapperPtr& lot) { out.push_back(lot); });
    return out;
}

// Which side a closed position is listed under was settled by addClosedPosition from the closing
// fill's position side.
std::vector<ClosedPositionWrapperPtr> PositionKeeper::getAccountClosedPositions(const std::string& accountId) {
    Lock lock(_mutex);
    std::vector<ClosedPositionWrapperPtr> out;
    visitAccountEntries(closePositionMap, accountId,
                        [&out](const std::string&, const std::string&, const auto& keeper) {
                            appendLots(keeper, out);
                        });
    return out;
}

// ---- credit values ----

bool PositionKeeper::getSymbolOpenPositionCreditValue(const std::string& accountId, const std::string& symbol,
                                                      PositionKeeper& positions, double& value) {
    // Reset first, since the visitor adds to it: a symbol without lots ends as 0 and the method
    // still returns true.
    value = 0;
    // The lots visited in place, the rates read once: the day end values every symbol of every
    // account.
    const SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
    // The lots and the lock are those of the keeper passed in, which need not be this object. Each
    // lot counts with its margin value at its opening price, not at the latest quote.
    positions.forEachSymbolLot(accountId, symbol,
                               [&](const OpenPositionWrapperPtr& lot) { value += lotCreditValue(symbol, rates, lot); });
    return true;
}

// Sums what the account's pending opening orders in the symbol would be worth if filled. An order
// without a price of its own is valued at the last K-bar price: quantity 2 at price 0 with a last
// bar of 50 counts as 2 at 50. Orders that can't be priced are logged and left out, and the result
// is still true.
bool PositionKeeper::getSymbolPendingOrderCreditValue(const std::string& accountId, const std::string& symbol,
                                                      OrderKeeper& orderStore, double& value) {
    value = 0;
    OrderKeeper::OrderMap pending;
    orderStore.getAccountSymbolOrders(accountId, PE_OPEN, symbol, pending);
    for (const auto& [id, order] : pending) {
        if (logicWrites(kiv::kLogDebug))
            KIV_CLOG("logic", debug) << getResName() << "|pending order = " << order->toString() << std::endl;
        // A market order adds nothing to the value, even if its price field happens to be set.
        if (order->order.orderType == OT_MARKET) continue;
        const BaseOrder& base = order->order.baseOrder;
        double price = base.price;
        if (Tavrin::PriceUtil::is_zero(price)) {
            // The price source is an optional callback, so it is tested before the call. A missing
            // callback and a failed lookup end the same way, with this order skipped and the
            // others still counted.
            if (!_links.lastKBarPrice || !_links.lastKBarPrice(symbol, base.tradeDate, price)) {
                logBoth(getResName() + "|get last KBar fail|symbol = " + symbol +
                        "|date = " + std::to_string(base.tradeDate));
                continue;
            }
            // The lookup can succeed and still hand back 0, which would value the order at nothing
            // without a trace in the log.
            if (Tavrin::PriceUtil::is_zero(price)) {
                logBoth(getResName() + "|invalid price, symbol = " + symbol +
                        "|date = " + std::to_string(base.tradeDate));
                continue;
            }
        }
        value += AssetUtil::calculatePositionValue(symbol, base.qty, price);
    }
    return true;
}

// Map and records have to be cleared together under one lock. The records keep their own way to
// the closed-position keeper, and one left set after the erase would no longer match
// closePositionMap.
void PositionKeeper::dropClosedPositions(const std::string& accountId) {
    Lock lock(_mutex);
    closePositionMap.erase(accountId);
    auto records = _records.find(accountId);
    if (records == _records.end()) return;
    for (auto& [key, record] : records->second) record.close = nullptr;
}

// For callers outside a running fill: it takes the lock, reads the pricing itself and passes no
// record, so the record is looked up by account, symbol and trade account.
ClosedPositionWrapperPtr PositionKeeper::addClosedPosition(const OpenPositionWrapperPtr& lot,
                                                           const ExecutionWrapper& execution,
                                                           const AccountWrapperPtr& account, const std::string& text) {
    Lock lock(_mutex);
    return addClosedPosition(lot, execution.execution.baseOrder, account, text, nullptr,
                             LotPricing::of(lot->position.symbol));
}

// Turns the whole quantity of the lot into a closed position, so a partly closed lot must be split
// before it comes here. This overload takes no lock; the caller must already hold the keeper's.
// The lot itself is neither changed nor removed from its list, which closeOldestLots sees to.
ClosedPositionWrapperPtr PositionKeeper::addClosedPosition(const OpenPositionWrapperPtr& lot, const BaseOrder& fill,
                                                           const AccountWrapperPtr& account, const std::string& text,
                                                           PositionRecord* fillRecord, const LotPricing& pricing) {
    ClosedPositionWrapperPtr closed =
        ClosedPositionWrapper::make(*lot, fill, *account, ratesFor(lot->position.symbol, pricing));
    closed->position.message = text;
    const std::string& accountId = account->account.id;
    const std::string& symbol = fill.symbol;
    const std::string& tradeAccount = lot->position.tradeAccount;
    // The record handed in belongs to the fill's trade account. It is reused only when the lot has
    // the same one; otherwise the closed position would be filed under the wrong trade account.
    PositionRecord& record =
        fillRecord && tradeAccount == fill.tradeAccount ? *fillRecord : recordOf(accountId, symbol, tradeAccount);
    // Any side other than long lands in the short list. On the fill path this is sound because
    // processOrderUpdate has turned away sides that are neither long nor short.
    const ClosePositionKeeperPtr& keeper = closeKeeperOf(record, accountId, symbol, tradeAccount);
    (fill.positionSide == PS_LONG ? keeper->longPositions : keeper->shortPositions).push_back(closed);
    return closed;
}

// ---- updates ----

int32_t PositionKeeper::processOrderUpdate(const OrderUpdate& update, PositionUpdateResult& result) {
    // An order update without an execution has nothing to book, so it counts as success and leaves
    // the result untouched.
    if (!update.hasExecution) {
        KIV_CLOG("logic", info) << " order has not execution" << std::endl;
        return Tavrin::ENO_SUCC;
    }
    const BaseOrder& fill = update.execution.baseOrder;
    // Refused before the lock is taken and before anything changes. A NaN let through here would
    // reach the lots, the overall position and the account's totals, and every later sum over
    // them.
    if (!positiveFinite(fill.qty) || !positiveFinite(fill.price)) {
        logBoth("refused fill, qty and price must be positive numbers: " + update.execution.writeToJsonString());
        return Tavrin::ENO_POSITION_CONFLICT_PARAM;
    }
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << "begin update position: " << update.writeToJsonString() << std::endl;

    {
        // Taken before the account keeper's (the lock order): the record is found, and its
        // parts asked for from memory, while the account is looked up.
        Lock lock(_mutex);
        // Only finds and never creates: null means this account, symbol and trade account have no
        // record yet.
        PositionRecord* known = findRecord(fill.accountId, fill.symbol, fill.tradeAccount);
        // Measured: without these prefetches a fill took 1.24x the CPU time (bench_position_keeper
        // BM_Keeper_Fill, median of 15 interleaved pairs; callgrind cannot show a prefetch).
        if (known) prefetchSlots(*known);
        AccountWrapperPtr account;
        const int32_t found = accounts().queryAccount(fill.accountId, account);
        // A success code with no account is treated as a failure too and is given its own error
        // code, so the caller is not told that an unbooked fill went through.
        if (found != Tavrin::ENO_SUCC || !account) {
            const std::string code = Tavrin::error_code_to_name(found);
            KIV_CLOG("logic", error) << " query account fail:" << fill.accountId << ", ret:" << code << std::endl;
            KIV_CLOG("error", error) << "query account falil:" << fill.accountId << ", ret:" << code << std::endl;
            return found != Tavrin::ENO_SUCC ? found : Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        }
        // Made only for a known account: a fill of an unknown one leaves no record behind.
        PositionRecord& record = known ? *known : recordOf(fill.accountId, fill.symbol, fill.tradeAccount);
        prefetchRecord(record);  // read from here on; the lot is made meanwhile
        // The fill symbol's reference data, read once for its lot, closed positions and account part.
        const LotPricing pricing = LotPricing::of(fill.symbol);
        const bool logInfo = logicWrites(kiv::kLogInfo);
        // The lot a closing fill would open is only ever seen in this line: made for it alone.
        OpenPositionWrapperPtr lot;
        if (fill.positionEffect == PE_OPEN || logInfo)
            lot = OpenPositionWrapper::makeFromFill(fill, fill.qty, fill.created, pricing);
        if (logInfo) KIV_CLOG("logic", info) << "create new openPosition: " << lot->toString() << std::endl;
        // The map's slot: it stays put while the fill runs.
        const OpenPositionKeeperPtr& keeper = openKeeperOf(record, fill.accountId, fill.symbol, fill.tradeAccount);
        // The account record's own id is the fill's (mostly): then its record is the fill's too.
        PositionRecord* accountRecord = account->account.id == fill.accountId ? &record : nullptr;
        // Any other side is turned away before a lot is added or closed and before the account's
        // totals change.
        if (fill.positionSide != PS_LONG && fill.positionSide != PS_SHORT) return Tavrin::ENO_POSITION_CONFLICT_PARAM;
        // A reference to the keeper's own list, so the push and the erase below change the holding
        // directly.
        std::vector<OpenPositionWrapperPtr>& lots = keeper->sideOf(fill.positionSide == PS_LONG);
        switch (fill.positionEffect) {
            case PE_OPEN:
                // The result must take its share before the move in the next statement, which
                // leaves lot empty.
                result.openPosition = lot;
                lots.push_back(std::move(lot));
                result.changed = true;
                break;
            case PE_CLOSE:
            case PE_CLOSE_TODAY:
            case PE_CLOSE_YESTERDAY:
                // The order's message becomes the text of each closed position, and the closing
                // side of the work adds to result as it goes.
                closeOldestLots(lots, fill, account, update.order.message, result, accountRecord, pricing);
                break;
            default:
                // For a closing effect the lot exists only when info logging is on, so an unknown
                // effect may arrive here without one. It is made just to have something to print.
                if (!lot) lot = OpenPositionWrapper::makeFromFill(fill, fill.qty, fill.created, pricing);
                logBoth("unkown  getPositionEffect!openPosition= " + lot->toString());
                return Tavrin::ENO_POSITION_CONFLICT_PARAM;
        }
        // The keeper the fill went to, unless the account record's id differs from the fill's:
        // then it is looked up under the record's id.
        calculateOverallPosition(account, fill.symbol, fill.tradeAccount, false, accountRecord ? &keeper : nullptr,
                                 accountRecord, &pricing);
        {
            // Taken while the keeper's lock is held, in the fixed order of keeper first and
            // account second. The block ends the guard before the account's dynamic values are
            // updated.
            AccountFieldsGuard accountFields(_links.accountLock, accounts());
            // The fill's commission is added once and whole. The shares written to the closed
            // positions are a breakdown of it and are not added again.
            account->account.totalCommission += fill.commission;
            // Every closed position in result is booked, not just those of this call, so result
            // has to come in empty; one left from an earlier fill would be booked twice.
            for (const auto& closed : result.closedPositions)
                bookRealisedProfit(account->account, closed->position, pricing);
        }
        updateAccountDynamicIncrementally(account, &pricing, accountRecord);
    }
    // Sent outside the lock; the result is the caller's alone, no copy needed.
    publishClosedPositions(result.closedPositions);
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << "end update position: " << update.writeToJsonString() << std::endl;
    return Tavrin::ENO_SUCC;
}

// Closes from the front of the list, which is the oldest lot because opening fills append at the
// back. With lots of 3 and 5 and a fill of 4, the first is closed in full and leaves 1 to match;
// the second is split into a closed part of 1 and a lot of 4 that stays open. The result then has
// two closed positions, one removed lot and the lot of 4 as openPosition.
void PositionKeeper::closeOldestLots(std::vector<OpenPositionWrapperPtr>& lots, const BaseOrder& fill,
                                     const AccountWrapperPtr& account, const std::string& text,
                                     PositionUpdateResult& result, PositionRecord* fillRecord,
                                     const LotPricing& pricing) {
    double remaining = fill.qty;
    size_t closedInFull = 0;
    while (closedInFull < lots.size()) {
        const OpenPositionWrapperPtr& oldest = lots[closedInFull];
        // An exact match counts as a full close, so no lot of quantity 0 stays behind in the list.
        if (!Tavrin::PriceUtil::equal_greater_than(remaining, oldest->position.qty)) {
            // The split shrinks the lot in place and returns the closed part as a separate lot.
            // The remainder keeps its id and its place at the front of the list.
            OpenPositionWrapperPtr part = oldest->split(remaining);
            if (logicWrites(kiv::kLogInfo))
                KIV_CLOG("logic", info) << "openPosition split: " << part->toString() << std::endl;
            result.openPosition = oldest;
            result.closedPositions.push_back(addClosedPosition(part, fill, account, text, fillRecord, pricing));
            result.changed = true;
            if (logicWrites(kiv::kLogInfo))
                KIV_CLOG("logic", info) << "closedPosition partially: " << oldest->toString() << std::endl;
            remaining = 0;
            break;
        }
        result.closedPositions.push_back(addClosedPosition(oldest, fill, account, text, fillRecord, pricing));
        // The result shares ownership, so the removed lot outlives the erase after the loop.
        result.removedOpenPositions.push_back(oldest);
        result.changed = true;
        remaining -= oldest->position.qty;
        ++closedInFull;
        if (logicWrites(kiv::kLogInfo))
            KIV_CLOG("logic", info) << "closedPosition full: " << oldest->toString() << "| execPos: " << remaining
                                    << std::endl;
        // Without this stop the next lot would be split by 0 and leave a closed position of
        // quantity 0.
        if (Tavrin::PriceUtil::is_zero(remaining)) {
            KIV_CLOG("logic", info) << "Just enough closedPosition, break it" << std::endl;
            break;
        }
    }
    // Erased in one step after the loop, because erasing inside it would shift the lots and
    // invalidate the reference to the oldest. A split lot sits just past the erased range and
    // stays.
    lots.erase(lots.begin(), lots.begin() + static_cast<std::ptrdiff_t>(closedInFull));
    // A close beyond the holding books nothing: a lot for the excess would grow the position
    // the way the close meant to shrink it.
    if (Tavrin::PriceUtil::greater_than(remaining, 0)) {
        // For example, a fill of 10 against lots totalling 7 closes all of them and reports 3
        // here. The matched part stays booked.
        result.unmatchedQty = remaining;
        std::ostringstream line;
        line << "close exceeds the open position, unmatched qty: " << remaining << "|fill qty: " << fill.qty
             << "|account=" << fill.accountId << "|symbol=" << fill.symbol << "|tradeAccount=" << fill.tradeAccount;
        logBoth(line.str());
    }
}

// Books two different profits. Cash and allTimePnL take the whole profit since opening, while PnL
// takes only the part since the reference price when the lot was opened on another trade date. For
// a long of 2 bought at 100, with a reference of 110 and a sale at 115, at a value of 1 per unit,
// PnL gains 10 and cash gains 30. The caller holds both the keeper's lock, for quoteMap, and the
// account-fields guard.
void PositionKeeper::bookRealisedProfit(Account& account, const ClosedPosition& closed, const LotPricing& pricing) {
    double profit = closed.acPnL;
    if (closed.buyTradeDate != closed.sellTradeDate) {
        auto quote = quoteMap.find(closed.symbol);
        // Without a quote there is no reference price, so PnL falls back to the whole profit since
        // opening.
        if (quote == quoteMap.end()) {
            logBoth("can't find lastQuote for " + closed.symbol);
        } else {
            const bool isLong = closed.positionSide == PS_LONG;
            // A long is closed by selling and a short by buying, so the closing leg differs by
            // side.
            const double closingPrice = isLong ? closed.sellPrice : closed.buyPrice;
            // The previous settlement price comes first; an instrument whose quote has none, shown
            // as 0, uses the previous close.
            const double reference =
                Tavrin::PriceUtil::is_zero(quote->second.preSettle) ? quote->second.preClose : quote->second.preSettle;
            // The sign turns a falling price into a gain for a short: from a reference of 110 to a
            // closing price of 105 the difference is -5, times -1 gives 5.
            profit = ratesFor(closed.symbol, pricing).contractValue(closed.qty,
                                                                    (closingPrice - reference) * (isLong ? 1 : -1));
        }
    }
    account.PnL += profit;
    account.cash += closed.acPnL;
    account.allTimePnL += closed.acPnL;
}

void PositionKeeper::publishClosedPositions(const std::vector<ClosedPositionWrapperPtr>& closed) {
    if (runMode() > 1) return;
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    if (!server->hasListeners(EN_POSITION_CLOSED_UPDATE_DYNAMIC, "", false)) return;  // no one to copy them for
    kiv::EventPtr event = kiv::createEvent(EN_POSITION_CLOSED_UPDATE_DYNAMIC, "", "");
    ClosedPositionList list;
    // The event carries plain copies, so listeners do not share the keeper's closed positions.
    list.closedPositions = toClosedPositions(closed);
    event->setObject(list);
    server->sendEvent(event);
}

// Results are appended to out, which is not cleared first, and the return value is a copy of that
// same list. The overall positions in it are shared with the keeper.
std::vector<OverallPositionWrapperPtr> PositionKeeper::updateAccountPoisitionAvailableQty(
    std::vector<OverallPositionWrapperPtr>& out, const std::string& accountId, int64_t time) {
    KIV_CLOG("logic", info) << "updateAccountPoisitionAvailableQty, accountId = " << accountId << std::endl;
    Lock lock(_mutex);
    const bool held = visitAccountEntries(
        openPositionMap, accountId,
        [&](const std::string& symbol, const std::string& tradeAccount, const OpenPositionKeeperPtr& keeper) {
            KIV_CLOG("logic", info) << "OpenPosition info, accountId = " << accountId << "|symbol = " << symbol
                                    << "|tradeAccount = " << tradeAccount << std::endl;
            // The lots are refreshed first, since the overall position is then updated from the
            // same keeper.
            for (const auto& lot : keeper->longPositions) lot->calcAvailableQty(time);
            for (const auto& lot : keeper->shortPositions) lot->calcAvailableQty(time);
            OverallPositionWrapperPtr overall;
            // With no overall position for this key the lots have still been refreshed, but
            // nothing is added to out. The return leaves only the visitor, so the walk goes on to
            // the next entry, and the empty callback keeps the miss out of the log.
            if (findLevels(overallPositionMap, accountId, symbol, tradeAccount, overall, [](int32_t) {}) !=
                Tavrin::ENO_SUCC)
                return;
            overall->updateAvailableQty(keeper, time);
            out.push_back(overall);
        });
    if (!held) KIV_CLOG("logic", info) << "accountId: " << accountId << " have no overallPosition" << std::endl;
    return out;
}

// Copies the records out of their wrappers in the same order. Each pointer is dereferenced
// unchecked, so the list must hold no null.
std::vector<ClosedPosition> toClosedPositions(const std::vector<ClosedPositionWrapperPtr>& closed) {
    std::vector<ClosedPosition> out;
    out.reserve(closed.size());
    for (const auto& c : closed) out.push_back(c->position);
    return out;
}

}  // namespace algo
