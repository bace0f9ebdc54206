#include "strategy/runtime/event_queue.h"

#include <chrono>

#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"

namespace Tavrin {

bool EventQueue::isDroppable(int32_t eventId) {
    return eventId == algo::EN_QUOTE || eventId == algo::EN_EXTERNAL_OUT_QUOTE || eventId == algo::EN_EXTERNAL_OUT_BAR;
}

bool EventQueue::push(const kiv::EventPtr& event) {
    const uint64_t dropLevel = dropLevel_.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t count = count_.load(std::memory_order_relaxed);
        if (dropLevel != 0 && count >= dropLevel && event && isDroppable(event->getEName())) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        items_.push_back(event);
        count_.store(count + 1, std::memory_order_relaxed);
    }
    cond_.notify_one();
    return true;
}

bool EventQueue::takeFrontLocked(kiv::EventPtr& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return true;
}

bool EventQueue::awaitBriefly() const {
    // A producer that sends a run of events (a back-test's group, a burst of quotes) usually
    // has the next one ready within microseconds: waiting that long on the count keeps both
    // threads off the futex, where each sleep and wake-up costs a system call on either side.
    // Watches that keep running out rest for a while (a live feed's events are far apart; on a
    // machine whose cores are all taken the producer waits for a processor).
    return spinBackoff_.watch([this] { return count_.load(std::memory_order_acquire) != 0; });
}

bool EventQueue::pop(kiv::EventPtr& out, int64_t timeoutMs) {
    const bool waits = timeoutMs > 0 || timeoutMs == -1;
    if (waits && count_.load(std::memory_order_acquire) == 0) (void)awaitBriefly();
    std::unique_lock<std::mutex> lock(mutex_);
    if (takeFrontLocked(out)) return true;
    if (timeoutMs == 0 || woken_) return false;
    const auto ready = [this] { return !items_.empty() || woken_; };
    if (timeoutMs == -1) {
        cond_.wait(lock, ready);
    } else if (timeoutMs < 0 || !cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return false;
    }
    return takeFrontLocked(out);
}

void EventQueue::wakeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cond_.notify_all();
}

}  // namespace Tavrin
