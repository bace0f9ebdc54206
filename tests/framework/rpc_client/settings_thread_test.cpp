// Settings, clamps and per-call rules of the communicator and the servant proxy, and the
// failure rules of an endpoint under a moved clock. Each test runs in a process of its own.

#include <gtest/gtest.h>

#include <climits>

#include "framework/rpc/adapter_proxy.h"
#include "framework/rpc/async_proc_thread.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"
#include "framework/rpc/object_proxy.h"
#include "tests/framework/rpc_client/client_test_util.h"

using namespace kiv;
using namespace rpctest;

// Text that is no number gives 0 without an error, like the empty text. Both spellings of the hex
// prefix work: 0X1f is 16 + 15 = 31.
TEST(CommunicatorParse, IntKeysReadDecimalAndHex) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {{"", 0}, {"17", 17}, {"0x10", 16}, {"0X1f", 31}, {"abc", 0}, {"-5", -5}};
    for (const auto& c : cases) EXPECT_EQ(Communicator::parseInt(c.text), c.value) << c.text;
}

TEST(CommunicatorThread, DefaultsWithoutConfiguration) {
    Communicator* c = Communicator::getInstance();
    // No call is made here, so nothing has to listen on the port. Making the proxy is enough to
    // initialize the communicator, which the getters below need.
    ServantProxy* p = c->stringToProxy("App.Server.Defaults@tcp -h 127.0.0.1 -p 1 -t 1000");
    EXPECT_EQ(c->netThreadCount(), 1u);
    ASSERT_EQ(c->asyncThreadCount(), 3u);
    EXPECT_EQ(c->asyncThread(0)->capacity(), 100000u);
    EXPECT_FALSE(c->asyncThread(0)->merged());
    EXPECT_EQ(c->netThread(0)->sendQueueLimit(), 100000u);
    EXPECT_EQ(c->netThread(0)->timeoutCheckInterval(), 100);
    EXPECT_EQ(p->getSyncTimeout(), 3000);
    EXPECT_EQ(p->getAsyncTimeout(), 5000);
    EXPECT_EQ(p->getConnectTimeout(), 1500);
    EXPECT_EQ(p->getMinTimeout(), 100);
    // The same name yields the same proxy, and a set name as second argument yields a separate
    // one.
    EXPECT_EQ(c->stringToProxy("App.Server.Defaults@tcp -h 127.0.0.1 -p 1 -t 1000"), p);
    EXPECT_NE(c->stringToProxy("App.Server.Defaults@tcp -h 127.0.0.1 -p 1 -t 1000", "a.b.c"), p);
    // Settings are taken before first use only.
    EXPECT_FALSE(c->setProperty("netthread", "4"));
}

TEST(CommunicatorThread, LimitsClampTheConfiguration) {
    Communicator* c = Communicator::getInstance();
    // Values outside the limits are accepted by setProperty and clamped at initialization: 100
    // network threads become 64, 5000 callback threads 1024, a queue cap of 10 becomes 10000, a
    // send queue limit of 5 becomes 1000 and a check interval of 0 becomes 1.
    ASSERT_TRUE(c->setProperty("netthread", "100"));
    ASSERT_TRUE(c->setProperty("asyncthread", "5000"));
    ASSERT_TRUE(c->setProperty("asyncqueuecap", "10"));
    ASSERT_TRUE(c->setProperty("sync-invoke-timeout", "0x10"));
    ASSERT_TRUE(c->setProperty("nosendqueuelimit", "5"));
    ASSERT_TRUE(c->setProperty("timeoutcheckinterval", "0"));
    ServantProxy* p = c->stringToProxy("App.Server.Clamped@tcp -h 127.0.0.1 -p 1 -t 1000");
    EXPECT_EQ(c->netThreadCount(), 64u);
    EXPECT_EQ(c->asyncThreadCount(), 1024u);
    EXPECT_EQ(c->asyncThread(0)->capacity(), 10000u);
    EXPECT_EQ(p->getSyncTimeout(), 100);  // 16 ms raised to the min timeout
    EXPECT_EQ(c->netThread(0)->sendQueueLimit(), 1000u);
    EXPECT_EQ(c->netThread(0)->timeoutCheckInterval(), 1);
    // A servant proxy holds one object proxy per network thread, so the number follows the clamped
    // thread count.
    EXPECT_EQ(p->objectProxyCount(), 64u);
}

TEST(CommunicatorThread, ZeroThreadCountsTakeDefaultsAndSetDivisionIsChecked) {
    Communicator* c = Communicator::getInstance();
    c->setProperty("netthread", "0");
    c->setProperty("asyncthread", "0");
    c->setProperty("enableset", "Y");
    // A wildcard in the first part is not accepted: sets are switched off and the property itself
    // is rewritten to "n". The next test has the wildcard in the last part, where it is allowed.
    c->setProperty("setdivision", "*.area.group");
    c->initialize();
    EXPECT_EQ(c->netThreadCount(), 1u);
    EXPECT_EQ(c->asyncThreadCount(), 3u);
    EXPECT_FALSE(c->setEnabled());
    EXPECT_EQ(c->getProperty("enableset"), "n");
}

TEST(CommunicatorThread, SetDivisionWithWildcardGroupStaysOn) {
    Communicator* c = Communicator::getInstance();
    c->setProperty("enableset", "y");
    c->setProperty("setdivision", "name.area.*");
    c->initialize();
    EXPECT_TRUE(c->setEnabled());
}

TEST(CommunicatorThread, UnloadableCaFailsInitialize) {
    Communicator* c = Communicator::getInstance();
    c->setProperty("ca", "/nonexistent/ca.pem");
    try {
        c->initialize();
        FAIL() << "no exception";
    } catch (const KivException& e) {
        // Only the start of the message is compared, as more detail may follow the path.
        EXPECT_EQ(std::string(e.what()).rfind("load client ssl error, ca:/nonexistent/ca.pem", 0), 0u)
            << e.what();
    }
}

TEST(ServantProxyThread, RequestIdsWrapAndSkipZero) {
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Ids@tcp -h 127.0.0.1 -p 1 -t 1000");
    EXPECT_EQ(p->nextRequestId(), 1);
    EXPECT_EQ(p->nextRequestId(), 2);
    // The counter runs through the whole signed range: after INT32_MAX comes INT32_MIN, so
    // negative ids are valid.
    p->setRequestIdCounter(INT32_MAX);
    EXPECT_EQ(p->nextRequestId(), INT32_MAX);
    EXPECT_EQ(p->nextRequestId(), INT32_MIN);
    // After -1 the next number would be 0, which is left out, so 1 follows.
    p->setRequestIdCounter(-1);
    EXPECT_EQ(p->nextRequestId(), -1);
    EXPECT_EQ(p->nextRequestId(), 1);
}

TEST(ServantProxyThread, TimeoutFloorsAndProtocolTable) {
    Communicator* c = Communicator::getInstance();
    ServantProxy* p = c->stringToProxy("App.Server.Floors@tcp -h 127.0.0.1 -p 1 -t 1000");
    p->setSyncTimeout(50);
    EXPECT_EQ(p->getSyncTimeout(), 100);
    p->setAsyncTimeout(20);
    EXPECT_EQ(p->getAsyncTimeout(), 100);
    p->setConnectTimeout(50);
    EXPECT_EQ(p->getConnectTimeout(), 100);
    // The connect timeout is bounded on both sides: 50 is raised to 100 and 6000 is cut to 5000.
    p->setConnectTimeout(6000);
    EXPECT_EQ(p->getConnectTimeout(), 5000);

    struct Case {
        int type;
        int connections;
        int32_t expected;
    } cases[] = {{2, 0, 10}, {0, 0, 0}, {7, 3, 3}, {1, -4, 10}};
    int n = 0;
    for (const auto& k : cases) {
        // A new name per case, because a proxy found again by name would still have the protocol
        // of the case before.
        ServantProxy* q = c->stringToProxy("App.Server.Proto" + std::to_string(n++) +
                                           "@tcp -h 127.0.0.1 -p 1 -t 1000");
        q->setProtocol(k.type, k.connections);
        EXPECT_EQ(q->getConnectionCount(), k.expected) << k.type << "," << k.connections;
        q->setProtocol(0, 7);  // the first protocol stays
        EXPECT_EQ(q->getConnectionCount(), k.expected);
    }
}

TEST(ServantProxyThread, SiblingsRotateAndCarryTheSettings) {
    test::RpcTestServant servant;
    servant.start();
    Communicator* c = Communicator::getInstance();
    ServantProxy* p = c->stringToProxy("App.Server.Rot@" + servant.endpoint());
    // Three connections mean the proxy itself plus two siblings, which are registered under the
    // same name with #1 and #2.
    p->setProtocol(0, 3);
    p->setSyncTimeout(2500);
    std::vector<ServantProxy*> order;
    // Four picks over three proxies show the wrap: p, s1, s2, then p again.
    for (int i = 0; i < 4; ++i) order.push_back(p->selectProxy().get());
    ASSERT_EQ(p->siblingCount(), 2u);
    // Looking up the numbered names returns the siblings that already exist, so the pointers can
    // be compared with the order above.
    ServantProxy* s1 = c->stringToProxy("App.Server.Rot#1@" + servant.endpoint());
    ServantProxy* s2 = c->stringToProxy("App.Server.Rot#2@" + servant.endpoint());
    EXPECT_EQ(order, (std::vector<ServantProxy*>{p, s1, s2, p}));
    EXPECT_EQ(s1->root(), p);
    EXPECT_EQ(s1->getSyncTimeout(), 2500);
    // The number is only part of the lookup name; towards the servant a sibling uses the plain
    // object name.
    EXPECT_EQ(s1->getObjectName(), "App.Server.Rot");
    // Serial connections (one request at a time) still carry every call.
    for (int i = 0; i < 6; ++i) {
        auto r = p->invokeSync(0, "echo", bytes("s" + std::to_string(i)));
        EXPECT_EQ(std::string(r->buffer.begin(), r->buffer.end()), "s" + std::to_string(i));
    }
    servant.stop();
}

TEST(ServantProxyThread, NextCallSettingsApplyOnce) {
    test::RpcTestServant servant;
    servant.start();
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Server.Once@" + servant.endpoint());
    p->timeout(250)->invokeSync(0, "echo", {});
    // A timeout of 0 means no setting for this call, so the default of 3000 goes out. The third
    // call shows that the 250 did not stick either.
    p->timeout(0)->invokeSync(0, "echo", {});
    p->invokeSync(0, "echo", {});
    auto received = servant.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].timeout, 250);
    EXPECT_EQ(received[1].timeout, 3000);
    EXPECT_EQ(received[2].timeout, 3000);
    // hash leaves its mark in the data of the calling thread, and the next call on that thread
    // uses it up. Setting it on one thread and calling on another would not connect the two.
    p->hash(42);
    EXPECT_TRUE(ServantProxyThreadData::getData()->hash);
    p->invokeSync(0, "echo", {});
    EXPECT_FALSE(ServantProxyThreadData::getData()->hash);
    servant.stop();
}

TEST(ServantProxyThread, TraceKeysParse) {
    struct Case {
        const char* key;
        int kind;
        const char* a;
        const char* b;
        const char* c;
    } cases[] = {
        {"abc|def", 0, "abc", "", "def"},
        {"f-x|m|z", 15, "f-x", "m", "z"},
        {"1f-x|z", 0, "1f-x", "", "z"},
        {"one", 0, "", "", ""},
        {"a|b|c|d", 0, "", "", ""},
    };
    // One data object serves all cases, so the malformed keys also show that the parts of the key
    // before them are cleared.
    auto* data = ServantProxyThreadData::getData();
    for (const auto& k : cases) {
        data->parseTraceKey(k.key);
        EXPECT_EQ(data->traceKind, k.kind) << k.key;
        EXPECT_EQ(data->traceParts[0], k.a) << k.key;
        EXPECT_EQ(data->traceParts[1], k.b) << k.key;
        EXPECT_EQ(data->traceParts[2], k.c) << k.key;
    }
}

namespace {
// An endpoint manager of an idle proxy, with the clock at `now` seconds.
struct FailureRuleFixture {
    // Kept in seconds and turned into milliseconds for the rpc clock. Atomic because client
    // threads may read the clock while the test moves it.
    std::atomic<int64_t> nowSec{1000000};
    AdapterProxy* adapter = nullptr;
    explicit FailureRuleFixture(const std::string& object) {
        // Installed before the proxy is made, so the endpoint sees the moved clock from its start.
        // The lambda holds this, and the destructor takes it out before the fixture is gone.
        setRpcClock([this] { return nowSec.load() * 1000; });
        Communicator* c = Communicator::getInstance();
        ServantProxy* p = c->stringToProxy(object + "@tcp -h 127.0.0.1 -p 9 -t 1000");
        // The object string names a single endpoint, so the first entry is the one under test.
        adapter = p->objectProxy(0)->endpointManager().all()[0];
    }
    ~FailureRuleFixture() { setRpcClock(nullptr); }
    void call(int64_t at, bool failed) {
        // The clock moves before the call is counted, so the rules judge the call at the given
        // second.
        nowSec = at;
        adapter->accountCall(failed);
    }
};
}  // namespace

TEST(AdapterRulesThread, FrequencyRuleNeedsFiveFailuresAndFiveSeconds) {
    FailureRuleFixture f("App.Server.Freq");
    int64_t t = f.nowSec;
    f.call(t, false);  // opens the 60 s window
    // i / 2 is integer division, so the failures fall in pairs on t+1, t+2 and t+3. More than five
    // failures are in, but the time condition is not met yet, so the endpoint stays active.
    for (int i = 0; i < 6; ++i) f.call(t + 1 + i / 2, true);  // six failures within 4 s
    EXPECT_TRUE(f.adapter->isActive());
    f.call(t + 6, true);  // past the 5 s mark
    EXPECT_FALSE(f.adapter->isActive());
    f.call(t + 7, false);  // a call that gets through while inactive brings it back
    EXPECT_TRUE(f.adapter->isActive());
}

TEST(AdapterRulesThread, RatioRuleAtTheEndOfTheWindow) {
    {
        FailureRuleFixture f("App.Server.Ratio1");
        int64_t t = f.nowSec;
        f.call(t, false);
        f.call(t + 1, false);
        f.call(t + 2, true);
        f.call(t + 3, false);
        // t + 61 lies past the 60 s window, so this call triggers the ratio check. With only two
        // failures the frequency rule cannot be what switches the endpoint off.
        f.call(t + 61, true);  // 2 of 4 failed, the last one too
        EXPECT_FALSE(f.adapter->isActive());
    }
    {
        // A different object name gives a fresh endpoint, free of the counters of the first block.
        FailureRuleFixture f("App.Server.Ratio2");
        int64_t t = f.nowSec;
        f.call(t, false);
        f.call(t + 1, false);
        f.call(t + 2, true);
        // The ratio is two failures in four as above; only the result of the last call differs,
        // and it decides.
        f.call(t + 3, true);
        f.call(t + 61, false);  // the last one succeeded: counters reset
        EXPECT_TRUE(f.adapter->isActive());
    }
}

TEST(ServantProxyThread, ResponseContextOfACallback) {
    CallbackThreadData* data = CallbackThreadData::getData();
    EXPECT_THROW(data->currentResponseContext(), RZ_Exception);
    data->setResponseContext({{"k", "v"}});
    EXPECT_EQ(data->currentResponseContext().at("k"), "v");
    // Setting an empty context counts as having none, so reading it throws just as it does before
    // the first set and after delResponseContext.
    data->setResponseContext({});
    EXPECT_THROW(data->currentResponseContext(), RZ_Exception);
    data->setResponseContext({{"k", "v"}});
    data->delResponseContext();
    EXPECT_THROW(data->currentResponseContext(), RZ_Exception);
}
