// Rounding to cents without text gives what the formatting way gives, for every kind of double.

#include "engine/utils/price_round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tavrin/price_util.h"

namespace {

bool sameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

void expectSame(double x) {
    const double fast = algo::roundToCents(x);
    const double formatted = Tavrin::round_to_digits(x, 2);
    EXPECT_TRUE(sameDouble(fast, formatted)) << std::hexfloat << x << " -> " << fast << " vs " << formatted;
}

TEST(PriceRound, EdgeValuesMatchTheFormattedForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0,     -0.0,     0.125,    -0.125,   0.135,     0.375,    2.675,  1.005,
                             9.995,   -9.995,   0.004,    -0.004,   0.005,     -0.005,   0.015,  10.0,
                             9.9,     8.1,      11.000000000000002,  9.900000000000002,  1e13,   -1e13,
                             4.5e15,  1e300,    -1e300,   inf,      -inf,      std::numeric_limits<double>::quiet_NaN(),
                             5e-324,  -5e-324,  std::numeric_limits<double>::min(), 123456789.125};
    for (double x : values) expectSame(x);
}

TEST(PriceRound, RandomPricesAndHalfCentsMatchTheFormattedForm) {
    std::mt19937_64 random(20210111);
    std::uniform_real_distribution<double> price(-20000.0, 20000.0);
    std::uniform_int_distribution<int64_t> halves(-4000000, 4000000);
    for (int i = 0; i < 20000; ++i) {
        expectSame(price(random));
        // Exact and nearly exact half cents, where the two ways could part.
        const double half = static_cast<double>(halves(random)) / 200.0;
        expectSame(half);
        expectSame(std::nextafter(half, 1e9));
        expectSame(std::nextafter(half, -1e9));
        // Limits as they are computed: a price times a factor.
        expectSame(price(random) * (1.1 * 0.9));
    }
}

}  // namespace
