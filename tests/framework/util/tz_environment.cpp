// Pins the time zone of this test program to Asia/Shanghai (UTC+8, no daylight saving since
// 1991) before any test runs: the framework fixes its zone offset at first use, so the zone
// must be set before that. tests/framework/util_utc/ runs the same checks under UTC.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class ShanghaiZone : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
};

// Registered during static initialisation, before gtest_main runs the tests.
[[maybe_unused]] ::testing::Environment* const kZone =
    ::testing::AddGlobalTestEnvironment(new ShanghaiZone);

}  // namespace
