#pragma once
// The quantity a share of an account buys: the rule behind targetPercent, apart from events so
// that it can be checked alone.
//
//   double qty = 0;
//   if (percentQuantity({accountValue, percent, unitPrice, commissionRate}, refData, qty)) ...
//
// Unit price times (1 + the commission rate the fill charges, per ten thousand as the commission
// manager reads it), so the target and its commission together are the share of the account;
// lots truncated toward zero; a minimum order volume above 1 rounds the quantity down to its
// multiple. False, with no quantity, when the result is not defined: a divisor that is not a
// positive finite number, or a quantity that is not finite or beyond kMaxQuantity. A rate that
// is not a number counts as 0.

#include "tavrin/value_types.h"

namespace Tavrin {

struct PercentOrder {
    double accountValue = 0;  // cash + ur_last_pnl - total_commission
    double percent = 0;
    double unitPrice = 0;     // the order price, or the last close for a market order
    double commissionRate = 0;  // per ten thousand of the traded value (3 is 0.03 %)
};

constexpr double kMaxQuantity = 1e15;

bool percentQuantity(const PercentOrder& order, const RefData& ref, double& qty);

}  // namespace Tavrin
