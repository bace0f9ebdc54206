// The strategy section: instance kinds, bars, match timing, back-test and real-time keys, and
// the conversions to and from the server's records.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <sstream>
#include <string>

#include "common/strategy_option.h"
#include "config_test_util.h"

using common_test::document;
using common_test::errorOf;
using Tavrin::StrategyOption;

namespace {

// Stands in front of every parse error, so the tables below list just the part that differs and
// compare the whole message.
const std::string kParseError = "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]";
const std::string kRatioRule =
    "Config [initialize.order_volume_ratio] takes a number above 0, or -1 for no volume limit, not ";

// Takes the members of "initialize" without their braces, and further top-level members in top.
// With id "1S" and nothing else the result is {"instance_id": "1S", "initialize": {}}.
std::string section(const std::string& id, const std::string& initialize, const std::string& top = "") {
    return "{\"instance_id\": \"" + id + "\", \"initialize\": {" + initialize + "}" +
           (top.empty() ? "" : ", " + top) + "}";
}

StrategyOption parsed(const std::string& text) {
    StrategyOption option;
    option.parse(document(text));
    return option;
}

// Gives "no error" when parsing succeeds, which the date and clock table below uses as an expected
// value.
std::string parseError(const std::string& text) {
    return errorOf([&] { parsed(text); });
}

// Milliseconds of hh:mm:30.250 today in market time (UTC+8), built without the framework's
// conversions: 8 hours east of the UTC day.
int64_t marketMs(int hour, int minute) {
    // Shifting by 8 hours makes the remainder of 86400 the seconds since market midnight; taking 8
    // hours off again returns to UTC. For a clock of 1700000000 the shifted time is 1700028800,
    // the remainder 22400 and the midnight 1699977600.
    const int64_t marketNow = static_cast<int64_t>(std::time(nullptr)) + 8 * 3600;
    const int64_t marketMidnight = marketNow - marketNow % 86400 - 8 * 3600;
    // The extra 30.250 seconds put each probe inside its minute, so a probe at 11:30 tests whether
    // the closing minute of a range still counts.
    return (marketMidnight + hour * 3600 + minute * 60 + 30) * 1000 + 250;
}

}  // namespace

TEST(StrategyOptionParse, InstanceKinds) {
    // The ending decides the kind: BI is 1, S is 2 and SR is 3. The part before it may be missing
    // for BI and SR, while a bare "S" is refused below.
    const std::pair<const char*, int> kinds[] = {{"20240101BI", 1}, {"77SR", 3}, {"77S", 2}, {"SR", 3}, {"BI", 1}};
    for (const auto& [id, kind] : kinds) {
        const StrategyOption option = parsed(section(id, ""));
        EXPECT_EQ(option.kind, kind) << id;
        // Just the back-test kind hands out its id here; the other kinds give an empty string.
        EXPECT_EQ(option.getBackTestId(), kind == 1 ? id : "") << id;
    }
    EXPECT_TRUE(parsed(section("1BI", "")).isBackTest());
    EXPECT_TRUE(parsed(section("1SR", "")).isLive());
    // A missing id and an empty one give the same message, while a missing "initialize" and one of
    // the wrong type are told apart.
    const std::pair<std::string, std::string> errors[] = {
        {section("77X", ""), "Config [instance_id] format error"},
        {section("S", ""), "Config [instance_id] format error"},
        {section("B", ""), "Config [instance_id] format error"},
        {section("", ""), "Config [instance_id] empty"},
        {R"({"initialize": {}})", "Config [instance_id] empty"},
        {R"({"instance_id": "1S"})", "Config [initialize] empty"},
        {R"({"instance_id": "1S", "initialize": []})", "Config [initialize] type error"},
    };
    for (const auto& [text, message] : errors) EXPECT_EQ(parseError(text), kParseError + message) << text;
}

TEST(StrategyOptionParse, BarsGiveTheirHistoryDays) {
    struct Case {
        const char* bar;
        int interval;
        int days;
    };
    // The intraday rows fit count x interval / 14400, rounded down, plus 1. For 100 bars of 300
    // seconds that is 30000 / 14400 = 2, so 3 days; 8 bars of 1800 seconds fill 14400 exactly and
    // still get the extra day. Daily bars take count + 1, held at 2147483647 where the sum would
    // overflow, and ticks need no days.
    const Case cases[] = {
        {R"({"interval": "5min", "count": 100})", 300, 3},
        {R"({"interval": "1day", "count": 20})", 86400, 21},
        {R"({"interval": "tick", "count": 5})", 0, 0},
        {R"({"interval": "1min", "count": 0})", 60, 1},
        // 3600 x 1000000 overflows 32 bits; the days are still right.
        {R"({"interval": "60min", "count": 1000000})", 3600, 250001},
        {R"({"interval": "60min", "count": 2147483647})", 3600, 536870912},
        {R"({"interval": "1day", "count": 2147483647})", 86400, 2147483647},
        {R"({"interval": "30min", "count": 8})", 1800, 2},
    };
    for (const Case& c : cases) {
        const StrategyOption option = parsed(section("1S", std::string("\"bars\": [") + c.bar + "]"));
        // An ASSERT, because the next lines dereference begin(), which an empty container does not
        // allow. It ends the test at the first failing case.
        ASSERT_EQ(option.bars.size(), 1u) << c.bar;
        EXPECT_EQ(option.bars.begin()->interval, c.interval) << c.bar;
        EXPECT_EQ(option.bars.begin()->days, c.days) << c.bar;
        EXPECT_EQ(option.maxBarDays(), c.days);
    }
}

TEST(StrategyOptionParse, BarSetMatchAndPartialCache) {
    const StrategyOption option = parsed(section(
        "1S", R"("bars": [{"interval": "5min", "count": 100, "match": 1, "partial_cached": true},
                         {"interval": "5min", "count": 7},
                         {"interval": "1day", "count": 20, "partial_cached": false}])"));
    // Three bars go in and two stay, because bars are unique by interval: the later 5min entry
    // with count 7 is dropped and does not replace the first.
    EXPECT_EQ(option.bars.size(), 2u);
    EXPECT_EQ(option.bars.begin()->count, 100);  // the first of an interval stays
    // The bar marked "match": 1 sets the match interval in seconds, here 5 x 60.
    EXPECT_EQ(option.match_interval, 300);
    EXPECT_TRUE(option.isPartialCached(300));
    EXPECT_FALSE(option.isPartialCached(86400));
    EXPECT_TRUE(option.hasBar(86400));
    EXPECT_FALSE(option.hasBar(60));
    // The largest need wins: 3 days for the 5min bar against 21 for the daily one. Without bars
    // the answer is 0.
    EXPECT_EQ(option.maxBarDays(), 21);
    EXPECT_EQ(StrategyOption().maxBarDays(), 0);
}

TEST(StrategyOptionParse, SectionErrors) {
    // Starts in the middle of the message because the index of the faulty bar goes in front, which
    // lets one text serve bars[0] and bars[1]. Interval names are case-sensitive, so "1Day" is
    // refused.
    const std::string anyOf = "].interval] need be one of {'1day', '1min', '5min', '15min', '30min', '60min'}";
    // Each entry holds one fault, and the message names its path with zero-based indexes; in
    // match_time_range[1][0] the second index picks the start or the end of the pair. The ratio
    // messages quote the refused value as text, so the string "0.5" and the number -0.5 both
    // appear in quotes. A string is refused even where it reads as a valid number.
    const std::pair<std::string, std::string> cases[] = {
        {R"("bars": [{"count": 1}])", "Config [initialize.bars[0" + anyOf},
        {R"("bars": [{"interval": "1min", "count": 1}, {"interval": "2min", "count": 1}])",
         "Config [initialize.bars[1" + anyOf},
        {R"("bars": [{"interval": "1Day", "count": 1}])", "Config [initialize.bars[0" + anyOf},
        {R"("bars": [{"interval": "1min"}])", "Config [initialize.bars[0].count] need be number positive"},
        {R"("bars": [{"interval": "1min", "count": -1}])",
         "Config [initialize.bars[0].count] count need be number positive"},
        {R"("bars": [{"interval": "1min", "count": 1, "match": 1}, {"interval": "5min", "count": 1, "match": 1}])",
         "Config [initialize.bars[1].match] only one bar type could be setting"},
        {R"("bars": [{"interval": "1min", "count": "x"}])", "Config [initialize.bars[0].count] type error"},
        {R"("bars": [3])", "Config [initialize.bars[0]] type error"},
        {R"("bars": {})", "Config [initialize.bars] type error"},
        {R"("symbols": [{"a": 1}])", "Config [initialize.symbols] parse error\nvalue is not convertible to string"},
        {R"("symbol_sets": [[1]])",
         "Config [initialize.symbol_sets] parse error\nvalue is not convertible to string"},
        {R"("fields": "f1")", "Config [initialize.fields] parse error\nnot an array"},
        {R"("match_period": "X")", "Config [initialize.match_period] only support {'D', 'W', 'M', 'Q', 'S', 'Y'}"},
        {R"("match_period": "DW")", "Config [initialize.match_period] only support {'D', 'W', 'M', 'Q', 'S', 'Y'}"},
        {R"("match_time_range": [["09:30"]])",
         "Config [initialize.match_time_range[0]] only support (HH:mm, HH:mm)"},
        {R"("match_time_range": [["09:30", "11:30"], ["13", "15:00"]])",
         "Config [initialize.match_time_range[1][0]] only support HH:mm"},
        {R"("match_time_range": [["09:30", "11:30:00"]])",
         "Config [initialize.match_time_range[0][1]] only support HH:mm"},
        {R"("match_time_range": [["24:00", "11:30"]])",
         "Config [initialize.match_time_range[0][0]] only support HH:mm"},
        {R"("match_time_range": [["09:30", "11:60"]])",
         "Config [initialize.match_time_range[0][1]] only support HH:mm"},
        {R"("mode": "Both")", "Config [initialize.mode] only support {'group_only', 'single_only', 'both'}"},
        {R"("mode": 2)", "Config [initialize.mode] only support {'group_only', 'single_only', 'both'}"},
        {R"("commission": "cheap")", "Config [initialize.commission] type error"},
        {R"("order_volume_ratio": 0)", kRatioRule + "\"0\""},
        {R"("order_volume_ratio": -0.5)", kRatioRule + "\"-0.5\""},
        {R"("order_volume_ratio": "abc")", kRatioRule + "\"abc\""},
        {R"("order_volume_ratio": "0.5")", kRatioRule + "\"0.5\""},
        {R"("order_volume_ratio": [1])", kRatioRule + "\"[1]\""},
    };
    for (const auto& [initialize, message] : cases) {
        EXPECT_EQ(parseError(section("1S", initialize)), kParseError + message) << initialize;
    }
}

TEST(StrategyOptionParse, ListsPeriodModeAndRatio) {
    const StrategyOption option = parsed(section(
        "1S", R"("symbols": ["A.SH", 600000, true], "symbol_sets": ["000300.IDX"], "fields": [],
                 "match_period": "W", "match_day_index": 2, "commission": 0.0003, "mode": "both",
                 "order_volume_ratio": 0.5)",
        R"("force_before_market_open": true, "strategy_endpoint": "ssl://s.example:9443",
           "kbar_endpoint": "k.example")"));
    // Numbers and booleans in a list are turned into their text, while an object or an array in it
    // is an error, as the table above shows.
    EXPECT_EQ(option.symbols, (std::vector<std::string>{"A.SH", "600000", "true"}));
    EXPECT_EQ(option.symbol_sets, (std::vector<std::string>{"000300.IDX"}));
    EXPECT_TRUE(option.fields.empty());
    EXPECT_EQ(option.match_period, 'W');
    EXPECT_EQ(option.match_day_index, 2);
    EXPECT_DOUBLE_EQ(option.commission, 0.0003);
    // The option stores a number for the mode, but the document has to give the name: "mode": 2 is
    // refused above.
    EXPECT_EQ(option.mode, 2);
    EXPECT_DOUBLE_EQ(option.order_volume_ratio, 0.5);
    EXPECT_TRUE(option.force_before_market_open);
    EXPECT_TRUE(option.has_strategy_endpoint);
    EXPECT_EQ(option.strategy_endpoint.getType(), kiv::RZ_Endpoint::SSL);
    EXPECT_EQ(option.strategy_endpoint.getPort(), 9443);
    EXPECT_TRUE(option.has_kbar_endpoint);
    // An endpoint written without a scheme or a port gets port 80.
    EXPECT_EQ(option.kbar_endpoint.getPort(), 80);

    // A document without a ratio gets 1 from parse(), a value that applyBackTestParam later leaves
    // alone.
    EXPECT_EQ(parsed(section("1S", "")).order_volume_ratio, 1);
    // With "disable_volume_check" in the document, even as false, the result is -1 and the ratio
    // of 3 beside it is not used.
    EXPECT_EQ(parsed(section("1S", R"("disable_volume_check": false, "order_volume_ratio": 3)")).order_volume_ratio, -1);
    EXPECT_EQ(parsed(section("1S", R"("order_volume_ratio": -1)")).order_volume_ratio, -1);
    EXPECT_EQ(parsed(section("1S", R"("order_volume_ratio": 1.5)")).order_volume_ratio, 1.5);
    // NaN marks a commission that was not configured, which keeps it apart from a configured 0. It
    // compares unequal to itself, so the check needs isnan.
    EXPECT_TRUE(std::isnan(parsed(section("1S", "")).commission));
    // rfind with position 0 tests just the beginning of the message, leaving the rest of the
    // endpoint error open.
    EXPECT_EQ(parseError(section("1S", "", R"("strategy_endpoint": "a:1:2")")).rfind(kParseError + "Config [broker]", 0), 0u);
}

TEST(StrategyOptionParse, MatchTimeRanges) {
    const StrategyOption option =
        parsed(section("1S", R"("match_time_range": [["13:00", "15:00"], ["9:30", "11:30"]])"));
    ASSERT_EQ(option.match_time_ranges.size(), 2u);
    // Ranges keep the order of the document and are not sorted: the morning range was written
    // second and stays at index 1.
    EXPECT_EQ(option.match_time_ranges[1].start_hour, 9);
    EXPECT_EQ(option.match_time_ranges[1].start_minute, 30);
    // The map keeps the clock texts as written, so the key is "9:30" and not "09:30".
    EXPECT_EQ(option.match_time_map.at("9:30"), "11:30");
    // Both ends count through their whole minute: 11:30:30 is inside and 11:31:30 is outside. The
    // gap between the two ranges stays closed.
    const std::pair<std::pair<int, int>, bool> probes[] = {
        {{10, 45}, true}, {{11, 30}, true}, {{11, 31}, false}, {{12, 59}, false},
        {{13, 0}, true},  {{9, 29}, false}, {{15, 0}, true},   {{15, 1}, false}};
    for (const auto& [time, expected] : probes) {
        EXPECT_EQ(option.inMatchTimeRange(marketMs(time.first, time.second)), expected)
            << time.first << ":" << time.second;
    }
    // With no ranges configured there is no restriction, so even 3:00 passes.
    EXPECT_TRUE(StrategyOption().inMatchTimeRange(marketMs(3, 0)));
    // A range whose end lies before its start does not wrap over midnight: none of the probed
    // hours match, on either side of it.
    const StrategyOption overnight = parsed(section("1S", R"("match_time_range": [["21:00", "02:30"]])"));
    for (const int hour : {0, 1, 21, 22, 23})
        EXPECT_FALSE(overnight.inMatchTimeRange(marketMs(hour, 10)));
}

TEST(StrategyOptionParse, KindSelectsBackTestOrRealtime) {
    // Holds both sections at once, so the two parses below differ just in the instance id and show
    // which section each kind reads.
    const std::string initialize =
        R"("backtest": {"start_date": 20200102, "end_date": 20201231, "slippage": 2,
                        "cash": {"CS": 1000000, "CF": 5e5}},
           "realtime": {"pre_market_time": "9:15", "closing_time": "14:57", "group_timeout": 500,
                        "timer_cycle": 3},
           "commission": 0.001)";
    const StrategyOption backtest = parsed(section("1BI", initialize, R"("local_replay": true)"));
    EXPECT_EQ(backtest.backtest.start_date, 20200102);
    EXPECT_EQ(backtest.backtest.end_date, 20201231);
    EXPECT_EQ(backtest.backtest.slippage, 2);
    EXPECT_EQ(backtest.backtest.cash, (std::map<std::string, double>{{"CF", 5e5}, {"CS", 1e6}}));
    // "commission" stands beside the sections and not inside "backtest", yet a back-test gets it
    // copied into its own parameters.
    EXPECT_DOUBLE_EQ(backtest.backtest.commission, 0.001);
    EXPECT_TRUE(backtest.backtest.local_replay);
    // The real-time section was in the document but is skipped for a back-test, so its fields keep
    // their defaults, such as 10000 for group_timeout.
    EXPECT_EQ(backtest.realtime.pre_market_time, "");
    EXPECT_EQ(backtest.realtime.group_timeout, 10000);

    const StrategyOption live = parsed(section("1SR", initialize, R"("local_replay": true)"));
    EXPECT_EQ(live.backtest.start_date, 0);
    // "local_replay" is a top-level key, and a live instance ignores it. For a back-test it
    // applies even when there is no "backtest" section, as the last check of this test shows.
    EXPECT_FALSE(live.backtest.local_replay);
    EXPECT_EQ(live.realtime.pre_market_time, "9:15");
    EXPECT_EQ(live.realtime.closing_time, "14:57");
    EXPECT_EQ(live.realtime.group_timeout, 500);
    EXPECT_EQ(live.realtime.timer_cycle, 3);
    EXPECT_EQ(parsed(section("1BI", "", R"("local_replay": true)")).backtest.local_replay, true);
}

TEST(StrategyOptionParse, ClockAndDateChecks) {
    const std::string pre = "Config [initialize.realtime.pre_market_time] only support HH:mm";
    const std::string close = "Config [initialize.realtime.closing_time] only support HH:mm";
    const std::string before = "Config [initialize.backtest] start date should before end date";
    const std::string after = "Config [initialize.backtest] start date should after 20050104";
    // The lower bound includes its own day: 20050103 is refused and 20050104 passes. Dates must
    // exist in the calendar, so 20240231 fails while the leap day 20240229 passes. Equal start and
    // end dates are accepted, and with one of the two missing their order is not checked.
    const std::pair<std::string, std::string> cases[] = {
        {section("1S", R"("realtime": {"pre_market_time": "24:00"})"), pre},
        {section("1S", R"("realtime": {"pre_market_time": "9:60"})"), pre},
        {section("1S", R"("realtime": {"pre_market_time": "9"})"), pre},
        {section("1S", R"("realtime": {"pre_market_time": "-1:30"})"), pre},
        {section("1SR", R"("realtime": {"closing_time": "15:00:00"})"), close},
        {section("1BI", R"("backtest": {"start_date": 20050103, "end_date": 20060101})"), after},
        {section("1BI", R"("backtest": {"start_date": 20200102, "end_date": 20200101})"), before},
        {section("1BI", R"("backtest": {"start_date": 20240231, "end_date": 20240301})"),
         "Config [initialize.backtest.start_date] takes a date YYYYMMDD, not \"20240231\""},
        {section("1BI", R"("backtest": {"start_date": 20240201, "end_date": 20241301})"),
         "Config [initialize.backtest.end_date] takes a date YYYYMMDD, not \"20241301\""},
        {section("1BI", R"("backtest": {"start_date": 20240229, "end_date": 20240229})"), "no error"},
        {section("1BI", R"("backtest": {"start_date": 20200102, "end_date": 20200102})"), "no error"},
        {section("1BI", R"("backtest": {"start_date": 20050104})"), "no error"},
        {section("1BI", R"("backtest": {"end_date": 20050104})"), "no error"},
        {section("1BI", R"("backtest": {"cash": {"CS": "lots"}})"), "Config [initialize.backtest.cash] type error"},
        {section("1BI", R"("backtest": [])"), "Config [initialize.backtest] type error"},
        {section("1S", R"("realtime": {"pre_market_time": "00:00", "closing_time": "23:59"})"), "no error"},
    };
    for (const auto& [text, message] : cases) {
        // The prefix belongs to real errors, so the "no error" rows are compared without it.
        EXPECT_EQ(parseError(text), message == "no error" ? message : kParseError + message) << text;
    }
}

TEST(StrategyOptionApply, BackTestParamFillsGaps) {
    StrategyOption option = parsed(section("1BI", ""));
    algo::BackTestParam param;
    // Neither the document nor param.gran names a match bar at this point, so there is no interval
    // to match on and the call throws.
    EXPECT_EQ(errorOf([&] { option.applyBackTestParam(param); }),
              "[ENO_SDK_LOST_CONFIG_PARAM]Config [kbar] error,\n" + std::string(12, ' ') +
                  "make sure your bar has one and only [match] param\"");

    // Starts again from an option that was never parsed, so the gaps are still open for the
    // server's values.
    option = StrategyOption();
    param.marketCash = {{"CS", 100}};
    param.commission = 0.002;
    // The ratio travels as text in extendParams and is converted to a number when it is applied.
    param.extendParams["order_volume_ratio"] = "0.25";
    algo::BarInterval fiveMinutes;
    fiveMinutes.barType = 2;
    fiveMinutes.interval = 5;
    param.gran.push_back(fiveMinutes);
    option.applyBackTestParam(param);
    // The server's bar has barType 2 with an interval of 5, which becomes 5 x 60 = 300 seconds. It
    // is also added as a bar with count 1, and 300 / 14400 rounds down to 0, plus 1 makes its
    // single day.
    EXPECT_EQ(option.match_interval, 300);
    ASSERT_TRUE(option.hasBar(300));
    EXPECT_EQ(option.bars.begin()->count, 1);
    EXPECT_EQ(option.bars.begin()->days, 1);
    EXPECT_EQ(option.backtest.cash, param.marketCash);
    EXPECT_DOUBLE_EQ(option.commission, 0.002);
    EXPECT_DOUBLE_EQ(option.order_volume_ratio, 0.25);
    EXPECT_EQ(option.backtest.param.backTestId, param.backTestId);

    // Values the document gave stay.
    StrategyOption configured = parsed(section(
        "1BI", R"("commission": 0.1, "bars": [{"interval": "1day", "count": 3, "match": 1}],
                  "backtest": {"cash": {"CF": 1}})"));
    configured.applyBackTestParam(param);
    EXPECT_EQ(configured.match_interval, 86400);
    // A match bar from the document also keeps the server's bar out of the set; the two are not
    // merged.
    EXPECT_FALSE(configured.hasBar(300));
    EXPECT_DOUBLE_EQ(configured.commission, 0.1);
    // This document gave no ratio, but parse() had already set 1, so the server's 0.25 does not
    // replace it. The unparsed option above did take 0.25.
    EXPECT_DOUBLE_EQ(configured.order_volume_ratio, 1);
    // Cash is kept or taken as a whole: the document's CF entry stops the server's CS from being
    // added.
    EXPECT_EQ(configured.backtest.cash.count("CS"), 0u);

    // The server's ratio goes through the same rule as the document's.
    for (const char* refused : {"1.5x", "0", "abc"}) {
        // A new option for each text leaves the ratio open, so the server's value is really read.
        // param still carries the 5-minute bar, which rules out the missing-bar error. "1.5x"
        // shows that the whole text has to be a number.
        StrategyOption fresh;
        param.extendParams["order_volume_ratio"] = refused;
        EXPECT_EQ(errorOf([&] { fresh.applyBackTestParam(param); }),
                  "[ENO_SDK_LOST_CONFIG_PARAM]order_volume_ratio takes a number above 0, or -1 for no volume limit, "
                  "not \"" + std::string(refused) + "\"");
    }
}

TEST(StrategyOptionApply, ConversionsRoundTheServerRecords) {
    StrategyOption option = parsed(section(
        "7BI", R"("bars": [{"interval": "1min", "count": 3, "match": 1}], "commission": 0.01,
                  "order_volume_ratio": 0.5, "symbol_sets": ["S1"], "match_time_range": [["9:30", "11:30"]],
                  "backtest": {"start_date": 20200102, "end_date": 20200301, "slippage": 1, "cash": {"CS": 9}})"));
    const algo::BackTestParam param = option.toBackTestParam();
    // The option holds dates as integers and the server's record holds them as text, both in the
    // order year, month, day.
    EXPECT_EQ(param.startDate, "20200102");
    EXPECT_EQ(param.endDate, "20200301");
    EXPECT_EQ(param.backTestId, "7BI");
    EXPECT_DOUBLE_EQ(param.commission, 0.01);
    EXPECT_EQ(param.slippage, 1);
    EXPECT_EQ(param.marketCash.at("CS"), 9);
    ASSERT_EQ(param.gran.size(), 1u);
    // The way back from seconds: 60 becomes barType 2 with an interval of 1. The match time ranges
    // travel inside this bar entry.
    EXPECT_EQ(param.gran[0].barType, 2);
    EXPECT_EQ(param.gran[0].interval, 1);
    EXPECT_EQ(param.gran[0].timeRanges.at("9:30"), "11:30");
    EXPECT_EQ(param.extendParams.at("order_volume_ratio"), "0.500000");

    algo::StrategyStaticConf conf;
    // Clock 2 is the pre-market time and clock 5 the closing time, each in seconds of the day:
    // 9:05 is 32700 and 14:57 is 53820.
    conf.prepareData.mstClockSec[2] = 9 * 3600 + 5 * 60;
    conf.prepareData.mstClockSec[5] = 14 * 3600 + 57 * 60;
    option.applyStaticConf(conf);
    // Hours and minutes are written without padding, so 32700 seconds give "9:5".
    EXPECT_EQ(option.realtime.pre_market_time, "9:5");
    EXPECT_EQ(option.realtime.closing_time, "14:57");
    option.realtime.pre_market_time = "9:15";
    const algo::StrategyStaticConf back = option.toStaticConf();
    EXPECT_EQ(back.id, "7BI");
    EXPECT_EQ(back.instSet, (std::vector<std::string>{"S1"}));
    EXPECT_DOUBLE_EQ(back.commission, 0.01);
    // Computed from the text set just above, which shows that toStaticConf reads the option's
    // current clocks and not the record applied earlier.
    EXPECT_EQ(back.prepareData.mstClockSec.at(2), 9 * 3600 + 15 * 60);
    EXPECT_EQ(back.prepareData.mstClockSec.at(5), 14 * 3600 + 57 * 60);
    EXPECT_EQ(back.extendParams.at("order_volume_ratio"), "0.500000");

    option.order_volume_ratio = -1;
    // The value for no limit is not sent as a number; the key is left out of the record.
    EXPECT_EQ(option.toBackTestParam().extendParams.count("order_volume_ratio"), 0u);
    // A share "%f" would print as 0.000000 is sent so that it reads back as itself.
    option.order_volume_ratio = 1e-7;
    EXPECT_EQ(option.toBackTestParam().extendParams.at("order_volume_ratio"), "1e-07");
}

TEST(StrategyOptionApply, DefaultAdaptorsAndIntervalNames) {
    StrategyOption option;
    option.match_interval = 60;
    const algo::MarketDataConf list = Tavrin::defaultBackTestAdaptorConf(option);
    // Checks the size first with an ASSERT, since the lines below index both entries. CS comes
    // first and also covers IDX and PLA; CF has no extra markets.
    ASSERT_EQ(list.adaptors.size(), 2u);
    EXPECT_EQ(list.adaptors[0].market, "CS");
    EXPECT_EQ(list.adaptors[0].adaptor, "BackTestAdaptor");
    EXPECT_EQ(list.adaptors[0].endPoint, "");
    EXPECT_FALSE(list.adaptors[0].initFlag);
    EXPECT_EQ(list.adaptors[0].extraMarkets, (std::vector<std::string>{"IDX", "PLA"}));
    EXPECT_EQ(list.adaptors[1].market, "CF");
    EXPECT_EQ(list.adaptors[1].adaptor, "BackTestAdaptor");
    EXPECT_TRUE(list.adaptors[1].extraMarkets.empty());
    EXPECT_EQ(list.matchInterval, 60);
    // 0 is a valid answer, for ticks, and -1 means an unknown name, so a caller has to test for a
    // negative value and not for zero.
    const std::pair<const char*, int> names[] = {{"1day", 86400}, {"1min", 60},   {"5min", 300},
                                                 {"15min", 900},  {"30min", 1800}, {"60min", 3600},
                                                 {"tick", 0},     {"1MIN", -1},    {"", -1}};
    for (const auto& [name, seconds] : names) EXPECT_EQ(barIntervalSeconds(name), seconds) << name;
}

// "commission" absent means not configured: the back-test is sent the platform's rate, and where
// that is no rate the commission manager takes, the banner shows the manager's own, 0.0002.
TEST(StrategyOptionApply, AnAbsentCommissionRunsAtThePlatformsElseTheManagersOwn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The bar marked as match is needed in every case: the platform record built below has no
    // bars, and applyBackTestParam would throw without one.
    const std::string bars = R"("bars": [{"interval": "1min", "count": 3, "match": 1}])";
    const std::string backtest = R"("backtest": {"start_date": 20240117, "end_date": 20240205})";
    struct Case {
        std::string name;
        std::string initialize;
        double platform;  // the platform's back-test parameters' commission
        double sent;      // in the parameters the back-test runs with; NaN: NaN
        double inForce;   // the banner's 手续费率
    };
    // A rate of 0 counts as configured: it is sent and stays in force. A negative rate, whoever
    // gave it, is sent unchanged while 0.0002 is the rate in force. With nothing configured and
    // NaN from the platform, NaN is sent and 0.0002 applies again.
    const Case cases[] = {
        {"absent", bars + ", " + backtest, 0.0003, 0.0003, 0.0003},
        {"absent, no backtest section", bars, 0.0003, 0.0003, 0.0003},
        {"absent, platform's NaN", bars + ", " + backtest, nan, nan, 0.0002},
        {"absent, platform's negative", bars + ", " + backtest, -1, -1, 0.0002},
        {"configured 3", bars + ", \"commission\": 3, " + backtest, 0.0003, 3, 3},
        {"configured 0", bars + ", \"commission\": 0, " + backtest, 0.0003, 0, 0},
        {"configured negative", bars + ", \"commission\": -1, " + backtest, 0.0003, -1, 0.0002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrategyOption option = parsed(section("1BI", c.initialize, R"("local_replay": true)"));
        algo::BackTestParam platform;
        platform.commission = c.platform;
        // Has to come before toBackTestParam and commissionInForce, because this call brings the
        // platform's rate into an option that has none.
        option.applyBackTestParam(platform);
        const double sent = option.toBackTestParam().commission;
        // NaN equals nothing, itself included, so the comparison in the other branch could not
        // pass for it.
        if (std::isnan(c.sent)) {
            EXPECT_TRUE(std::isnan(sent)) << sent;
        } else {
            EXPECT_DOUBLE_EQ(sent, c.sent);
        }
        EXPECT_DOUBLE_EQ(option.commissionInForce(), c.inForce);
        std::ostringstream banner;
        option.writeBanner(banner);
        std::ostringstream line;
        // Formats the expected rate with a stream's default settings, so the banner has to print
        // the same digits, for example 0.0003. The closing line break stops a longer number from
        // matching.
        line << "手续费率　　　　：" << c.inForce << "\n";
        EXPECT_NE(banner.str().find(line.str()), std::string::npos) << banner.str();
    }
    // Before the platform's parameters, and outside a back-test, an unconfigured rate is unknown.
    EXPECT_TRUE(std::isnan(parsed(section("1BI", bars + ", " + backtest)).backtest.commission));
    // Outside a back-test the manager's 0.0002 is not filled in, so the result stays NaN.
    EXPECT_TRUE(std::isnan(parsed(section("1S", bars)).commissionInForce()));
}
