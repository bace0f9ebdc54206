/*
 * Holds users with their password hashes, accounts and symbol lists, and trade accounts in a
 * second map keyed by the owning account's id, all behind one recursive mutex. An account id is
 * the user id, a dash and the market, so an account is found by cutting the user id out of its id
 * and looking in that user's entry. Methods answer with a Tavrin code and fill their out
 * parameters. A wrapper handed out for an account is the kept one and follows later changes, while
 * Account, User and TradeAccount values are copies. Password hashing and checking run outside the
 * mutex because they are slow.
 */
#include "engine/account/user_account_keeper.h"

#include <algorithm>

#include "common/eno_codes.h"
#include "engine/account/account_peers.h"
#include "engine/account/password_hash.h"
#include "engine/base/engine_env.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/id_gen_ex.h"
#include "engine/res/res_manager.h"
#include "framework/log/rz_log.h"

namespace algo {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

std::string errorName(int32_t code) { return Tavrin::error_code_to_name(code); }

// Copies the mapped values in the map's own order. For a map of wrappers that copies the pointers,
// not what they point to.
template <typename Map>
std::vector<typename Map::mapped_type> valuesOf(const Map& map) {
    std::vector<typename Map::mapped_type> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.push_back(value);
    return out;
}

}  // namespace

// ---- account ids ----

int32_t UserAccountKeeper::makeAccountId(const std::string& market, const std::string& userId, std::string& out) {
    // User "u1" and market "US" give "u1-US". This cannot fail, which is why callers here ignore
    // the code.
    out = userId + "-" + market;
    return Tavrin::ENO_SUCC;
}

// Cuts at the first dash: "u1-US" gives "u1", and a market may itself hold a dash because user ids
// may not. An id without a dash gives an empty user id.
std::string UserAccountKeeper::accountIdToUserId(const std::string& accountId) {
    const size_t dash = accountId.find('-');
    return dash == std::string::npos ? std::string() : accountId.substr(0, dash);
}

// Takes no lock: the caller must hold it, and must keep holding it while using the pointer, which
// points into the map.
UserAccountKeeper::UserEntry* UserAccountKeeper::findUser(const std::string& userId) {
    auto found = users.find(userId);
    return found == users.end() ? nullptr : &found->second;
}

// Reads the clock of the keeper's own resource, so creation times follow that clock and not the
// system's.
int64_t UserAccountKeeper::now() const { return ResManager::getInstance()->getClock(getResName())->now(); }

// -1 stands for an unknown user.
int32_t UserAccountKeeper::userTypeOf(const std::string& userId) const {
    Guard guard(lock);
    auto found = users.find(userId);
    return found == users.end() ? -1 : found->second.user->user.userType;
}

// Picks the smallest id by text order, so the answer does not depend on the order of the map: of
// "u2" and "u10" it returns "u10". Empty when no user has this upUserId.
std::string UserAccountKeeper::firstUserUnder(const std::string& upUserId) const {
    Guard guard(lock);
    const std::string* first = nullptr;
    for (const auto& [id, entry] : users) {
        if (entry.user->user.upUserId == upUserId && (first == nullptr || id < *first)) first = &id;
    }
    return first == nullptr ? std::string() : *first;
}

// ---- users ----

int32_t UserAccountKeeper::createUser(const AccountCreateUser& request, UserWrapperPtr& out) {
    const std::string& userId = request.otherUserId;
    // A dash in a user id would break accountIdToUserId: accounts of "a-b" would be looked up
    // under the user "a".
    if (userId.find('-') != std::string::npos) {
        ALGO_LOG_FAILURE("userId:" << userId << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USERID_INVALID));
        return Tavrin::ENO_ACCOUNT_USERID_INVALID;
    }
    // Hashing is slow on purpose: outside the mutex.
    std::string passwordHash = hashPassword(request.password);
    Guard guard(lock);
    // Tested only under the lock, after hashing, so that no other thread can add the same id
    // between the test and the insert. A duplicate therefore still pays for the hash.
    if (users.count(userId) != 0) {
        KIV_CLOG("logic", info) << "userId:" << userId << ", userType:" << userTypeToString(request.type)
                                << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USER_DUPLICATE) << std::endl;
        return Tavrin::ENO_ACCOUNT_USER_DUPLICATE;
    }
    UserEntry& entry = users[userId];
    entry.user = UserWrapper::create(request, now());
    entry.passwordHash = std::move(passwordHash);
    out = entry.user;
    return Tavrin::ENO_SUCC;
}

// On failure out is left as it was. The wrapper handed out is the one in the entry until
// updateUser replaces it.
int32_t UserAccountKeeper::queryUser(const std::string& userId, UserWrapperPtr& out) {
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        ALGO_LOG_FAILURE("userId:" << userId << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS));
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    out = entry->user;
    return Tavrin::ENO_SUCC;
}

// Hashes before locking, as createUser does. The hash is replaced on every update, so a request
// with an empty password leaves the user with the form that only the empty password matches.
int32_t UserAccountKeeper::updateUser(const AccountUserInfo& request, UserWrapperPtr& out) {
    std::string passwordHash = hashPassword(request.password);
    Guard guard(lock);
    UserEntry* entry = findUser(request.otherUserId);
    if (entry == nullptr) {
        ALGO_LOG_FAILURE("userId:" << request.otherUserId
                                   << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS));
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    // Changes a copy and then swaps it in: whoever still holds the earlier wrapper keeps a
    // consistent user and never sees half an update. Fields not assigned here, such as upUserId,
    // come over with the copy.
    UserWrapperPtr updated = entry->user->copy();
    updated->user.name = request.name;
    updated->user.email = request.email;
    updated->user.phone = request.phone;
    updated->user.userType = request.userType;
    updated->user.userState = request.userState;
    entry->user = updated;
    entry->passwordHash = std::move(passwordHash);
    out = updated;
    return Tavrin::ENO_SUCC;
}

// The hash, the accounts and the symbols go with the entry. An unknown id is a success too, so
// deleting twice is harmless.
int32_t UserAccountKeeper::deleteUser(const std::string& userId) {
    Guard guard(lock);
    users.erase(userId);
    return Tavrin::ENO_SUCC;
}

// Replaces the content of out with copies, sorted by user id so that the order does not depend on
// the map.
int32_t UserAccountKeeper::getAllUsers(std::vector<User>& out) {
    Guard guard(lock);
    out.clear();
    out.reserve(users.size());
    for (const auto& [id, entry] : users) out.push_back(entry.user->user);
    std::sort(out.begin(), out.end(), [](const User& a, const User& b) { return a.userId < b.userId; });
    return Tavrin::ENO_SUCC;
}

// Copies the hash under the lock and verifies after releasing it, so a slow check holds up no
// other caller. out is filled before the password is checked: the returned code alone tells
// whether the login passed.
int32_t UserAccountKeeper::loginUser(const std::string& userId, const std::string& password, UserWrapperPtr& out) {
    std::string passwordHash;
    {
        Guard guard(lock);
        const int32_t code = queryUser(userId, out);
        if (code != Tavrin::ENO_SUCC) return code;
        // findUser cannot return nullptr here: queryUser has just found the user under this same
        // guard. That call locks again, which the recursive mutex allows.
        passwordHash = findUser(userId)->passwordHash;
    }
    return verifyPassword(passwordHash, password) ? Tavrin::ENO_SUCC : Tavrin::ENO_ACCOUNT_PASSWORD_ERROR;
}

// ---- accounts ----

int32_t UserAccountKeeper::createAccount(const std::string& userId, const std::string& market,
                                         const std::string& currency, double cash, AccountWrapperPtr& out) {
    // A bad amount is turned down before the lock is taken. It shares its code with a shortage of
    // money, so the log line is what tells the two apart.
    if (!isAccountAmount(cash)) {
        ALGO_LOG_FAILURE("userId:" << userId << ", market:" << market << ", cash:" << cash << ", bad amount!");
        return Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;
    }
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        ALGO_LOG_FAILURE("userId:" << userId << ", market:" << market
                                   << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS));
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    std::string accountId;
    makeAccountId(market, userId, accountId);
    if (entry->accounts.count(accountId) != 0) {
        ALGO_LOG_FAILURE("userId:" << userId << ", accountId:" << accountId
                                   << ", error:" << errorName(Tavrin::ENO_ACCOUNT_DUPLICATE));
        return Tavrin::ENO_ACCOUNT_DUPLICATE;
    }
    // out and the map share one wrapper, so later changes through addCash or resetAccount show in
    // what the caller holds.
    out = AccountWrapper::create(userId, accountId, market, currency, cash, now());
    entry->accounts.emplace(accountId, out);
    return Tavrin::ENO_SUCC;
}

// Takes no lock; the caller must hold it for as long as it uses the returned pointer, which points
// into the user's account map. On nullptr, code tells an unknown user from a known user without
// this account.
const AccountWrapperPtr* UserAccountKeeper::findAccount(const std::string& accountId, int32_t& code) {
    const std::string userId = accountIdToUserId(accountId);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        ALGO_LOG_FAILURE("userId:" << userId << " not exists, accoundId:" << accountId);
        code = Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
        return nullptr;
    }
    auto found = entry->accounts.find(accountId);
    if (found == entry->accounts.end()) {
        ALGO_LOG_FAILURE("accountId:" << accountId << " not exists.");
        code = Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        return nullptr;
    }
    code = Tavrin::ENO_SUCC;
    return &found->second;
}

// UnLocked means that it takes no lock itself: the caller must already hold it. out is written
// only when the account is found.
int32_t UserAccountKeeper::queryAccountUnLocked(const std::string& accountId, AccountWrapperPtr& out) {
    int32_t code = Tavrin::ENO_SUCC;
    if (const AccountWrapperPtr* account = findAccount(accountId, code)) out = *account;
    return code;
}

int32_t UserAccountKeeper::queryAccount(const std::string& accountId, AccountWrapperPtr& out) {
    Guard guard(lock);
    return queryAccountUnLocked(accountId, out);
}

// Runs fn on the kept account while the mutex is held, so a read and a write inside it form one
// step. fn may call the keeper again on the same thread, as the mutex is recursive, but must not
// delete this account: no reference of its own is held here. A slow fn makes other callers wait.
// fn is not called when the account is missing.
int32_t UserAccountKeeper::withAccount(const std::string& accountId, const std::function<void(Account&)>& fn) {
    Guard guard(lock);
    int32_t code = Tavrin::ENO_SUCC;
    if (const AccountWrapperPtr* account = findAccount(accountId, code)) fn((*account)->account);
    return code;
}

// Changes the kept account in place and copies the result to out, which stays untouched on
// failure.
int32_t UserAccountKeeper::addCash(const std::string& accountId, double amount, Account& out) {
    KIV_CLOG("logic", debug) << "addCash, accountId = " << accountId << "|cash = " << amount << std::endl;
    Guard guard(lock);
    AccountWrapperPtr account;
    const int32_t code = queryAccountUnLocked(accountId, account);
    if (code != Tavrin::ENO_SUCC) {
        KIV_CLOG("logic", error) << "accountId:" << accountId << ", cash:" << amount << ", not Account!" << std::endl;
        return code;
    }
    KIV_CLOG("logic", info) << "origin account: " << account->account.writeToJsonString() << std::endl;
    // Whatever code the wrapper gives, the caller gets the one for not enough money.
    if (account->addCash(amount) != Tavrin::ENO_SUCC) {
        KIV_CLOG("logic", error) << "accountId:" << accountId << ", cash:" << amount << ", add cash failed!"
                                 << std::endl;
        return Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;
    }
    KIV_CLOG("logic", info) << "new account: " << account->account.writeToJsonString() << std::endl;
    out = account->account;
    return Tavrin::ENO_SUCC;
}

int32_t UserAccountKeeper::resetAccount(const std::string& accountId, double cash, Account& out) {
    // Checked before the lookup, so a bad amount for an unknown account is reported as a bad
    // amount.
    if (!isAccountAmount(cash)) {
        KIV_CLOG("logic", error) << "accountId:" << accountId << ", cash:" << cash << ", bad amount!" << std::endl;
        return Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;
    }
    Guard guard(lock);
    AccountWrapperPtr account;
    const int32_t code = queryAccountUnLocked(accountId, account);
    if (code != Tavrin::ENO_SUCC) {
        KIV_CLOG("logic", error) << "accountId:" << accountId << ", cash:" << cash << ", not Account!" << std::endl;
        return code;
    }
    KIV_CLOG("logic", info) << "origin account: " << account->account.writeToJsonString() << std::endl;
    // Starts the same wrapper afresh instead of replacing it, so holders of the pointer see the
    // reset.
    account->init(cash);
    KIV_CLOG("logic", info) << "new account: " << account->account.writeToJsonString() << std::endl;
    out = account->account;
    return Tavrin::ENO_SUCC;
}

// Overwrites the whole account with the given record. record.id serves both to find the entry and
// as the id written into it, so the map's key and the account's own id stay equal. The amounts are
// taken as they come, without the check that resetAccount makes.
int32_t UserAccountKeeper::rebuildAccount(const Account& record) {
    Guard guard(lock);
    AccountWrapperPtr account;
    const int32_t code = queryAccountUnLocked(record.id, account);
    if (code != Tavrin::ENO_SUCC) {
        KIV_CLOG("logic", error) << "accountId:" << record.id << ", not Account!" << std::endl;
        return code;
    }
    KIV_CLOG("logic", info) << "origin account: " << account->account.writeToJsonString() << std::endl;
    account->account = record;
    return Tavrin::ENO_SUCC;
}

int32_t UserAccountKeeper::settleAccount(const std::string& accountId) {
    Guard guard(lock);
    AccountWrapperPtr account;
    return queryAccountUnLocked(accountId, account);
}

int32_t UserAccountKeeper::settleResetAccount(const std::string& accountId, Account& out) {
    Guard guard(lock);
    AccountWrapperPtr wrapper;
    const int32_t code = queryAccountUnLocked(accountId, wrapper);
    if (code != Tavrin::ENO_SUCC) return code;
    Account& account = wrapper->account;
    account.PnL = 0;
    // The new starting value takes in the last unrealised result and the commission, while cash
    // itself stays: cash 1000, urLastPnL 50 and totalCommission 10 give 1040.
    account.startAccountValue = account.cash + account.urLastPnL - account.totalCommission;
    out = account;
    return Tavrin::ENO_SUCC;
}

// Only an unknown user is an error; an account that the user does not have counts as deleted.
int32_t UserAccountKeeper::deleteAccount(const std::string& accountId) {
    Guard guard(lock);
    UserEntry* entry = findUser(accountIdToUserId(accountId));
    if (entry == nullptr) return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    entry->accounts.erase(accountId);
    return Tavrin::ENO_SUCC;
}

// Looks under the given user, not under the one named in the account id, so another user's account
// is reported as not existing.
int32_t UserAccountKeeper::userHasAccountId(const std::string& userId, const std::string& accountId) {
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        KIV_CLOG("logic", error) << "userId:" << userId << " not exists, accoundId:" << accountId << std::endl;
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    if (entry->accounts.count(accountId) == 0) {
        KIV_CLOG("logic", error) << "accountId:" << accountId << " not exists." << std::endl;
        return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
    }
    return Tavrin::ENO_SUCC;
}

// Returns copies taken under one lock, so they agree with each other. An unknown user and a user
// without accounts both give an empty list.
std::vector<Account> UserAccountKeeper::getAccountsByUser(const std::string& userId) {
    std::vector<Account> out;
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) return out;
    out.reserve(entry->accounts.size());
    for (const auto& [id, account] : entry->accounts) out.push_back(account->account);
    return out;
}

// Returns the kept wrappers, not copies: they go on changing with the keeper. Where a fixed
// picture is needed, getAccountsByUser gives one.
std::vector<AccountWrapperPtr> UserAccountKeeper::getAccountWrappersByUser(const std::string& userId) {
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    return entry == nullptr ? std::vector<AccountWrapperPtr>() : valuesOf(entry->accounts);
}

// ---- trade accounts ----

int32_t UserAccountKeeper::createTradeAccount(const TradeAccountBaseInfo& request, TradeAccount& out) {
    if (!isAccountAmount(request.cash)) {
        ALGO_LOG_FAILURE("tradeAccount owerAccount: " << request.owerAccount << ", cash:" << request.cash
                                                      << ", bad amount!");
        return Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;
    }
    Guard guard(lock);
    const std::string ownerUser = accountIdToUserId(request.owerAccount);
    if (findUser(ownerUser) == nullptr) {
        ALGO_LOG_FAILURE("tradeAccountInfo: " << request.writeToJsonString() << ", invalid owerUser: " << ownerUser);
        return Tavrin::ENO_TRADEACCOUNT_NOT_ACCOUNT_EXISTS;
    }
    const std::string id = IdGenEx::getInstance()->nextTradeAccountId();
    // Creates the owner's map on its first trade account. The reference stays good as long as the
    // lock is held and this owner's map is not removed.
    TradeAccounts& owned = tradeAccountsByOwner[request.owerAccount];
    if (owned.count(id) != 0) {
        ALGO_LOG_FAILURE("tradeAccountInfo: " << request.writeToJsonString() << ", tradeAccount duplicate");
        return Tavrin::ENO_TRADEACCOUNT_DUPLICATE;
    }
    TradeAccount record;
    record.id = id;
    record.channel = request.channel;
    record.userName = request.userName;
    record.password = request.password;
    record.priority = request.priority;
    record.owerAccount = request.owerAccount;
    record.state = request.state;
    // The record keeps what bookedAmount returns, and out carries that value too, not the cash of
    // the request.
    record.cash = bookedAmount(request.cash);
    record.brokerId = request.brokerId;
    record.tradeServerEP = request.tradeServerEP;
    record.extendParams = request.extendParams;
    // Stored and logged before record is moved into out; after the move its fields could no longer
    // be relied on.
    owned.emplace(id, TradeAccountWrapper::create(record));
    KIV_CLOG("logic", info) << "create tradeAccount succ: " << record.writeToJsonString() << std::endl;
    out = std::move(record);
    return Tavrin::ENO_SUCC;
}

int32_t UserAccountKeeper::deleteTradeAccount(const std::string& accountId, const std::string& tradeAccountId) {
    Guard guard(lock);
    auto owned = tradeAccountsByOwner.find(accountId);
    if (owned == tradeAccountsByOwner.end()) {
        ALGO_LOG_FAILURE("delete tradeAccount" << tradeAccountId << " fail, accountId: " << accountId);
        return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
    }
    // Deleting an unknown trade account succeeds. The owner's map stays even when it becomes
    // empty, so later calls for this owner still find it and do not answer that the account is
    // missing.
    owned->second.erase(tradeAccountId);
    return Tavrin::ENO_SUCC;
}

// Appends to out without clearing it, unlike getAllUsers, so a caller wanting only this owner's
// trade accounts must pass an empty vector. The entries are copies.
int32_t UserAccountKeeper::queryTradeAccount(const std::string& accountId, std::vector<TradeAccount>& out) {
    Guard guard(lock);
    auto owned = tradeAccountsByOwner.find(accountId);
    if (owned == tradeAccountsByOwner.end()) {
        KIV_CLOG("logic", error) << "querty tradeAccount for account: " << accountId << " fail, account not exist"
                                 << std::endl;
        return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
    }
    for (const auto& [id, tradeAccount] : owned->second) out.push_back(tradeAccount->tradeAccount);
    return Tavrin::ENO_SUCC;
}

int32_t UserAccountKeeper::updateTradeAccount(const std::string& accountId, const std::string& tradeAccountId,
                                              const TradeAccountBaseInfo& request, TradeAccount& updated,
                                              TradeAccount& previous) {
    if (!isAccountAmount(request.cash)) {
        ALGO_LOG_FAILURE("update tradeAccountId: " << tradeAccountId << ", cash:" << request.cash << ", bad amount!");
        return Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;
    }
    Guard guard(lock);
    auto owned = tradeAccountsByOwner.find(accountId);
    if (owned == tradeAccountsByOwner.end()) {
        ALGO_LOG_FAILURE("update tradeAccount" << tradeAccountId << " fail, account: " << accountId << " not exist");
        return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
    }
    auto found = owned->second.find(tradeAccountId);
    if (found == owned->second.end()) {
        ALGO_LOG_FAILURE("update tradeAccountId: " << tradeAccountId << " fail, tradeAccount not  exist");
        return Tavrin::ENO_TRADEACCOUNT_NOT_EXISTS;
    }
    TradeAccount& stored = found->second->tradeAccount;
    // Copied before the first assignment, so the caller can compare the two states. id and
    // owerAccount are left alone below: they are the keys under which the record is filed, and
    // changing them would part the record from its place.
    previous = stored;
    stored.channel = request.channel;
    stored.userName = request.userName;
    stored.password = request.password;
    stored.priority = request.priority;
    stored.state = request.state;
    stored.cash = bookedAmount(request.cash);
    stored.brokerId = request.brokerId;
    stored.tradeServerEP = request.tradeServerEP;
    stored.extendParams = request.extendParams;
    updated = stored;
    return Tavrin::ENO_SUCC;
}

// Searches all owners one by one and stops at the first match, so the cost grows with the number
// of trade accounts. TC_SIM is answered with false without a search. ownerAccountId is written
// only when a match is found.
bool UserAccountKeeper::findTradeAccountOwner(int32_t channel, const std::string& userName,
                                              std::string& ownerAccountId) {
    if (channel == TC_SIM) return false;
    Guard guard(lock);
    for (const auto& [accountId, owned] : tradeAccountsByOwner) {
        for (const auto& [id, wrapper] : owned) {
            const TradeAccount& tradeAccount = wrapper->tradeAccount;
            if (tradeAccount.channel == channel && tradeAccount.userName == userName) {
                ownerAccountId = tradeAccount.owerAccount;
                return true;
            }
        }
    }
    return false;
}

// ---- user symbols ----

int32_t UserAccountKeeper::addUserSymbol(const std::string& userId, const std::string& symbol,
                                         std::vector<std::string>& out) {
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        KIV_CLOG("logic", error) << "userId:" << userId
                                 << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS) << std::endl;
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    // Fetched only to learn whether the symbol is known; its content is not used. An unknown
    // symbol is thus reported before a duplicate is looked for.
    RefData refData;
    const int32_t code = RefDataManager::getInstance()->getRefData(symbol, refData);
    if (code != Tavrin::ENO_SUCC) return code;
    std::vector<std::string>& symbols = entry->symbols;
    if (std::find(symbols.begin(), symbols.end(), symbol) != symbols.end()) {
        return Tavrin::ENO_ACCOUNT_SYMBOL_DUPLICATE;
    }
    symbols.push_back(symbol);
    Quote last;
    // The quote itself is dropped, and a failure is only logged: the symbol stays on the list and
    // the call still succeeds.
    if (!accountPeers().getQuoteLast(getResName(), symbol, last, true)) {
        KIV_CLOG("logic", error) << "get last quote " << symbol << " fail" << std::endl;
    }
    out = symbols;
    return Tavrin::ENO_SUCC;
}

// Returns the list that remains, in its former order. A symbol not on the list is an error here,
// unlike the deletion of an account, and leaves out untouched.
int32_t UserAccountKeeper::delUserSymbol(const std::string& userId, const std::string& symbol,
                                         std::vector<std::string>& out) {
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        KIV_CLOG("logic", error) << "userId:" << userId
                                 << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS) << std::endl;
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    std::vector<std::string>& symbols = entry->symbols;
    auto found = std::find(symbols.begin(), symbols.end(), symbol);
    if (found == symbols.end()) return Tavrin::ENO_ACCOUNT_SYMBOL_NOT_EXISTS;
    symbols.erase(found);
    out = symbols;
    return Tavrin::ENO_SUCC;
}

int32_t UserAccountKeeper::getUserSymbol(const std::string& userId, std::vector<std::string>& out) {
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        KIV_CLOG("logic", error) << "userId:" << userId
                                 << ", error:" << errorName(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS) << std::endl;
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    // A copy in the order in which the symbols were added; it replaces whatever out held.
    out = entry->symbols;
    return Tavrin::ENO_SUCC;
}

// ---- account resolution ----

int32_t UserAccountKeeper::toAccountId(const std::string& userId, const std::string& symbol, std::string& out) {
    // The symbol's reference data supplies the market, which then completes the account id. It is
    // fetched before the keeper's lock is taken.
    RefData refData;
    const int32_t code = RefDataManager::getInstance()->getRefData(symbol, refData);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("userId:" << userId << ", symbol:" << symbol << ", no refData");
        return code;
    }
    return userIdMarketToAccount(userId, refData.tradeMarket, out);
}

// Builds the id straight into out and then checks that the user has such an account: "u1" and "US"
// give "u1-US" only if it exists. Otherwise out is cleared, so no id of a missing account gets
// out; for an unknown user out is left as it was.
int32_t UserAccountKeeper::userIdMarketToAccount(const std::string& userId, const std::string& market,
                                                 std::string& out) {
    Guard guard(lock);
    UserEntry* entry = findUser(userId);
    if (entry == nullptr) {
        ALGO_LOG_FAILURE("userId:" << userId << ", not exists");
        return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    }
    makeAccountId(market, userId, out);
    if (entry->accounts.count(out) == 0) {
        ALGO_LOG_FAILURE("accountId:" << out << ", not exists");
        out.clear();
        return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
    }
    return Tavrin::ENO_SUCC;
}

// The same lookup with the market first. Both arguments are strings, so the compiler does not
// notice when they are swapped.
int32_t UserAccountKeeper::toAccountIdByMarket(const std::string& market, const std::string& userId,
                                               std::string& out) {
    return userIdMarketToAccount(userId, market, out);
}

}  // namespace algo
