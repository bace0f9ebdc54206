#include "strategy/runtime/run_activity.h"

#include <algorithm>
#include <map>

namespace Tavrin {

namespace {

constexpr const char* kNoQuoteNoFocus =
    "warning: the strategy received no quote in this run: no symbol was in focus (call set_focus_symbols "
    "in on_before_market_open)";
constexpr const char* kNoQuoteInFocus =
    "warning: the strategy received no quote in this run, though symbols were in focus (check the "
    "back-test's dates and initialize.match_time_range)";

bool isFill(const algo::Order& order) {
    return order.cumQty > 0 || order.ordStatus == algo::OST_FILLED || order.ordStatus == algo::OST_PARTIALLY_FILLED;
}

std::string refusalOf(const algo::Order& order) {
    if (!order.failureReason.empty()) return order.failureReason;
    if (!order.message.empty()) return order.message;
    return "no reason given";
}

}  // namespace

// Orders are followed only until the first fill: then no warning can come of them.
void RunActivity::onOrder(const algo::Order& order) {
    if (anyFilled_) return;
    if (isFill(order)) {
        anyFilled_ = true;
        orders_.clear();
        return;
    }
    std::string& refusal = orders_[order.baseOrder.id];
    if (order.ordStatus == algo::OST_REJECTED) refusal = refusalOf(order);
}

std::vector<std::string> RunActivity::endWarnings() const {
    std::vector<std::string> lines;
    if (marketData_ == 0) lines.push_back(focused_ ? kNoQuoteInFocus : kNoQuoteNoFocus);
    if (!anyFilled_ && !orders_.empty()) lines.push_back(ordersWarning());
    return lines;
}

// "warning: 7 orders were sent and none was filled; the most frequent refusal (5 of them): "…""
// Of refusals equally frequent, the one first in text order is named, so the line is stable.
std::string RunActivity::ordersWarning() const {
    std::map<std::string, size_t> refusals;
    for (const auto& entry : orders_) {
        if (!entry.second.empty()) ++refusals[entry.second];
    }
    const size_t sent = orders_.size();
    std::string line = "warning: " + std::to_string(sent) + (sent == 1 ? " order was" : " orders were") +
                       " sent and none was filled";
    if (refusals.empty()) return line + "; none was refused";
    const auto most = std::max_element(refusals.begin(), refusals.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return line + "; the most frequent refusal (" + std::to_string(most->second) + " of them): \"" + most->first +
           "\"";
}

}  // namespace Tavrin
