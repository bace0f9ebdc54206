#pragma once
// The position manager of one engine resource: the position keeper with its event face. It
// takes order updates, quotes, snapshot requests, rebuilds, settlements and position checks
// from the resource's "et_position" channel, publishes what changed (closed, removed and
// changed lots, overall positions, accounts), settles each trading day and applies ex-rights.
//
//   algo::PositionManager* positions = algo::ResManager::getInstance()->getPositionManager(res);
//   positions->init();                                             // once, after router and accounts
//   positions->doDailySettlementForBackTest("20210104", {"u1-CS"});  // the back-test's day end
//   positions->updateAccountOverallPoisition("u1-CS", nextDayOpenMs);
//
// Who may do what: order updates (170), rebuilds (223), the strategy settlement (612) and the
// settle-module request (700) are taken only in process or from a platform-service session
// (algo::isTrustedCaller without an owner); others are dropped with a line, a rebuild answered
// 224 with 111. The snapshots 201/203/213/215 answer another user's session 111 with empty
// lists; 217 answers the requester's own accounts.
//
// Threads and locks: handlers run on the "et_position" delivery thread (the publisher's thread
// on a hub without delivery threads); the back-test runner and the order router call in from
// their own threads. The manager adds only the handler table's lock, never held while a
// handler runs. The event-face operations publish with no keeper lock held, except
// settleAccountPosition and the rebuild, which hold the keeper's recursive mutex throughout,
// so no other thread sees a half-settled or half-rebuilt account.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/position/position_keeper.h"
#include "framework/event/event_listener.h"
#include "framework/event/process_event.h"

namespace kiv {
class EventSubscription;
}

namespace algo {

class PositionManager;

// Subscribed on the session server for the manager; hands every event to PositionManager::onEvent.
class PositionListener : public kiv::IEventListener {
  public:
    explicit PositionListener(PositionManager* manager)
        : kiv::IEventListener("PositionListener", false), manager(manager) {}
    void onEvent(const kiv::EventPtr& event) override;

    PositionManager* const manager;
};

class PositionManager : public PositionKeeper, public kiv::ProcessEvent<PositionManager> {
  public:
    explicit PositionManager(const std::string& resName);
    ~PositionManager() override;

    // Subscribes the "et_position" events. Runs once: a second call returns the first result
    // with a warn line (subscribing again would book every fill twice).
    bool init();
    // The single entry of every subscribed event; the back-test runner passes quotes here.
    void onEvent(const kiv::EventPtr& event);

    // ---- direct calls ----
    void onQuote(const Quote& quote);
    virtual void updateAccountDynamicOnOrder(const std::string& accountId);
    void updateAccountOverallPoisition(const std::string& accountId, int64_t time);

    // ---- publishing ----
    void sendAccountEvent(const std::string& accountId);      // 114
    void sendAccountEventToDB(const std::string& accountId);  // 111
    void sendOverallPositionEvent(const OverallPositionWrapperPtr& position);  // 212 (run mode > 1), 221
    void sendOverallPositionEvent(const kiv::EventPtr& event, const std::vector<OverallPositionWrapperPtr>& list);
    void sendClosedPositionEvent(const kiv::EventPtr& event, const std::vector<ClosedPositionWrapperPtr>& list);
    void sendOpenPositionEvent(const kiv::EventPtr& event, const std::vector<OpenPositionWrapperPtr>& list);
    // Each list newest first: lots by created, closed positions by closed, overall positions by
    // created; ties by id.
    void sendPositionSnapshotEvent(const kiv::EventPtr& event, const std::vector<OpenPositionWrapperPtr>& lots,
                                   const std::vector<ClosedPositionWrapperPtr>& closed,
                                   const std::vector<OverallPositionWrapperPtr>& overall);
    void sendPositionChangedEvent(const std::vector<OpenPositionWrapperPtr>& lots);  // one 208 each
    // 209 by the account's tag, then 220 by the position's id, one copy of the record in both.
    void sendOverallPositionUpdates(const OverallPositionWrapperPtr& overall, const std::string& tag,
                                    const std::string& userId);

    // ---- handlers ----
    void processOrderUpdateEvent(const kiv::EventPtr& event);
    void processQuoteEvent(const kiv::EventPtr& event);
    void processOverallSnapshotEvent(const kiv::EventPtr& event);
    void processClosedSnapshotEvent(const kiv::EventPtr& event);
    void processOpenSnapshotEvent(const kiv::EventPtr& event);
    void processPositionSnapshotEvent(const kiv::EventPtr& event);
    void processPositionAllSnapshotEvent(const kiv::EventPtr& event);
    void processPositionDailySettlement(const kiv::EventPtr& event);
    void processSettleReqEvent(const kiv::EventPtr& event);
    void processRebuildPositionEvent(const kiv::EventPtr& event);
    void processPositionCheckEvent(const kiv::EventPtr& event);

    // ---- daily settlement (dates YYYYMMDD) ----
    void doDailySettlement(const std::string& date, const std::vector<std::string>& accounts);
    void doDailySettlementForBackTest(const std::string& date, const std::vector<std::string>& accounts);
    void doDailySettlementForSim(const std::string& date);
    void doDailySettlementForSingleSymbol(const std::string& symbol, const std::string& date);
    void doDailySettlementForAccount(const std::string& accountId);
    // One account settled for a trade date: 0, or the account lookup's code (nothing changed).
    int32_t settleAccountPosition(const std::string& accountId, int32_t tradeDate);

    // ---- rebuild ----
    // The account's positions replaced by the request's lots: 0, or the account lookup's code
    // (the lots stay, no overall position). Records of another account, a side other than long
    // or short, a quantity at or below 1e-6 or a number that is not finite are skipped with a line.
    int32_t rebuildAccountPosition(const RebuildPosition& request);
    void forceAddOpenPosition(const OpenPosition& record);

  private:
    // onQuote with the quote symbol's reference data read beforehand, when the reference data's
    // change count was ratesAsOf (known null: read here).
    void onQuote(const Quote& quote, const LotPricing* known, uint64_t ratesAsOf);
    // doDailySettlementForSingleSymbol with the date already read as a number.
    void settleSymbol(const std::string& symbol, const std::string& date, int32_t tradeDate);
    bool subscribe();
    bool trusted(const kiv::EventPtr& event, const char* what);
    // The snapshot's account id, or nothing (answered 111 with empty lists) for another user.
    std::optional<std::string> snapshotAccount(const kiv::EventPtr& request, int32_t answerId);
    void publish(const kiv::EventPtr& event);
    void publishLocal(const kiv::EventPtr& event);
    // Whether a publish of the id and tag may reach anyone: publishLocal's listeners, or those
    // or the hub's remote side (publish). An event nobody can receive is not built.
    bool reachesLocal(int32_t eventId, const std::string& tag);
    bool mayReceive(int32_t eventId, const std::string& tag);
    static bool mayReceive(kiv::EventSubscription& server, int32_t eventId, const std::string& tag);
    // Publishes the account's record as the event (tagged with its id, for its owner), copied
    // under the account keeper's mutex when someone may receive it. False when the account is
    // unknown (code: the lookup's).
    bool publishAccountRecord(int32_t eventId, const std::string& accountId, int32_t& code);
    // The same for an account already found, on the resource's session server.
    void publishAccountRecord(int32_t eventId, const AccountWrapperPtr& account, kiv::EventSubscription& server);
    // The same for each account in order (a quote's), under one account keeper lock left only to send.
    void publishAccountRecords(int32_t eventId, const std::vector<AccountWrapperPtr>& quoted,
                               kiv::EventSubscription& server);
    // The record as the event when someone may receive it, else null. The caller holds the
    // account keeper's mutex.
    static kiv::EventPtr accountEvent(int32_t eventId, const Account& record, kiv::EventSubscription& server);
    // 212 when remoteMode (run mode above 1) and 221, on the resource's session server.
    void sendOverallPositionEvent(const OverallPositionWrapperPtr& position, kiv::EventSubscription& server,
                                  bool remoteMode);
    // The same for each position in order (a quote's), under one keeper lock left only to send.
    void sendOverallPositionEvents(const std::vector<OverallPositionWrapperPtr>& positions,
                                   kiv::EventSubscription& server, bool remoteMode);
    // A position's 212 (remoteMode, when it may reach a remote session) and 221 (when a local
    // listener takes it), each null when not sent. The caller holds the keeper lock.
    static void makeOverallPositionEvents(const OverallPosition& record, kiv::EventSubscription& server,
                                          bool remoteMode, kiv::EventPtr& remote, kiv::EventPtr& local);

    kiv::RZ_AutoPtr<PositionListener> listener;
    std::optional<bool> _initResult;
};

}  // namespace algo
