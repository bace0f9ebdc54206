/*
 * Keeps the strategies of one container by id and carries them from listing to destruction, while
 * passing their events to the resource's session server. A strategy is listed and initialized by
 * addStrategy; removeStrategy uninitializes it and publishes a terminate event, whose handler
 * takes it off the list and has it destroyed once idle. Strategies still present at uninit move to
 * a retired list, which the concrete destructors release. One mutex guards the lists, and in the
 * synchronous container the timers too; calls into strategies, the server and the clock are made
 * outside it. The synchronous container also fires timers from the resource clock.
 */
#include "engine/strategy/strategy_container.h"

#include <exception>
#include <utility>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/res/caller_identity.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

// ---- StrategyContainerListener ----

void StrategyContainerListener::onEvent(const kiv::EventPtr& event) {
    // The read lock is held for the whole handling, which is what lets detach wait for a call in
    // progress. Once detached, the pointer is null and events are dropped.
    kiv::RZ_RWLock::RLock guard(getLock());
    if (container != nullptr) container->onEvent(event);
}

void StrategyContainerListener::detach() {
    kiv::RZ_RWLock::WLock guard(getLock());
    container = nullptr;
}

// ---- IStrategyContainer ----

IStrategyContainer::IStrategyContainer(const std::string& containerId, const std::string& resName)
    : ResInterface(resName), _containerId(containerId) {}

IStrategyContainer::~IStrategyContainer() {
    // A concrete container has released its strategies and detached its listener already, in
    // its own destructor: here the object is no longer the one the channel's handler called.
    if (_listener) _listener->detach();
}

// Looked up by resource name on every call; the container keeps no pointer to the server.
kiv::EventSubscription* IStrategyContainer::server() const { return getRemoteSessionServer(getResName()); }

void IStrategyContainer::init() {
    KIV_CLOG("logic", info) << "Container " << _containerId << " initialized" << std::endl;
    _listener = new StrategyContainerListener(this);
    registerHandler(EN_STRATEGY_TERMINATE, &IStrategyContainer::onTerminate);
}

// Stops the strategies without destroying them. They move from the list to retired under one lock,
// so at any moment each can be found in one of the two and releaseStrategies can still reach it.
// The calls into the strategies follow after the lock is gone.
void IStrategyContainer::uninit() {
    std::map<std::string, Strategy*> listed;
    {
        std::lock_guard<std::mutex> guard(mutex);
        listed.swap(_strategies);
        for (const auto& entry : listed) retired.push_back(entry.second);
    }
    for (const auto& entry : listed) {
        entry.second->closeEntries();
        entry.second->uninit();
    }
    KIV_CLOG("logic", info) << "Container " << _containerId << " uninitialized" << std::endl;
}

void IStrategyContainer::releaseStrategies() {
    std::map<std::string, Strategy*> listed;
    std::vector<Strategy*> done;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Makes a second call harmless: the first one has taken both lists, and no strategy is
        // handed to destroyWhenIdle twice from here.
        if (released) return;
        released = true;
        listed.swap(_strategies);
        done.swap(retired);
    }
    // First of all: a 611 the channel is handling returns before anything of the container goes
    // (detach waits for it), and none reaches it after.
    if (_listener) _listener->detach();
    // No event may still run on a strategy (and through it on this container) once it is released.
    for (const auto& entry : listed) {
        entry.second->closeEntries();
        entry.second->uninit();
        if (_listener) unsubscribe(kiv::IEventListenerPtr(_listener.get()), EN_STRATEGY_TERMINATE, entry.first);
        entry.second->destroyWhenIdle();
    }
    // Retired strategies already went through uninit() in the container's uninit, so they are not
    // uninitialized again here.
    for (Strategy* strategy : done) {
        strategy->closeEntries();
        strategy->destroyWhenIdle();
    }
}

// Three routes to the same server: postEvent stays in process, sendRemoteEvent goes to remote
// sessions, and sendEvent does both.
void IStrategyContainer::postEvent(const kiv::EventPtr& event) { server()->sendEvent(event); }

void IStrategyContainer::sendRemoteEvent(const kiv::EventPtr& event) { server()->sendRemoteEvent(event); }

void IStrategyContainer::sendEvent(const kiv::EventPtr& event) { server()->sendLocalAndRemoteEvent(event); }

// The remote side is asked only when no local listener was found.
bool IStrategyContainer::mayReach(int32_t eventId, const std::string& tag) {
    kiv::EventSubscription* hub = server();
    return hub->hasListeners(eventId, tag, false) || hub->mayReachRemote(eventId, tag);
}

// Every subscription made here passes _containerId as the thread key, so the container's
// strategies and its own terminate listener share one key.
void IStrategyContainer::subscribe(const kiv::IEventListenerPtr& subscriber, int32_t eventId, const std::string& tag) {
    server()->subscribeOnThread(_containerId, subscriber, eventId, tag, "");
}

void IStrategyContainer::unsubscribe(const kiv::IEventListenerPtr& subscriber, int32_t eventId,
                                     const std::string& tag) {
    server()->unsubscribe(subscriber, eventId, tag, 0, "");
}

// Removes the entry only if it still belongs to the expected strategy. If the id was freed and
// taken by another strategy in the meantime, that one stays listed and the result is false.
bool IStrategyContainer::unlist(const std::string& strategyId, Strategy* expected) {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = _strategies.find(strategyId);
    if (found == _strategies.end() || found->second != expected) return false;
    _strategies.erase(found);
    return true;
}

// Returns 0 when the strategy is listed and running. On a duplicate id, a nonzero init code or an
// exception, the strategy is not left listed by this call and is not destroyed here either.
int32_t IStrategyContainer::addStrategy(Strategy* strategy) {
    const std::string id = strategy->getStrategyIdCopy();
    {
        std::lock_guard<std::mutex> guard(mutex);
        // emplace does not overwrite: with a duplicate id the listed strategy stays, and the new
        // one is turned away before its init runs.
        if (!_strategies.emplace(id, strategy).second) {
            ALGO_LOG_FAILURE(id << "|duplicate strategy id");
            return Tavrin::ENO_STRATEGY_CREATE_FAIL;
        }
    }
    // Listed before init, so that a strategy terminating during its init is found.
    int32_t code = 0;
    try {
        code = strategy->init();
    } catch (...) {
        // A failed init may have got part of the way, so uninit runs before the entry is dropped.
        // The exception then goes on to the caller, whereas a nonzero code is returned.
        strategy->uninit();
        unlist(id, strategy);
        ALGO_LOG_FAILURE(id << "|strategy init failed!");
        throw;
    }
    if (code != 0) {
        strategy->uninit();
        unlist(id, strategy);
        ALGO_LOG_FAILURE(id << "|strategy init failed!");
        return code;
    }
    subscribe(kiv::IEventListenerPtr(_listener.get()), EN_STRATEGY_TERMINATE, id);
    return 0;
}

// First of two steps: the strategy is stopped here, and the terminate event makes
// terminateStrategy unlist and destroy it. Until that event is handled, the strategy still counts
// in getStrategyCount.
void IStrategyContainer::removeStrategy(const std::string& strategyId) {
    KIV_CLOG("logic", debug) << strategyId << "removeStrategy. container id = " << _containerId
                             << " strategyID = " << strategyId << std::endl;
    Strategy* strategy = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const auto found = _strategies.find(strategyId);
        if (found != _strategies.end()) strategy = found->second;
    }
    if (strategy == nullptr) {
        ALGO_LOG_FAILURE("removeStrategy,  container " << _containerId << " have no strategyID = " << strategyId);
        return;
    }
    strategy->uninit();
    // The id serves as the tag, matching the subscription made in addStrategy, and again as the
    // payload, from which onTerminate reads it.
    kiv::EventPtr terminate = kiv::createEvent(EN_STRATEGY_TERMINATE, strategyId, "");
    StrategyId payload;
    payload.id = strategyId;
    terminate->setObject(payload);
    server()->sendEvent(terminate);
    KIV_CLOG("logic", debug) << "removeStrategy succ, strategyID = " << strategyId << std::endl;
}

void IStrategyContainer::onTerminate(const kiv::EventPtr& event) {
    // 611 is the second step of removeStrategy, published in process; a session asks with 609.
    if (!isTrustedCaller(event, "")) {
        ALGO_LOG_FAILURE("terminateStrategy refused, container " << _containerId << " strategyID = " << event->getTag()
                                                                 << "|client=" << event->getClientId()
                                                                 << "|user=" << event->getUserId());
        return;
    }
    terminateStrategy(event->getObject<StrategyId>().id);
}

void IStrategyContainer::terminateStrategy(const std::string& strategyId) {
    KIV_CLOG("logic", debug) << "terminateStrategy, container id = " << _containerId
                             << ",strategyId = " << strategyId << std::endl;
    Strategy* strategy = nullptr;
    {
        // Finding and erasing happen under one lock, so of two terminate events for the same id
        // only one gets the pointer. The other finds nothing, logs and returns, and
        // destroyWhenIdle is not called twice.
        std::lock_guard<std::mutex> guard(mutex);
        const auto found = _strategies.find(strategyId);
        if (found != _strategies.end()) {
            strategy = found->second;
            _strategies.erase(found);
        }
    }
    if (strategy == nullptr) {
        ALGO_LOG_FAILURE("terminateStrategy, unknown strategy, Id = " << strategyId);
        return;
    }
    unsubscribe(kiv::IEventListenerPtr(_listener.get()), EN_STRATEGY_TERMINATE, strategyId);
    strategy->destroyWhenIdle();
    KIV_CLOG("logic", debug) << "terminateStrategy succ, container id = " << _containerId
                             << ",strategyId = " << strategyId << std::endl;
}

// Exceptions from a handler end here as log entries, so one failing event does not unwind into the
// thread that delivered it.
void IStrategyContainer::onEvent(const kiv::EventPtr& event) {
    try {
        KIV_CLOG("logic", debug) << "StrategyContainer id = " << _containerId << " ,onEvent = " << event->toString()
                                 << std::endl;
        if (processEvent(event) == kNoHandler) {
            ALGO_LOG_FAILURE("StrategyContainer event process callback not found, ename = " << event->getName());
        }
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE(_containerId << ", exception = " << e.what());
    } catch (...) {
        ALGO_LOG_FAILURE(_containerId << ", exception unknown");
    }
}

int32_t IStrategyContainer::getStrategyCount() const {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int32_t>(_strategies.size());
}

// The map is copied under the lock and may be out of date as soon as it is returned. The copied
// pointers do not keep their strategies alive.
std::map<std::string, Strategy*> IStrategyContainer::getStrategyIds() const {
    std::lock_guard<std::mutex> guard(mutex);
    return _strategies;
}

// ---- StrategyContainer ----

StrategyContainer::~StrategyContainer() { releaseStrategies(); }

// This container keeps no timers: adding and removing are accepted and have no effect.
void StrategyContainer::addTimer(const kiv::EventPtr& event, int64_t intervalMs) {
    (void)event;
    (void)intervalMs;
}

void StrategyContainer::removeTimer(const kiv::EventPtr& event) { (void)event; }

// ---- StrategySynContainer ----

StrategySynContainer::~StrategySynContainer() {
    // The clock is left first, so that no timer pass is started on this container while its
    // strategies are being released.
    leaveClock();
    releaseStrategies();
}

Clock* StrategySynContainer::clock() const { return ResManager::getInstance()->getClock(getResName()); }

void StrategySynContainer::init() {
    IStrategyContainer::init();
    clock()->addListener(this);
    std::lock_guard<std::mutex> guard(mutex);
    listening = true;
}

void StrategySynContainer::leaveClock() {
    {
        // The flag lets the clock be left once, whether uninit or the destructor comes first.
        // removeListener is called after the lock is released, because onClock takes the same
        // mutex.
        std::lock_guard<std::mutex> guard(mutex);
        if (!listening) return;
        listening = false;
    }
    clock()->removeListener(this);
}

void StrategySynContainer::uninit() {
    leaveClock();
    IStrategyContainer::uninit();
}

// Timers are keyed by the event's address, and the record holds a reference, so that address
// cannot be reused while the timer exists. Adding the same event again replaces its interval and
// starts it anew. The first firing comes one full interval after this call; a negative interval
// becomes 0, which is due on every clock call.
void StrategySynContainer::addTimer(const kiv::EventPtr& event, int64_t intervalMs) {
    const int64_t now = clock()->now();
    std::lock_guard<std::mutex> guard(mutex);
    TimerRecord& record = _timers[event.get()];
    record.event = event;
    record.intervalMs = intervalMs < 0 ? 0 : intervalMs;
    record.lastMs = now;
}

// An unknown event is ignored. A pass of onClock already under way looks each key up again, so a
// timer removed before its turn does not fire.
void StrategySynContainer::removeTimer(const kiv::EventPtr& event) {
    kiv::EventPtr released;  // the reference goes after the lock
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = _timers.find(event.get());
    if (found == _timers.end()) return;
    released = found->second.event;
    _timers.erase(found);
}

// Works in two stages: the keys are copied under the lock, then each timer is looked up again and
// sent with the lock released, so a handler may add or remove timers. The copied pointers serve
// purely as keys and are never dereferenced.
void StrategySynContainer::onClock(int64_t timeMs) {
    (void)timeMs;
    std::vector<const kiv::Event*> pass;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& entry : _timers) pass.push_back(entry.first);
    }
    Clock* resourceClock = clock();
    for (const kiv::Event* key : pass) {
        kiv::EventPtr due;
        {
            const int64_t now = resourceClock->now();
            std::lock_guard<std::mutex> guard(mutex);
            const auto found = _timers.find(key);
            // With an interval of 1000 and lastMs 5000, a call at 5999 skips the timer and one at
            // 6000 fires it.
            if (found == _timers.end() || now - found->second.lastMs < found->second.intervalMs) continue;
            // The next interval counts from the actual firing. A timer due at 6000 but reached at
            // 7500 fires once and is next due at 8500; missed intervals are not made up.
            found->second.lastMs = now;
            due = found->second.event;
        }
        server()->sendEvent(due);
    }
}

// Copies the record out under the lock; when the event has no timer, out is left untouched.
bool StrategySynContainer::getTimer(const kiv::EventPtr& event, TimerRecord& out) const {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = _timers.find(event.get());
    if (found == _timers.end()) return false;
    out = found->second;
    return true;
}

size_t StrategySynContainer::getTimerCount() const {
    std::lock_guard<std::mutex> guard(mutex);
    return _timers.size();
}

}  // namespace algo
