// Both start-up entries in one process, the first failing after it has set logging up: the
// second entry runs its own log set-up, so its folder and level apply. A program of its own,
// since each entry sets logging up once per process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/eno_codes.h"
#include "data/startup/startup_doubles.h"
#include "framework/log/log_setup.h"
#include "framework/log/rz_log.h"
#include "support/data/basedata_fixture.h"
#include "support/startup/platform_standin.h"
#include "tavrin/data_api.h"

namespace fs = std::filesystem;
using startup_test::errorOf;
using startup_test::TempDir;

namespace {

const std::string kUser = "u-log-paths";
const std::string kToken = "tok-log-paths-8e1d";

int levelOf(const char* category) {
    return kiv::RemoteTimeLogger::getInstance()->logger(category)->getLevel();
}

// Stops the RPC client's threads before the loggers they write to go away at exit.
class ReleaseAtEnd : public ::testing::Environment {
  public:
    void TearDown() override { Tavrin::release(); }
};
const auto* const releaseAtEnd = ::testing::AddGlobalTestEnvironment(new ReleaseAtEnd);

TEST(LogSetUpPerEntryThread, OlderLoginAfterAFailedConfigurationStartGetsItsOwnFolderAndLevel) {
    TempDir work;
    fs::current_path(work.path());  // cache mode "none" keeps its reference-data file here
    standin::PlatformStandIn standIn(kUser, kToken, basedata_fixture::makeDataBase());
    standIn.start();
    const std::string first = work.path() + "/first";
    const std::string second = work.path() + "/second";

    standIn.setRouterCode(Tavrin::ENO_DATA_NOT_READY);  // fails after the log set-up
    const std::string config = "{\"user\": \"" + kUser + "\", \"token\": \"" + kToken + "\", \"broker\": \"" +
                               standIn.loginUrl() + "\", \"logpath\": \"" + first +
                               "\", \"loglevel\": \"DEBUG\", \"cache\": \"none\", \"force_intranet\": true}";
    EXPECT_EQ(errorOf([&] { Tavrin::DataApi::create_api_by_json(config); }),
              "[ENO_DATA_NOT_READY]Proxy [login] invoke fail");
    EXPECT_TRUE(fs::is_directory(first + "/logs/Tavrin"));
    EXPECT_EQ(levelOf("logic"), kiv::kLogDebug);

    standIn.setRouterCode(0);
    const std::shared_ptr<Tavrin::DataApi> api = Tavrin::DataApi::create_api();
    ASSERT_EQ(api->login(kUser, kToken, standIn.loginUrl(),
                         {{"cache", "none"}, {"log_path", second}, {"loglevel", "ERROR"}}),
              0);
    EXPECT_TRUE(fs::is_directory(second + "/logs/Tavrin"));
    EXPECT_EQ(levelOf("logic"), kiv::kLogError);
    EXPECT_EQ(levelOf("rocks"), kiv::kLogError);
    EXPECT_EQ(kiv::LocalRollLogger::getInstance()->logger().getRoll()->getPath(), kiv::frameworkLogBase(second));
    EXPECT_EQ(api->get_prev_trade_date(20210104, "CS"), 20201231);
}

}  // namespace
