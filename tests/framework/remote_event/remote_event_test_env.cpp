// Registers the framework's event types before any test runs, as start-up does.

#include <gtest/gtest.h>

#include "framework/event/framework_events.h"

namespace {

class EventTypes : public ::testing::Environment {
  public:
    void SetUp() override {
        kiv::registerFrameworkEvents();
    }
};

[[maybe_unused]] ::testing::Environment* const kEventTypes =
    ::testing::AddGlobalTestEnvironment(new EventTypes);

}  // namespace
