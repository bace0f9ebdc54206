/*
 * Turns the records the strategy service pushes into the public value types and keeps them in maps
 * that the queries read. A run update converts the changed positions, stores the run, derives the
 * profit and loss and then moves filterVersion_, so the next quote of a symbol works out again
 * whether it reaches the analyzer. init must come before initBarNet, startSignalThread and
 * getHistoryBars, which use signalProxy without a check. dataMutex covers whole run updates, while
 * bars and focusSymbols each have a lock of their own.
 */
#include "strategy/data/data_manager.h"

#include <algorithm>
#include <cassert>

#include "api/algo_converters.h"
#include "common/eno_codes.h"
#include "common/global_option.h"
#include "framework/codec/struct_fields.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"

#define DATA_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// The shared empty record of a kind: made once, never released, so references stay valid.
template <typename Record>
const Record& emptyRecord() {
    // One static exists per record type, so every miss of a kind hands out the same object; it is
    // const because a change would show up in all later misses.
    static const Record* const record = new Record();
    return *record;
}

}  // namespace

// Left allocated on purpose, so code that runs during static destruction can still lock it. The
// mutex is not recursive: a caller that already holds it would deadlock in getPositionSymbols,
// isFocusOrHeld or any of the run updates.
std::mutex& DataManager::dataMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

DataManager::DataManager(Wiring parts) : parts_(std::move(parts)) {}

DataManager::~DataManager() {
    // Set before the wake-up below, so a thread that wakes already finds the flag raised.
    stopped.exchange(true);
    onStopRequested();
    // The bar client's threads call back into this object: they end before anything else goes.
    signalProxy.reset();
}

// Hands out a mutable reference from a const method, since the options are borrowed and not part
// of this object's state. parts_.option must be set before any use.
StrategyOption& DataManager::strategy() const { return parts_.option->strategy; }

const std::string& DataManager::instanceId() const { return strategy().instance_id; }

// ---- creation and wiring ---------------------------------------------------------------------

int DataManager::init() {
    // The same cache pointer and data API go to the signal proxy, which also receives this object
    // as its context and calls back into it through the SignalContext methods.
    auto cache = std::make_shared<KBarDataProxy>(parts_.dataApi);
    signalProxy = std::make_shared<SignalProxy>(
        SignalProxy::Wiring{cache, parts_.dataApi, this, SignalSettings::fromOption(*parts_.option)});
    downloadProgress_ = std::make_shared<DownloadProgress>();
    // A data API without a downloader is accepted; the progress bar then exists but is registered
    // nowhere.
    if (parts_.dataApi->downloader) parts_.dataApi->downloader->register_spi(downloadProgress_);
    return 0;
}

bool DataManager::initBarNet(const std::string& userId, const kiv::RZ_Endpoint& endpoint,
                             SignalProxy::NewBarCallback callback) {
    return signalProxy->initSignal(userId, endpoint, std::move(callback));
}

void DataManager::startSignalThread(int32_t tradeDate) { signalProxy->startThread(tradeDate); }

FrameMap& DataManager::getHistoryBars(FrameMap& result, const BarsByCountRequest& request) {
    signalProxy->getBarsByCount(result, request);
    return result;
}

// Works before init too, when signalProxy is still null, and the destructor runs it again after
// any earlier call.
void DataManager::onStopRequested() {
    // Before the clients close: the bar client's close is then part of the stop.
    if (signalProxy) signalProxy->stop();
    {
        // The flag changes under the mutex that belongs to the condition: a waiter that has just
        // tested it and is about to sleep cannot miss the notification.
        std::lock_guard<std::mutex> guard(waitMutex_);
        stopWoken_ = true;
    }
    waitWake_.notify_all();
}

// ---- updates -----------------------------------------------------------------------------------

const Quote* DataManager::setQuote(const algo::Quote& quote) {
    SymbolMarket& market = marketOf(quote.symbol, quote.symbolId);
    // Tested before the conversion, so quotes of symbols the analyzer does not follow cost only
    // the record look-up and a version comparison in the usual case.
    if (!passesFilter(market, quote.symbol)) return nullptr;
    // Overwrites the symbol's record in place. A pointer returned for an earlier quote of the
    // symbol is the same pointer and now shows the new values.
    assign_from_algo_quote(market.quote, quote);
    return &market.quote;
}

void DataManager::setBar(const algo::KBar& bar) {
    // Converted before the lock is taken, so readers in getBar wait only for the move into the
    // map.
    Bar converted = from_algo_kbar(bar);
    std::lock_guard<std::mutex> guard(barsMutex_);
    kiv::entryForSymbol(bars, barsById_, bar.symbol, bar.symbolId)->second = std::move(converted);
}

// Fills both maps that the account look-ups go through: market to id, then id to public record.
// With two accounts in one market the later one answers for the market, while both stay reachable
// by id.
void DataManager::setAccount(const algo::Account& account) {
    accountByMarket[account.market] = account;
    accounts[account.id] = from_algo_account(account);
}

void DataManager::setOverallPosition(const algo::OverallPosition& position) {
    auto bySymbol = kiv::entryForSymbol(overallPositions, overallById_, position.symbol, position.symbolId);
    // The inner map is keyed by trade account, so one symbol held in two accounts keeps two
    // records.
    bySymbol->second[position.tradeAccount] = from_algo_overall_position(position);
}

// The pair's order is fixed as long first, short second; getSymbolPosition and getSymbolPositions
// rely on it.
void DataManager::putSymbolPositions(const std::string& symbol, const algo::SymbolPositionList& positions) {
    symbolPositions[symbol] = {from_algo_symbol_position(positions.longPosition),
                                from_algo_symbol_position(positions.shortPosition)};
}

void DataManager::putChangedSymbolPositions(const algo::StrategyDynamicRun& run) {
    const std::map<std::string, algo::SymbolPositionList>& stored = dynamicRun.symbolPositionList;
    auto before = stored.begin();
    // With A, C and D stored and a run listing B and C, the walk passes A and stops at C. B finds
    // no equal entry and is converted; C is compared with its stored entry and converted only if a
    // field differs.
    for (const auto& [symbol, positions] : run.symbolPositionList) {
        // Both maps are in symbol order: one walk finds every stored entry.
        while (before != stored.end() && before->first < symbol) ++before;
        // Equal records prove the public positions current only while positionsFollowRun_ holds;
        // otherwise the stored run may have been replaced without converting them, and every
        // listed symbol is converted.
        const bool unchanged = positionsFollowRun_ && before != stored.end() && before->first == symbol &&
                               kiv::sameFields(before->second, positions);
        if (!unchanged) putSymbolPositions(symbol, positions);
    }
}

void DataManager::setStrategyDynamicRun(const algo::StrategyDynamicRun& run) {
    std::lock_guard<std::mutex> guard(dataMutex());
    // From here the stored run is no longer a copy of a snapshot. Without the reset the next
    // snapshot would apply only its differences from the old one and leave this run's positions in
    // place.
    appliedRun_.reset();
    // Must precede the assignment below: afterwards the stored run would equal the new one and no
    // symbol would count as changed.
    putChangedSymbolPositions(run);
    dynamicRun = run;
    positionsFollowRun_ = true;
    strategyPnL = from_algo_strategy_pnl(dynamicRun);
    runChanged();
}

void DataManager::setStrategyDynamicRun(algo::StrategyDynamicRun&& run) {
    std::lock_guard<std::mutex> guard(dataMutex());
    appliedRun_.reset();
    putChangedSymbolPositions(run);
    // The argument is emptied here, so the comparison comes before it and the profit and loss is
    // computed from dynamicRun, not from run.
    dynamicRun = std::move(run);
    positionsFollowRun_ = true;
    strategyPnL = from_algo_strategy_pnl(dynamicRun);
    runChanged();
}

void DataManager::setStrategyDynamicRun(const algo::RunSnapshotPtr& run) {
    std::lock_guard<std::mutex> guard(dataMutex());
    // The run's own fields; the records and instruments stay where they are for the steps below.
    const bool sameInstruments = appliedRun_ && appliedRun_->instruments == run->instruments;
    // Compares which list the two snapshots refer to, not its contents. When it is the same one,
    // the stored copy is kept and a deep copy is saved; without an applied snapshot both flags are
    // false and the lists are copied.
    const bool sameAnalyzers = appliedRun_ && appliedRun_->analyzers == run->analyzers;
    // Moved aside because assigning the snapshot's head replaces the whole record, these three
    // members included.
    std::map<std::string, algo::SymbolPositionList> positions = std::move(dynamicRun.symbolPositionList);
    std::vector<algo::Instrument> instruments = std::move(dynamicRun.dynamicInsts);
    algo::RunSnapshot::Analyzers analyzers = std::move(dynamicRun.analyzerDynamic);
    dynamicRun = run->head;
    // The previous positions go back first, since both paths below need them: the incremental one
    // changes only some entries, and the full one compares against them.
    dynamicRun.symbolPositionList = std::move(positions);
    // (Not a conditional expression: its one type would copy the moved list too.)
    if (sameInstruments) {
        dynamicRun.dynamicInsts = std::move(instruments);
    } else {
        dynamicRun.dynamicInsts = *run->instruments;
    }
    if (sameAnalyzers) {
        dynamicRun.analyzerDynamic = std::move(analyzers);
    } else {
        dynamicRun.analyzerDynamic = *run->analyzers;
    }
    // The tests run from left to right, so appliedRun_ is dereferenced only when it is set. If the
    // snapshot before held 500 symbols and 3 of them changed, the callback runs for those 3,
    // updating the stored entry and its public form together.
    const bool followed = positionsFollowRun_ && appliedRun_ &&
                          algo::forEachChangedEntry(*appliedRun_, *run, [this](const algo::RunEntry& entry) {
                              dynamicRun.symbolPositionList[entry.symbol] = entry.positions;
                              putSymbolPositions(entry.symbol, entry.positions);
                          });
    if (!followed) {
        // Not the snapshot's successor (another update came between, or a symbol went away):
        // the whole run, compared as any other.
        algo::StrategyDynamicRun whole = run->toRun();
        // Entries the callback already updated are equal in both forms by now, so a walk that gave
        // up midway leaves nothing inconsistent for this comparison.
        putChangedSymbolPositions(whole);
        dynamicRun = std::move(whole);
    }
    // Replaced only after the comparison with the previous snapshot is finished. Holding the
    // pointer also keeps that snapshot alive for the next call.
    appliedRun_ = run;
    positionsFollowRun_ = true;
    strategyPnL = from_algo_strategy_pnl(dynamicRun);
    runChanged();
}

void DataManager::updateStrategyDynamicRun(const algo::StrategyDynamicRun& run) {
    std::lock_guard<std::mutex> guard(dataMutex());
    // A merged run matches no snapshot any more, so the next snapshot takes the full path.
    appliedRun_.reset();
    algo::StrategyDynamicRun& stored = dynamicRun;
    using Run = algo::StrategyDynamicRun;
    // An update carries the run's figures. The states come with their own events and the
    // instrument and analyzer lists with the whole run, so the stored ones stay; the records
    // are merged by symbol below. Every other field, one added to the record too, is taken.
    kiv::copyFieldsExcept(run, stored, &Run::state, &Run::procState, &Run::symbolPositionList, &Run::dynamicInsts,
                          &Run::analyzerDynamic);
    for (const auto& [symbol, positions] : run.symbolPositionList) {
        const auto [found, added] = stored.symbolPositionList.try_emplace(symbol);
        algo::SymbolPositionList& entry = found->second;
        // A newly added symbol is converted even if its positions equal a default record, because
        // no public record may exist for it yet. positionsFollowRun_ is not raised in this method:
        // symbols the update does not list may still lack their conversion.
        if (!added && positionsFollowRun_ && kiv::sameFields(entry, positions)) continue;
        entry.longPosition = positions.longPosition;
        entry.shortPosition = positions.shortPosition;
        putSymbolPositions(symbol, entry);
    }
    strategyPnL = from_algo_strategy_pnl(stored);
    runChanged();
}

void DataManager::setStrategyInitInfo(const algo::StrategyInitInfo& info) {
    std::lock_guard<std::mutex> guard(dataMutex());
    appliedRun_.reset();
    setStrategyInfo(info.strategyInfo);
    for (const algo::Account& account : info.accounts) setAccount(account);
    for (const auto& [symbol, byAccount] : info.symbolOverallPositions) {
        for (const auto& [tradeAccount, position] : byAccount) setOverallPosition(position);
    }
    // Converts every listed symbol without comparing, because setStrategyInfo has just replaced
    // the run on its own. Only after this loop may positionsFollowRun_ be raised again.
    for (const auto& [symbol, positions] : info.strategyInfo.dynamicRun.symbolPositionList) {
        putSymbolPositions(symbol, positions);
    }
    positionsFollowRun_ = true;
}

// Adds to the existing set and removes nothing; a caller that wants to replace the set calls
// clearFocusSymbols first.
void DataManager::setFocusSymbols(const std::set<std::string>& symbols) {
    std::lock_guard<std::mutex> guard(focusMutex_);
    for (const std::string& symbol : symbols) {
        DATA_LOG(debug) << "setFocusSymbols: insert " << symbol << std::endl;
        focusSymbols.insert(symbol);
    }
    // Moved after the insertions. If it moved first, the loop thread could work out an answer from
    // the old set and keep it under the new version.
    filterVersion_.fetch_add(1, std::memory_order_release);
}

void DataManager::clearFocusSymbols() {
    std::lock_guard<std::mutex> guard(focusMutex_);
    focusSymbols.clear();
    filterVersion_.fetch_add(1, std::memory_order_release);
}

// ---- queries -----------------------------------------------------------------------------------

std::string DataManager::getAccountId(const std::string& symbol) {
    const RefData ref = parts_.dataApi->get_ref_data(symbol);
    // A lot size of 0 or less marks a symbol the reference data does not know; it throws before
    // the market is looked up.
    if (ref.lot_size <= 0) throw StrategyException("Invalid Symbol: '" + symbol + "'");
    const auto found = accountByMarket.find(ref.trade_market);
    if (found == accountByMarket.end()) {
        DATA_LOG(error) << instanceId() << "symbol account not found! symbol=" << symbol << std::endl;
        throw StrategyException("symbol account not found! symbol");
    }
    return found->second.id;
}

namespace {

// Second step of both account look-ups. A market without an account has already thrown in the
// caller; an id without a public record ends here with a log line and the empty record.
const Account& accountOrEmpty(const std::unordered_map<std::string, Account>& accounts, const std::string& id,
                              const std::string& instanceId) {
    const auto found = accounts.find(id);
    if (found != accounts.end()) return found->second;
    DATA_LOG(error) << instanceId << " instrument account confusion! accoutid=" << id << std::endl;
    return emptyRecord<Account>();
}

}  // namespace

const Account& DataManager::getAccountBySymbol(const std::string& symbol) {
    return accountOrEmpty(accounts, getAccountId(symbol), instanceId());
}

const Account& DataManager::getAccountByMarket(const std::string& market) {
    const auto found = accountByMarket.find(market);
    if (found == accountByMarket.end()) {
        DATA_LOG(error) << instanceId() << "market account not found! market=" << market << std::endl;
        throw StrategyException("market account not found! market" + market);
    }
    return accountOrEmpty(accounts, found->second.id, instanceId());
}

Bar DataManager::getBar(const std::string& symbol) const {
    {
        // The scope ends before the error line, so nothing is logged under the lock. The returned
        // copy is made while the lock is still held.
        std::lock_guard<std::mutex> guard(barsMutex_);
        const auto found = bars.find(symbol);
        if (found != bars.end()) return found->second;
    }
    DATA_LOG(error) << instanceId() << " instrument bar not found! symbol=" << symbol << std::endl;
    return emptyRecord<Bar>();
}

const OverallPosition& DataManager::getOverallPosition(const std::string& symbol, const std::string& tradeAccount) {
    const char* const kConfusion = " instrument overall position confusion! symbol=";
    const auto found = overallPositions.find(symbol);
    if (found == overallPositions.end()) {
        DATA_LOG(error) << instanceId() << kConfusion << symbol << std::endl;
        return emptyRecord<OverallPosition>();
    }
    const std::map<std::string, OverallPosition>& byAccount = found->second;
    // An empty trade account picks the first one in key order: with accounts A1 and A2 stored, A1
    // answers. If there is none, begin equals end and the miss is handled below.
    auto chosen = tradeAccount.empty() ? byAccount.begin() : byAccount.find(tradeAccount);
    if (chosen == byAccount.end()) {
        DATA_LOG(error) << instanceId() << kConfusion << symbol << "|tradeAccount=" << tradeAccount << std::endl;
        return emptyRecord<OverallPosition>();
    }
    const OverallPosition& record = chosen->second;
    // A flat position reads like a missing one, but without an error line; any other figures in
    // the stored record are not passed on.
    if (record.long_qty == 0 && record.short_qty == 0) return emptyRecord<OverallPosition>();
    return record;
}

const SymbolPosition& DataManager::getSymbolPosition(const std::string& symbol, int32_t side) {
    const auto found = symbolPositions.find(symbol);
    if (found == symbolPositions.end()) {
        DATA_LOG(error) << instanceId() << " instrument symbol position confusion! symbol=" << symbol << std::endl;
        return emptyRecord<SymbolPosition>();
    }
    return side == 1 ? found->second.first : found->second.second;
}

std::vector<SymbolPosition> DataManager::getSymbolPositions(const std::string&) {
    std::vector<SymbolPosition> out;
    // Each held side gives its own record, so a symbol with 200 long and 100 short appears twice
    // and one with 200 long and 0 short once.
    for (const auto& [symbol, sides] : symbolPositions) {
        if (PriceUtil::greater_than(sides.first.pos_qty, 0)) out.push_back(sides.first);
        if (PriceUtil::greater_than(sides.second.pos_qty, 0)) out.push_back(sides.second);
    }
    return out;
}

bool DataManager::isHeld(const algo::SymbolPositionList& positions) {
    return PriceUtil::greater_than(positions.longPosition.posQty, 0) ||
           PriceUtil::greater_than(positions.shortPosition.posQty, 0);
}

std::vector<std::string> DataManager::getPositionSymbols() {
    std::lock_guard<std::mutex> guard(dataMutex());
    std::vector<std::string> out;
    for (const auto& [symbol, positions] : dynamicRun.symbolPositionList) {
        if (isHeld(positions)) out.push_back(symbol);
    }
    return out;
}

bool DataManager::isFocusOrHeld(const std::string& symbol) const {
    // isFocusSymbol has released focusMutex_ by the time dataMutex is taken, so the two locks are
    // not nested here.
    if (isFocusSymbol(symbol)) return true;
    std::lock_guard<std::mutex> guard(dataMutex());
    const auto found = dynamicRun.symbolPositionList.find(symbol);
    return found != dynamicRun.symbolPositionList.end() && isHeld(found->second);
}

// Takes no lock, so it belongs on the loop thread. Unlike isHeld it ignores short quantities: a
// symbol held only short is listed by getPositionSymbols but does not pass the analyzer's filter
// on that ground.
bool DataManager::hasLongPosition(const std::string& symbol) const {
    const auto found = dynamicRun.symbolPositionList.find(symbol);
    return found != dynamicRun.symbolPositionList.end() &&
           PriceUtil::greater_than(found->second.longPosition.posQty, 0);
}

std::set<std::string> DataManager::getFocusSymbols() const {
    std::lock_guard<std::mutex> guard(focusMutex_);
    return {focusSymbols.begin(), focusSymbols.end()};
}

bool DataManager::isFocusSymbol(const std::string& symbol) const {
    std::lock_guard<std::mutex> guard(focusMutex_);
    return focusSymbols.count(symbol) != 0;
}

bool DataManager::passesFilter(const std::string& symbol) { return passesFilter(marketOf(symbol), symbol); }

bool DataManager::passesFilter(const std::string& symbol, uint32_t symbolId) {
    return passesFilter(marketOf(symbol, symbolId), symbol);
}

DataManager::SymbolMarket& DataManager::marketOf(const std::string& symbol) {
    // Consecutive data of one symbol cost a string comparison instead of a hash look-up. The
    // address taken is that of the map's own node, which a rehash does not move.
    if (lastMarket_ == nullptr || lastMarket_->first != symbol) lastMarket_ = &*markets_.try_emplace(symbol).first;
    return lastMarket_->second;
}

DataManager::SymbolMarket& DataManager::marketOf(const std::string& symbol, uint32_t symbolId) {
    if (std::pair<const std::string, SymbolMarket>* const* kept = marketById_.find(symbolId)) {
        assert((*kept)->first == symbol);
        return (*kept)->second;
    }
    SymbolMarket& market = marketOf(symbol);
    // lastMarket_ is this symbol's entry here, because the call just above set it; keep must
    // therefore follow that call directly.
    marketById_.keep(symbolId, lastMarket_);
    return market;
}

bool DataManager::passesFilter(SymbolMarket& market, const std::string& symbol) {
    // Read before the answer is worked out. If the focus set changes from version 5 to 6
    // meanwhile, the answer is stored under 5 and the next call works it out again. A new record
    // has version 0 while the counter starts at 1, so its first use is worked out too.
    const uint64_t version = filterVersion_.load(std::memory_order_acquire);
    if (market.filterVersion != version) {
        market.passes = isFocusSymbol(symbol) || hasLongPosition(symbol);
        market.filterVersion = version;
    }
    return market.passes;
}

// The ordered set merges symbols that are both in focus and held, and the result comes out sorted.
std::vector<std::string> DataManager::getFocusAndPositionSymbols() {
    std::set<std::string> all = getFocusSymbols();
    for (std::string& symbol : getPositionSymbols()) all.insert(std::move(symbol));
    return {all.begin(), all.end()};
}

// The same union as getFocusAndPositionSymbols, but in no particular order.
std::vector<std::string> DataManager::listFocusAndPositionSymbols() {
    std::unordered_set<std::string> all;
    {
        std::lock_guard<std::mutex> guard(focusMutex_);
        all = focusSymbols;
    }
    for (std::string& symbol : getPositionSymbols()) all.insert(std::move(symbol));
    return {all.begin(), all.end()};
}

Json::Value DataManager::getAnalyzerValue(const std::string& key) const {
    if (analyzerParams.size() != 1) {
        throw StrategyException("instance need has one and only one strategy!", ENO_STRATEGY_ANALYZER_PARAMS_LOSS);
    }
    const Json::Value& value = analyzerParams.begin()->second;
    // Read through const access: a missing key must not add a member to the stored object.
    if (!value.isObject()) throw StrategyException("analyzer value not found!", ENO_STRATEGY_ANALYZER_PARAMS_LOSS);
    // A key that is not there yields a null JSON value and no exception; the caller gets a copy.
    return value[key];
}

bool DataManager::isSuspend(const std::string& symbol, int32_t date) { return parts_.dataApi->is_suspend(symbol, date); }

bool DataManager::isST(const std::string& symbol, int32_t date) { return parts_.dataApi->is_ST(symbol, date); }

bool DataManager::isListed(const std::string& symbol, int32_t date) { return parts_.dataApi->is_listed(symbol, date); }

std::vector<std::string> DataManager::getConstituentSymbols(const std::string& setCode, int32_t date) {
    return parts_.dataApi->get_symbols_by_set(setCode, date, false);
}

// Turns a standard exception from the reference data into false and leaves out unassigned when the
// call throws. True means only that the call returned: the lot size is not tested as it is in
// getAccountId.
bool DataManager::tryGetRefData(const std::string& symbol, RefData& out) const {
    try {
        out = parts_.dataApi->get_ref_data(symbol);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- SignalContext -------------------------------------------------------------------------------

int32_t DataManager::tradeDate() const { return parts_.runtime->getTradeDate(); }

int64_t DataManager::nowMs() const { return parts_.runtime->nowMs(); }

std::vector<std::string> DataManager::tradeMarkets() const { return strategy().market_symbols; }

std::vector<std::string> DataManager::symbolPool(int32_t date) const {
    // Date 0 stands for the current trade date; any other value is passed on as it is.
    return getSymbolPool(date == 0 ? tradeDate() : date);
}

std::vector<std::string> DataManager::symbolPoolOfMarket(const std::string& market, int32_t date) const {
    std::vector<std::string> out;
    // symbolPool returns a fresh list, so its strings can be moved out. An exception from
    // get_ref_data for one symbol ends the whole query, unlike in tryGetRefData.
    for (std::string& symbol : symbolPool(date)) {
        if (parts_.dataApi->get_ref_data(symbol).trade_market == market) out.push_back(std::move(symbol));
    }
    return out;
}

void DataManager::sendCustomMessage(int32_t type, const std::string& text) { parts_.runtime->sendCustomMsg(type, text); }

void DataManager::exitStrategy(int32_t code) { parts_.runtime->exitStrategy(code); }

// Only passes the bar on to the runtime; the map that getBar reads is filled by setBar.
void DataManager::onNewBar(const algo::KBar& bar) { parts_.runtime->onNewBar(bar); }

}  // namespace Tavrin
