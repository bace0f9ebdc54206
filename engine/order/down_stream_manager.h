#pragma once
// The order router of one engine resource: owns the trading adaptors (one per market) and the
// commission managers, finds the adaptor of an order, market or symbol, carries trade-account
// operations to the adaptor of their channel, and receives the adaptors' reports as their
// listener. It is set up (init) only in a local back-test (run mode 0 or 1); otherwise it has
// no adaptor and every lookup finds none.
//
// Order entry: newOrder (direct, or for an EN_ORDER_NEW_REQ) puts an order to the new-order
// checks, books it and hands it to its market's adaptor; amendOrder and cancelOrder carry
// EN_ORDER_AMEND_REQ and EN_ORDER_CANCEL_REQ. Every request event is answered at once
// (EN_ORDER_NEW_RSP, EN_ORDER_AMEND_RSP, EN_ORDER_CANCEL_RSP) and again by the reports that
// settle it; every order whose entry fails (no adaptor ENO_ORDER_NO_DOWNSTREAM_ADAPTOR, a
// check's code, an exception) ends as rejected with an EN_ORDER_UPDATE. onOrder files each
// report, answers the open requests and publishes EN_ORDER_UPDATE three times (remote by
// account, remote by strategy when set, local by strategy). A fill that is not a positive,
// finite quantity at a positive, finite price is refused (ENO_ORDER_EXECUTION_ZERO) and the
// report goes on without it. doDailySettlement ends every order of the
// settled day still open with EXEC_EXPIRED, so no request or order waits for ever; an order of a
// later trade date waits for its own day.
//
//   algo::DownStreamManager* router = algo::ResManager::getInstance()->getDownStreamManager(resName);
//   if (!router->init(algo::DownStreamConf{{"CS"}, 86400})) ...   // "CSBackTestDailyBarAdaptor"
//   router->getCommissionManager("backtest")->setRate(0.0003);
//   auto adaptor = router->getAdaptorBySymbol("600000.CS");          // replay hands it quotes
//
// Ownership and locking: the router shares its adaptors (shared pointers), owns the commission
// managers it created and holds one reference of its event listener. Its recursive mutex (mutex())
// serialises order entry, reports and the trade-account operations; it is the first lock of the
// order side (then the position keeper's, then the order store's and the other leaf locks).
// Adaptors are called while it is held: an adaptor reporting from a thread of its own takes mutex()
// before its own lock. The commission maps are written only by init, before events and orders
// arrive, and read without a lock afterwards; the adaptor map is written by init and by
// attachAdaptor (under mutex()), and getAdaptorByMarket reads it under mutex(). The event-id table
// is kiv::ProcessEvent's. Events arrive on the "et_downstream" delivery thread of the resource's
// session server.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/strategy_option.h"
#include "engine/base/res_interface.h"
#include "engine/order/commission_manager.h"
#include "engine/order/down_stream_adaptor.h"
#include "engine/order/order_services.h"
#include "framework/base/rz_exception.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"
#include "framework/util/rz_symbol_ids.h"
#include "protocol/quote.h"

namespace algo {

class DownStreamManager;

// An inconsistency in the report path, carrying an ENO code.
KIV_DECLARE_EXCEPTION(DownStreamException, kiv::RZ_Exception);

// What the router's set-up needs: the markets in configuration order and the match bar
// interval in seconds (0 ticks; -1 when no bar is marked for matching).
struct DownStreamConf {
    std::vector<std::string> markets;
    int32_t matchInterval = -1;
};

// The local back-test's set-up from the strategy section: the kit's back-test adaptors serve
// the stock market ("CS"), matched at the section's match interval.
DownStreamConf defaultBackTestDownStreamConf(const Tavrin::StrategyOption& option);

// "Tick" for 0; "MinBar" for 60, 300, 900, 1800, 3600; "DailyBar" for 86400; "" otherwise.
std::string matchKindOf(int32_t interval);

// Subscribed on the session server for the router; hands every event to DownStreamManager::onEvent.
class DownStreamListener : public kiv::IEventListener {
  public:
    explicit DownStreamListener(DownStreamManager* router)
        : kiv::IEventListener("DownStreamListener", false), router_(router) {}
    void onEvent(const kiv::EventPtr& event) override;

  private:
    DownStreamManager* const router_;
};

class DownStreamManager : public IDownStreamListener,
                          public ResInterface,
                          public kiv::ProcessEvent<DownStreamManager> {
  public:
    using AdaptorPtr = std::shared_ptr<IDownStreamAdaptor>;

    explicit DownStreamManager(const std::string& resName);
    DownStreamManager(const std::string& resName, OrderServices services);
    // Releases the adaptors, the listener and the commission managers it created.
    ~DownStreamManager() override;
    DownStreamManager(const DownStreamManager&) = delete;
    DownStreamManager& operator=(const DownStreamManager&) = delete;

    // ---- set-up (once, before orders flow) ----
    // Adaptors, the "backtest" commission manager (made current), then the listener on
    // "et_downstream" for EN_ORDER_NEW_REQ, EN_ORDER_AMEND_REQ, EN_ORDER_CANCEL_REQ and
    // EN_ACCOUNT_UPDATE_TRADEACCOUNT. Runs once: a second call returns the first
    // result with a warn line. Exceptions are logged ("exception:...") and give false.
    bool init(const DownStreamConf& conf);
    bool init(const Tavrin::StrategyOption& option) { return init(defaultBackTestDownStreamConf(option)); }
    // One adaptor per market by class name (market + "BackTest" + kind + "Adaptor"); false in
    // run mode 2 or more, or when an adaptor is unknown or refuses init (earlier ones stay). A
    // market listed again keeps its first adaptor (warn line). An unsupported interval throws
    // std::logic_error "[ENO_PARAM_UNSUPPORTED]Module [Local BT] unsupported match type[<n>]".
    bool initAdaptor(const DownStreamConf& conf);
    // Creates "SimpleCommissionManager", keeps it under "backtest" and makes it current; false
    // in run mode 2 or more or when it cannot be created or refuses init.
    bool initCommissionManager();

    // ---- adaptor lookups ----
    // Sets the order's trade account to (TC_SIM, "BACKTEST") whatever the result, then the
    // adaptor of its marketName. The caller holds mutex().
    AdaptorPtr getAdaptor(const OrderWrapperPtr& order);
    // Takes mutex(), so it runs alongside attachAdaptor; the caller holds no later lock.
    AdaptorPtr getAdaptorByMarket(const std::string& market) const;
    // The adaptors in market order, copied under mutex(): a pass over them runs alongside
    // attachAdaptor and may call into each adaptor without holding mutex().
    std::vector<AdaptorPtr> adaptorsInMarketOrder() const;
    // Hands the router an adaptor made elsewhere (the live-quote one) under the market, taking
    // mutex(); false, keeping the first, when the market has one already.
    bool attachAdaptor(const std::string& market, const AdaptorPtr& adaptor);
    // By the reference data's marketName; empty without reference data or adaptor.
    AdaptorPtr getAdaptorBySymbol(const std::string& symbol) const;
    // The same for a quote's symbol, kept by its symbol id until the reference data change (a
    // market's adaptor, once there, stays). Takes mutex().
    AdaptorPtr getAdaptorOfQuote(const Quote& quote) const;
    // By trade channel; logs "find trade adaptor fail market-channel:<name>" when none. The
    // caller holds mutex().
    AdaptorPtr getAdaptorNolLock(int32_t tradeChannel) const;

    // ---- trade accounts (under mutex()) ----
    bool initTradeAccount(const TradeAccount& account);
    // EN_ACCOUNT_UPDATE_TRADEACCOUNT (158): taken in process and from a platform-service session;
    // any other session's is dropped with an error line.
    void processUpdateTradeAccountEvent(const kiv::EventPtr& event);
    // 9 when the channel has no adaptor, else the adaptor's code.
    virtual int32_t tryLogin(const TradeAccount& account, std::string& message);
    // 8 when the channel has no adaptor, else the adaptor's code.
    virtual int32_t tryLogOut(const TradeAccount& account, std::string& message);

    // ---- commission ----
    // Null, with a log line, for a name without a manager.
    ICommissionManager* getCommissionManager(const std::string& name) const;
    // The current manager; null before init.
    ICommissionManager* getDefaultCommissionManager() const { return _commissionManager; }
    // Makes the named manager current; false (current unchanged) when there is none.
    bool setDefaultCommissionManager(const std::string& name);

    // ---- adaptors at large (no lock) ----
    // enable: each adaptor's volume limit on, then its ratio; else the volume limit off only.
    void setOrderVolumeRatio(bool enable, double ratio);
    // The last trade date orders may take (a back-test's last day); 0, the default: the
    // calendar's. A later order is refused naming it.
    void setLastTradeDate(int32_t date) { _lastTradeDate.store(date); }
    // A strategy was created: every adaptor's registerStrategy, in market order.
    virtual void registerStrategy(const std::string& strategyId, const StrategyStaticConf& conf);
    // The resource clock's time, epoch ms.
    int64_t getCurrentTime() const;

    // ---- order entry (each under mutex()) ----
    // Enters a new order; request is the EN_ORDER_NEW_REQ it answers (empty for a direct
    // caller). 0 when the adaptor took it; otherwise the order is stored rejected
    // (OST_REJECTED), reported and the code returned: ENO_ORDER_NO_DOWNSTREAM_ADAPTOR without an
    // adaptor, a check's code, an exception's code (else ENO_FAIL).
    int32_t newOrder(const OrderWrapperPtr& order, const kiv::EventPtr& request = kiv::EventPtr());
    // An amendment and a cancel act on the router's own record of the order, found by its id,
    // never on the caller's copy (which may predate fills reported since):
    // ENO_ORDER_NOT_EXSITS when the store holds no such order, ENO_ORDER_ALREADY_COMPLETED when
    // it is final, and nothing reaches the adaptor. The adaptor
    // gets a copy of the record; when it refuses the request, the refusal's code is returned and
    // the record stays as it was.
    // ENO_PARAM_UNVALID for a quantity not above zero, a negative price or either not finite;
    // ENO_ORDER_NO_DOWNSTREAM_ADAPTOR without an adaptor; else 0 after handing it on.
    int32_t amendOrder(const OrderWrapperPtr& order, double price, double qty);
    // The cancel checks' code, ENO_ORDER_NO_DOWNSTREAM_ADAPTOR without an adaptor; else 0 after
    // handing it on (with the caller's message) and publishing EN_CANCEL_ORDER_UPDATE to the
    // local subscribers.
    int32_t cancelOrder(const OrderWrapperPtr& order);
    // An EN_ORDER_NEW_REQ whose strategyId names a strategy of another user than the request's
    // stamped user is answered ENO_ACCOUNT_USERID_NOTMATCH (no order, no update) unless the
    // caller is trusted (algo::isTrustedCaller).
    void processNewOrderEvent(const kiv::EventPtr& event);
    // Whether the request may enter an order under strategyId: trusted, an empty id, an id the
    // resource keeps no strategy under, or a strategy of the stamped user. A refusal is logged.
    bool mayEnterUnderStrategy(const kiv::EventPtr& request, const std::string& strategyId) const;
    void processAmendOrderEvent(const kiv::EventPtr& event);
    void processCancelOrderEvent(const kiv::EventPtr& event);
    // The answers, built from the request; the caller publishes them.
    kiv::EventPtr sendNewOrderRsp(kiv::EventPtr request, int32_t code, const Order& order);
    kiv::EventPtr sendAmendOrderRsp(kiv::EventPtr request, int32_t code);
    kiv::EventPtr sendCancelOrderRsp(kiv::EventPtr request, int32_t code);
    // Publishes one report as EN_ORDER_UPDATE (see the header's comment). The caller holds mutex().
    void sendOrderUpdate(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                         const std::string& message);
    // Each adaptor's own day end of tradeDate (YYYYMMDD; 0 names no day), in market order,
    // without mutex(): an adaptor's settlement may report, and reports take it. An adaptor that
    // throws is logged and skipped.
    void doAdaptorDailySettlement(int32_t tradeDate = 0);
    // Day end of tradeDate: doAdaptorDailySettlement, then every order still open ends as expired
    // (status 13) through onOrder with "expired at day end", but for the orders of a later trade
    // date, which wait for their own day.
    void doDailySettlement(int32_t tradeDate = 0);
    // Whether a request of that kind is open for the order (tests and checks).
    bool hasPendingNew(const std::string& orderId) const;
    bool hasPendingAmend(const std::string& orderId) const;
    bool hasPendingCancel(const std::string& orderId) const;
    size_t pendingCount() const;

    const OrderServices& services() const { return _services; }
    void setServices(OrderServices services) { _services = std::move(services); }

    // ---- events and reports ----
    // Dispatches by event id; a failing handler is logged.
    virtual void onEvent(const kiv::EventPtr& event);
    // Logs "DownStreamAdaptor is down:  <name>" when an adaptor reports down; nothing else.
    void onState(bool state, IDownStreamAdaptor* adaptor) override;
    // One report: under mutex(), refuses a bad fill (ENO_ORDER_EXECUTION_ZERO), copies a message
    // into failureReason, books the fill's commission, settles the open requests, stores the order
    // and the fill, publishes EN_ORDER_UPDATE and, for a final status without a fill, refreshes the
    // account. Never throws.
    void onOrder(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                 const std::string& message, int32_t code) override;
    // An adaptor refused a cancel or amendment: the record is neither changed nor filed again.
    // The request being handed over gets the code as its result; otherwise the order's open
    // EN_ORDER_AMEND_REQ or EN_ORDER_CANCEL_REQ is answered with it. An EN_ORDER_UPDATE with
    // EXEC_REJECTED, the message and the record as
    // it stands tells the strategy, unless the record is final. Never throws.
    void onRequestRefused(const OrderWrapperPtr& request, int32_t code, const std::string& message) override;

    // The first lock of the order side; see the header's comment.
    kiv::RZ_ThreadRecMutex& mutex() const { return _mutex; }
    // The map itself, unlocked: for set-up and tests, while nothing can attach an adaptor.
    const std::map<std::string, AdaptorPtr>& adaptors() const { return _adaptors; }

  private:
    struct PendingNew {
        kiv::EventPtr request;  // empty for a direct caller
        OrderWrapperPtr order;
    };

    bool initOnce(const DownStreamConf& conf);
    void subscribeEvents();
    // Stores the order as rejected with the code and reports it. The caller holds _mutex.
    // `message` empty: the code's registered text.
    void rejectNewOrder(const OrderWrapperPtr& order, int32_t code, const std::string& message = "");
    // The code and the check of newOrder, without rejecting.
    int32_t admit(const OrderWrapperPtr& order, AdaptorPtr& adaptor);
    // Settles the open requests of the order for this report. The caller holds _mutex.
    void settleRequests(const OrderWrapperPtr& order, int32_t code);
    // The copy of the router's record that a cancel or amendment hands the adaptor, or the code
    // refusing the request (ENO_ORDER_NOT_EXSITS, ENO_ORDER_ALREADY_COMPLETED). Without a store the
    // caller's order is the record. The caller holds _mutex.
    int32_t requestOf(const OrderWrapperPtr& order, OrderWrapperPtr& request, const char* what);
    // The cancel or amendment being handed to an adaptor, and the code of its refusal.
    struct RequestInFlight {
        const std::string& orderId;
        int32_t refusal = 0;
    };
    // Runs hand (the adaptor's call) with the request in flight; the refusal's code, 0 when none.
    template <typename Hand>
    int32_t handOver(const std::string& orderId, Hand&& hand);
    void publish(const kiv::EventPtr& event);
    OrderKeeper* orderStore() const;
    // A kept local update that nobody else holds and whose header is as made, retagged; empty
    // when there is none. keepSpareUpdate keeps a new one in a free slot. The caller holds _mutex.
    kiv::EventPtr takeSpareUpdate(const std::string& tag, const std::string& userId);
    void keepSpareUpdate(const kiv::EventPtr& event);

    OrderServices _services;

    mutable kiv::RZ_ThreadRecMutex _mutex;
    std::map<std::string, AdaptorPtr> _adaptors;
    struct KeptAdaptor {
        uint64_t asOf = 0;  // the reference data's change count when it was found
        AdaptorPtr adaptor;
    };
    mutable kiv::RZ_SymbolSlots<KeptAdaptor> _adaptorById;  // _mutex
    std::unordered_map<std::string, AdaptorPtr> _tradeAdaptors;  // by channel name; filled by nothing yet
    std::map<std::string, kiv::EventPtr> _pendingAmend;            // _mutex
    std::map<std::string, kiv::EventPtr> _pendingCancel;           // _mutex
    kiv::RZ_AutoPtr<DownStreamListener> _listener;
    std::unordered_map<std::string, PendingNew> _pendingNew;     // _mutex
    RequestInFlight* _inFlight = nullptr;                          // _mutex
    ICommissionManager* _commissionManager = nullptr;
    std::map<std::string, std::unique_ptr<ICommissionManager>> _commissionManagers;
    std::optional<bool> _initResult;
    // Local updates kept for reuse; two, since an update's delivery may report another order
    // (a strategy entering a new order from its cancel's update).
    std::array<kiv::EventPtr, 2> _spareUpdates;  // _mutex
    std::atomic<int32_t> _lastTradeDate{0};
};

}  // namespace algo
