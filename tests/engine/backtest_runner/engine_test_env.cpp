// Start-up of the test program: the catalogue registered and the market zone pinned.

#include "support/engine/engine_fixture.h"

namespace {

[[maybe_unused]] const auto* const kEnvironment = engine_fixture::registerEnvironment();

}  // namespace
