/*
 * Turns the series of daily total assets into return, drawdown and risk figures. Each asset is
 * compared with the earlier ones before it joins them, while the return getters work from the last
 * asset and the initial cash alone. The day count moves separately through addDay and feeds the
 * progress and the yearly figures. Volatility has to be calculated before the Sharpe ratio, and
 * both stay 0 for a run of fewer than two days or with a rejected initial cash.
 */
#include "engine/backtest/bt_utils.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

constexpr double kEpsilon = 1e-6;
constexpr double kRiskFreeRate = 0.04;

bool nearZero(double value) { return std::fabs(value) < kEpsilon; }

}  // namespace

void BTUtils::setMarketCash(double cash) {
    initialCash = cash;
    if (Tavrin::PriceUtil::valid_price(cash)) return;
    const std::string paramText = param.writeToJsonString();
    KIV_CLOG("error", any) << backTestId() << "| invalid initial cash, param = " << paramText << std::endl;
    KIV_CLOG("logic", error) << backTestId() << "| invalid initial cash, param = " << paramText << std::endl;
    // The run goes on over every day of its window, buying nothing: the user must see why.
    std::cerr << "warning: the back-test's initial cash is " << cash
              << ", not above 0: nothing can be bought (set initialize.backtest.cash, e.g. {\"CS\": 1000000})"
              << std::endl;
    invalidCash = true;
}

// Both calculations take the last element of assets as the day before, so the new asset may be
// appended only after them.
void BTUtils::onDailyAsset(double asset) {
    calcDailyUrRatio(asset);
    calcMaxDrawdown(asset);
    assets.push_back(asset);
}

// With an initial cash of 1000000, a first asset of 1010000 gives 0.01 and a second of 999900
// gives -0.01. When the base cannot be divided by, the ratio is 0 and is still stored, so ratios
// keeps one entry per asset.
void BTUtils::calcDailyUrRatio(double asset) {
    const double prev = assets.empty() ? initialCash : assets.back();
    double ratio = 0;
    if (!assets.empty() && nearZero(prev)) {
        KIV_CLOG("logic", error) << backTestId() << ",calcDailyUrRatio, prevDayAsset is 0" << std::endl;
    } else if (assets.empty() && !Tavrin::PriceUtil::valid_price(prev)) {
        // The first day against an initial cash setMarketCash already rejected: no division.
    } else {
        ratio = (asset - prev) / prev;
    }
    KIV_CLOG("logic", debug) << "calcDailyUrRatio, day " << assets.size() << ",ratio = " << ratio << std::endl;
    ratios.push_back(ratio);
}

void BTUtils::calcMaxDrawdown(double asset) {
    if (assets.empty()) return;  // the first day has no earlier peak
    // The peak covers the days before this one only; today's asset joins it on the next call.
    peakAsset = std::max(peakAsset, assets.back());
    if (nearZero(peakAsset)) {
        KIV_CLOG("logic", error) << backTestId() << "calcMaxDrawdown| asset less than 0." << assets.back()
                                 << std::endl;
        return;
    }
    // A peak of 1200000 and an asset of 1080000 give -0.1. A new high of 1260000 gives 0.05, which
    // getDrawdown reports as 0; the minimum below starts at 0 and so never turns positive.
    drawdown = asset / peakAsset - 1;
    maxDrawdown = std::min(maxDrawdown, drawdown);
}

int32_t BTUtils::calcProgress() {
    // pointNum counts the first market's trade days while the runner steps on any market's, and
    // stays 0 when the run's dates could not be adjusted: keep the figure within 0-100.
    if (param.pointNum <= 0) {
        progress = 0;
    } else {
        // The current day is not yet in dayCount, hence the 1: with 2 days counted and a pointNum
        // of 8, the third day gives 300 / 8 = 37. The 64-bit type keeps the product from
        // overflowing.
        const int64_t reached = (static_cast<int64_t>(dayCount) + 1) * 100 / param.pointNum;
        progress = static_cast<int32_t>(std::clamp<int64_t>(reached, 0, 100));
    }
    return progress;
}

double BTUtils::getTotalReturn() const {
    if (assets.empty() || nearZero(initialCash)) return 0;
    return (assets.back() - initialCash) / initialCash;
}

double BTUtils::getDailyUrRatio() const {
    const double ratio = getTotalReturn() * 100;
    KIV_CLOG("logic", debug) << "getDailyUrRatio==> " << ratio << std::endl;
    return ratio;
}

double BTUtils::getStrategyReturn() const {
    const double value = getTotalReturn() * 100;
    KIV_CLOG("logic", debug) << backTestId() << "|getStrategyReturn, last asset = " << getLastAsset()
                             << "|_total Cash=" << initialCash << ", strategyReturn = " << value << std::endl;
    return value;
}

double BTUtils::getDrawdown() const { return drawdown > kEpsilon ? 0 : std::fabs(drawdown); }

double BTUtils::getMaxDrawdown() const { return std::fabs(maxDrawdown); }

double BTUtils::getAvgDailyRatio() const {
    if (ratios.empty()) return 0;
    double sum = 0;
    for (double ratio : ratios) sum += ratio;
    const double mean = sum / static_cast<double>(ratios.size());
    KIV_CLOG("logic", debug) << "getAvgDailyRatio, avg = " << mean << ",sum = " << sum << std::endl;
    return mean;
}

double BTUtils::getAnnualizedReturn() const {
    if (dayCount <= 0) {
        KIV_CLOG("logic", error) << backTestId() << ",getAnnualizedReturn fail, day count is 0!" << std::endl;
        return 0;
    }
    const double base = 1 + getTotalReturn();
    // A run that lost everything (or more): a negative base to a fractional power has no value.
    if (base <= 0) return -1;
    // A total return of 0.1 over 125 days gives 1.1 to the power of 2, less 1, which is 0.21.
    return std::pow(base, static_cast<double>(daysPerYear) / dayCount) - 1;
}

void BTUtils::calcStatistics() {
    if (dayCount <= 1 || invalidCash) return;
    calcVolatility();
    calcSharpeRatio();
}

void BTUtils::calcVolatility() {
    if (dayCount <= 1 || invalidCash) {
        KIV_CLOG("logic", error) << "calcVolatility failed. dayCount less than 1" << std::endl;
        return;
    }
    const double mean = getAvgDailyRatio();
    double sum = 0;
    for (double ratio : ratios) sum += (ratio - mean) * (ratio - mean);
    // Joins two steps: dividing by one less than the day count for a sample variance, and scaling
    // to a year. Ratios of 0.01, -0.01 and 0 over three days give a sum of 0.0002, a factor of 125
    // and a volatility of about 0.158.
    const double factor = static_cast<double>(daysPerYear) / (dayCount - 1);
    KIV_CLOG("logic", debug) << "getVolatility, factor = " << factor << ", _dayCount = " << dayCount
                             << ", sum = " << sum * factor << std::endl;
    volatility = std::sqrt(sum * factor);
    KIV_CLOG("logic", debug) << "getVolatility, volatility = " << volatility << std::endl;
}

void BTUtils::calcSharpeRatio() {
    if (dayCount < 2 || invalidCash) return;
    const double annualized = getAnnualizedReturn();
    // Without any spread in the daily ratios there is nothing to divide by, and the Sharpe ratio
    // keeps its 0.
    if (nearZero(volatility)) return;
    sharpeRatio = (annualized - kRiskFreeRate) / volatility;
    KIV_CLOG("logic", debug) << "calcSharpeRatio, sharpeRatio = " << sharpeRatio
                             << "|annualizedReturn = " << annualized << "|volatility " << volatility << std::endl;
}

int32_t BTUtils::getDayCount() const {
    KIV_CLOG("logic", debug) << backTestId() << ", day count = " << dayCount << std::endl;
    return dayCount;
}

}  // namespace algo
