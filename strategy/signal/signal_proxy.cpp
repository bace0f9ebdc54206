/*
 * Feeds a strategy with bars pushed by a remote service and fills the bar cache on the way. Events
 * and connection reports enter through SignalListener, which passes them to SignalProxy, where the
 * handler registered for the event unpacks the payload. Pushed bars and the bars of a timing
 * notice both end in onNewBar, which saves the bar first and then decides whether the strategy's
 * callback sees it. initSignal has to come first, since it sets that callback, the client and the
 * cache that the later calls use. The timing registration is remembered so that onConnected can
 * send it again, and two flags under timingMutex_ tell whether the current connection already
 * carried it.
 */
#include "strategy/signal/signal_proxy.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "api/converters.h"
#include "api/time_util.h"
#include "common/global_option.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

#define SIGNAL_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// The separator follows every text, the last one too: "a" and "b" with "|" give "a|b|", and an
// empty list gives an empty string. The results are used in log lines only.
std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
    std::string out;
    for (const std::string& text : texts) out += text + separator;
    return out;
}

// Bar seconds of (unit, count), in 64 bits: minutes, ticks (0), otherwise days.
int64_t barSeconds(int32_t unit, int32_t count) {
    // The count is widened before the multiplication, because 24856 days are already 2147558400
    // seconds, more than 32 bits with a sign can hold. Five minutes give 300 and one day gives
    // 86400; for ticks the count plays no part.
    if (unit == BAR_TYPE_MINUTE) return int64_t{count} * 60;
    if (unit == BAR_TYPE_TICK) return 0;
    return int64_t{count} * 86400;
}

// Serves the batch log line only; a type outside 0 to 3 leaves that field empty instead of
// failing.
const char* binTypeName(int32_t binType) {
    switch (binType) {
        case 0: return "KBT_NOT_BIN";
        case 1: return "KBT_BIN_SINGLE";
        case 2: return "KBT_BIN_GROUP";
        case 3: return "KBT_BIN_GROUP_COMPRESS";
        default: return "";
    }
}

}  // namespace

// Everything is copied by value, so the proxy keeps no reference to the option and a later change
// to it does not reach a proxy already built.
SignalSettings SignalSettings::fromOption(const GlobalOption& option) {
    SignalSettings settings;
    for (const BarOption& bar : option.strategy.bars) settings.requiredBars.push_back({bar.interval, bar.count});
    settings.matchInterval = option.strategy.match_interval;
    settings.instanceId = option.strategy.instance_id;
    settings.backTest = option.strategy.isBackTest();
    settings.localReplay = option.strategy.backtest.local_replay;
    settings.reconnect = option.endpoints.auto_reconnect;
    settings.cachePath = option.cache.path;
    return settings;
}

// ---- listener ----------------------------------------------------------------------------------

void SignalListener::onEvent(const kiv::EventPtr& event) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The pointer is tested under the lock that detach takes, so it cannot be cleared between the
    // test and the call, and an event that arrives after detach is dropped.
    if (proxy_ != nullptr) proxy_->onEvent(event);
}

void SignalListener::onConnectState(bool connected, const std::string& endpoint) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (proxy_ != nullptr) proxy_->onConnectState(connected, endpoint);
}

// Once this returns, no other thread is inside the proxy through this listener and none can enter
// again. Called from within a delivery it would not wait for that delivery, since the lock is
// recursive.
void SignalListener::detach() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    proxy_ = nullptr;
}

// ---- set-up ------------------------------------------------------------------------------------

SignalProxy::SignalProxy(Wiring parts)
    : parts_(std::move(parts)),
      clientFactory_([](const std::string& name, kiv::RemoteEventClient::StateCallback callback) {
          return kiv::RemoteEventClient::create(name, std::move(callback), true, kiv::RemoteEventClientConfig());
      }),
      listener_(new SignalListener(this)) {}

SignalProxy::~SignalProxy() {
    // The flag is raised before anything is taken down, so a subscription loop still running ends
    // early and a close reported from here on counts as shutdown. Detaching then waits for a
    // delivery under way while all members of the proxy still exist.
    stopped_.store(true);
    listener_->setTerminated(true);
    listener_->detach();
    // The handle is swapped out under the lock but released only when this local goes out of
    // scope, so whatever the release sets off does not run with stateMutex_ held.
    kiv::RemoteEventClientPtr client;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        client.swap(client_);
    }
}

// Hands out a copy of the handle, so callers use the client after the lock is released. It is
// empty before initSignal and in a back-test whose client could not be made, so callers have to
// test it.
kiv::RemoteEventClientPtr SignalProxy::client() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return client_;
}

bool SignalProxy::initSignal(const std::string& clientId, const kiv::RZ_Endpoint& endpoint, NewBarCallback callback) {
    // newBar_ has no lock of its own. It is therefore set before the client exists, and so before
    // a delivery could read it.
    newBar_ = std::move(callback);
    // The client's threads may report a close after this proxy is gone: through the listener.
    auto state = [listener = listener_](bool connected, const kiv::RZ_Endpoint& at) {
        listener->onConnectState(connected, at.toString());
    };
    return initBarNet(clientId, endpoint, parts_.settings.cachePath, state, parts_.settings.backTest);
}

// A factory that throws and one that returns null end the same way. Outside a back-test the result
// is false and the cache is not initialised; in a back-test the set-up goes on with the cache
// alone and returns true.
bool SignalProxy::initBarNet(const std::string& clientId, const kiv::RZ_Endpoint& endpoint,
                             const std::string& cachePath, kiv::RemoteEventClient::StateCallback callback,
                             bool backTest) {
    kiv::RemoteEventClientPtr client;
    try {
        client = clientFactory_("BarClient@" + endpoint.toString(), std::move(callback));
    } catch (const std::exception& e) {
        SIGNAL_LOG(error) << "bar client failed!endpoint=" << endpoint.toString() << "|error=" << e.what()
                          << std::endl;
    }
    if (!client) {
        SIGNAL_LOG(error) << "create bar client failed!endpoint=" << endpoint.toString() << "|backTest=" << backTest
                          << std::endl;
        if (!backTest) return false;
    } else {
        {
            // The handle is stored before attach, so a connection report that attach sets off
            // already finds it through client(). The lock is released first because client() takes
            // the same mutex, which is not recursive.
            std::lock_guard<std::mutex> guard(stateMutex_);
            client_ = client;
        }
        client->attach(clientId);
        SIGNAL_LOG(info) << "connect to bar  host:" << endpoint.toString() << std::endl;
    }
    parts_.cache->init(cachePath, backTest);
    return true;
}

void SignalProxy::subscribeBarSymbols(const std::vector<std::string>& symbols) {
    // The handler is in place before the first subscribe call, so a bar pushed at once finds it.
    registerHandler(algo::EN_KBAR_UPDATE, &SignalProxy::onNewBarEvent);
    const kiv::RemoteEventClientPtr bars = client();
    if (!bars) {
        SIGNAL_LOG(info) << "no bar client, symbols not subscribed!size=" << symbols.size() << std::endl;
        return;
    }
    // New symbols are picked out under the lock and subscribed after it is released, because
    // stateMutex_ must not be held across a client call.
    std::vector<std::string> fresh;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        for (const std::string& symbol : symbols) {
            if (subscribed_.count(symbol) == 0) fresh.push_back(symbol);
        }
    }
    const kiv::IEventListenerPtr listener(listener_.get());
    for (const std::string& symbol : fresh) {
        for (const SignalSettings::RequiredBar& bar : parts_.settings.requiredBars) {
            // Tested before each subscribe call, so a stop takes effect between two of them. With
            // two new symbols and three bar lengths there are six calls, tagged like "X_300" for
            // symbol X and 300 seconds. Leaving here keeps subscribed_ as it was.
            if (stopped_.load()) return;
            bars->subscribe(listener, algo::EN_KBAR_UPDATE, make_underscore_key(symbol, bar.seconds), 0, "");
        }
    }
    if (fresh.empty()) return;
    std::lock_guard<std::mutex> guard(stateMutex_);
    subscribed_ = std::unordered_set<std::string>(symbols.begin(), symbols.end());
}

std::vector<std::string> SignalProxy::subscribedSymbols() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    std::vector<std::string> out(subscribed_.begin(), subscribed_.end());
    // The set has no defined order; sorting makes the result the same for the same symbols.
    std::sort(out.begin(), out.end());
    return out;
}

void SignalProxy::regTimingDailyBarUpdate(const std::vector<std::string>& symbols, int32_t notifyTimeSec) {
    if (parts_.settings.backTest || symbols.empty() || notifyTimeSec == 0) return;
    // Held until the symbols and the second are stored, so a connection report handled on another
    // thread comes either wholly before this registration or wholly after it, when it sees the new
    // values.
    std::lock_guard<std::recursive_mutex> timing(timingMutex_);
    SIGNAL_LOG(info) << "regtiming ntfbar: symbols=" << joined(symbols, " ") << "|notifyTimeSec=" << notifyTimeSec
                     << "|next ntftime=" << TimeUtil::ms_to_time_string(TimeUtil::get_next_abs_clock_ms(notifyTimeSec))
                     << std::endl;
    const kiv::RemoteEventClientPtr bars = client();
    if (bars) {
        // Handler, subscription and request go in this order, so that the answer to the request
        // finds both a subscriber and a handler.
        registerHandler(algo::EN_KBAR_TIMING_NOTIFY_RSP, &SignalProxy::processTimingBarUpdate);
        bars->subscribe(kiv::IEventListenerPtr(listener_.get()), algo::EN_KBAR_TIMING_NOTIFY_RSP,
                        parts_.settings.instanceId, 0, "");
        sendTimingRequestOnce(bars, symbols, notifyTimeSec);
    } else {
        SIGNAL_LOG(info) << "no bar client, timing notice not registered" << std::endl;
    }
    // Stored even when nothing was sent, since the next connection report registers from these
    // values. When reRegTimingDailyBarUpdate calls, symbols refers to this very vector; assigning
    // a vector to itself leaves it unchanged.
    regTimingSymbols_ = symbols;
    notifyTimeSec_.store(notifyTimeSec);
}

// The service answers every request, so the registration goes out once per connection. The
// client reports a connection only after it is up: a caller registering in between sends on
// that connection, and the report must not send again. While disconnected nothing is sent (a
// queued request could reach the next connection besides the report's, or be dropped while
// the endpoint refuses connections); the next connection's report sends it.
void SignalProxy::sendTimingRequestOnce(const kiv::RemoteEventClientPtr& client, const std::vector<std::string>& symbols,
                                        int32_t notifyTimeSec) {
    if (!client->isConnected()) {
        SIGNAL_LOG(info) << "timing notice registered once connected" << std::endl;
        return;
    }
    sendTimingRequest(client, symbols, notifyTimeSec);
    // With the report still to come, the flag tells onConnected to skip its own sending. When the
    // call comes from onConnected, connectReported_ is already true and the flag stays down, so it
    // cannot suppress the registration on a later connection.
    if (!connectReported_) sentBeforeConnectReport_ = true;
}

void SignalProxy::sendTimingRequest(const kiv::RemoteEventClientPtr& client, const std::vector<std::string>& symbols,
                                    int32_t notifyTimeSec) {
    const std::string& instance = parts_.settings.instanceId;
    kiv::EventPtr request = kiv::createReqEvent(algo::EN_KBAR_TIMING_NOTIFY_REQ, instance, "", "");
    auto& payload = request->getObject<algo::KBarTimingNotifyReq>();
    payload.symbols = symbols;
    int unit = 0;
    int count = 0;
    // The notice is asked for in the length of the match bar, not in the required bar lengths that
    // subscribeBarSymbols uses; the request carries that length as unit and count.
    bar_span_from_seconds(parts_.settings.matchInterval, unit, count);
    payload.barType = unit;
    payload.interval = count;
    payload.notifyTimeSec = notifyTimeSec;
    payload.instanceId = instance;
    client->sendRemoteEvent(request);
}

void SignalProxy::reRegTimingDailyBarUpdate() {
    if (parts_.settings.backTest) return;
    // regTimingDailyBarUpdate takes this lock again, as onConnected may have done before, which is
    // why it has to be recursive. If nothing was registered yet, the symbol list is empty and that
    // call returns without sending.
    std::lock_guard<std::recursive_mutex> timing(timingMutex_);
    regTimingDailyBarUpdate(regTimingSymbols_, notifyTimeSec_.load());
    SIGNAL_LOG(info) << "reconnect reg timing update!_regTimingSymbols size=" << regTimingSymbols_.size()
                     << "|_notifyTimeSec=" << notifyTimeSec_.load() << std::endl;
}

// ---- deliveries --------------------------------------------------------------------------------

int32_t SignalProxy::onEvent(const kiv::EventPtr& event) {
    SIGNAL_LOG(debug) << "on signal event! event:" << event->toString() << std::endl;
    return processEvent(event);
}

void SignalProxy::onNewBarEvent(const kiv::EventPtr& event) { onNewBar(event->getObject<algo::KBar>(), true); }

// True once per key, and only when the run started during trading and the batch belongs to both
// the start date and the strategy's current date. A batch turned away by these tests does not use
// up its key.
bool SignalProxy::takeTradingStartKey(int32_t tradeDate, const std::string& key) {
    if (!startedInTrading_.load() || tradeDate != startTradeDate_.load()) return false;
    if (parts_.context == nullptr || tradeDate != parts_.context->tradeDate()) return false;
    std::lock_guard<std::mutex> guard(stateMutex_);
    return tradingStartKeys_.insert(key).second;
}

int SignalProxy::onBarUpdateBat(int32_t tradeDate, int32_t unit, int32_t count, const algo::KBarList& batch) {
    const auto start = std::chrono::steady_clock::now();
    // Five-minute bars of a trade date D give the key D_300. The first such batch on a start
    // during trading is marked as meant for the cache only; the next one with the same key is not.
    const std::string key = make_underscore_key(std::to_string(tradeDate), barSeconds(unit, count));
    const bool onlyToCache = takeTradingStartKey(tradeDate, key);
    if (onlyToCache) SIGNAL_LOG(info) << "start in trading bar:tradeDateBarKey=" << key << std::endl;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream line;
    line << "######## on batbar update!tradedate=" << tradeDate << "|onlyToCache=" << onlyToCache
         << "|barType=" << unit << "|interval=" << count << "|binType=" << binTypeName(batch.binType)
         << "|data size=" << batch.data.size() << "|bin buf size=" << batch.binBuf.size()
         << "|tradeDateBarKey=" << key << "|elapse=" << elapsed;
    if (parts_.settings.backTest) {
        SIGNAL_LOG(debug) << line.str() << std::endl;
    } else {
        SIGNAL_LOG(info) << line.str() << std::endl;
    }
    return parts_.cache->saveBarList(tradeDate, unit, count, batch, onlyToCache);
}

void SignalProxy::onNewBar(const algo::KBar& bar, bool fromSubscription) {
    SIGNAL_LOG(info) << "on newbar !symbol=" << bar.symbol << "|timespan=" << bar.timeSpan
                     << "|bar=" << bar.writeToJsonString() << std::endl;
    // Saving comes before the filter below, so a bar withheld from the strategy is still in the
    // cache.
    parts_.cache->saveBar(bar, fromSubscription);
    // Take a notice at 15:00, second 54000. A 300-second bar ending at 15:05 has second 54300 and
    // is only cached. One ending exactly at 54000 or at 72000 is passed on, as both comparisons
    // are strict, and a 60-second bar is never held back.
    const int32_t barSec = TimeUtil::ms_to_now_seconds(bar.timeStop);
    // Read once, so that the test and the log line use the same value even if another thread
    // registers a new second meanwhile.
    const int32_t notify = notifyTimeSec_.load();
    // Bars of 300 s and more after the notice came with it already; until 20:00 they only fill
    // the cache.
    if (bar.timeSpan >= 300 && notify != 0 && notify < barSec && barSec < kNotifyLastSecond) {
        SIGNAL_LOG(info) << "bar after notify !symbol=" << bar.symbol << "|timespan=" << bar.timeSpan
                         << "|bar=" << bar.writeToJsonString() << "|_notifyTimeSec=" << notify
                         << "|barSec=" << barSec << std::endl;
        return;
    }
    // The callback is empty until initSignal has run, and calling an empty std::function throws.
    if (newBar_) newBar_(bar);
}

void SignalProxy::processTimingBarUpdate(const kiv::EventPtr& event) {
    onTimingNotify(event->getObject<algo::KBarTimingNotify>());
}

// One open market is enough. Without a data API, or with no markets, the answer is false, and
// onTimingNotify then drops the whole notice, bars included.
bool SignalProxy::isTradingDay(int32_t date, const std::vector<std::string>& markets) const {
    if (!parts_.dataApi) return false;
    for (const std::string& market : markets) {
        if (parts_.dataApi->is_trade_date(date, market)) return true;
    }
    return false;
}

void SignalProxy::onTimingNotify(const algo::KBarTimingNotify& notice) {
    // The day comes from the strategy's clock, not from the notice, and std::stoi below relies on
    // the text being a number.
    const std::string currentDate = TimeUtil::get_date_from_ms(parts_.context->nowMs());
    SIGNAL_LOG(info) << "barNtf=" << notice.writeToJsonString() << "|currentDate=" << currentDate << std::endl;
    const std::vector<std::string> markets = parts_.context->tradeMarkets();
    const int32_t date = std::stoi(currentDate);
    if (!isTradingDay(date, markets)) {
        SIGNAL_LOG(info) << "currentDate is not trading day!currentDate=" << currentDate
                         << "|markets=" << joined(markets, "|") << std::endl;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (currentDate != noticeDay_) {
            noticeDayChanged_ = true;
            noticeDay_ = currentDate;
            noticeDate_ = date;
            noticeClockTime_ = notice.clockAbsTime;
        }
    }
    const std::string text =
        "timing bar notify!trade date=" + currentDate + ",data size=" + std::to_string(notice.barList.data.size());
    // The message goes out before the bars are handed on, so the notice is announced ahead of its
    // data.
    parts_.context->sendCustomMessage(kTimingMessageType, text);
    SIGNAL_LOG(info) << text << std::endl;
    // These bars pass the same filter as pushed ones: one ending at the notice's second reaches
    // the strategy, a long one ending later only the cache. The false tells the cache that they
    // did not come from the bar subscription.
    for (const algo::KBar& bar : notice.barList.data) onNewBar(bar, false);
}

void SignalProxy::onConnectState(bool connected, const std::string& endpoint) {
    if (connected) {
        onConnected();
    } else {
        {
            // Both flags are cleared so that the next connection starts as unreported and gets its
            // own registration. The lock is released before onClose, which may end the strategy.
            std::lock_guard<std::recursive_mutex> timing(timingMutex_);
            connectReported_ = false;
            sentBeforeConnectReport_ = false;
        }
        onClose(endpoint);
    }
}

void SignalProxy::onConnected() {
    std::lock_guard<std::recursive_mutex> timing(timingMutex_);
    connectReported_ = true;
    // If a caller registered after the client came up but before this report, its request already
    // travelled on this connection, and sending again would bring a second answer. The flag is
    // used up here, so the report after a reconnection sends as usual.
    if (sentBeforeConnectReport_) {
        sentBeforeConnectReport_ = false;
        SIGNAL_LOG(info) << "timing notice already registered on this connection!_notifyTimeSec="
                         << notifyTimeSec_.load() << std::endl;
        return;
    }
    reRegTimingDailyBarUpdate();
}

void SignalProxy::onClose(const std::string& endpoint) {
    // The run's own shutdown closes the client: nothing was lost.
    if (stopped_.load()) {
        SIGNAL_LOG(info) << "bar client closed while stopping|endpoint=" << endpoint << std::endl;
        return;
    }
    // A local replay reads its bars from the local cache and does not need the service.
    if (parts_.settings.localReplay) {
        SIGNAL_LOG(error) << "onClose! wait for reconnect..|endpoint=" << endpoint << std::endl;
        return;
    }
    SIGNAL_LOG(error) << "onClose! " << endpoint << std::endl;
    if (!parts_.settings.backTest || parts_.settings.reconnect) return;
    const kiv::RemoteEventClientPtr bars = client();
    // The client names its endpoint itself when there is one; the endpoint from the report fills
    // in when client() is empty.
    std::cout << "connect signal proxy failed!" << (bars ? bars->getCurrentEndpoint() : endpoint) << std::endl;
    if (parts_.context != nullptr) parts_.context->exitStrategy(-1);
}

}  // namespace Tavrin
