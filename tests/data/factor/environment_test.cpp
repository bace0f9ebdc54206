// The client communicator's threads are stopped before the process's singletons go away.

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"

namespace {

class FactorClientEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { kiv::Communicator::getInstance()->terminate(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FactorClientEnvironment);

}  // namespace
