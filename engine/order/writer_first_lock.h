#pragma once
// A reader/writer lock that lets a waiting writer in before new readers, so that a steady
// stream of overlapping queries cannot hold the order flow off for good (a lock that admits
// readers whenever no writer holds it starves writers under such load). pthread's
// writer-preferring kind; satisfies SharedMutex, so std::shared_lock and std::unique_lock take
// it. Not re-entrant in either mode: a reader asking again while a writer waits deadlocks.

#include <pthread.h>

namespace algo {

class WriterFirstLock {
  public:
    WriterFirstLock() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
    WriterFirstLock(const WriterFirstLock&) = delete;
    WriterFirstLock& operator=(const WriterFirstLock&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  private:
    pthread_rwlock_t lock_;
};

}  // namespace algo
