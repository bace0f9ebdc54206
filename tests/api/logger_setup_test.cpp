/*
 * Checks how level names become numbers, and how loggers and their directory are set up in one
 * process-wide registry.
 */
#include "api/logger_setup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "framework/log/remote_time_logger.h"

namespace {

// Case matters here: "WARN" is unknown, and unknown or empty names get 5, the same as "debug".
TEST(LoggerSetupTest, LevelNamesMatchExactly) {
    const std::pair<const char*, int> cases[] = {{"debug", 5}, {"info", 4}, {"warn", 3}, {"error", 2},
                                                 {"none", 1},  {"WARN", 5}, {"trace", 5}, {"", 5}};
    for (const auto& [name, level] : cases) EXPECT_EQ(Tavrin::log_level_from_name(name), level) << name;
}

// Setting a logger's level ignores case, so "WARN" gives 3 here; unknown text still gives 5.
TEST(LoggerSetupTest, LoggerLevelTextsAreCaseInsensitive) {
    auto* registry = kiv::RemoteTimeLogger::getInstance();
    const std::pair<const char*, int> cases[] = {{"WARN", 3}, {"Info", 4}, {"error", 2}, {"none", 1}, {"trace", 5}};
    for (const auto& [text, level] : cases) {
        Tavrin::set_logger_level("api_level_test", text);
        EXPECT_EQ(registry->logger("api_level_test")->getLevel(), level) << text;
    }
    EXPECT_NE(registry->logger("api_level_test")->getFlags() & kiv::RemoteTimeLogger::TimeLogger::HEAD_LEVEL, 0u);
}

TEST(LoggerSetupTest, CategoryLoggersAreRootedUnderApplicationAndServer) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's directory.
    const fs::path root = fs::temp_directory_path() / ("tavrin_logs_" + std::to_string(::getpid()));
    Tavrin::setup_category_loggers("logs", "Tavrin", root.string());
    EXPECT_TRUE(fs::is_directory(root / "logs" / "Tavrin"));
    EXPECT_EQ(fs::path(kiv::RemoteTimeLogger::getInstance()->logDirectory()), root / "logs" / "Tavrin");
    // With an error code passed in, a failed removal is not thrown and cannot fail the test.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
