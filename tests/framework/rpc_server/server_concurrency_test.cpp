// Many connections and handler threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/rpc/rpc_test_client.h"
#include "support/rpc/rpc_test_servant.h"

namespace kiv::test {
namespace {

// Loads one servant from several client threads and checks that no answer is lost, mixed up or,
// with a single handler, reordered. Client threads own their connections and share just atomic
// counters with the main thread, which reads the final totals after joining them. The last test
// instead takes the servant down while the clients are still sending.
std::string text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(EpollServerConcurrency, TwoHundredConnectionsOfAThousandEchoesEachAllMatched) {
    RpcTestServant::Options options;
    options.handlers = 4;
    options.netThreads = 3;
    RpcTestServant servant(options);
    servant.start();
    // The depth must divide the request count, because batches are sent whole: 1000 is 125 batches
    // of 8, while 1001 would send 1008 and break the final total.
    constexpr int kConnections = 200, kRequests = 1000, kClientThreads = 8, kDepth = 8;
    std::atomic<int> mismatches{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<RpcTestClient>> clients;
            // Connections are dealt out in strides of eight: thread 3 takes 3, 11 and so on up to
            // 195, which makes 25 for each thread.
            for (int c = t; c < kConnections; c += kClientThreads)
                clients.push_back(std::make_unique<RpcTestClient>(servant.port()));
            // Each connection keeps kDepth requests in flight; several handlers may answer
            // them out of order, so answers are matched by id and body.
            for (int first = 0; first < kRequests; first += kDepth) {
                // A batch goes out on all of the thread's connections before any answer is read,
                // so up to 200 requests per thread are in flight together.
                for (size_t c = 0; c < clients.size(); ++c)
                    for (int i = first; i < first + kDepth; ++i)
                        clients[c]->sendRequest(i + 1, "echo", std::to_string(c) + ":" + std::to_string(i));
                for (size_t c = 0; c < clients.size(); ++c) {
                    std::set<int32_t> expected;
                    for (int i = first; i < first + kDepth; ++i) expected.insert(i + 1);
                    for (int i = 0; i < kDepth; ++i) {
                        BasePacket answer;
                        if (!clients[c]->readPacket(answer)) {
                            ++mismatches;
                            return;
                        }
                        // Erasing succeeds once per id, so a repeated or foreign id counts as a
                        // mismatch. The body names connection and index: id 10 on connection 2
                        // must bring back "2:9".
                        bool known = expected.erase(answer.requestId) == 1;
                        bool body = text(answer.buffer) ==
                                    std::to_string(c) + ":" + std::to_string(answer.requestId - 1);
                        if (!known || !body) ++mismatches;
                        ++answered;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(answered.load(), kConnections * kRequests);
}

TEST(EpollServerConcurrency, OneHandlerKeepsEachConnectionsOrder) {
    RpcTestServant servant;  // one handler thread
    servant.start();
    std::vector<std::thread> threads;
    std::atomic<int> outOfOrder{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            RpcTestClient client(servant.port());
            for (int i = 1; i <= 1000; ++i) client.sendRequest(i, "echo", std::to_string(i));
            for (int i = 1; i <= 1000; ++i) {
                BasePacket answer;
                if (!client.readPacket(answer) || answer.requestId != i) {
                    // A thread gives up at its first wrong or missing answer, so the counter tells
                    // how many connections failed, not how many answers.
                    ++outOfOrder;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(EpollServerConcurrency, RequestStopDuringTrafficEndsCleanly) {
    RpcTestServant::Options options;
    options.handlers = 4;
    options.netThreads = 2;
    auto servant = std::make_unique<RpcTestServant>(options);
    servant->start();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The port is copied while the servant exists, so the threads do not touch the servant
        // object, which is destroyed while they still run.
        threads.emplace_back([&, port = servant->port()] {
            RpcTestClient client(port);
            // The loop has no end of its own; a failed send or a failed read ends it once the
            // server is gone.
            for (int i = 1;; ++i) {
                try {
                    client.sendRequest(i, "echo", "load");
                } catch (const RZ_Exception&) {
                    return;
                }
                BasePacket answer;
                if (!client.readPacket(answer)) return;
                ++answered;
            }
        });
    }
    while (answered.load() < 2000) std::this_thread::yield();
    // The order matters: clients may be blocked reading on connections that outlast the stop, so
    // the servant is destroyed before the threads are joined.
    servant->stop();
    servant.reset();  // closes the connections still held
    for (auto& thread : threads) thread.join();
    EXPECT_GE(answered.load(), 2000);
}

}  // namespace
}  // namespace kiv::test
