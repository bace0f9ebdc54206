/*
 * Picks one price, or a yes/no answer, out of a quote by trying its fields in a fixed order.
 * Settlement prices need the symbol's market first: the lookup goes through RefDataManager, and
 * the two functions ending in "In" then choose the field, so a caller that already holds the
 * market skips the lookup. The order price builds on the mid and rival prices, whose last fallback
 * is returned untested. Nothing is kept between calls.
 */
#include "engine/utils/quote_util.h"

#include <algorithm>
#include <locale>
#include <sstream>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/global_config.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

using Tavrin::PriceUtil;

const std::string kMarketCS = "CS";
constexpr int32_t kMidPriceKind = 1;
constexpr int32_t kRivalPriceKind = 3;

bool positive(double price) { return PriceUtil::valid_price(price); }

// The text after the symbol's first "."; false, logged, when there is none.
bool marketOfSymbol(const std::string& symbol, std::string& market) {
    const size_t dot = symbol.find('.');
    // A trailing dot counts as no market: in "600000." the dot is at 6 and the size is 7, so it
    // fails too.
    if (dot == std::string::npos || dot + 1 == symbol.size()) {
        ALGO_LOG_FAILURE("invalid symbol style: " << symbol);
        return false;
    }
    market = symbol.substr(dot + 1);
    return true;
}

bool isIndexMarket(const std::string& market) {
    const std::vector<std::string>& indexMarkets = GlobalConfig::getInstance()->getIndexMarkets();
    return std::find(indexMarkets.begin(), indexMarkets.end(), market) != indexMarkets.end();
}

// The symbol's market read in place (no copy of the record); false without reference data.
bool findMarketName(const std::string& symbol, std::string& marketName) {
    std::string* out = &marketName;
    return RefDataManager::getInstance()->readRefData(symbol, [out](const RefData& refData) {
        *out = refData.marketName;
    });
}

}  // namespace

bool isValid(const Quote& quote) {
    if (quote.symbol.empty()) return false;
    if (positive(quote.bid) || positive(quote.ask)) return true;
    std::string market;
    // Reached only without a usable bid or ask, so a symbol lacking a market is logged here but
    // passes above when either price is good.
    return marketOfSymbol(quote.symbol, market) && isIndexMarket(market) && positive(quote.last);
}

double getValuationPrice(const Quote& quote) {
    // The relaxed load yields the mode alone and orders no other memory around it.
    return GlobalConfig::getInstance()->runMode.load(std::memory_order_relaxed) >= 2 ? quote.last : quote.close;
}

double settlementPriceIn(const Quote& quote, const std::string& marketName) {
    return marketName == kMarketCS ? quote.close : quote.settle;
}

double preSettlementPriceIn(const Quote& quote, const std::string& marketName) {
    return marketName == kMarketCS ? quote.preClose : quote.preSettle;
}

double getSettlementPrice(const Quote& quote) {
    std::string marketName;
    return findMarketName(quote.symbol, marketName) ? settlementPriceIn(quote, marketName) : 0;
}

bool hasValidSettlementPrice(const Quote& quote) { return positive(getSettlementPrice(quote)); }

double getPreSettlementPrice(const Quote& quote) {
    std::string marketName;
    return findMarketName(quote.symbol, marketName) ? preSettlementPriceIn(quote, marketName) : 0;
}

double getMidPrice(const Quote& quote) {
    // With neither side positive this returns the ask as it stands, possibly 0, so callers must
    // test the result.
    if (!PriceUtil::greater_than(quote.bid, 0)) return quote.ask;
    if (PriceUtil::greater_than(quote.ask, 0)) return (quote.ask + quote.bid) * 0.5;
    return quote.bid;
}

double getRivalPrice(const Quote& quote, bool buy) {
    const double first = buy ? quote.ask : quote.bid;
    const double second = buy ? quote.bid : quote.ask;
    for (double price : {first, second, quote.last}) {
        if (PriceUtil::greater_than(price, 0)) return price;
    }
    return quote.close;
}

double getQuotePrice(const Quote& quote, bool buy, int32_t kind) {
    // A stale quote never reaches the rival price or close. For a buy of kind 3 with bid 10.0, ask
    // 10.2 and last 10.3, it gives 10.3, a fresh one 10.2.
    if (quote.stale) {
        const double mid = getMidPrice(quote);
        if (kind == kMidPriceKind) return positive(mid) ? mid : quote.last;
        return positive(quote.last) ? quote.last : mid;
    }
    if (kind == kMidPriceKind) return getMidPrice(quote);
    if (kind == kRivalPriceKind) return getRivalPrice(quote, buy);
    for (double price : {quote.last, quote.bid, quote.ask}) {
        if (positive(price)) return price;
    }
    return quote.close;
}

int32_t getCeilFloor(const Quote& quote, const RefData&, std::pair<double, double>& ceilFloor) {
    // The return code is the same for a bar, so it does not tell whether the pair was filled; the
    // caller should set it beforehand.
    if (isTick(quote)) ceilFloor = {quote.ceil, quote.floor};
    return Tavrin::ENO_SUCC;
}

std::string quoteToString(const Quote& quote) {
    std::ostringstream text;
    // Under another global locale the date could come out grouped, as 20,210,104, or prices with a
    // decimal comma.
    text.imbue(std::locale::classic());
    text << "{ \"symbol\": \"" << quote.symbol << "\", \"tradeDate\": " << quote.tradeDate
         << ", \"bid\": " << quote.bid << ", \"ask\": " << quote.ask << ", \"bidVol\": " << quote.bidVol
         << ", \"askVol\": " << quote.askVol << ", \"close\": " << quote.close << ", \"open\": " << quote.open
         << ", \"last\": " << quote.last << ", \"lastVolume\": " << quote.lastVolume
         << ", \"timeExch\": " << quote.timeExch << " }";
    return text.str();
}

}  // namespace algo
