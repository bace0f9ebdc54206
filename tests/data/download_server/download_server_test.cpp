// The local download server over real loopback sockets: framing, request checks, answers, the
// job rules (one per connection, bounded queue, one at a time), failures of the download
// object, binding, and the owner check of accepted connections.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

#include "data/download/download_request.h"
#include "data/download/download_server.h"
#include "data/download/peer_uid.h"
#include "server_test_util.h"

namespace {

using server_test::RawClient;
using server_test::RecordingApi;
using Tavrin::DownloadServer;

class DownloadServerThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        api = std::make_shared<RecordingApi>();
        server = std::make_unique<DownloadServer>(api);
        ASSERT_TRUE(server->bind(0));
        port = server->boundPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        api->openGate();
        server.reset();
    }

    std::shared_ptr<RecordingApi> api;
    std::unique_ptr<DownloadServer> server;
    uint16_t port = 0;
};

// The refusal lines a server writes, kept for the test thread.
class RefusalLines {
  public:
    void attach(DownloadServer& server) {
        server.setRefusalSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const std::string kGood = R"(1{"table": "BAR_DAY_1_CS", "startDate": 20240102, "endDate": 20240105})";

TEST_F(DownloadServerThreadTest, AnswersEachRequestForm) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        int calls;  // sync_data calls the request adds
    };
    const std::vector<Case> cases = {
        {"heartbeat", "0", "0", 0},
        {"heartbeat with bytes after it", "0xyz", "0", 0},
        {"array", "1[1, 2]", "100", 0},
        {"string date", R"(1{"table": "T", "startDate": "20240102", "endDate": 20240105})", "100", 0},
        {"missing table", R"(1{"startDate": 20240102, "endDate": 20240105})", "100", 0},
        {"table not a string", R"(1{"table": 7, "startDate": 20240102, "endDate": 20240105})", "100", 0},
        {"missing end", R"(1{"table": "T", "startDate": 20240102})", "100", 0},
        {"symbol not a string", R"(1{"table": "T", "startDate": 1, "endDate": 2, "symbols": ["A", 3]})", "100", 0},
        {"date beyond int", R"(1{"table": "T", "startDate": 1e12, "endDate": 2})", "100", 0},
        {"does not parse", R"(1{"table": tru})", "100", 0},
        {"good", kGood, "0", 1},
        {"fractional dates", R"(1{"table": "T", "startDate": 20240102.9, "endDate": 20240105.5})", "0", 1},
        {"symbols not an array", R"(1{"table": "T", "startDate": 1, "endDate": 2, "symbols": "A"})", "0", 1},
        {"brace inside a string", R"(1{"table": "a}\"{b", "startDate": 1, "endDate": 2, "symbols": ["x", "y"]})",
         "0", 1},
    };
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    size_t calls = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(client.exchange(c.request), c.answer) << c.name;
        calls += static_cast<size_t>(c.calls);
        EXPECT_EQ(api->callsSoFar().size(), calls) << c.name;
    }
    const auto seen = api->callsSoFar();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].table, "BAR_DAY_1_CS");
    EXPECT_FALSE(seen[0].force);
    EXPECT_EQ(seen[1].start, 20240102);  // cut, not rounded
    EXPECT_EQ(seen[1].end, 20240105);
    EXPECT_TRUE(seen[2].symbols.empty());
    EXPECT_EQ(seen[3].table, "a}\"{b");
    EXPECT_EQ(seen[3].symbols, (std::vector<std::string>{"x", "y"}));
}

TEST_F(DownloadServerThreadTest, AnswersWhatTheDownloadObjectSaysOrRaises) {
    struct Case {
        int code;
        std::string raise;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {21, "", "21"},
        {0, "not found adaptor for NOPE,please check the factor you need!!!", "20"},
        {0, "anything else", "13"},
        {0, "", "0"},  // the worker lives on after the failures
    };
    RawClient client(port);
    for (const Case& c : cases) {
        api->answer(c.code, c.raise);
        EXPECT_EQ(client.exchange(kGood), c.answer) << c.raise;
    }
}

TEST_F(DownloadServerThreadTest, ARequestInPiecesIsOneRequest) {
    RawClient client(port);
    const std::string request = R"(1{"table": "T", "startDate": 20240102, "endDate": 20240105, "symbols": ["A"]})";
    const size_t third = request.size() / 3;
    // Pauses let the pieces arrive as separate receives; the outcome is the same if they do not.
    for (const std::string& piece : {request.substr(0, third), request.substr(third, third), request.substr(2 * third)}) {
        ASSERT_TRUE(client.send(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(client.answer(), "0");
    EXPECT_EQ(client.exchange("0"), "0");  // nothing else was answered before the heartbeat
    EXPECT_EQ(api->callsSoFar().size(), 1u);
}

TEST_F(DownloadServerThreadTest, ARequestOverFourMebibytesIsRefusedAndClosed) {
    const std::string head = R"(1{"table": ")";
    const std::string tail = R"(", "startDate": 1, "endDate": 2})";
    const size_t limit = Tavrin::RequestAccumulator::kMaxRequestBytes;
    {
        RawClient client(port);  // exactly the limit: served
        EXPECT_EQ(client.exchange(head + std::string(limit - head.size() - tail.size(), 'x') + tail), "0");
    }
    RawClient client(port);
    ASSERT_TRUE(client.send(head + std::string(limit + 1 - head.size() - tail.size(), 'x') + tail));
    EXPECT_EQ(client.answer(), "100");
    EXPECT_EQ(client.answer(), std::nullopt);  // closed
    EXPECT_EQ(api->callsSoFar().size(), 1u);
}

TEST_F(DownloadServerThreadTest, JobsRunOneAtATimeOnePerConnection) {
    api->closeGate();
    RawClient first(port), second(port);
    ASSERT_TRUE(first.send(kGood));
    api->awaitCalls(1);
    ASSERT_TRUE(second.send(kGood));
    EXPECT_EQ(second.exchange("0"), "0");  // its job is queued behind the first
    // Heartbeats are answered while a job runs; a second job on the same connection is refused.
    EXPECT_EQ(first.exchange("0"), "0");
    EXPECT_EQ(first.exchange(kGood), "100");
    api->openGate();
    EXPECT_EQ(first.answer(), "0");
    EXPECT_EQ(second.answer(), "0");
    EXPECT_EQ(api->callsSoFar().size(), 2u);
    EXPECT_EQ(api->mostAtOnce(), 1);
}

// A client that half-closes right after its request still gets the job's answer, then the close.
TEST_F(DownloadServerThreadTest, HalfCloseAfterARequestGetsTheJobsAnswerThenTheClose) {
    api->closeGate();
    RawClient asker(port), other(port);
    ASSERT_TRUE(asker.send(kGood));
    api->awaitCalls(1);
    asker.halfClose();
    // The end of the asker's stream was read before this heartbeat, and the one handle thread
    // took it before the heartbeat: the job's answer comes after the end was seen.
    EXPECT_EQ(other.exchange("0"), "0");
    api->openGate();
    EXPECT_EQ(asker.answer(), "0");
    EXPECT_EQ(asker.answer(), std::nullopt);  // closed after the answer
}

TEST_F(DownloadServerThreadTest, AtMostSixtyFourJobsWait) {
    api->closeGate();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < DownloadServer::kMaxPendingJobs; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->send(kGood));
        // The heartbeat's answer shows the request before it was taken.
        ASSERT_EQ(clients.back()->exchange("0"), "0") << i;
    }
    RawClient extra(port);
    EXPECT_EQ(extra.exchange(kGood), "100");
    api->openGate();
    for (auto& client : clients) EXPECT_EQ(client->answer(), "0");
    EXPECT_EQ(extra.exchange(kGood), "0");  // room again
}

TEST_F(DownloadServerThreadTest, AReleasedDownloadObjectAnswersMinusOne) {
    RawClient client(port);
    api.reset();
    EXPECT_EQ(client.exchange(kGood), "-1");
    EXPECT_EQ(client.exchange("0"), "0");
    api = std::make_shared<RecordingApi>();  // for TearDown
}

TEST_F(DownloadServerThreadTest, BindingTwiceFailsAndTheFirstBindingServes) {
    EXPECT_FALSE(server->bind(0));
    DownloadServer other(api);
    EXPECT_FALSE(other.bind(port));  // taken
    RawClient client(port);
    EXPECT_EQ(client.exchange("0"), "0");
}

TEST_F(DownloadServerThreadTest, ConnectionsOfOurOwnUserAreAcceptedOthersClosedAtOnce) {
    // The real lookup finds this process's own connection.
    RawClient client(port);
    EXPECT_EQ(client.exchange("0"), "0");

    RefusalLines refusals;
    DownloadServer picky(api);
    picky.setPeerUidLookup([](const DownloadServer::AcceptInfo&) { return std::optional<uid_t>(::geteuid() + 1); });
    refusals.attach(picky);
    ASSERT_TRUE(picky.bind(0));
    for (int i = 0; i < 3; ++i) {
        RawClient stranger(picky.boundPort());
        stranger.send("0");
        EXPECT_EQ(stranger.answer(), std::nullopt);
    }
    EXPECT_EQ(refusals.lines().size(), 1u);  // rate-limited
}

// The peer of our own connection is found by either lookup; a four-tuple that exists nowhere
// is not.
TEST_F(DownloadServerThreadTest, PeerLookupsFindTheOwnerOfALoopbackConnection) {
    RawClient client(port);
    ASSERT_EQ(client.exchange("0"), "0");
    std::vector<DownloadServer::AcceptInfo> seen;
    std::mutex seenMutex;
    DownloadServer watching(api);
    watching.setPeerUidLookup([&](const DownloadServer::AcceptInfo& peer) {
        std::lock_guard lock(seenMutex);
        seen.push_back(peer);
        return std::optional<uid_t>(::geteuid());
    });
    ASSERT_TRUE(watching.bind(0));
    RawClient other(watching.boundPort());
    ASSERT_EQ(other.exchange("0"), "0");
    DownloadServer::AcceptInfo peer;
    {
        std::lock_guard lock(seenMutex);
        ASSERT_EQ(seen.size(), 1u);
        peer = seen[0];
    }
    // `other` is still open, so its socket is in the kernel's tables.
    EXPECT_EQ(Tavrin::peerUidBySockDiag(peer.peerAddress, peer.peerPort, peer.localAddress, peer.localPort),
              ::geteuid());
    if (::access("/proc/net/tcp", R_OK) == 0) {
        EXPECT_EQ(Tavrin::peerUidByProcNet(peer.peerAddress, peer.peerPort, peer.localAddress, peer.localPort),
                  ::geteuid());
    }
    EXPECT_EQ(Tavrin::loopbackPeerUid(peer.peerAddress, 1, peer.localAddress, peer.localPort), std::nullopt);
    EXPECT_EQ(Tavrin::loopbackPeerUid("::1", peer.peerPort, peer.localAddress, peer.localPort), std::nullopt);
}

// A process of another user connects twice: closed at once without an answer, logged once.
TEST_F(DownloadServerThreadTest, AnotherUsersProcessIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    RefusalLines refusals;
    DownloadServer owner(api);
    refusals.attach(owner);
    ASSERT_TRUE(owner.bind(0));
    const uint16_t ownerPort = owner.boundPort();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: the parent's other threads do not exist in the child.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(ownerPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
            ::send(fd, "0", 1, MSG_NOSIGNAL);
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, 30000) <= 0) ::_exit(4);
            char answer[16];
            if (::recv(fd, answer, sizeof answer, 0) > 0) ::_exit(1);  // served
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served, 2: could not become nobody, 3: no connection, 4: no close";
    RawClient own(ownerPort);  // our own user is still served
    EXPECT_EQ(own.exchange("0"), "0");
    const std::vector<std::string> lines = refusals.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("uid " + std::to_string(uid)), std::string::npos) << lines[0];
}

}  // namespace
