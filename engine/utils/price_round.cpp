#include "engine/utils/price_round.h"

#include <cmath>

#include "tavrin/price_util.h"

namespace algo {

double roundToCents(double x) {
    // Beyond 1e13 the cent count nears 2^53; NaN and infinities have no cents. Both go the
    // formatting way.
    if (!(std::fabs(x) < 1e13)) return Tavrin::round_to_digits(x, 2);
    // n becomes the floor of the exact x * 100: fma rounds once, so the sign of each
    // difference below is the sign of the exact one.
    double n = std::floor(x * 100.0);
    if (std::fma(x, 100.0, -n) < 0) {
        n -= 1;
    } else if (std::fma(x, 100.0, -(n + 1)) >= 0) {
        n += 1;
    }
    const double aboveHalf = std::fma(x, 100.0, -(n + 0.5));
    if (aboveHalf > 0 || (aboveHalf == 0 && std::fmod(n, 2.0) != 0)) n += 1;
    // The fixed form of a small negative value is "-0.00", which reads back as -0.
    if (n == 0) return std::copysign(0.0, x);
    // A correctly rounded division gives the double nearest to n / 100, as reading its
    // decimal text does.
    return n / 100.0;
}

}  // namespace algo
