#pragma once
// Which price of a quote serves for validity checks, valuation, settlement and order prices,
// and a one-line text of a quote for logs. Shared by strategies, positions and matching.
//
//   if (!algo::isValid(quote)) return;
//   double price = algo::getQuotePrice(quote, true, 3);   // the rival price of a buy
//   KIV_CLOG("logic", info) << "quote=" << algo::quoteToString(quote) << std::endl;
//
// Stateless; any thread. Reference data is looked up by the quote's symbol in
// algo::RefDataManager, the run mode and index markets read from algo::GlobalConfig. Prices
// are compared within Tavrin::PriceUtil's tolerance (1e-6): "positive" means above it.

#include <cstdint>
#include <string>
#include <utility>

#include "protocol/quote.h"
#include "protocol/refdata.h"

namespace algo {

// Has a symbol and a positive bid or ask; or, for a symbol of an index market, a positive last.
bool isValid(const Quote& quote);
// A tick (timeSpan 0) rather than a bar.
inline bool isTick(const Quote& quote) { return quote.timeSpan == 0; }
inline double getClosePrice(const Quote& quote) { return quote.close; }
// last in live operation (run mode 2 or more), close in a local back-test.
double getValuationPrice(const Quote& quote);
// close for a symbol of market "CS", settle otherwise; 0 without reference data.
double getSettlementPrice(const Quote& quote);
// Whether getSettlementPrice is positive; false without reference data.
bool hasValidSettlementPrice(const Quote& quote);
// preClose for "CS", preSettle otherwise; 0 without reference data.
double getPreSettlementPrice(const Quote& quote);
// The same two choices for a caller that holds the symbol's market (RefData::marketName).
double settlementPriceIn(const Quote& quote, const std::string& marketName);
double preSettlementPriceIn(const Quote& quote, const std::string& marketName);
// The mean of a positive bid and ask; the ask when the bid is not positive; else the bid.
double getMidPrice(const Quote& quote);
// The first positive of ask, bid for a buy (bid, ask for a sell), then last; else close.
double getRivalPrice(const Quote& quote, bool buy);
// Kind 1 the mid price, 3 the rival price, any other the first positive of last, bid, ask, else
// close. A stale quote prefers last, or for kind 1 the mid price, when it is positive.
double getQuotePrice(const Quote& quote, bool buy, int32_t kind);
// A tick's own limits copied into (ceil, floor); a bar leaves the pair alone. 0 always (the
// reference data is not read).
int32_t getCeilFloor(const Quote& quote, const RefData& refData, std::pair<double, double>& ceilFloor);
// { "symbol": "600000.CS", "tradeDate": 20210104, "bid": 10.1, ... } with tradeDate, bid, ask,
// bidVol, askVol, close, open, last, lastVolume, timeExch; numbers as the classic locale writes
// them, doubles with six significant digits.
std::string quoteToString(const Quote& quote);

}  // namespace algo
