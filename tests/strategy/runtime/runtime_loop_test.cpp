// The strategy queue and loop step: waits of each kind, the handler table, the queue-length
// report, dropping of quotes and bars past the drop level, stop and exit.

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "framework/event/event_req_rsp.h"
#include "runtime_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

// Drives a strategy proxy one loop step at a time, and a bare event queue beside it, while a
// recording client keeps what the proxy sends to the service. The usual path is to register
// recording handlers, push events, call runOnce or waitForShutdown on the test's own thread, and
// compare the handled ids, the stop counters and the recorded messages. A step answers 0 when it
// ends normally, with or without an event, and -1 once the proxy has stopped. Handlers have to be
// registered before the steps run, because an event without one leaves no trace in handled.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using namespace runtime_test;

// make() writes into the one shared option and does not put the kind back: after an id ending in
// "BI" every later proxy of the same test is a back-test too. A test that needs both kinds
// therefore makes the live one first.
struct LoopFixture : ::testing::Test {
    std::shared_ptr<CountingProxy> make(const std::string& instanceId = "S1") {
        option.user = "u1";
        option.strategy.instance_id = instanceId;
        // The length check must come first, since size() - 2 on a shorter id would wrap around and
        // compare would throw. "S1BI" is compared from position 2 and matches; "S1" is compared
        // from position 0 and does not.
        if (instanceId.size() >= 2 && instanceId.compare(instanceId.size() - 2, 2, "BI") == 0)
            option.strategy.kind = Tavrin::StrategyOption::kBackTest;
        return makeProxy(option, client);
    }
    GlobalOption option;
    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

// A wait that times out returns 0 just like one that handled an event, so only the handled list
// tells the two apart.
TEST_F(LoopFixture, WaitsOfEachKind) {
    auto proxy = make();
    recordHandler(*proxy, algo::EN_EXTERNAL_OUT_BAR);
    EXPECT_EQ(proxy->waitForShutdown(0), 0);
    EXPECT_EQ(proxy->waitForShutdown(100), 0);
    EXPECT_EQ(proxy->waitForShutdown(-10000), 0);  // any other negative value does not wait
    EXPECT_TRUE(proxy->handled.empty());

    // An event pushed during a bounded wait is handled by that step.
    std::thread producer([&] { proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_BAR)); });
    while (proxy->handled.empty()) ASSERT_EQ(proxy->waitForShutdown(100), 0);
    // A wait may time out before the producer has pushed, which is why the loop above repeats it.
    // The join is needed because destroying a thread that is still joinable ends the process.
    producer.join();
    EXPECT_EQ(proxy->handled.size(), 1u);
}

// The stop may land before or after the wait begins, and the wait has to return 0 in both orders.
TEST_F(LoopFixture, EndlessWaitEndsOnlyWithStop) {
    auto proxy = make();
    std::thread stopper([&] { proxy->stop(0); });
    EXPECT_EQ(proxy->waitForShutdown(-1), 0);
    stopper.join();
    EXPECT_TRUE(proxy->isStopped());
    EXPECT_EQ(proxy->runOnce(-1), -1);  // the woken queue does not wait again
    EXPECT_EQ(proxy->stops.load(), 1);
}

TEST_F(LoopFixture, HandlerTableAndOrder) {
    auto proxy = make();
    recordHandler(*proxy, algo::EN_EXTERNAL_OUT_BAR);
    recordHandler(*proxy, algo::EN_EXTERNAL_OUT_EXIT);
    // No handler is registered for the quote, which dispatchEvent reports by its own code,
    // distinct from a handler's result.
    EXPECT_EQ(proxy->dispatchEvent(event(algo::EN_EXTERNAL_OUT_QUOTE)), -10000);
    // A direct dispatch runs the handler at once without the queue, so this bar becomes the first
    // entry in handled.
    EXPECT_EQ(proxy->dispatchEvent(event(algo::EN_EXTERNAL_OUT_BAR)), 0);
    EXPECT_THROW(proxy->dispatchEvent(kiv::EventPtr()), kiv::RZ_AutoPtrNull_Exception);

    // The quote in the middle has no handler. Its step still returns 0, unlike the direct dispatch
    // above, so the loop goes on to the bar behind it.
    for (int32_t id : {algo::EN_EXTERNAL_OUT_EXIT, algo::EN_EXTERNAL_OUT_QUOTE, algo::EN_EXTERNAL_OUT_BAR})
        proxy->pushEvent(event(id));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy->runOnce(0), 0);
    // The first bar comes from the direct dispatch, the exit and the second bar from the queue in
    // push order; neither quote appears.
    EXPECT_EQ(proxy->handled,
              (std::vector<int32_t>{algo::EN_EXTERNAL_OUT_BAR, algo::EN_EXTERNAL_OUT_EXIT, algo::EN_EXTERNAL_OUT_BAR}));
}

// An exception from a user callback passes through runOnce to the caller, and the next step must
// work as if nothing had happened.
TEST_F(LoopFixture, HandlerExceptionLeavesProxyUsable) {
    auto proxy = make();
    recordHandler(*proxy, algo::EN_EXTERNAL_OUT_BAR);
    proxy->onHandle = [](const kiv::EventPtr&) { throw std::runtime_error("user callback"); };
    proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_BAR));
    EXPECT_THROW(proxy->runOnce(0), std::runtime_error);
    proxy->onHandle = nullptr;
    proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_BAR));
    EXPECT_EQ(proxy->runOnce(0), 0);
    // Both bars count, the one whose callback threw included, because the id is recorded before
    // onHandle runs.
    EXPECT_EQ(proxy->handled.size(), 2u);
}

// Steps leave (pending after the step) events queued; reports counts type-2 messages sent.
TEST_F(LoopFixture, QueueLengthReport) {
    struct Step {
        uint64_t pending;
        size_t reports;
    };
    // After the report at 2000, 2100 stays silent while 2200 reports, and reports again when
    // repeated. Falling to 201 does not bring the report at 2000 back; falling to 200 does.
    const Step steps[] = {{2000, 1}, {2100, 0}, {2200, 1}, {2200, 1}, {201, 0}, {2000, 0}, {200, 0}, {2000, 1}};
    for (const std::string& instance : {std::string("S1"), std::string("S1BI")}) {
        // A fresh client for each instance, so that the reports of S1 are not counted against the
        // back-test.
        client = std::make_shared<RecordingClient>();
        auto proxy = make(instance);
        const bool backTest = instance == "S1BI";
        size_t sent = 0;
        for (const Step& step : steps) {
            while (proxy->queueSize() < step.pending + 1) proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_BAR));
            // The queue is set to pending + 1 because the step itself takes one event: for 2000,
            // 2001 are queued and 2000 remain. Trimming uses popEvent and not runOnce, so no step
            // runs and no report is sent on the way down.
            while (proxy->queueSize() > step.pending + 1) {
                kiv::EventPtr drop;
                proxy->popEvent(drop, 0);
            }
            ASSERT_EQ(proxy->runOnce(0), 0);
            // The expected count is a running total over the steps; a back-test never reports, so
            // its total stays 0.
            sent += backTest ? 0 : step.reports;
            const auto messages = client->sent(algo::EN_EXTERNAL_IN_CUSTOM_MSG);
            ASSERT_EQ(messages.size(), sent) << instance << " pending " << step.pending;
        }
        const auto messages = client->sent(algo::EN_EXTERNAL_IN_CUSTOM_MSG);
        // The list is empty for the back-test, where front() would be undefined. For S1 the front
        // message is that of the first step, hence the size 2000 in its text.
        if (!messages.empty()) {
            const auto& message = messages.front()->getObject<algo::EVExternalMsg>();
            EXPECT_EQ(message.level, 2);
            EXPECT_EQ(message.msg, "strategy queue size exceeding the limit!current queue size=2000");
            EXPECT_EQ(messages.front()->getTag(), "S1");
            EXPECT_EQ(messages.front()->getUserId(), "u1");
        }
    }
}

TEST_F(LoopFixture, PastTheDropLevelOnlyQuotesAndBarsAreDropped) {
    Tavrin::EventQueue queue;
    // Three bars reach the level, so the next quote or bar is refused while other events still
    // pass: 3 bars + 4 others = 7 queued, and 3 dropped.
    queue.setDropLevel(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push(event(algo::EN_EXTERNAL_OUT_BAR)));
    for (int32_t id : {algo::EN_QUOTE, algo::EN_EXTERNAL_OUT_QUOTE, algo::EN_EXTERNAL_OUT_BAR})
        EXPECT_FALSE(queue.push(event(id))) << id;
    for (int32_t id : {algo::EN_EXTERNAL_OUT_EXIT, algo::EN_EXTERNAL_OUT_LOCAL_TIMER, algo::EN_EXTERNAL_OUT_ORDER_UPDATE,
                       algo::EN_EXTERNAL_OUT_QUOTE_GROUP_END})
        EXPECT_TRUE(queue.push(event(id))) << id;
    EXPECT_EQ(queue.droppedCount(), 3u);
    EXPECT_EQ(queue.size(), 7u);

    auto backTest = make("S1BI");  // a back-test keeps every event
    EXPECT_EQ(backTest->queueSize(), 0u);
}

// A take moves every pushed event to the popping side at once: pushes made between pops still
// come out behind them, and the pending count (what the drop level and the length report read)
// includes the events already moved. Each step: push the tag, or pop and expect it ("" nothing),
// then the pending count.
TEST_F(LoopFixture, PopsKeepPushOrderAndCountAcrossTakes) {
    struct Step {
        bool push;
        std::string tag;
        uint64_t pending;
    };
    // The first pop takes over a and b together. c is pushed while b still waits there, so b has
    // to come out before c, and the count of 2 covers one event on each side.
    const Step steps[] = {{true, "a", 1},  {true, "b", 2},  {false, "a", 1}, {true, "c", 2}, {false, "b", 1},
                          {true, "d", 2},  {true, "e", 3},  {false, "c", 2}, {false, "d", 1}, {true, "f", 2},
                          {false, "e", 1}, {false, "f", 0}, {false, "", 0},  {true, "g", 1}, {false, "g", 0}};
    Tavrin::EventQueue queue;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        if (step.push) {
            ASSERT_TRUE(queue.push(kiv::createEvent(algo::EN_EXTERNAL_OUT_EXIT, step.tag, "")));
        } else {
            kiv::EventPtr out;
            // An empty tag marks the pop from an empty queue: it must return false and leave out
            // null, which the check below relies on.
            ASSERT_EQ(queue.pop(out, 0), !step.tag.empty()) << "step " << i;
            if (out) {
                EXPECT_EQ(out->getTag(), step.tag) << "step " << i;
            }
        }
        EXPECT_EQ(queue.size(), step.pending) << "step " << i;
    }

    // Events taken over by the popping side still count towards the drop level.
    Tavrin::EventQueue capped;
    // Two bars fill the queue and one pop leaves 1, so the first quote passes and brings it to 2;
    // the second is refused. Counting only newly pushed events would see 1 at that point and let
    // it in.
    capped.setDropLevel(2);
    EXPECT_TRUE(capped.push(event(algo::EN_EXTERNAL_OUT_BAR)));
    EXPECT_TRUE(capped.push(event(algo::EN_EXTERNAL_OUT_BAR)));
    kiv::EventPtr out;
    ASSERT_TRUE(capped.pop(out, 0));  // the other one waits on the popping side
    EXPECT_TRUE(capped.push(event(algo::EN_EXTERNAL_OUT_QUOTE)));
    EXPECT_FALSE(capped.push(event(algo::EN_EXTERNAL_OUT_QUOTE)));
    EXPECT_EQ(capped.droppedCount(), 1u);
    EXPECT_EQ(capped.size(), 2u);
    // At this point one bar waits on the popping side and one quote on the pushing side, so clear
    // has to empty both.
    capped.clear();
    EXPECT_EQ(capped.size(), 0u);
    EXPECT_FALSE(capped.pop(out, 0));
}

TEST_F(LoopFixture, DroppedEventsAreReported) {
    auto proxy = make();
    // Reach the default drop level cheaply: one event object queued a million times.
    const kiv::EventPtr bar = event(algo::EN_EXTERNAL_OUT_BAR);
    while (proxy->queueSize() < Tavrin::EventQueue::kDefaultDropLevel) proxy->pushEvent(bar);
    proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_QUOTE));
    proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_EXIT));
    // The quote was refused and the exit event accepted, which makes one more than the level.
    EXPECT_EQ(proxy->queueSize(), Tavrin::EventQueue::kDefaultDropLevel + 1);
    ASSERT_EQ(proxy->runOnce(0), 0);
    // The same step may also send the queue-length report, so all messages are searched and not
    // just the first.
    bool reported = false;
    for (const kiv::EventPtr& message : client->sent(algo::EN_EXTERNAL_IN_CUSTOM_MSG))
        reported |= message->getObject<algo::EVExternalMsg>().msg.find("dropped=1|total=1") != std::string::npos;
    EXPECT_TRUE(reported);
}

// With true as second argument exitStrategy stops at once, ahead of the waiting bar, which is then
// never handled. The code 5 skips onStop, yet the client is still terminated.
TEST_F(LoopFixture, StepAfterStopDropsTheEvent) {
    auto proxy = make();
    recordHandler(*proxy, algo::EN_EXTERNAL_OUT_BAR);
    proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_BAR));
    proxy->exitStrategy(5, true);
    EXPECT_EQ(proxy->runOnce(0), -1);
    EXPECT_TRUE(proxy->handled.empty());
    EXPECT_EQ(proxy->stops.load(), 0);  // onStop only with code 0
    EXPECT_EQ(client->terminated.load(), 1);
}

TEST_F(LoopFixture, StopRunsOnceFromTwoThreads) {
    auto proxy = make();
    std::thread first([&] { proxy->stop(0); });
    std::thread second([&] { proxy->stop(0); });
    first.join();
    second.join();
    // The two threads may overlap inside stop; this third call comes after a finished one. All
    // three together must give one onStop and one termination.
    proxy->stop(0);
    EXPECT_EQ(proxy->stops.load(), 1);
    EXPECT_EQ(client->terminated.load(), 1);
}

// With false as second argument the exit becomes an ordinary queued event, handled between the two
// bars. The recording handler takes it, so the proxy does not stop and the third step still
// returns 0.
TEST_F(LoopFixture, ExitEventQueuesBehindPendingEvents) {
    auto proxy = make();
    recordHandler(*proxy, algo::EN_EXTERNAL_OUT_BAR);
    recordHandler(*proxy, algo::EN_EXTERNAL_OUT_EXIT);
    proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_BAR));
    proxy->exitStrategy(-1, false);
    proxy->pushEvent(event(algo::EN_EXTERNAL_OUT_BAR));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy->runOnce(0), 0);
    EXPECT_EQ(proxy->handled,
              (std::vector<int32_t>{algo::EN_EXTERNAL_OUT_BAR, algo::EN_EXTERNAL_OUT_EXIT, algo::EN_EXTERNAL_OUT_BAR}));
}

}  // namespace
