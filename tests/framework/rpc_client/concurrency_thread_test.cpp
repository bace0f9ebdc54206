// Many threads over several network threads, callback-thread back-pressure, merged callbacks,
// throwing callbacks, and the shutdown wiring. Each test runs in a process of its own.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_stat_source.h"
#include "framework/log/log_setup.h"
#include "framework/rpc/async_proc_thread.h"
#include "framework/rpc/communicator.h"
#include "tests/framework/rpc_client/client_test_util.h"
#include "support/rpc/rpc_test_servant.h"

using namespace kiv;
using namespace rpctest;

namespace {
// Polls until `done` holds or the deadline passes; spin counts run out early on a loaded machine.
bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
    // The deadline is taken from the steady clock, so a change of the wall clock cannot move it.
    // The condition is tested before the deadline: one that already holds returns true even with
    // ms 0, and one that turns true during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Opens the latch when the test leaves early, so blocked callbacks do not hold the process.
struct OpenAtExit {
    // Held by reference, so the latch has to be declared before the guard; locals die in reverse
    // order and the latch is then still there when the destructor opens it.
    Latch& latch;
    ~OpenAtExit() { latch.countDown(); }
};

// Linux lists one directory per thread under /proc/self/task. Names starting with a dot are the
// directory's own entries and are left out. If the directory cannot be opened the result is 0.
size_t threadCount() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}
}  // namespace

TEST(RpcConcurrencyThread, MixedCallsOverFourNetworkThreads) {
    // Set before stringToProxy, because setProperty is refused once the communicator is in use.
    Communicator::getInstance()->setProperty("netthread", "4");
    test::RpcTestServant::Options options;
    options.handlers = 4;
    options.netThreads = 2;
    test::RpcTestServant servant(options);
    servant.start();
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Mixed@" + servant.endpoint());
    constexpr int kThreads = 16;
    constexpr int kRounds = 40;
    // Two counts per round, one for the outer callback and one for the nested one: 16 * 40 * 2 =
    // 1280.
    Latch asyncDone(kThreads * kRounds * 2);
    std::atomic<int> syncOk{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. The rest
        // goes by reference, which holds as the threads are joined before those locals end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                auto r = p->invokeSync(0, "echo", bytes(text));
                if (std::string(r->buffer.begin(), r->buffer.end()) == text) syncOk.fetch_add(1);
                // The callback calls again, from a callback thread.
                p->invokeAsync(0, "echo", bytes(text), callback([&](ReqMessagePtr) {
                                   // The nested answer may arrive before or after the outer
                                   // countDown below. The latch only needs the total, so the order
                                   // between the two does not matter.
                                   p->invokeAsync(0, "echo", {}, callback([&](ReqMessagePtr) {
                                                      asyncDone.countDown();
                                                  }));
                                   asyncDone.countDown();
                               }));
            }
        });
    }
    // After the joins syncOk is final and the outer async calls have all been issued, but their
    // answers may still be on the way; the latch covers those.
    for (auto& t : threads) t.join();
    EXPECT_EQ(syncOk.load(), kThreads * kRounds);
    EXPECT_TRUE(asyncDone.wait(60000));
    servant.stop();
}

TEST(CallbackQueueThread, FullCallbackThreadsRefuseNewAsyncCallsAndDropNothing) {
    Communicator* c = Communicator::getInstance();
    c->setProperty("asyncthread", "1");
    // 10000 is the lowest cap the communicator keeps; a smaller number would be raised to it, and
    // the counts below would no longer fit.
    c->setProperty("asyncqueuecap", "10000");
    test::RpcTestServant servant;
    servant.start();
    ServantProxy* p = c->stringToProxy("App.Server.Full@" + servant.endpoint());
    Latch release(1);
    OpenAtExit openAtExit{release};
    std::atomic<int> dispatched{0};
    // The first answer parks the only callback thread in here, so the following ones pile up in
    // its queue. Once the latch is open, wait returns at once and the rest run through quickly.
    auto blocking = callback([&](ReqMessagePtr) {
        release.wait(60000);
        dispatched.fetch_add(1);
    });
    constexpr int kCalls = 10001;  // one in dispatch, 10000 queued
    for (int i = 0; i < kCalls; ++i) p->invokeAsync(0, "echo", {}, blocking);
    AsyncProcThread* t = c->asyncThread(0);
    // The result is not looked at because the assertion below checks the exact size, which catches
    // a queue that stopped short as well as one that went past its cap.
    waitUntil([&] { return t->size() >= 10000; });
    ASSERT_EQ(t->size(), 10000u);
    // With the queue full the refusal is thrown out of invokeAsync to the caller, not delivered
    // through the callback.
    try {
        p->invokeAsync(0, "echo", {}, blocking);
        FAIL() << "no exception";
    } catch (const KivClientQueueException& e) {
        EXPECT_STREQ(e.what(), "client queue full");
    }
    release.countDown();
    // The target is 10001, not 10002: the refused call must not run its callback, and the queued
    // ones must all run after the release.
    waitUntil([&] { return dispatched.load() >= kCalls; });
    EXPECT_EQ(dispatched.load(), kCalls);
    servant.stop();
}

TEST(CallbackQueueThread, MergedModeRunsOnTheNetworkThreadAndThrowingCallbacksAreContained) {
    // In merged mode callbacks run on the network thread itself, so an exception escaping from one
    // would hit the thread that also serves the sockets.
    Communicator::getInstance()->setProperty("mergenetasync", "1");
    test::RpcTestServant servant;
    servant.start();
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Merged@" + servant.endpoint());
    Latch done(2);
    std::atomic<bool> onNet{false};
    p->invokeAsync(0, "echo", {}, callback([&](ReqMessagePtr) {
                       // Counted before the throw; the other way round the latch would stay at one
                       // and the wait below would fail.
                       done.countDown();
                       throw std::runtime_error("callback failed");
                   }));
    // The second call doubles as proof that the network side survived the exception of the first,
    // since the latch needs its answer too.
    p->invokeAsync(0, "echo", {}, callback([&](ReqMessagePtr) {
                       auto* data = ServantProxyThreadData::peekData();
                       // Written before countDown, so the test thread reads the final value after
                       // its wait. A thread without proxy data yields false instead of a null
                       // access.
                       onNet = data != nullptr && data->onNetThread;
                       done.countDown();
                   }));
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(onNet.load());
    servant.stop();
}

TEST(ShutdownThread, FrameworkShutdownStopsTheClientAndLeavesNoThread) {
    RZ_TimeProvider::getInstance();  // the process clock lives as long as the process
    size_t before = threadCount();
    // eventStatReport is checked three times: false before the client is in use, true while a
    // proxy is live, and false again after shutdown.
    EXPECT_FALSE(eventStatReport());
    {
        test::RpcTestServant servant;
        servant.start();
        ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Down@" + servant.endpoint());
        p->kiv_ping();
        EXPECT_TRUE(eventStatReport());
        servant.stop();
    }
    // Asserted before the shutdown, so a missing hook fails here by name and not later as a
    // communicator that is still running.
    ASSERT_TRUE(logSetupHooks().terminateCommunicator);
    frameworkShutdown();
    EXPECT_TRUE(Communicator::getInstance()->isTerminating());
    EXPECT_FALSE(eventStatReport());
    // A joined thread can still be listed for a moment while the kernel reaps it: wait for the
    // count to come down (a thread left running keeps it up until the deadline).
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }))
        << threadCount() << " threads against " << before << " before";
}

TEST(StatSinkThread, ReporterBatchesGoOutAsOneWayCalls) {
    FrameListener stat(FrameListener::Silent);
    FrameListener property(FrameListener::Silent);
    Communicator* c = Communicator::getInstance();
    // Both target objects have to be configured before getStatReport, as settings are only taken
    // before first use.
    c->setProperty("stat", "App.Stat.StatObj@" + tcpEndpoint(stat.port()));
    c->setProperty("property", "App.Stat.PropObj@" + tcpEndpoint(property.port()));
    RZ_AutoPtr<StatReport> report = c->getStatReport();
    StatMicMsg table;
    StatMicMsgHead head;
    head.interfaceName = "echo";
    table[head].successCount = 1;
    ASSERT_EQ(report->reportMicMsg(table, true), 0);
    // The value is recorded first, since reportPropMsg sends what the property reports hold at
    // that time.
    report->createPropertyReport("queue", PropertyReport::sum())->addValue(3);
    ASSERT_EQ(report->reportPropMsg(), 0);
    // Waiting for a frame first keeps packets()[0] below from indexing an empty list.
    ASSERT_TRUE(stat.waitFrames(1));
    ASSERT_TRUE(property.waitFrames(1));
    BasePacket mic = stat.packets()[0];
    EXPECT_EQ(mic.funcName, "reportMicMsg");
    // Packet type 1 is the one-way form, so the reporter does not wait for an answer to its batch.
    EXPECT_EQ(mic.packetType, 1);
    EXPECT_FALSE(mic.buffer.empty());
    BasePacket prop = property.packets()[0];
    EXPECT_EQ(prop.funcName, "reportPropMsg");
    EXPECT_EQ(prop.packetType, 1);
}
