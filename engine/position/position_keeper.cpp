// The position keeper: its links, the keepers and records of every account, symbol and trade
// account, the overall positions made and stored from them, and the quote path that revalues
// them.

#include "engine/position/position_keeper.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "api/eno_registry.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_keeper.h"
#include "engine/order/order_manager.h"
#include "engine/position/position_keeper_parts.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/utils/quote_util.h"
#include "framework/base/rz_time_provider.h"
#include "framework/util/rz_util.h"

namespace algo {

using namespace position_keeper_parts;

// Replaces the whole set at once. The accessors below prefer a link and fall back on the
// registries under getResName(); they read _links without locking it themselves, so set the links
// before other threads use the keeper.
void PositionKeeper::setLinks(PositionKeeperLinks links) {
    Lock lock(_mutex);
    _links = std::move(links);
}

UserAccountKeeper& PositionKeeper::accounts() {
    if (_links.accounts) return *_links.accounts;
    return *ResManager::getInstance()->getUserAccountManager(getResName());
}

// Null as long as no router is registered, so a caller has to be ready for that. A mutex given by
// link goes first and is not cached.
kiv::RZ_ThreadRecMutex* PositionKeeper::orderSideMutex() {
    if (_links.orderSideMutex) return _links.orderSideMutex;
    // A record's router never changes once there is one: looked up until found, then kept, so a
    // fill or quote costs no registry look-up.
    if (kiv::RZ_ThreadRecMutex* known = _routerMutex.load(std::memory_order_acquire)) return known;
    DownStreamManager* router = ResManager::getInstance()->findDownStreamManager(getResName());
    if (router == nullptr) return nullptr;
    // Pairs with the acquire load above. Two threads may both get here the first time; they store
    // the same address, so the order does not matter.
    _routerMutex.store(&router->mutex(), std::memory_order_release);
    return &router->mutex();
}

OrderKeeper& PositionKeeper::orders() {
    if (_links.orders) return *_links.orders;
    return *ResManager::getInstance()->getOrderManager(getResName());
}

// The guard is a local object, so write runs wholly inside its lifetime. Changes to account fields
// from this class belong in such a callback.
void PositionKeeper::writeAccountFields(const std::function<void()>& write) {
    AccountFieldsGuard accountFields(_links.accountLock, accounts());
    write();
}

// Follows the clock configured for this keeper, whereas wallNowMs below asks for wall time. The
// two need not agree, so values from one should not be compared with values from the other.
int64_t PositionKeeper::now() {
    if (_links.clock) return _links.clock->now();
    return ResManager::getInstance()->getClock(getResName())->now();
}

int64_t PositionKeeper::wallNowMs() {
    if (_links.wallClockMs) return _links.wallClockMs();
    return kiv::RZ_TimeProvider::getInstance()->nowMs();
}

// ---- keepers ----

int32_t PositionKeeper::getOpenPositionKeeper(const std::string& accountId, const std::string& symbol,
                                              const std::string& tradeAccount, OpenPositionKeeperPtr& out,
                                              bool create) {
    Lock lock(_mutex);
    // Creating makes whatever levels are missing and succeeds; a plain lookup adds nothing to the
    // maps, so asking for an unknown key leaves no empty keeper behind.
    if (create) {
        OpenPositionKeeperPtr& slot = openPositionMap[accountId][symbol][tradeAccount];
        if (!slot) slot = std::make_shared<OpenPositionKeeper>();
        out = slot;
        return Tavrin::ENO_SUCC;
    }
    // The key text is built inside the callback, so a lookup that does not call it pays nothing
    // for it. A missing trade account is logged as a warning, the two outer levels at debug.
    return findLevels(openPositionMap, accountId, symbol, tradeAccount, out, [&](int32_t code) {
        const std::string key = keyText(accountId, symbol, tradeAccount);
        if (code == Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND)
            KIV_CLOG("logic", debug) << "position account not found!account=" << key << std::endl;
        else if (code == Tavrin::ENO_POSITION_SYMBOL_NOTFOUND)
            KIV_CLOG("logic", debug) << "position symbol not found!account=" << key << std::endl;
        else
            KIV_CLOG("logic", warn) << "position tradeaccount not found!account=" << key << std::endl;
    });
}

// The twin of getOpenPositionKeeper for closed positions, except that a miss at whichever level is
// logged as a warning.
int32_t PositionKeeper::getClosePositionKeeper(const std::string& accountId, const std::string& symbol,
                                               const std::string& tradeAccount, ClosePositionKeeperPtr& out,
                                               bool create) {
    Lock lock(_mutex);
    if (create) {
        ClosePositionKeeperPtr& slot = closePositionMap[accountId][symbol][tradeAccount];
        if (!slot) slot = std::make_shared<ClosePositionKeeper>();
        out = slot;
        return Tavrin::ENO_SUCC;
    }
    return findLevels(closePositionMap, accountId, symbol, tradeAccount, out, [&](int32_t code) {
        const char* level = code == Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND  ? "account"
                            : code == Tavrin::ENO_POSITION_SYMBOL_NOTFOUND ? "symbol"
                                                                           : "tradeaccount";
        KIV_CLOG("logic", warn) << "closed position " << level
                                << " not found!account=" << keyText(accountId, symbol, tradeAccount) << std::endl;
    });
}

// ---- overall positions ----

int32_t PositionKeeper::getOverallPositionWrapperPtr(const std::string& accountId, const std::string& symbol,
                                                     const std::string& tradeAccount, OverallPositionWrapperPtr& out) {
    Lock lock(_mutex);
    const std::string key = keyText(accountId, symbol, tradeAccount);
    const int32_t code = findLevels(overallPositionMap, accountId, symbol, tradeAccount, out, [&](int32_t missing) {
        const char* level = missing == Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND  ? "account"
                            : missing == Tavrin::ENO_POSITION_SYMBOL_NOTFOUND ? "symbol"
                                                                              : "tradeaccount";
        KIV_CLOG("logic", warn) << "position " << level << " not found!account=" << key << std::endl;
    });
    if (code == Tavrin::ENO_SUCC) KIV_CLOG("logic", debug) << "position found!account=" << key << std::endl;
    return code;
}

// Returns a copy taken under the lock. An unknown key gives a default record, which looks like an
// empty position; use getOverallPositionWrapperPtr where the difference matters.
OverallPosition PositionKeeper::getOverallPosition(const std::string& accountId, const std::string& symbol,
                                                   const std::string& tradeAccount) {
    Lock lock(_mutex);
    OverallPositionWrapperPtr found;
    if (getOverallPositionWrapperPtr(accountId, symbol, tradeAccount, found) != Tavrin::ENO_SUCC) return {};
    return found->position;
}

// Reads the index that starts from the symbol, so the symbol is checked before the account. out is
// replaced on success and untouched otherwise. It receives pointers to the live wrappers, which a
// later quote updates in place.
int32_t PositionKeeper::getAccountSymbolOverallPositionWrapperPtr(const std::string& accountId,
                                                                  const std::string& symbol,
                                                                  TextMap<OverallPositionWrapperPtr>& out) {
    Lock lock(_mutex);
    auto bySymbol = symbolOverallPositionMap.find(symbol);
    if (bySymbol == symbolOverallPositionMap.end()) {
        KIV_CLOG("logic", warn) << "position symbol not found! account = " << accountId << ",symbol = " << symbol
                                << std::endl;
        return Tavrin::ENO_POSITION_SYMBOL_NOTFOUND;
    }
    auto byAccount = bySymbol->second.find(accountId);
    if (byAccount == bySymbol->second.end()) {
        KIV_CLOG("logic", warn) << "position account not found!account=" << accountId << "|symbol=" << symbol
                                << std::endl;
        return Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND;
    }
    out = byAccount->second;
    return Tavrin::ENO_SUCC;
}

// Copies the records under one lock, so the trade accounts belong to the same moment. An unknown
// account or symbol gives an empty map.
std::map<std::string, OverallPosition> PositionKeeper::queryAccountSymbolOverallPositions(const std::string& accountId,
                                                                                          const std::string& symbol) {
    Lock lock(_mutex);
    std::map<std::string, OverallPosition> out;
    TextMap<OverallPositionWrapperPtr> found;
    if (getAccountSymbolOverallPositionWrapperPtr(accountId, symbol, found) != Tavrin::ENO_SUCC) return out;
    for (const auto& [tradeAccount, overall] : found) out[tradeAccount] = overall->position;
    return out;
}

// These are the stored wrappers, not copies. While a caller holds one, calculateOverallPosition
// makes a new wrapper instead of rewriting it, but a quote still changes it in place.
std::vector<OverallPositionWrapperPtr> PositionKeeper::getAccountOverallPositionWrappers(const std::string& accountId) {
    Lock lock(_mutex);
    std::vector<OverallPositionWrapperPtr> out;
    visitAccountEntries(overallPositionMap, accountId,
                        [&out](const std::string&, const std::string&, const OverallPositionWrapperPtr& overall) {
                            out.push_back(overall);
                        });
    return out;
}

OverallPositionList PositionKeeper::getAccountOverallPositions(const std::string& accountId) {
    OverallPositionList list;
    for (const auto& overall : getAccountOverallPositionWrappers(accountId))
        list.overallPositions.push_back(overall->position);
    return list;
}

// ---- sets and quotes ----

namespace {
// Whether any overall position two levels down holds a position.
bool anyHeld(const PositionKeeper::TextMap<PositionKeeper::TextMap<OverallPositionWrapperPtr>>& levels) {
    // Stops at the first position found, so the cost is a full walk just where nothing is held.
    for (const auto& [key, byTradeAccount] : levels)
        for (const auto& [tradeAccount, overall] : byTradeAccount)
            if (overall->hasPosition()) return true;
    return false;
}
}  // namespace

std::set<std::string> PositionKeeper::getSymbolSet() {
    const std::vector<std::string> symbols = getSymbolList();
    return std::set<std::string>(symbols.begin(), symbols.end());
}

// Symbols with a held position joined with those that have open orders, sorted and without
// repeats. A symbol whose positions are flat stays in the index and is filtered out here.
std::vector<std::string> PositionKeeper::getSymbolList() {
    KIV_CLOG("logic", debug) << "getSymbolSet" << std::endl;
    std::vector<std::string> held;
    {
        // The lock covers the walk over the positions and is released before the orders are asked.
        Lock lock(_mutex);
        held.reserve(symbolOverallPositionMap.size());
        for (const auto* level : sortedSymbolLevels())
            if (anyHeld(level->second)) held.push_back(level->first);
    }
    const std::set<std::string> pending = orders().getOpenOrderSymbols();
    if (pending.empty()) return held;
    std::vector<std::string> out;
    out.reserve(held.size() + pending.size());
    // set_union needs both inputs sorted: held is, because sortedSymbolLevels gives the levels in
    // key order. Held A, C and pending B, C give A, B, C.
    std::set_union(held.begin(), held.end(), pending.begin(), pending.end(), std::back_inserter(out));
    return out;
}

// Sorts again just when the count of added symbols has moved. The list points at entries of
// symbolOverallPositionMap, so the count must change with the set of keys, as storeOverallPosition
// does for a new symbol. The reference is for use under the lock.
const std::vector<const PositionKeeper::SymbolIndexLevel*>& PositionKeeper::sortedSymbolLevels() {
    // No symbol added since the last call: the same keys, in the order kept.
    auto& kept = _sortedSymbols;
    if (kept.keysAsOf == _symbolKeysAdded) return kept.levels;  // at first: no symbol, no level
    kept.levels.clear();
    for (const auto& level : symbolOverallPositionMap) kept.levels.push_back(&level);
    std::sort(kept.levels.begin(), kept.levels.end(),
              [](const SymbolIndexLevel* a, const SymbolIndexLevel* b) { return a->first < b->first; });
    kept.keysAsOf = _symbolKeysAdded;
    return kept.levels;
}

// An account needs settling if it has an open order or holds a position; the set keeps one that
// has both from appearing twice. The orders are asked before the lock is taken.
std::set<std::string> PositionKeeper::getToBeSettledAccount() {
    KIV_CLOG("logic", debug) << "get to be settled accounts" << std::endl;
    std::set<std::string> out = orders().getOpenOrderAccounts();
    for (const std::string& accountId : out) KIV_CLOG("logic", debug) << "pending account = " << accountId << std::endl;
    Lock lock(_mutex);
    for (const auto& [accountId, bySymbol] : overallPositionMap)
        if (anyHeld(bySymbol)) out.insert(accountId);
    return out;
}

void PositionKeeper::clearSymbolQuote(const std::string& symbol) {
    Lock lock(_mutex);
    _quoteById.drop();  // they may name the entry erased
    if (quoteMap.erase(symbol) == 0) logBoth("settlement symbol confused. symbol: " + symbol + " not exist");
}

// Takes no lock: processQuote calls it with the mutex held. The whole quote is overwritten, with
// nothing merged from the one before.
void PositionKeeper::storeLastQuote(const Quote& quote) {
    kiv::entryForSymbol(quoteMap, _quoteById, quote.symbol, quote.symbolId)->second = quote;
}

// out is written on success alone, as a copy made under the lock.
bool PositionKeeper::getLastQuote(const std::string& symbol, Quote& out) const {
    Lock lock(_mutex);
    auto found = quoteMap.find(symbol);
    if (found == quoteMap.end()) return false;
    out = found->second;
    return true;
}

// ---- computing and storing ----

void PositionKeeper::calculateOverallPosition(const AccountWrapperPtr& account, const std::string& symbol,
                                              const std::string& tradeAccount, bool force) {
    Lock lock(_mutex);
    // The three nulls say that nothing is known beforehand: keeper and record are looked up, and
    // the pricing is read from the symbol.
    calculateOverallPosition(account, symbol, tradeAccount, force, nullptr, nullptr, nullptr);
}

// Finds the keepers, revalues the open lots at the last quote, sums them into the overall position
// and stores it. The revaluation has to come first because the sums copy what the lots hold. It
// takes no lock itself, so the caller must hold the mutex, as the overload above does.
void PositionKeeper::calculateOverallPosition(const AccountWrapperPtr& account, const std::string& symbol,
                                              const std::string& tradeAccount, bool force,
                                              const OpenPositionKeeperPtr* knownKeeper, PositionRecord* known,
                                              const LotPricing* pricing) {
    const std::string& accountId = account->account.id;
    PositionRecord& record = known ? *known : recordOf(accountId, symbol, tradeAccount);
    // The keepers are read where they are held (the maps' slots stay put meanwhile): no owner
    // counts moved per fill.
    int32_t code = Tavrin::ENO_SUCC;
    // The caller's keeper goes first, then the one the record points at; the maps are searched if
    // neither is there. After a failed search the pointer names an empty lookedOpen, which is fine
    // below: a null keeper counts as no lots.
    const OpenPositionKeeperPtr* openKeeper = knownKeeper && *knownKeeper ? knownKeeper : record.open;
    OpenPositionKeeperPtr lookedOpen;
    if (!openKeeper || !*openKeeper) {
        code = getOpenPositionKeeper(accountId, symbol, tradeAccount, lookedOpen, false);
        openKeeper = &lookedOpen;
    }
    if (code != Tavrin::ENO_SUCC)
        KIV_CLOG("logic", warn) << "getOpenPositionKeeper failed!symbol= " << symbol << "|tradeAccount=" << tradeAccount
                                << "|ret=" << code << std::endl;
    code = Tavrin::ENO_SUCC;
    const ClosePositionKeeperPtr* closeKeeper = record.close;
    ClosePositionKeeperPtr lookedClose;
    if (!closeKeeper) {
        // create is false, so a position with nothing closed yet gets no empty keeper from here.
        // The miss is logged and the sums are made from the lots alone.
        code = getClosePositionKeeper(accountId, symbol, tradeAccount, lookedClose, false);
        closeKeeper = &lookedClose;
    }
    if (code != Tavrin::ENO_SUCC)
        KIV_CLOG("logic", warn) << "getClosePositionKeeper failed!symbol= " << symbol
                                << "|tradeAccount=" << tradeAccount << "|ret=" << code << std::endl;
    if (*openKeeper) {
        // Without a kept quote the lots go into the sums with the values they already have.
        auto quote = quoteMap.find(symbol);
        if (quote == quoteMap.end())
            KIV_CLOG("logic", info) << "symbol:" << symbol << ", no last quote!!??" << std::endl;
        else if (pricing && pricing->symbol == symbol)
            updateOpenPositionsDynamic(*openKeeper, quote->second, account->account.currency, force, *pricing);
        else
            updateOpenPositionsDynamic(*openKeeper, quote->second, account->account.currency, force);
    }
    // The stored record computed anew in place when the two maps are its only holders: nobody
    // can see it change, and no record is made and dropped per fill. Measured: 5.5 % fewer
    // instructions per fill (bench_position_keeper BM_Keeper_Fill under callgrind).
    const OverallPositionWrapperPtr* overall = record.overall;
    OverallPositionWrapperPtr made;
    // The two expected owners are the slots in overallPositionMap and symbolOverallPositionMap. A
    // caller still holding the pointer makes the count 3, and its wrapper keeps the old contents
    // while a new one is made. A false from remake also leads to make, which throws for a lot of
    // an unknown side before anything is stored.
    if (!(overall && *overall && overall->use_count() == 2 && *record.bySymbol == *overall &&
          (*overall)->remake(*account, symbol, tradeAccount, *openKeeper, *closeKeeper))) {
        made = OverallPositionWrapper::make(*account, symbol, tradeAccount, *openKeeper, *closeKeeper);
        overall = &made;
    }
    // Needed after an in-place remake too: the slots are already right then, but the symbol still
    // has to be marked as changed.
    storeOverallPosition(*overall, record);
    // Asked first because toString writes the whole record as JSON, too much work per fill for a
    // line nobody logs.
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << "current overall:accountId=" << accountId << "|symnol=" << symbol
                                << "|tradeAccount=" << tradeAccount << "|overall=" << (*overall)->toString()
                                << std::endl;
}

void PositionKeeper::addOverallPosition(const OverallPositionWrapperPtr& overall) {
    Lock lock(_mutex);
    const OverallPosition& p = overall->position;
    // The keys come from the record itself, so its accountId, symbol and tradeAccount must be
    // filled in before the call.
    storeOverallPosition(overall, recordOf(p.accountId, p.symbol, p.tradeAccount));
}

// Puts the same wrapper into both indexes, by account and by symbol, which the owner count in
// calculateOverallPosition relies on. The first store finds the slots and notes their addresses in
// the record; later ones write through these without searching a map.
void PositionKeeper::storeOverallPosition(const OverallPositionWrapperPtr& overall, PositionRecord& record) {
    const OverallPosition& p = overall->position;
    if (!record.totals) record.totals = &_accountTotals[p.accountId];
    AccountTotals& totals = *record.totals;
    // The noted addresses stay good as long as the map entries are neither moved nor erased. Code
    // that erases one has to clear the record's pointers as well.
    if (!record.overall) {
        auto& level = overallPositionMap[p.accountId][p.symbol];
        record.overallLevel = &level;
        record.overall = &level[p.tradeAccount];
        auto [bySymbol, newSymbol] = symbolOverallPositionMap.try_emplace(p.symbol);
        // Tells sortedSymbolLevels that its kept order is out of date. Another account or trade
        // account under a known symbol does not count.
        if (newSymbol) ++_symbolKeysAdded;
        record.bySymbol = &bySymbol->second[p.accountId][p.tradeAccount];
    }
    // Assigning an equal pointer would still move the owner count up and down, so after an
    // in-place remake both assignments are skipped.
    if (*record.overall != overall) *record.overall = overall;
    if (*record.bySymbol != overall) *record.bySymbol = overall;
    markSymbolChanged(totals, p.symbol, false);
}

// The shifts make the two texts count differently. A plain xor would give the same hash for (A, B)
// and (B, A), and 0 whenever both texts are equal.
size_t PositionKeeper::RecordKeyHash::operator()(const RecordKey& key) const noexcept {
    const size_t symbol = std::hash<std::string>()(key.symbol);
    return symbol ^ (std::hash<std::string>()(key.tradeAccount) + 0x9e3779b97f4a7c15ULL + (symbol << 6) + (symbol >> 2));
}

// A pure lookup: unlike recordOf it adds nothing, and null means there is no record for these
// keys.
PositionKeeper::PositionRecord* PositionKeeper::findRecord(const std::string& accountId, const std::string& symbol,
                                                           const std::string& tradeAccount) {
    auto records = _records.find(accountId);
    if (records == _records.end()) return nullptr;
    auto found = records->second.find(RecordKey{symbol, tradeAccount});
    return found == records->second.end() ? nullptr : &found->second;
}

// Creates a missing record, so the reference is good but its pointers may still be unset; test
// them before following them. Use findRecord where an unknown key must leave no trace.
PositionKeeper::PositionRecord& PositionKeeper::recordOf(const std::string& accountId, const std::string& symbol,
                                                         const std::string& tradeAccount) {
    RecordMap& records = _records[accountId];
    return records[RecordKey{symbol, tradeAccount}];
}

namespace {

// The first lots of each side: a fill sums them all, and seldom holds more than a few.
void prefetchLots(const OpenPositionKeeper& keeper) {
    // A bound on the hints, not on the lots: further ones are summed as usual, just without being
    // fetched early.
    constexpr size_t kLots = 4;
    for (const auto* lots : {&keeper.longPositions, &keeper.shortPositions})
        for (size_t i = 0; i < lots->size() && i < kLots; ++i)
            prefetchShared((*lots)[i].get(), sizeof(OpenPositionWrapper));
}

}  // namespace

// First of two steps: asks for the map slots themselves without reading them. prefetchRecord reads
// those slots, so it pays to do other work between the two calls; back to back, the second would
// wait on the very misses the first announced.
void PositionKeeper::prefetchSlots(const PositionRecord& record) {
    for (const void* slot : {static_cast<const void*>(record.overall), static_cast<const void*>(record.open),
                             static_cast<const void*>(record.close), static_cast<const void*>(record.totals)})
        if (slot) __builtin_prefetch(slot);
}

// Second step: follows the slots to the overall position, the first lots and the tails of the
// closed records. Both levels are tested, as a record may have no slot yet and a slot may be
// empty.
void PositionKeeper::prefetchRecord(const PositionRecord& record) {
    if (record.overall && *record.overall) prefetchShared(record.overall->get(), sizeof(OverallPositionWrapper));
    if (record.open && *record.open) prefetchLots(**record.open);
    if (record.close && *record.close) (*record.close)->prefetchTails();
}

namespace {

// The keeper a record points at; made in its level map, and pointed at, when the record has none.
template <typename KeeperPtr, typename LevelMap>
const KeeperPtr& keeperIn(KeeperPtr*& pointer, LevelMap& levels, const std::string& accountId,
                          const std::string& symbol, const std::string& tradeAccount) {
    if (pointer == nullptr) {
        KeeperPtr& slot = levels[accountId][symbol][tradeAccount];
        if (!slot) slot = std::make_shared<typename KeeperPtr::element_type>();
        // The address of the map's slot is kept, not that of the keeper, so a keeper put into the
        // slot later is seen through the record too.
        pointer = &slot;
    }
    return *pointer;
}

}  // namespace

// Unlike getOpenPositionKeeper with create, this returns a reference into the map and copies no
// shared pointer; once the record has its pointer, no map is searched either.
const OpenPositionKeeperPtr& PositionKeeper::openKeeperOf(PositionRecord& record, const std::string& accountId,
                                                          const std::string& symbol, const std::string& tradeAccount) {
    return keeperIn(record.open, openPositionMap, accountId, symbol, tradeAccount);
}

const ClosePositionKeeperPtr& PositionKeeper::closeKeeperOf(PositionRecord& record, const std::string& accountId,
                                                            const std::string& symbol, const std::string& tradeAccount) {
    return keeperIn(record.close, closePositionMap, accountId, symbol, tradeAccount);
}

// For callers that do not need the accounts: they are collected and dropped. The result is a copy
// of out, including whatever it held before the call.
std::vector<OverallPositionWrapperPtr> PositionKeeper::processQuote(std::vector<OverallPositionWrapperPtr>& out,
                                                                    const Quote& quote,
                                                                    std::set<std::string>& accountIds) {
    std::vector<AccountWrapperPtr> quoted;
    processQuote(out, quote, accountIds, quoted);
    return out;
}

namespace {
// The symbol's reference data for a quote's lots; false, logged, when there is none.
bool quotePricing(const std::string& symbol, LotPricing& pricing) {
    // The pricing is tried first, and the reference data is asked for just when the rates are not
    // known yet. That query can bring them in, which is why the pricing is read a second time.
    pricing = LotPricing::of(symbol);
    if (pricing.rates.known) return true;
    RefData ref;
    const int32_t code = RefDataManager::getInstance()->getRefData(symbol, ref);
    if (code != Tavrin::ENO_SUCC) {
        logBoth("symbol have no refdata, symbol = " + symbol + "|ret = " + std::to_string(code) +
                "|msg = " + Tavrin::eno_message(code));
        return false;
    }
    pricing = LotPricing::of(symbol);  // stored meanwhile
    return true;
}
}  // namespace

// A kept pricing is good while the change count stands where it was: kept at 7 and now at 8 means
// reading again. The result points either into the cache or at read, so read must outlive its use.
// A failure is not kept, and the next quote tries again.
const LotPricing* PositionKeeper::pricingOf(const Quote& quote, uint64_t ratesNow, LotPricing& read) {
    if (const KeptPricing* kept = _pricingById.find(quote.symbolId); kept && kept->asOf == ratesNow)
        return &kept->pricing;
    if (!quotePricing(quote.symbol, read)) return nullptr;
    // Kept as of the count taken before the read: a change during it makes the next quote read again.
    _pricingById.keep(quote.symbolId, KeptPricing{ratesNow, read});
    return &read;
}

// Stores the quote, revalues the symbol's lots and overall positions, then brings the accounts
// concerned up to date: those holding the symbol and those with pending orders in it. accountIds
// receives the ones with pending orders; quoted receives the accounts to publish. During a day end
// the last step is replaced by moves applied at the end.
void PositionKeeper::processQuote(std::vector<OverallPositionWrapperPtr>& out, const Quote& quote,
                                  std::set<std::string>& accountIds, std::vector<AccountWrapperPtr>& quoted,
                                  const LotPricing* known, uint64_t knownAsOf, QuoteLists lists) {
    // Refused before anything is stored: a NaN or infinity would run through the lots into the
    // sums of the position and account.
    if (!finitePrices(quote)) {
        logBoth("refused quote, prices must be finite numbers: " + quote.writeToJsonString());
        return;
    }
    // Read once for every lot and position of the symbol.
    LotPricing read;
    // The caller's pricing must also be for this very symbol; otherwise it is ignored and read
    // here.
    const bool given = known && known->rates.known && known->symbol == quote.symbol;
    const bool sidePrices = runMode() >= 2;
    Lock lock(_mutex);
    // Rates given by the caller but replaced since (a fill meanwhile may have summed with the new
    // ones): read again, so that what this quote leaves is what a computation now would make.
    const uint64_t ratesNow = RefDataManager::getInstance()->changeCount();
    if (!given || ratesNow != knownAsOf) {
        known = pricingOf(quote, ratesNow, read);
        if (known == nullptr) return;
    }
    const LotPricing& pricing = *known;
    const int64_t updatedMs = kiv::RZ_Util::nowMs();  // once for every position the quote revalues
    // Stored before the return for symbols nobody holds, so that a first fill later finds a quote
    // to revalue its lots with.
    storeLastQuote(quote);
    // A day end's quote moves the accounts by what its symbol changed and leaves them to the
    // day end's own recompute; the accounts it finds are kept for the day end's other quotes.
    const bool settling = _settling > 0;
    // A number for this quote, stamped on the day-end accounts it touches. Comparing the stamp
    // later picks them out, with no set to build and no flags to clear.
    const uint64_t dayEndQuote = settling ? ++_dayEndQuotes : 0;
    std::set<std::string> pendingAccounts;
    orders().getSymbolOrderAccounts(quote.symbol, pendingAccounts);
    // Outside a day end: the accounts to bring up to date, in id order, and whether each is published.
    struct Refresh {
        AccountWrapperPtr account;
        bool publish = false;
    };
    std::map<std::string, Refresh> toRefresh;
    for (const std::string& accountId : pendingAccounts) {
        KIV_CLOG("logic", info) << "account: " << accountId << " have pending orders for symbol: " << quote.symbol
                                << std::endl;
        AccountWrapperPtr account;
        int32_t found = Tavrin::ENO_SUCC;
        // A null result stands for failure, with the reason in found. Outside a day end the
        // account comes from queryAccount, and both the code and the pointer are tested.
        DayEndAccount* kept = settling ? dayEndAccountOf(accountId, kNoPlace, found) : nullptr;
        if (!settling) found = accounts().queryAccount(accountId, account);
        if (settling ? kept == nullptr : found != Tavrin::ENO_SUCC || !account) {
            logBoth("queryAccount error, ret:" + Tavrin::error_code_to_name(found) + "|account id = " + accountId);
            continue;
        }
        accountIds.insert(accountId);
        if (settling) {
            kept->quote = dayEndQuote;
            continue;
        }
        toRefresh[accountId] = {std::move(account), true};
    }
    auto bySymbol = kiv::findBySymbol(symbolOverallPositionMap, _levelsById, quote.symbol, quote.symbolId);
    // Both must be missing. With pending orders and no holder the accounts gathered above still
    // have to be refreshed.
    if (bySymbol == symbolOverallPositionMap.end() && pendingAccounts.empty()) {
        KIV_CLOG("logic", info) << "symbol have no position! && no account pending order for the symbol: "
                                << quote.symbol << std::endl;
        return;
    }
    if (settling) {
        if (bySymbol != symbolOverallPositionMap.end()) {
            // A day end's quote writes what it moved of its accounts under one account lock, at its end.
            std::vector<DayEndMove> moves = std::move(_dayEndMoves);
            // The member's storage is borrowed and emptied, so that one quote after another can
            // use the same room. KeepRoom hands it back on leaving this block, by exception as
            // well.
            moves.clear();
            struct KeepRoom {
                std::vector<DayEndMove>& room;
                std::vector<DayEndMove>& moves;
                ~KeepRoom() { room = std::move(moves); }
            } keepRoom{_dayEndMoves, moves};
            try {
                revalueDayEndHolders(bySymbol->second, quote, pricing, sidePrices, updatedMs, dayEndQuote,
                                     lists.positions ? &out : nullptr, moves);
            } catch (...) {
                applyDayEndMoves(moves);  // the holders revalued before keep their accounts' moves
                throw;
            }
            applyDayEndMoves(moves);
        }
        // The kept accounts are in id order: those of this quote go out so, each once.
        if (lists.accounts)
            for (const DayEndAccount& entry : _dayEndAccounts)
                if (entry.quote == dayEndQuote) quoted.push_back(entry.account);
        return;
    }
    if (bySymbol != symbolOverallPositionMap.end()) {
        if (lists.positions) out.reserve(out.size() + bySymbol->second.size());  // a position per account, mostly
        for (const auto& [accountId, byTradeAccount] : bySymbol->second) {
            AccountWrapperPtr account;
            // A holder whose account is not found is passed over with its lots as they were; the
            // other holders are still revalued.
            const int32_t found = accounts().queryAccount(accountId, account);
            if (found != Tavrin::ENO_SUCC || !account) {
                KIV_CLOG("logic", info) << "queryAccount error, ret:" << Tavrin::error_code_to_name(found) << std::endl;
                continue;
            }
            // Joins the entry made for pending orders, if there is one, whose publish flag then
            // stays true. An account that merely holds the symbol is published just when a
            // position of it was revalued.
            Refresh& refresh = toRefresh[accountId];
            refresh.account = account;
            if (revalueHeldSymbol(accountId, account, byTradeAccount, quote, pricing, sidePrices, updatedMs,
                                  lists.positions ? &out : nullptr, &_accountTotals[accountId]) != 0)
                refresh.publish = true;
        }
    }
    // In id order, each once (pending accounts may also hold the symbol).
    for (auto& [accountId, refresh] : toRefresh) {
        // The quote's rates serve its symbol's totals: no second read of its reference data.
        updateAccountDynamicIncrementally(refresh.account, &pricing, nullptr);
        // The pointer is moved out, so it must come after the refresh, which still needs the
        // account.
        if (refresh.publish && lists.accounts) quoted.push_back(std::move(refresh.account));
    }
}

// Revalues one account's positions in the quote's symbol and returns how many were done. out and
// changes may be null when the caller wants no list or no change marks.
size_t PositionKeeper::revalueHeldSymbol(const std::string& accountId, const AccountWrapperPtr& account,
                                         const TextMap<OverallPositionWrapperPtr>& byTradeAccount, const Quote& quote,
                                         const LotPricing& pricing, bool sidePrices, int64_t updatedMs,
                                         std::vector<OverallPositionWrapperPtr>* out, AccountTotals* changes) {
    size_t revalued = 0;
    for (const auto& [tradeAccount, overall] : byTradeAccount) {
        OpenPositionKeeperPtr looked;
        // The wrapper mostly carries its keeper, which saves the search through three map levels.
        // It is null in one made by makeCopy, for example; if the search fails too, that position
        // is left out of the count.
        const OpenPositionKeeperPtr* keeper = &overall->openKeeper;
        if (!*keeper) {
            const int32_t ret = getOpenPositionKeeper(accountId, quote.symbol, tradeAccount, looked, false);
            if (ret != Tavrin::ENO_SUCC) {
                if (logicWrites(kiv::kLogInfo))
                    KIV_CLOG("logic", info) << "getOpenPositionKeeper failed!position= " << overall->toString()
                                            << "|ret=" << ret << std::endl;
                continue;
            }
            keeper = &looked;
        }
        // The lots come first: updateDynamic computes no prices itself and just sums what the lots
        // hold.
        revalueLots(**keeper, quote, account->account.currency, pricing, sidePrices);
        overall->updateDynamic(*keeper, quote, updatedMs);
        if (changes) markSymbolChanged(*changes, quote.symbol, true);
        if (out) out->push_back(overall);
        ++revalued;
    }
    return revalued;
}

void PositionKeeper::updateOpenPositionsDynamic(const OpenPositionKeeperPtr& keeper, const Quote& quote,
                                                const std::string& currency, bool force) {
    updateOpenPositionsDynamic(keeper, quote, currency, force, LotPricing::of(quote.symbol));
}

void PositionKeeper::updateOpenPositionsDynamic(const OpenPositionKeeperPtr& keeper, const Quote& quote,
                                                const std::string& currency, bool force, const LotPricing& pricing) {
    // force switches side prices off: in run modes from 2 up the lots are then valued at the
    // quote's close, as they are in the lower modes.
    revalueLots(*keeper, quote, currency, pricing, runMode() >= 2 && !force);
}

double PositionKeeper::updateOpenPositionDynamic(const OpenPositionWrapperPtr& lot, const Quote& quote,
                                                 const std::string& currency, bool force) {
    return updateOpenPositionDynamic(lot, quote, currency, force, LotPricing::of(lot->position.symbol));
}

double PositionKeeper::updateOpenPositionDynamic(const OpenPositionWrapperPtr& lot, const Quote& quote,
                                                 const std::string& currency, bool force, const LotPricing& pricing) {
    // The single-lot form of the same rule. The returned number is what the lot's own
    // updateDynamic gives.
    return revalueLot(lot, quote, currency, pricing, runMode() >= 2 && !force);
}

void PositionKeeper::revalueLots(const OpenPositionKeeper& keeper, const Quote& quote, const std::string& currency,
                                 const LotPricing& pricing, bool sidePrices) {
    for (const auto& lot : keeper.longPositions) revalueLot(lot, quote, currency, pricing, sidePrices);
    for (const auto& lot : keeper.shortPositions) revalueLot(lot, quote, currency, pricing, sidePrices);
}

// Says whether revalueLotsAtClose may take the place of revalueLots. Without side prices both
// prices of a lot are the close; that price must be valid, the rates known, and debug logging off.
bool PositionKeeper::lotsAtClose(const Quote& quote, const LotPricing& pricing, bool sidePrices) {
    return !sidePrices && Tavrin::PriceUtil::valid_price(quote.close) && pricing.rates.known &&
           !logicWrites(kiv::kLogDebug);
}

// Checks none of the conditions itself, so ask lotsAtClose first. One close price serves both
// sides.
void PositionKeeper::revalueLotsAtClose(const OpenPositionKeeper& keeper, const Quote& quote,
                                        const std::string& currency, const LotPricing& pricing) {
    const double close = quote.close;
    for (const auto& lot : keeper.longPositions) lot->updateDynamicAt(close, currency, quote.timeExch, pricing);
    for (const auto& lot : keeper.shortPositions) lot->updateDynamicAt(close, currency, quote.timeExch, pricing);
}

// Chooses the prices and leaves the arithmetic to the lot. By default current and last are both
// the close; with side prices they are asked for separately and may differ.
double PositionKeeper::revalueLot(const OpenPositionWrapperPtr& lot, const Quote& quote, const std::string& currency,
                                  const LotPricing& pricing, bool sidePrices) {
    double current = quote.close;
    double last = quote.close;
    if (sidePrices) {
        // The price at which the lot would close: a long lot sells, a short one buys.
        const bool closesWithBuy = !lot->isLong();
        current = getQuotePrice(quote, closesWithBuy, 3);
        last = getQuotePrice(quote, closesWithBuy, 2);
    }
    return lot->updateDynamic(current, last, currency, quote.timeExch, pricing);
}

// Text for the logs, in key order: A = 1.5 gives " [A]=[1.5] ", and an empty map gives an empty
// text. The stream's default precision of six digits applies, so 1234567.8 appears as 1.23457e+06;
// do not read amounts back from it.
std::string mapToString(const std::map<std::string, double>& values) {
    std::ostringstream text;
    for (const auto& [key, value] : values) text << " [" << key << "]=[" << value << "] ";
    return text.str();
}

}  // namespace algo
