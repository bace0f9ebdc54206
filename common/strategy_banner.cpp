// The start-up banner of a strategy: its parameters as labelled lines, UTF-8 on the narrow
// standard output (the Chinese labels need no locale and no wide stream on Linux).
#include <cmath>
#include <iostream>
#include <sstream>

#include "common/strategy_option.h"
#include "tavrin/price_util.h"

namespace Tavrin {

namespace {

const char* const kVersion = "3.0.295_a3a86f8";

// Null for a kind without a heading; writeBanner then leaves out the heading and the dashes after
// it.
const char* headingOf(int32_t kind) {
    switch (kind) {
        case StrategyOption::kBackTest: return "【回测参数】";
        case StrategyOption::kSimulation: return "【模拟参数】";
        case StrategyOption::kLive: return "【实盘参数】";
        default: return nullptr;
    }
}

// The keys are bar lengths in seconds as barIntervalSeconds gives them, 0 being ticks. Null for a
// length outside the list, -1 (no match bar chosen) among them, and the banner then has no line
// for the match bar.
const char* barNameOf(int32_t interval) {
    switch (interval) {
        case 0: return "L1行情";
        case 60: return "1分钟k";
        case 300: return "5分钟k";
        case 900: return "15分钟k";
        case 1800: return "30分钟k";
        case 3600: return "60分钟k";
        case 86400: return "日k";
        default: return nullptr;
    }
}

// An unknown mode gives an empty text and not null: writeBanner streams the result untested, and a
// null char pointer must not reach operator<<.
const char* modeNameOf(int32_t mode) {
    switch (mode) {
        case StrategyOption::kGroupOnly: return "组播";
        case StrategyOption::kSingleOnly: return "单播";
        case StrategyOption::kBoth: return "同时组播和单播";
        default: return "";
    }
}

// The first half of a line that writeBanner ends with the day index: 'W' with index 3 prints
// 每[周]在第3天. 'D' is left to the caller, as a daily match has no day to name.
const char* periodNameOf(char period) {
    switch (period) {
        case 'W': return "每[周]在第";
        case 'M': return "每[月]在第";
        case 'Q': return "每[季度]在第";
        case 'S': return "每[半年]在第";
        case 'Y': return "每[年]在第";
        default: return nullptr;
    }
}

// "[n](a, b, c)"; from four items on only the first three and ", ...".
void writeList(std::ostream& out, const char* label, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out << label << "[" << items.size() << "](";
    // Four items a, b, c, d print as [4](a, b, c, ...) and three print whole; the bracket holds
    // the full count either way.
    const size_t shown = items.size() >= 4 ? 3 : items.size();
    for (size_t i = 0; i < shown; ++i) out << (i == 0 ? "" : ", ") << items[i];
    out << (items.size() >= 4 ? ", ...)" : ")") << "\n";
}

void writeNumberOrUnset(std::ostream& out, double value) {
    if (std::isnan(value)) {
        out << "N/A";
    } else {
        out << value;
    }
}

void writeBackTestLines(std::ostream& out, const StrategyOption& option) {
    const BackTestOption& backtest = option.backtest;
    out << "开始日期　　　　：" << backtest.start_date << "\n";
    out << "结束日期　　　　：" << backtest.end_date << "\n";
    out << "滑点　　　　　　：" << backtest.slippage << "\n";
    // The label stands on the first market's row; later rows start with full-width blanks of the
    // same width, so the markets line up.
    bool first = true;
    for (const auto& [market, amount] : backtest.cash) {
        out << (first ? "现金　　　　　　：" : "　　　　　　　　：") << "[" << market << "]" << amount << "元\n";
        first = false;
    }
    out << "本地回测　　　　：" << (backtest.local_replay ? "Y" : "N") << "\n";
}

void writeRealtimeLines(std::ostream& out, const StrategyOption& option) {
    const RealtimeOption& realtime = option.realtime;
    out << "盘前事件响应时间：" << realtime.pre_market_time << "\n";
    out << "收盘事件响应时间：" << realtime.closing_time << "\n";
    out << "定时响应间隔　　：" << realtime.timer_cycle << "\n";
    out << "强制盘前事件　　：" << (option.force_before_market_open ? "Y" : "N") << "\n";
}

}  // namespace

// Has a text in one case, a non-zero slippage in a back-test replayed locally; otherwise empty,
// which the caller can take as nothing to warn of.
std::string StrategyOption::slippageWarning() const {
    if (!isBackTest() || !backtest.local_replay || backtest.slippage == 0) return "";
    // The number as the banner's 滑点 line shows it.
    std::ostringstream text;
    text << "warning: initialize.backtest.slippage is " << backtest.slippage
         << ": it is passed to the platform and not applied by the local back-test";
    return text.str();
}

void StrategyOption::writeBanner(std::ostream& out) const {
    if (const char* heading = headingOf(kind)) out << heading << std::string(30, '-') << "\n";
    out << "版本　　　　　　：" << kVersion << "\n";
    out << "策略　　　　　　：" << instance_id << "\n";
    writeList(out, "标的　　　　　　：", symbols);
    writeList(out, "股池　　　　　　：", symbol_sets);
    writeList(out, "因子　　　　　　：", fields);
    if (const char* bar = barNameOf(match_interval)) out << "撮合周期　　　　：" << bar << "\n";
    out << "播放模式　　　　：" << modeNameOf(mode) << "\n";
    if (kind != kBackTest && mode != kSingleOnly) {
        out << "组播超时　　　　:" << realtime.group_timeout << " 毫秒\n";
    }
    if (match_period == 'D') {
        out << "撮合周期　　　　：" << "每天" << "\n";
    } else if (const char* period = periodNameOf(match_period)) {
        out << "撮合周期　　　　：" << period << match_day_index << "天\n";
    }
    out << "撮合时间　　　　：";
    // No ranges reads as continuous trading, in line with inMatchTimeRange, which accepts any time
    // when its list is empty.
    if (match_time_map.empty()) out << "连续竞价";
    for (const auto& [start, end] : match_time_map) out << "[" << start << "->" << end << "] ";
    out << "\n";
    out << "手续费率　　　　：";
    // Asks commissionInForce and not the field, because a back-test keeps its rate in its own
    // option.
    writeNumberOrUnset(out, commissionInForce());
    out << "\n";
    out << "最大下单比例　　：";
    // Tested before the number is written, or "no limit" would show as a share of -1.
    if (PriceUtil::equal(order_volume_ratio, -1)) {
        out << "∞";
    } else {
        writeNumberOrUnset(out, order_volume_ratio);
    }
    out << "\n";
    if (kind == kBackTest) {
        writeBackTestLines(out, *this);
    } else {
        writeRealtimeLines(out, *this);
    }
    out << std::string(40, '-') << "\n";
}

// The banner's lines end in "\n", which does not flush a redirected output, so the flush is made
// here.
void StrategyOption::printBanner() const {
    writeBanner(std::cout);
    std::cout.flush();
}

}  // namespace Tavrin
