// Construction and the writers of the local bar and quote store.

#include "engine/store/kbar_rocks_proxy.h"

#include <cstring>
#include <utility>

#include "common/eno_codes.h"
#include "data/bar/bar_group.h"
#include "engine/base/engine_env.h"
#include "engine/store/csv_format.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// One failing price among the four refuses the whole bar; save is the only writer that asks, while
// the group writers store bars as they come.
bool hasValidPrices(const KBar& bar) {
    using Tavrin::PriceUtil;
    return PriceUtil::valid_price(bar.high) && PriceUtil::valid_price(bar.low) && PriceUtil::valid_price(bar.open) &&
           PriceUtil::valid_price(bar.close);
}

// For 600000.CS at 09:31:00.000 on 20200103 this gives "600000.CS_20200103-093100-000". The time
// text has a fixed width, so bytewise key order within one symbol is also time order, which the
// backward tick scan in findTick relies on.
std::string timeKey(const std::string& symbol, int64_t ms) {
    return symbol + "_" + Tavrin::TimeUtil::ms_to_time_string(ms);
}

// For table "t_kbar_1min" and 60 seconds the note reads "t_kbar_1min not
// exist,type:60|tablename:t_kbar_1min".
std::string groupCreationNote(const std::string& table, int64_t periodSeconds) {
    return table + " not exist," + "type:" + std::to_string(periodSeconds) + "|tablename:" + table;
}

// The error copy reads "set failed, ".
void logSetFailed(const std::string& table, const std::string& key, int32_t rc) {
    KIV_CLOG("logic", error) << "set failed ," << table << "|" << key << " ret:" << rc << std::endl;
    KIV_CLOG("error", any) << "set failed, " << table << "|" << key << " ret:" << rc << std::endl;
}

}  // namespace

KBarRocksProxy::KBarRocksProxy(tsb::RocksWrapperPtr handle, bool compress)
    : handle_(std::move(handle)), compress_(compress) {}

bool KBarRocksProxy::init(const std::string& text) {
    // The null test has to come first, since the next check dereferences the handle. The writers
    // and queries use handle_ without testing it, so a caller must see init return true before
    // calling them.
    if (!handle_) {
        ALGO_LOG_FAILURE("rdb is nullptr!" << text);
        return false;
    }
    if (!handle_->isOpen()) {
        ALGO_LOG_FAILURE("rdb is not open!" << text);
        return false;
    }
    KIV_CLOG("logic", info) << "open succss!" << text << std::endl;
    return true;
}

std::string KBarRocksProxy::storeName() const { return compress_ ? "rocks_compress" : "rocks_realtime"; }

// The note is logged before the creation is tried, so it also appears ahead of a failed one.
// Writers return a nonzero code at once, before any record is set.
int32_t KBarRocksProxy::ensureTable(const std::string& table, const std::string& note) {
    if (handle_->hasTable(table)) return 0;
    KIV_CLOG("logic", info) << note << std::endl;
    const int32_t rc = handle_->createTable(table);
    if (rc != 0) ALGO_LOG_FAILURE("create table " << table << " failed,ret:" << rc);
    return rc;
}

int32_t KBarRocksProxy::refuseSymbol(const char* writer, const std::string& symbol) const {
    ALGO_LOG_FAILURE(writer << " refused a symbol a key cannot hold|symbol=" << symbol);
    return Tavrin::ENO_PARAM_UNVALID;
}

int32_t KBarRocksProxy::save(const KBar& bar, int32_t kind, int32_t periodMinutes) {
    // A bar table of the compressed layout holds LZ4 groups under date-first keys; a single
    // 104-byte record under a symbol-first key would not fit its readers. The refusal comes before
    // any table is touched.
    if (compress_) return doNotSupport();
    if (!isStorableSymbol(bar.symbol)) return refuseSymbol("save", bar.symbol);
    const std::string table = barTableName(kind, periodMinutes);
    if (const int32_t rc = ensureTable(table, table + " not exist,will create!"); rc != 0) return rc;
    // The prices are tested after the table is ensured, so a refused first bar can still leave a
    // new, empty table behind.
    if (!hasValidPrices(bar)) {
        ALGO_LOG_FAILURE("unvalid bar data!" << bar.writeToJsonString());
        return Tavrin::ENO_KBAR_DATA_UNVALID;
    }
    const std::string key = timeKey(bar.symbol, bar.timeStop);
    const int32_t rc = handle_->set(key, CSVFormat::bar2DoubleString(bar), table);
    if (rc != 0) logSetFailed(table, key, rc);
    return rc;
}

int32_t KBarRocksProxy::saveCeilFloor(const RefData& instrument, const KBarCeilFloor& limits) {
    if (!isStorableSymbol(instrument.symbol)) return refuseSymbol("saveCeilFloor", instrument.symbol);
    const std::string& table = kCeilFloorTable;
    if (const int32_t rc = ensureTable(table, table + " not exist,will create!"); rc != 0) return rc;
    // The date leads here, unlike in timeKey, so that the limits of a range of dates lie next to
    // each other and one scan covers them.
    const std::string key = std::to_string(limits.tradeDate) + "_" + instrument.symbol;
    // The value is the raw 16 bytes of two doubles in the machine's own byte order: ceiling at 0
    // to 7, floor at 8 to 15. Changing order or width would make records already stored
    // unreadable.
    std::string value(2 * sizeof(double), '\0');
    std::memcpy(value.data(), &limits.ceil, sizeof(double));
    std::memcpy(value.data() + sizeof(double), &limits.floor, sizeof(double));
    const int32_t rc = handle_->set(key, value, table);
    if (rc != 0) logSetFailed(table, key, rc);
    return rc;
}

int32_t KBarRocksProxy::saveTick(const Quote& quote) {
    if (!isStorableSymbol(quote.symbol)) return refuseSymbol("saveTick", quote.symbol);
    // Each trade date has a table of its own, 20200103 giving "t_tick_20200103", so the first tick
    // of a new date creates one.
    const std::string table = tickTableName(quote.tradeDate);
    if (const int32_t rc = ensureTable(table, table + " not exist,will create!"); rc != 0) return rc;
    // The key has millisecond resolution: two ticks of one symbol in the same millisecond share
    // it, and the later write takes the place of the earlier.
    const std::string key = timeKey(quote.symbol, quote.timeExch);
    const int32_t rc = handle_->set(key, CSVFormat::quote2DoubleString(quote), table);
    if (rc != 0) logSetFailed(table, key, rc);
    return rc;
}

int32_t KBarRocksProxy::saveBarGroup(int32_t tradeDate, const KBarGroup& group) {
    if (!compress_) return saveBarGroupRealTime(tradeDate, group);
    return saveBarGroupBin(tradeDate, Tavrin::packKBarGroup(group));
}

int32_t KBarRocksProxy::saveBarGroupBin(int32_t tradeDate, const KBarGroupBin& group) {
    // Tested before the symbol, so an empty group answers 0 even when its key could not be stored,
    // and no table is created for it.
    if (group.bars.empty()) {
        KIV_CLOG("logic", warn) << "empty bargroup|" << tradeDate << "|" << group.groupKey << std::endl;
        return 0;
    }
    if (!isStorableSymbol(group.groupKey)) return refuseSymbol("saveBarGroupBin", group.groupKey);
    const std::string table = barTableNameBySeconds(group.timeSpan);
    if (const int32_t rc = ensureTable(table, groupCreationNote(table, group.timeSpan)); rc != 0) return rc;
    const std::string bytes = Tavrin::encodeKBarGroupBin(group);
    std::string blob;
    // A failed compression returns before the set, so a group stored earlier under the same key
    // stays as it was.
    if (!kiv::CompressUtil::lz4Compress(bytes.data(), bytes.size(), blob)) {
        ALGO_LOG_FAILURE("lz4 compress file failed! size=" << bytes.size());
        return Tavrin::ENO_DATA_COMPRESS_FAIL;
    }
    const std::string key = std::to_string(tradeDate) + "_" + group.groupKey;
    const int32_t rc = handle_->set(key, blob, table);
    if (rc != 0) {
        ALGO_LOG_FAILURE("set failed,key:" << key << "|ret:" << rc << "|" << table << "|" << group.timeSpan << "|"
                                           << handle_->getLastError());
    }
    return rc;
}

int32_t KBarRocksProxy::saveBarGroupRealTime(int32_t tradeDate, const KBarGroup& group) {
    if (group.bars.empty()) {
        KIV_CLOG("logic", warn) << "empty bargroup|" << tradeDate << "|" << group.key << std::endl;
        return 0;
    }
    // The symbols are checked in a pass of their own before the table or the batch exists, so one
    // bad symbol refuses the whole group with nothing written.
    for (const KBar& bar : group.bars) {
        if (!isStorableSymbol(bar.symbol)) return refuseSymbol("saveBarGroupRealTime", bar.symbol);
    }
    const std::string table = barTableNameBySeconds(group.timeSpan);
    if (const int32_t rc = ensureTable(table, groupCreationNote(table, group.timeSpan)); rc != 0) return rc;
    std::vector<tsb::KvRecord> records;
    records.reserve(group.bars.size());
    for (const KBar& bar : group.bars) {
        // The key comes from the bar's own symbol and stop time, not from the group's key, so bars
        // of one group that agree in both share a record.
        records.push_back({timeKey(bar.symbol, bar.timeStop), CSVFormat::bar2DoubleString(bar)});
    }
    const int32_t rc = handle_->setBatch(records, table);
    if (rc != 0) ALGO_LOG_FAILURE("setbatch failed,iret:" << rc);
    return rc;
}

}  // namespace algo
