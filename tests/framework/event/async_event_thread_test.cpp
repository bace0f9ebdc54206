// Delivery threads: the cycles of one channel driven step by step (batches of 50, priority
// first, the queue limit, failing and terminated listeners, the queue-length report), then the
// running thread and the channel wrapper.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "framework/event/async_event_thread.h"
#include "framework/event/event_stat_source.h"
#include "framework/event/hub_test_util.h"

namespace {

using namespace hub_test;
using kiv::AsyncEventThread;
using kiv::EventLogTarget;

// Drives one delivery channel at a time and checks which listener gets which event, in what order
// and on which thread. Most tests never start the thread: they push numbered events and call
// runCycle themselves, so the result of each cycle is exact. The number travels in the payload's
// sendCount and comes back through the listener's sequences(). Log lines are gathered by
// LogCapture, and taken() empties it, so each check sees only what was written since the last one.
// The running-thread test has to wait for its results instead.
kiv::EventPtr numbered(int64_t sequence, int32_t prior = 0) {
    kiv::EventPtr event = makeEvent("", 0, prior);
    event_test::as<kiv::EVHeartBeat>(event).sendCount = sequence;
    return event;
}

// Half-open: range(0, 3) gives 0, 1, 2. The upper bound must not be below the lower one, since a
// negative difference would become a huge size_t.
std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out(static_cast<size_t>(to - from));
    std::iota(out.begin(), out.end(), from);
    return out;
}

// Cycles run on the test's thread: the thread object is never started.
TEST(AsyncEventThreadTest, DeliversAtMostFiftyPerCycleAndTakesNewItemsAfterTheBacklog) {
    AsyncEventThread channel("et_test");
    ListenerPtr first = makeListener("first");
    ListenerPtr second = makeListener("second");
    // Runs of one listener, split by the batches at 50 and 100.
    for (int64_t i = 0; i < 120; ++i) channel.push(numbered(i), i < 60 ? first : second);

    // Delivers 0 to 49, all for the first listener, because the listener changes only at 60. The
    // other 70 items stay in the backlog.
    channel.runCycle();
    EXPECT_EQ(first->sequences(), range(0, 50));
    channel.push(numbered(1000), first);  // waits while the backlog drains
    // Delivers 50 to 99: the last 10 items of the first listener, then 40 of the second, so one
    // batch may serve several listeners.
    channel.runCycle();
    EXPECT_EQ(first->sequences(), range(0, 60));
    EXPECT_EQ(second->sequences(), range(60, 100));
    // Only 20 backlog items are left, and the batch is not topped up with item 1000: the first
    // listener still has 60 events. New items are taken only when a cycle begins with an empty
    // backlog.
    channel.runCycle();
    EXPECT_EQ(second->sequences(), range(60, 120));
    EXPECT_EQ(first->count(), 60u);
    channel.runCycle();
    EXPECT_EQ(first->sequences().back(), 1000);
}

TEST(AsyncEventThreadTest, PriorityItemsOfOneTakeGoFirst) {
    AsyncEventThread channel("et_test");
    ListenerPtr listener = makeListener("L");
    ListenerPtr other = makeListener("other");
    channel.push(numbered(-1), other);  // the run of L starts after another listener
    // 40 normal and 30 priority items, interleaved; prior 2 counts as priority, -1 as normal.
    std::vector<int64_t> priority, normal;
    for (int64_t i = 0; i < 70; ++i) {
        // Remainders 0, 1 and 2 of 7 are urgent, so 70 items make ten rounds of 3 urgent and 4
        // normal ones: 30 and 40.
        const bool urgent = i % 7 < 3;
        // Both groups mix their values: item 0 gets 1, item 1 gets 2, item 3 gets 0 and item 5
        // gets -1. The expected order is plain push order within a group, so a 2 must not overtake
        // a 1.
        const int32_t prior = urgent ? (i % 2 == 0 ? 1 : 2) : (i % 5 == 0 ? -1 : 0);
        channel.push(numbered(i, prior), listener);
        (urgent ? priority : normal).push_back(i);
    }
    ASSERT_EQ(priority.size(), 30u);

    channel.runCycle();  // the 30 priority items, then 20 normal ones (the first for other)
    EXPECT_EQ(other->sequences(), std::vector<int64_t>{-1});
    std::vector<int64_t> expected = priority;
    // 50 places less 30 priority items less the one for the other listener leaves 19 for L.
    expected.insert(expected.end(), normal.begin(), normal.begin() + 19);
    EXPECT_EQ(listener->sequences(), expected);
    channel.runCycle();
    // The other 21 of the 40 normal items follow, still in push order.
    expected.insert(expected.end(), normal.begin() + 19, normal.end());
    EXPECT_EQ(listener->sequences(), expected);
}

TEST(AsyncEventThreadTest, BatchProcessCountsEveryItemTaken) {
    AsyncEventThread channel("et_test");
    ListenerPtr listener = makeListener("L");
    // Handing batchProcess a backlog built here bypasses push and its queue, so the test decides
    // exactly what a batch finds.
    AsyncEventThread::Backlog backlog;
    for (int64_t i = 0; i < 120; ++i) backlog.push_back({numbered(i), listener});
    backlog.push_back({kiv::EventPtr(), listener});  // fails, still counts as taken
    // The result counts items taken off the backlog, not successful deliveries: 121 items go as
    // 50, 50 and 21.
    EXPECT_EQ(channel.batchProcess(50, backlog), 50);
    EXPECT_EQ(channel.batchProcess(50, backlog), 50);
    LogCapture capture;
    // This batch holds items 100 to 119 and the null event. The null one costs an error line, yet
    // the batch goes on to its end and the listener has all 120 real events.
    EXPECT_EQ(channel.batchProcess(50, backlog), 21);
    EXPECT_EQ(listener->count(), 120u);
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::ErrorCategory).size(), 1u);
}

TEST(AsyncEventThreadTest, FailingAndTerminatedListenersAreLoggedAndSkipped) {
    AsyncEventThread channel("et_test");
    ListenerPtr thrower = makeListener("thrower");
    ListenerPtr gone = makeListener("gone");
    thrower->throwOnEvent();
    channel.push(numbered(1), thrower);
    channel.push(numbered(2), gone);
    channel.push(numbered(3), thrower);
    gone->setTerminated(true);  // between push and delivery

    LogCapture capture;
    channel.runCycle();
    // The listener records an event before it throws, so both numbers show. Item 3 arriving proves
    // that the failure on item 1 did not end the batch.
    EXPECT_EQ(thrower->sequences(), (std::vector<int64_t>{1, 3}));
    // Item 2 was accepted while its listener was still active, so the terminated flag has to be
    // looked at again on delivery.
    EXPECT_EQ(gone->count(), 0u);
    const auto lines = capture.taken();
    const std::vector<std::string> expected = {
        "AsyncEventThread:et_test, exception:listener failed|_eName=9101",
        "AsyncEventThread:et_test,listener is terminate!gone",
        "AsyncEventThread:et_test, exception:listener failed|_eName=9101",
    };
    EXPECT_EQ(messagesOf(lines, EventLogTarget::ErrorCategory), expected);
    // Each failure is written to both targets, with the same text and in the same order.
    EXPECT_EQ(messagesOf(lines, EventLogTarget::EventError), expected);
    EXPECT_EQ(lines.front().function, "kiv::AsyncEventThread::batchProcess");

    channel.push(numbered(4), kiv::IEventListenerPtr());  // refused at once, with its line
    EXPECT_EQ(channel.queuedCount(), 0u);
    const auto refused = messagesOf(capture.taken(), EventLogTarget::ErrorCategory);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("AsyncEventThread:et_test, exception:autoptr null handle"));
    EXPECT_TRUE(refused[0].ends_with("|_eName=9101"));
}

// Order, position and account channels must lose nothing: by default a long queue is only
// reported, once per interval, on the "event" log.
TEST(AsyncEventThreadTest, PastTheWarningNothingIsDroppedAndOneWarningIsWritten) {
    AsyncEventThread channel("et_order");
    EXPECT_EQ(channel.getQueueLimit(), AsyncEventThread::kNoQueueLimit);
    ListenerPtr listener = makeListener("L");
    // One event is pushed again and again, so a million queue entries share a single object
    // through its reference count.
    kiv::EventPtr event = numbered(1);
    LogCapture capture;
    const uint64_t pushes = AsyncEventThread::kDefaultPendingWarning + 5;
    for (uint64_t i = 0; i < pushes; ++i) channel.push(event, listener);
    EXPECT_EQ(channel.queuedCount(), pushes);
    EXPECT_EQ(channel.droppedCount(), 0u);
    // The line comes from push 1000001, the first one past the warning. The four pushes after it
    // fall into the same interval and add no line.
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::EventWarn),
              std::vector<std::string>{"AsyncEventThread:et_order, events pending past "
                                       "warning!pending=1000001|warning=1000000"});
}

TEST(AsyncEventThreadTest, WarningDeliversEveryItem) {
    AsyncEventThread channel("et_position");
    // With the warning at 5, pushes 6 to 20 are all past it, yet they give one line and lose
    // nothing.
    channel.setPendingWarning(5);
    ListenerPtr listener = makeListener("L");
    LogCapture capture;
    for (int64_t i = 0; i < 20; ++i) channel.push(numbered(i), listener);
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::EventWarn).size(), 1u);
    channel.runCycle();
    EXPECT_EQ(listener->sequences(), range(0, 20));
    EXPECT_EQ(channel.droppedCount(), 0u);
}

TEST(AsyncEventThreadTest, PushesBeyondTheLimitAreDroppedCountedAndReported) {
    AsyncEventThread channel("et_full", 3);
    ListenerPtr listener = makeListener("L");
    LogCapture capture;
    for (int64_t i = 0; i < 10; ++i) channel.push(numbered(i), listener);
    // The limit turns away the new event, not the oldest: 0, 1 and 2 stay queued while 3 to 9 are
    // dropped, which the delivery below confirms.
    EXPECT_EQ(channel.queuedCount(), 3u);
    EXPECT_EQ(channel.droppedCount(), 7u);
    // One line for the first drop; the rest wait for the next interval.
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::ErrorCategory),
              std::vector<std::string>{
                  "AsyncEventThread:et_full, queue full, event dropped!limit=3|dropped=1"});

    channel.runCycle();
    EXPECT_EQ(listener->sequences(), range(0, 3));
    channel.push(numbered(10), listener);  // room again
    channel.runCycle();
    EXPECT_EQ(listener->sequences().back(), 10);
}

// Hands the test's report to the source function, which takes no arguments. This pointer holds no
// reference, so it is valid only while the test's own handle lives.
kiv::StatReport* testReport = nullptr;

kiv::StatReportPtr testReportSource() {
    return kiv::StatReportPtr(testReport);
}

TEST(AsyncEventThreadTest, ReportsTheQueueLengthOfEachTakeThroughTheSource) {
    kiv::StatReportPtr report(new kiv::StatReport(1));
    testReport = report.get();
    // The source is a global setting, so the previous one is kept and put back before the results
    // are checked.
    const kiv::EventStatReportSource previous = kiv::setEventStatReportSource(&testReportSource);

    AsyncEventThread channel("et_len");
    ListenerPtr listener = makeListener("L");
    for (int64_t i = 0; i < 4; ++i) channel.push(numbered(i), listener);
    channel.runCycle();  // reports 4, then takes them
    channel.push(numbered(4), listener);
    channel.push(numbered(5), listener);
    channel.runCycle();  // reports 2
    kiv::setEventStatReportSource(previous);

    kiv::PropertyReportPtr property = report->findPropertyReport("queue_et_len");
    ASSERT_TRUE(property);
    const auto values = property->takeValues();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, "Avg");
    // The two takes reported 4 and 2, and (4 + 2) / 2 = 3. The cycles, not the pushes, supply the
    // samples.
    EXPECT_EQ(values[0].second, "3");
}

TEST(AsyncEventThreadTest, WrapperStandsForItsListenerAndDropsOnceTheThreadIsGone) {
    ListenerPtr listener = makeListener("L");
    auto channel = std::make_shared<AsyncEventThread>("et_wrap");
    kiv::IEventListenerPtr wrapper(
        new kiv::AsyncEventThreadListener(channel, listener, listener->getName()));
    EXPECT_EQ(wrapper->getRealListener(), listener.get());
    EXPECT_EQ(wrapper->getName(), "L");
    EXPECT_FALSE(wrapper->isRemote());

    wrapper->onEvent(numbered(1));
    EXPECT_EQ(channel->queuedCount(), 1u);
    // The wrapper does not keep the channel alive: dropping this handle destroys it with event 1
    // still queued, so the listener never gets either event.
    channel.reset();
    wrapper->onEvent(numbered(2));  // nothing to queue on, no error
    EXPECT_EQ(listener->count(), 0u);

    kiv::IEventListenerPtr empty(new kiv::AsyncEventThreadListener(
        std::make_shared<AsyncEventThread>("x"), kiv::IEventListenerPtr(), "none"));
    // A wrapper without a listener can be built; the missing listener shows only when it is asked
    // for, as an exception instead of a null pointer.
    EXPECT_THROW(empty->getRealListener(), kiv::RZ_AutoPtrNull_Exception);
}

TEST(AsyncEventThreadTest, RunningThreadDeliversOnItsOwnThreadAndStops) {
    auto channel = std::make_shared<AsyncEventThread>("et_run");
    channel->start();
    ListenerPtr listener = makeListener("L");
    for (int64_t i = 0; i < 500; ++i) channel->push(numbered(i), listener);
    // Delivery runs in parallel with this thread, so the order is compared only once all 500
    // events have arrived.
    EXPECT_TRUE(waitUntil([&] { return listener->count() == 500; }));
    EXPECT_EQ(listener->sequences(), range(0, 500));
    EXPECT_NE(listener->threads().front(), std::this_thread::get_id());
    // Delivered items do not keep the listener while the thread waits for work.
    EXPECT_TRUE(waitUntil([&] { return listener->getRef() == 1; }));

    channel->terminate();  // idle: run returns within one cycle
    // The join comes first, so that isAlive is read after run has ended and not while it is still
    // on its way out.
    channel->getThreadControl().join();
    EXPECT_FALSE(channel->isAlive());
}

}  // namespace
