// The account service on a hub that delivers on the publishing thread: every request answered
// once, the notices, the refusals of callers that may not manage, the reset, the default accounts
// and the data hook.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "account_test_util.h"
#include "common/eno_codes.h"

namespace {

using account_test::codeOf;

// Distinctive texts, so that a search through the whole log cannot hit them by chance.
constexpr const char* kUserPassword = "pw-secret-1";
constexpr const char* kBrokerPassword = "broker-pass-1";

class ServiceTest : public account_test::ResourceFixture {
  protected:
    void SetUp() override {
        ResourceFixture::SetUp();
        ASSERT_TRUE(accounts->init());
        recorder = new account_test::Recorder;
        // The range takes in request ids as well as answers and notices, so recorder->all() also
        // holds the requests sent through the hub. An id added outside the range would go
        // unrecorded.
        for (int32_t id = algo::EN_ACCOUNT_QUERY_USER_SYMBOL_RSP; id <= algo::EN_ACCOUNT_RESET_DATA; ++id) {
            hub()->subscribe(kiv::IEventListenerPtr(recorder.get()), id, "", 0, "");
        }
        // Subscribed apart from the loop; the settlement test counts this event.
        hub()->subscribe(kiv::IEventListenerPtr(recorder.get()), algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, "", 0, "");
        makeUser("u1", algo::UT_NORMAL, kUserPassword);
        // The opening 1000 is the base of the sums in the tests below, such as 1000 + 50 - 5 in
        // the settlement test.
        makeAccount("u1", "CS", 1000);
    }

    // The user id travels on the event, not in the payload. User requests act for it; the tests of
    // manager requests pass it empty and name their target in the payload.
    template <typename Payload>
    kiv::EventPtr request(int32_t id, const Payload& payload, const std::string& userId = "u1") {
        kiv::EventPtr event = kiv::createReqEvent(id, "", userId, "");
        event->setObject(payload);
        return event;
    }
    // Publishes the request and returns its one answer (request id + 1).
    kiv::EventPtr ask(const kiv::EventPtr& event) {
        // After the call the recorder holds only what this request set off, so a test can count
        // its notices. The next ask discards them, which is why notices are checked right after
        // their request.
        recorder->clear();
        hub()->sendEvent(event);
        // Relies on delivery within sendEvent: the answer is already recorded when the call
        // returns, so no waiting is needed.
        auto answers = recorder->of(event->getEName() + 1);
        EXPECT_EQ(answers.size(), 1u) << event->getEName();
        return answers.empty() ? kiv::EventPtr() : answers[0];
    }

    kiv::RZ_AutoPtr<account_test::Recorder> recorder;
};

TEST_F(ServiceTest, UserRequestsActForTheRequestsUser) {
    algo::AccountUserSymbolOp op;
    op.symbol = "600000.CS";
    kiv::EventPtr answer = ask(request(algo::EN_ACCOUNT_ADD_USER_SYMBOL_REQ, op));
    EXPECT_EQ(codeOf(answer), 0);
    EXPECT_EQ(answer->getObject<algo::UserSymbol>().symbols, std::vector<std::string>{"600000.CS"});
    // The notice is tagged with the user it concerns and goes out only when the list has changed;
    // the refused duplicate below sends none.
    ASSERT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_USER_SYMBOL).size(), 1u);
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_USER_SYMBOL)[0]->getTag(), "u1");

    answer = ask(request(algo::EN_ACCOUNT_ADD_USER_SYMBOL_REQ, op));
    EXPECT_EQ(codeOf(answer), Tavrin::ENO_ACCOUNT_SYMBOL_DUPLICATE);
    // A refused request answers with an empty list, not with the symbols the user already has.
    EXPECT_TRUE(answer->getObject<algo::UserSymbol>().symbols.empty());
    EXPECT_TRUE(recorder->of(algo::EN_ACCOUNT_UPDATE_USER_SYMBOL).empty());

    EXPECT_EQ(codeOf(ask(request(algo::EN_ACCOUNT_QUERY_USER_SYMBOL_REQ, kiv::EVEmpty()))), 0);
    EXPECT_EQ(codeOf(ask(request(algo::EN_ACCOUNT_DEL_USER_SYMBOL_REQ, op))), 0);
    // The one notice belongs to the deletion, since each ask starts with a cleared recorder.
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_USER_SYMBOL).size(), 1u);
    EXPECT_EQ(codeOf(ask(request(algo::EN_ACCOUNT_QUERY_USER_SYMBOL_REQ, kiv::EVEmpty(), "u9"))),
              Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);

    answer = ask(request(algo::EN_ACCOUNT_USER_ALL_ACCOUNT_REQ, kiv::EVEmpty()));
    EXPECT_EQ(answer->getObject<algo::AccountUserAllAccount>().accounts.size(), 1u);
    answer = ask(request(algo::EN_ACCOUNT_QUERY_USER_REQ, kiv::EVEmpty()));
    EXPECT_EQ(answer->getObject<algo::User>().userId, "u1");
    EXPECT_TRUE(answer->getObject<algo::User>().password.empty());

    algo::AccountBaseInfo own;
    own.accountId = "u1-CS";
    answer = ask(request(algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, own));
    EXPECT_EQ(answer->getObject<algo::Account>().cash, 1000);
    makeUser("u2");
    // u2 exists but does not own the account, so the answer is the same as for an account that
    // does not exist; an unknown caller gets the missing-user code.
    EXPECT_EQ(codeOf(ask(request(algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, own, "u2"))), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
    EXPECT_EQ(codeOf(ask(request(algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, own, "u9"))),
              Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
}

TEST_F(ServiceTest, LoginAnswersWithoutUserIdAndAnnouncesTheUser) {
    algo::AccountUserLogin login;
    login.loginUserId = "u1";
    login.password = "wrong";
    // Sent with an empty user id, because the caller is not yet known as anyone; the payload names
    // the user.
    kiv::EventPtr answer = ask(request(algo::EN_ACCOUNT_LOGIN_USER_REQ, login, ""));
    EXPECT_EQ(codeOf(answer), Tavrin::ENO_ACCOUNT_PASSWORD_ERROR);
    // The keeper hands out the user record even after a wrong password, so the service has to keep
    // it out of the answer. An empty userId shows that it did.
    EXPECT_EQ(answer->getObject<algo::User>().userId, "");
    EXPECT_TRUE(recorder->of(algo::EN_ACCOUNT_UPDATE_USER).empty());
    login.password = kUserPassword;
    answer = ask(request(algo::EN_ACCOUNT_LOGIN_USER_REQ, login, ""));
    EXPECT_EQ(codeOf(answer), 0);
    // The answer keeps the request's empty user id even after success; the user who logged in is
    // found in the payload.
    EXPECT_EQ(answer->getUserId(), "");
    EXPECT_EQ(answer->getObject<algo::User>().userId, "u1");
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_USER).size(), 1u);
}

TEST_F(ServiceTest, ManagerRequestsCreateUsersAccountsAndTradeAccounts) {
    algo::AccountCreateUser create;
    create.otherUserId = "u3";
    create.password = kUserPassword;
    kiv::EventPtr answer = ask(request(algo::EN_MANAGER_ACCOUNT_CREATE_USER_REQ, create, ""));
    EXPECT_EQ(codeOf(answer), 0);
    EXPECT_EQ(answer->getObject<algo::User>().userId, "u3");
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_USER).size(), 1u);
    // Creating a user through the service also opens the default accounts, each with its own trade
    // account; hence four of these notices next to the single user notice.
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT).size(), 4u);  // one per default account
    EXPECT_EQ(accounts->getAccountsByUser("u3").size(), 4u);
    EXPECT_EQ(codeOf(ask(request(algo::EN_MANAGER_ACCOUNT_CREATE_USER_REQ, create, ""))),
              Tavrin::ENO_ACCOUNT_USER_DUPLICATE);

    // 132 -> 133, then the self-made 150 -> 151 with 1,000,000 whatever the account's cash -> 158.
    algo::AccountCreateAccount account;
    account.otherUserId = "u1";
    account.market = "HK";
    account.currency = "HKD";
    account.cash = 5;
    recorder->clear();
    // Sent without ask, because the order of everything published matters here and not just the
    // one answer.
    hub()->sendEvent(request(algo::EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_REQ, account, ""));
    std::vector<kiv::EventPtr> all;
    for (const auto& event : recorder->all()) {
        // Drops the request itself, which the recorder also receives. The follow-on trade account
        // request is not filtered, so the size of 3 also shows that it does not pass through the
        // recorder.
        if (event->getEName() != algo::EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_REQ) all.push_back(event);
    }
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->getEName(), algo::EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_RSP);
    EXPECT_EQ(all[0]->getObject<algo::Account>().cash, 5);
    EXPECT_EQ(all[1]->getEName(), algo::EN_MANAGER_TRADEACCOUNT_CREATE_RSP);
    EXPECT_EQ(all[1]->getObject<algo::TradeAccount>().cash, 1000000);
    EXPECT_EQ(all[1]->getObject<algo::TradeAccount>().owerAccount, "u1-HK");
    EXPECT_EQ(all[2]->getEName(), algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT);

    algo::AccountCash cash;
    cash.accountId = "u1-CS";
    // Takes the whole 1000, so the first request ends at exactly 0 and the same request sent again
    // is refused.
    cash.cash = -1000;
    answer = ask(request(algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash, ""));
    EXPECT_EQ(answer->getObject<algo::Account>().cash, 0);
    EXPECT_EQ(codeOf(ask(request(algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash, ""))),
              Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY);

    answer = ask(request(algo::EN_MANAGER_ACCOUNT_ALL_USERS_REQ, kiv::EVEmpty(), ""));
    // The two users are u1 from the fixture and u3 from above, in ascending order.
    ASSERT_EQ(answer->getObject<algo::AccountAllUsers>().users.size(), 2u);
    EXPECT_EQ(answer->getObject<algo::AccountAllUsers>().users[0].userId, "u1");
    algo::AccountUserId target;
    target.otherUserId = "u3";
    EXPECT_EQ(ask(request(algo::EN_MANAGER_ACCOUNT_USER_ALL_ACCOUNT_REQ, target, ""))
                  ->getObject<algo::AccountUserAllAccount>().accounts.size(), 4u);
    algo::AccountUserInfo info;
    info.otherUserId = "u3";
    info.name = "n";
    EXPECT_EQ(codeOf(ask(request(algo::EN_MANAGER_ACCOUNT_UPDATE_USER_REQ, info, ""))), 0);
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_USER).size(), 1u);
    algo::AccountBaseInfo hk;
    hk.accountId = "u1-HK";
    EXPECT_EQ(codeOf(ask(request(algo::EN_MANAGER_ACCOUNT_DEL_ACCOUNT_REQ, hk, ""))), 0);
    EXPECT_EQ(codeOf(ask(request(algo::EN_MANAGER_ACCOUNT_DEL_USER_REQ, target, ""))), 0);
    // After its user is deleted, a lookup of the four default accounts finds nothing.
    EXPECT_TRUE(accounts->getAccountsByUser("u3").empty());

    algo::QueryUpUserReq up;
    up.upUserId = "nobody";
    recorder->clear();
    // ask would fail here, as it insists on exactly one recorded answer.
    hub()->sendEvent(request(algo::EN_ACCOUNT_QUERY_UPUSER_REQ, up));
    EXPECT_TRUE(recorder->of(algo::EN_ACCOUNT_QUERY_UPUSER_RSP).empty());  // remote subscribers only
}

TEST_F(ServiceTest, TradeAccountPasswordsLeaveOnlyInTheLocalNotice) {
    algo::TradeAccountBaseInfo info;
    info.channel = algo::TC_CTP;
    info.userName = "broker-7";
    info.password = kBrokerPassword;
    info.owerAccount = "u1-CS";
    kiv::EventPtr answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_CREATE_REQ, info, ""));
    ASSERT_EQ(codeOf(answer), 0);
    // A copy, since its id is needed for the update and the deletion after later calls have
    // cleared the recorder.
    const algo::TradeAccount created = answer->getObject<algo::TradeAccount>();
    EXPECT_TRUE(created.password.empty());
    ASSERT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT).size(), 1u);
    // The local notice is the one place where the password must survive; emptying it there as in
    // the answer would leave the notice's receivers without it.
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT)[0]->getObject<algo::TradeAccount>().password,
              kBrokerPassword);

    algo::TradeAccountQueryReq query;
    query.accountId = "u1-CS";
    answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_QUERY_REQ, query, ""));
    ASSERT_EQ(answer->getObject<algo::TradeAccountQueryRsp>().tradeAccounts.size(), 1u);
    EXPECT_TRUE(answer->getObject<algo::TradeAccountQueryRsp>().tradeAccounts[0].password.empty());
    query.accountId = "u1-XX";
    answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_QUERY_REQ, query, ""));
    // The user u1 exists, but this account id has had no trade account, which is reported as a
    // missing account.
    EXPECT_EQ(codeOf(answer), Tavrin::ENO_ACCOUNT_NOT_EXISTS);

    // Another account's trade account with the same channel login: 113 naming its owner.
    makeUser("u2");
    algo::TradeAccountBaseInfo other = info;
    other.owerAccount = "u2-CS";
    algo::TradeAccount second;
    // Goes straight to the keeper, which accepts a channel login that is already in use. The
    // duplicate check under test belongs to the service's update.
    ASSERT_EQ(accounts->createTradeAccount(other, second), 0);
    algo::TradeAccountUpdateReq update;
    update.accountId = "u2-CS";
    update.tradeAccountId = second.id;
    // info still carries the login broker-7 on the same channel, which u1-CS holds as well, so
    // u1-CS is the owner to be named.
    update.baseInfo = info;
    answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, update, ""));
    EXPECT_EQ(codeOf(answer), Tavrin::ENO_TRADEACCOUNT_DUPLICATE);
    const std::string message = answer->getObject<kiv::EVRsp>().msg;
    // ",u1-CS" has six characters; the owner's account id is appended after a comma at the end of
    // the message.
    EXPECT_EQ(message.substr(message.size() - 6), ",u1-CS");

    update.accountId = "u1-CS";
    update.tradeAccountId = created.id;
    // Nobody uses broker-9, so the same request now passes the duplicate check.
    update.baseInfo.userName = "broker-9";
    answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, update, ""));
    EXPECT_EQ(codeOf(answer), 0);
    EXPECT_EQ(answer->getObject<algo::TradeAccount>().userName, "broker-9");
    EXPECT_TRUE(answer->getObject<algo::TradeAccount>().password.empty());
    // take also empties the call list, so the channel calls checked at the end of the test are
    // only those made after this point.
    EXPECT_EQ(calls.take(), std::vector<std::string>{"tryLogOut:broker-7"});  // the old login

    algo::TradeAccountDelReq del;
    del.accountId = "u1-CS";
    del.tradeAccountId = created.id;
    EXPECT_EQ(codeOf(ask(request(algo::EN_MANAGER_TRADEACCOUNT_DELETE_REQ, del, ""))), 0);
    del.accountId = "u8-CS";
    EXPECT_EQ(codeOf(ask(request(algo::EN_MANAGER_TRADEACCOUNT_DELETE_REQ, del, ""))), Tavrin::ENO_ACCOUNT_NOT_EXISTS);

    // Run mode 3 logs the channel in first; a refusal answers with its code and message.
    algo::GlobalConfig::getInstance()->setRunMode(3);
    // The trade account of this request was deleted above, yet the answer is the login's 8001 and
    // not a missing trade account: the channel step comes before the lookup.
    router->loginCode = 8001;
    answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, update, ""));
    EXPECT_EQ(codeOf(answer), 8001);
    EXPECT_EQ(answer->getObject<kiv::EVRsp>().msg, "login said no");
    // With this flag the request logs the channel out and stops there. The calls below show it:
    // one login from the refused request, one logout from this one and no second login.
    update.exsitAccount = true;
    answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, update, ""));
    EXPECT_EQ(answer->getObject<kiv::EVRsp>().msg, "log out succ!");
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"tryLogin:broker-9", "tryLogOut:broker-9"}));
}

TEST_F(ServiceTest, SettlementsAnswerCopiesOfTheSettledAccounts) {
    // Sets the figures directly in the stored account, as no request in this test would produce a
    // profit or a commission.
    accounts->withAccount("u1-CS", [](algo::Account& a) {
        a.urLastPnL = 50;
        a.totalCommission = 5;
    });
    algo::SettleAccountReq settle;
    // u9 does not exist. An id that cannot be settled is left out of the answer and does not stop
    // the others, so one account comes back for two ids.
    settle.accountIds = {"u1-CS", "u9-CS"};
    kiv::EventPtr answer = ask(request(algo::EN_ACCOUNT_SETTLE_REQ, settle, ""));
    ASSERT_EQ(answer->getObject<algo::SettleAccountRsp>().accounts.size(), 1u);
    EXPECT_EQ(answer->getObject<algo::SettleAccountRsp>().accounts[0].id, "u1-CS");
    answer = ask(request(algo::EN_ACCOUNT_SETTLE_RESET_REQ, settle, ""));
    ASSERT_EQ(answer->getObject<algo::SettleAccountRsp>().accounts.size(), 1u);
    // 1000 + 50 - 5 = 1045. The plain settlement before it must therefore have left cash,
    // urLastPnL and totalCommission as they were.
    EXPECT_EQ(answer->getObject<algo::SettleAccountRsp>().accounts[0].startAccountValue, 1045);
    // Counted since the last ask, so this is the request published by the settle-reset alone.
    EXPECT_EQ(recorder->of(algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ).size(), 1u);
}

TEST_F(ServiceTest, ResetClearsStrategiesOrdersPositionsOnlyWhenTheStrategiesAreGone) {
    // Given out of order; the expected calls reset the orders of S1 before those of S2.
    strategies->ids = {"S2", "S1", "S3"};
    strategies->keep("S1", "u1");
    strategies->keep("S2", "u1");  // S3 is listed under the account but not kept
    accounts->withAccount("u1-CS", [](algo::Account& a) { a.preUnitValue = 1.5; });
    algo::AccountReset reset;
    reset.accountId = "u1-CS";
    kiv::EventPtr answer = ask(request(algo::EN_MANAGER_ACCOUNT_RESET_REQ, reset, ""));
    EXPECT_EQ(codeOf(answer), 0);
    // Without setCash the amount depends on the run mode: 1,000,000 here, 0 in run mode 3 at the
    // end of the test.
    EXPECT_EQ(answer->getObject<algo::Account>().cash, 1000000);
    EXPECT_EQ(answer->getObject<algo::Account>().preUnitValue, 1.5);
    EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_RESET_DATA).size(), 1u);
    // The order matters: the strategy ids are read first, then the strategies are reset, and only
    // after that are orders and positions cleared. S3 has no order reset, because it is not kept.
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"strategyIds:u1-CS", "resetAccountStrategy:u1-CS",
                                                      "resetStrategyOrder:S1|u1", "resetStrategyOrder:S2|u1",
                                                      "clearAccountPosition:u1-CS", "resetAccountOrder:u1-CS"}));
    // A listed strategy that is not kept is logged and passed over; the reset as a whole still
    // succeeds.
    EXPECT_NE(account_test::allLogText().find("reset strategy order skipped, strategy not kept!strategyId=S3"),
              std::string::npos);
    reset.setCash = true;
    reset.cash = 5000;
    EXPECT_EQ(ask(request(algo::EN_MANAGER_ACCOUNT_RESET_REQ, reset, ""))->getObject<algo::Account>().cash, 5000);
    // Empties the call list, so the check after the refused reset sees that reset's calls only.
    calls.take();

    algo::GlobalConfig::getInstance()->setRunMode(3);
    // The refusal must stop the work after the second call: no orders or positions are cleared,
    // and no reset notice is published.
    strategies->resetSucceeds = false;
    answer = ask(request(algo::EN_MANAGER_ACCOUNT_RESET_REQ, reset, ""));
    EXPECT_EQ(codeOf(answer), Tavrin::ENO_ACCOUNT_STRATEGY_NOT_TERMINATED);
    // The refused answer carries an empty account, not the current state of the stored one.
    EXPECT_EQ(answer->getObject<algo::Account>().id, "");
    EXPECT_TRUE(recorder->of(algo::EN_ACCOUNT_RESET_DATA).empty());
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"strategyIds:u1-CS", "resetAccountStrategy:u1-CS"}));
    algo::AccountWrapperPtr account;
    accounts->queryAccount("u1-CS", account);
    EXPECT_EQ(account->account.cash, 5000);

    strategies->resetSucceeds = true;
    reset.setCash = false;
    // The request still holds cash 5000, but with setCash off that figure is ignored and run mode
    // 3 gives 0.
    EXPECT_EQ(ask(request(algo::EN_MANAGER_ACCOUNT_RESET_REQ, reset, ""))->getObject<algo::Account>().cash, 0);
}

// Every amount that enters an account is finite: the creation (132), the deposit (138), the
// reset (140) and a trade account's cash (150, 154) refuse NaN and infinities with 104 and
// change nothing (the reset not even the strategies, orders and positions it would clear); -0
// is booked as 0; a negative amount is what the request makes of it (a withdrawal, or a start
// below 0).
TEST_F(ServiceTest, AmountsThatAreNotFiniteEnterNoAccount) {
    struct Case {
        const char* name;
        double amount;
        bool finite;
    };
    const Case cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
        {"inf", std::numeric_limits<double>::infinity(), false},
        {"-inf", -std::numeric_limits<double>::infinity(), false},
        {"-0", -0.0, true},
        {"negative", -100, true},
    };
    // Compares the account as a whole by its JSON text, so a refused request that changed a field
    // other than cash would show up too.
    const auto stored = [this](const std::string& id) {
        algo::AccountWrapperPtr account;
        EXPECT_EQ(accounts->queryAccount(id, account), 0) << id;
        return account ? account->account.writeToJsonString() : std::string();
    };
    // Created once with cash 7 and used as the update target in each case; the trade accounts made
    // inside the loop are extra.
    algo::TradeAccountBaseInfo start;
    start.owerAccount = "u1-CS";
    start.cash = 7;
    algo::TradeAccount tradeAccount;
    ASSERT_EQ(accounts->createTradeAccount(start, tradeAccount), 0);
    int user = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t refused = c.finite ? 0 : Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY;

        // A new owner per case (n0, n1 and so on), because an earlier case may already have opened
        // the CS account and a second one would be refused as a duplicate.
        const std::string owner = "n" + std::to_string(user++);
        makeUser(owner);
        algo::AccountCreateAccount create;
        create.otherUserId = owner;
        create.market = "CS";
        create.cash = c.amount;
        recorder->clear();
        hub()->sendEvent(request(algo::EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_REQ, create, ""));
        ASSERT_EQ(recorder->of(algo::EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_RSP).size(), 1u);
        EXPECT_EQ(codeOf(recorder->of(algo::EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_RSP)[0]), refused);
        const std::vector<algo::Account> made = accounts->getAccountsByUser(owner);
        EXPECT_EQ(made.size(), c.finite ? 1u : 0u);
        // Opening an account also creates a trade account for it; a refused opening must not set
        // that off.
        EXPECT_EQ(recorder->of(algo::EN_MANAGER_TRADEACCOUNT_CREATE_RSP).size(), c.finite ? 1u : 0u);
        if (c.finite) {
            EXPECT_EQ(made[0].cash, c.amount);
            // -0.0 == 0 holds in floating point, so the equality above cannot tell the two apart.
            // This branch runs for the "-0" case, and only the sign bit shows what was booked.
            if (c.amount == 0) {
                EXPECT_FALSE(std::signbit(made[0].cash)) << "booked as 0, not -0";
            }
        }

        const std::string before = stored("u1-CS");
        algo::AccountCash deposit;
        deposit.accountId = "u1-CS";
        deposit.cash = c.amount;
        kiv::EventPtr answer = ask(request(algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, deposit, ""));
        EXPECT_EQ(codeOf(answer), refused);
        if (c.finite) {
            // The two finite cases give 1000 for -0 and 900 for -100, the latter being an ordinary
            // withdrawal.
            EXPECT_EQ(answer->getObject<algo::Account>().cash, 1000 + c.amount);
        } else {
            EXPECT_EQ(stored("u1-CS"), before);
        }

        // Taken again, because a finite deposit has changed the account since the first snapshot.
        const std::string beforeReset = stored("u1-CS");
        algo::AccountReset reset;
        reset.accountId = "u1-CS";
        reset.setCash = true;
        reset.cash = c.amount;
        answer = ask(request(algo::EN_MANAGER_ACCOUNT_RESET_REQ, reset, ""));
        EXPECT_EQ(codeOf(answer), refused);
        EXPECT_EQ(recorder->of(algo::EN_ACCOUNT_RESET_DATA).size(), c.finite ? 1u : 0u);
        // Besides the check, take empties the call list for the next case. An amount that is not
        // finite must be refused before the strategies are touched, so no call at all may be
        // recorded.
        EXPECT_EQ(calls.take().empty(), !c.finite) << "the reset's clearing runs only for a cash it takes";
        if (c.finite) {
            const algo::Account& after = answer->getObject<algo::Account>();
            EXPECT_EQ(after.cash, c.amount);
            if (c.amount == 0) {
                EXPECT_FALSE(std::signbit(after.cash)) << "booked as 0, not -0";
            }
        } else {
            EXPECT_EQ(stored("u1-CS"), beforeReset);
        }
        // The next case starts from the fixture's 1000.
        accounts->withAccount("u1-CS", [](algo::Account& a) { a.cash = a.cashAvailable = 1000; });

        // A trade account's cash (150, 154) the same way.
        algo::TradeAccountBaseInfo info;
        info.owerAccount = "u1-CS";
        info.cash = c.amount;
        std::vector<algo::TradeAccount> held;
        // The expected count is relative to this list, since the trade accounts created by finite
        // cases stay and add up over the loop.
        accounts->queryTradeAccount("u1-CS", held);
        answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_CREATE_REQ, info, ""));
        EXPECT_EQ(codeOf(answer), refused);
        std::vector<algo::TradeAccount> after;
        accounts->queryTradeAccount("u1-CS", after);
        EXPECT_EQ(after.size(), held.size() + (c.finite ? 1 : 0));
        algo::TradeAccountUpdateReq update;
        update.accountId = "u1-CS";
        update.tradeAccountId = tradeAccount.id;
        update.baseInfo = info;
        answer = ask(request(algo::EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, update, ""));
        EXPECT_EQ(codeOf(answer), refused);
        // queryTradeAccount appends, so without clearing the list the entries read before the
        // update would still be there and the old cash would be compared as well.
        after.clear();
        accounts->queryTradeAccount("u1-CS", after);
        for (const algo::TradeAccount& t : after) {
            // Picks the update's target by id, because the list also holds the trade accounts
            // created for the account in this loop.
            if (t.id == tradeAccount.id) {
                EXPECT_EQ(t.cash, c.finite ? c.amount : 7);
            }
        }
        if (c.finite) {
            // Puts the start value back, so that the check for an unchanged 7 holds in any order
            // of the cases.
            update.baseInfo.cash = 7;
            ASSERT_EQ(codeOf(ask(request(algo::EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, update, ""))), 0);
        }
    }
}

TEST_F(ServiceTest, DefaultAccountsFillTheMissingMarkets) {
    makeUser("u5");
    // An account in one of the default markets that must survive as it is: the total is four, not
    // five, and the loop skips it because its cash is 7 and not the default.
    makeAccount("u5", "HK", 7);
    EXPECT_EQ(accounts->createDefaultAccount("u5"), 0);
    const auto list = accounts->getAccountsByUser("u5");
    ASSERT_EQ(list.size(), 4u);
    for (const algo::Account& account : list) {
        if (account.market == "HK") continue;
        EXPECT_EQ(account.currency, "CNY");
        EXPECT_EQ(account.cash, 1000000);
        std::vector<algo::TradeAccount> tradeAccounts;
        EXPECT_EQ(accounts->queryTradeAccount(account.id, tradeAccounts), 0);
        ASSERT_EQ(tradeAccounts.size(), 1u);
        EXPECT_EQ(tradeAccounts[0].channel, algo::TC_SIM);
    }
    recorder->clear();
    EXPECT_EQ(accounts->createDefaultAccount("u5"), 0);
    // A second run finds all markets filled and publishes nothing, so the call can be repeated
    // without further effect.
    EXPECT_TRUE(recorder->all().empty());
    EXPECT_EQ(accounts->createDefaultAccount("u9"), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);

    algo::GlobalConfig::getInstance()->setRunMode(3);
    makeUser("u6");
    EXPECT_EQ(accounts->createDefaultAccount("u6"), 0);
    // In run mode 3 the default accounts open with no cash instead of the 1,000,000 above.
    EXPECT_EQ(accounts->getAccountsByUser("u6")[0].cash, 0);
}

TEST_F(ServiceTest, DataHookGivesDefaultAccountsFromRunModeTwo) {
    makeUser("u7");
    algo::User user;
    user.userId = "u7";
    accounts->onSetData({user});
    // In the run mode the fixture starts with, the hook leaves the user without accounts; the same
    // call succeeds once the mode is 2.
    EXPECT_TRUE(accounts->getAccountsByUser("u7").empty());
    algo::GlobalConfig::getInstance()->setRunMode(2);
    accounts->onSetData({user});
    EXPECT_EQ(accounts->getAccountsByUser("u7").size(), 4u);
}

TEST_F(ServiceTest, RemoteCallersMayManageOnlyAsManagersAdminsOrPlatform) {
    makeUser("m1", algo::UT_MANAGER);
    makeUser("a1", algo::UT_ADMIN);
    struct Case {
        const char* name;
        uint32_t clientId;
        const char* userId;
        bool platform;
        int32_t code;
    };
    // The role check applies to requests with a client id. The last row shows it: the same normal
    // user who is refused as client 7 is accepted in process with client id 0.
    const Case cases[] = {
        {"normal user's session", 7, "u1", false, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH},
        {"session of nobody", 7, "", false, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH},
        {"manager's session", 8, "m1", false, 0},
        {"admin's session", 9, "a1", false, 0},
        {"platform session", 10, "svc", true, 0},
        {"in process", 0, "u1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        algo::AccountCash cash;
        cash.accountId = "u1-CS";
        cash.cash = 1;
        kiv::EventPtr event = request(algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash, c.userId);
        // The platform session is recognised by this parameter on the event and not by its user:
        // "svc" is not created as a user in this test.
        if (c.platform) event->getExtendParam()["PLATFORM"] = "1";
        event->setClientId(c.clientId);
        // The answer is addressed to the asking client, and the fixture subscribes for client 0
        // only. Two rows share client 7 and still expect one answer, so subscribing again must not
        // deliver twice.
        hub()->subscribe(kiv::IEventListenerPtr(recorder.get()), algo::EN_MANAGER_ACCOUNT_ADD_CASH_RSP, "", c.clientId,
                         "");
        algo::AccountWrapperPtr account;
        accounts->queryAccount("u1-CS", account);
        // The wrapper is the stored account and changes in place, so the old amount has to be
        // copied before the request is sent.
        const double before = account->account.cash;
        recorder->clear();
        hub()->sendEvent(event, false, true, "");
        const auto answers = recorder->of(algo::EN_MANAGER_ACCOUNT_ADD_CASH_RSP);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(codeOf(answers[0]), c.code);
        EXPECT_EQ(account->account.cash, before + (c.code == 0 ? 1 : 0));
    }
}

TEST_F(ServiceTest, UnknownIdsAreLoggedAndFailingHandlersStillAnswer) {
    recorder->clear();
    // Handed to the service directly, with an id it has no handler for: the event is logged and
    // dropped, without an answer or an exception.
    accounts->onEvent(kiv::createEvent(algo::EN_ACCOUNT_UPDATE_ACCOUNT, "", ""));
    EXPECT_TRUE(recorder->all().empty());
    EXPECT_NE(account_test::allLogText().find("event process func not found! ename="), std::string::npos);

    // 700 has a handler but no subscription: through the hub nothing, handed in a log line only.
    algo::SettleModule module;
    // A name used nowhere else, so finding it in the log proves that the handler ran for this
    // event.
    module.moduleName = "settle-module-x";
    recorder->clear();
    hub()->sendEvent(request(algo::EN_SETTLE_MODULE_REQ, module, ""));
    // Must be checked before the direct call below, which writes the name into the same log.
    EXPECT_TRUE(account_test::allLogText().find("settle-module-x") == std::string::npos);
    accounts->onEvent(request(algo::EN_SETTLE_MODULE_REQ, module, ""));
    EXPECT_TRUE(recorder->of(algo::EN_SETTLE_MODULE_RSP).empty());
    EXPECT_NE(account_test::allLogText().find("account_module_settle|{ \"moduleName\": \"settle-module-x\""),
              std::string::npos);

    // A payload of the wrong type under a request's id: answered 13.
    kiv::EventPtr wrong = kiv::createReqEvent(algo::EN_ACCOUNT_SETTLE_REQ, "", "", "");
    // Binds the settle id to another request's handler, and the event has no settle payload set.
    // The handler's failure must still end in an error answer, or the caller would wait for a
    // reply that never comes.
    accounts->registerHandler(algo::EN_ACCOUNT_SETTLE_REQ, &algo::UserAccountManager::processAccountQueryUpUserEvent);
    EXPECT_EQ(codeOf(ask(wrong)), Tavrin::ENO_DATA_RD_EXCEPTION);
}

TEST_F(ServiceTest, PasswordsAppearInNoLogLine) {
    algo::AccountUserLogin login;
    login.loginUserId = "u1";
    login.password = kUserPassword;
    ask(request(algo::EN_ACCOUNT_LOGIN_USER_REQ, login, ""));
    algo::TradeAccountBaseInfo info;
    info.password = kBrokerPassword;
    info.owerAccount = "u1-CS";
    ask(request(algo::EN_MANAGER_TRADEACCOUNT_CREATE_REQ, info, ""));
    const std::string logs = account_test::allLogText();
    // Shows first that the creation was logged; otherwise an empty log would satisfy the two
    // password checks that follow.
    EXPECT_NE(logs.find("create tradeAccount succ: "), std::string::npos);
    EXPECT_EQ(logs.find(kUserPassword), std::string::npos);
    EXPECT_EQ(logs.find(kBrokerPassword), std::string::npos);
}

}  // namespace
