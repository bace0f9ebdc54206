// Values of quantities from reference data, and the line written when a symbol has none.

#include "engine/utils/asset_util.h"

#include <gtest/gtest.h>

#include "utils_fixture.h"

namespace {

using algo::AssetUtil;

class AssetUtilTest : public ::testing::Test {
  protected:
    void SetUp() override { utils_fixture::load(); }
};

// AU2106.CF has multiplier 300 and margin rate 0.12: 100 x 10 x 300 x 0.12 = 36000, and 1000 less
// or plus margin is 880 or 1120. A zero multiplier or rate counts as 1, hence 1000 x (1 - 1) = 0
// for AU2112.CF. Without reference data the position and margin results are 0, while the contract
// value still uses multiplier 1.
TEST_F(AssetUtilTest, ValuesFollowMultiplierAndMarginRate) {
    struct Case {
        const char* what;
        double got;
        double expected;
    };
    const Case cases[] = {
        {"position x300 x0.12", AssetUtil::calculatePositionValue("AU2106.CF", 100, 10), 36000},
        {"position, both zero", AssetUtil::calculatePositionValue("AU2112.CF", 100, 10), 1000},
        {"position, no refdata", AssetUtil::calculatePositionValue("NONE.CF", 100, 10), 0},
        {"margin = position", AssetUtil::calculateMarginValue("AU2106.CF", 100, 10), 36000},
        {"contract x300", AssetUtil::calculateContractValue("AU2106.CF", 2, 1.5), 900},
        {"contract, multiplier 0 uses 1", AssetUtil::calculateContractValue("AU2112.CF", 2, 1.5), 3},
        {"contract, no refdata uses 1", AssetUtil::calculateContractValue("NONE.CF", 2, -1.5), -3},
        {"market = contract", AssetUtil::calculateMarketValue("AU2106.CF", 2, 1.5), 900},
        {"less margin", AssetUtil::calculateValueLessMargin("AU2106.CF", 1000), 880},
        {"plus margin", AssetUtil::calculateValuePlusMargin("AU2106.CF", 1000), 1120},
        {"less margin, rate 0", AssetUtil::calculateValueLessMargin("AU2112.CF", 1000), 0},
        {"plus margin, no refdata", AssetUtil::calculateValuePlusMargin("NONE.CF", 1000), 0},
        {"default record: rate 1", AssetUtil::calculateValuePlusMargin("600000.CS", 1000), 2000},
        {"profit unchanged", AssetUtil::adjustProfit("A.CS", "B.HK", 12.5), 12.5},
    };
    // The tolerant comparison is needed because 0.12 has no exact binary form.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.got, c.expected) << c.what;
}

TEST_F(AssetUtilTest, RatesReadOnceGiveTheSameMarginValues) {
    // The symbols cover set rates, zero rates, no reference data and the default record, so the
    // rates object must follow the same fallbacks as the static functions, for negative and zero
    // values too.
    for (const char* symbol : {"AU2106.CF", "AU2112.CF", "NONE.CF", "600000.CS"}) {
        const algo::SymbolAssetRates rates = AssetUtil::ratesOf(symbol);
        for (double value : {1000.0, -250.5, 0.0}) {
            EXPECT_DOUBLE_EQ(rates.valueLessMargin(value), AssetUtil::calculateValueLessMargin(symbol, value)) << symbol;
            EXPECT_DOUBLE_EQ(rates.valuePlusMargin(value), AssetUtil::calculateValuePlusMargin(symbol, value)) << symbol;
        }
    }
}

}  // namespace
