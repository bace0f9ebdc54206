#pragma once
// The account service of one engine resource: the account keeper with its event front. It
// answers the 23 account requests on the "et_account" channel of its resource's session server,
// each with exactly one answer (request id + 1), publishes the notices of changed users (112),
// symbols (113) and trade accounts (158), gives new users their default accounts, and resets an
// account across its strategies, orders, positions and cash.
//
//   algo::UserAccountManager* accounts = algo::ResManager::getInstance()->getUserAccountManager(res);
//   accounts->init();                                   // once: subscribes and fills the table
//   accounts->createDefaultAccount("u1");               // one account per market of the settings
//
// Callers: a request published in process (no client id) is trusted. A remote session's request
// carries its authenticated user as userId, and the user requests act for that user only. The
// manager requests (130-146, 150-156) and the settlements (119, 121) are served in process, to a
// platform-service session, or to a user the keeper holds as UT_MANAGER or UT_ADMIN; anyone else
// is answered 111 and nothing changes. The login (109) needs no caller user; failed logins are
// limited per user and per session (login_limit.h): past the limit the login is answered 120
// ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES without its password being checked.
//
// Threads: handlers run on the channel's delivery thread (on the publisher's in single mode),
// one event at a time per thread; the keeper's mutex makes concurrent callers safe. The handler
// table is kiv::ProcessEvent's. The handlers call the other components of the resource through
// algo::accountPeers() without holding the keeper's mutex. Answers and notices leave through the
// resource's session server (algo::getRemoteSessionServer).
//
// Secrets: no answer and no remote notice carries a password; the local notice 158 carries the
// trade account whole (the order router logs its channel in with it). Log lines show records
// in their JSON text, which masks passwords.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/account/login_limit.h"
#include "engine/account/user_account_keeper.h"
#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"

namespace algo {

class UserAccountManager;

// Subscribed on the session server for the service; hands every event to its onEvent.
class AccountListener : public kiv::IEventListener {
  public:
    explicit AccountListener(UserAccountManager* manager)
        : kiv::IEventListener("AccountListener", false), manager_(manager) {}
    void onEvent(const kiv::EventPtr& event) override;

  private:
    UserAccountManager* const manager_;
};

class UserAccountManager : public UserAccountKeeper, public kiv::ProcessEvent<UserAccountManager> {
  public:
    explicit UserAccountManager(const std::string& resName) : UserAccountKeeper(resName) {}
    ~UserAccountManager() override;

    // Subscribes the 23 requests on "et_account" and registers their handlers, and 700's
    // handler without a subscription. true.
    bool init();
    // Dispatches the event; every request whose handler fails before it answered is answered.
    void onEvent(const kiv::EventPtr& event);
    // 0 after the handler ran; kiv::ProcessEvent's kNoHandler for an id without one.
    int32_t dispatchEvent(const kiv::EventPtr& event);

    // From run mode 2 on: the default accounts of every user of the list.
    void onSetData(const std::vector<User>& users) override;
    // One account and one simulated trade account for each market of the settings the user lacks;
    // the first keeper code other than 103 and 113 (accounts made before it stay).
    int32_t createDefaultAccount(const std::string& userId);

    // The answer with the code and its message, payload as made; combined send.
    void sendEventFail(const kiv::EventPtr& answer, int32_t code);
    // Notices: 158 (whole to local subscribers, without password to remote ones), 113, 112.
    void sendTradeAccountUpdate(const TradeAccount& tradeAccount);
    void sendUserSymbolUpdate(const UserSymbol& symbols);
    void sendUserUpdate(const UserWrapperPtr& user);
    // Answer 141 with the code, the account only on success; combined send.
    void sendResetRsp(const kiv::EventPtr& request, int32_t code, const Account& account);

    // ---- handlers (one per request; the table in user_account_manager.cpp) ----
    void processAccountQueryUserSymbolEvent(const kiv::EventPtr& request);
    void processAccountAddUserSymbolEvent(const kiv::EventPtr& request);
    void processAccountDelUserSymbolEvent(const kiv::EventPtr& request);
    void processAccountUserAllAccountEvent(const kiv::EventPtr& request);
    void processAccountLoginUserEvent(const kiv::EventPtr& request);
    void processAccountQueryUserEvent(const kiv::EventPtr& request);
    void processAccountQueryAccountEvent(const kiv::EventPtr& request);
    void processAccountQueryUpUserEvent(const kiv::EventPtr& request);
    void processAccountSettleEvent(const kiv::EventPtr& request);
    void processAccountSettleResetEvent(const kiv::EventPtr& request);
    void processManagerCreateUserEvent(const kiv::EventPtr& request);
    void processManagerCreateAccountEvent(const kiv::EventPtr& request);
    void processManagerDelUserEvent(const kiv::EventPtr& request);
    void processManagerDelAccountEvent(const kiv::EventPtr& request);
    void processManagerAddCashEvent(const kiv::EventPtr& request);
    void processManagerAccountResetEvent(const kiv::EventPtr& request);
    void processManagerAllUsersEvent(const kiv::EventPtr& request);
    void processManagerUserAllAccountEvent(const kiv::EventPtr& request);
    void processManagerUpdateUserEvent(const kiv::EventPtr& request);
    void processTradeAccountCreateEvent(const kiv::EventPtr& request);
    void processTradeAccountDeleteEvent(const kiv::EventPtr& request);
    void processTradeAccountUpdateEvent(const kiv::EventPtr& request);
    void processTradeAccountQueryEvent(const kiv::EventPtr& request);
    void processSettleReqEvent(const kiv::EventPtr& request);

    const LoginLimit& getLoginLimit() const { return loginLimit; }

    // Whether the request may run a manager operation (see the header's Callers).
    bool isManagerCaller(const kiv::EventPtr& request) const;

  private:
    enum class Send { Combined, Local, Remote };
    // Sends through the resource's session server; an answer also marks the request answered.
    void send(const kiv::EventPtr& event, Send kind) const;
    void sendAnswer(const kiv::EventPtr& answer, Send kind = Send::Combined);
    // The settle handlers' shared steps: the settled copies under the mutex, then the answer.
    template <typename Settle>
    void answerSettlement(const kiv::EventPtr& request, Settle settle);
    // The keeper's code: a failure answer, or the answer carrying the payload; true on success.
    template <typename Payload>
    bool answerWith(const kiv::EventPtr& request, int32_t code, const Payload& payload);
    // Run mode 3: the channel's logout (answered, false) or login (false and answered when it
    // failed) before a trade account is updated.
    bool logChannelInOrOut(const TradeAccountUpdateReq& update, const kiv::EventPtr& answer);
    // The login's code: 120 while the limit holds the user or the session (the password not
    // checked), else the keeper's (0, 101, 107), counted by the limit; user as the keeper hands out.
    int32_t checkLogin(const kiv::EventPtr& request, const AccountUserLogin& login, UserWrapperPtr& user);
    // The peer host the session of the client id authenticated from; empty when unknown.
    std::string peerHostOf(uint32_t clientId) const;
    // The users of the strategies the resource keeps, by strategy id; one it does not keep is
    // left out with a warn line (its orders are not reset).
    std::map<std::string, std::string> keptStrategyUsers(const std::set<std::string>& strategyIds) const;
    // The answer a request gets when its handler failed before answering.
    void answerFailure(const kiv::EventPtr& request, int32_t code);
    // The risk-control notice of a user; the catalogue has no type for it, so none is published.
    void publishRiskControl(int32_t eventId, const std::string& userId) const;

    kiv::RZ_AutoPtr<AccountListener> listener;
    LoginLimit loginLimit;
};

}  // namespace algo
