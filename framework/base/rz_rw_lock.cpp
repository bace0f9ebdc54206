/*
 * Acquiring tries one atomic step on the state word first and sleeps on the condition only when
 * that fails; unlocking a writer clears its bit, then wakes the sleepers.
 */
#include "framework/base/rz_rw_lock.h"

namespace kiv {

namespace {

// One more reader, unless a writer holds the word.
bool addReader(std::atomic<uint64_t>& state, uint64_t writer) {
    uint64_t current = state.load();
    while ((current & writer) == 0) {
        // A failed exchange reloads current, so the writer bit is tested again.
        if (state.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
}

bool takeWriter(std::atomic<uint64_t>& state, uint64_t writer) {
    uint64_t free = 0;
    return state.compare_exchange_strong(free, writer);
}

}  // namespace

template <typename Acquire>
void RZ_RWLock::waitFor(Acquire acquire) const {
    std::unique_lock<std::mutex> guard(mutex_);
    // Counted before the re-check, so a later unlock sees this waiter.
    ++waiters_;
    while (!acquire()) cond_.wait(guard);
    --waiters_;
}

void RZ_RWLock::wakeWaiters() const {
    if (waiters_.load() == 0) return;
    // A waiter holds this mutex from check to sleep; the notify cannot slip between.
    std::lock_guard<std::mutex> guard(mutex_);
    cond_.notify_all();
}

void RZ_RWLock::readLockSlow() const {
    if (addReader(state_, kWriter)) return;
    waitFor([this] { return addReader(state_, kWriter); });
}

void RZ_RWLock::writeLock() const {
    if (takeWriter(state_, kWriter)) return;
    waitFor([this] { return takeWriter(state_, kWriter); });
}

void RZ_RWLock::writeUnlock() const {
    state_.fetch_and(~kWriter);
    wakeWaiters();
}

}  // namespace kiv
