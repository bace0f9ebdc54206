/*
 * Gives the client tests a running servant, clients connected to it, and a listener that stores
 * events for later checks. ClientFixture registers the event types and starts the servant before
 * the test body, and drops its clients before it stops the servant. A test usually calls
 * connect(), subscribes a listener, waits for the servant's answer and only then pushes through
 * servant->server(), as a push sent earlier may find no subscriber. What the client sent is read
 * back from the servant's received list with countReceived and subscriptionsReceived.
 */
#pragma once
// The remote event client against the loopback event servant: listeners that count and keep
// what they get, waiting helpers, and a fixture with one servant.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/event/event_factory.h"
#include "framework/event/framework_events.h"
#include "framework/event/session_senders.h"
#include "framework/rpc/remote_event_client.h"
#include "support/event/event_test_servant.h"
#include "support/wait_for.h"

namespace remote_client_test {

using tavrin_test::waitFor;

// Stores events in order of arrival. The lock lets a test read them while more are being
// delivered.
class KeepingListener : public kiv::IEventListener {
  public:
    explicit KeepingListener(const std::string& name = "keeping") : kiv::IEventListener(name, false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    std::vector<kiv::EventPtr> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns a copy, so the caller can index it without the lock while onEvent goes on
        // appending to the original.
        return events_;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_.size();
    }
    bool waitCount(size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> guard(mutex_);
        // Returns at once if n events are already there, and false when the time runs out. More
        // than n also passes, so a test that must rule out extra events has to check count() as
        // well.
        return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return events_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<kiv::EventPtr> events_;
};

// Ids of the test's application events: registered here with framework payloads.
constexpr int32_t kPushId = 9201;
constexpr int32_t kQueryReqId = 9202;
constexpr int32_t kQueryRspId = 9203;
using PushEvent = kiv::EventInheritImp<kiv::EVSystemStat, kiv::Event, kPushId>;
using QueryReq = kiv::EventInheritImp<kiv::EVSystem, kiv::EventReqBase, kQueryReqId>;
using QueryRsp = kiv::EventInheritImp<kiv::EVSystem, kiv::EventRspBase, kQueryRspId>;

// Sessions may send the push and the query, as a catalogue's table would say; the answer is
// the servant's.
inline kiv::EventSender testSenderOf(int32_t eventId) noexcept {
    return eventId == kPushId || eventId == kQueryReqId ? kiv::EventSender::anySession
                                                        : kiv::EventSender::platform;
}

// Called from SetUp, so it runs for each test and not once for the process; whatever is added here
// must bear being repeated.
inline void registerTestEvents() {
    kiv::registerFrameworkEvents();
    kiv::registerEventTypes<PushEvent, QueryReq, QueryRsp>();
    kiv::installEventSenders(&testSenderOf);
}

// Needs registerTestEvents() to have run, because createEvent builds the event from its id and the
// payload is then accessed as EVSystemStat, the type registered for kPushId.
inline kiv::EventPtr pushEvent(int64_t value, const std::string& tag = "") {
    kiv::EventPtr event = kiv::createEvent(kPushId, tag, "");
    event->getObject<kiv::EVSystemStat>().value = value;
    return event;
}

// Events of one id the servant took in.
inline size_t countReceived(const std::vector<kiv::test::EventTestServant::Received>& received,
                            int32_t id) {
    size_t n = 0;
    for (const auto& item : received) n += item.event->getEName() == id;
    return n;
}

// Flattens single and batched requests into one list in order of arrival. A batch of three yields
// three entries here, while countReceived sees one event of the batch id. Unsubscriptions are
// included, with subscribe set to false.
inline std::vector<kiv::EVSubscribe> subscriptionsReceived(
    const std::vector<kiv::test::EventTestServant::Received>& received) {
    std::vector<kiv::EVSubscribe> out;
    for (const auto& item : received) {
        if (item.event->getEName() == kiv::EN_SUBSCRIBE) {
            out.push_back(item.event->getObject<kiv::EVSubscribe>());
        } else if (item.event->getEName() == kiv::EN_SUBSCRIBE_BAT_REQ) {
            for (const auto& entry : item.event->getObject<kiv::EVSubscribeBatReq>().subs) out.push_back(entry);
        }
    }
    return out;
}

class ClientFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        registerTestEvents();
        servant = std::make_unique<kiv::test::EventTestServant>(servantOptions());
        servant->start();
    }
    void TearDown() override {
        // The clients go first so that none of them takes the servant's stop for a lost
        // connection.
        clients.clear();
        servant->stop();
    }
    // SetUp calls this, not the constructor, so a derived fixture's override takes effect.
    virtual kiv::test::EventTestServant::Options servantOptions() {
        kiv::test::EventTestServant::Options options;
        options.defaultUser = "alice";
        return options;
    }

    std::string servantText() const { return "Test.EventServer.EventObj@" + servant->endpoint(); }

    // A client whose connection is established (state callback seen).
    kiv::RemoteEventClientPtr connect(kiv::RemoteEventClientConfig config = {},
                                      bool withTimer = false) {
        // The client keeps the callback after connect() has returned, so the counter is shared by
        // value and not captured as a reference to a local.
        auto ups = std::make_shared<std::atomic<int>>(0);
        kiv::RemoteEventClientPtr client = kiv::RemoteEventClient::create(
            servantText(), [ups](bool up, const kiv::RZ_Endpoint&) { if (up) ++*ups; }, withTimer,
            config);
        EXPECT_TRUE(client != nullptr);
        // A function that returns a value cannot use ASSERT_TRUE, so a failed create is recorded
        // above and the null pointer handed on for the caller to check.
        if (!client) return client;
        EXPECT_TRUE(waitFor([&] { return ups->load() > 0; }));
        // This second reference keeps the client alive until TearDown. A test that wants it gone
        // earlier must clear clients as well as its own pointer.
        clients.push_back(client);
        return client;
    }

    std::unique_ptr<kiv::test::EventTestServant> servant;
    std::vector<kiv::RemoteEventClientPtr> clients;
};

}  // namespace remote_client_test
