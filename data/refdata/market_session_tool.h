#pragma once
// Calendar and session answers of the data API, built once from the reference data and
// immutable afterwards (any number of threads may call it).
//
// Dates are YYYYMMDD ints, instants epoch ms; session tables hold seconds of the day relative to
// midnight in market time (UTC+8) of their trade date, negative values meaning the evening before.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/basedata.h"
#include "tavrin/value_types.h"

namespace Tavrin {

struct SessionTableEntry {
    algo::OpenDateInfo defaultTable;
    std::map<int32_t, algo::OpenDateInfo> byDate;
};

// One session slot of one instrument.
struct MarketSessionInfo {
    RefData refData;
    bool istradedate = false;
    int32_t type = 1;  // 0 trading session, 1 anything else
    int64_t startsecond = 0;
    int64_t closesecond = 0;
    std::string starttime;
    std::string closetime;
    bool istrading = false;
    int32_t tradedate = 0;

    int64_t absStartMs() const;
    int64_t absCloseMs() const;
    std::string toString() const;
};

using TradePeriod = std::pair<std::string, int32_t>;  // letter "D", "W", "M", "Q", "S", "Y"; index

// The time stops (ms, a bar's end) of a range with their trade dates, ascending: as a map, and
// as the two flat columns a bar frame takes, so a read copies them without walking the map.
struct BarTimeStops {
    std::map<int64_t, int32_t> byStop;
    std::vector<int64_t> stops;
    std::vector<int64_t> dates;

    static std::shared_ptr<const BarTimeStops> make(std::map<int64_t, int32_t> byStop);
    size_t size() const noexcept { return stops.size(); }
    bool empty() const noexcept { return stops.empty(); }
};
class BarTimeStopMemo;

class MarketSessionTool {
  public:
    using TradingDayMap = std::map<int32_t, algo::TradingDay>;
    using DateVisitor = std::function<bool(int32_t)>;
    using SlotVisitor = std::function<void(int32_t, const algo::TimeSlot&)>;

    explicit MarketSessionTool(const algo::DataBase& data);

    int64_t get_market_open_time(const std::string& market) const;
    int64_t get_market_open_time(const std::vector<std::string>& markets) const;
    int64_t get_market_close_time(const std::string& market) const;
    int64_t get_market_close_time(const std::vector<std::string>& markets) const;

    // With check: WexException for an unknown or empty market and for dates outside it. Without
    // check an unknown market is an empty calendar.
    const TradingDayMap& findTradingDays(const std::string& market, const std::vector<int32_t>& dates,
                                         bool check) const;
    bool is_trade_date(int32_t date, const std::string& market, bool check = true) const;
    // True when the calendar holds trading days of the (trade) market.
    bool knowsMarket(const std::string& market) const;
    bool is_not_trade_date(int32_t date, const std::string& market, bool check = true) const;
    int32_t get_next_trade_date(int32_t date, const std::string& market, bool check = true) const;
    int32_t get_prev_trade_date(int32_t date, const std::string& market, bool check = true) const;
    int32_t get_nearest_trade_date(int32_t date, const std::string& market, bool before, bool check = true) const;
    int32_t get_trade_date_by_market(int64_t ms, const std::string& market) const;

    std::vector<int32_t> get_trade_dates(int32_t start, int32_t end, const std::string& market,
                                         const TradePeriod& period, bool check = true) const;
    // A negative count raises std::length_error.
    std::vector<int32_t> get_next_trade_dates(int32_t date, int32_t count, const std::string& market,
                                              const TradePeriod& period, bool check = true) const;
    std::vector<int32_t> get_prev_trade_dates(int32_t date, int32_t count, const std::string& market,
                                              const TradePeriod& period, bool check = true) const;
    // The one trading day per period of a strategy that acts once a W, M, Q, S or Y period, from
    // start to the end of the period that holds end. The calendar's first and last days bound
    // the periods: one that runs past the calendar ends there, so nothing is asked outside it.
    // WexException for an unknown or empty market, start or end outside the calendar, index 0;
    // std::invalid_argument for a letter other than W, M, Q, S, Y.
    std::vector<int32_t> get_match_dates(int32_t start, int32_t end, const std::string& market,
                                         const TradePeriod& period) const;
    // 0 when start is after end.
    int32_t get_trade_dates_interval(int32_t start, int32_t end, const std::string& market, bool check = true,
                                     bool excludeEnd = false) const;

    algo::OpenDateInfo getOpenDateInfo(int32_t date, const RefData& refData, bool absolute) const;
    std::map<int32_t, algo::OpenDateInfo> getOpenDateInfos(int32_t start, int32_t end, const RefData& refData,
                                                           bool absolute) const;
    MarketSessionInfo getMarketSession(int64_t ms, const RefData& refData) const;
    MarketSessionInfo getNextMarketSession(const MarketSessionInfo& session) const;
    int64_t get_next_start_timestamp(int64_t ms, const RefData& refData) const;
    int64_t get_next_close_timestamp(int64_t ms, const RefData& refData) const;
    algo::OpenDateInfo getAbsoluteTradingTime(int64_t ms, const std::string& market) const;
    int64_t get_open_time_offset(int32_t date, const std::vector<std::string>& markets) const;
    void get_bar_time_slots(int32_t start, int32_t end, const RefData& refData, int32_t spanSeconds,
                            const SlotVisitor& visitor) const;
    // The time stops of get_bar_time_slots as a map (the first slot of a repeated stop wins),
    // remembered per session table, market, range and span: bar reads ask for the same ranges
    // again and again. The tool never changes, so a reload, which builds a new tool, is what
    // drops them; the memo holds a bounded number of stops, least recently used go first.
    std::shared_ptr<const BarTimeStops> get_bar_time_stops(int32_t start, int32_t end,
                                                           const RefData& refData,
                                                           int32_t spanSeconds) const;

    bool isNoNightSessionDate(const RefData& refData, int32_t date) const;
    // Keyed by the instrument's trade_market and exchange.
    bool hasSessionOption(const RefData& refData, int32_t value) const;

    static std::string getMatchKey(const RefData& refData, bool withSymbol);

    // Visits the trading days between start and end (descending when start is after end) until
    // the visitor returns false.
    void forEachTradingDay(int32_t start, int32_t end, const std::string& market, const DateVisitor& visitor,
                           bool check) const;
    void forEachPeriodDay(int32_t a, int32_t b, const std::string& market, const TradePeriod& period,
                          const DateVisitor& visitor, bool check) const;

  private:
    const SessionTableEntry& findEntry(const RefData& refData) const;
    const algo::OpenDateInfo& tableFor(const SessionTableEntry& entry, int32_t date) const;
    MarketSessionInfo makeSession(const RefData& refData, const algo::TimeSlot& slot) const;
    void setAfterEvening(MarketSessionInfo& info, int32_t day, bool dayTrades, const algo::TimeSlot& slot) const;
    std::vector<int32_t> periodWindowDates(int32_t from, int32_t to, int32_t count, const std::string& market,
                                           const TradePeriod& period, bool check, bool keepLast) const;

    std::unordered_map<std::string, int32_t> periodLengths;
    std::unordered_map<std::string, int64_t> marketOpenSeconds;
    std::unordered_map<std::string, int64_t> marketCloseSeconds;
    std::unordered_map<std::string, SessionTableEntry> sessionTable;
    std::unordered_map<std::string, std::set<int32_t>> noNightSessionDates;
    std::unordered_map<std::string, std::set<int32_t>> sessionOptions;
    std::unordered_map<std::string, TradingDayMap> tradingDayMaps;
    std::shared_ptr<BarTimeStopMemo> timeStopMemo;
};

}  // namespace Tavrin
