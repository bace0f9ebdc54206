#pragma once
// The bar provider without a local cache: fetches bars from the platform's bar read service in
// chunks of trade dates whose size follows how long each chunk takes, and builds the frames.
// Reads by count, storing and table readers are not served here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/global_option.h"
#include "data/bar/bar_fetch.h"
#include "data/bar/bar_provider.h"
#include "data/cache/download_source.h"
#include "data/cache/local_cache.h"

namespace Tavrin {

// What the download side asks of the data module; by default the adaptor's host answers.
struct BarDownloadRefs {
    // Symbols of the market listed on the date.
    std::function<std::vector<std::string>(const std::string& market, int date)> market_symbols;
    std::function<RefData(const std::string& symbol)> ref_data;
    std::function<bool(int date, const std::string& market)> is_trade_date;
    // Whether the calendar knows the market a table names (unset: it knows none).
    std::function<bool(const std::string& market)> known_market;
};
BarDownloadRefs hostBarDownloadRefs(std::shared_ptr<BarDataHost> host);

// Also the download adaptor of the bar tables of the cache (BAR_DAY_, BAR_MIN_, BAR_TICK_):
// the instance made with a cache stores every bar group it receives there.
class KBarZelProxyAdapter : public KBarAdapter, public DownloadInterface {
  public:
    static constexpr size_t kDailyChunk = 4000;

    using ChunkFetcher = std::function<double(int position, int count)>;

    // Connects the servant proxy of the endpoint slot; WexException "can't connect to remote
    // proxy!!!" (1) when none can be made.
    KBarZelProxyAdapter(const std::shared_ptr<DataCacheProxy>& cache, std::shared_ptr<BarDataHost> host,
                        const ServiceEndpoint& endpoint, int32_t timeoutMs, BarContextMap requestContext);
    // Over a proxy already made.
    KBarZelProxyAdapter(const std::shared_ptr<DataCacheProxy>& cache, std::shared_ptr<BarDataHost> host,
                        std::shared_ptr<KBarObjProxy> proxy, BarContextMap requestContext);

    FrameMap get_bars(int start_date, int end_date, const std::vector<RefData>& refs, int span,
                      const BarOptions& options) override;
    FrameMap get_bars(int start_date, int end_date, const RefData& ref, int span, const BarOptions& options) override;
    FrameMap get_bars_by_count(int64_t end_time_ms, int count, const std::vector<RefData>& refs, int span,
                               const BarOptions& options) override;
    FrameMap get_bars_by_count(int64_t end_time_ms, int count, const RefData& ref, int span,
                               const BarOptions& options) override;
    int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBar& bar) override;
    int save_data(std::string table, uint32_t barKind, uint32_t spanCount, const algo::KBarGroup& group) override;
    std::shared_ptr<tsb::TableHelper> get_kbar_helper(const std::string& symbol, int span) override;

    TimeStopMap get_timestops(int start_date, int end_date, int span, const RefData& ref);
    // Walks the dates in chunks: the first of span limit / symbols dates, doubled after a fast
    // chunk (at most 40 times the first), halved after a slow one; the fourth slow chunk raises
    // "net speed can not supported conn to kbar server!!!". Every position is fetched once.
    void get_valid_req_param(int date_count, int symbol_count, int span, const ChunkFetcher& fetch_chunk);

    // DownloadInterface
    int download_one_day(const std::string& table, int date) override;
    int download_by_range(const std::string& table, int start_date, int end_date) override;
    int download_min_kbar(const std::string& table, const std::vector<std::string>& symbols, int date) override;
    bool is_support_table(const std::string& table) override;
    bool is_download_by_range(const std::string& table) override;
    bool is_download_by_symbols(const std::string& table) override;
    void resolve_tables(std::vector<std::string>& tables) override;
    // Day and minute tables must read BAR_DAY_1_<market> or BAR_MIN_<minutes>_<market>; else 14.
    int check_table_name(const std::string& table) override;
    int download_daily_bar(const std::string& table, const std::vector<std::string>& symbols, int date);
    int download_min_bar(const std::string& table, const std::vector<std::string>& symbols, int span, int date);
    void set_download_refs(BarDownloadRefs refs) { refs_ = std::move(refs); }

    // A download request is tried at most 1 + `retries` times (never above kFetchAttempts); the
    // retries are told to the failed-attempt listener, naming `service`.
    void set_download_retries(int retries, std::string service);
    void set_failed_attempt_listener(std::function<void(const FailedAttempt&)> listener) override {
        failed_attempt_listener_ = std::move(listener);
    }

    // Seams: the retry sleeps and the clock that times the chunks.
    void set_sleeper(BarSleeper sleeper) { sleeper_ = std::move(sleeper); }
    void set_clock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    // Bars the several-symbol filler could not place (past the last time stop, or a row taken).
    uint64_t dropped_bars() const { return dropped_; }

    static constexpr int32_t kTargetMs = 2000;

  private:
    KBarRequestContext make_context(int span) const;
    // A context whose groups go to the table of the cache; the cache's result is kept in `saved`.
    KBarRequestContext make_download_context(const std::string& table, int span, int date, int& saved) const;
    double fetch_chunk(KBarRequestContext& context, const std::vector<int32_t>& dates, int position, int count,
                       const std::vector<std::string>& symbols);
    int64_t now_ms() const;

    std::shared_ptr<KBarObjProxy> proxy_;
    std::shared_ptr<BarDataHost> host_;
    std::weak_ptr<DataCacheProxy> cache_ref_;
    BarContextMap request_context_;
    int32_t target_ms_ = kTargetMs;
    int32_t load_mode_ = 3;
    std::unordered_map<int, int64_t> span_limits_;
    BarSleeper sleeper_ = sleepSeconds;
    std::function<int64_t()> clock_;
    uint64_t dropped_ = 0;
    BarDownloadRefs refs_ = hostBarDownloadRefs(host_);
    int download_attempts_ = kFetchAttempts;
    std::string service_ = "the bar service";
    std::function<void(const FailedAttempt&)> failed_attempt_listener_;
};

}  // namespace Tavrin
