// Arbitrary time texts: rz_strptime with a format and an input split at the first NUL byte, a
// cron expression (parsed or refused with its exception; next times only move forward), and
// the public date and time conversions over the same text and over instants made of its bytes,
// extreme ones included. Only the documented exceptions may leave them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/util/rz_cron.h"
#include "framework/util/rz_time_parse.h"
#include "tavrin/time_util.h"

namespace {

void strptimeOf(const std::string& text) {
    const size_t split = text.find('\0');
    const std::string format = split == std::string::npos ? "%Y%m%d-%H%M%S" : text.substr(0, split);
    const std::string input = split == std::string::npos ? text : text.substr(split + 1);
    std::tm tm{};
    kiv::rz_strptime(input.c_str(), format.c_str(), &tm);
}

void cronOf(const std::string& text) {
    kiv::RZ_Cron cron;
    try {
        cron = kiv::RZ_Cron::makecron(text);
    } catch (const kiv::RZ_CronException&) {
        return;
    }
    int64_t time = 1700000000;
    for (int i = 0; i < 3; ++i) {
        const int64_t next = kiv::RZ_Cron::nextcron(cron, time);
        if (next < 0) break;
        if (next <= time) std::abort();
        time = next;
    }
}

void publicConversions(const std::string& text, int64_t ms) {
    using Tavrin::TimeUtil;
    TimeUtil::date_to_year(text);
    try {
        // Months, quarters and halves read characters 5-6: a shorter text raises out_of_range.
        for (const char* period : {"W", "M", "Q", "S", "Y", "D"}) TimeUtil::date_to(text, period);
        TimeUtil::date_to_month(text);
        TimeUtil::date_to_season(text);
        TimeUtil::date_to_half_year(text);
    } catch (const std::out_of_range&) {
    }
    TimeUtil::date_to_week(text);
    TimeUtil::date_to_weekday(text);
    TimeUtil::date_to_ms(text);
    TimeUtil::date_to_second(text);
    TimeUtil::time_string_to_ms(text);
    TimeUtil::next_date(text);
    TimeUtil::prev_date(text);
    TimeUtil::next_month(text);
    TimeUtil::prev_month(text);
    TimeUtil::next_year(text);
    TimeUtil::prev_year(text);

    TimeUtil::ms_to_time_string(ms);
    std::string date, time, millis;
    TimeUtil::get_section_from_ms(ms, date, time, millis);
    TimeUtil::get_date_from_ms(ms);
    TimeUtil::get_time_from_ms(ms);
    TimeUtil::ms_to_now_seconds(ms);
    TimeUtil::ms_to_now_ms(ms);
    TimeUtil::seconds_to_date_int(ms);
    TimeUtil::seconds_to_date_string(ms);
    TimeUtil::time_to_day_sec(ms, ms >> 7);
    const auto dateInt = static_cast<int32_t>(ms);
    TimeUtil::next_date(dateInt);
    TimeUtil::prev_date(dateInt);
    TimeUtil::next_date(dateInt, static_cast<int32_t>(ms >> 32) % 100000);
    TimeUtil::prev_date(dateInt, static_cast<int32_t>(ms >> 32) % 100000);
    for (char period : {'D', 'W', 'M', 'Q', 'S', 'Y', 'x'}) TimeUtil::last_date(dateInt, period);
    std::vector<int32_t> out;
    const std::vector<int32_t> dates = {dateInt, dateInt / 2, 20240102, static_cast<int32_t>(ms >> 32)};
    for (const char* period : {"W", "M", "Q", "S", "Y"}) {
        TimeUtil::get_match_period_days(dates, {period, static_cast<int32_t>(ms % 7) - 3}, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    strptimeOf(text);
    cronOf(text);
    int64_t ms = 0;
    std::memcpy(&ms, bytes, size < sizeof ms ? size : sizeof ms);
    publicConversions(text, ms);
    return 0;
}
