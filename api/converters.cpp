/*
 * Translates between the API's texts and the engine's integer codes by linear search through small
 * constant tables, with code_of serving one direction and text_of the other. Price levels are
 * parsed by hand because they combine a prefix and a number. The bar span functions convert a
 * length in seconds to a pair of bar type and count and back. The tables are compile-time
 * constants and nothing else is shared, so calls do not affect each other.
 */
#include "api/converters.h"

#include <span>
#include <stdexcept>
#include <string_view>

namespace Tavrin {
namespace {

// The code is 64 bits wide so that text_of can compare it with a length in seconds without
// narrowing.
struct TextCode {
    std::string_view text;
    int64_t code;
};

// This table and those below are read front to back and the first match wins, so a text or code
// searched for must appear once per table.
constexpr TextCode kSides[] = {{"buy", 1}, {"sell", 2}};
constexpr TextCode kPositionSides[] = {{"long", 1}, {"short", 2}};
constexpr TextCode kPriceModes[] = {{"pre", 1}, {"real", 0}, {"post", 2}};
constexpr TextCode kTimesInForce[] = {{"FAK", 4}, {"DAY", 1}, {"FOK", 5}};
constexpr TextCode kTimespans[] = {{"1day", 86400}, {"1min", 60},    {"5min", 300},
                                   {"15min", 900},  {"30min", 1800}, {"60min", 3600}};
// Covers the same lengths as kTimespans under other names; a length added to one needs an entry in
// the other to be known in both forms.
constexpr TextCode kBarIntervalNames[] = {{"BAR_MIN_1", 60},    {"BAR_MIN_5", 300},
                                          {"BAR_MIN_15", 900},  {"BAR_MIN_30", 1800},
                                          {"BAR_MIN_60", 3600}, {"BAR_DAY_1", 86400}};
constexpr int kMinuteSpans[] = {1, 5, 15, 30, 60};

constexpr const char* kPositionSideRejection = "position side only support {'short', 'long'}";
constexpr const char* kPriceModeRejection = "price mode only support {'pre', 'real', 'post'}";
constexpr const char* kTimeInForceRejection = "time in force side only support {'FAK', 'DAY', 'FOK}";
constexpr const char* kTimespanRejection =
    "interval only support {'1day', '1min', '5min', '15min', '30min', '60min'}";
constexpr const char* kPriceLevelRejection =
    "order price mode only support {'bid1'~'bid10', 'ask1'~'ask10'}";
constexpr const char* kPriceLevelPrefixRejection =
    "price mode only support {'bid1'~'bid10', 'ask1'~'ask10'}";
constexpr const char* kTimespanPairRejection = "unsupported time span!!!";

constexpr int kSecondsPerDay = 86400;
constexpr int kSecondsPerMinute = 60;

// The caller supplies the rejection text, since the table alone does not say which argument was
// wrong.
int code_of(std::span<const TextCode> table, const std::string& text, const char* rejection) {
    for (const TextCode& entry : table) {
        if (entry.text == text) return static_cast<int>(entry.code);
    }
    throw std::logic_error(rejection);
}

std::string text_of(std::span<const TextCode> table, int64_t code) {
    for (const TextCode& entry : table) {
        if (entry.code == code) return std::string(entry.text);
    }
    return {};
}

// Returns true for an empty text, so the caller has to make sure there is at least one character.
bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

int position_side_from_string(const std::string& text) {
    return text.empty() ? 1 : code_of(kPositionSides, text, kPositionSideRejection);
}

int price_mode_from_string(const std::string& text) {
    return text.empty() ? 1 : code_of(kPriceModes, text, kPriceModeRejection);
}

int time_in_force_from_string(const std::string& text) {
    return text.empty() ? 0 : code_of(kTimesInForce, text, kTimeInForceRejection);
}

// Has no default, unlike the neighbouring parsers: an empty text is rejected like any unknown one.
int timespan_to_seconds(const std::string& text) {
    return code_of(kTimespans, text, kTimespanRejection);
}

// Bids map to 1..10 and asks to 101..110, which leaves 0 free for no level. For "ask3" the prefix
// sets base to 100, the digits give 3, and the result is 103.
int price_level_from_string(const std::string& text) {
    if (text.empty()) return 0;
    // Guarantees a full prefix and at least one character after it, so std::stoi below never sees
    // an empty text.
    if (text.size() <= 3) throw std::logic_error(kPriceLevelRejection);
    const std::string_view prefix = std::string_view(text).substr(0, 3);
    int base = 0;
    if (prefix == "bid") {
        base = 0;
    } else if (prefix == "ask") {
        base = 100;
    } else {
        throw std::logic_error(kPriceLevelPrefixRejection);
    }
    const std::string digits = text.substr(3);
    // std::stoi alone would accept "+3", " 3" or "3x" as 3.
    if (!all_digits(digits)) throw std::logic_error(kPriceLevelRejection);
    const int level = std::stoi(digits);  // too many digits: std::out_of_range
    if (level < 1 || level > 10) throw std::logic_error(kPriceLevelRejection);
    return base + level;
}

std::string side_name(int code) { return text_of(kSides, code); }
std::string position_side_name(int code) { return text_of(kPositionSides, code); }
std::string time_in_force_name(int code) { return text_of(kTimesInForce, code); }
std::string seconds_to_timespan(int64_t seconds) { return text_of(kTimespans, seconds); }
std::string bar_interval_name(const int& seconds) { return text_of(kBarIntervalNames, seconds); }

// Counts are whole units, with the remainder dropped: 300 gives minute type and 5, 3600 gives
// minute type and 60, 172800 gives day type and 2. Tick is chosen only for exactly 0.
void bar_span_from_seconds(int64_t seconds, int& bar_type, int& count) {
    if (seconds >= kSecondsPerDay) {
        bar_type = BAR_TYPE_DAY;
        count = static_cast<int>(seconds / kSecondsPerDay);
    } else if (seconds == 0) {
        bar_type = BAR_TYPE_TICK;
        count = 0;
    } else {
        bar_type = BAR_TYPE_MINUTE;
        count = static_cast<int>(seconds / kSecondsPerMinute);
    }
}

int64_t bar_span_to_seconds(int bar_type, int count) {
    // 64-bit product: a large day count must not wrap.
    if (bar_type == BAR_TYPE_MINUTE) return static_cast<int64_t>(count) * kSecondsPerMinute;
    if (bar_type == BAR_TYPE_TICK) return 0;
    // Any type other than minute and tick is counted in days.
    return static_cast<int64_t>(count) * kSecondsPerDay;
}

// Accepts just the pairs that have a text timespan_to_seconds can read back. Minute with 5 gives
// "5min"; minute with 10, day with 2 and tick with any count throw.
std::string bar_span_to_timespan(int bar_type, int count) {
    if (bar_type == BAR_TYPE_MINUTE) {
        for (int span : kMinuteSpans) {
            if (span == count) return std::to_string(count) + "min";
        }
    } else if (bar_type == BAR_TYPE_DAY && count == 1) {
        return "1day";
    }
    throw std::logic_error(kTimespanPairRejection);
}

std::string make_underscore_key(const std::string& text, int64_t n) {
    return text + "_" + std::to_string(n);
}

}  // namespace Tavrin
