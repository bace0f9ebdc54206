#include "framework/event/event_manager.h"

#include <vector>

#include "framework/event/event_factory.h"
#include "framework/event/event_stat_manager.h"
#include "framework/event/find_or_create.h"
#include "framework/log/remote_time_logger.h"

namespace kiv {

namespace {

// Servers outlive the registry: whoever still holds one at exit keeps a valid object.
std::vector<RemoteSessionServer*>& retiredServers() {
    static auto* servers = new std::vector<RemoteSessionServer*>();
    return *servers;
}

}  // namespace

EventManager::EventManager() {
    // Created first, these are destroyed after the registry, whose exit step stops the threads
    // that use them. The category log registry is among them: delivery threads write event lines,
    // and listeners released by those threads or by an exit step (the engine's registry clears
    // its hubs) write category lines from their destructors.
    EventFactory::getInstance();
    EventStatManager::getInstance();
    RemoteTimeLogger::getInstance();
}

EventManager::~EventManager() {
    terminateServers();
    RZ_RWLock::WLock guard(lock_);
    for (auto& entry : servers_) retiredServers().push_back(entry.second);
}

RemoteSessionServer* EventManager::getSessionServer(const std::string& name) {
    return findOrCreate(lock_, servers_, name, [&] { return new RemoteSessionServer(name); });
}

void EventManager::terminateServers() {
    std::vector<RemoteSessionServer*> servers;
    {
        RZ_RWLock::RLock guard(lock_);
        for (auto& entry : servers_) servers.push_back(entry.second);
    }
    for (RemoteSessionServer* server : servers) server->terminate();
}

}  // namespace kiv
