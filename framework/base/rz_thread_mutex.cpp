/*
 * Forwards to the pthread mutex calls and turns failure codes into std::system_error; the two
 * public classes differ only in the mutex type they pass to the shared base.
 */
#include "framework/base/rz_thread_mutex.h"

#include <cerrno>
#include <system_error>

namespace kiv {

namespace {

void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::system_category(), what);
}

}  // namespace

namespace detail {

PthreadMutexBase::PthreadMutexBase(int type) {
    pthread_mutexattr_t attr;
    check(pthread_mutexattr_init(&attr), "[RZ_ThreadMutex] pthread_mutexattr_init");
    int rc = pthread_mutexattr_settype(&attr, type);
    if (rc == 0) rc = pthread_mutex_init(&mutex_, &attr);
    // Destroyed before rc is checked, so a failure above does not leave the attributes behind; the
    // mutex no longer needs them.
    pthread_mutexattr_destroy(&attr);
    check(rc, "[RZ_ThreadMutex] pthread_mutex_init");
}

PthreadMutexBase::~PthreadMutexBase() {
    pthread_mutex_destroy(&mutex_);
}

void PthreadMutexBase::lock() const {
    check(pthread_mutex_lock(&mutex_), "[RZ_ThreadMutex::lock]");
}

bool PthreadMutexBase::tryLock() const {
    const int rc = pthread_mutex_trylock(&mutex_);
    // EBUSY is the normal answer for a held plain mutex, even when the caller is the owner; other
    // failures raise.
    if (rc == EBUSY) return false;
    check(rc, "[RZ_ThreadMutex::tryLock]");
    return true;
}

void PthreadMutexBase::unlock() const {
    check(pthread_mutex_unlock(&mutex_), "[RZ_ThreadMutex::unlock]");
}

}  // namespace detail

RZ_ThreadMutex::RZ_ThreadMutex() : PthreadMutexBase(PTHREAD_MUTEX_ERRORCHECK) {}
RZ_ThreadMutex::~RZ_ThreadMutex() = default;

RZ_ThreadRecMutex::RZ_ThreadRecMutex() : PthreadMutexBase(PTHREAD_MUTEX_RECURSIVE) {}
RZ_ThreadRecMutex::~RZ_ThreadRecMutex() = default;

}  // namespace kiv
