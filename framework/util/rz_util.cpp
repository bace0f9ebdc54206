/*
 * Converts values to and from text, edits and matches strings, and formats and parses times.
 * Numbers are read leniently: text that is no number gives 0 or false instead of an error, and the
 * strtoll-based readers leave errno as it was. Most time functions shift UTC seconds by the shared
 * zoneOffset_ and then split them with gmtime, which keeps the machine's own zone out; msToString
 * and formatMachineTime use the machine's zone instead. Stamps are built in msToStamp, and
 * splitStamp and msToTimeText take their parts from its output.
 */
#include "framework/util/rz_util.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/util/rz_time_parse.h"

namespace kiv {

// ---- conversions to text -------------------------------------------------------------------

template <>
std::string RZ_Util::toString<char>(const char& value) {
    // A zero char gives the empty text, not a string holding one zero byte.
    return value == '\0' ? std::string() : std::string(1, value);
}

template <>
std::string RZ_Util::toString<bool>(const bool& value) {
    return value ? "1" : "0";
}

template <>
std::string RZ_Util::toString<short>(const short& value) {
    return std::to_string(static_cast<int>(value));
}

template <>
std::string RZ_Util::toString<unsigned short>(const unsigned short& value) {
    return std::to_string(static_cast<unsigned int>(value));
}

template <>
std::string RZ_Util::toString<int>(const int& value) {
    return std::to_string(value);
}

template <>
std::string RZ_Util::toString<unsigned int>(const unsigned int& value) {
    return std::to_string(value);
}

template <>
std::string RZ_Util::toString<long long>(const long long& value) {
    return std::to_string(value);
}

std::string RZ_Util::toFixedString(double value, int decimals) {
    // Up to 17 decimals the longest result, a sign, 309 digits, the point and the decimals, fits
    // the buffer below.
    if (decimals < 0 || decimals > 17) return std::string();
    // Through to_chars rather than "%f": a host may set LC_NUMERIC to a decimal comma.
    char buffer[512];  // enough for every double in fixed notation (DBL_MAX has 309 digits)
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   std::chars_format::fixed, decimals);
    if (ec != std::errc()) return std::string();
    // to_chars writes no terminator, so the end pointer sets the length.
    return std::string(buffer, end);
}

template <>
std::string RZ_Util::toString<double>(const double& value) {
    std::string text = toFixedString(value, 6);
    // Trailing zeros go only when there is a point: 2.5 becomes "2.500000" and then "2.5", 3
    // becomes "3." and then "3". Values below the sixth decimal are rounded away, and "inf" or
    // "nan" pass unchanged.
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::string RZ_Util::toString(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) {
        out += item;
        // The space follows every item, the last one included.
        out += ' ';
    }
    return out;
}

std::string RZ_Util::toString(const std::map<std::string, int>& map) {
    std::string out;
    for (const auto& [key, value] : map) {
        // Each entry has a space on both sides, so two entries are two spaces apart: " [a]=[1]
        // [b]=[2] ".
        out += " [";
        out += key;
        out += "]=[";
        out += std::to_string(value);
        out += "] ";
    }
    return out;
}

// ---- conversions from text -----------------------------------------------------------------

namespace {

// Only a lower-case x at the very start counts; "0X10" and "-0x10" are read as decimal and give 0.
bool hasHexPrefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && text[1] == 'x';
}

// strtoll with errno left as it was; saturates on overflow.
long long readSigned64(const std::string& text) {
    int saved = errno;
    long long value = hasHexPrefix(text) ? std::strtoll(text.c_str(), nullptr, 16)
                                         : std::strtoll(text.c_str(), nullptr, 10);
    errno = saved;
    return value;
}

// As strtoull does, a minus sign is accepted and wraps: "-1" reads as the largest value. Overflow
// gives the largest value too.
unsigned long long readUnsigned64(const std::string& text) {
    int saved = errno;
    unsigned long long value = hasHexPrefix(text) ? std::strtoull(text.c_str(), nullptr, 16)
                                                  : std::strtoull(text.c_str(), nullptr, 10);
    errno = saved;
    return value;
}

}  // namespace

// 32-bit reads keep the low 32 bits of the 64-bit reading (as atoi and strtol do on Linux), so
// "0xFFFFFFFF" reads as -1; 64-bit reads saturate.
template <>
int RZ_Util::fromString<int>(const std::string& text) {
    if (text.empty()) return 0;
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(readSigned64(text))));
}

template <>
long long RZ_Util::fromString<long long>(const std::string& text) {
    if (text.empty()) return 0;
    return readSigned64(text);
}

template <>
long RZ_Util::fromString<long>(const std::string& text) {
    // Where long has 32 bits, the cast narrows the 64-bit reading.
    return static_cast<long>(fromString<long long>(text));
}

template <>
unsigned int RZ_Util::fromString<unsigned int>(const std::string& text) {
    if (text.empty()) return 0;
    // Keeps the low 32 bits: "4294967296" reads as 0.
    return static_cast<unsigned int>(readUnsigned64(text));
}

template <>
unsigned long long RZ_Util::fromString<unsigned long long>(const std::string& text) {
    // Read through a stream, which is decimal here: "0x10" gives 0, unlike the 32-bit reading.
    std::istringstream in(text.empty() ? std::string("0") : text);
    unsigned long long value = 0;
    in >> value;
    return value;
}

template <>
unsigned long RZ_Util::fromString<unsigned long>(const std::string& text) {
    return static_cast<unsigned long>(fromString<unsigned long long>(text));
}

template <>
bool RZ_Util::fromString<bool>(const std::string& text) {
    std::istringstream in(text.empty() ? std::string("0") : text);
    long long value = 0;
    in >> value;
    // Only a leading number equal to 1 is true: "1" and "01" are, "2" and "true" are not.
    return !in.fail() && value == 1;
}

template <>
std::string RZ_Util::fromString<std::string>(const std::string& text) {
    return text;
}

// ---- other text operations -----------------------------------------------------------------

std::vector<std::string> RZ_Util::split(const std::string& text, const std::string& separators,
                                        bool keepEmpty) {
    // Every character of separators splits on its own. "a,,b" gives "a", "", "b" with keepEmpty
    // and "a", "b" without. An empty text gives one empty piece or none.
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (true) {
        // Without separators the whole text is one piece.
        size_t sep = separators.empty() ? std::string::npos : text.find_first_of(separators, pos);
        std::string piece =
            sep == std::string::npos ? text.substr(pos) : text.substr(pos, sep - pos);
        if (keepEmpty || !piece.empty()) pieces.push_back(std::move(piece));
        if (sep == std::string::npos) break;
        // After a separator at the very end pos equals the size, which substr allows; the last
        // piece is then empty.
        pos = sep + 1;
    }
    return pieces;
}

std::string RZ_Util::trimLeft(const std::string& text, const std::string& chars, bool asSet) {
    // As a set, every leading character found in chars goes; otherwise chars is one prefix,
    // removed at most once. With "x", "xxabc" becomes "abc" as a set and "xabc" as a prefix.
    if (asSet) {
        size_t first = text.find_first_not_of(chars);
        // Nothing but characters of the set: the result is empty.
        return first == std::string::npos ? std::string() : text.substr(first);
    }
    if (text.size() >= chars.size() && text.compare(0, chars.size(), chars) == 0) {
        return text.substr(chars.size());
    }
    return text;
}

std::string RZ_Util::trimRight(const std::string& text, const std::string& chars, bool asSet) {
    // The same two modes as trimLeft, applied to the end of the text.
    if (asSet) {
        size_t last = text.find_last_not_of(chars);
        return last == std::string::npos ? std::string() : text.substr(0, last + 1);
    }
    if (text.size() >= chars.size() &&
        text.compare(text.size() - chars.size(), chars.size(), chars) == 0) {
        return text.substr(0, text.size() - chars.size());
    }
    return text;
}

std::string RZ_Util::trim(const std::string& text, const std::string& chars, bool asSet) {
    if (text.empty()) return text;
    return trimRight(trimLeft(text, chars, asSet), chars, asSet);
}

std::string RZ_Util::replace(const std::string& text, const std::string& from,
                             const std::string& to) {
    // An empty search text would be found at every position without moving on, and the loop would
    // not end.
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        // Continues after the match in the source text, so inserted text is not searched again:
        // replacing "a" by "aa" ends, and "aaa" with "aa" to "b" gives "ba".
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::string RZ_Util::lower(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        // Changes ASCII letters only, so the bytes of UTF-8 characters stay intact whatever the
        // locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string RZ_Util::upper(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A sign, a space or a point makes it false. The length is not limited, so a true result does not
// mean that the number fits an integer type.
bool RZ_Util::isDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string RZ_Util::toHex(const std::string& bytes, const std::string& separator,
                           size_t lineLength) {
    return toHex(bytes.data(), bytes.size(), separator, lineLength);
}

std::string RZ_Util::toHex(const void* bytes, size_t length, const std::string& separator,
                           size_t lineLength) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    if (bytes == nullptr || length == 0) return out;
    // Two digits and a separator for each byte, plus one line break for each full line.
    out.reserve(length * (2 + separator.size()) + (lineLength ? length / lineLength : 0));
    // Unsigned bytes keep the shifted value in 0..15; a negative char would index before the digit
    // table.
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0x0F];
        // The separator follows the last byte as well: bytes 0a ff with ":" give "0a:ff:". A line
        // break likewise follows a full last line.
        out += separator;
        if (lineLength != 0 && (i + 1) % lineLength == 0) out += '\n';
    }
    return out;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // not a hexadecimal digit: counts as 0
}
}  // namespace

// Reads the first two characters and ignores the rest: "4f" gives 4 * 16 + 15 = 79.
unsigned char RZ_Util::hexToByte(const std::string& text) {
    if (text.size() < 2) return 0;
    return static_cast<unsigned char>(hexDigit(text[0]) * 16 + hexDigit(text[1]));
}

bool RZ_Util::equal(float a, float b, float epsilon) {
    // The bound is strict, so an epsilon of 0 makes even equal values differ; NaN equals nothing.
    return std::fabs(a - b) < epsilon;
}

// Matches names made of parts joined by dots, where '*' stands for the rest of one part. "a.b.c"
// matches "a.*.c" but not "a.*", because the star stops at the second dot. An empty text matches
// nothing, and an empty pattern matches any other text.
bool RZ_Util::matchPattern(const std::string& text, const std::string& pattern) {
    if (text.empty()) return false;
    if (pattern.empty()) return true;
    if (pattern.find('*') == std::string::npos) return text == pattern;

    size_t t = 0;
    size_t p = 0;
    while (t < text.size() && p < pattern.size()) {
        if (pattern[p] == '*') {
            if (text[t] == '.') return false;  // '*' needs at least one character
            while (t < text.size() && text[t] != '.') ++t;
            // The star has consumed all up to the next dot or the end, so a pattern character
            // after it must be that dot: "ab*c" does not match "abxc".
            ++p;
        } else {
            if (pattern[p] != text[t]) return false;
            ++t;
            ++p;
        }
    }
    // Both must be used up: for "a." and "a.*" the star is left over, which is no match.
    return t == text.size() && p == pattern.size();
}

bool RZ_Util::matchAny(const std::string& text, const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        if (matchPattern(text, pattern)) return true;
    }
    return false;
}

// ---- time ----------------------------------------------------------------------------------

void RZ_Util::gettimeofday(RZ_TimeVal& tv) {
    RZ_Platform::gettimeofday(tv);
}

int64_t RZ_Util::nowMs() {
    RZ_TimeVal tv;
    gettimeofday(tv);
    // 12 s and 345678 us give 12345; the rest of the microseconds is cut off, not rounded.
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

int64_t RZ_Util::nowUs() {
    RZ_TimeVal tv;
    gettimeofday(tv);
    return tv.tv_sec * 1000000 + tv.tv_usec;
}

std::string RZ_Util::msToString(int64_t ms) {
    struct tm local {};
    RZ_Platform::localtime(ms / 1000, local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<long>(ms % 1000));
    return buffer;
}

std::string RZ_Util::nowString() {
    return msToString(nowMs());
}

// Seconds added to UTC to get local time. One value serves the whole process, and being atomic it
// can be read while another thread changes it.
std::atomic<int64_t> RZ_Util::zoneOffset_{RZ_Util::kMarketZoneOffset};

void RZ_Util::toLocalTm(int64_t seconds, struct tm& out) {
    // An instant this near the ends of the range has no calendar date: it is treated as one
    // gmtime cannot convert, and out is left as it is.
    int64_t local = 0;
    if (__builtin_add_overflow(seconds, zoneOffset(), &local)) return;
    // gmtime of the shifted instant yields local fields without the machine's zone or daylight
    // saving: with an offset of 28800, second 0 reads as 08:00 on 1970-01-01.
    RZ_Platform::gmtime(local, out);
}

struct tm RZ_Util::toLocalTm(int64_t seconds) {
    // Starts from zeros, so an instant that cannot be converted gives defined fields.
    struct tm out {};
    toLocalTm(seconds, out);
    return out;
}

std::string RZ_Util::formatTime(const struct tm& time, const std::string& format) {
    char buffer[255];
    std::memset(buffer, 0, sizeof buffer);
    // strftime returns 0 when the result and its terminator do not fit, so an output of 255
    // characters or more comes back empty.
    size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &time);
    return std::string(buffer, n);
}

std::string RZ_Util::formatTime(int64_t seconds, const std::string& format) {
    struct tm local {};
    toLocalTm(seconds, local);
    return formatTime(local, format);
}

std::string RZ_Util::formatMachineTime(int64_t seconds, const std::string& format) {
    struct tm local {};
    RZ_Platform::localtime(seconds, local);
    return formatTime(local, format);
}

std::string RZ_Util::formatNow(const std::string& format) {
    RZ_TimeVal tv;
    gettimeofday(tv);
    return formatTime(tv.tv_sec, format);
}

std::string RZ_Util::msToStamp(int64_t ms) {
    // Floor division: before 1970 the milliseconds still count up from the named second.
    int64_t seconds = ms / 1000;
    int64_t remainder = ms % 1000;
    // For ms = -1 the division gives 0 and remainder -1, corrected to second -1 and 999; with
    // offset 0 the stamp is 19691231-235959-999.
    if (remainder < 0) {
        remainder += 1000;
        --seconds;
    }
    std::string text = formatTime(seconds, "%Y%m%d-%H%M%S-");
    char millis[16];
    std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(remainder));
    return text + millis;
}

bool RZ_Util::splitStamp(int64_t ms, std::string& date, std::string& time, std::string& millis) {
    // Relies on the stamp's form of date, time and milliseconds joined by '-'. The outputs are
    // written only when exactly three pieces come back.
    std::vector<std::string> pieces = split(msToStamp(ms), "-", false);
    if (pieces.size() != 3) return false;
    date = pieces[0];
    time = pieces[1];
    millis = pieces[2];
    return true;
}

std::string RZ_Util::msToTimeText(int64_t ms) {
    std::string date;
    std::string time;
    std::string millis;
    // The fallback reads the same as midnight, so a caller cannot tell the two apart.
    if (!splitStamp(ms, date, time, millis)) return "000000";
    return time;
}

int RZ_Util::parseTime(const std::string& text, const std::string& format, struct tm& out) {
    // Only a mismatch counts as failure; input left over after the format is used up is accepted.
    return rz_strptime(text.c_str(), format.c_str(), &out) != nullptr ? 0 : -1;
}

int64_t RZ_Util::parseTimeSec(const std::string& text, const std::string& format) {
    struct tm parsed {};
    // 0 stands for a mismatch, but is also the result for the epoch itself.
    if (parseTime(text, format, parsed) != 0) return 0;
    // The text is taken as local time: timegm reads its fields as UTC, and subtracting the offset
    // undoes the shift that toLocalTm makes.
    return RZ_Platform::timegm(parsed) - zoneOffset();
}

int64_t RZ_Util::dateToMs(const std::string& text) {
    // The appended zeros supply midnight, and the parser splits "01000000" into day 01 and time
    // 000000 because %d takes at most two digits. The day therefore needs two digits in the text,
    // or it would take in an added zero.
    const char* format = text.find('-') != std::string::npos ? "%Y-%m-%d%H%M%S" : "%Y%m%d%H%M%S";
    return parseTimeSec(text + "000000", format) * 1000;
}

}  // namespace kiv
