#pragma once
// A running strategy's own picture of itself: its accounts, positions, latest quotes and bars,
// profit and loss, focus symbols, analyzer parameters and match dates as the strategy service
// pushes them; the symbol pool of its configuration; and the history it downloads before it
// runs and every morning.
//
//   DataManager data({dataApi, &globalOption, &runtime});
//   data.init();                                  // bar cache, bar-signal client, progress bar
//   data.setStrategyInitInfo(initInfo);           // start-up answer of the strategy service
//   data.setSymbolPool();  data.reloadMatchDates();
//   const Tavrin::Account& account = data.getAccountBySymbol("600000.CS");
//
// Ownership: the strategy runtime owns the one data manager and outlives nothing it hands in:
// the data API, the configuration (the symbol pool lives in its strategy section) and the
// runtime are borrowed for the manager's life. The manager owns the bar-signal client, which
// owns the day's bar cache.
//
// Threads and locks: the runtime's handlers and the user's callbacks run on the loop thread one
// event at a time and share most members without a lock. The exceptions:
// - the process-wide `dataMutex()` guards the run state (`dynamicRun`, the positions derived from
//   it) and the analyzer parameters while a whole update or `getPositionSymbols` runs; none of
//   these calls another under it;
// - `bars` has its own mutex: the bar client's delivery thread calls setBar while the loop reads,
//   so getBar returns a copy;
// - `focusSymbols` has its own mutex: the bar client's threads read it;
// - the loop thread keeps per symbol whether its market data pass the analyzer's filter and
//   works it out again once `filterVersion_` moved: every change of the focus symbols or of the
//   run state moves it, after the change;
// - retries of the daily download sleep on a condition that onStopRequested wakes.
// Queries answer missing data with an error line and a shared empty record that lives until the
// process ends; only the account lookups by symbol or market and the analyzer lookup throw
// (StrategyException).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <json/value.h>

#include "engine/strategy/run_snapshot.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/bar.h"
#include "protocol/position.h"
#include "protocol/quote.h"
#include "protocol/strategy_state.h"
#include "protocol/user.h"
#include "strategy/data/strategy_exception.h"
#include "strategy/data/strategy_runtime.h"
#include "strategy/signal/signal_context.h"
#include "strategy/signal/signal_proxy.h"
#include "tavrin/data_api.h"
#include "tavrin/value_types.h"

struct GlobalOption;

namespace Tavrin {

class StrategyOption;

// The download progress bar of a strategy's first download: 70 cells, the percentage, a
// carriage return; a line end once finished. A subject, when set, is written on a line of its
// own before the first bar, so the bar says what it downloads.
class DownloadProgress : public DownloadSpi {
  public:
    bool on_progress(const std::string& title, double progress, double speed) override;
    void setSubject(std::string subject) {
        subject_ = std::move(subject);
        subjectShown_ = false;
    }

  private:
    std::string subject_;
    bool subjectShown_ = false;
    size_t retryShown_ = 0;  // the length of a line that ended with a retry note
};

// The listener of the daily downloads: draws nothing and asks the download to end once the
// strategy is told to stop.
class SilentProgress : public DownloadSpi {
  public:
    explicit SilentProgress(const StrategyRuntime* runtime) : runtime_(runtime) {}
    bool on_progress(const std::string& title, double progress, double speed) override;

  private:
    const StrategyRuntime* runtime_;
};

class DataManager : public SignalContext {
  public:
    struct Wiring {
        std::shared_ptr<DataApi> dataApi;
        GlobalOption* option = nullptr;     // its strategy section holds the pool
        StrategyRuntime* runtime = nullptr;
        // How many required fields the user may ask for (the login router's user record).
        int32_t requiredFieldsLimit = 100;
        // Pause after a failed daily download.
        int64_t retrySleepMs = 15000;
    };

    static constexpr int kDownloadAttempts = 4;
    static constexpr const char* kCalendarMarket = "CS";

    explicit DataManager(Wiring parts);
    ~DataManager() override;
    DataManager(const DataManager&) = delete;
    DataManager& operator=(const DataManager&) = delete;

    // The process-wide lock of the run state.
    static std::mutex& dataMutex();

    // ---- creation and wiring ----
    // The bar cache and bar-signal client; the progress bar on the download API. 0.
    int init();
    bool initBarNet(const std::string& userId, const kiv::RZ_Endpoint& endpoint, SignalProxy::NewBarCallback callback);
    void startSignalThread(int32_t tradeDate);
    FrameMap& getHistoryBars(FrameMap& result, const BarsByCountRequest& request);
    const std::shared_ptr<SignalProxy>& getSignalProxy() const { return signalProxy; }
    // Wakes a retry pause of the daily download; the runtime calls it when told to stop.
    void onStopRequested();

    // ---- updates ----
    // The quote in the public form, kept per symbol and valid until the symbol's next quote,
    // when market data of its symbol reach the analyzer (passesFilter); null, converting
    // nothing, for any other symbol. Loop thread.
    const Quote* setQuote(const algo::Quote& quote);
    void setBar(const algo::KBar& bar);
    void setAccount(const algo::Account& account);
    void setOverallPosition(const algo::OverallPosition& position);
    // Takes the whole run; the public positions of the symbols whose positions did not change
    // are kept, not converted again. The moving form takes the caller's run over.
    void setStrategyDynamicRun(const algo::StrategyDynamicRun& run);
    void setStrategyDynamicRun(algo::StrategyDynamicRun&& run);
    // The same from a run snapshot: after one applied before, only the entries whose change
    // count differs are converted and stored, the others not even compared.
    void setStrategyDynamicRun(const algo::RunSnapshotPtr& run);
    // The run as the last update left it (loop thread; other threads under dataMutex).
    const algo::StrategyDynamicRun& getStrategyDynamicRun() const { return dynamicRun; }
    // Takes every field of the run but `state`, `procState`, `dynamicInsts` and `analyzerDynamic`
    // (kept as stored), and the positions of the symbols it lists; keeps the other symbols.
    void updateStrategyDynamicRun(const algo::StrategyDynamicRun& run);
    void setStrategyInitInfo(const algo::StrategyInitInfo& info);
    void setFocusSymbols(const std::set<std::string>& symbols);
    void clearFocusSymbols();

    // ---- queries ----
    std::string getAccountId(const std::string& symbol);
    const Account& getAccountBySymbol(const std::string& symbol);
    const Account& getAccountByMarket(const std::string& market);
    Bar getBar(const std::string& symbol) const;
    const OverallPosition& getOverallPosition(const std::string& symbol, const std::string& tradeAccount);
    // Side 1 long, any other short.
    const SymbolPosition& getSymbolPosition(const std::string& symbol, int32_t side);
    std::vector<SymbolPosition> getSymbolPositions(const std::string& unused);
    std::vector<std::string> getPositionSymbols();
    bool hasLongPosition(const std::string& symbol) const;
    std::set<std::string> getFocusSymbols() const;
    bool isFocusSymbol(const std::string& symbol) const;
    // Whether market data of the symbol reach the analyzer: a focus symbol or one held long.
    // Loop thread: asks the focus set and the run only after either changed.
    bool passesFilter(const std::string& symbol);
    // The same, the symbol's record found by its id (a replayed quote's or bar's; 0 for none).
    bool passesFilter(const std::string& symbol, uint32_t symbolId);
    std::vector<std::string> getFocusAndPositionSymbols();
    // Whether the symbol is among getFocusAndPositionSymbols, without building the list: one
    // look-up in the focus set, then one in the run's positions under dataMutex (order entry).
    bool isFocusOrHeld(const std::string& symbol) const;
    std::vector<std::string> listFocusAndPositionSymbols();
    const StrategyPnL& getStrategyPnL() const { return strategyPnL; }
    BackTestResult& getBackTestResult() { return backTestResult; }
    // One analyzer's parameter by key; code 309 unless exactly one analyzer with an object.
    Json::Value getAnalyzerValue(const std::string& key) const;
    bool isSuspend(const std::string& symbol, int32_t date);
    bool isST(const std::string& symbol, int32_t date);
    bool isListed(const std::string& symbol, int32_t date);
    std::vector<std::string> getConstituentSymbols(const std::string& setCode, int32_t date);
    bool tryGetRefData(const std::string& symbol, RefData& out) const;

    // ---- strategy information, analyzer parameters, match dates ----
    // No lock of its own: setStrategyInitInfo holds dataMutex around it.
    void setStrategyInfo(const algo::StrategyInfo& info);
    void setStrategyDynamicParam(const algo::StrategyDynamicParam& param);
    // Throws StrategyException naming the market, period, index and reason when the calendar
    // cannot give the dates; they then stay as they were.
    void reloadMatchDates();
    bool isMatchDate(int32_t date) const;
    std::set<int32_t> getMatchDates() const { return {matchDates.begin(), matchDates.end()}; }

    // ---- symbol pool ----
    void setSymbolPool();
    void checkSymbolPool(const std::vector<std::string>& symbolSets, const std::vector<std::string>& symbols);
    std::vector<std::string> getSymbolPool(int32_t date) const;
    std::unordered_map<std::string, std::vector<std::string>> getSymbolPoolByMarket() const;
    bool getSymbolsOfSets(const std::vector<std::string>& codes, int32_t date,
                          std::map<std::string, std::vector<std::string>>& out, bool all) const;
    const std::vector<std::string>& getMarkets() const;
    std::vector<std::string> getAppointedSymbols(const std::string& code, int32_t date);

    // ---- history ----
    void setRequireFields(const std::vector<std::string>& fields);
    const std::set<std::string>& getRequiredFields() const { return requiredFields; }
    int getDownloadTables(int32_t tradeDate, bool first, std::string& tables, std::string& fullMinute,
                          std::string& partialMinute);
    // The strategy's history in one download; its result code, 0 when nothing ran.
    int rebuildDataNeeded(bool first);
    // Why the last download stopped because a request's tries ran out, as one line; empty when
    // it did not (or the download runs in another process).
    std::string downloadTriesRanOut() const;
    int rebuildMinBarNeeded(int32_t tradeDate);
    // The daily update of a live strategy: four attempts, pauses a stop ends.
    void prepareHistoryData(int32_t tradeDate);
    int checkBackTestDates();
    // A back-test's cash: StrategyException when it names a market the platform does not have,
    // or gives cash only to markets none of the strategy's symbols trades in.
    void checkBackTestCash() const;
    // Trading days of history kept in the day's cache.
    int32_t getCacheDays() const { return cacheDays; }

    // ---- SignalContext ----
    int32_t tradeDate() const override;
    int64_t nowMs() const override;
    std::vector<std::string> tradeMarkets() const override;
    std::vector<std::string> symbolPool(int32_t date) const override;
    std::vector<std::string> symbolPoolOfMarket(const std::string& market, int32_t date) const override;
    void sendCustomMessage(int32_t type, const std::string& text) override;
    void exitStrategy(int32_t code) override;
    void onNewBar(const algo::KBar& bar) override;

  private:
    StrategyOption& strategy() const;
    const std::string& instanceId() const;
    // What the loop thread keeps of a symbol's market data.
    struct SymbolMarket {
        Quote quote;                 // the latest quote that reached the analyzer
        uint64_t filterVersion = 0;  // filterVersion_ when `passes` was worked out; 0 never
        bool passes = false;
    };

    // A long or short quantity above 0 by more than the price margin.
    static bool isHeld(const algo::SymbolPositionList& positions);
    void putSymbolPositions(const std::string& symbol, const algo::SymbolPositionList& positions);
    // The public positions of the run's symbols whose positions differ from the stored run's;
    // all of them unless positionsFollowRun_. Under dataMutex, before the run is stored.
    void putChangedSymbolPositions(const algo::StrategyDynamicRun& run);
    // The stored run was replaced or merged: the filter is worked out again.
    void runChanged() { filterVersion_.fetch_add(1, std::memory_order_release); }
    bool passesFilter(SymbolMarket& market, const std::string& symbol);
    // The symbol's record, made on first use. A run of one symbol's market data finds it
    // without hashing the symbol again.
    SymbolMarket& marketOf(const std::string& symbol);
    SymbolMarket& marketOf(const std::string& symbol, uint32_t symbolId);
    void parseAnalyzerParams(const algo::StrategyDynamicParam& param);
    std::vector<std::string> historySymbols(int32_t tradeDate);
    // Sleeps up to ms unless a stop is requested; false when stopped.
    bool pauseUnlessStopped(int64_t ms);
    bool stopping() const;

    Wiring parts_;

    // Members of the strategy's picture, in the order they are released last to first.
    std::unordered_map<std::string, algo::Account> accountByMarket;
    std::unordered_map<std::string, Json::Value> analyzerParams;
    mutable std::mutex focusMutex_;
    std::unordered_set<std::string> focusSymbols;
    std::atomic<uint64_t> filterVersion_{1};
    std::unordered_set<int32_t> matchDates;
    std::shared_ptr<SignalProxy> signalProxy;
    std::shared_ptr<DownloadProgress> downloadProgress_;  // the first download's bar
    algo::StrategyDynamicRun dynamicRun;
    // Every symbol of dynamicRun has its public positions converted from that run's entry
    // (false after setStrategyInfo replaced the run alone).
    bool positionsFollowRun_ = false;
    // The snapshot dynamicRun is a copy of; null once anything else changed dynamicRun.
    algo::RunSnapshotPtr appliedRun_;
    BackTestResult backTestResult;
    StrategyPnL strategyPnL;
    std::unordered_map<std::string, SymbolMarket> markets_;  // loop thread only
    // The entry marketOf gave last (loop thread only); entries are never erased and a rehash
    // keeps them in place, so the pointer stays valid.
    std::pair<const std::string, SymbolMarket>* lastMarket_ = nullptr;
    kiv::RZ_SymbolSlots<std::pair<const std::string, SymbolMarket>*> marketById_;  // the same, by symbol id
    mutable std::mutex barsMutex_;
    std::unordered_map<std::string, Bar> bars;
    // bars' entries by the symbol id of a replayed bar (nothing erases them).
    kiv::RZ_SymbolSlots<std::unordered_map<std::string, Bar>::iterator> barsById_;
    std::unordered_map<std::string, Account> accounts;
    std::unordered_map<std::string, std::map<std::string, OverallPosition>> overallPositions;
    // overallPositions' symbol entries by the symbol id of a revalued position (nothing erases
    // them; an unordered_map's nodes stay in place).
    kiv::RZ_SymbolSlots<decltype(overallPositions)::iterator> overallById_;
    std::unordered_map<std::string, std::pair<SymbolPosition, SymbolPosition>> symbolPositions;
    std::atomic<bool> stopped{false};
    std::set<std::string> requiredFields;
    int32_t cacheDays = 1;

    std::mutex waitMutex_;
    std::condition_variable waitWake_;
    bool stopWoken_ = false;
};

}  // namespace Tavrin
