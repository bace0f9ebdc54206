/*
 * Connects the position keeper to the event system: it subscribes to order updates, quotes and
 * requests, hands each to the keeper it derives from, and publishes what changed. An incoming
 * event goes through the listener and onEvent to the handler registered for its id. Order updates
 * and quotes change the keeper under the order-side guard and are published after it is released.
 * Records are copied into events under their own mutex, mutex() for positions and
 * accounts().mutex() for accounts, and sent once that lock is dropped. Snapshot requests for one
 * account pass an ownership check first, and a refused one still gets an answer. init() must have
 * run before events arrive.
 */
#include "engine/position/position_manager.h"

#include <algorithm>
#include <exception>
#include <set>

#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/res/caller_identity.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/event_subscription.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace algo {

namespace {

// Every row of kSubscriptions is subscribed under this one channel name.
constexpr const char* kPositionChannel = "et_position";

// One row drives the subscription, the handler registration and the unsubscription, so id and tag
// cannot differ between them. A new event needs only a new row.
struct Subscription {
    int32_t id;
    const char* tag;
    PositionManager::Handler handler;
};

// In subscription order.
const Subscription kSubscriptions[] = {
    {EN_ORDER_UPDATE, "", &PositionManager::processOrderUpdateEvent},
    {EN_QUOTE, "", &PositionManager::processQuoteEvent},
    {EN_POSITION_OVERALL_SNAPSHOT_REQ, "", &PositionManager::processOverallSnapshotEvent},
    {EN_POSITION_CLOSED_SNAPSHOT_REQ, "", &PositionManager::processClosedSnapshotEvent},
    {EN_POSITION_OPEN_SNAPSHOT_REQ, "", &PositionManager::processOpenSnapshotEvent},
    {EN_POSITION_SNAPSHOT_REQ, "", &PositionManager::processPositionSnapshotEvent},
    {EN_POSITION_ALL_SNAPSHOT_REQ, "", &PositionManager::processPositionAllSnapshotEvent},
    {EN_POSITION_REBUILD_POSITION_REQ, "", &PositionManager::processRebuildPositionEvent},
    {EN_STRATEGY_DAILY_SETTLEMENT_REQ, "", &PositionManager::processPositionDailySettlement},
    {EN_SETTLE_MODULE_REQ, "SETTLE-POSITION", &PositionManager::processSettleReqEvent},
    {EN_POSITION_DATA_CHECK, "", &PositionManager::processPositionCheckEvent},
};

// Newest first by time, ties by id ascending.
template <typename Record, typename Time>
void sortNewestFirst(std::vector<Record>& records, Time timeOf) {
    // The id tie-break makes the order the same on every call, since std::sort does not keep equal
    // elements in place. Times 5, 9, 9 with ids a, c, b come out as b, c, a.
    std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
        if (timeOf(a) != timeOf(b)) return timeOf(a) > timeOf(b);
        return a.id < b.id;
    });
}

// Reads live lots, so the caller holds mutex() while quotes may revalue them. Null entries are
// dropped, so the result can be shorter than the input.
std::vector<OpenPosition> copyLots(const std::vector<OpenPositionWrapperPtr>& lots) {
    std::vector<OpenPosition> out;
    out.reserve(lots.size());
    for (const auto& lot : lots)
        if (lot) out.push_back(lot->position);
    return out;
}

// Same rule as copyLots: called with mutex() held, null entries left out.
std::vector<OverallPosition> copyOverall(const std::vector<OverallPositionWrapperPtr>& list) {
    std::vector<OverallPosition> out;
    out.reserve(list.size());
    for (const auto& overall : list)
        if (overall) out.push_back(overall->position);
    return out;
}

}  // namespace

// Forwards to the manager it was built with. It does not own that manager, which is why the
// destructor marks the listener terminated before anything else.
void PositionListener::onEvent(const kiv::EventPtr& event) { manager->onEvent(event); }

// Nothing is subscribed here; that waits for init().
PositionManager::PositionManager(const std::string& resName) : PositionKeeper(resName) {}

PositionManager::~PositionManager() {
    // The listener is created in subscribe(), so without a call to init() there is nothing to
    // undo.
    if (!listener) return;
    // The session server may hold the listener longer than the manager lives.
    listener->setTerminated(true);
    // An exception leaving a destructor would end the process, so a failure is logged instead. The
    // rows after the failing one are then not unsubscribed.
    try {
        kiv::EventSubscription* server = getRemoteSessionServer(getResName());
        // Goes over the whole table even when subscribe() stopped part way, so it may also name
        // rows that were never subscribed.
        for (const Subscription& row : kSubscriptions)
            server->unsubscribe(kiv::IEventListenerPtr(listener.get()), row.id, row.tag, 0, getResName());
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    }
}

bool PositionManager::init() {
    // The first result stands, a false one included: a second call neither retries nor subscribes
    // twice.
    if (_initResult) {
        KIV_CLOG("logic", warn) << "position manager init again, kept first result=" << *_initResult << std::endl;
        return *_initResult;
    }
    _initResult = subscribe();
    return *_initResult;
}

bool PositionManager::subscribe() {
    // The first exception ends the loop and gives false. Rows handled before it stay subscribed
    // until the destructor, which finds the listener already set.
    try {
        listener = new PositionListener(this);
        for (const Subscription& row : kSubscriptions) {
            kiv::EventSubscription* server = getRemoteSessionServer(getResName());
            // 612 may arrive as soon as it is subscribed: its handler goes in first.
            if (row.id == EN_STRATEGY_DAILY_SETTLEMENT_REQ) registerHandler(row.id, row.handler);
            server->subscribeOnThread(kPositionChannel, kiv::IEventListenerPtr(listener.get()), row.id, row.tag,
                                      getResName());
            // For the settlement row this repeats the registration made above with the same
            // handler.
            registerHandler(row.id, row.handler);
        }
        return true;
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    } catch (...) {
        ALGO_LOG_FAILURE("unknown exception.");
    }
    return false;
}

void PositionManager::onEvent(const kiv::EventPtr& event) {
    if (!event) return;
    // Taken before the try block because the catch branches put it in their log lines.
    const std::string name = event->getName();
    KIV_CLOG("logic", debug) << "PositionManager recv " << name << std::endl;
    // Exceptions from handlers end here, so one failing event is logged by name and does not reach
    // the thread that delivers events.
    try {
        if (processEvent(event) == kNoHandler) ALGO_LOG_FAILURE("event process func not found! ename=" << name);
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE(name << "|exception:" << e.what());
    } catch (...) {
        ALGO_LOG_FAILURE(name << "|unknown exception.");
    }
}

bool PositionManager::trusted(const kiv::EventPtr& event, const char* what) {
    // Sends no answer on refusal, only a log line; the caller has to return on false.
    if (isTrustedCaller(event, "")) return true;
    ALGO_LOG_FAILURE("refused " << what << " from a remote session, clientId=" << event->getClientId()
                                << "|userId=" << event->getUserId());
    return false;
}

// Sends to local listeners and remote sessions alike; publishLocal keeps the event inside the
// process.
void PositionManager::publish(const kiv::EventPtr& event) {
    getRemoteSessionServer(getResName())->sendLocalAndRemoteEvent(event);
}

void PositionManager::publishLocal(const kiv::EventPtr& event) { getRemoteSessionServer(getResName())->sendEvent(event); }

// Asked before building an event meant for publishLocal, to spare the copy of the record when
// nobody listens to that id and tag.
bool PositionManager::reachesLocal(int32_t eventId, const std::string& tag) {
    return getRemoteSessionServer(getResName())->hasListeners(eventId, tag, false);
}

bool PositionManager::mayReceive(int32_t eventId, const std::string& tag) {
    return mayReceive(*getRemoteSessionServer(getResName()), eventId, tag);
}

// False when there is neither a local listener for the id and tag nor a remote session that may be
// reached. Callers take false as leave to skip the copy and the event.
bool PositionManager::mayReceive(kiv::EventSubscription& server, int32_t eventId, const std::string& tag) {
    return server.hasListeners(eventId, tag, false) || server.mayReachRemote(eventId, tag);
}

// ---- order updates and quotes ----

void PositionManager::processOrderUpdateEvent(const kiv::EventPtr& event) {
    // Must come before the payload is applied, since this handler changes positions and not just
    // reads them.
    if (!trusted(event, "order update")) return;
    const OrderUpdate& update = payloadOf<OrderUpdate>(event);
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << "orderUpdate:" << update.writeToJsonString() << std::endl;
    PositionUpdateResult result;
    int32_t code;
    {
        // onQuote takes a guard on the same mutex around its keeper call. The scope ends before
        // the publishing below, which then locks only for each copy.
        OrderSideGuard orderSide(orderSideMutex());
        code = processOrderUpdate(update, result);
    }
    // A failed update publishes nothing, neither positions nor account.
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("process order update fail!ret=" << code);
        return;
    }
    if (!result.changed) {
        KIV_CLOG("logic", info) << "position is not changed" << std::endl;
        return;
    }
    // From here the events go out in a fixed order: closed positions, removed lots, the changed
    // lot, the overall position, then the account. All but one copy of the overall position are
    // tagged with the account id.
    const BaseOrder& order = update.order.baseOrder;
    const std::string& tag = order.accountId;
    const std::string& userId = order.userId;
    // The events below that write a line are built for it even when nobody listens.
    const bool logged = logicWrites(kiv::kLogInfo);
    if (!result.closedPositions.empty() && mayReceive(EN_POSITION_CLOSED_UPDATE, tag))
        sendClosedPositionEvent(kiv::createEvent(EN_POSITION_CLOSED_UPDATE, tag, userId), result.closedPositions);
    if (!result.removedOpenPositions.empty() && mayReceive(EN_POSITION_REMOVE_OPEN_UPDATE, tag))
        sendOpenPositionEvent(kiv::createEvent(EN_POSITION_REMOVE_OPEN_UPDATE, tag, userId),
                              result.removedOpenPositions);
    if (result.openPosition && (logged || mayReceive(EN_POSITION_UPDATE_OPEN_UPDATE, tag))) {
        kiv::EventPtr changed = kiv::createEvent(EN_POSITION_UPDATE_OPEN_UPDATE, tag, userId);
        {
            // The lot is live and a quote on another thread may be revaluing it, so it is copied
            // into the event under the lock and sent after it.
            std::lock_guard<std::recursive_mutex> lock(mutex());
            changed->setObject(result.openPosition->position);
        }
        if (logicWrites(kiv::kLogInfo))
            KIV_CLOG("logic", info) << changed->toSimpleString<OpenPosition>() << std::endl;
        publish(changed);
    }
    // Looked up again by account, symbol and trade account, as the update result is not asked for
    // it. When the lookup fails this event is skipped and the account event still follows.
    OverallPositionWrapperPtr overall;
    if (getOverallPositionWrapperPtr(order.accountId, order.symbol, order.tradeAccount, overall) ==
        Tavrin::ENO_SUCC)
        sendOverallPositionUpdates(overall, tag, userId);
    // Asked first so that the account is neither looked up nor copied when nobody would receive
    // it.
    if (!mayReceive(EN_ACCOUNT_UPDATE_ACCOUNT, tag)) return;
    AccountWrapperPtr account;
    if (accounts().queryAccount(order.accountId, account) != Tavrin::ENO_SUCC || !account) return;
    kiv::EventPtr accountEvent = kiv::createEvent(EN_ACCOUNT_UPDATE_ACCOUNT, tag, userId);
    {
        // Account records have a mutex of their own; mutex() does not cover them.
        std::lock_guard<std::recursive_mutex> lock(accounts().mutex());
        accountEvent->setObject(account->account);
    }
    publish(accountEvent);
}

void PositionManager::sendOverallPositionUpdates(const OverallPositionWrapperPtr& overall, const std::string& tag,
                                                 const std::string& userId) {
    // One answer for both copies, taken before either goes out.
    const bool logged = logicWrites(kiv::kLogInfo);
    // A single copy feeds both events, so the subscriber by account and the subscriber by position
    // id see the same state even if a quote arrives between the two sends.
    OverallPosition copy;
    bool byAccountWanted, byIdWanted;
    {
        // Covers the position's id as well as the copy, because the second question is asked with
        // that id.
        std::lock_guard<std::recursive_mutex> lock(mutex());
        byAccountWanted = logged || mayReceive(EN_POSITION_OVERALL_UPDATE, tag);
        byIdWanted = logged || mayReceive(EN_POSITION_OVERALL_UPDATE_POSID, overall->position.id);
        if (!byAccountWanted && !byIdWanted) return;
        copy = overall->position;
    }
    auto send = [&](bool wanted, int32_t eventId, const std::string& eventTag) {
        if (!wanted) return;
        kiv::EventPtr event = kiv::createEvent(eventId, eventTag, userId);
        event->setObject(copy);
        if (logged) KIV_CLOG("logic", info) << event->toSimpleString<OverallPosition>() << std::endl;
        publish(event);
    };
    // The same record goes out twice under different ids: one event tagged with the account, the
    // other with the position.
    send(byAccountWanted, EN_POSITION_OVERALL_UPDATE, tag);
    send(byIdWanted, EN_POSITION_OVERALL_UPDATE_POSID, copy.id);
}

void PositionManager::processQuoteEvent(const kiv::EventPtr& event) { onQuote(payloadOf<Quote>(event)); }

// Passes no pricing read beforehand; otherwise the path is the same as for a caller that has it.
void PositionManager::onQuote(const Quote& quote) { onQuote(quote, nullptr, 0); }

// Decides first which lists anybody could want, lets the keeper revalue under the order-side
// guard, then publishes from the lists. The lists hold shared pointers, not copies, so the records
// are read again under their locks when the events are built.
void PositionManager::onQuote(const Quote& quote, const LotPricing* known, uint64_t ratesAsOf) {
    // A quote's lists, kept by the thread between its quotes so that a quote allocates none; a
    // quote reached from within another's publishing on the same thread takes lists of its own.
    struct Lists {
        std::vector<OverallPositionWrapperPtr> changed;
        // The accounts to publish, as the keeper found them (none is asked for twice), in id order.
        std::vector<AccountWrapperPtr> quoted;
        bool busy = false;
    };
    thread_local Lists kept;
    Lists own;
    // If a listener called by the sends below feeds in another quote on this thread, busy is still
    // true and the inner call uses its own lists. Sharing them would clear the vectors the outer
    // call is still walking.
    Lists& lists = kept.busy ? own : kept;
    struct Release {
        Lists& lists;
        // A destructor, so the lists are also emptied on the early return and when the keeper or a
        // send throws; otherwise busy would stay true and the thread would allocate for each later
        // quote. clear() keeps the capacity for the next quote.
        ~Release() {  // the references go, the room stays
            lists.changed.clear();
            lists.quoted.clear();
            lists.busy = false;
        }
    } release{lists};
    lists.busy = true;
    std::vector<OverallPositionWrapperPtr>& changed = lists.changed;
    std::vector<AccountWrapperPtr>& quoted = lists.quoted;
    std::set<std::string> accountIds;
    // Found once for every event of the quote.
    kiv::EventSubscription& server = *getRemoteSessionServer(getResName());
    // A run mode of 1 publishes dynamic positions locally only; from 2 upwards remote copies are
    // considered too.
    const bool remoteMode = runMode() > 1;
    // The lists only when something may go out of them (sendOverallPositionEvents's and
    // publishAccountRecords's questions, asked once for every tag).
    const QuoteLists wanted{remoteMode || logicWrites(kiv::kLogDebug) ||
                                server.mayHaveListeners(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID),
                            server.mayHaveListeners(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC)};
    {
        // Held for the keeper call alone. Publishing starts after it is released, so order updates
        // need not wait for the listeners of a quote.
        OrderSideGuard orderSide(orderSideMutex());
        processQuote(changed, quote, accountIds, quoted, known, ratesAsOf, wanted);
    }
    KIV_CLOG("logic", debug) << "total overallPositionList size = " << changed.size() << "|symbol = " << quote.symbol
                             << std::endl;
    // Both lists may be empty simply because nobody wanted them, not only because the quote
    // touched no position.
    if (changed.empty() && quoted.empty()) return;
    sendOverallPositionEvents(changed, server, remoteMode);
    publishAccountRecords(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, quoted, server);
}

void PositionManager::updateAccountDynamicOnOrder(const std::string& accountId) {
    // Has to come first: the event below copies the account record, and would otherwise carry the
    // values from before the order.
    updateAccountDynamicByAccount(accountId);
    int32_t code = 0;
    if (!publishAccountRecord(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, accountId, code))
        KIV_CLOG("logic", error) << "queryAccount error, ret:" << Tavrin::error_code_to_name(code) << std::endl;
}

void PositionManager::updateAccountOverallPoisition(const std::string& accountId, int64_t time) {
    std::vector<OverallPositionWrapperPtr> list;
    // Fills the list with the positions concerned, which are then copied together and sent one by
    // one without the lock.
    updateAccountPoisitionAvailableQty(list, accountId, time);
    KIV_CLOG("logic", debug) << "overallPositionList size: " << list.size() << std::endl;
    std::vector<OverallPosition> positions;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());  // quotes revalue them on other threads
        positions = copyOverall(list);
    }
    for (const OverallPosition& position : positions) {
        // Tagged with the position id and kept local. The info line below is written for each
        // position, whether or not an event went out.
        if (reachesLocal(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, position.id)) {
            kiv::EventPtr event =
                kiv::createEvent(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, position.id, position.userId);
            event->setObject(position);
            publishLocal(event);
        }
        KIV_CLOG("logic", info) << "send updateAccountOverallPoisition for accountid: " << position.accountId
                                << std::endl;
    }
}

// ---- publishing ----

bool PositionManager::publishAccountRecord(int32_t eventId, const std::string& accountId, int32_t& code) {
    AccountWrapperPtr account;
    code = accounts().queryAccount(accountId, account);
    // False means the account was not found, not that nobody listened: with no receiver the result
    // is still true. The code can be ENO_SUCC here when the query succeeds but gives a null
    // account.
    if (code != Tavrin::ENO_SUCC || !account) return false;
    publishAccountRecord(eventId, account, *getRemoteSessionServer(getResName()));
    return true;
}

// Builds the event under the accounts' lock and sends it after the lock is gone. An empty event
// means that nobody may receive it.
void PositionManager::publishAccountRecord(int32_t eventId, const AccountWrapperPtr& account,
                                           kiv::EventSubscription& server) {
    kiv::EventPtr event;
    {
        std::lock_guard<std::recursive_mutex> lock(accounts().mutex());
        event = accountEvent(eventId, account->account, server);
    }
    if (event) server.sendLocalAndRemoteEvent(event);
}

void PositionManager::publishAccountRecords(int32_t eventId, const std::vector<AccountWrapperPtr>& quoted,
                                            kiv::EventSubscription& server) {
    if (quoted.empty() || !server.mayHaveListeners(eventId)) return;  // no account is asked for then
    // One lock for the accounts nobody receives; it is left only to send.
    std::unique_lock<std::recursive_mutex> lock(accounts().mutex());
    for (const AccountWrapperPtr& account : quoted) {
        kiv::EventPtr event = accountEvent(eventId, account->account, server);
        if (!event) continue;
        // The event holds the record by now, so other threads can change the accounts while it is
        // being sent.
        lock.unlock();
        server.sendLocalAndRemoteEvent(event);
        lock.lock();
    }
}

// The caller holds accounts().mutex(), as the record passed in is the live one. Returns an empty
// pointer, without copying, when nobody may receive the event.
kiv::EventPtr PositionManager::accountEvent(int32_t eventId, const Account& record, kiv::EventSubscription& server) {
    if (!mayReceive(server, eventId, record.id)) return {};
    kiv::EventPtr event = kiv::createEvent(eventId, record.id, record.userId);
    event->setObject(record);
    return event;
}

// Publishes the account under the dynamic event id, the one quotes use.
void PositionManager::sendAccountEvent(const std::string& accountId) {
    int32_t code = 0;
    if (!publishAccountRecord(EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC, accountId, code))
        ALGO_LOG_FAILURE("send EN_ACCOUNT_UPDATE_ACCOUNT_DYNAMIC queryAccount fail: " << code);
}

// Stores nothing itself: it differs from sendAccountEvent only in the event id, which is the one
// an order update publishes last.
void PositionManager::sendAccountEventToDB(const std::string& accountId) {
    int32_t code = 0;
    if (!publishAccountRecord(EN_ACCOUNT_UPDATE_ACCOUNT, accountId, code))
        ALGO_LOG_FAILURE("send EN_ACCOUNT_UPDATE_ACCOUNT queryAccount fail: " << code);
}

void PositionManager::sendOverallPositionEvent(const OverallPositionWrapperPtr& position) {
    if (!position) return;
    // For a single position the server and the run mode are looked up here; the quote path finds
    // them once and passes them on.
    sendOverallPositionEvent(position, *getRemoteSessionServer(getResName()), runMode() > 1);
}

void PositionManager::sendOverallPositionEvent(const OverallPositionWrapperPtr& position,
                                               kiv::EventSubscription& server, bool remoteMode) {
    if (!position) return;
    // Both stay empty unless makeOverallPositionEvents finds a receiver, so either, both or
    // neither may be sent.
    kiv::EventPtr remote, local;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        makeOverallPositionEvents(position->position, server, remoteMode, remote, local);
    }
    if (remote) server.sendRemoteEvent(remote);
    if (local) server.sendEvent(local);
}

void PositionManager::sendOverallPositionEvents(const std::vector<OverallPositionWrapperPtr>& positions,
                                                kiv::EventSubscription& server, bool remoteMode) {
    // One lock for the positions nobody receives; it is left only to send.
    const bool logged = logicWrites(kiv::kLogDebug);  // the line each position's events write
    // Left and taken again around each send, as in publishAccountRecords. It works only if the
    // caller does not hold this recursive mutex already.
    std::unique_lock<std::recursive_mutex> lock(mutex());
    for (const OverallPositionWrapperPtr& position : positions) {
        if (!position) continue;
        // Nothing to build nor write: makeOverallPositionEvents's answers, taken in line.
        if (!remoteMode && !logged &&
            !server.hasListeners(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, position->position.id, false))
            continue;
        // Declared inside the loop so that a position without receivers cannot send the event of
        // the one before it.
        kiv::EventPtr remote, local;
        makeOverallPositionEvents(position->position, server, remoteMode, remote, local);
        // Reached with debug lines on, or in remote mode, when the position had no receiver after
        // all; the lock is then kept for the next position.
        if (!remote && !local) continue;
        lock.unlock();
        if (remote) server.sendRemoteEvent(remote);
        if (local) server.sendEvent(local);
        lock.lock();
    }
}

// Call with mutex() held and both pointers empty; a pointer is set only when its side has a
// receiver. The remote event is tagged with the account id and the local one with the position id,
// so the two sides subscribe by different keys.
void PositionManager::makeOverallPositionEvents(const OverallPosition& record, kiv::EventSubscription& server,
                                                bool remoteMode, kiv::EventPtr& remote, kiv::EventPtr& local) {
    // Copied straight into the events, under the lock quotes revalue it with.
    KIV_CLOG("logic", debug) << "send overallPosition for accountid: " << record.accountId << std::endl;
    // Both answers before either copy goes out.
    const bool toRemote = remoteMode && server.mayReachRemote(EN_POSITION_OVERALL_UPDATE_DYNAMIC, record.accountId);
    const bool toLocal = server.hasListeners(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, record.id, false);
    if (toRemote) {
        remote = kiv::createEvent(EN_POSITION_OVERALL_UPDATE_DYNAMIC, record.accountId, record.userId);
        remote->setObject(record);
    }
    if (toLocal) {
        local = kiv::createEvent(EN_POSITION_OVERALL_UPDATE_DYNAMIC_POSID, record.id, record.userId);
        local->setObject(record);
    }
}

// Publishes even when the list is empty, because it answers a snapshot request and the requester
// waits for a reply.
void PositionManager::sendOverallPositionEvent(const kiv::EventPtr& event,
                                               const std::vector<OverallPositionWrapperPtr>& list) {
    OverallPositionList payload;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        for (const auto& overall : list) {
            // Null entries are logged and left out, so the size in the info line counts only the
            // positions sent.
            if (!overall) {
                KIV_CLOG("error", any) << "null ptr = " << event->toString() << std::endl;
                continue;
            }
            payload.overallPositions.push_back(overall->position);
        }
    }
    event->setObject(payload);
    if (logicWrites(kiv::kLogInfo))
        KIV_CLOG("logic", info) << event->toString() << "|size=" << payload.overallPositions.size() << std::endl;
    publish(event);
}

void PositionManager::sendClosedPositionEvent(const kiv::EventPtr& event,
                                              const std::vector<ClosedPositionWrapperPtr>& list) {
    // Serves both order updates and snapshot answers. It does not ask whether anybody listens; the
    // order update does that before calling.
    ClosedPositionList payload;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        for (const auto& closed : list)
            if (closed) payload.closedPositions.push_back(closed->position);
    }
    event->setObject(payload);
    publish(event);
}

void PositionManager::sendOpenPositionEvent(const kiv::EventPtr& event,
                                            const std::vector<OpenPositionWrapperPtr>& list) {
    // Like sendClosedPositionEvent, used for removed lots after an order and for snapshot answers,
    // with the event made by the caller.
    OpenPositionList payload;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        payload.openPositions = copyLots(list);
    }
    event->setObject(payload);
    publish(event);
}

void PositionManager::sendPositionSnapshotEvent(const kiv::EventPtr& event,
                                                const std::vector<OpenPositionWrapperPtr>& lots,
                                                const std::vector<ClosedPositionWrapperPtr>& closed,
                                                const std::vector<OverallPositionWrapperPtr>& overall) {
    PositionList payload;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        payload.openPositions = copyLots(lots);
        for (const auto& c : closed)
            if (c) payload.closedPositions.push_back(c->position);
        payload.overallPositions = copyOverall(overall);
    }
    // Sorted after the lock is released, since only the payload's own copies are moved. Closed
    // positions go by closing time, the other two lists by creation time.
    sortNewestFirst(payload.openPositions, [](const OpenPosition& p) { return p.created; });
    sortNewestFirst(payload.closedPositions, [](const ClosedPosition& p) { return p.closed; });
    sortNewestFirst(payload.overallPositions, [](const OverallPosition& p) { return p.created; });
    event->setObject(payload);
    publish(event);
}

void PositionManager::sendPositionChangedEvent(const std::vector<OpenPositionWrapperPtr>& lots) {
    for (const auto& lot : lots) {
        if (!lot) continue;
        OpenPosition copy;
        {
            // Taken anew for each lot, so quotes can go on between lots and during the sends. It
            // covers the receiver check too, which reads the lot's account id.
            std::lock_guard<std::recursive_mutex> lock(mutex());
            // Built for its line even when nobody listens.
            if (!logicWrites(kiv::kLogInfo) && !mayReceive(EN_POSITION_UPDATE_OPEN_UPDATE, lot->position.accountId))
                continue;
            copy = lot->position;
        }
        kiv::EventPtr event = kiv::createEvent(EN_POSITION_UPDATE_OPEN_UPDATE, copy.accountId, copy.userId);
        event->setObject(copy);
        if (logicWrites(kiv::kLogInfo))
            KIV_CLOG("logic", info) << "algo::PositionManager::sendPositionChangedEvent"
                                    << event->toSimpleString<OpenPosition>() << std::endl;
        publish(event);
    }
}

// ---- snapshots ----

std::optional<std::string> PositionManager::snapshotAccount(const kiv::EventPtr& request, int32_t answerId) {
    // A copy, not a reference, as it is also the return value.
    const std::string accountId = payloadOf<AccountBaseInfo>(request).accountId;
    std::string owner;
    // The owner is looked up only for a request that carries a client id. An unknown account
    // leaves owner as it was, and isTrustedCaller decides on that.
    if (request->hasClientId()) {
        AccountWrapperPtr account;
        if (accounts().queryAccount(accountId, account) == Tavrin::ENO_SUCC && account) {
            std::lock_guard<std::recursive_mutex> lock(accounts().mutex());
            owner = account->account.userId;
        }
    }
    if (isTrustedCaller(request, owner)) return accountId;
    KIV_CLOG("logic", warn) << "position snapshot of another user's account refused, account=" << accountId
                            << "|userId=" << request->getUserId() << std::endl;
    // A refusal is answered with an error code and an empty payload of the type the requester
    // expects, so it can be read like a normal reply. The default branch serves
    // EN_POSITION_SNAPSHOT_RSP.
    kiv::EventPtr answer = kiv::createRspEvent(answerId, request, Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    switch (answerId) {
        case EN_POSITION_OVERALL_SNAPSHOT_RSP: answer->setObject(OverallPositionList()); break;
        case EN_POSITION_CLOSED_SNAPSHOT_RSP: answer->setObject(ClosedPositionList()); break;
        case EN_POSITION_OPEN_SNAPSHOT_RSP: answer->setObject(OpenPositionList()); break;
        default: answer->setObject(PositionList()); break;
    }
    publish(answer);
    // An empty result means the answer has already gone out; the handler must return without
    // sending a second one.
    return std::nullopt;
}

void PositionManager::processOverallSnapshotEvent(const kiv::EventPtr& event) {
    // The answer id passed here also selects the payload type of a refusal, so it must match the
    // id of the normal answer below.
    const auto accountId = snapshotAccount(event, EN_POSITION_OVERALL_SNAPSHOT_RSP);
    if (!accountId) return;
    sendOverallPositionEvent(kiv::createRspEvent(EN_POSITION_OVERALL_SNAPSHOT_RSP, event, 0),
                             getAccountOverallPositionWrappers(*accountId));
}

void PositionManager::processClosedSnapshotEvent(const kiv::EventPtr& event) {
    const auto accountId = snapshotAccount(event, EN_POSITION_CLOSED_SNAPSHOT_RSP);
    if (!accountId) return;
    sendClosedPositionEvent(kiv::createRspEvent(EN_POSITION_CLOSED_SNAPSHOT_RSP, event, 0),
                            getAccountClosedPositions(*accountId));
}

void PositionManager::processOpenSnapshotEvent(const kiv::EventPtr& event) {
    const auto accountId = snapshotAccount(event, EN_POSITION_OPEN_SNAPSHOT_RSP);
    if (!accountId) return;
    sendOpenPositionEvent(kiv::createRspEvent(EN_POSITION_OPEN_SNAPSHOT_RSP, event, 0),
                          getAccountOpenPositions(*accountId));
}

void PositionManager::processPositionSnapshotEvent(const kiv::EventPtr& event) {
    const auto accountId = snapshotAccount(event, EN_POSITION_SNAPSHOT_RSP);
    if (!accountId) return;
    const auto closed = getAccountClosedPositions(*accountId);
    const auto overall = getAccountOverallPositionWrappers(*accountId);
    const auto lots = getAccountOpenPositions(*accountId);
    // The lists still point to live records; they are copied under the lock and sorted inside this
    // call.
    sendPositionSnapshotEvent(kiv::createRspEvent(EN_POSITION_SNAPSHOT_RSP, event, 0), lots, closed, overall);
}

void PositionManager::processPositionAllSnapshotEvent(const kiv::EventPtr& event) {
    // The accounts are chosen by the request's user id and not by an id in its payload, so
    // snapshotAccount is not involved.
    const std::vector<AccountWrapperPtr> owned = accounts().getAccountWrappersByUser(event->getUserId());
    std::vector<std::string> ids;
    {
        // Only the ids are taken, and the lock is dropped before the loop locks mutex(), so this
        // handler does not hold the two together.
        std::lock_guard<std::recursive_mutex> lock(accounts().mutex());
        for (const auto& account : owned)
            if (account) ids.push_back(account->account.id);
    }
    kiv::EventPtr answer = kiv::createRspEvent(EN_POSITION_ALL_SNAPSHOT_RSP, event, 0);
    PositionListAll payload;
    for (const std::string& id : ids) {
        const auto closed = getAccountClosedPositions(id);
        const auto overall = getAccountOverallPositionWrappers(id);
        const auto lots = getAccountOpenPositions(id);
        // operator[] creates the entry, so an account without positions still appears, with three
        // empty lists.
        PositionList& entry = payload.accountPositions[id];
        // Locked per account rather than for the whole answer, which lets quotes in between
        // accounts.
        std::lock_guard<std::recursive_mutex> lock(mutex());
        // Starts from empty lists, so an id met twice would replace its entry instead of adding to
        // it. Unlike the single-account snapshot, these lists are not sorted.
        entry = PositionList();
        entry.openPositions = copyLots(lots);
        for (const auto& c : closed)
            if (c) entry.closedPositions.push_back(c->position);
        entry.overallPositions = copyOverall(overall);
    }
    answer->setObject(payload);
    publish(answer);
}

}  // namespace algo
