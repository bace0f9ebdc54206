// The three-day run worked out by hand through the live-quote adaptor in run mode 0, the bars
// handed over as bar quotes: every report, execution time, day-cash entry and open volume must
// be the daily-bar back-test adaptor's, but for the steps the deviation table lists. The run is
// played through both adaptors as well, so each report's order status, stamp, cumulative
// quantity and average price are compared too.

#include <algorithm>
#include <iterator>

#include "engine/matching/back_test_adaptor.h"
#include "sim_test_util.h"
#include "support/matching/hand_run.h"
#include "support/matching/hand_run_check.h"

namespace matching_test {
namespace {

using namespace matching_support;

// A step where the two adaptors' rules differ: what the live-quote adaptor gives instead.
struct Deviation {
    std::string when;
    std::vector<HandReport> reports;
    double dayCash;
    double volumeLeft;
    std::string reason;
};

// Empty: every step of this run meets a rule the two adaptors share (close price at entry,
// open price and open time for the orders entered before the open, the daily-bar refusal of a
// before-open order that meets no price, the volume share per symbol, the day cash seeded from
// the account). The rules that differ (rival prices and the volume share per strategy in run
// mode 2) are not reached on bars in run mode 0.
const std::vector<Deviation> kDeviations = {};

class SimHandRunTest : public SimAdaptorTest {
  protected:
    void SetUp() override {
        SimAdaptorTest::SetUp();
        setMode(0);
        loadHandRunData();
        resetHandRunAccount(kRes, kStartCash);
    }

    // The driver of either adaptor; enter hands an order over (the contract checker told or not).
    template <typename Adaptor, typename Enter, typename Cash, typename Volume>
    static HandRunDriver driverOf(Adaptor& adaptor, Enter enterOrder, Cash cash, Volume volume) {
        HandRunDriver driver;
        driver.quote = [&adaptor](int bar) {
            clock()->setTime(marketTime(kHandBars[bar].date, 15));
            adaptor.onQuote(handBar(kHandBars[bar], 86400));
        };
        driver.place = [enterOrder](const HandEntry& o) {
            const int64_t at = marketTime(o.date, o.hour, o.minute);
            clock()->setTime(at);
            enterOrder(handOrder(o.id, o.side, o.positionEffect, o.orderType, o.tif, o.qty, o.price,
                                 at, o.date));
        };
        driver.dayEnd = [&adaptor] { adaptor.doDailySettlement(); };
        driver.dayCash = cash;
        driver.volumeLeft = volume;
        return driver;
    }

    // The daily-bar back-test adaptor's reports on the run (its own checks are the hand run's).
    std::vector<BookedReport> dailyBarReports() {
        auto* made = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject(
            "CSBackTestDailyBarAdaptor");
        std::unique_ptr<algo::BackTestMatchingAdaptor> daily(
            dynamic_cast<algo::BackTestMatchingAdaptor*>(made));
        EXPECT_TRUE(daily);
        if (!daily) return {};
        daily->resName = kRes;
        BookingRecorder booked(kRes);
        daily->registerListener(&booked);
        daily->volumeLimit = true;
        daily->setOrderVolumeRatio(kVolumeRatio);
        auto* adaptor = daily.get();
        const HandRunDriver driver = driverOf(
            *daily, [adaptor](const algo::OrderWrapperPtr& o) { adaptor->newOrder(o); },
            [adaptor] { return entryOf(adaptor->accountCashMap, kAccountId); },
            [adaptor] { return entryOf(adaptor->remainVolumes, kSymbol); });
        runHandSteps("CSBackTestDailyBarAdaptor", handRunSteps(true), driver, booked, kRes);
        resetHandRunAccount(kRes, kStartCash);
        return booked.reports;
    }
};

TEST_F(SimHandRunTest, DailyBarsAsBarQuotesGiveTheDailyBarAdaptorsRun) {
    const std::vector<BookedReport> daily = dailyBarReports();
    std::vector<HandStep> steps = handRunSteps(true);
    for (const Deviation& d : kDeviations) {
        SCOPED_TRACE(d.when + ": " + d.reason);
        auto step = std::find_if(steps.begin(), steps.end(),
                                 [&](const HandStep& s) { return s.when == d.when; });
        ASSERT_NE(step, steps.end());
        step->reports = d.reports;
        step->dayCash = d.dayCash;
        step->volumeLeft = d.volumeLeft;
    }
    auto adaptor = makeSim();
    BookingRecorder booked(kRes);
    adaptor->registerListener(&booked);
    adaptor->volumeLimit = true;
    adaptor->setOrderVolumeRatio(kVolumeRatio);
    auto* sim = adaptor.get();
    const HandRunDriver driver = driverOf(
        *adaptor, [this, sim](const algo::OrderWrapperPtr& o) { enter(*sim, o); },
        [sim] { return entryOf(sim->account2Cash, kAccountId); },
        [sim] { return entryOf(sim->symbol2RemainQty, kSymbol); });
    runHandSteps("SimDownStreamAdaptor", steps, driver, booked, kRes);
    EXPECT_EQ(adaptor->bookedOrders(), 0u);
    expectContractKept();

    // Report by report, beyond the hand table: the order's status, stamp and running figures,
    // leaving out the orders of the listed deviations.
    auto deviates = [](const BookedReport& r) {
        return std::any_of(kDeviations.begin(), kDeviations.end(), [&](const Deviation& d) {
            return std::any_of(d.reports.begin(), d.reports.end(),
                               [&](const HandReport& h) { return h.id == r.id; });
        });
    };
    std::vector<BookedReport> got;
    std::vector<BookedReport> want;
    std::copy_if(booked.reports.begin(), booked.reports.end(), std::back_inserter(got),
                 [&](const BookedReport& r) { return !deviates(r); });
    std::copy_if(daily.begin(), daily.end(), std::back_inserter(want),
                 [&](const BookedReport& r) { return !deviates(r); });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].id + " report " + std::to_string(i));
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].execType, want[i].execType);
        EXPECT_EQ(got[i].ordStatus, want[i].ordStatus);
        EXPECT_EQ(got[i].modified, want[i].modified);
        EXPECT_DOUBLE_EQ(got[i].cumQty, want[i].cumQty);
        EXPECT_NEAR(got[i].avgPx, want[i].avgPx, 1e-9);
        EXPECT_EQ(got[i].fillTime, want[i].fillTime);
    }
}

}  // namespace
}  // namespace matching_test
