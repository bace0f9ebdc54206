#pragma once
// Scoped guards of the framework's locks.
//
// RZ_LockT<L> locks L on construction and unlocks it on destruction when it holds it. It is
// used with RZ_ThreadMutex, RZ_ThreadRecMutex, RZ_SpinLock and RZ_Monitor; over a monitor,
// the notifications requested inside the guarded block are delivered when the guard ends.
// RZ_TryLockT is the same guard over tryLock; RZ_RLockT and RZ_WLockT take the shared and the
// exclusive side of RZ_RWLock.

namespace kiv {

template <typename L>
class RZ_LockT {
public:
    explicit RZ_LockT(const L& lock) : lock_(lock), acquired_(false) {
        lock_.lock();
        acquired_ = true;
    }
    virtual ~RZ_LockT() {
        if (acquired_) lock_.unlock();
    }

    RZ_LockT(const RZ_LockT&) = delete;
    RZ_LockT& operator=(const RZ_LockT&) = delete;

    // Take the lock again after release(); does nothing while it is held.
    void acquire() {
        if (acquired_) return;
        lock_.lock();
        acquired_ = true;
    }
    // Let the lock go before the guard ends; does nothing when it is not held.
    void release() {
        if (!acquired_) return;
        acquired_ = false;
        lock_.unlock();
    }
    bool acquired() const noexcept { return acquired_; }

protected:
    // For RZ_TryLockT: try once instead of blocking.
    RZ_LockT(const L& lock, bool /*tryOnly*/) : lock_(lock), acquired_(lock_.tryLock()) {}

    const L& lock_;
    bool acquired_;
};

template <typename L>
class RZ_TryLockT : public RZ_LockT<L> {
public:
    explicit RZ_TryLockT(const L& lock) : RZ_LockT<L>(lock, true) {}
};

template <typename L>
class RZ_RLockT {
public:
    explicit RZ_RLockT(const L& lock) : lock_(lock) { lock_.readLock(); }
    ~RZ_RLockT() { lock_.readUnlock(); }
    RZ_RLockT(const RZ_RLockT&) = delete;
    RZ_RLockT& operator=(const RZ_RLockT&) = delete;

private:
    const L& lock_;
};

template <typename L>
class RZ_WLockT {
public:
    explicit RZ_WLockT(const L& lock) : lock_(lock) { lock_.writeLock(); }
    ~RZ_WLockT() { lock_.writeUnlock(); }
    RZ_WLockT(const RZ_WLockT&) = delete;
    RZ_WLockT& operator=(const RZ_WLockT&) = delete;

private:
    const L& lock_;
};

}  // namespace kiv
