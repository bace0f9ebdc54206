#include "strategy/runtime/event_queue.h"

#include <chrono>

#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"

namespace Tavrin {

bool EventQueue::isDroppable(int32_t eventId) {
    return eventId == algo::EN_QUOTE || eventId == algo::EN_EXTERNAL_OUT_QUOTE || eventId == algo::EN_EXTERNAL_OUT_BAR;
}

bool EventQueue::appendLocked(const kiv::EventPtr& event, uint64_t dropLevel) {
    const uint64_t pushed = pushed_.load(std::memory_order_relaxed);
    const uint64_t count = pushed - taken_.load(std::memory_order_relaxed);
    if (dropLevel != 0 && count >= dropLevel && event && isDroppable(event->getEName())) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    items_.push_back(event);
    pushed_.store(pushed + 1, std::memory_order_release);
    return true;
}

bool EventQueue::enqueue(const kiv::EventPtr& event, const Gate* gate) {
    const uint64_t dropLevel = dropLevel_.load(std::memory_order_relaxed);
    bool sleeper = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gate != nullptr && gate->closed_) return false;
        if (!appendLocked(event, dropLevel)) return false;
        sleeper = sleepers_ != 0;
    }
    // A pop that is not asleep finds the event under the lock (or on its watch of the count):
    // the signal would be a call for nobody.
    if (sleeper) cond_.notify_one();
    return true;
}

size_t EventQueue::push(const std::vector<kiv::EventPtr>& events) {
    if (events.empty()) return 0;
    const uint64_t dropLevel = dropLevel_.load(std::memory_order_relaxed);
    size_t dropped = 0;
    bool sleeper = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const kiv::EventPtr& event : events) dropped += appendLocked(event, dropLevel) ? 0 : 1;
        sleeper = sleepers_ != 0;
    }
    if (sleeper && dropped < events.size()) cond_.notify_one();
    return dropped;
}

void EventQueue::close(Gate& gate) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate.closed_ = true;
}

uint64_t EventQueue::size() const {
    // taken_ first: its release store follows the take of that many pushed events, so the
    // pushed_ read after it is never smaller.
    const uint64_t taken = taken_.load(std::memory_order_acquire);
    return pushed_.load(std::memory_order_relaxed) - taken;
}

bool EventQueue::takeBatched(kiv::EventPtr& out) {
    if (batch_.empty()) return false;
    out = std::move(batch_.front());
    batch_.pop_front();
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
}

bool EventQueue::takeLocked(kiv::EventPtr& out) {
    if (items_.empty()) return false;
    batch_.swap(items_);
    return takeBatched(out);
}

bool EventQueue::awaitBriefly() const {
    // A producer that sends a run of events (a back-test's group, a burst of quotes) usually
    // has the next one ready within microseconds: waiting that long on the count keeps both
    // threads off the futex, where each sleep and wake-up costs a system call on either side.
    // Watches that keep running out rest for a while (a live feed's events are far apart; on a
    // machine whose cores are all taken the producer waits for a processor).
    return spinBackoff_.watch([this] {
        return pushed_.load(std::memory_order_acquire) != taken_.load(std::memory_order_relaxed);
    });
}

bool EventQueue::waitLocked(std::unique_lock<std::mutex>& lock, int64_t timeoutMs) {
    const auto ready = [this] { return !items_.empty() || woken_; };
    ++sleepers_;
    waitCount_.onSleep();
    bool arrived = true;
    if (timeoutMs == -1) {
        cond_.wait(lock, ready);
    } else {
        arrived = timeoutMs > 0 && cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    --sleepers_;
    return arrived;
}

bool EventQueue::pop(kiv::EventPtr& out, int64_t timeoutMs) {
    if (takeBatched(out)) return true;
    const bool waits = timeoutMs > 0 || timeoutMs == -1;
    if (waits && size() == 0) {
        waitCount_.onWait();
        (void)awaitBriefly();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (takeLocked(out)) return true;
    if (timeoutMs == 0 || woken_) return false;
    if (!waitLocked(lock, timeoutMs)) return false;
    return takeLocked(out);
}

void EventQueue::wakeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cond_.notify_all();
}

void EventQueue::clear() {
    std::deque<kiv::EventPtr> pushed;
    std::deque<kiv::EventPtr> batched;
    std::lock_guard<std::mutex> lock(mutex_);
    pushed.swap(items_);
    batched.swap(batch_);
    taken_.store(pushed_.load(std::memory_order_relaxed), std::memory_order_release);
}

}  // namespace Tavrin
