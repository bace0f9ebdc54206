#pragma once
// The account positions of one engine resource: open, closed and overall positions per account,
// symbol and trade account. This is the keeper as the resource registry creates it before the
// position store is built: it holds nothing and answers every query as an empty store; its
// queries are virtual so that a test's double can stand in for it.
//
//   algo::OverallPositionList all = keeper->getAccountOverallPositions("u1-CS");
//   auto byTradeAccount = keeper->queryAccountSymbolOverallPositions("u1-CS", "600000.CS");
//
// Threads: no state, so any thread may call it.

#include <map>
#include <string>

#include "engine/base/res_interface.h"
#include "protocol/position.h"

namespace algo {

class OverallPositionWrapper {
  public:
    // account id + "_" + symbol: the key of an account's overall position of a symbol, and the
    // tag of the subscriptions to its updates.
    static std::string makeKey(const std::string& accountId, const std::string& symbol) {
        return accountId + "_" + symbol;
    }
};

class PositionKeeper : public ResInterface {
  public:
    explicit PositionKeeper(const std::string& resName) : ResInterface(resName) {}

    // Every overall position of the account; empty for an unknown account.
    virtual OverallPositionList getAccountOverallPositions(const std::string& accountId);
    // The account's overall positions of the symbol by trade account; empty when none.
    virtual std::map<std::string, OverallPosition> queryAccountSymbolOverallPositions(const std::string& accountId,
                                                                                      const std::string& symbol);
    // The overall position of (account, symbol, trade account); a default record (empty id)
    // when there is none.
    virtual OverallPosition getOverallPosition(const std::string&, const std::string&, const std::string&) {
        return {};
    }
};

class PositionManager : public PositionKeeper {
  public:
    explicit PositionManager(const std::string& resName) : PositionKeeper(resName) {}
    // The order router changed an order of the account: recompute its dynamic values. Nothing here.
    virtual void updateAccountDynamicOnOrder(const std::string&) {}
};

}  // namespace algo
