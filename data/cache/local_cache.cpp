/*
 * Keeps market bars, factor values and sync records in one on-disk key-value store. Until open()
 * succeeds, and again after close(), saving, listing and clearing just return an error. Bars are
 * packed by hand into fixed-width keys and values; their table is created on first save, and its
 * writer and reader are cached by name under barTablesMutex_. Factor saves instead take their
 * layout from the FactorTool and go through a FactorDataWriter. Sync records sit in a table of
 * their own, keyed by name, and clear_sync_info can use them to find which tables to drop.
 */
#include "data/cache/local_cache.h"

#include <bit>
#include <chrono>
#include <cstring>

#include "common/eno_codes.h"
#include "data/cache/factor_table.h"
#include "data/cache/sync_record.h"
#include "framework/util/rz_util.h"
#include "framework/log/rz_log.h"
#include "store/store_codes.h"
#include "store/table_helper.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace Tavrin {
namespace {

tsb::ColumnInfo barColumn(const char* name, int32_t type, int32_t size, uint32_t flags, const char* comment) {
    tsb::ColumnInfo column = tsb::makeColumn(name, type, size, flags);
    column.comment = comment;
    return column;
}

// The value columns in row order; the value of a row follows it.
constexpr const char* kBarValueColumns[] = {"high",         "low",           "open",      "close",
                                            "volume",       "turnover",      "total_volume",
                                            "total_turnover", "pre_close",   "position",  "settle",
                                            "pre_settle"};

// Cuts at the first NUL, or takes the whole text if there is none. The view borrows the bar's
// memory and must not outlive the bar.
std::string_view barSymbol(const algo::KBar& bar) {
    const std::string_view symbol(bar.symbol);
    return symbol.substr(0, symbol.find('\0'));
}

// Fills the bytes from last to first, taking the lowest byte each time: 0x01020304 is stored as 01
// 02 03 04. With the highest byte first, comparing keys byte by byte gives the same order as
// comparing the unsigned numbers.
template <typename Unsigned>
void writeBigEndian(Unsigned value, char* out) {
    for (size_t i = sizeof value; i-- > 0; value >>= 8) out[i] = static_cast<char>(value & 0xFF);
}

void logRefusedBars(const std::string& table, size_t count, std::string_view first) {
    KIV_CLOG("logic", error) << "symbol longer than " << kBarSymbolWidth << " bytes refused|table=" << table
                             << "|refused=" << count << "|first=" << first << std::endl;
}

}  // namespace

// Builds the factor layouts at once but touches no disk; store_ stays empty until open().
LocalCacheProxy::LocalCacheProxy(const std::vector<algo::Factor>& factors, const CacheOption& option)
    : tool_(std::make_shared<FactorTool>(factors)), option_(option) {}

LocalCacheProxy::~LocalCacheProxy() = default;

int LocalCacheProxy::open() {
    if (store_) {
        KIV_CLOG("logic", error) << "cache is open already|db=" << store_->getPath() << std::endl;
        return ENO_DATA_RD_EXCEPTION;
    }
    // Worked on through a local handle and moved into store_ at the very end, so a failed open
    // leaves the object closed and open() can be tried again.
    auto store = std::make_shared<tsb::RocksWrapper>(std::string());
    tsb::RocksConfig config = option_.db;
    // Overrides whatever the caller's option says, on a copy, so option_ itself is unchanged.
    config.disable_wal = false;  // an acknowledged write must survive a killed process
    const std::string directory = option_.path + "/cache";
    const int32_t rc = store->open(directory, config);
    if (rc != 0) {
        throwEno(ENO_DATA_RD_EXCEPTION,
                 "Module [data] create cache error[" + std::to_string(rc) + "]" + store->getLastError());
    }
    {
        tsb::TableManager manager(store);
        if (!manager.ok()) {
            // A layout that cannot be completed would take tables it cannot hold.
            store->close();
            throwEno(ENO_DATA_RD_EXCEPTION, "Module [data] create cache error[" +
                                                std::to_string(manager.status()) + "]" + store->getLastError());
        }
        store->flush(true, std::string());
    }
    store_ = std::move(store);
    return 0;
}

// ---- bar tables -----------------------------------------------------------------------------

tsb::TableInfo LocalCacheProxy::barTableInfo(const std::string& table) {
    tsb::TableInfo info;
    info.name = table;
    info.id = 1001;
    // These columns describe the bytes that writeBarKey lays down by hand: the padded symbol, four
    // bytes of date, then eight bytes of time. Changing order or width here without changing it
    // there would make stored rows unreadable through the layout.
    info.primaryKeyColumns = {barColumn("symbol", 5, static_cast<int32_t>(kBarSymbolWidth), 1, "标的"),
                              barColumn("trade_date", 3, 0, 1, "交易日"),
                              barColumn("time_stop", 10, 0, 1, "value")};
    // All twelve are type 2 (double) and must stay in the order writeBarValue uses, since a row
    // holds bare numbers without names.
    for (const char* name : kBarValueColumns) info.columns.push_back(barColumn(name, 2, 0, 0, "value"));
    info.comment = table;
    return info;
}

// Writes kBarSymbolWidth + 12 bytes, leaving the table id to the caller. A symbol of exactly the
// full width fits; a longer one returns false before a byte is written, because cutting it could
// make two symbols share a key.
bool LocalCacheProxy::writeBarKey(const algo::KBar& bar, char* out) {
    const std::string_view symbol = barSymbol(bar);
    if (symbol.size() > kBarSymbolWidth) return false;
    std::memcpy(out, symbol.data(), symbol.size());
    // Zero padding keeps the key length fixed, so date and time sit at the same offset in each
    // row, and it sorts a short symbol before a longer one that begins with it.
    std::memset(out + symbol.size(), 0, kBarSymbolWidth - symbol.size());
    // Flipping bit 31 keeps negative dates below positive ones in the key order.
    writeBigEndian(static_cast<uint32_t>(bar.tradeDate) ^ 0x80000000u, out + kBarSymbolWidth);
    writeBigEndian(static_cast<uint64_t>(bar.timeStop), out + kBarSymbolWidth + sizeof(uint32_t));
    return true;
}

void LocalCacheProxy::writeBarValue(const algo::KBar& bar, char* out) {
    const double fields[] = {bar.high,       bar.low,           bar.open,     bar.close,
                             bar.volume,     bar.turnover,      bar.totalVolume, bar.totalTurnover,
                             bar.preClose,   bar.position,      bar.settle,   bar.preSettle};
    // Twelve doubles make 96 bytes; adding a field without updating the constant stops the build
    // instead of overrunning the caller's buffer.
    static_assert(sizeof fields == kBarValueBytes);
    std::memcpy(out, fields, sizeof fields);  // native byte order
}

// The key must already hold the table id, since the bytes added here leave it out. They are built
// in a local buffer first, so a refused symbol leaves key unchanged.
bool LocalCacheProxy::appendBarKey(std::string& key, const algo::KBar& bar) {
    char bytes[kBarKeyBytes - kTableIdBytes];
    if (!writeBarKey(bar, bytes)) return false;
    key.append(bytes, sizeof bytes);
    return true;
}

void LocalCacheProxy::appendBarValue(std::string& value, const algo::KBar& bar) {
    char bytes[kBarValueBytes];
    writeBarValue(bar, bytes);
    value.append(bytes, sizeof bytes);
}

// Returns the cached writer or creates the table and its writer on first use; callers must have
// checked store_. The lock is not held during creation, so two threads may both get that far. A
// failure returns nullptr and is not cached, so the next save tries again.
std::shared_ptr<tsb::MutTableHelper> LocalCacheProxy::barTable(const std::string& table) {
    {
        std::lock_guard guard(barTablesMutex_);
        if (const auto it = barTables_.find(table); it != barTables_.end()) return it->second;
    }
    tsb::TableManager manager(store_);
    const tsb::TableInfo info = barTableInfo(table);
    if (!manager.tableExists(table)) {
        const int32_t rc = manager.createTable(info);
        // Another thread can create the table between the check and this call; the table is then
        // there as needed and the work goes on.
        if (rc == tsb::kTableExists) {
            KIV_CLOG("logic", debug) << "table is exists, name=" << table << std::endl;
        } else if (rc != 0) {
            KIV_CLOG("logic", error) << "create table failed|rc=" << rc << "|" << info.writeToJsonString()
                                     << std::endl;
            return nullptr;
        }
    }
    auto helper = manager.getMutTableHelper(table);
    if (!helper) {
        KIV_CLOG("logic", error) << "getMutTableHelper failed|name=" << table << std::endl;
        return nullptr;
    }
    std::lock_guard guard(barTablesMutex_);
    // If another thread stored a writer meanwhile, try_emplace keeps that one and returns it, so
    // callers end up sharing a single writer per table.
    return barTables_.try_emplace(table, std::move(helper)).first->second;
}

// Unlike barTable this creates no table: without a reader it returns nullptr and caches nothing,
// so a table made later is still picked up.
std::shared_ptr<tsb::TableHelper> LocalCacheProxy::barReader(const std::string& table) {
    {
        std::lock_guard guard(barTablesMutex_);
        if (const auto it = barReaders_.find(table); it != barReaders_.end()) return it->second;
    }
    // The local copy keeps the store object alive until the call ends, even if store_ is reset
    // meanwhile.
    const tsb::RocksWrapperPtr store = store_;
    if (!store) return nullptr;
    tsb::TableManager manager(store);
    auto reader = manager.getTableHelper(table);
    if (!reader) return nullptr;
    std::lock_guard guard(barTablesMutex_);
    return barReaders_.try_emplace(table, std::move(reader)).first->second;
}

int LocalCacheProxy::save_data(const std::string& table, uint32_t, uint32_t, const algo::KBar& bar) {
    if (!store_) return ENO_DATA_RD_EXCEPTION;
    const auto helper = barTable(table);
    if (!helper) return ENO_DATA_RD_EXCEPTION;
    tsb::KvRecord record = helper->makeRecord();
    // A refused symbol stops the save before anything is written, though barTable may already have
    // created the table.
    if (!appendBarKey(record.key, bar)) {
        logRefusedBars(table, 1, barSymbol(bar));
        return ENO_PARAM_UNVALID;
    }
    appendBarValue(record.value, bar);
    return helper->set(record) == 0 ? 0 : ENO_DATA_RD_EXCEPTION;
}

int LocalCacheProxy::save_data(const std::string& table, uint32_t, uint32_t, const algo::KBarGroup& group) {
    const auto began = std::chrono::steady_clock::now();
    if (!store_) return ENO_DATA_RD_EXCEPTION;
    const auto helper = barTable(table);
    if (!helper) return ENO_DATA_RD_EXCEPTION;
    // Every row is laid out in one buffer, key then value, and handed to the store as views: no
    // allocation per row.
    constexpr size_t kRowBytes = kBarKeyBytes + kBarValueBytes;
    const std::string prefix = tsb::makeTableKeyPrefix(helper->getTableInfo());
    // Sized for the case where no bar is refused. The memory starts uninitialised, which is fine
    // because each accepted row has its id, key and value fully written. The views in records
    // point into it, so it must live until setBatchViews returns.
    std::unique_ptr<char[]> rows(new char[group.bars.size() * kRowBytes]);
    std::vector<tsb::KvView> records;
    records.reserve(group.bars.size());
    size_t refused = 0;
    std::string_view firstRefused;
    char* row = rows.get();
    for (const algo::KBar& bar : group.bars) {
        if (!writeBarKey(bar, row + kTableIdBytes)) {
            // Counts refusals but keeps just the first symbol, so a bad group costs one log line.
            // The view stays valid because it points into group.
            if (refused++ == 0) firstRefused = barSymbol(bar);
            continue;
        }
        std::memcpy(row, prefix.data(), kTableIdBytes);
        writeBarValue(bar, row + kBarKeyBytes);
        records.push_back({{row, kBarKeyBytes}, {row + kBarKeyBytes, kBarValueBytes}});
        // Moves on after an accepted bar, so a refused one leaves its slot to the next. With three
        // bars and the second refused, the first and third fill slots 0 and 1.
        row += kRowBytes;
    }
    if (refused > 0) logRefusedBars(table, refused, firstRefused);
    // Refused bars do not fail a group: if none is accepted, nothing is sent to the store and the
    // call returns 0, whereas the single-bar overload returns ENO_PARAM_UNVALID.
    const int32_t rc = records.empty() ? 0 : helper->setBatchViews(records);
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    KIV_CLOG("logic", debug) << "table=" << table << "|symbol=" << group.key << "|timespan=" << group.timeSpan
                             << "|records size=" << records.size() << "|rc=" << rc
                             << "|cost time=" << cost.count() << std::endl;
    return rc == 0 ? 0 : ENO_DATA_RD_EXCEPTION;
}

// ---- factor tables --------------------------------------------------------------------------

template <typename Map>
int LocalCacheProxy::saveFactors(const std::string& table, const Map& map, const char* lookupSuffix) {
    if (!store_ || !tool_) return ENO_DATA_RD_EXCEPTION;
    tsb::TableInfo info;
    info.name = table;
    // Only tables the FactorTool has a layout for can be written. A factor that borrows another's
    // table has none under its own name, so its save ends here with the lookup's code.
    const int rc = tool_->get_table_info(table, info);
    if (rc != 0) {
        // An empty suffix keeps the code out of the log line; "|rc=" puts it after the table name.
        const std::string rcText = *lookupSuffix == '\0' ? std::string() : lookupSuffix + std::to_string(rc);
        KIV_CLOG("logic", error) << "not found table info|" << table << rcText << std::endl;
        return rc;
    }
    FactorDataWriter writer(store_, info);
    if (!writer.isValid()) {
        KIV_CLOG("logic", error) << "invalid writer|not found table info|" << table << std::endl;
        return ENO_DATA_RD_EXCEPTION;
    }
    int saved = 0;
    // The choice is made at compile time because the two writer calls take different map types,
    // and a plain if would have to compile both for each.
    if constexpr (std::is_same_v<Map, std::map<std::string, algo::SeriesField>>) {
        saved = writer.saveSeries(map);
    } else {
        saved = writer.saveTables(map);
    }
    if (saved != 0) {
        KIV_CLOG("logic", error) << "writer save falied|not found table info|" << table << info.writeToJsonString()
                                 << "|rc=" << saved << std::endl;
    }
    // The writer's own code goes back unchanged, unlike the bar saves, which turn a store error
    // into ENO_DATA_RD_EXCEPTION.
    return saved;
}

int LocalCacheProxy::save_data(const std::string& table, const std::map<std::string, algo::SeriesField>& series) {
    return saveFactors(table, series, "");
}

int LocalCacheProxy::save_data(const std::string& table, const std::map<std::string, algo::TableField>& tables) {
    return saveFactors(table, tables, "|rc=");
}

// ---- bookkeeping, flush, close --------------------------------------------------------------

int LocalCacheProxy::update_sync_info(const TableSyncInfo& info) {
    if (!store_) return ENO_DATA_RD_EXCEPTION;
    // Checked before the table is created, so an overlong name leaves no trace in the store.
    if (!syncNameFits(info.name)) {
        KIV_CLOG("logic", error) << "sync name too long|table=" << info.name << std::endl;
        return ENO_PARAM_UNVALID;
    }
    tsb::TableManager manager(store_);
    if (!manager.tableExists(kSyncInfoTable)) {
        const int32_t rc = manager.createTable(syncInfoTableInfo());
        // Losing a race to create the table is fine, as the existing one serves just as well.
        if (rc != 0 && rc != tsb::kTableExists) {
            KIV_CLOG("logic", error) << "create table failed|table=" << kSyncInfoTable << "|rc=" << rc << std::endl;
            return rc;
        }
    }
    const auto helper = manager.getMutTableHelper(kSyncInfoTable);
    if (!helper) {
        KIV_CLOG("logic", error) << "table helper is null|table=" << info.name << std::endl;
        return ENO_DATA_RD_EXCEPTION;
    }
    tsb::KvRecord record = helper->makeRecord();
    // The key is built from the name alone, so saving the same name again replaces its earlier
    // record.
    appendSyncName(record.key, info.name);
    appendSyncValue(record.value, info);
    return helper->set(record);
}

// Appends to tables without clearing it first. Before the first update_sync_info there is no sync
// table, and that is reported as an error, not as an empty list.
int LocalCacheProxy::list_tables(std::vector<TableSyncInfo>& tables) {
    if (!store_) return ENO_DATA_RD_EXCEPTION;
    tsb::TableManager manager(store_);
    if (!manager.tableExists(kSyncInfoTable)) return ENO_DATA_RD_EXCEPTION;
    const auto reader = manager.getTableHelper(kSyncInfoTable);
    if (!reader) return ENO_DATA_RD_EXCEPTION;
    return reader->travelRecord(tsb::makeTableKeyPrefix(reader->getTableInfo()), [&](const tsb::TableRecord& row) {
        TableSyncInfo info;
        const std::string_view key = row.keyView();
        // Strips the table id in front of the name; a key no longer than the id gives an empty
        // name instead of reading past its end.
        const std::string_view name = key.size() > kTableIdBytes ? key.substr(kTableIdBytes) : std::string_view();
        // Unreadable dates are logged, yet the record is still listed, so its table stays visible
        // to clear_sync_info.
        if (readSyncRecord(name, row.valueView(), info) == SyncValueStatus::BadDates) {
            KIV_CLOG("logic", error) << "exception|ZelHelper::readFrom" << std::endl;
        }
        tables.push_back(std::move(info));
        return true;
    });
}

int LocalCacheProxy::clear_sync_info(const std::string& text) {
    if (!store_) return ENO_DATA_RD_EXCEPTION;
    std::vector<std::string> names = kiv::RZ_Util::split(text, ",|");
    // When the text yields no names, each recorded table is cleared. Tables without a sync record
    // are then left alone, and if the listing fails with nothing collected the call does nothing
    // and returns 0.
    if (names.empty()) {
        std::vector<TableSyncInfo> recorded;
        list_tables(recorded);
        for (const TableSyncInfo& info : recorded) names.push_back(info.name);
    }
    tsb::TableManager manager(store_);
    const auto helper = manager.tableExists(kSyncInfoTable) ? manager.getMutTableHelper(kSyncInfoTable) : nullptr;
    for (const std::string& name : names) {
        // update_sync_info refuses names that do not fit, so there is no record to delete for
        // them; the table itself is still dropped below.
        if (helper && syncNameFits(name)) {
            tsb::KvRecord record = helper->makeRecord();
            appendSyncName(record.key, name);
            helper->del(record.key);
        }
        {
            // A dropped bar table's writer and reader must not outlive it.
            std::lock_guard guard(barTablesMutex_);
            barTables_.erase(name);
            barReaders_.erase(name);
        }
        // The result is not looked at, so one name without a table does not keep the rest from
        // being cleared.
        manager.dropTable(name);
    }
    return 0;
}

void LocalCacheProxy::flush() {
    if (store_) store_->flush(true, std::string());
}

// Can be called again without harm, as an empty store_ skips the flush and close. The flush is
// left out for a read-only store.
void LocalCacheProxy::close() {
    if (store_) {
        if (!store_->isReadOnly()) store_->flush(true, std::string());
        store_->close();
        store_.reset();
    }
    {
        std::lock_guard guard(barTablesMutex_);
        // These helpers were made for the store just closed; left in the maps, they would be
        // handed out again after a new open().
        barTables_.clear();
        barReaders_.clear();
    }
    // open() does not rebuild the tool, so after this factor saves on the same object return
    // ENO_DATA_RD_EXCEPTION even if the store is opened again.
    tool_.reset();
}

}  // namespace Tavrin
