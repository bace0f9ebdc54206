#pragma once
// Plays the hand-worked run (handRunSteps) against an adaptor and checks every step: the reports
// it gives, then the adaptor's day cash and open volume; at the end the shares held and the
// account's cash. playHandSteps plays any such list of steps (a run through the execution
// manager has its own) without the end checks. The adaptor's own names for those figures come
// through the driver. For tests only (GoogleTest assertions).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/account/user_account_manager.h"
#include "engine/res/res_manager.h"
#include "support/matching/hand_run.h"

namespace matching_support {

struct HandRunDriver {
    std::function<void(int bar)> quote;  // the bar of kHandBars, the clock at its 15:00
    std::function<void(const HandEntry&)> place;  // the clock at the order's time
    std::function<void()> dayEnd;
    std::function<std::optional<double>()> dayCash;     // the account's entry
    std::function<std::optional<double>()> volumeLeft;  // the symbol's entry
};

// The entry of a day-cash or open-volume map, if any.
template <typename Map>
std::optional<double> entryOf(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional<double>(found->second);
}

inline void expectFigure(const char* what, const std::optional<double>& got, double want) {
    if (std::isnan(want)) {
        EXPECT_FALSE(got.has_value()) << what << " " << got.value_or(0);
    } else {
        ASSERT_TRUE(got.has_value()) << what;
        EXPECT_NEAR(*got, want, 1e-6) << what;
    }
}

// Plays the steps, checking each one's reports, day cash and open volume.
inline void playHandSteps(const std::string& name, const std::vector<HandStep>& steps, const HandRunDriver& driver,
                          const BookingRecorder& booked) {
    for (const HandStep& step : steps) {
        SCOPED_TRACE(name + " " + step.when);
        const size_t before = booked.reports.size();
        switch (step.kind) {
            case HandStep::Kind::kBar:
                driver.quote(step.bar);
                break;
            case HandStep::Kind::kOrder:
                driver.place(step.order);
                break;
            case HandStep::Kind::kDayEnd:
                driver.dayEnd();
                break;
        }
        ASSERT_EQ(booked.reports.size() - before, step.reports.size());
        for (size_t i = 0; i < step.reports.size(); ++i) {
            const BookedReport& got = booked.reports[before + i];
            const HandReport& want = step.reports[i];
            EXPECT_EQ(got.id, want.id);
            EXPECT_EQ(got.execType, want.execType);
            EXPECT_EQ(got.message, want.message);
            EXPECT_DOUBLE_EQ(got.fillQty, want.fillQty);
            EXPECT_NEAR(got.fillPrice, want.fillPrice, 1e-9);
            EXPECT_EQ(got.fillTime, want.fillTime);
        }
        expectFigure("day cash", driver.dayCash(), step.dayCash);
        expectFigure("open volume", driver.volumeLeft(), step.volumeLeft);
        if (!std::isnan(step.cumQty)) {
            ASSERT_FALSE(booked.reports.empty());
            EXPECT_DOUBLE_EQ(booked.reports.back().cumQty, step.cumQty);
            EXPECT_DOUBLE_EQ(booked.reports.back().avgPx, step.avgPx);
        }
    }
}

// The whole run of handRunSteps, then its end: the shares held and the account's cash.
inline void runHandSteps(const std::string& name, const std::vector<HandStep>& steps,
                         const HandRunDriver& driver, const BookingRecorder& booked,
                         const std::string& resName) {
    playHandSteps(name, steps, driver, booked);
    if (::testing::Test::HasFatalFailure()) return;
    // 1,000 shares and 987,900: 987,900 + 1,000 x 9.80 = 1,000,000 - 2,300.
    EXPECT_DOUBLE_EQ(booked.sharesHeld, 1000);
    algo::AccountWrapperPtr account;
    ASSERT_EQ(algo::ResManager::getInstance()->getUserAccountManager(resName)->queryAccount(
                  kAccountId, account),
              0);
    EXPECT_NEAR(account->account.cashAvailable, 987900, 1e-6);
}

}  // namespace matching_support
