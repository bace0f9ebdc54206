/*
 * Turns a share of the account into an order quantity by dividing its value by the cost of one
 * lot, commission and margin included.
 */
#include "strategy/runtime/order_quantity.h"

#include <cmath>

namespace Tavrin {

namespace {

double marginOf(const RefData& ref) {
    double margin = ref.margin_rate;
    // On "CF" the margin is the largest of the four rates: 0.10, 0.12, 0.11 and 0.08 give 0.12.
    if (ref.exchange != "CF") return margin;
    for (const double other : {ref.long_margin_rate, ref.short_margin_rate, ref.setting_margin_rate})
        if (!(margin > other)) margin = other;
    return margin;
}

}  // namespace

bool percentQuantity(const PercentOrder& order, const RefData& ref, double& qty) {
    const double rate = std::isnan(order.commissionRate) ? 0.0 : order.commissionRate / 10000;
    const double price = order.unitPrice * (rate + 1.0);
    const double value = order.accountValue * order.percent;
    const double divisor = ref.lot_size * marginOf(ref) * static_cast<double>(ref.value_per_unit) * price;
    if (!std::isfinite(divisor) || divisor <= 0) return false;
    // With 10000 to spend, price 10, rate 3, lots of 100 and margin and unit value 1, a lot costs
    // 1000.3, so 9.997 becomes 9 lots, or 900; a minimum volume of 200 makes it 800.
    const double lots = std::trunc(value / divisor);
    double quantity = lots * ref.lot_size;
    if (ref.min_order_vol > 1) quantity = ref.min_order_vol * std::trunc(quantity / ref.min_order_vol);
    if (!std::isfinite(quantity) || std::fabs(quantity) > kMaxQuantity) return false;
    qty = quantity;
    return true;
}

}  // namespace Tavrin
