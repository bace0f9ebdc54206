/*
 * Fills a cache table through its adaptor in one of three patterns and records which days or date
 * range are held. In each pattern a unit is downloaded, context.progress advances and
 * manager.report is asked whether to go on; records are changed after the download they describe,
 * and manager.checkpoint writes them. The helpers ahead of the runs derive chunk sizes and
 * per-symbol record names from the table name and keep today out of the records.
 */
#include "data/download/sync_runs.h"

#include <algorithm>

#include "common/eno_codes.h"
#include "data/download/download_proxy.h"
#include "framework/log/rz_log.h"
#include "tavrin/time_util.h"

namespace Tavrin {
namespace {

constexpr const char* kMinuteMark = "BAR_MIN_";
constexpr const char* kTickMark = "BAR_TICK_";

// The interval piece of BAR_MIN_<interval>_<market>; 0 when it is not a number.
int minuteInterval(const std::string& table) {
    const size_t start = table.find(kMinuteMark);
    if (start == std::string::npos) return 0;
    const size_t from = start + std::string_view(kMinuteMark).size();
    int interval = 0;
    // The bound on interval keeps a long digit string from overflowing: at most 99999 * 10 + 9 is
    // reached. BAR_MIN_15_SH gives 1, then 15, and stops at the underscore.
    for (size_t i = from; i < table.size() && table[i] >= '0' && table[i] <= '9' && interval < 100000; ++i) {
        interval = interval * 10 + (table[i] - '0');
    }
    return interval;
}

void keepFirstFailure(int& first, int rc) {
    if (first == 0 && rc != 0) first = rc;
}

// The last day a run may claim in its summary: today's data is still growing.
int summaryEnd(DownloadProxy& manager, int end_date) {
    const int today = manager.today();
    // If today is 20240510, an end of 20240510 or later becomes 20240509, while 20240508 stays.
    return end_date >= today ? TimeUtil::prev_date(today) : end_date;
}

void markHeld(DownloadProxy& manager, TableSyncInfo& record, int day) {
    if (day != manager.today()) record.dates.insert(day);
}

// Asked to stop: the records touched so far are written, the rest is not run.
int stopRun(DownloadProxy& manager, SyncContext& context, const std::set<std::string>& touched) {
    KIV_CLOG("logic", warn) << "sync stopped on request|table=" << context.table << "|progress=" << context.progress
                            << "|total=" << context.total << std::endl;
    context.stopped = true;
    if (!touched.empty()) manager.checkpoint(touched);
    return ENO_DATA_NOT_READY;
}

}  // namespace

int get_symbol_chunk_size(const std::string& table) {
    // The result is never below 1, which the loop step in sync_min_bar relies on to move forward.
    if (table.find(kMinuteMark) == std::string::npos) return 1;
    switch (minuteInterval(table)) {
        case 1: return 100;
        case 5: return 150;
        case 15: return 500;
        case 30: return 800;
        case 60: return 2000;
        default: return 1;
    }
}

std::string get_symbol_sync_name(const std::string& table, const std::string& symbol) {
    std::string s = symbol;
    std::replace(s.begin(), s.end(), '.', '_');
    if (table.find(kMinuteMark) != std::string::npos) {
        return kMinuteMark + std::to_string(minuteInterval(table)) + "_" + s;
    }
    if (table.find(kTickMark) != std::string::npos) return std::string(kTickMark) + "_" + s;
    return std::string();
}

bool is_symbol_sync_name(const std::string& name) {
    // An empty symbol yields the bare prefix. For BAR_MIN_1_600000_SH the rest, 600000_SH, holds
    // an underscore, so it is a symbol record; for BAR_MIN_1_SH the rest is SH and it is not.
    const std::string prefix = get_symbol_sync_name(name, "");
    // The symbol part keeps its market as "_<market>"; a market table ends at the market.
    return !prefix.empty() && name.starts_with(prefix) && name.find('_', prefix.size()) != std::string::npos;
}

void update_record_range(TableSyncInfo& record, int start_date, int end_date) {
    record.cur_date = std::max(record.max_date, end_date);
    // Zero stands for no range yet; a plain minimum would stay at zero. A record of 20240110 to
    // 20240120 widened by 20240101 to 20240115 becomes 20240101 to 20240120.
    record.min_date = record.min_date == 0 ? start_date : std::min(record.min_date, start_date);
    record.max_date = std::max(record.max_date, end_date);
}

int sync_data_one(DownloadProxy& manager, DownloadInterface& adaptor, SyncContext& context, TableSyncInfo& record,
                  const std::vector<int>& days) {
    int failure = 0;
    for (const int day : days) {
        const int rc = adaptor.download_one_day(context.table, day);
        if (rc == 0) {
            markHeld(manager, record, day);
        } else if (rc == ENO_DATA_NOT_EXSIT) {
            // No data on a non-trading day is a complete answer, so the day is marked held; on a
            // trading day it stays unmarked and counts as a failure.
            if (manager.is_trade_date(day)) {
                KIV_CLOG("logic", warn) << "there is no data for trade date|" << context.table << "|" << day
                                        << "|rc=" << rc << std::endl;
                keepFirstFailure(failure, rc);
            } else {
                markHeld(manager, record, day);
            }
        } else {
            KIV_CLOG("logic", error) << "sync failed|" << context.table << "|" << day << "|rc=" << rc << std::endl;
            keepFirstFailure(failure, rc);
        }
        ++context.progress;
        if (!manager.report("download daily data", context)) return stopRun(manager, context, {record.name});
    }
    // When the run starts today, the summary end lies before the start, and widening by that
    // reversed range is skipped.
    if (context.start_date <= summaryEnd(manager, context.end_date)) {
        update_record_range(record, context.start_date, summaryEnd(manager, context.end_date));
    }
    keepFirstFailure(failure, manager.checkpoint({record.name}));
    return failure;
}

int sync_data_range(DownloadProxy& manager, DownloadInterface& adaptor, SyncContext& context, TableSyncInfo& record) {
    const int back = TimeUtil::prev_date(context.start_date, 30);
    // An empty record fetches from 19800101. Otherwise the run starts 30 days before the request,
    // or at the record's end if that is earlier, so no gap opens: start 20240501 gives 20240401,
    // but with a record ending 20240315 it gives 20240315.
    const int first =
        record.min_date == 0 ? 19800101 : std::min(back, std::max(record.min_date, record.max_date));
    const int last = TimeUtil::next_date(context.end_date, 10);
    const auto dayCount = static_cast<int64_t>(context.days.size());
    int64_t windows = 0;
    for (int d = first;;) {
        const int e = TimeUtil::next_date(d, 90);
        const int rc = adaptor.download_by_range(context.table, d, e);
        if (rc != 0) {
            KIV_CLOG("logic", error) << "sync failed|" << context.table << "|" << d << "|rc=" << rc << std::endl;
            return rc;
        }
        // Progress is planned in days but made in windows, so it is capped at the day count: with
        // 20 days and one window it advances by 1 here, and the block after the loop adds 19.
        if (++windows <= dayCount) {
            ++context.progress;
            if (!manager.report("download factor data", context)) return stopRun(manager, context, {});
        }
        // Windows share their border day, since the next one starts at e. The loop ends once a
        // window reaches past last.
        if (e > last) break;
        d = e;
    }
    if (windows < dayCount) {
        context.progress += dayCount - windows;
        manager.report("download factor data", context);
    }
    const int end = summaryEnd(manager, context.end_date);
    // The new run either reaches past the old range on both sides (covers) or does not touch it
    // (apart). Both replace the summary with first to end; a partial overlap widens it.
    const bool covers = context.start_date < record.min_date && record.max_date < end;
    const bool apart = record.max_date < context.start_date || end < record.min_date;
    if (record.min_date == 0 || covers || apart) {
        record.cur_date = end;
        record.min_date = first;
        record.max_date = end;
    } else {
        record.cur_date = std::max(record.max_date, end);
        record.min_date = std::min(first, record.min_date);
        record.max_date = std::max(record.max_date, end);
    }
    return manager.checkpoint({record.name});
}

int sync_min_bar(DownloadProxy& manager, DownloadInterface& adaptor, SyncContext& context,
                 const std::vector<std::string>& symbols, const std::set<int>& days) {
    const auto chunk = static_cast<size_t>(get_symbol_chunk_size(context.table));
    const int end = summaryEnd(manager, context.end_date);
    int failure = 0;
    for (const int day : days) {
        std::set<std::string> touched;
        // 250 symbols in chunks of 100 make parts of 100, 100 and 50; std::min cuts the last one.
        for (size_t from = 0; from < symbols.size(); from += chunk) {
            const std::vector<std::string> part(symbols.begin() + static_cast<std::ptrdiff_t>(from),
                                                symbols.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(symbols.size(), from + chunk)));
            const int rc = adaptor.download_min_kbar(context.table, part, day);
            bool held = rc == 0;
            if (rc == ENO_DATA_NOT_EXSIT) {
                KIV_CLOG("logic", error) << "there is no data for not trade day!!!" << rc << std::endl;
                held = !manager.is_trade_date(day);
                if (!held) keepFirstFailure(failure, rc);
            } else if (rc != 0) {
                KIV_CLOG("logic", error) << "sync failed|" << context.table << "|" << day << "|rc=" << rc << std::endl;
                keepFirstFailure(failure, rc);
            }
            if (held) {
                for (const std::string& symbol : part) {
                    const std::string name = get_symbol_sync_name(context.table, symbol);
                    TableSyncInfo& record = manager.get_sync_record(name);
                    markHeld(manager, record, day);
                    if (context.start_date <= end) update_record_range(record, context.start_date, end);
                    touched.insert(name);
                }
            }
            context.progress += static_cast<int64_t>(part.size());
            if (!manager.report("download min bar", context)) return stopRun(manager, context, touched);
        }
        // Written once per day, so the records of one day go out before the next day is
        // downloaded.
        keepFirstFailure(failure, manager.checkpoint(touched));
    }
    return failure;
}

}  // namespace Tavrin
