#pragma once
// Arithmetic on session times that come from outside: times of day and moments read from
// reference data may hold any int64, so sums and scalings wrap rather than overflow.

#include <charconv>
#include <cstdint>
#include <string>

namespace algo::clock_math {

inline int64_t add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// A moment `seconds` of day after `midnightMs`.
inline int64_t atSeconds(int64_t midnightMs, int64_t seconds) { return add(midnightMs, mul(seconds, 1000)); }

// The int a date text stands for when the text is exactly its decimal form; false otherwise.
inline bool parseDate(const std::string& text, int32_t& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && std::to_string(value) == text;
}

// 0 for a text that is not a date's decimal form.
inline int32_t dateInt(const std::string& text) {
    int32_t value = 0;
    return parseDate(text, value) ? value : 0;
}

}  // namespace algo::clock_math
