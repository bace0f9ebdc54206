// The run's effective dates, timestamps, number of trading days and the step to the next date.
// Date texts are YYYYMMDD (a start may come as YYYY-MM-DD) and are compared as plain strings.

#include <map>

#include "common/eno_codes.h"
#include "engine/backtest/bt_local_runner.h"
#include "engine/market/market_session_manager.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

MarketSessionManager& sessions() { return *MarketSessionManager::getInstance(); }

bool tradingDayOfAny(const std::string& date, const std::vector<std::string>& markets) {
    for (const std::string& market : markets) {
        if (sessions().checkTradingDay(date, market)) return true;
    }
    return false;
}

// The market whose calendar a run without cash keeps.
constexpr const char* kDefaultMarket = "CS";

// A market without a loaded trading day has no calendar to step through: alone it would end
// the run after its first day as if finished, so it plays no part in the dates.
std::vector<std::string> marketsWithCash(const std::map<std::string, double>& marketCash) {
    std::vector<std::string> markets;
    for (const auto& [market, cash] : marketCash) {
        if (!Tavrin::PriceUtil::is_zero(cash) && sessions().lastTradingDay(market) != 0) markets.push_back(market);
    }
    return markets;
}

std::string joined(const std::vector<std::string>& markets) {
    std::string out;
    for (const std::string& market : markets) out += market + " ";
    return out;
}

}  // namespace

// Without cash in any market the run steps through the calendar its dates were adjusted on
// (adjustTradeDate): with no market at all, no date after the first is a trade date, and the
// run ended after its first day as if finished.
std::vector<std::string> BTLocalRunner::getBackTestMarkets() const {
    std::vector<std::string> markets = marketsWithCash(param.marketCash);
    if (markets.empty()) markets.push_back(kDefaultMarket);
    return markets;
}

int32_t BTLocalRunner::adjustTradeDate(BackTestParam& value) const {
    std::vector<std::string> markets = marketsWithCash(value.marketCash);
    KIV_CLOG("logic", debug) << "need market:" << joined(markets) << std::endl;
    if (markets.empty()) {
        KIV_CLOG("logic", info) << "add default market!" << kDefaultMarket << std::endl;
        markets.push_back(kDefaultMarket);
    }
    std::string start = value.startDate;
    std::string end = value.endDate;
    if (calcEffectiveTradeDate(start, end, markets) != 0) return Tavrin::ENO_BACKTEST_DATE_INVALID;
    int64_t startTime = 0;
    int64_t endTime = 0;
    if (calcBackTestTimeStamp(startTime, endTime, start, end, markets) != 0) return Tavrin::ENO_BACKTEST_DATE_INVALID;
    int32_t count = 0;
    if (calcBackTestPointNum(start, end, markets, count) != 0) return Tavrin::ENO_BACKTEST_DATE_INVALID;
    value.startDate = start;
    value.endDate = end;
    value.startTimestamp = startTime;
    value.endTimestamp = endTime;
    value.pointNum = count;
    return 0;
}

int32_t BTLocalRunner::calcEffectiveTradeDate(std::string& start, std::string& end,
                                              const std::vector<std::string>& markets) {
    if (markets.empty()) {
        KIV_CLOG("logic", error) << "calcEffectiveTradeDate fail! no markets" << std::endl;
        KIV_CLOG("error", any) << "calcEffectiveTradeDate fail! no markets" << std::endl;
        return Tavrin::ENO_BACKTEST_DATE_INVALID;
    }
    const int32_t firstDate = sessions().getMinTradeDateByTime(Tavrin::TimeUtil::date_to_ms(start), markets);
    // A start the calendar gives no trade date has no window: the walk below would run back
    // without a floor.
    if (firstDate <= 0) return Tavrin::ENO_BACKTEST_DATE_INVALID;
    const std::string first = std::to_string(firstDate);
    std::string last = kiv::RZ_Util::formatTime(Tavrin::TimeUtil::date_to_ms(end) / 1000, "%Y%m%d");
    while (!tradingDayOfAny(last, markets)) {
        last = Tavrin::TimeUtil::prev_date(last);
        if (last < first) break;
    }
    KIV_CLOG("logic", debug) << "effective backtest interval, startDate = " << first << ", EndDate = " << last
                             << std::endl;
    if (last < first) return Tavrin::ENO_BACKTEST_DATE_INVALID;
    start = first;
    end = last;
    return 0;
}

int32_t BTLocalRunner::calcBackTestTimeStamp(int64_t& startTime, int64_t& endTime, const std::string& start,
                                             const std::string& end, const std::vector<std::string>& markets) {
    startTime = 0;
    endTime = 0;
    const int64_t a = Tavrin::TimeUtil::date_to_ms(start);
    const int64_t b = Tavrin::TimeUtil::date_to_ms(end);
    if (b < a) return Tavrin::ENO_BACKTEST_DATE_INVALID;
    for (const std::string& market : markets) {
        const int64_t open = sessions().getAbsoluteTradingTime(a, market).openTime;
        if (startTime == 0 || open < startTime) startTime = open;
        const int64_t close = sessions().getAbsoluteTradingTime(b, market).closeTime;
        if (endTime == 0 || close > endTime) endTime = close;
    }
    KIV_CLOG("logic", debug) << "BackTestManager::calcBackTestTimeStamp,startTime = " << startTime
                             << ",endTime = " << endTime << std::endl;
    return 0;
}

int32_t BTLocalRunner::calcBackTestPointNum(std::string start, std::string end, const std::vector<std::string>& markets,
                                            int32_t& count) {
    if (markets.empty()) {
        KIV_CLOG("logic", error) << "calcBackTestPointNum fail! no markets" << std::endl;
        KIV_CLOG("error", any) << "calcBackTestPointNum fail! no markets" << std::endl;
        return Tavrin::ENO_BACKTEST_DATE_INVALID;
    }
    while (start <= end) {
        if (sessions().checkTradingDay(start, markets.front())) ++count;
        start = Tavrin::TimeUtil::next_date(start);
    }
    KIV_CLOG("logic", debug) << "calcBackTestPointNum, PointNum = " << count << std::endl;
    return 0;
}

void BTLocalRunner::updateNextTradeDate() {
    std::string next = Tavrin::TimeUtil::next_date(currentTradeDate);
    KIV_CLOG("logic", info) << param.backTestId << "|updateNextTradeDate, current date = " << currentTradeDate
                            << "|next date = " << next << std::endl;
    const std::vector<std::string> markets = getBackTestMarkets();
    while (!(param.endDate < next) && !tradingDayOfAny(next, markets)) next = Tavrin::TimeUtil::next_date(next);
    currentTradeDate = next;
    KIV_CLOG("logic", info) << param.backTestId << "|#########################begin next tradedate = "
                            << currentTradeDate << "\n"
                            << std::endl;
}

}  // namespace algo
