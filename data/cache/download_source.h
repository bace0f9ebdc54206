#pragma once
// The contract through which the download sides of the bar and factor service clients fill the
// cache's tables: the download manager (data/download/) plans the days and calls an adaptor.

#include <functional>
#include <string>
#include <vector>

namespace Tavrin {

// A provider that the direct download object pulls tables from (bars, factors).
class DownloadSource {
  public:
    virtual ~DownloadSource() = default;
};

// Results: 0 stored, 15 (ENO_DATA_NOT_EXSIT) the service has no data for the day, other codes
// failure. Dates are YYYYMMDD.
class DownloadInterface : public DownloadSource {
  public:
    ~DownloadInterface() override = default;
    virtual int download_one_day(const std::string& table, int date) = 0;
    virtual int download_by_range(const std::string& table, int start_date, int end_date) = 0;
    virtual int download_min_kbar(const std::string& table, const std::vector<std::string>& symbols, int date) = 0;
    virtual bool is_support_table(const std::string& table) = 0;
    // Asked only when is_download_by_symbols is false.
    virtual bool is_download_by_range(const std::string& table) = 0;
    virtual bool is_download_by_symbols(const std::string& table) = 0;
    // May replace requested names by the tables that hold them.
    virtual void resolve_tables(std::vector<std::string>& tables) = 0;
    // 0 when the adaptor can read everything it needs from the name; else the code the
    // synchronisation is refused with, before anything is planned.
    virtual int check_table_name(const std::string& /*table*/) { return 0; }

    // A failed attempt of one request to the service behind the adaptor: the manager shows the
    // retries and stops its run once a request's tries ran out (attempt == attempts).
    struct FailedAttempt {
        std::string service;  // the service and its endpoint, as a message names them
        int attempt = 0;
        int attempts = 0;
        int rc = 0;
    };
    virtual void set_failed_attempt_listener(std::function<void(const FailedAttempt&)> /*listener*/) {}
};

}  // namespace Tavrin
