// Registers the test event types before any test runs, as start-up registers the catalogue.

#include "framework/event/event_test_util.h"

namespace {

class EventTypes : public ::testing::Environment {
  public:
    void SetUp() override {
        using namespace event_test;
        kiv::registerEventTypes<PlainEvent, HeartBeatReq, HeartBeatRsp, DerivedEvent, CountedReq>();
    }
};

[[maybe_unused]] ::testing::Environment* const kEventTypes =
    ::testing::AddGlobalTestEnvironment(new EventTypes);

}  // namespace
