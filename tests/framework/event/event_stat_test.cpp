// Event statistics: nothing is recorded while they are off; once on, publishes and channel
// deliveries are counted per key and minute, a closed window becomes a report event, and the
// reports reach the remote subscribers of "res-global".

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "framework/event/event_manager.h"
#include "framework/event/event_stat_manager.h"
#include "framework/event/hub_test_util.h"

namespace {

using namespace hub_test;
using kiv::EventStatManager;

constexpr int32_t kId = 9101;

std::atomic<int64_t> fakeNow{1700000000000};
int64_t fakeClock() {
    return fakeNow.load();
}

// Keys of their own in every run, also when the tests are repeated in one process.
std::string unique(const std::string& prefix) {
    static std::atomic<int> runs{0};
    return prefix + std::to_string(runs++);
}

// Statistics on, on the fake clock, for one test.
class EventStatThreadTest : public ::testing::Test {
  protected:
    EventStatThreadTest() : stats(EventStatManager::getInstance()) {
        stats->setClock(&fakeClock);
        stats->setEnabled(true);
    }
    ~EventStatThreadTest() override {
        stats->setEnabled(false);
        stats->setClock(nullptr);
    }

    EventStatManager* stats;
};

TEST(EventStatOffThreadTest, NothingIsRecordedWhileSwitchedOff) {
    EventStatManager* stats = EventStatManager::getInstance();
    ASSERT_FALSE(stats->isEnabled());
    const size_t publishKeys = stats->publishKeyCount();
    const size_t handlingKeys = stats->handlingKeyCount();
    const size_t pending = stats->pendingCount();
    TestHub hub;
    ListenerPtr direct = makeListener("direct");
    ListenerPtr queued = makeListener("queued");
    const std::string channel = unique("et_off");
    hub.subscribe(direct, kId, "", 0, "");
    hub.subscribeOnThread(channel, queued, kId, "", "");
    for (int i = 0; i < 5; ++i) hub.sendEvent(makeEvent("T"));
    ASSERT_TRUE(waitUntil([&] { return queued->count() == 5; }));
    EXPECT_EQ(stats->publishKeyCount(), publishKeys);
    EXPECT_EQ(stats->handlingKeyCount(), handlingKeys);
    EXPECT_EQ(stats->pendingCount(), pending);
}

TEST_F(EventStatThreadTest, PublishWindowClosesOnTheFirstCallAfterAMinute) {
    const std::string tag = unique("W");
    const size_t pendingBefore = stats->pendingCount();
    TestHub hub;
    ListenerPtr a = makeListener("a");
    ListenerPtr b = makeListener("b");
    ListenerPtr failing = makeListener("failing");
    failing->throwOnEvent();
    for (const ListenerPtr& listener : {a, b, failing}) hub.subscribe(listener, kId, tag, 0, "");

    const int64_t start = fakeNow.load();
    hub.sendEvent(makeEvent(tag));  // 2 deliveries: the failing call is not counted
    fakeNow += 20000;
    hub.sendEvent(makeEvent(tag));
    fakeNow += 20000;
    hub.sendEvent(makeEvent(tag), true, false, "");  // other flags: a key of its own, unmatched
    hub.sendEvent(makeEvent(tag), false, true, "");
    fakeNow = start + 61000;
    hub.sendEvent(makeEvent(tag));

    ASSERT_EQ(stats->pendingCount(), pendingBefore + 1);
    kiv::EventStat open;
    ASSERT_TRUE(stats->findPublishStat("9101_" + tag + "_00", open));
    EXPECT_EQ(open.count, 0);  // the closing call starts the new window empty
    EXPECT_EQ(open.startTime, start + 61000);
    ASSERT_TRUE(stats->findPublishStat("9101_" + tag + "_01", open));
    EXPECT_EQ(open.count, 2);
    EXPECT_TRUE(open.fromRemote);
    EXPECT_FALSE(stats->findPublishStat("9101_" + tag + "_10", open));  // nobody reached: no record

    // The report goes to the remote subscribers of "res-global".
    kiv::RemoteSessionServer* global =
        kiv::EventManager::getInstance()->getSessionServer("res-global");
    // Remote receivers are session listeners: a session of its own that keeps the frames.
    struct CollectingSession : kiv::RemoteSession {
        using kiv::RemoteSession::RemoteSession;
        void send(const std::string& frame) override { frames.push_back(frame); }
        std::vector<std::string> frames;
    };
    constexpr int32_t kCollectorUid = 0x5e55;
    kiv::RZ_AutoPtr<CollectingSession> session(new CollectingSession(kCollectorUid));
    global->addSession(kCollectorUid, kiv::RemoteSessionPtr(session.get()));
    kiv::IEventListenerPtr remote(
        new kiv::RemoteSessionListener(kiv::RemoteSessionPtr(session.get()), "collector"));
    global->subscribe(remote, kiv::EN_STAT_UPDATE, "", 0, "");
    stats->flushPending();
    // Sending reports is publishing too, so earlier runs in this process may add their own.
    std::vector<kiv::EventStat> ours;
    for (const std::string& frame : session->frames) {
        kiv::EventPtr report = kiv::EventStatUpdate::create();
        report->decode(frame.data() + 4, frame.size() - 4);
        const kiv::EventStat& stat = event_test::as<kiv::EventStat>(report);
        if (stat.eventTag == tag) ours.push_back(stat);
    }
    ASSERT_EQ(ours.size(), 1u);
    const kiv::EventStat& stat = ours[0];
    EXPECT_EQ(stat.eventId, kId);
    EXPECT_FALSE(stat.toRemote);
    EXPECT_FALSE(stat.fromRemote);
    EXPECT_EQ(stat.intervalSec, 60);
    EXPECT_EQ(stat.startTime, start);
    EXPECT_EQ(stat.endTime, start + 61000);
    EXPECT_EQ(stat.count, 4);
    global->unsubscribe(remote, kiv::EN_STAT_UPDATE, "", 0, "");
    global->endSession(kCollectorUid, remote);
}

TEST_F(EventStatThreadTest, ChannelDeliveriesAreTimedPerThreadAndEventId) {
    const std::string name = unique("et_timed");
    kiv::AsyncEventThread channel(name);
    ListenerPtr listener = makeListener("L");
    for (int i = 0; i < 3; ++i) channel.push(makeEvent(), listener);
    channel.runCycle();
    kiv::EventHandlerElapse handling;
    ASSERT_TRUE(stats->findHandlingStat(name + "_9101", handling));
    EXPECT_EQ(handling.name, name);
    EXPECT_EQ(handling.count, 3);
    EXPECT_GE(handling.elapsed, 0);

    const size_t pendingBefore = stats->pendingCount();
    fakeNow += 61000;
    channel.push(makeEvent(), listener);
    channel.runCycle();
    EXPECT_EQ(stats->pendingCount(), pendingBefore + 1);
    ASSERT_TRUE(stats->findHandlingStat(name + "_9101", handling));
    EXPECT_EQ(handling.count, 0);
    EXPECT_EQ(handling.elapsed, 0);
}

TEST_F(EventStatThreadTest, AWindowThatCountedNothingSendsNothing) {
    const std::string name = unique("et_zero");
    stats->handlerElapse(name, kId, 0, 0);
    const size_t pendingBefore = stats->pendingCount();
    fakeNow += 61000;
    stats->handlerElapse(name, kId, 0, 0);
    EXPECT_EQ(stats->pendingCount(), pendingBefore);
}

}  // namespace
