#include "framework/base/rz_rw_lock.h"

namespace kiv {

void RZ_RWLock::readLock() const {
    std::unique_lock<std::mutex> guard(mutex_);
    cond_.wait(guard, [this] { return !writer_; });
    ++readers_;
}

void RZ_RWLock::readUnlock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    --readers_;
    cond_.notify_all();
}

void RZ_RWLock::writeLock() const {
    std::unique_lock<std::mutex> guard(mutex_);
    cond_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    writer_ = true;
}

void RZ_RWLock::writeUnlock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    writer_ = false;
    cond_.notify_all();
}

}  // namespace kiv
