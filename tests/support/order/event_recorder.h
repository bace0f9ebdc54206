#pragma once
// A listener for tests that keeps every event it is given, to read back by id.
//
//   kiv::RZ_AutoPtr<order_test::EventRecorder> recorder(new order_test::EventRecorder);
//   hub.subscribe(recorder, algo::EN_ORDER_UPDATE, "", 0, "");
//   recorder->of(algo::EN_ORDER_UPDATE);          // the events of that id, in arrival order
//   recorder->retsOf(algo::EN_ORDER_CANCEL_RSP);  // the answers' codes
//
// Threads: any thread may deliver or read; one mutex guards the events.

#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/event/event_listener.h"
#include "framework/event/event_req_rsp.h"

namespace order_test {

class EventRecorder : public kiv::IEventListener {
  public:
    EventRecorder() : kiv::IEventListener("event-recorder", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
    }
    std::vector<kiv::EventPtr> of(int32_t id) {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<kiv::EventPtr> out;
        for (const auto& e : events) {
            if (e->getEName() == id) out.push_back(e);
        }
        return out;
    }
    // The payloads of the events of that id.
    template <typename T>
    std::vector<T> objectsOf(int32_t id) {
        std::vector<T> out;
        for (const auto& e : of(id)) out.push_back(e->getObject<T>());
        return out;
    }
    std::vector<int32_t> retsOf(int32_t id) {
        std::vector<int32_t> out;
        for (const auto& e : of(id)) out.push_back(e->getObject<kiv::EVRsp>().ret);
        return out;
    }
    std::mutex mutex;
    std::vector<kiv::EventPtr> events;
};

}  // namespace order_test
