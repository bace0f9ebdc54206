// The account service behind the loopback event servant: remote clients of a normal user, a
// manager and a platform service, each session stamped with its authenticated user. Every
// request gets one answer on its own session; manager requests from the normal user are refused
// with 111; no answer or remote notice carries a password.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "account_test_util.h"
#include "common/eno_codes.h"
#include "engine/account/login_limit.h"
#include "engine/res/clock.h"
#include "framework/event/framework_events.h"
#include "framework/rpc/remote_event_client.h"
#include "support/event/event_test_servant.h"
#include "support/rpc/client_environment.h"

namespace {

constexpr const char* kUserPassword = "pw-secret-1";
constexpr const char* kBrokerPassword = "broker-pass-1";

class Keeping : public kiv::IEventListener {
  public:
    Keeping() : kiv::IEventListener("keeping", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    // Waits for n events of the id; all of them after that.
    std::vector<kiv::EventPtr> waitFor(int32_t id, size_t n) {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return count(id) >= n; });
        std::vector<kiv::EventPtr> out;
        for (const auto& e : events) {
            if (e->getEName() == id) out.push_back(e);
        }
        return out;
    }
    std::vector<kiv::EventPtr> all() {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }

  private:
    size_t count(int32_t id) const {
        size_t n = 0;
        for (const auto& e : events) n += e->getEName() == id;
        return n;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<kiv::EventPtr> events;
};

struct Session {
    kiv::RemoteEventClientPtr client;
    kiv::RZ_AutoPtr<Keeping> keeping;
};

class RemoteServiceTest : public account_test::ResourceFixture {
  protected:
    void SetUp() override {
        ResourceFixture::SetUp();
        kiv::registerFrameworkEvents();
        kiv::test::EventTestServant::Options options;
        options.authenticate = [this](const kiv::RZ_EpollServer::RecvContext&) {
            std::lock_guard<std::mutex> guard(usersLock);
            std::string user = nextUsers.empty() ? std::string() : nextUsers.front();
            if (!nextUsers.empty()) nextUsers.pop_front();
            return user;
        };
        options.isPlatformService = [](const std::string& user) { return user.rfind("svc-", 0) == 0; };
        servant = std::make_unique<kiv::test::EventTestServant>(options);
        servant->start();
        ownHub = record->remoteSessionServer;
        record->remoteSessionServer = &servant->server();
        ASSERT_TRUE(accounts->init());
        makeUser("u1", algo::UT_NORMAL, kUserPassword);
        makeUser("m1", algo::UT_MANAGER, kUserPassword);
        makeAccount("u1", "CS", 1000);
        makeAccount("m1", "CS", 1000);
    }
    void TearDown() override {
        sessions.clear();
        servant->stop();
        // The registry clears its records' hubs at exit: give it back the one it owns.
        record->remoteSessionServer = ownHub;
    }

    // One connection authenticated as the user, subscribed to the answers and notices and
    // attached to its user. Connections are made one at a time, so users go in order.
    Session& connect(const std::string& user) {
        {
            std::lock_guard<std::mutex> guard(usersLock);
            nextUsers.push_back(user);
        }
        Session session;
        session.keeping = new Keeping;
        auto up = std::make_shared<std::atomic<bool>>(false);
        session.client = kiv::RemoteEventClient::create("Test.EventServer.EventObj@" + servant->endpoint(),
                                                        [up](bool isUp, const kiv::RZ_Endpoint&) {
                                                            if (isUp) *up = true;
                                                        },
                                                        false, {});
        for (int wait = 0; wait < 20000 && !up->load(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(up->load());
        for (int32_t id = algo::EN_ACCOUNT_QUERY_USER_SYMBOL_RSP; id <= algo::EN_ACCOUNT_RESET_DATA; id += 1) {
            session.client->subscribe(kiv::IEventListenerPtr(session.keeping.get()), id, "", 0, "");
        }
        session.client->attach(user);
        EXPECT_TRUE(servant->waitSessions(sessions.size() + 1));
        sessions.push_back(session);
        return sessions.back();
    }

    // forged: the request also claims the manager's user, the platform mark and another client.
    template <typename Payload>
    void send(Session& session, int32_t id, const Payload& payload, bool forged = false) {
        kiv::EventPtr event = kiv::createReqEvent(id, "", "", "");
        event->setObject(payload);
        if (forged) {
            event->setUserId("m1");
            event->getExtendParam()["PLATFORM"] = "1";
            event->setClientId(1);
        }
        session.client->sendRemoteEvent(event);
    }

    // Sends one login on the session and waits for its answer: its code.
    int32_t login(Session& session, const std::string& userId, const std::string& password) {
        const size_t before = session.keeping->waitFor(algo::EN_ACCOUNT_LOGIN_USER_RSP, 0).size();
        algo::AccountUserLogin request;
        request.loginUserId = userId;
        request.password = password;
        send(session, algo::EN_ACCOUNT_LOGIN_USER_REQ, request);
        auto answers = session.keeping->waitFor(algo::EN_ACCOUNT_LOGIN_USER_RSP, before + 1);
        EXPECT_EQ(answers.size(), before + 1);
        return answers.size() > before ? account_test::codeOf(answers.back()) : -1;
    }

    std::unique_ptr<kiv::test::EventTestServant> servant;
    kiv::RemoteSessionServer* ownHub = nullptr;
    std::mutex usersLock;
    std::deque<std::string> nextUsers;
    std::deque<Session> sessions;  // stable references
};

TEST_F(RemoteServiceTest, SessionsActForTheirOwnUserAndOnlyManagersManage) {
    Session& user = connect("u1");
    Session& manager = connect("m1");
    Session& platform = connect("svc-1");

    algo::AccountCash cash;
    cash.accountId = "u1-CS";
    cash.cash = 5;
    send(user, algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash);
    send(user, algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash, true);  // claiming the manager and the platform
    auto refused = user.keeping->waitFor(algo::EN_MANAGER_ACCOUNT_ADD_CASH_RSP, 2);
    ASSERT_EQ(refused.size(), 2u);
    for (const auto& answer : refused) EXPECT_EQ(account_test::codeOf(answer), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    send(manager, algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash);
    send(platform, algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash);
    EXPECT_EQ(account_test::codeOf(manager.keeping->waitFor(algo::EN_MANAGER_ACCOUNT_ADD_CASH_RSP, 1).at(0)), 0);
    EXPECT_EQ(account_test::codeOf(platform.keeping->waitFor(algo::EN_MANAGER_ACCOUNT_ADD_CASH_RSP, 1).at(0)), 0);
    algo::AccountWrapperPtr account;
    accounts->queryAccount("u1-CS", account);
    EXPECT_EQ(account->account.cash, 1010);

    // A user reads its own account only, whatever it names.
    algo::AccountBaseInfo query;
    query.accountId = "m1-CS";
    send(user, algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, query);
    query.accountId = "u1-CS";
    send(user, algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, query);
    auto answers = user.keeping->waitFor(algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP, 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(account_test::codeOf(answers[0]), Tavrin::ENO_ACCOUNT_NOT_EXISTS);
    EXPECT_EQ(answers[1]->getObject<algo::Account>().cash, 1010);

    // 148 reaches remote subscribers.
    algo::QueryUpUserReq up;
    send(user, algo::EN_ACCOUNT_QUERY_UPUSER_REQ, up);
    EXPECT_EQ(user.keeping->waitFor(algo::EN_ACCOUNT_QUERY_UPUSER_RSP, 1).size(), 1u);

    // The manager creates a trade account: its answer and the remote notice carry no password.
    algo::TradeAccountBaseInfo info;
    info.channel = algo::TC_CTP;
    info.userName = "broker-7";
    info.password = kBrokerPassword;
    info.owerAccount = "m1-CS";
    send(manager, algo::EN_MANAGER_TRADEACCOUNT_CREATE_REQ, info);
    auto created = manager.keeping->waitFor(algo::EN_MANAGER_TRADEACCOUNT_CREATE_RSP, 1);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(account_test::codeOf(created[0]), 0);
    auto notices = manager.keeping->waitFor(algo::EN_ACCOUNT_UPDATE_TRADEACCOUNT, 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0]->getObject<algo::TradeAccount>().password.empty());
    EXPECT_EQ(notices[0]->getObject<algo::TradeAccount>().userName, "broker-7");

    algo::AccountUserLogin login;
    login.loginUserId = "u1";
    login.password = kUserPassword;
    send(user, algo::EN_ACCOUNT_LOGIN_USER_REQ, login);
    EXPECT_EQ(account_test::codeOf(user.keeping->waitFor(algo::EN_ACCOUNT_LOGIN_USER_RSP, 1).at(0)), 0);

    for (Session* session : {&user, &manager, &platform}) {
        for (const auto& event : session->keeping->all()) {
            const std::vector<char> bytes = event->encode();
            const std::string text(bytes.begin(), bytes.end());
            EXPECT_EQ(text.find(kUserPassword), std::string::npos) << event->toString();
            EXPECT_EQ(text.find(kBrokerPassword), std::string::npos) << event->toString();
        }
    }
    const std::string logs = account_test::allLogText();
    EXPECT_EQ(logs.find(kUserPassword), std::string::npos);
    EXPECT_EQ(logs.find(kBrokerPassword), std::string::npos);
}

// Guessing passwords: five failures within a minute lock the user and the session (answered
// 120 without the password being checked) until the minute has passed on the resource clock.
TEST_F(RemoteServiceTest, SixWrongPasswordsInAMinuteLockTheUserUntilTheMinuteHasPassed) {
    algo::Clock* clock = algo::ResManager::getInstance()->getClock(res);
    clock->setMode(algo::Clock::kSimulated);
    clock->setTime(1'700'000'000'000);
    Session& guesser = connect("u1");
    Session& owner = connect("u1");

    std::vector<int32_t> codes;
    for (int i = 0; i < 6; ++i) codes.push_back(login(guesser, "u1", "wrong-" + std::to_string(i)));
    EXPECT_EQ(codes, (std::vector<int32_t>{107, 107, 107, 107, 107, Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES}));
    EXPECT_EQ(login(owner, "u1", kUserPassword), Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES);
    EXPECT_EQ(login(guesser, "u1", kUserPassword), Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES);
    EXPECT_NE(account_test::allLogText().find("login refused, too many failed tries!loginUserId=u1|clientId="),
              std::string::npos);

    clock->setTime(clock->getTime() + algo::LoginLimit::kWindowMs - 1);
    EXPECT_EQ(login(owner, "u1", kUserPassword), Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES);
    clock->setTime(clock->getTime() + 1);
    EXPECT_EQ(login(owner, "u1", kUserPassword), 0);
    EXPECT_EQ(login(guesser, "u1", kUserPassword), 0);
}

// Made-up names count against the session that sends them and its peer host: they lock no user
// and no platform service, and leave no entry per name; the host's other sessions are refused.
TEST_F(RemoteServiceTest, MadeUpNamesLockTheirSessionAndHostOnly) {
    algo::ResManager::getInstance()->getClock(res)->setMode(algo::Clock::kSimulated);
    Session& guesser = connect("u1");
    Session& other = connect("u1");
    Session& platform = connect("svc-1");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(login(guesser, "nobody-" + std::to_string(i), "x"), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
        EXPECT_EQ(login(platform, "nobody-" + std::to_string(i), "x"), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    }
    EXPECT_EQ(login(guesser, "u1", kUserPassword), Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES);
    EXPECT_EQ(login(guesser, "nobody-5", "x"), Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES);
    EXPECT_EQ(login(other, "u1", kUserPassword), Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES);
    EXPECT_EQ(login(platform, "nobody-5", "x"), Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
    EXPECT_EQ(login(platform, "u1", kUserPassword), 0);
    EXPECT_EQ(accounts->getLoginLimit().userEntries(), 0u);
    EXPECT_EQ(accounts->getLoginLimit().sessionEntries(), 1u);
    EXPECT_EQ(accounts->getLoginLimit().hostEntries(), 1u);
}

// The probe of names from sessions made anew: after the limit every login from the host is
// answered 120, a real name's as a made-up one's, so the answers no longer tell them apart.
TEST_F(RemoteServiceTest, ANameProbeFromTwentySessionsIsStoppedAfterTheLimit) {
    algo::ResManager::getInstance()->getClock(res)->setMode(algo::Clock::kSimulated);
    constexpr int kSessions = 20;
    constexpr int kNamesPerSession = 5;
    std::vector<int32_t> codes;
    for (int s = 0; s < kSessions; ++s) {
        Session& probe = connect("u1");
        for (int i = 0; i < kNamesPerSession; ++i) {
            // Every fifth name is a real user's.
            const std::string name = i == 2 ? "m1" : "nobody-" + std::to_string(s * kNamesPerSession + i);
            codes.push_back(login(probe, name, "guess"));
        }
    }
    ASSERT_EQ(codes.size(), size_t{kSessions * kNamesPerSession});
    // Session 1: four made-up names and m1's wrong password; session 2's first made-up name
    // makes the host's fifth.
    const std::vector<int32_t> first(codes.begin(), codes.begin() + 6);
    const int32_t unknown = Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    EXPECT_EQ(first, (std::vector<int32_t>{unknown, unknown, 107, unknown, unknown, unknown}));
    for (size_t i = first.size(); i < codes.size(); ++i) {
        EXPECT_EQ(codes[i], Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES) << "login " << i;
    }
}

}  // namespace
