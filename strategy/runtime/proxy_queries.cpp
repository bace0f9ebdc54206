// The strategy's view of time and history: trading-hours questions and history bars asked at the
// strategy clock's now.

#include <algorithm>
#include <array>
#include <iostream>
#include <stdexcept>

#include "api/converters.h"
#include "strategy/runtime/strategy_proxy.h"

namespace Tavrin {

namespace {

// Answers the strategy's questions about trading hours and past bars, using now() as the reference
// time, which follows the simulated clock in a back-test. Both history calls turn the timespan
// into seconds, insist that this bar was declared in the strategy's options, build a request
// ending at now() and let the data manager fill a frame map. They differ in how they report a
// refusal: the call for several symbols throws, the call for one prints a message and returns
// null.
constexpr std::array<const char*, 12> kBarFields = {"high",   "low",        "open",   "close",
                                                    "pre_close", "settle", "pre_settle", "volume",
                                                    "turnover", "total_volume", "total_turnover", "position"};

// The name must match exactly, including case, since this compares the strings' contents.
bool supportedField(const std::string& field) {
    return std::any_of(kBarFields.begin(), kBarFields.end(), [&](const char* name) { return field == name; });
}

// Terminal colour sequences: the first turns the text red, the second sets it to white after the
// message.
constexpr const char* kRed = "\033[31m";
constexpr const char* kWhite = "\033[37m";

}  // namespace

// False also when there is no data API, so false alone does not prove that the market is closed.
bool StrategyProxy::isTradingNow(const std::string& symbol) {
    return parts_.data.dataApi && parts_.data.dataApi->is_trade_now(now(), symbol);
}

bool StrategyProxy::secondsToNextClose(const std::string& symbol) {
    return parts_.data.dataApi && parts_.data.dataApi->get_seconds_to_next_close_time(now(), symbol);
}

bool StrategyProxy::secondsToNextStart(const std::string& symbol) {
    return parts_.data.dataApi && parts_.data.dataApi->get_seconds_to_next_start_time(now(), symbol);
}

namespace {

BarsByCountRequest historyRequest(int32_t seconds, int64_t endMs, int32_t count, const BarOptions& options) {
    BarsByCountRequest request;
    // Spans of a day or more are counted in whole days, shorter ones in whole minutes: 86400 gives
    // unit 0 and count 1, 300 gives unit 2 and count 5. The bar's size goes in count, the number
    // of bars wanted in number.
    if (seconds >= 86400) {
        request.unit = 0;
        request.count = seconds / 86400;
    } else {
        request.unit = 2;
        request.count = seconds / 60;
    }
    request.endTimeMs = endMs;
    request.number = count;
    request.options = options;
    return request;
}

}  // namespace

FrameMap StrategyProxy::getBarsHistory(const std::vector<std::string>& symbols, const std::string& timespan,
                                       int32_t count, const BarOptions& options) {
    const int32_t seconds = timespan_to_seconds(timespan);
    // An empty field list passes, since all_of is true for an empty range.
    if (!std::all_of(options.fields.begin(), options.fields.end(), supportedField))
        throw std::logic_error("at least one field is not support!!!");
    if (!options.alignment.empty()) throw std::logic_error("this alignment not supported now!!!");
    if (!option().strategy.hasBar(seconds))
        throw std::logic_error("This bar timespan[" + timespan + "] is not required,please call function 'setRequire'!");
    BarsByCountRequest request = historyRequest(seconds, now(), count, options);
    request.symbols = symbols;
    FrameMap result;
    // Without a data manager the caller gets an empty map, not an error.
    if (dataManager_) dataManager_->getHistoryBars(result, request);
    return result;
}

std::shared_ptr<FactorDataFrame> StrategyProxy::getBarsHistory(const std::string& symbol, const std::string& timespan,
                                                               int32_t count, const BarOptions& options) {
    const int32_t seconds = timespan_to_seconds(timespan);
    if (!option().strategy.hasBar(seconds)) {
        std::cout << kRed << "This bar timespan[" << timespan << "] is not in required bars, please setting in param [bar]!"
                  << std::endl
                  << kWhite << std::flush;
        return nullptr;
    }
    BarsByCountRequest request = historyRequest(seconds, now(), count, options);
    request.symbol = symbol;
    FrameMap result;
    if (dataManager_) dataManager_->getHistoryBars(result, request);
    // One symbol was asked for, so the first entry is its frame. Null here means that no bars came
    // back, and unlike the refusal above it prints nothing.
    return result.empty() ? nullptr : result.begin()->second;
}

}  // namespace Tavrin
