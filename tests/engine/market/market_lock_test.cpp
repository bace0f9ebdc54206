// The market-session manager under threads: loads while queries run, and registrations while
// clocks fire (run under ThreadSanitizer by scripts/test --tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/engine/engine_fixture.h"
#include "tavrin/time_util.h"

namespace {

using engine_fixture::at;

// The fixture with the Tuesdays and Thursdays of "CS" taken out.
algo::DataBase thinnedCalendar() {
    // Swaps trading calendars and fires clocks in the process-wide session manager while other
    // threads query it or register with it. Reader threads only count mismatches in an atomic, and
    // the main thread asserts once they have been joined. The calendar test alternates two known
    // calendars, so each answer can be checked against both. The clock test replaces the timing
    // transport with local callbacks and takes them out again before its locals go away.
    algo::DataBase db = basedata_fixture::makeDataBase();
    std::vector<algo::TradingDay> kept;
    for (const algo::TradingDay& day : db.tradingDays) {
        const int32_t weekday = Tavrin::TimeUtil::date_to_weekday(day.tradeDate);
        if (day.tradeMarket != "CS" || (weekday != 2 && weekday != 4)) kept.push_back(day);
    }
    db.tradingDays = kept;
    return db;
}

TEST(MarketSessionLock, LoadsWhileEightThreadsQueryGiveWholeAnswers) {
    const algo::DataBase full = basedata_fixture::makeDataBase();
    const algo::DataBase thinned = thinnedCalendar();
    engine_fixture::loadFixture(full);
    auto* sessions = algo::MarketSessionManager::getInstance();
    const std::vector<std::string> fullNext{"20210105", "20210106", "20210107"};
    const std::vector<std::string> thinnedNext{"20210106", "20210108", "20210111"};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::vector<std::string> next;
                sessions->getNextTradingDay("CS", "20210104", 3, next);
                // Each answer must come whole from one calendar. A list mixing the two, such as
                // 20210105 followed by 20210108, counts as wrong.
                if (next != fullNext && next != thinnedNext) ++wrong;
                const int32_t tuesday = sessions->getTradeDateByTime(at(20210105, 10), "CS");
                // 20210105 is a Tuesday: the full calendar answers with the day itself, the
                // thinned one with Wednesday the 6th.
                if (tuesday != 20210105 && tuesday != 20210106) ++wrong;
                // Monday the 4th is in both calendars, so a false here means a query saw a
                // calendar half loaded.
                if (!sessions->checkTradingDay(20210104, "CS")) ++wrong;
            }
        });
    }
    for (int round = 0; round < 100; ++round) {
        // Round 0 loads the thinned days and round 99, being odd, the full ones, so the manager
        // ends with the calendar it started from.
        sessions->setData(full.marketSessions, round % 2 == 0 ? thinned.tradingDays : full.tradingDays);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MarketTimingConcurrency, RegistrationsWhileClocksFire) {
    engine_fixture::loadFixture();
    auto* sessions = algo::MarketSessionManager::getInstance();
    std::mutex recorded;
    size_t published = 0;
    sessions->setTimingTransport([](const kiv::EventPtr&, int64_t) {},
                                 [&](const kiv::EventPtr&) {
                                     std::lock_guard<std::mutex> guard(recorded);
                                     ++published;
                                 });
    // 43207 seconds, or 12:00:07. One time for all registrations makes the threads contend for a
    // single clock.
    const int64_t t = 12 * 3600 + 7;
    const auto make = [&](const std::string& tag) {
        algo::MarketTimingNotify n;
        n.notifyTimeSec = t;
        n.eventTag = tag;
        n.markets = {"CS"};
        return n;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 300; ++round) {
                // Five tags per thread come round again and again, so registrations are added,
                // replaced and removed while the clock fires.
                const auto n = make("tag" + std::to_string(i) + "_" + std::to_string(round % 5));
                sessions->regMarketTimingEvent(n);
                // Tag 0 is removed in round 290 but stays after round 295. Tags 0, 2 and 4 of each
                // thread are still registered at the end.
                if (round % 2 == 0) sessions->unRegMarketTimingEvent(n);
            }
        });
    }
    std::thread firing([&] {
        while (!stop.load()) algo::MarketSessionManager::getInstance()->processMarketClockEvent([&] {
            algo::TimingClock c;
            c.clockTimeSec = t;
            c.clockAbsTime = at(20210108, 12);
            return c;
        }());
    });
    for (auto& thread : threads) thread.join();
    // Set only after the registering threads have ended, so that firing goes on for as long as
    // they run.
    stop = true;
    firing.join();
    for (int i = 0; i < 3; ++i) {
        // Removes all fifteen tags. Those already gone are removed a second time, which the
        // manager ignores.
        for (int k = 0; k < 5; ++k) sessions->unRegMarketTimingEvent(make("tag" + std::to_string(i) + "_" + std::to_string(k)));
    }
    algo::TimingClock last;
    last.clockTimeSec = t;
    last.clockAbsTime = at(20210108, 12);
    const size_t clocks = sessions->clockCount();
    sessions->processMarketClockEvent(last);
    // Removing the last registration leaves the clock in place. It goes at its next firing, which
    // is the one made by hand above.
    EXPECT_EQ(sessions->clockCount() + 1, clocks);
    // The publishing callback refers to locals of this test, so it must be detached before they
    // are destroyed.
    sessions->setTimingTransport({}, {});
}

}  // namespace
