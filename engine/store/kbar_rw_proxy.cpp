/*
 * Supplies the naming and symbol rules that the stores share, and the answers of a store that
 * leaves an operation out. Writers and readers derive table names through the same functions, so a
 * kind and period lead to the same table on both sides. Symbols pass a byte check before they
 * become part of a key, which keeps key splitting and range bounds working. The functions keep no
 * state.
 */
#include "engine/store/kbar_rw_proxy.h"

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "framework/log/rz_log.h"

namespace algo {

int32_t doNotSupport() { return Tavrin::ENO_DO_NOT_SUPPORT; }

// An unknown kind or period gives an empty name and no log line, so the caller has to deal with
// it. Minute tables exist for 1, 5, 15, 30 and 60 only.
std::string barTableName(int32_t kind, int32_t periodMinutes) {
    if (kind == kBarKindDay) return "t_kbar_day";
    if (kind != kBarKindMinute) return "";
    switch (periodMinutes) {
        case 1: return "t_kbar_1min";
        case 5: return "t_kbar_5min";
        case 15: return "t_kbar_15min";
        case 30: return "t_kbar_30min";
        case 60: return "t_kbar_60min";
        default: return "";
    }
}

std::string barTableNameBySeconds(int64_t periodSeconds) {
    // The day is tested first because 86400 would fail the 3600 limit below.
    if (periodSeconds == 86400) return barTableName(kBarKindDay, 0);
    // 300 seconds becomes 5 and "t_kbar_5min"; 90 fails the whole-minute test here; 120 passes it
    // but gets "" from barTableName, which has no 2-minute table. The upper limit also keeps the
    // narrowing cast in range.
    if (periodSeconds <= 0 || periodSeconds % 60 != 0 || periodSeconds > 3600) return "";
    return barTableName(kBarKindMinute, static_cast<int32_t>(periodSeconds / 60));
}

std::string tickTableName(int32_t tradeDate) { return kTickTablePrefix + std::to_string(tradeDate); }

int32_t getMarketBySymbol(const std::string& symbol, std::string& market) {
    const size_t dot = symbol.find('.');
    // "600000.CS" has its dot at 6 and gives "CS"; "600000" and "600000." are both refused, so a
    // success never yields an empty market.
    if (dot == std::string::npos || dot + 1 == symbol.size()) {
        ALGO_LOG_FAILURE("invalid symbol style: " << symbol);
        return Tavrin::ENO_SYMBOL_ERROR_STYLE;
    }
    market = symbol.substr(dot + 1);
    return 0;
}

bool isStorableSymbol(const std::string& symbol) {
    if (symbol.empty()) return false;
    for (unsigned char c : symbol) {
        // 0x7A is "z", the byte the scans' "_zzzzzz" bound is built from, so no accepted byte
        // sorts above it. A "_" would add a piece when a reader splits the key.
        if (c < 0x21 || c > 0x7A || c == '_') return false;
    }
    return true;
}

// These defaults ignore their arguments, so outputs stay as the caller passed them. A store
// overrides just the operations it offers.
int32_t KBarRWProxy::save(const KBar&, int32_t, int32_t) { return doNotSupport(); }
int32_t KBarRWProxy::saveCeilFloor(const RefData&, const KBarCeilFloor&) { return doNotSupport(); }
int32_t KBarRWProxy::saveTick(const Quote&) { return doNotSupport(); }
int32_t KBarRWProxy::saveBarGroupBin(int32_t, const KBarGroupBin&) { return doNotSupport(); }
int32_t KBarRWProxy::saveBarGroup(int32_t, const KBarGroup&) { return doNotSupport(); }
int32_t KBarRWProxy::getSettleQuote(int32_t, const std::string&, Quote&) { return doNotSupport(); }
int32_t KBarRWProxy::getLastQuote(int32_t, const std::string&, Quote&) { return doNotSupport(); }
int32_t KBarRWProxy::load(const RefData&, int32_t, int32_t, int64_t, int64_t, KBarList&, int32_t) {
    return doNotSupport();
}
int32_t KBarRWProxy::loadTradeDayBarSet(int32_t, int32_t, int32_t, const std::vector<std::string>&, KBarList&,
                                        int32_t) {
    return doNotSupport();
}
int32_t KBarRWProxy::loadMulMarketDailyBar(int32_t, int32_t, const std::vector<std::string>&, DailyBarsBySymbol&) {
    return doNotSupport();
}
int32_t KBarRWProxy::loadMulMarketCeilFloor(int32_t, int32_t, const std::vector<std::string>&, CeilFloorsBySymbol&) {
    return doNotSupport();
}
int32_t KBarRWProxy::getStatics(int32_t, const std::vector<std::string>&, std::map<std::string, int32_t>&) {
    return doNotSupport();
}
int32_t KBarRWProxy::getDailySymbols(int32_t, int32_t, int32_t, std::vector<std::string>&) { return doNotSupport(); }

}  // namespace algo
