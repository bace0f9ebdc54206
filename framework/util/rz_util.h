#pragma once
// Static text, number and time helpers shared by the whole system.
//
// Market time. The platform's dates and clock times are those of its markets' zone, UTC+8, a
// fixed offset (the exchanges keep no daylight saving). Every conversion between seconds and
// calendar fields here goes through that one offset (toLocalTm, formatTime with seconds,
// formatNow, msToStamp, parseTimeSec, dateToMs), whatever the machine's time zone, so trade
// dates, session stops and stamps are the same on every machine. Tests may choose another
// offset with setZoneOffset before the first conversion.
//
// The machine's own zone stays for what people read and schedule on that machine: msToString,
// nowString and formatMachineTime (log line times, log file periods); cron uses it too.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/util/rz_platform.h"

namespace kiv {

class RZ_Util {
  public:
    // ---- conversions to text ------------------------------------------------------------
    // Generic form: standard stream insertion with default flags. Specialised below for char,
    // bool, short, unsigned short, int, unsigned int, long long and double.
    template <typename T>
    static std::string toString(const T& value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
    // Every element followed by one blank.
    static std::string toString(const std::vector<std::string>& list);
    // " [" + key + "]=[" + value + "] " for every entry in key order.
    static std::string toString(const std::map<std::string, int>& map);
    // The value in fixed notation with that many decimals ("%f" has six), whatever the process
    // locale; empty for a precision outside 0..17.
    static std::string toFixedString(double value, int decimals = 6);

    // ---- spinning waits -----------------------------------------------------------------
    // One step of a spinning wait: a pause that lets the sibling hardware thread run.
    static void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Watches `ready` for up to `wait` instead of sleeping at once: true as soon as it holds.
    // Pauses only: a yield of the processor lets the scheduler run others for a whole slice
    // first, which on a busy machine costs milliseconds where the sleep and wake-up it saves
    // cost microseconds.
    template <typename Ready>
    static bool spinWait(std::chrono::microseconds wait, Ready&& ready) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) return true;
                cpuRelax();
            }
            if (std::chrono::steady_clock::now() >= until) return ready();
        }
    }

    // ---- arithmetic ---------------------------------------------------------------------
    // a + b, held at the int64 limits instead of wrapping (times plus intervals from callers).
    static int64_t addSaturated(int64_t a, int64_t b) noexcept {
        int64_t sum = 0;
        if (!__builtin_add_overflow(a, b, &sum)) return sum;
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    // The same bits: a change check where NaN equals NaN and -0 differs from +0.
    static bool sameBits(double a, double b) noexcept {
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    }

    // ---- conversions from text ----------------------------------------------------------
    // Never fail: what cannot be read gives 0. Specialised for int and long long (base 16
    // after a leading "0x", else base 10 from the start, stopping at the first character that
    // does not fit), unsigned int (the same rule), unsigned long long and bool (through a text
    // stream; bool is true only for the number 1) and std::string (the text itself). Any other
    // type is read through a text stream; an empty text counts as "0".
    template <typename T>
    static T fromString(const std::string& text) {
        std::istringstream in(text.empty() ? std::string("0") : text);
        T value{};
        in >> value;
        return value;
    }

    // ---- other text operations ----------------------------------------------------------
    // The pieces between any of the separator characters; empty pieces only with keepEmpty.
    static std::vector<std::string> split(const std::string& text, const std::string& separators,
                                          bool keepEmpty = false);
    // With asSet, every leading/trailing character found in `chars` goes; without, `chars` is
    // one string removed once from each end where present.
    static std::string trim(const std::string& text, const std::string& chars = " \r\n\t",
                            bool asSet = true);
    static std::string trimLeft(const std::string& text, const std::string& chars = " \r\n\t",
                                bool asSet = true);
    static std::string trimRight(const std::string& text, const std::string& chars = " \r\n\t",
                                 bool asSet = true);
    // Every occurrence of `from` replaced by `to`, left to right, resuming after the inserted
    // text; an empty `from` leaves the text unchanged.
    static std::string replace(const std::string& text, const std::string& from,
                               const std::string& to);
    static std::string lower(const std::string& text);
    static std::string upper(const std::string& text);
    static bool isDigits(const std::string& text);
    // Two lower-case hex digits and the separator per byte, a line feed after every
    // `lineLength`-th byte when it is not 0.
    static std::string toHex(const std::string& bytes, const std::string& separator = "",
                             size_t lineLength = 0);
    static std::string toHex(const void* bytes, size_t length, const std::string& separator = "",
                             size_t lineLength = 0);
    // The byte of the first two hexadecimal digits; 0 when the text is shorter than two.
    static unsigned char hexToByte(const std::string& text);
    static bool equal(float a, float b, float epsilon = 0.000001f);
    // '*' stands for one or more characters up to the next '.' (address patterns such as
    // 192.168.*.*).
    static bool matchPattern(const std::string& text, const std::string& pattern);
    static bool matchAny(const std::string& text, const std::vector<std::string>& patterns);
    // Other names under which callers know the same two operations.
    static bool matchIpPattern(const std::string& text, const std::string& pattern) {
        return matchPattern(text, pattern);
    }
    static bool matchIpPattern(const std::string& text, const std::vector<std::string>& patterns) {
        return matchAny(text, patterns);
    }

    // ---- time (ms: milliseconds since 1970-01-01 UTC) -----------------------------------
    static void gettimeofday(RZ_TimeVal& tv);
    static int64_t nowMs();
    static int64_t nowUs();
    // "YYYY-MM-DD HH:MM:SS.mmm" in the machine's time zone.
    static std::string msToString(int64_t ms);
    static std::string nowString();
    // Broken-down market time of the seconds: seconds + zone offset, broken down as UTC.
    static void toLocalTm(int64_t seconds, struct tm& out);
    static struct tm toLocalTm(int64_t seconds);
    // strftime into a zeroed buffer of 255 characters.
    static std::string formatTime(const struct tm& time, const std::string& format);
    // The seconds in market time, formatted.
    static std::string formatTime(int64_t seconds, const std::string& format);
    // The current second in market time, formatted ("%Y%m%d": the market's today).
    static std::string formatNow(const std::string& format = "%Y%m%d");
    // The seconds in the machine's time zone (daylight saving included), formatted.
    static std::string formatMachineTime(int64_t seconds, const std::string& format);
    // "YYYYmmdd-HHMMSS-mmm" in market time.
    static std::string msToStamp(int64_t ms);
    // The three pieces of msToStamp; false (outputs untouched) unless there are exactly three.
    static bool splitStamp(int64_t ms, std::string& date, std::string& time, std::string& millis);
    // HHMMSS of msToStamp, or "000000".
    static std::string msToTimeText(int64_t ms);
    // 0 when the whole format matched (text may follow), -1 when not; fields the format does
    // not set keep the caller's values.
    static int parseTime(const std::string& text, const std::string& format, struct tm& out);
    // Seconds since 1970 of the text read as market time; 0 when it does not parse.
    static int64_t parseTimeSec(const std::string& text, const std::string& format);
    // Milliseconds of a "YYYYmmdd[HHMMSS]" or "YYYY-mm-dd[HHMMSS]" text (a date alone is its
    // midnight in market time).
    static int64_t dateToMs(const std::string& text);

    // The markets' zone: UTC+8, a fixed offset.
    static constexpr int64_t kMarketZoneOffset = 8 * 3600;
    // The process-wide zone offset of market time in seconds (kMarketZoneOffset unless a test
    // set another). A plain read: no zone look-up per conversion.
    static int64_t zoneOffset() { return zoneOffset_.load(std::memory_order_relaxed); }
    // Chooses another offset for the whole process (tests: a market at another offset). Call it
    // before the first conversion; values already converted are not revisited.
    static void setZoneOffset(int64_t seconds) {
        zoneOffset_.store(seconds, std::memory_order_relaxed);
    }

  private:
    static std::atomic<int64_t> zoneOffset_;
};

template <>
std::string RZ_Util::toString<char>(const char& value);
template <>
std::string RZ_Util::toString<bool>(const bool& value);
template <>
std::string RZ_Util::toString<short>(const short& value);
template <>
std::string RZ_Util::toString<unsigned short>(const unsigned short& value);
template <>
std::string RZ_Util::toString<int>(const int& value);
template <>
std::string RZ_Util::toString<unsigned int>(const unsigned int& value);
template <>
std::string RZ_Util::toString<long long>(const long long& value);
template <>
std::string RZ_Util::toString<double>(const double& value);

template <>
int RZ_Util::fromString<int>(const std::string& text);
template <>
long long RZ_Util::fromString<long long>(const std::string& text);
template <>
unsigned int RZ_Util::fromString<unsigned int>(const std::string& text);
template <>
unsigned long long RZ_Util::fromString<unsigned long long>(const std::string& text);
// int64_t and uint64_t are long and unsigned long on Linux: the same rules as long long and
// unsigned long long.
template <>
long RZ_Util::fromString<long>(const std::string& text);
template <>
unsigned long RZ_Util::fromString<unsigned long>(const std::string& text);
template <>
bool RZ_Util::fromString<bool>(const std::string& text);
template <>
std::string RZ_Util::fromString<std::string>(const std::string& text);

// Every element followed by one blank, as RZ_Util::toString writes a list.
inline std::string vectorToString(const std::vector<std::string>& list) { return RZ_Util::toString(list); }

}  // namespace kiv
