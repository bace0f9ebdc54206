// The bar supply's start: from which trade date the cache must hold bars, whether the strategy
// started inside trading hours, the trading-day download, and history by count.

#include <algorithm>
#include <unordered_map>

#include "api/converters.h"
#include "api/time_util.h"
#include "data/bar/bar_provider.h"
#include "data/startup/inner_api.h"
#include "framework/log/rz_log.h"
#include "strategy/signal/signal_proxy.h"

#define SIGNAL_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// Trading starts this many seconds after the close still count as inside it.
constexpr int64_t kCloseGraceSeconds = 10;

// Each text is followed by a blank, the last one too: {"A", "B"} gives "A B ", and an empty list
// gives "".
std::string blankJoined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += text + " ";
    return out;
}

}  // namespace

// Both dates begin at the current trade date, so with no required bars, or no dates from the data
// API, the cache is told to start there. The cache hears only the final value, after the loop.
void SignalProxy::startThread(int32_t currentTradeDate) {
    startTradeDate_.store(currentTradeDate);
    firstTradeDate_.store(currentTradeDate);
    SIGNAL_LOG(info) << "init require bars startTradeDate=" << currentTradeDate << std::endl;
    const std::vector<std::string> markets = parts_.context->tradeMarkets();
    int32_t maxPrepareCount = 0;
    for (const SignalSettings::RequiredBar& bar : parts_.settings.requiredBars) {
        if (bar.count == 0) continue;
        // This is a running maximum, never reset: counts 5, 20, 10 query 5, 20, 20 dates. A later,
        // smaller requirement therefore does not ask for a shorter history than an earlier one
        // did.
        maxPrepareCount = std::max(maxPrepareCount, bar.count);
        int32_t first = 0;
        for (const std::string& market : markets) {
            const std::vector<int> dates =
                parts_.dataApi->get_prev_trade_dates(currentTradeDate, maxPrepareCount, market, "D", 1);
            // A market without dates is logged and left out; the other markets still decide the
            // first date.
            if (dates.empty()) {
                SIGNAL_LOG(error) << "getPrevTradingDay failed!currentTradeDate=" << currentTradeDate
                                  << "|maxPrepareCount=" << maxPrepareCount << "|tradeMarket=" << market << std::endl;
                continue;
            }
            // Zero means that no market has given a date yet. After that the smaller date wins:
            // fronts of 20240105 and 20240103 leave 20240103.
            first = first == 0 ? dates.front() : std::min(first, dates.front());
        }
        // If every market failed, the date stored by an earlier item, or the current trade date,
        // stays in place.
        if (first != 0) firstTradeDate_.store(first);
        SIGNAL_LOG(info) << "_firstTradeDate=" << firstTradeDate_.load() << "|currentTradeDate=" << currentTradeDate
                         << "|item=" << bar_interval_name(static_cast<int>(bar.seconds)) << bar.count << std::endl;
    }
    parts_.cache->setFirstTradeDate(firstTradeDate_.load());
    // downloadTradingDayBars() does nothing unless this flag is set, so it has to run after this
    // point.
    if (checkStartInTrading(currentTradeDate)) startedInTrading_.store(true);
}

bool SignalProxy::checkStartInTrading(int32_t) {
    if (parts_.settings.backTest) return false;
    const std::vector<std::string> markets = parts_.context->tradeMarkets();
    const int64_t close = parts_.dataApi->get_market_close_time(markets);
    const int64_t open = parts_.dataApi->get_market_open_time(markets);
    const int64_t now = TimeUtil::ms_to_now_seconds(parts_.context->nowMs());
    // Both bounds are exclusive. With a close of 54000, second 54009 still counts as trading and
    // 54010 does not; the opening second itself does not count either.
    if (open < now && now < close + kCloseGraceSeconds) {
        SIGNAL_LOG(info) << "start in trading!nowSec=" << now << "|markets=" << blankJoined(markets)
                         << "|openSec=" << open << "|closeSec=" << close
                         << "!!!!!!!!!!!!!!!warnning:[start in trading time] !!!!!!!!!!!!!!!!!" << std::endl;
        return true;
    }
    SIGNAL_LOG(info) << "start normal!nowSec=" << now << "|markets=" << blankJoined(markets) << "|openSec=" << open
                     << "|closeSec=" << close << std::endl;
    return false;
}

// Returns 0 on every path, so the result does not tell whether a download was requested.
int SignalProxy::downloadTradingDayBars(int32_t tradeDate) {
    if (!startedInTrading_.load()) return 0;
    // Symbols are grouped by market because the table name carries the market: 60-second bars of
    // market "X" are asked for as "BAR_MIN_1_X".
    std::unordered_map<std::string, std::vector<std::string>> byMarket;
    for (const std::string& symbol : parts_.context->symbolPool(0)) {
        byMarket[parts_.dataApi->get_ref_data(symbol).market].push_back(symbol);
    }
    const std::shared_ptr<InnerDataApi> inner = InnerDataApi::get_inner_api(parts_.dataApi);
    if (!inner) {
        SIGNAL_LOG(error) << "no download for trading day bars!tradeDate=" << tradeDate << std::endl;
        return 0;
    }
    for (const SignalSettings::RequiredBar& bar : parts_.settings.requiredBars) {
        for (const auto& [market, symbols] : byMarket) {
            const std::string table = bar_interval_name(static_cast<int>(bar.seconds)) + "_" + market;
            // Start and end are the same date, so the request covers this one trade date.
            inner->download_data(table, tradeDate, tradeDate, symbols);
        }
    }
    return 0;
}

void SignalProxy::getBarsByCount(FrameMap& result, const BarsByCountRequest& request) {
    // Throws a logic error for a span without a name, before result is touched; unit 2 with count
    // 5 gives "5min".
    const std::string timespan = bar_span_to_timespan(request.unit, request.count);
    // An empty symbols list selects the single-symbol request; otherwise the list is used and
    // request.symbol is ignored. This also keeps front() below off an empty list.
    const bool single = request.symbols.empty();
    parts_.dataApi->get_ref_data(single ? request.symbol : request.symbols.front());
    const std::shared_ptr<KBarApi>& bars = parts_.dataApi->kbar;
    if (!bars) {
        SIGNAL_LOG(error) << "no bar api!timespan=" << timespan << std::endl;
        return;
    }
    result = single ? bars->get_bar_by_count(request.endTimeMs, request.number, request.symbol, timespan,
                                             request.options)
                    : bars->get_bars_by_count(request.endTimeMs, request.number, request.symbols, timespan,
                                              request.options);
}

// One unknown name is enough for true; an empty list gives false.
bool SignalProxy::hasUnsupportedBarField(const std::vector<std::string>& fields) {
    return std::any_of(fields.begin(), fields.end(),
                       [](const std::string& field) { return !is_bar_value_field(field); });
}

}  // namespace Tavrin
