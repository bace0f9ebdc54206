#pragma once
// The replay queue: a reader thread appends day starts, quotes, group ends, day ends (and an
// error item when it fails); the consumer's thread calls popGroup, which hands items to the
// handler until one group (or the day) is complete.
//
//   client->set("20240102", symbols, intervals);      // the reader fills the queue
//   while (client->popGroup()) { ... }                 // false: time-out, reader error or stop
//
// One mutex guards the queue; the handler runs without it, so the reader goes on appending
// while the consumer works. The consumer takes items in batches (one lock per batch, not per
// item) and is woken only when it can get on: a group end, day start/end or error queued, a
// batch's worth of quotes, a full queue or stop. The queue and the consumer's batch together
// hold at most `capacity` items: the reader waits for room and stop wakes it. A batch is
// handed out item by item, so a group larger than the bound passes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/replay/replay_data.h"
#include "framework/net/rz_endpoint.h"
#include "protocol/bar.h"

namespace algo {

class ReplayBase {
  public:
    static constexpr int64_t kDefaultTimeoutMs = 30000;
    static constexpr size_t kDefaultCapacity = 262144;

    explicit ReplayBase(ReplayHandler* handler);
    virtual ~ReplayBase() = default;

    virtual int32_t init(const std::string& address, const std::string& session) = 0;
    virtual int32_t set(const std::string& date, const std::vector<std::string>& symbols,
                        const std::vector<BarInterval>& intervals) = 0;
    // Consumer side: true after a group end or the day end; false after a wait longer than
    // timeoutMs (0: no wait, -1: no limit), an error item, or stop with nothing queued.
    virtual bool popGroup();
    virtual void stop() = 0;

    void onDispatch(ReplayData& item);

    // Producer side. Day starts, day ends and quotes wait for room (an error item does not);
    // after stop nothing is appended and addData answers false.
    void addDayStart(const std::string& date);
    void addDayEnd(const std::string& date);
    void addError(const std::string& date);
    bool addData(ReplayData item);

    void setTimeoutMs(int64_t ms) { timeoutMs = ms; }
    void setCapacity(size_t items) { capacity = items == 0 ? 1 : items; }
    size_t queuedPeak() const;

  protected:
    // Wakes the reader's wait for room and the consumer's wait for items; later appends of
    // quotes are refused.
    void stopQueue();
    bool stopping() const;

    int64_t timeoutMs = kDefaultTimeoutMs;
    ReplayHandler* handler;
    std::string session;
    kiv::RZ_Endpoint endpoint;

  private:
    static constexpr size_t kBatch = 256;  // most items the consumer takes per lock

    bool append(ReplayData item, bool waitForRoom);
    bool consumerCanGoOn() const;  // mutex
    // Waits (up to timeoutMs) for items and moves a batch into `taken`; false when none came.
    bool takeBatch();
    void logTimeout(std::chrono::steady_clock::time_point start) const;

    size_t capacity = kDefaultCapacity;
    mutable std::mutex mutex;
    std::condition_variable itemReady;  // consumer waits
    std::condition_variable roomReady;  // reader waits
    std::deque<ReplayData> queue;       // mutex
    size_t boundaries = 0;              // mutex: queued items other than quotes
    size_t takenCount = 0;              // mutex: the size of `taken` at the last take
    bool consumerWaiting = false;       // mutex
    std::deque<ReplayData> taken;       // consumer's thread only
    // Dispatched quotes go back to the reader, which made their events and frees them on its
    // next append: freeing on the allocating thread keeps the two threads off one allocator
    // lock. At most one batch is handed back at a time; the rest the consumer frees itself.
    std::vector<ReplayData> spent;      // consumer's thread only
    std::vector<ReplayData> returned;   // mutex
    int64_t queueCount = 0;             // mutex
    size_t peak = 0;                    // mutex
    bool stopped = false;               // mutex
};

}  // namespace algo
