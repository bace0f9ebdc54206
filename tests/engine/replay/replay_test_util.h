#pragma once
// The replay tests' pieces: a local cache in a fresh directory filled by the cache's own writer
// with the market fixture's 1-minute bars, and quotes read back from replay lines.

#include <functional>
#include <memory>
#include <string>

#include "data/cache/local_cache.h"
#include "framework/log/log_test_util.h"
#include "protocol/quote.h"
#include "store/table_helper.h"
#include "tests/support/market/market_fixture.h"

namespace replay_test {

inline const std::string kMinuteTable = "BAR_MIN_1_SH";
inline const std::string kShortLong = "600002.SH.LONGSY";  // the fixture's long symbol cut to 16 bytes

class FilledCache {
  public:
    FilledCache();
    ~FilledCache();
    std::shared_ptr<tsb::TableHelper> table(const std::string& name = kMinuteTable) const;
    const std::shared_ptr<Tavrin::LocalCacheProxy>& cache() const { return cache_; }
    // Closes the cache (its rows flushed to table files), runs `change` on its folder, opens it
    // again; tables taken before are not to be used after.
    void reopen(const std::function<void(const std::string& folder)>& change);

  private:
    static CacheOption option(const std::string& path);

    kiv_test::TempDir dir_;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache_;
};

// A tagged-binary quote line back as a quote.
algo::Quote decodeQuote(const std::string& line);

}  // namespace replay_test

#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/replay/file_interface.h"
#include "engine/replay/replay_data.h"

namespace replay_test {

// A source over records in memory; lines are the texts given, or tagged-binary quotes of the
// symbol at each time when made with quotes().
class MemorySource : public algo::FileInterface {
  public:
    MemorySource(std::string symbol_, std::vector<std::pair<std::string, int64_t>> records, bool tick = false)
        : records_(std::move(records)), tick_(tick) {
        symbol = std::move(symbol_);
    }
    static std::shared_ptr<MemorySource> quotes(const std::string& symbol, const std::vector<int64_t>& times,
                                                bool tick = false);
    bool hasMore() override { return next_ < records_.size(); }
    bool getLine(std::string& line, int64_t& timeMs) override {
        if (unreadableAt_ <= next_) return false;
        if (failAt_ == next_) {
            failAt_ = SIZE_MAX;
            return false;
        }
        if (throwAt_ == next_) throw std::runtime_error("source broke");
        if (next_ >= records_.size()) return false;
        line = records_[next_].first;
        timeMs = records_[next_++].second;
        return true;
    }
    bool isTick() override { return tick_; }
    bool peekTime(int64_t& timeMs) override {
        if (unreadableAt_ <= next_ || next_ >= records_.size()) return false;
        timeMs = records_[next_].second;
        return true;
    }
    void failOnce(size_t at) { failAt_ = at; }
    void throwAt(size_t at) { throwAt_ = at; }
    // From record `at` on, the store cannot be read: nothing more is given, readFailure says why.
    void unreadableFrom(size_t at, std::string why) {
        unreadableAt_ = at;
        why_ = std::move(why);
    }
    const std::string& readFailure() const override { return next_ >= unreadableAt_ ? why_ : none_; }

  private:
    std::vector<std::pair<std::string, int64_t>> records_;
    bool tick_;
    size_t next_ = 0;
    size_t failAt_ = SIZE_MAX;
    size_t throwAt_ = SIZE_MAX;
    size_t unreadableAt_ = SIZE_MAX;
    std::string why_;
    std::string none_;
};

// What a sender received: "Q<symbol>@<time>" per record, "E@<time>" per group end.
class RecordingSender : public algo::ReplaySender {
  public:
    bool onQuote(algo::ReplayData& item) override {
        seen.push_back("Q" + (item.symbol.empty() ? item.line : item.symbol) + "@" + item.timeText.substr(9, 6));
        return refuseAfter < 0 || static_cast<int>(seen.size()) <= refuseAfter;
    }
    bool onQuoteGroupEnd(int64_t timeMs) override;
    std::vector<std::string> seen;
    int refuseAfter = -1;
};

}  // namespace replay_test
