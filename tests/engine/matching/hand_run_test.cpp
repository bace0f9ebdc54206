// The three-day run worked out by hand, step by step on daily bars and on the same bars as
// 60-second bars: every report, execution time, day-cash entry and open volume.

#include "matching_test_util.h"
#include "support/matching/hand_run.h"
#include "support/matching/hand_run_check.h"

namespace matching_test {
namespace {

using namespace matching_support;

// Both tests share one routine: it builds the adaptor, hands callbacks for quote, order entry, day
// end and two state readings to runHandSteps, and lets the step list drive them.
class HandRunTest : public MatchingTest {
  protected:
    void SetUp() override {
        MatchingTest::SetUp();
        loadHandRunData();
        resetHandRunAccount(kRes, kStartCash);
    }

    void run(const std::string& className) {
        auto adaptor = make(className);
        BookingRecorder booked(kRes);
        adaptor->registerListener(&booked);
        adaptor->volumeLimit = true;
        adaptor->setOrderVolumeRatio(kVolumeRatio);
        const bool daily = className == "CSBackTestDailyBarAdaptor";
        // This flag sets the bar span in seconds and also picks the step list below, so bars and
        // expectations change together.
        const int64_t span = daily ? 86400 : 60;
        HandRunDriver driver;
        driver.quote = [&](int bar) {
            // Set before the quote goes in: both spans arrive at 15:00 of the bar's own date.
            clock()->setTime(marketTime(kHandBars[bar].date, 15));
            adaptor->onQuote(handBar(kHandBars[bar], span));
        };
        driver.place = [&](const HandEntry& o) {
            // One value sets the clock and stamps the order, so the two cannot disagree.
            const int64_t at = marketTime(o.date, o.hour, o.minute);
            clock()->setTime(at);
            enter(*adaptor, handOrder(o.id, o.side, o.positionEffect, o.orderType, o.tif, o.qty, o.price, at, o.date));
        };
        // Without a date the day end expires waiting orders of whatever trade day.
        driver.dayEnd = [&] { adaptor->doDailySettlement(); };
        driver.dayCash = [&] { return entryOf(adaptor->accountCashMap, kAccountId); };
        driver.volumeLeft = [&] { return entryOf(adaptor->remainVolumes, kSymbol); };
        runHandSteps(className, handRunSteps(daily), driver, booked, kRes);
        for (const auto& v : checker.violations()) ADD_FAILURE() << v;
    }
};

TEST_F(HandRunTest, DailyBars) { run("CSBackTestDailyBarAdaptor"); }

TEST_F(HandRunTest, MinuteBarsHandO5BackToExpireAtDayEnd) { run("CSBackTestMinBarAdaptor"); }

}  // namespace
}  // namespace matching_test
