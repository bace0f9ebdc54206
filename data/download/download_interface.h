#pragma once
// The contracts of the download service: the adaptor interface that the bar and factor
// download sides implement, and the state of one synchronisation call.

#include <cstdint>
#include <string>
#include <vector>

#include "data/startup/data_parts.h"

namespace Tavrin {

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
};

// One sync_data call, shared with its runs.
struct SyncContext {
    std::string table;
    int start_date = 0;
    int end_date = 0;  // after the clamp to today
    std::vector<int> days;
    int64_t total = 0;
    int64_t progress = 0;
};

}  // namespace Tavrin
