#pragma once
// The strategy manager of one engine resource as the resource registry creates it before the
// strategy keeper is built: it keeps no strategy, and the keeper operations that strategies
// and the account service call are virtual so that a test's double can stand in for it.
//
//   manager->updateStrategyInfo(userId, info);          // kept nowhere yet
//   if (manager->resetAccountStrategy("u1-CS")) ...      // true: nothing stands in the way

#include <set>
#include <string>

#include "engine/base/res_interface.h"
#include "protocol/strategy_state.h"

namespace algo {

class StrategyManager : public ResInterface {
  public:
    explicit StrategyManager(const std::string& resName) : ResInterface(resName) {}

    virtual void updateStrategyInfo(const std::string& userId, const StrategyInfo& info) {
        (void)userId;
        (void)info;
    }
    virtual void associateStrategyWithAccount(const StrategyInfo& info) { (void)info; }
    // true when the account's strategies are cleared; with none kept, always.
    virtual bool resetAccountStrategy(const std::string& accountId) {
        (void)accountId;
        return true;
    }
    // Adds the ids of the account's strategies to out: none.
    virtual void getStrategyIdsByAccountId(const std::string& accountId, std::set<std::string>& out) {
        (void)accountId;
        (void)out;
    }
};

}  // namespace algo
