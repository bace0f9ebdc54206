/*
 * Fetches the days a cache lacks through the registered adaptors and keeps, per table or per
 * minute-bar symbol, a record of the days already held. A sync_data call checks the names,
 * compares the wanted days with records_ to build a Plan, runs it table by table and writes the
 * records back with flush. init must come first, since without a cache sync_data returns
 * ENO_DATA_NOT_EXIST. mutex_ guards records, adaptors and cache; release calls flush and sync_all
 * calls sync_data while holding it, so it has to be recursive. download_data goes straight to an
 * adaptor and leaves the records alone.
 */
#include "data/download/download_proxy.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "common/eno_codes.h"
#include "data/cache/sync_record.h"
#include "data/download/sync_runs.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/time_util.h"

namespace Tavrin {
namespace {

constexpr const char* kMinuteMark = "BAR_MIN_";
// Tables of the store's own bookkeeping; clearing them would lose the cache's catalogue.
constexpr const char* kReservedTables[] = {kSyncInfoTable, "meta_table", "props_table"};

std::vector<std::string> splitTables(const std::string& text) { return kiv::RZ_Util::split(text, ",|"); }

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// BAR_MIN_1_SH with 600000.SZ plans BAR_MIN_1_SZ.
std::string marketTable(const std::string& table, const std::string& symbol) {
    // A symbol without a dot is appended whole, so BAR_MIN_1_SH with 600000 gives
    // BAR_MIN_1_600000; a table without an underscore gives the market part alone.
    const size_t lastUnderscore = table.rfind('_');
    const std::string head = lastUnderscore == std::string::npos ? std::string() : table.substr(0, lastUnderscore + 1);
    const size_t dot = symbol.find('.');
    return head + (dot == std::string::npos ? symbol : symbol.substr(dot + 1));
}

// Both ends are included, and an end before the start gives no days. Comparing the numbers works
// because yyyymmdd dates sort in time order; the callers check the requested dates with
// is_calendar_date first.
std::vector<int> calendarDays(int start, int end) {
    std::vector<int> days;
    for (int day = start; day <= end; day = TimeUtil::next_date(day)) days.push_back(day);
    return days;
}

void writeEndDateNote(int today) {
    const std::string text = "sync end date must less than today, use end_date=" + std::to_string(today) + "[now]";
    // Colour only on a terminal: a redirected log keeps plain text.
    if (isatty(STDOUT_FILENO)) {
        std::cout << "\033[31m" << text << "\n\n\033[0m" << std::flush;
    } else {
        std::cout << text << "\n\n" << std::flush;
    }
}

}  // namespace

bool is_calendar_date(int date) {
    const int year = date / 10000;
    const int month = date / 100 % 100;
    const int day = date % 100;
    // The month has to be checked before it indexes kDays. 20240229 splits into 2024, 2 and 29 and
    // passes, as 2024 is a leap year; 19000229 fails, as 1900 divides by 100 but not by 400.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// ---- progress line --------------------------------------------------------------------------

std::string progressBar(double progress) {
    // NaN compares false both ways: it counts as nothing done.
    progress = progress >= 0 ? std::min(progress, 1.0) : 0.0;
    constexpr int kCells = 70;
    std::string line = "[";
    // At 0.5 filled is 35: 35 '=' signs, a '>' and 34 blanks, then "50 %". At 1.0 filled is 70 and
    // no '>' is drawn. The closing carriage return lets the next line overwrite this one.
    const int filled = static_cast<int>(progress * kCells);
    for (int i = 0; i < kCells; ++i) line += i < filled ? '=' : (i == filled ? '>' : ' ');
    line += "] " + std::to_string(static_cast<int>(progress * 100)) + " %\r";
    return line;
}

std::string DownloadPrintSpi::progressLine(const std::string& title, double progress) {
    char head[64];
    // Right-aligned to 20 characters; snprintf cuts a title that would overrun the 64 bytes.
    std::snprintf(head, sizeof head, "%20s", (title + ":").c_str());
    return std::string(head) + progressBar(progress);
}

bool DownloadPrintSpi::on_progress(const std::string& title, double progress, double) {
    std::cout << progressLine(title, progress) << std::flush;
    if (progress >= 1.0) std::cout << std::endl;
    return true;
}

// ---- set-up ---------------------------------------------------------------------------------

DownloadProxy::DownloadProxy(std::weak_ptr<DataApi> data)
    : data_(std::move(data)), spi_(std::make_shared<DownloadPrintSpi>()) {}

// Adaptors may outlive this object: their listeners hold a copy of self_ and do nothing once it
// points to null.
DownloadProxy::~DownloadProxy() { *self_ = nullptr; }

int DownloadProxy::init(const std::shared_ptr<DataCacheProxy>& cache) {
    std::lock_guard guard(mutex_);
    if (!cache) return ENO_DATA_NOT_EXIST;
    cache_ = cache;
    // The result is not passed on: list_tables returns 13 for a cache where no record was ever
    // written, and such a cache must still start.
    load_sync_info();
    return 0;
}

void DownloadProxy::add_source(const std::shared_ptr<DownloadSource>& source) {
    if (auto adaptor = std::dynamic_pointer_cast<DownloadInterface>(source)) add_adaptor(adaptor);
}

void DownloadProxy::add_adaptor(const std::shared_ptr<DownloadInterface>& adaptor) {
    std::lock_guard guard(mutex_);
    adaptors_.push_back(adaptor);
    // Requests run on the thread of sync_data, inside its lock.
    adaptor->set_failed_attempt_listener([self = self_](const DownloadInterface::FailedAttempt& failed) {
        if (*self != nullptr) (*self)->onFailedAttempt(failed);
    });
}

// A failed or refused run's records that hold no day and did not exist before: kept, a later
// sync of every recorded table (an empty table text) would plan the refused table again and fail
// on it, although this call never stored anything.
void DownloadProxy::dropNewEmptyRecords(const std::set<std::string>& recorded) {
    std::string dropped;
    for (auto it = records_.begin(); it != records_.end();) {
        if (!recorded.contains(it->first) && it->second.dates.empty()) {
            dropped += (dropped.empty() ? "" : ",") + it->first;
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
    // Needed, not just quicker: clear_sync_info takes an empty list as every recorded table.
    if (dropped.empty()) return;
    KIV_CLOG("logic", info) << "records of a failed sync dropped|" << dropped << std::endl;
    cache_->clear_sync_info(dropped);
}

void DownloadProxy::onFailedAttempt(const DownloadInterface::FailedAttempt& failed) {
    const std::string tries = std::to_string(failed.attempts) + (failed.attempts == 1 ? " try" : " tries");
    // With data_failure_retry_times 2 there are 3 attempts: the first failure reports "try 2 of
    // 3", the third fills triesRanOut_. From then on report returns false, and syncLocked returns
    // the failed attempt's code, or ENO_DATA_RD_EXCEPTION should that be 0.
    if (failed.attempt >= failed.attempts) {
        triesRanOut_ = failed.service + " did not answer: " + tries + " failed (data_failure_retry_times is " +
                       std::to_string(failed.attempts - 1) + ")";
        triesRanOutCode_ = failed.rc;
        KIV_CLOG("logic", error) << "download stopped|" << triesRanOut_ << "|rc=" << failed.rc << std::endl;
        return;
    }
    if (!spi_) return;
    // running_ is set only while a plan runs; a retry inside download_data shows a share of 0.
    const double share = running_ != nullptr && running_->total > 0
                             ? static_cast<double>(running_->progress) / static_cast<double>(running_->total)
                             : 0.0;
    spi_->on_progress(std::string(kRetryingTitle) + failed.service + " did not answer (try " +
                          std::to_string(failed.attempt + 1) + " of " + std::to_string(failed.attempts) + ")",
                      share, 0);
}

std::string DownloadProxy::tries_ran_out() const { return triesRanOut_; }

std::shared_ptr<DownloadInterface> DownloadProxy::find_adaptor(const std::string& table) {
    std::lock_guard guard(mutex_);
    return findLocked(table);
}

std::shared_ptr<DownloadInterface> DownloadProxy::findLocked(const std::string& table) {
    // The first adaptor that supports the table wins, so the order of add_adaptor calls decides
    // between two that do.
    for (const auto& adaptor : adaptors_) {
        if (adaptor->is_support_table(table)) return adaptor;
    }
    return nullptr;
}

void DownloadProxy::register_spi(std::shared_ptr<DownloadSpi> spi) {
    std::lock_guard guard(mutex_);
    spi_ = std::move(spi);
}

// ---- records --------------------------------------------------------------------------------

TableSyncInfo& DownloadProxy::get_sync_record(const std::string& name) {
    // Looking a name up also adds it, with no dates and cur_date 0. That is why a failed run needs
    // dropNewEmptyRecords after planning.
    auto [it, added] = records_.try_emplace(name);
    if (added) it->second.name = name;
    return it->second;
}

std::set<int> DownloadProxy::get_cache_dates(const std::string& table) {
    std::lock_guard guard(mutex_);
    // A name too long is turned away before the lookup, which would add a record that
    // update_sync_info refuses on each flush.
    if (released_ || !syncNameFits(table)) return {};
    const auto& dates = get_sync_record(table).dates;
    return {dates.begin(), dates.end()};
}

int DownloadProxy::load_sync_info() {
    std::vector<TableSyncInfo> stored;
    const int rc = cache_->list_tables(stored);
    KIV_CLOG("logic", debug) << "list_tables:tables size=" << stored.size() << std::endl;
    if (rc != 0) {
        KIV_CLOG("logic", warn) << "get history sync table falied|rc=" << rc << std::endl;
        return rc;
    }
    // Cleared only after a successful read, so a failed one leaves the records in memory as they
    // were.
    records_.clear();
    for (TableSyncInfo& info : stored) {
        std::string name = info.name;
        records_[name] = std::move(info);
    }
    return 0;
}

void DownloadProxy::flush() {
    std::lock_guard guard(mutex_);
    if (!cache_) return;
    // One record that cannot be stored is logged and the others are still written.
    for (const auto& [name, record] : records_) {
        const int rc = cache_->update_sync_info(record);
        if (rc != 0) KIV_CLOG("logic", error) << "update sync failed|table=" << name << "|rc=" << rc << std::endl;
    }
    cache_->flush();
}

// Stores just the named records, without the store flush that flush() ends with. Each name is
// tried even after a failure, and the first failure's code is returned; a name without a record is
// skipped.
int DownloadProxy::checkpoint(const std::set<std::string>& names) {
    int failure = 0;
    for (const std::string& name : names) {
        const auto it = records_.find(name);
        if (it == records_.end()) continue;
        const int rc = cache_->update_sync_info(it->second);
        if (rc != 0) {
            KIV_CLOG("logic", error) << "update sync failed|table=" << name << "|rc=" << rc << std::endl;
            if (failure == 0) failure = rc;
        }
    }
    return failure;
}

void DownloadProxy::release() {
    std::lock_guard guard(mutex_);
    if (released_) return;
    if (cache_) {
        // Order matters: the records need an open cache, so they are written before close, and the
        // pointer is dropped last. released_ then makes a second release return at once.
        flush();
        cache_->close();
        cache_.reset();
    }
    released_ = true;
}

// ---- clearing -------------------------------------------------------------------------------

int DownloadProxy::clear_data(const std::string& tables) {
    std::lock_guard guard(mutex_);
    if (released_ || !cache_) return ENO_DATA_NOT_EXIST;
    const std::vector<std::string> names = splitTables(tables);
    for (const std::string& name : names) {
        // The whole list is checked before anything is cleared: "BAR_DAY,meta_table" is refused
        // and BAR_DAY keeps its record.
        for (const char* reserved : kReservedTables) {
            if (name == reserved) {
                KIV_CLOG("logic", error) << "refused to clear table=" << name << std::endl;
                return ENO_PARAM_UNVALID;
            }
        }
    }
    const int rc = cache_->clear_sync_info(tables);
    // Memory follows the store, where an empty text stands for every record. Records left here
    // would be written back by the next flush.
    if (names.empty()) {
        records_.clear();
    } else {
        for (const std::string& name : names) forgetRecords(name);
    }
    return rc;
}

// A minute table's per-symbol records (BAR_MIN_<n>_<code>_<market>) go with it, in memory and
// stored: otherwise the next flush writes them back and later syncs plan nothing.
void DownloadProxy::forgetRecords(const std::string& table) {
    records_.erase(table);
    if (table.find(kMinuteMark) == std::string::npos) return;
    const size_t lastUnderscore = table.rfind('_');
    const std::string prefix = get_symbol_sync_name(table, "");
    const std::string suffix = table.substr(lastUnderscore);
    // An empty prefix would match every record, and a table ending in an underscore names no
    // market.
    if (prefix.empty() || suffix.size() < 2) return;
    std::string stored;
    for (auto it = records_.lower_bound(prefix); it != records_.end() && it->first.starts_with(prefix);) {
        // A symbol's record has at least one byte between prefix and suffix. Clearing BAR_MIN_1_SH
        // takes BAR_MIN_1_600000_SH with it and leaves BAR_MIN_1_000001_SZ, which ends
        // differently. Names with one prefix lie next to each other in the sorted map, so the loop
        // can stop at the first that lacks it.
        if (it->first.size() > prefix.size() + suffix.size() && it->first.ends_with(suffix)) {
            stored += (stored.empty() ? "" : ",") + it->first;
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
    // Guarded for the same reason as in dropNewEmptyRecords: an empty list would clear every
    // stored record.
    if (!stored.empty()) cache_->clear_sync_info(stored);
}

// ---- synchronisation ------------------------------------------------------------------------

int DownloadProxy::today() {
    if (today_) return today_();
    return std::atoi(TimeUtil::get_date_from_ms(nowMs()).c_str());
}

bool DownloadProxy::is_trade_date(int date) {
    if (isTradeDate_) return isTradeDate_(date);
    const auto data = data_.lock();
    // Without a calendar every day counts as a trade day: an empty day is then never claimed.
    return !data || data->is_trade_date(date, "CS");
}

// Passes the share done to the listener and tells the caller whether to go on. With 3 of 12 units
// done the share is 0.25; a total of 0 gives 0 instead of a division by zero.
bool DownloadProxy::report(const char* title, const SyncContext& context) {
    if (spi_) {
        const double share = context.total > 0 ? static_cast<double>(context.progress) / context.total : 0.0;
        spi_->on_progress(title, share, 0);
    }
    // A request whose tries ran out fails every later one the same way: the run ends.
    if (!triesRanOut_.empty()) return false;
    return !(stopCheck_ && stopCheck_());
}

// The lock is held for the whole run, so clear_data, release and get_cache_dates on other threads
// wait until it ends.
int DownloadProxy::sync_data(const std::string& table, int start_date, int end_date,
                             const std::vector<std::string>& symbols, bool force) {
    std::lock_guard guard(mutex_);
    if (released_ || !cache_) return ENO_DATA_NOT_EXIST;
    // A caller gets a code whatever fails below (an adaptor, the cache, the calendar).
    try {
        return syncLocked(table, start_date, end_date, symbols, force);
    } catch (const std::exception& e) {
        KIV_CLOG("logic", error) << "sync failed|table=" << table << "|" << e.what() << std::endl;
    } catch (...) {
        KIV_CLOG("logic", error) << "sync failed|table=" << table << "|unknown exception" << std::endl;
    }
    return ENO_DATA_RD_EXCEPTION;
}

int DownloadProxy::sync_all(int start_date, int end_date) {
    std::lock_guard guard(mutex_);
    if (records_.empty()) return 0;
    // Per-symbol records name no table: without symbols they would plan nothing, and an adaptor
    // refuses them as table names, failing the whole call.
    std::string joined;
    for (const auto& [name, record] : records_) {
        if (!is_symbol_sync_name(name)) joined += (joined.empty() ? "" : ",") + name;
    }
    // Also ends the recursion: sync_data with an empty text would lead back here.
    if (joined.empty()) return 0;
    // No symbols are passed, so a table downloaded by symbols plans nothing here.
    return sync_data(joined, start_date, end_date, {}, false);
}

int DownloadProxy::syncLocked(const std::string& table, int start_date, int end_date,
                              const std::vector<std::string>& symbols, bool force) {
    if (start_date > end_date) {
        KIV_CLOG("logic", error) << "invalid param, start_date must less than end_date|start_date=" << start_date
                                 << "|end_date=" << end_date << std::endl;
        return ENO_PARAM_UNSUPPORTED;
    }
    if (!is_calendar_date(start_date) || !is_calendar_date(end_date)) {
        KIV_CLOG("logic", error) << "invalid date|start_date=" << start_date << "|end_date=" << end_date << std::endl;
        return ENO_PARAM_UNVALID;
    }
    const int64_t began = nowMs();
    triesRanOut_.clear();
    const std::unordered_set<std::string> symbolSet(symbols.begin(), symbols.end());
    if (table.empty()) return sync_all(start_date, end_date);

    std::vector<std::string> tables = splitTables(table);
    for (const auto& adaptor : adaptors_) adaptor->resolve_tables(tables);
    for (const std::string& name : tables) {
        if (!syncNameFits(name)) {
            KIV_CLOG("logic", error) << "table name too long|table=" << name << std::endl;
            return ENO_PARAM_UNVALID;
        }
    }
    const int now = today();
    // A start after today then lies past the end: with today 20240110, a request for 20240115 to
    // 20240120 gets no days, the total stays 0 and the call returns 0.
    if (end_date > now) {
        writeEndDateNote(now);
        end_date = now;
    }
    SyncContext context;
    context.start_date = start_date;
    context.end_date = end_date;
    if (start_date <= end_date) context.days = calendarDays(start_date, end_date);

    // Names without a record before this call: a failed run must not leave them behind.
    std::set<std::string> recorded;
    for (const auto& [name, record] : records_) recorded.insert(name);
    Plan plan;
    // Every name must have an adaptor and pass its check before anything is planned; one bad name
    // refuses the call while the records are still untouched.
    for (const std::string& name : tables) {
        auto adaptor = findLocked(name);
        if (!adaptor) {  // a name no table answers to: refused like a malformed one
            KIV_CLOG("logic", error) << "not found adaptor for " << name << std::endl;
            return ENO_PARAM_UNVALID;
        }
        if (const int rc = adaptor->check_table_name(name); rc != 0) return rc;
        plan.tables.emplace(name, std::move(adaptor));
    }
    for (const auto& [name, adaptor] : plan.tables) planTable(name, *adaptor, context, symbolSet, force, plan);
    // Counted once all tables are planned, because several tables can add symbols and days to one
    // market. 3 days and 2 symbols count 6 units, including pairs already held.
    for (const auto& [name, entry] : plan.minuteTables) {
        plan.total += static_cast<int64_t>(entry.days.size() * entry.symbols.size());
    }
    if (plan.total == 0) {
        KIV_CLOG("logic", debug) << "There's nothing to do ... " << table << "|symbols.size=" << symbols.size()
                                 << "|days=" << context.days.size() << std::endl;
        return 0;
    }
    context.total = plan.total;
    context.progress = 0;
    if (spi_) spi_->on_progress("initialize", 0.0, 0);
    KIV_CLOG("logic", debug) << "total=" << context.total << "|progress=" << context.progress
                             << "|days=" << context.days.size() << std::endl;
    bool adaptorGone = false;
    // context is a local, and onFailedAttempt reads it through running_; the guard clears the
    // pointer when this call returns or throws.
    running_ = &context;
    struct NotRunning {
        const SyncContext*& running;
        ~NotRunning() { running = nullptr; }
    } notRunning{running_};
    int rc = runPlan(plan, context, adaptorGone);
    // Stopped by a request whose tries ran out: its code, not the stop's.
    if (!triesRanOut_.empty()) rc = triesRanOutCode_ != 0 ? triesRanOutCode_ : ENO_DATA_RD_EXCEPTION;
    // Done before flush, which would otherwise store the empty records.
    if (rc != 0) dropNewEmptyRecords(recorded);
    if (adaptorGone) return ENO_DATA_NOT_EXIST;  // the rest is not run and nothing is flushed
    flush();
    KIV_CLOG("logic", info) << "sync finished|total=" << context.total << "|progress=" << context.progress
                            << "|elapse=" << nowMs() - began << std::endl;
    return rc;
}

void DownloadProxy::planTable(const std::string& table, DownloadInterface& adaptor, const SyncContext& context,
                              const std::unordered_set<std::string>& symbols, bool force, Plan& plan) {
    // The symbol's market decides the table, not the requested name: BAR_MIN_1_SH with 600000.SH
    // and 000001.SZ fills the entries BAR_MIN_1_SH and BAR_MIN_1_SZ.
    if (adaptor.is_download_by_symbols(table)) {
        for (const std::string& symbol : symbols) {
            const std::string market = marketTable(table, symbol);
            const std::string name = get_symbol_sync_name(table, symbol);
            if (name.empty() || !syncNameFits(name)) {
                KIV_CLOG("logic", warn) << "invalid table=" << table << "|" << symbol << std::endl;
                continue;
            }
            MinutePlan& entry = plan.minuteTables[market];
            // A symbol reaches the same entry again when tables of two markets are requested
            // together; its days are already in.
            if (!entry.symbols.insert(symbol).second) continue;
            const TableSyncInfo& record = get_sync_record(name);
            for (const int day : context.days) {
                // The days of one market are a union: if one symbol lacks Monday and another
                // Tuesday, both days are planned for both symbols.
                if (force || !record.dates.contains(day)) entry.days.insert(day);
            }
        }
        return;
    }
    const TableSyncInfo& record = get_sync_record(table);
    if (adaptor.is_download_by_range(table)) {
        // Skipped only when the record covers the request: with min_date 20240101 and cur_date
        // 20240131, 20240110 to 20240120 is left out, while an end of 20240205 or a start of
        // 20231220 plans the whole range again. A record that holds single dates is planned in any
        // case.
        if (!record.dates.empty() || record.cur_date == 0 || record.cur_date < context.end_date ||
            context.start_date < record.min_date || force) {
            plan.rangeTables.insert(table);
            plan.total += static_cast<int64_t>(context.days.size());
        }
        return;
    }
    // The entry is made even when no day is missing; runPlan passes over empty lists.
    std::vector<int>& days = plan.dayTables[table];
    for (const int day : context.days) {
        if (force || !record.dates.contains(day)) days.push_back(day);
    }
    plan.total += static_cast<int64_t>(days.size());
}

// The first failure of any table, or 0; stops with adaptorGone when a table lost its adaptor, and
// after the table whose run the listener stopped.
int DownloadProxy::runPlan(Plan& plan, SyncContext& context, bool& adaptorGone) {
    int failure = 0;
    const auto keep = [&failure](int rc) {
        if (failure == 0 && rc != 0) failure = rc;
    };
    const auto adaptorFor = [&](const std::string& table) {
        auto adaptor = findLocked(table);
        if (!adaptor) {
            KIV_CLOG("logic", error) << "not found adaptor for " << table << std::endl;
            adaptorGone = true;
        }
        return adaptor;
    };
    for (const std::string& table : plan.rangeTables) {
        const auto adaptor = adaptorFor(table);
        if (!adaptor) return ENO_DATA_NOT_EXIST;
        context.table = table;
        TableSyncInfo& record = get_sync_record(table);
        KIV_CLOG("logic", debug) << "table=" << table << "|" << record.min_date << "~" << record.max_date << std::endl;
        const int rc = sync_data_range(*this, *adaptor, context, record);
        if (rc != 0) KIV_CLOG("logic", error) << "sync data failed|table=" << table << "|rc=" << rc << std::endl;
        keep(rc);
        // Checked after keep, so a failure of the stopped table is still returned.
        if (context.stopped) return failure;
    }
    for (const auto& [table, days] : plan.dayTables) {
        if (days.empty()) continue;
        const auto adaptor = adaptorFor(table);
        if (!adaptor) return ENO_DATA_NOT_EXIST;
        context.table = table;
        TableSyncInfo& record = get_sync_record(table);
        KIV_CLOG("logic", debug) << "table=" << table << "|" << record.min_date << "~" << record.max_date << std::endl;
        const int rc = sync_data_one(*this, *adaptor, context, record, days);
        if (rc != 0) KIV_CLOG("logic", error) << "sync data failed|table=" << table << "|rc=" << rc << std::endl;
        keep(rc);
        if (context.stopped) return failure;
    }
    for (const auto& [market, entry] : plan.minuteTables) {
        // The market may come from a symbol's ending and not from the requested list, so
        // syncLocked has not necessarily found an adaptor for it: 600000 without a dot leads to
        // BAR_MIN_1_600000.
        const auto adaptor = adaptorFor(market);
        if (!adaptor) return ENO_DATA_NOT_EXIST;
        if (entry.days.empty()) continue;
        context.table = market;
        const std::vector<std::string> symbols(entry.symbols.begin(), entry.symbols.end());
        keep(sync_min_bar(*this, *adaptor, context, symbols, entry.days));
        if (context.stopped) return failure;
    }
    return failure;
}

int DownloadProxy::download_data(const std::string& table, int start_date, int end_date,
                                 const std::vector<std::string>& symbols) {
    std::lock_guard guard(mutex_);
    if (released_) return ENO_DATA_NOT_EXIST;
    const auto adaptor = findLocked(table);
    if (!adaptor) {
        KIV_CLOG("logic", error) << "not found adaptor for " << table << std::endl;
        return ENO_DATA_NOT_EXIST;
    }
    // Only a range that runs forward is checked. A reversed one gives no days, so the day loops
    // below do nothing, but an adaptor that downloads by range gets the two dates as they are.
    if (start_date <= end_date && (!is_calendar_date(start_date) || !is_calendar_date(end_date))) {
        return ENO_PARAM_UNVALID;
    }
    int failure = 0;
    const auto keep = [&failure](int rc) {
        if (failure == 0 && rc != 0) failure = rc;
    };
    const std::vector<int> days = start_date <= end_date ? calendarDays(start_date, end_date) : std::vector<int>();
    if (adaptor->is_download_by_symbols(table)) {
        const auto chunk = static_cast<size_t>(get_symbol_chunk_size(table));
        for (const int day : days) {
            // 5 symbols with a chunk size of 2 go out as 2, 2 and 1. The chunk size must be above
            // 0, or from would never advance.
            for (size_t from = 0; from < symbols.size(); from += chunk) {
                const std::vector<std::string> part(
                    symbols.begin() + static_cast<std::ptrdiff_t>(from),
                    symbols.begin() + static_cast<std::ptrdiff_t>(std::min(symbols.size(), from + chunk)));
                keep(adaptor->download_min_kbar(table, part, day));
            }
        }
    } else if (adaptor->is_download_by_range(table)) {
        keep(adaptor->download_by_range(table, start_date, end_date));
    } else {
        // A failed day does not end the loop; the remaining days are still requested.
        for (const int day : days) keep(adaptor->download_one_day(table, day));
    }
    return failure;
}

}  // namespace Tavrin
