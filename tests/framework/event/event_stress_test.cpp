// Eight threads subscribe, unsubscribe and publish on one hub at once, directly and through
// channels; then the hub shuts down with work in flight. Run under ThreadSanitizer and
// AddressSanitizer, this is where races and leaks of the hub show.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/hub_test_util.h"

namespace {

using namespace hub_test;

constexpr int32_t kId = 9101;
constexpr int kThreads = 8;
constexpr int kRounds = 200;

TEST(EventSubscriptionConcurrencyTest, SubscribeUnsubscribeAndPublishFromEightThreads) {
    std::vector<ListenerPtr> listeners;
    ListenerPtr steady = makeListener("steady");
    {
        TestHub hub("stress");
        hub.subscribeOnThread("et_steady", steady, kId, "", "");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            listeners.push_back(makeListener("L" + std::to_string(t)));
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const ListenerPtr& mine = listeners[static_cast<size_t>(t)];
                const std::string tag = "T" + std::to_string(t % 3);
                const std::string channel = "et_c" + std::to_string(t % 2);
                for (int round = 0; round < kRounds; ++round) {
                    hub.subscribe(mine, kId, tag, t, "");
                    hub.subscribeOnThread(channel, mine, kId, tag, "");
                    hub.sendEvent(makeEvent(tag, static_cast<uint32_t>(round % 4)));
                    hub.sendLocalEvent(makeEvent(tag), channel);
                    hub.unsubscribe(mine, kId, tag, t, "");
                    hub.unsubscribe(mine, kId, tag, 0, "");
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        // The steady channel listener saw every publish that went through matching.
        EXPECT_TRUE(
            waitUntil([&] { return steady->count() == static_cast<size_t>(kThreads * kRounds); }));
        // The threads' channels may still hold deliveries queued before the last unsubscribe: a
        // marker sent after them on each channel lands once they are all out.
        std::vector<ListenerPtr> markers;
        for (const char* channel : {"et_c0", "et_c1"}) {
            markers.push_back(makeListener(std::string("marker-") + channel));
            hub.subscribeOnThread(channel, markers.back(), kId, "drained", "");
            hub.sendLocalEvent(makeEvent("drained"), channel);
        }
        for (const ListenerPtr& marker : markers) EXPECT_TRUE(waitUntil([&] { return marker->count() == 1; }));

        for (const ListenerPtr& listener : listeners) {
            const size_t before = listener->count();
            hub.sendEvent(makeEvent("T0"));
            hub.sendEvent(makeEvent("T1", 1));
            EXPECT_EQ(listener->count(), before);  // every registration is gone
        }
        // Shut down with deliveries still queued.
        for (int i = 0; i < 1000; ++i) hub.sendEvent(makeEvent());
    }
    EXPECT_EQ(steady->getRef(), 1);
    for (const ListenerPtr& listener : listeners) EXPECT_EQ(listener->getRef(), 1);
}

}  // namespace
