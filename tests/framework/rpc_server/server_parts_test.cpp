// The server's parts without its threads running: settings, tables, parsing and send rules.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/net/rz_socket.h"
#include "tests/framework/rpc_server/server_test_util.h"

namespace kiv::test {
namespace {

using Packet = RZ_NetWorkBuffer::PACKET_TYPE;

// The cases cover both bounds, one value between them and one beyond each side: 0 is raised to 1,
// 7 stays, 20 is cut to 15.
TEST(EpollServerParts, ThreadCountIsClampedToOneToFifteen) {
    const std::pair<unsigned int, unsigned int> cases[] = {{0, 1}, {1, 1}, {7, 7}, {15, 15}, {20, 15}};
    for (auto [asked, expected] : cases) {
        RZ_AutoPtr<Server> server = new Server(asked);
        EXPECT_EQ(server->getThreadCount(), expected) << asked;
    }
}

TEST(EpollServerParts, NetworkThreadForRefusesNegativeDescriptors) {
    RZ_AutoPtr<Server> server = new Server(3);
    EXPECT_EQ(server->networkThreadFor(-1), nullptr);
    // With three threads, descriptor 7 goes to index 1, which is what 7 % 3 gives.
    EXPECT_EQ(server->networkThreadFor(7), server->getNetThread(1));
}

TEST(EpollServerParts, SecondAdapterOfTheSameNameConflictsAndTheFirstKeepsListening) {
    RZ_AutoPtr<Server> server = new Server(1);
    Server::BindAdapterPtr first = new Server::BindAdapter(server.get());
    first->setName("dup");
    // Port 0 lets the system choose a free port, so both adapters could bind and the equal name is
    // the only conflict between them.
    first->setEndpoint("tcp -h 127.0.0.1 -p 0");
    int fd = server->bindAdapter(first);
    Server::BindAdapterPtr second = new Server::BindAdapter(server.get());
    second->setName("dup");
    second->setEndpoint("tcp -h 127.0.0.1 -p 0");
    try {
        server->bindAdapter(second);
        FAIL() << "no conflict";
    } catch (const RZ_Exception& e) {
        EXPECT_STREQ(e.what(), "bind name 'dup' conflicts.");
    }
    EXPECT_EQ(server->getAdapters().size(), 1u);
    // The name has to be checked before a socket is opened, or the refused adapter would be left
    // holding one.
    EXPECT_FALSE(second->getSocket().isValid());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    RZ_Socket client;
    client.open(SOCK_STREAM, AF_INET);
    // No server thread runs here. The kernel completes the handshake for a listening socket, so a
    // connect result of 0 shows that the first adapter's listener survived the refused bind.
    EXPECT_EQ(client.connect("127.0.0.1", ntohs(local.sin_port)), 0);
}

TEST(EpollServerParts, SecondSetHandleChangesNothing) {
    LogCapture log;
    RZ_AutoPtr<Server> server = new Server(1);
    server->setLogSink(log.sink());
    Server::BindAdapterPtr adapter = new Server::BindAdapter(server.get());
    Observed observed;
    // Each RecordingHandle copies this pointer when it is constructed, so it has to be set before
    // setHandle makes them.
    RecordingHandle::target = &observed;
    adapter->setHandle<RecordingHandle>(2);
    adapter->setHandle<RecordingHandle>(5);
    // The first call made two handles and the second asked for five. The size of 2 shows that the
    // later call neither replaced nor added any.
    EXPECT_EQ(adapter->getHandles().size(), 2u);
    EXPECT_EQ(adapter->getHandle(1)->getHandleIndex(), 1);
    EXPECT_TRUE(log.holds("[KIV][BindAdapter::setHandle] handle is not empty!"));
}

TEST(EpollServerParts, AllowAndDenyByCheckOrder) {
    struct Case {
        std::vector<std::string> allow, deny;
        int order;
        std::string address;
        bool allowed;
    };
    const Case cases[] = {
        {{}, {}, 0, "10.1.2.3", true},                          // empty lists allow all
        {{"10.*.*.*"}, {}, 0, "192.168.0.1", false},            // allow list without a match
        {{"10.*.*.*"}, {}, 0, "10.1.2.3", true},
        {{}, {"10.1.*.*"}, 0, "10.1.2.3", false},
        {{}, {"10.1.*.*"}, 0, "10.2.2.3", true},                // no allow list: not denied is allowed
        {{"10.1.*.*"}, {"10.1.2.3"}, 0, "10.1.2.3", true},      // allow first
        {{"10.1.*.*"}, {"10.1.2.3"}, 1, "10.1.2.3", false},     // deny first
        {{"10.1.*.*"}, {"10.1.2.3"}, 1, "10.1.2.4", true},
        {{""}, {}, 0, "1.2.3.4", true},                         // empty pattern matches all
        {{"*.1"}, {}, 0, "", false},                            // empty address matches nothing
    };
    RZ_AutoPtr<Server> server = new Server(1);
    for (const auto& c : cases) {
        // A fresh adapter for each row keeps the lists and order of one row from leaking into the
        // next.
        Server::BindAdapterPtr adapter = new Server::BindAdapter(server.get());
        adapter->setAllow(c.allow);
        adapter->setDeny(c.deny);
        adapter->setOrder(c.order);
        EXPECT_EQ(adapter->isIpAllowed(c.address), c.allowed) << c.address << " order " << c.order;
    }
}

// A server whose parts are driven by hand; one end of a socket pair stands for the peer.
struct PartsFixture : ::testing::Test {
    // The clock goes in before nowSec is read for the table, so the table's magic and later expiry
    // times come from the same hand-moved time. The adapter is not bound: connections are made
    // over socket pairs instead of being accepted.
    void SetUp() override {
        server = new Server(1);
        server->setLogSink(log.sink());
        server->setClock(clock.clock());
        adapter = new Server::BindAdapter(server.get());
        adapter->setName("parts");
        adapter->setEndpoint("tcp -h 127.0.0.1 -p 0");
        thread = server->getNetThread(0);
        // The table gets 16 slots; with one connection left in it, the expiry test counts 15 free.
        thread->getTable().init(16, 1, server->nowSec());
    }
    // A connection over a fresh socket pair; peer gets the other end.
    Server::Connection* makeConnection(int& peer, int timeoutSec = 3) {
        int pair[2];
        // SOCK_NONBLOCK applies to both ends, so reading a drained peer returns at once with an
        // error instead of hanging the test.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        peer = pair[1];
        // Just the peer's end is noted for TearDown. The other end belongs to the connection, and
        // closing it here as well could hit a reused descriptor.
        peers.push_back(peer);
        return new Server::Connection(adapter.get(), 3, timeoutSec, pair[0], "127.0.0.1", 4242);
    }
    // Does by hand what has to precede a table entry: the uid is allocated and set, and the
    // adapter's count is raised so that a later removal can lower it again. The result is a
    // borrowed pointer for the caller, while results taken straight from makeConnection are held
    // in a unique_ptr.
    Server::Connection* addToTable(int& peer, int timeoutSec = 3) {
        Server::Connection* connection = makeConnection(peer, timeoutSec);
        connection->setId(thread->getTable().allocateUid());
        adapter->addConnection();
        thread->getTable().add(connection, server->nowSec() + timeoutSec);
        return connection;
    }
    // Empties the receive queue and returns its contents in order, so a second call shows just
    // what was queued since the first.
    std::vector<Server::RecvContextPtr> drainQueue() {
        std::vector<Server::RecvContextPtr> all;
        Server::RecvContextPtr context;
        while (adapter->popRecvQueue(0, context)) all.push_back(context);
        return all;
    }
    void TearDown() override {
        for (int fd : peers) ::close(fd);
    }

    // The sink and the clock handed to the server point into these two members. They are declared
    // before it, so they are destroyed after the fixture lets go of the server.
    LogCapture log;
    ManualClock clock;
    RZ_AutoPtr<Server> server;
    Server::BindAdapterPtr adapter;
    // Borrowed from the server, which has to outlive its use.
    Server::NetThread* thread = nullptr;
    std::vector<int> peers;
};

TEST_F(PartsFixture, UidsCarryTheTableMagicAndForeignMagicIsIgnored) {
    Server::ConnectionTable& table = thread->getTable();
    // The shift by 22 in 32 bits keeps the low ten bits of (seconds << 4) + 1. For 100 seconds
    // that is 1601, of which 577 remains, giving 577 << 22 = 2420113408. The low 22 bits stay zero
    // for the slot.
    uint32_t expectedMagic = ((static_cast<uint32_t>(server->nowSec()) << 4) + 1) << 22;
    EXPECT_EQ(table.getMagic(), expectedMagic);
    int peer;
    Server::Connection* connection = addToTable(peer);
    uint32_t uid = connection->getId();
    EXPECT_EQ(uid & Server::kUidSlotMask, 1u);
    // 4194304 is 1 << 22. The + 1 in the magic sets that very bit whatever the time is, so a uid
    // with this magic cannot be smaller.
    EXPECT_GE(uid, 4194304u);
    EXPECT_EQ(table.get(uid), connection);
    // Same slot, but the magic is one step further; the mask drops any carry out of the top. A
    // lookup by slot alone would return the live connection here.
    uint32_t foreign = (uid & Server::kUidSlotMask) | ((table.getMagic() + (1u << 22)) & Server::kUidMagicMask);
    EXPECT_EQ(table.get(foreign), nullptr);

    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = foreign;
    // An event that carries a foreign uid must end in a log line and leave the connection that now
    // holds the slot alone.
    thread->processNet(event);
    EXPECT_TRUE(log.holds("RZ_EpollServer::NetThread::processNet connection[" +
                          std::to_string(foreign) + "] not exists."));
    EXPECT_EQ(table.get(uid), connection);  // untouched
}

TEST_F(PartsFixture, ExpiryClosesIdleConnectionsOnceWithCloseTypeTwoAndSkipsBusyOnes) {
    int peer1, peer2;
    Server::Connection* idle = addToTable(peer1, 3);
    Server::Connection* busy = addToTable(peer2, 3);
    uint32_t idleUid = idle->getId(), busyUid = busy->getId();
    // Both connections expire at the same second, so the busy mark is the one thing that can
    // explain their different fate.
    busy->setBusy(true);
    Server::ConnectionTable& table = thread->getTable();
    EXPECT_EQ(adapter->currentConnections(), 2);

    clock.advanceSec(2);
    // The clock stands at start + 2 and both entries expire at start + 3, so nothing is due yet.
    table.checkTimeouts(server->nowSec());
    EXPECT_TRUE(drainQueue().empty());

    clock.advanceSec(2);  // past the 3 s time-out
    table.checkTimeouts(server->nowSec());
    auto notices = drainQueue();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0]->closed);
    EXPECT_EQ(notices[0]->closeType, Server::CLOSE_BY_TIMEOUT);
    EXPECT_EQ(notices[0]->uid, idleUid);
    EXPECT_EQ(table.get(idleUid), nullptr);
    EXPECT_EQ(table.get(busyUid), busy);
    EXPECT_EQ(adapter->currentConnections(), 1);
    EXPECT_TRUE(log.holds("timeout [127.0.0.1:4242] del from list"));
    char byte;
    // The peer's end does not block, so an open connection would give -1 here; 0 means that the
    // other end was really closed.
    EXPECT_EQ(::read(peer1, &byte, 1), 0);  // the idle peer sees the close

    clock.advanceSec(10);
    table.checkTimeouts(server->nowSec());
    EXPECT_TRUE(drainQueue().empty());  // neither a second notice nor the busy one
    // Of 16 slots the busy connection holds one, so the expired connection's slot has been given
    // back.
    EXPECT_EQ(table.freeCount(), 15u);
}

TEST_F(PartsFixture, RefreshMovesExpiryOnlyForward) {
    int peer;
    Server::Connection* connection = addToTable(peer, 3);
    int64_t start = connection->getRecordedExpiry();
    thread->getTable().refresh(connection->getId(), start - 1);
    EXPECT_EQ(connection->getRecordedExpiry(), start);
    thread->getTable().refresh(connection->getId(), start + 5);
    EXPECT_EQ(connection->getRecordedExpiry(), start + 5);
    // The connection was added with 3 seconds and then moved on by 5, so it is due at start + 8.
    // At start + 4 it is past the first expiry but within the new one, and must stay.
    clock.advanceSec(4);
    thread->getTable().checkTimeouts(server->nowSec());
    EXPECT_EQ(thread->getTable().get(connection->getId()), connection);
}

// The header is ten bytes long. "HEAD" arrives alone and goes to the filter as an incomplete part;
// of the next 13 bytes, "ER1234" completes the ten and the remaining seven are the parser's.
TEST_F(PartsFixture, HeaderFilterTakesFourThenSixBytesAndTheParserTheRest) {
    std::vector<std::pair<Packet, std::string>> filtered;
    adapter->setProtocol(Server::takeAllParser, 10, [&](Packet type, std::vector<char>& bytes) {
        filtered.emplace_back(type, std::string(bytes.begin(), bytes.end()));
        return RZ_NetWorkBuffer::PACKET_COMPLETE;
    });
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    // A connection built by hand has to be told the header length before its first parse, or the
    // filter would not get its ten bytes.
    connection->setHeaderFilterLen(adapter->getHeaderLength());
    RZ_NetWorkBuffer& buffer = connection->recvBuffer();
    buffer.addBuffer("HEAD", 4);
    EXPECT_EQ(connection->parsePackets(buffer), 0);
    buffer.addBuffer("ER1234payload", 13);
    EXPECT_EQ(connection->parsePackets(buffer), 0);
    ASSERT_EQ(filtered.size(), 2u);
    EXPECT_EQ(filtered[0], std::make_pair(RZ_NetWorkBuffer::PACKET_INCOMPLETE, std::string("HEAD")));
    EXPECT_EQ(filtered[1], std::make_pair(RZ_NetWorkBuffer::PACKET_COMPLETE, std::string("ER1234")));
    auto packets = drainQueue();
    ASSERT_EQ(packets.size(), 1u);
    // The filter's bytes are taken out of the stream, so the queued packet holds the payload
    // without any of the header.
    EXPECT_EQ(std::string(packets[0]->buffer.begin(), packets[0]->buffer.end()), "payload");
}

// The queue length before the insert decides. At 8 the packet is kept unmarked, at 9 it is kept
// and marked as overload, at 10 it is kept without the mark, and at 11 it is discarded.
TEST_F(PartsFixture, OverloadRuleAtCapacityTen) {
    adapter->setQueueCapacity(10);  // threshold 8
    struct Case {
        int queued;
        bool kept, marked;
    };
    const Case cases[] = {{0, true, false}, {8, true, false}, {9, true, true},
                          {10, true, false}, {11, false, false}};
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    for (const auto& c : cases) {
        // The previous row leaves its entries behind, and the rule depends on the exact queue
        // length.
        drainQueue();
        // Filling goes through enqueue because it does not apply the overload rule;
        // insertRecvQueue would refuse the packets needed to get above the limit.
        for (int i = 0; i < c.queued; ++i) adapter->enqueue(std::make_shared<Server::RecvContext>());
        auto context = std::make_shared<Server::RecvContext>();
        EXPECT_EQ(connection->insertRecvQueue(context), c.kept) << c.queued;
        EXPECT_EQ(context->overload, c.marked) << c.queued;
        EXPECT_EQ(adapter->queueSize(), c.queued + (c.kept ? 1 : 0));
    }
    EXPECT_TRUE(log.holds("[Connection::insertRecvQueue] overload discard package"));

    // Through the parser a discarded packet asks for the connection's close by the server.
    drainQueue();
    for (int i = 0; i < 11; ++i) adapter->enqueue(std::make_shared<Server::RecvContext>());
    connection->recvBuffer().addBuffer("x", 1);
    EXPECT_EQ(connection->parsePackets(connection->recvBuffer()),
              Server::Connection::kPacketDiscarded);
}

// A parser can fail in three ways: by reporting invalid data, by throwing, or by claiming a
// complete packet without taking a byte or yielding one. The last has to be an error too, since
// asking again would meet the same three bytes.
TEST_F(PartsFixture, ParserFailuresEndTheConnectionWithTheirLines) {
    struct Case {
        const char* name;
        Server::PacketParser parser;
        std::string line;
    };
    const Case cases[] = {
        {"invalid", [](RZ_NetWorkBuffer&, std::vector<char>&) { return RZ_NetWorkBuffer::PACKET_INVALID; },
         "recv [127.0.0.1:4242], packet parse error.0"},
        {"throws",
         [](RZ_NetWorkBuffer&, std::vector<char>&) -> Packet { throw std::runtime_error("bad magic"); },
         "recv protocol error:bad magic"},
        {"complete without taking",
         [](RZ_NetWorkBuffer&, std::vector<char>&) { return RZ_NetWorkBuffer::PACKET_COMPLETE; },
         "packet parse error."},
    };
    for (const auto& c : cases) {
        adapter->setProtocol(c.parser);
        int peer;
        // A new connection for each case keeps bytes left by one parser away from the next.
        std::unique_ptr<Server::Connection> connection(makeConnection(peer));
        connection->recvBuffer().addBuffer("abc", 3);
        EXPECT_EQ(connection->parsePackets(connection->recvBuffer()), -1) << c.name;
        EXPECT_TRUE(log.holds(c.line)) << c.name;
    }
}

TEST_F(PartsFixture, UnparsedBytesAboveTheCapEndTheConnection) {
    adapter->setProtocol([](RZ_NetWorkBuffer&, std::vector<char>&) {
        return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    });
    // The cap is inclusive: 16 bytes that the parser cannot use yet are tolerated, the 17th ends
    // the connection.
    adapter->setMaxUnparsedBytes(16);
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    connection->recvBuffer().addBuffer(std::string(16, 'a').data(), 16);
    EXPECT_EQ(connection->parsePackets(connection->recvBuffer()), 0);
    connection->recvBuffer().addBuffer("b", 1);
    EXPECT_EQ(connection->parsePackets(connection->recvBuffer()), -1);
    EXPECT_TRUE(log.holds("recv [127.0.0.1:4242] unparsed bytes above limit:16"));
}

// A send context is obtained through makeReply, so an empty request is made just to get one.
Server::SendContextPtr payloadOf(size_t bytes, char fill = 'p') {
    auto context = std::make_shared<Server::RecvContext>();
    auto send = context->makeReply();
    send->buffer->bytes.assign(bytes, fill);
    return send;
}

// Reads until the limit is reached, the socket is drained or the stream ends; the last two are not
// told apart. The default limit is the largest size_t, so it reads whatever is there. A limit of
// 16384 is met after four full chunks.
size_t readAvailable(int fd, size_t limit = static_cast<size_t>(-1)) {
    char chunk[4096];
    size_t total = 0;
    while (total < limit) {
        ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - total));
        if (got <= 0) break;
        total += static_cast<size_t>(got);
    }
    return total;
}

TEST_F(PartsFixture, CloseWithPendingBytesWaitsForTheLastByte) {
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    // 4 MiB is meant to exceed what the socket pair buffers. The assertion on pending bytes below
    // stops the test if it does not, since closing with nothing pending would prove nothing.
    const size_t total = 4 << 20;
    EXPECT_EQ(connection->send(payloadOf(total)), 0);
    ASSERT_GT(connection->pendingSendBytes(), 0u);
    connection->setClosing();
    size_t received = 0;
    int result = 0;
    while ((result = connection->flushPending()) == 0) received += readAvailable(peer);
    // The flush that ends the loop may have put the last bytes into the socket, and the loop body
    // does not run again to read them.
    received += readAvailable(peer);
    EXPECT_EQ(result, Server::Connection::CLOSED_BY_USER);
    EXPECT_EQ(received, total);
    EXPECT_TRUE(log.holds("send [127.0.0.1:4242] close connection by user."));
}

TEST_F(PartsFixture, EndOfStreamBehindTheLastBytesHandsThePacketThenTheEndMark) {
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    ASSERT_EQ(::send(peer, "last", 4, 0), 4);
    ::shutdown(peer, SHUT_WR);  // the bytes and the end arrive before one read
    // The end of the stream is not an error: the call returns 0 and the connection remembers the
    // end, so the packet read with it is still delivered.
    EXPECT_EQ(connection->receiveStream(), 0);
    EXPECT_TRUE(connection->streamEnded());
    auto queued = drainQueue();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(std::string(queued[0]->buffer.begin(), queued[0]->buffer.end()), "last");
    EXPECT_FALSE(queued[0]->endOfStream);
    // The end mark is an entry of its own behind the last packet. It is not a close notice,
    // because replies may still go out to a peer that has shut down just its sending side.
    EXPECT_TRUE(queued[1]->endOfStream);
    EXPECT_FALSE(queued[1]->closed);
    // Nothing is read after the end: no second mark.
    EXPECT_EQ(connection->receiveStream(), 0);
    EXPECT_TRUE(drainQueue().empty());
    // The end closes as the peer's close once the pending replies are out.
    connection->setClosing(Server::CLOSE_BY_CLIENT);
    // Nothing is pending, so the flush reports the close at once, and closeTypeFor gives back the
    // type that was passed to setClosing.
    EXPECT_EQ(connection->closeTypeFor(connection->flushPending()), Server::CLOSE_BY_CLIENT);
}

TEST_F(PartsFixture, SendThatLeavesMoreThanThePendingLimitIsRefusedAndFreed) {
    adapter->setMaxPendingSendBytes(1 << 20);
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    EXPECT_EQ(connection->send(payloadOf(512 << 10)), 0);  // within the limit, partly unsent
    // The limit applies to what stays unsent after the write. 4 MiB more leaves well over the 1
    // MiB allowed, while the 512 KiB before could not exceed it even if none had been sent.
    EXPECT_EQ(connection->send(payloadOf(4 << 20)), Server::Connection::PENDING_ABOVE_LIMIT);
    EXPECT_EQ(connection->pendingSendBytes(), 0u);
    EXPECT_TRUE(log.holds("send [127.0.0.1:4242] pending reply bytes ")) << log.all();
    EXPECT_TRUE(log.holds(" above limit:1048576, connection closed"));

    adapter->setMaxPendingSendBytes(0);  // unbounded
    int other;
    std::unique_ptr<Server::Connection> unbounded(makeConnection(other));
    EXPECT_EQ(unbounded->send(payloadOf(16 << 20)), 0);
    // More than 8 MiB waiting is far above the limit used before, so a limit of 0 really switches
    // the check off.
    EXPECT_GT(unbounded->pendingSendBytes(), 8u << 20);
}

TEST_F(PartsFixture, PeerThatTakesTooLittleForThreeIntervalsIsCutOff) {
    adapter->setPendingSendLimit(1);
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    // The peer reads nothing in this test, so after the first write fills the socket each interval
    // sends 0 bytes, which are the three zeros in the log line.
    EXPECT_EQ(connection->send(payloadOf(4 << 20)), 0);
    int result = 0;
    int intervals = 0;
    while (result == 0 && intervals < 10) {
        clock.advanceSec(5);
        ++intervals;
        result = connection->checkSendProgress(server->nowSec());
    }
    EXPECT_EQ(result, Server::Connection::PEER_SLOW);
    EXPECT_EQ(connection->pendingSendBytes(), 0u);
    EXPECT_TRUE(log.holds("buffer queue send to slow, send size:, 0, 0, 0")) << log.find("slow");
    // Three slow intervals are needed; the fourth leaves room for a first check that does not
    // count as slow.
    EXPECT_LE(intervals, 4);
}

TEST_F(PartsFixture, BacklogThatNeverShrinksForTwelveIntervalsIsCutOff) {
    adapter->setPendingSendLimit(1);
    // With no minimum progress the rule for slow peers cannot end the connection first, which
    // leaves the rule for a growing backlog to be tested alone.
    adapter->setMinSendProgress(0);
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    EXPECT_EQ(connection->send(payloadOf(1 << 20)), 0);
    int result = 0;
    int intervals = 0;
    while (result == 0 && intervals < 30) {
        // Each round takes at most 16384 bytes and queues 65536, so at least 49152 more stay on
        // the way and the backlog does not shrink.
        readAvailable(peer, 16384);  // the peer takes a little ...
        clock.advanceSec(5);
        ++intervals;
        result = connection->send(payloadOf(65536));  // ... while more is queued
        if (result == 0) result = connection->checkSendProgress(server->nowSec());
    }
    EXPECT_EQ(result, Server::Connection::BACKLOG_GROWS);
    EXPECT_EQ(intervals, 12);
    EXPECT_TRUE(log.holds("buffer queue continues to accumulate data, queue size:"));
}

TEST_F(PartsFixture, WithTheDefaultLimitAnEmptiedBufferClearsTheHistory) {
    int peer;
    std::unique_ptr<Server::Connection> connection(makeConnection(peer));
    EXPECT_EQ(connection->send(payloadOf(4 << 20)), 0);
    for (int i = 0; i < 2; ++i) {
        clock.advanceSec(5);
        EXPECT_EQ(connection->checkSendProgress(server->nowSec()), 0);
    }
    // Reading and flushing alternate because each flush can write just as much as the peer has
    // made room for.
    while (connection->pendingSendBytes() > 0) {
        readAvailable(peer);
        EXPECT_EQ(connection->flushPending(), 0);
    }
    // With an empty buffer there is nothing to watch. This check is also the step that forgets the
    // two slow intervals recorded above.
    EXPECT_EQ(connection->checkSendProgress(server->nowSec()), Server::Connection::kNotWatched);
    // Two slow intervals were recorded; had they survived, one more would cut the peer off.
    EXPECT_EQ(connection->send(payloadOf(4 << 20)), 0);
    clock.advanceSec(5);
    EXPECT_EQ(connection->checkSendProgress(server->nowSec()), 0);
}

}  // namespace
}  // namespace kiv::test
