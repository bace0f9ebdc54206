#pragma once
// The time of one engine resource: the wall clock (real-time mode, 1) or a stored time that the
// local back-test moves forward replay step by replay step (simulated mode, 0).
//
//   algo::Clock* clock = algo::ResManager::getInstance()->getClock(resName);
//   int64_t nowMs = clock->now();
//   clock->setMode(algo::Clock::kSimulated);   // the back-test, once
//   clock->setTime(quote.timeExch);             // the replay thread, then every onClock runs
//
// Threads: now, getTime and getMode are lock-free and may run on any thread while another sets
// the time. addListener, removeListener and the notification of setTime serialise on the
// clock's mutex, but no lock is held while a listener's onClock runs: setTime copies the set
// under the mutex and calls the copy, skipping a listener removed in the meantime. Once
// removeListener returns, no other thread is inside that listener's onClock, so its owner may
// destroy it; a listener may remove itself (or another) from inside its own onClock. A listener
// must not remove one whose onClock may at that moment be removing it. The clock never owns its
// listeners.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace algo {

class IClockListener {
  public:
    virtual ~IClockListener() = default;
    // The time just stored, in epoch ms; runs on the thread of setTime.
    virtual void onClock(int64_t timeMs) = 0;
};

class Clock {
  public:
    static constexpr int32_t kSimulated = 0;
    static constexpr int32_t kRealTime = 1;

    explicit Clock(int32_t mode = kRealTime, int64_t timeMs = 0) : mode_(mode), time_(timeMs) {}
    virtual ~Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // The wall clock in real-time mode; the stored time in any other mode.
    int64_t now() const;
    int64_t getTime() const noexcept { return time_.load(std::memory_order_acquire); }
    int32_t getMode() const noexcept { return mode_.load(std::memory_order_acquire); }
    void setMode(int32_t mode) noexcept { mode_.store(mode, std::memory_order_release); }

    // Stores the time, then calls onClock of every listener registered at that moment.
    void setTime(int64_t timeMs);

    // Adding one twice keeps one entry; removing one that is not there does nothing.
    void addListener(IClockListener* listener);
    void removeListener(IClockListener* listener);

  private:
    // Marks the calling thread inside the listener; false when it was removed meanwhile.
    bool enter(IClockListener* listener);
    void leave(IClockListener* listener);
    // Whether a thread other than the caller is inside the listener. Under mutex_.
    bool busyElsewhere(IClockListener* listener) const;

    std::atomic<int32_t> mode_;
    std::atomic<int64_t> time_;

    std::mutex mutex_;
    std::condition_variable left_;                                                 // someone left an onClock
    std::set<IClockListener*> listeners_;                                          // mutex_
    std::unordered_map<IClockListener*, std::vector<std::thread::id>> inCall_;     // mutex_
};

}  // namespace algo
