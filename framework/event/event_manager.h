#pragma once
// The process-wide registry of session servers: every caller that names a resource gets the
// same kiv::RemoteSessionServer, created with its timer thread by the first caller.
//
//   kiv::RemoteSessionServer* hub =
//   kiv::EventManager::getInstance()->getSessionServer("res-global");
//
// Servers are never removed and their pointers stay valid for the rest of the process. Their
// timer and delivery threads are stopped by terminateServers, which the kit's release calls,
// and at the latest when the registry goes at process exit, before the static objects that
// those threads use are destroyed.

#include <map>
#include <string>

#include "framework/base/rz_rw_lock.h"
#include "framework/base/rz_singleton.h"
#include "framework/event/remote_session_server.h"

namespace kiv {

class EventManager : public RZ_Singleton<EventManager, CreateUsingNew, DefaultLifetime> {
  public:
    // Never null; names are exact, case-sensitive texts.
    RemoteSessionServer* getSessionServer(const std::string& name);

    // Stops the threads of every server registered so far; the servers stay registered and
    // still publish on the caller's thread.
    void terminateServers();

    // terminateServers; the servers themselves are kept, since callers may still hold them.
    ~EventManager() override;

  private:
    friend class CreateUsingNew<EventManager>;
    EventManager();

    RZ_RWLock lock_;
    std::map<std::string, RemoteSessionServer*> servers_;
};

}  // namespace kiv
