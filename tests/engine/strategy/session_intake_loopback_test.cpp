// What a session may publish, over real sessions on 127.0.0.1: every event id of the catalogue
// sent by another user's session and by a platform-service session, taken or dropped by the
// session server's intake as the rule of who sends what says; and a market clock forged from
// another user's session on "res-global", which reaches neither the market-session manager nor
// the owner, while a platform session's clock fires its notifications and arms nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "framework/event/event_manager.h"
#include "loopback_sessions.h"
#include "protocol/typed_event_ids.h"

namespace {

using loopback::Inbox;
using loopback::waitFor;

// Every typed id of the catalogue.
std::vector<int32_t> catalogueIds() { return {std::begin(algo::kTypedEventIds), std::end(algo::kTypedEventIds)}; }

// The rule stated apart from the table that implements it: a user's session may send requests
// and a strategy process's own events (its in-events and the back-test's lock step), except
// the requests only the platform sends.
std::set<int32_t> userSendable() {
    std::set<int32_t> ids;
#define ALGO_EVENT(id, NAME, Payload, base) \
    if (std::string(#base) == "request") ids.insert(id);
#include "protocol/events.def"
#undef ALGO_EVENT
    for (int32_t id : {algo::EN_SETTLE_MODULE_REQ, algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ,
                       algo::EN_POSITION_REBUILD_POSITION_REQ, algo::EN_REBUILD_HISTORY_ORDER_REQ}) {
        ids.erase(id);
    }
    for (int32_t id : catalogueIds()) {
        if (id >= algo::EN_EXTERNAL_IN_RANGE_START && id <= algo::EN_EXTERNAL_IN_RANGE_END) ids.insert(id);
    }
    ids.insert(algo::EN_BACKTEST_FINISH_QUOTE_GROUP);
    return ids;
}

class SessionIntakeLoopbackTest : public loopback::HubFixture {
  protected:
    SessionIntakeLoopbackTest() : HubFixture("intake-loopback") {}

    // Events of the ids the servant took in from the session (dropped ones included).
    size_t receivedFrom(int32_t uid, const std::set<int32_t>& ids) {
        size_t n = 0;
        for (const auto& item : servant->received()) n += item.uid == uid && ids.count(item.event->getEName()) != 0;
        return n;
    }
    int32_t uidOf(size_t index) { return servant->sessionUids().at(index); }
};

TEST_F(SessionIntakeLoopbackTest, EveryCatalogueIdIsTakenOrDroppedAsTheSenderRuleSays) {
    const std::vector<int32_t> ids = catalogueIds();
    const std::set<int32_t> idSet(ids.begin(), ids.end());
    kiv::RZ_AutoPtr<Inbox> engine(new Inbox);  // the engine's side: every id, every tag
    for (int32_t id : ids) servant->server().subscribe(engine, id, "", 0, "");
    kiv::RemoteEventClient* user = connect("u2");
    const int32_t userUid = uidOf(0);
    kiv::RemoteEventClient* platform = connect("svc");
    const int32_t platformUid = servant->sessionUids().at(0) == userUid ? uidOf(1) : uidOf(0);
    const int64_t droppedBefore = servant->server().getDroppedEvents();

    for (int32_t id : ids) {
        user->sendRemoteEvent(kiv::createEvent(id, "S1", ""));
        platform->sendRemoteEvent(kiv::createEvent(id, "S1", ""));
    }
    ASSERT_TRUE(waitFor([&] {
        return receivedFrom(userUid, idSet) == ids.size() && receivedFrom(platformUid, idSet) == ids.size();
    }));

    std::map<int32_t, std::set<int32_t>> published;  // id -> the sessions it was published from
    for (int32_t id : ids) {
        for (const auto& event : engine->of(id)) published[id].insert(static_cast<int32_t>(event->getClientId()));
    }
    const std::set<int32_t> sendable = userSendable();
    size_t taken = 0;
    for (int32_t id : ids) {
        SCOPED_TRACE(algo::eventIdName(id) + " (" + std::to_string(id) + ")");
        const bool userMay = sendable.count(id) != 0;
        taken += userMay;
        EXPECT_EQ(published[id].count(userUid), userMay ? 1u : 0u);
        EXPECT_EQ(published[id].count(platformUid), 1u);
    }
    EXPECT_EQ(servant->server().getDroppedEvents() - droppedBefore, static_cast<int64_t>(ids.size() - taken));
    for (int32_t id : ids) servant->server().unsubscribe(engine, id, "", 0, "");
}

// The market-session manager's clocks on "res-global", served to sessions by the servant.
class ForgedMarketClockTest : public SessionIntakeLoopbackTest {
  protected:
    kiv::RemoteSessionServer* hubToServe() override {
        return kiv::EventManager::getInstance()->getSessionServer(algo::kGlobalResName);
    }
    void SetUp() override {
        SessionIntakeLoopbackTest::SetUp();
        sessions.setTimingTransport(
            [this](const kiv::EventPtr&, int64_t) { ++scheduled; }, {},
            [] { return engine_fixture::at(20210111, 9); });
        hub().subscribe(owner, algo::EN_MARKET_DYNAMIC_INFO, kTag, 0, "");
        notify.mst = algo::MST_OPEN;
        notify.notifyTimeSec = 9 * 3600 + 25 * 60 + 7;  // a time no other test registers
        notify.eventTag = kTag;
        notify.markets = {"CS"};
        sessions.regMarketTimingEvent(notify);
    }
    void releaseEngine() override {
        sessions.unRegMarketTimingEvent(notify);
        sessions.processMarketClockEvent(clockAt(engine_fixture::at(20210111, 9, 25, 7)));  // drops it
        hub().unsubscribe(owner, algo::EN_MARKET_DYNAMIC_INFO, kTag, 0, "");
        sessions.setTimingTransport({}, {});
    }
    kiv::RemoteSessionServer& hub() { return *hubToServe(); }
    algo::TimingClock clockAt(int64_t ms) {
        algo::TimingClock clock;
        clock.clockTimeSec = notify.notifyTimeSec;
        clock.clockAbsTime = ms;
        return clock;
    }

    static constexpr const char* kTag = "S1_MST_OPEN";
    algo::MarketSessionManager& sessions = *algo::MarketSessionManager::getInstance();
    algo::MarketTimingNotify notify;
    std::atomic<int> scheduled{0};
    kiv::RZ_AutoPtr<Inbox> owner{new Inbox};  // the owner's strategy, subscribed to its timing
};

TEST_F(ForgedMarketClockTest, AnotherUsersClockReachesNobodyAndAPlatformsFiresWithoutArming) {
    ASSERT_EQ(scheduled.load(), 1);  // the manager's own first clock
    kiv::RemoteEventClient* other = connect("u2");
    const int32_t otherUid = uidOf(0);
    kiv::RemoteEventClient* platform = connect("svc");
    const int32_t platformUid = servant->sessionUids().at(0) == otherUid ? uidOf(1) : uidOf(0);
    struct Row {
        const char* sender;
        kiv::RemoteEventClient* client;
        int32_t uid;
        size_t notices;
        int64_t droppedAtTheIntake;
    };
    const Row rows[] = {
        {"another user's session", other, otherUid, 0, 1},
        {"a platform session", platform, platformUid, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sender);
        const size_t noticesBefore = owner->of(algo::EN_MARKET_DYNAMIC_INFO).size();
        const int64_t droppedBefore = hub().getDroppedEvents();
        const int64_t managerDroppedBefore = sessions.getDroppedClocks();
        const std::set<int32_t> clockId{algo::EN_MARKET_CLOCK};
        const size_t sent = receivedFrom(row.uid, clockId);
        // A clock from a week before, as the forgery that re-armed into the past day after day.
        kiv::EventPtr clock = kiv::createEvent(algo::EN_MARKET_CLOCK, "", "");
        clock->setObject(clockAt(engine_fixture::at(20210104, 9, 25, 7)));
        row.client->sendRemoteEvent(clock);
        // Published (or dropped) on the servant's thread before it is recorded.
        ASSERT_TRUE(waitFor([&] { return receivedFrom(row.uid, clockId) == sent + 1; }));
        EXPECT_EQ(owner->of(algo::EN_MARKET_DYNAMIC_INFO).size() - noticesBefore, row.notices);
        EXPECT_EQ(scheduled.load(), 1);  // no clock armed
        EXPECT_EQ(hub().getDroppedEvents() - droppedBefore, row.droppedAtTheIntake);
        EXPECT_EQ(sessions.getDroppedClocks(), managerDroppedBefore);
    }
}

}  // namespace
