/*
 * Keeps one heap-allocated record per resource name in a map and hands out the record's members.
 * The throwing getters go through fieldOf, which turns an unknown name into an exception, and
 * find, which tries the calling thread's last hit before it takes the shared lock. Construction
 * seeds the global resource and points the engine's session-server lookup at this registry;
 * destruction withdraws that lookup before it frees the records.
 */
#include "engine/res/res_manager.h"

#include <mutex>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "framework/event/event_manager.h"
#include "framework/event/remote_session_server.h"

namespace algo {

ResManager::ResManager() {
    // No lock: the singleton's creation lock serialises construction.
    kiv::RemoteSessionServer* server = kiv::EventManager::getInstance()->getSessionServer(kGlobalResName);
    containers.emplace(kGlobalResName, new ResContainer(kGlobalResName, server));
    // The lookup goes through the throwing getter, so an unknown name raises
    // NoResContainerException in the caller instead of yielding null.
    setSessionServerLookup([](const std::string& resName) -> kiv::EventSubscription* {
        return ResManager::getInstance()->getRemoteSessionServer(resName);
    });
}

ResManager::~ResManager() {
    // Withdrawn first, so that no new lookup is sent to a registry whose records are being freed.
    setSessionServerLookup({});
    for (auto& [name, container] : containers) {
        // The hub stays with the event manager; only what was subscribed on it goes.
        if (container->remoteSessionServer != nullptr) container->remoteSessionServer->clear();
        // Frees the record alone: its members are raw pointers, so the components and the hub
        // outlive it.
        delete container;
    }
    containers.clear();
}

ResContainer* ResManager::add(const std::string& resName) {
    kiv::RemoteSessionServer* server = kiv::EventManager::getInstance()->getSessionServer(resName);
    // Held from the check to the emplace, so of two threads adding the same name one gets the
    // record and the other the exception.
    std::unique_lock<std::shared_mutex> guard(lock);
    if (containers.count(resName) != 0) {
        throw ResContainerExistsException("ResManager::add ResContainer has exists:" + resName,
                                          Tavrin::ENO_RESCONTAINER_DUPLICATE);
    }
    // The components are built under the exclusive lock, which is not recursive. Their
    // constructors must therefore not call this registry's getters; lookups belong in callbacks
    // that run later.
    auto* container = new ResContainer(resName, server);
    containers.emplace(resName, container);
    return container;
}

namespace {

// The record this thread found last. A name is bound once and its record stays until exit, so a
// repeated name (every event of a component asks for its own resource's parts) needs no lock
// and no hash.
struct LastFound {
    std::string name;
    ResContainer* record = nullptr;
};
thread_local LastFound lastFound;

}  // namespace

ResContainer* ResManager::find(const std::string& resName) const {
    // Only hits are remembered, so a name that was unknown once is found after a later add.
    if (lastFound.record != nullptr && lastFound.name == resName) return lastFound.record;
    ResContainer* record = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        auto found = containers.find(resName);
        if (found == containers.end()) return nullptr;
        record = found->second;
    }
    // The name goes first because copying it may throw; the old name and old record then still
    // match.
    lastFound.name = resName;
    lastFound.record = record;
    return record;
}

// Field is deduced from the member pointer, so each getter returns its own type. An unknown name
// "x" asked of getClock gives the text "ResManager::getClock no ResContainer:x".
template <typename Field>
Field ResManager::fieldOf(const std::string& resName, Field ResContainer::*field, const char* getter) const {
    if (const ResContainer* record = find(resName)) return record->*field;
    throw NoResContainerException(std::string("ResManager::") + getter + " no ResContainer:" + resName,
                                  Tavrin::ENO_RESCONTAINER_NOT_EXISTS);
}

kiv::RemoteSessionServer* ResManager::getRemoteSessionServer(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::remoteSessionServer, "getRemoteSessionServer");
}

UserAccountManager* ResManager::getUserAccountManager(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::userAccountManager, "getUserAccountManager");
}

MarketDataManager* ResManager::getMarketDataManager(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::marketDataManager, "getMarketDataManager");
}

OrderManager* ResManager::getOrderManager(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::orderManager, "getOrderManager");
}

PositionManager* ResManager::getPositionManager(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::positionManager, "getPositionManager");
}

StrategyManager* ResManager::getStrategyManager(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::strategyManager, "getStrategyManager");
}

OrderValidator* ResManager::getOrderValidator(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::orderValidator, "getOrderValidator");
}

DownStreamManager* ResManager::getDownStreamManager(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::downStreamManager, "getDownStreamManager");
}

DownStreamManager* ResManager::findDownStreamManager(const std::string& resName) const {
    // Asks find directly, because fieldOf would throw for an unknown name.
    const ResContainer* record = find(resName);
    return record == nullptr ? nullptr : record->downStreamManager;
}

Clock* ResManager::getClock(const std::string& resName) const {
    return fieldOf(resName, &ResContainer::clock, "getClock");
}

}  // namespace algo
