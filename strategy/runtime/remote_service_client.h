#pragma once
// The strategy service over the remote event client: the StrategyServiceClient a running
// strategy uses. Made by makeRemoteServiceClient with the client's name ("Strategy@" + the
// endpoint's text) and the connection callback; null when the client cannot be created.

#include <atomic>
#include <memory>
#include <string>

#include "framework/rpc/remote_event_client.h"
#include "strategy/runtime/strategy_service_client.h"

namespace Tavrin {

class RemoteServiceClient : public StrategyServiceClient {
  public:
    explicit RemoteServiceClient(kiv::RemoteEventClientPtr client) : client_(std::move(client)) {}
    ~RemoteServiceClient() override;

    int32_t sendEvent(const kiv::EventPtr& event, const std::string& resName) override;
    int32_t sendAndResponse(const kiv::EventPtr& request, int32_t responseId, kiv::EventPtr& response,
                            int64_t timeoutMs) override;
    void subscribe(const kiv::IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                   const std::string& clientId) override;
    void attachUser(const std::string& user) override;
    void terminate() override;

  private:
    kiv::RemoteEventClientPtr client_;
    std::atomic<bool> terminated_{false};  // after terminate every send fails at once
};

std::shared_ptr<StrategyServiceClient> makeRemoteServiceClient(const std::string& name,
                                                               kiv::RemoteEventClient::StateCallback callback);

}  // namespace Tavrin
