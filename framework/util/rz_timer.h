#pragma once
// Runs callables at wall-clock times in milliseconds: once, again after a fixed interval, or on a
// cron schedule. One worker of the timer's own pool runs the timer loop for the timer's whole
// life; the other workers run the tasks as they fall due. A task's id is the address of its
// record, the same across all runs of a repeating task.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "framework/util/rz_cron.h"
#include "framework/util/rz_thread_pool.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_Timer_Exception, RZ_Exception);

class RZ_Timer {
  public:
    struct Func {
        std::function<void()> func;
        int64_t fireTime = 0;  // absolute wall-clock ms
        RZ_Cron cron;          // a cron task when valid
    };
    using FuncPtr = std::shared_ptr<Func>;

    RZ_Timer() = default;
    ~RZ_Timer();
    RZ_Timer(const RZ_Timer&) = delete;
    RZ_Timer& operator=(const RZ_Timer&) = delete;

    // `taskThreads` workers run the tasks (1 when 0 or less), one more runs the loop. Refused
    // after stop (RZ_Timer_Exception): a stopped timer never runs again.
    void start(int taskThreads);
    // Pending tasks never fire; a running task completes. Not from one of the timer's own tasks.
    void stop();

    // Files the record under its fire time; `repeat` marks it as repeating for good.
    int64_t post(const FuncPtr& task, bool repeat = false);
    // Whether `id` is a repeating task (`repeat` true) or a pending one (`repeat` false).
    bool exist(int64_t id, bool repeat = false);

    // Builds a record, not yet posted. A cron text (parsed here, RZ_CronException when bad)
    // replaces `fireTime` by the next cron time from now.
    FuncPtr makeFunc(int64_t fireTime, int64_t repeatMs, const std::string& cron,
                     std::function<void()> callable);
    // Runs `callable` every `repeatMs` counted from the end of the previous run; the first run
    // at once or after one interval.
    int64_t postRepeated(int64_t repeatMs, bool runAtOnce, std::function<void()> callable);

    static int64_t idOf(const FuncPtr& task) {
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(task.get()));
    }

  private:
    using Packaged = std::shared_ptr<std::packaged_task<void()>>;

    static std::function<void()> oneShot(Packaged task);
    std::function<void()> repeating(Packaged task, const FuncPtr& record, int64_t repeatMs);
    void rescheduleAfterRun(const FuncPtr& record, int64_t repeatMs);

    void run();
    // Waits for at most `waitMs`; beyond about a century (or the clock's range) until woken.
    void waitAtMost(std::unique_lock<std::mutex>& lock, int64_t waitMs);
    // Waits until the earliest fire time is due, then takes its ids; empty after a wait.
    std::unordered_set<int64_t> takeDue(std::unique_lock<std::mutex>& lock);
    void fireEvent(const std::unordered_set<int64_t>& ids);

    std::mutex mutex_;
    std::condition_variable condition_;
    bool terminate_ = false;
    std::unordered_map<int64_t, FuncPtr> pending_;
    std::map<int64_t, std::unordered_set<int64_t>> fireTimes_;
    std::set<int64_t> repeating_;
    RZ_ThreadPool pool_;
};

}  // namespace kiv
