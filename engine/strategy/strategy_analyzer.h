#pragma once
// An analyzer of an engine strategy: asked on each execution what the strategy's positions
// should become.
//
//   class Momentum : public algo::IStrategyAnalyzer { ... };
//   strategy->addAnalyzer(std::make_shared<Momentum>());
//   // execute: analyze(strategy, driver, out) appends instructions, or none
//
// Runs on the strategy's delivery thread, inside its event handling; whatever analyze throws
// reaches the strategy's execute, which turns it into its own error (332).

#include <memory>
#include <vector>

#include "framework/event/object_factory_mgr.h"
#include "protocol/instruction.h"
#include "protocol/strategy_state.h"

namespace algo {

class Strategy;

class IStrategyAnalyzer {
  public:
    virtual ~IStrategyAnalyzer() = default;
    virtual void init(Strategy* strategy) = 0;
    // Appends the instructions it wants executed to out.
    virtual void analyze(Strategy* strategy, ExecuteDriver& driver, std::vector<PositionInstruction>& out) = 0;
};

using IStrategyAnalyzerPtr = std::shared_ptr<IStrategyAnalyzer>;

}  // namespace algo

// Internal analyzers by class name (the strategy factory builds a strategy's list from it).
KIV_DECLARE_OBJECT_FACTORY(algo::IStrategyAnalyzer)
