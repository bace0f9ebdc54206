#pragma once
// An in-process strategy service for the strategy API's tests, fuzz target and benchmark: it
// answers start-up's requests (664 init info, 650 static configuration, 2034 back-test
// creation, 2026 back-test parameters, 2004 back-test start, 685 data set) with replies a test
// may replace, records what the strategy sends, and pushes events into the strategy's listener
// as the remote client's delivery thread would. Header only.
//
//   auto service = std::make_shared<strategy_test::FakeService>();
//   Tavrin::strategyServiceClientFactory() = service->factory();
//   service->push(event);                        // any thread: reaches the strategy's queue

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

namespace strategy_test {

class FakeService : public Tavrin::StrategyServiceClient, public std::enable_shared_from_this<FakeService> {
  public:
    // Fills the response of a request; returns the exchange's code.
    using Reply = std::function<int32_t(const kiv::EventPtr& request, kiv::EventPtr& response)>;

    FakeService() {
        algo::StrategyInitInfo info;
        info.tradeDate = 20210104;
        replyWith(algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP, info);
        replyWith(algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP, kiv::EVEmpty());
        algo::BackTestParam window;
        window.startDate = "20210104";
        window.endDate = "20210108";
        replyWith(algo::EN_BACKTEST_CREATE_START_RSP, window);
        replyWith(algo::EN_BACKTEST_GET_PARAM_BY_ID_RSP, window);
        replyWith(algo::EN_BACKTEST_START_RSP, kiv::EVEmpty());
        replyWith(algo::EN_STRATEGY_SET_DATA_RSP, algo::StrategyDataSetRsp());
    }

    template <typename Payload>
    void replyWith(int32_t responseId, const Payload& payload, int32_t ret = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[responseId] = [responseId, payload, ret](const kiv::EventPtr& request, kiv::EventPtr& response) {
            response = kiv::createRspEvent(responseId, request, ret);
            response->setObject(payload);
            return 0;
        };
    }
    void reply(int32_t responseId, Reply reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[responseId] = std::move(reply);
    }

    // The factory the strategy proxy makes its client with.
    Tavrin::StrategyProxy::ClientFactory factory() {
        std::weak_ptr<FakeService> self = weak_from_this();
        return [self](const std::string&, kiv::RemoteEventClient::StateCallback callback) {
            std::shared_ptr<FakeService> service = self.lock();
            if (service) {
                std::lock_guard<std::mutex> lock(service->mutex_);
                service->callback_ = std::move(callback);
            }
            return std::static_pointer_cast<Tavrin::StrategyServiceClient>(service);
        };
    }

    // ---- StrategyServiceClient ----
    int32_t sendEvent(const kiv::EventPtr& event, const std::string& resName) override {
        if (!resName.empty()) event->setResName(resName);
        std::function<void(const kiv::EventPtr&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(event);
            hook = onSend;
        }
        if (hook) hook(event);
        return 0;
    }
    int32_t sendAndResponse(const kiv::EventPtr& request, int32_t responseId, kiv::EventPtr& response,
                            int64_t) override {
        Reply found;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(request);
            const auto it = replies_.find(responseId);
            if (it == replies_.end()) return 9999;
            found = it->second;
        }
        return found(request, response);
    }
    void subscribe(const kiv::IEventListenerPtr& listener, int32_t eventId, const std::string&,
                   const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = listener;
        subscribed_.push_back(eventId);
    }
    void attachUser(const std::string&) override {}
    void terminate() override {
        std::lock_guard<std::mutex> lock(mutex_);
        listener_ = nullptr;
        ++terminated_;
    }

    // ---- the service's side ----
    // Delivers an event as the remote client's delivery thread does; false when no listener.
    bool push(const kiv::EventPtr& event) {
        kiv::IEventListenerPtr listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listener = listener_;
        }
        if (!listener) return false;
        listener->onEvent(event);
        return true;
    }
    void connection(bool connected) {
        kiv::RemoteEventClient::StateCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callback = callback_;
        }
        kiv::RZ_Endpoint endpoint;
        if (callback) callback(connected, endpoint);
    }

    std::vector<kiv::EventPtr> sent(int32_t eventId) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<kiv::EventPtr> out;
        for (const kiv::EventPtr& event : sent_)
            if (event->getEName() == eventId) out.push_back(event);
        return out;
    }
    size_t sentCount(int32_t eventId) const { return sent(eventId).size(); }
    int terminated() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return terminated_;
    }
    void clearSent() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }

    // Runs after each one-way send is recorded (on the sender's thread); set before the run.
    std::function<void(const kiv::EventPtr&)> onSend;

  private:
    mutable std::mutex mutex_;
    std::map<int32_t, Reply> replies_;
    std::vector<kiv::EventPtr> sent_;
    std::vector<int32_t> subscribed_;
    kiv::IEventListenerPtr listener_;
    kiv::RemoteEventClient::StateCallback callback_;
    int terminated_ = 0;
};

template <typename Payload>
kiv::EventPtr makeEvent(int32_t eventId, const Payload& payload) {
    kiv::EventPtr event = kiv::createEvent(eventId, "", "");
    event->setObject(payload);
    return event;
}

}  // namespace strategy_test
