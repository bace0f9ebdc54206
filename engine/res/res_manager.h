#pragma once
// The registry of engine resources: for every resource name one ResContainer, the session
// server and the eight components created together for that name. Components carry their
// resource name (algo::ResInterface) and find their siblings here when they need them.
//
//   auto* registry = algo::ResManager::getInstance();     // "res-global" exists from here on
//   algo::ResContainer* run = registry->add(backTestId);  // 54 when the name exists
//   algo::Clock* clock = registry->getClock(backTestId);  // 53 for an unknown name
//
// Ownership and locking: entries are never removed, so a pointer a getter returns stays valid
// until the process ends and is used without any lock. The map is guarded by a reader-writer
// lock: add holds it exclusively, the getters share it; a getter asking for the name its thread
// asked for last takes neither the lock nor the map (each thread remembers that record). add
// fetches the session server from kiv::EventManager before it takes the lock, so the event
// manager keeps a hub for the name even when the add fails. The components are created but not initialised (the owner of the
// resource does that) and never destroyed. The registry creates the event manager, and through
// the first record's constructor the engine's process-wide services (reference data, calendar,
// settings, ...), before it is itself complete, so at exit it is destroyed first: it clears the
// subscriptions and delivery threads of every hub it knows while the event manager still owns
// them and strategy code still running on those threads finds the services alive, and restores
// the engine's default session-server lookup, which it replaced on creation.
//
// The record's constructor, which builds the components, is defined where the engine's
// components are wired together (engine/res_container.cpp), above all of them; this header
// knows them by name only.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "framework/base/rz_exception.h"
#include "framework/base/rz_singleton.h"

namespace kiv {
class RemoteSessionServer;
}

namespace algo {

class UserAccountManager;
class MarketDataManager;
class OrderManager;
class PositionManager;
class StrategyManager;
class OrderValidator;
class DownStreamManager;
class Clock;

// Code 53 (ENO_RESCONTAINER_NOT_EXISTS): a getter asked for a name no record holds.
KIV_DECLARE_EXCEPTION(NoResContainerException, kiv::RZ_Exception);
// Code 54 (ENO_RESCONTAINER_DUPLICATE): add of a name that is already present.
KIV_DECLARE_EXCEPTION(ResContainerExistsException, kiv::RZ_Exception);

// One resource: plain public pointers, so a test may swap a double into its own resource.
struct ResContainer {
    // Creates the components, in field order, for the name; the server is the event manager's.
    ResContainer(const std::string& resName, kiv::RemoteSessionServer* server);

    std::string resName;
    kiv::RemoteSessionServer* remoteSessionServer = nullptr;
    UserAccountManager* userAccountManager = nullptr;
    MarketDataManager* marketDataManager = nullptr;
    OrderManager* orderManager = nullptr;
    PositionManager* positionManager = nullptr;
    StrategyManager* strategyManager = nullptr;
    OrderValidator* orderValidator = nullptr;
    DownStreamManager* downStreamManager = nullptr;
    Clock* clock = nullptr;
};

class ResManager : public kiv::RZ_Singleton<ResManager, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    // The new record of the name; ResContainerExistsException when it exists (unchanged).
    ResContainer* add(const std::string& resName);

    // The component of the named resource; NoResContainerException for an unknown name.
    kiv::RemoteSessionServer* getRemoteSessionServer(const std::string& resName) const;
    UserAccountManager* getUserAccountManager(const std::string& resName) const;
    MarketDataManager* getMarketDataManager(const std::string& resName) const;
    OrderManager* getOrderManager(const std::string& resName) const;
    PositionManager* getPositionManager(const std::string& resName) const;
    StrategyManager* getStrategyManager(const std::string& resName) const;
    OrderValidator* getOrderValidator(const std::string& resName) const;
    DownStreamManager* getDownStreamManager(const std::string& resName) const;
    Clock* getClock(const std::string& resName) const;
    // The named resource's router, or null when there is no such resource or it has none.
    DownStreamManager* findDownStreamManager(const std::string& resName) const;

    ~ResManager() override;

  private:
    friend class kiv::CreateUsingNew<ResManager>;
    ResManager();

    // The named record, or null.
    ResContainer* find(const std::string& resName) const;
    // The record's field; getter names the caller in the message.
    template <typename Field>
    Field fieldOf(const std::string& resName, Field ResContainer::*field, const char* getter) const;

    mutable std::shared_mutex lock;
    std::unordered_map<std::string, ResContainer*> containers;  // lock
};

}  // namespace algo
