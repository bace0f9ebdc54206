// The client's threads stop before static destruction.

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"

namespace {
class ClientEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { kiv::Communicator::getInstance()->terminate(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);
}  // namespace
