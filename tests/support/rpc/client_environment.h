#pragma once
// For test programs that call through the RPC client: stops the client before static
// destruction, since its threads would otherwise still log while the framework log is torn down.
// A program registers it once: TAVRIN_STOP_RPC_CLIENT_AT_EXIT();

#include <gtest/gtest.h>

#include "framework/rpc/communicator.h"

namespace kiv::test {

class ClientEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { kiv::Communicator::getInstance()->terminate(); }
};

}  // namespace kiv::test

#define TAVRIN_STOP_RPC_CLIENT_AT_EXIT()                                      \
    namespace {                                                              \
    const auto* const kClientEnvironment =                                   \
        ::testing::AddGlobalTestEnvironment(new ::kiv::test::ClientEnvironment); \
    }
