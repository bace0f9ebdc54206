// The client under load and faults: long ordered push streams, a servant restart, a client that
// goes while pushes arrive, and many threads at once while the connection drops.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/framework/remote_client/remote_client_test_util.h"
#include "tests/framework/remote_event/remote_event_test_util.h"

namespace {

using namespace remote_client_test;

// Checks that pushed values arrive in order, each once.
class OrderListener : public kiv::IEventListener {
  public:
    // Test bodies keep a raw pointer beside the IEventListenerPtr that owns the object, because
    // the counters below are not part of the IEventListener interface.
    OrderListener() : kiv::IEventListener("order", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        const int64_t value = event->getObject<kiv::EVSystemStat>().value;
        std::lock_guard<std::mutex> guard(mutex_);
        // A repeat counts as a fault just like a step back, hence <= and not <. Starting last_ at
        // -1 lets the value 0 pass as the first one. A gap is not counted: 5 then 9 passes, so a
        // lost push shows only in count(). last_ takes the new value even after a fault, so 5, 3,
        // 4 adds one and not two.
        if (value <= last_) ++outOfOrder_;
        last_ = value;
        ++count_;
    }
    int64_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }
    int64_t last() {
        std::lock_guard<std::mutex> guard(mutex_);
        return last_;
    }
    int64_t outOfOrder() {
        std::lock_guard<std::mutex> guard(mutex_);
        return outOfOrder_;
    }

  private:
    // Guards the three counters, which onEvent changes while a test body polls them through the
    // getters.
    std::mutex mutex_;
    int64_t last_ = -1;
    int64_t count_ = 0;
    int64_t outOfOrder_ = 0;
};

class FaultThreadTest : public ClientFixture {
  protected:
    // Subscribes the listener to the pushes and waits until the servant serves it.
    void subscribePushes(const kiv::RemoteEventClientPtr& client, const kiv::IEventListenerPtr& listener) {
        // Read before subscribing, since the servant's answer is what raises the count. Read
        // afterwards, it could already include that answer and the wait would run out.
        const int64_t before = client->receivedCount();
        client->subscribe(listener, kPushId, "", 0, "");
        ASSERT_TRUE(waitFor([&] { return client->receivedCount() > before; }));
    }
};

TEST_F(FaultThreadTest, HundredThousandPushesArriveInOrder) {
    auto client = connect();
    OrderListener* order = new OrderListener;
    kiv::IEventListenerPtr listener(order);
    subscribePushes(client, listener);
    constexpr int64_t kPushes = 100000;
    for (int64_t i = 0; i < kPushes; ++i) servant->server().sendRemoteEvent(pushEvent(i));
    // Count, order and last value together prove that nothing was lost or doubled: 100000 strictly
    // rising values that start no lower than 0 and end at 99999 leave no room for a gap or a
    // repeat.
    ASSERT_TRUE(waitFor([&] { return order->count() == kPushes; }, 120000)) << order->count();
    EXPECT_EQ(order->outOfOrder(), 0);
    EXPECT_EQ(order->last(), kPushes - 1);
}

TEST_F(FaultThreadTest, RestartedServantGetsTheSubscriptionsBack) {
    kiv::RemoteEventClientConfig config;
    config.reconnectSeconds = 1;
    auto client = connect(config);
    OrderListener* order = new OrderListener;
    kiv::IEventListenerPtr listener(order);
    subscribePushes(client, listener);
    for (int64_t i = 0; i < 1000; ++i) servant->server().sendRemoteEvent(pushEvent(i));
    servant->stop();  // mid-stream: what was not yet read is lost, nothing twice
    // Taken once the servant is down, so the subscription of the first connection lies below this
    // mark and cannot satisfy the wait that follows.
    const size_t before = servant->received().size();
    servant->start();
    // The size test comes first so that the range from before to the end holds at least one entry.
    // Pushing goes on only after the new subscription is in, because the restarted servant has
    // nobody to push to until then.
    ASSERT_TRUE(servant->waitReceived([&](const auto& r) {
        return r.size() > before && countReceived({r.begin() + before, r.end()}, kiv::EN_SUBSCRIBE) >= 1;
    }, 30000));
    for (int64_t i = 1000; i < 2000; ++i) servant->server().sendRemoteEvent(pushEvent(i));
    // Waits for the last value and not for a count, since the stop may have swallowed part of the
    // first 1000 pushes. A push delivered again after the restart would show up in outOfOrder().
    ASSERT_TRUE(waitFor([&] { return order->last() == 1999; })) << order->last();
    EXPECT_EQ(order->outOfOrder(), 0);
}

TEST_F(FaultThreadTest, ClientGoneWhilePushesArrive) {
    remote_event_test::LogCapture log;
    auto client = connect();
    OrderListener* order = new OrderListener;
    kiv::IEventListenerPtr listener(order);
    subscribePushes(client, listener);
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        for (int64_t i = 0; !stop.load(); ++i) servant->server().sendRemoteEvent(pushEvent(i));
    });
    ASSERT_TRUE(waitFor([&] { return order->count() > 100; }));
    // The fixture's list and the local pointer each own the client, so both have to let go before
    // it can be destroyed. The pusher keeps running meanwhile, and the log line awaited below
    // comes from an arrival that finds the client gone.
    clients.clear();
    client.reset();
    EXPECT_TRUE(waitFor([&] { return log.count("weak ptr get failed!") > 0; }));
    stop = true;
    pusher.join();
}

TEST_F(FaultThreadTest, ManyThreadsWhileTheConnectionDrops) {
    kiv::RemoteEventClientConfig config;
    config.reconnectSeconds = 1;
    auto client = connect(config);
    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running. The other captures are references to locals that outlive the joins below.
        threads.emplace_back([&, t] {
            kiv::IEventListenerPtr listener(new KeepingListener("t" + std::to_string(t)));
            const std::string tag = "tag" + std::to_string(t);
            // Each thread has a tag of its own, so no two threads touch the same record, and a
            // round that has begun always ends with its unsubscribe. That is why no record may be
            // left after the joins.
            while (!stop.load()) {
                client->subscribe(listener, kPushId, tag, 0, "");
                client->sendRemoteEvent(pushEvent(t, tag));
                client->unsubscribe(listener, kPushId, tag, 0, "");
                ++rounds;
            }
        });
    }
    std::thread pusher([&] {
        for (int64_t i = 0; !stop.load(); ++i) {
            // Spreads the pushes over the tags of all the threads: with eight threads, i = 10 goes
            // to "tag2".
            servant->server().sendRemoteEvent(pushEvent(i, "tag" + std::to_string(i % kThreads)));
        }
    });
    for (int drop = 0; drop < 3; ++drop) {
        const int before = rounds.load();
        // More than 200 further rounds, summed over all threads, must finish before each drop. The
        // second and third waits therefore also prove that the threads got on with their work
        // after the drop before.
        ASSERT_TRUE(waitFor([&] { return rounds.load() > before + 200; }));
        servant->closeConnections();
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    pusher.join();
    EXPECT_TRUE(client->subscriptionRecords().empty());
}

}  // namespace
