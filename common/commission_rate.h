#pragma once
// The commission rate a back-test charges: the rule the configuration's banner and the
// back-test's commission manager share, so the banner shows the rate the fills are charged at.
// Rates are per ten thousand of the traded value (3 is 0.03 %).
//
//   const double inForce = Tavrin::commissionRateInForce(configured);   // what the fills are charged
//
// Constants and a pure function, any thread.

#include <cmath>

namespace Tavrin {

// What the simple commission manager charges until it is given a rate.
constexpr double kDefaultCommissionRate = 0.0002;

// A rate a manager takes: a finite number of 0 or more. Anything else (NaN for a rate nobody
// configured, a negative or infinite one) leaves the manager's rate as it is.
inline bool isCommissionRate(double rate) { return std::isfinite(rate) && rate >= 0; }

// The rate a manager charges for a configured one: the rate itself, or the default it is replaced by.
inline double commissionRateInForce(double configured) {
    return isCommissionRate(configured) ? configured : kDefaultCommissionRate;
}

}  // namespace Tavrin
