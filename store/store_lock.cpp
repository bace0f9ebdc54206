#include "store/store_lock.h"

#include <atomic>
#include <unordered_map>

namespace tsb {

namespace {
// Keyed by a serial number rather than the address, so a lock made at a freed lock's address
// never inherits a stale depth.
thread_local std::unordered_map<uint64_t, int32_t> tDepths;
}  // namespace

uint64_t StoreLock::nextSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

int32_t& StoreLock::threadDepth() const { return tDepths[serial_]; }

bool StoreLock::heldByThisThread() const {
    auto it = tDepths.find(serial_);
    return it != tDepths.end() && it->second != 0;
}

int64_t StoreLock::waitingWriters() {
    std::lock_guard guard(mutex_);
    return waitingWriters_;
}

void StoreLock::lockShared() {
    int32_t& depth = threadDepth();
    std::unique_lock guard(mutex_);
    if (depth == 0) cond_.wait(guard, [this] { return !writer_ && waitingWriters_ == 0; });
    if (depth >= 0) {
        ++readers_;
        ++depth;
    }
    // Shared inside the thread's own exclusive hold: already covered, nothing to count.
}

void StoreLock::unlockShared() {
    auto it = tDepths.find(serial_);
    if (it == tDepths.end() || it->second < 0) return;
    if (--it->second == 0) tDepths.erase(it);
    std::lock_guard guard(mutex_);
    if (--readers_ == 0) cond_.notify_all();
}

bool StoreLock::lockExclusive() {
    int32_t& depth = threadDepth();
    if (depth != 0) return false;
    std::unique_lock guard(mutex_);
    ++waitingWriters_;
    cond_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
    depth = -1;
    return true;
}

void StoreLock::unlockExclusive() {
    tDepths.erase(serial_);
    std::lock_guard guard(mutex_);
    writer_ = false;
    cond_.notify_all();
}

}  // namespace tsb
