/*
 * Packs bars and quotes into strings of raw doubles and unpacks them again. A value's position is
 * its only label, so each writer and its reader must list the same fields in the same order. The
 * symbol and the time text are not packed; the caller hands them to the reader. Unpacking works on
 * a copy of the caller's object and assigns it back only on success, so a refused record leaves
 * that object unchanged.
 */
#include "engine/store/csv_format.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "framework/log/rz_log.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

constexpr size_t kDoubleSize = sizeof(double);
// One level is a quantity and a price.
constexpr size_t kLevelSize = 2 * kDoubleSize;

// Appends the double's bytes in the machine's own byte order. They may include zero bytes, so the
// result must be handled by its length, not as a C string.
void put(std::string& out, double value) {
    char bytes[kDoubleSize];
    std::memcpy(bytes, &value, kDoubleSize);
    out.append(bytes, kDoubleSize);
}

// Writes the count first, because the reader cannot tell otherwise where the levels end. Two
// levels take 1 + 2 * 2 = 5 doubles.
void putLevels(std::string& out, const std::vector<QtyPrice>& levels) {
    put(out, static_cast<double>(levels.size()));
    for (const QtyPrice& level : levels) {
        put(out, level.quantity);
        put(out, level.price);
    }
}

// Reads the doubles of a packed value in order (over the caller's bytes, not a copy of them);
// every refusal names what it was reading.
class PackedDoubleReader {
  public:
    explicit PackedDoubleReader(const std::string& value) : value_(value) {}

    // Cannot wrap below zero: at_ advances only after next has checked that a whole double is
    // left.
    size_t remaining() const { return value_.size() - at_; }

    bool next(double& out, const char* field) {
        if (remaining() < kDoubleSize) return fail(field, "short record");
        // Copied rather than read through a cast pointer, since the bytes need not be aligned for
        // a double.
        std::memcpy(&out, value_.data() + at_, kDoubleSize);
        at_ += kDoubleSize;
        return true;
    }

    // An integer field stored as a double: whole part within [min, max], NaN refused.
    template <typename Int>
    bool nextInt(Int& out, const char* field) {
        double d = 0;
        if (!next(d, field)) return false;
        constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
        // The bound is exclusive because the largest int64_t has no exact double: converted, it
        // rounds up to 2^63, and a test with <= would let that overflowing value through.
        constexpr double kHigh = -kLow;  // 2^31 or 2^63: the first value past the top
        const double whole = std::trunc(d);
        // Written as a negated range so that NaN, for which both comparisons are false, is
        // refused. A stored 7.9 becomes 7.
        if (!(whole >= kLow && whole < kHigh)) return fail(field, "not an integer in range");
        out = static_cast<Int>(whole);
        return true;
    }

    // A level count and its (quantity, price) pairs; the count must be a whole number that
    // the remaining bytes can hold.
    bool levels(std::vector<QtyPrice>& out, const char* field) {
        double count = 0;
        if (!next(count, field)) return false;
        // Integer division drops an incomplete pair: 40 bytes left hold two levels, so a count of
        // 3 is refused.
        const double room = static_cast<double>(remaining() / kLevelSize);
        if (!(count >= 0 && count <= room && std::trunc(count) == count)) return fail(field, "bad level count");
        // Reached only after the count was checked against the bytes left, so a corrupt count
        // cannot cause a huge allocation.
        out.resize(static_cast<size_t>(count));
        for (QtyPrice& level : out) {
            // The results can be ignored, as the count check has shown that the bytes for each
            // pair are there.
            next(level.quantity, field);
            next(level.price, field);
        }
        return true;
    }

  private:
    bool fail(const char* field, const char* what) const {
        KIV_CLOG("logic", error) << "csvformat error|" << what << "|field=" << field << "|size=" << value_.size()
                                 << "|at=" << at_ << std::endl;
        return false;
    }

    // A reference, so the string must outlive the reader.
    const std::string& value_;
    size_t at_ = 0;
};

}  // namespace

std::string CSVFormat::bar2DoubleString(const KBar& bar) {
    std::string out;
    // Thirteen fields of fixed size; the reader below depends on this order.
    out.reserve(13 * kDoubleSize);
    for (double v : {static_cast<double>(bar.tradeDate), bar.high, bar.low, bar.open, bar.close, bar.volume,
                     bar.turnover, bar.totalVolume, bar.totalTurnover, bar.preClose, bar.position, bar.settle,
                     bar.preSettle}) {
        put(out, v);
    }
    return out;
}

bool CSVFormat::doubleString2Bar(const std::string& value, const std::string& timeText, const std::string& symbol,
                                 KBar& bar) {
    // Starts from the given bar, so fields that the record does not carry keep their values.
    KBar out = bar;
    out.symbol = symbol;
    out.symbolId = 0;  // the given bar's may be another symbol's
    out.timeStop = timeTextToMs(timeText);
    PackedDoubleReader in(value);
    // The volume is read as a 32-bit integer: a fraction is dropped, and a value outside that
    // range refuses the whole record.
    int32_t volume = 0;
    // The chain stops at the first field that fails, so a refused record logs one error, naming
    // that field. Bytes after the last field are ignored.
    const bool ok = in.nextInt(out.tradeDate, "tradeDate") && in.next(out.high, "high") && in.next(out.low, "low") &&
                    in.next(out.open, "open") && in.next(out.close, "close") && in.nextInt(volume, "volume") &&
                    in.next(out.turnover, "turnover") && in.next(out.totalVolume, "totalVolume") &&
                    in.next(out.totalTurnover, "totalTurnover") && in.next(out.preClose, "preClose") &&
                    in.next(out.position, "position") && in.next(out.settle, "settle") &&
                    in.next(out.preSettle, "preSettle");
    if (!ok) return false;
    out.volume = volume;
    bar = std::move(out);
    return true;
}

std::string CSVFormat::quote2DoubleString(const Quote& quote) {
    std::string out;
    // 18 leading fields, 2 level counts and 3 closing prices make 23; each level adds 2. Five bids
    // and five asks give 23 + 20 = 43 doubles.
    out.reserve((23 + 2 * (quote.bids.size() + quote.asks.size())) * kDoubleSize);
    for (double v : {quote.bid, quote.ask, quote.bidVol, quote.askVol, quote.last, quote.lastVolume,
                     quote.lastTurnover, quote.totalVolume, quote.totalTurnover, quote.high, quote.low, quote.open,
                     quote.close, static_cast<double>(quote.timeStamp), static_cast<double>(quote.tradeDate),
                     quote.ceil, quote.floor, quote.position}) {
        put(out, v);
    }
    putLevels(out, quote.bids);
    putLevels(out, quote.asks);
    put(out, quote.preClose);
    put(out, quote.preSettle);
    put(out, quote.settle);
    return out;
}

bool CSVFormat::doubleString2Quote(const std::string& value, const std::string& timeText, const std::string& symbol,
                                   Quote& quote) {
    Quote out = quote;
    out.symbol = symbol;
    out.symbolId = 0;  // the given quote's may be another symbol's
    out.timeExch = timeTextToMs(timeText);
    PackedDoubleReader in(value);
    // Same order as quote2DoubleString up to the asks. Everything in this chain is required,
    // unlike the three prices after it.
    const bool ok = in.next(out.bid, "bid") && in.next(out.ask, "ask") && in.next(out.bidVol, "bidVol") &&
                    in.next(out.askVol, "askVol") && in.next(out.last, "last") &&
                    in.next(out.lastVolume, "lastVolume") && in.next(out.lastTurnover, "lastTurnover") &&
                    in.next(out.totalVolume, "totalVolume") && in.next(out.totalTurnover, "totalTurnover") &&
                    in.next(out.high, "high") && in.next(out.low, "low") && in.next(out.open, "open") &&
                    in.next(out.close, "close") && in.nextInt(out.timeStamp, "timeStamp") &&
                    in.nextInt(out.tradeDate, "tradeDate") && in.next(out.ceil, "ceil") &&
                    in.next(out.floor, "floor") && in.next(out.position, "position") && in.levels(out.bids, "bids") &&
                    in.levels(out.asks, "asks");
    if (!ok) return false;
    // The record has no sent time of its own, so the time stamp stands in for it.
    out.timeSent = out.timeStamp;
    // The closing prices came later: older records end before them.
    if (in.remaining() >= kDoubleSize) in.next(out.preClose, "preClose");
    // A price the record lacks keeps the given quote's value. With 20 bytes left after the asks,
    // preClose and preSettle are read, and the last 4 bytes are too few for settle.
    if (in.remaining() >= kDoubleSize) in.next(out.preSettle, "preSettle");
    if (in.remaining() >= kDoubleSize) in.next(out.settle, "settle");
    quote = std::move(out);
    return true;
}

}  // namespace algo
