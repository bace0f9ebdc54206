#include "strategy/runtime/run_activity.h"

#include <algorithm>

namespace Tavrin {

namespace {

constexpr const char* kNoQuoteNoFocus =
    "warning: the strategy received no quote in this run: no symbol was in focus (call set_focus_symbols "
    "in on_before_market_open)";
constexpr const char* kNoQuoteInFocus =
    "warning: the strategy received no quote in this run, though symbols were in focus (check the "
    "back-test's dates and initialize.match_time_range)";
constexpr const char* kNoQuoteNoDay =
    "warning: the strategy received no quote in this run: on_before_market_open was never called (no trade day "
    "of the run reached the strategy)";

bool isFill(const algo::Order& order) {
    return order.cumQty > 0 || order.ordStatus == algo::OST_FILLED || order.ordStatus == algo::OST_PARTIALLY_FILLED;
}

std::string refusalOf(const algo::Order& order) {
    if (!order.failureReason.empty()) return order.failureReason;
    if (!order.message.empty()) return order.message;
    return "no reason given";
}

std::string counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + (count == 1 ? one : many);
}

}  // namespace

void RunActivity::onOrder(const algo::Order& order) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isFill(order)) anyFilled_ = true;
    std::string& refusal = orders_[order.baseOrder.id];
    if (order.ordStatus != algo::OST_REJECTED || !refusal.empty()) return;
    refusal = refusalOf(order);
    ++refused_;
    ++causes_[refusal];
}

void RunActivity::onNothingSent(const std::string& cause) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++nothingSent_;
    ++causes_[cause];
}

std::vector<std::string> RunActivity::endWarnings() const {
    std::vector<std::string> lines;
    if (marketData_ == 0) lines.push_back(noQuoteWarning());
    std::string orders = ordersWarning();
    if (!orders.empty()) lines.push_back(std::move(orders));
    return lines;
}

// The focus is named only when the strategy had a day to set it on and left it empty.
std::string RunActivity::noQuoteWarning() const {
    if (focused_) return kNoQuoteInFocus;
    return daysOpened_ > 0 ? kNoQuoteNoFocus : kNoQuoteNoDay;
}

// "warning: 7 orders were sent and none was filled; the most frequent refusal (5 of them): "…"",
// "warning: 2 of 40 orders were refused, 1 order call sent nothing; the most frequent refusal …".
// Of causes equally frequent, the one first in text order is named, so the line is stable.
std::string RunActivity::ordersWarning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> parts;
    if (!anyFilled_ && !orders_.empty()) {
        parts.push_back(counted(orders_.size(), " order was", " orders were") + " sent and none was filled");
    } else if (refused_ > 0) {
        parts.push_back(std::to_string(refused_) + " of " + counted(orders_.size(), " order", " orders") +
                        (refused_ == 1 ? " was" : " were") + " refused");
    }
    if (nothingSent_ > 0) parts.push_back(counted(nothingSent_, " order call", " order calls") + " sent nothing");
    if (parts.empty()) return "";
    std::string line = "warning: " + parts.front();
    for (size_t i = 1; i < parts.size(); ++i) line += ", " + parts[i];
    if (causes_.empty()) return line + "; none was refused";
    const auto most = std::max_element(causes_.begin(), causes_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return line + "; the most frequent refusal (" + std::to_string(most->second) + " of them): \"" + most->first +
           "\"";
}

}  // namespace Tavrin
