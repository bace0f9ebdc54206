/*
 * Values quantities of a symbol by fetching its rates from the reference data and handing the
 * arithmetic to SymbolAssetRates. Each calculate function here makes a fresh look-up through
 * ratesOf, so code needing several values of one symbol can call ratesOf once and reuse the
 * result.
 */
#include "engine/utils/asset_util.h"

#include "common/eno_codes.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"

namespace algo {

double SymbolAssetRates::unknownMarginValue(const std::string& symbol) {
    KIV_CLOG("error", any) << "no refdata!symbol=" << symbol << std::endl;
    return 0;
}

SymbolAssetRates AssetUtil::ratesOf(const std::string& symbol) {
    SymbolAssetRates rates;
    // One pointer captured: the callback stays within std::function's inline storage.
    SymbolAssetRates* out = &rates;
    RefDataManager::getInstance()->readRefData(symbol, [out](const RefData& refData) {
        // Set only when a record is found; known is what lets marginValue tell a missing record
        // from one whose rates happen to equal the defaults.
        out->known = true;
        out->valuePerUnit = refData.valuePerUnit;
        out->marginRate = refData.marginRate;
        out->marketName = refData.marketName;
    });
    return rates;  // without reference data valuePerUnit stays at the default, 1
}

double AssetUtil::calculatePositionValue(const std::string& symbol, double qty, double price) {
    return ratesOf(symbol).marginValue(symbol, qty, price);
}

double AssetUtil::calculateContractValue(const std::string& symbol, double qty, double amount) {
    return ratesOf(symbol).contractValue(qty, amount);
}

double AssetUtil::calculateValueLessMargin(const std::string& symbol, double value) {
    return ratesOf(symbol).valueLessMargin(value);
}

double AssetUtil::calculateValuePlusMargin(const std::string& symbol, double value) {
    return ratesOf(symbol).valuePlusMargin(value);
}

}  // namespace algo
