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

#include <cstdint>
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

    // The CSV tick line: time text (timeExch), symbol, the thirteen prices and volumes,
    // timeStamp, timeSent, tradeDate, timeExch, stale, ceil, floor, position, the bid count and
    // levels, the ask count and levels, sequenceNo, preClose, preSettle, settle, timeSpan; each
    // field followed by ",". Doubles as "%f" without trailing zeros, the closing prices as "%g";
    // written and read in the classic locale whatever the process's locale.
    static std::string serialize(const Quote& quote);
    // Fills the quote and sets timeMs to the line's first field. Empty fields vanish (runs of
    // "," count as one); the fields after the ask levels are optional. Unequal level counts
    // reset the quote, set timeMs to 0 and print one line on standard output; a missing field
    // or a level count beyond the fields left writes one "error" line. False in both cases.
    static bool deserialize(const std::string& line, Quote& quote, int64_t& timeMs);
    // YYYYMMDD-HHMMSS-mmm (market time) to epoch ms: the part after the last "-" is the
    // milliseconds (decimal, or hex after "0x"), the part before it 0 when it does not parse;
    // -1 for a text without "-".
    static int64_t timeTextToMs(const std::string& text);
};

}  // namespace algo
