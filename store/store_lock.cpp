#include "store/store_lock.h"

#include <atomic>
#include <unordered_map>

namespace tsb {

namespace {

// Keyed by a serial number rather than the address, so a lock made at a freed lock's address
// never inherits a stale depth.
using DepthTable = std::unordered_map<uint64_t, int32_t>;

// A store closed by a static destructor at exit (a singleton holding a database) runs after the
// thread's thread-locals were destroyed: glibc destroys them before the atexit handlers. From
// then on the thread keeps its depths in a small fixed table, whose storage lasts as long as the
// thread, instead of the destroyed hash table.
struct ExitDepth {
    uint64_t serial;
    int32_t depth;
};
constexpr size_t kExitDepths = 32;
thread_local bool tDepthsGone = false;
thread_local ExitDepth tExitDepths[kExitDepths];

struct Depths {
    DepthTable table;
    ~Depths() { tDepthsGone = true; }
};
thread_local Depths tDepths;

ExitDepth* findExitDepth(uint64_t serial) {
    for (ExitDepth& entry : tExitDepths) {
        if (entry.depth != 0 && entry.serial == serial) return &entry;
    }
    return nullptr;
}

int32_t& exitDepth(uint64_t serial) {
    if (ExitDepth* found = findExitDepth(serial)) return found->depth;
    ExitDepth* slot = &tExitDepths[0];  // past 32 locks held at once at exit: never met, slot 0 reused
    for (ExitDepth& entry : tExitDepths) {
        if (entry.depth == 0) {
            slot = &entry;
            break;
        }
    }
    *slot = ExitDepth{serial, 0};
    return slot->depth;
}

}  // namespace

uint64_t StoreLock::nextSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

int32_t& StoreLock::threadDepth() const { return tDepthsGone ? exitDepth(serial_) : tDepths.table[serial_]; }

bool StoreLock::heldByThisThread() const {
    if (tDepthsGone) return findExitDepth(serial_) != nullptr;
    auto it = tDepths.table.find(serial_);
    return it != tDepths.table.end() && it->second != 0;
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
    if (tDepthsGone) {
        ExitDepth* found = findExitDepth(serial_);
        if (found == nullptr || found->depth < 0) return;
        --found->depth;
    } else {
        auto it = tDepths.table.find(serial_);
        if (it == tDepths.table.end() || it->second < 0) return;
        if (--it->second == 0) tDepths.table.erase(it);
    }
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
    if (tDepthsGone) {
        if (ExitDepth* found = findExitDepth(serial_)) found->depth = 0;
    } else {
        tDepths.table.erase(serial_);
    }
    std::lock_guard guard(mutex_);
    writer_ = false;
    cond_.notify_all();
}

}  // namespace tsb
