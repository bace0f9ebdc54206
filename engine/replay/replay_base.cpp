/*
 * Passes replay items from one reader thread to one consumer thread in batches. On the reader's
 * side the add calls end in append, which gathers items without a lock until queueGathered moves
 * them into the queue, waiting for room where needed. On the consumer's side popGroup walks its
 * private batch and calls takeBatch for the whole queue when that runs out. The counts of queued
 * group ends and day items and the consumer's waiting state, all under the mutex, decide when the
 * consumer is notified. Dispatched events travel back the other way, to be freed by the reader.
 */
#include "engine/replay/replay_base.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "framework/log/rz_log.h"

namespace algo {

ReplayBase::ReplayBase(ReplayHandler* handler_) : handler(handler_) {}

void ReplayBase::addDayStart(const std::string& date) {
    append(Queued{RDT_DAY_START, 0, kiv::EventPtr(), date});
}

void ReplayBase::addDayEnd(const std::string& date) {
    append(Queued{RDT_DAY_END, 0, kiv::EventPtr(), date});
}

void ReplayBase::addError(const std::string& date) {
    append(Queued{RDT_ERROR, 0, kiv::EventPtr(), date});
}

// The text is stored before the error item is queued, so it is there when the consumer meets the
// item. The lock ends first because queueing takes the same non-recursive mutex.
void ReplayBase::addError(const std::string& date, const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        readFailure = what;
    }
    addError(date);
}

bool ReplayBase::addData(ReplayData item) {
    return append(Queued{item.type, item.time, std::move(item.event), std::move(item.date)});
}

bool ReplayBase::addQuote(kiv::EventPtr event) { return append(Queued{RDT_QUOTE, 0, std::move(event), {}}); }

bool ReplayBase::append(Queued item) {
    // Read without the lock; a stop that comes just after this test is seen again in
    // queueGathered, under the mutex.
    if (stopped) {  // nobody consumes after stop
        gathered.clear();
        return false;
    }
    const bool quote = item.type == RDT_QUOTE;
    gathered.push_back(std::move(item));
    // True here means gathered, not yet queued. With the default capacity the 256th quote queues
    // the batch; with a capacity of 10 the tenth does, as more could not fit at once anyway.
    if (quote && gathered.size() < std::min(kBatch, capacity)) return true;
    return queueGathered();
}

bool ReplayBase::queueGathered() {
    std::vector<kiv::EventPtr> done;  // freed after the lock is released
    std::unique_lock<std::mutex> lock(mutex);
    done.swap(returned);
    for (Queued& item : gathered) {
        if (item.type != RDT_ERROR) waitForRoom(lock);
        if (stopped) break;
        countIn(item.type);
        queue.push_back(std::move(item));
        ++queueCount;
        peak = std::max(peak, queue.size() + takenCount);
    }
    const bool queued = !stopped;
    const bool wake = queued && consumerToWake();
    lock.unlock();
    if (wake) itemReady.notify_one();
    gathered.clear();
    return queued;
}

void ReplayBase::waitForRoom(std::unique_lock<std::mutex>& lock) {
    if (stopped || queue.size() + takenCount < capacity) return;
    // Items this batch has queued so far have not been announced yet: without this wake-up the
    // consumer could sleep on while the reader waits for room that only the consumer can make.
    if (consumerToWake()) itemReady.notify_one();  // a full queue lets the consumer go on
    readerWaitCount.onWait();
    readerWaitCount.onSleep();
    roomReady.wait(lock, [this] { return stopped || queue.size() + takenCount < capacity; });
}

// Kept apart because a day item lets the consumer go on at once, a group end alone only after the
// linger; takeBatch zeroes both counts.
void ReplayBase::countIn(int32_t type) {
    if (type == RDT_GROUP_END) {
        ++groupEnds;
    } else if (type != RDT_QUOTE) {
        ++dayItems;
    }
}

bool ReplayBase::consumerToWake() {
    const bool wake = (consumerWaits == Waiting::forGroup && consumerHasGroup()) ||
                      (consumerWaits == Waiting::forBatch && consumerCanGoOn());
    if (wake) consumerWaits = Waiting::no;  // one wake-up per wait
    return wake;
}

bool ReplayBase::consumerCanGoOn() const {
    return stopped || dayItems > 0 || queue.size() >= std::min(kBatch, capacity) ||
           queue.size() + takenCount >= capacity;
}

bool ReplayBase::consumerHasGroup() const { return groupEnds > 0 || consumerCanGoOn(); }

void ReplayBase::waitForItems(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point start) {
    auto hasGroup = [this] { return consumerHasGroup(); };
    consumerWaits = Waiting::forGroup;
    consumerWaitCount.onWait();
    if (!hasGroup()) consumerWaitCount.onSleep();
    if (timeoutMs < 0) {
        itemReady.wait(lock, hasGroup);
    } else {
        itemReady.wait_until(lock, start + std::chrono::milliseconds(timeoutMs), hasGroup);
    }
    if (!consumerCanGoOn() && groupEnds > 0) {
        // A group is complete: a short linger lets a batch's worth follow, so that the reader
        // wakes the consumer about once per linger rather than once per group.
        consumerWaits = Waiting::forBatch;
        consumerWaitCount.onSleep();
        itemReady.wait_for(lock, kLinger, [this] { return consumerCanGoOn(); });
    }
    consumerWaits = Waiting::no;
}

void ReplayBase::stopQueue() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set and notified under the mutex: a waiter is either before its test and sees the flag, or
    // asleep and gets the notification.
    stopped = true;
    roomReady.notify_all();
    itemReady.notify_all();
}

bool ReplayBase::stopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

size_t ReplayBase::queuedPeak() const {
    std::lock_guard<std::mutex> lock(mutex);
    return peak;
}

bool ReplayBase::takeBatch() {
    taken.clear();  // the last take's items, all handed out
    std::unique_lock<std::mutex> lock(mutex);
    if (returned.empty()) {
        returned.swap(spent);
    } else if (returned.size() < kReturnedMost) {
        returned.insert(returned.end(), std::make_move_iterator(spent.begin()), std::make_move_iterator(spent.end()));
    }  // else the reader is not queueing (waiting for room or done): the consumer frees them
    const bool wasFull = queue.size() + takenCount >= capacity;  // only then may the reader wait
    takenCount = 0;                                              // the last batch is all handed out
    if (wasFull) roomReady.notify_one();
    // Quotes without a group end are taken too once the time-out is over; only an empty queue
    // counts as failure. With timeoutMs 0 the wait is skipped and whatever is queued is taken.
    if (!consumerCanGoOn() && timeoutMs != 0) {
        const auto start = std::chrono::steady_clock::now();
        waitForItems(lock, start);
        if (queue.empty()) {
            lock.unlock();
            logTimeout(start);
            return false;
        }
    }
    if (queue.empty()) {
        lock.unlock();
        logTimeout(std::chrono::steady_clock::now());
        return false;
    }
    // All of it, vectors swapped: the two vectors pass between the threads with their room, so
    // neither side allocates or frees per item.
    taken.swap(queue);
    nextTaken = 0;
    takenCount = taken.size();
    queueCount -= static_cast<int64_t>(taken.size());
    dayItems = 0;
    groupEnds = 0;
    return true;
}

void ReplayBase::logTimeout(std::chrono::steady_clock::time_point start) const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    KIV_CLOG("logic", error) << "popGroup timeout" << endpoint.toString() << "|session=" << session
                             << " elapse = " << elapsed.count() << std::endl;
    KIV_CLOG("error", any) << "popGroup timeout" << endpoint.toString() << "|session=" << session
                           << " elapse = " << elapsed.count() << std::endl;
}

bool ReplayBase::popGroup() {
    for (;;) {
        if (nextTaken == taken.size()) {
            const bool took = takeBatch();
            // Events that takeBatch left here are freed outside the mutex; those handed back are
            // already moved out.
            spent.clear();
            if (!took) return false;
        }
        // Items behind a group end stay in `taken`, and the next call goes on from this index
        // without taking the lock.
        Queued& item = taken[nextTaken++];
        onDispatch(item);
        if (item.type == RDT_ERROR) return false;
        if (item.type == RDT_DAY_END || item.type == RDT_GROUP_END) return true;
        // The handler gets the event by reference and may have moved it away; then there is
        // nothing to give back.
        if (item.event) spent.push_back(std::move(item.event));
    }
}

void ReplayBase::onDispatch(Queued& item) {
    switch (item.type) {
        case RDT_QUOTE:
            handler->onQuote(item.event);
            break;
        case RDT_DAY_END:
            handler->onDayEnd(item.date);
            break;
        case RDT_DAY_START:
            handler->onDayStart(item.date);
            break;
        case RDT_ERROR: {
            KIV_CLOG("error", any) << "ReplayClient::unexcepted exception:" << item.type << std::endl;
            std::string what;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Swapped out, so that a later error without a text does not repeat this one; the
                // handler runs after the lock is released.
                what.swap(readFailure);
            }
            if (!what.empty()) handler->onReadFailure(item.date, what);
            break;
        }
        case RDT_GROUP_END:
            handler->onQuoteGroupEnd(item.time);
            break;
        default:
            KIV_CLOG("error", any) << "ReplayClient::unexcepted replaydata:" << item.type << std::endl;
            break;
    }
}

}  // namespace algo
