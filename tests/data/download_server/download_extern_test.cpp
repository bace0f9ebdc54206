// The client of the local download server against the real server: request bytes, results,
// the long synchronisation with heartbeats running, the catch-up of its read-only cache, and a
// server that cannot be reached.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/eno_codes.h"
#include "data/download/download_extern.h"
#include "data/download/download_proxy.h"
#include "data/download/download_request.h"
#include "data/download/download_server.h"
#include "server_test_util.h"
#include "tests/data/cache/cache_fixture.h"

namespace {

using server_test::RecordingApi;
using Tavrin::DownloadExternProxy;
using Tavrin::DownloadServer;

// Checks the client proxy from the request bytes it sends to the rows it reads back. The first
// test needs no socket: it builds requests and parses them again. The shared fixture puts a real
// server, once bound, in front of a recording object whose answers and gate the test controls, so
// a job can be held open while the client waits. The last test uses a download manager and an
// adaptor instead, which store rows into a cache that the client reads through a second, read-only
// instance.
TEST(DownloadRequestBytes, AreTheHistoricalPiecesWithNamesWrittenAsJsonStrings) {
    struct Case {
        std::string table;
        std::vector<std::string> symbols;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"BAR_DAY_1_CS", {}, R"(1{"table": "BAR_DAY_1_CS", "startDate": 20240102, "endDate": 20240105})"},
        {"BAR_MIN_1_SH",
         {"600000.SH", "600001.SH"},
         R"(1{"table": "BAR_MIN_1_SH", "startDate": 20240102, "endDate": 20240105, "symbols": ["600000.SH", "600001.SH"]})"},
        {"", {"A"}, R"(1{"table": "", "startDate": 20240102, "endDate": 20240105, "symbols": ["A"]})"},
        {"a\"b\\c", {"x\"y"}, R"(1{"table": "a\"b\\c", "startDate": 20240102, "endDate": 20240105, "symbols": ["x\"y"]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tavrin::buildSyncRequest(c.table, 20240102, 20240105, c.symbols), c.bytes);
        Tavrin::SyncRequest back;
        // The builder puts the character 1 in front of the JSON and the parser takes the JSON
        // alone, so the first byte is cut off.
        ASSERT_EQ(Tavrin::parseSyncRequest(c.bytes.substr(1), back), 0) << c.bytes;
        EXPECT_EQ(back.table, c.table);
        EXPECT_EQ(back.symbols, c.symbols);
    }
}

// SetUp creates the server but leaves it unbound, so a test can set the idle time first. The
// server is declared after api and is therefore destroyed before it.
class DownloadClientThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        api = std::make_shared<RecordingApi>();
        server = std::make_unique<DownloadServer>(api);
    }
    // A failed ASSERT returns from this helper only; the test body would go on with port still 0.
    void bind() {
        ASSERT_TRUE(server->bind(0));
        port = server->boundPort();
    }
    // A test that stops early may leave a job held at the gate; opening it lets the job go on
    // before the server is destroyed.
    void TearDown() override { api->openGate(); }

    std::shared_ptr<RecordingApi> api;
    std::unique_ptr<DownloadServer> server;
    uint16_t port = 0;
};

TEST_F(DownloadClientThreadTest, ReturnsTheServersCodeAndSendsNamesIntact) {
    bind();
    DownloadExternProxy client(port);
    const std::vector<std::string> symbols{"6\"0\\1.SH"};
    api->answer(Tavrin::ENO_PARAM_UNSUPPORTED);
    // The start lies after the end, yet the request still reaches the download object and its code
    // comes back: the two calls counted below include this one.
    EXPECT_EQ(client.sync_data("T\"Q\\B", 20240105, 20240102, symbols, false), Tavrin::ENO_PARAM_UNSUPPORTED);
    api->answer(0);
    EXPECT_EQ(client.sync_data("T\"Q\\B", 20240102, 20240105, symbols, true), 0);
    const auto calls = api->callsSoFar();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].table, "T\"Q\\B");
    EXPECT_EQ(calls[1].symbols, symbols);
    EXPECT_FALSE(calls[1].force);  // force is not carried
    EXPECT_EQ(client.clear_data(""), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_TRUE(client.get_cache_dates("T").empty());  // no cache handed over
    EXPECT_TRUE(client.heartbeat());
}

TEST_F(DownloadClientThreadTest, AnAnswerThatIsNoNumberGivesThirteen) {
    // A listener that answers the heartbeat and then anything but a number.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname writes it back into
    // address for the client.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string received;
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        for (const char* answer : {"0", "twelve"}) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // Each round overwrites the text, so after two rounds it holds the synchronisation
            // request and no longer the heartbeat.
            received.assign(buffer, static_cast<size_t>(n));
            ::send(fd, answer, std::strlen(answer), MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    {
        DownloadExternProxy client(ntohs(address.sin_port));
        EXPECT_EQ(client.sync_data("T", 1, 2, {}, false), Tavrin::ENO_DATA_RD_EXCEPTION);
        client.release();
    }
    // The peer thread writes received, so the text may be read only after the join.
    peer.join();
    ::close(listener);
    EXPECT_EQ(received, R"(1{"table": "T", "startDate": 1, "endDate": 2})");
}

TEST_F(DownloadClientThreadTest, NoServerFailsConstructionWithThePort) {
    bind();
    // Binding first gives a port number that is known to be free again once the server is
    // destroyed.
    const uint16_t unused = port;
    server.reset();  // nothing listens there now
    try {
        DownloadExternProxy client(unused);
        FAIL() << "constructed without a server";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[ENO_DATA_NOT_READY]can't connect to download server at port[" + std::to_string(unused) + "]");
    }
}

// The job outlasts the server's idle time while heartbeats fall due: the answer still arrives.
TEST_F(DownloadClientThreadTest, ASynchronisationLongerThanTheIdleTimeReturnsItsCode) {
    server->setIdleTimeoutMs(2000);
    bind();
    DownloadExternProxy client(port, 300);
    // The gate is closed before the request goes out, so the job cannot finish before the opener
    // thread allows it.
    api->closeGate();
    std::thread opener([&] {
        api->awaitCalls(1);
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the job's length, not an ordering
        // The code is set while the job is still held, and the gate opens afterwards, so the held
        // call returns this code. The job lasts 5 s against an idle time of 2 s, with heartbeats
        // due every 300 ms.
        api->answer(Tavrin::ENO_PARAM_UNSUPPORTED);
        api->openGate();
    });
    EXPECT_EQ(client.sync_data("T", 1, 2, {}, false), Tavrin::ENO_PARAM_UNSUPPORTED);
    opener.join();
    EXPECT_TRUE(client.heartbeat());
    // A single recorded call shows that the client waited for its answer and did not send the
    // request again.
    EXPECT_EQ(api->callsSoFar().size(), 1u);
}

TEST_F(DownloadClientThreadTest, AConnectionTheServerClosedWhenIdleIsOpenedAgain) {
    server->setIdleTimeoutMs(2000);
    bind();
    // With an hour between heartbeats nothing keeps the connection busy, so the server drops it
    // after 2 s and sync_data has to connect anew.
    DownloadExternProxy client(port, 3600 * 1000);
    ASSERT_EQ(server->openConnections(), 1);
    while (server->openConnections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.sync_data("T", 1, 2, {}, false), 0);
}

TEST_F(DownloadClientThreadTest, HeartbeatsFailWhileTheServerIsGoneAndRecoverWhenItIsBack) {
    bind();
    DownloadExternProxy client(port, 3600 * 1000);
    server.reset();
    EXPECT_FALSE(client.heartbeat());
    EXPECT_LT(client.sync_data("T", 1, 2, {}, false), 0);
    server = std::make_unique<DownloadServer>(api);
    // The new server must take the same port, since the client was given that number once, at
    // construction.
    ASSERT_TRUE(server->bind(port));
    EXPECT_TRUE(client.heartbeat());
    EXPECT_EQ(client.sync_data("T", 1, 2, {}, false), 0);
}

// The owner's download manager stores the rows in its cache; the client reads a secondary
// instance of it and sees the record right after sync_data.
class DownloadCatchUpThreadTest : public cache_test::CacheTest {};

// Serves one table and says no to both the range and the symbol route, which leaves
// download_one_day to store one bar per requested day.
class StoringAdaptor : public Tavrin::DownloadInterface {
  public:
    explicit StoringAdaptor(std::shared_ptr<Tavrin::DataCacheProxy> cache) : cache_(std::move(cache)) {}
    int download_one_day(const std::string& table, int date) override {
        algo::KBar bar;
        bar.symbol = "600000.CS";
        bar.tradeDate = date;
        // Widened before multiplying: 20240102 * 1000 is 20240102000, beyond the range of a 32-bit
        // int.
        bar.timeStop = int64_t{date} * 1000;
        bar.close = 10;
        return cache_->save_data(table, 3, 1, bar);
    }
    int download_by_range(const std::string&, int, int) override { return Tavrin::ENO_DO_NOT_SUPPORT; }
    int download_min_kbar(const std::string&, const std::vector<std::string>&, int) override {
        return Tavrin::ENO_DO_NOT_SUPPORT;
    }
    bool is_support_table(const std::string& table) override { return table == "BAR_DAY_1_CS"; }
    bool is_download_by_range(const std::string&) override { return false; }
    bool is_download_by_symbols(const std::string&) override { return false; }
    void resolve_tables(std::vector<std::string>&) override {}

  private:
    std::shared_ptr<Tavrin::DataCacheProxy> cache_;
};

TEST_F(DownloadCatchUpThreadTest, ARecordStoredByTheOwnerIsSeenRightAfterSync) {
    auto owned = openCache();
    auto manager = std::make_shared<Tavrin::DownloadProxy>();
    // A fixed today after the requested days, and a calendar that accepts every date, keep the
    // result independent of the real clock.
    manager->set_today([] { return 20240110; });
    manager->set_trade_calendar([](int) { return true; });
    manager->register_spi(nullptr);
    ASSERT_EQ(manager->init(owned), 0);
    manager->add_adaptor(std::make_shared<StoringAdaptor>(owned));
    DownloadServer server(manager);
    ASSERT_TRUE(server.bind(0));

    CacheOption readOnly = option_;
    // The secondary reads the owner's database path but gets a directory of its own for its files.
    readOnly.temp_path = option_.path + "/secondary";
    readOnly.db.read_only = readOnly.db.open_read_only = true;
    readOnly.db.secondary_path = readOnly.temp_path;
    readOnly.db.max_open_files = -1;
    readOnly.db.catch_up_interval_ms = 3600 * 1000;  // only the explicit catch-up can show the rows
    auto secondary = openCache(readOnly);
    DownloadExternProxy client(server.boundPort());
    ASSERT_EQ(client.init(secondary), 0);
    EXPECT_EQ(client.sync_data("BAR_DAY_1_CS", 20240102, 20240103, {}, false), 0);
    // Both ends of the range count: 20240102 to 20240103 gives two dates.
    EXPECT_EQ(client.get_cache_dates("BAR_DAY_1_CS"), (std::set<int>{20240102, 20240103}));
    // A name no table answers to is refused as any bad name is, through the server as well.
    EXPECT_EQ(client.sync_data("NO_SUCH_TABLE", 20240102, 20240103, {}, false), Tavrin::ENO_PARAM_UNVALID);
    EXPECT_TRUE(client.get_cache_dates("NO_SUCH_TABLE").empty());
    client.release();
    manager->release();
}

}  // namespace
