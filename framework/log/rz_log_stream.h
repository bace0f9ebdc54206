#pragma once
// One log line under construction (LogStream) and the levels of the log.
//
// A statement takes a LogStream of a level from a logger, inserts values and ends the line with
// std::endl; the line is handed to the logger when the LogStream dies at the end of the
// statement. A line whose level does not pass the logger has no text: every insertion is skipped
// and nothing is formatted, allocated or locked.
//
// The text is built on the writing thread in a buffer that the thread reuses, without any lock.
// CR and LF inside inserted values are written as the two-character escapes \r and \n, so text
// from outside cannot forge log lines: only std::endl puts a real line feed. The values are
// formatted as a fresh standard stream in the classic locale would format them.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/base/rz_spin_lock.h"

namespace kiv {

// Levels: a line of level L passes a logger of level V when V >= L.
constexpr int32_t kLogAny = 0;   // passes every logger
constexpr int32_t kLogNone = 1;  // a logger at this level writes only level-0 lines
constexpr int32_t kLogError = 2;
constexpr int32_t kLogWarn = 3;
constexpr int32_t kLogInfo = 4;
constexpr int32_t kLogDebug = 5;  // every logger's initial level
constexpr int32_t kLogKiv = 6;    // the framework's most detailed lines

namespace log_detail {
// The level of each line method of a category logger, by the method's name (KIV_CLOG).
constexpr int32_t kLevelOf_any = kLogAny;
constexpr int32_t kLevelOf_error = kLogError;
constexpr int32_t kLevelOf_warn = kLogWarn;
constexpr int32_t kLevelOf_info = kLogInfo;
constexpr int32_t kLevelOf_debug = kLogDebug;
constexpr int32_t kLevelOf_kiv = kLogKiv;
}  // namespace log_detail

// "ANY", "NONE_LOG", "ERROR", "WARN", "INFO", "DEBUG", "KIV"; "LEVEL" outside 0..6.
std::string_view logLevelName(int32_t level);

namespace log_detail {

// The reusable text of one line. Values go through a standard stream whose buffer escapes CR
// and LF; strings and plain integers skip the stream when no field width or base is set.
class LineBuilder : private std::streambuf {
  public:
    // The calling thread's builder, or a fresh one when that is already in use (a value whose
    // insertion logs a line of its own).
    static LineBuilder* acquire();
    static void giveBack(LineBuilder* builder) noexcept;

    void begin(std::string_view head);
    void appendRaw(std::string_view text);
    void appendText(std::string_view text);
    void appendChar(char c);
    template <typename T>
    void appendInteger(T value) {
        if (!plainNumbers()) {
            out_ << value;
            return;
        }
        char digits[24];
        auto result = std::to_chars(digits, digits + sizeof digits, value);
        appendRaw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
    }
    // Doubles (and floats) as the stream prints them by default: "%g" at the stream's precision.
    void appendFloating(double value);
    std::ostream& stream() { return out_; }
    // The whole line so far.
    std::string_view finish();

    LineBuilder();
    ~LineBuilder() override;
    LineBuilder(const LineBuilder&) = delete;
    LineBuilder& operator=(const LineBuilder&) = delete;

  private:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

    void drain();
    void appendEscaped(std::string_view text);
    bool plainNumbers() const;
    bool plainFloating() const;

    char area_[256];
    std::string text_;
    std::ostream out_;
    bool inUse_ = false;
    bool onHeap_ = false;
};

template <typename T>
inline constexpr bool kPlainInteger =
    std::is_same_v<T, short> || std::is_same_v<T, unsigned short> || std::is_same_v<T, int> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, long> ||
    std::is_same_v<T, unsigned long> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned long long>;

}  // namespace log_detail

class LogStream {
  public:
    // A line that does not pass: nothing is kept, nothing is written.
    LogStream() noexcept = default;
    // A line that passes: `head` starts the text; the finished line goes to `target` under
    // `lineLock`.
    LogStream(std::string_view head, std::ostream* target, const RZ_SpinLock* lineLock);
    LogStream(LogStream&& other) noexcept
        : line_(other.line_), target_(other.target_), lineLock_(other.lineLock_) {
        other.line_ = nullptr;
    }
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream& operator=(LogStream&&) = delete;
    ~LogStream() {
        if (line_ != nullptr) end();
    }

    bool enabled() const noexcept { return line_ != nullptr; }

    template <typename T>
    LogStream& operator<<(const T& value) {
        if (line_ != nullptr) insert(value);
        return *this;
    }
    // std::endl ends the line with a real line feed; other manipulators apply to the stream.
    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&));
    LogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
        if (line_ != nullptr) manipulator(line_->stream());
        return *this;
    }
    LogStream& operator<<(std::basic_ios<char>& (*manipulator)(std::basic_ios<char>&)) {
        if (line_ != nullptr) manipulator(line_->stream());
        return *this;
    }

  private:
    template <typename T>
    void insert(const T& value) {
        using V = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
            line_->appendText(value);
        } else if constexpr (std::is_array_v<V> &&
                             std::is_same_v<std::remove_cv_t<std::remove_extent_t<V>>, char>) {
            line_->appendText(std::string_view(static_cast<const char*>(value)));
        } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
            if (value != nullptr) {
                line_->appendText(std::string_view(value));
            } else {
                line_->stream() << value;
            }
        } else if constexpr (std::is_same_v<V, char>) {
            line_->appendChar(value);
        } else if constexpr (log_detail::kPlainInteger<V>) {
            line_->appendInteger(value);
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
            line_->appendFloating(value);
        } else {
            line_->stream() << value;
        }
    }
    void end() noexcept;

    log_detail::LineBuilder* line_ = nullptr;
    std::ostream* target_ = nullptr;
    const RZ_SpinLock* lineLock_ = nullptr;
};

}  // namespace kiv
