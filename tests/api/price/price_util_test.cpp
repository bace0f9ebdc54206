// Price comparisons within the tolerance 1e-6, and the guarded division and rounding.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/base/rz_exception.h"
#include "framework/util/decimal_comma_locale.h"
#include "tavrin/price_util.h"

using Tavrin::PriceUtil;

namespace {

constexpr double kEps = 1e-6;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every predicate over one pair.
struct PairCase {
    double a;
    double b;
    bool equal;
    bool greater;
    bool less;
    int compare;
};

}  // namespace

TEST(PriceUtilTest, PredicatesAtAndAroundTheToleranceBoundary) {
    // The differences of these pairs are exact, so the boundary itself is tested: a difference
    // of exactly 1e-6 is neither equal, greater nor less.
    const double below = std::nextafter(kEps, 0.0);
    const PairCase cases[] = {
        {1.0, 1.0, true, false, false, 0},
        {1.0, 1.0000005, true, false, false, 0},
        {1.0, 1.000002, false, false, true, -1},
        {2.0, 1.0, false, true, false, 1},
        {1.0, 2.0, false, false, true, -1},
        {1.0, 1.0000001, true, false, false, 0},
        {kEps, 0.0, false, false, false, -1},       // a - b == eps
        {0.0, kEps, false, false, false, -1},       // b - a == eps
        {2 * kEps, kEps, false, false, false, -1},  // Sterbenz: exact difference eps
        {-kEps, -2 * kEps, false, false, false, -1},
        {below, 0.0, true, false, false, 0},
        {0.0, -below, true, false, false, 0},
        {std::nextafter(kEps, 1.0), 0.0, false, true, false, 1},
        {0.0, std::nextafter(kEps, 1.0), false, false, true, -1},
        {kNaN, 1.0, false, false, false, -1},
        {1.0, kNaN, false, false, false, -1},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(PriceUtil::equal(c.a, c.b), c.equal);
        EXPECT_EQ(PriceUtil::greater_than(c.a, c.b), c.greater);
        EXPECT_EQ(PriceUtil::less_than(c.a, c.b), c.less);
        EXPECT_EQ(PriceUtil::equal_greater_than(c.a, c.b), c.equal || c.greater);
        EXPECT_EQ(PriceUtil::equal_less_than(c.a, c.b), c.equal || c.less);
        EXPECT_EQ(PriceUtil::compare(c.a, c.b), c.compare);
        EXPECT_EQ(PriceUtil::is_zero(c.a - c.b), c.equal);
    }
}

TEST(PriceUtilTest, ToleranceOfTheCaller) {
    EXPECT_TRUE(PriceUtil::equal(1.0, 1.05, 0.1));
    EXPECT_FALSE(PriceUtil::equal(1.0, 1.5, 0.5));  // 1.5 - 1.0 is exactly 0.5
    EXPECT_FALSE(PriceUtil::equal(1.0, 1.0, 0.0));
    EXPECT_FALSE(PriceUtil::equal(1.0, 1.0, -1.0));
}

TEST(PriceUtilTest, ZeroValidPriceAndSides) {
    EXPECT_FALSE(PriceUtil::is_zero(kEps));
    EXPECT_FALSE(PriceUtil::is_zero(-kEps));
    EXPECT_TRUE(PriceUtil::is_zero(std::nextafter(kEps, 0.0)));
    EXPECT_FALSE(PriceUtil::valid_price(kEps));
    EXPECT_TRUE(PriceUtil::valid_price(std::nextafter(kEps, 1.0)));
    EXPECT_FALSE(PriceUtil::valid_price(kNaN));

    struct SideCase {
        double a;
        double b;
        bool same;
    };
    const SideCase sides[] = {
        {0, 5, true},     {0, -5, true},    {0, 0, true},     {3, -2, false},
        {3, 2, true},     {-3, -2, true},   {kEps, 5, false}, {-kEps, -5, false},
        {5, kEps, false}, {kNaN, 0, false}, {0, kNaN, false},
    };
    for (const SideCase& c : sides) {
        EXPECT_EQ(PriceUtil::same_side(c.a, c.b), c.same) << c.a << " " << c.b;
    }
}

TEST(PriceUtilTest, SafeDivideRefusesADivisorOfZero) {
    EXPECT_EQ(Tavrin::safe_divide(5, 2), 2.5);
    EXPECT_EQ(Tavrin::safe_divide(5, kEps), 5 / kEps);  // exactly the tolerance is divided by
    struct Refused {
        double dividend;
        double divisor;
        const char* message;
    };
    const Refused refused[] = {
        {5, 0.0, "can not division zero!5.000000/0"},
        {5, 1e-7, "can not division zero!5.000000/0"},
        {5, -1e-7, "can not division zero!5.000000/0"},
        {-1234567.125, 0.0, "can not division zero!-1234567.125000/0"},
        {1e20, 0.0, "can not division zero!100000000000000000000.000000/0"},
    };
    for (const auto& [dividend, divisor, message] : refused) {
        try {
            Tavrin::safe_divide(dividend, divisor);
            ADD_FAILURE() << "no exception for " << divisor;
        } catch (const kiv::RZ_Exception& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

using PriceUtilLocaleTest = kiv_test::DecimalCommaLocaleTest;

// The message keeps its decimal point whatever LC_NUMERIC the host program has set.
TEST_F(PriceUtilLocaleTest, SafeDivideMessageIgnoresTheProcessLocale) {
    try {
        Tavrin::safe_divide(-2.5, 0.0);
        ADD_FAILURE() << "no exception";
    } catch (const kiv::RZ_Exception& e) {
        EXPECT_STREQ(e.what(), "can not division zero!-2.500000/0");
    }
}

TEST(PriceUtilTest, RoundToDigitsAsFixedFormattingShowsIt) {
    EXPECT_EQ(Tavrin::round_to_digits(2.345678, 2), 2.35);
    EXPECT_EQ(Tavrin::round_to_digits(10.0, 0), 10.0);
    EXPECT_EQ(Tavrin::round_to_digits(2.5, 0), 2.0);  // the C library rounds to even
    EXPECT_EQ(Tavrin::round_to_digits(-1.23456, 3), -1.235);
    EXPECT_EQ(Tavrin::round_to_digits(0.1, 20), 0.1);
    EXPECT_EQ(Tavrin::round_to_digits(1e300, 2), 1e300);
    // Far more decimals than a double has change nothing and allocate nothing unusual.
    EXPECT_EQ(Tavrin::round_to_digits(0.1, 1 << 30), 0.1);
    // Values without a fixed form stay what they are instead of reading back as 0.
    EXPECT_TRUE(std::isnan(Tavrin::round_to_digits(kNaN, 2)));
    EXPECT_EQ(Tavrin::round_to_digits(std::numeric_limits<double>::infinity(), 2),
              std::numeric_limits<double>::infinity());
}
