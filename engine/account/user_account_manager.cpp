/*
 * Turns account requests that arrive as events into calls on the keeper's operations and sends the
 * results back as response events. init registers a handler for each request id; from then on an
 * event passes through onEvent, the caller check in dispatchEvent, its handler, and sendAnswer,
 * directly or by way of sendEventFail. A per-thread flag ties the two ends together: sendAnswer
 * sets it, and onEvent reads it after an exception to decide whether the caller still needs a
 * failure answer. Notices about changed data go out through send, after the answer. Work on
 * strategies, orders, positions and trading channels goes through accountPeers().
 */
#include "engine/account/user_account_manager.h"

#include <map>
#include <set>
#include <stdexcept>

#include "common/eno_codes.h"
#include "engine/account/account_peers.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/res/caller_identity.h"
#include "engine/res/global_config.h"
#include "framework/event/remote_session_server.h"
#include "framework/base/rz_exception.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

namespace {

constexpr const char* kChannel = "et_account";
// What default accounts, their simulated trade accounts and resets without a given amount start
// with, except in run mode 3; see startCash.
constexpr double kDefaultCash = 1000000.0;

using Handler = kiv::ProcessEvent<UserAccountManager>::Handler;

// One table feeds both the subscription and the handler registration in init, so an id added here
// gets both. An id that only managers may send must also be covered by isManagerRequest.
struct Route {
    int32_t eventId;
    Handler handler;
};

// The subscribed requests, in subscription order.
const Route kRoutes[] = {
    {EN_MANAGER_ACCOUNT_CREATE_USER_REQ, &UserAccountManager::processManagerCreateUserEvent},
    {EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_REQ, &UserAccountManager::processManagerCreateAccountEvent},
    {EN_MANAGER_ACCOUNT_ADD_CASH_REQ, &UserAccountManager::processManagerAddCashEvent},
    {EN_MANAGER_ACCOUNT_RESET_REQ, &UserAccountManager::processManagerAccountResetEvent},
    {EN_MANAGER_ACCOUNT_ALL_USERS_REQ, &UserAccountManager::processManagerAllUsersEvent},
    {EN_MANAGER_ACCOUNT_DEL_USER_REQ, &UserAccountManager::processManagerDelUserEvent},
    {EN_MANAGER_ACCOUNT_DEL_ACCOUNT_REQ, &UserAccountManager::processManagerDelAccountEvent},
    {EN_MANAGER_ACCOUNT_USER_ALL_ACCOUNT_REQ, &UserAccountManager::processManagerUserAllAccountEvent},
    {EN_MANAGER_ACCOUNT_UPDATE_USER_REQ, &UserAccountManager::processManagerUpdateUserEvent},
    {EN_ACCOUNT_QUERY_USER_SYMBOL_REQ, &UserAccountManager::processAccountQueryUserSymbolEvent},
    {EN_ACCOUNT_ADD_USER_SYMBOL_REQ, &UserAccountManager::processAccountAddUserSymbolEvent},
    {EN_ACCOUNT_DEL_USER_SYMBOL_REQ, &UserAccountManager::processAccountDelUserSymbolEvent},
    {EN_ACCOUNT_USER_ALL_ACCOUNT_REQ, &UserAccountManager::processAccountUserAllAccountEvent},
    {EN_ACCOUNT_LOGIN_USER_REQ, &UserAccountManager::processAccountLoginUserEvent},
    {EN_ACCOUNT_QUERY_USER_REQ, &UserAccountManager::processAccountQueryUserEvent},
    {EN_ACCOUNT_QUERY_ACCOUNT_REQ, &UserAccountManager::processAccountQueryAccountEvent},
    {EN_ACCOUNT_QUERY_UPUSER_REQ, &UserAccountManager::processAccountQueryUpUserEvent},
    {EN_MANAGER_TRADEACCOUNT_CREATE_REQ, &UserAccountManager::processTradeAccountCreateEvent},
    {EN_MANAGER_TRADEACCOUNT_DELETE_REQ, &UserAccountManager::processTradeAccountDeleteEvent},
    {EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, &UserAccountManager::processTradeAccountUpdateEvent},
    {EN_MANAGER_TRADEACCOUNT_QUERY_REQ, &UserAccountManager::processTradeAccountQueryEvent},
    {EN_ACCOUNT_SETTLE_REQ, &UserAccountManager::processAccountSettleEvent},
    {EN_ACCOUNT_SETTLE_RESET_REQ, &UserAccountManager::processAccountSettleResetEvent},
};

// The requests only managers, admins, platform services and the process itself may make.
bool isManagerRequest(int32_t eventId) {
    // Both ranges are inclusive and rest on the numeric order of the ids in event_ids.h. An id
    // placed between the ends becomes a manager request without a change here, while one placed
    // outside them is open to every caller until it is named here.
    return (eventId >= EN_MANAGER_ACCOUNT_CREATE_USER_REQ && eventId <= EN_MANAGER_ACCOUNT_UPDATE_USER_REQ) ||
           (eventId >= EN_MANAGER_TRADEACCOUNT_CREATE_REQ && eventId <= EN_MANAGER_TRADEACCOUNT_QUERY_REQ) ||
           eventId == EN_ACCOUNT_SETTLE_REQ || eventId == EN_ACCOUNT_SETTLE_RESET_REQ;
}

// The request's text and its simple text, the first line of most handlers.
template <typename Payload>
void logRequest(const kiv::EventPtr& request) {
    // Leaves before either text is built when the logic log does not take info lines.
    // toSimpleString reads the event as Payload, so handlers call this after payloadOf has
    // accepted the type.
    if (!logicWrites(kiv::kLogInfo)) return;
    KIV_CLOG("logic", info) << request->toString() << ", " << request->toSimpleString<Payload>() << std::endl;
}

// The response id is the request id plus one: a request with id 500 is answered with id 501. Every
// request answered through here, failures raised in onEvent included, therefore needs its response
// id right behind its own.
kiv::EventPtr answerTo(const kiv::EventPtr& request, int32_t code) {
    return kiv::createRspEvent(request->getEName() + 1, request, code);
}

// Takes the record by value, so the caller's own copy keeps the password. The handlers rely on
// this when they answer with the stripped copy and then pass the full one to
// sendTradeAccountUpdate.
TradeAccount withoutPassword(TradeAccount tradeAccount) {
    tradeAccount.password.clear();
    return tradeAccount;
}

// The set gives ascending order, and the separator is added only once there is text before it:
// {"s1", "s2"} becomes "s1|s2".
std::string joined(const std::set<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : "|") + id;
    return out;
}

// Run mode 3 starts accounts at 0; every other mode starts them at 1000000.
double startCash() { return GlobalConfig::getInstance()->runMode == 3 ? 0.0 : kDefaultCash; }

// Where the request being handled on this thread records that it was answered.
thread_local bool* answeredFlag = nullptr;

// Points answeredFlag at the flag of one onEvent call and puts the earlier pointer back at the
// end, also when an exception leaves the scope. If another event is handled on the same thread in
// between, its answer marks its own flag, and the outer request gets its flag back afterwards.
class AnsweredScope {
  public:
    // previous is initialised before the body runs, so it holds the outer pointer and not the new
    // one.
    explicit AnsweredScope(bool* flag) : previous(answeredFlag) { answeredFlag = flag; }
    ~AnsweredScope() { answeredFlag = previous; }

  private:
    bool* const previous;
};

}  // namespace

void AccountListener::onEvent(const kiv::EventPtr& event) { manager_->onEvent(event); }

UserAccountManager::~UserAccountManager() = default;

// ---- set-up and dispatch ----

bool UserAccountManager::init() {
    // One listener serves all routes. Each subscription gets an IEventListenerPtr built from the
    // same raw pointer, which works only while the reference count lives in the listener object
    // itself; separate counts would each delete it.
    listener = new AccountListener(this);
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    for (const Route& route : kRoutes) {
        server->subscribeOnThread(kChannel, kiv::IEventListenerPtr(listener.get()), route.eventId, "", "");
        registerHandler(route.eventId, route.handler);
    }
    // Registered but not subscribed here, so the loop above does not bring this event in; it is
    // dispatched when it reaches onEvent some other way. Its handler sends no answer, and onEvent
    // leaves it out of the failure answers as well.
    registerHandler(EN_SETTLE_MODULE_REQ, &UserAccountManager::processSettleReqEvent);
    return true;
}

int32_t UserAccountManager::dispatchEvent(const kiv::EventPtr& event) {
    // A refused request counts as handled: its failure answer is sent here and 0 is returned,
    // because onEvent reports any other value as an event without a handler. The hasHandler test
    // keeps unregistered ids inside the manager ranges on that second path instead of answering
    // them.
    if (isManagerRequest(event->getEName()) && hasHandler(event->getEName()) && !isManagerCaller(event)) {
        sendEventFail(answerTo(event, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
        return 0;
    }
    return processEvent(event);
}

void UserAccountManager::onEvent(const kiv::EventPtr& event) {
    // The flag lives on this stack frame, so it must outlive the scope that publishes its address;
    // declaring it first ensures that.
    bool answered = false;
    AnsweredScope scope(&answered);
    int32_t failure = Tavrin::ENO_SUCC;
    try {
        if (logicWrites(kiv::kLogDebug)) {
            KIV_CLOG("logic", debug) << "UserAccountManager onevent=" << event->toString() << std::endl;
        }
        if (dispatchEvent(event) != 0) {
            ALGO_LOG_FAILURE("event process func not found! ename=" << event->toString());
        }
        // A handler that returns normally is taken to have dealt with its own answer; the failure
        // answer below is only for exceptions.
        return;
    } catch (const WrongPayload& error) {
        KIV_CLOG("logic", error) << "ex:" << error.what() << std::endl;
        KIV_CLOG("error", any) << "UserAccountManager ex:" << error.what() << std::endl;
        failure = Tavrin::ENO_DATA_RD_EXCEPTION;
    } catch (const kiv::RZ_Exception& error) {
        KIV_CLOG("logic", error) << "ex:" << error.what() << std::endl;
        KIV_CLOG("error", any) << "UserAccountManager ex:" << error.what() << std::endl;
        // An exception that carries code 0 would reach the caller as a success, so it is turned
        // into the general failure.
        failure = error.getErrCode() != 0 ? error.getErrCode() : Tavrin::ENO_FAIL;
    } catch (const std::exception& error) {
        KIV_CLOG("logic", error) << "ex:" << error.what() << std::endl;
        KIV_CLOG("error", any) << "UserAccountManager ex:" << error.what() << std::endl;
        failure = Tavrin::ENO_FAIL;
    }
    // A handler can throw after its answer went out, for example while sending the notice that
    // follows; the caller must not get a second, contradicting answer then. An id without a
    // handler gets none either.
    if (!answered && event && hasHandler(event->getEName()) && event->getEName() != EN_SETTLE_MODULE_REQ) {
        answerFailure(event, failure);
    }
}

// Runs outside onEvent's try block, so it needs its own: a standard exception thrown while sending
// the failure is logged here instead of leaving onEvent.
void UserAccountManager::answerFailure(const kiv::EventPtr& request, int32_t code) {
    try {
        sendEventFail(answerTo(request, code), code);
    } catch (const std::exception& error) {
        ALGO_LOG_FAILURE("UserAccountManager failure answer ex:" << error.what());
    }
}

// The type is read from the keeper's user record and not from the request, so a type changed by
// updateUser counts from the user's next request. A request without a user id is refused before
// the lookup.
bool UserAccountManager::isManagerCaller(const kiv::EventPtr& request) const {
    if (isTrustedCaller(request, "")) return true;
    const std::string& caller = request->getUserId();
    if (caller.empty()) return false;
    const int32_t type = userTypeOf(caller);
    return type == UT_MANAGER || type == UT_ADMIN;
}

// ---- sending ----

void UserAccountManager::send(const kiv::EventPtr& event, Send kind) const {
    // Leaves answeredFlag alone, which is why notices use this directly: a notice sent through
    // sendAnswer would mark the request as answered.
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    switch (kind) {
        case Send::Combined: server->sendLocalAndRemoteEvent(event); break;
        case Send::Local: server->sendEvent(event); break;
        case Send::Remote: server->sendRemoteEvent(event); break;
    }
}

void UserAccountManager::sendAnswer(const kiv::EventPtr& answer, Send kind) {
    // Set before the send, so that onEvent does not try a second answer when the send itself
    // throws. The pointer is null when the call does not come from inside onEvent.
    if (answeredFlag != nullptr) *answeredFlag = true;
    send(answer, kind);
}

// This is the request's answer, not just a log line: a handler that calls it must not send another
// answer afterwards.
void UserAccountManager::sendEventFail(const kiv::EventPtr& answer, int32_t code) {
    answer->setRsp(code, std::string());
    sendAnswer(answer);
    KIV_CLOG("logic", info) << "failed, code:" << Tavrin::error_code_to_name(code) << std::endl;
}

// Builds two events because the two audiences get different records: local subscribers receive the
// password, which a channel login needs, and remote ones receive a copy without it. A single
// combined send would hand the password to both. Callers must therefore pass the full record.
void UserAccountManager::sendTradeAccountUpdate(const TradeAccount& tradeAccount) {
    const std::string& owner = tradeAccount.owerAccount;
    kiv::EventPtr local = kiv::createEvent(EN_ACCOUNT_UPDATE_TRADEACCOUNT, owner, accountIdToUserId(owner));
    local->setObject(tradeAccount);
    send(local, Send::Local);
    kiv::EventPtr remote = kiv::createEvent(EN_ACCOUNT_UPDATE_TRADEACCOUNT, owner, accountIdToUserId(owner));
    remote->setObject(withoutPassword(tradeAccount));
    send(remote, Send::Remote);
}

void UserAccountManager::sendUserSymbolUpdate(const UserSymbol& symbols) {
    kiv::EventPtr notice = kiv::createEvent(EN_ACCOUNT_UPDATE_USER_SYMBOL, symbols.userId, symbols.userId);
    notice->setObject(symbols);
    send(notice, Send::Combined);
}

// Reads the wrapper without taking mutex(). That rests on updateUser putting a new wrapper into
// the keeper instead of writing into the old one; an operation that changed a user in place would
// have to lock here.
void UserAccountManager::sendUserUpdate(const UserWrapperPtr& user) {
    const std::string& userId = user->user.userId;
    kiv::EventPtr notice = kiv::createEvent(EN_ACCOUNT_UPDATE_USER, userId, userId);
    notice->setObject(user->user);
    send(notice, Send::Combined);
}

// The record is attached only on success, so the failure paths of the reset can pass an empty
// Account just to fill the parameter.
void UserAccountManager::sendResetRsp(const kiv::EventPtr& request, int32_t code, const Account& account) {
    kiv::EventPtr answer = kiv::createRspEvent(EN_MANAGER_ACCOUNT_RESET_RSP, request, code);
    if (code == Tavrin::ENO_SUCC) answer->setObject(account);
    sendAnswer(answer);
}

// The event itself is addressed to no account or user; the user concerned is named only in the
// payload.
void UserAccountManager::publishRiskControl(int32_t eventId, const std::string& userId) const {
    kiv::EventPtr notice = kiv::createEvent(eventId, "", "");
    if (!notice) return;
    RiskControlsReq payload;
    payload.userId = userId;
    notice->setObject(payload);
    send(notice, Send::Combined);
}

// ---- answers ----

template <typename Payload>
bool UserAccountManager::answerWith(const kiv::EventPtr& request, int32_t code, const Payload& payload) {
    // Returns true only after a success answer was sent. Handlers hang their notice on that
    // result, which keeps the notice behind the answer and sends none for a change that did not
    // happen. On failure the payload is dropped, but the caller has already evaluated it, so the
    // expression passed in must be valid for a failing code too.
    kiv::EventPtr answer = answerTo(request, code);
    if (code != Tavrin::ENO_SUCC) {
        sendEventFail(answer, code);
        return false;
    }
    answer->setObject(payload);
    sendAnswer(answer);
    return true;
}

// ---- default accounts and the data hook ----

int32_t UserAccountManager::createDefaultAccount(const std::string& userId) {
    // Gives the user an account and a simulated trade account in each configured market where it
    // has no account yet. With accounts wanted in two markets and "u1-CS" already there, only the
    // other one is made. Nothing is rolled back: the first code other than a duplicate ends the
    // loop, and what was made for earlier markets stays.
    std::set<std::string> held;
    for (const Account& account : getAccountsByUser(userId)) held.insert(account.market);
    const double cash = startCash();
    GlobalConfig* config = GlobalConfig::getInstance();
    for (const std::string& market : config->getMarkets()) {
        if (held.count(market) != 0) continue;
        KIV_CLOG("logic", any) << "create default account not exsit!userid=" << userId << "|market=" << market
                               << std::endl;
        AccountWrapperPtr account;
        int32_t code = createAccount(userId, market, config->getMarketCurrency(market), cash, account);
        // The held markets were read before the loop and the lock was released since, so another
        // thread may have made this account in the meantime. That is the wanted result and not a
        // failure.
        if (code == Tavrin::ENO_ACCOUNT_DUPLICATE) continue;
        if (code != Tavrin::ENO_SUCC) return code;
        TradeAccountBaseInfo request;
        request.channel = TC_SIM;
        request.owerAccount = account->account.id;
        request.cash = cash;
        TradeAccount tradeAccount;
        code = createTradeAccount(request, tradeAccount);
        if (code == Tavrin::ENO_TRADEACCOUNT_DUPLICATE) continue;
        if (code != Tavrin::ENO_SUCC) return code;
        sendTradeAccountUpdate(tradeAccount);
        // addCash and resetAccount write into the stored record in place, so the log line uses a
        // copy taken under the lock by withAccount instead of reading through the shared wrapper.
        Account record;
        withAccount(account->account.id, [&record](Account& stored) { record = stored; });
        KIV_CLOG("logic", any) << "create default account!userid=" << userId << "|account="
                               << record.writeToJsonString() << "|tradeAccount=" << tradeAccount.writeToJsonString()
                               << std::endl;
    }
    return Tavrin::ENO_SUCC;
}

void UserAccountManager::onSetData(const std::vector<User>& users) {
    // Below run mode 2 users get no default accounts here. In the other modes the users must
    // already be in the keeper, since this adds none and createAccount answers 101 for an unknown
    // one. The returned codes are dropped, so a user that fails does not stop those after it.
    if (GlobalConfig::getInstance()->runMode < 2) return;
    KIV_CLOG("logic", any) << "on set data ! user size=" << users.size() << std::endl;
    for (const User& user : users) createDefaultAccount(user.userId);
}

// ---- user requests: they act for the request's user ----

void UserAccountManager::processAccountQueryUserSymbolEvent(const kiv::EventPtr& request) {
    KIV_CLOG("logic", info) << request->toString() << std::endl;
    UserSymbol payload;
    payload.userId = request->getUserId();
    const int32_t code = getUserSymbol(payload.userId, payload.symbols);
    answerWith(request, code, payload);
}

void UserAccountManager::processAccountAddUserSymbolEvent(const kiv::EventPtr& request) {
    const AccountUserSymbolOp& op = payloadOf<AccountUserSymbolOp>(request);
    logRequest<AccountUserSymbolOp>(request);
    UserSymbol payload;
    payload.userId = request->getUserId();
    const int32_t code = addUserSymbol(payload.userId, op.symbol, payload.symbols);
    // The notice carries the user's whole list after the change, not just the symbol added, so a
    // receiver can replace what it holds.
    if (answerWith(request, code, payload)) sendUserSymbolUpdate(payload);
}

void UserAccountManager::processAccountDelUserSymbolEvent(const kiv::EventPtr& request) {
    const AccountUserSymbolOp& op = payloadOf<AccountUserSymbolOp>(request);
    logRequest<AccountUserSymbolOp>(request);
    UserSymbol payload;
    payload.userId = request->getUserId();
    const int32_t code = delUserSymbol(payload.userId, op.symbol, payload.symbols);
    if (answerWith(request, code, payload)) sendUserSymbolUpdate(payload);
}

void UserAccountManager::processAccountUserAllAccountEvent(const kiv::EventPtr& request) {
    KIV_CLOG("logic", debug) << request->toString() << std::endl;
    AccountUserAllAccount payload;
    // An unknown user yields an empty list, so this request is answered as a success either way.
    payload.accounts = getAccountsByUser(request->getUserId());
    KIV_CLOG("logic", debug) << "user id allacount:userid=" << request->getUserId()
                             << "|data=" << payload.writeToJsonString() << std::endl;
    answerWith(request, Tavrin::ENO_SUCC, payload);
}

void UserAccountManager::processAccountLoginUserEvent(const kiv::EventPtr& request) {
    const AccountUserLogin& login = payloadOf<AccountUserLogin>(request);
    logRequest<AccountUserLogin>(request);
    UserWrapperPtr user;
    const int32_t code = checkLogin(request, login, user);
    kiv::EventPtr answer = kiv::createRspEvent(EN_ACCOUNT_LOGIN_USER_RSP, request, std::string(), code);
    // Must come before user is read: when checkLogin refuses the attempt for too many tries, it
    // never sets the wrapper.
    if (code != Tavrin::ENO_SUCC) return sendEventFail(answer, code);
    answer->setObject(user->user);
    sendAnswer(answer);
    sendUserUpdate(user);
}

int32_t UserAccountManager::checkLogin(const kiv::EventPtr& request, const AccountUserLogin& login,
                                       UserWrapperPtr& user) {
    LoginLimit::Caller caller;
    // A name the keeper does not hold counts against the session and its peer host only.
    if (userTypeOf(login.loginUserId) >= 0) caller.userId = login.loginUserId;
    // A platform service relays many users' logins: only the users count.
    if (!isTrustedPublisher(request)) {
        caller.session = request->getClientId();
        caller.host = peerHostOf(request->getClientId());
    }
    LoginLimit::Attempt attempt = loginLimit.admit(caller, now());
    // The limit is asked before the password is looked at, so while it refuses, even the right
    // password gets this code and user stays unset.
    if (!attempt.admitted()) {
        KIV_CLOG("logic", warn) << "login refused, too many failed tries!loginUserId=" << login.loginUserId
                                << "|clientId=" << request->getClientId() << std::endl;
        return Tavrin::ENO_ACCOUNT_LOGIN_TOO_MANY_TRIES;
    }
    const int32_t code = loginUser(login.loginUserId, login.password, user);
    // Only a success is reported to the attempt; a wrong password and an unknown user both leave
    // it unreported.
    if (code == Tavrin::ENO_SUCC) attempt.succeeded();
    return code;
}

std::string UserAccountManager::peerHostOf(uint32_t clientId) const {
    // The base subscription interface knows nothing of peers, so the host is available only when
    // the server is a RemoteSessionServer; otherwise no host is given.
    auto* server = dynamic_cast<kiv::RemoteSessionServer*>(getRemoteSessionServer(getResName()));
    return server == nullptr ? std::string() : server->getIdentity(static_cast<int32_t>(clientId)).peerHost;
}

void UserAccountManager::processAccountQueryUserEvent(const kiv::EventPtr& request) {
    KIV_CLOG("logic", info) << request->toString() << std::endl;
    UserWrapperPtr user;
    const int32_t code = queryUser(request->getUserId(), user);
    // The payload argument is evaluated before answerWith looks at the code, so the wrapper may be
    // read only on success; an unknown user leaves it null.
    answerWith(request, code, code == Tavrin::ENO_SUCC ? user->user : User());
}

void UserAccountManager::processAccountQueryAccountEvent(const kiv::EventPtr& request) {
    const AccountBaseInfo& query = payloadOf<AccountBaseInfo>(request);
    logRequest<AccountBaseInfo>(request);
    const std::string& userId = request->getUserId();
    // The account id comes from the payload, so it is checked against the request's own user
    // before anything is read; queryAccount alone would find any user's account.
    int32_t code = userHasAccountId(userId, query.accountId);
    if (code != Tavrin::ENO_SUCC) {
        KIV_CLOG("logic", info) << request->toString() << ", userId:" << userId
                                << ", no accountId:" << query.accountId << std::endl;
        return sendEventFail(answerTo(request, code), code);
    }
    Account account;
    // The lock is released between the check above and this read. If the account is deleted in
    // that gap, withAccount's code goes into the answer.
    code = withAccount(query.accountId, [&account](Account& stored) { account = stored; });
    answerWith(request, code, account);
}

void UserAccountManager::processAccountQueryUpUserEvent(const kiv::EventPtr& request) {
    const QueryUpUserReq& query = payloadOf<QueryUpUserReq>(request);
    KIV_CLOG("logic", info) << "recv query upuser req: " << query.writeToJsonString() << std::endl;
    QueryUpUserRsp payload;
    payload.upUserId = query.upUserId;
    // When nobody is under the given upper user, the answer is still a success and carries an
    // empty user id.
    payload.userId = firstUserUnder(query.upUserId);
    kiv::EventPtr answer = answerTo(request, Tavrin::ENO_SUCC);
    answer->setObject(payload);
    sendAnswer(answer, Send::Remote);
}

// ---- settlements ----

template <typename Settle>
void UserAccountManager::answerSettlement(const kiv::EventPtr& request, Settle settle) {
    const SettleAccountReq& settlement = payloadOf<SettleAccountReq>(request);
    SettleAccountRsp payload;
    {
        // Held over the whole list, so no other thread's change falls between two accounts of one
        // settlement. The settle functions lock again inside, which needs the mutex to be
        // recursive. The block ends before the answer is built and sent, so nothing is sent under
        // the lock.
        std::lock_guard<std::recursive_mutex> guard(mutex());
        for (const std::string& accountId : settlement.accountIds) {
            Account settled;
            // A failing account is left out and the answer stays a success: three ids with one
            // unknown give two records, in the order requested. The sender has to compare ids to
            // notice the gap.
            if (settle(accountId, settled) == Tavrin::ENO_SUCC) payload.accounts.push_back(settled);
        }
    }
    kiv::EventPtr answer = answerTo(request, Tavrin::ENO_SUCC);
    answer->setObject(payload);
    sendAnswer(answer, Send::Local);
}

void UserAccountManager::processAccountSettleEvent(const kiv::EventPtr& request) {
    KIV_CLOG("logic", info) << "recv settle: " << payloadOf<SettleAccountReq>(request).writeToJsonString()
                            << std::endl;
    // settleAccount is only a lookup, so this kind of settlement returns the records as they
    // stand. The lock taken in answerSettlement keeps the account from vanishing between the
    // lookup and the copy.
    answerSettlement(request, [this](const std::string& accountId, Account& settled) {
        const int32_t code = settleAccount(accountId);
        if (code == Tavrin::ENO_SUCC) withAccount(accountId, [&settled](Account& stored) { settled = stored; });
        return code;
    });
}

void UserAccountManager::processAccountSettleResetEvent(const kiv::EventPtr& request) {
    KIV_CLOG("logic", info) << "recv settle reset: " << payloadOf<SettleAccountReq>(request).writeToJsonString()
                            << std::endl;
    answerSettlement(request, [this](const std::string& accountId, Account& settled) {
        return settleResetAccount(accountId, settled);
    });
    // Goes out once per request, after the answer, and also when no account in the list could be
    // settled.
    kiv::EventPtr dailySettlement = kiv::createReqEvent(EN_STRATEGY_DAILY_SETTLEMENT_REQ, "", "", "");
    dailySettlement->setObject(StrategyId());
    send(dailySettlement, Send::Local);
}

void UserAccountManager::processSettleReqEvent(const kiv::EventPtr& request) {
    KIV_CLOG("logic", any) << "account_module_settle|" << payloadOf<SettleModule>(request).writeToJsonString()
                           << std::endl;
}

// ---- manager requests: users and accounts ----

void UserAccountManager::processManagerCreateUserEvent(const kiv::EventPtr& request) {
    const AccountCreateUser& create = payloadOf<AccountCreateUser>(request);
    logRequest<AccountCreateUser>(request);
    UserWrapperPtr user;
    int32_t code = createUser(create, user);
    // After this return, a failure no longer means that the user is missing: the steps below run
    // with the user stored.
    if (code != Tavrin::ENO_SUCC) return sendEventFail(answerTo(request, code), code);
    code = createDefaultAccount(create.otherUserId);
    if (code != Tavrin::ENO_SUCC) {
        sendEventFail(answerTo(request, code), code);
    } else {
        kiv::EventPtr answer = answerTo(request, code);
        answer->setObject(user->user);
        sendAnswer(answer);
        sendUserUpdate(user);
    }
    // Sent also when the default accounts failed. The user is not removed in that case, so the
    // risk control side still has to learn of it.
    publishRiskControl(EN_CREATE_USER_RISK_CONTROL, create.otherUserId);
}

void UserAccountManager::processManagerCreateAccountEvent(const kiv::EventPtr& request) {
    const AccountCreateAccount& create = payloadOf<AccountCreateAccount>(request);
    logRequest<AccountCreateAccount>(request);
    AccountWrapperPtr created;
    const int32_t code = createAccount(create.otherUserId, create.market, create.currency, create.cash, created);
    if (code != Tavrin::ENO_SUCC) return sendEventFail(answerTo(request, code), code);
    Account account;
    // Copied under the lock, because the account is reachable by other threads as soon as
    // createAccount returns.
    withAccount(created->account.id, [&account](Account& stored) { account = stored; });
    answerWith(request, code, account);

    // Reuses the trade account handler with a request made here, so the caller check in
    // dispatchEvent is not passed again. That handler sends its own answer to this inner request,
    // and its failure does not alter the account answer already sent.
    kiv::EventPtr tradeAccountRequest = kiv::createReqEvent(EN_MANAGER_TRADEACCOUNT_CREATE_REQ, "", "", "");
    TradeAccountBaseInfo info;
    info.channel = TC_SIM;
    info.owerAccount = account.id;
    // The trade account starts from startCash and not from the requested amount: an account
    // created with 500 gets a trade account with 1000000 outside run mode 3.
    info.cash = startCash();
    tradeAccountRequest->setObject(info);
    processTradeAccountCreateEvent(tradeAccountRequest);
}

void UserAccountManager::processManagerDelUserEvent(const kiv::EventPtr& request) {
    const AccountUserId& target = payloadOf<AccountUserId>(request);
    logRequest<AccountUserId>(request);
    const int32_t code = deleteUser(target.otherUserId);
    // deleteUser returns 0 for an unknown user too, so the notice can name a user that was never
    // there.
    if (answerWith(request, code, kiv::EVEmpty())) publishRiskControl(EN_DELETE_USER_RISK_CONTROL, target.otherUserId);
}

void UserAccountManager::processManagerDelAccountEvent(const kiv::EventPtr& request) {
    const AccountBaseInfo& target = payloadOf<AccountBaseInfo>(request);
    logRequest<AccountBaseInfo>(request);
    answerWith(request, deleteAccount(target.accountId), kiv::EVEmpty());
}

void UserAccountManager::processManagerAddCashEvent(const kiv::EventPtr& request) {
    const AccountCash& deposit = payloadOf<AccountCash>(request);
    logRequest<AccountCash>(request);
    Account account;
    // A negative amount takes cash out. If it would overdraw the account, the answer carries only
    // code 104 and no record.
    const int32_t code = addCash(deposit.accountId, deposit.cash, account);
    answerWith(request, code, account);
}

void UserAccountManager::processManagerAccountResetEvent(const kiv::EventPtr& request) {
    const AccountReset& reset = payloadOf<AccountReset>(request);
    KIV_CLOG("logic", any) << "reset account!info:" << reset.writeToJsonString() << std::endl;
    const std::string& accountId = reset.accountId;
    // The request's amount counts only with setCash; otherwise the account restarts from
    // startCash, which is 0 in run mode 3.
    const double cash = reset.setCash ? reset.cash : startCash();
    // Before the strategies, orders and positions go: a refused cash leaves all of them.
    if (!isAccountAmount(cash)) {
        KIV_CLOG("logic", error) << "accountId:" << accountId << ", cash:" << cash << ", bad amount!" << std::endl;
        return sendResetRsp(request, Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY, Account());
    }
    AccountPeers& peers = accountPeers();
    std::set<std::string> strategyIds;
    // Collected before resetAccountStrategy, after which the strategies of this account can no
    // longer be listed.
    peers.getStrategyIdsByAccount(getResName(), accountId, strategyIds);
    // Read while the strategies are still kept: their reset forgets them.
    const std::map<std::string, std::string> strategyUsers = keptStrategyUsers(strategyIds);
    KIV_CLOG("logic", debug) << "begin to reset account strategy ..." << std::endl;
    if (!peers.resetAccountStrategy(getResName(), accountId)) {
        ALGO_LOG_FAILURE("not all strategy terminated, can not reset account: " << accountId);
        return sendResetRsp(request, Tavrin::ENO_ACCOUNT_STRATEGY_NOT_TERMINATED, Account());
    }
    // Only once the strategies are gone: a refused reset leaves every order where it was.
    for (const auto& [strategyId, userId] : strategyUsers) peers.resetStrategyOrder(getResName(), strategyId, userId);
    KIV_CLOG("logic", any) << "reset order strategy.ids:" << joined(strategyIds) << std::endl;
    // mutex() is not held over these calls: the position keeper's lock comes first in the lock
    // order, so calling it under mutex() could deadlock.
    peers.clearAccountPosition(getResName(), accountId);
    peers.resetAccountOrder(getResName(), accountId);

    Account account;
    const int32_t code = resetAccount(accountId, cash, account);
    sendResetRsp(request, code, account);
    if (code != Tavrin::ENO_SUCC) return;
    // Follows only a reset that succeeded. It carries the request as received, so with setCash
    // false its cash field is not the amount the account restarted from.
    kiv::EventPtr notice = kiv::createEvent(EN_ACCOUNT_RESET_DATA, "", "");
    notice->setObject(reset);
    send(notice, Send::Local);
}

std::map<std::string, std::string> UserAccountManager::keptStrategyUsers(
    const std::set<std::string>& strategyIds) const {
    // Maps strategy id to user id, the pair resetStrategyOrder needs. A strategy whose user cannot
    // be found is left out with a warning, and its orders are then not reset by the caller's loop.
    std::map<std::string, std::string> users;
    for (const std::string& strategyId : strategyIds) {
        std::string userId;
        if (accountPeers().getStrategyUserId(getResName(), strategyId, userId)) {
            users.emplace(strategyId, userId);
        } else {
            KIV_CLOG("logic", warn) << "reset strategy order skipped, strategy not kept!strategyId=" << strategyId
                                    << std::endl;
        }
    }
    return users;
}

void UserAccountManager::processManagerAllUsersEvent(const kiv::EventPtr& request) {
    AccountAllUsers payload;
    const int32_t code = getAllUsers(payload.users);
    answerWith(request, code, payload);
}

void UserAccountManager::processManagerUserAllAccountEvent(const kiv::EventPtr& request) {
    const AccountUserId& target = payloadOf<AccountUserId>(request);
    logRequest<AccountUserId>(request);
    AccountUserAllAccount payload;
    // An unknown user gives an empty list here, answered as a success like a user without
    // accounts.
    payload.accounts = getAccountsByUser(target.otherUserId);
    KIV_CLOG("logic", info) << request->toString() << ", account size:" << payload.accounts.size() << std::endl;
    answerWith(request, Tavrin::ENO_SUCC, payload);
}

void UserAccountManager::processManagerUpdateUserEvent(const kiv::EventPtr& request) {
    const AccountUserInfo& info = payloadOf<AccountUserInfo>(request);
    logRequest<AccountUserInfo>(request);
    UserWrapperPtr user;
    const int32_t code = updateUser(info, user);
    // The answer itself is empty; the new record travels in the notice. On failure the wrapper is
    // unset, and the false result keeps it from being read.
    if (answerWith(request, code, kiv::EVEmpty())) sendUserUpdate(user);
}

// ---- manager requests: trade accounts ----

void UserAccountManager::processTradeAccountCreateEvent(const kiv::EventPtr& request) {
    const TradeAccountBaseInfo& info = payloadOf<TradeAccountBaseInfo>(request);
    KIV_CLOG("logic", info) << "create tradeAccountBaseInfo: " << info.writeToJsonString() << std::endl;
    TradeAccount created;
    const int32_t code = createTradeAccount(info, created);
    kiv::EventPtr answer = answerTo(request, code);
    // answerTo has already put the code into the answer, so it is sent as it is, without a record.
    // The simulated trade account of a newly created account also comes through here.
    if (code != Tavrin::ENO_SUCC) return sendAnswer(answer);
    answer->setObject(withoutPassword(created));
    sendAnswer(answer);
    // Takes the unstripped record, since the local half of the notice has to carry the password.
    sendTradeAccountUpdate(created);
}

void UserAccountManager::processTradeAccountDeleteEvent(const kiv::EventPtr& request) {
    const TradeAccountDelReq& target = payloadOf<TradeAccountDelReq>(request);
    KIV_CLOG("logic", any) << "delTradeAccountReq: " << target.writeToJsonString() << std::endl;
    sendAnswer(answerTo(request, deleteTradeAccount(target.accountId, target.tradeAccountId)));
}

void UserAccountManager::processTradeAccountQueryEvent(const kiv::EventPtr& request) {
    const TradeAccountQueryReq& query = payloadOf<TradeAccountQueryReq>(request);
    KIV_CLOG("logic", debug) << "process trade account query: " << query.writeToJsonString() << std::endl;
    TradeAccountQueryRsp payload;
    const int32_t code = queryTradeAccount(query.accountId, payload.tradeAccounts);
    // These are copies, so clearing the password here leaves the stored one in place for later
    // logins. It must happen before setObject puts the list into the answer.
    for (TradeAccount& tradeAccount : payload.tradeAccounts) {
        KIV_CLOG("logic", debug) << "tradeAccount: " << tradeAccount.writeToJsonString() << std::endl;
        tradeAccount.password.clear();
    }
    kiv::EventPtr answer = answerTo(request, code);
    // Attached for a failing code too, so an account that never had a trade account is answered
    // with 102 and an empty list.
    answer->setObject(payload);
    sendAnswer(answer);
}

void UserAccountManager::processTradeAccountUpdateEvent(const kiv::EventPtr& request) {
    const TradeAccountUpdateReq& update = payloadOf<TradeAccountUpdateReq>(request);
    KIV_CLOG("logic", any) << "tradecount update req:" << update.writeToJsonString() << std::endl;
    const TradeAccountBaseInfo& info = update.baseInfo;
    // Starts as a success; each check below overwrites the code before it sends and returns. The
    // checks come before the channel login, and the login before the store, so a refusal leaves
    // the stored trade account as it was.
    kiv::EventPtr answer = answerTo(request, Tavrin::ENO_SUCC);
    if (!isAccountAmount(info.cash)) {  // before a channel is logged in or out for it
        answer->setRsp(Tavrin::ENO_ACCOUNT_NOT_ENOUGH_MONEY, std::string());
        return sendAnswer(answer);
    }
    std::string owner;
    // One channel login may belong to one account only. With a login held by "u1-CS", an update
    // for "u2-CS" is refused and the text names "u1-CS", while "u1-CS" may go on updating its own.
    // Simulated trade accounts are exempt and may share a user name.
    if (info.channel != TC_SIM && findTradeAccountOwner(info.channel, info.userName, owner) &&
        owner != update.accountId) {
        KIV_CLOG("logic", error) << "tradeaccount is alread exist!ret=" << Tavrin::ENO_TRADEACCOUNT_DUPLICATE
                                 << "|lastOwnerAccount=" << owner << std::endl;
        answer->setRsp(Tavrin::ENO_TRADEACCOUNT_DUPLICATE,
                       kiv::resultText(Tavrin::ENO_TRADEACCOUNT_DUPLICATE) + "," + owner);
        return sendAnswer(answer);
    }
    AccountPeers& peers = accountPeers();
    // Only run mode 3 logs in at the channel first, so settings the channel rejects are not
    // stored. On false the answer has already been sent, hence the bare return.
    if (GlobalConfig::getInstance()->runMode == 3 && !logChannelInOrOut(update, answer)) return;

    TradeAccount updated;
    TradeAccount previous;
    const int32_t code = updateTradeAccount(update.accountId, update.tradeAccountId, info, updated, previous);
    if (code != Tavrin::ENO_SUCC) {
        answer->setRsp(code, std::string());
        return sendAnswer(answer);
    }
    answer->setObject(withoutPassword(updated));
    sendAnswer(answer);
    sendTradeAccountUpdate(updated);
    KIV_CLOG("logic", any) << "old tradeaccount maybe need logout!" << previous.writeToJsonString() << std::endl;
    // The old login is dropped only after the new settings are stored and announced, and only when
    // the user name changed; with the same name, a logout would end the login just made. The
    // answer is out by now, so a failing logout is only logged.
    if (previous.channel != TC_SIM && previous.userName != updated.userName) {
        KIV_CLOG("logic", any) << "old tradeaccount need logout!" << previous.writeToJsonString() << std::endl;
        std::string message;
        const int32_t logout = peers.tryLogOut(getResName(), previous, message);
        if (logout != Tavrin::ENO_SUCC) {
            KIV_CLOG("logic", error) << "try logout failed!ret=" << logout
                                     << "|oldTradeAccount=" << previous.writeToJsonString() << std::endl;
        }
    }
}

// Returns true only when the update should go on to be stored; every false return has sent the
// answer first, and the caller must not answer again. The login data comes from the request, not
// from the stored trade account.
bool UserAccountManager::logChannelInOrOut(const TradeAccountUpdateReq& update, const kiv::EventPtr& answer) {
    const TradeAccountBaseInfo& info = update.baseInfo;
    TradeAccount login;
    login.channel = info.channel;
    login.userName = info.userName;
    login.password = info.password;
    login.owerAccount = info.owerAccount;
    login.brokerId = info.brokerId;
    login.tradeServerEP = info.tradeServerEP;
    login.extendParams = info.extendParams;
    AccountPeers& peers = accountPeers();
    std::string message;
    // With this flag the request is a logout command and ends here: false is returned even when
    // the logout works, so the stored trade account is not changed.
    if (update.exsitAccount) {
        KIV_CLOG("logic", any) << "recv log out cmd!accout need to exit!" << login.writeToJsonString() << std::endl;
        const int32_t code = peers.tryLogOut(getResName(), login, message);
        if (code != Tavrin::ENO_SUCC) {
            KIV_CLOG("logic", error) << "try loginout failed!ret=" << code << "|" << login.writeToJsonString()
                                     << std::endl;
            answer->setRsp(code, message);
        } else {
            answer->setRsp(Tavrin::ENO_SUCC, "log out succ!");
        }
        sendAnswer(answer);
        return false;
    }
    const int32_t code = peers.tryLogin(getResName(), login, message);
    // A login that is already active counts as success; otherwise settings could not be updated
    // while the channel is in use.
    if (code == Tavrin::ENO_SUCC || code == Tavrin::ENO_TRADE_ALREADY_LOGINED) {
        KIV_CLOG("logic", any) << "login is already succ!ret=" << code << std::endl;
        return true;
    }
    KIV_CLOG("logic", error) << "try login failed!ret=" << code << std::endl;
    // Passes on the message tryLogin filled in, so the requester sees the reason along with the
    // code.
    answer->setRsp(code, message);
    sendAnswer(answer);
    return false;
}

}  // namespace algo
