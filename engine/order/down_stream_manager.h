#pragma once
// The order router of one engine resource: owns the trading adaptors (one per market) and the
// commission managers, finds the adaptor of an order, market or symbol, carries trade-account
// operations to the adaptor of their channel, and receives the adaptors' reports as their
// listener. It is set up (init) only in a local back-test (run mode 0 or 1); otherwise it has
// no adaptor and every lookup finds none.
//
//   algo::DownStreamManager* router = algo::ResManager::getInstance()->getDownStreamManager(resName);
//   if (!router->init(algo::DownStreamConf{{"CS"}, 86400})) ...   // "CSBackTestDailyBarAdaptor"
//   router->getCommissionManager("backtest")->setRate(0.0003);
//   auto adaptor = router->getAdaptorBySymbol("600000.CS");          // replay hands it quotes
//
// Ownership and locking: the router shares its adaptors (shared pointers), owns the commission
// managers it created and holds one reference of its event listener. Its recursive mutex
// (mutex()) serialises order entry, reports and the trade-account operations; it is the first
// lock of the order side (then the position keeper's, then the order store's and the other leaf
// locks). Adaptors are called while it is held: an adaptor reporting from a thread of its own
// takes mutex() before its own lock. The adaptor and commission maps are written only by init,
// before events and orders arrive, and read without a lock afterwards. The event-id table is
// kiv::ProcessEvent's. Events arrive on the "et_downstream" delivery thread of the resource's
// session server.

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
#include "framework/base/rz_exception.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"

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
    // Releases the adaptors, the listener and the commission managers it created.
    ~DownStreamManager() override;
    DownStreamManager(const DownStreamManager&) = delete;
    DownStreamManager& operator=(const DownStreamManager&) = delete;

    // ---- set-up (once, before orders flow) ----
    // Adaptors, the "backtest" commission manager (made current), then the listener on
    // "et_downstream" for 171, 172, 173 and 158. Runs once: a second call returns the first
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
    AdaptorPtr getAdaptorByMarket(const std::string& market) const;
    // By the reference data's marketName; empty without reference data or adaptor.
    AdaptorPtr getAdaptorBySymbol(const std::string& symbol) const;
    // By trade channel; logs "find trade adaptor fail market-channel:<name>" when none. The
    // caller holds mutex().
    AdaptorPtr getAdaptorNolLock(int32_t tradeChannel) const;

    // ---- trade accounts (under mutex()) ----
    bool initTradeAccount(const TradeAccount& account);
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
    // A strategy was created: every adaptor's registerStrategy, in market order.
    virtual void initAdaptorsForStrategy(const std::string& strategyId, const StrategyStaticConf& conf);
    // The resource clock's time, epoch ms.
    int64_t getCurrentTime() const;

    // ---- events and reports ----
    // Dispatches by event id; a failing handler is logged.
    virtual void onEvent(const kiv::EventPtr& event);
    // Logs "DownStreamAdaptor is down:  <name>" when an adaptor reports down; nothing else.
    void onState(bool state, IDownStreamAdaptor* adaptor) override;
    // The report path (order book, commission, answers, order updates) comes with order entry;
    // until then a report changes nothing here.
    void onOrder(int32_t execType, const OrderWrapperPtr& order, const ExecutionWrapperPtr& execution,
                 const std::string& message, int32_t code) override;

    // The first lock of the order side; see the header's comment.
    kiv::RZ_ThreadRecMutex& mutex() const { return _mutex; }
    const std::map<std::string, AdaptorPtr>& adaptors() const { return _adaptors; }

  private:
    bool initOnce(const DownStreamConf& conf);
    void subscribeEvents();

    mutable kiv::RZ_ThreadRecMutex _mutex;
    std::map<std::string, AdaptorPtr> _adaptors;
    std::unordered_map<std::string, AdaptorPtr> _tradeAdaptors;  // by channel name; filled by nothing yet
    std::map<std::string, kiv::EventPtr> _pendingAmend;            // _mutex
    std::map<std::string, kiv::EventPtr> _pendingCancel;           // _mutex
    kiv::RZ_AutoPtr<DownStreamListener> _listener;
    std::unordered_map<std::string, kiv::EventPtr> _pendingNew;    // _mutex
    ICommissionManager* _commissionManager = nullptr;
    std::map<std::string, std::unique_ptr<ICommissionManager>> _commissionManagers;
    std::optional<bool> _initResult;
};

}  // namespace algo
