#pragma once
// Account keepers that answer from a table of their own, under the keeper's own mutex as the real
// keeper does: for the tests, fuzz targets and benchmarks that give positions a few accounts
// without users, a store or the account service.
//
//   engine_fixture::AccountTable accounts{"res-bench"};
//   accounts.records["u1-CS"] = algo::AccountWrapper::create("u1", "u1-CS", "CS", "CNY", 1e6, 0);

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"

namespace engine_fixture {

class AccountTable : public algo::UserAccountKeeper {
  public:
    using algo::UserAccountKeeper::UserAccountKeeper;
    void onSetData(const std::vector<algo::User>&) override {}
    int32_t queryAccount(const std::string& accountId, algo::AccountWrapperPtr& out) override {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        const auto found = records.find(accountId);
        if (found == records.end()) return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        out = found->second;
        return Tavrin::ENO_SUCC;
    }
    std::map<std::string, algo::AccountWrapperPtr> records;
};

// The table's accounts are also a user's accounts, by the records' userId.
class UserAccountTable : public AccountTable {
  public:
    using AccountTable::AccountTable;
    std::vector<algo::AccountWrapperPtr> getAccountWrappersByUser(const std::string& userId) override {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        std::vector<algo::AccountWrapperPtr> out;
        for (const auto& [id, account] : records)
            if (account->account.userId == userId) out.push_back(account);
        return out;
    }
};

}  // namespace engine_fixture
