// Start-up of the test program: the catalogue registers as the kit's start-up does, from the
// static layer library this program links.

#include <gtest/gtest.h>

#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace {

class CatalogueEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new CatalogueEnvironment);

}  // namespace
