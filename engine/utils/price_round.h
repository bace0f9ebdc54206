#pragma once
// Rounding of prices to cents as Tavrin::round_to_digits(x, 2) does it (the C library's fixed
// form, ties to even on the exact binary value, read back), without formatting text: price
// limits are computed for every symbol every day of a back-test.

namespace algo {

// Equal to Tavrin::round_to_digits(x, 2) for every double, the sign of a zero included.
double roundToCents(double x);

}  // namespace algo
