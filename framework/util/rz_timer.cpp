/*
 * Fires tasks at wall-clock times from a loop that occupies one pool worker. Posting files the
 * record in pending_ by id and the id in fireTimes_ by time; the loop takes the earliest due ids,
 * moves their records out of pending_ and queues them on the pool. A repeating record files itself
 * again after its run, so its next run is not scheduled before the last one ended. mutex_ guards
 * the two maps, repeating_ and terminate_, and is not held while a task runs.
 */
#include "framework/util/rz_timer.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "framework/base/rz_time_provider.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

int64_t nowMs() {
    return RZ_TimeProvider::getInstance()->nowMs();
}

}  // namespace

RZ_Timer::~RZ_Timer() {
    // The workers use the mutex and the maps, so they must be joined before the members are
    // destroyed.
    stop();
}

void RZ_Timer::start(int taskThreads) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminate_) throw RZ_Timer_Exception("[RZ_Timer::start] timer has stopped!");
    }
    // One worker is lost to the loop for good: 3 task threads need 4 workers, and 0 gives 2.
    pool_.init(taskThreads <= 0 ? 2 : static_cast<size_t>(taskThreads) + 1);
    pool_.start();
    pool_.exec([this] { run(); });
}

void RZ_Timer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminate_) return;
        terminate_ = true;
        condition_.notify_all();
    }
    // Called with the mutex released: the loop needs it to wake up and see terminate_, and joining
    // while holding it would deadlock.
    pool_.stop();
}

int64_t RZ_Timer::post(const FuncPtr& task, bool repeat) {
    int64_t id = idOf(task);
    // A cron schedule without a next time is not filed: it would fire at once, and never again.
    if (task->cron.valid && task->fireTime < 0) return id;
    std::lock_guard<std::mutex> lock(mutex_);
    if (repeat) repeating_.insert(id);
    // A record that is already pending keeps its single entry here, though its id may then stand
    // under two fire times.
    pending_.emplace(id, task);
    fireTimes_[task->fireTime].insert(id);
    condition_.notify_one();
    return id;
}

bool RZ_Timer::exist(int64_t id, bool repeat) {
    std::lock_guard<std::mutex> lock(mutex_);
    return repeat ? repeating_.count(id) != 0 : pending_.count(id) != 0;
}

RZ_Timer::FuncPtr RZ_Timer::makeFunc(int64_t fireTime, int64_t repeatMs, const std::string& cron,
                                     std::function<void()> callable) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(callable));
    auto record = std::make_shared<Func>();
    record->fireTime = fireTime;
    if (!cron.empty()) {
        record->cron = RZ_Cron::makecron(cron);
        int64_t next = RZ_Cron::nextcron(record->cron);
        // Cron works in seconds, fire times in milliseconds; -1 marks a schedule with no next
        // time, which post does not file.
        record->fireTime = next < 0 ? -1 : next * 1000;
    }
    // Such a record must also be posted with repeat set, otherwise rescheduleAfterRun does not
    // find its id and it runs once.
    bool repeats = repeatMs != 0 || record->cron.valid;
    record->func = repeats ? repeating(task, record, repeatMs) : oneShot(task);
    return record;
}

int64_t RZ_Timer::postRepeated(int64_t repeatMs, bool runAtOnce, std::function<void()> callable) {
    int64_t now = nowMs();
    FuncPtr record = makeFunc(runAtOnce ? now : RZ_Util::addSaturated(now, repeatMs), repeatMs, "",
                              std::move(callable));
    return post(record, true);
}

// The task's result and failure stay in the packaged task; reset lets the record run again.
std::function<void()> RZ_Timer::oneShot(Packaged task) {
    return [task] {
        (*task)();
        task->reset();
    };
}

// The wrapper holds its record weakly (the record holds the wrapper); while it runs, the pool
// job keeps the record alive.
std::function<void()> RZ_Timer::repeating(Packaged task, const FuncPtr& record, int64_t repeatMs) {
    std::weak_ptr<Func> weakRecord = record;
    return [this, task, weakRecord, repeatMs] {
        (*task)();
        task->reset();
        if (FuncPtr self = weakRecord.lock()) rescheduleAfterRun(self, repeatMs);
    };
}

void RZ_Timer::rescheduleAfterRun(const FuncPtr& record, int64_t repeatMs) {
    if (!exist(idOf(record), true)) return;
    if (record->cron.valid) {
        // Continues from the planned fire time, not from the end of the run.
        int64_t next = RZ_Cron::nextcron(record->cron, record->fireTime / 1000);
        if (next < 0) return;
        record->fireTime = next * 1000;
    } else {
        if (repeatMs <= 0) return;
        // Counted from the end of this run.
        record->fireTime = RZ_Util::addSaturated(nowMs(), repeatMs);
    }
    // The id is already in repeating_, so only the pending entry is renewed. The new fire time
    // must be set before this call, which files by it.
    post(record, false);
}

void RZ_Timer::run() {
    for (;;) {
        try {
            std::unordered_set<int64_t> due;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (terminate_) return;
                due = takeDue(lock);
            }
            // Outside the lock, since fireEvent takes the same non-recursive mutex.
            if (!due.empty()) fireEvent(due);
        } catch (const std::exception& e) {
            // Logged and survived: an exception that left the loop would end all firing.
            std::cerr << e.what() << '\n';
        }
    }
}

void RZ_Timer::waitAtMost(std::unique_lock<std::mutex>& lock, int64_t waitMs) {
    // A longer wait would overflow the steady clock's nanoseconds and end at once, every time.
    constexpr int64_t kMaxWaitMs = int64_t{100} * 366 * 24 * 3600 * 1000;
    if (waitMs > kMaxWaitMs) {
        condition_.wait(lock);
    } else {
        condition_.wait_for(lock, std::chrono::milliseconds(waitMs));
    }
}

std::unordered_set<int64_t> RZ_Timer::takeDue(std::unique_lock<std::mutex>& lock) {
    std::unordered_set<int64_t> due;
    if (fireTimes_.empty()) {
        // Every wait returns an empty set, so run checks terminate_ again and looks up the
        // earliest entry afresh; the iterator may be stale after a wait.
        waitAtMost(lock, 1000);
        return due;
    }
    auto earliest = fireTimes_.begin();
    const int64_t now = nowMs();
    if (earliest->first > now) {
        // Any post or stop ends the wait, so an earlier task is seen at once.
        waitAtMost(lock, RZ_Util::addSaturated(earliest->first, -now));
        return due;
    }
    // Takes all ids that share this millisecond; later overdue times follow in the next rounds.
    due = std::move(earliest->second);
    fireTimes_.erase(earliest);
    return due;
}

void RZ_Timer::fireEvent(const std::unordered_set<int64_t>& ids) {
    for (int64_t id : ids) {
        FuncPtr record;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = pending_.find(id);
            // An id filed under two times finds its record only the first time.
            if (found == pending_.end()) continue;
            record = std::move(found->second);
            pending_.erase(found);
        }
        pool_.exec([record] { record->func(); });
    }
}

}  // namespace kiv
