// The strategy start-up banner, byte for byte (UTF-8).

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/strategy_option.h"
#include "config_test_util.h"

namespace {

// Builds StrategyOption records from JSON text and compares the start-up banner they print with
// whole expected strings, so a changed space, label or line order fails. bannerOf parses the text,
// writes the banner into a string stream and returns it; one test skips the parsing and prints a
// nearly untouched record. The last test parses in the same way but reads the slippage warning
// instead of the banner.
std::string bannerOf(const std::string& text) {
    Tavrin::StrategyOption option;
    option.parse(common_test::document(text));
    std::ostringstream out;
    option.writeBanner(out);
    return out.str();
}

}  // namespace

TEST(StrategyBanner, BackTest) {
    const std::string text = R"({"instance_id": "2024BI", "local_replay": true, "initialize": {
        "symbols": ["A", "B", "C", "D"], "symbol_sets": ["000300.IDX"],
        "bars": [{"interval": "1day", "count": 20, "match": 1}],
        "match_period": "W", "match_day_index": 2, "disable_volume_check": true, "commission": 0.0003,
        "backtest": {"start_date": 20200102, "end_date": 20201231, "slippage": 1,
                     "cash": {"CS": 1000000, "CF": 500000.5}}}})";
    // Of the four symbols three are shown before the dots, with the full count in front. The
    // amounts match default stream formatting with six significant digits, so 500000.5 prints as
    // 500000 and 1000000 as 1e+06. CF is expected before CS although the document gives them the
    // other way round.
    EXPECT_EQ(bannerOf(text),
              "【回测参数】------------------------------\n"
              "版本　　　　　　：3.0.295_a3a86f8\n"
              "策略　　　　　　：2024BI\n"
              "标的　　　　　　：[4](A, B, C, ...)\n"
              "股池　　　　　　：[1](000300.IDX)\n"
              "撮合周期　　　　：日k\n"
              "播放模式　　　　：组播\n"
              "撮合周期　　　　：每[周]在第2天\n"
              "撮合时间　　　　：连续竞价\n"
              "手续费率　　　　：0.0003\n"
              "最大下单比例　　：∞\n"
              "开始日期　　　　：20200102\n"
              "结束日期　　　　：20201231\n"
              "滑点　　　　　　：1\n"
              "现金　　　　　　：[CF]500000元\n"
              "　　　　　　　　：[CS]1e+06元\n"
              "本地回测　　　　：Y\n"
              "----------------------------------------\n");
}

TEST(StrategyBanner, Simulation) {
    const std::string text = R"({"instance_id": "9S", "force_before_market_open": true, "initialize": {
        "symbols": ["A", "B", "C"], "fields": ["pe"],
        "bars": [{"interval": "5min", "count": 10, "match": 1}],
        "match_time_range": [["9:30", "11:30"], ["13:00", "15:00"]], "mode": "both",
        "realtime": {"pre_market_time": "9:15", "closing_time": "14:57", "group_timeout": 800,
                     "timer_cycle": 60}}})";
    // Three symbols fit without dots. The match ranges are expected in text order, not clock
    // order: "13:00" comes before "9:30" because '1' is less than '9'. The blank after the last
    // range is part of the line.
    EXPECT_EQ(bannerOf(text),
              "【模拟参数】------------------------------\n"
              "版本　　　　　　：3.0.295_a3a86f8\n"
              "策略　　　　　　：9S\n"
              "标的　　　　　　：[3](A, B, C)\n"
              "因子　　　　　　：[1](pe)\n"
              "撮合周期　　　　：5分钟k\n"
              "播放模式　　　　：同时组播和单播\n"
              "组播超时　　　　:800 毫秒\n"
              "撮合周期　　　　：每天\n"
              "撮合时间　　　　：[13:00->15:00] [9:30->11:30] \n"
              "手续费率　　　　：N/A\n"
              "最大下单比例　　：1\n"
              "盘前事件响应时间：9:15\n"
              "收盘事件响应时间：14:57\n"
              "定时响应间隔　　：60\n"
              "强制盘前事件　　：Y\n"
              "----------------------------------------\n");
}

TEST(StrategyBanner, NoKindNoBarNoPeriod) {
    Tavrin::StrategyOption option;
    option.match_period = 'X';
    option.mode = Tavrin::StrategyOption::kSingleOnly;
    std::ostringstream out;
    option.writeBanner(out);
    const std::string banner = out.str();
    // rfind from position 0 can match at the start only, so this also proves that no title line
    // stands above the version when the kind is not set.
    EXPECT_EQ(banner.rfind("版本　　　　　　：3.0.295_a3a86f8\n", 0), 0u) << banner;
    // The bar line and the match-period line share this label, so one search proves both absent:
    // no bar was given, and 'X' prints no period.
    EXPECT_EQ(banner.find("撮合周期"), std::string::npos);
    EXPECT_EQ(banner.find("组播超时"), std::string::npos);
    EXPECT_NE(banner.find("播放模式　　　　：单播\n"), std::string::npos);
    EXPECT_NE(banner.find("最大下单比例　　：N/A\n"), std::string::npos);
}

// Slippage moves no fill of a local back-test: a non-zero one is warned about, in the banner's
// form of the number; other runs pass it on as they are.
TEST(StrategyBanner, ANonZeroSlippageOfALocalBackTestIsWarnedAbout) {
    // An empty slippage leaves the key out of the document, so an absent key is tested apart from
    // an explicit 0; both must give no warning.
    const auto warningOf = [](const std::string& id, const std::string& slippage, bool local) {
        Tavrin::StrategyOption option;
        option.parse(common_test::document(
            R"({"instance_id": ")" + id + R"(", "local_replay": )" + (local ? "true" : "false") +
            R"(, "initialize": {"backtest": {"start_date": 20240117, "end_date": 20240205)" +
            (slippage.empty() ? "" : ", \"slippage\": " + slippage) + "}}}"));
        return option.slippageWarning();
    };
    const std::string notApplied = ": it is passed to the platform and not applied by the local back-test";
    EXPECT_EQ(warningOf("2024BI", "2", true), "warning: initialize.backtest.slippage is 2" + notApplied);
    EXPECT_EQ(warningOf("2024BI", "-3", true), "warning: initialize.backtest.slippage is -3" + notApplied);
    EXPECT_EQ(warningOf("2024BI", "0", true), "");
    EXPECT_EQ(warningOf("2024BI", "", true), "");
    EXPECT_EQ(warningOf("2024BI", "2", false), "");  // the platform's back-test applies it
    EXPECT_EQ(warningOf("2024S", "2", true), "");    // a simulation reads no back-test section
}
