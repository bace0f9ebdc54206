#pragma once
// The data lock of one store: shared for reads and scans, exclusive for writes and table
// changes. Unlike kiv::RZ_RWLock it prefers writers, so an endless stream of scans cannot keep
// a writer out: once a writer waits, new readers wait behind it and the writer gets in when the
// scans already running finish.
//
// It knows which threads hold it. A thread that already holds it shared (a scan callback)
// may take it shared again without waiting, since a waiting writer would otherwise wait for
// that thread and that thread for the writer; the same thread asking for it exclusively is
// refused (lockExclusive returns false) instead of waiting for ever.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tsb {

class StoreLock {
  public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void lockShared();
    void unlockShared();
    // False, without waiting, when the calling thread holds the lock in any mode.
    bool lockExclusive();
    void unlockExclusive();
    bool heldByThisThread() const;
    // Writers waiting for the lock right now (for tests and diagnostics).
    int64_t waitingWriters();

    class Shared {
      public:
        explicit Shared(StoreLock& lock) : lock_(lock) { lock_.lockShared(); }
        ~Shared() { lock_.unlockShared(); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

      private:
        StoreLock& lock_;
    };

    // Check owns() before using what the lock guards.
    class Exclusive {
      public:
        explicit Exclusive(StoreLock& lock) : lock_(lock), owns_(lock.lockExclusive()) {}
        ~Exclusive() { unlock(); }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        bool owns() const noexcept { return owns_; }
        void unlock() {
            if (owns_) lock_.unlockExclusive();
            owns_ = false;
        }

      private:
        StoreLock& lock_;
        bool owns_;
    };

  private:
    // Per thread: how deeply it holds this lock (shared > 0, exclusive as -1).
    int32_t& threadDepth() const;

    std::mutex mutex_;
    std::condition_variable cond_;
    int64_t readers_ = 0;
    int64_t waitingWriters_ = 0;
    bool writer_ = false;
    const uint64_t serial_ = nextSerial();

    static uint64_t nextSerial();
};

}  // namespace tsb
