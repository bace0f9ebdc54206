// The CSV tick line of algo::CSVFormat and the time text it carries.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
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

// Below 2^32 a double's spacing is at most 2^-20, so its shortest decimal lies within 2^-21 of
// it: when that decimal has at most six fraction digits it is also "%f"'s rounding, trimmed.
// The shortest form is the cheaper conversion by far.
bool putShortestFixed(std::string& out, double value) {
    if (!(std::fabs(value) < 4294967296.0)) return false;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return false;
    const std::string_view text(buf, end - buf);
    const size_t point = text.find('.');
    if (point != std::string_view::npos && text.size() - point - 1 > 6) return false;
    out.append(text);
    out.push_back(',');
    return true;
}

// "%f" with the trailing zeros (and a bare point) removed: 1.5, 2, 0, 10.25.
void putDecimal(std::string& out, double value) {
    if (putShortestFixed(out, value)) return;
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

void putDigits(char* at, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

// The market-time text of a non-negative epoch ms with a four-digit year, from the civil
// calendar arithmetic instead of the C library's (which takes the time zone lock); false
// leaves other instants to the shared formatter.
bool putMarketTimeText(std::string& out, int64_t ms) {
    using namespace std::chrono;
    constexpr int64_t kDaySeconds = 86400;
    if (ms < 0 || ms > 253402300799999) return false;  // up to 9999-12-31 23:59:59.999 UTC
    const int64_t local = ms / 1000 + kiv::RZ_Util::zoneOffset();
    const int64_t dayNumber = local >= 0 ? local / kDaySeconds : -((-local + kDaySeconds - 1) / kDaySeconds);
    const int64_t second = local - dayNumber * kDaySeconds;
    const year_month_day date{sys_days{days{dayNumber}}};
    const int year = static_cast<int>(date.year());
    if (year < 1000 || year > 9999) return false;
    char text[20];
    putDigits(text, year, 4);
    putDigits(text + 4, static_cast<unsigned>(date.month()), 2);
    putDigits(text + 6, static_cast<unsigned>(date.day()), 2);
    text[8] = '-';
    putDigits(text + 9, second / 3600, 2);
    putDigits(text + 11, second / 60 % 60, 2);
    putDigits(text + 13, second % 60, 2);
    text[15] = '-';
    putDigits(text + 16, ms % 1000, 3);
    text[19] = ',';
    out.append(text, sizeof text);
    return true;
}

void putTime(std::string& out, int64_t ms) {
    if (putMarketTimeText(out, ms)) return;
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

// Digits only, as a number; -1 when a byte is not a digit.
int64_t digitsAt(std::string_view text, size_t at, size_t width) {
    int64_t value = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The plain "YYYYMMDD-HHMMSS-mmm" text of a real moment with a four-digit year, by the civil
// calendar's arithmetic; nothing for any other text, which the general parser then reads (its
// leniencies and its normalising of days such as February 30 included).
std::optional<int64_t> plainTimeTextToMs(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != 19 || text[8] != '-' || text[15] != '-') return std::nullopt;
    const int64_t yearNumber = digitsAt(text, 0, 4), monthNumber = digitsAt(text, 4, 2),
                  dayNumber = digitsAt(text, 6, 2), hour = digitsAt(text, 9, 2), minute = digitsAt(text, 11, 2),
                  second = digitsAt(text, 13, 2), millis = digitsAt(text, 16, 3);
    if (yearNumber < 1000 || monthNumber < 0 || dayNumber < 0 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || millis < 0) {
        return std::nullopt;
    }
    const year_month_day date{year{static_cast<int>(yearNumber)}, month{static_cast<unsigned>(monthNumber)},
                              day{static_cast<unsigned>(dayNumber)}};
    if (!date.ok()) return std::nullopt;
    const int64_t days = sys_days{date}.time_since_epoch().count();
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - kiv::RZ_Util::zoneOffset();
    return seconds * 1000 + millis;
}

int64_t msOfTimeText(std::string_view text) {
    if (const std::optional<int64_t> ms = plainTimeTextToMs(text)) return *ms;
    const size_t dash = text.rfind('-');
    if (dash == std::string_view::npos) return -1;
    const int64_t millis = readInt<int64_t>(text.substr(dash + 1));
    const int64_t seconds = kiv::RZ_Util::parseTimeSec(std::string(text.substr(0, dash)), "%Y%m%d-%H%M%S");
    int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(ms, millis, &ms)) return 0;
    return ms;
}

// The line's non-empty fields (strtok's rule: runs of "," count as one), found as they are
// asked for.
class CSVTokenizer {
  public:
    explicit CSVTokenizer(const std::string& line) : line_(line), at_(line.data()), end_(line.data() + line.size()) {
        skipSeparators();
    }

    bool hasNext() const { return at_ < end_; }
    // Whether at least `wanted` fields follow; stops counting once they are found.
    bool holds(uint64_t wanted) const {
        uint64_t fields = 0;
        for (const char* p = at_; p < end_ && fields < wanted; ++p) {
            if (*p != ',' && (p == at_ || p[-1] == ',')) ++fields;
        }
        return fields >= wanted;
    }

    std::string_view next() {
        if (!hasNext()) throw std::logic_error("parse quote token error:" + line_);
        const char* start = at_;
        while (at_ < end_ && *at_ != ',') ++at_;
        const std::string_view field(start, at_ - start);
        skipSeparators();
        return field;
    }
    double nextDouble() { return readDouble(next()); }
    int64_t nextTime() { return msOfTimeText(next()); }

    // A level count and its pairs; a count the fields left cannot hold is refused before
    // anything is sized by it.
    uint32_t nextCount(const char* side) {
        const uint32_t count = readInt<uint32_t>(next());
        if (!holds(2 * static_cast<uint64_t>(count))) {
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
    void skipSeparators() {
        while (at_ < end_ && *at_ == ',') ++at_;
    }

    const std::string& line_;
    const char* at_;
    const char* end_;
};

}  // namespace

int64_t CSVFormat::timeTextToMs(const std::string& text) { return msOfTimeText(text); }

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
        q.symbol.assign(in.next());
        q.symbolId = 0;  // the quote read into may have held another symbol's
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
