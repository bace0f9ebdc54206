// The strategy service's description of the strategy: its static configuration, the analyzers'
// custom parameters and the run state; and the match dates of a strategy that acts once a
// week, month, quarter, half-year or year.

#include <sstream>
#include <stdexcept>

#include <json/writer.h>

#include "api/algo_converters.h"
#include "common/eno_codes.h"
#include "common/global_option.h"
#include "common/json_read.h"
#include "data/startup/inner_api.h"
#include "framework/log/rz_log.h"
#include "strategy/data/data_manager.h"

#define DATA_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

bool isPeriodLetter(char letter) { return letter == 'W' || letter == 'M' || letter == 'Q' || letter == 'S' || letter == 'Y'; }

std::string joined(const std::set<int32_t>& dates) {
    std::string out;
    for (int32_t date : dates) {
        if (!out.empty()) out += "|";
        out += std::to_string(date);
    }
    return out;
}

}  // namespace

void DataManager::parseAnalyzerParams(const algo::StrategyDynamicParam& param) {
    for (const auto& [name, analyzer] : param.analyzerParams) {
        Json::Value& entry = analyzerParams[name];
        try {
            // The configuration reader: comments allowed, nesting bounded; the platform's text
            // is taken as it has always been, repeated keys and trailing text included.
            entry = config::parseDocument(analyzer.customJson, config::Strictness::kLenient);
        } catch (const std::exception&) {
            throw StrategyException("Strategy analyzer:" + name + ", custom json parsing error:" + analyzer.customJson,
                                    -1);
        }
        std::ostringstream text;
        text << entry;
        DATA_LOG(info) << "analyzerName:" << name << ", value:" << text.str() << std::endl;
    }
}

void DataManager::setStrategyInfo(const algo::StrategyInfo& info) {
    strategy().applyStaticConf(info.staticConf);
    dynamicRun = info.dynamicRun;
    appliedRun_.reset();
    // The public positions stay those of the earlier updates.
    positionsFollowRun_ = false;
    runChanged();
    parseAnalyzerParams(info.dynamicParam);
    strategyPnL = from_algo_strategy_pnl(dynamicRun);
}

void DataManager::setStrategyDynamicParam(const algo::StrategyDynamicParam& param) {
    std::lock_guard<std::mutex> guard(dataMutex());
    parseAnalyzerParams(param);
}

void DataManager::reloadMatchDates() {
    const StrategyOption& option = strategy();
    const char letter = option.match_period;
    if (letter == 'D') return;
    int32_t start = tradeDate();
    int32_t end = start;
    if (option.isBackTest()) {
        start = option.backtest.start_date;
        end = option.backtest.end_date;
    }
    if (!isPeriodLetter(letter)) {
        DATA_LOG(error) << "invalid period parameter: '" << letter << "'" << std::endl;
        return;
    }
    const std::string period(1, letter);
    const int32_t index = option.match_day_index;
    const std::shared_ptr<InnerDataApi> calendar = InnerDataApi::get_inner_api(parts_.dataApi);
    std::set<int32_t> dates;
    for (const std::string& market : option.market_symbols) {
        try {
            if (!calendar) throw std::logic_error("the data API has no calendar of the kit's");
            const std::vector<int32_t> found = calendar->get_match_dates(start, end, market, period, index);
            dates.insert(found.begin(), found.end());
        } catch (const std::exception& e) {
            // A strategy without its match dates would get no callback on any day.
            const std::string reason = "the match dates of market " + market + " cannot be computed (match_period " +
                                       period + ", index " + std::to_string(index) + "): " + e.what();
            DATA_LOG(error) << reason << std::endl;
            throw StrategyException(reason, kiv::KitCode{ENO_PARAM_UNVALID});
        }
    }
    DATA_LOG(debug) << "matchdays=" << joined(dates) << std::endl;
    // A back-test on no match date would run every day of its window without a callback.
    if (option.isBackTest() && dates.lower_bound(start) == dates.upper_bound(end)) {
        const std::string reason = "match_period " + period + " with match_day_index " + std::to_string(index) +
                                   " selects no trade date of the back-test's window " + std::to_string(start) +
                                   " to " + std::to_string(end);
        DATA_LOG(error) << reason << std::endl;
        throw StrategyException(reason, kiv::KitCode{ENO_PARAM_UNVALID});
    }
    matchDates.clear();
    matchDates.insert(dates.begin(), dates.end());
}

bool DataManager::isMatchDate(int32_t date) const {
    return strategy().match_period == 'D' || matchDates.count(date) != 0;
}

}  // namespace Tavrin
