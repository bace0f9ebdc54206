#pragma once
// Pins the time zone of a test program. The framework fixes its zone offset at the first
// conversion, so the zone is set as a global test environment, before any test runs:
//
//   [[maybe_unused]] auto* const kZone = tavrin_test::pinZoneForAllTests("Asia/Shanghai");

#include <gtest/gtest.h>

namespace tavrin_test {

// Sets TZ and makes the C library read it again.
void pinTimeZone(const char* zone);

class PinnedZone : public ::testing::Environment {
  public:
    explicit PinnedZone(const char* zone) : zone_(zone) {}
    void SetUp() override { pinTimeZone(zone_); }

  private:
    const char* zone_;
};

// Registered during static initialisation, before gtest_main runs the tests.
inline ::testing::Environment* pinZoneForAllTests(const char* zone) {
    return ::testing::AddGlobalTestEnvironment(new PinnedZone(zone));
}

}  // namespace tavrin_test
