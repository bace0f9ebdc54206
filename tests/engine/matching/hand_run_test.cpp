// The three-day run worked out by hand, step by step on daily bars and on the same bars as
// 60-second bars: every report, execution time, day-cash entry and open volume.

#include <cmath>
#include <functional>
#include <limits>

#include "matching_test_util.h"
#include "support/matching/hand_run.h"

namespace matching_test {
namespace {

using namespace matching_support;
using algo::OS_BUY;
using algo::OS_SELL;
using algo::OT_LIMIT;
using algo::OT_MARKET;
using algo::PE_CLOSE;
using algo::PE_OPEN;
using algo::TIF_DAY;
using algo::TIF_IMMEDIATE_OR_CANCEL;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // no entry in the table

struct Expected {
    std::string id;
    int32_t execType;
    double fillQty;
    double fillPrice;
    int64_t fillTime;  // 0: no execution
    std::string message;
};

struct Step {
    std::string when;
    std::function<void()> act;
    std::vector<Expected> reports;
    double dayCash;     // kNone: the account has no entry
    double volumeLeft;  // kNone: the symbol has no entry
};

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
        const int64_t span = daily ? 86400 : 60;
        auto at = [](int32_t date, int32_t hour, int32_t minute = 0) {
            return [date, hour, minute] { clock()->setTime(marketTime(date, hour, minute)); };
        };
        auto quote = [&](int bar) {
            at(kHandBars[bar].date, 15)();
            adaptor->onQuote(handBar(kHandBars[bar], span));
        };
        auto place = [&](int32_t date, int32_t hour, int32_t minute, const std::string& id, int32_t side,
                         int32_t effect, int32_t type, int32_t tif, double qty, double price) {
            at(date, hour, minute)();
            enter(*adaptor, handOrder(id, side, effect, type, tif, qty, price, marketTime(date, hour, minute), date));
        };
        auto dayEnd = [&] { adaptor->doDailySettlement(); };
        const int64_t d2Open = marketTime(kD2, 9, 30);
        const int64_t d1Close = marketTime(kD1, 15);
        const int64_t d3Close = marketTime(kD3, 15);
        const std::string noCash = "Insufficient cash available";
        // Daily bars give O5 one chance at the open; minute bars hand it back to wait, and it expires.
        std::vector<Expected> d2Bar{{"O4", algo::EXEC_FILLED, 2000, 10.40, d2Open, ""}};
        std::vector<Expected> d2End;
        if (daily) {
            d2Bar.push_back({"O5", algo::EXEC_REJECTED, 0, 0, 0, "undef eno!eno=279"});
        } else {
            d2End.push_back({"O5", algo::EXEC_EXPIRED, 0, 0, 0, "expired at day end"});
        }

        std::vector<Step> steps = {
            {"D1 bar", [&] { quote(0); }, {}, kNone, 5000},
            {"D1 O1", [&] { place(kD1, 15, 0, "O1", OS_BUY, PE_OPEN, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 3000, 0); },
             {{"O1", algo::EXEC_FILLED, 3000, 10.50, d1Close, ""}}, 968500, 2000},
            {"D1 O2", [&] { place(kD1, 15, 0, "O2", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 4000, 10.60); },
             {{"O2", algo::EXEC_PARTIALLY_FILLED, 2000, 10.50, d1Close, ""}}, 947500, 0},
            {"D1 O3", [&] { place(kD1, 15, 0, "O3", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 95000, 10.50); },
             {{"O3", algo::EXEC_REJECTED, 0, 0, 0, noCash}}, 947500, 0},
            {"D1 day end", dayEnd, {{"O2", algo::EXEC_EXPIRED, 0, 0, 0, "expired at day end"}}, kNone, kNone},
            {"D2 O4", [&] { place(kD2, 8, 0, "O4", OS_SELL, PE_CLOSE, OT_LIMIT, TIF_DAY, 2000, 10.30); },
             {{"O4", algo::EXEC_NEW, 0, 0, 0, ""}}, kNone, kNone},
            {"D2 O5", [&] { place(kD2, 8, 5, "O5", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 1000, 10.30); },
             {{"O5", algo::EXEC_NEW, 0, 0, 0, ""}}, kNone, kNone},
            {"D2 bar", [&] { quote(1); },
             d2Bar, kNone, 0},
            {"D2 O6", [&] { place(kD2, 15, 0, "O6", OS_BUY, PE_OPEN, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 1000, 0); },
             {{"O6", algo::EXEC_CANCELED, 0, 0, 0, ""}}, 968300, 0},
            {"D2 day end", dayEnd,
             d2End, kNone, kNone},
            {"D3 bar", [&] { quote(2); }, {}, kNone, 10000},
            {"D3 O7", [&] { place(kD3, 15, 0, "O7", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 1000, 9.85); },
             {{"O7", algo::EXEC_FILLED, 1000, 9.80, d3Close, ""}}, 958500, 9000},
            {"D3 O8", [&] { place(kD3, 15, 0, "O8", OS_SELL, PE_CLOSE, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 3000, 0); },
             {{"O8", algo::EXEC_FILLED, 3000, 9.80, d3Close, ""}}, 987900, 6000},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(className + " " + step.when);
            const size_t before = booked.reports.size();
            step.act();
            ASSERT_EQ(booked.reports.size() - before, step.reports.size());
            for (size_t i = 0; i < step.reports.size(); ++i) {
                const BookedReport& got = booked.reports[before + i];
                const Expected& want = step.reports[i];
                EXPECT_EQ(got.id, want.id);
                EXPECT_EQ(got.execType, want.execType);
                EXPECT_EQ(got.message, want.message);
                EXPECT_DOUBLE_EQ(got.fillQty, want.fillQty);
                EXPECT_NEAR(got.fillPrice, want.fillPrice, 1e-9);
                EXPECT_EQ(got.fillTime, want.fillTime);
            }
            const auto cash = adaptor->accountCashMap.find(kAccountId);
            if (std::isnan(step.dayCash)) {
                EXPECT_EQ(cash, adaptor->accountCashMap.end());
            } else {
                ASSERT_NE(cash, adaptor->accountCashMap.end());
                EXPECT_NEAR(cash->second, step.dayCash, 1e-6);
            }
            const auto volume = adaptor->remainVolumes.find(kSymbol);
            if (std::isnan(step.volumeLeft)) {
                EXPECT_EQ(volume, adaptor->remainVolumes.end());
            } else {
                ASSERT_NE(volume, adaptor->remainVolumes.end());
                EXPECT_NEAR(volume->second, step.volumeLeft, 1e-6);
            }
            if (step.when == "D1 day end") {
                EXPECT_DOUBLE_EQ(booked.reports.back().cumQty, 2000);
                EXPECT_DOUBLE_EQ(booked.reports.back().avgPx, 10.50);
            }
        }
        // 1,000 shares and 987,900: 987,900 + 1,000 x 9.80 = 1,000,000 - 2,300.
        EXPECT_DOUBLE_EQ(booked.sharesHeld, 1000);
        algo::AccountWrapperPtr account;
        ASSERT_EQ(algo::ResManager::getInstance()->getUserAccountManager(kRes)->queryAccount(kAccountId, account), 0);
        EXPECT_NEAR(account->account.cashAvailable, 987900, 1e-6);
        EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
    }
};

TEST_F(HandRunTest, DailyBars) { run("CSBackTestDailyBarAdaptor"); }

TEST_F(HandRunTest, MinuteBarsHandO5BackToExpireAtDayEnd) { run("CSBackTestMinBarAdaptor"); }

}  // namespace
}  // namespace matching_test
