/*
 * Gives code that makes strategies an execution side that does nothing: the installer registers a
 * maker, and the objects it returns answer each call with an empty body or a fixed neutral value.
 * No state is kept, so calls may come in any order and reset has nothing to undo.
 */
#pragma once
// A strategy's execution manager for tests, fuzz targets and benchmarks that need none:
// instructions go nowhere and it is never in error.
//   engine_fixture::installIdleExecutionManager();   // before strategies are made

#include <string>
#include <vector>

#include "engine/execution/execution_manager.h"

namespace engine_fixture {

class IdleExecutionManager : public algo::IExecutionManager {
  public:
    void init(algo::Strategy*, int32_t, int32_t) override {}
    void initSymbols(const std::vector<std::string>&) override {}
    void removeSymbols(const std::vector<std::string>&) override {}
    void notifyCachedSymbol(const std::string&) override {}
    void checkOrder() override {}
    bool isInError() override { return false; }
    std::string getErrorMessage() override { return ""; }
    void reset() override {}
    void onOrder(int32_t, const algo::OrderWrapperPtr&, const algo::ExecutionWrapperPtr&) override {}
    // 0 comes back whatever the list holds, and the instructions are not recorded, so a test can't
    // learn from here what a strategy asked for.
    int32_t executePositionInstructions(const std::vector<algo::PositionInstruction>&) override { return 0; }
    void executePositionPercentInstruction(const algo::PositionPercentInstruction&) override {}
    void excuteOrderQtyInstruction(const algo::OrderQtyInstruction&) override {}
    void excuteValueInstruction(const algo::OrderValueInstruction&) override {}
    void excuteNakedOrder(const algo::OrderQtyInstruction&) override {}
    void executeOrderCancelInstruction(const algo::OrderCancelInstruction&) override {}
    // Code that sizes an order from this result gets a quantity of 0.
    double getQtybyValue(const std::string&, double, double) override { return 0; }
    int32_t forceSettleSymbolPosition(const std::string&, int32_t, double, const std::string&) override { return 0; }
};

inline void installIdleExecutionManager() {
    // The maker ignores the downstream manager it is given. It returns a new object at each call
    // and keeps no pointer to it, so its lifetime is up to the caller.
    algo::setExecutionManagerMaker([](algo::DownStreamManager*) { return new IdleExecutionManager(); });
}

}  // namespace engine_fixture
