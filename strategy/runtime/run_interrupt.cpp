/*
 * Keeps an interrupt signal in two atomics, the number asked for and the number a loop stopped
 * for, beside a mutex-guarded list of weak queue references. A request stores its number before it
 * pushes an event to the live queues, so a loop woken by that event already finds the signal
 * pending. The loop answers through markStopped.
 */
#include "strategy/runtime/run_interrupt.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "strategy/runtime/event_queue.h"

namespace Tavrin {

namespace {

std::atomic<int> requested{0};
std::atomic<int> stopped{0};

struct Watched {
    std::mutex mutex;
    std::vector<std::weak_ptr<EventQueue>> queues;
};

Watched& watched() {
    static Watched* const state = new Watched();  // nudged by threads that may outlive statics
    return *state;
}

}  // namespace

void RunInterrupt::request(int signalNumber) {
    requested.store(signalNumber);
    KIV_CLOG("logic", info) << "run interrupt requested|signal=" << signalNumber << std::endl;
    Watched& state = watched();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (const std::weak_ptr<EventQueue>& weak : state.queues) {
        // The locked pointer keeps the queue alive through the push, even when its last other
        // owner lets go meanwhile.
        const std::shared_ptr<EventQueue> queue = weak.lock();
        if (!queue) continue;
        // Null before the catalogue is registered: then no loop runs yet to be nudged.
        if (kiv::EventPtr nudge = kiv::createEvent(algo::EN_EXTERNAL_IN_HEARTBEAT, "", "")) queue->push(nudge);
    }
}

int RunInterrupt::pending() { return requested.load(std::memory_order_relaxed); }

// Copies the latest request: a second signal that comes before this call replaces the first.
void RunInterrupt::markStopped() { stopped.store(requested.load()); }

int RunInterrupt::stoppedBy() { return stopped.load(); }

void RunInterrupt::watch(const std::shared_ptr<EventQueue>& queue) {
    Watched& state = watched();
    std::lock_guard<std::mutex> guard(state.mutex);
    auto& queues = state.queues;
    queues.erase(std::remove_if(queues.begin(), queues.end(), [](const auto& weak) { return weak.expired(); }),
                 queues.end());
    queues.push_back(queue);
}

}  // namespace Tavrin
