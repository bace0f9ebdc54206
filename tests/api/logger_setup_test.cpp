#include "api/logger_setup.h"

#include <gtest/gtest.h>

namespace {

TEST(LoggerSetupTest, LevelNamesMatchExactly) {
    const std::pair<const char*, int> cases[] = {{"debug", 5}, {"info", 4}, {"warn", 3}, {"error", 2},
                                                 {"none", 1},  {"WARN", 5}, {"trace", 5}, {"", 5}};
    for (const auto& [name, level] : cases) EXPECT_EQ(Tavrin::log_level_from_name(name), level) << name;
}

}  // namespace
