#pragma once
// The replay queue: a reader thread appends day starts, quotes, group ends, day ends (and an
// error item when it fails); the consumer's thread calls popGroup, which hands items to the
// handler until one group (or the day) is complete.
//
//   client->set("20240102", symbols, intervals);      // the reader fills the queue
//   while (client->popGroup()) { ... }                 // false: time-out, reader error or stop
//
// One mutex guards the queue; the handler runs without it, so the reader goes on appending
// while the consumer works. Both sides move items in batches, one lock per batch: the reader
// gathers quotes and queues them with the next group end, day start/end or error, or once a
// batch's worth is gathered; the consumer takes all that is queued and is woken only when it
// can get on (a day start/end or error queued, a batch's worth of items, a full queue or stop;
// a complete group after a linger of a millisecond). The queue and the consumer's last take
// together hold at most `capacity` items: the reader waits for room and stop wakes it. Items
// are queued and handed out one by one, so a group larger than the bound passes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/replay/replay_data.h"
#include "framework/net/rz_endpoint.h"
#include "framework/util/rz_wait_count.h"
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

    // Producer side, one thread. Day starts, day ends and quotes wait for room (an error item
    // does not); a quote may wait for the next item in the reader's batch. After stop nothing is
    // appended and addData answers false.
    void addDayStart(const std::string& date);
    void addDayEnd(const std::string& date);
    void addError(const std::string& date);
    // A store that could not be read: the handler's onReadFailure gets the date and `what`
    // before popGroup answers false.
    void addError(const std::string& date, const std::string& what);
    bool addData(ReplayData item);
    // A quote item of the event (what addData of a quote queues).
    bool addQuote(kiv::EventPtr event);

    void setTimeoutMs(int64_t ms) { timeoutMs = ms; }
    void setCapacity(size_t items) { capacity = items == 0 ? 1 : items; }
    size_t queuedPeak() const;
    // The consumer's waits for a group and the reader's waits for room, and those that slept.
    kiv::RZ_WaitCount::Figures consumerWaitFigures() const { return consumerWaitCount.figures(); }
    kiv::RZ_WaitCount::Figures readerWaitFigures() const { return readerWaitCount.figures(); }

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
    // What the queue holds of an item: a quote's event, a group end's time, a day's date.
    struct Queued {
        int32_t type = RDT_QUOTE;
        int64_t time = 0;
        kiv::EventPtr event;
        std::string date;
    };

    static constexpr size_t kBatch = 256;  // most items either side moves per lock
    static constexpr size_t kReturnedMost = 4 * kBatch;  // events awaiting the reader's free
    static constexpr std::chrono::milliseconds kLinger{1};

    // Gathers the item; queues the gathered ones when it is not a quote or a batch is full.
    bool append(Queued item);
    void onDispatch(Queued& item);
    // Queues the gathered items, as many at a time as there is room for (an error item takes
    // no room); false after stop, the rest dropped.
    bool queueGathered();
    void waitForRoom(std::unique_lock<std::mutex>& lock);  // mutex
    void countIn(int32_t type);                              // mutex: a queued item counted
    // Whether the consumer waits for what is now queued (it is then no longer counted as waiting).
    bool consumerToWake();  // mutex
    bool consumerHasGroup() const;  // mutex: a group end or more queued
    // Until a group end or more is queued, or the time-out; after a group end alone, a linger.
    void waitForItems(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point start);
    bool consumerCanGoOn() const;  // mutex
    // Waits (up to timeoutMs) for items and takes all queued into `taken`; false when none came.
    bool takeBatch();
    void logTimeout(std::chrono::steady_clock::time_point start) const;

    size_t capacity = kDefaultCapacity;
    std::vector<Queued> gathered;       // reader's thread only: quotes not yet queued
    mutable std::mutex mutex;
    std::condition_variable itemReady;  // consumer waits
    std::condition_variable roomReady;  // reader waits
    std::vector<Queued> queue;          // mutex
    size_t dayItems = 0;                // mutex: queued items other than quotes and group ends
    size_t groupEnds = 0;               // mutex: queued group ends
    size_t takenCount = 0;              // mutex: the size of `taken` at the last take
    enum class Waiting { no, forGroup, forBatch };
    Waiting consumerWaits = Waiting::no;  // mutex: what the consumer's wait is woken for
    std::vector<Queued> taken;          // consumer's thread only: the last take
    size_t nextTaken = 0;               // consumer's thread only: the next item of it to hand out
    // Dispatched quotes' events go back to the reader, which made them and frees them on its
    // next queueing: freeing on the allocating thread keeps the two threads off one allocator
    // lock. A reader that has not come back for kReturnedMost leaves the rest to the consumer.
    std::vector<kiv::EventPtr> spent;     // consumer's thread only
    std::vector<kiv::EventPtr> returned;  // mutex
    std::string readFailure;              // mutex: what the last read failure's error item names
    int64_t queueCount = 0;             // mutex
    size_t peak = 0;                    // mutex
    std::atomic<bool> stopped{false};   // written under mutex, read by the reader without
    kiv::RZ_WaitCount consumerWaitCount;
    kiv::RZ_WaitCount readerWaitCount;
};

}  // namespace algo
