// The event hub against hand-written equivalents (run by hand, Release or RelWithDebInfo):
//   build/bench/bench_event
// - 1 M events through a channel's delivery thread against a mutex, condition variable and
//   deque hand-off to a consumer thread: one written as usually seen (the consumer takes one
//   item per lock), one that takes the whole queue per lock as the channel does. Each run
//   pushes 1 M events and returns when the consumer has handled the last one;
// - a single-mode publish to 2 listeners against calling the 2 listeners' onEvent directly.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/async_event_thread.h"
#include "framework/event/ev_payloads.h"
#include "framework/event/event_inherit.h"
#include "framework/event/event_subscription.h"

namespace {

// The hand-off benchmarks have one shape: the benchmark thread pushes the same event a million
// times, then waits until a listener on the consumer thread has counted up to a running total.
// BM_ChannelDelivery does this with the hub's own delivery thread, and runHandOff with the HandOff
// class in its two variants. The publish benchmarks use the same counting listener, two at a time,
// to compare a hub's sendEvent with plain virtual calls.
constexpr int64_t kEvents = 1000000;
constexpr int32_t kBenchEventId = 9901;

using BenchEvent = kiv::EventInheritImp<kiv::EVHeartBeat, kiv::Event, kBenchEventId>;

class CountingListener : public kiv::IEventListener {
  public:
    CountingListener() : kiv::IEventListener("counter", false) {}
    void onEvent(const kiv::EventPtr&) override {
        // A separate load and store is enough because one thread at a time calls a given listener;
        // with several callers, counts would be lost. The release store pairs with the acquire
        // load in waitForCount.
        handled.store(handled.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Never reset, so callers wait for a cumulative total.
    std::atomic<int64_t> handled{0};
};

void waitForCount(const CountingListener& listener, int64_t count) {
    while (listener.handled.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

// ---- hand-off of 1 M events -----------------------------------------------------------------

static void BM_ChannelDelivery(benchmark::State& state) {
    auto channel = std::make_shared<kiv::AsyncEventThread>("et_bench");
    channel->start();
    kiv::RZ_AutoPtr<CountingListener> listener(new CountingListener());
    const kiv::IEventListenerPtr target(listener);
    // One event is shared by all pushes, which keeps event creation out of the timing.
    const kiv::EventPtr event = BenchEvent::create();
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEvents; ++i) channel->push(event, target);
        // The total grows with each pass: 1000000 after the first, 2000000 after the second.
        expected += kEvents;
        waitForCount(*listener, expected);
    }
    // The thread is told to end and then joined while the listener still exists, so no delivery
    // can reach a destroyed object.
    channel->terminate();
    channel->getThreadControl().join();
    state.SetItemsProcessed(state.iterations() * kEvents);
}
// The delivery runs on another thread, so wall time is the basis here. CPU time of the benchmark
// thread would leave that work out.
BENCHMARK(BM_ChannelDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The consumer of the hand-written hand-offs: calls the listener for every event it takes.
class HandOff {
  public:
    // The thread starts inside the initialiser list and uses the other members at once, which
    // works because consumer_ is declared last.
    explicit HandOff(bool takeAll) : takeAll_(takeAll), consumer_([this] { consume(); }) {}
    ~HandOff() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Set under the mutex so that the consumer cannot miss it between testing its
            // condition and going to sleep.
            stop_ = true;
        }
        cond_.notify_one();
        // Events still queued are handled before the join returns, since consume leaves only when
        // the queue is empty.
        consumer_.join();
    }

    void push(const kiv::EventPtr& event) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(event);
        }
        // Notifying after the lock is released lets the woken consumer take the mutex without
        // waiting for this thread.
        cond_.notify_one();
    }

    CountingListener listener;

  private:
    void consume() {
        std::deque<kiv::EventPtr> taken;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(mutex_);
                // The condition is tested before sleeping and after each wake-up, so an earlier
                // push is seen and a spurious wake-up does no harm.
                cond_.wait(guard, [this] { return stop_ || !queue_.empty(); });
                if (stop_ && queue_.empty()) return;
                if (takeAll_) {
                    // taken is empty at this point, so the swap empties the queue in one step,
                    // however many events it holds.
                    taken.swap(queue_);
                } else {
                    taken.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            // Runs without the lock, so push is not held up while the listener works.
            for (const kiv::EventPtr& event : taken) listener.onEvent(event);
            // Without this the same events would be handled again, and in take-all mode the swap
            // would put them back into the queue.
            taken.clear();
        }
    }

    const bool takeAll_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<kiv::EventPtr> queue_;
    bool stop_ = false;
    // Keep this the last member, so that everything the thread uses is built before it starts.
    std::thread consumer_;
};

static void runHandOff(benchmark::State& state, bool takeAll) {
    HandOff handOff(takeAll);
    const kiv::EventPtr event = BenchEvent::create();
    int64_t expected = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kEvents; ++i) handOff.push(event);
        expected += kEvents;
        waitForCount(handOff.listener, expected);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

static void BM_HandOffOneByOne(benchmark::State& state) {
    runHandOff(state, false);
}
BENCHMARK(BM_HandOffOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_HandOffTakeAll(benchmark::State& state) {
    runHandOff(state, true);
}
BENCHMARK(BM_HandOffTakeAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- single-mode publish to 2 listeners ------------------------------------------------------

class BenchHub : public kiv::EventSubscription {
  public:
    BenchHub() : kiv::EventSubscription("bench", false) {}
    // Terminates the hub while this class's sendRemoteEvent is still in place. In the base
    // destructor the override would already be gone.
    ~BenchHub() override { terminate(); }
    void sendRemoteEvent(const kiv::EventPtr& event) override {
        sendEvent(event, true, false, std::string());
    }
};

static void BM_SingleModePublishTwoListeners(benchmark::State& state) {
    BenchHub hub;
    hub.setSingleMode(true);
    kiv::RZ_AutoPtr<CountingListener> first(new CountingListener());
    kiv::RZ_AutoPtr<CountingListener> second(new CountingListener());
    hub.subscribeOnThread("et_order", first, kBenchEventId, "", "");
    // The text given here equals the tag set on the event below, while the first listener
    // subscribes without one.
    hub.subscribeOnThread("et_order", second, kBenchEventId, "600000.SH", "");
    kiv::EventPtr event = BenchEvent::create();
    event->setTag("600000.SH");
    for (auto _ : state) hub.sendEvent(event);
    benchmark::DoNotOptimize(first->handled.load() + second->handled.load());
}
BENCHMARK(BM_SingleModePublishTwoListeners);

static void BM_DirectVirtualCallsTwoListeners(benchmark::State& state) {
    kiv::RZ_AutoPtr<CountingListener> first(new CountingListener());
    kiv::RZ_AutoPtr<CountingListener> second(new CountingListener());
    // Borrowed pointers: first and second own the listeners and outlive the vector.
    std::vector<kiv::IEventListener*> listeners = {first.get(), second.get()};
    const kiv::EventPtr event = BenchEvent::create();
    for (auto _ : state) {
        // Exposes the array to the optimiser's blind spot in each pass, to keep the calls below
        // from being resolved in advance.
        benchmark::DoNotOptimize(listeners.data());
        for (kiv::IEventListener* listener : listeners) listener->onEvent(event);
    }
    benchmark::DoNotOptimize(first->handled.load() + second->handled.load());
}
BENCHMARK(BM_DirectVirtualCallsTwoListeners);

}  // namespace
