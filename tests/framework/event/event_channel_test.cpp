// Channels of the hub: subscriptions delivered on the channel's thread, delivery by channel
// name, the channel records, single mode, and stopping the threads.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/event/hub_test_util.h"

namespace {

using namespace hub_test;
using kiv::EventLogTarget;

constexpr int32_t kId = 9101;

TEST(EventChannelThreadTest, ChannelListenersRunOnTheChannelThreadOneAtATime) {
    TestHub hub;
    ListenerPtr first = makeListener("first");
    ListenerPtr second = makeListener("second");
    hub.subscribeOnThread("et_order", first, kId, "", "");
    hub.subscribeOnThread("et_order", second, kId, "T", "");
    for (int i = 0; i < 20; ++i) hub.sendEvent(makeEvent("T"));

    ASSERT_TRUE(waitUntil([&] { return first->count() == 20 && second->count() == 20; }));
    const std::thread::id channelThread = first->threads().front();
    EXPECT_NE(channelThread, std::this_thread::get_id());
    for (const ListenerPtr& listener : {first, second}) {
        for (std::thread::id id : listener->threads()) EXPECT_EQ(id, channelThread);
    }
    EXPECT_EQ(hub.getThreadListeners("et_order").size(), 2u);
}

TEST(EventChannelThreadTest, SendLocalEventReachesEveryListenerOfTheChannel) {
    TestHub hub;
    ListenerPtr listener = makeListener("L");
    hub.subscribeOnThread("et_account", listener, kId, "only-this-tag", "");
    hub.sendLocalEvent(makeEvent("another-tag", 9), "et_account");  // id and tag play no part
    EXPECT_TRUE(waitUntil([&] { return listener->count() == 1; }));

    LogCapture capture;
    hub.sendLocalEvent(makeEvent(), "et_nobody");
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::ErrorCategory),
              std::vector<std::string>{"thread listner not found!fixThread=et_nobody"});

    hub.clear();  // the records stay, the handler goes
    hub.sendLocalEvent(makeEvent(), "et_account");
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::ErrorCategory),
              std::vector<std::string>{"thread handler not found!fixThread=et_account"});

    hub.subscribeOnThread("et_account", listener, kId, "", "");  // the thread comes back
    hub.sendLocalEvent(makeEvent(), "et_account");
    EXPECT_TRUE(waitUntil([&] { return listener->count() == 2; }));
}

TEST(EventChannelThreadTest, UnsubscribeLeavesTheLastChannelAndRemovesTheWrapper) {
    TestHub hub;
    ListenerPtr listener = makeListener("L");
    hub.subscribeOnThread("A", listener, kId, "x", "");
    hub.subscribeOnThread("B", listener, kId, "y", "");
    hub.subscribeOnThread("B", listener, kId, "z", "");
    EXPECT_EQ(hub.getThreadListeners("A").size(), 1u);

    hub.unsubscribe(listener, kId, "y", 0, "");  // the record names B
    EXPECT_EQ(hub.getThreadListeners("A").size(), 1u);
    EXPECT_TRUE(hub.getThreadListeners("B").empty());

    // The wrapper of (y) is gone by identity; (z) still delivers through B's thread.
    hub.sendEvent(makeEvent("y"));
    hub.sendEvent(makeEvent("z"));
    ASSERT_TRUE(waitUntil([&] { return listener->count() >= 1; }));
    hub.terminate();  // waits for the channels: nothing is in flight afterwards
    ASSERT_EQ(listener->count(), 1u);
    EXPECT_EQ(listener->events()[0]->getTag(), "z");
}

TEST(EventChannelThreadTest, SingleModeDeliversOnThePublishingThread) {
    TestHub hub;
    hub.setSingleMode(true);
    ListenerPtr listener = makeListener("L");
    hub.subscribeOnThread("et_order", listener, kId, "", "");

    hub.sendEvent(makeEvent("T"));
    hub.sendLocalEvent(makeEvent("T"), "et_order");
    ASSERT_EQ(listener->count(), 2u);  // already delivered: no thread in between
    for (std::thread::id id : listener->threads()) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(hub.getThreadListeners("et_order").empty());
}

TEST(EventChannelThreadTest, TerminateStopsChannelsWithEventsStillQueued) {
    ListenerPtr slow = makeListener("slow");
    {
        TestHub hub;
        hub.subscribeOnThread("et_slow", slow, kId, "", "");
        for (int i = 0; i < 10000; ++i) hub.sendEvent(makeEvent());
        hub.terminate();
        const size_t delivered = slow->count();
        hub.sendEvent(makeEvent());  // the wrapper finds no thread
        EXPECT_EQ(slow->count(), delivered);
    }
    EXPECT_EQ(slow->getRef(), 1);  // queued items and wrappers released
}

// A limit is set per channel (market data only); the others keep every event.
TEST(EventChannelThreadTest, QueueLimitOfOneChannelLeavesTheOthersUnlimited) {
    TestHub hub;
    hub.setChannelQueueLimit("et_quote", 1000);
    ListenerPtr listener = makeListener("L");
    hub.subscribeOnThread("et_quote", listener, 9101, "", "");
    hub.subscribeOnThread("et_order", listener, 9102, "", "");
    EXPECT_EQ(hub.getThreadHandler("et_quote")->getThread()->getQueueLimit(), 1000u);
    EXPECT_EQ(hub.getThreadHandler("et_order")->getThread()->getQueueLimit(),
              kiv::AsyncEventThread::kNoQueueLimit);
    hub.setChannelQueueLimit("et_order", 5);  // applies to a running channel too
    EXPECT_EQ(hub.getThreadHandler("et_order")->getThread()->getQueueLimit(), 5u);
}

}  // namespace
