// Two processes share one cache: the owner starts in cache mode "socket://port" and serves its
// download manager; a second process of this program starts in "socket://port/name", sends its
// synchronisation to the owner and reads the bars right after from its read-only cache.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "data/download/sync_runs.h"
#include "data/startup/global_registry.h"
#include "tavrin/download_server_api.h"
#include "tests/support/bar/bar_market.h"
#include "tests/support/bar/bar_servant.h"
#include "tests/support/market/market_fixture.h"
#include "tests/support/startup/json_document.h"
#include "tests/support/startup/platform_standin.h"

namespace fs = std::filesystem;

namespace {

using startup_test::document;

const char* const kChildConfig = "TAVRIN_TEST_DOWNLOAD_CHILD_CONFIG";
const std::string kUser = "u-download";
const std::string kToken = "tok-download-7c1e";
const std::string kTable = "BAR_MIN_1_SH";

std::string ownerDir;  // the owner's home, removed after the release at the end

class ReleaseAtEnd : public ::testing::Environment {
  public:
    void TearDown() override {
        Tavrin::release();
        if (!ownerDir.empty()) fs::remove_all(ownerDir);
    }
};
const auto* const releaseAtEnd = ::testing::AddGlobalTestEnvironment(new ReleaseAtEnd);

// A port nothing listens on right now.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string config(const std::string& dir, const std::string& cache, const std::string& loginUrl,
                   const std::string& barUrl) {
    return "{\"user\": \"" + kUser + "\", \"token\": \"" + kToken + "\", \"broker\": \"" + loginUrl +
           "\", \"logpath\": \"" + dir + "/log\", \"loglevel\": \"DEBUG\", \"force_intranet\": true, " +
           "\"kbar_broker\": \"" + barUrl + "\", \"cache\": \"" + cache + "\"}";
}

// The process that owns the cache: the platform and bar stand-ins, the process-wide start-up
// in "socket://port" (the download manager reads the process's calendar) and the server. Made
// once per program run, since a start-up is not repeated.
struct Owner {
    Owner() : platform(kUser, kToken, bar_test::barDataBase()) {
        std::string pattern = (fs::temp_directory_path() / "download_two_XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        ownerDir = dir;
        // Both processes find the shared cache under "~/.quant".
        ::setenv("HOME", dir.c_str(), 1);
        platform.start();
        bars.start();
        std::vector<algo::KBar> minutes;
        for (const std::string& symbol : {market_fixture::kStockA, market_fixture::kStockB}) {
            const auto m = market_fixture::minuteBars(symbol);
            minutes.insert(minutes.end(), m.begin(), m.end());
        }
        bars.setBars(2, 1, minutes);
        const std::string endpoint = bars.endpoint();  // "tcp -h 127.0.0.1 -p <port> -t 60000"
        const size_t portAt = endpoint.find("-p ") + 3;
        barUrl = "tcp://127.0.0.1:" + endpoint.substr(portAt, endpoint.find(' ', portAt) - portAt);
        port = freePort();
        auto& registry = Tavrin::GlobalRegistry::instance();
        started = registry.init(document(config(dir, "socket://" + std::to_string(port), platform.loginUrl(), barUrl)),
                                Tavrin::GlobalRegistry::kDataClient);
        if (!started || !registry.dataApi->downloader) return;
        server = DownloadServerApi::create(registry.dataApi->downloader);
        bound = server && server->bind(port);
    }

    std::string dir;
    standin::PlatformStandIn platform;
    bar_test::BarServant bars;
    std::string barUrl;
    int port = 0;
    bool started = false;
    bool bound = false;
    std::shared_ptr<DownloadServerApi> server;
};

Owner& owner() {
    static Owner* made = new Owner();  // lives to the end of the program, like the start-up
    return *made;
}

TEST(TwoProcessDownloadThreadTest, TheClientsSyncReachesTheOwnerAndItsReadSeesTheBars) {
    Owner& o = owner();
    ASSERT_TRUE(o.started);
    ASSERT_TRUE(o.bound);
    const std::string childConfig =
        config(o.dir, "socket://" + std::to_string(o.port) + "/reader", o.platform.loginUrl(), o.barUrl);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kChildConfig, childConfig.c_str(), 1);
        const char* argv[] = {"/proc/self/exe", "--gtest_filter=TwoProcessDownloadChildThread.*", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the reading process failed; its output is above";
    const auto& downloader = Tavrin::GlobalRegistry::instance().dataApi->downloader;
    EXPECT_FALSE(downloader->get_cache_dates(Tavrin::get_symbol_sync_name(kTable, market_fixture::kStockA)).empty());
}

// The reading process, started by the test above: a client as users write one, through the
// process-wide start-up, Tavrin::release() and a normal exit, whose status the parent checks.
TEST(TwoProcessDownloadChildThread, SyncsThroughTheOwnerAndReads) {
    const char* text = std::getenv(kChildConfig);
    if (text == nullptr) GTEST_SKIP() << "runs only as the reading process";
    Tavrin::GlobalRegistry& reader = Tavrin::GlobalRegistry::instance();
    ASSERT_TRUE(reader.init(document(text), Tavrin::GlobalRegistry::kDataClient));
    ASSERT_TRUE(reader.dataApi->downloader);
    ASSERT_TRUE(reader.dataApi->kbar);
    EXPECT_EQ(reader.dataApi->downloader->sync_data(kTable, 20240102, 20240105, {market_fixture::kStockA}, false), 0);
    Tavrin::BarOptions options;
    const Tavrin::FrameMap frames = reader.dataApi->kbar->get_bar(20240102, 20240105, market_fixture::kStockA, "1min",
                                                                  options);
    ASSERT_FALSE(frames.empty());
    size_t stored = 0;  // bars with a price: without the owner's rows every one is empty
    for (const auto& [name, frame] : frames) {
        if (!frame) continue;
        for (double close : frame->get_double_column("close")) stored += std::isfinite(close) && close > 0 ? 1 : 0;
    }
    EXPECT_GT(stored, 0u);
    Tavrin::release();
    EXPECT_FALSE(reader.dataApi->downloader);
}

}  // namespace
