#pragma once
// The positions of one engine resource: the open lots, closed positions and overall positions
// of every account, symbol and trade account, and the last quote of every symbol. Fills
// (processOrderUpdate) open lots or close the oldest lots first; quotes (processQuote) revalue
// the lots, overall positions and accounts of their symbol; the order checks and the strategy
// side read the overall positions.
//
//   algo::PositionUpdateResult result;
//   int32_t code = keeper.processOrderUpdate(update, result);   // 0, or the account's code / 154
//   algo::OverallPosition held = keeper.getOverallPosition("u1-CS", "600000.CS", "ch-ta");
//   auto byTradeAccount = keeper.queryAccountSymbolOverallPositions("u1-CS", "600000.CS");
//
// Collaborators: the account keeper, the order store and the clock of the resource, found in
// the resource registry under the keeper's name unless setLinks hands others in (tests, fuzz).
// Locking: the keeper is one recursive mutex, taken by every public operation (the
// calculate/add operations expect the caller to hold it). Account fields are written while
// also holding the account keeper's mutex (PositionKeeperLinks::accountLock), always taken
// after the keeper's; the order store's lock comes after both. Nothing is published while
// the account lock is held. Wrappers handed out are shared and stay valid after replacement.
// Operations are virtual so that a test's double can stand in for the keeper.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/account/account_wrapper.h"
#include "engine/base/res_interface.h"
#include "engine/position/overall_position_wrapper.h"
#include "engine/position/position_lots.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/order.h"
#include "protocol/position.h"
#include "protocol/quote.h"
#include "protocol/trade_gateway.h"

namespace algo {

class UserAccountKeeper;
class OrderKeeper;
class Clock;

// What one fill changed.
struct PositionUpdateResult {
    std::vector<ClosedPositionWrapperPtr> closedPositions;     // in the order made
    std::vector<OpenPositionWrapperPtr> removedOpenPositions;  // lots closed in full
    OpenPositionWrapperPtr openPosition;                       // the lot opened or left reduced
    bool changed = false;
    // The part of a closing fill that found no lot to close: booked nowhere.
    double unmatchedQty = 0;
};

// The account keeper's mutex as two calls, so the keeper does not depend on its type.
struct AccountStoreLock {
    std::function<void()> lock;
    std::function<void()> unlock;
};

struct PositionKeeperLinks {
    UserAccountKeeper* accounts = nullptr;  // null: the resource's
    OrderKeeper* orders = nullptr;          // null: the resource's
    Clock* clock = nullptr;                 // null: the resource's
    // Epoch milliseconds of the wall clock, which the position check's session window reads
    // (not the resource's clock). Empty: the process's time provider.
    std::function<int64_t()> wallClockMs;
    AccountStoreLock accountLock;           // empty: the account keeper's own mutex()
    // The close of the symbol's daily bar of a trade date; false when there is none.
    std::function<bool(const std::string& symbol, int32_t tradeDate, double& price)> lastKBarPrice;
    // The symbol's daily bar of a trade date (YYYYMMDD): 0, or the market data's code. Empty:
    // the resource's market-data manager.
    std::function<int32_t(const std::string& symbol, Quote& bar, int32_t tradeDate)> dailyBar;
    // The order side's first lock (the router's mutex): the router and its adaptors change orders
    // in place under it, and an account's dynamic values read the pending ones, so whoever feeds
    // fills and quotes from another thread takes it before the keeper's lock. Null: the
    // resource's router's, none when the resource has no router.
    kiv::RZ_ThreadRecMutex* orderSideMutex = nullptr;
};

// Holds the order side's lock, when there is one, for a scope.
class OrderSideGuard {
  public:
    explicit OrderSideGuard(kiv::RZ_ThreadRecMutex* mutex) : _mutex(mutex) {
        if (_mutex) _mutex->lock();
    }
    ~OrderSideGuard() {
        if (_mutex) _mutex->unlock();
    }
    OrderSideGuard(const OrderSideGuard&) = delete;
    OrderSideGuard& operator=(const OrderSideGuard&) = delete;

  private:
    kiv::RZ_ThreadRecMutex* _mutex;
};

class PositionKeeper : public ResInterface {
  public:
    template <typename Value>
    using TextMap = std::unordered_map<std::string, Value>;
    template <typename Value>
    using Levels = TextMap<TextMap<TextMap<Value>>>;

    explicit PositionKeeper(const std::string& resName) : ResInterface(resName) {}
    ~PositionKeeper() override = default;

    void setLinks(PositionKeeperLinks links);
    std::recursive_mutex& mutex() const { return _mutex; }
    // The lock callers take before mutex() when orders may change meanwhile (see the links).
    kiv::RZ_ThreadRecMutex* orderSideMutex();

    // ---- keepers: 0, or 151/152/153 for the missing account/symbol/trade account ----
    virtual int32_t getOpenPositionKeeper(const std::string& accountId, const std::string& symbol,
                                          const std::string& tradeAccount, OpenPositionKeeperPtr& out, bool create);
    virtual int32_t getClosePositionKeeper(const std::string& accountId, const std::string& symbol,
                                           const std::string& tradeAccount, ClosePositionKeeperPtr& out, bool create);

    // ---- overall positions ----
    virtual int32_t getOverallPositionWrapperPtr(const std::string& accountId, const std::string& symbol,
                                                 const std::string& tradeAccount, OverallPositionWrapperPtr& out);
    // A copy; a default record (empty id) when there is none.
    virtual OverallPosition getOverallPosition(const std::string& accountId, const std::string& symbol,
                                               const std::string& tradeAccount);
    virtual int32_t getAccountSymbolOverallPositionWrapperPtr(const std::string& accountId, const std::string& symbol,
                                                              TextMap<OverallPositionWrapperPtr>& out);
    // By trade account; empty when none.
    virtual std::map<std::string, OverallPosition> queryAccountSymbolOverallPositions(const std::string& accountId,
                                                                                      const std::string& symbol);
    virtual std::vector<OverallPositionWrapperPtr> getAccountOverallPositionWrappers(const std::string& accountId);
    // Copies of every overall position of the account; empty for an unknown account.
    virtual OverallPositionList getAccountOverallPositions(const std::string& accountId);
    OverallPositionList getAccountOverallPositionList(const std::string& accountId) {
        return getAccountOverallPositions(accountId);
    }

    // ---- lots and closed positions ----
    virtual std::vector<OpenPositionWrapperPtr> getAccountOpenPositions(const std::string& accountId);
    virtual std::vector<OpenPositionWrapperPtr> getAccountSymbolOpenPositions(const std::string& accountId,
                                                                              const std::string& symbol);
    virtual std::vector<ClosedPositionWrapperPtr> getAccountClosedPositions(const std::string& accountId);

    // ---- credit values (true always) ----
    // The margin value of the account's open lots of the symbol, read from positions.
    bool getSymbolOpenPositionCreditValue(const std::string& accountId, const std::string& symbol,
                                          PositionKeeper& positions, double& value);
    // The margin value of the account's pending opening limit orders of the symbol.
    bool getSymbolPendingOrderCreditValue(const std::string& accountId, const std::string& symbol,
                                          OrderKeeper& orders, double& value);

    // ---- sets and quotes ----
    virtual std::set<std::string> getSymbolSet();
    // The same symbols as a sorted list.
    std::vector<std::string> getSymbolList();
    // Accounts with a pending opening order or holding a position.
    virtual std::set<std::string> getToBeSettledAccount();
    virtual void clearSymbolQuote(const std::string& symbol);
    bool getLastQuote(const std::string& symbol, Quote& out) const;

    // ---- updates ----
    // A fill opens a lot or closes the oldest lots of its side; see PositionUpdateResult. 0, the
    // account keeper's code, 154 for a fill of an unknown side or effect or of a quantity or
    // price that is not a positive finite number (nothing changed then).
    virtual int32_t processOrderUpdate(const OrderUpdate& update, PositionUpdateResult& result);
    // Stores the quote and revalues its symbol's lots, overall positions and the accounts
    // concerned; the changed overall positions, and in accountIds the accounts with pending
    // orders for the symbol. A quote with a price that is not finite is refused with a line.
    virtual std::vector<OverallPositionWrapperPtr> processQuote(std::vector<OverallPositionWrapperPtr>& out,
                                                                const Quote& quote,
                                                                std::set<std::string>& accountIds);
    virtual void updateAccountDynamicByAccount(const std::string& accountId);
    virtual std::vector<OverallPositionWrapperPtr> updateAccountPoisitionAvailableQty(
        std::vector<OverallPositionWrapperPtr>& out, const std::string& accountId, int64_t time);

    // ---- with the keeper lock held by the caller ----
    // The account's dynamic values recomputed in full from every symbol it holds.
    void updateAccountDynamic(const AccountWrapperPtr& account);
    // The same values with only the symbols changed since the last computation recomputed: the
    // others' parts are kept, so the result equals updateAccountDynamic's exactly.
    void updateAccountDynamicIncrementally(const AccountWrapperPtr& account);
    void updateOpenPositionsDynamic(const OpenPositionKeeperPtr& keeper, const Quote& quote,
                                    const std::string& currency, bool force);
    double updateOpenPositionDynamic(const OpenPositionWrapperPtr& lot, const Quote& quote,
                                     const std::string& currency, bool force);
    // The same with the quote symbol's reference data read beforehand.
    void updateOpenPositionsDynamic(const OpenPositionKeeperPtr& keeper, const Quote& quote,
                                    const std::string& currency, bool force, const LotPricing& pricing);
    double updateOpenPositionDynamic(const OpenPositionWrapperPtr& lot, const Quote& quote,
                                     const std::string& currency, bool force, const LotPricing& pricing);
    void calculateOverallPosition(const AccountWrapperPtr& account, const std::string& symbol,
                                  const std::string& tradeAccount, bool force);
    ClosedPositionWrapperPtr addClosedPosition(const OpenPositionWrapperPtr& lot, const ExecutionWrapper& execution,
                                               const AccountWrapperPtr& account, const std::string& text);
    void addOverallPosition(const OverallPositionWrapperPtr& overall);
    // The lots revalued at the settlement price of the quote (ex-rights of the next "CS" trading
    // day priced in), then the overall position made anew and stored.
    void calculateOverallPositionAfterSettle(const AccountWrapperPtr& account, const std::string& symbol,
                                             Quote quote, const std::string& tradeAccount);
    void recalcOpenPositionsAtSettle(const OpenPositionKeeperPtr& keeper, double price, const std::string& currency);

    // ---- ex-rights: each lot adjusted once per ex-date (its lastExDate) ----
    // The factors of the trade date (YYYYMMDD) applied to every lot of the symbol, the cash owed
    // added to each account's bonus. 0, or the reference-data lookup's code (nothing changed).
    virtual int32_t processExFactor(const std::string& symbol, int32_t tradeDate);
    // The keeper's long, then short lots adjusted for the trade date; cash accumulates what they
    // are owed, symbols gains theirs. The caller holds the keeper lock.
    void updateExFactor(const OpenPositionKeeperPtr& keeper, int32_t tradeDate, double& cash,
                        std::set<std::string>& symbols);
    // The ex-rights of the next "CS" trading day after day (YYYYMMDD).
    void doDailyPositionDiviSim(const std::string& day);

    // ---- settlement ----
    // The held symbols and those of pending opening orders; then the order store drops its
    // finished orders and fills (orders not final stay until a report ends them).
    std::set<std::string> getSettlementSymbolSet();
    // The same as a sorted list.
    std::vector<std::string> getSettlementSymbolList();
    void processDailySettlementforAccount(const std::string& accountId);
    // While a day end runs, a quote moves the accounts holding its symbol by what its overall
    // positions changed instead of recomputing each account in full (symbols x positions per
    // account): the day end recomputes every account once, after its quotes. The accounts its
    // quotes find are asked for once and kept until the scope ends.
    class SettlementScope {
      public:
        explicit SettlementScope(PositionKeeper& keeper) : _keeper(keeper) { ++_keeper._settling; }
        ~SettlementScope() { _keeper.leaveSettlement(); }
        SettlementScope(const SettlementScope&) = delete;
        SettlementScope& operator=(const SettlementScope&) = delete;

      private:
        PositionKeeper& _keeper;
    };

    // ---- clearing and checking ----
    // Drops the account's lots, closed and overall positions (the rebuild, the account reset).
    virtual void clearAccountPosition(const std::string& accountId);
    // By exchange symbol: the quantities held today and before today of the account's lots under
    // the trade account; symbols gains the symbols with a non-zero entry.
    std::map<std::string, TradePositionNum> getPositionNum(const std::string& accountId,
                                                           const std::string& tradeAccount,
                                                           std::set<std::string>& symbols);
    TradePositionNum calcTradePositionNum(const std::string& symbol, const OpenPositionKeeperPtr& keeper,
                                          std::string& exchSymbol);
    // Compares a trade account's reported positions with the lots; a mismatch seen on four
    // checks in a row is logged, then counting restarts.
    void checkTradeAccountPosition(const TradeAccountPosition& tap);

  protected:
    // What a quote's caller publishes, and so what processQuote hands out: a list nobody reads is
    // not made (its shared owners cost an atomic count each). Measured: making both lists always,
    // a day end took 11 % more instructions (bench_position_settlement, callgrind).
    struct QuoteLists {
        bool positions;  // the revalued overall positions
        bool accounts;   // the accounts to publish
    };
    // The quote as the symbol's last (the keeper lock held).
    void storeLastQuote(const Quote& quote);
    // The symbol's lot pricing as of ratesNow, kept by the quote's symbol id or read into `read`;
    // null, logged, without reference data (the keeper lock held).
    const LotPricing* pricingOf(const Quote& quote, uint64_t ratesNow, LotPricing& read);
    // processQuote, also handing out the accounts whose record the quote's publishing sends (the
    // pending ones and those with a revalued position), in id order, each once, as found, so they
    // are not asked for again.
    // known: the quote symbol's reference data read while the reference data's change count was
    // knownAsOf (null: read here); read again when the count moved before the keeper's lock.
    void processQuote(std::vector<OverallPositionWrapperPtr>& out, const Quote& quote,
                      std::set<std::string>& accountIds, std::vector<AccountWrapperPtr>& quoted,
                      const LotPricing* known = nullptr, uint64_t knownAsOf = 0, QuoteLists lists = {true, true});

    UserAccountKeeper& accounts();
    OrderKeeper& orders();
    int64_t now();
    int64_t wallNowMs();
    int32_t dailyBar(const std::string& symbol, Quote& bar, int32_t tradeDate);
    // Runs write with the account keeper's mutex held (after the keeper's): account fields.
    void writeAccountFields(const std::function<void()>& write);

    // The account keeper's mutex for the scope, after the keeper's own.
    class AccountFieldsGuard;

    // Records point into these maps: entries are erased only by clearAccountPosition and
    // dropClosedPositions, which drop the records with them.
    Levels<OpenPositionKeeperPtr> openPositionMap;
    Levels<ClosePositionKeeperPtr> closePositionMap;
    Levels<OverallPositionWrapperPtr> overallPositionMap;
    Levels<OverallPositionWrapperPtr> symbolOverallPositionMap;  // symbol, account, trade account
    // Drops the account's closed positions (the end of its settlement).
    void dropClosedPositions(const std::string& accountId);

  private:
    // The map elements of one account, symbol and trade account, found once and kept, so that a
    // fill reaches its lots, closed positions and overall position in one look-up instead of
    // three levels per map. An element stays where it is until erased, and each erase of the
    // level maps drops or clears the records pointing into it (clearAccountPosition,
    // dropClosedPositions).
    struct AccountTotals;
    struct PositionRecord {
        OpenPositionKeeperPtr* open = nullptr;            // null: not found yet
        ClosePositionKeeperPtr* close = nullptr;          // null: not found yet
        OverallPositionWrapperPtr* overall = nullptr;     // in overallPositionMap
        OverallPositionWrapperPtr* bySymbol = nullptr;    // the same in symbolOverallPositionMap
        // The symbol's overall positions (set with overall) and open keepers (null: not found
        // yet) by trade account, and the account's totals (in _accountTotals, which drops an
        // account with its records).
        const TextMap<OverallPositionWrapperPtr>* overallLevel = nullptr;
        const TextMap<OpenPositionKeeperPtr>* openLevel = nullptr;
        AccountTotals* totals = nullptr;
    };
    // Visits the account's open lots of the symbol: by trade account, long before short.
    template <typename Visit>
    void forEachSymbolLot(const std::string& accountId, const std::string& symbol, Visit visit);

    std::atomic<kiv::RZ_ThreadRecMutex*> _routerMutex{nullptr};  // the resource's router's, once found

    // fillRecord: the record of the account record's id, the fill's symbol and trade account, or
    // null (looked up).
    // pricing: the fill symbol's reference data, read once per fill.
    void closeOldestLots(std::vector<OpenPositionWrapperPtr>& lots, const BaseOrder& fill,
                         const AccountWrapperPtr& account, const std::string& text, PositionUpdateResult& result,
                         PositionRecord* fillRecord, const LotPricing& pricing);
    ClosedPositionWrapperPtr addClosedPosition(const OpenPositionWrapperPtr& lot, const BaseOrder& fill,
                                               const AccountWrapperPtr& account, const std::string& text,
                                               PositionRecord* fillRecord, const LotPricing& pricing);
    void bookRealisedProfit(Account& account, const ClosedPosition& closed, const LotPricing& pricing);
    // pricing: a symbol's reference data read beforehand (null: each part reads its own); record:
    // the account's record of that symbol (null: none). The caller holds the keeper lock.
    void updateAccountDynamicIncrementally(const AccountWrapperPtr& account, const LotPricing* pricing,
                                           PositionRecord* record);
    void publishClosedPositions(const std::vector<ClosedPositionWrapperPtr>& closed);

    // The part of the account's dynamic values one overall position makes.
    struct AccountShare {
        double urPnL = 0, lastUrPnL = 0, marginProfit = 0, margin = 0, marketValue = 0;
        // rates: the position's symbol's.
        static AccountShare of(const OverallPosition& position, const SymbolAssetRates& rates);
        void add(const AccountShare& other, double sign);
        // add(other, 1) without the multiplications (x 1 is exact): the running sums take it per part.
        void add(const AccountShare& other) {
            urPnL += other.urPnL;
            lastUrPnL += other.lastUrPnL;
            marginProfit += other.marginProfit;
            margin += other.margin;
            marketValue += other.marketValue;
        }
    };
    // One symbol's part of its account's dynamic values, over the symbol's trade accounts.
    struct SymbolTotals {
        AccountShare share;
        double openCredit = 0;  // the margin value of the symbol's open lots
        size_t positions = 0;   // overall positions (trade accounts)
        // Its overall positions by trade account in overallPositionMap (which keeps a level as
        // long as the account's totals), so a day end's quote computes the share again in place.
        const TextMap<OverallPositionWrapperPtr>* level = nullptr;
    };
    struct AccountSums {
        AccountShare share;
        double held = 0;    // pending and open credit values
        double frozen = 0;  // pending credit values
        size_t symbols = 0, positions = 0;
    };
    // One symbol of an account in overallPositionMap: its overall positions by trade account.
    using SymbolLevel = TextMap<TextMap<OverallPositionWrapperPtr>>::value_type;
    struct AccountTotals {
        // Sorted by symbol, so that every computation adds the parts in the same order.
        std::vector<std::pair<std::string, SymbolTotals>> bySymbol;
        // Symbols whose parts are computed again; true: the share only (a quote revalued it).
        std::vector<std::pair<std::string, bool>> changed;
        bool complete = false;  // every symbol of the account has its part
        // The reference data's change count read before the last full computation's rates: while
        // it has not moved, every part was computed with the rates a full computation reads.
        uint64_t ratesAsOf = 0;
        // The sums of the parts (pending credit aside) up to every kSumStride-th, the k-th after
        // (k + 1) x kSumStride parts, kept term by term (the held credit, then the share's five
        // values): the k-th stride's at [k x kSumTerms, (k + 1) x kSumTerms). A fill mostly moves
        // only some terms of its symbol's part (its value and credit), and only those are added
        // again. A term's sums are current up to the lower of summed (every term) and its
        // termSummed; positionsRunning keeps the count of positions alike. Measured: without them
        // a fill took 17 % more instructions (bench_position_keeper BM_Keeper_Fill, callgrind).
        static constexpr size_t kSumStride = 8;
        static constexpr size_t kSumTerms = 6;
        std::vector<double> termRunning;
        std::vector<size_t> positionsRunning;
        size_t summed = 0;
        size_t termSummed[kSumTerms + 1] = {};  // the last: the positions count
    };
    // The symbol's part is computed again at the account's next update (its positions changed).
    // revalued: a quote moved the values only, the lots (and so their credit value) stayed.
    void markSymbolChanged(const std::string& accountId, const std::string& symbol, bool revalued = false);
    static void markSymbolChanged(AccountTotals& totals, const std::string& symbol, bool revalued);
    // The terms of the index-th part that differ between was and now are added again from there.
    static void markTermsChanged(AccountTotals& totals, size_t index, const SymbolTotals& was, const SymbolTotals& now);
    void refreshSymbolTotals(const std::string& accountId, AccountTotals& totals, const LotPricing* pricing = nullptr,
                             PositionRecord* fillRecord = nullptr);
    void rebuildAccountTotals(const std::string& accountId, AccountTotals& totals);
    // withCredit false: the share and the positions only (the caller keeps the credit value).
    // rates: the symbol's, read beforehand (null: read here).
    SymbolTotals symbolTotalsOf(const std::string& accountId, const std::string& symbol, bool withCredit = true,
                                const SymbolAssetRates* rates = nullptr);
    // symbolLots: the symbol's open keepers by trade account (null: none), read for the credit value.
    SymbolTotals symbolTotalsOf(const std::string& symbol, const TextMap<OverallPositionWrapperPtr>& byTradeAccount,
                                const TextMap<OpenPositionKeeperPtr>* symbolLots, bool withCredit,
                                const SymbolAssetRates* rates = nullptr);
    // symbolTotalsOf(accountId, symbol, ...) through the levels the record of the symbol keeps.
    SymbolTotals fillSymbolTotals(const std::string& accountId, const std::string& symbol, PositionRecord& record,
                                  bool withCredit, const SymbolAssetRates* rates);
    static const TextMap<OpenPositionKeeperPtr>* symbolLotsOf(const TextMap<TextMap<OpenPositionKeeperPtr>>* openLots,
                                                              const std::string& symbol);
    const TextMap<TextMap<OpenPositionKeeperPtr>>* openLotsOf(const std::string& accountId) const;
    double openCreditOf(const std::string& accountId, const std::string& symbol);
    // The parts added in symbol order, with the credit values of the pending symbols (sorted).
    AccountSums sumAccountParts(const std::string& accountId, AccountTotals& totals,
                                const std::vector<std::string>& pending);
    void applyAccountTotals(const AccountWrapperPtr& account, AccountTotals& totals);

    // knownKeeper: the keeper of the account, symbol and trade account when the caller holds it
    // (null, or pointing at null: looked up).
    // record: the record of the account, symbol and trade account (null: looked up).
    // pricing: the symbol's reference data read beforehand (null: read here).
    void calculateOverallPosition(const AccountWrapperPtr& account, const std::string& symbol,
                                  const std::string& tradeAccount, bool force, const OpenPositionKeeperPtr* knownKeeper,
                                  PositionRecord* record, const LotPricing* pricing);
    // sidePrices: lots priced at the side they close on (run mode 2 and up, read once per quote).
    // updatedMs: the positions' update time, the wall clock read once per quote.
    // changes: the account's totals, told which symbol a quote revalued (null: the caller keeps them).
    // out: where the revalued positions go (null: not kept). Returns how many were revalued.
    size_t revalueHeldSymbol(const std::string& accountId, const AccountWrapperPtr& account,
                             const TextMap<OverallPositionWrapperPtr>& byTradeAccount, const Quote& quote,
                             const LotPricing& pricing, bool sidePrices, int64_t updatedMs,
                             std::vector<OverallPositionWrapperPtr>* out, AccountTotals* changes);
    void revalueLots(const OpenPositionKeeper& keeper, const Quote& quote, const std::string& currency,
                     const LotPricing& pricing, bool sidePrices);
    // Every lot at the close, what each lot would check for its price, rates and debug lines
    // decided by the caller (lotsAtClose): revalueLots's road without side prices.
    static bool lotsAtClose(const Quote& quote, const LotPricing& pricing, bool sidePrices);
    static void revalueLotsAtClose(const OpenPositionKeeper& keeper, const Quote& quote, const std::string& currency,
                                   const LotPricing& pricing);
    double revalueLot(const OpenPositionWrapperPtr& lot, const Quote& quote, const std::string& currency,
                      const LotPricing& pricing, bool sidePrices);
    void leaveSettlement();
    // An account a day end's quotes found, kept for its other quotes (each asks for every
    // account holding its symbol) with what they reach of it. The keeper lock guards these.
    struct DayEndAccount {
        std::string id;
        AccountWrapperPtr account;
        AccountTotals* totals = nullptr;  // null: not found yet, or dropped with the account's positions
        size_t nextPart = 0;              // where its next symbol's part is likely (symbols come in order)
        uint64_t quote = 0;               // the last quote that revalued it or found it pending
    };
    // The kept account of the id (asked for once per day end), or null with the keeper's code;
    // place: the id's place among the symbol's accounts, where the one found last is tried first.
    static constexpr size_t kNoPlace = static_cast<size_t>(-1);
    DayEndAccount* dayEndAccountOf(const std::string& accountId, size_t place, int32_t& code);
    // dayEndAccountOf past the place's hint: by halving, else asked for and kept.
    DayEndAccount* findDayEndAccount(const std::string& accountId, size_t place, int32_t& code);
    // A day end's quote over one account's positions of its symbol: revalued, the account moved
    // by what they changed, the part kept (keepDayEndShare). True when a position was revalued.
    // The account's move is added to moves, for applyDayEndMoves.
    struct DayEndMove {
        AccountWrapper* account;
        AccountShare change;
    };
    // atClose: the quote's lots take revalueLotsAtClose's road (lotsAtClose, read once per quote).
    // out: as revalueHeldSymbol's.
    bool revalueDayEndHolder(DayEndAccount& entry, const TextMap<OverallPositionWrapperPtr>& byTradeAccount,
                             const Quote& quote, const LotPricing& pricing, bool sidePrices, bool atClose,
                             int64_t updatedMs, std::vector<OverallPositionWrapperPtr>* out,
                             std::vector<DayEndMove>& moves);
    // revalueDayEndHolder over every account holding the quote's symbol; dayEndQuote marks each
    // account revalued.
    void revalueDayEndHolders(const TextMap<TextMap<OverallPositionWrapperPtr>>& byAccount, const Quote& quote,
                              const LotPricing& pricing, bool sidePrices, int64_t updatedMs, uint64_t dayEndQuote,
                              std::vector<OverallPositionWrapperPtr>* out, std::vector<DayEndMove>& moves);
    // A quote's moves written into their accounts under one account lock (each account once per quote).
    void applyDayEndMoves(const std::vector<DayEndMove>& moves);
    // The part of the symbol in the account's totals takes the share the quote left (fresh: the
    // symbol's positions' shares summed, valid when it holds one trade account), so that the day
    // end's recompute of the account needs no symbol again. The symbol is marked changed when
    // its part is not at hand.
    void keepDayEndShare(DayEndAccount& entry, const std::string& symbol,
                         const TextMap<OverallPositionWrapperPtr>& byTradeAccount, const AccountShare& fresh,
                         const SymbolAssetRates& rates);
    // The day end's recompute of an account: its kept parts summed when every one is current
    // (the quotes just left them, no change since and the same reference data), else in full.
    void settleAccountDynamic(const AccountWrapperPtr& account);
    // The account's positions are dropped: a day end no longer reaches its totals.
    void forgetDayEndTotals(const std::string& accountId);

    PositionRecord& recordOf(const std::string& accountId, const std::string& symbol,
                             const std::string& tradeAccount);
    // The record when there is one (none is made).
    PositionRecord* findRecord(const std::string& accountId, const std::string& symbol,
                               const std::string& tradeAccount);
    // Asks the memory for what the record points at (the first step of prefetchRecord's walk):
    // the record is found before the account, and these arrive meanwhile.
    static void prefetchSlots(const PositionRecord& record);
    // Asks the memory for the record's overall position, lots and closed tails at once: an
    // account and symbol come back only every so many fills, far in memory by then, and the
    // fill would otherwise meet each miss in turn.
    static void prefetchRecord(const PositionRecord& record);
    // The keepers, made when there are none (getOpenPositionKeeper/getClosePositionKeeper's create).
    const OpenPositionKeeperPtr& openKeeperOf(PositionRecord& record, const std::string& accountId,
                                              const std::string& symbol, const std::string& tradeAccount);
    const ClosePositionKeeperPtr& closeKeeperOf(PositionRecord& record, const std::string& accountId,
                                                const std::string& symbol, const std::string& tradeAccount);
    // addOverallPosition with the record of the position's account, symbol and trade account.
    void storeOverallPosition(const OverallPositionWrapperPtr& overall, PositionRecord& record);

    mutable std::recursive_mutex _mutex;
    std::atomic<int> _settling{0};
    // The accounts a running day end found, in id order (found by halving, or at a place's hint).
    std::vector<DayEndAccount> _dayEndAccounts;
    std::vector<size_t> _dayEndPlaces;  // by place among a symbol's accounts: the entry found there last
    uint64_t _dayEndQuotes = 0;         // quotes of day ends so far
    // symbolOverallPositionMap's entries in symbol order (the keeper lock held), sorted again only
    // after a symbol was added.
    // Measured: without the kept order a day end took 1.15x the CPU time (bench_position_settlement,
    // median of 11 interleaved pairs; 4 % more instructions, the sort's misses the rest).
    using SymbolIndexLevel = Levels<OverallPositionWrapperPtr>::value_type;
    const std::vector<const SymbolIndexLevel*>& sortedSymbolLevels();
    struct SortedSymbols {
        std::vector<const SymbolIndexLevel*> levels;  // sorted by symbol
        uint64_t keysAsOf = 0;                        // _symbolKeysAdded when they were taken
    } _sortedSymbols;
    // Symbols put into symbolOverallPositionMap so far. Its symbol keys are never erased (an
    // account's positions go from inside them), so while this stays the kept order stays true.
    uint64_t _symbolKeysAdded = 0;
    std::vector<DayEndMove> _dayEndMoves;  // a day end quote's account moves (the room kept)
    // The day end's read-ahead: where the records each quote of the last day end walked lay, by
    // the quote's place in it. A day end's quotes come in symbol order, mostly the same from one
    // day to the next, and each reaches its holders through a chain of dependent loads (the level
    // maps' nodes, the overall position, its keeper and lots, each elsewhere in memory): while a
    // quote runs, the records of the quotes after it are fetched into the cache. Only addresses,
    // never read through: one whose record moved or went since costs a wasted fetch (a prefetch
    // never faults). It takes under a tenth of the records' own memory.
    struct ReadAheadSpan {
        const void* at;
        size_t bytes;
    };
    struct ReadAheadPlace {
        std::vector<ReadAheadSpan> spans;
        size_t holders = 0;
    };
    struct DayEndReadAhead {
        std::vector<ReadAheadPlace> places;
        uint64_t firstQuote = 1;  // the running (or next) day end's first quote
        size_t fetched = 0;       // the places before this one were fetched in the running day end
    } _readAhead;
    // Fetches the places after the quote's for kReadAheadHolders holders or more, and returns the
    // quote's own, emptied for its walk to note (null past kReadAheadPlaces).
    ReadAheadPlace* readAheadFor(uint64_t dayEndQuote);
    // What a day end's walk reads of one holder of its symbol: the level maps' nodes, the overall
    // positions, their keepers and first lots.
    using HolderLevel = TextMap<TextMap<OverallPositionWrapperPtr>>::value_type;
    static void noteHolder(ReadAheadPlace& place, const HolderLevel& holder);
    // A record's symbol and trade account.
    struct RecordKey {
        std::string symbol, tradeAccount;
        bool operator==(const RecordKey&) const = default;
    };
    struct RecordKeyHash {
        size_t operator()(const RecordKey& key) const noexcept;
    };
    using RecordMap = std::unordered_map<RecordKey, PositionRecord, RecordKeyHash>;
    TextMap<RecordMap> _records;  // by account, then by symbol and trade account
    PositionKeeperLinks _links;
    TextMap<Quote> quoteMap;
    // By the symbol id a replayed quote carries: its entries in quoteMap and the symbol's level of
    // symbolOverallPositionMap (whose symbol keys are never erased), and its lot pricing as of a
    // count of reference-data changes.
    struct KeptPricing {
        uint64_t asOf = 0;
        LotPricing pricing;
    };
    kiv::RZ_SymbolSlots<TextMap<Quote>::iterator> _quoteById;
    kiv::RZ_SymbolSlots<Levels<OverallPositionWrapperPtr>::iterator> _levelsById;
    kiv::RZ_SymbolSlots<KeptPricing> _pricingById;
    TextMap<AccountTotals> _accountTotals;  // by account id; erased only with the account's _records
    std::map<std::string, int32_t> positionCheckFailCount;
};

// Copies of the records, in order.
std::vector<ClosedPosition> toClosedPositions(const std::vector<ClosedPositionWrapperPtr>& closed);
// " [key]=[value] " per entry in key order.
std::string mapToString(const std::map<std::string, double>& values);
// i + ",[" + key + ",LT:" .. ",LY:" .. ",ST:" .. ",SY:" .. "] " per entry in key order.
std::string tradePositionNumMapToString(const std::map<std::string, TradePositionNum>& values);

}  // namespace algo
