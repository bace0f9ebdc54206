#pragma once
// The account keeper of one engine resource: users, their accounts (one per market, id user id
// + "-" + market) and trade accounts. This is the keeper as the resource registry creates it
// before the account store is built: it holds nothing, answers every query as an empty store,
// and its operations are virtual so that a test's double can stand in for it.
//
//   std::string accountId;
//   if (keeper->toAccountId("u1", "600000.CS", accountId) == 0) ...   // 101 here: no user
//   algo::UserAccountKeeper::makeAccountId("CS", "u1", accountId);     // "u1-CS"
//
// Threads: no state, so any thread may call it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/account_wrapper.h"
#include "engine/base/res_interface.h"
#include "protocol/user.h"

namespace algo {

class UserAccountKeeper : public ResInterface {
  public:
    explicit UserAccountKeeper(const std::string& resName) : ResInterface(resName) {}

    // out = user id + "-" + market; 0.
    static int32_t makeAccountId(const std::string& market, const std::string& userId, std::string& out);
    // The text before the first "-", or "" when there is none.
    static std::string getUserIdByAccountId(const std::string& accountId);

    // The user's account on the market of the symbol's reference data: 50 without reference
    // data, 101 (no such user) otherwise.
    virtual int32_t toAccountId(const std::string& userId, const std::string& symbol, std::string& out);
    // 101: no such user.
    virtual int32_t toAccountIdByMarket(const std::string& market, const std::string& userId, std::string& out);
    // 102: no such account; out untouched.
    virtual int32_t queryAccount(const std::string& accountId, AccountWrapperPtr& out);
    // Copies of the user's accounts: none.
    virtual std::vector<Account> getAccountsByUser(const std::string& userId);
    // Replaces the stored account of the same id; logs "accountId:<id>, not Account!" and
    // answers 102, storing nothing, since no account is held.
    virtual int32_t rebuildAccount(const Account& account);
};

}  // namespace algo
