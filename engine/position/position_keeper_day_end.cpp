// The position keeper during a day end: a quote moves the accounts holding its symbol by what
// their positions changed, keeps what it found for the day end's other quotes, and fetches the
// records of the quotes after it ahead.

#include "engine/position/position_keeper.h"

#include <algorithm>

#include "engine/position/position_keeper_parts.h"

namespace algo {

using namespace position_keeper_parts;

void PositionKeeper::revalueDayEndHolders(const TextMap<TextMap<OverallPositionWrapperPtr>>& byAccount,
                                          const Quote& quote, const LotPricing& pricing, bool sidePrices,
                                          int64_t updatedMs, uint64_t dayEndQuote,
                                          std::vector<OverallPositionWrapperPtr>* out,
                                          std::vector<DayEndMove>& moves) {
    if (out) out->reserve(out->size() + byAccount.size());  // a position per account, mostly
    const bool atClose = lotsAtClose(quote, pricing, sidePrices);  // decided once for every lot
    // Measured: without the read-ahead a day end took 3.1x the CPU time (bench_position_settlement
    // BM_DayEndSettlement, median of 15 interleaved pairs).
    ReadAheadPlace* notes = readAheadFor(dayEndQuote);
    size_t place = 0;
    for (const auto& holder : byAccount) {
        const auto& [accountId, byTradeAccount] = holder;
        if (notes) noteHolder(*notes, holder);
        int32_t found = Tavrin::ENO_SUCC;
        DayEndAccount* kept = dayEndAccountOf(accountId, place++, found);
        if (!kept) {
            KIV_CLOG("logic", info) << "queryAccount error, ret:" << Tavrin::error_code_to_name(found) << std::endl;
            continue;
        }
        if (revalueDayEndHolder(*kept, byTradeAccount, quote, pricing, sidePrices, atClose, updatedMs, out, moves))
            kept->quote = dayEndQuote;
    }
}

bool PositionKeeper::revalueDayEndHolder(DayEndAccount& entry, const TextMap<OverallPositionWrapperPtr>& byTradeAccount,
                                         const Quote& quote, const LotPricing& pricing, bool sidePrices, bool atClose,
                                         int64_t updatedMs, std::vector<OverallPositionWrapperPtr>* out,
                                         std::vector<DayEndMove>& moves) {
    // The quote touches this symbol's share of the account only.
    AccountShare change;
    AccountShare fresh;  // the symbol's part anew, as a full computation adds it
    const OverallPositionWrapperPtr* only = byTradeAccount.size() == 1 ? &byTradeAccount.begin()->second : nullptr;
    if (only && atClose && (*only)->openKeeper) {
        // The usual holder: one trade account, its lots at hand, all at the close. The general
        // road below, step for step, without its loops and look-ups. Measured: without it a day
        // end took 12 % more instructions (bench_position_settlement BM_DayEndSettlement, callgrind).
        OverallPositionWrapper& overall = **only;
        change.add(AccountShare::of(overall.position, pricing.rates), -1);
        revalueLotsAtClose(*overall.openKeeper, quote, entry.account->account.currency, pricing);
        overall.updateDynamic(overall.openKeeper, quote, updatedMs);
        if (out) out->push_back(*only);
        const AccountShare share = AccountShare::of(overall.position, pricing.rates);
        change.add(share, 1);
        fresh.add(share);
        moves.push_back({entry.account.get(), change});
        keepDayEndShare(entry, quote.symbol, byTradeAccount, fresh, pricing.rates);
        return true;
    }
    for (const auto& [tradeAccount, overall] : byTradeAccount)
        change.add(AccountShare::of(overall->position, pricing.rates), -1);
    const size_t revalued =
        revalueHeldSymbol(entry.id, entry.account, byTradeAccount, quote, pricing, sidePrices, updatedMs, out, nullptr);
    for (const auto& [tradeAccount, overall] : byTradeAccount) {
        const AccountShare share = AccountShare::of(overall->position, pricing.rates);
        change.add(share, 1);
        fresh.add(share);
    }
    moves.push_back({entry.account.get(), change});
    if (revalued == 0) return false;
    keepDayEndShare(entry, quote.symbol, byTradeAccount, fresh, pricing.rates);
    return true;
}

void PositionKeeper::applyDayEndMoves(const std::vector<DayEndMove>& moves) {
    if (moves.empty()) return;
    AccountFieldsGuard accountFields(_links.accountLock, accounts());
    for (const DayEndMove& move : moves) {
        Account& a = move.account->account;
        a.urPnL += move.change.urPnL;
        a.urLastPnL += move.change.lastUrPnL;
        a.cashAvailable += move.change.marginProfit;
        a.margin += move.change.margin;
        a.marketValue += move.change.marketValue;
    }
}

void PositionKeeper::keepDayEndShare(DayEndAccount& entry, const std::string& symbol,
                                     const TextMap<OverallPositionWrapperPtr>& byTradeAccount,
                                     const AccountShare& fresh, const SymbolAssetRates& rates) {
    if (!entry.totals) entry.totals = &_accountTotals[entry.id];
    AccountTotals& totals = *entry.totals;
    if (!totals.complete) return;  // the next computation makes every part anyway
    auto& parts = totals.bySymbol;
    // Measured: without the next part's hint a day end took 39 % more instructions (as above).
    size_t at = entry.nextPart;
    bool found = at < parts.size() && parts[at].first == symbol;
    if (!found) {
        at = static_cast<size_t>(
            std::lower_bound(parts.begin(), parts.end(), symbol,
                             [](const auto& part, const std::string& key) { return part.first < key; }) -
            parts.begin());
        found = at < parts.size() && parts[at].first == symbol;
    }
    SymbolTotals* part = found ? &parts[at].second : nullptr;
    const size_t positions = byTradeAccount.size();
    if (!part || part->positions != positions || (positions != 1 && !part->level)) {
        markSymbolChanged(totals, symbol, true);
        return;
    }
    // One position: the sum just made is the one a full computation makes. Several: added in
    // the order of the account's own level, as a full computation adds them.
    part->share = positions == 1 ? fresh : symbolTotalsOf(symbol, *part->level, nullptr, false, &rates).share;
    totals.summed = std::min(totals.summed, at);
    entry.nextPart = at + 1;
}

PositionKeeper::DayEndAccount* PositionKeeper::dayEndAccountOf(const std::string& accountId, size_t place,
                                                               int32_t& code) {
    // Small enough to go in line at every holder of a quote; the rest is called. Measured: without
    // the place's hint a day end took 22 % more instructions (bench_position_settlement, callgrind).
    code = Tavrin::ENO_SUCC;
    if (place < _dayEndPlaces.size()) {
        const size_t last = _dayEndPlaces[place];
        if (last < _dayEndAccounts.size() && _dayEndAccounts[last].id == accountId)
            return &_dayEndAccounts[last];
    }
    return findDayEndAccount(accountId, place, code);
}

PositionKeeper::DayEndAccount* PositionKeeper::findDayEndAccount(const std::string& accountId, size_t place,
                                                                 int32_t& code) {
    auto at = std::lower_bound(_dayEndAccounts.begin(), _dayEndAccounts.end(), accountId,
                               [](const DayEndAccount& entry, const std::string& id) { return entry.id < id; });
    if (at == _dayEndAccounts.end() || at->id != accountId) {
        AccountWrapperPtr account;
        code = accounts().queryAccount(accountId, account);
        // Only a found account is kept: a missing one is asked for (and logged) every time.
        if (code != Tavrin::ENO_SUCC || !account) return nullptr;
        DayEndAccount entry;
        entry.id = accountId;
        entry.account = std::move(account);
        at = _dayEndAccounts.insert(at, std::move(entry));
    }
    if (place != kNoPlace) {
        if (_dayEndPlaces.size() <= place) _dayEndPlaces.resize(place + 1, kNoPlace);
        _dayEndPlaces[place] = static_cast<size_t>(at - _dayEndAccounts.begin());
    }
    return &*at;
}

void PositionKeeper::forgetDayEndTotals(const std::string& accountId) {
    for (DayEndAccount& entry : _dayEndAccounts) {
        if (entry.id != accountId) continue;
        entry.totals = nullptr;
        entry.nextPart = 0;
    }
}

void PositionKeeper::leaveSettlement() {
    Lock lock(_mutex);
    if (--_settling != 0) return;
    _dayEndAccounts.clear();
    _dayEndPlaces.clear();
    _readAhead.firstQuote = _dayEndQuotes + 1;
    _readAhead.fetched = 0;
}

namespace {
constexpr size_t kReadAheadHolders = 8;       // past the running quote: at least the next quote's
constexpr size_t kReadAheadPlaces = 1 << 16;  // quotes of a day end noted, at most
constexpr size_t kReadAheadLots = 4;          // lots of each side noted per position
}  // namespace

PositionKeeper::ReadAheadPlace* PositionKeeper::readAheadFor(uint64_t dayEndQuote) {
    DayEndReadAhead& ahead = _readAhead;
    if (dayEndQuote < ahead.firstQuote || dayEndQuote - ahead.firstQuote >= kReadAheadPlaces) return nullptr;
    const size_t place = static_cast<size_t>(dayEndQuote - ahead.firstQuote);
    size_t holders = 0;
    for (size_t next = place + 1; next < ahead.places.size() && holders < kReadAheadHolders; ++next) {
        const ReadAheadPlace& later = ahead.places[next];
        if (next >= ahead.fetched) {
            for (const ReadAheadSpan& span : later.spans) prefetchShared(span.at, span.bytes);
            ahead.fetched = next + 1;
        }
        holders += later.holders;
    }
    if (ahead.places.size() <= place) ahead.places.resize(place + 1);
    ReadAheadPlace& own = ahead.places[place];
    own.spans.clear();
    own.holders = 0;
    return &own;
}

void PositionKeeper::noteHolder(ReadAheadPlace& place, const HolderLevel& holder) {
    ++place.holders;
    // A map node: its link before the entry, its hash after it.
    place.spans.push_back({&holder, sizeof(holder) + sizeof(size_t)});
    for (const auto& entry : holder.second) {
        place.spans.push_back({&entry, sizeof(entry) + sizeof(size_t)});
        const OverallPositionWrapper* overall = entry.second.get();
        if (!overall) continue;
        place.spans.push_back({overall, sizeof(OverallPositionWrapper)});
        const OpenPositionKeeper* keeper = overall->openKeeper.get();
        if (!keeper) continue;
        place.spans.push_back({keeper, sizeof(OpenPositionKeeper)});
        for (const auto* lots : {&keeper->longPositions, &keeper->shortPositions}) {
            const size_t noted = std::min(lots->size(), kReadAheadLots);  // a long side costs no more
            if (noted == 0) continue;
            place.spans.push_back({lots->data(), noted * sizeof(lots->front())});
            for (size_t i = 0; i < noted; ++i) place.spans.push_back({(*lots)[i].get(), sizeof(OpenPositionWrapper)});
        }
    }
}

}  // namespace algo
