// Every test process stops the client before static destruction: its threads would otherwise
// still log while the framework log is torn down.

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"

namespace {
class ClientEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { kiv::Communicator::getInstance()->terminate(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);
}  // namespace
