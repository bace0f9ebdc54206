// Peers that make the server's life hard, over real sockets on 127.0.0.1: closes that arrive with
// the last bytes, half-closes, peers that stop reading, and replies no one takes. Waits have a
// 10 s deadline against an idle time-out of 60 s, so nothing here is left to the idle expiry.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/rpc/rpc_test_client.h"
#include "tests/framework/rpc_server/server_test_util.h"

namespace kiv::test {
namespace {

constexpr const char* kEndpoint = "tcp -h 127.0.0.1 -p 0 -t 60000";

// One packet per line; anything without its newline is part of a frame.
Server::PacketType lineParser(RZ_NetWorkBuffer& in, std::vector<char>& out) {
    std::string all = in.allAsString();
    size_t end = all.find('\n');
    if (end == std::string::npos) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    out.assign(all.begin(), all.begin() + static_cast<long>(end));
    in.consume(end + 1);
    return RZ_NetWorkBuffer::PACKET_COMPLETE;
}

// "big:N" is answered with N bytes, anything else echoed with its newline.
void answer(Server::Handle& handle, const Server::RecvContextPtr& context) {
    std::string body(context->buffer.begin(), context->buffer.end());
    auto reply = context->makeReply();
    if (body.rfind("big:", 0) == 0) {
        reply->buffer->bytes.assign(std::stoul(body.substr(4)), 'b');
    } else {
        reply->buffer->bytes = context->buffer;
        reply->buffer->bytes.push_back('\n');
    }
    handle.respond(reply);
}

// Polls a count another thread moves, for at most 10 s.
template <typename Pred>
bool waitFor(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

struct HostilePeers : ::testing::Test {
    std::unique_ptr<LiveServer> live;

    void start(size_t handlers = 1, unsigned int threads = 1, bool useClock = false,
               const std::function<void(Server::BindAdapter&)>& more = nullptr) {
        live = std::make_unique<LiveServer>(
            [&](Server::BindAdapter& adapter) {
                adapter.setEndpoint(kEndpoint);
                adapter.setProtocol(lineParser);
                if (more) more(adapter);
            },
            handlers, threads, useClock);
        live->observed.setOnPacket(answer);
    }
    bool waitCloses(size_t n) {
        return live->observed.waitUntil([&] { return live->observed.closes.size() >= n; });
    }
    size_t closesOfType(int type) {
        std::lock_guard<std::mutex> guard(live->observed.mutex);
        size_t n = 0;
        for (const auto& close : live->observed.closes) n += close->closeType == type ? 1 : 0;
        return n;
    }
    // Moves the clock an interval on and waits for every network thread's periodic pass.
    void nextInterval() {
        std::vector<uint64_t> before;
        for (unsigned int i = 0; i < live->server->getThreadCount(); ++i)
            before.push_back(live->server->getNetThread(i)->periodicPasses());
        live->clock.advanceSec(Server::Connection::kProgressIntervalSec);
        for (unsigned int i = 0; i < live->server->getThreadCount(); ++i) {
            Server::NetThread* thread = live->server->getNetThread(i);
            ASSERT_TRUE(waitFor([&] { return thread->periodicPasses() > before[i]; }));
        }
    }
};

// Under edge triggering the close that came with the last bytes must not wait for an event
// that never comes: every connection goes, with its descriptor.
TEST_F(HostilePeers, ThousandClientsSendingPartOfAFrameAndClosingAllGo) {
    start();
    const size_t baseline = openDescriptors();
    constexpr size_t kClients = 1000;
    for (size_t i = 0; i < kClients; ++i) {
        RpcTestClient client(live->port);
        client.sendBytes(std::string("part of a fr"));
        client.close();
    }
    ASSERT_TRUE(waitCloses(kClients)) << live->observed.closeCount();
    EXPECT_EQ(closesOfType(Server::CLOSE_BY_CLIENT), kClients);
    EXPECT_EQ(live->adapter->currentConnections(), 0);
    EXPECT_EQ(openDescriptors(), baseline);
    EXPECT_EQ(live->server->getNetThread(0)->getTable().freeCount(),
              live->server->getNetThread(0)->getTable().size());
    EXPECT_TRUE(live->observed.packets.empty());
}

TEST_F(HostilePeers, HalfCloseGetsItsRepliesThenTheServersClose) {
    start();
    for (int round = 0; round < 20; ++round) {
        RpcTestClient client(live->port);
        client.sendBytes("one\ntwo\n" + std::string("big:300000\n"));
        ::shutdown(client.fd(), SHUT_WR);  // the requests and the end arrive together
        std::string got;
        char buffer[65536];
        long n;
        while ((n = client.readSome(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << "the server closes its side, round " << round;
        ASSERT_EQ(got.size(), 8u + 300000u) << round;
        EXPECT_EQ(got.substr(0, 8), "one\ntwo\n");
        ASSERT_TRUE(waitCloses(static_cast<size_t>(round) + 1));
        EXPECT_EQ(live->observed.lastClose()->closeType, Server::CLOSE_BY_CLIENT);
    }
    EXPECT_EQ(live->adapter->currentConnections(), 0);
}

// Answers that come late, from a handler thread or from a job the handler held the answer for,
// after the server has read the peer's half-close: the close waits for every one of them,
// whichever handler took the end of the stream.
TEST_F(HostilePeers, HalfCloseWaitsForLateAnswersOnEveryHandlerCount) {
    enum class Answer { InHandler, HeldForAJob };
    struct Case {
        size_t handlers;
        Answer way;
    };
    constexpr size_t kRequests = 3;
    std::vector<Case> cases;
    for (size_t handlers : {1u, 2u, 8u})
        for (Answer way : {Answer::InHandler, Answer::HeldForAJob}) cases.push_back({handlers, way});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.handlers << " handlers, "
                                          << (c.way == Answer::InHandler ? "in the handler" : "held"));
        start(c.handlers);
        std::mutex jobsMutex;
        std::vector<std::thread> jobs;
        // Where a free handler can take the end mark while the answers wait (a held answer, or
        // more handlers than requests), each answer waits until the mark is parked behind it;
        // else the mark queues behind the busy handlers, and the answer waits only until the
        // network thread has read the end of the stream.
        const bool markParks = c.way == Answer::HeldForAJob || c.handlers > kRequests;
        auto lateAnswer = [this, markParks](Server::Handle& handle, const Server::RecvContextPtr& context) {
            live->log.waitFor("client close connection");
            if (markParks) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                for (auto ledger = context->ledger.lock(); ledger && !ledger->holdsMark() &&
                                                          std::chrono::steady_clock::now() < deadline;) {
                    std::this_thread::yield();
                }
            }
            answer(handle, context);
        };
        live->observed.setOnPacket([&, way = c.way](Server::Handle& handle, const Server::RecvContextPtr& context) {
            if (way == Answer::InHandler) {
                lateAnswer(handle, context);
                return;
            }
            handle.holdAnswer(context);
            std::lock_guard<std::mutex> guard(jobsMutex);
            jobs.emplace_back([&handle, context, lateAnswer] {
                lateAnswer(handle, context);
                handle.releaseAnswer(context);
            });
        });
        RpcTestClient client(live->port);
        client.sendBytes(std::string("r1\nr2\nr3\n"));
        ::shutdown(client.fd(), SHUT_WR);
        std::string got;
        char buffer[256];
        long n;
        while ((n = client.readSome(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << "the server closes its side after the replies";
        std::vector<std::string> replies = kiv::RZ_Util::split(got, "\n");
        std::sort(replies.begin(), replies.end());
        EXPECT_EQ(replies, (std::vector<std::string>{"r1", "r2", "r3"})) << got;
        EXPECT_TRUE(waitCloses(1));
        EXPECT_EQ(live->observed.lastClose()->closeType, Server::CLOSE_BY_CLIENT);
        {
            std::lock_guard<std::mutex> guard(jobsMutex);
            for (std::thread& job : jobs) job.join();
        }
        live.reset();
    }
}

// Handler threads answer on two network threads while the peers' closes come with their
// requests: every close is told once, and no answer outlives its connection.
TEST_F(HostilePeers, ClosesWithDataWhileHandlerThreadsSendEndEveryConnectionOnce) {
    start(3, 2);
    constexpr size_t kClients = 300;
    for (size_t i = 0; i < kClients; ++i) {
        RpcTestClient client(live->port);
        client.sendBytes(i % 2 ? std::string("a\nb\nbig:200000\n") : std::string("a\nhalf"));
        client.close();
    }
    ASSERT_TRUE(waitCloses(kClients)) << live->observed.closeCount();
    EXPECT_EQ(live->adapter->currentConnections(), 0);
    live->stop();
    EXPECT_EQ(live->observed.closeCount(), kClients);
}

// A peer that takes nothing (and one that takes a few hundred bytes now and then) never makes
// its socket writable again: the periodic pass cuts both off after three slow intervals.
TEST_F(HostilePeers, PeersThatStopReadingAreCutOffAfterThreeSlowIntervals) {
    start(2, 1, true);
    RpcTestClient silent(live->port);
    RpcTestClient trickle(live->port);
    // Far more than the sockets' buffers hold on both sides.
    for (RpcTestClient* client : {&silent, &trickle}) client->sendBytes(std::string("big:67108864\n"));
    ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.packets.size() == 2; }));
    int intervals = 0;
    for (; intervals < 8 && live->observed.closeCount() < 2; ++intervals) {
        char buffer[500];
        trickle.readSome(buffer, sizeof buffer);
        nextInterval();
    }
    ASSERT_TRUE(waitCloses(2)) << live->log.all();
    // Never before three slow intervals; the loop's eight bound the other side. How many passes
    // go by before the replies are queued, and before the handlers see the closes, depends on
    // the machine's load.
    EXPECT_GE(intervals, 3);
    EXPECT_EQ(closesOfType(Server::CLOSE_BY_SERVER), 2u);
    EXPECT_TRUE(live->log.holds("buffer queue send to slow, send size:")) << live->log.all();
    EXPECT_EQ(live->adapter->currentConnections(), 0);
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(trickle.waitClosed());
}

TEST_F(HostilePeers, ReplyBeyondThePendingBoundClosesAtOnceAndFreesItsBuffers) {
    start(1, 1, false, [](Server::BindAdapter& adapter) { adapter.setMaxPendingSendBytes(1 << 20); });
    RpcTestClient greedy(live->port);
    greedy.sendBytes(std::string("big:67108864\n"));  // more than the sockets' buffers hold
    ASSERT_TRUE(waitCloses(1));
    EXPECT_EQ(live->observed.lastClose()->closeType, Server::CLOSE_BY_SERVER);
    std::string line = live->log.find("pending reply bytes");
    EXPECT_NE(line.find("send [127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find("above limit:1048576"), std::string::npos) << line;
    EXPECT_EQ(live->adapter->currentConnections(), 0);
    EXPECT_EQ(live->server->getNetThread(0)->getTable().freeCount(),
              live->server->getNetThread(0)->getTable().size());
    EXPECT_TRUE(greedy.waitClosed());

    // Within the bound the same reply goes out whole.
    RpcTestClient reader(live->port);
    reader.sendBytes(std::string("big:524288\n"));
    std::string got(524288, '\0');
    size_t done = 0;
    long n;
    while (done < got.size() && (n = reader.readSome(got.data() + done, got.size() - done)) > 0)
        done += static_cast<size_t>(n);
    EXPECT_EQ(done, got.size());
}

}  // namespace
}  // namespace kiv::test
