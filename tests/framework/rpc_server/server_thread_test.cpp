// The server running: accept limits and hooks, stop, queue time-out, idle expiry, close notices.

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "support/rpc/rpc_test_client.h"
#include "tests/framework/rpc_server/server_test_util.h"

namespace kiv::test {
namespace {

std::string text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Answers by the packet's text: "close" asks for the close, "busy"/"idle" mark the
// connection, "big:N" sends N bytes and then asks for the close, "hold" waits for the gate;
// "throw" fails the handler; anything else is echoed.
struct Scripted {
    // Can be opened once per script, as a second set_value throws. It is declared before opened,
    // which is initialised from it.
    std::promise<void> gate;
    // A shared future lets several held handlers wait for the same gate.
    std::shared_future<void> opened = gate.get_future().share();

    void operator()(Server::Handle& handle, const Server::RecvContextPtr& context) const {
        std::string body = text(context->buffer);
        if (body == "close") {
            handle.requestClose(context);
        } else if (body == "busy" || body == "idle") {
            // The mark is made before the echo goes out, so a client that has its answer knows
            // that the mark was asked for first.
            handle.setConnectionBusy(context, body == "busy");
            echoBack(handle, context);
        } else if (body.rfind("big:", 0) == 0) {
            auto reply = context->makeReply();
            // "big:8388608" gives 8388608 bytes. The close is requested right behind the response,
            // while much of it may still be unsent.
            reply->buffer->bytes.assign(std::stoul(body.substr(4)), 'b');
            handle.respond(reply);
            handle.requestClose(context);
        } else if (body.rfind("pieces:", 0) == 0) {
            // One response in the comma-separated pieces after the colon.
            auto reply = context->makeReply();
            std::vector<std::string> pieces;
            // Starts behind the seven characters of "pieces:". When no comma is left, find gives
            // npos and min turns it into the end of the text, so the last piece is taken and the
            // next start lies past the end. Two commas in a row give an empty piece, and there is
            // at least one piece in any case.
            for (size_t from = 7, comma; from <= body.size(); from = comma + 1) {
                comma = std::min(body.find(',', from), body.size());
                pieces.push_back(body.substr(from, comma - from));
            }
            // The first piece goes into the reply's own buffer and the others into more, so the
            // server has to join both when sending.
            reply->buffer->bytes.assign(pieces[0].begin(), pieces[0].end());
            for (size_t i = 1; i < pieces.size(); ++i) {
                reply->more.push_back(std::make_shared<RZ_NetWorkBuffer::Buffer>(
                    pieces[i].data(), pieces[i].size()));
            }
            handle.respond(reply);
        } else if (body == "hold") {
            // Blocks the thread that runs the handler, which is how tests keep a handler occupied.
            opened.wait();
            echoBack(handle, context);
        } else if (body == "throw") {
            throw std::runtime_error("handler failed");
        } else {
            echoBack(handle, context);
        }
    }
};

// One read may bring just a part of the answer, so it reads on until answerSize bytes are there.
// If the stream ends or fails first, the text "<closed>" makes the comparison in the test fail
// readably.
std::string roundTrip(RpcTestClient& client, const std::string& body, size_t answerSize) {
    client.sendBytes(body);
    std::string answer(answerSize, '\0');
    size_t done = 0;
    while (done < answer.size()) {
        long got = client.readSome(answer.data() + done, answer.size() - done);
        if (got <= 0) return "<closed>";
        done += static_cast<size_t>(got);
    }
    return answer;
}

std::string roundTrip(RpcTestClient& client, const std::string& body) {
    return roundTrip(client, body, body.size());
}

struct EpollServerThread : ::testing::Test {
    std::unique_ptr<LiveServer> live;
    Scripted script;

    // The parameters are ordered by how often the tests set them; LiveServer takes the clock flag
    // last, so they are passed on in another order.
    void start(const std::function<void(Server::BindAdapter&)>& configure = nullptr,
               bool useClock = false, size_t handlers = 1, unsigned int threads = 1) {
        live = std::make_unique<LiveServer>(configure, handlers, threads, useClock);
        // Passed by reference because Scripted holds a promise and cannot be copied into a
        // std::function. The server is running by now, but no client knows its port yet, so no
        // packet can miss the script.
        live->observed.setOnPacket(std::ref(script));
    }
};

TEST_F(EpollServerThread, ResponseInPiecesArrivesWholeAndInOrder) {
    start();
    RpcTestClient client(live->port);
    // The pieces are "he", "", "llo", " wor" and "ld", 11 bytes together. The empty one checks
    // that sending does not stop at a buffer without bytes.
    EXPECT_EQ(roundTrip(client, "pieces:he,,llo, wor,ld", 11), "hello world");
    // A lost or surplus byte of the first response would show up in this second answer.
    EXPECT_EQ(roundTrip(client, "after"), "after");
}

TEST_F(EpollServerThread, ConnectionLimitOneRefusesTheSecondConnection) {
    start([](Server::BindAdapter& adapter) { adapter.setMaxConnections(1); });
    RpcTestClient first(live->port);
    // The answer proves that the first connection has been accepted and counted before the second
    // one arrives; without it the two could race for the single place.
    EXPECT_EQ(roundTrip(first, "hello"), "hello");
    RpcTestClient second(live->port);
    // The refusal shows as a close after connecting, because the kernel completes the handshake
    // before the server looks at its limit.
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(live->log.waitFor("] beyond max connection:1"));
    std::string line = live->log.find("beyond max connection:1");
    // A result of 0 from rfind with start 0 means that the line begins with this text. The peer's
    // port follows and differs from run to run.
    EXPECT_EQ(line.rfind("[KIV]accept [127.0.0.1:", 0), 0u) << line;
    EXPECT_EQ(roundTrip(first, "still"), "still");
    EXPECT_EQ(live->adapter->currentConnections(), 1);
}

TEST_F(EpollServerThread, RequestStopTwiceActsOnceAndWaitForShutdownReturns) {
    start();
    RpcTestClient client(live->port);
    EXPECT_EQ(roundTrip(client, "x"), "x");
    // Two threads ask for the stop at about the same time, so the request has to cope with a
    // concurrent call as well as a repeated one.
    std::thread other([&] { live->server->requestStop(); });
    live->server->requestStop();
    other.join();
    live->stop();  // joins the thread that ran waitForShutdown
    for (unsigned int i = 0; i < live->server->getThreadCount(); ++i)
        EXPECT_FALSE(live->server->getNetThread(i)->isAlive());
    // The check follows the join, so the handler thread must have ended by the time
    // waitForShutdown returned.
    EXPECT_FALSE(live->adapter->getHandle(0)->isAlive());
}

TEST_F(EpollServerThread, AcceptHookSeesBothAddressesAndMayRefuse) {
    std::mutex mutex;
    std::vector<Server::BindAdapter::AcceptInfo> seen;
    start([&](Server::BindAdapter& adapter) {
        adapter.setAcceptHook([&](const Server::BindAdapter::AcceptInfo& info) {
            std::lock_guard<std::mutex> guard(mutex);
            seen.push_back(info);
            // The size is taken after the push, so it is 1 for the first connection and larger for
            // the later ones.
            return seen.size() == 1;  // the first is kept, the rest refused
        });
    });
    RpcTestClient kept(live->port);
    // Waiting for the answer fixes the order of the entries in seen: the kept connection is the
    // first.
    EXPECT_EQ(roundTrip(kept, "in"), "in");
    RpcTestClient refused(live->port);
    EXPECT_TRUE(refused.waitClosed());
    // The hook runs on a server thread, so the test takes the same mutex before it reads the list.
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].localAddress, "127.0.0.1");
    EXPECT_EQ(seen[0].localPort, live->port);
    EXPECT_EQ(seen[0].peerAddress, "127.0.0.1");
    EXPECT_NE(seen[0].peerPort, 0);
}

TEST_F(EpollServerThread, RequestOlderThanTheQueueTimeOutGoesToHandleTimeout) {
    start([](Server::BindAdapter& adapter) { adapter.setQueueTimeout(1000); }, true);
    RpcTestClient holder(live->port);
    RpcTestClient late(live->port);
    holder.sendBytes("hold");
    // Once the first packet is recorded, the sole handler is on its way into the gate. Sending the
    // second request earlier could let it be served first.
    ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.packets.size() == 1; }));
    late.sendBytes("late");
    // The one handler is held, so the second request waits in the queue while time passes.
    for (int i = 0; i < 100000 && live->adapter->queueSize() == 0; ++i) std::this_thread::yield();
    ASSERT_EQ(live->adapter->queueSize(), 1);
    // The limit is 1000 ms and the queued request now appears 2 s old. The held request left the
    // queue before the move, so it is answered as usual.
    live->clock.advanceSec(2);
    script.gate.set_value();
    EXPECT_TRUE(late.waitClosed());
    ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.closes.size() == 1; }));
    EXPECT_EQ(live->observed.timeoutCount(), 1u);
    // The close that follows a queue time-out counts as the server's own.
    EXPECT_EQ(live->observed.closeAt(0)->closeType, Server::CLOSE_BY_SERVER);
    EXPECT_TRUE(live->log.holds("[Handle::handleTimeout] queue timeout, close [127.0.0.1:"));
}

TEST_F(EpollServerThread, IdleConnectionsExpireWithCloseTypeTwoButBusyOnesStay) {
    start(nullptr, true);
    RpcTestClient busy(live->port);
    RpcTestClient idle(live->port);
    RpcTestClient last(live->port);
    // The echoed answer is awaited so that the connection is marked before the clock moves.
    EXPECT_EQ(roundTrip(busy, "busy"), "busy");
    EXPECT_EQ(roundTrip(idle, "x"), "x");
    // The last connection served may be refreshed after the clock moves; the others are not.
    EXPECT_EQ(roundTrip(last, "x"), "x");
    live->clock.advanceSec(10);
    EXPECT_TRUE(idle.waitClosed());
    // Either of the two unmarked connections may be reported first; both must carry the time-out
    // type.
    ASSERT_TRUE(live->observed.waitUntil([&] { return !live->observed.closes.empty(); }));
    EXPECT_EQ(live->observed.closeAt(0)->closeType, Server::CLOSE_BY_TIMEOUT);
    EXPECT_EQ(roundTrip(busy, "idle"), "idle");  // passed by while busy; now idle again
    // Plays the part that last had before: being served after the busy connection, it takes over
    // the refresh that may come late, so the move below makes the former busy connection due.
    RpcTestClient later(live->port);
    EXPECT_EQ(roundTrip(later, "x"), "x");
    live->clock.advanceSec(10);
    EXPECT_TRUE(busy.waitClosed());
    // Stopping first ends the handler threads, so the loop can read the closes without the lock.
    live->stop();
    for (const auto& notice : live->observed.closes)
        EXPECT_EQ(notice->closeType, Server::CLOSE_BY_TIMEOUT);
}

TEST_F(EpollServerThread, ResponseForAClosedConnectionIsDropped) {
    start(nullptr, false, 2);  // one handler is held, the other takes the close notice
    {
        RpcTestClient client(live->port);
        client.sendBytes("hold");
        // The request must have reached a handler before the client goes away at the end of this
        // block, or there would be no late answer to drop.
        ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.packets.size() == 1; }));
    }
    // The notice shows that the server has finished with the connection, so the answer released
    // below finds nobody to go to.
    ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.closes.size() == 1; }));
    script.gate.set_value();  // the held request is answered now, for a connection that is gone
    RpcTestClient next(live->port);
    // The new client must get its own text, not the answer that was held back for the old one.
    EXPECT_EQ(roundTrip(next, "fresh"), "fresh");
    live->stop();
    // Dropping the late answer must not give a second close notice.
    EXPECT_EQ(live->observed.closeCount(), 1u);
}

TEST_F(EpollServerThread, CloseRequestAfterABigAnswerClosesAfterTheLastByte) {
    start();
    RpcTestClient client(live->port);
    // 8 MiB is far more than a socket usually buffers, so the close request meets a response that
    // is still partly waiting.
    const size_t size = 8 << 20;
    client.sendBytes("big:" + std::to_string(size));
    std::vector<char> chunk(1 << 16);
    size_t received = 0;
    long got;
    while ((got = client.readSome(chunk.data(), chunk.size())) > 0) received += static_cast<size_t>(got);
    // The loop stops at 0 or at an error; 0 means that the stream ended in order after the last
    // byte.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(received, size);
    ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.closes.size() == 1; }));
    EXPECT_EQ(live->observed.closeAt(0)->closeType, Server::CLOSE_BY_SERVER);
}

TEST_F(EpollServerThread, EveryClosePathGivesExactlyOneNotice) {
    start([](Server::BindAdapter& adapter) {
        adapter.setProtocol([](RZ_NetWorkBuffer& in, std::vector<char>& out) {
            // Data that starts with an exclamation mark is invalid to this parser. Anything else
            // goes to the default one, so the other paths still work as usual.
            if (in.allAsString().rfind("!", 0) == 0) return RZ_NetWorkBuffer::PACKET_INVALID;
            return Server::takeAllParser(in, out);
        });
    }, true);
    struct Path {
        const char* name;
        std::function<void(RpcTestClient&)> act;
        int closeType;
    };
    const Path paths[] = {
        {"peer closes", [](RpcTestClient& c) { c.close(); }, Server::CLOSE_BY_CLIENT},
        {"handler asks", [](RpcTestClient& c) { c.sendBytes("close"); }, Server::CLOSE_BY_SERVER},
        {"parse error", [](RpcTestClient& c) { c.sendBytes("!bad"); }, Server::CLOSE_BY_CLIENT},
        // The answer's refresh may land after a clock move; moving again always makes it due.
        {"expiry",
         [this](RpcTestClient&) {
             // Counted before the clock moves, so the wait below looks for one notice more than
             // there was.
             size_t before = live->observed.closeCount();
             for (int i = 0; i < 10; ++i) {
                 live->clock.advanceSec(10);
                 // Each try waits up to 2 s. The list is read directly because waitUntil already
                 // holds the mutex that closeCount would take.
                 if (live->observed.waitUntil([&] { return live->observed.closes.size() > before; }, 2000))
                     break;
             }
         },
         Server::CLOSE_BY_TIMEOUT},
    };
    size_t expected = 0;
    for (const auto& path : paths) {
        RpcTestClient client(live->port);
        // The answered ping shows that the connection is accepted and served, so each path starts
        // from an established connection.
        EXPECT_EQ(roundTrip(client, "ping"), "ping") << path.name;
        path.act(client);
        ++expected;
        // Compares for equality: a surplus notice from an earlier path would make the count skip
        // the expected value or arrive too early.
        ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.closes.size() == expected; }))
            << path.name;
        EXPECT_EQ(live->observed.lastClose()->closeType, path.closeType) << path.name;
        EXPECT_TRUE(live->observed.lastClose()->closed);
    }
    live->stop();
    // Counted again after the stop, when no handler can add to the list, to catch a second notice
    // that came late.
    EXPECT_EQ(live->observed.closeCount(), expected);
    EXPECT_EQ(live->adapter->currentConnections(), 0);
}

// Two handlers and two network threads, with the handlers run on the network threads. Each handle
// should then stay on one thread, and answers, close requests and failures should work as they do
// with handler threads.
TEST_F(EpollServerThread, HandlersOnTheNetworkThreadsAnswerCloseAndFailLikeHandlerThreads) {
    start([](Server::BindAdapter& adapter) { adapter.setHandleOnNetThread(true); }, false, 2, 2);
    std::mutex mutex;
    std::map<Server::Handle*, std::set<std::thread::id>> threadsOfHandle;
    // Wraps the script to note which thread runs which handle. The lock is released before the
    // script runs, so the two network threads do not hold each other up.
    live->observed.setOnPacket([&](Server::Handle& handle, const Server::RecvContextPtr& context) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            threadsOfHandle[&handle].insert(std::this_thread::get_id());
        }
        script(handle, context);
    });
    for (const auto& handle : live->adapter->getHandles()) EXPECT_FALSE(handle->isAlive());

    // Several connections spread over both network threads, each answered in order.
    std::vector<std::unique_ptr<RpcTestClient>> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<RpcTestClient>(live->port));
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < clients.size(); ++i) {
            const std::string body = "c" + std::to_string(i) + "r" + std::to_string(round);
            EXPECT_EQ(roundTrip(*clients[i], body), body);
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(threadsOfHandle.size(), 2u);
        // The size of 2 above says that both handles were used; a set of one thread id for each
        // says that none of them moved between threads.
        for (const auto& [handle, threads] : threadsOfHandle) EXPECT_EQ(threads.size(), 1u);
    }

    // A big answer followed by the close request: every byte, then the end of the stream.
    const size_t size = 8 << 20;
    clients[0]->sendBytes("big:" + std::to_string(size));
    std::vector<char> chunk(1 << 16);
    size_t received = 0;
    long got;
    while ((got = clients[0]->readSome(chunk.data(), chunk.size())) > 0) received += static_cast<size_t>(got);
    EXPECT_EQ(received, size);
    // A failing handler closes its connection; the peer closing gives its notice too.
    clients[1]->sendBytes("throw");
    // The exception must not get out of the network thread; the client sees the end of its stream
    // and no answer.
    EXPECT_EQ(clients[1]->readSome(chunk.data(), chunk.size()), 0);
    clients[2]->close();
    // The three closes are the one requested after the big answer, the one after the failed
    // handler and the one made by the peer.
    ASSERT_TRUE(live->observed.waitUntil([&] { return live->observed.closes.size() == 3; }));
    EXPECT_TRUE(live->log.waitFor("handler failed"));
    // A connection that had no part in the closes must still be served, which also shows that a
    // network thread survived.
    EXPECT_EQ(roundTrip(*clients[3], "still"), "still");
    EXPECT_EQ(live->observed.closeCount(), 3u);
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

// A datagram socket on 127.0.0.1 with a receive time-out.
struct DatagramPeer {
    DatagramPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~DatagramPeer() { ::close(fd); }
    void sendTo(uint16_t port, const std::string& body) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    std::string receive() {
        char buffer[2048];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Only a negative result means that nothing came; 0 is a valid empty datagram. A datagram
        // longer than the buffer would be cut to 2048 bytes.
        return got < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(got));
    }
    int fd;
};

TEST(EpollServerDatagramThread, EachDatagramIsOnePacketAndRefusedSendersAreDropped) {
    LiveServer live([](Server::BindAdapter& adapter) {
        // Replaces the stream endpoint that LiveServer has set by default, which works because
        // configure runs before the bind.
        adapter.setEndpoint("udp -h 127.0.0.1 -p 0");
        adapter.setDeny({"127.0.0.2"});
    });
    live.observed.setOnPacket(echoBack);
    DatagramPeer peer;
    peer.sendTo(live.port, "first");
    EXPECT_EQ(peer.receive(), "first");
    peer.sendTo(live.port, "second");  // never joined with the first
    EXPECT_EQ(peer.receive(), "second");
    Scripted script;
    live.observed.setOnPacket(std::ref(script));
    // The pieces "one " and "datagram" have to go out in one send, because a single receive must
    // return them together.
    peer.sendTo(live.port, "pieces:one ,datagram");  // a response in pieces is one datagram
    EXPECT_EQ(peer.receive(), "one datagram");
    live.observed.setOnPacket(echoBack);

    live.adapter->setAllow({"10.*.*.*"});  // a non-empty allow list without 127.0.0.1 refuses
    peer.sendTo(live.port, "refused");
    // The line holds the sender's port between the two texts. The test does not know it, so it
    // waits for the parts on either side.
    EXPECT_TRUE(live.log.waitFor("accept [127.0.0.1:"));
    EXPECT_TRUE(live.log.waitFor("] [-1] not allowed"));
    // The log line above shows that the refused datagram has been judged, so opening the list now
    // cannot let it in late.
    live.adapter->setAllow({});
    peer.sendTo(live.port, "third");
    EXPECT_EQ(peer.receive(), "third");
    live.stop();
    EXPECT_EQ(live.observed.closeCount(), 0u);  // a datagram listener is never closed
    std::lock_guard<std::mutex> guard(live.observed.mutex);
    // First, second, the one in pieces and third reached the handler; the refused one did not.
    EXPECT_EQ(live.observed.packets.size(), 4u);
}

}  // namespace
}  // namespace kiv::test
