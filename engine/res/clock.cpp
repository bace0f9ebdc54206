/*
 * Gives the current time, from the system's time provider in real-time mode and otherwise as last
 * set, and passes each set time to the registered listeners. Callbacks run without the mutex,
 * while enter and leave record which threads are inside which listener so that removeListener can
 * wait for them.
 */
#include "engine/res/clock.h"

#include <algorithm>

#include "framework/base/rz_time_provider.h"

namespace algo {

int64_t Clock::now() const {
    if (getMode() == kRealTime) return kiv::RZ_TimeProvider::getInstance()->nowMs();
    return getTime();
}

void Clock::setTime(int64_t timeMs) {
    time_.store(timeMs, std::memory_order_release);
    std::vector<IClockListener*> snapshot;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (listeners_.empty()) return;
        snapshot.assign(listeners_.begin(), listeners_.end());
    }
    for (IClockListener* listener : snapshot) {
        // Checks registration again, since a listener may have been removed after the snapshot was
        // taken.
        if (!enter(listener)) continue;
        try {
            listener->onClock(timeMs);
        } catch (...) {
            // Without this, a throwing listener would stay marked as busy and its removal from
            // another thread would wait forever.
            leave(listener);
            throw;
        }
        leave(listener);
    }
}

void Clock::addListener(IClockListener* listener) {
    if (listener == nullptr) return;
    std::lock_guard<std::mutex> guard(mutex_);
    listeners_.insert(listener);
}

void Clock::removeListener(IClockListener* listener) {
    std::unique_lock<std::mutex> lock(mutex_);
    listeners_.erase(listener);
    // Calls on the own thread are not waited for, so a listener can remove itself from within
    // onClock without deadlock.
    left_.wait(lock, [&] { return !busyElsewhere(listener); });
}

bool Clock::enter(IClockListener* listener) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (listeners_.count(listener) == 0) return false;
    inCall_[listener].push_back(std::this_thread::get_id());
    return true;
}

void Clock::leave(IClockListener* listener) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = inCall_.find(listener);
        std::vector<std::thread::id>& threads = found->second;
        // Removes a single entry, because a nested setTime can list the same thread twice.
        threads.erase(std::find(threads.begin(), threads.end(), std::this_thread::get_id()));
        if (threads.empty()) inCall_.erase(found);
    }
    left_.notify_all();
}

bool Clock::busyElsewhere(IClockListener* listener) const {
    auto found = inCall_.find(listener);
    if (found == inCall_.end()) return false;
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](std::thread::id id) { return id != self; });
}

}  // namespace algo
