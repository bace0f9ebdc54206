#pragma once

#include <cmath>

#include "tavrin/export.h"

namespace Tavrin {

// Comparisons of prices, quantities and money within the one tolerance of the system, 1e-6.
// Every test is strict on the difference of the operands: a difference of exactly 1e-6 is
// neither equal, greater nor less, and NaN makes every predicate false. The predicates sit in
// the inner loops of matching and position keeping, so they are inline; the library also
// carries an exported copy of each.
class TAVRIN_API PriceUtil {
  public:
    TAVRIN_API static bool equal(double a, double b) noexcept {
        return std::fabs(a - b) < _EPSILON;
    }
    // A zero or negative tolerance makes every pair unequal.
    TAVRIN_API static bool equal(double a, double b, double epsilon) noexcept {
        return std::fabs(a - b) < epsilon;
    }
    TAVRIN_API static bool is_zero(double x) noexcept { return std::fabs(x) < _EPSILON; }
    TAVRIN_API static bool greater_than(double a, double b) noexcept { return a - b > _EPSILON; }
    TAVRIN_API static bool less_than(double a, double b) noexcept { return b - a > _EPSILON; }
    TAVRIN_API static bool equal_greater_than(double a, double b) noexcept {
        return equal(a, b) || greater_than(a, b);
    }
    TAVRIN_API static bool equal_less_than(double a, double b) noexcept {
        return equal(a, b) || less_than(a, b);
    }
    // A usable price is positive beyond the tolerance.
    TAVRIN_API static bool valid_price(double x) noexcept { return x > _EPSILON; }
    // Both zero-or-positive, or both zero-or-negative; a value of exactly +-1e-6 or NaN lies on
    // no side.
    TAVRIN_API static bool same_side(double a, double b) noexcept {
        return ((is_zero(a) || positive(a)) && (is_zero(b) || positive(b))) ||
               ((is_zero(a) || negative(a)) && (is_zero(b) || negative(b)));
    }
    // 0 equal, 1 greater, -1 otherwise (also at a difference of exactly 1e-6 and for NaN).
    TAVRIN_API static int compare(double a, double b) noexcept {
        if (equal(a, b)) return 0;
        return greater_than(a, b) ? 1 : -1;
    }

  private:
    static bool positive(double x) noexcept { return x > _EPSILON; }
    static bool negative(double x) noexcept { return 0 - x > _EPSILON; }

    static constexpr double _EPSILON = 0.000001;
    friend struct PriceUtilExports;
};

// a / b. When b is zero within the tolerance it throws an exception derived from
// std::exception whose what() is "can not division zero!<a in %f>/0"; catch std::exception.
TAVRIN_API double safe_divide(double a, double b);
// x as the C library writes it in fixed notation with `digits` decimals, read back.
TAVRIN_API double round_to_digits(double x, int digits);

}  // namespace Tavrin
