#include "engine/replay/replay_base.h"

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
    std::unique_lock<std::mutex> lock(mutex);
    if (waitForRoom) roomReady.wait(lock, [this] { return stopped || queue.size() < capacity; });
    if (stopped) return false;  // nobody consumes after stop
    const bool wasEmpty = queue.empty();  // only then may the consumer wait
    queue.push_back(std::move(item));
    ++queueCount;
    if (queue.size() > peak) peak = queue.size();
    if (wasEmpty) itemReady.notify_one();
    return true;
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

bool ReplayBase::popGroup() {
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        ReplayData item;
        {
            std::unique_lock<std::mutex> lock(mutex);
            auto ready = [this] { return !queue.empty() || stopped; };
            if (timeoutMs < 0) {
                itemReady.wait(lock, ready);
            } else if (timeoutMs > 0) {
                itemReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
            }
            if (queue.empty()) {
                lock.unlock();
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                KIV_CLOG("logic", error) << "popGroup timeout" << endpoint.toString() << "|session=" << session
                                         << " elapse = " << elapsed.count() << std::endl;
                KIV_CLOG("error", any) << "popGroup timeout" << endpoint.toString() << "|session=" << session
                                       << " elapse = " << elapsed.count() << std::endl;
                return false;
            }
            const bool wasFull = queue.size() >= capacity;  // only then may the reader wait
            item = std::move(queue.front());
            queue.pop_front();
            --queueCount;
            if (wasFull) roomReady.notify_one();
        }
        onDispatch(item);
        if (item.type == RDT_ERROR) return false;
        if (item.type == RDT_DAY_END || item.type == RDT_GROUP_END) return true;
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
