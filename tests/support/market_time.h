#pragma once
// Market time in tests. The conversions run at UTC+8 whatever the machine's zone, and the
// time-dependent test programs run under TZ=UTC and again under TZ=America/New_York (CTest) to
// show it; no program pins a zone. Two helpers remain:
//
// - a program that checks the conversions at another offset sets it for all its tests, before
//   the first conversion:
//     [[maybe_unused]] auto* const kOffset = tavrin_test::useZoneOffsetForAllTests(0);
// - a test of what follows the machine's zone (log times, msToString) switches TZ for a scope.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "framework/util/rz_util.h"

namespace tavrin_test {

class ZoneOffsetForAllTests : public ::testing::Environment {
  public:
    explicit ZoneOffsetForAllTests(int64_t seconds) : seconds_(seconds) {}
    void SetUp() override { kiv::RZ_Util::setZoneOffset(seconds_); }

  private:
    int64_t seconds_;
};

// Registered during static initialisation, before gtest_main runs the tests.
inline ::testing::Environment* useZoneOffsetForAllTests(int64_t seconds) {
    return ::testing::AddGlobalTestEnvironment(new ZoneOffsetForAllTests(seconds));
}

// The machine's zone set to `zone` for the scope, the previous TZ restored after. Only for
// single-threaded stretches of a test: the C library reads TZ without a lock.
class ScopedMachineZone {
  public:
    explicit ScopedMachineZone(const char* zone) {
        if (const char* saved = std::getenv("TZ")) previous_ = saved;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedMachineZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedMachineZone(const ScopedMachineZone&) = delete;
    ScopedMachineZone& operator=(const ScopedMachineZone&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace tavrin_test
