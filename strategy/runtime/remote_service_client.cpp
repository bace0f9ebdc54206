/*
 * Forwards a strategy's events, requests and subscriptions to a remote event client. Sends and
 * exchanges first look at an atomic flag that terminate sets, so they fail without touching the
 * client afterwards.
 */
#include "strategy/runtime/remote_service_client.h"

#include <algorithm>
#include <limits>

namespace Tavrin {

RemoteServiceClient::~RemoteServiceClient() = default;

int32_t RemoteServiceClient::sendEvent(const kiv::EventPtr& event, const std::string& resName) {
    if (!event || terminated_.load()) return kiv::RemoteEventClient::kExchangeFailed;
    // An empty name leaves whatever the event already carries.
    if (!resName.empty()) event->setResName(resName);
    client_->sendRemoteEvent(event);
    return 0;
}

int32_t RemoteServiceClient::sendAndResponse(const kiv::EventPtr& request, int32_t responseId,
                                             kiv::EventPtr& response, int64_t timeoutMs) {
    if (terminated_.load()) return kiv::RemoteEventClient::kExchangeFailed;
    // 0 would mean the client's own time-out; keep the caller's at least 1 ms.
    const int64_t bounded = std::clamp<int64_t>(timeoutMs, 1, std::numeric_limits<int32_t>::max());
    // Bounded before the cast, so a long wait cannot wrap: 0 becomes 1, and 5000000000 becomes
    // 2147483647.
    return client_->sendAndResponse(request, responseId, response, static_cast<int32_t>(bounded));
}

void RemoteServiceClient::subscribe(const kiv::IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                                    const std::string& clientId) {
    client_->subscribe(listener, eventId, tag, 0, clientId);
}

void RemoteServiceClient::attachUser(const std::string& user) { client_->attach(user); }

void RemoteServiceClient::terminate() {
    // The flag goes up first, so no send that begins during the client's shutdown reaches it.
    terminated_.store(true);
    client_->terminate();
}

std::shared_ptr<StrategyServiceClient> makeRemoteServiceClient(const std::string& name,
                                                               kiv::RemoteEventClient::StateCallback callback) {
    kiv::RemoteEventClientPtr client =
        kiv::RemoteEventClient::create(name, std::move(callback), true, kiv::RemoteEventClientConfig());
    // Callers must expect null.
    if (!client) return nullptr;
    return std::make_shared<RemoteServiceClient>(std::move(client));
}

}  // namespace Tavrin
