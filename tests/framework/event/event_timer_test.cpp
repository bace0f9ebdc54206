// The hub's event timer: due and past-due events, repeats, a wake-up for an earlier event,
// duplicates, and publishes that fail.

#include <gtest/gtest.h>

#include <string>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_timer.h"
#include "framework/event/hub_test_util.h"

namespace {

using namespace hub_test;

// Schedules events on a hub's timer and watches a subscribed listener to see what gets published.
// Firing happens on the timer's own thread, so the tests wait with waitUntil instead of checking
// right after scheduling. Events that must stay pending are set an hour ahead.
constexpr int32_t kId = 9101;

uint64_t nowMs() {
    return static_cast<uint64_t>(kiv::RZ_TimeProvider::getInstance()->nowMs());
}

class EventTimerTest : public ::testing::Test {
  protected:
    EventTimerTest() : hub("timer-hub", true), listener(makeListener("L")) {
        hub.subscribe(listener, kId, "", 0, "");
    }

    // Dereferences what the hub returns, so it must not be called after terminate, when
    // getEventTimer gives null.
    kiv::EventTimer& timer() { return *hub.getEventTimer(); }

    TestHub hub;
    ListenerPtr listener;
};

TEST_F(EventTimerTest, PastDueTimeFiresAtOnceOnTheTimerThread) {
    kiv::EventPtr event = makeEvent("past");
    timer().addTimerAt(event, nowMs() - 60000);
    ASSERT_TRUE(waitUntil([&] { return listener->count() == 1; }));
    EXPECT_NE(listener->threads()[0], std::this_thread::get_id());
    // Fired once, it may be scheduled again as soon as the timer thread is done with it.
    ASSERT_TRUE(waitUntil([&] {
        // The listener's count rises while the publish is still running, so the timer may still
        // hold the event and refuse it as a duplicate; that refusal becomes false and the attempt
        // is repeated.
        try {
            timer().addTimerAt(event, 0);
            return true;
        } catch (const kiv::TimerDuplicateException&) {
            return false;
        }
    }));
    EXPECT_TRUE(waitUntil([&] { return listener->count() == 2; }));
}

TEST_F(EventTimerTest, AnEarlierEventWakesAThreadWaitingForALaterOne) {
    // Goes first so that the thread has an hour-long wait to be woken from; without the wake-up
    // the second event would miss its 50 ms.
    timer().addTimerAt(makeEvent("late"), nowMs() + 3600 * 1000);
    timer().addTimerAt(makeEvent("soon"), nowMs() + 50);
    ASSERT_TRUE(waitUntil([&] { return listener->count() == 1; }));
    EXPECT_EQ(listener->events()[0]->getTag(), "soon");
}

TEST_F(EventTimerTest, DuplicateSchedulingRaisesWithTheTypeName) {
    kiv::EventPtr event = makeEvent();
    timer().addTimerAt(event, nowMs() + 3600 * 1000);
    try {
        // One-shot and repeating schedules share the duplicate check, which goes by object: the
        // pending event is refused here, while a new one of the same type is accepted below.
        timer().addTimerRepeat(event, 10);
        FAIL() << "no exception";
    } catch (const kiv::TimerDuplicateException& e) {
        EXPECT_STREQ(e.what(), "event:9101 duplicate.");
        EXPECT_EQ(e.getEvent().get(), event.get());
    }
    EXPECT_NO_THROW(timer().addTimerAt(makeEvent(), nowMs() + 3600 * 1000));  // another object
}

TEST_F(EventTimerTest, RepeatingEventKeepsFiringWhenItsPublishFails) {
    listener->throwOnEvent();
    LogCapture capture;
    timer().addTimerRepeat(makeEvent("beat"), 5);
    EXPECT_TRUE(waitUntil([&] { return listener->count() >= 3; }));
}

TEST_F(EventTimerTest, TimerThreadSurvivesExceptionsOfAnyType) {
    // Has no std::exception base, so a handler for standard exceptions would not catch it.
    struct Odd {};
    class OddListener : public kiv::IEventListener {
      public:
        OddListener() : kiv::IEventListener("odd", false) {}
        void onEvent(const kiv::EventPtr&) override {
            ++calls;
            throw Odd();
        }
        // Atomic because the timer thread increments it while the test thread reads it.
        std::atomic<int> calls{0};
    };
    kiv::RZ_AutoPtr<OddListener> odd(new OddListener());
    hub.subscribe(odd, kId, "odd", 0, "");
    LogCapture capture;
    timer().addTimerRepeat(makeEvent("odd"), 5);
    EXPECT_TRUE(waitUntil([&] { return odd->calls >= 2; }));
    timer().addTimerAt(makeEvent("after"), 0);
    EXPECT_TRUE(waitUntil([&] {
        // Looks for the tag instead of counting, since events tagged "odd" may be in the list too.
        for (const kiv::EventPtr& event : listener->events()) {
            if (event->getTag() == "after") return true;
        }
        return false;
    }));
}

TEST_F(EventTimerTest, TerminateTakesTheTimerAway) {
    EXPECT_NE(hub.getEventTimer(), nullptr);
    timer().addTimerAt(makeEvent(), nowMs() + 3600 * 1000);  // released unpublished
    hub.terminate();
    EXPECT_EQ(hub.getEventTimer(), nullptr);
}

}  // namespace
