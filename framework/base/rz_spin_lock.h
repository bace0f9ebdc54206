#pragma once
// Busy-wait lock for very short sections (the logger's hand-over of one line).
// A holder never blocks inside it. Free, it costs one atomic instruction; it never enters the
// operating system: lock repeats its test-and-set at once, without pausing, yielding or
// sleeping, until bit 0 of the lock word was clear before the set.

#include <atomic>
#include <cstdint>

#include "framework/base/rz_lock.h"

namespace kiv {

class RZ_SpinLock {
public:
    using Lock = RZ_LockT<RZ_SpinLock>;
    using TryLock = RZ_TryLockT<RZ_SpinLock>;

    RZ_SpinLock() = default;
    virtual ~RZ_SpinLock() = default;
    RZ_SpinLock(const RZ_SpinLock&) = delete;
    RZ_SpinLock& operator=(const RZ_SpinLock&) = delete;

    void lock() const noexcept {
        while (word_.fetch_or(1u, std::memory_order_acquire) & 1u) {
        }
    }
    bool tryLock() const noexcept {
        return (word_.fetch_or(1u, std::memory_order_acquire) & 1u) == 0;
    }
    void unlock() const noexcept { word_.store(0u, std::memory_order_release); }

private:
    mutable std::atomic<uint32_t> word_{0};  // bit 0 set while held
};

}  // namespace kiv
