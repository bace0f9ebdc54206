#include "engine/replay/replay_base.h"

#include <algorithm>
#include <chrono>

#include "framework/log/rz_log.h"

namespace algo {

ReplayBase::ReplayBase(ReplayHandler* handler_) : handler(handler_) {}

void ReplayBase::addDayStart(const std::string& date) {
    ReplayData item;
    item.type = RDT_DAY_START;
    item.date = date;
    append(std::move(item), true);
}

void ReplayBase::addDayEnd(const std::string& date) {
    ReplayData item;
    item.type = RDT_DAY_END;
    item.date = date;
    append(std::move(item), true);
}

void ReplayBase::addError(const std::string& date) {
    ReplayData item;
    item.type = RDT_ERROR;
    item.date = date;
    append(std::move(item), false);
}

bool ReplayBase::addData(ReplayData item) { return append(std::move(item), true); }

bool ReplayBase::append(ReplayData item, bool waitForRoom) {
    std::vector<ReplayData> done;  // freed after the lock is released
    std::unique_lock<std::mutex> lock(mutex);
    done.swap(returned);
    if (waitForRoom) roomReady.wait(lock, [this] { return stopped || queue.size() + takenCount < capacity; });
    if (stopped) return false;  // nobody consumes after stop
    if (item.type != RDT_QUOTE) ++boundaries;
    queue.push_back(std::move(item));
    ++queueCount;
    peak = std::max(peak, queue.size() + takenCount);
    if (consumerWaiting && consumerCanGoOn()) itemReady.notify_one();
    return true;
}

bool ReplayBase::consumerCanGoOn() const {
    return stopped || boundaries > 0 || queue.size() >= std::min(kBatch, capacity) ||
           queue.size() + takenCount >= capacity;
}

void ReplayBase::stopQueue() {
    std::lock_guard<std::mutex> lock(mutex);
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
    std::unique_lock<std::mutex> lock(mutex);
    if (returned.empty()) returned.swap(spent);
    const bool wasFull = queue.size() + takenCount >= capacity;  // only then may the reader wait
    takenCount = 0;                                              // the last batch is all handed out
    if (wasFull) roomReady.notify_one();
    if (!consumerCanGoOn() && timeoutMs != 0) {
        const auto start = std::chrono::steady_clock::now();
        auto ready = [this] { return consumerCanGoOn(); };
        consumerWaiting = true;
        if (timeoutMs < 0) {
            itemReady.wait(lock, ready);
        } else {
            itemReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        consumerWaiting = false;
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
    if (queue.size() <= kBatch) {
        taken.swap(queue);
    } else {
        for (size_t i = 0; i < kBatch; ++i) {
            taken.push_back(std::move(queue.front()));
            queue.pop_front();
        }
    }
    takenCount = taken.size();
    queueCount -= static_cast<int64_t>(taken.size());
    for (const ReplayData& item : taken) {
        if (item.type != RDT_QUOTE) --boundaries;
    }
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
        if (taken.empty()) {
            const bool took = takeBatch();
            spent.clear();  // what the reader was not handed
            if (!took) return false;
        }
        ReplayData item = std::move(taken.front());
        taken.pop_front();
        onDispatch(item);
        if (item.type == RDT_ERROR) return false;
        if (item.type == RDT_DAY_END || item.type == RDT_GROUP_END) return true;
        if (item.event) spent.push_back(std::move(item));
    }
}

void ReplayBase::onDispatch(ReplayData& item) {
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
        case RDT_ERROR:
            KIV_CLOG("error", any) << "ReplayClient::unexcepted exception:" << item.type << std::endl;
            break;
        case RDT_GROUP_END:
            handler->onQuoteGroupEnd(item.time);
            break;
        default:
            KIV_CLOG("error", any) << "ReplayClient::unexcepted replaydata:" << item.type << std::endl;
            break;
    }
}

}  // namespace algo
