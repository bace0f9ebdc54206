#include "engine/account/user_account_keeper.h"

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"

namespace algo {

int32_t UserAccountKeeper::makeAccountId(const std::string& market, const std::string& userId, std::string& out) {
    out = userId + "-" + market;
    return Tavrin::ENO_SUCC;
}

std::string UserAccountKeeper::getUserIdByAccountId(const std::string& accountId) {
    const size_t dash = accountId.find('-');
    return dash == std::string::npos ? std::string() : accountId.substr(0, dash);
}

int32_t UserAccountKeeper::toAccountId(const std::string& userId, const std::string& symbol, std::string& out) {
    RefData refData;
    const int32_t code = RefDataManager::getInstance()->getRefData(symbol, refData);
    if (code != Tavrin::ENO_SUCC) return code;
    return toAccountIdByMarket(refData.marketName, userId, out);
}

int32_t UserAccountKeeper::toAccountIdByMarket(const std::string&, const std::string&, std::string&) {
    return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
}

int32_t UserAccountKeeper::queryAccount(const std::string&, AccountWrapperPtr&) {
    return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
}

std::vector<Account> UserAccountKeeper::getAccountsByUser(const std::string&) { return {}; }

int32_t UserAccountKeeper::rebuildAccount(const Account& account) {
    ALGO_LOG_FAILURE("accountId:" << account.id << ", not Account!");
    return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
}

}  // namespace algo
