/*
 * Gives hub tests a way to see what a hub delivered, on which thread and in what order. A test
 * builds events with makeEvent, subscribes a RecordingListener to a TestHub, sends, and then polls
 * with waitUntil until the recorder's counts or the hub's hook counters reach the expected value.
 * Deliveries may come from other threads, so the recorder guards its lists with one mutex and
 * hands out copies, while the hook counters are atomic.
 */
#pragma once
// Pieces of the hub tests: a listener that records what reaches it, a hub that records its
// hooks, and a filter of the captured log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/base_test_util.h"
#include "framework/event/event_subscription.h"
#include "framework/event/event_test_util.h"

namespace hub_test {

using event_test::LogCapture;
using event_test::LoggedLine;
using event_test::PlainEvent;

constexpr int64_t kDeadlineMs = 30000;  // generous: the machine may be loaded

// Polls with the shared deadline, so a test waits only as long as the condition needs and a slow
// machine does not fail it early.
inline bool waitUntil(const std::function<bool()>& pred) {
    return kiv_test::waitUntil(pred, kDeadlineMs);
}

// A PlainEvent (id 9101) with the tag, client id and priority.
inline kiv::EventPtr makeEvent(const std::string& tag = "", uint32_t clientId = 0,
                               int32_t prior = 0) {
    kiv::EventPtr event = PlainEvent::create();
    event->setTag(tag);
    event->setClientId(clientId);
    event->getHeader().prior = prior;
    return event;
}

// Reads sendCount, so the event must be a kiv::EVHeartBeat; a PlainEvent from makeEvent does not
// fit here.
inline int64_t sequenceOf(const kiv::EventPtr& event) {
    return event_test::as<kiv::EVHeartBeat>(event).sendCount;
}

class RecordingListener : public kiv::IEventListener {
  public:
    explicit RecordingListener(const std::string& name, bool isRemote = false)
        : kiv::IEventListener(name, isRemote) {}

    void onEvent(const kiv::EventPtr& event) override {
        // Recorded before the throw, so a failing listener still shows that the event reached it.
        record(event, std::string());
        if (throws_) throw std::runtime_error("listener failed");
    }
    // A remote delivery carries bytes and no event, so it is recorded with an empty EventPtr.
    void onRemoteEvent(const std::string& bytes) override { record(kiv::EventPtr(), bytes); }

    void throwOnEvent() { throws_ = true; }

    size_t count() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_.size();
    }
    std::vector<kiv::EventPtr> events() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    std::vector<std::string> frames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return frames_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return threads_;
    }
    // Works on the copy from events(), so the mutex is not held while sequences are read. It suits
    // listeners that got heartbeat events only: a remote delivery leaves an empty pointer in the
    // list.
    std::vector<int64_t> sequences() const {
        std::vector<int64_t> out;
        for (const kiv::EventPtr& event : events()) out.push_back(sequenceOf(event));
        return out;
    }

  private:
    // One lock covers all the pushes, so events_ and threads_ keep equal length and entry i of
    // both belongs to the same delivery. frames_ grows only when the event is empty, so its
    // indexes match the others only if every delivery was remote.
    void record(const kiv::EventPtr& event, const std::string& bytes) {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(event);
        if (!event) frames_.push_back(bytes);
        threads_.push_back(std::this_thread::get_id());
    }

    mutable std::mutex mutex_;
    std::vector<kiv::EventPtr> events_;
    std::vector<std::string> frames_;
    std::vector<std::thread::id> threads_;
    // Atomic because a test may set it while another thread is inside onEvent; it is read outside
    // the mutex.
    std::atomic<bool> throws_{false};
};

using ListenerPtr = kiv::RZ_AutoPtr<RecordingListener>;

inline ListenerPtr makeListener(const std::string& name, bool isRemote = false) {
    return ListenerPtr(new RecordingListener(name, isRemote));
}

// A hub whose remote side sends to its remote listeners and whose hooks count their calls.
class TestHub : public kiv::EventSubscription {
  public:
    explicit TestHub(const std::string& name = "hub", bool withTimer = false)
        : kiv::EventSubscription(name, withTimer) {}
    // Terminates while the counters and overrides still exist; once this body ends, virtual calls
    // would go to the base class instead.
    ~TestHub() override { terminate(); }

    void sendRemoteEvent(const kiv::EventPtr& event) override {
        sendEvent(event, true, false, std::string());
    }
    void onSubscribe(const kiv::IEventListenerPtr&, int32_t, const std::string&, int32_t,
                     const std::string&) override {
        ++subscribeHooks;
    }
    void onUnsubscribe(const kiv::IEventListenerPtr&, int32_t, const std::string&, int32_t,
                       const std::string&) override {
        ++unsubscribeHooks;
    }
    void onSubscribeBat(const kiv::IEventListenerPtr&, const kiv::EVSubscribeBatReq&,
                        const std::string&) override {
        ++subscribeBatHooks;
    }
    void onClear() override { ++clearHooks; }

    using kiv::EventSubscription::sendEvent;

    std::atomic<int> subscribeHooks{0};
    std::atomic<int> unsubscribeHooks{0};
    std::atomic<int> subscribeBatHooks{0};
    std::atomic<int> clearHooks{0};
};

// The messages of the captured lines of one target.
inline std::vector<std::string> messagesOf(const std::vector<LoggedLine>& lines,
                                           kiv::EventLogTarget target) {
    std::vector<std::string> out;
    for (const LoggedLine& line : lines) {
        if (line.target == target) out.push_back(line.message);
    }
    return out;
}

}  // namespace hub_test
