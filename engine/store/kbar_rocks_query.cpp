// The quote queries and statistics of the local bar and quote store.

#include <sstream>
#include <unordered_set>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

// The tick window of a date: midnight through 16:59:59.000, both included.
const std::string kTickDayStart = "-000000-000";
// The bound is compared bytewise with full keys: a tick at 16:59:59.000 is still inside, one at
// 16:59:59.001 sorts after it and is left out.
const std::string kTickDayEnd = "-165959-000";

bool hasLastPrice(const Quote& quote) { return Tavrin::PriceUtil::valid_price(quote.high); }

// Zero is refused on its own besides the validity test, so a tick whose settle is still 0 is
// passed over and the scan goes on to older ones.
bool hasSettlePrice(const Quote& quote) {
    return Tavrin::PriceUtil::valid_price(quote.settle) && !Tavrin::PriceUtil::is_zero(quote.settle);
}

// A key cut at "_": the symbol before the first, the time up to the next (or the end).
bool splitTickKey(const std::string& key, std::string& symbol, std::string& time) {
    // In "600000.CS_20200103-093000-000" the first "_" is at 9 and there is no second, so the
    // symbol is the first nine characters and the time is all the rest. The outputs are already
    // written when an empty piece makes the answer false.
    const size_t cut = key.find('_');
    if (cut == std::string::npos) return false;
    const size_t next = key.find('_', cut + 1);
    symbol = key.substr(0, cut);
    time = key.substr(cut + 1, next == std::string::npos ? std::string::npos : next - cut - 1);
    return !symbol.empty() && !time.empty();
}

}  // namespace

int32_t KBarRocksProxy::getLastQuote(int32_t tradeDate, const std::string& symbol, Quote& quote) {
    return findTick(tradeDate, symbol, quote, hasLastPrice);
}

int32_t KBarRocksProxy::getSettleQuote(int32_t tradeDate, const std::string& symbol, Quote& quote) {
    return findTick(tradeDate, symbol, quote, hasSettlePrice);
}

int32_t KBarRocksProxy::findTick(int32_t tradeDate, const std::string& symbol, Quote& quote,
                                 bool (*passes)(const Quote&)) {
    // A missing table is told apart from a table without a passing tick: the first answers
    // ENO_DATA_RD_EXCEPTION before any scan, the second ENO_DATA_NOT_EXSIT after it.
    const std::string table = tickTableName(tradeDate);
    if (!handle_->hasTable(table)) {
        ALGO_LOG_FAILURE(table << " not exist!");
        return Tavrin::ENO_DATA_RD_EXCEPTION;
    }
    const std::string prefix = symbol + "_" + std::to_string(tradeDate);
    bool found = false;
    // The walk goes from the newest key to the oldest. The callback returns true to go on and
    // false to stop, so an undecodable or failing tick costs one step and the first passing one
    // ends the scan.
    const int32_t rc = handle_->rtravel(
        prefix + kTickDayStart, prefix + kTickDayEnd,
        [&](const std::string& key, const std::string& value) {
            std::string keySymbol, time;
            if (!splitTickKey(key, keySymbol, time)) return true;
            // Each candidate starts from a copy of the caller's quote. Fields missing in the
            // record thus keep the caller's values, and a rejected tick leaves no trace in the
            // output.
            Quote tick = quote;
            if (!CSVFormat::doubleString2Quote(value, time, keySymbol, tick) || !passes(tick)) return true;
            quote = std::move(tick);
            found = true;
            return false;
        },
        table);
    // Only a negative code counts as a scan failure; for any other the result depends on found
    // alone.
    if (rc < 0) {
        ALGO_LOG_FAILURE("tick scan failed|table=" << table << "|tradedate=" << tradeDate << "|symbol=" << symbol
                                                   << "|ret=" << rc);
        return rc;
    }
    return found ? 0 : Tavrin::ENO_DATA_NOT_EXSIT;
}

int32_t KBarRocksProxy::getDailySymbols(int32_t tradeDate, int32_t kind, int32_t periodMinutes,
                                        std::vector<std::string>& symbols) {
    // The keys begin with the date, so the prefix selects one day and the second piece is the
    // symbol. A key without a "_" ends the walk, and symbols gathered before it stay in the
    // output. The scan's code goes to the log only.
    const int32_t rc = handle_->prefixTravel(
        std::to_string(tradeDate),
        [&](const std::string& key, const std::string&) {
            const std::vector<std::string> pieces = kiv::RZ_Util::split(key, "_");
            if (pieces.size() < 2) {
                ALGO_LOG_FAILURE("size error!|key=" << key);
                return false;
            }
            symbols.push_back(pieces[1]);
            return true;
        },
        barTableName(kind, periodMinutes));
    KIV_CLOG("logic", info) << "result:" << rc << std::endl;
    return 0;
}

int32_t KBarRocksProxy::getStatics(int32_t tradeDate, const std::vector<std::string>& markets,
                                   std::map<std::string, int32_t>& counts) {
    std::ostringstream asked;
    for (const std::string& market : markets) asked << market << " ";
    KIV_CLOG("logic", info) << "tradedate:" << tradeDate << "|marketnames:" << asked.str() << std::endl;
    const std::unordered_set<std::string> wanted(markets.begin(), markets.end());
    const std::string dateText = std::to_string(tradeDate);
    // The upper bound works because storable symbols hold no byte above "z": "20200103_600000.CS"
    // sorts below "20200103_zzzzzz", while keys of 20200104 sort above it.
    const int32_t rc = handle_->travel(
        dateText, dateText + "_zzzzzz",
        [&](const std::string& key, const std::string&) {
            const std::vector<std::string> pieces = kiv::RZ_Util::split(key, "_");
            if (pieces.size() != 2) return true;
            std::string market;
            // The string is new for each key because getMarketBySymbol leaves it untouched on
            // failure; a shared one would count a malformed symbol under the market of the key
            // before.
            getMarketBySymbol(pieces[1], market);
            // Counts add to what the map already holds, so a caller who wants one day's totals
            // passes an empty map. An asked market without groups gets no entry.
            if (wanted.count(market) != 0) ++counts[market];
            return true;
        },
        barTableName(kBarKindDay, 0));
    if (rc < 0) {
        ALGO_LOG_FAILURE("travelRecord failed|rt=" << rc << "|" << tradeDate);
        return rc;
    }
    std::ostringstream summary;
    for (const auto& [market, count] : counts) summary << " [" << market << "]=[" << count << "] ";
    KIV_CLOG("logic", info) << "travelRecord success|" << summary.str() << std::endl;
    return 0;
}

}  // namespace algo
