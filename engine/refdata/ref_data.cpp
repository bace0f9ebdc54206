/*
 * Keeps one record per symbol in a hash map for look-ups and filtered lists, beside a plain list
 * in the order given. Both are replaced together under the write lock, and the change count moves
 * after them, which ties a reader's derived values to the content they came from. The filtered
 * queries share one collect-and-sort helper, since the map has no useful order of its own. The
 * configuration reader fills only the map, turning texts into numbers through the two lenient
 * number readers defined here.
 */
#include "engine/refdata/ref_data.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "framework/log/rz_log.h"

namespace algo {

namespace {

// Copies the matching records and sorts the copies. The map's iteration order is unspecified, so
// without the sort the same content could come back in a different order. It takes no lock itself:
// the caller must hold one for the whole call.
template <typename Match, typename Less>
std::vector<RefData> collectSorted(const std::unordered_map<std::string, RefData>& bySymbol, Match match, Less less) {
    std::vector<RefData> out;
    for (const auto& entry : bySymbol) {
        if (match(entry.second)) out.push_back(entry.second);
    }
    std::stable_sort(out.begin(), out.end(), less);
    return out;
}

bool bySymbolText(const RefData& a, const RefData& b) { return a.symbol < b.symbol; }

// The text after blanks and one '+' (a '-' stays for the number reader).
const char* skipLead(const std::string& text, const char*& end) {
    // std::from_chars skips neither blanks nor a leading '+', so both are passed over here; end is
    // set for the caller as the limit of its own reading.
    const char* p = text.data();
    end = p + text.size();
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (p != end && *p == '+') ++p;
    return p;
}

}  // namespace

// Text after the number is ignored, so " +2.5e1x" gives 25. Empty text, text with no leading
// number and a value outside the range of double all give 0, so a caller can't tell these from a
// written 0.
double leadingDouble(const std::string& text) {
    const char* end = nullptr;
    const char* p = skipLead(text, end);
    double value = 0;
    const auto result = std::from_chars(p, end, value, std::chars_format::general);
    return result.ec == std::errc() ? value : 0;
}

int64_t leadingInteger(const std::string& text) {
    const char* end = nullptr;
    const char* p = skipLead(text, end);
    bool negative = false;
    // The sign is taken off before the prefix test, because from_chars knows no "0x" and the
    // prefix has to be found right after the sign. "-0x1F" becomes negative, base 16, digits "1F",
    // and so -31; "12.9" stops at the point and gives 12.
    if (p != end && *p == '-') {
        negative = true;
        ++p;
    }
    int base = 10;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    int64_t value = 0;
    const auto result = std::from_chars(p, end, value, base);
    // Covers a lack of digits, as in a bare "0x", and a value too large for int64_t.
    if (result.ec != std::errc()) return 0;
    return negative ? -value : value;
}

int32_t IRefData::getRefData(const std::string& symbol, RefData& out) const {
    kiv::RZ_RWLock::RLock guard(lock);
    const auto found = bySymbol.find(symbol);
    if (found == bySymbol.end()) return Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND;
    out = found->second;
    return Tavrin::ENO_SUCC;
}

bool IRefData::readRefData(const std::string& symbol, const std::function<void(const RefData&)>& read) const {
    kiv::RZ_RWLock::RLock guard(lock);
    const auto found = bySymbol.find(symbol);
    if (found == bySymbol.end()) return false;
    read(found->second);
    return true;
}

void IRefData::setRefData(const std::vector<RefData>& given) {
    // The new map and list are built before the lock is taken, so readers wait only for two swaps
    // and the count. The guard is declared last and so released first, which means the old
    // content, by then in fresh and copy, is freed after the lock is gone.
    std::unordered_map<std::string, RefData> fresh;
    fresh.reserve(given.size());
    for (const RefData& record : given) fresh[record.symbol] = record;
    std::vector<RefData> copy = given;
    kiv::RZ_RWLock::WLock guard(lock);
    bySymbol.swap(fresh);
    records.swap(copy);
    noteChange();
}

std::vector<RefData> IRefData::getRefDataByMarket(const std::string& marketName) const {
    kiv::RZ_RWLock::RLock guard(lock);
    return collectSorted(
        bySymbol, [&](const RefData& r) { return r.marketName == marketName; },
        [](const RefData& a, const RefData& b) {
            // Symbol breaks ties within an exchange: (B, 1), (A, 2), (A, 1) come out as (A, 1),
            // (A, 2), (B, 1).
            return a.exchange != b.exchange ? a.exchange < b.exchange : a.symbol < b.symbol;
        });
}

std::vector<RefData> IRefData::getRefDataByMarketExchange(const std::string& marketName,
                                                          const std::string& exchange) const {
    kiv::RZ_RWLock::RLock guard(lock);
    return collectSorted(
        bySymbol, [&](const RefData& r) { return r.marketName == marketName && r.exchange == exchange; },
        bySymbolText);
}

std::vector<RefData> IRefData::getRefDataByProduct(const std::string& productName) const {
    kiv::RZ_RWLock::RLock guard(lock);
    return collectSorted(bySymbol, [&](const RefData& r) { return r.productName == productName; }, bySymbolText);
}

std::vector<RefData> IRefData::getAllRefData() const {
    kiv::RZ_RWLock::RLock guard(lock);
    return records;
}

std::vector<std::string> IRefData::getTradeMarkets(const std::vector<std::string>& symbols) const {
    // The set both removes duplicates and gives the ascending order. No lock is held here, since
    // getRefData takes the read lock for each symbol and holding it around the loop would nest it.
    std::set<std::string> markets;
    for (const std::string& symbol : symbols) {
        RefData record;
        if (getRefData(symbol, record) == Tavrin::ENO_SUCC) markets.insert(record.tradeMarket);
    }
    return {markets.begin(), markets.end()};
}

namespace {

RefData readConfiguredSymbol(const kiv::RZ_Config& config, const std::string& symbol) {
    // Parameter paths have the form "/main/symbols/600000.CS<lot_size>". An absent parameter reads
    // as its fallback text: lot size becomes 1, while the other numbers become 0.
    const std::string base = "/main/symbols/" + symbol + "<";
    auto text = [&](const char* parameter, const char* fallback = "") {
        return config.get(base + parameter + ">", fallback);
    };
    RefData record;
    record.symbol = symbol;
    record.exchange = text("exchange");
    record.marketName = text("marketName");
    record.currency = text("currency");
    record.fxCurrency = text("fx_currency");
    record.lotSize = leadingDouble(text("lot_size", "1"));
    record.name = text("name");
    record.tplus = static_cast<int32_t>(leadingInteger(text("t_plus", "0")));
    record.tickTable = text("tick_table");
    record.valuePerUnit = leadingDouble(text("value_per_unit"));
    record.marginRate = leadingDouble(text("margin_rate"));
    record.commissionFee = leadingDouble(text("commission_fee"));
    record.minimalCommissionFee = leadingDouble(text("minimal_commission_fee"));
    // Only a leading integer of exactly 1 switches this on; "true" reads as 0 and "2" isn't 1, so
    // both leave it off.
    record.shortSellable = leadingInteger(text("short_sellable", "0")) == 1;
    return record;
}

}  // namespace

bool ConfigRefData::init(const kiv::RZ_Config& config) {
    try {
        for (const std::string& symbol : config.subDomainNames("/main/symbols")) {
            bySymbol[symbol] = readConfiguredSymbol(config, symbol);
            // Counted per symbol, not once at the end, so records stored before an exception have
            // already moved the count.
            noteChange();
        }
        return true;
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    } catch (...) {
        ALGO_LOG_FAILURE("unknown exception.");
    }
    return false;
}

}  // namespace algo
