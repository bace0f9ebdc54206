/*
 * Builds the text in front of a log line and translates between level numbers and names. RZ_Logger
 * passes its flags and the line's level to writeLogHead, which appends the selected pieces to the
 * caller's buffer through a HeadWriter. The one state kept between calls is a per-thread cache of
 * the last formatted second, so threads share nothing here and no lock is taken.
 */
#include "framework/log/rz_logger.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "framework/base/rz_thread.h"
#include "framework/base/rz_time_provider.h"

namespace kiv {

namespace {

// Indexed by level number, so the order must follow kLogAny (0) to kLogKiv (6).
constexpr std::string_view kLevelNames[] = {"ANY",  "NONE_LOG", "ERROR", "WARN",
                                            "INFO", "DEBUG",    "KIV"};

// Fills a head within its size limit; pieces that do not fit are cut.
class HeadWriter {
  public:
    HeadWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    void put(std::string_view text) {
        // length_ never exceeds size_, so the subtraction cannot wrap. With 120 of 127 characters
        // used, a 10-character text adds 7.
        std::size_t n = std::min(text.size(), size_ - length_);
        std::copy_n(text.data(), n, buffer_ + length_);
        length_ += n;
    }
    void putNumber(int64_t value, int minDigits) {
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        // Zeros go in front up to minDigits: 7 with minDigits 3 becomes "007"; with 0 nothing is
        // padded.
        for (int pad = minDigits - static_cast<int>(end - digits); pad > 0; --pad) put("0");
        put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    std::size_t finish() {
        // The terminator may land at index size_, so the buffer needs size_ + 1 bytes.
        buffer_[length_] = '\0';
        return length_;
    }

  private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// "YYYY-MM-DD hh:mm:ss" of a second in the machine's local time (not market time). localtime_r
// runs once per second and thread; every other line of that second reuses the text.
std::string_view localSecondText(int64_t second) {
    struct Cache {
        int64_t second = INT64_MIN;
        char text[32] = {};
        int length = 0;
    };
    thread_local Cache cache;
    if (cache.second != second) {
        time_t t = static_cast<time_t>(second);
        struct tm local {};
        localtime_r(&t, &local);
        cache.length = std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02d %02d:%02d:%02d",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                     local.tm_hour, local.tm_min, local.tm_sec);
        // snprintf returns the untruncated length, or a negative value on error; the clamp keeps
        // the view inside text.
        cache.length = std::clamp(cache.length, 0, static_cast<int>(sizeof cache.text) - 1);
        cache.second = second;
    }
    return std::string_view(cache.text, static_cast<std::size_t>(cache.length));
}

}  // namespace

std::string_view logLevelName(int32_t level) {
    if (level < 0 || level > kLogKiv) return "LEVEL";
    return kLevelNames[level];
}

namespace log_detail {

std::size_t writeLogHead(char* buffer, std::size_t size, uint32_t flags, int32_t level) {
    HeadWriter head(buffer, size);
    RZ_TimeProvider* clock = RZ_TimeProvider::getInstance();
    // Tested first, so the millisecond form wins when both time flags are set.
    if (flags & RollWrapperInterface::HEAD_MS_TIME) {
        head.put(localSecondText(clock->getNow()));
        head.put(".");
        head.putNumber(clock->nowMs() % 1000, 3);
        head.put(kSeparator);
    } else if (flags & RollWrapperInterface::HEAD_TIME) {
        head.put(localSecondText(clock->getNow()));
        head.put(kSeparator);
    }
    if (flags & RollWrapperInterface::HEAD_THREAD) {
        head.putNumber(RZ_Thread::currentThreadId(), 0);
        head.put(kSeparator);
    }
    if (flags & RollWrapperInterface::HEAD_LEVEL) {
        head.put(logLevelName(level));
        head.put(kSeparator);
    }
    return head.finish();
}

int32_t levelByName(const std::string& name) {
    struct Entry {
        std::string_view name;
        int32_t level;
    };
    // Not the inverse of logLevelName: level 1 is "NONE" here but "NONE_LOG" there, and "ANY" is
    // not accepted.
    static constexpr Entry kLevels[] = {{"ERROR", kLogError}, {"WARN", kLogWarn},
                                        {"DEBUG", kLogDebug}, {"NONE", kLogNone},
                                        {"INFO", kLogInfo},   {"KIV", kLogKiv}};
    for (const Entry& entry : kLevels) {
        if (entry.name == name) return entry.level;
    }
    return -1;
}

}  // namespace log_detail

}  // namespace kiv
