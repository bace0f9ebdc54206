#pragma once
// The strategy proxy's way to the strategy service: one-way sends, request and wait, the
// subscriptions of the service's pushes and the connection's user. The remote event client
// stands behind it in a running strategy; tests and fuzz targets put a fake in its place.
//
// Threads: sends run on the start-up, loop and heartbeat threads at once; terminate is called
// once, by stop, after which every call fails without blocking.

#include <cstdint>
#include <string>

#include "framework/event/event.h"
#include "framework/event/event_listener.h"

namespace Tavrin {

class StrategyServiceClient {
  public:
    virtual ~StrategyServiceClient() = default;

    // 0 when the event left; otherwise the failure's code.
    virtual int32_t sendEvent(const kiv::EventPtr& event, const std::string& resName) = 0;
    // Sends the request and waits up to timeoutMs for the response of responseId; 0 and the
    // response in `response`, or the failure's code.
    virtual int32_t sendAndResponse(const kiv::EventPtr& request, int32_t responseId, kiv::EventPtr& response,
                                    int64_t timeoutMs) = 0;
    virtual void subscribe(const kiv::IEventListenerPtr& listener, int32_t eventId, const std::string& tag,
                           const std::string& clientId) = 0;
    virtual void attachUser(const std::string& user) = 0;
    virtual void terminate() = 0;
};

}  // namespace Tavrin
