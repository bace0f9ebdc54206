#pragma once
// The packed record forms of the local bar and quote store and of the replay's files: doubles
// (IEEE 754 binary64, little-endian, 8 bytes each) back to back, with no separator and no count
// but the level counts of a quote.
//
//   std::string value = algo::CSVFormat::bar2DoubleString(bar);      // 104 bytes
//   algo::KBar back;
//   if (algo::CSVFormat::doubleString2Bar(value, "20200103-150000-000", "600000.CS", back)) ...
//
// Bar record: tradeDate, high, low, open, close, volume, turnover, totalVolume, totalTurnover,
// preClose, position, settle, preSettle. Tick record: bid, ask, bidVol, askVol, last,
// lastVolume, lastTurnover, totalVolume, totalTurnover, high, low, open, close, timeStamp,
// tradeDate, ceil, floor, position, N, N (quantity, price) bids, M, M (quantity, price) asks,
// preClose, preSettle, settle. The symbol and the time travel in the store's key.
//
// The decoders read untrusted bytes: a record too short for a value, a level count that is not
// a whole number the remaining bytes can hold, or an integer field (tradeDate, volume,
// timeStamp) that is NaN or outside its integer type makes the record invalid: false, one
// "logic" error line, and the output untouched. Nothing is allocated from a stored count.
// Stateless; any thread.

#include <string>

#include "protocol/bar.h"
#include "protocol/quote.h"

namespace algo {

class CSVFormat {
  public:
    static std::string bar2DoubleString(const KBar& bar);
    // Symbol and timeStop (the millisecond text in market time, 0 when it does not parse) from
    // the arguments; tradeDate and volume pass through a 32-bit integer (a fractional volume
    // loses its fraction).
    static bool doubleString2Bar(const std::string& value, const std::string& timeText, const std::string& symbol,
                                 KBar& bar);

    static std::string quote2DoubleString(const Quote& quote);
    // Symbol and timeExch from the arguments, timeStamp and timeSent from the stored timeStamp;
    // a record that ends before preClose, preSettle and settle leaves those three as they were.
    static bool doubleString2Quote(const std::string& value, const std::string& timeText, const std::string& symbol,
                                   Quote& quote);
};

}  // namespace algo
