// The CSV tick line of algo::CSVFormat and the time text it carries.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/store/csv_format.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// ---- writing: the classic locale's renderings, without a stream ------------------------

// "%f" with the trailing zeros (and a bare point) removed: 1.5, 2, 0, 10.25.
void putDecimal(std::string& out, double value) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    std::string_view text(buf, ec == std::errc() ? end - buf : 0);
    if (text.find('.') != std::string_view::npos) {
        while (text.back() == '0') text.remove_suffix(1);
        if (text.back() == '.') text.remove_suffix(1);
    }
    out.append(text);
    out.push_back(',');
}

// "%g": six significant digits, 12.5 or 1.23457e+06.
void putShort(std::string& out, double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    out.append(buf, ec == std::errc() ? end - buf : 0);
    out.push_back(',');
}

template <typename Int>
void putInt(std::string& out, Int value) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end - buf);
    out.push_back(',');
}

void putTime(std::string& out, int64_t ms) {
    out += Tavrin::TimeUtil::ms_to_time_string(ms);
    out.push_back(',');
}

void putLevels(std::string& out, const std::vector<QtyPrice>& levels) {
    putInt(out, static_cast<uint64_t>(levels.size()));
    for (const QtyPrice& level : levels) {
        putDecimal(out, level.quantity);
        putDecimal(out, level.price);
    }
}

// ---- reading: the C library's lenient conversions, locale-free ---------------------------

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// atof: the longest number at the start, 0 when there is none.
double readDouble(std::string_view text) {
    text = skipBlanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

// A whole number, decimal or hex after "0x"; 0 when it does not parse or does not fit.
template <typename Int>
Int readInt(std::string_view text) {
    text = skipBlanks(text);
    const bool negative = !text.empty() && text.front() == '-';
    if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc()) return 0;
    if constexpr (std::is_signed_v<Int>) {
        const uint64_t top = static_cast<uint64_t>(std::numeric_limits<Int>::max());
        if (magnitude > top + (negative ? 1 : 0)) return 0;
        return negative ? static_cast<Int>(-static_cast<int64_t>(magnitude - 1) - 1) : static_cast<Int>(magnitude);
    } else {
        if (magnitude > std::numeric_limits<Int>::max()) return 0;
        return negative ? static_cast<Int>(0 - magnitude) : static_cast<Int>(magnitude);
    }
}

// The line's non-empty fields (strtok's rule: runs of "," count as one).
class CSVTokenizer {
  public:
    explicit CSVTokenizer(const std::string& line) : line_(line) {
        size_t at = 0;
        while (at < line.size()) {
            const size_t end = std::min(line.find(',', at), line.size());
            if (end > at) tokens_.emplace_back(line.data() + at, end - at);
            at = end + 1;
        }
    }

    bool hasNext() const { return next_ < tokens_.size(); }
    size_t left() const { return tokens_.size() - next_; }

    std::string_view next() {
        if (!hasNext()) throw std::logic_error("parse quote token error:" + line_);
        return tokens_[next_++];
    }
    double nextDouble() { return readDouble(next()); }
    int64_t nextTime() { return CSVFormat::timeTextToMs(std::string(next())); }

    // A level count and its pairs; a count the fields left cannot hold is refused before
    // anything is sized by it.
    uint32_t nextCount(const char* side) {
        const uint32_t count = readInt<uint32_t>(next());
        if (count > left() / 2) {
            throw std::logic_error(std::string("parse quote token error:") + side + " count " +
                                   std::to_string(count) + " beyond the fields left");
        }
        return count;
    }
    void nextLevels(std::vector<QtyPrice>& levels, uint32_t count) {
        levels.resize(count);
        for (QtyPrice& level : levels) {
            level.quantity = nextDouble();
            level.price = nextDouble();
        }
    }

  private:
    const std::string& line_;
    std::vector<std::string_view> tokens_;
    size_t next_ = 0;
};

}  // namespace

int64_t CSVFormat::timeTextToMs(const std::string& text) {
    const size_t dash = text.rfind('-');
    if (dash == std::string::npos) return -1;
    const int64_t millis = readInt<int64_t>(std::string_view(text).substr(dash + 1));
    const int64_t seconds = kiv::RZ_Util::parseTimeSec(text.substr(0, dash), "%Y%m%d-%H%M%S");
    int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(ms, millis, &ms)) return 0;
    return ms;
}

std::string CSVFormat::serialize(const Quote& q) {
    std::string out;
    out.reserve(256 + 24 * (q.bids.size() + q.asks.size()));
    putTime(out, q.timeExch);
    out += q.symbol;
    out.push_back(',');
    for (double v : {q.bid, q.ask, q.bidVol, q.askVol, q.last, q.lastVolume, q.lastTurnover, q.totalVolume,
                     q.totalTurnover, q.high, q.low, q.open, q.close}) {
        putDecimal(out, v);
    }
    putTime(out, q.timeStamp);
    putTime(out, q.timeSent);
    putInt(out, q.tradeDate);
    putTime(out, q.timeExch);
    putInt(out, q.stale ? 1 : 0);
    putDecimal(out, q.ceil);
    putDecimal(out, q.floor);
    putDecimal(out, q.position);
    putLevels(out, q.bids);
    putLevels(out, q.asks);
    putInt(out, q.sequenceNo);
    putShort(out, q.preClose);
    putShort(out, q.preSettle);
    putShort(out, q.settle);
    putInt(out, q.timeSpan);
    return out;
}

bool CSVFormat::deserialize(const std::string& line, Quote& q, int64_t& timeMs) {
    try {
        CSVTokenizer in(line);
        timeMs = in.nextTime();
        q.symbol = std::string(in.next());
        for (double* field : {&q.bid, &q.ask, &q.bidVol, &q.askVol, &q.last, &q.lastVolume, &q.lastTurnover,
                              &q.totalVolume, &q.totalTurnover, &q.high, &q.low, &q.open, &q.close}) {
            *field = in.nextDouble();
        }
        q.timeStamp = in.nextTime();
        q.timeSent = in.nextTime();
        q.tradeDate = readInt<int32_t>(in.next());
        q.timeExch = in.nextTime();
        q.stale = readInt<int64_t>(in.next()) != 0;
        q.ceil = in.nextDouble();
        q.floor = in.nextDouble();
        q.position = in.nextDouble();
        const uint32_t bidSize = in.nextCount("bid");
        in.nextLevels(q.bids, bidSize);
        const uint32_t askSize = readInt<uint32_t>(in.next());
        if (askSize != bidSize) {
            std::cout << "deserialize3 error ! uiAskSize=" << askSize << "|uiBidSize=" << bidSize << std::endl;
            q = Quote();
            timeMs = 0;
            return false;
        }
        in.nextLevels(q.asks, askSize);  // as many as the bids, which the fields held
        if (!in.hasNext()) return true;
        q.sequenceNo = readInt<int64_t>(in.next());
        for (double* field : {&q.preClose, &q.preSettle, &q.settle}) {
            if (!in.hasNext()) return true;
            *field = in.nextDouble();
        }
        if (in.hasNext()) q.timeSpan = readInt<int32_t>(in.next());
        return true;
    } catch (const std::exception& e) {
        KIV_CLOG("error", any) << e.what() << ", data:" << line << std::endl;
        return false;
    }
}

}  // namespace algo
