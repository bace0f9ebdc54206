#pragma once
// The logger: level filter, line head and hand-over of finished lines to the roll object.
//
//   RZ_Logger<RollWriteT, RZ_RollBySize>  the framework's own log (LocalRollLogger)
//   RZ_Logger<TimeWriteT, RZ_RollByTime>  the named category loggers (RemoteTimeLogger)
//
// A line of level L passes when the logger's level is at least L; one that does not pass costs
// one comparison. A passing line gets a head of the pieces the flags select, each followed by
// "|":
//   flags 1   2024-01-02 09:30:05|
//   flags 5   2024-01-02 09:30:05|INFO|
//   flags 11  2024-01-02 09:30:05.123|4512|
// The second comes from the time provider's cache; only the millisecond form reads the clock.
// Finished lines are handed over under the logger's spin lock, so lines of one logger never
// interleave. Level and flags may be changed from any thread; a change shows at a later line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "framework/base/rz_spin_lock.h"
#include "framework/log/rz_log_stream.h"
#include "framework/log/rz_logger_roll.h"
#include "framework/log/rz_roll_policy.h"
#include "framework/log/rz_roll_wrapper.h"

namespace kiv {

namespace log_detail {

constexpr std::size_t kHeadSize = 128;
constexpr std::size_t kInitialLineBuffer = 1024;
constexpr std::string_view kSeparator = "|";

// Writes the head into `buffer` (at most `size` characters, then a terminating zero) and
// returns its length.
std::size_t writeLogHead(char* buffer, std::size_t size, uint32_t flags, int32_t level);

// "ERROR" 2, "WARN" 3, "DEBUG" 5, "NONE" 1, "INFO" 4, "KIV" 6 (exact case); -1 otherwise.
int32_t levelByName(const std::string& name);

}  // namespace log_detail

template <typename WriteT, template <typename> class RollPolicy>
class RZ_Logger final : public RollPolicy<WriteT>::RollWrapperI {
  public:
    using RollType = RollPolicy<WriteT>;
    using RollWrapperInterface::HEAD_LEVEL;
    using RollWrapperInterface::HEAD_MS_TIME;
    using RollWrapperInterface::HEAD_THREAD;
    using RollWrapperInterface::HEAD_TIME;

    RZ_Logger()
        : buffer_(RZ_LoggerRollPtr(this->roll_.get()), log_detail::kInitialLineBuffer),
          out_(&buffer_) {}
    ~RZ_Logger() override = default;
    RZ_Logger(const RZ_Logger&) = delete;
    RZ_Logger& operator=(const RZ_Logger&) = delete;

    LogStream kiv() override { return stream(kLogKiv); }
    LogStream info() override { return stream(kLogInfo); }
    LogStream debug() override { return stream(kLogDebug); }
    LogStream warn() override { return stream(kLogWarn); }
    LogStream error() override { return stream(kLogError); }
    LogStream any() override { return stream(kLogAny); }

    LogStream stream(int32_t level) override {
        if (level_.load(std::memory_order_relaxed) < level) return LogStream();
        char head[log_detail::kHeadSize];
        std::size_t length = log_detail::writeLogHead(
            head, log_detail::kHeadSize - 1, flags_.load(std::memory_order_relaxed), level);
        return LogStream(std::string_view(head, length), &out_, &lineLock_);
    }

    // Sets the level by its name ("ERROR", "WARN", "DEBUG", "NONE", "INFO", "KIV", exact case)
    // and returns 0; any other name returns -1 and changes nothing.
    int32_t setLevelByName(const std::string& name) {
        int32_t level = log_detail::levelByName(name);
        if (level < 0) return -1;
        setLevel(level);
        return 0;
    }

    // Writes the head of a line of `level` into a caller's buffer of at least size + 1 bytes.
    void head(char* buffer, std::size_t size, int32_t level) const {
        log_detail::writeLogHead(buffer, size, getFlags(), level);
    }

    int32_t getLevel() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(int32_t level) { level_.store(level, std::memory_order_relaxed); }
    uint32_t getFlags() const { return flags_.load(std::memory_order_relaxed); }
    void setFlags(uint32_t flags) { flags_.store(flags, std::memory_order_relaxed); }
    void addFlags(uint32_t flags) { flags_.fetch_or(flags, std::memory_order_relaxed); }
    std::string_view getSeparator() const { return log_detail::kSeparator; }

    // Size of the line buffer: 1024 at first, doubled as long lines need.
    std::size_t lineBufferCapacity() const { return buffer_.capacity(); }

  private:
    std::atomic<uint32_t> flags_{HEAD_TIME};
    std::atomic<int32_t> level_{kLogDebug};
    LoggerBuffer buffer_;
    std::ostream out_;
    RZ_SpinLock lineLock_;
};

}  // namespace kiv
