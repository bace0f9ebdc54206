/*
 * Lets a test run a strategy proxy against a service client held in memory. makeProxy wires the
 * test's own client into the proxy, so the test keeps a handle on it to script answers and to read
 * back what was sent and subscribed. A script has to be in place before the request it answers,
 * because the lookup happens at the moment of sending. Handlers added with recordHandler note each
 * event's id on the proxy and then run the test's optional callback.
 */
#pragma once
// A recording strategy-service client and a proxy that counts its hooks, for the runtime tests.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/event/event_req_rsp.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/runtime/strategy_proxy.h"

namespace runtime_test {

class RecordingClient : public Tavrin::StrategyServiceClient {
  public:
    int32_t sendEvent(const kiv::EventPtr& event, const std::string& resName) override {
        // An empty name leaves the event's own result name as it was.
        if (!resName.empty()) event->setResName(resName);
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(event);
        resNames_.push_back(resName);
        // The event is recorded whatever this value is, so a test can make a send fail and still
        // find it in sent().
        return sendResult;
    }
    // Answers by response id: the code, and the response the script fills; no script: 9999.
    using Answer = std::function<int32_t(const kiv::EventPtr& request, kiv::EventPtr& response)>;
    int32_t sendAndResponse(const kiv::EventPtr& request, int32_t responseId, kiv::EventPtr& response,
                            int64_t) override {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the lookup, so sent() also shows requests that had no script.
            sent_.push_back(request);
            const auto found = answers.find(responseId);
            if (found == answers.end()) return 9999;
            answer = found->second;
        }
        // The script runs on a copy and outside the lock, so it may itself call sent() or send
        // again without deadlocking on the mutex.
        return answer(request, response);
    }
    // A response of responseId to the request with the code in its envelope and the payload.
    template <typename Payload>
    void answerWith(int32_t responseId, int32_t ret, const Payload& payload) {
        // The payload is captured by value, so the caller's object may go away. The script returns
        // 0 for the exchange itself while ret travels in the response: with ret 5 the call yields
        // 0 and the envelope 5. A later answerWith for the same id replaces this one.
        answers[responseId] = [responseId, ret, payload](const kiv::EventPtr& request, kiv::EventPtr& response) {
            response = kiv::createRspEvent(responseId, request, ret);
            response->setObject(payload);
            return 0;
        };
    }
    void answerWith(int32_t responseId, int32_t ret) {
        answers[responseId] = [responseId, ret](const kiv::EventPtr& request, kiv::EventPtr& response) {
            response = kiv::createRspEvent(responseId, request, ret);
            return 0;
        };
    }
    std::map<int32_t, Answer> answers;
    void subscribe(const kiv::IEventListenerPtr&, int32_t eventId, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        subscribed_.push_back(eventId);
    }
    void attachUser(const std::string&) override {}
    void terminate() override { ++terminated; }

    std::vector<int32_t> subscribed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return subscribed_;
    }
    // Returns matching events in sending order, from both sendEvent and sendAndResponse. The
    // pointers are shared, so a later change to an event shows here.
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
    // Replaces the base hook without calling it.
    void onStop() override { ++stops; }
    void record(const kiv::EventPtr& event) {
        // Noted before the callback runs, so onHandle already finds its own event's id at the end
        // of handled.
        handled.push_back(event->getEName());
        if (onHandle) onHandle(event);
    }
    std::atomic<int> stops{0};
    std::vector<int32_t> handled;  // loop thread only
    std::function<void(const kiv::EventPtr&)> onHandle;
};

// A proxy on the configuration whose service client is `client`, connected.
inline std::shared_ptr<CountingProxy> makeProxy(GlobalOption& option, std::shared_ptr<RecordingClient> client,
                                                Tavrin::DataManager::Wiring data = {}) {
    Tavrin::StrategyProxy::Wiring parts;
    // The address goes in, not a copy, so the caller's option has to outlive the proxy.
    parts.option = &option;
    parts.data = std::move(data);
    // Hands back the same client on every call and drops the state callback, so this client
    // reports no connection changes through it.
    parts.makeClient = [client](const std::string&, kiv::RemoteEventClient::StateCallback) { return client; };
    auto proxy = std::make_shared<CountingProxy>(std::move(parts));
    proxy->createRemoteClient();
    return proxy;
}

inline void recordHandler(CountingProxy& proxy, int32_t eventId) {
    // The handler type expects a member of StrategyProxy, while record belongs to the derived
    // class. The cast holds only for an object that really is a CountingProxy, which the parameter
    // type ensures.
    proxy.registerHandler(eventId, static_cast<kiv::ProcessEvent<Tavrin::StrategyProxy>::Handler>(&CountingProxy::record));
}

inline kiv::EventPtr event(int32_t eventId) { return kiv::createEvent(eventId, "", ""); }

}  // namespace runtime_test
