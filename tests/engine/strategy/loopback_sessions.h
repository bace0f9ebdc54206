#pragma once
// What the strategy loopback tests share: a resource whose hub is the loopback event servant's
// server (run mode 2), remote event clients on 127.0.0.1 whose sessions authenticate as a named
// user ("svc" is a platform service), an inbox of what a client or a local subscription receives,
// and the waits on both sides.
//
//   class MyTest : public loopback::HubFixture {
//       MyTest() : HubFixture("my-loopback") {}
//   };
//   kiv::RemoteEventClient* u1 = connect("u1");     // connected, attached, its session up
//   u1->subscribe(inbox, id, "S1", 0, "");  waitSubscriptions(1);

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/event/framework_events.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/remote_event_client.h"
#include "strategy_test_util.h"
#include "support/event/event_test_servant.h"
#include "support/wait_for.h"

namespace loopback {

// The clients' network threads end with the program's tests, before the loggers go at exit.
class CommunicatorEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { kiv::Communicator::getInstance()->terminate(); }
};
[[maybe_unused]] inline const auto* const kCommunicatorEnvironment =
    ::testing::AddGlobalTestEnvironment(new CommunicatorEnvironment);

using tavrin_test::waitFor;

// Keeps what a client or a local subscription receives (any thread).
class Inbox : public kiv::IEventListener {
  public:
    Inbox() : kiv::IEventListener("Inbox", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    std::vector<kiv::EventPtr> of(int32_t id) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<kiv::EventPtr> out;
        for (const auto& e : events) {
            if (e->getEName() == id) out.push_back(e);
        }
        return out;
    }
    std::vector<int32_t> ids() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int32_t> out;
        for (const auto& e : events) out.push_back(e->getEName());
        return out;
    }
    // The result codes of the answers of the id, in arrival order.
    std::vector<int32_t> codes(int32_t id) {
        std::vector<int32_t> out;
        for (const auto& e : of(id)) out.push_back(e->getObject<kiv::EVRsp>().ret);
        return out;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }
    bool waitFor(int32_t id, size_t n) {
        return loopback::waitFor([&] { return of(id).size() >= n; });
    }

  private:
    std::mutex lock;
    std::vector<kiv::EventPtr> events;
};

class HubFixture : public ::testing::Test {
  protected:
    explicit HubFixture(const std::string& stem) : res(stem) {}

    void SetUp() override {
        books_test::setUpLogging();
        engine_fixture::loadFixture();
        kiv::registerFrameworkEvents();
        algo::GlobalConfig::getInstance()->setRunMode(2);
        kiv::test::EventTestServant::Options options;
        options.authenticate = [this](const kiv::RZ_EpollServer::RecvContext&) {
            std::lock_guard<std::mutex> guard(usersLock);
            return nextUser;
        };
        options.isPlatformService = [](const std::string& user) { return user == "svc"; };
        options.server = hubToServe();
        servant = std::make_unique<kiv::test::EventTestServant>(options);
        servant->start();
        ownHub = res.record->remoteSessionServer;
        res.record->remoteSessionServer = &servant->server();
    }
    void TearDown() override {
        clients.clear();
        releaseEngine();
        res.record->remoteSessionServer = ownHub;
        servant->stop();
    }
    // What the test built on the hub goes, after the clients and before the hub.
    virtual void releaseEngine() {}
    // The hub whose sessions the servant serves; none: one of the servant's own.
    virtual kiv::RemoteSessionServer* hubToServe() { return nullptr; }

    // A connected client whose session authenticated as user and is attached to it.
    kiv::RemoteEventClient* connect(const std::string& user) {
        {
            std::lock_guard<std::mutex> guard(usersLock);
            nextUser = user;
        }
        const size_t sessions = servant->sessionUids().size() + 1;
        auto ups = std::make_shared<std::atomic<int>>(0);
        kiv::RemoteEventClientPtr made = kiv::RemoteEventClient::create(
            "Test.EventServer.EventObj@" + servant->endpoint(),
            [ups](bool up, const kiv::RZ_Endpoint&) { if (up) ++*ups; }, false, kiv::RemoteEventClientConfig());
        EXPECT_TRUE(made != nullptr);
        kiv::RemoteEventClient* client = made.get();
        clients.push_back(made);
        EXPECT_TRUE(waitFor([&] { return ups->load() > 0; }));
        client->attach(user);
        EXPECT_TRUE(servant->waitSessions(sessions));
        return client;
    }
    // Waits until n subscriptions the clients asked for, singly or in batches, are in place.
    void waitSubscriptions(size_t n) {
        ASSERT_TRUE(servant->waitReceived([n](const auto& received) {
            size_t count = 0;
            for (const auto& item : received) {
                if (item.event->getEName() == kiv::EN_SUBSCRIBE) ++count;
                if (item.event->getEName() == kiv::EN_SUBSCRIBE_BAT_REQ) {
                    count += item.event->template getObject<kiv::EVSubscribeBatReq>().subs.size();
                }
            }
            return count >= n;
        }));
    }
    // The servant has taken in (and published) n events of the id.
    void waitTaken(int32_t id, size_t n) {
        ASSERT_TRUE(servant->waitReceived([&](const auto& received) {
            size_t count = 0;
            for (const auto& item : received) count += item.event->getEName() == id;
            return count >= n;
        }));
    }
    // A plain event of the id under the tag, as a session sends it.
    template <typename Payload>
    static void send(kiv::RemoteEventClient* client, int32_t id, const std::string& tag, const Payload& payload) {
        kiv::EventPtr event = kiv::createEvent(id, tag, "");
        event->setObject(payload);
        client->sendRemoteEvent(event);
    }
    // Waits until the delivery thread of the channel has delivered everything queued on it so far:
    // a marker event on the same thread comes after them.
    void drainChannel(const std::string& channel) {
        kiv::RZ_AutoPtr<Inbox> marker{new Inbox};
        servant->server().subscribeOnThread(channel, marker, algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, "drain-marker", "");
        servant->server().sendEvent(kiv::createEvent(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, "drain-marker", ""));
        EXPECT_TRUE(marker->waitFor(algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, 1));
        servant->server().unsubscribe(marker, algo::EN_STRATEGY_UPDATE_DYNAMIC_RUN, "drain-marker", 0, "");
    }

    algo::GlobalConfigGuard config;
    strategy_books::Resource res;
    std::unique_ptr<kiv::test::EventTestServant> servant;
    kiv::RemoteSessionServer* ownHub = nullptr;
    std::vector<kiv::RemoteEventClientPtr> clients;
    std::mutex usersLock;
    std::string nextUser = "nobody";
};

}  // namespace loopback
