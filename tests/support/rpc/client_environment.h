#pragma once
// Included by one source of every test program that starts the RPC client: the client stops
// before static destruction, since its network threads would otherwise still log while the
// framework log is torn down. Registered once per program, whatever the repeat count.

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"

namespace kiv::test {

class ClientEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { Communicator::getInstance()->terminate(); }
};

inline const ::testing::Environment* const kClientEnvironment =
    ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

}  // namespace kiv::test
