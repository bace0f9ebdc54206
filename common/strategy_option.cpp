/*
 * Turns the configuration document into a StrategyOption, merges the platform's settings into it
 * and converts the result back into the platform's structures. parse comes first: the instance id
 * decides the kind of run, and the kind decides whether the backtest or the realtime section is
 * read. applyBackTestParam and applyStaticConf then keep the platform's structure whole and fill
 * in values the document left open, NaN, -1 or empty marking those. toBackTestParam and
 * toStaticConf start from the kept structure and write the option's values over it. Wrong input
 * ends in an exception, not in a return value.
 */
#include "common/strategy_option.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <json/writer.h>

#include "api/converters.h"
#include "common/commission_rate.h"
#include "common/eno_codes.h"
#include "common/global_option.h"
#include "common/json_read.h"
#include "common/order_volume_ratio.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"

namespace Tavrin {

namespace {

// The sections the strategy's readers look keys up in.
using Initialize = config::Section<"initialize">;
using Realtime = config::Section<"initialize.realtime">;

// Starts inside the brackets because failBar writes the part before it: for index 0 the whole
// reads "Config [initialize.bars[0].interval] need be one of ...".
const std::string kBarIntervalError =
    "].interval] need be one of {'1day', '1min', '5min', '15min', '30min', '60min'}";
// Dates are kept as YYYYMMDD numbers, whose numeric order is the order of the calendar, so plain
// comparison works.
const int32_t kEarliestBackTestDate = 20050104;
// Intraday bars of a day that the history of `count` bars spans, at 4 trading hours a day.
constexpr int64_t kTradingSecondsPerDay = 14400;

// Uses the same result code as the typed readers, so a wrong type and a wrong value look alike to
// the caller. It does not return, and code after a failed test relies on that.
[[noreturn]] void fail(const std::string& message) {
    throwEno(ENO_SDK_CONFIG_JSON_PARSE_ERROR, message);
}

// "H:M" with 1-2 digits each, hour 0-23 and minute 0-59. Read by hand: it runs for every
// clock of the document and the general splitter allocates.
bool readHourMinute(const std::string& text, int32_t& hour, int32_t& minute) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    // The length test comes first and keeps the value at 99 or below, so the sum cannot overflow.
    // "9:5" reads as 9 and 5; "9:30:00" is refused, since the part after the first colon is
    // "30:00", longer than two characters. The outputs may already be changed when the result is
    // false.
    const auto readPart = [](std::string_view part, int32_t& value) {
        if (part.empty() || part.size() > 2) return false;
        value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        return true;
    };
    const std::string_view view(text);
    return readPart(view.substr(0, colon), hour) && readPart(view.substr(colon + 1), minute) &&
           hour <= 23 && minute <= 59;
}

// Appends to `out` and does not clear it. An absent key leaves the list as it was; a refused
// element raises after the earlier ones have been added.
void readTextList(Initialize initialize, config::KeyOf<"initialize"> key, std::vector<std::string>& out) {
    const Json::Value* list = config::findMember(initialize, key);
    if (list == nullptr) return;
    const auto failure = [key](const char* reason) {
        fail("Config [initialize." + std::string(key.name()) + "] parse error\n" + reason);
    };
    if (!list->isArray()) failure("not an array");
    out.reserve(out.size() + list->size());
    for (const Json::Value& element : *list) {
        // Wider than a test for a string: jsoncpp also converts numbers, booleans and null, so
        // 600000 without quotes is read as "600000". Arrays and objects are refused here, before
        // asString would raise jsoncpp's own exception.
        if (!element.isConvertibleTo(Json::stringValue)) failure("value is not convertible to string");
        out.push_back(element.asString());
    }
}

// Days of history to ask for so that `count` bars are covered. The added day makes up for the
// division rounding down: 500 bars of 60 seconds are 30000 seconds, 30000 / 14400 gives 2, and the
// result is 3. Ticks (interval 0) give 0 days.
int32_t historyDays(int32_t interval, int32_t count) {
    int64_t days = 0;
    if (interval == 86400) {
        days = int64_t{count} + 1;
    } else if (interval > 0) {
        // The cast on the first factor makes the whole product 64-bit; without it the
        // multiplication would overflow before the limit below could apply.
        days = int64_t{interval} * count / kTradingSecondsPerDay + 1;
    }
    // The product overflows 32 bits for large counts; more days than that cannot be asked.
    return static_cast<int32_t>(std::min<int64_t>(days, std::numeric_limits<int32_t>::max()));
}

// Writes no leading zeros and drops seconds past the minute: 32700 gives "9:5". readHourMinute and
// secondsOfDay both take that form.
std::string hourMinuteText(int64_t secondsOfDay) {
    const int64_t hours = secondsOfDay / 3600;
    const int64_t minutes = secondsOfDay / 60 - 60 * hours;
    return std::to_string(hours) + ":" + std::to_string(minutes);
}

// The way back from hourMinuteText: "9:30" gives (9 * 60 + 30) * 60 = 34200. A text without
// exactly two pieces gives 0, which is midnight; clocks from the document have passed
// readHourMinute before they get here.
int64_t secondsOfDay(const std::string& hourMinute) {
    int32_t hour = 0;
    int32_t minute = 0;
    const std::vector<std::string> pieces = kiv::RZ_Util::split(hourMinute, ":");
    if (pieces.size() == 2) {
        hour = kiv::RZ_Util::fromString<int>(pieces[0]);
        minute = kiv::RZ_Util::fromString<int>(pieces[1]);
    }
    return (int64_t{hour} * 60 + minute) * 60;
}

}  // namespace

bool StrategyOption::hasBar(int32_t interval) const {
    // The probe carries zero for count and days, so the lookup works as long as the order of
    // `bars` looks at the interval alone. Keep that in mind when changing how BarOption compares.
    return bars.count(BarOption{0, 0, interval}) != 0;
}

int32_t StrategyOption::maxBarDays() const {
    int32_t days = 0;
    for (const BarOption& bar : bars) days = std::max(days, bar.days);
    return days;
}

// `ms` is a time in milliseconds since the epoch; it is brought to a local minute of the day and
// compared with the ranges. Without ranges the answer is always true.
bool StrategyOption::inMatchTimeRange(int64_t ms) const {
    if (match_time_ranges.empty()) return true;
    // Rounds down for negative times too, where plain division rounds towards zero: -1 ms gives 0
    // - 1 = -1 and not 0.
    const int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    const std::tm market = kiv::RZ_Util::toLocalTm(seconds);
    const int32_t now = market.tm_hour * 60 + market.tm_min;
    for (const MatchTimeRange& range : match_time_ranges) {
        const int32_t start = range.start_hour * 60 + range.start_minute;
        const int32_t end = range.end_hour * 60 + range.end_minute;
        // Both ends count, and seconds were dropped above: a range up to 11:30 still takes
        // 11:30:59.
        if (start <= now && now <= end) return true;
    }
    return false;
}

// Must run before toBackTestParam when the document has no commission, or NaN would be sent as the
// rate. What the document gave wins over `param`.
void StrategyOption::applyBackTestParam(const algo::BackTestParam& param) {
    backtest.param = param;
    // All or nothing: one market with cash in the document keeps out the platform's whole list,
    // and the two are not merged.
    if (backtest.cash.empty()) backtest.cash = param.marketCash;
    if (std::isnan(commission)) commission = param.commission;
    // The rate the back-test is sent (toBackTestParam): a document without "commission" runs
    // at the platform's.
    if (std::isnan(backtest.commission)) backtest.commission = commission;
    // A finished parse has always set a ratio, so this branch serves an option filled another way.
    // A missing parameter means 1, the whole traded volume; one that does not read as a valid
    // ratio is refused, not replaced by the default.
    if (std::isnan(order_volume_ratio)) {
        const auto ratio = param.extendParams.find("order_volume_ratio");
        if (ratio == param.extendParams.end()) {
            order_volume_ratio = 1.0;
        } else if (const std::optional<double> read = readOrderVolumeRatio(ratio->second)) {
            order_volume_ratio = *read;
        } else {
            throwEno(ENO_SDK_LOST_CONFIG_PARAM, orderVolumeRatioRefusal("order_volume_ratio", ratio->second));
        }
    }
    // -1 means that no bar of the document was marked as the match bar; the first of the
    // platform's bars then takes that part.
    if (match_interval != -1) return;
    if (param.gran.empty()) {
        throwEno(ENO_SDK_LOST_CONFIG_PARAM, "Config [kbar] error,\n" + std::string(12, ' ') +
                                                "make sure your bar has one and only [match] param\"");
    }
    const algo::BarInterval& first = param.gran.front();
    match_interval = static_cast<int32_t>(bar_span_to_seconds(first.barType, first.interval));
    // The match bar has to be among the bars of the strategy too; one added here asks for the
    // least, one bar and one day.
    if (!hasBar(match_interval)) bars.insert(BarOption{1, 1, match_interval});
}

// A back-test answers with the rate toBackTestParam sends, passed through commissionRateInForce;
// other runs answer with the plain field, which is NaN while nothing has set it.
double StrategyOption::commissionInForce() const {
    if (!isBackTest()) return commission;
    return commissionRateInForce(backtest.commission);
}

void StrategyOption::applyStaticConf(const algo::StrategyStaticConf& staticConf) {
    conf = staticConf;
    for (const auto& [clockKind, seconds] : staticConf.prepareData.mstClockSec) {
        // Clock kinds 2 and 5 are the two that toStaticConf writes back from the same fields. A
        // time the document gave is not empty and stays.
        if (clockKind == 2 && realtime.pre_market_time.empty()) {
            realtime.pre_market_time = hourMinuteText(seconds);
        } else if (clockKind == 5 && realtime.closing_time.empty()) {
            realtime.closing_time = hourMinuteText(seconds);
        }
    }
}

namespace {

// Shared by both conversions, so that the back-test and the static configuration describe the same
// match bar and time ranges.
algo::BarInterval matchBarInterval(const StrategyOption& option) {
    algo::BarInterval interval;
    bar_span_from_seconds(option.match_interval, interval.barType, interval.interval);
    interval.timeRanges = option.match_time_map;
    return interval;
}

// No volume limit is sent as no ratio: the back-test runner then switches the limit off.
void putVolumeRatio(const StrategyOption& option, std::map<std::string, std::string>& extend) {
    if (option.order_volume_ratio == kNoVolumeLimit) return;
    extend["order_volume_ratio"] = orderVolumeRatioText(option.order_volume_ratio);
}

}  // namespace

// Begins with the platform's own parameters, so fields not written below go back as they came. The
// list of bars is replaced by the match bar alone, so match_interval has to be settled before the
// call.
algo::BackTestParam StrategyOption::toBackTestParam() const {
    algo::BackTestParam param = backtest.param;
    param.startDate = std::to_string(backtest.start_date);
    param.endDate = std::to_string(backtest.end_date);
    param.commission = backtest.commission;
    param.slippage = backtest.slippage;
    param.marketCash = backtest.cash;
    param.backTestId = instance_id;
    param.gran = {matchBarInterval(*this)};
    putVolumeRatio(*this, param.extendParams);
    return param;
}

algo::StrategyStaticConf StrategyOption::toStaticConf() const {
    algo::StrategyStaticConf staticConf = conf;
    staticConf.commission = commission;
    putVolumeRatio(*this, staticConf.extendParams);
    staticConf.gran = {matchBarInterval(*this)};
    staticConf.id = instance_id;
    staticConf.instSet = symbol_sets;
    // An empty clock writes nothing, which leaves the platform's entry in the copied map as it is.
    if (!realtime.pre_market_time.empty()) {
        staticConf.prepareData.mstClockSec[2] = secondsOfDay(realtime.pre_market_time);
    }
    if (!realtime.closing_time.empty()) {
        staticConf.prepareData.mstClockSec[5] = secondsOfDay(realtime.closing_time);
    }
    return staticConf;
}

// Takes match_interval as it stands, so call it after a bar marked as match, or
// applyBackTestParam, has set it.
algo::MarketDataConf defaultBackTestAdaptorConf(const StrategyOption& strategy) {
    algo::MarketDataConf conf;
    conf.adaptors.push_back(algo::MarketAdaptorConf{"CS", "", "BackTestAdaptor", false, {"IDX", "PLA"}});
    conf.adaptors.push_back(algo::MarketAdaptorConf{"CF", "", "BackTestAdaptor", false, {}});
    conf.matchInterval = strategy.match_interval;
    return conf;
}

// ---- parse ---------------------------------------------------------------------------------

namespace {

// Runs first in parse, since the kind it sets selects the section read later. The ending of the id
// decides: "demoBI" is a back-test, "demoSR" live, and "demoS", like other ids ending in S, a
// simulation.
void readInstance(config::Top root, StrategyOption& option) {
    std::string id;
    config::readMember(root, "instance_id", id);
    if (id.empty()) fail("Config [instance_id] empty");
    // Keeps the subtraction below from wrapping round: for an id of one character, size() - 2
    // would be a huge position and substr would throw std::out_of_range.
    if (id.size() < 2) fail("Config [instance_id] format error");
    const std::string lastTwo = id.substr(id.size() - 2);
    if (lastTwo == "BI") {
        option.kind = StrategyOption::kBackTest;
    } else if (lastTwo == "SR") {
        option.kind = StrategyOption::kLive;
    } else if (id.back() == 'S') {
        option.kind = StrategyOption::kSimulation;
    } else {
        fail("Config [instance_id] format error");
    }
    option.instance_id = id;
}

void readStrategyEndpoint(config::Top root, config::TopKey key, kiv::RZ_Endpoint& endpoint, bool& given) {
    std::string text;
    if (!config::readMember(root, key, text)) return;
    parseEndpointUrl(text, endpoint);
    // Set after the address has been parsed, so the flag is not raised for an endpoint that
    // parseEndpointUrl refused with an exception.
    given = true;
}

void readBar(config::Section<"initialize.bars[]"> bar, int index, StrategyOption& option) {
    const auto failBar = [index](const std::string& tail) {
        fail("Config [initialize.bars[" + std::to_string(index) + tail);
    };
    // A named string and not a temporary: the KeyName objects built from it below hold views of
    // its characters.
    const std::string key = "initialize.bars[" + std::to_string(index) + "]";
    if (!bar.json().isObject()) config::throwTypeError(key);
    const Json::Value* intervalName = config::findMember(bar, "initialize.bars[].interval");
    if (intervalName == nullptr) failBar(kBarIntervalError);
    const Json::Value* countValue = config::findMember(bar, "initialize.bars[].count");
    if (countValue == nullptr) failBar("].count] need be number positive");
    const int32_t interval = barIntervalSeconds(config::toString(*intervalName, {key, ".interval"}));
    // -1 is the mark of an unknown name. 0 is a valid interval, ticks, so a test for "not above 0"
    // would be wrong here.
    if (interval == -1) failBar(kBarIntervalError);
    const int32_t count = config::toInt(*countValue, {key, ".count"});
    if (count < 0) failBar("].count] count need be number positive");
    const BarOption entry{count, historyDays(interval, count), interval};

    int32_t match = 0;
    if (const Json::Value* matchValue = config::findMember(bar, "initialize.bars[].match")) {
        match = config::toInt(*matchValue, {key, ".match"});
    }
    // The value 1 alone marks the match bar; other integers leave the bar an ordinary one. A
    // second marked bar is refused, because match_interval holds a single interval.
    if (match == 1) {
        if (option.match_interval != -1) failBar("].match] only one bar type could be setting");
        option.match_interval = interval;
    }
    bool partial = false;
    if (const Json::Value* partialValue = config::findMember(bar, "initialize.bars[].partial_cached")) {
        partial = config::toBool(*partialValue, {key, ".partial_cached"});
    }
    if (partial) option.partial_cached.insert(interval);
    option.bars.insert(entry);
}

void readBars(Initialize initialize, StrategyOption& option) {
    const Json::Value* bars = config::findMember(initialize, "initialize.bars");
    if (bars == nullptr) return;
    config::requireArray(*bars, "initialize.bars");
    for (Json::ArrayIndex i = 0; i < bars->size(); ++i) {
        readBar(config::Section<"initialize.bars[]">((*bars)[i]), static_cast<int>(i), option);
    }
}

void readMatchPeriod(Initialize initialize, StrategyOption& option) {
    std::string period;
    if (!config::readMember(initialize, "initialize.match_period", period, "initialize.")) return;
    // The length is tested first, so period[0] exists when it is looked up and a text such as "DW"
    // does not pass on its first letter.
    if (period.size() != 1 || std::string("DWMQSY").find(period[0]) == std::string::npos) {
        fail("Config [initialize.match_period] only support {'D', 'W', 'M', 'Q', 'S', 'Y'}");
    }
    option.match_period = period[0];
}

void readMatchTimeRanges(Initialize initialize, StrategyOption& option) {
    const Json::Value* ranges = config::findMember(initialize, "initialize.match_time_range");
    if (ranges == nullptr) return;
    config::requireArray(*ranges, "initialize.match_time_range");
    for (Json::ArrayIndex i = 0; i < ranges->size(); ++i) {
        // Both are lambdas so that the text with the index is put together for a failure alone,
        // not for each valid range.
        const auto name = [i] { return "initialize.match_time_range[" + std::to_string(i) + "]"; };
        const auto failRange = [&name](const char* tail) { fail("Config [" + name() + tail); };
        const Json::Value& pair = (*ranges)[i];
        // Has to come before pair[0]: jsoncpp does not allow indexing a value that is no array.
        if (!pair.isArray() || pair.size() != 2) failRange("] only support (HH:mm, HH:mm)");
        // Asks for real strings, unlike the readers that convert: a bare number such as 930 is a
        // type error here.
        if (!pair[0].isString() || !pair[1].isString()) config::throwTypeError(name());
        const std::string start = pair[0].asString();
        const std::string end = pair[1].asString();
        MatchTimeRange range;
        if (!readHourMinute(start, range.start_hour, range.start_minute)) failRange("[0]] only support HH:mm");
        if (!readHourMinute(end, range.end_hour, range.end_minute)) failRange("[1]] only support HH:mm");
        // Each range is kept twice: as numbers for inMatchTimeRange, and as the original texts for
        // the banner and the platform. Two ranges with the same start text both stay in the list,
        // while the map keeps the end of the later one.
        option.match_time_ranges.push_back(range);
        option.match_time_map[start] = end;
    }
}

// A day of the calendar as YYYYMMDD: 20240231 is none, and no comparison of it with another means much.
void requireDate(int32_t date, const char* key) {
    // 20240229 splits into 2024, 2 and 29; 2024 is a leap year, so February has 28 + 1 days and
    // the date passes. 20230229 is refused.
    const int32_t year = date / 10000;
    const int32_t month = date / 100 % 100;
    const int32_t day = date % 100;
    static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The order matters: the month is known to be 1 to 12 before it indexes kDays.
    const bool valid = date > 0 && month >= 1 && month <= 12 && day >= 1 &&
                       day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (!valid) fail(std::string(key) + " takes a date YYYYMMDD, not \"" + std::to_string(date) + "\"");
}

void readBackTest(config::Section<"initialize.backtest"> backtestValue, StrategyOption& option) {
    const char* const prefix = "initialize.backtest.";
    config::requireObject(backtestValue, "initialize.backtest");
    BackTestOption& backtest = option.backtest;
    const bool hasStart = config::readMember(backtestValue, "initialize.backtest.start_date", backtest.start_date, prefix);
    const bool hasEnd = config::readMember(backtestValue, "initialize.backtest.end_date", backtest.end_date, prefix);
    if (hasStart) requireDate(backtest.start_date, "Config [initialize.backtest.start_date]");
    if (hasEnd) requireDate(backtest.end_date, "Config [initialize.backtest.end_date]");
    if (hasStart && backtest.start_date < kEarliestBackTestDate) {
        fail("Config [initialize.backtest] start date should after 20050104");
    }
    // Compared when the document gives both dates; with one missing there is nothing to hold the
    // other against. Equal dates pass, a back-test of one day.
    if (hasStart && hasEnd && backtest.start_date > backtest.end_date) {
        fail("Config [initialize.backtest] start date should before end date");
    }
    config::readMember(backtestValue, "initialize.backtest.slippage", backtest.slippage, prefix);
    if (const Json::Value* cash = config::findMember(backtestValue, "initialize.backtest.cash")) {
        config::requireObject(*cash, {prefix, "cash"});
        for (const std::string& market : cash->getMemberNames()) {
            backtest.cash[market] = config::toDouble((*cash)[market], {prefix, "cash"});
        }
    }
    // Relies on parse having read "initialize.commission" already. If that was absent, NaN is
    // copied, and applyBackTestParam later puts the platform's rate in its place.
    backtest.commission = option.commission;
}

// Checks the clock but keeps the text, because the banner prints it and toStaticConf converts it
// later. The numbers read here are thrown away.
void readRealtimeClock(Realtime realtime, config::KeyOf<"initialize.realtime"> key, std::string& out) {
    if (!config::readMember(realtime, key, out, "initialize.realtime.")) return;
    int32_t hour = 0;
    int32_t minute = 0;
    if (!readHourMinute(out, hour, minute)) {
        fail("Config [initialize.realtime." + std::string(key.name()) + "] only support HH:mm");
    }
}

void readRealtime(Realtime realtimeValue, StrategyOption& option) {
    config::requireObject(realtimeValue, "initialize.realtime");
    RealtimeOption& realtime = option.realtime;
    readRealtimeClock(realtimeValue, "initialize.realtime.pre_market_time", realtime.pre_market_time);
    readRealtimeClock(realtimeValue, "initialize.realtime.closing_time", realtime.closing_time);
    config::readMember(realtimeValue, "initialize.realtime.group_timeout", realtime.group_timeout, "initialize.realtime.");
    config::readMember(realtimeValue, "initialize.realtime.timer_cycle", realtime.timer_cycle, "initialize.realtime.");
}

// A value as the document gives it: a text as it is, anything else in JSON.
std::string documentText(const Json::Value& value) {
    // A string is returned bare because the refusal adds its own quotes; through the JSON writer
    // it would be quoted twice.
    if (value.isString()) return value.asString();
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return Json::writeString(compact, value);
}

// "disable_volume_check" present, whatever its value, lifts the limit; a ratio only as a JSON number.
void readOrderVolumeRatio(Initialize initialize, StrategyOption& option) {
    // Looked at before the ratio, so a ratio given beside it is neither used nor checked.
    if (config::findMember(initialize, "initialize.disable_volume_check") != nullptr) {
        option.order_volume_ratio = kNoVolumeLimit;
        return;
    }
    const Json::Value* ratio = config::findMember(initialize, "initialize.order_volume_ratio");
    if (ratio == nullptr) {
        option.order_volume_ratio = 1;
        return;
    }
    // isNumeric has to come first: asDouble on a text such as "0.5" would raise jsoncpp's own
    // exception in place of the refusal that names the key.
    if (!ratio->isNumeric() || !isOrderVolumeRatio(ratio->asDouble())) {
        fail(orderVolumeRatioRefusal("Config [initialize.order_volume_ratio]", documentText(*ratio)));
    }
    option.order_volume_ratio = ratio->asDouble();
}

void readMode(Initialize initialize, StrategyOption& option) {
    const Json::Value* mode = config::findMember(initialize, "initialize.mode");
    if (mode == nullptr) return;
    static const std::pair<const char*, int32_t> kModes[] = {
        {"group_only", StrategyOption::kGroupOnly},
        {"single_only", StrategyOption::kSingleOnly},
        {"both", StrategyOption::kBoth}};
    if (mode->isString()) {
        for (const auto& [name, value] : kModes) {
            if (mode->asString() == name) {
                option.mode = value;
                return;
            }
        }
    }
    // Reached by an unknown name and by a value that is no string alike. Names match exactly,
    // upper and lower case included.
    fail("Config [initialize.mode] only support {'group_only', 'single_only', 'both'}");
}

}  // namespace

// Meant for a fresh option: the lists are appended to, and a match bar left from an earlier call
// would make the next one a duplicate. The result is always true; a refusal is an exception and
// leaves the option partly filled.
bool StrategyOption::parse(const Json::Value& document) {
    config::requireObject(document, "document");
    const config::Top root(document);
    readInstance(root, *this);
    readStrategyEndpoint(root, "strategy_endpoint", strategy_endpoint, has_strategy_endpoint);
    readStrategyEndpoint(root, "kbar_endpoint", kbar_endpoint, has_kbar_endpoint);
    config::readMember(root, "force_before_market_open", force_before_market_open);

    const auto initialize = config::findSection<"initialize">(root);
    // fail does not return, so the section is dereferenced below only when it is there.
    if (!initialize) fail("Config [initialize] empty");
    config::requireObject(*initialize, "initialize");
    const char* const prefix = "initialize.";
    readTextList(*initialize, "initialize.symbols", symbols);
    readTextList(*initialize, "initialize.symbol_sets", symbol_sets);
    readTextList(*initialize, "initialize.fields", fields);
    readBars(*initialize, *this);
    readMatchPeriod(*initialize, *this);
    config::readMember(*initialize, "initialize.match_day_index", match_day_index, prefix);
    readMatchTimeRanges(*initialize, *this);
    config::readMember(*initialize, "initialize.commission", commission, prefix);
    readOrderVolumeRatio(*initialize, *this);

    // The commission has to be read before this point, since readBackTest copies it. A section
    // that belongs to the other kind of run is not looked at, so one document can carry both.
    if (kind == kBackTest) {
        if (const auto backtestValue = config::findSection<"initialize.backtest">(*initialize)) {
            readBackTest(*backtestValue, *this);
        }
        // Looked up at the top of the document and not in the backtest section, so it counts even
        // when that section is absent.
        config::readMember(root, "local_replay", backtest.local_replay);
    } else if (kind == kSimulation || kind == kLive) {
        if (const auto realtimeValue = config::findSection<"initialize.realtime">(*initialize)) {
            readRealtime(*realtimeValue, *this);
        }
    }
    readMode(*initialize, *this);
    return true;
}

}  // namespace Tavrin

// Bar length in seconds for an exact name: "15min" gives 900. 0 is a real answer (ticks), so
// callers have to test for -1 to find an unknown name.
int32_t barIntervalSeconds(const std::string& name) {
    static const std::pair<const char*, int32_t> kIntervals[] = {
        {"1day", 86400}, {"1min", 60},   {"5min", 300}, {"15min", 900},
        {"30min", 1800}, {"60min", 3600}, {"tick", 0}};
    for (const auto& [text, seconds] : kIntervals) {
        if (name == text) return seconds;
    }
    return -1;
}
