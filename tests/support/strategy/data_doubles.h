#pragma once
// Doubles of what the strategy's data manager works with: the runtime (settable trade date,
// a stop that wakes the manager, recorded custom messages and a scripted data-set answer) and a
// download API that records what it is asked, answers scripted codes and reports progress to
// its listener. Header only: the fuzz target and the benchmark use them too.
//
//   strategy_test::FakeRuntime runtime;
//   auto download = std::make_shared<strategy_test::RecordingDownload>();
//   download->codes = {5, 5, 0};                    // two failures, then success

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "strategy/data/strategy_runtime.h"
#include "tavrin/data_api.h"

namespace strategy_test {

class FakeRuntime : public Tavrin::StrategyRuntime {
  public:
    std::atomic<int32_t> date{20210104};
    std::atomic<int64_t> now{0};
    std::atomic<bool> stop{false};
    int32_t dataSetCode = 0;
    algo::StrategyDataSetRsp dataSetAnswer;
    std::set<std::string> askedSets, askedSymbols;
    // Runs when the manager should be told of a stop (the runtime calls onStopRequested).
    std::function<void()> onStop;
    // Runs after each custom message is recorded.
    std::function<void(int32_t type)> onMessage;

    void requestStop() {
        stop.store(true);
        if (onStop) onStop();
    }

    int32_t getTradeDate() const override { return date.load(); }
    int64_t nowMs() const override { return now.load(); }
    bool stopRequested() const override { return stop.load(); }
    void sendCustomMsg(int32_t type, const std::string& text) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            messages_.emplace_back(type, text);
        }
        if (onMessage) onMessage(type);
    }
    int32_t setStrategyData(const std::set<std::string>& sets, const std::set<std::string>& symbols,
                            algo::StrategyDataSetRsp& answer) override {
        askedSets = sets;
        askedSymbols = symbols;
        answer = dataSetAnswer;
        return dataSetCode;
    }
    void exitStrategy(int32_t) override {}
    void onNewBar(const algo::KBar&) override {}

    std::vector<std::pair<int32_t, std::string>> messages() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int32_t, std::string>> messages_;
};

class RecordingDownload : public Tavrin::DownloadApi {
  public:
    struct Call {
        std::string tables;
        int start = 0;
        int end = 0;
        std::vector<std::string> symbols;
    };

    // Codes answered in turn; 0 once they run out.
    std::deque<int> codes;
    // Runs inside every sync_data before the progress is reported.
    std::function<void()> during;
    // Code of a download its listener asked to end.
    static constexpr int kCancelled = 30;

    int sync_data(const std::string& tables, int start, int end, const std::vector<std::string>& symbols,
                  bool) override {
        std::shared_ptr<Tavrin::DownloadSpi> listener;
        int code = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            calls_.push_back({tables, start, end, symbols});
            listener = spi_;
            if (!codes.empty()) {
                code = codes.front();
                codes.pop_front();
            }
        }
        if (during) during();
        for (double progress : {0.5, 1.0}) {
            if (listener && !listener->on_progress("download", progress, 0)) return kCancelled;
        }
        return code;
    }
    int clear_data(const std::string&) override { return 0; }
    void register_spi(std::shared_ptr<Tavrin::DownloadSpi> spi) override {
        std::lock_guard<std::mutex> guard(mutex_);
        spi_ = std::move(spi);
        ++registrations_;
    }
    std::set<int> get_cache_dates(const std::string&) override { return {}; }
    void release() override {}

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    std::shared_ptr<Tavrin::DownloadSpi> listener() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return spi_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::shared_ptr<Tavrin::DownloadSpi> spi_;
    int registrations_ = 0;
};

}  // namespace strategy_test
