#pragma once
// The performance figures of one local back-test, from the total asset at the end of each
// settled trade day: daily return ratio, drawdown, strategy return, annualised return,
// volatility, Sharpe ratio and progress. 250 trading days a year, a risk-free rate of 0.04.
//
//   algo::BTUtils stats;
//   stats.setParam(param);                    // pointNum: trade days of the run
//   stats.setMarketCash(1000000);
//   stats.onDailyAsset(1010000);              // after each day's settlement ...
//   int32_t progress = stats.calcProgress();  // ... read into the day's detail ...
//   stats.addDay();                           // ... then on to the next day
//   stats.calcStatistics();                   // at the end: volatility, Sharpe ratio
//
// One instance per run, used by the runner's thread only; no lock. Log lines go to "logic".

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/backtest_param.h"

namespace algo {

class BTUtils {
  public:
    virtual ~BTUtils() = default;

    void setParam(const BackTestParam& value) { param = value; }
    // Cash of 1e-6 or less is reported and marks the run: no volatility or Sharpe ratio.
    void setMarketCash(double cash);
    // The day's ratio and drawdown against the days before, then the asset is recorded.
    void onDailyAsset(double asset);
    void addDay() { ++dayCount; }
    // Per cent of the run's trade days reached, 0-100; 0 while pointNum is unknown (0 or less).
    int32_t calcProgress();

    double getLastAsset() const { return assets.empty() ? 0 : assets.back(); }
    double getProfit() const { return getLastAsset() - initialCash; }
    // (last asset - initial cash) / initial cash; 0 without an asset or an initial cash.
    double getTotalReturn() const;
    double getDailyUrRatio() const;
    double getStrategyReturn() const;
    double getDrawdown() const;
    double getMaxDrawdown() const;
    double getAvgDailyRatio() const;
    // -1 when the run lost everything (1 + total return <= 0).
    double getAnnualizedReturn() const;
    void calcStatistics();
    void calcVolatility();
    void calcSharpeRatio();
    double getVolatility() const { return volatility; }
    double getSharpeRatio() const { return sharpeRatio; }
    int32_t getDayCount() const;
    const std::vector<double>& getRatios() const { return ratios; }

  private:
    void calcDailyUrRatio(double asset);
    void calcMaxDrawdown(double asset);
    const std::string& backTestId() const { return param.backTestId; }

    double maxDrawdown = 0;
    double peakAsset = 0;
    double drawdown = 0;
    std::vector<double> assets;
    std::vector<double> ratios;
    int32_t dayCount = 0;
    int32_t progress = 0;
    int32_t daysPerYear = 250;
    double volatility = 0;
    double sharpeRatio = 0;
    bool invalidCash = false;
    BackTestParam param;
    double initialCash = 0;
};

}  // namespace algo
