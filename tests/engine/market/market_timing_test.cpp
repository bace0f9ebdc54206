// Market timing: daily clocks per time of day, the notices they publish on trading days, their
// re-arming and removal, and re-registration from inside a notice's subscriber.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_manager.h"
#include "framework/event/remote_session_server.h"
#include "support/engine/engine_fixture.h"
#include "tavrin/time_util.h"

namespace {

using engine_fixture::at;

// Records what the manager schedules and publishes instead of handing it to the event timer.
struct RecordingTransport {
    // Guards the three vectors below. Test bodies also read the vectors directly, after the
    // manager's call has returned on their own thread.
    std::mutex mutex;
    // The clock carried by each scheduled event, with the absolute time in milliseconds at which
    // the manager wanted it delivered.
    std::vector<std::pair<algo::TimingClock, int64_t>> scheduled;
    // The event objects themselves, kept because the manager tells its own pending clock from
    // another with equal contents.
    std::vector<kiv::EventPtr> scheduledEvents;
    std::vector<kiv::EventPtr> published;
    // Lets a test act as the subscriber and call back into the manager while a notice is being
    // published.
    std::function<void(const kiv::EventPtr&)> onPublish;
    // Stands at midnight on Monday 4 January 2021 unless a test moves it, so re-arm times do not
    // depend on the day the tests run.
    std::atomic<int64_t> now{at(20210104, 0)};  // the manager's clock

    void install(algo::MarketSessionManager& manager) {
        // The callbacks hold a bare pointer to this object, so they must be taken out of the
        // manager before it is destroyed, as TearDown does.
        manager.setTimingTransport(
            [this](const kiv::EventPtr& event, int64_t atMs) {
                std::lock_guard<std::mutex> guard(mutex);
                scheduled.emplace_back(event->getObject<algo::TimingClock>(), atMs);
                scheduledEvents.push_back(event);
            },
            [this](const kiv::EventPtr& event) {
                {
                    // The lock covers the append alone. The hook below may register a
                    // notification, which reaches the scheduling callback and takes the same
                    // mutex; holding it across the hook would deadlock.
                    std::lock_guard<std::mutex> guard(mutex);
                    published.push_back(event);
                }
                if (onPublish) onPublish(event);
            },
            [this] { return now.load(); });
    }
    size_t scheduledCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return scheduled.size();
    }
};

algo::MarketTimingNotify notify(int64_t seconds, const std::string& tag, std::vector<std::string> markets,
                                algo::MarketStatus mst = algo::MST_BEFORE_OPEN) {
    algo::MarketTimingNotify n;
    n.mst = mst;
    n.notifyTimeSec = seconds;
    n.eventTag = tag;
    n.markets = std::move(markets);
    return n;
}

// Builds a clock as it would arrive when due: the time of day selects the registrations, and the
// absolute time gives the day.
algo::TimingClock clock(int64_t seconds, int64_t absMs) {
    algo::TimingClock c;
    c.clockTimeSec = seconds;
    c.clockAbsTime = absMs;
    return c;
}

// Registrations live in the process-wide manager: each test uses clock times of its own and
// removes its clocks at the end, so that repeated runs start from none.
class MarketTiming : public ::testing::Test {
  protected:
    void SetUp() override {
        // The calendar is loaded first, since whether a notice is published depends on the trading
        // days.
        engine_fixture::loadFixture();
        transport.install(sessions);
    }
    void TearDown() override {
        // Cleared first because the hook may refer to locals of the test body, which no longer
        // exist by now.
        transport.onPublish = nullptr;
        // All registrations go before any clock is fired. A clock that still had one would be
        // re-armed and would stay in the manager for the next test.
        for (const auto& n : registered) sessions.unRegMarketTimingEvent(n);
        // Firing a clock without registrations drops it. Where several entries share a time, the
        // later firings find no clock and change nothing.
        for (const auto& n : registered) sessions.processMarketClockEvent(clock(n.notifyTimeSec, at(20210109, 0)));
        // The transport is destroyed with the fixture while the manager lives on, so the callbacks
        // must not stay behind.
        sessions.setTimingTransport({}, {});
    }
    void reg(const algo::MarketTimingNotify& n) {
        // Noted for TearDown even when the manager ignores the notification, as removing an
        // unknown one does no harm.
        registered.push_back(n);
        sessions.regMarketTimingEvent(n);
    }

    algo::MarketSessionManager& sessions = *algo::MarketSessionManager::getInstance();
    RecordingTransport transport;
    std::vector<algo::MarketTimingNotify> registered;
};

TEST_F(MarketTiming, NotificationsOfOneTimeShareAClockAndFireInTagOrder) {
    const int64_t t = 8 * 3600 + 30 * 60;
    // Counts are compared with a starting value because the manager is shared by the whole
    // process.
    const size_t clocksBefore = sessions.clockCount();
    reg(notify(t, "s2_MST_BEFORE_OPEN", {"CS"}));
    reg(notify(t, "s1_MST_BEFORE_OPEN", {"CS"}));
    reg(notify(t, "s1_MST_BEFORE_OPEN", {"CS", "CF"}));  // replaces
    // Three registrations for 08:30 need one clock: the second joins it, and the third only
    // replaces an entry with the same tag.
    ASSERT_EQ(transport.scheduled.size(), 1u);
    EXPECT_EQ(transport.scheduled[0].first.clockTimeSec, t);
    EXPECT_EQ(transport.scheduled[0].second, transport.scheduled[0].first.clockAbsTime);
    // 30600 seconds: the absolute time falls on the registered time of day, whatever date was
    // chosen.
    EXPECT_EQ(Tavrin::TimeUtil::ms_to_now_seconds(transport.scheduled[0].second), t);
    EXPECT_EQ(sessions.clockCount(), clocksBefore + 1);

    const int64_t friday = at(20210108, 8, 30);
    // Read from the system's time provider, not from the transport's fixed clock, since the
    // notice's time stamp is checked against it below.
    const int64_t before = kiv::RZ_TimeProvider::getInstance()->nowMs();
    sessions.processMarketClockEvent(clock(t, friday));
    ASSERT_EQ(transport.published.size(), 2u);
    // The "s2" notification was registered first, yet "s1" is published first: the order comes
    // from the tags.
    EXPECT_EQ(transport.published[0]->getTag(), "s1_MST_BEFORE_OPEN");
    EXPECT_EQ(transport.published[1]->getTag(), "s2_MST_BEFORE_OPEN");
    const auto& info = transport.published[0]->getObject<algo::MarketDynamicInfo>();
    EXPECT_EQ(transport.published[0]->getEName(), algo::EN_MARKET_DYNAMIC_INFO);
    EXPECT_EQ(info.tradeDate, 20210108);
    EXPECT_EQ(info.mst, algo::MST_BEFORE_OPEN);
    // Both markets show that the later registration took the place of the first one for this tag.
    EXPECT_EQ(info.markets, (std::vector<std::string>{"CS", "CF"}));
    EXPECT_GE(info.timeStamp, before);
    EXPECT_TRUE(info.marketName.empty());
    ASSERT_EQ(transport.scheduled.size(), 2u);
    // The next clock is due on Saturday at 08:30. Re-arming counts calendar days and leaves the
    // question of trading to the firing.
    EXPECT_EQ(transport.scheduled[1].first.clockAbsTime, friday + 86400000);
    EXPECT_EQ(transport.scheduled[1].second, friday + 86400000);
}

TEST_F(MarketTiming, TradeDateAnnounced) {
    const int64_t evening = 21 * 3600;
    reg(notify(evening, "open", {"CS", "CF"}));
    sessions.processMarketClockEvent(clock(evening, at(20210108, 21)));
    ASSERT_EQ(transport.published.size(), 1u);
    // At 21:00 on Friday the next trade date, Monday the 11th, is announced, the day a night
    // session opening then belongs to.
    EXPECT_EQ(transport.published[0]->getObject<algo::MarketDynamicInfo>().tradeDate, 20210111);
    // After the close: the day that has just closed.
    const int64_t afterClose = 15 * 3600 + 30 * 60;
    // Another status at another time, so the announced date can be compared with the evening's:
    // here Friday stays Friday.
    reg(notify(afterClose, "closed", {"CS"}, algo::MST_AFTER_CLOSE));
    sessions.processMarketClockEvent(clock(afterClose, at(20210108, 15, 30)));
    ASSERT_EQ(transport.published.size(), 2u);
    EXPECT_EQ(transport.published[1]->getObject<algo::MarketDynamicInfo>().tradeDate, 20210108);
    EXPECT_EQ(transport.published[1]->getObject<algo::MarketDynamicInfo>().mst, algo::MST_AFTER_CLOSE);
    // Either market trading on the day is enough.
    sessions.processMarketClockEvent(clock(evening, at(20201231, 21)));
    // Up from two: the evening of 31 December is announced for the pair of markets although it
    // lies before a holiday.
    ASSERT_EQ(transport.published.size(), 3u);
}

TEST_F(MarketTiming, SaturdayPublishesNothingAndReArms) {
    const int64_t t = 9 * 3600;
    reg(notify(t, "sat", {"CS", "CF"}));
    sessions.processMarketClockEvent(clock(t, at(20210109, 9)));
    EXPECT_TRUE(transport.published.empty());
    ASSERT_EQ(transport.scheduled.size(), 2u);
    // The clock moves on to Sunday though nothing was published. Stopping on a day without trading
    // would break the chain before Monday.
    EXPECT_EQ(transport.scheduled[1].second, at(20210110, 9));
}

TEST_F(MarketTiming, InvalidNotificationsAndUnknownRemovalsAreIgnored) {
    const size_t clocksBefore = sessions.clockCount();
    // An empty tag makes the notification invalid, and so does a time of 0 on the next line.
    // Neither may leave a clock behind.
    reg(notify(9 * 3600 + 1, "", {"CS"}));
    reg(notify(0, "tag", {"CS"}));
    EXPECT_EQ(transport.scheduledCount(), 0u);
    EXPECT_EQ(sessions.clockCount(), clocksBefore);
    // No clock exists for this time. The removal two lines on has a known time but an unknown tag,
    // and must leave the entry there alone.
    sessions.unRegMarketTimingEvent(notify(9 * 3600 + 2, "tag", {"CS"}));
    reg(notify(9 * 3600 + 3, "tag", {"CS"}));
    sessions.unRegMarketTimingEvent(notify(9 * 3600 + 3, "other", {"CS"}));
    // Only the registration three seconds past nine has made a clock.
    EXPECT_EQ(sessions.clockCount(), clocksBefore + 1);
    // An event of another id, and a clock without registrations, change nothing.
    sessions.onEvent(kiv::createEvent(algo::EN_QUOTE, "", ""));
    sessions.processMarketClockEvent(clock(9 * 3600 + 4, at(20210108, 9)));
    EXPECT_EQ(transport.scheduledCount(), 1u);
}

TEST_F(MarketTiming, LastRemovalDropsTheClockAtItsNextFiring) {
    const int64_t t = 10 * 3600;
    const size_t clocksBefore = sessions.clockCount();
    reg(notify(t, "x", {"CS"}));
    sessions.unRegMarketTimingEvent(notify(t, "x", {"CS"}));
    // The clock outlives its last registration, because an event for it is already on its way from
    // the timer.
    EXPECT_EQ(sessions.clockCount(), clocksBefore + 1);
    reg(notify(t, "x", {"CS"}));  // the pending clock is reused
    EXPECT_EQ(transport.scheduledCount(), 1u);
    sessions.unRegMarketTimingEvent(notify(t, "x", {"CS"}));
    kiv::EventPtr fired = kiv::createEvent(algo::EN_MARKET_CLOCK, "", "");
    fired->setObject(clock(t, at(20210108, 10)));
    // Goes in through the event entry point. With no registration left, the clock publishes
    // nothing, is not scheduled again and leaves the count.
    sessions.onEvent(fired);
    EXPECT_TRUE(transport.published.empty());
    EXPECT_EQ(transport.scheduledCount(), 1u);
    EXPECT_EQ(sessions.clockCount(), clocksBefore);
    sessions.onEvent(fired);  // "no clock setting!"
    EXPECT_EQ(transport.scheduledCount(), 1u);
}

TEST_F(MarketTiming, SubscriberMayRegisterAgainInsideItsCallback) {
    const int64_t t = 11 * 3600;
    int calls = 0;
    transport.onPublish = [&](const kiv::EventPtr& event) {
        ++calls;
        // Removing and adding entries of the time being fired changes the very set the manager is
        // working through, and neither call may block or upset the firing.
        sessions.unRegMarketTimingEvent(notify(t, event->getTag(), {"CS"}));
        reg(notify(t, event->getTag(), {"CS"}));
        reg(notify(t + 1, event->getTag(), {"CS"}));
    };
    reg(notify(t, "again", {"CS"}));
    sessions.processMarketClockEvent(clock(t, at(20210108, 11)));
    // Registering the same tag again for the same time does not bring a second notice in the same
    // firing.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(transport.scheduledCount(), 3u);  // first clock, re-arm, the new time's clock
}

// A re-arm is one day after the clock, or, for a clock whose next day is already past, the next
// occurrence of its time of day: never a moment that fires at once.
TEST_F(MarketTiming, AReArmIsNeverInThePast) {
    const int64_t t = 9 * 3600 + 15 * 60;
    struct Row {
        const char* what;
        int64_t clockAt;
        int64_t now;
        int64_t rearmedAt;
    };
    // In the second row the day after the clock, 6 January, is already past on the 8th at 08:00,
    // so the clock is set for 09:15 that same day. By noon, or even 500 ms after 09:15, that
    // moment has gone and the 9th is taken.
    const Row rows[] = {
        {"on time", at(20210108, 9, 15), at(20210108, 9, 15), at(20210109, 9, 15)},
        {"days late, before the time of day", at(20210105, 9, 15), at(20210108, 8), at(20210108, 9, 15)},
        {"days late, after the time of day", at(20210105, 9, 15), at(20210108, 12), at(20210109, 9, 15)},
        {"its second just passed", at(20210105, 9, 15), at(20210108, 9, 15) + 500, at(20210109, 9, 15)},
    };
    // One registration serves all rows, as each firing leaves a new clock pending for the next
    // row.
    reg(notify(t, "rearm", {"CS"}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        transport.now = row.now;
        const size_t before = transport.scheduledCount();
        sessions.processMarketClockEvent(clock(t, row.clockAt));
        ASSERT_EQ(transport.scheduledCount(), before + 1);
        EXPECT_EQ(transport.scheduled.back().second, row.rearmedAt);
        EXPECT_EQ(transport.scheduled.back().first.clockAbsTime, row.rearmedAt);
        // Strictly later than the present: a moment equal to it would fire at once.
        EXPECT_GT(transport.scheduled.back().second, row.now);
    }
}

// Only the clock the manager scheduled re-arms; another clock is believed only from a trusted
// publisher, which fires its notifications and arms nothing.
TEST_F(MarketTiming, OnlyItsOwnClockReArms) {
    const int64_t t = 13 * 3600 + 5 * 60;
    // Noon on the 8th, an hour and five minutes before the time the forged clocks carry.
    transport.now = at(20210108, 12);
    reg(notify(t, "own", {"CS"}));
    ASSERT_EQ(transport.scheduledCount(), 1u);
    const kiv::EventPtr own = transport.scheduledEvents[0];
    struct Row {
        const char* what;
        // A function, so that an event is made when its row runs; the rows for the manager's own
        // clock hand back the one object that was scheduled.
        std::function<kiv::EventPtr()> make;
        size_t notices;
        size_t armed;
        // The three expectations are changes caused by the row's event, not running totals.
        int64_t dropped;
    };
    auto forged = [&](bool platform) {
        kiv::EventPtr event = kiv::createEvent(algo::EN_MARKET_CLOCK, "", "");
        event->setObject(clock(t, at(20210108, 13, 5)));
        // The client id marks the event as coming from a session. With the platform parameter its
        // notice is published; without it the event is counted as dropped.
        event->markClientId(7);
        if (platform) event->getExtendParam()[kiv::kPlatformParam] = "1";
        return event;
    };
    // The order matters. The forged clocks come while the manager's own is still pending, and the
    // third row uses that one up. Sent again, the same event still publishes but arms nothing, so
    // a repeat cannot start a second chain of clocks.
    const Row rows[] = {
        {"a user's session", [&] { return forged(false); }, 0, 0, 1},
        {"a platform session", [&] { return forged(true); }, 1, 0, 0},
        {"its own", [&] { return own; }, 1, 1, 0},
        {"its own, once more", [&] { return own; }, 1, 0, 0},  // no longer the pending one
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t published = transport.published.size();
        const size_t armed = transport.scheduledCount();
        const int64_t dropped = sessions.getDroppedClocks();
        sessions.onEvent(row.make());
        EXPECT_EQ(transport.published.size() - published, row.notices);
        EXPECT_EQ(transport.scheduledCount() - armed, row.armed);
        EXPECT_EQ(sessions.getDroppedClocks() - dropped, row.dropped);
    }
}

// Through the event timer and session server of "res-global": a notification for the current
// second is due at once and reaches a subscriber of its tag.
class TagListener : public kiv::IEventListener {
  public:
    TagListener() : kiv::IEventListener("TagListener", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        // The notice comes from the session server while the test waits on its own thread, so the
        // list and the condition variable share this mutex.
        std::lock_guard<std::mutex> guard(mutex);
        infos.push_back(event->getObject<algo::MarketDynamicInfo>());
        arrived.notify_all();
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<algo::MarketDynamicInfo> infos;
};

TEST(MarketTimingRoute, NotificationForTheCurrentSecondFiresAtOnce) {
    const int64_t now = kiv::RZ_TimeProvider::getInstance()->nowMs();
    const int64_t seconds = Tavrin::TimeUtil::ms_to_now_seconds(now);
    // Near midnight the date could change between reading the time and registering, and a time of
    // 0 is not a valid notification.
    if (seconds < 2 || seconds > 86398) GTEST_SKIP() << "too close to midnight";
    const std::string today = Tavrin::TimeUtil::get_date_from_ms(now);
    algo::DataBase db = basedata_fixture::makeDataBase();
    // Today is added as a trading day for "CS", because a firing on any other day publishes
    // nothing.
    algo::TradingDay day;
    day.tradeMarket = "CS";
    day.tradeDate = today;
    day.state = 1;
    db.tradingDays.push_back(day);
    engine_fixture::loadFixture(db);

    kiv::RZ_AutoPtr<TagListener> listener(new TagListener);
    const std::string tag = "route_MST_OPEN";
    auto* hub = kiv::EventManager::getInstance()->getSessionServer("res-global");
    // Subscribed before registering: the notice is due at once and could otherwise be sent before
    // anyone listens.
    hub->subscribe(kiv::IEventListenerPtr(listener.get()), algo::EN_MARKET_DYNAMIC_INFO, tag, 0, "");
    auto* sessions = algo::MarketSessionManager::getInstance();
    sessions->regMarketTimingEvent(notify(seconds, tag, {"CS"}, algo::MST_OPEN));
    {
        std::unique_lock<std::mutex> lock(listener->mutex);
        // The condition also covers a notice that came before the wait began. Sixty seconds is
        // only the upper limit; the wait ends when the notice arrives.
        ASSERT_TRUE(listener->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return !listener->infos.empty(); }));
        EXPECT_EQ(listener->infos[0].mst, algo::MST_OPEN);
        EXPECT_EQ(listener->infos[0].markets, (std::vector<std::string>{"CS"}));
    }
    sessions->unRegMarketTimingEvent(notify(seconds, tag, {"CS"}, algo::MST_OPEN));
    // Without registrations this firing removes the clock at once; otherwise it would stay until
    // the timer reached it the next day.
    sessions->processMarketClockEvent(clock(seconds, at(20210109, 0)));  // drops the clock now
    hub->unsubscribe(kiv::IEventListenerPtr(listener.get()), algo::EN_MARKET_DYNAMIC_INFO, tag, 0, "");
}

}  // namespace
