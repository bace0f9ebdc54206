/*
 * Answers questions about instruments from tables that the constructor fills and no later method
 * changes. Listing, suspension and nearest-date queries resolve the symbol to its record first,
 * then combine the record's own dates with the calendar tool and, where the session option allows
 * it, the dated suspend flags. Set queries replay dated joins and leaves up to the asked date. The
 * contract queries build on that replay, or compose contract names from the product symbols and
 * look them up as ordinary instruments.
 */
#include "data/refdata/ref_data_tool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "data/refdata/wex_exception.h"

namespace Tavrin {
namespace {

// Passed to hasSessionOption. Suspend flags of an instrument without this option are ignored, even
// when the data holds some.
constexpr int32_t kSuspendSessionOption = 1;
constexpr int32_t kNotExist = 20;  // ENO_DATA_NOT_EXIST

// Truncation toward zero that saturates instead of overflowing on wild values.
int32_t toInt32(double value) {
    // NaN has to leave here: std::clamp would hand it back unchanged, and converting NaN to an
    // integer is undefined.
    if (std::isnan(value)) return 0;
    // Both int32 limits are exact in a double, so the cast below stays in range: 3e9 becomes
    // 2147483647 and -2.9 becomes -2.
    const double clamped = std::clamp(value, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<int32_t>::max()));
    return static_cast<int32_t>(clamped);
}

// The flag in force on a date: that of the greatest date not after it; `before` when none.
bool flagOn(const RefDataTool::FlagHistory& history, int32_t date, bool before) {
    // upper_bound finds the first entry strictly later than the date, so the entry before it is in
    // force. With {20240105: true, 20240110: false}, 20240107 gives true, 20240110 gives false and
    // 20240104 gives `before`.
    const auto after = history.upper_bound(date);
    // Also covers an empty history, where begin equals end; stepping back from begin would be
    // undefined.
    if (after == history.begin()) return before;
    return std::prev(after)->second;
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Pads to the width used in contract names: 3 gives "03", 0 gives "00" and 12 stays "12".
std::string twoDigits(int32_t value) {
    const std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

}  // namespace

// Order volumes and value per unit pass through toInt32, so fractions are dropped and out-of-range
// values saturate.
RefData toPublicRefData(const algo::RefData& source) {
    RefData out;
    out.symbol = source.symbol;
    out.exchange = source.exchange;
    out.market = source.marketName;
    out.currency = source.currency;
    out.lot_size = source.lotSize;
    out.name = source.name;
    out.exchange_symbol = source.exchSymbol;
    out.trade_market = source.tradeMarket;
    out.max_order_vol = toInt32(source.maxOrderVolume);
    out.min_order_vol = toInt32(source.minOrderVolume);
    out.list_date = source.listDate;
    out.last_trade_date = source.lastTradeDate;
    out.tplus = source.tplus;
    out.price_tick = source.priceTick;
    out.is_expired = source.isExpired;
    out.short_sellable = source.shortSellable;
    out.product_name = source.productName;
    out.value_per_unit = toInt32(source.valuePerUnit);
    out.margin_rate = source.marginRate;
    out.long_margin_rate = source.longMarginRate;
    out.short_margin_rate = source.shortMarginRate;
    out.setting_margin_rate = source.settingMarginRate;
    out.is_standard = source.isStandard;
    return out;
}

// A null session is accepted: is_suspend then answers true and get_nearest_trade_date answers 0,
// while plain lookups and set queries work as usual.
RefDataTool::RefDataTool(const algo::DataBase& data, std::shared_ptr<const MarketSessionTool> session)
    : marketSession(std::move(session)) {
    for (const algo::RefData& source : data.refDatas) {
        RefData converted = toPublicRefData(source);
        refDataByMarket[source.marketName].push_back(converted);
        if (source.marketName == "PRD") productSymbols.push_back(source.symbol);
        // The move must come after the market list has taken its copy. A repeated symbol replaces
        // the earlier record here, while the market list keeps both.
        refDataBySymbol[source.symbol] = std::move(converted);
    }
    stHistory.insert(data.mST.begin(), data.mST.end());
    suspendHistory.insert(data.mStop.begin(), data.mStop.end());
    for (const algo::ConstIndexInfo& info : data.constIndex.constIndexInfos) constIndexByCode[info.indexSymbol] = info;
}

// A record with an empty symbol counts as missing. The pointer leads into the map, which is fixed
// after construction, so it lasts as long as the tool.
const RefData* RefDataTool::findRefData(const std::string& symbol) const {
    const auto found = refDataBySymbol.find(symbol);
    return found == refDataBySymbol.end() || found->second.symbol.empty() ? nullptr : &found->second;
}

RefData RefDataTool::get_ref_data(const std::string& symbol) const {
    const RefData* found = findRefData(symbol);
    return found ? *found : RefData{};
}

const std::vector<RefData>& RefDataTool::get_ref_data_by_market(const std::string& market) const {
    // Gives an unknown market something to refer to, since the method returns a reference.
    static const std::vector<RefData> empty;
    const auto found = refDataByMarket.find(market);
    return found == refDataByMarket.end() ? empty : found->second;
}

// Both ends are inclusive, and a last_trade_date of 0 means no end. With 20200102 to 20231229, the
// date 20231229 is listed and 20240102 is not. A list_date of 0 means not listed on any date.
bool RefDataTool::is_listed(const std::string& symbol, int32_t tradeDate) const {
    const RefData* ref = findRefData(symbol);
    return ref && ref->list_date != 0 && tradeDate >= ref->list_date &&
           (ref->last_trade_date == 0 || ref->last_trade_date >= tradeDate);
}

// Reads the history without asking for a reference record. The last flag stays in force for all
// later dates.
bool RefDataTool::is_ST(const std::string& symbol, int32_t tradeDate) const {
    const auto found = stHistory.find(symbol);
    if (found == stHistory.end() || found->second.empty()) return false;
    return flagOn(found->second, tradeDate, false);
}

// True guarantees a non-empty history for the symbol. The callers rely on that when they use
// suspendHistory.at() and read the last entry without a check.
bool RefDataTool::usesSuspendHistory(const RefData& refData) const {
    if (!marketSession || !marketSession->hasSessionOption(refData, kSuspendSessionOption)) return false;
    const auto found = suspendHistory.find(refData.symbol);
    return found != suspendHistory.end() && !found->second.empty();
}

bool RefDataTool::is_suspend(const std::string& symbol, int32_t tradeDate) const {
    const RefData* ref = findRefData(symbol);
    if (!ref || !marketSession) return true;
    if (marketSession->is_not_trade_date(tradeDate, ref->trade_market, true)) return true;
    // With history in use, a date before the first flag counts as suspended, unlike the ST flag.
    if (usesSuspendHistory(*ref)) return flagOn(suspendHistory.at(symbol), tradeDate, true);
    // Without history, an instrument counts as suspended just after its last trade date. A
    // last_trade_date of 0 gives false.
    return tradeDate >= ref->list_date && ref->last_trade_date != 0 && ref->last_trade_date < tradeDate;
}

// The first date of the run of true flags that ends at `from`, then the trade date before it.
int32_t RefDataTool::nearestBackwardSuspended(const FlagHistory& history, FlagHistory::const_iterator from,
                                              const std::string& market) const {
    // Consecutive true entries form one suspension. With {0105: false, 0110: true, 0112: true} and
    // `from` at 0112, the walk stops at 0110, so the search starts before 0110 and not before
    // 0112. Testing for begin first keeps std::prev valid.
    auto start = from;
    while (start != history.begin() && std::prev(start)->second) --start;
    return marketSession->get_prev_trade_date(start->first, market, true);
}

int32_t RefDataTool::nearestBackwardWithHistory(const FlagHistory& history, int32_t tradeDate,
                                                const std::string& market) const {
    const auto after = history.upper_bound(tradeDate);
    // Nothing is known before the first flag, so there is no earlier date to offer.
    if (after == history.begin()) return 0;
    const auto inForce = std::prev(after);
    if (!inForce->second) return marketSession->get_nearest_trade_date(tradeDate, market, true, true);
    return nearestBackwardSuspended(history, inForce, market);
}

int32_t RefDataTool::nearestForwardWithHistory(const FlagHistory& history, int32_t tradeDate,
                                               const std::string& market) const {
    const auto after = history.upper_bound(tradeDate);
    // Past the last entry its flag holds for good: a suspension there has no known end and gives
    // 0, otherwise the calendar alone decides.
    if (after == history.end()) {
        if (history.rbegin()->second) return 0;
        return marketSession->get_nearest_trade_date(tradeDate, market, false, true);
    }
    if (after == history.begin()) return after->first;
    if (!after->second) return marketSession->get_nearest_trade_date(after->first, market, false, true);
    // Trading now with a suspension ahead. The next trade date counts if it falls before the
    // suspension starts: with a start of 20240110, 20240109 is returned, but 20240110 is rejected
    // and the search goes on to the end of the suspension.
    if (!std::prev(after)->second) {
        const int32_t next = marketSession->get_nearest_trade_date(tradeDate, market, false, true);
        if (next < after->first) return next;
    }
    // Further true entries only prolong the suspension, so the first false one marks the
    // resumption; without one the answer is 0.
    const auto resume = std::find_if(std::next(after), history.end(), [](const auto& entry) { return !entry.second; });
    if (resume == history.end()) return 0;
    return marketSession->get_nearest_trade_date(resume->first, market, false, true);
}

int32_t RefDataTool::get_nearest_trade_date(int32_t tradeDate, const std::string& symbol, bool before) const {
    const RefData* ref = findRefData(symbol);
    if (!ref || !marketSession) return 0;
    const std::string& market = ref->trade_market;
    if (!is_listed(symbol, tradeDate)) {
        // Looking forward, an instrument that is not listed on the date has no answer. Looking
        // back works after the last trade date: with a last date of 20231229, asking for 20240105
        // searches back from 20231229. That date cannot be 0 here, because is_listed would then
        // have been true.
        if (!before || ref->list_date == 0 || tradeDate < ref->list_date) return 0;
        return marketSession->get_nearest_trade_date(ref->last_trade_date, market, true, true);
    }
    if (!usesSuspendHistory(*ref)) return marketSession->get_nearest_trade_date(tradeDate, market, before, true);
    const FlagHistory& history = suspendHistory.at(symbol);
    return before ? nearestBackwardWithHistory(history, tradeDate, market)
                  : nearestForwardWithHistory(history, tradeDate, market);
}

std::vector<std::string> RefDataTool::get_nearest_report(int32_t tradeDate, const std::string& marketOrSymbol) const {
    if (marketOrSymbol != "CS" && !endsWith(marketOrSymbol, ".CS"))
        throw std::logic_error("unsupported market or symbol, now only support ['CS'] or ['*.CS']");
    // Keeps month and day: 20240430 gives 430 and so Q4, 20240501 gives 501 and so Q1 and Q4,
    // 20240901 gives Q2 and 20241101 gives Q3.
    const int32_t monthDay = tradeDate % 10000;
    if (monthDay < 501) return {"Q4"};
    if (monthDay < 901) return {"Q1", "Q4"};
    if (monthDay < 1101) return {"Q2"};
    return {"Q3"};
}

// A set needs a reference record of its own as well as a constituent entry; either one missing
// makes it unknown.
const algo::ConstIndexInfo* RefDataTool::findSet(const std::string& set) const {
    if (!findRefData(set)) return nullptr;
    const auto found = constIndexByCode.find(set);
    return found == constIndexByCode.end() ? nullptr : &found->second;
}

std::vector<std::string> RefDataTool::setMembers(const algo::ConstIndexInfo& info, bool wholeHistory,
                                                 int32_t tradeDate, bool keepLeavers) const {
    // The ordered set removes duplicates and makes the result sorted, which decides what
    // get_continuous_symbol sees first.
    std::set<std::string> members;
    for (const auto& [date, change] : info.tradeDateInfos) {
        // Stopping here relies on the changes being in ascending date order. If A joins on
        // 20240102 and leaves on 20240201, the replay gives A for 20240115 and nothing for
        // 20240301, unless keepLeavers is set.
        if (!wholeHistory && date > tradeDate) break;
        for (const auto& [symbol, joins] : change.constituents) {
            if (symbol.empty()) continue;
            if (joins || keepLeavers)
                members.insert(symbol);
            else
                members.erase(symbol);
        }
    }
    return {members.begin(), members.end()};
}

// Any date of 0 or below replays the whole history; `all` also keeps symbols that have left.
std::vector<std::string> RefDataTool::get_symbols_by_set(const std::string& set, int32_t tradeDate, bool all) const {
    const algo::ConstIndexInfo* info = findSet(set);
    if (!info) return {};
    return setMembers(*info, tradeDate <= 0, tradeDate, all);
}

int32_t RefDataTool::visitSetMembers(const std::string& set, int32_t tradeDate, const SymbolVisitor& visitor) const {
    const algo::ConstIndexInfo* info = findSet(set);
    if (!info) return kNotExist;
    // Only 0 selects the whole history here, whereas get_symbols_by_set takes negative dates that
    // way too. A visitor that stops early still leads to the result 0.
    for (const std::string& symbol : setMembers(*info, tradeDate == 0, tradeDate, false))
        if (!visitor(symbol)) break;
    return 0;
}

// The visitor stops at once, so the answer is the member that sorts first, or an empty string for
// an unknown or empty set.
std::string RefDataTool::get_continuous_symbol(const std::string& symbol, int32_t tradeDate) const {
    std::string first;
    visitSetMembers(symbol, tradeDate, [&first](const std::string& member) {
        first = member;
        return false;
    });
    return first;
}

std::vector<std::string> RefDataTool::get_appointed_symbols(const std::string& appoint, int32_t tradeDate) const {
    static const std::set<std::string> kMainSets{"Z0", "Z1", "M0", "M1", "M3", "M6"};
    static const std::set<std::string> kMonths{"Y1", "Y2", "Y3", "Y4", "Y5", "Y6",
                                               "Y7", "Y8", "Y9", "Y10", "Y11", "Y12"};
    std::vector<std::string> out;
    if (kMainSets.count(appoint)) {
        visitSetMembers("MI.SET", tradeDate, [&](const std::string& member) {
            // The code may appear anywhere in the member's name.
            if (member.find(appoint) != std::string::npos) out.push_back(member);
            return true;
        });
        return out;
    }
    // Checked before the parse below, so std::stoi sees nothing but the digits 1 to 12.
    if (!kMonths.count(appoint)) throw WexException("appointed contract set not exist: '" + appoint + "'");
    const std::string month = twoDigits(std::stoi(appoint.substr(1)));
    // For 20240315 this is 24. With "Y3" the month is "03", so a contract name is the prefix
    // followed by "2403.CF".
    const int32_t year = (tradeDate / 10000) % 100;
    for (const std::string& product : productSymbols) {
        // The last four characters are cut off to get the prefix, so a product this short would
        // leave none.
        if (product.size() <= 4) continue;
        const std::string prefix = product.substr(0, product.size() - 4);
        const std::string contract = prefix + twoDigits(year) + month + ".CF";
        const RefData* ref = findRefData(contract);
        // This year's contract wins while it has not passed its last trade date; otherwise next
        // year's is tried, which must also be listed already. The modulo below turns year 99 into
        // 00.
        if (ref && ref->last_trade_date >= tradeDate) {
            out.push_back(contract);
            continue;
        }
        const std::string nextYear = prefix + twoDigits((year + 1) % 100) + month + ".CF";
        const RefData* later = findRefData(nextYear);
        if (later && later->last_trade_date >= tradeDate && later->list_date <= tradeDate) out.push_back(nextYear);
    }
    return out;
}

}  // namespace Tavrin
