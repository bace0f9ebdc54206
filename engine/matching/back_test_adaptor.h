#pragma once
// The simulated trading adaptors of the local back-test: one shared body, three classes that
// differ only in where the match price comes from (bar open/close or the tick's opposite side),
// which markets the price-limit check looks at, and a few log texts.
//
//   algo::registerBackTestMatchingAdaptors();        // before the router's set-up
//   // the router creates "CSBackTestDailyBarAdaptor" (or MinBar, Tick) by name, calls
//   // init({}, resName), registers itself, then under its mutex:
//   adaptor->newOrder(order);   // refused, filled, partly filled, cancelled or held, reported
//
// The adaptor works on its own copy of each order; a report carries that copy. Every order gets
// exactly one final report. Held orders wait in the before-the-open table (placed before their
// market opened) or the waiting-order table, each keeping its orders in entry order; the day end
// expires what is still held for that day, and an order of a later trade date waits on.
//
// Threads: the adaptor takes no lock. The router holds DownStreamManager::mutex() around entry,
// amendment and cancellation; doDailySettlement takes that mutex itself. Reports run the
// listeners on the calling thread, and a listener may enter, amend or cancel an order from inside
// a report: no table is iterated while a report can change it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/matching/match_common.h"
#include "engine/order/down_stream_adaptor.h"
#include "framework/event/event_listener.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/quote.h"
#include "protocol/refdata.h"
#include "protocol/settle.h"
#include "protocol/user.h"

namespace algo {

class BackTestMatchingAdaptor;

// The adaptor's event listener on "et_downstream_sim": passes every event on.
class SimDownStreamListener : public kiv::IEventListener {
  public:
    explicit SimDownStreamListener(BackTestMatchingAdaptor* adaptor)
        : kiv::IEventListener("SimDownStreamListener", false), adaptor_(adaptor) {}
    void onEvent(const kiv::EventPtr& event) override;

  private:
    BackTestMatchingAdaptor* const adaptor_;
};

// Orders of one table: per symbol, the orders in entry order and the entry sequence of each id,
// so lookups are by id and walks in entry order. A removal leaves a gap that later removals
// sweep away, so no removal shifts the whole symbol.
class HeldOrders {
  public:
    bool contains(const std::string& symbol, const std::string& id) const;
    OrderWrapperPtr find(const std::string& symbol, const std::string& id) const;
    // False when the id is held under the symbol already. createdSymbol: the symbol's entry is new.
    bool add(const OrderWrapperPtr& order, uint64_t sequence, bool& createdSymbol);
    bool remove(const std::string& symbol, const std::string& id);
    // The symbol has an entry (created with its first order, kept until clear).
    bool hasSymbol(const std::string& symbol) const;
    // (sequence, order) of every held order.
    void collect(std::vector<std::pair<uint64_t, OrderWrapperPtr>>& out) const;
    // The symbol's orders in entry order (a copy).
    std::vector<OrderWrapperPtr> ofSymbol(const std::string& symbol) const;
    void clear() {
        symbols_.clear();
        ++version_;
    }
    bool empty() const;
    // Changes with every add, remove and clear: a pass over a snapshot taken at the same version
    // knows each of its orders is still held without looking it up. Measured: without it the
    // daily-bar adaptor's W1 pass took 11 % more instructions (bench_matching, callgrind).
    uint64_t version() const { return version_; }

  private:
    struct Slot {
        uint64_t sequence = 0;
        OrderWrapperPtr order;  // null once removed
    };
    struct Symbol {
        std::unordered_map<std::string, uint64_t> sequenceById;
        std::vector<Slot> slots;  // ascending sequence
        size_t gaps = 0;
        const Slot* slotOf(uint64_t sequence) const;
        void sweepGaps();
    };
    std::unordered_map<std::string, Symbol> symbols_;
    uint64_t version_ = 0;
};

class BackTestMatchingAdaptor : public IDownStreamAdaptor {
  public:
    // What the three classes differ in.
    struct Kind {
        // "CSBackTestDailyBarAdaptor" ...; also the class and file its log lines name (logHead).
        std::string className;
        bool tick = false;           // match price from the tick's opposite side, limits on all markets
        std::string duplicateText;   // log text of a duplicate id
        bool logAddOrderFail = false;  // the two "addOrder fail==>" lines
    };
    explicit BackTestMatchingAdaptor(Kind kind);
    ~BackTestMatchingAdaptor() override;

    // ---- the interface ----
    // Puts "order_volume_ratio" of conf's extendParams into volumeRatioByName; a refused value is
    // logged and left out.
    void registerStrategy(const std::string& strategyId, const StrategyStaticConf& conf) override;
    bool init(const std::map<std::string, std::string>& params, const std::string& resName) override;
    void uninit() override;
    int32_t addTradeAccount(const TradeAccount&) override { return 0; }
    int64_t getCurrentTime() override;
    int32_t login(const TradeAccount&, std::string&) override { return 0; }
    int32_t logout(const TradeAccount&, std::string&) override { return 0; }
    bool addOrder(const OrderWrapperPtr& order) override;
    void doNewOrder(const OrderWrapperPtr& order) override;
    void doCancelOrder(const OrderWrapperPtr& order) override;
    void doAmendOrder(const OrderWrapperPtr& order, double price, double qty) override;
    void setOrderVolumeRatio(double ratio) override { orderVolumeRatio = ratio; }
    // Expires every held order of tradeDate or an earlier day (all of them for 0; entry order,
    // one EXEC_EXPIRED each), keeps those of a later trade date in their tables, then empties the
    // day's quotes, open volumes and cash. Takes the router's mutex when the resource has a router.
    void doDailySettlement(int32_t tradeDate) override;
    using IDownStreamAdaptor::doDailySettlement;
    // Quotes (160, 169), settlements (612, 700), deposits (3002) and cash resets (159). Takes the
    // router's mutex first. Events from a remote session that is not a platform service are
    // dropped with an error line; a payload of the wrong type raises out of here.
    void onEvent(const kiv::EventPtr& event) override;

    // ---- the quote step ----
    // Records the quote, opens lastVolume x orderVolumeRatio to fills, tries the symbol's
    // before-the-open orders, then its waiting orders, then makes the handed-back before-the-open
    // orders waiting ones (first tried on the next quote). The caller holds the router's mutex.
    void onQuote(const Quote& quote);
    // Passes over one symbol's table in entry order, on a snapshot: an order entered from a report
    // waits for the next quote, one finished during the pass is skipped; finished ids are erased
    // after the pass.
    void matchNormalOrder(const Quote& quote);
    // True: the order finished on this quote and leaves orderMap.
    bool matchBarOrder(const OrderWrapperPtr& order, const Quote& quote);
    void matchBeforeMarketOpenOrder(const Quote& quote, std::vector<OrderWrapperPtr>& moved);
    // True: the order finished; false: it was appended to moved, to become a waiting order.
    bool matchBMOorder(const OrderWrapperPtr& order, const Quote& quote, std::vector<OrderWrapperPtr>& moved);

    // ---- order entry ----
    void dispatchNewOrderAction(const OrderWrapperPtr& order, bool isBeforeOpenOrder, int32_t code);
    bool addBeforeMarketOpenOrder(const OrderWrapperPtr& order);
    // The held order of the same (symbol, id): waiting table first; isBmo set when it is the
    // before-the-open table's.
    OrderWrapperPtr findOrder(const OrderWrapperPtr& order, bool& isBmo) const;
    enum class Table { kWaiting, kBeforeOpen };
    void removeOrder(const OrderWrapperPtr& order, Table table);

    // ---- match prices and limits ----
    double getMatchPrice(const OrderWrapperPtr& order, const Quote& quote, bool useOpen, int32_t& code,
                         bool& limitBreach);
    double getLimitPrice(const OrderWrapperPtr& order, double openClosePrice);
    double getRivalPrice(const OrderWrapperPtr& order, const Quote& quote, int32_t& code);
    double getRivalPriceByLast(const OrderWrapperPtr& order, const Quote& quote, int32_t& code);
    double calcOrderPriceAfterSlippage(const std::string& symbol, int32_t side, int32_t orderType, double price);
    int32_t checkCeilFloor(const OrderWrapperPtr& order, const Quote& quote, double matchPrice, bool& limitBreach);
    // Epoch ms of the open of the symbol's market on the trade date; 0 without reference data or
    // a session on that day.
    int64_t getSymbolOpenTime(const std::string& symbol, int32_t tradeDate);

    // ---- volume and cash ----
    int64_t getMaxQtyLimit(const Quote& quote, const std::string& strategyId);
    int32_t getRemainQty(const std::string& symbol, const std::string& strategyId, double& qty);
    void deductRemainVolume(const std::string& symbol, double qty);
    bool hasEnoughMoney(const std::string& accountId, const std::string& strategyId, double qty, double price,
                        const std::string& symbol);
    void addMoney(const std::string& accountId, double amount);
    void addFillMoney(const std::string& accountId, double qty, double signedPrice, const std::string& symbol);

    // ---- matching ----
    // 0: dealt with (a final report sent, or a cancel of a copy); otherwise the order is open.
    int32_t matchOrder(const OrderWrapperPtr& order, const Quote& quote, bool removeAfterMatch, bool isBeforeOpenOrder);
    // After an amendment: 201 without a last quote, else matchOrder(order, quote, true, false).
    int32_t matchOrder(const OrderWrapperPtr& order);
    int32_t matchForceSettleOrder(const OrderWrapperPtr& order);

    // The head of this adaptor's log lines, "[" file "::" function "::" line "]|", is written by
    // the class, not by the shared body: the function is "algo::" + className + "::" + the
    // operation, the file className + ".cpp" ("CSBackTestTickAdaptor.cpp"), except for the
    // volume and cash operations (getMaxQtyLimit, getRemainQty, hasEnoughMoney, addMoney), whose
    // lines differ only in the function and name the shared source, "back_test_adaptor.cpp". The
    // line is the statement's line in the shared source. logHead gives the text up to the
    // operation: "[CSBackTestTickAdaptor.cpp::algo::CSBackTestTickAdaptor::".
    const std::string& logHead(bool sharedFile) const { return sharedFile ? sharedFileHead_ : ownFileHead_; }

    // Test seam until the quote step: the symbol's last quote, and the volume its orders may take.
    void setLastQuoteForTest(const Quote& quote, double openVolume);
    size_t heldOrders() const;

    const Kind kind;
    std::unordered_map<std::string, Quote> lastQuotes;
    std::unordered_map<std::string, double> remainVolumes;
    // Their entries by the symbol id a replayed quote carries; dropped with them at the day end
    // (nothing else erases either).
    kiv::RZ_SymbolSlots<std::unordered_map<std::string, Quote>::iterator> lastQuoteById;
    kiv::RZ_SymbolSlots<std::unordered_map<std::string, double>::iterator> remainVolumeById;
    // The quote and its volume left to match as the symbol's last.
    void keepLastQuote(const Quote& quote, double remainVolume);
    HeldOrders orderMap;
    HeldOrders bmoOrderMap;
    std::unordered_map<std::string, double> accountCashMap;
    std::string resName;
    kiv::RZ_AutoPtr<SimDownStreamListener> listener;
    int32_t slippageTicks = 0;
    double orderVolumeRatio = 1.0;
    std::unordered_map<std::string, double> volumeRatioByName;

  private:
    void setStatus(const OrderWrapperPtr& order, int32_t status, int64_t time);
    void report(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                const std::string& message);
    void fill(const OrderWrapperPtr& order, double qty, double price, int64_t time, ExecutionWrapperPtr& execution);
    // Reports EXEC_CANCELED for a copy of the order; the adaptor's own object keeps its status.
    void cancelByCopy(const OrderWrapperPtr& order, const std::string& message = "", bool logChange = true);
    // A fill of q at p at time t with status S, reported before the cash moves.
    void fillAndReport(const OrderWrapperPtr& order, double qty, double price, int64_t time, int32_t status);
    void rejectOn(const OrderWrapperPtr& order, int32_t status, int64_t time, const std::string& message);
    // The router's mutex, when the resource has a router.
    std::unique_lock<kiv::RZ_ThreadRecMutex> lockRouter();
    // Held in the table and not yet finished: an order a pass may still try.
    bool stillWaiting(const HeldOrders& table, const OrderWrapperPtr& order) const;
    // The same for an order of a snapshot taken at snapshotVersion of the table.
    bool stillWaiting(const HeldOrders& table, const OrderWrapperPtr& order, uint64_t snapshotVersion) const;
    void onQuoteEvent(const kiv::EventPtr& event);
    // The new attempt after an amendment with a price; a finished order leaves its table.
    void retryAmended(const OrderWrapperPtr& held, bool isBmo);
    void rejectAndRemove(const OrderWrapperPtr& order, int32_t status, const std::string& message,
                         bool removeAfterMatch);
    bool isHeld(const OrderWrapperPtr& order) const;
    int32_t matchAboveCap(const OrderWrapperPtr& order, double cap, double price, bool removeAfterMatch);
    void doNewOrderGuarded(const OrderWrapperPtr& copy);

    RefMarketMemo refMarkets_;
    const std::string ownFileHead_;
    const std::string sharedFileHead_;
    uint64_t nextSequence_ = 0;
    // Set while doNewOrder runs: the id of its copy, and whether a final report of it was sent.
    EnteringOrder entering;  // the copy doNewOrder works on, and whether it had a final report
};

class CSBackTestDailyBarAdaptor : public BackTestMatchingAdaptor {
  public:
    CSBackTestDailyBarAdaptor();
};

class CSBackTestMinBarAdaptor : public BackTestMatchingAdaptor {
  public:
    CSBackTestMinBarAdaptor();
};

class CSBackTestTickAdaptor : public BackTestMatchingAdaptor {
  public:
    CSBackTestTickAdaptor();
};

// Enters the three class names and "SimDownStreamAdaptor" into the trading-adaptor factory;
// idempotent.
void registerBackTestMatchingAdaptors();

}  // namespace algo
