// Start-up of the test program: the catalogue, the market zone, logging and the fixture.

#include "store_test_util.h"

namespace {

[[maybe_unused]] const auto* const kEnvironment = store_test::registerEnvironment();

}  // namespace
