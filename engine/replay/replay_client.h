#pragma once
// The replay client of a local back-test and the runner's handle on it.
//
// ReplayLocalBarClient reads one trade day per `set` on its own reader thread: day start, the
// day's sources (FileManager) merged by a ReplaySorter into quote events and group ends, day
// end; a reader that fails appends an error item instead of the rest of the day.
// BTReplay owns the client and, as its handler, turns the items popGroup dispatches into calls
// on the runner (BTReplayRunner), on the runner's worker thread.
//
//   algo::BTReplay replay(&runner);
//   replay.init();
//   replay.set(symbols, "20240102");
//   while (replay.popGroup()) { ... }                   // false: time-out, reader error, stop
//   if (!replay.readFailure().empty()) ...              // the day's store could not be read
//   replay.stop();
//
// Lifetime: stop (and the client's destructor) ends a running day within one record and joins
// the reader; the client is never released on its own reader thread (the task holds none).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/replay/file_interface.h"
#include "engine/replay/replay_base.h"
#include "framework/base/rz_handle.h"
#include "framework/util/rz_thread_pool.h"
#include "protocol/backtest_param.h"

namespace algo {

class ReplayLocalBarClient : public ReplayBase, public ReplaySender {
  public:
    // The sources of one day; by default FileManager's.
    using SourceFactory = std::function<FileInterfaceList(
        const std::vector<std::string>& symbols, const std::vector<BarInterval>& intervals, const std::string& date)>;

    explicit ReplayLocalBarClient(ReplayHandler* handler, SourceFactory sources = {});
    ~ReplayLocalBarClient() override;

    int32_t init(const std::string& address, const std::string& session) override;
    // 502 for a date not of 8 characters, 503 without symbols, 506 without handler; else posts
    // the day's reading task and returns 0 at once.
    int32_t set(const std::string& date, const std::vector<std::string>& symbols,
                const std::vector<BarInterval>& intervals) override;
    void stop() override;

    // Sorter side, on the reader thread; false once stop was asked.
    bool onQuote(ReplayData& item) override;
    bool onQuoteGroupEnd(int64_t timeMs) override;

  private:
    void readDay(const std::string& date, const std::vector<std::string>& symbols,
                 const std::vector<BarInterval>& intervals);

    SourceFactory sources;
    kiv::RZ_ThreadPool reader;
    std::atomic<bool> stopAsked{false};
};

// What BTReplay calls on the local back-test runner.
class BTReplayRunner {
  public:
    virtual ~BTReplayRunner() = default;
    virtual void onQuoteEvent(kiv::EventPtr& event) = 0;
    virtual void onQuoteGroupEnd(int64_t timeMs) = 0;
    virtual void onDayEnd(int32_t date) = 0;
    virtual const BackTestParam& getBackTestParam() const = 0;
    virtual std::string getBackTestId() const = 0;
};

class BTReplay : public ReplayHandler, public kiv::RZ_HandleBase {
  public:
    explicit BTReplay(BTReplayRunner* runner, ReplayLocalBarClient::SourceFactory sources = {});
    ~BTReplay() override;

    int32_t init();
    int32_t set(const std::vector<std::string>& symbols, const std::string& date);
    bool popGroup();
    void stop();

    void onQuote(kiv::EventPtr& event) override;
    void onQuoteGroupEnd(int64_t timeMs) override;
    void onDayEnd(const std::string& date) override;
    void onDayStart(const std::string& date) override;
    void onReadFailure(const std::string& date, const std::string& what) override;

    // "date=...|symbol=...|table=...|the store's error" once a day's store could not be read
    // (popGroup then answered false); "" before.
    const std::string& readFailure() const { return failure; }
    int64_t getQuoteCount() const { return quoteCount; }
    // The daily detail's 32-bit field: the count, saturated.
    int32_t getQuoteCount32() const;
    const std::shared_ptr<ReplayBase>& getClient() const { return client; }

  private:
    std::string backTestId() const;

    BTReplayRunner* runner;
    ReplayLocalBarClient::SourceFactory sources;
    std::shared_ptr<ReplayBase> client;
    int64_t quoteCount = 0;
    std::string failure;
};

}  // namespace algo
