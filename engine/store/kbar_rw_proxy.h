#pragma once
// What an engine component may ask of a local bar and quote store: bars (one compressed group
// per symbol and trade date, or one record per bar), tick quotes and daily price limits.
//
//   algo::KBarRocksProxy store(algo::KBarRocksManager::getInstance()->getHandle(0), true);
//   if (!store.init("replay")) return;
//   algo::KBarList list;
//   store.loadTradeDayBarSet(20200103, algo::kBarKindMinute, 1, symbols, list, 0);
//
// Every operation a store does not implement answers ENO_DO_NOT_SUPPORT (9) and changes
// nothing. Results are 0 on success, an ENO_ code, or the time-series store's negative code.
//
// Tables and keys (bytes compared bytewise):
//   "t_kbar_day", "t_kbar_1min" ... "t_kbar_60min"  compressed: date + "_" + symbol -> LZ4 group
//                                                   real-time:  symbol + "_" + time text -> 104-byte bar
//   "t_ceilfloor"                                   date + "_" + symbol -> ceiling, floor (16 bytes)
//   "t_tick_" + date                                symbol + "_" + time text -> tick record
// The time text is the millisecond text of market time, YYYYMMDD-HHMMSS-mmm. Readers split keys
// at "_" and bound date scans with "_zzzzzz", so writers refuse symbols that are empty, hold "_"
// or a byte outside 0x21-0x7A.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/bar.h"
#include "protocol/quote.h"
#include "protocol/refdata.h"

namespace algo {

// Bar kinds of the (kind, period in minutes) operations.
inline constexpr int32_t kBarKindDay = 0;
inline constexpr int32_t kBarKindMinute = 2;
inline constexpr int32_t kBarKindTick = 4;

// The marker the bar-set loaders put on the list they fill.
inline constexpr int32_t kBarListCompressedGroups = 3;

inline const std::string kCeilFloorTable = "t_ceilfloor";
inline const std::string kTickTablePrefix = "t_tick_";

// Daily bars and price limits by symbol, then trade date.
using DailyBarsBySymbol = std::map<std::string, std::map<int32_t, KBar>>;
using CeilFloorsBySymbol = std::map<std::string, std::map<int32_t, KBarCeilFloor>>;

// The answer of every operation a store leaves out: ENO_DO_NOT_SUPPORT.
int32_t doNotSupport();

// The bar table of a kind and a period in minutes (kind 0: any period), or of a period in
// seconds; "" for any other.
std::string barTableName(int32_t kind, int32_t periodMinutes);
std::string barTableNameBySeconds(int64_t periodSeconds);
std::string tickTableName(int32_t tradeDate);

// The market code of a symbol: the text after its first ".". 0, or 700
// (ENO_SYMBOL_ERROR_STYLE) with a log line and `market` untouched when there is none.
int32_t getMarketBySymbol(const std::string& symbol, std::string& market);

// Whether a symbol may be written into a key: not empty, no "_", bytes 0x21-0x7A only.
bool isStorableSymbol(const std::string& symbol);

class KBarRWProxy {
  public:
    KBarRWProxy() = default;
    virtual ~KBarRWProxy() = default;
    KBarRWProxy(const KBarRWProxy&) = delete;
    KBarRWProxy& operator=(const KBarRWProxy&) = delete;

    // True when the store can be used; `text` only names it in the log lines.
    virtual bool init(const std::string& text) = 0;
    virtual std::string storeName() const = 0;

    // ---- writers ----
    virtual int32_t save(const KBar& bar, int32_t kind, int32_t periodMinutes);
    // Only the instrument's symbol is read; date and prices come from `limits`.
    virtual int32_t saveCeilFloor(const RefData& instrument, const KBarCeilFloor& limits);
    virtual int32_t saveTick(const Quote& quote);
    virtual int32_t saveBarGroupBin(int32_t tradeDate, const KBarGroupBin& group);
    virtual int32_t saveBarGroup(int32_t tradeDate, const KBarGroup& group);

    // ---- quotes ----
    virtual int32_t getSettleQuote(int32_t tradeDate, const std::string& symbol, Quote& quote);
    virtual int32_t getLastQuote(int32_t tradeDate, const std::string& symbol, Quote& quote);

    // ---- loaders (append to what the outputs hold; `option` is not read) ----
    virtual int32_t load(const RefData& instrument, int32_t kind, int32_t periodMinutes, int64_t startMs,
                         int64_t endMs, KBarList& list, int32_t option);
    virtual int32_t loadTradeDayBarSet(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                                       const std::vector<std::string>& symbols, KBarList& list, int32_t option);
    virtual int32_t loadMulMarketDailyBar(int32_t startDate, int32_t endDate, const std::vector<std::string>& markets,
                                          DailyBarsBySymbol& bars);
    virtual int32_t loadMulMarketCeilFloor(int32_t startDate, int32_t endDate,
                                           const std::vector<std::string>& markets, CeilFloorsBySymbol& limits);

    // ---- statistics ----
    virtual int32_t getStatics(int32_t tradeDate, const std::vector<std::string>& markets,
                               std::map<std::string, int32_t>& counts);
    virtual int32_t getDailySymbols(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                                    std::vector<std::string>& symbols);
};

}  // namespace algo
