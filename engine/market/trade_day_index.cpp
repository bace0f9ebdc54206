/*
 * Merges closes and trading dates by market name into one record per market, then answers day
 * queries from it. Where the date span is small enough the constructor adds a bitmap, which
 * isTradingDay tests directly; otherwise it searches the sorted dates, as nextTradingDay does in
 * either case. The incoming dates must therefore be ascending.
 */
#include "engine/market/trade_day_index.h"

#include <algorithm>

namespace algo {

namespace {

// Past this many yyyymmdd values (about four centuries) a market keeps only its sorted dates.
constexpr int64_t kMaxBitSpan = int64_t{1} << 22;

}  // namespace

bool TradeDayIndex::Market::isTradingDay(int32_t date) const {
    if (bits.empty()) return std::binary_search(dates.begin(), dates.end(), date);
    const int64_t offset = int64_t{date} - firstDate;
    // Checked before indexing: a negative offset cast to size_t would point far outside the
    // bitmap.
    if (offset < 0 || offset >= static_cast<int64_t>(bits.size()) * 64) return false;
    // With firstDate 20210104, the date 20210203 has offset 99: word 1, bit 35.
    return (bits[static_cast<size_t>(offset >> 6)] >> (offset & 63)) & 1U;
}

int32_t TradeDayIndex::Market::nextTradingDay(int32_t date) const {
    const auto next = std::upper_bound(dates.begin(), dates.end(), date);
    return next == dates.end() ? 0 : *next;
}

TradeDayIndex::TradeDayIndex(const std::unordered_map<std::string, int64_t>& closeByMarket,
                             const std::map<std::string, std::vector<int32_t>>& datesByMarket,
                             const std::map<std::string, bool>& eightDigitKeysByMarket) {
    std::map<std::string, Market> byName;
    // A market present in only one input still gets a record, with no close or no dates.
    for (const auto& [name, close] : closeByMarket) {
        Market& market = byName[name];
        market.hasClose = true;
        market.closeSec = close;
    }
    for (const auto& [name, dates] : datesByMarket) {
        Market& market = byName[name];
        market.dates = dates;
        const auto keys = eightDigitKeysByMarket.find(name);
        market.eightDigitKeys = keys != eightDigitKeysByMarket.end() && keys->second;
        if (dates.empty()) continue;
        const int64_t span = int64_t{dates.back()} - dates.front() + 1;
        if (span > kMaxBitSpan) continue;
        market.firstDate = dates.front();
        // Rounded up to whole words: a span of 100 takes (100 + 63) / 64 = 2.
        market.bits.assign(static_cast<size_t>((span + 63) / 64), 0);
        for (int32_t date : dates) {
            const int64_t offset = int64_t{date} - market.firstDate;
            market.bits[static_cast<size_t>(offset >> 6)] |= uint64_t{1} << (offset & 63);
        }
    }
    for (auto& [name, market] : byName) {
        market.name = name;
        markets.push_back(std::move(market));
    }
}

const TradeDayIndex::Market* TradeDayIndex::find(const std::string& market) const {
    for (const Market& candidate : markets) {
        if (candidate.name == market) return &candidate;
    }
    return nullptr;
}

}  // namespace algo
