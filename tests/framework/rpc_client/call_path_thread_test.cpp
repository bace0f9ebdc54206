// The call path end to end against loopback servants: synchronous, asynchronous, one-way and
// raw calls, failures by code, time-outs, refused and silent endpoints, replies before a reset,
// UDP, and the calls a network thread must refuse. Each test runs in a process of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"
#include "framework/rpc/object_proxy.h"
#include "tests/framework/rpc_client/client_test_util.h"
#include "support/rpc/rpc_test_servant.h"

using namespace kiv;
using namespace rpctest;

namespace {

class CallPathThread : public ::testing::Test {
  protected:
    void SetUp() override { servant_.start(); }
    void TearDown() override { servant_.stop(); }
    ServantProxy* proxy(const std::string& object = "App.Server.EchoObj") {
        return Communicator::getInstance()->stringToProxy(object + "@" + servant_.endpoint());
    }
    test::RpcTestServant servant_;
};

std::string body(const std::shared_ptr<BasePacket>& packet) {
    return std::string(packet->buffer.begin(), packet->buffer.end());
}

}  // namespace

TEST_F(CallPathThread, SyncCallsReturnBodiesAndRaiseByCode) {
    ServantProxy* p = proxy();
    EXPECT_EQ(body(p->invokeSync(0, "echo", bytes("hello"))), "hello");
    EXPECT_NO_THROW(p->kiv_ping());
    EXPECT_EQ(ServantProxyThreadData::getData()->endpointText.find("tcp -h 127.0.0.1"), 0u);

    try {
        p->invokeSync(0, "ret", bytes("-3|no such op"));
        FAIL() << "no exception";
    } catch (const KivServerNoFuncException& e) {
        EXPECT_NE(std::string(e.what()).find("[ServantProxy::invoke errno:-3,info:no such op"),
                  std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(",func:ret,adapter:tcp -h 127.0.0.1"),
                  std::string::npos) << e.what();
    }
    try {
        p->timeout(200)->invokeSync(0, "sleep", bytes("1500"));
        FAIL() << "no exception";
    } catch (const KivSyncCallTimeoutException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[ServantProxy::invoke timeout:200", 0), 0u) << e.what();
    }
    // The late reply is dropped; the connection keeps serving.
    EXPECT_EQ(body(p->invokeSync(0, "echo", bytes("after"))), "after");
    // A reply the client must refuse (wrong version) fails the call without hanging it.
    EXPECT_THROW(p->timeout(500)->invokeSync(0, "garbage", {}), KivException);
}

TEST_F(CallPathThread, AsyncOneWayAndRawCalls) {
    ServantProxy* p = proxy();
    constexpr int kCalls = 200;
    Latch done(kCalls);
    std::mutex mutex;
    std::multiset<std::string> seen;
    for (int i = 0; i < kCalls; ++i) {
        p->invokeAsync(0, "echo", bytes(std::to_string(i)), callback([&](ReqMessagePtr m) {
                           {
                               std::lock_guard<std::mutex> lock(mutex);
                               seen.insert(std::string(m->response->buffer.begin(),
                                                       m->response->buffer.end()));
                           }
                           done.countDown();
                       }));
    }
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<size_t>(kCalls));

    // One-way: packet type 1 whatever was asked, and no reply expected.
    p->invokeAsync(0, "echo", bytes("oneway"), ServantProxyCallbackPtr());
    BasePacket raw;
    p->rpcCall(777, "echo", "raw", 3, raw);
    EXPECT_EQ(raw.requestId, 777);
    EXPECT_EQ(std::string(raw.buffer.begin(), raw.buffer.end()), "raw");
    bool oneWaySeen = false;
    for (const BasePacket& packet : servant_.received()) {
        if (std::string(packet.buffer.begin(), packet.buffer.end()) == "oneway") {
            oneWaySeen = true;
            EXPECT_EQ(packet.packetType, 1);
        }
    }
    EXPECT_TRUE(oneWaySeen);

    EXPECT_THROW(p->invokeAsync(0, "echo", {}, callback([](ReqMessagePtr) {}), {}, {}, true),
                 KivUseCoroException);
}

TEST_F(CallPathThread, ServerPushesReachThePushCallbackAndFailuresReachTheCallback) {
    ServantProxy* p = proxy();
    Latch pushes(3);
    p->setPushCallback(callback([&](ReqMessagePtr m) {
        EXPECT_TRUE(m->push);
        pushes.countDown();
    }));
    EXPECT_NO_THROW(p->invokeSync(0, "push", bytes("3")));
    EXPECT_TRUE(pushes.wait());

    Latch failed(1);
    std::atomic<int> ret{0};
    p->invokeAsync(0, "ret", bytes("-4|gone"), callback([&](ReqMessagePtr m) {
                       ret = m->response->ret;
                       failed.countDown();
                   }));
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(ret.load(), -4);
}

TEST_F(CallPathThread, NetworkThreadCallbacksMayCallAsyncButNotSync) {
    ServantProxy* p = proxy();
    Latch done(1);
    std::string refusal;
    std::atomic<bool> nested{false};
    auto cb = callback([&](ReqMessagePtr) {
        try {
            p->invokeSync(0, "echo", bytes("x"));
        } catch (const KivClientQueueException& e) {
            refusal = e.what();
        }
        // An asynchronous call from here is queued to this same network thread.
        p->invokeAsync(0, "echo", bytes("y"), callback([&](ReqMessagePtr) {
                           nested = true;
                           done.countDown();
                       }));
    });
    cb->setNetThreadProcess(true);
    p->invokeAsync(0, "echo", bytes("first"), cb);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(refusal, "synchronous call on a client network thread");
    EXPECT_TRUE(nested.load());
}

// A synchronous caller may wait on its network thread's events itself; while it does, the
// thread's other connections, asynchronous replies and other synchronous callers must still be
// served, and a stop must still end the waiting caller.
TEST_F(CallPathThread, CallsOfOtherCallersCompleteWhileACallerWaitsOnAnUnansweredCall) {
    FrameListener silent(FrameListener::Silent);
    ServantProxy* unanswered = Communicator::getInstance()->stringToProxy(
        "App.Server.Silent@" + tcpEndpoint(silent.port()));
    unanswered->setSyncTimeout(60000);
    std::atomic<bool> waiterEnded{false};
    std::string waiterError;
    std::thread waiter([&] {
        try {
            unanswered->invokeSync(0, "echo", bytes("never answered"));
        } catch (const KivException& e) {
            waiterError = e.what();
        }
        waiterEnded.store(true);
    });
    if (!silent.waitFrames(1)) {  // the waiter's call is out: it waits from here on
        Communicator::getInstance()->terminate();
        waiter.join();
        FAIL() << "the unanswered call never went out: " << waiterError;
    }

    ServantProxy* p = proxy();
    constexpr int kAsync = 200;
    constexpr int kSyncCallers = 4;
    constexpr int kSyncEach = 25;
    Latch asyncDone(kAsync);
    std::atomic<int> asyncOk{0};
    for (int i = 0; i < kAsync; ++i) {
        p->invokeAsync(0, "echo", bytes("a" + std::to_string(i)),
                       callback([&, i](ReqMessagePtr m) {
                           if (m->status == ReqMessage::REQ_RESP &&
                               body(m->response) == "a" + std::to_string(i)) {
                               asyncOk.fetch_add(1);
                           }
                           asyncDone.countDown();
                       }));
    }
    std::atomic<int> syncOk{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kSyncCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kSyncEach; ++i) {
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                try {
                    if (body(p->invokeSync(0, "echo", bytes(text))) == text) syncOk.fetch_add(1);
                } catch (const KivException& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& t : callers) t.join();
    ASSERT_TRUE(asyncDone.wait());
    EXPECT_EQ(syncOk.load(), kSyncCallers * kSyncEach);
    EXPECT_EQ(asyncOk.load(), kAsync);
    EXPECT_FALSE(waiterEnded.load());  // still waiting: its call has a minute to go

    Communicator::getInstance()->terminate();
    waiter.join();
    EXPECT_NE(waiterError.find("communicator terminated"), std::string::npos) << waiterError;
}

TEST(CallPathFaultThread, RefusedPortIsMarkedAndNotRetriedOnEveryCall) {
    uint16_t port = 0;
    int fd = listenOn(SOCK_STREAM, port);
    ::close(fd);  // nothing listens there now: connects are refused
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Refused@" +
                                                                   tcpEndpoint(port));
    EXPECT_THROW(p->timeout(300)->invokeSync(0, "echo", {}), KivException);
    // Marked inactive: the next call fails at once with "no usable endpoint" (-11).
    try {
        p->timeout(60000)->invokeSync(0, "echo", {});
        FAIL() << "no exception";
    } catch (const KivException& e) {
        EXPECT_NE(std::string(e.what()).find("errno:-11"), std::string::npos) << e.what();
    }
}

TEST(CallPathFaultThread, ConnectThatNeverCompletesTimesOutAtItsDeadline) {
    // A listener whose accept queue is full drops further SYNs: the connect stays in progress.
    uint16_t port = 0;
    int listener = listenOn(SOCK_STREAM, port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(f);
    }
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Silent@" +
                                                                   tcpEndpoint(port));
    p->setConnectTimeout(200);
    // Calls queued on the endpoint wait out their own time-out; the endpoint is marked at the
    // connect deadline, so the call after them fails at once.
    EXPECT_THROW(p->timeout(1500)->invokeSync(0, "echo", {}), KivSyncCallTimeoutException);
    try {
        p->timeout(60000)->invokeSync(0, "echo", {});
        FAIL() << "no exception";
    } catch (const KivException& e) {
        EXPECT_NE(std::string(e.what()).find("errno:-11"), std::string::npos) << e.what();
    }
    for (int f : fillers) ::close(f);
    ::close(listener);
}

TEST(CallPathFaultThread, ReplyBeforeResetIsKept) {
    FrameListener listener(FrameListener::ReplyThenReset);
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Reset@" +
                                                                   tcpEndpoint(listener.port()));
    EXPECT_EQ(body(p->invokeSync(0, "echo", bytes("kept"))), "kept");
    // The reset closes the connection and the next call reconnects. A call made before the
    // network thread has seen the reset goes out on the dying connection and can only time out,
    // so one such loss is allowed.
    std::string again;
    for (int attempt = 0; attempt < 2 && again.empty(); ++attempt) {
        try {
            again = body(p->invokeSync(0, "echo", bytes("again")));
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(again, "again");
}

TEST(CallPathFaultThread, UdpCallsSurviveABadDatagram) {
    UdpServant servant;
    ServantProxy* p = Communicator::getInstance()->stringToProxy(
        "App.Server.Udp@udp -h 127.0.0.1 -p " + std::to_string(servant.port()) + " -t 60000");
    EXPECT_EQ(body(p->invokeSync(0, "echo", bytes("u1"))), "u1");
    EXPECT_EQ(body(p->invokeSync(0, "bad", bytes("u2"))), "u2");
    EXPECT_EQ(body(p->invokeSync(0, "echo", bytes("u3"))), "u3");
}

TEST(CallPathPoolThread, TooManyCallingThreadsAreRefused) {
    test::RpcTestServant servant;
    servant.start();
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Many@" +
                                                                   servant.endpoint());
    p->kiv_ping();  // starts the runtime, whose own threads hold numbers too
    // Fill the pool. The runtime's own threads may still take numbers meanwhile, so a holder
    // that finds the pool full records the refusal instead of holding.
    size_t free = ServantProxyThreadData::kMaxThreads - ServantProxyThreadData::sequencesInUse();
    Latch holding(free);
    Latch release(1);
    std::mutex refusalLock;
    std::string refusal;
    auto refuse = [&](const KivClientQueueException& e) {
        std::lock_guard<std::mutex> guard(refusalLock);
        refusal = e.what();
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < free; ++i) {
        threads.emplace_back([&] {
            bool held = true;
            try {
                ServantProxyThreadData::getData();
            } catch (const KivClientQueueException& e) {
                refuse(e);
                held = false;
            }
            holding.countDown();
            if (held) release.wait(60000);
        });
    }
    ASSERT_TRUE(holding.wait(60000));
    std::thread extra([&] {
        try {
            p->invokeSync(0, "echo", {});
        } catch (const KivClientQueueException& e) {
            refuse(e);
        }
    });
    extra.join();
    release.countDown();
    for (auto& t : threads) t.join();
    EXPECT_EQ(refusal, "too many calling threads");
    // The numbers came back: a new thread calls again.
    std::thread later([&] { EXPECT_NO_THROW(p->kiv_ping()); });
    later.join();
    servant.stop();
}

TEST(CallPathTerminateThread, TerminateEndsEveryBlockedAndQueuedCallOnce) {
    FrameListener listener(FrameListener::Silent);
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Blocked@" +
                                                                   tcpEndpoint(listener.port()));
    p->setSyncTimeout(60000);
    p->setAsyncTimeout(60000);
    constexpr int kSync = 100;
    constexpr int kAsync = 1000;
    std::atomic<int> syncEnded{0};
    std::atomic<int> syncTerminated{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kSync; ++i) {
        callers.emplace_back([&] {
            try {
                p->invokeSync(0, "echo", bytes("blocked"));
            } catch (const KivException& e) {
                if (std::string(e.what()).find("communicator terminated") != std::string::npos) {
                    syncTerminated.fetch_add(1);
                }
            }
            syncEnded.fetch_add(1);
        });
    }
    std::vector<std::atomic<int>> calls(kAsync);
    for (int i = 0; i < kAsync; ++i) {
        p->invokeAsync(0, "echo", bytes(std::to_string(i)),
                       callback([&calls, i](ReqMessagePtr m) {
                           EXPECT_EQ(m->status, ReqMessage::REQ_EXC);
                           calls[static_cast<size_t>(i)].fetch_add(1);
                       }));
    }
    ASSERT_TRUE(listener.waitFrames(kSync + kAsync));  // every call is in flight, unanswered
    auto start = std::chrono::steady_clock::now();
    Communicator::getInstance()->terminate();
    for (auto& t : callers) t.join();
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(syncEnded.load(), kSync);
    EXPECT_EQ(syncTerminated.load(), kSync);
    for (int i = 0; i < kAsync; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << i;
    EXPECT_THROW(p->invokeSync(0, "echo", {}), KivClientQueueException);
    EXPECT_THROW(p->invokeAsync(0, "echo", {}, ServantProxyCallbackPtr()), KivClientQueueException);
    Communicator::getInstance()->terminate();  // a second terminate does nothing
}

TEST_F(CallPathThread, RepliesAroundTheReadChunkAndBeyondOneHundredReads) {
    ServantProxy* p = proxy();
    // Reply frames from just below to just above one 16384-byte read, one of them exactly.
    for (size_t n = 16340; n <= 16400; ++n) {
        auto r = p->invokeSync(0, "big", bytes(std::to_string(n)));
        ASSERT_EQ(r->buffer.size(), n);
    }
    // Far more than 100 full reads: the connection is re-armed and the rest read later.
    auto big = p->invokeSync(0, "big", bytes(std::to_string(4 * 1024 * 1024)));
    EXPECT_EQ(big->buffer.size(), 4u * 1024 * 1024);
    EXPECT_EQ(std::count(big->buffer.begin(), big->buffer.end(), 'x'), 4 * 1024 * 1024);
}

// Large bodies are received in place; the fields behind them and the frames after them must
// still land where they belong, for one call and for several in flight on one connection.
TEST(CallPathBodyThread, LargeRepliesKeepTheFieldsBehindTheBodyAndTheFramesAfterIt) {
    constexpr size_t kBody = 1024 * 1024 + 3;
    test::RpcTestServant::Options options;
    options.script = [](const BasePacket& request, BasePacket& response) {
        if (request.funcName != "patterned") return test::RpcTestServant::Options::kFallThrough;
        response.buffer.resize(kBody);
        for (size_t i = 0; i < kBody; ++i) response.buffer[i] = static_cast<char>(i % 251);
        response.resultDesc = "after the body";
        response.context = {{"n", std::string(request.buffer.begin(), request.buffer.end())}};
        return test::RpcTestServant::Options::kReply;
    };
    test::RpcTestServant servant(options);
    servant.start();
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Bodies@" + servant.endpoint());
    auto expectPatterned = [&](const std::shared_ptr<BasePacket>& reply, const std::string& n) {
        ASSERT_EQ(reply->buffer.size(), kBody);
        bool same = true;
        for (size_t i = 0; i < kBody && same; ++i) same = reply->buffer[i] == static_cast<char>(i % 251);
        EXPECT_TRUE(same) << n;
        EXPECT_EQ(reply->resultDesc, "after the body") << n;
        EXPECT_EQ(reply->context, (std::map<std::string, std::string>{{"n", n}})) << n;
    };
    expectPatterned(p->invokeSync(0, "patterned", bytes("0")), "0");
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<BasePacket>> replies;
    Latch done(6);
    for (int i = 1; i <= 3; ++i) {
        for (const char* op : {"patterned", "echo"}) {
            const std::string n = std::to_string(i);
            p->invokeAsync(0, op, bytes(n), callback([&, key = std::string(op) + n](ReqMessagePtr m) {
                               std::lock_guard<std::mutex> lock(mutex);
                               replies[key] = m->response;
                               done.countDown();
                           }));
        }
    }
    ASSERT_TRUE(done.wait());
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(replies["patterned" + n]) << n;
        expectPatterned(replies["patterned" + n], n);
        ASSERT_TRUE(replies["echo" + n]) << n;
        EXPECT_EQ(body(replies["echo" + n]), n);
    }
    EXPECT_EQ(body(p->invokeSync(0, "echo", bytes("last"))), "last");
    servant.stop();
}

TEST_F(CallPathThread, CallsMadeWhileConnectingAreWrittenInOrder) {
    ServantProxy* p = proxy("App.Server.Ordered");
    Latch done(3);
    for (const char* text : {"first", "second", "third"}) {
        p->invokeAsync(0, "echo", bytes(text), callback([&](ReqMessagePtr) { done.countDown(); }));
    }
    ASSERT_TRUE(done.wait());
    std::vector<std::string> order;
    for (const BasePacket& packet : servant_.received()) {
        order.emplace_back(packet.buffer.begin(), packet.buffer.end());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(CallPathThread, SerialCallExpiringInFlightClosesAndTheNextCallReconnects) {
    ServantProxy* p = proxy("App.Server.SerialExpiry");
    p->setProtocol(0, 1);  // one request at a time per connection
    EXPECT_THROW(p->timeout(200)->invokeSync(0, "sleep", bytes("1500")), KivSyncCallTimeoutException);
    EXPECT_TRUE(servant_.waitCloseNotices(1));
    EXPECT_EQ(body(p->invokeSync(0, "echo", bytes("next"))), "next");
}

TEST(CallPathFaultThread, SerialModeDropsAResponseForAnotherCall) {
    FrameListener listener(FrameListener::ReplyWrongId);
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.WrongId@" +
                                                                   tcpEndpoint(listener.port()));
    p->setProtocol(0, 1);
    EXPECT_THROW(p->timeout(300)->invokeSync(0, "echo", bytes("x")), KivSyncCallTimeoutException);
}
