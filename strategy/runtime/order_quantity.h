#pragma once
// The quantity a share of an account buys: the rule behind targetPercent, apart from events so
// that it can be checked alone.
//
//   double qty = 0;
//   if (percentQuantity({accountValue, percent, unitPrice, commission}, refData, qty)) ...
//
// Unit price times (1 + commission, + 0.001 on "CS"); lots truncated toward zero; a minimum order
// volume above 1 rounds the quantity down to its multiple. False, with no quantity, when the
// result is not defined: a divisor that is not a positive finite number, or a quantity that is
// not finite or beyond kMaxQuantity. A commission that is not a number counts as 0.

#include "tavrin/value_types.h"

namespace Tavrin {

struct PercentOrder {
    double accountValue = 0;  // cash + ur_last_pnl - total_commission
    double percent = 0;
    double unitPrice = 0;     // the order price, or the last close for a market order
    double commission = 0;
};

constexpr double kMaxQuantity = 1e15;

bool percentQuantity(const PercentOrder& order, const RefData& ref, double& qty);

}  // namespace Tavrin
