// The account keeper on its own: account records, users and passwords, accounts and cash (changed
// in place), trade accounts, user symbols and account resolution.

#include <gtest/gtest.h>

#include "account_test_util.h"
#include "common/eno_codes.h"

namespace {

using account_test::ResourceFixture;

// A refused change must leave all four cash figures as they were, so the refused row expects its
// starting values back.
TEST(AccountWrapper, CashMovesTogetherAndNeverBelowZero) {
    struct Case {
        const char* name;
        double cash, available, amount;
        int32_t code;
        double cashAfter, availableAfter;
    };
    // In the "available short" row the cash of 100 would cover the 50, but only 40 is available,
    // so the change is refused: the available amount sets the limit, not the cash.
    const Case cases[] = {
        {"exactly to zero", 250, 250, -250, 0, 0, 0},
        {"available short", 100, 40, -50, Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY, 100, 40},
        {"deposit", 100, 40, 60, 0, 160, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = algo::AccountWrapper::create("u1", "u1-CS", "CS", "CNY", c.cash, 7);
        // Written after creation, since create takes a single cash figure and the rows need cash
        // and available cash to differ.
        account->account.cashAvailable = c.available;
        EXPECT_EQ(account->addCash(c.amount), c.code);
        EXPECT_EQ(account->account.cash, c.cashAfter);
        EXPECT_EQ(account->account.cashAvailable, c.availableAfter);
        // Deposits and the start value both begin at the opening cash and follow an accepted
        // change: 100 + 60 gives 160, while the refused row stays at 100.
        EXPECT_EQ(account->account.cashDeposited, c.code == 0 ? c.cash + c.amount : c.cash);
        EXPECT_EQ(account->account.startAccountValue, c.code == 0 ? c.cash + c.amount : c.cash);
    }
}

TEST(AccountWrapper, ResetKeepsIdentityStateAndPreUnitValue) {
    auto account = algo::AccountWrapper::create("u1", "u1-CS", "CS", "CNY", 10, 7);
    // These five fields get values that differ from a fresh account's, so the checks after init
    // can tell a kept field from a reset one.
    account->account.preUnitValue = 1.2;
    account->account.state = 3;
    account->account.unitValue = 2.5;
    account->account.PnL = 9;
    account->account.margin = 4;
    // The new cash replaces the old 10 instead of adding to it, and the unit value goes back to
    // 1.0, not to 0.
    EXPECT_EQ(account->init(500), 0);
    const algo::Account& a = account->account;
    EXPECT_EQ(a.preUnitValue, 1.2);
    EXPECT_EQ(a.state, 3);
    EXPECT_EQ(a.created, 7);
    EXPECT_EQ(a.id, "u1-CS");
    EXPECT_EQ(a.unitValue, 1.0);
    EXPECT_EQ(a.PnL, 0);
    EXPECT_EQ(a.margin, 0);
    EXPECT_EQ(a.cash, 500);
    EXPECT_EQ(a.cashAvailable, 500);
    // The clone is an independent copy: setting its cash to 1 leaves the source at 500.
    auto copy = account->clone();
    copy->account.cash = 1;
    EXPECT_EQ(account->account.cash, 500);
}

TEST(AccountIds, UserPartIsTheTextBeforeTheFirstDash) {
    std::string id;
    EXPECT_EQ(algo::UserAccountKeeper::makeAccountId("CS", "u1", id), 0);
    EXPECT_EQ(id, "u1-CS");
    // An id without a dash has no user part, so "u1" gives an empty user and not "u1". "a-b-CS"
    // gives "a", which means a user id holding a dash could not be recovered from its account ids.
    for (const auto& [accountId, user] : std::vector<std::pair<std::string, std::string>>{
             {"u1-CS", "u1"}, {"u1", ""}, {"a-b-CS", "a"}, {"-CS", ""}}) {
        EXPECT_EQ(algo::UserAccountKeeper::accountIdToUserId(accountId), user) << accountId;
        EXPECT_EQ(algo::UserAccountKeeper::getUserIdByAccountId(accountId), user) << accountId;
    }
    EXPECT_EQ(algo::userTypeToString(1), "UT_MANAGER");
    // A number with no type name gives an empty string, not an error.
    EXPECT_EQ(algo::userTypeToString(7), "");
}

TEST(PasswordHash, SaltedAndComparedWholly) {
    account_test::setUpOnce();
    const std::string first = algo::hashPassword("s3cret");
    EXPECT_NE(first, algo::hashPassword("s3cret"));  // a salt of its own each time
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_TRUE(algo::verifyPassword(first, "s3cret"));
    EXPECT_FALSE(algo::verifyPassword(first, "s3cre"));
    EXPECT_FALSE(algo::verifyPassword(first, ""));
    // An empty password has a fixed stored form, "none", without salt; it matches an empty
    // candidate and refuses "x".
    EXPECT_EQ(algo::hashPassword(""), "none");
    EXPECT_TRUE(algo::verifyPassword("none", ""));
    EXPECT_FALSE(algo::verifyPassword("none", "x"));
    // Malformed stored values must come back as false, without a throw or a match. They are tried
    // with the empty password because that is the candidate "none" accepts. 99999999999 does not
    // fit in 32 bits, so the number's parsing is exercised as well.
    for (const char* forged : {"", "pbkdf2-sha256$1$zz$00", "pbkdf2-sha256$99999999999$00$00", "md5$1$00$00", "$$$"}) {
        EXPECT_FALSE(algo::verifyPassword(forged, "")) << forged;
    }
}

class KeeperTest : public ResourceFixture {};

TEST_F(KeeperTest, UsersAreUniqueAndKeepNoPassword) {
    algo::UserWrapperPtr first = makeUser("u1", algo::UT_MANAGER, "pw-secret-1");
    EXPECT_TRUE(first->user.password.empty());
    EXPECT_EQ(first->user.userType, algo::UT_MANAGER);

    algo::AccountCreateUser again;
    again.otherUserId = "u1";
    again.name = "other";
    algo::UserWrapperPtr out;
    EXPECT_EQ(accounts->createUser(again, out), Tavrin::ENO_ACCOUNT_USER_DUPLICATE);
    // The dash would break the split of account ids into user and market, so the id is refused;
    // the query that follows shows that no record was left behind.
    again.otherUserId = "a-b";
    EXPECT_EQ(accounts->createUser(again, out), Tavrin::ENO_ACCOUNT_USERID_INVALID);
    EXPECT_EQ(accounts->queryUser("a-b", out), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);

    EXPECT_EQ(accounts->loginUser("u1", "wrong", out), Tavrin::ENO_ACCOUNT_PASSWORD_ERROR);
    // Compares pointers: out is the stored wrapper even after a wrong password. Callers must
    // therefore decide by the return code and not by whether out is set.
    EXPECT_EQ(out, first);  // handed out all the same
    EXPECT_EQ(accounts->loginUser("u1", "pw-secret-1", out), 0);
    EXPECT_EQ(accounts->loginUser("nobody", "x", out), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);

    algo::AccountUserInfo info;
    info.otherUserId = "u1";
    info.name = "renamed";
    info.password = "pw-new";
    // updateUser stores a new wrapper instead of changing the old one, so first and out differ
    // from here on. Accounts behave the other way round and are changed in place.
    ASSERT_EQ(accounts->updateUser(info, out), 0);
    EXPECT_EQ(first->user.name, "");  // the earlier holder keeps the previous values
    EXPECT_EQ(out->user.name, "renamed");
    EXPECT_EQ(accounts->loginUser("u1", "pw-new", out), 0);

    makeUser("u0");
    std::vector<algo::User> all;
    accounts->getAllUsers(all);
    ASSERT_EQ(all.size(), 2u);
    // u0 was created after u1 but comes first, so the list is ordered by user id and not by
    // creation.
    EXPECT_EQ(all[0].userId, "u0");
    // Deleting a user who does not exist counts as success.
    EXPECT_EQ(accounts->deleteUser("nobody"), 0);
}

TEST_F(KeeperTest, CashChangesTheStoredAccountInPlace) {
    makeUser("u1");
    // Kept through the whole test: each later check on held proves that the operation wrote into
    // the stored object instead of replacing it.
    algo::AccountWrapperPtr held = makeAccount("u1", "CS", 1000);
    algo::AccountWrapperPtr dup;
    EXPECT_EQ(accounts->createAccount("u1", "CS", "CNY", 5, dup), Tavrin::ENO_ACCOUNT_DUPLICATE);
    EXPECT_EQ(accounts->createAccount("u9", "CS", "CNY", 5, dup), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);

    algo::Account out;
    ASSERT_EQ(accounts->addCash("u1-CS", -1000, out), 0);
    EXPECT_EQ(held->account.cash, 0);  // an earlier wrapper sees the change
    // 77 is a marker: if the refused withdrawal wrote its result anyway, the marker would be gone.
    out.cash = 77;
    EXPECT_EQ(accounts->addCash("u1-CS", -1, out), Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY);
    EXPECT_EQ(out.cash, 77);  // untouched
    EXPECT_EQ(held->account.cash, 0);

    held->account.preUnitValue = 1.2;
    held->account.state = 3;
    ASSERT_EQ(accounts->resetAccount("u1-CS", 5000, out), 0);
    EXPECT_EQ(held->account.cash, 5000);
    EXPECT_EQ(held->account.preUnitValue, 1.2);
    EXPECT_EQ(held->account.state, 3);

    held->account.cash = 1000;
    held->account.urLastPnL = 50;
    held->account.totalCommission = 5;
    held->account.PnL = 8;
    ASSERT_EQ(accounts->settleResetAccount("u1-CS", out), 0);
    // The new start value is cash plus urLastPnL less totalCommission: 1000 + 50 - 5 = 1045. The
    // PnL of 8 is not part of the sum and is cleared.
    EXPECT_EQ(out.startAccountValue, 1045);
    EXPECT_EQ(held->account.PnL, 0);

    algo::Account rebuilt = held->account;
    rebuilt.bonus = 3;
    // The rebuild copies the values into the stored account, so held sees the bonus although
    // rebuilt is a separate object.
    EXPECT_EQ(accounts->rebuildAccount(rebuilt), 0);
    EXPECT_EQ(held->account.bonus, 3);

    EXPECT_EQ(accounts->withAccount("u1-CS", [](algo::Account& a) { a.margin = 9; }), 0);
    EXPECT_EQ(held->account.margin, 9);
    int runs = 0;
    // The callback must not run when there is no account to hand it; runs stays 0 for both the
    // missing account and the missing user.
    EXPECT_EQ(accounts->withAccount("u1-HK", [&](algo::Account&) { ++runs; }), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
    EXPECT_EQ(accounts->withAccount("u9-HK", [&](algo::Account&) { ++runs; }), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    EXPECT_EQ(runs, 0);
}

TEST_F(KeeperTest, LookupsFollowTheUserPartOfTheId) {
    makeUser("u1");
    makeUser("u2");
    makeAccount("u1", "CS");
    makeAccount("u1", "CF");
    algo::AccountWrapperPtr out;
    struct Case {
        const char* accountId;
        int32_t code;
    };
    // The user is looked up before the account. "u1CS" has no dash, so its user part is empty and
    // the answer is a missing user, although it resembles an id of u1.
    for (const Case& c : {Case{"u1-CS", 0}, Case{"u1-HK", Tavrin::ENO_ACCOUNT_NOT_EXISTS},
                          Case{"u1CS", Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS},
                          Case{"u3-CS", Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS}}) {
        EXPECT_EQ(accounts->queryAccount(c.accountId, out), c.code) << c.accountId;
        EXPECT_EQ(accounts->settleAccount(c.accountId), c.code) << c.accountId;
    }
    // u2 exists but does not own the account, which reads as a missing account; the unknown u9
    // gets the missing-user code.
    EXPECT_EQ(accounts->userHasAccountId("u2", "u1-CS"), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
    EXPECT_EQ(accounts->userHasAccountId("u9", "u1-CS"), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    EXPECT_EQ(accounts->userHasAccountId("u1", "u1-CS"), 0);

    const auto list = accounts->getAccountsByUser("u1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "u1-CF");  // ascending ids
    EXPECT_EQ(accounts->getAccountWrappersByUser("u1").size(), 2u);
    EXPECT_TRUE(accounts->getAccountsByUser("u9").empty());

    std::string accountId = "kept";
    EXPECT_EQ(accounts->toAccountId("u1", "600000.CS", accountId), 0);
    EXPECT_EQ(accountId, "u1-CS");
    // With a known user but no account in the market, the output is emptied. With an unknown user,
    // as in the call by market below, it keeps its old value, so callers should read it only after
    // a 0.
    EXPECT_EQ(accounts->toAccountId("u2", "600000.CS", accountId), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
    EXPECT_EQ(accountId, "");
    accountId = "kept";
    EXPECT_EQ(accounts->toAccountIdByMarket("CS", "u9", accountId), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    EXPECT_EQ(accountId, "kept");
    EXPECT_EQ(accounts->toAccountId("u1", "NONE.CS", accountId), Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND);

    EXPECT_EQ(accounts->deleteAccount("u1-CF"), 0);
    // Repeating the deletion still gives 0, because only a missing user is an error here.
    EXPECT_EQ(accounts->deleteAccount("u1-CF"), 0);
    EXPECT_EQ(accounts->deleteAccount("u9-CF"), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
}

TEST_F(KeeperTest, TradeAccountsBelongToAnAccountIdOfAnExistingUser) {
    makeUser("u1");
    makeUser("u2");
    algo::TradeAccountBaseInfo request;
    request.channel = algo::TC_CTP;
    request.userName = "broker-7";
    request.password = "broker-pass-1";
    request.owerAccount = "u1-CS";  // the account itself need not exist
    request.cash = 12;
    request.brokerId = "B";
    request.extendParams["k"] = "v";
    algo::TradeAccount created;
    ASSERT_EQ(accounts->createTradeAccount(request, created), 0);
    EXPECT_EQ(created.id.substr(created.id.size() - 2), "TA");
    // The keeper returns the password as given; blanking it is left to the service's answers.
    EXPECT_EQ(created.password, "broker-pass-1");
    EXPECT_EQ(created.owerAccount, "u1-CS");
    EXPECT_EQ(created.extendParams.at("k"), "v");

    algo::TradeAccountBaseInfo orphan = request;
    orphan.owerAccount = "u9-CS";
    algo::TradeAccount unused;
    // A missing user has two codes here: creation reports it with a trade account code, the query
    // below with the plain account code.
    EXPECT_EQ(accounts->createTradeAccount(orphan, unused), Tavrin::ENO_TRADEACCOUNT_NOT_ACCOUNT_EXISTS);
    std::vector<algo::TradeAccount> list;
    EXPECT_EQ(accounts->queryTradeAccount("u9-CS", list), Tavrin::ENO_ACCOUNT_NOT_EXISTS);

    list.resize(1);  // appended to, never emptied
    EXPECT_EQ(accounts->queryTradeAccount("u1-CS", list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, created.id);

    std::string owner;
    EXPECT_TRUE(accounts->findTradeAccountOwner(algo::TC_CTP, "broker-7", owner));
    EXPECT_EQ(owner, "u1-CS");
    // The lookup needs channel and user name to match, so the same login on another channel has no
    // owner.
    EXPECT_FALSE(accounts->findTradeAccountOwner(algo::TC_UFX, "broker-7", owner));

    algo::TradeAccountBaseInfo change = request;
    // Asks for a move to u2, which the update must ignore: owner and id stay, while the user name
    // is taken over and the earlier values come back in previous.
    change.owerAccount = "u2-CS";
    change.userName = "broker-8";
    change.channel = algo::TC_SIM;
    algo::TradeAccount updated, previous;
    EXPECT_EQ(accounts->updateTradeAccount("u1-CS", created.id, change, updated, previous), 0);
    EXPECT_EQ(updated.owerAccount, "u1-CS");
    EXPECT_EQ(updated.id, created.id);
    EXPECT_EQ(updated.userName, "broker-8");
    EXPECT_EQ(previous.userName, "broker-7");
    EXPECT_FALSE(accounts->findTradeAccountOwner(algo::TC_SIM, "broker-8", owner));  // the TC_SIM shortcut
    // The code depends on whether the account holds trade accounts: an unknown id under u1-CS is a
    // missing trade account, while u2-CS, which has had none, is a missing account.
    EXPECT_EQ(accounts->updateTradeAccount("u1-CS", "nope", change, updated, previous),
              Tavrin::ENO_TRADEACCOUNT_NOT_EXISTS);
    EXPECT_EQ(accounts->updateTradeAccount("u2-CS", created.id, change, updated, previous),
              Tavrin::ENO_ACCOUNT_NOT_EXISTS);

    EXPECT_EQ(accounts->deleteUser("u1"), 0);  // trade accounts stay
    list.clear();
    EXPECT_EQ(accounts->queryTradeAccount("u1-CS", list), 0);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(accounts->deleteTradeAccount("u1-CS", created.id), 0);
    list.clear();
    // Once an account has had a trade account, the query succeeds with an empty list even after
    // the last one is deleted.
    EXPECT_EQ(accounts->queryTradeAccount("u1-CS", list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(accounts->deleteTradeAccount("u7-CS", created.id), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
}

TEST_F(KeeperTest, UserSymbolsKeepOrderAndNeedReferenceData) {
    makeUser("u1");
    std::vector<std::string> out;
    EXPECT_EQ(accounts->addUserSymbol("u9", "600000.CS", out), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    EXPECT_EQ(accounts->addUserSymbol("u1", "NONE.CS", out), Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND);
    // The resource's market data holds no adaptor, so no quote: the symbol is kept all the same.
    for (const char* symbol : {"600000.CS", "600001.CS", "RB2103.CF"}) {
        EXPECT_EQ(accounts->addUserSymbol("u1", symbol, out), 0) << symbol;
    }
    EXPECT_EQ(accounts->addUserSymbol("u1", "600000.CS", out), Tavrin::ENO_ACCOUNT_SYMBOL_DUPLICATE);
    EXPECT_EQ(accounts->delUserSymbol("u1", "600001.CS", out), 0);
    // Removing the middle symbol leaves the other two in the order they were added.
    EXPECT_EQ(out, (std::vector<std::string>{"600000.CS", "RB2103.CF"}));
    out = {"untouched"};
    EXPECT_EQ(accounts->delUserSymbol("u1", "600001.CS", out), Tavrin::ENO_ACCOUNT_SYMBOL_NOT_EXISTS);
    EXPECT_EQ(out, std::vector<std::string>{"untouched"});
    // Replaces the content of out: the marker is gone and the size is 2, not 3. queryTradeAccount,
    // in contrast, appends.
    EXPECT_EQ(accounts->getUserSymbol("u1", out), 0);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(accounts->getUserSymbol("u9", out), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    EXPECT_EQ(account_test::allLogText().find("pw-secret-1"), std::string::npos);
}

}  // namespace
