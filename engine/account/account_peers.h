#pragma once
// What the account service asks of the other components of its resource: the strategy manager,
// the order manager, the position manager, the order router and the market-data manager. Those
// sit beside or above the accounts in the engine, so the service reaches them through this seam;
// the engine's wiring installs the form that finds them in the resource registry's record of
// the resource at each call (engine/account_peers.h at the engine's top), so a test that swaps a
// double into a record is heard.
//
//   algo::accountPeers().resetAccountOrder(getResName(), accountId);
//
// The default does nothing: no strategy, no order, no position, every login succeeds and no
// quote is held. Installing is safe while other threads call; an installed object must live
// until the process ends. The peers are never called with the keeper's mutex held, except
// getQuoteLast (the keeper before the market data).

#include <cstdint>
#include <set>
#include <string>

#include "protocol/quote.h"
#include "protocol/trade_account.h"

namespace algo {

class AccountPeers {
  public:
    virtual ~AccountPeers() = default;

    // Adds the ids of the account's strategies to out.
    virtual void getStrategyIdsByAccount(const std::string& resName, const std::string& accountId,
                                         std::set<std::string>& out);
    // true when the account's strategies are gone (terminated and deleted).
    virtual bool resetAccountStrategy(const std::string& resName, const std::string& accountId);
    // true and the user of a strategy the resource keeps; false for one it does not.
    virtual bool getStrategyUserId(const std::string& resName, const std::string& strategyId, std::string& userId);
    // Drops the user's orders filed under the strategy id.
    virtual void resetStrategyOrder(const std::string& resName, const std::string& strategyId,
                                    const std::string& userId);
    virtual void resetAccountOrder(const std::string& resName, const std::string& accountId);
    virtual void clearAccountPosition(const std::string& resName, const std::string& accountId);
    // The trading channel's login and logout of a trade account; 0 on success.
    virtual int32_t tryLogin(const std::string& resName, const TradeAccount& account, std::string& message);
    virtual int32_t tryLogOut(const std::string& resName, const TradeAccount& account, std::string& message);
    // The symbol's last quote, subscribing its quotes when they are not held in real time.
    virtual bool getQuoteLast(const std::string& resName, const std::string& symbol, Quote& out, bool subscribe);
};

// nullptr restores the default.
void setAccountPeers(AccountPeers* peers);
AccountPeers& accountPeers();

}  // namespace algo
