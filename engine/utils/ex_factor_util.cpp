/*
 * Stores ex-rights events with the ST and suspension histories of symbols, and derives holdings
 * after an event and daily price limits from them. setData fills the maps under the exclusive
 * lock, then rebuilds limitIndex, the per-symbol summary behind the ratio, ST, suspension and
 * limit queries. Queries that also need reference data call listingOn first, with no lock held,
 * and pass its result on to helpers that expect the caller to hold the shared lock. Look-ups of
 * events by instant or by date go to their own maps and copy the result out.
 */
#include "engine/utils/ex_factor_util.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "tavrin/time_util.h"
#include "common/eno_codes.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/utils/price_round.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

using Tavrin::PriceUtil;

// Market code whose symbols are settled at the close and follow their suspension history.
const std::string kMarketCS = "CS";
// The session kind of instruments that follow their suspension history.
constexpr int32_t kSuspensionHistoryKind = 1;

// The flag of the latest entry dated on or before the date; none when every entry is later.
std::optional<bool> latestOnOrBefore(const ExFactorUtil::DateFlags& flags, int32_t date) {
    // upper_bound finds the first entry after the date, so the one before it applies. With entries
    // 20210104 true and 20210111 false, 20210108 yields true and 20210111 yields false; 20210101
    // has no earlier entry and yields none.
    auto after = flags.upper_bound(date);
    if (after == flags.begin()) return std::nullopt;
    return std::prev(after)->second;
}

int64_t dayStartMs(int32_t date) { return Tavrin::TimeUtil::date_to_ms(std::to_string(date)); }

// The calendar date of an instant as YYYYMMDD; 0 when it has none.
int32_t calendarDate(int64_t ms) {
    const std::string text = Tavrin::TimeUtil::get_date_from_ms(ms);
    int32_t date = 0;
    // from_chars leaves date untouched when the text does not start with a number, so the initial
    // 0 becomes the "no date" result that rebuildLimitIndex tests for.
    std::from_chars(text.data(), text.data() + text.size(), date);
    return date;
}

}  // namespace

void ExFactorUtil::setData(const std::vector<ExFactor>& exFactors, const History& st, const History& suspend,
                           bool replace) {
    // Dates are worked out before the lock: the conversions are the slow part.
    std::vector<int32_t> dates;
    dates.reserve(exFactors.size());
    // One date for each event, including those without a symbol that are skipped later, so that
    // dates[i] belongs to exFactors[i].
    for (const ExFactor& exFactor : exFactors) dates.push_back(calendarDate(exFactor.exDate));

    std::unique_lock<std::shared_mutex> guard(lock);
    if (replace) {
        exFactorsBySymbol.clear();
        exFactorsByDate.clear();
        stHistory.clear();
        suspendHistory.clear();
    }
    for (size_t i = 0; i < exFactors.size(); ++i) {
        const ExFactor& exFactor = exFactors[i];
        if (exFactor.symbol.empty()) continue;
        exFactorsBySymbol[exFactor.symbol][exFactor.exDate] = exFactor;
        exFactorsByDate[dates[i]].push_back(exFactor);
    }
    stHistory = st;
    suspendHistory = suspend;
    allExFactors = exFactors;
    // Must come after the histories are assigned: the index holds pointers into them, and the
    // assignments may have destroyed what the old pointers referred to.
    rebuildLimitIndex();
}

void ExFactorUtil::rebuildLimitIndex() {
    limitIndex.clear();
    for (const auto& [symbol, flags] : stHistory) {
        if (!flags.empty()) limitIndex[symbol].st = &flags;
    }
    for (const auto& [symbol, flags] : suspendHistory) {
        // Empty histories get no pointer. isSuspendIn reads a history without a suitable entry as
        // suspended, so an empty one would otherwise suspend the symbol on every date instead of
        // leaving the decision to its listing dates.
        if (!flags.empty()) limitIndex[symbol].suspend = &flags;
    }
    for (const auto& [symbol, byInstant] : exFactorsBySymbol) {
        for (const auto& [exDate, exFactor] : byInstant) {
            // Only an event at the very start of its day is that day's event.
            const int32_t date = calendarDate(exDate);
            // The date is converted back to its day's start and compared with the instant; an
            // event later in the day stays reachable through getExFactor but does not affect the
            // ratio.
            if (date != 0 && dayStartMs(date) == exDate) limitIndex[symbol].ratios[date] = exFactor.exFactor;
        }
    }
}

// The caller must hold the lock for as long as it uses the pointer, since setData clears the
// index.
const ExFactorUtil::LimitEntry* ExFactorUtil::limitEntry(const std::string& symbol) const {
    auto found = limitIndex.find(symbol);
    return found == limitIndex.end() ? nullptr : &found->second;
}

int32_t ExFactorUtil::getExFactor(const std::string& symbol, int64_t exDateMs, ExFactor& out) const {
    std::shared_lock<std::shared_mutex> guard(lock);
    auto symbolEntry = exFactorsBySymbol.find(symbol);
    if (symbolEntry == exFactorsBySymbol.end()) return Tavrin::ENO_EX_FACTOR_NOT_EXSIT;
    auto found = symbolEntry->second.find(exDateMs);
    if (found == symbolEntry->second.end()) return Tavrin::ENO_EX_FACTOR_NOT_EXSIT;
    out = found->second;
    return Tavrin::ENO_SUCC;
}

int32_t ExFactorUtil::calcDiviByExFactor(const ExFactor& exFactor, double qty, double& newQty, double& exPrice,
                                         double& cash, bool withPlacement) {
    // For 1000 shares with divCash 0.5, divShare 0.2, trabShare 0.3, placeRate 0.1 and placePrice
    // 4, cash starts at 500 and 500 shares are added. With placement another 100 shares are added
    // for 400, giving newQty 1600 and cash 100.
    double received = 0;
    if (!PriceUtil::is_zero(exFactor.divCash)) received += qty * exFactor.divCash;
    double added = 0;
    if (!PriceUtil::is_zero(exFactor.divShare)) added += qty * exFactor.divShare;
    if (!PriceUtil::is_zero(exFactor.trabShare)) added += qty * exFactor.trabShare;
    if (withPlacement && !PriceUtil::is_zero(exFactor.placeRate)) {
        added += qty * exFactor.placeRate;
        received -= qty * exFactor.placeRate * exFactor.placePrice;
    }
    // std::round on the double: half away from zero, and no integer type a NaN or a huge
    // count could overflow.
    newQty = std::round(added) + qty;
    exPrice = exFactor.exPrice;
    cash = received;
    return Tavrin::ENO_SUCC;
}

int32_t ExFactorUtil::calcDivi(const std::string& symbol, int64_t exDateMs, double qty, double& newQty,
                               double& exPrice, double& cash, bool withPlacement) const {
    ExFactor exFactor;
    // getExFactor copies the event and releases the lock on return, so the logging and arithmetic
    // below run without it.
    const int32_t code = getExFactor(symbol, exDateMs, exFactor);
    KIV_CLOG("logic", debug) << "exFactor == " << exFactor.writeToJsonString() << std::endl;
    if (code != Tavrin::ENO_SUCC) return code;
    return calcDiviByExFactor(exFactor, qty, newQty, exPrice, cash, withPlacement);
}

int32_t ExFactorUtil::getExFactorsByDate(int32_t date, std::vector<ExFactor>& out) const {
    std::shared_lock<std::shared_mutex> guard(lock);
    auto found = exFactorsByDate.find(date);
    if (found == exFactorsByDate.end()) {
        out.clear();
    } else {
        out = found->second;
    }
    return Tavrin::ENO_SUCC;
}

double ExFactorUtil::getExFactorRatio(const std::string& symbol, int32_t date) const {
    std::shared_lock<std::shared_mutex> guard(lock);
    return ratioIn(limitEntry(symbol), date);
}

bool ExFactorUtil::isST(const std::string& symbol, int32_t date) const {
    std::shared_lock<std::shared_mutex> guard(lock);
    return isSTIn(limitEntry(symbol), date);
}

bool ExFactorUtil::isSuspend(const std::string& symbol, int32_t date) const {
    const Listing listing = listingOn(symbol, date);
    // A definite answer from the reference data or the calendar ends the query without taking the
    // store's lock.
    if (listing.suspended) return *listing.suspended;
    std::shared_lock<std::shared_mutex> guard(lock);
    return isSuspendIn(limitEntry(symbol), date, listing);
}

std::pair<double, double> ExFactorUtil::getCeilFloorPrice(const std::string& symbol, double preClose,
                                                          int32_t date) const {
    const Listing listing = listingOn(symbol, date);
    double change = 0;
    double ratio = 1.0;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        const LimitEntry* entry = limitEntry(symbol);
        // Uses the helper instead of isSuspend, which would lock the shared_mutex again on a
        // thread that already owns it; the standard leaves that undefined. Staying under one lock
        // also means suspension, ST flag and ratio come from the same setData.
        const bool suspended = listing.suspended ? *listing.suspended : isSuspendIn(entry, date, listing);
        if (!suspended) change = isSTIn(entry, date) ? 0.05 : 0.1;
        ratio = ratioIn(entry, date);
    }
    // A preClose of 10 with ratio 1 gives 11 and 9, or 10.5 and 9.5 for an ST symbol. With ratio
    // 0.5 the ordinary limits become 5.5 and 4.5; a suspended symbol has both at preClose x ratio.
    return {roundToCents(preClose * ((1 + change) * ratio)), roundToCents(preClose * ((1 - change) * ratio))};
}

ExFactorUtil::Listing ExFactorUtil::listingOn(const std::string& symbol, int32_t date) {
    Listing listing;
    // What the rules read of the record, taken under the store's lock without copying it whole.
    RefData keys;
    const bool known = RefDataManager::getInstance()->readRefData(symbol, [&](const RefData& refData) {
        keys.tradeMarket = refData.tradeMarket;
        keys.marketName = refData.marketName;
        keys.exchange = refData.exchange;
        keys.productName = refData.productName;
        keys.listDate = refData.listDate;
        keys.lastTradeDate = refData.lastTradeDate;
    });
    if (!known) {
        listing.suspended = true;
        return listing;
    }
    MarketSessionManager* sessions = MarketSessionManager::getInstance();
    if (!sessions->checkTradingDay(date, keys.tradeMarket)) {
        listing.suspended = true;
        return listing;
    }
    // A lastTradeDate of 0 means no end is known, and the last trading day itself is not yet past.
    const bool pastLastTrade = keys.lastTradeDate != 0 && keys.lastTradeDate < date;
    if (keys.marketName == kMarketCS || sessions->hasSessionKind(keys, kSuspensionHistoryKind)) {
        // The suspension history decides; without one the listing window does.
        listing.listDate = keys.listDate;
        listing.lastTradeDate = keys.lastTradeDate;
        // suspended stays unset here, which tells the caller to ask isSuspendIn, with the listing
        // dates as its fallback.
        return listing;
    }
    listing.suspended = date >= keys.listDate && pastLastTrade;
    return listing;
}

bool ExFactorUtil::isSTIn(const LimitEntry* entry, int32_t date) {
    return entry != nullptr && entry->st != nullptr && latestOnOrBefore(*entry->st, date).value_or(false);
}

bool ExFactorUtil::isSuspendIn(const LimitEntry* entry, int32_t date, const Listing& listing) {
    // A history that begins after the date counts as suspended, whereas isSTIn takes the same gap
    // as not ST. When a history exists, the listing dates are not consulted.
    if (entry != nullptr && entry->suspend != nullptr) return latestOnOrBefore(*entry->suspend, date).value_or(true);
    if (date < listing.listDate) return true;
    return listing.lastTradeDate != 0 && listing.lastTradeDate < date;
}

double ExFactorUtil::ratioIn(const LimitEntry* entry, int32_t date) {
    // 1.0 is the neutral factor: without an event on that date the price limits are left unscaled.
    if (entry == nullptr) return 1.0;
    auto found = entry->ratios.find(date);
    return found == entry->ratios.end() ? 1.0 : found->second;
}

}  // namespace algo
