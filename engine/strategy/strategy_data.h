#pragma once
// Everything the engine holds about one strategy: its algo::StrategyInfo (static configuration,
// dynamic parameters, run state), the external configuration it was made with, the accounts its
// symbols trade through, the last quote and the overall positions of each of its symbols, its
// own long and short position records (in the run state), the parsed custom parameters of its
// analyzers, and five change flags that tell the owning strategy what to publish.
//
//   algo::StrategyData data(resName);
//   if (int32_t code = data.init(info, externalConfig)) return code;      // an ENO_ code, see init
//   data.clearChanges();
//   data.updateQuote(quote);
//   data.calcPositionOnQuote(quote);                                       // may raise two flags
//   if (data.isUrlPnlChanged()) publish(data.getDynamicRun());
//
// Ownership and threads: the strategy owns its copy (the class is copy-constructible; a copy
// duplicates every container) and changes it only from its own event handling, one event at a
// time, so nothing here takes a lock. The services it consults are those of its resource, found
// through algo::ResManager by the resource name at each call (an unknown name raises the
// registry's exception, which is not caught): the account keeper, the position keeper, the
// market-data manager and the resource clock ("now" below); reference data comes from
// algo::RefDataManager, the markets and run mode from algo::GlobalConfig. Those guard
// themselves.
//
// The last position record and quote looked up are remembered (a quote's handling asks for them
// several times); the mutable getDynamicRun and getStrategyInfo forget the record, so records
// are erased or replaced through a reference fetched after the last look-up, never through one
// held from before it.
//
// Failures: init and the instrument set-ups return codes and may leave the object partly
// filled; lookups and updates of a missing entry throw algo::StrategyException
// (ENO_STRATEGY_SYMBOL_ACCOUNT_INVALID 333, ENO_STRATEGY_SYMBOL_POSITION_CONFUSION 326,
// ENO_STRATEGY_UPDATE_ACCOUNT_FAILED 334, ENO_STRATEGY_UPDATE_OVERALL_POSITION_FAILED 335; -1 for
// a malformed input). Log lines of a strategy start with its id; an "error report"
// is one error line on "logic" and the same line on "error".

#include <cassert>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "engine/base/res_interface.h"
#include "engine/order/order_wrapper.h"
#include "engine/strategy/run_snapshot.h"
#include "engine/strategy/strategy_exception.h"
#include "engine/strategy/strategy_types.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/position.h"
#include "protocol/quote.h"
#include "protocol/strategy_conf.h"
#include "protocol/strategy_state.h"
#include "protocol/user.h"

namespace algo {

class StrategyData : public ResInterface {
  public:
    using OverallPositionsByTradeAccount = std::map<std::string, OverallPosition>;
    using SymbolParams = std::map<std::string, Json::Value>;

    explicit StrategyData(const std::string& resName) : ResInterface(resName) {}
    StrategyData(const StrategyData&) = default;
    ~StrategyData() override = default;

    // ---- construction and set-up ----

    // Copies info and config in first, whatever follows. Then:
    // ENO_STRATEGY_EXTERNAL_ONLY_SUPPORT_REMOTE (331) when being external (ST_SINGLE_EXTERNAL,
    // ST_MULITI_EXTERNAL) differs from remoteMode; ENO_STRATEGY_LANG_NOT_MATCH (306) for an
    // internal strategy not in SL_CPLUS_INTERNAL (no service asked yet); then initInstruments and
    // initAccountId, returning their first non-zero code.
    int32_t init(const StrategyInfo& info, const StrategyExternalConfig& config);
    // init of a throw-away object on "res-global" with a default external configuration.
    static int32_t checkStrategyInfo(const StrategyInfo& info);
    // The dynamic instruments: every symbol's reference data first (ENO_REFDATA_SYMBOL_NOTFOUND
    // (50) before any instrument is touched), then per instrument its account id (resolved when
    // empty, stored back), account, overall positions, position record and last quote; a failure
    // stops there.
    int32_t initInstruments();
    // The user's account of every market of the engine (algo::GlobalConfig):
    // ENO_ACCOUNT_USER_NOT_EXISTS (101) or ENO_ACCOUNT_NOT_EXISTS (102) when one is missing.
    int32_t initAccountId();
    // Newly focused symbols: ENO_STRATEGY_NO_SYMBOL_CONFIG (305) for none; resolved account ids are
    // written into the given instruments (the caller then appends them with addDynamicInstruments).
    // In a local back-test the symbol's quote restarts from a default one.
    int32_t initNewInstruments(std::vector<Instrument>& instruments);
    // Appended as given: no duplicate check, no flag.
    void addDynamicInstruments(const std::vector<Instrument>& instruments);

    // ---- lookups by symbol: the first dynamic instrument of the symbol wins ----

    // ENO_STRATEGY_SYMBOL_ACCOUNT_INVALID (333) for a symbol without one.
    Instrument& getDynamicInstrument(const std::string& symbol);
    std::string& getSymbolAccountId(const std::string& symbol);
    Account& getAccount(const std::string& symbol);
    // false (reported) when the symbol has no stored quote; out untouched then.
    bool getQuote(const std::string& symbol, Quote& out) const;
    // ENO_STRATEGY_SYMBOL_POSITION_CONFUSION (326). The form this class uses, and the form of the
    // strategy's own position look-ups; they differ in their message only.
    SymbolPositionList& getSymbolPosition(const std::string& symbol);
    // The same for the quote's symbol, found by its symbol id when it has one.
    SymbolPositionList& getSymbolPosition(const Quote& quote);
    SymbolPositionList& getStrategySymbolPosition(const std::string& symbol);

    // ---- updates ----

    void setAccounts(const std::vector<std::shared_ptr<Account>>& accounts);
    // ENO_STRATEGY_UPDATE_ACCOUNT_FAILED (334) for an unknown id.
    void updateAccount(const Account& account);
    // Only a symbol with a stored quote takes it; another is reported and dropped.
    void updateQuote(const Quote& quote);
    // ENO_STRATEGY_UPDATE_OVERALL_POSITION_FAILED (335) for an unknown symbol.
    void updateOverallPosition(const OverallPosition& position);
    // A change raises dynamicRunChanged; SS_TERMINATED is final.
    void setCurState(int32_t state);
    // The fill applied to its side (baseOrder.positionSide 1 or 2, else -1 after orderChanged is
    // raised); ENO_STRATEGY_SYMBOL_POSITION_CONFUSION (326) before any flag when the symbol has no
    // position record. The realised P&L.
    double calcPositonOnExecution(const ExecutionWrapperPtr& execution, int64_t timeMs, const Quote& quote);
    // Both sides valued on a usable quote; raises dynamicRunChanged and urlPnlChanged as they
    // report. ENO_STRATEGY_SYMBOL_POSITION_CONFUSION (326) for a symbol without a position record.
    void calcPositionOnQuote(const Quote& quote);

    // ---- queries ----

    // A stored quote with a symbol and a positive bid and ask.
    bool isQuoteReady() const;
    // A copy of the dynamic run whose only position record is the symbol's
    // (ENO_STRATEGY_SYMBOL_POSITION_CONFUSION (326), nothing copied, for a symbol without one). The
    // other symbols' records are never copied.
    StrategyDynamicRun copyDynamicRunOfSymbol(const std::string& symbol);
    // The dynamic run as a snapshot that shares with the last one every symbol's records that
    // did not change since (only those handed out by a mutable look-up, or all after
    // touchAllPositions or a mutable access to the whole run, are compared).
    RunSnapshotPtr takeRunSnapshot();
    // Every position record and the instrument list may have changed (settlement, ex-rights,
    // a change through the strategy's own position wrappers).
    // A symbol id (0: none) spares the set a symbol already touched since the last snapshot.
    void touchPositions(const std::string& symbol, uint32_t symbolId = 0) {
        if (allPositionsTouched_) return;
        if (const uint64_t* round = touchedById_.find(symbolId); round && *round == touchRound_) return;
        touchedSymbols_.insert(symbol);
        touchedById_.keep(symbolId, touchRound_);
    }
    void touchAllPositions() {
        allPositionsTouched_ = true;
        instrumentsTouched_ = true;
    }
    // Long plus short posUrPnL, 0 when that is zero within the tolerance;
    // ENO_STRATEGY_SYMBOL_POSITION_CONFUSION (326).
    double getSymbolUrPnL(const std::string& symbol);
    double getSymbolUrPnL(const Quote& quote);
    double getTotalUrPnL() const;
    double getTotalDailyOverallPnL() const;
    bool isExternal() const { return isExternalStrategyType(info.staticConf.type); }
    bool isMulti() const { return isMultiStrategyType(info.staticConf.type); }

    // ---- change flags: each mark stamps its time with now ----

    void markStaticChanged();
    void markDynamicParamChanged();
    void markDynamicRunChanged();
    void markUrlPnlChanged();
    void markOrderChanged();
    bool isStaticChanged() const { return staticChanged; }
    bool isDynamicParamChanged() const { return dynamicParamChanged; }
    bool isDynamicRunChanged() const { return dynamicRunChanged; }
    bool isUrlPnlChanged() const { return urlPnlChanged; }
    bool isOrderChanged() const { return orderChanged; }
    void clearChanges();

    // ---- plain accessors; a returned reference stays valid until the member changes ----

    // Mutable access to the run state may change the position records: the record cache goes.
    StrategyInfo& getStrategyInfo() {
        positionCache.drop();
        touchAllPositions();
        return info;
    }
    const StrategyInfo& getStrategyInfo() const { return info; }
    StrategyStaticConf& getStaticConf() { return info.staticConf; }
    StrategyDynamicRun& getDynamicRun() {
        positionCache.drop();
        touchAllPositions();
        return info.dynamicRun;
    }
    const StrategyDynamicRun& getDynamicRun() const { return info.dynamicRun; }
    const StrategyExternalConfig& getExternalConfig() const { return externalConfig; }
    const std::string& getStrategyId() const { return info.staticConf.id; }
    const std::string& getStrategyName() const { return info.staticConf.name; }
    std::string getUserId() const { return info.staticConf.userId; }
    int64_t getTimerInterval() const { return info.staticConf.timerInterval; }
    int64_t getHighTiming() const { return info.staticConf.highTiming; }
    int64_t getLowTiming() const { return info.staticConf.lowTiming; }
    int64_t getExternalHeartBeatInterval() const { return info.staticConf.externalHeartBeatInterval; }
    int64_t getExternalExecTimeout() const { return info.staticConf.externalExecTimeout; }
    StrategyPrepareData& getPrepareData() { return info.staticConf.prepareData; }
    std::vector<std::string>& getInstSet() { return info.staticConf.instSet; }
    std::vector<BarInterval>& getGran() { return info.staticConf.gran; }
    std::vector<std::string>& getMarkets() { return info.staticConf.markets; }
    std::vector<std::string> getInstrumentSymbols() const;
    bool isRemoteMode() const { return info.staticConf.remoteMode; }
    int32_t getState() const { return info.dynamicRun.state; }
    int32_t getProcState() const { return info.dynamicRun.procState; }
    double getPnL() const { return info.dynamicRun.PnL; }
    double getUrPnL() const { return info.dynamicRun.urPnL; }
    double getDailyPnL() const { return info.dynamicRun.dailyPnL; }
    double getOverallPnL() const { return info.dynamicRun.overallPnL; }
    std::vector<Instrument>& getDynamicInsts() {
        instrumentsTouched_ = true;
        return info.dynamicRun.dynamicInsts;
    }
    const std::vector<Instrument>& getDynamicInsts() const { return info.dynamicRun.dynamicInsts; }
    std::map<std::string, Account>& getAccounts() { return accounts; }
    std::vector<AnalyzerTemplate>& getInternalAnalyzers() { return internalAnalyzers; }
    const std::map<std::string, Json::Value>& getCustomParams() const { return customParams; }
    const std::map<std::string, SymbolParams>& getCustomSymbolParams() const { return customSymbolParams; }
    const std::map<std::string, OverallPositionsByTradeAccount>& getOverallPositions() const {
        return overallPositions;
    }
    const std::map<std::string, Quote>& getQuotes() const { return quotes; }
    const std::vector<std::string>& getInitSymbols() const { return initSymbols; }

    // No flag.
    void setPnL(double value) { info.dynamicRun.PnL = value; }
    void addCommission(double value) { info.dynamicRun.totalCommission += value; }
    void setUrPnL(double value) { info.dynamicRun.urPnL = value; }
    void setDailyPnL(double value) { info.dynamicRun.dailyPnL = value; }
    void setDailyUrPnL(double value) { info.dynamicRun.dailyUrPnL = value; }
    void setOverallPnL(double value) { info.dynamicRun.overallPnL = value; }
    void setAnalyzerDynamic(const std::map<std::string, AnalyzerDynamicRun>& analyzerDynamic) {
        instrumentsTouched_ = true;
        info.dynamicRun.analyzerDynamic = analyzerDynamic;
    }
    // startTime = now while it is 0; stopTime = now. No flag.
    void setStartTime();
    void setStopTime();
    // Raise dynamicRunChanged (setProcState only on a change).
    void setSystemMsg(const std::string& message);
    void setCustomMsg(const std::string& message);
    void setProcState(int32_t procState);
    // Raise staticChanged; setGran only for a non-empty list, setMstClockSec always.
    void setCommission(double commission);
    void setGran(const std::vector<BarInterval>& gran);
    void setMstClockSec(const std::map<int32_t, int64_t>& mstClockSec);

    // ---- maintenance of a running strategy ----

    // Copies of the first dynamic instrument of each symbol whose long and short quantities are
    // both zero, in symbol order, the kept symbols and symbols without a dynamic instrument left
    // out.
    std::vector<Instrument> getValuelessInstruments(const std::vector<Instrument>& kept) const;
    // Removes each symbol's overall positions, position record, quote and init entry; a missing
    // one is reported and skipped. 0.
    int32_t uninitValuelessInstruments(const std::vector<Instrument>& instruments);
    // Removes the symbol's first dynamic instrument; a missing one is logged. No flag.
    void delInstrumentFromDynamic(const Instrument& instrument);
    void delInstrumentsFromDynamic(const std::vector<Instrument>& instruments);
    // The static symbol pool becomes the distinct set codes and symbols given, its markets those
    // of their reference data; raises staticChanged.
    void setSymbolPool(const std::vector<std::string>& instSet, const std::vector<std::string>& symbols);
    // New analyzer parameters, all or nothing: every custom text is parsed first, and the first
    // that does not parse throws -1 with nothing changed. Then dynamicParam becomes the given one
    // with every analyzer's updateTime = now, and each analyzer's custom stores take the parsed
    // values. No flag (the caller raises dynamicParamChanged).
    void updateDynamicParam(const StrategyDynamicParam& param);
    // The analyzer's custom value from a JSON text (emptied for an empty text); -1 and nothing
    // changed when it does not parse.
    void resetCustomParam(const std::string& analyzerName, const std::string& text);
    // The analyzer's per-symbol values from JSON texts: an empty map empties them, otherwise the
    // symbols given are replaced and the others kept; -1 and nothing changed when a text does
    // not parse.
    void resetCustomSymbolParam(const std::string& analyzerName, const std::map<std::string, std::string>& texts);

  private:
    // The entry of a map by symbol that a look-up found last. The next look-up tries it, then its
    // successor, before searching the tree: a quote's handling asks for one symbol's entries
    // several times in a row, and the quotes of a bar come in symbol order. Dropped by
    // everything that may erase or replace entries (init, retirement, mutable access to the run
    // state); a copy of the data starts without one, as it would name the other object's node.
    // A key given with its symbol id (a replayed quote's) is found by the id once seen.
    template <typename Map>
    class LastFound {
      public:
        LastFound() = default;
        LastFound(const LastFound&) {}
        LastFound& operator=(const LastFound&) = delete;
        void drop() {
            valid = false;
            byId.drop();
        }
        typename Map::iterator find(Map& map, const std::string& key, uint32_t symbolId) {
            if (const auto* at = byId.find(symbolId)) {
                assert((*at)->first == key);
                return *at;
            }
            const auto found = find(map, key);
            if (found != map.end()) byId.keep(symbolId, found);
            return found;
        }
        typename Map::iterator find(Map& map, const std::string& key) {
            if (valid) {
                if (at->first == key) return at;
                const auto next = std::next(at);
                if (next != map.end() && next->first == key) return at = next;
            }
            const auto found = map.find(key);
            valid = found != map.end();
            if (valid) at = found;
            return found;
        }

      private:
        typename Map::iterator at{};
        bool valid = false;
        kiv::RZ_SymbolSlots<typename Map::iterator> byId;
    };

    // One analyzer's custom texts, parsed.
    struct ParsedAnalyzerParams {
        Json::Value custom;
        SymbolParams symbols;
    };

    int64_t now() const;
    // The first dynamic instrument of the symbol, or null.
    Instrument* findDynamicInstrument(const std::string& symbol);
    SymbolPositionList& symbolPositionOrThrow(const std::string& symbol, const char* separator, uint32_t symbolId = 0);
    // Steps shared by initInstruments and initNewInstruments for one symbol.
    void initSymbolPositions(const std::string& symbol, const std::string& accountId, const char* missingText);
    bool fetchLastQuote(const std::string& symbol);
    // -1 with the parse failure's text.
    [[noreturn]] void throwParseFailure(const std::string& analyzerName, const std::string& text) const;
    Json::Value parseCustomParam(const std::string& analyzerName, const std::string& text) const;
    SymbolParams parseCustomSymbolParams(const std::string& analyzerName,
                                         const std::map<std::string, std::string>& texts) const;
    void storeCustomSymbolParams(const std::string& analyzerName, SymbolParams parsed,
                                 const std::map<std::string, std::string>& texts);

    bool staticChanged = false;
    bool dynamicParamChanged = false;
    bool dynamicRunChanged = false;
    bool urlPnlChanged = false;
    bool orderChanged = false;
    StrategyExternalConfig externalConfig;
    StrategyInfo info;
    std::vector<AnalyzerTemplate> internalAnalyzers;
    std::map<std::string, Json::Value> customParams;
    std::map<std::string, SymbolParams> customSymbolParams;
    std::map<std::string, Account> accounts;
    std::map<std::string, OverallPositionsByTradeAccount> overallPositions;
    std::map<std::string, Quote> quotes;
    std::vector<std::string> initSymbols;
    LastFound<std::map<std::string, SymbolPositionList>> positionCache;
    LastFound<std::map<std::string, Quote>> quoteCache;
    LastFound<std::map<std::string, OverallPositionsByTradeAccount>> overallCache;
    // What may differ from the last run snapshot: the symbols whose records were handed out
    // mutable, every record, the instrument list and the analyzers' symbols.
    std::set<std::string> touchedSymbols_;
    // The snapshot round (counted by takeRunSnapshot) in which each symbol id was last put there.
    kiv::RZ_SymbolSlots<uint64_t> touchedById_;
    uint64_t touchRound_ = 1;
    bool allPositionsTouched_ = true;
    bool instrumentsTouched_ = true;
    RunSnapshotMaker runSnapshots_;
};

}  // namespace algo
