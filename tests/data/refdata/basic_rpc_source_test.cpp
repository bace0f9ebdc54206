// The reference-data loader over the real wire: the RPC client against the stand-in service on
// 127.0.0.1, with its scripted faults.

#include "data/refdata/basic_rpc_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "data/refdata/basic_adapter.h"
#include "data/refdata/service_protocol.h"
#include "framework/codec/zel_exception.h"
#include "framework/net/kiv_exception.h"
#include "framework/util/rz_file.h"
#include "support/data/basedata_fixture.h"
#include "support/data/basedata_servant.h"
#include "support/rpc/client_environment.h"

namespace {

namespace fs = std::filesystem;
using basedata_fixture::BaseDataServant;
using Tavrin::BasicZelProxyAdapter;

// A text that contains zero bytes must be passed as a std::string with an explicit length, or it
// ends at the first of them.
std::vector<char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The exact bytes are pinned because a round trip alone would not notice a change made to the
// encoder and the decoder together.
TEST(BaseDataWire, BodiesAreTheTaggedRecords) {
    algo::DataBaseReq request;
    request.version = "abc";
    request.fields = "constIndex";
    // The literal is split so that the letters after \x03 and \x0a are not read as more hex
    // digits. The length counts 3 + 3 + 2 + 10 + 1 = 19 bytes.
    EXPECT_EQ(Tavrin::encodeDataBaseRequest(request), bytes(std::string("\x1a\x16\x03" "abc" "\x36\x0a" "constIndex" "\x0b", 19)));
    request.version.clear();
    algo::DataBaseReq back;
    Tavrin::decodeDataBaseRequest(Tavrin::encodeDataBaseRequest(request), back);
    // An empty version has to survive the round trip, since that is how a full load is asked for.
    EXPECT_TRUE(back.version.empty());
    EXPECT_EQ(back.fields, "constIndex");

    algo::DataBaseRspBin reply;
    reply.version = "v";
    reply.binData = "z";
    // The call's return code travels in the same body as the reply and comes back as the decoder's
    // result.
    const auto body = Tavrin::encodeDataBaseReply(16, reply);
    // The first byte is zero, so without the length of 10 the string would be empty.
    EXPECT_EQ(body, bytes(std::string("\x00\x10\x2a\x06\x01v\x16\x01z\x0b", 10)));
    algo::DataBaseRspBin decoded;
    EXPECT_EQ(Tavrin::decodeDataBaseReply(body, decoded), 16);
    EXPECT_EQ(decoded.version, "v");
    EXPECT_EQ(decoded.binData, "z");
    // Either required field missing, or a truncated body, raises.
    for (const auto& broken : {bytes(std::string("\x00\x10", 2)), bytes(std::string("\x2a\x0b", 2)),
                               std::vector<char>(body.begin(), body.end() - 3), std::vector<char>()})
        EXPECT_THROW(Tavrin::decodeDataBaseReply(broken, decoded), kiv::ZelDecodeException);
}

// Each test runs its own server on a thread inside the test process, so the servant's counters and
// faults can be reached directly while the calls go through a real socket.
class BaseDataRpcThread : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavrin_basedata_rpc_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        servant = std::make_unique<BaseDataServant>(basedata_fixture::makeDataBase());
        server = new kiv::RZ_EpollServer(1);
        // The servant reports the port it was given, and slot() passes it on; 0 means that binding
        // failed.
        port = servant->bind(*server);
        ASSERT_NE(port, 0);
        serverThread = std::thread([s = server] { s->waitForShutdown(); });
    }
    void TearDown() override {
        // Held replies are let go before the server is asked to stop, and the thread is joined
        // before the fixture goes away, because destroying a thread that was not joined ends the
        // process.
        servant->releaseSlowReplies();
        server->requestStop();
        serverThread.join();
        fs::remove_all(dir);
    }

    ::ServiceEndpoint slot(const std::string& servantName = BaseDataServant::kBinaryServant, bool http = false) {
        ::ServiceEndpoint s;
        // Both servant names are reached at the same host and port; the name and the HTTP flag
        // tell them apart.
        s.is_set = true;
        s.is_http = http;
        s.servant = servantName;
        s.endpoint.setHost("127.0.0.1");
        s.endpoint.setPort(port);
        return s;
    }
    std::unique_ptr<BasicZelProxyAdapter> adapter(const ::ServiceEndpoint& s, uint32_t freshnessMs = 5000,
                                                  const std::string& cacheDir = "") {
        // The map is sent along with the calls, and the first test reads its entry back on the
        // server side. The time limit applies to the call that checks the cache.
        auto made = std::make_unique<BasicZelProxyAdapter>(s, cacheDir.empty() ? dir : cacheDir,
                                                           std::map<std::string, std::string>{{"X-GUID", "g-1"}},
                                                           freshnessMs);
        made->setSleeper([this](int64_t ms) { pauses.push_back(ms); });
        return made;
    }
    std::unique_ptr<BasicZelProxyAdapter> adapter() { return adapter(slot()); }
    std::string read(const std::string& name) { return kiv::RZ_File::readAll(dir + "/" + name); }
    // A first load that leaves both files.
    algo::DataBase primeCache() {
        algo::DataBase data;
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns data.
        EXPECT_TRUE(adapter()->load_basic(true, data));
        return data;
    }

    std::string dir;
    std::unique_ptr<BaseDataServant> servant;
    kiv::RZ_AutoPtr<kiv::RZ_EpollServer> server;
    std::thread serverThread;
    uint16_t port = 0;
    std::vector<int64_t> pauses;
};

TEST_F(BaseDataRpcThread, FirstStartWritesBothFilesAndAValidCacheCostsOneCall) {
    const algo::DataBase data = primeCache();
    ASSERT_EQ(servant->calls(), 5);
    std::vector<std::string> fields;
    for (const auto& r : servant->requests()) {
        fields.push_back(r.fields);
        EXPECT_TRUE(r.version.empty());
    }
    // One request per batch arrives, in the order of batchFields().
    EXPECT_EQ(fields, BasicZelProxyAdapter::batchFields());
    EXPECT_EQ(servant->lastContext().at("X-GUID"), "g-1");
    // The record put together from five replies must equal the one the servant was given.
    EXPECT_EQ(Tavrin::encodeDataBase(data), Tavrin::encodeDataBase(basedata_fixture::makeDataBase()));
    EXPECT_EQ(read("version"), "v1");
    EXPECT_FALSE(read("basedata.cache").empty());

    auto second = adapter();
    algo::DataBase again;
    ASSERT_TRUE(second->load_basic(true, again));
    ASSERT_EQ(servant->calls(), 6);
    EXPECT_EQ(servant->requests().back().version, "v1");
    // The check asks for the first batch with the cached version, so a newer answer already
    // delivers that batch.
    EXPECT_EQ(servant->requests().back().fields, "marketSessions,tradingDays");
    EXPECT_EQ(Tavrin::encodeDataBase(again), Tavrin::encodeDataBase(data));

    // Newer data on the service: one freshness call that sees it, then the other four batches.
    algo::DataBase newer = basedata_fixture::makeDataBase();
    newer.refDatas.pop_back();
    servant->setData(newer, "v2");
    algo::DataBase fresh;
    ASSERT_TRUE(adapter()->load_basic(true, fresh));
    // 6 calls so far, plus the check that finds v2 and the other four batches, make 11.
    EXPECT_EQ(servant->calls(), 11);
    EXPECT_EQ(fresh.refDatas.size(), newer.refDatas.size());
    EXPECT_EQ(read("version"), "v2");
}

TEST_F(BaseDataRpcThread, TheHttpCarriedServantNameLoadsToo) {
    algo::DataBase data;
    ASSERT_TRUE(adapter(slot(BaseDataServant::kHttpServant, true))->load_basic(false, data));
    EXPECT_EQ(servant->calls(), 5);
    EXPECT_EQ(data.refDatas.size(), basedata_fixture::makeDataBase().refDatas.size());
}

TEST_F(BaseDataRpcThread, VersionFileWithoutCacheFileLoadsInFull) {
    std::ofstream(dir + "/version") << "v1";
    algo::DataBase data;
    ASSERT_TRUE(adapter()->load_basic(true, data));
    EXPECT_EQ(servant->calls(), 5);
    // The version must be left out here: sending v1 would bring the answer 16, no change, with no
    // cached data to fall back on.
    EXPECT_TRUE(servant->requests().front().version.empty());
    EXPECT_FALSE(data.refDatas.empty());
}

TEST_F(BaseDataRpcThread, NotReadyElevenTimesFailsAfterElevenCalls) {
    servant->failNotReady(11);
    algo::DataBase data;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(adapter()->load_basic(true, data));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("load base data failed"), std::string::npos);
    // The count is taken at the servant, so it also shows that the client underneath does not
    // repeat calls by itself.
    EXPECT_EQ(servant->calls(), 11);
    EXPECT_EQ(pauses, std::vector<int64_t>(11, BasicZelProxyAdapter::kNotReadyPauseMs));
    EXPECT_FALSE(fs::exists(dir + "/version"));
}

TEST_F(BaseDataRpcThread, CallsRaisingOnEveryAttemptGive57) {
    struct Case {
        const char* name;
        ::ServiceEndpoint slot;
        // Tells whether the servant raises the fault itself. A call to an unknown name is turned
        // down without it, so its counter is checked for the scripted case alone.
        bool scripted;
    } cases[] = {{"server error", slot(), true}, {"unknown servant", slot("no.such.Servant"), false}};
    for (const auto& c : cases) {
        // Eleven faults match the eleven attempts exactly; with ten the last attempt would
        // succeed, and with more some would be left for the next case.
        servant->failWithServerError(c.scripted ? 11 : 0);
        // The pauses of all adapters go into one list, so it has to be emptied for each case.
        pauses.clear();
        const int before = servant->calls();
        auto loader = adapter(c.slot);
        std::string version;
        algo::DataBase data;
        EXPECT_EQ(loader->load_basic_by_fields("exFactors", version, data), 57) << c.name;
        EXPECT_EQ(pauses, std::vector<int64_t>(11, BasicZelProxyAdapter::kFailurePauseMs)) << c.name;
        if (c.scripted) {
            EXPECT_EQ(servant->calls() - before, 11) << c.name;
        }
    }
    servant->failWithServerError(11);
    algo::DataBase data;
    EXPECT_FALSE(adapter()->load_basic(true, data));
}

TEST_F(BaseDataRpcThread, CorruptPayloadGives11AndTheStartGoesOn) {
    servant->corruptPayload(1);
    std::string version;
    algo::DataBase data;
    // One corrupted reply is enough for 11, so this failure is not tried again: a second attempt
    // would have got a good reply.
    EXPECT_EQ(adapter()->load_basic_by_fields("exFactors", version, data), 11);
    servant->corruptPayload(1);
    // Without the cache there is nothing to fall back on, so the same fault makes the load fail,
    // though without an exception.
    EXPECT_NO_THROW(EXPECT_FALSE(adapter()->load_basic(false, data)));

    // A corrupt answer to the freshness call keeps the cache file's data.
    const algo::DataBase cached = primeCache();
    // The newer data is empty, so taking over any part of it would show in the comparison below.
    servant->setData(algo::DataBase(), "v2");
    servant->corruptPayload(1);
    algo::DataBase kept;
    ASSERT_TRUE(adapter()->load_basic(true, kept));
    EXPECT_EQ(Tavrin::encodeDataBase(kept), Tavrin::encodeDataBase(cached));
    // The version file must stay at v1 along with the cached data, so that the next start still
    // asks for v2.
    EXPECT_EQ(read("version"), "v1");
}

TEST_F(BaseDataRpcThread, FreshnessCallTimesOutOnceAndKeepsTheCache) {
    const algo::DataBase cached = primeCache();
    const int before = servant->calls();
    struct Case {
        const char* name;
        // A null pointer marks the slow reply, because replySlowly takes two arguments and does
        // not fit this type.
        void (BaseDataServant::*fault)(int);
    } cases[] = {{"slow reply", nullptr}, {"dropped connection", &BaseDataServant::dropConnection}};
    for (const auto& c : cases) {
        if (c.fault) {
            (servant.get()->*c.fault)(1);
        } else {
            // The reply is held far longer than the limit of 300 given to the adapter, so the call
            // can end only by timing out.
            servant->replySlowly(1, 600000);
        }
        algo::DataBase kept;
        ASSERT_TRUE(adapter(slot(), 300)->load_basic(true, kept)) << c.name;
        EXPECT_EQ(Tavrin::encodeDataBase(kept), Tavrin::encodeDataBase(cached)) << c.name;
        EXPECT_TRUE(pauses.empty()) << c.name;  // one attempt, no retry
        // The held reply is let go before the next case, so that case starts with nothing pending
        // on the server.
        servant->releaseSlowReplies();
    }
    EXPECT_EQ(servant->calls() - before, 2);
}

// Used directly, the source lets exceptions through; turning them into codes such as 57 is the
// adapter's work.
TEST_F(BaseDataRpcThread, TheSourceRaisesOnTimeOutAndTakesItsTimeOutPerCall) {
    auto source = Tavrin::makeRpcBaseDataSource(slot(), {});
    ASSERT_TRUE(source);
    // This is the proxy's default limit. The last argument of getDataBaseBin replaces it for a
    // single call, as the 200 below shows.
    EXPECT_EQ(source->proxy()->getSyncTimeout(), BasicZelProxyAdapter::kCallTimeoutMs);
    EXPECT_NO_THROW(source->proxy()->kiv_ping());
    // The server answers, but it has no function of that name, which raises its own exception
    // type.
    EXPECT_THROW(source->proxy()->invokeSync(0, "getDataBase", {}), kiv::KivServerNoFuncException);
    algo::DataBaseReq request;
    request.fields = "exFactors";
    algo::DataBaseRspBin reply;
    servant->replySlowly(1, 600000);
    EXPECT_THROW(source->getDataBaseBin(request, reply, 200), kiv::KivSyncCallTimeoutException);
    servant->releaseSlowReplies();
    // Once the held reply is let go, the same source answers again.
    EXPECT_EQ(source->getDataBaseBin(request, reply, 10000), 0);
    EXPECT_EQ(reply.version, "v1");
    request.version = "v1";
    // "No change" is an ordinary return value and not an exception, so callers have to check for
    // it.
    EXPECT_EQ(source->getDataBaseBin(request, reply, 10000), 16);
}

TEST_F(BaseDataRpcThread, AnUnwritableFolderStillLoads) {
    std::ofstream(dir + "/plain") << "x";
    algo::DataBase data;
    EXPECT_TRUE(adapter(slot(), 5000, dir + "/plain/cache")->load_basic(true, data));
    EXPECT_FALSE(data.refDatas.empty());
    EXPECT_FALSE(fs::exists(dir + "/plain/cache/basedata.cache"));
}

// A whole market's reference data is about 20 MB in one reply (here 20,010 instruments whose
// names do not compress): it loads over the binary form.
TEST_F(BaseDataRpcThread, AReplyOfTwentyMegabytesLoads) {
    algo::DataBase big = basedata_fixture::makeDataBase();
    // This must be a copy: push_back below may move the vector's storage, and a reference to its
    // first element would then dangle.
    const algo::RefData model = big.refDatas.front();
    // The fixed seed gives the same names in each run.
    std::mt19937 gen(20010);
    for (int i = 0; i < 20010; ++i) {
        algo::RefData r = model;
        r.symbol = std::to_string(100000 + i) + ".XX";
        // The names alone take 20010 * 1048 = 20,970,480 bytes, 1040 short of 20 << 20 =
        // 20,971,520; the other fields carry the record past it.
        r.name.resize(1048);
        // Adding 0 to 89 to '!' gives the printable characters from '!' to 'z'.
        for (char& c : r.name) c = static_cast<char>('!' + gen() % 90);
        big.refDatas.push_back(std::move(r));
    }
    ASSERT_GT(Tavrin::encodeDataBase(big).size(), 20u << 20);
    servant->setData(big, "v-big");
    algo::DataBase data;
    ASSERT_TRUE(adapter()->load_basic(false, data));
    ASSERT_EQ(data.refDatas.size(), big.refDatas.size());
    // The last instrument lies at the end of the list, so its name shows that the tail of the
    // reply arrived intact.
    EXPECT_EQ(data.refDatas.back().name, big.refDatas.back().name);
}

// A peer on 127.0.0.1 that answers every request with the head of a frame announcing
// `announced` bytes and then waits for the client to hang up.
class AnnouncingPeer {
  public:
    explicit AnnouncingPeer(uint32_t announced) : announced_(announced) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the system choose a free one; getsockname then reads it
        // back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The thread starts last, because serve() needs the listening socket and the announced
        // length.
        thread_ = std::thread([this] { serve(); });
    }
    ~AnnouncingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown makes a blocked accept fail, which ends serve(). The socket is closed after
        // the join so that its number cannot be reused while the thread still holds it. A client
        // that is still connected would keep the join waiting.
        thread_.join();
        ::close(listener_);
    }
    uint16_t port = 0;
    // Atomic because the serving thread writes it while the test thread reads it.
    std::atomic<int> requests{0};

  private:
    void serve() {
        while (true) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char buffer[4096];
            if (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                // A connection is counted once, whatever it sends later, so this is also the
                // number of connections that carried a request.
                ++requests;
                unsigned char head[20] = {};
                // Writes the length with the highest byte first: 210000000 is 0x0C845880 and goes
                // out as 0C 84 58 80. The other 16 bytes of the head stay zero.
                for (int i = 0; i < 4; ++i) head[i] = static_cast<unsigned char>(announced_ >> (24 - 8 * i));
                ::send(fd, head, sizeof head, MSG_NOSIGNAL);
                // Nothing more is sent; the loop discards input until the client closes, and then
                // the next connection can be accepted.
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
            }
            ::close(fd);
        }
    }
    uint32_t announced_;
    int listener_ = -1;
    std::thread thread_;
};

// A frame announcing 210 MB is refused from its length alone: each attempt fails at once, on a
// connection of its own, with only the frame's head ever sent.
TEST_F(BaseDataRpcThread, AFrameBeyondTheBoundIsRefusedBeforeAllocation) {
    // If the bound were ever raised past this size, the frame would be allowed and the test would
    // no longer show a refusal.
    ASSERT_GT(210000000u, Tavrin::kDataServiceMaxReply);
    AnnouncingPeer peer(210000000);
    ::ServiceEndpoint s = slot();
    s.endpoint.setPort(peer.port);
    std::string version;
    algo::DataBase data;
    // A refused frame counts as a call that raised, so it is tried eleven times and ends in 57
    // like the other failures. The temporary adapter is gone after this statement, before the peer
    // is destroyed.
    EXPECT_EQ(adapter(s)->load_basic_by_fields("exFactors", version, data), 57);
    EXPECT_EQ(peer.requests.load(), 11);
    EXPECT_EQ(pauses, std::vector<int64_t>(11, BasicZelProxyAdapter::kFailurePauseMs));
}

}  // namespace
