/*
 * Folds the open lots and closed positions of one key into a single record and keeps that sum
 * cheap to redo. A full computation (make or remake, both through init) folds the lots first,
 * hands the partial sums to ClosePositionKeeper::addTo as a start and writes back what returns;
 * setTotals then derives the combined fields. After a quote updateDynamic takes a shorter road: it
 * clears and sums again the price-dependent fields and leaves quantities and averages alone. The
 * closed side caches copied terms and the results for two starts, so syncTerms has to run before
 * addSynced or latestSynced. init adds onto quantities, averages and PnL without zeroing them, so
 * it needs a new or freshly reset record.
 */
#include "engine/position/overall_position_wrapper.h"

#include <algorithm>
#include <string_view>

#include "common/eno_codes.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"

namespace algo {
namespace {

// The average of price over qty added to a running average; a zero quantity leaves it alone,
// so a zero-quantity record cannot divide by zero.
void addToAverage(double qty, double price, double& totalQty, double& average) {
    if (Tavrin::PriceUtil::is_zero(qty)) return;
    // 100 held at an average of 10 plus 300 at 12 gives (300 * 12 + 100 * 10) / 400 = 11.5.
    // totalQty must still be the old quantity here, so it is raised after the division.
    average = Tavrin::safe_divide(qty * price + totalQty * average, qty + totalQty);
    totalQty += qty;
}

// The side's text goes to the log alone; the exception carries a fixed message and the code. Being
// noreturn, it can end an else branch without a result to hand on.
[[noreturn]] void unknownSide(const char* what, const std::string& sideText) {
    KIV_CLOG("error", error) << what << sideText << std::endl;
    throw PositionException("unkown openposition effect!", kiv::KitCode{Tavrin::ENO_POSITION_CONFLICT_PARAM});
}

// The side's profit, value, margin and available quantity of one lot.
void addLotDynamics(OverallPosition& o, const OpenPosition& lot) {
    // These four are added whatever the side, before it is checked: on an unknown side the record
    // is already partly summed when the exception leaves.
    o.urPnL += lot.urPnL;
    o.lastUrPnL += lot.lastUrPnL;
    o.acUrPnL += lot.acUrPnL;
    o.acLastUrPnL += lot.acLastUrPnL;
    if (lot.positionSide == PS_LONG) {
        o.longAvailableQty += lot.availableQty;
        o.longLastUrPnL += lot.lastUrPnL;
        o.longMarketValue += lot.marketValue;
        o.longMargin += lot.margin;
    } else if (lot.positionSide == PS_SHORT) {
        o.shortAvailableQty += lot.availableQty;
        o.shortLastUrPnL += lot.lastUrPnL;
        o.shortMarketValue += lot.marketValue;
        o.shortMargin += lot.margin;
    } else {
        unknownSide("unkown openposition side!", algo::toString(static_cast<PositionSide>(lot.positionSide)));
    }
}

// Margins and market values of the two sides add up, while net sets them against each other: long
// 1000 and short 400 give marketValue 1400 and net 600. Call it after the side fields are
// complete.
void setTotals(OverallPosition& o) {
    o.marketValue = o.longMarketValue + o.shortMarketValue;
    o.margin = o.longMargin + o.shortMargin;
    o.net = o.longMarketValue - o.shortMarketValue;
}

// Zeroes exactly the fields addLotDynamics adds to. The two lists have to stay in step: a field
// summed there but not cleared here would grow with each quote.
void clearDynamics(OverallPosition& o) {
    o.urPnL = o.acUrPnL = o.lastUrPnL = o.acLastUrPnL = 0;
    o.longLastUrPnL = o.shortLastUrPnL = 0;
    o.longAvailableQty = o.shortAvailableQty = 0;
    o.longMargin = o.shortMargin = o.longMarketValue = o.shortMarketValue = 0;
}

// Both commissions are merged into one term here. The copy is not refreshed later, so it relies on
// a stored closed record staying as it is.
ClosedPositionTerms termsOf(const ClosedPositionWrapperPtr& closed) {
    const ClosedPosition& c = closed->position;
    ClosedPositionTerms terms;
    terms.PnL = c.PnL;
    terms.commission = c.buyCommission + c.sellCommission;
    terms.qty = c.qty;
    terms.buyPrice = c.buyPrice;
    terms.sellPrice = c.sellPrice;
    terms.buyTime = c.buyTime;
    terms.sellTime = c.sellTime;
    return terms;
}

// The terms kept when records were only appended since, else none.
// last: the record of the last terms, held so that its address names it while kept.
bool syncSide(const std::vector<ClosedPositionWrapperPtr>& records, std::vector<ClosedPositionTerms>& terms,
              ClosedPositionWrapperPtr& last) {
    // The kept terms must cover a prefix of the records, and the record at the end of that prefix
    // must still be the same object. With 3 terms and 5 records, records[2] is compared with last;
    // if it matches, just records 3 and 4 are copied below. Earlier records are not compared, so
    // they must stay in place.
    const bool appended = terms.size() <= records.size() && (terms.empty() || last == records[terms.size() - 1]);
    if (!appended) terms.clear();
    // Covers an empty side too, for which records.back() below would be undefined. last may then
    // still hold an old record, but with no terms it is not compared the next time.
    if (terms.size() == records.size()) return appended;
    for (size_t i = terms.size(); i < records.size(); ++i) terms.push_back(termsOf(records[i]));
    last = records.back();
    return appended;
}

// Longs come before shorts, each in stored order. The order matters: floating-point sums depend on
// it bit for bit, and init keeps the lastPrice of the lot visited last. A null keeper counts as no
// lots.
template <typename Lots, typename Visit>
void forEachLot(const std::shared_ptr<Lots>& keeper, Visit visit) {
    if (!keeper) return;
    for (const auto& lot : keeper->longPositions) visit(lot->position);
    for (const auto& lot : keeper->shortPositions) visit(lot->position);
}

}  // namespace

// Bits are compared because a carried result has to match what a fresh addition would give. With
// == a 0.0 would pass for a -0.0, and a NaN would not even match itself.
bool ClosedPositionSums::same(const ClosedPositionSums& other) const {
    constexpr auto bitsEqual = kiv::RZ_Util::sameBits;
    return bitsEqual(PnL, other.PnL) && bitsEqual(commission, other.commission) &&
           bitsEqual(buyQty, other.buyQty) && bitsEqual(buyPrice, other.buyPrice) &&
           bitsEqual(sellQty, other.sellQty) && bitsEqual(sellPrice, other.sellPrice) &&
           created == other.created;
}

// A closed quantity counts on both sides: 100 bought at 10 and sold at 12 adds 100 to buyQty and
// 100 to sellQty, each with its own average.
void ClosedPositionSums::add(const ClosedPositionTerms& closed) {
    PnL += closed.PnL;
    commission += closed.commission;
    addToAverage(closed.qty, closed.buyPrice, buyQty, buyPrice);
    addToAverage(closed.qty, closed.sellPrice, sellQty, sellPrice);
    // created 0 stands for not set, so the first buyTime is taken as it is and later ones replace
    // it if earlier: 0, then 500, then 300 leaves 300.
    if (created == 0 || closed.buyTime < created) created = closed.buyTime;
}

void ClosePositionKeeper::syncTerms() {
    // Read before syncSide lengthens the vectors: from these positions on the terms are new to
    // _latestSellTime.
    size_t longFrom = _longTerms.size(), shortFrom = _shortTerms.size();
    const bool appendedLong = syncSide(longPositions, _longTerms, _lastLong);
    const bool appendedShort = syncSide(shortPositions, _shortTerms, _lastShort);
    // One changed side drops the carried results of both, since afterShort is built on top of the
    // longs. The latest sell time cannot be lowered by folding, so it starts again from 0 over
    // both sides.
    if (!appendedLong || !appendedShort) {
        for (Carried& carried : _carried) carried.valid = false;
        _latestSellTime = 0;
        longFrom = shortFrom = 0;
    }
    for (size_t i = longFrom; i < _longTerms.size(); ++i)
        _latestSellTime = std::max(_latestSellTime, _longTerms[i].sellTime);
    for (size_t i = shortFrom; i < _shortTerms.size(); ++i)
        _latestSellTime = std::max(_latestSellTime, _shortTerms[i].sellTime);
}

// Terms below from are taken to be in sums already; from equal to the number of terms adds
// nothing.
void ClosePositionKeeper::addFrom(ClosedPositionSums& sums, bool isLong, size_t from) const {
    const std::vector<ClosedPositionTerms>& terms = isLong ? _longTerms : _shortTerms;
    for (size_t i = from; i < terms.size(); ++i) sums.add(terms[i]);
}

ClosedPositionSums ClosePositionKeeper::addTo(const ClosedPositionSums& start) {
    syncTerms();
    return addSynced(start);
}

// updated is read as the starting time and overwritten with the result. One sync serves both
// answers, which is sound because neither of the two calls after it changes the terms.
ClosedPositionSums ClosePositionKeeper::addTo(const ClosedPositionSums& start, int64_t& updated) {
    syncTerms();
    updated = latestSynced(updated);
    return addSynced(start);
}

// Finds the slot whose start matches bit for bit, adds what was closed since, and returns a copy.
// The terms must be in step with the records, which the two addTo overloads see to.
ClosedPositionSums ClosePositionKeeper::addSynced(const ClosedPositionSums& start) {
    size_t slot = 0;
    while (slot < 2 && !(_carried[slot].valid && _carried[slot].start.same(start))) ++slot;
    // Neither slot fits. A fresh one has counted nothing, so both of its running sums begin at
    // start; with no closed positions the result is start itself.
    if (slot == 2) {
        slot = 1 - _lastUsed;  // the one used longer ago
        _carried[slot] = Carried{start, start, start, 0, 0, true};
    }
    Carried& carried = _carried[slot];
    _lastUsed = slot;
    // With 3 longs and 2 shorts carried and a fourth long closed, the fourth goes onto afterLong,
    // afterShort restarts from there, and both shorts are added again. If only shorts were closed
    // this block is skipped and the new ones are simply appended.
    if (carried.longCount != _longTerms.size()) {
        // Shorts come after the longs: a long closed since means adding every short again.
        addFrom(carried.afterLong, true, carried.longCount);
        carried.longCount = _longTerms.size();
        carried.afterShort = carried.afterLong;
        carried.shortCount = 0;
    }
    addFrom(carried.afterShort, false, carried.shortCount);
    carried.shortCount = _shortTerms.size();
    return carried.afterShort;
}

// Runs without a sync, so the terms may lag behind the records; that does no harm, as these are
// hints and change no result. For the records it is the last pointer in the vector that is
// fetched, not the record behind it.
void ClosePositionKeeper::prefetchTails() const {
    for (const auto* records : {&longPositions, &shortPositions})
        if (!records->empty()) __builtin_prefetch(&records->back());
    for (const auto* terms : {&_longTerms, &_shortTerms}) {
        if (terms->empty()) continue;
        const char* last = reinterpret_cast<const char*>(&terms->back());
        __builtin_prefetch(last);
        // Seven 8-byte values can lie across two cache lines, so the last byte is asked for as
        // well as the first.
        __builtin_prefetch(last + sizeof(ClosedPositionTerms) - 1);
    }
}

int64_t ClosePositionKeeper::latestUpdate(int64_t updated) {
    syncTerms();
    return latestSynced(updated);
}

// A positive time can be compared with the latest sell time directly. At 0 or below the loop is
// needed, because 0 means not set: a sell time of -3 replaces it, where a plain maximum would stay
// at 0.
int64_t ClosePositionKeeper::latestSynced(int64_t updated) const {
    if (updated > 0) return std::max(updated, _latestSellTime);
    // Not yet positive: each closed position folded in turn.
    for (const auto* terms : {&_longTerms, &_shortTerms})
        for (const ClosedPositionTerms& closed : *terms)
            if (updated == 0 || updated < closed.sellTime) updated = closed.sellTime;
    return updated;
}

// The new record supplies the zero quantities and averages init adds onto. If init throws, the
// unfinished wrapper is released with the local pointer and the caller gets none.
OverallPositionWrapperPtr OverallPositionWrapper::make(const AccountWrapper& account, const std::string& symbol,
                                                       const std::string& tradeAccount,
                                                       const OpenPositionKeeperPtr& openKeeper,
                                                       const ClosePositionKeeperPtr& closeKeeper) {
    auto overall = std::make_shared<OverallPositionWrapper>();
    overall->setKeys(account, symbol, tradeAccount);
    overall->openKeeper = openKeeper;
    overall->init(openKeeper, closeKeeper);
    return overall;
}

bool OverallPositionWrapper::remake(const AccountWrapper& account, const std::string& symbol,
                                    const std::string& tradeAccount, const OpenPositionKeeperPtr& openKeeper,
                                    const ClosePositionKeeperPtr& closeKeeper) {
    // Texts of this record as arguments would be cleared by the reset: make's road then.
    const OverallPosition& o = position;
    for (const std::string* own : {&o.id, &o.accountId, &o.userId, &o.symbol, &o.tradeAccount})
        if (own == &symbol || own == &tradeAccount) return false;
    // Both sides of each lot are checked before the first write. init would throw in the middle of
    // its sums, which in a stored record would leave it half computed; returning false here keeps
    // it intact.
    bool sidesKnown = true;
    forEachLot(openKeeper, [&](const OpenPosition& lot) {
        sidesKnown = sidesKnown && (lot.positionSide == PS_LONG || lot.positionSide == PS_SHORT) &&
                     (lot.orderSide == OS_BUY || lot.orderSide == OS_SELL);
    });
    if (!sidesKnown) return false;
    // Every field back at a new record's value; the texts keep their buffers, and the keys,
    // mostly those of the last fill, their contents.
    static const uint8_t defaultPrecision = OverallPosition().precision;
    if (keysAre(account, symbol, tradeAccount)) {
        resetKeepingKeys();
    } else {
        position.resetDefault();
        setKeys(account, symbol, tradeAccount);
    }
    // Set on both roads because resetKeepingKeys does not touch it. The default is read from a new
    // record once and kept.
    position.precision = defaultPrecision;
    if (this->openKeeper != openKeeper) this->openKeeper = openKeeper;  // mostly the same: no count moved
    // Must follow the reset, or the quantities and average prices of the last computation would be
    // counted a second time.
    init(openKeeper, closeKeeper);
    return true;
}

// The length is tested before the pieces, so indexing at accountId.size() stays inside the text.
// Account "A1" and symbol "600000.CS" need an id of 2 + 1 + 9 = 12 characters with '_' at index 2.
bool OverallPositionWrapper::keysAre(const AccountWrapper& account, const std::string& symbol,
                                     const std::string& tradeAccount) const {
    const OverallPosition& o = position;
    const std::string& accountId = account.account.id;
    const std::string_view id = o.id;
    // id is makeKey(accountId, symbol), compared in place.
    return o.accountId == accountId && o.symbol == symbol && o.tradeAccount == tradeAccount &&
           o.userId == account.account.userId && id.size() == accountId.size() + 1 + symbol.size() &&
           id.substr(0, accountId.size()) == accountId && id[accountId.size()] == '_' &&
           id.substr(accountId.size() + 1) == symbol;
}

// The symbol id may stay because the caller has just found the symbol unchanged. precision is left
// alone as well and is set by remake afterwards.
void OverallPositionWrapper::resetKeepingKeys() {
    // resetDefault's values field by field, the five texts and the symbol id that goes with
    // them aside: a field added to the record must be added here too (the size check names the
    // change; the 32-bit id takes a word of its own at the end).
    static_assert(sizeof(OverallPosition) == sizeof(kiv::ZelStructBase) + 5 * sizeof(std::string) +
                                                 27 * sizeof(double) + 2 * sizeof(int64_t) + sizeof(uint64_t),
                  "OverallPosition changed: reset its new fields here");
    OverallPosition& o = position;
    o.buyPrice = o.sellPrice = o.buyQty = o.sellQty = o.PnL = 0.0;
    o.urPnL = o.acUrPnL = o.lastUrPnL = o.acLastUrPnL = 0.0;
    o.longAvailableQty = o.shortAvailableQty = o.longQty = o.shortQty = o.longPrice = o.shortPrice = 0.0;
    o.longLastUrPnL = o.shortLastUrPnL = o.commission = o.execCount = 0.0;
    o.longMargin = o.shortMargin = o.longMarketValue = o.shortMarketValue = 0.0;
    o.margin = o.marketValue = o.net = 0.0;
    o.updated = o.created = 0;
    o.lastPrice = 0.0;
}

void OverallPositionWrapper::setKeys(const AccountWrapper& account, const std::string& symbol,
                                     const std::string& tradeAccount) {
    OverallPosition& o = position;
    assignKey(o.id, account.account.id, symbol);
    o.userId = account.account.userId;
    o.accountId = account.account.id;
    o.symbol = symbol;
    o.symbolId = 0;  // the next quote of the symbol gives it
    o.tradeAccount = tradeAccount;
}

// openKeeper stays null in a copy made this way, so the quote path looks the lots up in the keeper
// maps instead.
OverallPositionWrapperPtr OverallPositionWrapper::makeCopy(const OverallPosition& record) {
    auto overall = std::make_shared<OverallPositionWrapper>();
    overall->position = record;
    return overall;
}

double OverallPositionWrapper::init(const OpenPositionKeeperPtr& openKeeper, const ClosePositionKeeperPtr& closeKeeper) {
    OverallPosition& o = position;
    clearDynamics(o);
    // Cleared here and not in clearDynamics, which a quote also runs: a quote must not lose the
    // commission.
    o.commission = 0;
    o.lastPrice = 0;
    // A floor for the time: a closed position with a later sellTime raises it further down.
    o.updated = kiv::RZ_Util::nowMs();
    forEachLot(openKeeper, [&](const OpenPosition& lot) {
        o.commission += lot.commission;
        // Ends as the price of the lot visited last: the last short if there are shorts, else the
        // last long. Without lots it stays 0.
        o.lastPrice = lot.lastPrice;
        KIV_CLOG("logic", info) << "setLastPrice:" << lot.lastPrice << "|" << o.lastPrice << std::endl;
        if (lot.positionSide == PS_LONG) {
            addToAverage(lot.qty, lot.price, o.longQty, o.longPrice);
        } else if (lot.positionSide == PS_SHORT) {
            addToAverage(lot.qty, lot.price, o.shortQty, o.shortPrice);
        }
        // Also the check for the position side: the two branches above pass over an unknown one
        // silently, and this call throws for it.
        addLotDynamics(o, lot);
        // The order side is independent of the position side, so one lot feeds a long or short
        // average above and a buy or sell average here.
        if (lot.orderSide == OS_BUY) {
            addToAverage(lot.qty, lot.price, o.buyQty, o.buyPrice);
        } else if (lot.orderSide == OS_SELL) {
            addToAverage(lot.qty, lot.price, o.sellQty, o.sellPrice);
        } else {
            unknownSide("unkown openposition side!", algo::toString(static_cast<OrderSide>(lot.orderSide)));
        }
        if (o.created == 0 || lot.created < o.created) o.created = lot.created;
    });
    if (closeKeeper) {
        // What the lots gave is the start the closed positions are added to. The fields are given
        // by position and must follow the order of ClosedPositionSums; most are doubles, so a swap
        // would compile.
        const ClosedPositionSums start{o.PnL, o.commission, o.buyQty, o.buyPrice, o.sellQty, o.sellPrice, o.created};
        const ClosedPositionSums sums = closeKeeper->addTo(start, o.updated);
        o.PnL = sums.PnL;
        o.commission = sums.commission;
        o.buyQty = sums.buyQty;
        o.buyPrice = sums.buyPrice;
        o.sellQty = sums.sellQty;
        o.sellPrice = sums.sellPrice;
        o.created = sums.created;
    }
    setTotals(o);
    return o.marketValue;
}

void OverallPositionWrapper::updateDynamic(const OpenPositionKeeperPtr& openKeeper, const Quote& quote) {
    // The keeper is tested before the clock is read; without one the record stays as it was,
    // updated included.
    if (openKeeper) updateDynamic(openKeeper, quote, kiv::RZ_Util::nowMs());
}

void OverallPositionWrapper::updateDynamic(const OpenPositionKeeperPtr& openKeeper, const Quote& quote,
                                           int64_t updatedMs) {
    if (!openKeeper) return;
    OverallPosition& o = position;
    // Each quote sums from zero instead of adding differences, so rounding does not build up from
    // one quote to the next. The lots must have been revalued at this quote beforehand.
    clearDynamics(o);
    forEachLot(openKeeper, [&](const OpenPosition& lot) { addLotDynamics(o, lot); });
    setTotals(o);
    o.updated = updatedMs;
    o.lastPrice = quote.last;
    o.symbolId = quote.symbolId;  // the quote is of this position's symbol
}

void OverallPositionWrapper::updateAvailableQty(const OpenPositionKeeperPtr& openKeeper, int64_t time) {
    position.longAvailableQty = 0;
    position.shortAvailableQty = 0;
    // The zeros above stand for a null or empty keeper as well; only the time is left unchanged
    // then.
    if (!openKeeper || (openKeeper->longPositions.empty() && openKeeper->shortPositions.empty())) return;
    for (const auto& lot : openKeeper->longPositions) position.longAvailableQty += lot->position.availableQty;
    for (const auto& lot : openKeeper->shortPositions) position.shortAvailableQty += lot->position.availableQty;
    position.updated = time;
}

// Long and short are tested separately and not netted: 100 long against 100 short still counts as
// a position.
bool OverallPositionWrapper::hasPosition() const {
    return !Tavrin::PriceUtil::is_zero(position.longQty) || !Tavrin::PriceUtil::is_zero(position.shortQty);
}

}  // namespace algo
