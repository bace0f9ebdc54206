#pragma once
// The simulated exchange on live quotes: every order is matched against the last quote the
// adaptor holds for its symbol (rival, last or bar price by run mode and quote kind), within the
// price limits, a volume share of the quote (per symbol, or per strategy in run mode 2) and the
// adaptor's own cash figure per account. Orders entered before their market opened wait in the
// before-open book for the first quote of their symbol; day orders that meet no price wait in
// the working book for later quotes.
//
//   auto adaptor = algo::attachSimDownStreamAdaptor("res-global", "CS");   // made, init, routed
//   router->newOrder(...);              // reaches doNewOrder under the router's mutex
//   // quotes: events 160/169 on "et_downstream_sim", or setQuote from the market-data side
//
// Ownership: the adaptor owns copies of the orders it books; every report carries the copy.
// Threads: order entry arrives on the router's caller thread (router mutex held); quotes, cash
// events and the day end arrive on the channel's delivery thread or the market-data thread.
// Locks, in this order when nested: DownStreamManager::mutex() (taken by onEvent, onQuote,
// setQuote and the day end themselves), orderMutex -> matchMutex -> cashMutex. All recursive:
// a report may come back into the adaptor on the same thread. hasEnoughMoney never holds
// cashMutex while it asks the account keeper.
// Lifetime: the destructor runs uninit and detaches the listener under the listener's lock, so
// an event in delivery either finishes first or finds no adaptor. Do not destroy the adaptor
// while holding the router's mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/engine_env.h"
#include "engine/matching/match_common.h"
#include "engine/order/down_stream_adaptor.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/event/event_listener.h"
#include "protocol/quote.h"

namespace algo {

class SimDownStreamAdaptor;

// The adaptor's listener on "et_downstream_sim" ("SimDownStreamListener"): passes every event
// to the adaptor while one is attached.
class SimQuoteListener : public kiv::IEventListener {
  public:
    explicit SimQuoteListener(SimDownStreamAdaptor* adaptor)
        : kiv::IEventListener("SimDownStreamListener", false), adaptor_(adaptor) {}
    void onEvent(const kiv::EventPtr& event) override;
    // After this returns no event reaches the adaptor.
    void detach();

  private:
    std::mutex mutex_;
    SimDownStreamAdaptor* adaptor_;  // mutex_
};

class SimDownStreamAdaptor : public IDownStreamAdaptor {
  public:
    // Per symbol, the orders by id: passes visit them in id order, so a run is repeatable.
    using Book = std::unordered_map<std::string, std::map<std::string, OrderWrapperPtr>>;
    enum class BookKind { kWorking, kBeforeOpen };

    SimDownStreamAdaptor();
    ~SimDownStreamAdaptor() override;

    // ---- the interface ----
    // Stores "order_volume_ratio" of the strategy (-1: its orders are not capped by volume); a
    // value common/order_volume_ratio.h refuses is logged and ignored.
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
    void setOrderVolumeRatio(double ratio) override;
    // Expires every booked order of tradeDate or an earlier day (all of them for 0; "expired at
    // day end"), keeps those of a later trade date booked, then empties the day's state.
    void doDailySettlement(int32_t tradeDate) override;
    using IDownStreamAdaptor::doDailySettlement;
    void onEvent(const kiv::EventPtr& event) override;

    // ---- order entry (orderMutex held by the caller) ----
    void dispatchNewOrderAction(const OrderWrapperPtr& order, bool isBeforeOpen, int32_t code);
    bool addBeforeMarketOpenOrder(const OrderWrapperPtr& order);
    OrderWrapperPtr findOrder(const OrderWrapperPtr& order, bool& isBeforeOpen) const;
    void removeOrder(const OrderWrapperPtr& order, BookKind book);
    void addMoney(const std::string& accountId, double amount);
    int64_t getSymbolOpenTime(const std::string& symbol, int32_t tradeDate);

    // ---- prices, limits, caps, cash ----
    double getMatchPrice(const OrderWrapperPtr& order, const Quote& quote, bool beforeOpen, int32_t& code,
                         bool& limitBreach);
    double getLimitPrice(const OrderWrapperPtr& order, double barPrice);
    double getRivalPrice(const OrderWrapperPtr& order, const Quote& quote, int32_t& code);
    double getRivalPriceByLast(const OrderWrapperPtr& order, const Quote& quote, int32_t& code);
    double calcOrderPriceAfterSlippage(const std::string& symbol, int32_t side, int32_t orderType, double price);
    int32_t checkCeilFloor(const OrderWrapperPtr& order, const Quote& quote, double matchPrice, bool& limitBreach);
    int64_t getMaxQtyLimit(const Quote& quote, const std::string& strategyId);
    int32_t getRemainQty(const std::string& symbol, const std::string& strategyId, double& qty);
    double getStrategyVolumeRatio(const std::string& strategyId) const;
    // Whether a fill of the strategy's order is capped by volume: the volume limit is on and the
    // strategy's share is not -1 (no limit).
    bool capsVolume(const std::string& strategyId) const;
    bool hasEnoughMoney(const std::string& accountId, const std::string& strategyId, double qty, double price,
                        const std::string& symbol);

    // ---- matching ----
    // 0 settled here, 255 not finished, else the match price's code.
    int32_t matchOrder(const OrderWrapperPtr& order, const Quote& quote, bool removeFromBook, bool beforeOpen);
    // After an amendment: 201 without a quote; a final order leaves the working book.
    int32_t matchOrder(const OrderWrapperPtr& order);
    bool matchBarOrder(const OrderWrapperPtr& order, const Quote& quote);
    bool matchBMOorder(const OrderWrapperPtr& order, const Quote& quote, std::vector<OrderWrapperPtr>& moved);
    void matchBeforeMarketOpenOrder(const Quote& quote, std::vector<OrderWrapperPtr>& moved);
    void matchNormalOrder(const Quote& quote);
    int32_t matchForceSettleOrder(const OrderWrapperPtr& order);

    // ---- quotes, volume, cash bookings ----
    void onQuote(const Quote& quote);
    // Stores the quote and refreshes the volumes; matches nothing.
    void setQuote(const Quote& quote);
    void resetRemainQty(const Quote& quote);
    void decreaseRemainQty(const std::string& symbol, const std::string& strategyId, double qty);
    void applyFillCash(const std::string& accountId, double qty, double signedPrice, const std::string& symbol);
    void resetCash(const std::string& accountId);

    // ---- state (see the locks above) ----
    std::unordered_map<std::string, Quote> symbol2Quote;
    std::unordered_map<std::string, double> symbol2RemainQty;
    std::unordered_map<std::string, std::unordered_map<std::string, double>> _strategy2SymbolRemainQty;
    kiv::RZ_ThreadRecMutex orderMutex;
    Book orderMap;
    Book bmoOrderMap;
    // Moves on every add to, removal from or clearing of the books: a pass over a copy taken at
    // the same count knows each order is still where the copy found it. Measured: without it the
    // W1 pass took 25 % more instructions (bench_matching, callgrind).
    uint64_t bookVersion = 0;
    std::unordered_map<std::string, double> account2Cash;
    kiv::RZ_ThreadRecMutex cashMutex;
    std::string resName;
    kiv::RZ_AutoPtr<SimQuoteListener> listener;
    kiv::RZ_ThreadRecMutex matchMutex;
    int32_t slippage = 0;
    double orderVolumeRatio = 1.0;
    std::unordered_map<std::string, double> strategy2VolumeRatio;

    // Every booked order (both books), for tests and the day end.
    size_t bookedOrders();

  private:
    void setStatus(const OrderWrapperPtr& order, int32_t status, int64_t time);
    void report(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                const std::string& message);
    void fill(const OrderWrapperPtr& order, double qty, double price, int64_t time, int32_t status,
              const char* logHead, bool withCash);
    void cancelCopy(const OrderWrapperPtr& order, const std::string& message, bool logLine);
    void doNewOrderGuarded(const OrderWrapperPtr& copy);
    // The router of the resource, or null (a resource without one).
    kiv::RZ_ThreadRecMutex* routerMutex();
    // Events from outside the process are taken from platform services only.
    static bool trustedSender(const kiv::EventPtr& event);

    // The run mode, read once per quote step (-1 outside one: read at each use).
    int32_t currentRunMode() const { return stepRunMode_ >= 0 ? stepRunMode_ : runMode(); }
    bool localBackTest() const { return currentRunMode() <= 1; }

    bool subscribed_ = false;
    int32_t stepRunMode_ = -1;  // orderMutex
    RefMarketMemo refMarkets_;  // orderMutex
    EnteringOrder entering;  // the copy doNewOrder works on, and whether it had a final report  (orderMutex)
};

// Creates "SimDownStreamAdaptor" by class name, runs init with the resource name, registers the
// resource's router as its listener and hands it to the router under the market (replacing
// nothing already there). Null when the resource has no router or init fails.
std::shared_ptr<IDownStreamAdaptor> attachSimDownStreamAdaptor(const std::string& resName, const std::string& market);

// Installs the run-mode-2 quote hand-off of the market-data side: setQuote on the live-quote
// adaptor the "res-global" router holds for the quote's market.
void installSimDownStreamQuoteSink();

}  // namespace algo
