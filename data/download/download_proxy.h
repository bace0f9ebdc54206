#pragma once
// The download manager of the process that owns the cache: keeps the synchronisation records
// in memory, plans per table the days still missing, hands them to the table's adaptor through
// the runs of data/download/sync_runs.h and writes the records back.
//
// One lock serialises every operation: with a download server its worker thread and the owner's
// threads share the object. After release every coded operation returns 20 untouched.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "data/download/download_interface.h"
#include "data/cache/local_cache.h"
#include "tavrin/data_api.h"

namespace Tavrin {

// The title of a progress report while a request is retried: "retrying: <service> did not
// answer (try 2 of 3)".
inline constexpr std::string_view kRetryingTitle = "retrying: ";

// "[" + 70 cells ("=" done, ">" at the head, blanks) + "] " + the whole percentage + " %\r".
// The progress counts clamped to [0, 1], NaN as 0.
std::string progressBar(double progress);

// Draws a progress bar on standard output.
class DownloadPrintSpi : public DownloadSpi {
  public:
    bool on_progress(const std::string& title, double progress, double speed) override;
    // The line on_progress writes (without the final line end of a finished bar).
    static std::string progressLine(const std::string& title, double progress);
};

class DownloadProxy : public DirectDownloadApi {
  public:
    // `data` gives the trade calendar; the data module that owns the manager hands itself in.
    explicit DownloadProxy(std::weak_ptr<DataApi> data = {});
    ~DownloadProxy() override;

    int init(const std::shared_ptr<DataCacheProxy>& cache) override;
    void add_source(const std::shared_ptr<DownloadSource>& source) override;
    void add_adaptor(const std::shared_ptr<DownloadInterface>& adaptor);
    std::shared_ptr<DownloadInterface> find_adaptor(const std::string& table);

    int sync_data(const std::string& table, int start_date, int end_date, const std::vector<std::string>& symbols,
                  bool force) override;
    int clear_data(const std::string& tables) override;
    void register_spi(std::shared_ptr<DownloadSpi> spi) override;
    std::set<int> get_cache_dates(const std::string& table) override;
    void release() override;
    // Downloads without bookkeeping or progress; the first adaptor failure, or 20 without adaptor.
    int download_data(const std::string& table, int start_date, int end_date,
                      const std::vector<std::string>& symbols) override;

    int sync_all(int start_date, int end_date);
    void flush();
    int load_sync_info();

    // ---- used by the runs, on the thread of sync_data --------------------------------------
    TableSyncInfo& get_sync_record(const std::string& name);
    bool is_trade_date(int date);
    int today();
    // Reports to the listener (whose answer is not used); false asks the run to stop, when the
    // stop check says so.
    bool report(const char* title, const SyncContext& context);
    // Asked at every report: true stops the run in hand after its unit (a release begun while a
    // start-up downloads). None by default.
    void set_stop_check(std::function<bool()> stop) { stopCheck_ = std::move(stop); }
    // Writes the named records; the first failing code, or 0.
    int checkpoint(const std::set<std::string>& names);
    // Why the last sync_data stopped early because a request's tries ran out, as one line
    // ("<service> did not answer: 3 tries failed (data_failure_retry_times is 2)"); empty when
    // it did not.
    std::string tries_ran_out() const;

    // Seams: the local date and the trade calendar (default: the "CS" calendar of the data API
    // handed in, every day without one).
    void set_today(std::function<int()> today) { today_ = std::move(today); }
    void set_trade_calendar(std::function<bool(int)> isTradeDate) { isTradeDate_ = std::move(isTradeDate); }

  private:
    std::function<bool()> stopCheck_;
    struct MinutePlan {
        std::set<int> days;
        std::set<std::string> symbols;
    };
    struct Plan {
        std::map<std::string, std::shared_ptr<DownloadInterface>> tables;
        std::set<std::string> rangeTables;
        std::map<std::string, std::vector<int>> dayTables;
        std::map<std::string, MinutePlan> minuteTables;
        int64_t total = 0;
    };

    int syncLocked(const std::string& table, int start_date, int end_date, const std::vector<std::string>& symbols,
                   bool force);
    void planTable(const std::string& table, DownloadInterface& adaptor, const SyncContext& context,
                   const std::unordered_set<std::string>& symbols, bool force, Plan& plan);
    int runPlan(Plan& plan, SyncContext& context, bool& adaptorGone);
    void forgetRecords(const std::string& table);
    void onFailedAttempt(const DownloadInterface::FailedAttempt& failed);
    void dropNewEmptyRecords(const std::set<std::string>& recorded);
    std::shared_ptr<DownloadInterface> findLocked(const std::string& table);

    std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<DownloadInterface>> adaptors_;
    std::weak_ptr<DataApi> data_;
    std::shared_ptr<DownloadSpi> spi_;
    std::shared_ptr<DataCacheProxy> cache_;
    std::map<std::string, TableSyncInfo> records_;
    bool released_ = false;
    std::function<int()> today_;
    std::function<bool(int)> isTradeDate_;
    // The run's context while a sync_data runs, for the retries' progress reports.
    const SyncContext* running_ = nullptr;
    std::string triesRanOut_;
    int triesRanOutCode_ = 0;
    // Cleared by the destructor: an adaptor may outlive the manager that listens to it.
    std::shared_ptr<DownloadProxy*> self_ = std::make_shared<DownloadProxy*>(this);
};

// True for a YYYYMMDD number that names a calendar day.
bool is_calendar_date(int date);

}  // namespace Tavrin
