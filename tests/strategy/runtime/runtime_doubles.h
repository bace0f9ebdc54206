#pragma once
// A recording strategy-service client and a proxy that counts its hooks, for the runtime tests.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/runtime/strategy_proxy.h"

namespace runtime_test {

class RecordingClient : public Tavrin::StrategyServiceClient {
  public:
    int32_t sendEvent(const kiv::EventPtr& event, const std::string& resName) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(event);
        resNames_.push_back(resName);
        return sendResult;
    }
    int32_t sendAndResponse(const kiv::EventPtr& request, int32_t, kiv::EventPtr&, int64_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(request);
        return -1;
    }
    void subscribe(const kiv::IEventListenerPtr&, int32_t eventId, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        subscribed_.push_back(eventId);
    }
    void attachUser(const std::string&) override {}
    void terminate() override { ++terminated; }

    std::vector<kiv::EventPtr> sent(int32_t eventId) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<kiv::EventPtr> out;
        for (const kiv::EventPtr& event : sent_)
            if (event->getEName() == eventId) out.push_back(event);
        return out;
    }

    int32_t sendResult = 0;
    std::atomic<int> terminated{0};

  private:
    mutable std::mutex mutex_;
    std::vector<kiv::EventPtr> sent_;
    std::vector<std::string> resNames_;
    std::vector<int32_t> subscribed_;
};

class CountingProxy : public Tavrin::StrategyProxy {
  public:
    using StrategyProxy::StrategyProxy;
    void onStop() override { ++stops; }
    void record(const kiv::EventPtr& event) {
        handled.push_back(event->getEName());
        if (onHandle) onHandle(event);
    }
    std::atomic<int> stops{0};
    std::vector<int32_t> handled;  // loop thread only
    std::function<void(const kiv::EventPtr&)> onHandle;
};

inline void recordHandler(CountingProxy& proxy, int32_t eventId) {
    proxy.registerHandler(eventId, static_cast<kiv::ProcessEvent<Tavrin::StrategyProxy>::Handler>(&CountingProxy::record));
}

inline kiv::EventPtr event(int32_t eventId) { return kiv::createEvent(eventId, "", ""); }

}  // namespace runtime_test
