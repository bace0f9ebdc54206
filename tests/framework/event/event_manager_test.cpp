// The registry of session servers: one server per exact name, created once even when many
// threads ask at the same moment, and its threads stopped on request.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/event_manager.h"
#include "framework/event/hub_test_util.h"

namespace {

using namespace hub_test;

TEST(EventManagerConcurrencyTest, ConcurrentFirstRequestsShareOneServerAndOneTimer) {
    kiv::EventManager* manager = kiv::EventManager::getInstance();
    static int runs = 0;  // a name never asked for before, also when the test is repeated
    const std::string name = "res-concurrent-" + std::to_string(runs++);
    const int64_t timersBefore = kiv::EventTimer::instanceCount();
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<kiv::RemoteSessionServer*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            got[static_cast<size_t>(i)] = manager->getSessionServer(name);
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();

    ASSERT_NE(got[0], nullptr);
    for (kiv::RemoteSessionServer* server : got) EXPECT_EQ(server, got[0]);
    EXPECT_EQ(kiv::EventTimer::instanceCount(), timersBefore + 1);
    EXPECT_EQ(got[0]->getName(), name);
    EXPECT_NE(got[0]->getEventTimer(), nullptr);
    EXPECT_EQ(manager->getSessionServer(name), got[0]);
}

TEST(EventManagerConcurrencyTest, NamesAreExactTexts) {
    kiv::EventManager* manager = kiv::EventManager::getInstance();
    EXPECT_NE(manager->getSessionServer("res-global"), manager->getSessionServer("RES-GLOBAL"));
}

TEST(EventManagerConcurrencyTest, TerminateServersStopsTheirThreadsAndKeepsThem) {
    kiv::EventManager* manager = kiv::EventManager::getInstance();
    kiv::RemoteSessionServer* server = manager->getSessionServer("res-stop");
    auto listener = makeListener("L");
    server->subscribeOnThread("et_stop", listener, 9101, "", "");
    server->sendEvent(makeEvent());
    ASSERT_TRUE(waitUntil([&] { return listener->count() == 1; }));

    manager->terminateServers();
    EXPECT_EQ(server->getEventTimer(), nullptr);
    EXPECT_EQ(manager->getSessionServer("res-stop"), server);
    server->subscribe(listener, 9101, "direct", 0, "");
    server->sendEvent(makeEvent("direct"));  // still publishes on the caller's thread
    EXPECT_EQ(listener->count(), 2u);
}

}  // namespace
