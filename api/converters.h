#pragma once

// Tables between the public API's texts ("long", "FAK", "1min", "bid3") and the engine's codes.
// Text to code matches exactly and case-sensitively and throws std::logic_error listing the
// accepted values; code to text gives "" for a code outside its table.

#include <cstdint>
#include <string>

namespace Tavrin {

// Bar types of the engine's bar-interval structs.
constexpr int BAR_TYPE_DAY = 0;
constexpr int BAR_TYPE_MINUTE = 2;
constexpr int BAR_TYPE_TICK = 4;

int position_side_from_string(const std::string& text);  // "" / "long" 1, "short" 2
int price_mode_from_string(const std::string& text);     // "" / "pre" 1, "real" 0, "post" 2
int time_in_force_from_string(const std::string& text);  // "" 0, "DAY" 1, "FAK" 4, "FOK" 5
int timespan_to_seconds(const std::string& text);        // "1min" 60 ... "1day" 86400
int price_level_from_string(const std::string& text);    // "" 0, "bidN" N, "askN" 100 + N

std::string side_name(int code);
std::string position_side_name(int code);
std::string time_in_force_name(int code);
std::string seconds_to_timespan(int64_t seconds);
// Name of the local bar table of an interval ("BAR_MIN_5").
std::string bar_interval_name(const int& seconds);

void bar_span_from_seconds(int64_t seconds, int& bar_type, int& count);
int64_t bar_span_to_seconds(int bar_type, int count);
std::string bar_span_to_timespan(int bar_type, int count);
// text + "_" + n, the key of a symbol and a bar length.
std::string make_underscore_key(const std::string& text, int64_t n);

}  // namespace Tavrin
