#pragma once
// The account keeper of one engine resource: its users, their accounts (one per market, id user
// id + "-" + market), their followed symbols, and the trade accounts (logins at a trading
// channel) of each account. Engine components reach it through the resource registry
// (ResManager::getUserAccountManager) and call it directly; the account service derived from it
// answers the same operations as events.
//
//   keeper->createUser(request, user);                              // 100: the id is taken
//   keeper->createAccount("u1", "CS", "CNY", 1e6, account);         // account id "u1-CS"
//   keeper->addCash("u1-CS", 500.0, after);                         // 104: not enough money
//   keeper->withAccount("u1-CS", [](algo::Account& a) { a.margin += 10; });
//   keeper->toAccountId("u1", "600000.CS", accountId);              // the account trading it
//
// Ownership and locking: the keeper owns its maps; the wrappers are shared with whoever asked for
// them. One recursive mutex (mutex()) guards every map and every stored record, and every
// operation takes it while it reads or changes them. Cash moves in place: addCash and
// resetAccount change the stored wrapper, so a holder of the wrapper sees the change; a holder
// that writes through a wrapper must hold mutex() while it does (withAccount does that for it).
// Lock order: the position keeper's lock before this mutex; this mutex before the market-data
// adaptors' (addUserSymbol asks for a last quote under it). The keeper never calls the order,
// position or strategy side while holding it. makeAccountId and accountIdToUserId take no lock.
//
// Passwords: a user's password is kept only as a salted hash (password_hash.h); no user record
// the keeper hands out carries one. Trade-account passwords are kept (a channel's login needs
// them) and never written to a log: log lines carry records in their JSON text, which masks them.
// Lists (users, a user's accounts, trade accounts) come in ascending id order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/account/account_wrapper.h"
#include "engine/base/res_interface.h"
#include "protocol/trade_account.h"
#include "protocol/user.h"

namespace algo {

class UserAccountKeeper : public ResInterface {
  public:
    explicit UserAccountKeeper(const std::string& resName) : ResInterface(resName) {}

    // ---- account ids (no lock) ----
    // out = user id + "-" + market; 0.
    static int32_t makeAccountId(const std::string& market, const std::string& userId, std::string& out);
    // The text before the first "-", or "" when there is none.
    static std::string accountIdToUserId(const std::string& accountId);
    static std::string getUserIdByAccountId(const std::string& accountId) { return accountIdToUserId(accountId); }

    // ---- users ----
    // 100: the id is taken (the user untouched); 110: the id holds "-" (its accounts could never
    // be found).
    int32_t createUser(const AccountCreateUser& request, UserWrapperPtr& out);
    // 101: no such user. out is the stored wrapper itself.
    int32_t queryUser(const std::string& userId, UserWrapperPtr& out);
    // Name, e-mail, phone, type, state and password from the request, on a new wrapper that
    // replaces the stored one; 101.
    int32_t updateUser(const AccountUserInfo& request, UserWrapperPtr& out);
    // The user, its symbols and accounts go; its trade accounts stay. Always 0.
    int32_t deleteUser(const std::string& userId);
    // Copies of every user record; always 0.
    int32_t getAllUsers(std::vector<User>& out);
    // 101; 107 for a wrong password (out is set either way).
    int32_t loginUser(const std::string& userId, const std::string& password, UserWrapperPtr& out);

    // ---- accounts ----
    // 101: no such user; 103: the user has an account in the market (untouched); 104: a cash
    // that is not finite (nothing made). A negative or zero cash is taken as it is.
    int32_t createAccount(const std::string& userId, const std::string& market, const std::string& currency,
                          double cash, AccountWrapperPtr& out);
    // 101 (the user part names no user), 102. out is the stored wrapper itself.
    virtual int32_t queryAccount(const std::string& accountId, AccountWrapperPtr& out);
    // The same for a caller that holds mutex().
    int32_t queryAccountUnLocked(const std::string& accountId, AccountWrapperPtr& out);
    // Runs fn on the stored record under mutex(): 0, or the lookup's 101/102 (fn not run).
    virtual int32_t withAccount(const std::string& accountId, const std::function<void(Account&)>& fn);
    // In place; 101, 102, 104 (an amount that is not finite, or an overdraft: nothing changed).
    // out: the record after the change.
    int32_t addCash(const std::string& accountId, double amount, Account& out);
    // The amounts restart from the cash, in place (state and preUnitValue stay); 101, 102, 104
    // (a cash that is not finite: nothing changed).
    int32_t resetAccount(const std::string& accountId, double cash, Account& out);
    // Every field of the record into the stored account of its id, in place; 101, 102.
    virtual int32_t rebuildAccount(const Account& account);
    // The lookup only: 0, 101, 102.
    int32_t settleAccount(const std::string& accountId);
    // PnL 0 and startAccountValue = cash + urLastPnL - totalCommission, in place; 101, 102.
    int32_t settleResetAccount(const std::string& accountId, Account& out);
    // 101 (no such user); otherwise 0, also when the account is not there. Trade accounts stay.
    int32_t deleteAccount(const std::string& accountId);
    // Whether the given user (not the account id's user part) holds the account: 0, 101, 102.
    int32_t userHasAccountId(const std::string& userId, const std::string& accountId);
    // Copies of the user's accounts; none for an unknown user.
    virtual std::vector<Account> getAccountsByUser(const std::string& userId);
    virtual std::vector<AccountWrapperPtr> getAccountWrappersByUser(const std::string& userId);

    // ---- trade accounts ----
    // A new id ending in "TA" under the request's owerAccount, whose user must exist (the
    // account need not); 112, 113, 104 (a cash that is not finite). out carries the password: it
    // is for the caller's own use.
    int32_t createTradeAccount(const TradeAccountBaseInfo& request, TradeAccount& out);
    // 102: the account never had a trade account.
    int32_t deleteTradeAccount(const std::string& accountId, const std::string& tradeAccountId);
    // Appends the account's trade accounts to out; 102: it never had one.
    int32_t queryTradeAccount(const std::string& accountId, std::vector<TradeAccount>& out);
    // The login settings of the request, in place; id and owner stay. 102, 114, 104 (a cash that
    // is not finite: nothing changed).
    int32_t updateTradeAccount(const std::string& accountId, const std::string& tradeAccountId,
                               const TradeAccountBaseInfo& request, TradeAccount& updated, TradeAccount& previous);
    // The owner of the first trade account with this channel and user name; false for TC_SIM.
    bool findTradeAccountOwner(int32_t channel, const std::string& userName, std::string& ownerAccountId);

    // ---- user symbols ----
    // 101, the reference data's code (50), 105 (already followed). Subscribes the symbol's quotes
    // when they are not held. out: the user's list.
    int32_t addUserSymbol(const std::string& userId, const std::string& symbol, std::vector<std::string>& out);
    // 101, 106 (out untouched).
    int32_t delUserSymbol(const std::string& userId, const std::string& symbol, std::vector<std::string>& out);
    int32_t getUserSymbol(const std::string& userId, std::vector<std::string>& out);

    // ---- account resolution ----
    // The user's account in the market the symbol trades in: 101, 102, or the reference data's
    // code (50).
    virtual int32_t toAccountId(const std::string& userId, const std::string& symbol, std::string& out);
    // 101 (out untouched), 102 (out empty).
    int32_t userIdMarketToAccount(const std::string& userId, const std::string& market, std::string& out);
    virtual int32_t toAccountIdByMarket(const std::string& market, const std::string& userId, std::string& out);

    // The data hook of a deployment that hands the keeper its users.
    virtual void onSetData(const std::vector<User>& users) = 0;

    std::recursive_mutex& mutex() const { return lock; }

  protected:
    // The engine clock of the keeper's resource.
    int64_t now() const;
    // Under mutex(): the user's type, or -1 for an unknown user.
    int32_t userTypeOf(const std::string& userId) const;
    // Under mutex(): the id of the first user (in id order) whose upper user is upUserId, or "".
    std::string firstUserUnder(const std::string& upUserId) const;

  private:
    struct UserEntry {
        UserWrapperPtr user;
        std::string passwordHash;
        std::vector<std::string> symbols;  // in the order added
        std::map<std::string, AccountWrapperPtr> accounts;
    };
    using TradeAccounts = std::map<std::string, TradeAccountWrapperPtr>;

    // Under lock; nullptr when absent.
    UserEntry* findUser(const std::string& userId);
    // Under lock: the stored account's handle, or nullptr with the lookup's lines and its code
    // (101, 102); no reference taken.
    const AccountWrapperPtr* findAccount(const std::string& accountId, int32_t& code);
    mutable std::recursive_mutex lock;
    std::unordered_map<std::string, UserEntry> users;          // lock
    std::map<std::string, TradeAccounts> tradeAccountsByOwner;  // lock; by owner account id
};

}  // namespace algo
