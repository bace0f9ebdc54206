#pragma once
// Plain and recursive mutexes of the framework. Both wrap one operating-system
// mutex and share one implementation of lock and unlock; a failure that the system reports
// raises std::system_error. Components guard themselves by deriving from one of them and
// locking through RZ_LockT (RZ_ThreadMutex::Lock, RZ_ThreadRecMutex::Lock).
//
// lock and unlock are const so that const members of a class that derives from a mutex can
// take it, as the framework's classes do.

#include <pthread.h>

#include "framework/base/rz_lock.h"

namespace kiv {

namespace detail {

// One pthread mutex of a chosen type. Error-checking for the plain mutex: locking it again on
// the owning thread raises (EDEADLK) instead of hanging, and unlocking it from a thread that
// does not own it raises (EPERM). Recursive for the recursive one.
class PthreadMutexBase {
public:
    PthreadMutexBase(const PthreadMutexBase&) = delete;
    PthreadMutexBase& operator=(const PthreadMutexBase&) = delete;

    void lock() const;
    bool tryLock() const;
    void unlock() const;

    pthread_mutex_t* native_handle() const noexcept { return &mutex_; }

protected:
    explicit PthreadMutexBase(int type);
    ~PthreadMutexBase();

private:
    mutable pthread_mutex_t mutex_;
};

}  // namespace detail

class RZ_ThreadMutex : public detail::PthreadMutexBase {
public:
    using Lock = RZ_LockT<RZ_ThreadMutex>;
    using TryLock = RZ_TryLockT<RZ_ThreadMutex>;

    RZ_ThreadMutex();
    virtual ~RZ_ThreadMutex();
};

// The owning thread may lock it again; it must unlock it as often.
class RZ_ThreadRecMutex : public detail::PthreadMutexBase {
public:
    using Lock = RZ_LockT<RZ_ThreadRecMutex>;
    using TryLock = RZ_TryLockT<RZ_ThreadRecMutex>;

    RZ_ThreadRecMutex();
    virtual ~RZ_ThreadRecMutex();
};

}  // namespace kiv
