// The bar and price-limit loaders of the local bar and quote store.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "common/eno_codes.h"
#include "data/bar/bar_group.h"
#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "framework/util/rz_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// Both ends inclusive: a date's compressed records lie between the date text and these.
const std::string kDateSetEnd = "_zzzzzzzz";
// Range bounds work by text order: a bare date sorts before its own keys, and digits and capitals
// sort before "z". With startDate 20200102 and endDate 20200103, the range from "20200102" to
// "20200103_zzzzzz" takes in "20200102_600000.CS" and "20200103_600000.CS".
const std::string kDateRangeEnd = "_zzzzzz";
// From 50 symbols on, the result comes in key order without repeats, as a scan of the date gives it.
constexpr size_t kScanFromSymbols = 50;
// The real-time window: the previous trading day's evening through the trade date's close.
const std::string kEveningStart = "-190000-000";
// Real-time keys put the symbol first and then a fixed-width time, so text order within a symbol
// is time order and one range covers the whole window.
const std::string kDayEnd = "-160000-000";

int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The scans below test the market of every key they visit, so a hash lookup replaces a walk
// through the caller's list.
std::unordered_set<std::string> toSet(const std::vector<std::string>& items) {
    return std::unordered_set<std::string>(items.begin(), items.end());
}

// The market of a key's symbol, "" when it has none.
std::string marketOf(const std::string& symbol) {
    // The lookup's result code is dropped. An empty market matches nothing unless the caller's own
    // list holds an empty text.
    std::string market;
    getMarketBySymbol(symbol, market);
    return market;
}

// A stored daily group back to bars; false when it does not decompress. A group that
// decompresses but does not decode is logged and comes back empty.
bool decodeDailyGroup(const std::string& key, const std::string& blob, KBarGroup& group) {
    std::string bytes;
    if (!kiv::CompressUtil::lz4Uncompress(blob.data(), blob.size(), bytes)) return false;
    try {
        KBarGroupBin bin;
        Tavrin::decodeKBarGroupBin(bytes, bin);
        group = Tavrin::unpackKBarGroup(bin);
    } catch (const std::exception& e) {
        // The two failures differ for the caller: false ends its scan, while the empty group left
        // here fails its one-bar test, so only this key is skipped.
        ALGO_LOG_FAILURE("bar group decode failed|key=" << key << "|" << e.what());
        group = KBarGroup();
    }
    return true;
}

}  // namespace

// Appends to list without clearing it, which lets load gather several days by repeated calls. With
// compress_ set, the stored blobs are handed over still compressed; otherwise the real-time path
// decodes single bars. A date with no record for any of the symbols gives ENO_FILE_NOT_EXSIT.
int32_t KBarRocksProxy::loadTradeDayBarSet(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                                           const std::vector<std::string>& symbols, KBarList& list, int32_t option) {
    if (!compress_) return loadTradeDayBarSetRealTime(tradeDate, kind, periodMinutes, symbols, list, option);
    const auto started = std::chrono::steady_clock::now();
    const std::string table = barTableName(kind, periodMinutes);
    list.binType = kBarListCompressedGroups;
    if (!handle_) {
        ALGO_LOG_FAILURE("rdb is null|" << table);
        return 1;
    }
    const std::string dateText = std::to_string(tradeDate);
    // Counts this call's hits only. The list may already hold earlier days, so its size cannot
    // tell whether this date had any.
    int32_t found = 0;
    // The order of the result depends on the number of symbols: 49 come back in the caller's order
    // with repeats kept, 50 come back sorted with repeats removed.
    const int32_t rc = symbols.size() < kScanFromSymbols ? loadBySymbol(dateText, table, symbols, list, found)
                                                         : loadInKeyOrder(dateText, table, symbols, list, found);
    if (rc != 0) return rc;
    KIV_CLOG("logic", debug) << table << "|" << tradeDate << "| symbol size=" << symbols.size()
                             << "|result size=" << list.binBufKey.size() << "|"
                             << elapsedMs(started) << std::endl;
    return found > 0 ? 0 : Tavrin::ENO_FILE_NOT_EXSIT;
}

// Builds one key per symbol, such as "20200103_600000.CS", and fetches them together. keys,
// values, codes and symbols share one index, so the order of keys must stay that of symbols.
int32_t KBarRocksProxy::loadBySymbol(const std::string& dateText, const std::string& table,
                                     const std::vector<std::string>& symbols, KBarList& list, int32_t& found) {
    std::vector<std::string> keys;
    keys.reserve(symbols.size());
    for (const std::string& symbol : symbols) keys.push_back(dateText + "_" + symbol);
    std::vector<std::string> values;
    std::vector<int32_t> codes;
    handle_->getMany(keys, values, codes, table);
    for (size_t i = 0; i < keys.size(); ++i) {
        // A symbol without a record that day is no error. Any other non-zero code ends the load,
        // and the entries already appended stay in list.
        if (codes[i] == tsb::kKeyNotFound) continue;
        if (codes[i] != 0) {
            ALGO_LOG_FAILURE("get value failed!|key=" << keys[i] << "|table=" << table << "ret=" << codes[i]);
            return codes[i];
        }
        // binBuf and binBufKey are parallel: the blob at an index belongs to the symbol at the
        // same index, so both must grow together.
        list.binBuf.push_back(std::move(values[i]));
        list.binBufKey.push_back(symbols[i]);
        ++found;
    }
    return 0;
}

int32_t KBarRocksProxy::loadInKeyOrder(const std::string& dateText, const std::string& table,
                                   const std::vector<std::string>& symbols, KBarList& list, int32_t& found) {
    // What a scan of the date gives (each stored symbol asked once, in key order), read key by key:
    // a scan visits every symbol stored that day, thousands where a caller asks for dozens, and
    // reads by key stay ahead until nearly all are asked.
    const std::string rangeEnd = dateText + kDateSetEnd;
    std::vector<std::string> keys;  // in key order, each once; a symbol is the text past the "_"
    keys.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
        std::string key = dateText + "_" + symbol;
        // A scan would stop at rangeEnd, so keys beyond it are left out here too; a symbol
        // starting with "~", for example, sorts after "z" and is dropped.
        if (key <= rangeEnd) keys.push_back(std::move(key));
    }
    // Sorting must come first, because std::unique removes only neighbouring repeats.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::string> values;
    std::vector<int32_t> codes;
    handle_->getMany(keys, values, codes, table, true);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (codes[i] == tsb::kKeyNotFound) continue;
        if (codes[i] != 0) {
            ALGO_LOG_FAILURE("load daily bar failed|rt=" << codes[i] << "|" << dateText << "|" << table << "|");
            return codes[i];
        }
        list.binBuf.push_back(std::move(values[i]));
        // Sorting and dropping broke the match with symbols, so the symbol is cut from the key:
        // for "20200103_600000.CS" the date takes 8 characters, and the text from position 9 is
        // "600000.CS".
        list.binBufKey.push_back(keys[i].substr(dateText.size() + 1));
        ++found;
    }
    return 0;
}

// Unlike the compressed path, this one puts decoded bars into list.data, symbol by symbol in the
// caller's order. A symbol that yields nothing does not fail the call; only a total of zero does.
int32_t KBarRocksProxy::loadTradeDayBarSetRealTime(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                                                   const std::vector<std::string>& symbols, KBarList& list,
                                                   int32_t /*option*/) {
    const std::string table = barTableName(kind, periodMinutes);
    KIV_CLOG("logic", info) << table << "|" << tradeDate << std::endl;
    list.binType = kBarListCompressedGroups;
    if (!handle_) {
        ALGO_LOG_FAILURE("rdb is null");
        return tsb::kNotOpen;
    }
    const auto started = std::chrono::steady_clock::now();
    int32_t found = 0;
    for (const std::string& symbol : symbols) found += loadRealTimeSymbol(tradeDate, table, symbol, list);
    KIV_CLOG("logic", info) << "elapse:" << elapsedMs(started) << std::endl;
    return found > 0 ? 0 : Tavrin::ENO_FILE_NOT_EXSIT;
}

// Returns the number of bars appended for one symbol. A symbol unknown to the reference data is
// logged and counts as zero, so the remaining symbols still load.
int32_t KBarRocksProxy::loadRealTimeSymbol(int32_t tradeDate, const std::string& table, const std::string& symbol,
                                           KBarList& list) {
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != 0) {
        ALGO_LOG_FAILURE("symbol:" << symbol << " not exist in refdatamanager!");
        return 0;
    }
    // The previous day comes from the calendar of the instrument's own market. If that gives
    // 20200103 for 20200106, the window runs from 20200103-190000-000 to 20200106-160000-000 and
    // spans the days between.
    const int32_t previous = MarketSessionManager::getInstance()->getPrevTradingDay(refData.tradeMarket, tradeDate);
    int32_t found = 0;
    handle_->travel(
        symbol + "_" + std::to_string(previous) + kEveningStart, symbol + "_" + std::to_string(tradeDate) + kDayEnd,
        [&](const std::string& key, const std::string& value) {
            // The key must split into exactly symbol and time text, so a symbol that itself
            // contains "_" is logged and passed over. Returning true keeps the scan going, so one
            // bad record costs only itself.
            const std::vector<std::string> pieces = kiv::RZ_Util::split(key, "_");
            if (pieces.size() != 2) {
                ALGO_LOG_FAILURE("keyarray size is not 2|key=" << key);
                return true;
            }
            KBar bar;
            if (!CSVFormat::doubleString2Bar(value, pieces[1], symbol, bar)) {
                ALGO_LOG_FAILURE("csvformat error!" << key);
                return true;
            }
            list.data.push_back(std::move(bar));
            ++found;
            return true;
        },
        table);
    return found;
}

// Loads one instrument day by day, both end dates included. The first day whose load fails,
// including one with no stored bars, ends the walk with its code, and the days before it stay in
// list. A start date after the end date returns 0 with nothing loaded.
int32_t KBarRocksProxy::load(const RefData& instrument, int32_t kind, int32_t periodMinutes, int64_t startMs,
                             int64_t endMs, KBarList& list, int32_t option) {
    const std::string end = Tavrin::TimeUtil::seconds_to_date_string(endMs / 1000);
    const MarketSessionManager* sessions = MarketSessionManager::getInstance();
    // Every day after the first is a trading day; the walk ends past the end or the calendar.
    for (std::string day = Tavrin::TimeUtil::seconds_to_date_string(startMs / 1000); !day.empty() && day <= end;
         day = sessions->getNextTradeDate(instrument, day)) {
        const int32_t rc = loadTradeDayBarSet(kiv::RZ_Util::fromString<int>(day), kind, periodMinutes,
                                              {instrument.symbol}, list, option);
        if (rc != 0) {
            KIV_CLOG("logic", error) << "loadTradeDayBarSet failed " << "iRet:" << rc << " symbol:" << instrument.symbol
                                     << " tradedate:" << day << std::endl;
            KIV_CLOG("error", any) << "loadTradeDayBarSet failed" << "iRet:" << rc << " symbol:" << instrument.symbol
                                   << " tradedate:" << day << std::endl;
            return rc;
        }
    }
    return 0;
}

// Scans the daily table over the date range for all symbols and keeps those of the wanted markets,
// filed by symbol and then by trade date. Bars filed before a failure stay in the map.
int32_t KBarRocksProxy::loadMulMarketDailyBar(int32_t startDate, int32_t endDate,
                                              const std::vector<std::string>& markets, DailyBarsBySymbol& bars) {
    const std::unordered_set<std::string> wanted = toSet(markets);
    int32_t count = 0;
    // Returning false only stops the scan; this flag carries the reason out of the callback so
    // that the right code can be returned afterwards.
    bool uncompressFailed = false;
    const int32_t rc = handle_->travel(
        std::to_string(startDate), std::to_string(endDate) + kDateRangeEnd,
        [&](const std::string& key, const std::string& value) {
            const std::vector<std::string> pieces = kiv::RZ_Util::split(key, "_");
            // The market test comes before decoding, so records of other markets are never
            // decompressed.
            if (pieces.size() != 2 || wanted.count(marketOf(pieces[1])) == 0) return true;
            KBarGroup group;
            if (!decodeDailyGroup(key, value, group)) {
                ALGO_LOG_FAILURE("uncomppress failed|key=" << key);
                uncompressFailed = true;
                return false;
            }
            // A daily record counts only when it holds exactly one bar; empty and larger groups
            // are passed over without a log line.
            if (group.bars.size() != 1) return true;
            const KBar& bar = group.bars.front();
            // The date is the bar's own, not the key's, and a bar already filed under the same
            // symbol and date is replaced.
            bars[pieces[1]][bar.tradeDate] = bar;
            ++count;
            return true;
        },
        barTableName(kBarKindDay, 0));
    if (rc < 0) {
        ALGO_LOG_FAILURE("load daily bar failed|rt=" << rc << "|" << startDate << "~" << endDate);
        return rc;
    }
    if (uncompressFailed) return Tavrin::ENO_DATA_UNCOMPRESS_FAIL;
    KIV_CLOG("logic", info) << "load daily bar success|records.size=" << count << "|" << startDate << "~" << endDate
                            << std::endl;
    return 0;
}

// Same scan and market filter as the daily bars, but the values are plain doubles, so there is no
// decompression step that could stop it early.
int32_t KBarRocksProxy::loadMulMarketCeilFloor(int32_t startDate, int32_t endDate,
                                               const std::vector<std::string>& markets, CeilFloorsBySymbol& limits) {
    const std::unordered_set<std::string> wanted = toSet(markets);
    const int32_t rc = handle_->travel(
        std::to_string(startDate), std::to_string(endDate) + kDateRangeEnd,
        [&](const std::string& key, const std::string& value) {
            const std::vector<std::string> pieces = kiv::RZ_Util::split(key, "_");
            if (pieces.size() != 2 || wanted.count(marketOf(pieces[1])) == 0) return true;
            KBarCeilFloor record;
            record.symbol = pieces[1];
            record.tradeDate = kiv::RZ_Util::fromString<int>(pieces[0]);
            // The ceiling is in bytes 0 to 7 and the floor in bytes 8 to 15. A shorter value
            // leaves both as KBarCeilFloor sets them, and the record is filed all the same. The
            // copy avoids reading a double from an unaligned address.
            if (value.size() >= 2 * sizeof(double)) {
                std::memcpy(&record.ceil, value.data(), sizeof(double));
                std::memcpy(&record.floor, value.data() + sizeof(double), sizeof(double));
            }
            // std::move is only a cast here: the symbol and date are read for the subscripts
            // before the assignment moves the record's contents away.
            limits[record.symbol][record.tradeDate] = std::move(record);
            return true;
        },
        kCeilFloorTable);
    if (rc < 0) {
        ALGO_LOG_FAILURE("load ceil floor failed|rt=" << rc << "|" << startDate << "~" << endDate);
        return rc;
    }
    KIV_CLOG("logic", info) << "load ceil floor success|records.size=" << rc << "|" << startDate << "~" << endDate
                            << std::endl;
    return 0;
}

}  // namespace algo
