// Names resolved through a locator double on the test servants.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/net/kiv_exception.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/query_ep_base.h"
#include "tests/framework/rpc_client/client_test_util.h"
#include "support/rpc/rpc_test_servant.h"

namespace kiv {
namespace {

using rpctest::bytes;

using Script = test::RpcTestServant::Options;

// Describes a servant on the loopback address. Weight and weight type stay 0 except in the
// weighted test.
EndpointF locatorRecord(uint16_t port, int weight = 0, int weightType = 0) {
    EndpointF f;
    f.host = "127.0.0.1";
    f.port = port;
    f.timeout = 60000;
    f.type = 1;
    f.weight = weight;
    f.weightType = weightType;
    return f;
}

// A locator that answers findObjectByIdInSameGroup with `active` (or as `mode` says).
struct LocatorDouble {
    // kError answers with a return code of -1, kEmpty answers successfully with an empty active
    // list, and kSilent takes the question and sends no answer.
    enum Mode { kAnswer, kError, kEmpty, kSilent };
    LocatorDouble(Mode mode, std::vector<EndpointF> active) {
        Script options;
        options.handlers = 2;
        options.script = [this, mode, active](const BasePacket& request, BasePacket& response) {
            // Other functions are left to the servant's own handling; only the lookup is scripted.
            if (request.funcName != "findObjectByIdInSameGroup") return Script::kFallThrough;
            ZelInputStream is(request.buffer.data(), request.buffer.size());
            std::string object;
            is.read(object, 1, true);
            {
                // The servant runs two handlers, so questions can come in side by side while the
                // test thread reads the list. The name is noted before the mode is looked at, so a
                // silent or failing locator shows its questions too.
                std::lock_guard<std::mutex> lock(mutex);
                asked.push_back(object);
            }
            if (mode == kSilent) return Script::kSilent;
            if (mode == kError) {
                response.ret = -1;
                return Script::kReply;
            }
            ZelOutputStream<BufferWriterVector> os;
            // The return value goes under tag 0. Tag 1 was the object name in the request, so the
            // two endpoint lists follow under 2 and 3: the active one, then the inactive one,
            // which stays empty here.
            os.write(int32_t{0}, 0);
            os.write(mode == kEmpty ? std::vector<EndpointF>{} : active, 2);
            os.write(std::vector<EndpointF>{}, 3);
            response.buffer = os.takeBuffer();
            return Script::kReply;
        };
        servant = std::make_unique<test::RpcTestServant>(options);
        servant->start();
        // Proxies are kept by object name: every double gets a name of its own.
        static std::atomic<int> doubles{0};
        // The constructor sets the property, so a double has to exist before the first
        // stringToProxy of its test; after that the setting would be refused.
        Communicator::getInstance()->setProperty(
            "locator", "Locator.Obj" + std::to_string(doubles++) + "@" + servant->endpoint());
    }
    std::vector<std::string> questions() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }
    std::unique_ptr<test::RpcTestServant> servant;
    std::mutex mutex;
    std::vector<std::string> asked;
};

TEST(LocatorThread, CallsWaitForTheFirstAnswerAndUseIt) {
    test::RpcTestServant echo;
    echo.start();
    LocatorDouble locator(LocatorDouble::kAnswer, {locatorRecord(echo.port())});
    // A name without "@" and endpoint carries no address, so it has to be resolved through the
    // locator.
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Located");
    auto r = p->invokeSync(0, "echo", bytes("via locator"));
    EXPECT_EQ(std::string(r->buffer.begin(), r->buffer.end()), "via locator");
    ASSERT_FALSE(locator.questions().empty());
    EXPECT_EQ(locator.questions().front(), "App.Located");
    // The client is stopped while both servants still exist; as locals they go only after this
    // line.
    Communicator::getInstance()->terminate();
}

// Errors, empty answers and silence leave the name unresolved: its calls time out.
void expectUnanswered(LocatorDouble::Mode mode) {
    LocatorDouble locator(mode, {});
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Unanswered");
    // The 1000 ms apply to this one call and keep the test short.
    EXPECT_THROW(p->timeout(1000)->invokeSync(0, "echo", {}), KivException);
    // Shows that the call failed although the locator had been asked, and not because no question
    // went out.
    EXPECT_FALSE(locator.questions().empty());
    Communicator::getInstance()->terminate();
}

TEST(LocatorThread, ErrorAnswerLeavesTheNameUnresolved) { expectUnanswered(LocatorDouble::kError); }
TEST(LocatorThread, EmptyAnswerLeavesTheNameUnresolved) { expectUnanswered(LocatorDouble::kEmpty); }
TEST(LocatorThread, SilentLocatorLeavesTheNameUnresolved) {
    expectUnanswered(LocatorDouble::kSilent);
}

TEST(LocatorThread, NameWithoutLocatorIsRefused) {
    Communicator::getInstance()->setProperty("locator", "");
    // Without a locator the refusal comes from stringToProxy itself, before there is a proxy to
    // call.
    EXPECT_THROW(Communicator::getInstance()->stringToProxy("App.Nowhere"), KivRegistryException);
    Communicator::getInstance()->terminate();
}

TEST(LocatorConcurrencyThread, AnswersArriveWhileThreadsMakeHashedAndWeightedCalls) {
    Communicator::getInstance()->setProperty("netthread", "4");
    test::RpcTestServant a, b;
    a.start();
    b.start();
    // The records carry weights of 30 and 70 with weight type 1, so the plain calls below go
    // through weighted selection.
    LocatorDouble locator(LocatorDouble::kAnswer,
                          {locatorRecord(a.port(), 30, 1), locatorRecord(b.port(), 70, 1)});
    ServantProxy* p = Communicator::getInstance()->stringToProxy("App.Weighted");
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                std::string text = std::to_string(t) + "/" + std::to_string(i);
                ServantProxy* target = p;
                // Per thread, i from 0 to 29 gives ten plain, ten hash and ten consistentHash
                // calls; t = 2 and i = 4 makes hash(204). The hash is kept in the calling thread's
                // data for its next call, so eight threads can share p.
                if (i % 3 == 1) target = p->hash(t * 100 + i);
                if (i % 3 == 2) target = p->consistentHash(t * 100 + i);
                auto r = target->invokeSync(0, "echo", bytes(text));
                if (std::string(r->buffer.begin(), r->buffer.end()) == text) ok.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 8 * 30);
    // Only the sum is checked, since how the calls split over the two servants is not what the
    // test is after.
    EXPECT_GT(a.received().size() + b.received().size(), 0u);
    Communicator::getInstance()->terminate();
}

}  // namespace
}  // namespace kiv
