#include "framework/event/remote_session_server.h"

namespace kiv {

RemoteSessionServer::RemoteSessionServer(const std::string& name) : EventSubscription(name, true) {}

RemoteSessionServer::~RemoteSessionServer() {
    // Threads that publish through this server must end before its virtual functions change.
    terminate();
}

void RemoteSessionServer::sendRemoteEvent(const EventPtr& event) {
    sendEvent(event, true, false, std::string());
}

}  // namespace kiv
