// The position keeper's account dynamics: each account's dynamic values (profits, margin,
// market value, cash available) summed from its symbols' parts, with only the changed parts
// computed again.

#include "engine/position/position_keeper.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/base/request_payload.h"
#include "engine/order/order_manager.h"
#include "engine/position/position_keeper_parts.h"
#include "engine/refdata/ref_data.h"
#include "framework/util/rz_util.h"

namespace algo {

using namespace position_keeper_parts;

// Full computation: makes the account's parts anew, then writes their sums into the account. The
// incremental overload reaches this method with _mutex already held, so the mutex has to let the
// same thread lock it again.
void PositionKeeper::updateAccountDynamic(const AccountWrapperPtr& account) {
    Lock lock(_mutex);
    AccountTotals& totals = _accountTotals[account->account.id];
    rebuildAccountTotals(account->account.id, totals);
    applyAccountTotals(account, totals);
}

void PositionKeeper::updateAccountDynamicIncrementally(const AccountWrapperPtr& account) {
    Lock lock(_mutex);
    updateAccountDynamicIncrementally(account, nullptr, nullptr);
}

// Takes no lock of its own, so the caller must hold _mutex. Both pointers are optional shortcuts:
// pricing brings rates already read for one symbol, record brings places already found for that
// symbol.
void PositionKeeper::updateAccountDynamicIncrementally(const AccountWrapperPtr& account, const LotPricing* pricing,
                                                       PositionRecord* record) {
    AccountTotals* totals = record ? record->totals : nullptr;
    if (!totals) {
        // A find rather than operator[], so an account not computed before stays without an entry
        // here and takes the full road below.
        auto found = _accountTotals.find(account->account.id);
        if (found != _accountTotals.end()) totals = &found->second;
    }
    // The debug lines name every symbol's values as they are computed: the full road then.
    if (!totals || !totals->complete || logicWrites(kiv::kLogDebug)) {
        updateAccountDynamic(account);
        return;
    }
    refreshSymbolTotals(account->account.id, *totals, pricing, record);
    // Needed even when no part changed, since pending orders and cash may have moved in the
    // meantime.
    applyAccountTotals(account, *totals);
}

void PositionKeeper::markSymbolChanged(const std::string& accountId, const std::string& symbol, bool revalued) {
    markSymbolChanged(_accountTotals[accountId], symbol, revalued);
}

// Notes a symbol for refreshSymbolTotals. Passing revalued as true promises that the symbol's lots
// still have the same open credit, so the kept credit value is taken over instead of being summed
// again.
void PositionKeeper::markSymbolChanged(AccountTotals& totals, const std::string& symbol, bool revalued) {
    if (!totals.complete) return;  // the next update computes every part anyway
    // Changes piling up without an update (a day end's quotes): the next one computes all.
    if (totals.changed.size() > totals.bySymbol.size()) {
        // With 3 parts, four changes can be listed; the fifth call finds 4 > 3, drops the list and
        // leaves the account to a full rebuild. Until that rebuild sets complete again, further
        // marks return at the top.
        totals.complete = false;
        totals.changed.clear();
        return;
    }
    // Duplicates are harmless: a refresh reads the present positions, so a symbol listed twice
    // ends with the same part. Listed once with revalued and once without, it still gets its
    // credit computed anew, in either order.
    totals.changed.emplace_back(symbol, revalued);
}

double PositionKeeper::openCreditOf(const std::string& accountId, const std::string& symbol) {
    double value = 0;
    getSymbolOpenPositionCreditValue(accountId, symbol, *this, value);
    return value;
}

// Look-up road for callers holding just the names. An unknown account or symbol gives an empty
// part with zero positions, which refreshSymbolTotals takes as the sign to drop the symbol.
PositionKeeper::SymbolTotals PositionKeeper::symbolTotalsOf(const std::string& accountId, const std::string& symbol,
                                                            bool withCredit, const SymbolAssetRates* rates) {
    auto held = overallPositionMap.find(accountId);
    if (held == overallPositionMap.end()) return {};
    auto bySymbol = held->second.find(symbol);
    if (bySymbol == held->second.end()) return {};
    return symbolTotalsOf(symbol, bySymbol->second, withCredit ? symbolLotsOf(openLotsOf(accountId), symbol) : nullptr,
                          withCredit, rates);
}

const PositionKeeper::TextMap<OpenPositionKeeperPtr>* PositionKeeper::symbolLotsOf(
    const TextMap<TextMap<OpenPositionKeeperPtr>>* openLots, const std::string& symbol) {
    if (openLots == nullptr) return nullptr;
    auto found = openLots->find(symbol);
    return found == openLots->end() ? nullptr : &found->second;
}

// Same result as the look-up road, but through the levels remembered in the fill's record. Without
// an overall level there it falls back to the look-ups.
PositionKeeper::SymbolTotals PositionKeeper::fillSymbolTotals(const std::string& accountId, const std::string& symbol,
                                                              PositionRecord& record, bool withCredit,
                                                              const SymbolAssetRates* rates) {
    if (record.overallLevel == nullptr) return symbolTotalsOf(accountId, symbol, withCredit, rates);
    // A symbol's keepers stay once there are any (until their account goes): found once.
    if (withCredit && record.openLevel == nullptr) record.openLevel = symbolLotsOf(openLotsOf(accountId), symbol);
    // The lots are passed as null when no credit is wanted, even if the record knows them.
    return symbolTotalsOf(symbol, *record.overallLevel, withCredit ? record.openLevel : nullptr, withCredit, rates);
}

const PositionKeeper::TextMap<PositionKeeper::TextMap<OpenPositionKeeperPtr>>* PositionKeeper::openLotsOf(
    const std::string& accountId) const {
    auto account = openPositionMap.find(accountId);
    return account == openPositionMap.end() ? nullptr : &account->second;
}

PositionKeeper::SymbolTotals PositionKeeper::symbolTotalsOf(const std::string& symbol,
                                                            const TextMap<OverallPositionWrapperPtr>& byTradeAccount,
                                                            const TextMap<OpenPositionKeeperPtr>* symbolLots,
                                                            bool withCredit, const SymbolAssetRates* known) {
    SymbolTotals part;
    // The address of the map's own level is kept with the part. keepDayEndShare sums again through
    // it, in this same iteration order, so the part must not outlive that level.
    part.level = &byTradeAccount;
    // Read once for the share and the credit value (getSymbolOpenPositionCreditValue's sum).
    SymbolAssetRates read;
    if (!known) read = AssetUtil::ratesOf(symbol);
    const SymbolAssetRates& rates = known ? *known : read;
    // The order of these additions matters: floating-point sums taken in another order can differ
    // in their last bits.
    for (const auto& [tradeAccount, overall] : byTradeAccount) {
        part.share.add(AccountShare::of(overall->position, rates));
        ++part.positions;
    }
    // Without credit the part's openCredit stays at its initial value, and the caller has to put
    // the kept one in, as refreshSymbolTotals does.
    if (withCredit && symbolLots != nullptr)
        visitLevelLots(*symbolLots, [&](const OpenPositionWrapperPtr& lot) {
            part.openCredit += lotCreditValue(symbol, rates, lot);
        });
    return part;
}

void PositionKeeper::rebuildAccountTotals(const std::string& accountId, AccountTotals& totals) {
    totals.bySymbol.clear();
    totals.changed.clear();
    // Voids the running sums of the former parts. The marks per term can stay as they are, because
    // sumAccountParts takes the smaller of the two.
    totals.summed = 0;
    // Set before the early return below, so an account without positions counts as computed, with
    // no parts.
    totals.complete = true;
    // Before any rate is read: a change meanwhile shows as a moved count.
    totals.ratesAsOf = RefDataManager::getInstance()->changeCount();
    auto held = overallPositionMap.find(accountId);
    if (held == overallPositionMap.end()) return;
    // The account's symbols in order, each walked in place rather than looked up again.
    std::vector<const SymbolLevel*> symbols;
    symbols.reserve(held->second.size());
    for (const auto& entry : held->second) symbols.push_back(&entry);
    // The order by symbol is an invariant of bySymbol: the binary searches, the merge with pending
    // orders and the running sums by index depend on it.
    std::sort(symbols.begin(), symbols.end(),
              [](const SymbolLevel* a, const SymbolLevel* b) { return a->first < b->first; });
    totals.bySymbol.reserve(symbols.size());
    const auto* openLots = openLotsOf(accountId);
    for (const SymbolLevel* entry : symbols) {
        SymbolTotals part = symbolTotalsOf(entry->first, entry->second, symbolLotsOf(openLots, entry->first), true);
        // A symbol without overall positions takes no part (pending orders are read afresh).
        if (part.positions != 0) totals.bySymbol.emplace_back(entry->first, part);
    }
}

// Brings the listed symbols' parts up to date and lowers the marks that tell sumAccountParts where
// its kept sums stop being valid. Requires a complete, sorted bySymbol.
void PositionKeeper::refreshSymbolTotals(const std::string& accountId, AccountTotals& totals,
                                         const LotPricing* pricing, PositionRecord* fillRecord) {
    for (const auto& [symbol, revalued] : totals.changed) {
        // The rates belong to one symbol. Other symbols in the list get null here and have theirs
        // read anew.
        const SymbolAssetRates* rates = pricing && pricing->symbol == symbol ? &pricing->rates : nullptr;
        PositionRecord* record = rates ? fillRecord : nullptr;  // the record of this symbol
        auto at = std::lower_bound(totals.bySymbol.begin(), totals.bySymbol.end(), symbol,
                                   [](const auto& entry, const std::string& key) { return entry.first < key; });
        const bool known = at != totals.bySymbol.end() && at->first == symbol;
        // Taken as a number before the erase or emplace below, which invalidate the iterator.
        const size_t index = static_cast<size_t>(at - totals.bySymbol.begin());
        // A credit value can be kept only where a part already holds one. A symbol marked as
        // revalued but without a part gets its credit computed.
        const bool creditKept = revalued && known;
        SymbolTotals part = record ? fillSymbolTotals(accountId, symbol, *record, !creditKept, rates)
                                   : symbolTotalsOf(accountId, symbol, !creditKept, rates);
        if (creditKept) part.openCredit = at->second.openCredit;
        if (part.positions == 0) {
            if (known) {
                totals.bySymbol.erase(at);
                // Later parts move down a place, so sums reaching past this index no longer fit.
                // With A, B, C and B erased, C goes from 2 to 1 and summed becomes at most 1.
                totals.summed = std::min(totals.summed, index);
            }
        } else if (known) {
            // Must come before the assignment, as it compares the old part with the new one.
            markTermsChanged(totals, index, at->second, part);
            at->second = part;
        } else {
            at = totals.bySymbol.emplace(at, symbol, part);
            // An insertion shifts the later parts for every term alike, hence the common mark
            // rather than the marks per term.
            totals.summed = std::min(totals.summed, index);
        }
    }
    totals.changed.clear();
}

namespace {
// value summed over the parts left to right. The sums after every Stride-th part are kept at
// running[first + k x step] (the k-th); those of the parts before current are, and adding goes
// on from the last of them: the same additions made before. The column is an index into the
// vector, not a pointer: with fewer parts than a stride the vector is empty and has no data.
template <size_t Stride, typename Parts, typename Value,
          typename Sum = std::invoke_result_t<Value&, const typename Parts::value_type::second_type&>>
Sum addColumn(const Parts& parts, size_t current, std::vector<Sum>& running, size_t first, size_t step, Value value) {
    const size_t count = parts.size();
    // Rounded down to whole strides. With stride 8, 20 parts and a first change at index 9, one
    // kept sum is still good: adding restarts at 8, stores the sum after 16 parts, then adds the
    // last four.
    const size_t kept = std::min(current, count) / Stride;
    Sum sum{};
    if (kept > 0) sum = running[first + (kept - 1) * step];
    size_t i = kept * Stride;
    for (; i + Stride <= count; i += Stride) {
        // Unrolled (the stride, 8): a stride's additions in a row, one instruction each mostly.
#pragma GCC unroll 8
        for (size_t j = 0; j < Stride; ++j) sum += value(parts[i + j].second);
        running[first + (i / Stride) * step] = sum;
    }
    // The parts after the last whole stride have no kept sum and are added again on each call.
    for (; i < count; ++i) sum += value(parts[i].second);
    return sum;
}
}  // namespace

// Lowers the mark of just those terms whose value differs. If a quote moves urPnL alone at index
// 12, the margin column keeps its running sums while urPnL resumes from the sum after 8 parts.
void PositionKeeper::markTermsChanged(AccountTotals& totals, size_t index, const SymbolTotals& was,
                                      const SymbolTotals& now) {
    constexpr auto same = kiv::RZ_Util::sameBits;
    // The order here must match the term numbers in sumAccountParts, with positions last; the
    // assertion below checks the count, not the order. Credit is compared without its sign because
    // its absolute value is what gets summed.
    const bool unchanged[] = {same(std::fabs(was.openCredit), std::fabs(now.openCredit)),
                              same(was.share.urPnL, now.share.urPnL),
                              same(was.share.lastUrPnL, now.share.lastUrPnL),
                              same(was.share.marginProfit, now.share.marginProfit),
                              same(was.share.margin, now.share.margin),
                              same(was.share.marketValue, now.share.marketValue),
                              was.positions == now.positions};
    static_assert(std::size(unchanged) == std::extent_v<decltype(AccountTotals::termSummed)>);
    for (size_t term = 0; term < std::size(unchanged); ++term)
        if (!unchanged[term]) totals.termSummed[term] = std::min(totals.termSummed[term], index);
}

PositionKeeper::AccountSums PositionKeeper::sumAccountParts(const std::string& accountId, AccountTotals& totals,
                                                            const std::vector<std::string>& pending) {
    AccountSums sums;
    const bool debug = logicWrites(kiv::kLogDebug);
    if (pending.empty() && !debug) {
        // The common case: the same sums without the merge (an absent pending credit adds +0),
        // term by term, each taken up again from its last kept sum before its first changed part.
        constexpr size_t terms = AccountTotals::kSumTerms;
        const auto& parts = totals.bySymbol;
        const size_t count = parts.size();
        // One row per whole stride, one column per term. Growing or shrinking therefore leaves the
        // earlier rows in place: with 20 parts there are two rows, and term 4 after 16 parts lies
        // at 4 + 1 * 6 = 10.
        totals.termRunning.resize(count / AccountTotals::kSumStride * terms);
        totals.positionsRunning.resize(count / AccountTotals::kSumStride);
        const auto addTerm = [&](size_t term, auto value) {
            // The smaller mark wins: summed covers inserted and erased parts, termSummed a changed
            // value in this column.
            return addColumn<AccountTotals::kSumStride>(parts, std::min(totals.summed, totals.termSummed[term]),
                             totals.termRunning, term, terms, value);
        };
        sums.held = addTerm(0, [](const SymbolTotals& p) { return std::fabs(p.openCredit); });
        sums.share.urPnL = addTerm(1, [](const SymbolTotals& p) { return p.share.urPnL; });
        sums.share.lastUrPnL = addTerm(2, [](const SymbolTotals& p) { return p.share.lastUrPnL; });
        sums.share.marginProfit = addTerm(3, [](const SymbolTotals& p) { return p.share.marginProfit; });
        sums.share.margin = addTerm(4, [](const SymbolTotals& p) { return p.share.margin; });
        sums.share.marketValue = addTerm(5, [](const SymbolTotals& p) { return p.share.marketValue; });
        // Positions have a vector of their own, with a step of 1, and use the mark behind those of
        // the other terms.
        sums.positions = addColumn<AccountTotals::kSumStride>(parts, std::min(totals.summed, totals.termSummed[terms]),
                                   totals.positionsRunning, 0, 1, [](const SymbolTotals& p) { return p.positions; });
        // From here the kept sums match the present parts. The merge road below neither uses nor
        // moves these marks, so changes noted before it still count at the next pass through here.
        totals.summed = count;
        std::fill(std::begin(totals.termSummed), std::end(totals.termSummed), count);
        sums.symbols = count;
        return sums;
    }
    auto part = totals.bySymbol.begin();
    auto order = pending.begin();
    // Both lists walked in symbol order, as one sorted union.
    while (part != totals.bySymbol.end() || order != pending.end()) {
        // On equal symbols both flags are true and both lists advance. Parts A, C with pending B,
        // C give A, B, C: three symbols, with C taking its part and its pending orders together.
        // The end checks come first to guard the dereferences.
        const bool hasPart = part != totals.bySymbol.end() && (order == pending.end() || part->first <= *order);
        const bool hasOrder = order != pending.end() && (part == totals.bySymbol.end() || *order <= part->first);
        const std::string& symbol = hasPart ? part->first : *order;
        ++sums.symbols;
        if (debug) KIV_CLOG("logic", debug) << "calculate symbol pending order,symbol = " << symbol << std::endl;
        double pendingValue = 0;
        if (hasOrder) getSymbolPendingOrderCreditValue(accountId, symbol, orders(), pendingValue);
        // Pending credit counts in both sums, open credit in held alone. Pending 30 and open -100
        // give held 130 and frozen 30; the absolute values keep opposite signs from cancelling
        // out.
        sums.held += std::fabs(pendingValue);
        sums.frozen += std::fabs(pendingValue);
        if (debug) KIV_CLOG("logic", debug) << "Credit freeze value:" << pendingValue << ", symbol: " << symbol << std::endl;
        // A symbol with pending orders but no part has no stored credit, so its lots are asked
        // directly.
        const double open = hasPart ? part->second.openCredit : openCreditOf(accountId, symbol);
        sums.held += std::fabs(open);
        if (debug) KIV_CLOG("logic", debug) << "Credit open position value:" << open << ", symbol: " << symbol << std::endl;
        if (hasPart) {
            sums.share.add(part->second.share);
            sums.positions += part->second.positions;
            ++part;
        }
        if (hasOrder) ++order;
    }
    return sums;
}

void PositionKeeper::applyAccountTotals(const AccountWrapperPtr& account, AccountTotals& totals) {
    const std::string& accountId = account->account.id;
    // Pending orders change outside the keeper: their credit values are read every time. A
    // symbol without pending opening orders has none.
    const std::unordered_set<std::string> pendingSet = orders().getAccountOpenOrderSymbols(accountId);
    std::vector<std::string> pending(pendingSet.begin(), pendingSet.end());
    // The set has no order, and the merge in sumAccountParts needs the same symbol order as the
    // parts.
    std::sort(pending.begin(), pending.end());
    const AccountSums sums = sumAccountParts(accountId, totals, pending);
    // Opened after the summing and held to the end, so it spans the reads of cash and commission
    // as well as the writes.
    AccountFieldsGuard accountFields(_links.accountLock, accounts());
    Account& a = account->account;
    KIV_CLOG("logic", debug) << "account=" << accountId << "|cash=" << a.cash << "|bonus=" << a.bonus
                             << "|available=" << a.cashAvailable << "|symbolSet=" << sums.symbols
                             << "|overallPositionssize=" << sums.positions << std::endl;
    // Cash 1000, held 300, margin profit 50 and commission 5 give 745 available. Pending credit is
    // already within held, so it must not be taken off a second time.
    const double available = a.cash - sums.held + sums.share.marginProfit - a.totalCommission;
    KIV_CLOG("logic", debug) << "current cashAvailable : " << accountId << " : " << available << std::endl;
    // The fields are set, not added to, so repeating an update with unchanged inputs gives the
    // same values. This also replaces whatever applyDayEndMoves added to them.
    a.urPnL = sums.share.urPnL;
    a.urLastPnL = sums.share.lastUrPnL;
    a.cashAvailable = available;
    a.freezeCash = sums.frozen;
    a.margin = sums.share.margin;
    a.marketValue = sums.share.marketValue;
}

void PositionKeeper::updateAccountDynamicByAccount(const std::string& accountId) {
    Lock lock(_mutex);
    AccountWrapperPtr account;
    const int32_t found = accounts().queryAccount(accountId, account);
    // Both the code and the pointer are checked, as the update reads the account's id through it.
    // On failure the dynamic values stay as they were.
    if (found != Tavrin::ENO_SUCC || !account) {
        KIV_CLOG("logic", error) << "queryAccount error, ret:" << Tavrin::error_code_to_name(found) << std::endl;
        return;
    }
    updateAccountDynamicIncrementally(account);
}

}  // namespace algo
