/*
 * Admits or silences repeated lines per key; admit holds the mutex throughout, so find and
 * admitRepeat take no lock of their own.
 */
#include "framework/event/repeated_line_limiter.h"

namespace kiv {

RepeatedLineLimiter::RepeatedLineLimiter(int64_t intervalMs, size_t maxKeys)
    : intervalMs_(intervalMs), maxKeys_(maxKeys) {}

uint64_t RepeatedLineLimiter::admit(int64_t key, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    bool isNew = false;
    Entry* entry = find(key, isNew);
    if (!isNew) return admitRepeat(*entry, nowMs);
    entry->lastLineMs = nowMs;
    return 1;
}

RepeatedLineLimiter::Entry* RepeatedLineLimiter::find(int64_t key, bool& isNew) {
    auto found = entries_.find(key);
    if (found != entries_.end()) return &found->second;
    if (entries_.size() < maxKeys_) {
        isNew = true;
        return &entries_[key];
    }
    // Entries are never evicted, so once the map is full only the first overflowing key counts as
    // new; later ones are repeats.
    isNew = !sharedUsed_;
    sharedUsed_ = true;
    return &shared_;
}

uint64_t RepeatedLineLimiter::admitRepeat(Entry& entry, int64_t nowMs) {
    ++entry.unwritten;
    if (nowMs < entry.lastLineMs) entry.lastLineMs = nowMs;
    // With interval 1000 and the last line at 5000, calls at 5200 and 6000 return 0 and 2.
    if (nowMs - entry.lastLineMs < intervalMs_) return 0;
    const uint64_t count = entry.unwritten;
    entry.unwritten = 0;
    entry.lastLineMs = nowMs;
    return count;
}

}  // namespace kiv
