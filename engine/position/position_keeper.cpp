#include "engine/position/position_keeper.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_keeper.h"
#include "engine/order/order_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/utils/asset_util.h"
#include "engine/utils/quote_util.h"
#include "framework/base/rz_time_provider.h"
#include "framework/event/event_subscription.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_short_text.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tavrin/price_util.h"

namespace algo {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::string keyText(const std::string& accountId, const std::string& symbol, const std::string& tradeAccount) {
    return accountId + "|symbol=" + symbol + "|tradeaccout=" + tradeAccount;
}

// Walks three key levels; 0 and the value, or the code of the first missing level (the log
// names the level).
template <typename Value, typename Log>
int32_t findLevels(PositionKeeper::Levels<Value>& map, const std::string& a, const std::string& b,
                   const std::string& c, Value& out, Log log) {
    auto first = map.find(a);
    if (first == map.end()) return log(Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND), Tavrin::ENO_POSITION_ACCOUNT_NOTFOUND;
    auto second = first->second.find(b);
    if (second == first->second.end())
        return log(Tavrin::ENO_POSITION_SYMBOL_NOTFOUND), Tavrin::ENO_POSITION_SYMBOL_NOTFOUND;
    auto third = second->second.find(c);
    if (third == second->second.end())
        return log(Tavrin::ENO_POSITION_TRADEACCOUNT_NOTFOUND), Tavrin::ENO_POSITION_TRADEACCOUNT_NOTFOUND;
    out = third->second;
    return Tavrin::ENO_SUCC;
}

bool positiveFinite(double x) { return std::isfinite(x) && Tavrin::PriceUtil::valid_price(x); }

// The rates read beforehand when they are the symbol's, else read now.
SymbolAssetRates ratesFor(const std::string& symbol, const LotPricing& pricing) {
    return symbol == pricing.symbol ? pricing.rates : AssetUtil::ratesOf(symbol);
}

// The prices a quote revalues with; one NaN would spread through every sum of the accounts.
bool finitePrices(const Quote& quote) {
    for (double x : {quote.close, quote.last, quote.preClose, quote.preSettle})
        if (!std::isfinite(x)) return false;
    return true;
}

void logBoth(const std::string& line) {
    KIV_CLOG("logic", error) << line << std::endl;
    KIV_CLOG("error", error) << line << std::endl;
}

}  // namespace

class PositionKeeper::AccountFieldsGuard {
  public:
    // The lock handed in, else the account keeper's own mutex.
    AccountFieldsGuard(const AccountStoreLock& lock, UserAccountKeeper& keeper)
        : _lock(lock), _keeperMutex(lock.lock ? nullptr : &keeper.mutex()) {
        if (_keeperMutex != nullptr) {
            _keeperMutex->lock();
        } else {
            _lock.lock();
        }
    }
    ~AccountFieldsGuard() {
        if (_keeperMutex != nullptr) {
            _keeperMutex->unlock();
        } else if (_lock.unlock) {
            _lock.unlock();
        }
    }
    AccountFieldsGuard(const AccountFieldsGuard&) = delete;
    AccountFieldsGuard& operator=(const AccountFieldsGuard&) = delete;

  private:
    const AccountStoreLock& _lock;
    std::recursive_mutex* const _keeperMutex;
};

void PositionKeeper::setLinks(PositionKeeperLinks links) {
    Lock lock(_mutex);
    _links = std::move(links);
}

UserAccountKeeper& PositionKeeper::accounts() {
    if (_links.accounts) return *_links.accounts;
    return *ResManager::getInstance()->getUserAccountManager(getResName());
}

kiv::RZ_ThreadRecMutex* PositionKeeper::orderSideMutex() {
    if (_links.orderSideMutex) return _links.orderSideMutex;
    // A record's router never changes once there is one: looked up until found, then kept, so a
    // fill or quote costs no registry look-up.
    if (kiv::RZ_ThreadRecMutex* known = _routerMutex.load(std::memory_order_acquire)) return known;
    DownStreamManager* router = ResManager::getInstance()->findDownStreamManager(getResName());
    if (router == nullptr) return nullptr;
    _routerMutex.store(&router->mutex(), std::memory_order_release);
    return &router->mutex();
}

OrderKeeper& PositionKeeper::orders() {
    if (_links.orders) return *_links.orders;
    return *ResManager::getInstance()->getOrderManager(getResName());
}

void PositionKeeper::writeAccountFields(const std::function<void()>& write) {
    AccountFieldsGuard accountFields(_links.accountLock, accounts());
    write();
}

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
    if (create) {
        OpenPositionKeeperPtr& slot = openPositionMap[accountId][symbol][tradeAccount];
        if (!slot) slot = std::make_shared<OpenPositionKeeper>();
        out = slot;
        return Tavrin::ENO_SUCC;
    }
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

OverallPosition PositionKeeper::getOverallPosition(const std::string& accountId, const std::string& symbol,
                                                   const std::string& tradeAccount) {
    Lock lock(_mutex);
    OverallPositionWrapperPtr found;
    if (getOverallPositionWrapperPtr(accountId, symbol, tradeAccount, found) != Tavrin::ENO_SUCC) return {};
    return found->position;
}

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

std::map<std::string, OverallPosition> PositionKeeper::queryAccountSymbolOverallPositions(const std::string& accountId,
                                                                                          const std::string& symbol) {
    Lock lock(_mutex);
    std::map<std::string, OverallPosition> out;
    TextMap<OverallPositionWrapperPtr> found;
    if (getAccountSymbolOverallPositionWrapperPtr(accountId, symbol, found) != Tavrin::ENO_SUCC) return out;
    for (const auto& [tradeAccount, overall] : found) out[tradeAccount] = overall->position;
    return out;
}

std::vector<OverallPositionWrapperPtr> PositionKeeper::getAccountOverallPositionWrappers(const std::string& accountId) {
    Lock lock(_mutex);
    std::vector<OverallPositionWrapperPtr> out;
    auto account = overallPositionMap.find(accountId);
    if (account == overallPositionMap.end()) return out;
    for (const auto& [symbol, byTradeAccount] : account->second)
        for (const auto& [tradeAccount, overall] : byTradeAccount) out.push_back(overall);
    return out;
}

OverallPositionList PositionKeeper::getAccountOverallPositions(const std::string& accountId) {
    OverallPositionList list;
    for (const auto& overall : getAccountOverallPositionWrappers(accountId))
        list.overallPositions.push_back(overall->position);
    return list;
}

// ---- lots and closed positions ----

namespace {
template <typename Keeper, typename Out>
void appendLots(const Keeper& keeper, Out& out) {
    out.insert(out.end(), keeper->longPositions.begin(), keeper->longPositions.end());
    out.insert(out.end(), keeper->shortPositions.begin(), keeper->shortPositions.end());
}
}  // namespace

std::vector<OpenPositionWrapperPtr> PositionKeeper::getAccountOpenPositions(const std::string& accountId) {
    Lock lock(_mutex);
    std::vector<OpenPositionWrapperPtr> out;
    auto account = openPositionMap.find(accountId);
    if (account == openPositionMap.end()) return out;
    for (const auto& [symbol, byTradeAccount] : account->second)
        for (const auto& [tradeAccount, keeper] : byTradeAccount) appendLots(keeper, out);
    return out;
}

namespace {
// The lots of one symbol's keepers: by trade account, long before short.
template <typename Visit>
void visitLevelLots(const PositionKeeper::TextMap<OpenPositionKeeperPtr>& symbolLevel, Visit visit) {
    for (const auto& [tradeAccount, keeper] : symbolLevel) {
        for (const auto& lot : keeper->longPositions) visit(lot);
        for (const auto& lot : keeper->shortPositions) visit(lot);
    }
}

// The lots of one symbol of an account's open lots, in the same order.
template <typename Visit>
void visitSymbolLots(const PositionKeeper::TextMap<PositionKeeper::TextMap<OpenPositionKeeperPtr>>& account,
                     const std::string& symbol, Visit visit) {
    auto bySymbol = account.find(symbol);
    if (bySymbol != account.end()) visitLevelLots(bySymbol->second, visit);
}
}  // namespace

template <typename Visit>
void PositionKeeper::forEachSymbolLot(const std::string& accountId, const std::string& symbol, Visit visit) {
    Lock lock(_mutex);
    auto account = openPositionMap.find(accountId);
    if (account == openPositionMap.end()) return;
    visitSymbolLots(account->second, symbol, visit);
}

std::vector<OpenPositionWrapperPtr> PositionKeeper::getAccountSymbolOpenPositions(const std::string& accountId,
                                                                                  const std::string& symbol) {
    std::vector<OpenPositionWrapperPtr> out;
    forEachSymbolLot(accountId, symbol, [&out](const OpenPositionWrapperPtr& lot) { out.push_back(lot); });
    return out;
}

std::vector<ClosedPositionWrapperPtr> PositionKeeper::getAccountClosedPositions(const std::string& accountId) {
    Lock lock(_mutex);
    std::vector<ClosedPositionWrapperPtr> out;
    auto account = closePositionMap.find(accountId);
    if (account == closePositionMap.end()) return out;
    for (const auto& [symbol, byTradeAccount] : account->second)
        for (const auto& [tradeAccount, keeper] : byTradeAccount) appendLots(keeper, out);
    return out;
}

// ---- credit values ----

namespace {
// A lot's part of its symbol's open credit value, with its debug line.
double lotCreditValue(const std::string& symbol, const SymbolAssetRates& rates, const OpenPositionWrapperPtr& lot) {
    const double lotValue = rates.marginValue(symbol, lot->position.qty, lot->position.price);
    KIV_CLOG("logic", debug) << "calculatePositionValue in openposistion symbol: " << symbol
                             << ", qty: " << lot->position.qty << ", price: " << lot->position.price
                             << ", positionValueTmp: " << lotValue << std::endl;
    return lotValue;
}
}  // namespace

bool PositionKeeper::getSymbolOpenPositionCreditValue(const std::string& accountId, const std::string& symbol,
                                                      PositionKeeper& positions, double& value) {
    value = 0;
    // The lots visited in place, the rates read once: the day end values every symbol of every
    // account.
    const SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
    positions.forEachSymbolLot(accountId, symbol,
                               [&](const OpenPositionWrapperPtr& lot) { value += lotCreditValue(symbol, rates, lot); });
    return true;
}

bool PositionKeeper::getSymbolPendingOrderCreditValue(const std::string& accountId, const std::string& symbol,
                                                      OrderKeeper& orderStore, double& value) {
    value = 0;
    OrderKeeper::OrderMap pending;
    orderStore.getAccountSymbolOrders(accountId, PE_OPEN, symbol, pending);
    for (const auto& [id, order] : pending) {
        if (logicWrites(kiv::kLogDebug))
            KIV_CLOG("logic", debug) << getResName() << "|pending order = " << order->toString() << std::endl;
        if (order->order.orderType == OT_MARKET) continue;
        const BaseOrder& base = order->order.baseOrder;
        double price = base.price;
        if (Tavrin::PriceUtil::is_zero(price)) {
            if (!_links.lastKBarPrice || !_links.lastKBarPrice(symbol, base.tradeDate, price)) {
                logBoth(getResName() + "|get last KBar fail|symbol = " + symbol +
                        "|date = " + std::to_string(base.tradeDate));
                continue;
            }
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

// ---- sets and quotes ----

namespace {
// Whether any overall position two levels down holds a position.
bool anyHeld(const PositionKeeper::TextMap<PositionKeeper::TextMap<OverallPositionWrapperPtr>>& levels) {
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

std::vector<std::string> PositionKeeper::getSymbolList() {
    KIV_CLOG("logic", debug) << "getSymbolSet" << std::endl;
    std::vector<std::string> held;
    {
        Lock lock(_mutex);
        held.reserve(symbolOverallPositionMap.size());
        for (const auto* level : sortedSymbolLevels())
            if (anyHeld(level->second)) held.push_back(level->first);
    }
    const std::set<std::string> pending = orders().getOpenOrderSymbols();
    if (pending.empty()) return held;
    std::vector<std::string> out;
    out.reserve(held.size() + pending.size());
    std::set_union(held.begin(), held.end(), pending.begin(), pending.end(), std::back_inserter(out));
    return out;
}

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
    if (quoteMap.erase(symbol) == 0) logBoth("settlement symbol confused. symbol: " + symbol + " not exist");
}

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
    calculateOverallPosition(account, symbol, tradeAccount, force, nullptr, nullptr, nullptr);
}

void PositionKeeper::calculateOverallPosition(const AccountWrapperPtr& account, const std::string& symbol,
                                              const std::string& tradeAccount, bool force,
                                              const OpenPositionKeeperPtr* knownKeeper, PositionRecord* known,
                                              const LotPricing* pricing) {
    const std::string& accountId = account->account.id;
    PositionRecord& record = known ? *known : recordOf(accountId, symbol, tradeAccount);
    // The keepers are read where they are held (the maps' slots stay put meanwhile): no owner
    // counts moved per fill.
    int32_t code = Tavrin::ENO_SUCC;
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
        code = getClosePositionKeeper(accountId, symbol, tradeAccount, lookedClose, false);
        closeKeeper = &lookedClose;
    }
    if (code != Tavrin::ENO_SUCC)
        KIV_CLOG("logic", warn) << "getClosePositionKeeper failed!symbol= " << symbol
                                << "|tradeAccount=" << tradeAccount << "|ret=" << code << std::endl;
    if (*openKeeper) {
        auto quote = quoteMap.find(symbol);
        if (quote == quoteMap.end())
            KIV_CLOG("logic", info) << "symbol:" << symbol << ", no last quote!!??" << std::endl;
        else if (pricing && pricing->symbol == symbol)
            updateOpenPositionsDynamic(*openKeeper, quote->second, account->account.currency, force, *pricing);
        else
            updateOpenPositionsDynamic(*openKeeper, quote->second, account->account.currency, force);
    }
    // The stored record computed anew in place when the two maps are its only holders: nobody
    // can see it change, and no record is made and dropped per fill.
    const OverallPositionWrapperPtr* overall = record.overall;
    OverallPositionWrapperPtr made;
    if (!(overall && *overall && overall->use_count() == 2 && *record.bySymbol == *overall &&
          (*overall)->remake(*account, symbol, tradeAccount, *openKeeper, *closeKeeper))) {
        made = OverallPositionWrapper::make(*account, symbol, tradeAccount, *openKeeper, *closeKeeper);
        overall = &made;
    }
    storeOverallPosition(*overall, record);
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << "current overall:accountId=" << accountId << "|symnol=" << symbol
                                << "|tradeAccount=" << tradeAccount << "|overall=" << (*overall)->toString()
                                << std::endl;
}

void PositionKeeper::addOverallPosition(const OverallPositionWrapperPtr& overall) {
    Lock lock(_mutex);
    const OverallPosition& p = overall->position;
    storeOverallPosition(overall, recordOf(p.accountId, p.symbol, p.tradeAccount));
}

void PositionKeeper::storeOverallPosition(const OverallPositionWrapperPtr& overall, PositionRecord& record) {
    const OverallPosition& p = overall->position;
    if (!record.totals) record.totals = &_accountTotals[p.accountId];
    AccountTotals& totals = *record.totals;
    if (!record.overall) {
        auto [level, added] = overallPositionMap[p.accountId].try_emplace(p.symbol);
        record.overallLevel = &level->second;
        record.overall = &level->second[p.tradeAccount];
        auto [bySymbol, newSymbol] = symbolOverallPositionMap.try_emplace(p.symbol);
        if (newSymbol) ++_symbolKeysAdded;
        record.bySymbol = &bySymbol->second[p.accountId][p.tradeAccount];
        if (added) indexSymbol(totals, *level);
    }
    if (*record.overall != overall) *record.overall = overall;
    if (*record.bySymbol != overall) *record.bySymbol = overall;
    markSymbolChanged(totals, p.symbol, false);
}

size_t PositionKeeper::RecordKeyHash::operator()(const RecordKeyView& key) const noexcept {
    // The trade account, a short text, folded in place (FNV-1a steps) rather than hashed apart.
    size_t hash = std::hash<std::string_view>()(key.symbol);
    for (const char c : key.tradeAccount) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return hash;
}

const LotPricing& PositionKeeper::pricingOf(const std::string& symbol) {
    const uint64_t asOf = RefDataManager::getInstance()->changeCount();
    auto [kept, added] = _fillPricing.try_emplace(symbol);
    if (added || kept->second.asOf != asOf) {
        kept->second.pricing = LotPricing::of(symbol);
        kept->second.asOf = asOf;
    }
    return kept->second.pricing;
}

namespace {
// map.find(key) through the key's bucket: the library's find walks a map of up to 20 entries
// comparing every key instead, which for text keys costs more than one hash.
template <typename Map>
typename Map::mapped_type* findInBucket(Map& map, const typename Map::key_type& key) {
    const size_t bucket = map.bucket(key);
    for (auto entry = map.begin(bucket); entry != map.end(bucket); ++entry)
        if (entry->first == key) return &entry->second;
    return nullptr;
}
}  // namespace

PositionKeeper::PositionRecord* PositionKeeper::findRecord(const std::string& accountId, const std::string& symbol,
                                                           const std::string& tradeAccount) {
    RecordMap* records = findInBucket(_records, accountId);
    if (records == nullptr) return nullptr;
    auto found = records->find(RecordKeyView{symbol, tradeAccount});
    return found == records->end() ? nullptr : &found->second;
}

PositionKeeper::PositionRecord& PositionKeeper::recordOf(const std::string& accountId, const std::string& symbol,
                                                         const std::string& tradeAccount) {
    RecordMap& records = _records[accountId];
    auto found = records.find(RecordKeyView{symbol, tradeAccount});
    if (found == records.end()) found = records.emplace(RecordKey{symbol, tradeAccount}, PositionRecord{}).first;
    return found->second;
}

namespace {

// Every cache line of an object, and the shared owner's count just before it (make_shared puts
// them together); a prefetch never faults.
void prefetchShared(const void* object, size_t size) {
    const char* begin = static_cast<const char*>(object);
    __builtin_prefetch(begin - 16);
    for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(begin + offset);
    __builtin_prefetch(begin + size - 1);
    // The compiler takes a function made only of prefetches for one doing nothing and drops its
    // calls (a keeper's lots were never fetched): an empty statement it must keep holds them.
    asm volatile("" : : "r"(begin));
}

// The first lots of each side: a fill sums them all, and seldom holds more than a few.
void prefetchLots(const OpenPositionKeeper& keeper) {
    constexpr size_t kLots = 4;
    for (const auto* lots : {&keeper.longPositions, &keeper.shortPositions})
        for (size_t i = 0; i < lots->size() && i < kLots; ++i)
            prefetchShared((*lots)[i].get(), sizeof(OpenPositionWrapper));
}

}  // namespace

void PositionKeeper::prefetchSlots(const PositionRecord& record) {
    for (const void* slot : {static_cast<const void*>(record.overall), static_cast<const void*>(record.open),
                             static_cast<const void*>(record.close), static_cast<const void*>(record.totals)})
        if (slot) __builtin_prefetch(slot);
}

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
        pointer = &slot;
    }
    return *pointer;
}

}  // namespace

const OpenPositionKeeperPtr& PositionKeeper::openKeeperOf(PositionRecord& record, const std::string& accountId,
                                                          const std::string& symbol, const std::string& tradeAccount) {
    return keeperIn(record.open, openPositionMap, accountId, symbol, tradeAccount);
}

const ClosePositionKeeperPtr& PositionKeeper::closeKeeperOf(PositionRecord& record, const std::string& accountId,
                                                            const std::string& symbol, const std::string& tradeAccount) {
    return keeperIn(record.close, closePositionMap, accountId, symbol, tradeAccount);
}

void PositionKeeper::dropClosedPositions(const std::string& accountId) {
    Lock lock(_mutex);
    closePositionMap.erase(accountId);
    auto records = _records.find(accountId);
    if (records == _records.end()) return;
    for (auto& [key, record] : records->second) record.close = nullptr;
}

void PositionKeeper::indexSymbol(AccountTotals& totals, const SymbolLevel& level) {
    auto at = std::lower_bound(totals.symbolIndex.begin(), totals.symbolIndex.end(), level.first,
                               [](const SymbolLevel* entry, const std::string& key) { return entry->first < key; });
    totals.symbolIndex.insert(at, &level);
}

void PositionKeeper::reindexSymbols(AccountTotals& totals, const TextMap<TextMap<OverallPositionWrapperPtr>>& levels) {
    totals.symbolIndex.clear();
    totals.symbolIndex.reserve(levels.size());
    for (const auto& entry : levels) totals.symbolIndex.push_back(&entry);
    std::sort(totals.symbolIndex.begin(), totals.symbolIndex.end(),
              [](const SymbolLevel* a, const SymbolLevel* b) { return a->first < b->first; });
}

ClosedPositionWrapperPtr PositionKeeper::addClosedPosition(const OpenPositionWrapperPtr& lot,
                                                           const ExecutionWrapper& execution,
                                                           const AccountWrapperPtr& account, const std::string& text) {
    Lock lock(_mutex);
    return addClosedPosition(lot, execution.execution.baseOrder, account, text, nullptr,
                             LotPricing::of(lot->position.symbol));
}

ClosedPositionWrapperPtr PositionKeeper::addClosedPosition(const OpenPositionWrapperPtr& lot, const BaseOrder& fill,
                                                           const AccountWrapperPtr& account, const std::string& text,
                                                           PositionRecord* fillRecord, const LotPricing& pricing) {
    ClosedPositionWrapperPtr closed =
        ClosedPositionWrapper::make(*lot, fill, *account, ratesFor(lot->position.symbol, pricing));
    closed->position.message = text;
    const std::string& accountId = account->account.id;
    const std::string& symbol = fill.symbol;
    const std::string& tradeAccount = lot->position.tradeAccount;
    PositionRecord& record =
        fillRecord && tradeAccount == fill.tradeAccount ? *fillRecord : recordOf(accountId, symbol, tradeAccount);
    const ClosePositionKeeperPtr& keeper = closeKeeperOf(record, accountId, symbol, tradeAccount);
    (fill.positionSide == PS_LONG ? keeper->longPositions : keeper->shortPositions).push_back(closed);
    return closed;
}

// ---- updates ----

int32_t PositionKeeper::processOrderUpdate(const OrderUpdate& update, PositionUpdateResult& result) {
    if (!update.hasExecution) {
        KIV_CLOG("logic", info) << " order has not execution" << std::endl;
        return Tavrin::ENO_SUCC;
    }
    const BaseOrder& fill = update.execution.baseOrder;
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
        PositionRecord* known = findRecord(fill.accountId, fill.symbol, fill.tradeAccount);
        if (known) prefetchSlots(*known);
        AccountWrapperPtr account;
        const int32_t found = accounts().queryAccount(fill.accountId, account);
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
        const LotPricing& pricing = pricingOf(fill.symbol);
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
        if (fill.positionSide != PS_LONG && fill.positionSide != PS_SHORT) return Tavrin::ENO_POSITION_CONFLICT_PARAM;
        std::vector<OpenPositionWrapperPtr>& lots = keeper->sideOf(fill.positionSide == PS_LONG);
        switch (fill.positionEffect) {
            case PE_OPEN:
                result.openPosition = lot;
                lots.push_back(std::move(lot));
                result.changed = true;
                break;
            case PE_CLOSE:
            case PE_CLOSE_TODAY:
            case PE_CLOSE_YESTERDAY:
                closeOldestLots(lots, fill, account, update.order.message, result, accountRecord, pricing);
                break;
            default:
                if (!lot) lot = OpenPositionWrapper::makeFromFill(fill, fill.qty, fill.created, pricing);
                logBoth("unkown  getPositionEffect!openPosition= " + lot->toString());
                return Tavrin::ENO_POSITION_CONFLICT_PARAM;
        }
        // The keeper the fill went to, unless the account record's id differs from the fill's:
        // then it is looked up under the record's id.
        calculateOverallPosition(account, fill.symbol, fill.tradeAccount, false, accountRecord ? &keeper : nullptr,
                                 accountRecord, &pricing);
        {
            AccountFieldsGuard accountFields(_links.accountLock, accounts());
            account->account.totalCommission += fill.commission;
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

void PositionKeeper::closeOldestLots(std::vector<OpenPositionWrapperPtr>& lots, const BaseOrder& fill,
                                     const AccountWrapperPtr& account, const std::string& text,
                                     PositionUpdateResult& result, PositionRecord* fillRecord,
                                     const LotPricing& pricing) {
    double remaining = fill.qty;
    size_t closedInFull = 0;
    while (closedInFull < lots.size()) {
        const OpenPositionWrapperPtr& oldest = lots[closedInFull];
        if (!Tavrin::PriceUtil::equal_greater_than(remaining, oldest->position.qty)) {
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
        result.removedOpenPositions.push_back(oldest);
        result.changed = true;
        remaining -= oldest->position.qty;
        ++closedInFull;
        if (logicWrites(kiv::kLogInfo))
            KIV_CLOG("logic", info) << "closedPosition full: " << oldest->toString() << "| execPos: " << remaining
                                    << std::endl;
        if (Tavrin::PriceUtil::is_zero(remaining)) {
            KIV_CLOG("logic", info) << "Just enough closedPosition, break it" << std::endl;
            break;
        }
    }
    lots.erase(lots.begin(), lots.begin() + static_cast<std::ptrdiff_t>(closedInFull));
    // A close beyond the holding books nothing: a lot for the excess would grow the position
    // the way the close meant to shrink it.
    if (Tavrin::PriceUtil::greater_than(remaining, 0)) {
        result.unmatchedQty = remaining;
        std::ostringstream line;
        line << "close exceeds the open position, unmatched qty: " << remaining << "|fill qty: " << fill.qty
             << "|account=" << fill.accountId << "|symbol=" << fill.symbol << "|tradeAccount=" << fill.tradeAccount;
        logBoth(line.str());
    }
}

void PositionKeeper::bookRealisedProfit(Account& account, const ClosedPosition& closed, const LotPricing& pricing) {
    double profit = closed.acPnL;
    if (closed.buyTradeDate != closed.sellTradeDate) {
        auto quote = quoteMap.find(closed.symbol);
        if (quote == quoteMap.end()) {
            logBoth("can't find lastQuote for " + closed.symbol);
        } else {
            const bool isLong = closed.positionSide == PS_LONG;
            const double closingPrice = isLong ? closed.sellPrice : closed.buyPrice;
            const double reference =
                Tavrin::PriceUtil::is_zero(quote->second.preSettle) ? quote->second.preClose : quote->second.preSettle;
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
    list.closedPositions = toClosedPositions(closed);
    event->setObject(list);
    server->sendEvent(event);
}

// In line (defined before their first use): a day end takes them twice per holder.
inline PositionKeeper::AccountShare PositionKeeper::AccountShare::of(const OverallPosition& p,
                                                              const SymbolAssetRates& rates) {
    AccountShare share;
    share.urPnL = p.acUrPnL;
    share.lastUrPnL = p.acLastUrPnL;
    share.marginProfit = rates.valueLessMargin(p.longLastUrPnL) + rates.valuePlusMargin(p.shortLastUrPnL);
    share.margin = p.longMargin + p.shortMargin;
    share.marketValue = p.longMarketValue + p.shortMarketValue;
    return share;
}

inline void PositionKeeper::AccountShare::add(const AccountShare& other, double sign) {
    urPnL += sign * other.urPnL;
    lastUrPnL += sign * other.lastUrPnL;
    marginProfit += sign * other.marginProfit;
    margin += sign * other.margin;
    marketValue += sign * other.marketValue;
}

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

void PositionKeeper::processQuote(std::vector<OverallPositionWrapperPtr>& out, const Quote& quote,
                                  std::set<std::string>& accountIds, std::vector<AccountWrapperPtr>& quoted,
                                  const LotPricing* known, uint64_t knownAsOf, QuoteLists lists) {
    if (!finitePrices(quote)) {
        logBoth("refused quote, prices must be finite numbers: " + quote.writeToJsonString());
        return;
    }
    // Read once for every lot and position of the symbol.
    LotPricing read;
    if (!known || known->symbol != quote.symbol || !known->rates.known) {
        knownAsOf = RefDataManager::getInstance()->changeCount();
        if (!quotePricing(quote.symbol, read)) return;
        known = &read;
    }
    const bool sidePrices = runMode() >= 2;
    Lock lock(_mutex);
    // Rates replaced before the lock (a fill meanwhile may have summed with the new ones): read
    // again, so that what this quote leaves is what a computation now would make.
    if (RefDataManager::getInstance()->changeCount() != knownAsOf) {
        if (!quotePricing(quote.symbol, read)) return;
        known = &read;
    }
    const LotPricing& pricing = *known;
    const int64_t updatedMs = kiv::RZ_Util::nowMs();  // once for every position the quote revalues
    // Copied once into a new entry (a day end erases each after its quote), not made and assigned.
    if (auto [stored, made] = quoteMap.try_emplace(quote.symbol, quote); !made) stored->second = quote;
    // A day end's quote moves the accounts by what its symbol changed and leaves them to the
    // day end's own recompute; the accounts it finds are kept for the day end's other quotes.
    const bool settling = _settling > 0;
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
    auto bySymbol = symbolOverallPositionMap.find(quote.symbol);
    if (bySymbol == symbolOverallPositionMap.end() && pendingAccounts.empty()) {
        KIV_CLOG("logic", info) << "symbol have no position! && no account pending order for the symbol: "
                                << quote.symbol << std::endl;
        return;
    }
    if (settling) {
        if (bySymbol != symbolOverallPositionMap.end()) {
            // A day end's quote writes what it moved of its accounts under one account lock, at its end.
            std::vector<DayEndMove> moves = std::move(_dayEndMoves);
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
            const int32_t found = accounts().queryAccount(accountId, account);
            if (found != Tavrin::ENO_SUCC || !account) {
                KIV_CLOG("logic", info) << "queryAccount error, ret:" << Tavrin::error_code_to_name(found) << std::endl;
                continue;
            }
            Refresh& refresh = toRefresh[accountId];
            refresh.account = account;
            if (revalueHeldSymbol(accountId, account, byTradeAccount, quote, pricing, sidePrices, updatedMs,
                                  lists.positions ? &out : nullptr, &_accountTotals[accountId]) != 0)
                refresh.publish = true;
        }
    }
    // In id order, each once (pending accounts may also hold the symbol).
    for (auto& [accountId, refresh] : toRefresh) {
        updateAccountDynamicIncrementally(refresh.account);
        if (refresh.publish && lists.accounts) quoted.push_back(std::move(refresh.account));
    }
}

void PositionKeeper::revalueDayEndHolders(const TextMap<TextMap<OverallPositionWrapperPtr>>& byAccount,
                                          const Quote& quote, const LotPricing& pricing, bool sidePrices,
                                          int64_t updatedMs, uint64_t dayEndQuote,
                                          std::vector<OverallPositionWrapperPtr>* out,
                                          std::vector<DayEndMove>& moves) {
    if (out) out->reserve(out->size() + byAccount.size());  // a position per account, mostly
    const bool atClose = lotsAtClose(quote, pricing, sidePrices);  // decided once for every lot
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
        // road below, step for step, without its loops and look-ups.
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
    size_t at = entry.nextPart;
    bool found = at < parts.size() && kiv::RZ_ShortText::same(parts[at].first, symbol);  // compared in line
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
    // Small enough to go in line at every holder of a quote; the rest is called.
    code = Tavrin::ENO_SUCC;
    if (place < _dayEndPlaces.size()) {
        const size_t last = _dayEndPlaces[place];
        if (last < _dayEndAccounts.size() && kiv::RZ_ShortText::same(_dayEndAccounts[last].id, accountId))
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

size_t PositionKeeper::revalueHeldSymbol(const std::string& accountId, const AccountWrapperPtr& account,
                                         const TextMap<OverallPositionWrapperPtr>& byTradeAccount, const Quote& quote,
                                         const LotPricing& pricing, bool sidePrices, int64_t updatedMs,
                                         std::vector<OverallPositionWrapperPtr>* out, AccountTotals* changes) {
    size_t revalued = 0;
    for (const auto& [tradeAccount, overall] : byTradeAccount) {
        OpenPositionKeeperPtr looked;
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
    revalueLots(*keeper, quote, currency, pricing, runMode() >= 2 && !force);
}

double PositionKeeper::updateOpenPositionDynamic(const OpenPositionWrapperPtr& lot, const Quote& quote,
                                                 const std::string& currency, bool force) {
    return updateOpenPositionDynamic(lot, quote, currency, force, LotPricing::of(lot->position.symbol));
}

double PositionKeeper::updateOpenPositionDynamic(const OpenPositionWrapperPtr& lot, const Quote& quote,
                                                 const std::string& currency, bool force, const LotPricing& pricing) {
    return revalueLot(lot, quote, currency, pricing, runMode() >= 2 && !force);
}

void PositionKeeper::revalueLots(const OpenPositionKeeper& keeper, const Quote& quote, const std::string& currency,
                                 const LotPricing& pricing, bool sidePrices) {
    if (lotsAtClose(quote, pricing, sidePrices)) {
        revalueLotsAtClose(keeper, quote, currency, pricing);
        return;
    }
    for (const auto& lot : keeper.longPositions) revalueLot(lot, quote, currency, pricing, sidePrices);
    for (const auto& lot : keeper.shortPositions) revalueLot(lot, quote, currency, pricing, sidePrices);
}

bool PositionKeeper::lotsAtClose(const Quote& quote, const LotPricing& pricing, bool sidePrices) {
    return !sidePrices && Tavrin::PriceUtil::valid_price(quote.close) && pricing.rates.known &&
           !logicWrites(kiv::kLogDebug);
}

void PositionKeeper::revalueLotsAtClose(const OpenPositionKeeper& keeper, const Quote& quote,
                                        const std::string& currency, const LotPricing& pricing) {
    const double close = quote.close;
    for (const auto& lot : keeper.longPositions) lot->updateDynamicAt(close, currency, quote.timeExch, pricing);
    for (const auto& lot : keeper.shortPositions) lot->updateDynamicAt(close, currency, quote.timeExch, pricing);
}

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

void PositionKeeper::updateAccountDynamicIncrementally(const AccountWrapperPtr& account, const LotPricing* pricing,
                                                       PositionRecord* record) {
    AccountTotals* totals = record ? record->totals : nullptr;
    if (!totals) {
        auto found = _accountTotals.find(account->account.id);
        if (found != _accountTotals.end()) totals = &found->second;
    }
    // The debug lines name every symbol's values as they are computed: the full road then.
    if (!totals || !totals->complete || logicWrites(kiv::kLogDebug)) {
        updateAccountDynamic(account);
        return;
    }
    refreshSymbolTotals(account->account.id, *totals, pricing, record);
    applyAccountTotals(account, *totals);
}

void PositionKeeper::markSymbolChanged(const std::string& accountId, const std::string& symbol, bool revalued) {
    markSymbolChanged(_accountTotals[accountId], symbol, revalued);
}

void PositionKeeper::markSymbolChanged(AccountTotals& totals, const std::string& symbol, bool revalued) {
    if (!totals.complete) return;  // the next update computes every part anyway
    // Changes piling up without an update (a day end's quotes): the next one computes all.
    if (totals.changed.size() > totals.bySymbol.size()) {
        totals.complete = false;
        totals.changed.clear();
        return;
    }
    totals.changed.emplace_back(symbol, revalued);
}

double PositionKeeper::openCreditOf(const std::string& accountId, const std::string& symbol) {
    double value = 0;
    getSymbolOpenPositionCreditValue(accountId, symbol, *this, value);
    return value;
}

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

PositionKeeper::SymbolTotals PositionKeeper::fillSymbolTotals(const std::string& accountId, const std::string& symbol,
                                                              PositionRecord& record, bool withCredit,
                                                              const SymbolAssetRates* rates) {
    if (record.overallLevel == nullptr) return symbolTotalsOf(accountId, symbol, withCredit, rates);
    // A symbol's keepers stay once there are any (until their account goes): found once.
    if (withCredit && record.openLevel == nullptr) record.openLevel = symbolLotsOf(openLotsOf(accountId), symbol);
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
    part.level = &byTradeAccount;
    // Read once for the share and the credit value (getSymbolOpenPositionCreditValue's sum).
    SymbolAssetRates read;
    if (!known) read = AssetUtil::ratesOf(symbol);
    const SymbolAssetRates& rates = known ? *known : read;
    for (const auto& [tradeAccount, overall] : byTradeAccount) {
        part.share.add(AccountShare::of(overall->position, rates));
        ++part.positions;
    }
    if (withCredit && symbolLots != nullptr)
        visitLevelLots(*symbolLots, [&](const OpenPositionWrapperPtr& lot) {
            part.openCredit += lotCreditValue(symbol, rates, lot);
        });
    return part;
}

void PositionKeeper::rebuildAccountTotals(const std::string& accountId, AccountTotals& totals) {
    totals.bySymbol.clear();
    totals.changed.clear();
    totals.summed = 0;
    totals.complete = true;
    // Before any rate is read: a change meanwhile shows as a moved count.
    totals.ratesAsOf = RefDataManager::getInstance()->changeCount();
    auto held = overallPositionMap.find(accountId);
    if (held == overallPositionMap.end()) return;
    // The account's symbols in order, each walked in place rather than looked up again.
    if (totals.symbolIndex.size() != held->second.size()) reindexSymbols(totals, held->second);
    totals.bySymbol.reserve(totals.symbolIndex.size());
    const auto* openLots = openLotsOf(accountId);
    for (const SymbolLevel* entry : totals.symbolIndex) {
        SymbolTotals part = symbolTotalsOf(entry->first, entry->second, symbolLotsOf(openLots, entry->first), true);
        // A symbol without overall positions takes no part (pending orders are read afresh).
        if (part.positions != 0) totals.bySymbol.emplace_back(entry->first, part);
    }
}

void PositionKeeper::refreshSymbolTotals(const std::string& accountId, AccountTotals& totals,
                                         const LotPricing* pricing, PositionRecord* fillRecord) {
    for (const auto& [symbol, revalued] : totals.changed) {
        const SymbolAssetRates* rates = pricing && pricing->symbol == symbol ? &pricing->rates : nullptr;
        PositionRecord* record = rates ? fillRecord : nullptr;  // the record of this symbol
        auto at = totals.bySymbol.begin();
        // The place the record found last, while it still holds the symbol; else searched.
        if (record && record->partHint < totals.bySymbol.size() && totals.bySymbol[record->partHint].first == symbol)
            at += static_cast<std::ptrdiff_t>(record->partHint);
        else
            at = std::lower_bound(totals.bySymbol.begin(), totals.bySymbol.end(), symbol,
                                  [](const auto& entry, const std::string& key) { return entry.first < key; });
        const bool known = at != totals.bySymbol.end() && at->first == symbol;
        const size_t index = static_cast<size_t>(at - totals.bySymbol.begin());
        const bool creditKept = revalued && known;
        SymbolTotals part = record ? fillSymbolTotals(accountId, symbol, *record, !creditKept, rates)
                                   : symbolTotalsOf(accountId, symbol, !creditKept, rates);
        if (creditKept) part.openCredit = at->second.openCredit;
        if (part.positions == 0) {
            if (known) {
                totals.bySymbol.erase(at);
                totals.summed = std::min(totals.summed, index);
            }
        } else if (known) {
            markTermsChanged(totals, index, at->second, part);
            at->second = part;
        } else {
            at = totals.bySymbol.emplace(at, symbol, part);
            totals.summed = std::min(totals.summed, index);
        }
        if (record) record->partHint = static_cast<size_t>(at - totals.bySymbol.begin());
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
    for (; i < count; ++i) sum += value(parts[i].second);
    return sum;
}
}  // namespace

void PositionKeeper::markTermsChanged(AccountTotals& totals, size_t index, const SymbolTotals& was,
                                      const SymbolTotals& now) {
    constexpr auto same = kiv::RZ_Util::sameBits;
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
        totals.termRunning.resize(count / AccountTotals::kSumStride * terms);
        totals.positionsRunning.resize(count / AccountTotals::kSumStride);
        const auto addTerm = [&](size_t term, auto value) {
            return addColumn<AccountTotals::kSumStride>(parts, std::min(totals.summed, totals.termSummed[term]),
                             totals.termRunning, term, terms, value);
        };
        sums.held = addTerm(0, [](const SymbolTotals& p) { return std::fabs(p.openCredit); });
        sums.share.urPnL = addTerm(1, [](const SymbolTotals& p) { return p.share.urPnL; });
        sums.share.lastUrPnL = addTerm(2, [](const SymbolTotals& p) { return p.share.lastUrPnL; });
        sums.share.marginProfit = addTerm(3, [](const SymbolTotals& p) { return p.share.marginProfit; });
        sums.share.margin = addTerm(4, [](const SymbolTotals& p) { return p.share.margin; });
        sums.share.marketValue = addTerm(5, [](const SymbolTotals& p) { return p.share.marketValue; });
        sums.positions = addColumn<AccountTotals::kSumStride>(parts, std::min(totals.summed, totals.termSummed[terms]),
                                   totals.positionsRunning, 0, 1, [](const SymbolTotals& p) { return p.positions; });
        totals.summed = count;
        std::fill(std::begin(totals.termSummed), std::end(totals.termSummed), count);
        sums.symbols = count;
        return sums;
    }
    auto part = totals.bySymbol.begin();
    auto order = pending.begin();
    // Both lists walked in symbol order, as one sorted union.
    while (part != totals.bySymbol.end() || order != pending.end()) {
        const bool hasPart = part != totals.bySymbol.end() && (order == pending.end() || part->first <= *order);
        const bool hasOrder = order != pending.end() && (part == totals.bySymbol.end() || *order <= part->first);
        const std::string& symbol = hasPart ? part->first : *order;
        ++sums.symbols;
        if (debug) KIV_CLOG("logic", debug) << "calculate symbol pending order,symbol = " << symbol << std::endl;
        double pendingValue = 0;
        if (hasOrder) getSymbolPendingOrderCreditValue(accountId, symbol, orders(), pendingValue);
        sums.held += std::fabs(pendingValue);
        sums.frozen += std::fabs(pendingValue);
        if (debug) KIV_CLOG("logic", debug) << "Credit freeze value:" << pendingValue << ", symbol: " << symbol << std::endl;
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
    std::sort(pending.begin(), pending.end());
    const AccountSums sums = sumAccountParts(accountId, totals, pending);
    AccountFieldsGuard accountFields(_links.accountLock, accounts());
    Account& a = account->account;
    KIV_CLOG("logic", debug) << "account=" << accountId << "|cash=" << a.cash << "|bonus=" << a.bonus
                             << "|available=" << a.cashAvailable << "|symbolSet=" << sums.symbols
                             << "|overallPositionssize=" << sums.positions << std::endl;
    const double available = a.cash - sums.held + sums.share.marginProfit - a.totalCommission;
    KIV_CLOG("logic", debug) << "current cashAvailable : " << accountId << " : " << available << std::endl;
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
    if (found != Tavrin::ENO_SUCC || !account) {
        KIV_CLOG("logic", error) << "queryAccount error, ret:" << Tavrin::error_code_to_name(found) << std::endl;
        return;
    }
    updateAccountDynamicIncrementally(account);
}

std::vector<OverallPositionWrapperPtr> PositionKeeper::updateAccountPoisitionAvailableQty(
    std::vector<OverallPositionWrapperPtr>& out, const std::string& accountId, int64_t time) {
    KIV_CLOG("logic", info) << "updateAccountPoisitionAvailableQty, accountId = " << accountId << std::endl;
    Lock lock(_mutex);
    auto account = openPositionMap.find(accountId);
    if (account == openPositionMap.end()) {
        KIV_CLOG("logic", info) << "accountId: " << accountId << " have no overallPosition" << std::endl;
        return out;
    }
    for (const auto& [symbol, byTradeAccount] : account->second) {
        for (const auto& [tradeAccount, keeper] : byTradeAccount) {
            KIV_CLOG("logic", info) << "OpenPosition info, accountId = " << accountId << "|symbol = " << symbol
                                    << "|tradeAccount = " << tradeAccount << std::endl;
            for (const auto& lot : keeper->longPositions) lot->calcAvailableQty(time);
            for (const auto& lot : keeper->shortPositions) lot->calcAvailableQty(time);
            OverallPositionWrapperPtr overall;
            if (findLevels(overallPositionMap, accountId, symbol, tradeAccount, overall, [](int32_t) {}) !=
                Tavrin::ENO_SUCC)
                continue;
            overall->updateAvailableQty(keeper, time);
            out.push_back(overall);
        }
    }
    return out;
}

std::vector<ClosedPosition> toClosedPositions(const std::vector<ClosedPositionWrapperPtr>& closed) {
    std::vector<ClosedPosition> out;
    out.reserve(closed.size());
    for (const auto& c : closed) out.push_back(c->position);
    return out;
}

std::string mapToString(const std::map<std::string, double>& values) {
    std::ostringstream text;
    for (const auto& [key, value] : values) text << " [" << key << "]=[" << value << "] ";
    return text.str();
}

}  // namespace algo
