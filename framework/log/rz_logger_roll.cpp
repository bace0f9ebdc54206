#include "framework/log/rz_logger_roll.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "framework/base/rz_time_provider.h"

namespace kiv {

namespace {

int64_t timeProviderSeconds() {
    return RZ_TimeProvider::getInstance()->getNow();
}

}  // namespace

// ---- RZ_LoggerRoll ------------------------------------------------------------------------

namespace {
std::atomic<bool> logFailureTold{false};
}  // namespace

void reportLogFailure(const std::string& what) {
    if (logFailureTold.exchange(true)) return;
    std::cerr << "warning: " << what << "; the run goes on, and the lines of that log are lost until it can be written"
              << std::endl;
}

void reportLogFileFailure(const std::string& name, const char* doing, int error) {
    if (logFailureTold.load()) return;
    char buffer[256];
    // GNU strerror_r returns either a static text or the buffer.
    const char* reason = strerror_r(error, buffer, sizeof buffer);
    reportLogFailure("log file " + name + " cannot be " + doing + " (" + reason + ")");
}

void resetLogFailureReport() { logFailureTold = false; }

RZ_LoggerRoll::RZ_LoggerRoll() : clock_(&timeProviderSeconds) {}

RZ_LoggerRoll::~RZ_LoggerRoll() = default;

void RZ_LoggerRoll::write(std::string_view text) {
    {
        RZ_SpinLock::Lock guard(queueLock_);
        if (mode_ == Mode::kQueued) {
            if (queuedBytes_ >= maxQueuedBytes_ || text.size() > maxQueuedBytes_ - queuedBytes_) {
                ++overflowUnreported_;
                ++overflowTotal_;
                return;
            }
            queuedBytes_ += text.size();
            if (queue_.empty() || queue_.back().capacity() - queue_.back().size() < text.size()) {
                startChunk(text.size());
            }
            queue_.back().append(text);
            return;
        }
        if (mode_ == Mode::kDropping) {
            ++dropped_;
            return;
        }
    }
    rollNow(text);
}

// A one-line batch per thread, kept between lines: the direct path allocates only when a line
// is longer than any before it. A roll() that logs into another roll object gets a batch of its
// own.
void RZ_LoggerRoll::rollNow(std::string_view text) {
    // After the thread's exit began (a line from another thread-local's destructor) the batch
    // may be gone: that line gets its own. The mark is a trivially destructible variable of its
    // own, readable after the batch's destructor ran (what a destructor stores into the object it
    // ends is not kept).
    thread_local bool batchFreed = false;
    struct ThreadBatch {
        LogBatch batch{std::string()};
        bool inUse = false;
        ~ThreadBatch() { batchFreed = true; }
    };
    ThreadBatch* reused = nullptr;
    if (!batchFreed) {
        thread_local ThreadBatch batch;
        reused = &batch;
    }
    if (reused == nullptr || reused->inUse) {
        roll(LogBatch{std::string(text)});
        return;
    }
    reused->inUse = true;
    struct Release {
        ThreadBatch& owner;
        ~Release() {
            owner.inUse = false;
            if (owner.batch.front().capacity() > kChunkSize) std::string().swap(owner.batch.front());
        }
    } release{*reused};
    reused->batch.front().assign(text);
    roll(reused->batch);
}

void RZ_LoggerRoll::startChunk(std::size_t size) {
    if (size <= kChunkSize && !spare_.empty()) {
        queue_.push_back(std::move(spare_.back()));
        spare_.pop_back();
        return;
    }
    queue_.emplace_back();
    queue_.back().reserve(std::max(size, kChunkSize));
}

void RZ_LoggerRoll::flush() {
    std::lock_guard<std::mutex> inOrder(flushMutex_);
    LogBatch batch;
    uint64_t overflowed = 0;
    {
        RZ_SpinLock::Lock guard(queueLock_);
        batch.swap(queue_);
        queuedBytes_ = 0;
        std::swap(overflowed, overflowUnreported_);
    }
    // The count goes after the lines that were queued before the drops, as its own batch, so
    // that the chunks of the first can still be recycled.
    if (overflowed > 0) {
        if (batch.empty()) {
            roll(LogBatch{overflowLine(overflowed)});
            return;
        }
        batch.push_back(overflowLine(overflowed));
    }
    if (batch.empty()) return;
    try {
        roll(batch);
    } catch (...) {
        recycle(batch);
        throw;
    }
    recycle(batch);
}

// Keeps a few emptied chunks for the next lines; a burst does not pin its peak memory.
void RZ_LoggerRoll::recycle(LogBatch& batch) {
    for (std::string& chunk : batch) chunk.clear();
    RZ_SpinLock::Lock guard(queueLock_);
    for (std::string& chunk : batch) {
        if (spare_.size() >= kSpareChunks) break;
        if (chunk.capacity() >= kChunkSize && chunk.capacity() < 2 * kChunkSize)
            spare_.push_back(std::move(chunk));
    }
}

void RZ_LoggerRoll::attachToGroup(RZ_LoggerThreadGroup* group) {
    detachFromGroup();
    if (group == nullptr) return;
    std::lock_guard<std::mutex> guard(attachMutex_);
    group_ = group;
    group->insert(this);
}

void RZ_LoggerRoll::detachFromGroup() {
    // Declared before the guard: the group's reference goes last, after the mutex is released,
    // because it may be the last one.
    RZ_LoggerRollPtr groupsReference;
    std::lock_guard<std::mutex> guard(attachMutex_);
    if (group_ != nullptr) {
        group_->flush();
        groupsReference = RZ_LoggerRollPtr(this);
        group_->erase(this);
        group_ = nullptr;
    }
    setMode(Mode::kDirect);
    flush();
}

void RZ_LoggerRoll::forgetGroup(const RZ_LoggerThreadGroup* group) {
    std::lock_guard<std::mutex> guard(attachMutex_);
    if (group_ == group) group_ = nullptr;
}

void RZ_LoggerRoll::setMode(Mode mode) {
    RZ_SpinLock::Lock guard(queueLock_);
    mode_ = mode;
}

std::string RZ_LoggerRoll::overflowLine(uint64_t count) {
    return std::to_string(count) + " log lines dropped: the log queue was full\n";
}

uint64_t RZ_LoggerRoll::overflowDroppedLines() const {
    RZ_SpinLock::Lock guard(queueLock_);
    return overflowTotal_;
}

void RZ_LoggerRoll::setMaxQueuedBytes(std::size_t bytes) {
    RZ_SpinLock::Lock guard(queueLock_);
    maxQueuedBytes_ = bytes != 0 ? bytes : kDefaultMaxQueuedBytes;
}

std::size_t RZ_LoggerRoll::maxQueuedBytes() const {
    RZ_SpinLock::Lock guard(queueLock_);
    return maxQueuedBytes_;
}

uint64_t RZ_LoggerRoll::droppedLines() const {
    RZ_SpinLock::Lock guard(queueLock_);
    return dropped_;
}

std::size_t RZ_LoggerRoll::queuedBytes() const {
    RZ_SpinLock::Lock guard(queueLock_);
    return queuedBytes_;
}

bool RZ_LoggerRoll::servedByGroup() const {
    RZ_SpinLock::Lock guard(queueLock_);
    return mode_ == Mode::kQueued;
}

void RZ_LoggerRoll::setClock(Clock clock) {
    clock_.store(clock != nullptr ? clock : &timeProviderSeconds, std::memory_order_relaxed);
}

int64_t RZ_LoggerRoll::nowSeconds() const {
    return clock_.load(std::memory_order_relaxed)();
}

// ---- RZ_LoggerThreadGroup -----------------------------------------------------------------

RZ_LoggerThreadGroup::~RZ_LoggerThreadGroup() {
    stop();
    std::set<RZ_LoggerRollPtr> rolls;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        rolls.swap(rolls_);
    }
    for (const RZ_LoggerRollPtr& roll : rolls) roll->forgetGroup(this);
}

void RZ_LoggerThreadGroup::start(std::size_t /*threadCount*/) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (thread_ != nullptr || stop_) return;
    thread_ = std::make_unique<std::thread>([this] { run(); });
}

void RZ_LoggerThreadGroup::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushPeriodMs);
        cond_.wait_until(lock, deadline);
        lock.unlock();
        flush();
        lock.lock();
    }
}

void RZ_LoggerThreadGroup::flush() {
    std::vector<RZ_LoggerRollPtr> rolls;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        rolls.assign(rolls_.begin(), rolls_.end());
    }
    for (const RZ_LoggerRollPtr& roll : rolls) {
        try {
            roll->flush();
        } catch (const std::exception& e) {
            reportLogFailure("a log cannot be written: [RZ_LoggerThreadGroup::flush] log flush error:" +
                             std::string(e.what()));
        } catch (...) {
            reportLogFailure("a log cannot be written: [RZ_LoggerThreadGroup::flush] unknown error");
        }
    }
}

void RZ_LoggerThreadGroup::stop() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stop_) return;
        stop_ = true;
        for (const RZ_LoggerRollPtr& roll : rolls_) roll->setMode(RZ_LoggerRoll::Mode::kDropping);
        thread.swap(thread_);
    }
    cond_.notify_all();
    flush();
    if (thread == nullptr) return;
    if (thread->get_id() == std::this_thread::get_id()) {
        thread->detach();  // stopped from inside a roll: the loop ends by itself
    } else {
        thread->join();
    }
}

bool RZ_LoggerThreadGroup::stopped() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_;
}

void RZ_LoggerThreadGroup::insert(RZ_LoggerRoll* roll) {
    std::lock_guard<std::mutex> guard(mutex_);
    rolls_.insert(RZ_LoggerRollPtr(roll));
    roll->setMode(stop_ ? RZ_LoggerRoll::Mode::kDropping : RZ_LoggerRoll::Mode::kQueued);
}

void RZ_LoggerThreadGroup::erase(RZ_LoggerRoll* roll) {
    std::lock_guard<std::mutex> guard(mutex_);
    rolls_.erase(RZ_LoggerRollPtr(roll));
}

// ---- LoggerBuffer -------------------------------------------------------------------------

LoggerBuffer::LoggerBuffer(const RZ_LoggerRollPtr& roll, std::size_t size)
    : roll_(roll), capacity_(std::max<std::size_t>(size, 1)) {
    buffer_.reset(new char[capacity_]);
    setp(buffer_.get(), buffer_.get() + capacity_);
}

LoggerBuffer::~LoggerBuffer() {
    try {
        sync();
    } catch (...) {
        // The destination failed; the text is lost like any line of a failed write.
    }
}

void LoggerBuffer::reserve(std::size_t size) {
    size = std::min(size, kMaxCapacity);
    if (capacity_ >= size) return;
    std::size_t used = static_cast<std::size_t>(pptr() - pbase());
    std::unique_ptr<char[]> grown(new char[size]);
    std::memcpy(grown.get(), buffer_.get(), used);
    buffer_.swap(grown);
    capacity_ = size;
    setp(buffer_.get(), buffer_.get() + capacity_);
    pbump(static_cast<int>(used));
}

LoggerBuffer::int_type LoggerBuffer::overflow(int_type c) {
    if (capacity_ < kMaxCapacity) {
        reserve(capacity_ * 2);
    } else {
        sync();
    }
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize LoggerBuffer::xsputn(const char* text, std::streamsize count) {
    if (pptr() == pbase()) {
        handOverDirectly(text, static_cast<std::size_t>(count));
        return count;
    }
    std::streamsize done = 0;
    while (done < count) {
        std::size_t left = static_cast<std::size_t>(count - done);
        std::size_t room = static_cast<std::size_t>(epptr() - pptr());
        if (left > room && capacity_ < kMaxCapacity) {
            // Grow by doubling, as overflow would, until the rest fits or the limit is reached.
            std::size_t used = static_cast<std::size_t>(pptr() - pbase());
            std::size_t grown = capacity_;
            while (grown < used + left && grown < kMaxCapacity) grown *= 2;
            reserve(grown);
            continue;
        }
        std::size_t n = std::min(left, room);
        std::memcpy(pptr(), text + done, n);
        pbump(static_cast<int>(n));
        done += static_cast<std::streamsize>(n);
        if (done < count) sync();
    }
    return count;
}

// Nothing is collected: the text goes to the roll object in the pieces that collecting it would
// have made, without being copied here first. The buffer still grows as collecting would.
void LoggerBuffer::handOverDirectly(const char* text, std::size_t count) {
    while (count > 0) {
        std::size_t grown = capacity_;
        while (grown < count && grown < kMaxCapacity) grown *= 2;
        reserve(grown);
        std::size_t piece = std::min(count, capacity_);
        roll_->write(std::string_view(text, piece));
        text += piece;
        count -= piece;
    }
}

int LoggerBuffer::sync() {
    std::size_t used = static_cast<std::size_t>(pptr() - pbase());
    if (used == 0) return 0;
    setp(buffer_.get(), buffer_.get() + capacity_);
    roll_->write(std::string_view(buffer_.get(), used));
    return 0;
}

}  // namespace kiv
