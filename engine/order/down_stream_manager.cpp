/*
 * Sets up the order router, finds adaptors for it and passes its events to their handlers. Set-up
 * runs in a fixed order: adaptors, commission manager, then the event subscriptions that let
 * requests in. Orders and quotes reach an adaptor through a market name, quotes by way of a cache
 * keyed by symbol id, while trade-account calls go through a separate map keyed by channel name.
 * The mutex is recursive because methods that hold it call others that take it again, as the
 * trade-account update does with initTradeAccount.
 */
#include "engine/order/down_stream_manager.h"

#include <exception>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/caller_identity.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

namespace {

constexpr const char* kDownStreamChannel = "et_downstream";
// The key the manager is filed under for getCommissionManager; the class name below it is what the
// factory is asked for.
constexpr const char* kBackTestCommission = "backtest";
constexpr const char* kBackTestCommissionClass = "SimpleCommissionManager";
constexpr const char* kBackTestTradeAccount = "BACKTEST";

// The router's events in subscription order.
constexpr int32_t kRouterEvents[] = {EN_ORDER_NEW_REQ, EN_ORDER_AMEND_REQ, EN_ORDER_CANCEL_REQ,
                                     EN_ACCOUNT_UPDATE_TRADEACCOUNT};

// Run modes 0 and 1 pass. Both set-up steps test this themselves, since each can also be called
// without init.
bool localBackTest() { return GlobalConfig::getInstance()->runMode.load() < 2; }

// The trade account's JSON text; its password is masked by the generated writer.
std::string textOf(const TradeAccount& account) { return account.writeToJsonString(); }

}  // namespace

DownStreamConf defaultBackTestDownStreamConf(const Tavrin::StrategyOption& option) {
    return DownStreamConf{{"CS"}, option.match_interval};
}

// The five minute-based intervals share one adaptor kind. The empty text stands for an unsupported
// interval, including the conf's default of -1, and makes initAdaptor throw.
std::string matchKindOf(int32_t interval) {
    switch (interval) {
        case 0:
            return "Tick";
        case 60:
        case 300:
        case 900:
        case 1800:
        case 3600:
            return "MinBar";
        case 86400:
            return "DailyBar";
        default:
            return "";
    }
}

void DownStreamListener::onEvent(const kiv::EventPtr& event) { router_->onEvent(event); }

DownStreamManager::DownStreamManager(const std::string& resName) : ResInterface(resName) {}

DownStreamManager::DownStreamManager(const std::string& resName, OrderServices services)
    : ResInterface(resName), _services(std::move(services)) {}

DownStreamManager::~DownStreamManager() {
    // The listener is created just before the subscriptions are made, so without one there is
    // nothing to undo.
    if (!_listener) return;
    // The session server may hold the listener longer than the router lives.
    _listener->setTerminated(true);
    // An exception that left a destructor would end the process, so a failure to reach the session
    // server or to unsubscribe is only logged.
    try {
        kiv::EventSubscription* server = getRemoteSessionServer(getResName());
        for (int32_t eventId : kRouterEvents) {
            server->unsubscribe(kiv::IEventListenerPtr(_listener.get()), eventId, "", 0, getResName());
        }
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

bool DownStreamManager::init(const DownStreamConf& conf) {
    // The optional tells "not run yet" from "failed": a first false is kept as well, so calling
    // again with a corrected conf still returns false.
    if (_initResult) {
        KIV_CLOG("logic", warn) << "down stream manager init again, kept first result=" << *_initResult << std::endl;
        return *_initResult;
    }
    _initResult = initOnce(conf);
    return *_initResult;
}

bool DownStreamManager::initOnce(const DownStreamConf& conf) {
    try {
        if (!initAdaptor(conf)) return false;
        if (!initCommissionManager()) {
            KIV_CLOG("logic", error) << "initCommissionManager failed." << std::endl;
            return false;
        }
        // Subscribing comes last, so that no request is delivered while the adaptors or the
        // commission manager are still to be made.
        _listener = new DownStreamListener(this);
        subscribeEvents();
        return true;
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << "exception:" << e.what() << std::endl;
    } catch (...) {
        KIV_CLOG("error", any) << "unknown exception." << std::endl;
    }
    return false;
}

void DownStreamManager::subscribeEvents() {
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    for (int32_t eventId : kRouterEvents) {
        server->subscribeOnThread(kDownStreamChannel, kiv::IEventListenerPtr(_listener.get()), eventId, "", "");
    }
    // Each id in kRouterEvents needs its handler here, because onEvent does no more than log an
    // event whose id has none.
    registerHandler(EN_ORDER_NEW_REQ, &DownStreamManager::processNewOrderEvent);
    registerHandler(EN_ORDER_AMEND_REQ, &DownStreamManager::processAmendOrderEvent);
    registerHandler(EN_ORDER_CANCEL_REQ, &DownStreamManager::processCancelOrderEvent);
    registerHandler(EN_ACCOUNT_UPDATE_TRADEACCOUNT, &DownStreamManager::processUpdateTradeAccountEvent);
}

bool DownStreamManager::initAdaptor(const DownStreamConf& conf) {
    if (!localBackTest()) return false;
    const std::string kind = matchKindOf(conf.matchInterval);
    if (kind.empty()) {
        // Called through init, this exception is caught in initOnce and becomes false; a direct
        // caller of initAdaptor receives it.
        Tavrin::throwEno(Tavrin::ENO_PARAM_UNSUPPORTED,
                         "Module [Local BT] unsupported match type[" + std::to_string(conf.matchInterval) + "]");
    }
    // The factory has to know the classes before createObject is asked for one by name.
    registerTradingAdaptors();
    auto* factory = kiv::ObjectFactoryMgr<IDownStreamAdaptor>::getInstance();
    for (const std::string& market : conf.markets) {
        // A second adaptor would take the first one's place while the first stays subscribed.
        if (_adaptors.count(market) != 0) {
            KIV_CLOG("logic", warn) << "market repetition, first adaptor kept!market:" << market << std::endl;
            continue;
        }
        // For example, market "CS" with interval 300 asks for "CSBackTestMinBarAdaptor", and with
        // interval 0 for "CSBackTestTickAdaptor".
        const std::string className = market + "BackTest" + kind + "Adaptor";
        AdaptorPtr adaptor(factory->createObject(className));
        if (!adaptor || !adaptor->init({}, getResName())) {
            KIV_CLOG("logic", error) << "init " << className << " fail" << std::endl;
            return false;
        }
        // Registered only after init succeeded and before the map can hand the adaptor out, so
        // reports on its very first order already reach the router.
        adaptor->registerListener(this);
        _adaptors[market] = adaptor;
    }
    return true;
}

bool DownStreamManager::initCommissionManager() {
    if (!localBackTest()) return false;
    registerCommissionManagers();
    std::unique_ptr<ICommissionManager> manager(
        kiv::ObjectFactoryMgr<ICommissionManager>::getInstance()->createObject(kBackTestCommissionClass));
    if (!manager) {
        KIV_CLOG("logic", error) << "create commission monitor failed!adaptor: " << kBackTestCommissionClass
                                 << std::endl;
        return false;
    }
    if (!manager->init()) {
        KIV_CLOG("logic", error) << "commission monitor init failed!adaptor: " << kBackTestCommissionClass
                                 << std::endl;
        return false;
    }
    // Current from here on, so the rate the back-test configures on it is charged.
    _commissionManager = manager.get();
    // The move hands over ownership without moving the object, so the raw pointer taken above
    // stays valid. If an entry is replaced here, the manager destroyed with it is no longer the
    // current one.
    _commissionManagers[kBackTestCommission] = std::move(manager);
    return true;
}

DownStreamManager::AdaptorPtr DownStreamManager::getAdaptor(const OrderWrapperPtr& order) {
    static const std::string account = kBackTestTradeAccount;
    order->setTradeAccount(TC_SIM, account);
    return getAdaptorByMarket(order->order.baseOrder.marketName);
}

DownStreamManager::AdaptorPtr DownStreamManager::getAdaptorByMarket(const std::string& market) const {
    // attachAdaptor may write the map after init, from another thread.
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    const auto found = _adaptors.find(market);
    // The shared pointer is copied while the lock is held, so the caller's adaptor stays alive
    // whatever happens to the map afterwards.
    return found == _adaptors.end() ? nullptr : found->second;
}

bool DownStreamManager::attachAdaptor(const std::string& market, const AdaptorPtr& adaptor) {
    std::lock_guard<kiv::RZ_ThreadRecMutex> guard(_mutex);
    // A null adaptor is turned away before it can occupy the market, and emplace leaves an
    // existing entry alone. Unlike initAdaptor, this calls neither init nor registerListener on
    // the adaptor.
    return adaptor && _adaptors.emplace(market, adaptor).second;
}

DownStreamManager::AdaptorPtr DownStreamManager::getAdaptorBySymbol(const std::string& symbol) const {
    // Per thread, so that a look-up per replayed quote reuses the record's strings.
    thread_local RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != Tavrin::ENO_SUCC) return nullptr;
    return getAdaptorByMarket(refData.marketName);
}

DownStreamManager::AdaptorPtr DownStreamManager::getAdaptorOfQuote(const Quote& quote) const {
    // The count is read before the search, so a change during the search makes the kept entry
    // stale rather than wrongly current. If 7 is read and the data move to 8 meanwhile, the entry
    // is kept as of 7 and the next quote, reading 8, searches again.
    const uint64_t asOf = RefDataManager::getInstance()->changeCount();
    {
        kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
        // The pointer leads into the shared slots, so it is used only inside this block; what
        // leaves is a copy of the adaptor pointer.
        if (const KeptAdaptor* kept = _adaptorById.find(quote.symbolId); kept && kept->asOf == asOf)
            return kept->adaptor;
    }
    AdaptorPtr adaptor = getAdaptorBySymbol(quote.symbol);
    // A failed search is not kept: attachAdaptor does not touch the reference data's count, so a
    // remembered miss would hide an adaptor attached later.
    if (adaptor) {
        kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
        _adaptorById.keep(quote.symbolId, {asOf, adaptor});
    }
    return adaptor;
}

DownStreamManager::AdaptorPtr DownStreamManager::getAdaptorNolLock(int32_t tradeChannel) const {
    // This map is keyed by the channel's name and is separate from the per-market one, so an
    // adaptor filed under a market is not found here.
    const std::string name = toString(static_cast<TradeChannel>(tradeChannel));
    const auto found = _tradeAdaptors.find(name);
    if (found != _tradeAdaptors.end()) return found->second;
    KIV_CLOG("logic", error) << "find trade adaptor fail market-channel:" << name << std::endl;
    return nullptr;
}

bool DownStreamManager::initTradeAccount(const TradeAccount& account) {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    const AdaptorPtr adaptor = getAdaptorNolLock(account.channel);
    if (!adaptor) {
        ALGO_LOG_FAILURE("get down stream adaptor failed! tradeAccount=" << textOf(account));
        return false;
    }
    // The mutex stays held during the adaptor's call, so order entry and reports wait until the
    // account has been added.
    if (adaptor->addTradeAccount(account) == Tavrin::ENO_SUCC) return true;
    ALGO_LOG_FAILURE("add tradeAccount fail!tradeAccount=" << textOf(account));
    return false;
}

void DownStreamManager::processUpdateTradeAccountEvent(const kiv::EventPtr& event) {
    // The notice carries a channel login: only the account service (in process) or a platform
    // service may hand one in. The notice has no answer.
    if (!isTrustedPublisher(event)) {
        ALGO_LOG_FAILURE("trade account update from a remote session refused!clientId="
                         << event->getClientId() << "|user=" << event->getUserId());
        return;
    }
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    const TradeAccount account = event->getObject<TradeAccount>();
    if (initTradeAccount(account)) {
        KIV_CLOG("logic", any) << "update tradeAccount succ!tradeAccount=" << textOf(account) << std::endl;
    } else {
        ALGO_LOG_FAILURE("update tradeAccount fail!tradeAccount=" << textOf(account));
    }
}

// The message is left for the adaptor to fill and stays as passed when there is none. The code for
// a missing adaptor is also what the base class's login returns, so that code alone does not tell
// the two cases apart.
int32_t DownStreamManager::tryLogin(const TradeAccount& account, std::string& message) {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    const AdaptorPtr adaptor = getAdaptorNolLock(account.channel);
    if (!adaptor) {
        ALGO_LOG_FAILURE("get down stream adaptor failed! tradeAccount=" << textOf(account));
        return Tavrin::ENO_DO_NOT_SUPPORT;
    }
    const int32_t code = adaptor->login(account, message);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("try login fail! ret=" << code);
        return code;
    }
    KIV_CLOG("logic", any) << "try login succ! ret=" << code << std::endl;
    return code;
}

int32_t DownStreamManager::tryLogOut(const TradeAccount& account, std::string& message) {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    const AdaptorPtr adaptor = getAdaptorNolLock(account.channel);
    if (!adaptor) {
        ALGO_LOG_FAILURE("get down stream adaptor failed! tradeAccount=" << textOf(account));
        // Differs from tryLogin's code for the same case, so here a missing adaptor can be told
        // from one that keeps the base class's unsupported logout.
        return Tavrin::ENO_DATA_NOT_READY;
    }
    const int32_t code = adaptor->logout(account, message);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("try logout fail! ret=" << code);
        return code;
    }
    KIV_CLOG("logic", any) << "try logout succ! ret=" << code << std::endl;
    return code;
}

ICommissionManager* DownStreamManager::getCommissionManager(const std::string& name) const {
    const auto found = _commissionManagers.find(name);
    // The map keeps ownership; the pointer is for use while the router lives and must not be
    // deleted by the caller.
    if (found != _commissionManagers.end()) return found->second.get();
    KIV_CLOG("logic", error) << "getCommissionManager failed. no CommissionManager named " << name << std::endl;
    return nullptr;
}

bool DownStreamManager::setDefaultCommissionManager(const std::string& name) {
    ICommissionManager* manager = getCommissionManager(name);
    // Checked before the assignment, so an unknown name cannot replace the current manager with
    // null.
    if (manager == nullptr) return false;
    _commissionManager = manager;
    return true;
}

std::vector<DownStreamManager::AdaptorPtr> DownStreamManager::adaptorsInMarketOrder() const {
    kiv::RZ_ThreadRecMutex::Lock guard(_mutex);
    std::vector<AdaptorPtr> out;
    out.reserve(_adaptors.size());
    for (const auto& entry : _adaptors) out.push_back(entry.second);
    return out;
}

void DownStreamManager::setOrderVolumeRatio(bool enable, double ratio) {
    for (const AdaptorPtr& adaptor : adaptorsInMarketOrder()) {
        adaptor->setVolumeLimit(enable);
        // When the limit is switched off the ratio argument is ignored: setOrderVolumeRatio(false,
        // 0.5) passes no 0.5 to any adaptor.
        if (enable) adaptor->setOrderVolumeRatio(ratio);
    }
}

void DownStreamManager::registerStrategy(const std::string& strategyId, const StrategyStaticConf& conf) {
    // Reaches the adaptors present at this moment; attachAdaptor does not repeat earlier
    // registrations for one that joins later.
    for (const AdaptorPtr& adaptor : adaptorsInMarketOrder()) adaptor->registerStrategy(strategyId, conf);
}

int64_t DownStreamManager::getCurrentTime() const { return ResManager::getInstance()->getClock(getResName())->now(); }

void DownStreamManager::onEvent(const kiv::EventPtr& event) {
    // The event's text is built only if the debug line will be written, since every event of the
    // router passes here.
    if (logicWrites(kiv::kLogDebug)) {
        KIV_CLOG("logic", debug) << "DownStreamManager onevent=" << event->toString() << std::endl;
    }
    // Handlers run on the delivery thread, so a std::exception, such as one from reading an
    // event's object, stops here and later events are still delivered.
    try {
        if (processEvent(event) == kNoHandler) {
            ALGO_LOG_FAILURE("event process func not found! ename=" << event->getName());
        }
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

void DownStreamManager::onState(bool state, IDownStreamAdaptor* adaptor) {
    // A down report leaves the maps as they are, so look-ups go on returning that adaptor.
    if (state) return;
    KIV_CLOG("error", any) << "DownStreamAdaptor is down:  " << adaptor->getName() << std::endl;
}

}  // namespace algo
