#pragma once
// Values of quantities of a symbol, from its reference data (algo::RefDataManager): what a
// position is worth, what margin it binds, what a price difference earns.
//
//   double margin = algo::AssetUtil::calculatePositionValue("RB2105.CF", 10, 4000);
//   double pnl = algo::AssetUtil::calculateContractValue("RB2105.CF", 10, exitPrice - entryPrice);
//
// Stateless; any thread. A missing record never raises: the results below say what it gives.

#include <string>

#include "tavrin/price_util.h"

namespace algo {

// The reference-data numbers behind the values of one symbol, looked up once, for code that
// values a symbol several times in one step. Each value is computed exactly as AssetUtil's
// function of the same meaning.
struct SymbolAssetRates {
    bool known = false;  // the symbol has reference data
    double valuePerUnit = 1.0;
    double marginRate = 1.0;
    std::string marketName;  // empty without reference data

    // AssetUtil::calculateContractValue.
    double contractValue(double qty, double amount) const { return multiplier() * qty * amount; }
    double marketValue(double qty, double price) const { return contractValue(qty, price); }
    // AssetUtil::calculatePositionValue; symbol names the missing record in its log line.
    // In line: it runs for every lot of every quote.
    double marginValue(const std::string& symbol, double qty, double price) const {
        if (!known) return unknownMarginValue(symbol);
        double value = qty * price;
        if (!Tavrin::PriceUtil::is_zero(valuePerUnit)) value *= valuePerUnit;
        if (!Tavrin::PriceUtil::is_zero(marginRate)) value *= marginRate;
        return value;
    }

    // AssetUtil::calculateValueLessMargin and calculateValuePlusMargin.
    double valueLessMargin(double value) const { return valueWithMargin(value, -1); }
    double valuePlusMargin(double value) const { return valueWithMargin(value, +1); }

  private:
    double multiplier() const { return Tavrin::PriceUtil::is_zero(valuePerUnit) ? 1.0 : valuePerUnit; }
    // (1 + sign x marginRate) x value; 0 without reference data or with a zero margin rate.
    double valueWithMargin(double value, double sign) const {
        if (!known || Tavrin::PriceUtil::is_zero(marginRate)) return 0;
        return (1 + sign * marginRate) * value;
    }
    // marginValue without reference data: 0, with its line.
    static double unknownMarginValue(const std::string& symbol);
};

class AssetUtil {
  public:
    // The symbol's rates; defaults (known false) without reference data.
    static SymbolAssetRates ratesOf(const std::string& symbol);

    // qty x price, x valuePerUnit unless it is zero, x marginRate unless it is zero. Without
    // reference data 0, with "no refdata!symbol=<symbol>" on "error" at the always-written level.
    static double calculatePositionValue(const std::string& symbol, double qty, double price);
    // k x qty x amount, k being valuePerUnit, or 1 when that is zero or there is no reference
    // data. The amount is a price for a value, a price difference for a profit.
    static double calculateContractValue(const std::string& symbol, double qty, double amount);
    static double calculateMarginValue(const std::string& symbol, double qty, double price) {
        return calculatePositionValue(symbol, qty, price);
    }
    static double calculateMarketValue(const std::string& symbol, double qty, double price) {
        return calculateContractValue(symbol, qty, price);
    }
    // (1 - marginRate) x value; 0 without reference data or when marginRate is zero.
    static double calculateValueLessMargin(const std::string& symbol, double value);
    // (1 + marginRate) x value; 0 likewise.
    static double calculateValuePlusMargin(const std::string& symbol, double value);
    // The profit unchanged: no conversion between the two symbols' currencies.
    static double adjustProfit(const std::string& fromSymbol, const std::string& toSymbol, double profit) {
        (void)fromSymbol;
        (void)toSymbol;
        return profit;
    }
};

}  // namespace algo
