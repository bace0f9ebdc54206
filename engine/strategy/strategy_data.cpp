/*
 * Holds one strategy's working state and keeps it in step with the engine. Set-up copies the given
 * configuration, resolves accounts through the resource's account keeper, and creates a position
 * record, an overall-position entry and a quote entry for each focused symbol; the later update
 * calls accept only symbols and accounts that set-up has entered. Quotes and fills then pass
 * through the symbol's position record, and the change flags they raise tell the owner what to
 * publish. Apart from the flags, mutable look-ups note which symbols were touched, so that a run
 * snapshot compares only those. It takes no lock: one thread at a time must drive an object.
 */
#include "engine/strategy/strategy_data.h"

#include <algorithm>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_position_wrapper.h"
#include "engine/utils/quote_util.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

// A change flag is raised together with the time stamp of the record it belongs to.
void raise(bool& flag, int64_t& updateTime, int64_t now) {
    flag = true;
    updateTime = now;
}

using Tavrin::PriceUtil;

// Run modes below 2 count as a local back-test: 0 and 1 give true, 2 gives false. Relaxed ordering
// is enough because no other data is read on the strength of this value.
bool localBackTest() { return GlobalConfig::getInstance()->runMode.load(std::memory_order_relaxed) < 2; }

// Long plus short unrealised P&L of one symbol, 0 within the tolerance.
double symbolUrPnL(const SymbolPositionList& list) {
    // The tolerance removes rounding residue when the two sides cancel: 150 and -40 give 110,
    // while a leftover such as 1e-17 becomes exactly 0, provided it lies within the tolerance.
    const double sum = list.longPosition.posUrPnL + list.shortPosition.posUrPnL;
    return PriceUtil::is_zero(sum) ? 0 : sum;
}

}  // namespace

// ---- construction and set-up ----

int32_t StrategyData::init(const StrategyInfo& given, const StrategyExternalConfig& config) {
    // The caches hold map iterators, and assigning info below replaces the contents of the
    // position map. A cache kept across that assignment could hand out a dead entry.
    positionCache.drop();
    quoteCache.drop();
    overallCache.drop();
    touchAllPositions();
    info = given;
    externalConfig = config;
    const bool external = isExternal();
    // The two must agree in both directions: an internal strategy with remoteMode set is refused
    // here just like an external one without it.
    if (external != info.staticConf.remoteMode) {
        ALGO_LOG_FAILURE("External Strategy only support remote mode!");
        return Tavrin::ENO_STRATEGY_EXTERNAL_ONLY_SUPPORT_REMOTE;
    }
    if (!external && info.staticConf.lang != SL_CPLUS_INTERNAL) {
        ALGO_LOG_FAILURE("internal strategy only support c++");
        return Tavrin::ENO_STRATEGY_LANG_NOT_MATCH;
    }
    if (const int32_t code = initInstruments(); code != Tavrin::ENO_SUCC) return code;
    if (const int32_t code = initAccountId(); code != Tavrin::ENO_SUCC) return code;
    KIV_CLOG("logic", info) << "init stratedy data , info =" << info.writeToJsonString() << std::endl;
    return Tavrin::ENO_SUCC;
}

int32_t StrategyData::checkStrategyInfo(const StrategyInfo& info) {
    // The scratch object works on its own copy, so account ids resolved during the check are not
    // written back to the caller's info. The look-ups themselves are real and go to the global
    // resource's services.
    StrategyData scratch(kGlobalResName);
    return scratch.init(info, StrategyExternalConfig());
}

int32_t StrategyData::initInstruments() {
    touchAllPositions();
    // A reference, not a copy: account ids resolved in the loop below become part of the run
    // state.
    std::vector<Instrument>& instruments = info.dynamicRun.dynamicInsts;
    const std::string& id = getStrategyId();
    if (instruments.empty()) {
        KIV_CLOG("logic", warn) << id << "|no dynamic symbol gen, maybe first run" << std::endl;
        return Tavrin::ENO_SUCC;
    }
    for (const Instrument& instrument : instruments) {
        RefData refData;
        // Only the code matters here; the record itself is discarded. Running this as a separate
        // pass means that an unknown last symbol fails before the first one has been given an
        // account or a position entry.
        const int32_t code = RefDataManager::getInstance()->getRefData(instrument.symbol, refData);
        if (code != Tavrin::ENO_SUCC) return code;
    }
    UserAccountManager* accountKeeper = ResManager::getInstance()->getUserAccountManager(getResName());
    for (Instrument& instrument : instruments) {
        const std::string& symbol = instrument.symbol;
        if (instrument.accountId.empty()) {
            const int32_t code = accountKeeper->toAccountId(info.staticConf.userId, symbol, instrument.accountId);
            if (code != Tavrin::ENO_SUCC) {
                KIV_CLOG("error", any) << id << "|account not found! symbol=" << symbol << std::endl;
                return code;
            }
        }
        AccountWrapperPtr account;
        const int32_t code = accountKeeper->queryAccount(instrument.accountId, account);
        if (code != Tavrin::ENO_SUCC) {
            ALGO_LOG_FAILURE(id << "|account info not found! symbol=" << symbol << "|account id="
                                << instrument.accountId);
            return code;
        }
        // Keyed by the account's own id, so two symbols trading through the same account share one
        // entry, and the second simply overwrites it with the same account.
        accounts[account->account.id] = account->account;
        initSymbolPositions(symbol, instrument.accountId, "symbol have no strategy position!symbol=");
        // A missing quote does not fail set-up. fetchLastQuote has already created the map entry
        // by then, which is what lets updateQuote accept the symbol's first quote later.
        if (!fetchLastQuote(symbol)) {
            KIV_CLOG("logic", info) << id << "|symbol quote have not init!symbol=" << symbol << std::endl;
        }
        initSymbols.push_back(symbol);
    }
    return Tavrin::ENO_SUCC;
}

// Walks the markets of the engine, not those in the strategy's own configuration, so a user
// lacking an account in one engine market fails init even if the strategy never trades there.
// Results are merged with the accounts initInstruments stored.
int32_t StrategyData::initAccountId() {
    UserAccountManager* accountKeeper = ResManager::getInstance()->getUserAccountManager(getResName());
    const std::string& userId = info.staticConf.userId;
    for (const std::string& market : GlobalConfig::getInstance()->getMarkets()) {
        std::string accountId;
        int32_t code = accountKeeper->toAccountIdByMarket(market, userId, accountId);
        if (code != Tavrin::ENO_SUCC) {
            ALGO_LOG_FAILURE(getStrategyId() << "|account info not found! market=" << market << ",user = " << userId);
            return code;
        }
        AccountWrapperPtr account;
        code = accountKeeper->queryAccount(accountId, account);
        if (code != Tavrin::ENO_SUCC) {
            ALGO_LOG_FAILURE(getStrategyId() << "|account info not found! symbol=" << market
                                             << "|account id=" << accountId);
            return code;
        }
        accounts[account->account.id] = account->account;
    }
    return Tavrin::ENO_SUCC;
}

// Unlike initInstruments, this neither looks up reference data nor loads accounts: getAccount
// works for a new symbol only if its account is already in the map and the caller has appended the
// instrument with addDynamicInstruments. A failure part way leaves the entries of the earlier
// symbols in place.
int32_t StrategyData::initNewInstruments(std::vector<Instrument>& instruments) {
    touchAllPositions();
    const std::string& id = getStrategyId();
    KIV_CLOG("logic", debug) << id << "|init new focus symbol..." << std::endl;
    if (instruments.empty()) {
        // The same focus again, as a strategy sets it every morning; a run that focused nothing
        // is told so at its end.
        KIV_CLOG("logic", debug) << id << "|no new symbol focused!" << std::endl;
        return Tavrin::ENO_STRATEGY_NO_SYMBOL_CONFIG;
    }
    UserAccountManager* accountKeeper = ResManager::getInstance()->getUserAccountManager(getResName());
    for (Instrument& instrument : instruments) {
        const std::string& symbol = instrument.symbol;
        if (instrument.accountId.empty()) {
            const int32_t code = accountKeeper->toAccountId(info.staticConf.userId, symbol, instrument.accountId);
            if (code != Tavrin::ENO_SUCC) {
                ALGO_LOG_FAILURE(id << "|account not found! symbol=" << symbol);
                return code;
            }
        }
        initSymbolPositions(symbol, instrument.accountId, "|symbol have no strategy position, force init!symbol=");
        // A back-test begins from a blank quote instead of asking the market-data manager for the
        // last one. The entry must still exist, since updateQuote drops quotes for symbols without
        // one.
        if (localBackTest()) {
            quotes[symbol] = Quote();
        } else if (!fetchLastQuote(symbol)) {
            KIV_CLOG("logic", warn) << id << "|symbol have no available quote!symbol= " << symbol << std::endl;
        }
        initSymbols.push_back(symbol);
    }
    KIV_CLOG("logic", debug) << id << "|init new focus symbol finished" << std::endl;
    return Tavrin::ENO_SUCC;
}

void StrategyData::initSymbolPositions(const std::string& symbol, const std::string& accountId,
                                       const char* missingText) {
    PositionManager* positions = ResManager::getInstance()->getPositionManager(getResName());
    // The overall positions are queried afresh and overwritten each time, whereas the strategy's
    // own record below is created only when absent, so a strategy set up with saved positions
    // keeps them. Neither step erases a map node, so cached iterators stay valid.
    overallPositions[symbol] = positions->queryAccountSymbolOverallPositions(accountId, symbol);
    auto& bySymbol = info.dynamicRun.symbolPositionList;
    if (bySymbol.find(symbol) == bySymbol.end()) {
        KIV_CLOG("logic", info) << getStrategyId() << missingText << symbol << std::endl;
        SymbolPositionList fresh;
        fresh.longPosition.symbol = symbol;
        fresh.shortPosition.symbol = symbol;
        bySymbol.emplace(symbol, std::move(fresh));
    }
}

bool StrategyData::fetchLastQuote(const std::string& symbol) {
    MarketDataManager* marketData = ResManager::getInstance()->getMarketDataManager(getResName());
    // The subscript creates a default entry before the call, so the symbol has one even when false
    // is returned.
    return marketData->getQuoteLast(symbol, quotes[symbol], true);
}

void StrategyData::addDynamicInstruments(const std::vector<Instrument>& instruments) {
    instrumentsTouched_ = true;
    auto& dynamicInsts = info.dynamicRun.dynamicInsts;
    // Appending can reallocate the vector, so an Instrument reference or account id reference
    // obtained earlier must not be used afterwards. Look-ups take the first match: if a symbol is
    // listed with account a1 and appended again with a2, they still return a1.
    dynamicInsts.insert(dynamicInsts.end(), instruments.begin(), instruments.end());
}

// ---- lookups ----

Instrument* StrategyData::findDynamicInstrument(const std::string& symbol) {
    instrumentsTouched_ = true;  // handed out mutable
    for (Instrument& instrument : info.dynamicRun.dynamicInsts) {
        if (instrument.symbol == symbol) return &instrument;
    }
    return nullptr;
}

Instrument& StrategyData::getDynamicInstrument(const std::string& symbol) {
    Instrument* instrument = findDynamicInstrument(symbol);
    if (instrument == nullptr) {
        ALGO_LOG_FAILURE(getStrategyId() << "symbol instument not found! symbol=" << symbol);
        throw StrategyException("symbol instument not found! symbol=" + symbol,
                                Tavrin::ENO_STRATEGY_SYMBOL_ACCOUNT_INVALID);
    }
    return *instrument;
}

std::string& StrategyData::getSymbolAccountId(const std::string& symbol) {
    return getDynamicInstrument(symbol).accountId;
}

Account& StrategyData::getAccount(const std::string& symbol) {
    // Two steps: the symbol's first dynamic instrument names the account id, and that id selects
    // the account. A missing instrument already throws inside this call, with the same error code
    // as a missing account below.
    const std::string& accountId = getSymbolAccountId(symbol);
    const auto found = accounts.find(accountId);
    if (found == accounts.end()) {
        KIV_CLOG("error", any) << getStrategyId() << "instument account confusion! accoutid =" << accountId
                               << "|symbol = " << symbol << std::endl;
        throw StrategyException(getStrategyId() + "instument account confusion! accoutid=" + accountId +
                                    "|symbol = " + symbol,
                                Tavrin::ENO_STRATEGY_SYMBOL_ACCOUNT_INVALID);
    }
    return found->second;
}

bool StrategyData::getQuote(const std::string& symbol, Quote& out) const {
    const auto found = quotes.find(symbol);
    if (found == quotes.end()) {
        ALGO_LOG_FAILURE(getStrategyId() << "instument quote confusion! symbol=" << symbol);
        return false;
    }
    // True means only that an entry exists. It may still be the blank one made at set-up, so
    // callers that need prices must check them.
    out = found->second;
    return true;
}

SymbolPositionList& StrategyData::symbolPositionOrThrow(const std::string& symbol, const char* separator,
                                                        uint32_t symbolId) {
    // The caller may change the records: the next run snapshot compares them.
    touchPositions(symbol, symbolId);
    // The touch above happens on each look-up, even for callers that only read. The cost is one
    // extra comparison at the next snapshot; a missed touch would let the snapshot reuse an
    // outdated record.
    auto& bySymbol = info.dynamicRun.symbolPositionList;
    const auto found = positionCache.find(bySymbol, symbol, symbolId);
    if (found == bySymbol.end()) {
        const std::string text =
            getStrategyId() + separator + "instrument strategy position not exist! symbol=" + symbol;
        ALGO_LOG_FAILURE(text);
        throw StrategyException(text, Tavrin::ENO_STRATEGY_SYMBOL_POSITION_CONFUSION);
    }
    return found->second;
}

SymbolPositionList& StrategyData::getSymbolPosition(const std::string& symbol) {
    return symbolPositionOrThrow(symbol, "|");
}

SymbolPositionList& StrategyData::getSymbolPosition(const Quote& quote) {
    return symbolPositionOrThrow(quote.symbol, "|", quote.symbolId);
}

SymbolPositionList& StrategyData::getStrategySymbolPosition(const std::string& symbol) {
    return symbolPositionOrThrow(symbol, "");
}

// ---- updates ----

void StrategyData::setAccounts(const std::vector<std::shared_ptr<Account>>& given) {
    // The whole map is replaced, so references from getAccount are dead after this. Null pointers
    // are skipped, and when an id occurs twice the last one wins.
    accounts.clear();
    for (const auto& account : given) {
        if (account != nullptr) accounts[account->id] = *account;
    }
}

void StrategyData::updateAccount(const Account& account) {
    const auto found = accounts.find(account.id);
    if (found == accounts.end()) {
        const std::string text = getStrategyId() + "instument account confusion! accoutid=" + account.id;
        KIV_CLOG("error", any) << text << std::endl;
        throw StrategyException(text, Tavrin::ENO_STRATEGY_UPDATE_ACCOUNT_FAILED);
    }
    // Assigned in place: the map node stays, and a reference obtained earlier from getAccount sees
    // the new values.
    found->second = account;
}

void StrategyData::updateQuote(const Quote& quote) {
    const auto found = quoteCache.find(quotes, quote.symbol, quote.symbolId);
    if (found == quotes.end()) {
        ALGO_LOG_FAILURE(getStrategyId() << " instument quote confusion! symbol=" << quote.symbol);
        return;
    }
    // Overwriting the value keeps the node, so the iterator remembered in quoteCache remains
    // usable for the next quote.
    found->second = quote;
}

void StrategyData::updateOverallPosition(const OverallPosition& position) {
    const auto found = overallCache.find(overallPositions, position.symbol, position.symbolId);
    if (found == overallPositions.end()) {
        const std::string text = getStrategyId() + "instument postion confusion! symbol=" + position.symbol;
        KIV_CLOG("error", any) << text << std::endl;
        throw StrategyException(text, Tavrin::ENO_STRATEGY_UPDATE_OVERALL_POSITION_FAILED);
    }
    // Replaces the position of one trade account and leaves the symbol's others alone: with t1 and
    // t2 stored, an update for t2 does not alter t1. A trade account not seen before is added,
    // though an unknown symbol is refused above.
    found->second[position.tradeAccount] = position;
}

void StrategyData::setCurState(int32_t state) {
    StrategyDynamicRun& run = info.dynamicRun;
    // Tested before the equality check, so setting SS_TERMINATED a second time is also logged and
    // ignored. Setting any other current state again returns quietly without raising a flag, which
    // avoids a needless publish.
    if (run.state == SS_TERMINATED) {
        KIV_CLOG("logic", error) << "strategy already terminate!!!!" << std::endl;
        return;
    }
    if (run.state == state) return;
    markDynamicRunChanged();
    run.state = state;
}

double StrategyData::calcPositonOnExecution(const ExecutionWrapperPtr& execution, int64_t timeMs,
                                            const Quote& quote) {
    const BaseOrder& fill = execution->execution.baseOrder;
    // Looked up first so that an unknown symbol throws before orderChanged is raised. The look-up
    // also marks the symbol as touched, which makes the next snapshot compare its records after
    // this fill.
    SymbolPositionList& list = getSymbolPosition(fill.symbol);
    StrategyPositionListWrapper sides(fill.symbol, list);
    markOrderChanged();
    if (fill.positionSide != PS_LONG && fill.positionSide != PS_SHORT) {
        ALGO_LOG_FAILURE(getStrategyId() << "unexpected position side!" << execution->toString());
        throw StrategyException(getStrategyId() + "unexpected position side!", -1);
    }
    return sides.getPositionWrapper(fill.positionSide).processExecution(execution, timeMs, quote);
}

void StrategyData::calcPositionOnQuote(const Quote& quote) {
    // An unusable quote is ignored before the position look-up, so it does not throw even when its
    // symbol has no record.
    if (!isValid(quote)) return;
    StrategyPositionListWrapper sides(quote.symbol, getSymbolPosition(quote));
    bool positionChanged = false;
    bool pnlChanged = false;
    sides.processQuote(quote, positionChanged, pnlChanged);
    if (!positionChanged && !pnlChanged) return;
    // Both flags stamp the run record's time: one clock read serves them.
    const int64_t time = now();
    if (positionChanged) raise(dynamicRunChanged, info.dynamicRun.updateTime, time);
    if (pnlChanged) raise(urlPnlChanged, info.dynamicRun.updateTime, time);
}

// ---- queries ----

bool StrategyData::isQuoteReady() const {
    // One usable quote is enough; the other symbols may still be blank. Both prices must exceed 0
    // by more than the tolerance: bid 10.0 with ask 10.1 counts, bid 0 with ask 10.1 does not.
    // With no quotes stored the answer is false.
    return std::any_of(quotes.begin(), quotes.end(), [](const auto& entry) {
        const Quote& quote = entry.second;
        return !quote.symbol.empty() && !PriceUtil::equal_less_than(quote.bid, 0) &&
               !PriceUtil::equal_less_than(quote.ask, 0);
    });
}

RunSnapshotPtr StrategyData::takeRunSnapshot() {
    // The marks are reset only after the snapshot has been made. From then on a record must be
    // fetched again before it is changed: a change through a reference held from before this call
    // is not marked and can be missed by the next snapshot.
    RunSnapshotPtr snapshot =
        runSnapshots_.make(info.dynamicRun, touchedSymbols_,
                           {.everyRecord = allPositionsTouched_, .lists = instrumentsTouched_});
    touchedSymbols_.clear();
    // Advancing the round outdates all per-id marks at once, without clearing them. Say id 7 was
    // marked in round 1: a second touch in round 1 returns early, but in round 2 its stored 1 no
    // longer matches and the symbol is inserted again. This must go together with the clear above,
    // or touched symbols would stay out of the emptied set.
    ++touchRound_;
    allPositionsTouched_ = false;
    instrumentsTouched_ = false;
    return snapshot;
}

StrategyDynamicRun StrategyData::copyDynamicRunOfSymbol(const std::string& symbol) {
    const SymbolPositionList& record = getSymbolPosition(symbol);
    // The run is copied without its position records and the single wanted one is added after, so
    // the cost does not grow with the number of symbols held.
    StrategyDynamicRun copy = copyRunWithout(info.dynamicRun, RunLeaveOut::positions);
    copy.symbolPositionList.emplace(symbol, record);
    return copy;
}

double StrategyData::getSymbolUrPnL(const std::string& symbol) { return symbolUrPnL(getSymbolPosition(symbol)); }

double StrategyData::getSymbolUrPnL(const Quote& quote) { return symbolUrPnL(getSymbolPosition(quote)); }

double StrategyData::getTotalUrPnL() const {
    double total = 0;
    // The tolerance is applied per symbol before adding, so tiny residues of flat symbols do not
    // build up in the total. Reading the map directly also leaves the touch marks alone, unlike
    // getSymbolUrPnL.
    for (const auto& [symbol, list] : info.dynamicRun.symbolPositionList) total += symbolUrPnL(list);
    return total;
}

double StrategyData::getTotalDailyOverallPnL() const {
    double total = 0;
    for (const auto& [symbol, list] : info.dynamicRun.symbolPositionList) {
        total += list.longPosition.posDailyOverallPnL + list.shortPosition.posDailyOverallPnL;
    }
    return total;
}

std::vector<std::string> StrategyData::getInstrumentSymbols() const {
    std::vector<std::string> symbols;
    symbols.reserve(info.staticConf.instruments.size());
    // Taken from the static configuration, so symbols focused while running, which live in the
    // dynamic list, are not included.
    for (const Instrument& instrument : info.staticConf.instruments) symbols.push_back(instrument.symbol);
    return symbols;
}

// ---- change flags ----

int64_t StrategyData::now() const { return ResManager::getInstance()->getClock(getResName())->now(); }

void StrategyData::markStaticChanged() { raise(staticChanged, info.staticConf.updateTime, now()); }
void StrategyData::markDynamicParamChanged() { raise(dynamicParamChanged, info.dynamicParam.updateTime, now()); }
// This mark, the P&L mark and the order mark share the run record's updateTime, so the latest one
// sets it: a run change at 1000 followed by an order change at 1005 leaves 1005.
void StrategyData::markDynamicRunChanged() { raise(dynamicRunChanged, info.dynamicRun.updateTime, now()); }
void StrategyData::markUrlPnlChanged() { raise(urlPnlChanged, info.dynamicRun.updateTime, now()); }
void StrategyData::markOrderChanged() { raise(orderChanged, info.dynamicRun.updateTime, now()); }

// Lowers the flags only. Time stamps stay, and so do the touch marks, which takeRunSnapshot resets
// on its own schedule; publishing and snapshots therefore do not disturb each other.
void StrategyData::clearChanges() {
    staticChanged = false;
    dynamicParamChanged = false;
    dynamicRunChanged = false;
    urlPnlChanged = false;
    orderChanged = false;
}

// ---- plain setters ----

void StrategyData::setStartTime() {
    // Zero means not yet started, so the first start time survives later calls: set at 9000, it is
    // still 9000 after a call at 9500. The stop time, by contrast, is overwritten on each call.
    if (info.dynamicRun.startTime == 0) info.dynamicRun.startTime = now();
}

void StrategyData::setStopTime() { info.dynamicRun.stopTime = now(); }

void StrategyData::setSystemMsg(const std::string& message) {
    // The flag is raised even when the text is unchanged, unlike setProcState, which returns early
    // for an equal value.
    info.dynamicRun.systemMsg = message;
    markDynamicRunChanged();
}

void StrategyData::setCustomMsg(const std::string& message) {
    info.dynamicRun.customMsg = message;
    markDynamicRunChanged();
}

void StrategyData::setProcState(int32_t procState) {
    if (info.dynamicRun.procState == procState) return;
    markDynamicRunChanged();
    info.dynamicRun.procState = procState;
}

void StrategyData::setCommission(double commission) {
    info.staticConf.commission = commission;
    markStaticChanged();
}

void StrategyData::setGran(const std::vector<BarInterval>& gran) {
    // An empty list leaves the configured intervals and the flag as they are, so this setter
    // cannot be used to clear them.
    if (gran.empty()) return;
    info.staticConf.gran = gran;
    markStaticChanged();
}

void StrategyData::setMstClockSec(const std::map<int32_t, int64_t>& mstClockSec) {
    // A copy first: the argument may be the member itself.
    std::map<int32_t, int64_t> copy = mstClockSec;
    // getPrepareData hands out this member by reference, so a caller can edit it in place and pass
    // it back. The flag is raised in that case too, which is how such an edit gets noticed.
    info.staticConf.prepareData.mstClockSec = std::move(copy);
    markStaticChanged();
}

}  // namespace algo
