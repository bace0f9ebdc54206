#pragma once
// The strategy section of the configuration: which strategy instance runs in which kind, what
// data it needs, how matching is timed, and the back-test or real-time parameters; with the
// queries and conversions the strategy side calls on it.

#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <json/value.h>

#include "framework/net/rz_endpoint.h"
#include "protocol/backtest_param.h"
#include "protocol/strategy_conf.h"

namespace algo {

// One configured market of the engine's market-data manager: the adaptor class created for it
// and the further markets the same adaptor serves.
struct MarketAdaptorConf {
    std::string market;
    std::string endPoint;  // handed to the adaptor's init
    std::string adaptor;   // class name registered with the adaptor factory
    bool initFlag = false;
    std::vector<std::string> extraMarkets;
};

// The market-data manager's configuration, in configuration order; the interval is the
// strategy's match interval, carried for the adaptors, unused by the manager.
struct MarketDataConf {
    std::vector<MarketAdaptorConf> adaptors;
    int32_t matchInterval = -1;
};

}  // namespace algo

namespace Tavrin {

struct BarOption {
    int32_t count = 0;     // bars of history asked
    int32_t days = 0;      // trading days of history needed
    int32_t interval = 0;  // seconds; 0 tick

    bool operator<(const BarOption& other) const { return interval < other.interval; }
};

struct MatchTimeRange {
    int32_t start_hour = 0;
    int32_t start_minute = 0;
    int32_t end_hour = 0;
    int32_t end_minute = 0;
};

struct BackTestOption {
    int32_t start_date = 0;  // YYYYMMDD
    int32_t end_date = 0;
    int32_t slippage = 0;
    std::map<std::string, double> cash;  // starting cash by market code
    bool local_replay = false;
    // Per ten thousand of the traded value; NaN until configured or taken from the platform.
    double commission = std::numeric_limits<double>::quiet_NaN();
    algo::BackTestParam param;  // the server's copy
};

struct RealtimeOption {
    std::string pre_market_time;  // "HH:mm"
    std::string closing_time;     // "HH:mm"
    int32_t group_timeout = 10000;
    int32_t timer_cycle = 0;
};


class StrategyOption {
  public:
    enum Kind : int32_t { kNoKind = 0, kBackTest = 1, kSimulation = 2, kLive = 3 };
    enum Mode : int32_t { kGroupOnly = 0, kSingleOnly = 1, kBoth = 2 };

    std::string instance_id;
    bool force_before_market_open = false;
    std::vector<std::string> symbols;
    std::vector<std::string> symbol_sets;
    std::vector<std::string> fields;
    std::set<BarOption> bars;  // unique by interval
    std::vector<std::string> market_symbols;
    char match_period = 'D';
    int32_t match_day_index = 1;
    std::map<std::string, std::string> match_time_map;
    std::vector<MatchTimeRange> match_time_ranges;
    double commission = std::numeric_limits<double>::quiet_NaN();
    double order_volume_ratio = std::numeric_limits<double>::quiet_NaN();  // -1: no limit
    int32_t match_interval = -1;                                            // 0 tick, -1 none
    std::unordered_set<int64_t> partial_cached;
    int32_t mode = kGroupOnly;
    int32_t kind = kNoKind;
    BackTestOption backtest;
    RealtimeOption realtime;
    algo::StrategyStaticConf conf;
    bool has_strategy_endpoint = false;
    kiv::RZ_Endpoint strategy_endpoint;
    bool has_kbar_endpoint = false;
    kiv::RZ_Endpoint kbar_endpoint;

    // Reads the strategy keys of the document; throws std::logic_error
    // "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]..." on a bad section.
    bool parse(const Json::Value& root);

    bool isBackTest() const { return kind == kBackTest; }
    bool isLive() const { return kind == kLive; }
    std::string getBackTestId() const { return isBackTest() ? instance_id : std::string(); }
    bool hasBar(int32_t interval) const;
    int32_t maxBarDays() const;
    bool isPartialCached(int32_t interval) const { return partial_cached.count(interval) != 0; }
    // Whether the market time of day (UTC+8) of `ms` lies in a match range (both ends included);
    // true when no range is configured.
    bool inMatchTimeRange(int64_t ms) const;

    // Keep the server's copies and fill what the document left unset; throws (code 60000) when
    // neither names the match bar.
    void applyBackTestParam(const algo::BackTestParam& param);
    // The commission rate a back-test's fills are charged at: the configured one, else the
    // platform's, where that is a rate the commission manager takes (common/commission_rate.h),
    // else the manager's own. Other kinds: the configured or platform's rate, NaN when neither.
    double commissionInForce() const;
    void applyStaticConf(const algo::StrategyStaticConf& staticConf);
    algo::BackTestParam toBackTestParam() const;
    algo::StrategyStaticConf toStaticConf() const;

    // A local back-test's fills are not moved by "slippage" (only the platform's back-test
    // applies it): the warning a non-zero one gets, empty for other runs.
    std::string slippageWarning() const;

    // The start-up banner on standard output, UTF-8.
    void printBanner() const;
    void writeBanner(std::ostream& out) const;
};

// The market-data adaptors of the local back-test, matching at the section's match interval.
algo::MarketDataConf defaultBackTestAdaptorConf(const StrategyOption& strategy);

}  // namespace Tavrin

// "1day" 86400, "1min" 60, "5min" 300, "15min" 900, "30min" 1800, "60min" 3600, "tick" 0; -1 else.
int32_t barIntervalSeconds(const std::string& name);
