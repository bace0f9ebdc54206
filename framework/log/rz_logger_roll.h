#pragma once
// How a finished log line travels to its file.
//
//   logger's output stream -> LoggerBuffer -> RZ_LoggerRoll::write -> queue
//                                                 flush thread (RZ_LoggerThreadGroup) -> roll()
//
// A logging thread never touches a file while its roll object is served by a flush thread
// group: it appends the line to the roll object's queue under a spin lock. A group's one thread
// writes the queues of all its roll objects at least every 100 ms, each queue as one batch. A
// roll object that no group serves writes every line at once, on the logging thread.
//
// Once its group has stopped, a roll object drops the lines it is handed and counts them: a
// stopped log neither writes nor grows.
//
// The queue is bounded (maxQueuedBytes, 256 MiB of pending text by default): when logging
// threads outrun the flush thread, a line that would pass the bound is dropped and counted, so
// a logging thread never waits for the disk and memory stays bounded. The flush that drains the
// queue then writes one line with the count after the lines it wrote. A group's destruction detaches its roll objects, so none
// keeps a pointer to a destroyed group.
//
// Lock order: logger's line lock -> queue lock; attach mutex -> group mutex -> queue lock; flush
// mutex -> queue lock, then the roll policy's roll mutex. The group's mutex is never held while
// a roll object is flushed.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/base/rz_handle.h"
#include "framework/base/rz_spin_lock.h"

namespace kiv {

class RZ_LoggerThreadGroup;

// Texts to write in order. Each holds one or more complete lines with their line feeds.
using LogBatch = std::vector<std::string>;

// A log that cannot be opened or written loses its lines while the program goes on. The first
// such failure of the process is told on standard error, once: "warning: " + `what` + "; the
// run goes on, and the lines of that log are lost until it can be written". Later failures of
// any log are not repeated: a full disk would otherwise print a line per flush.
void reportLogFailure(const std::string& what);
// The same for a file: "log file <name> cannot be <doing> (<the system's reason>)".
void reportLogFileFailure(const std::string& name, const char* doing, int error);
// Lets the next failure be told again (tests).
void resetLogFailureReport();

// Base of the roll policies: queues lines and hands them to roll() in batches. The queue keeps
// lines in chunks of 64 KiB, so a logging thread never copies what others queued before it.
class RZ_LoggerRoll : public RZ_HandleBase {
  public:
    using Clock = int64_t (*)();  // seconds since 1970

    RZ_LoggerRoll();
    ~RZ_LoggerRoll() override;

    // Writes one batch to the destination (the roll policy).
    virtual void roll(const LogBatch& batch) = 0;

    // Hands over one line: queued when served by a group, dropped and counted after the group
    // stopped, written at once otherwise (exceptions of roll() then reach the caller).
    void write(std::string_view text);

    // Writes everything queued now, as one batch, in order. Exceptions of roll() reach the
    // caller; the batch is then lost.
    void flush();

    // Detaches from any group, then lets `group` serve this roll object.
    void attachToGroup(RZ_LoggerThreadGroup* group);
    // Stops being served: everything queued is written and later lines are written at once.
    void detachFromGroup();

    // Lines dropped because the serving group had stopped.
    uint64_t droppedLines() const;
    // Lines dropped because the queue was full, since the roll object was made.
    uint64_t overflowDroppedLines() const;
    // The bound of queued text; 0 is taken as the default.
    static constexpr std::size_t kDefaultMaxQueuedBytes = 256u << 20;
    void setMaxQueuedBytes(std::size_t bytes);
    std::size_t maxQueuedBytes() const;
    // The line written after a drained queue: "<count> log lines dropped: the log queue was full\n".
    static std::string overflowLine(uint64_t count);
    // Bytes queued and not yet written.
    std::size_t queuedBytes() const;
    bool servedByGroup() const;

    // The clock of the roll checks (the time provider's cached second by default); tests and
    // tools may drive it.
    void setClock(Clock clock);

  protected:
    int64_t nowSeconds() const;

  private:
    friend class RZ_LoggerThreadGroup;
    enum class Mode : uint8_t { kDirect, kQueued, kDropping };

    static constexpr std::size_t kChunkSize = 64u << 10;
    static constexpr std::size_t kSpareChunks = 16;

    void setMode(Mode mode);
    // roll() of a batch holding just `text`, on the calling thread.
    void rollNow(std::string_view text);
    void forgetGroup(const RZ_LoggerThreadGroup* group);
    void startChunk(std::size_t size);
    void recycle(LogBatch& batch);

    LogBatch queue_;             // under queueLock_
    LogBatch spare_;             // emptied chunks, under queueLock_
    Mode mode_ = Mode::kDirect;  // under queueLock_
    uint64_t dropped_ = 0;       // under queueLock_
    std::size_t queuedBytes_ = 0;                          // under queueLock_
    std::size_t maxQueuedBytes_ = kDefaultMaxQueuedBytes;  // under queueLock_
    uint64_t overflowUnreported_ = 0;                      // under queueLock_
    uint64_t overflowTotal_ = 0;                           // under queueLock_
    RZ_SpinLock queueLock_;
    std::mutex attachMutex_;
    std::mutex flushMutex_;                  // keeps the batches of concurrent flushes in order
    RZ_LoggerThreadGroup* group_ = nullptr;  // under attachMutex_
    std::atomic<Clock> clock_;
};

using RZ_LoggerRollPtr = RZ_AutoPtr<RZ_LoggerRoll>;

// One flush thread serving a set of roll objects.
class RZ_LoggerThreadGroup {
  public:
    RZ_LoggerThreadGroup() = default;
    // Stops the group, detaches its roll objects and releases them.
    ~RZ_LoggerThreadGroup();
    RZ_LoggerThreadGroup(const RZ_LoggerThreadGroup&) = delete;
    RZ_LoggerThreadGroup& operator=(const RZ_LoggerThreadGroup&) = delete;

    // Starts the flush thread unless it runs or the group has stopped. The count is accepted
    // for compatibility: a group always has exactly one thread.
    void start(std::size_t threadCount);
    // Writes the queued lines of every roll object now, on the calling thread. A roll object
    // that fails is reported on stderr and the others are still written.
    void flush();
    // Once: from now on the roll objects drop new lines; everything queued before is written,
    // then the thread is joined.
    void stop();
    bool stopped() const;

    static constexpr int64_t kFlushPeriodMs = 100;

  private:
    friend class RZ_LoggerRoll;
    void run();
    // Under the group mutex: enters the roll object, which queues (or drops after stop).
    void insert(RZ_LoggerRoll* roll);
    void erase(RZ_LoggerRoll* roll);

    bool stop_ = false;  // under mutex_
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::set<RZ_LoggerRollPtr> rolls_;     // under mutex_
    std::unique_ptr<std::thread> thread_;  // under mutex_
};

// The stream buffer under a logger's output stream: collects the text of one line and hands it
// to the roll object on sync. It starts at the size given and grows by doubling up to 10 MiB,
// so a line up to that size reaches the roll object as one text; a longer one goes in pieces of
// 10 MiB and a rest, in order.
class LoggerBuffer : public std::streambuf {
  public:
    static constexpr std::size_t kMaxCapacity = 10485760;

    LoggerBuffer(const RZ_LoggerRollPtr& roll, std::size_t size);
    ~LoggerBuffer() override;
    LoggerBuffer(const LoggerBuffer&) = delete;
    LoggerBuffer& operator=(const LoggerBuffer&) = delete;

    // Grows the buffer to `size` (at most 10 MiB), keeping the collected text; never shrinks.
    void reserve(std::size_t size);
    std::size_t capacity() const { return capacity_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

  private:
    void handOverDirectly(const char* text, std::size_t count);

    RZ_LoggerRollPtr roll_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
};

}  // namespace kiv
