#include "engine/utils/asset_util.h"

#include "common/eno_codes.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

using Tavrin::PriceUtil;

bool findRefData(const std::string& symbol, RefData& out) {
    return RefDataManager::getInstance()->getRefData(symbol, out) == Tavrin::ENO_SUCC;
}

// (1 + sign x marginRate) x value, 0 without a usable margin rate.
double valueWithMargin(const std::string& symbol, double value, double sign) {
    RefData refData;
    if (!findRefData(symbol, refData) || PriceUtil::is_zero(refData.marginRate)) return 0;
    return (1 + sign * refData.marginRate) * value;
}

}  // namespace

double AssetUtil::calculatePositionValue(const std::string& symbol, double qty, double price) {
    RefData refData;
    if (!findRefData(symbol, refData)) {
        KIV_CLOG("error", any) << "no refdata!symbol=" << symbol << std::endl;
        return 0;
    }
    double value = qty * price;
    if (!PriceUtil::is_zero(refData.valuePerUnit)) value *= refData.valuePerUnit;
    if (!PriceUtil::is_zero(refData.marginRate)) value *= refData.marginRate;
    return value;
}

double AssetUtil::calculateContractValue(const std::string& symbol, double qty, double amount) {
    RefData refData;  // a missing record keeps valuePerUnit at its default, 1
    findRefData(symbol, refData);
    const double multiplier = PriceUtil::is_zero(refData.valuePerUnit) ? 1.0 : refData.valuePerUnit;
    return multiplier * qty * amount;
}

double AssetUtil::calculateValueLessMargin(const std::string& symbol, double value) {
    return valueWithMargin(symbol, value, -1);
}

double AssetUtil::calculateValuePlusMargin(const std::string& symbol, double value) {
    return valueWithMargin(symbol, value, +1);
}

}  // namespace algo
