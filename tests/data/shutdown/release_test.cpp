// The process-wide start through the public factories and its release, in a program of its own
// since release shuts the framework down for the rest of the process: the token stays out of
// every log file, exception text and output line, and release runs its steps once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "data/startup/global_registry.h"
#include "support/data/basedata_fixture.h"
#include "support/startup/platform_standin.h"
#include "../startup/startup_doubles.h"

namespace fs = std::filesystem;
using namespace startup_test;

namespace {

const std::string kUser = "u-release";
// The text is unusual enough that finding it in a log or message can only mean that the token
// leaked.
const std::string kToken = "tok-Release-7Qx2-distinctive";

// Joins the bytes of the regular files at any depth under the folder, so that one search covers
// them all. Their order is unspecified.
std::string readTree(const std::string& dir) {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        all += bytes.str();
    }
    return all;
}

TEST(ReleaseThread, StartThroughTheFactoriesKeepsTheTokenSecretAndReleasesOnce) {
    TempDir dir;
    fs::current_path(dir.path());
    standin::PlatformStandIn standIn(kUser, kToken, basedata_fixture::makeDataBase());
    standIn.start();
    std::shared_ptr<DirectDouble> direct;
    fillWithDoubles(&direct);

    // The object handed out before the start has no parts yet. The start below fills this same
    // object, so a pointer taken early stays valid.
    const std::shared_ptr<Tavrin::DataApi> before = Tavrin::DataApi::create_api();
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->kbar);
    EXPECT_FALSE(before->downloader);

    const auto config = [&](const std::string& user) {
        return "{\"user\": \"" + user + "\", \"token\": \"" + kToken + "\", \"broker\": \"" + standIn.loginUrl() +
               "\", \"logpath\": \"" + dir.path() + "/log\", \"loglevel\": \"DEBUG\", \"force_intranet\": true, \"cache\": \"file://" +
               dir.path() + "/cache\"}";
    };
    // Capturing begins before the first start and ends after the second release, so the output of
    // both is searched.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The refused user comes first: a failed login must leave the process able to start with the
    // right one.
    std::string texts = errorOf([&] { Tavrin::DataApi::create_api_by_json(config("intruder")); });
    std::shared_ptr<Tavrin::DataApi> first;
    std::shared_ptr<Tavrin::DataApi> second;
    texts += errorOf([&] { first = Tavrin::DataApi::create_api_by_json(config(kUser)); });
    texts += errorOf([&] { second = Tavrin::DataApi::create_api_by_json(config(kUser)); });
    EXPECT_NE(texts.find("[ENO_ACCOUNT_TOKEN_ERROR]Proxy [login] invoke fail"), std::string::npos);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, before);
    EXPECT_EQ(first->get_next_trade_date(20201231, "CS"), 20210104);
    ASSERT_TRUE(direct);

    Tavrin::release();
    EXPECT_EQ(direct->releases.load(), 1);
    // Release also clears the downloader from the object that callers still hold, and the second
    // call leaves the count at 1.
    EXPECT_FALSE(first->downloader);
    Tavrin::release();
    EXPECT_EQ(direct->releases.load(), 1);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    EXPECT_EQ(texts.find(kToken), std::string::npos);
    EXPECT_EQ(out.find(kToken), std::string::npos);
    const std::string logs = readTree(dir.path() + "/log");
    // Finding a line known to be logged proves that the logs were really read; without it, the
    // search for the token would also pass on an empty folder.
    EXPECT_NE(logs.find("log init succ!!!"), std::string::npos);
    EXPECT_EQ(logs.find(kToken), std::string::npos);
    standIn.stop();
}

}  // namespace
