// Pins the time zone of this test program to UTC before any test runs (the framework fixes
// its zone offset at first use). tests/framework/util/ runs under Asia/Shanghai.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class UtcZone : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

[[maybe_unused]] ::testing::Environment* const kZone =
    ::testing::AddGlobalTestEnvironment(new UtcZone);

}  // namespace
