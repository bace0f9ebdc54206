#pragma once
// The process-wide store of ex-rights events (cash dividends, bonus shares, placements) with
// their arithmetic, the special-treatment (ST) and suspension histories of symbols, and the
// daily price limits derived from them.
//
//   auto* exFactors = algo::ExFactorUtil::getInstance();
//   exFactors->setData(db.exFactors, db.mST, db.mStop, true);                    // the back-test, once
//   auto [ceil, floor] = exFactors->getCeilFloorPrice("600000.CS", preClose, 20210111);
//   exFactors->calcDivi(symbol, dayStartMs, qty, newQty, exPrice, cash, true);
//
// Dates are YYYYMMDD ints; an ex-date instant is the epoch ms of the start of that market day
// (Tavrin::TimeUtil::date_to_ms). Readers share the store's reader-writer lock, setData holds it
// alone, so a reader sees the old or the new content whole. Reference data and the trading
// calendar (algo::RefDataManager, algo::MarketSessionManager) are read before the lock is
// taken, under their own locks. Nothing here raises: missing data gives the results stated.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/base/rz_singleton.h"
#include "protocol/refdata.h"

namespace algo {

class ExFactorUtil : public kiv::RZ_Singleton<ExFactorUtil, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    // Symbol -> date -> flag: true from that date on, until a later entry says otherwise.
    using DateFlags = std::map<int32_t, bool>;
    using History = std::map<std::string, DateFlags>;

    // An empty store. The process-wide one is getInstance's; a run may keep one of its own.
    ExFactorUtil() = default;
    ~ExFactorUtil() override = default;

    // With replace the store is emptied first. Each ex-factor with a symbol is stored under its
    // symbol and exDate (replacing one with the same exDate) and under the calendar date of its
    // exDate; the histories become copies of the given ones.
    void setData(const std::vector<ExFactor>& exFactors, const History& stHistory, const History& suspendHistory,
                 bool replace);

    // 0 and a copy of the symbol's ex-factor at exactly that instant; 60 (ENO_EX_FACTOR_NOT_EXSIT).
    int32_t getExFactor(const std::string& symbol, int64_t exDateMs, ExFactor& out) const;
    // The holding of qty after the event: new quantity (added shares rounded half away from
    // zero), the event's exPrice, the cash received (negative when the placement costs more);
    // the placement only when asked for. 0 always.
    static int32_t calcDiviByExFactor(const ExFactor& exFactor, double qty, double& newQty, double& exPrice,
                                      double& cash, bool withPlacement);
    // The same, under the name the position keeper's ex-rights use.
    static int32_t calcDiviByFactor(const ExFactor& exFactor, double qty, double& newQty, double& exPrice,
                                    double& cash, bool withPlacement) {
        return calcDiviByExFactor(exFactor, qty, newQty, exPrice, cash, withPlacement);
    }
    // getExFactor, then calcDiviByExFactor; the look-up's code (outputs untouched on 60).
    int32_t calcDivi(const std::string& symbol, int64_t exDateMs, double qty, double& newQty, double& exPrice,
                     double& cash, bool withPlacement) const;
    // 0; out becomes the ex-factors of that calendar date (empty when none).
    int32_t getExFactorsByDate(int32_t date, std::vector<ExFactor>& out) const;
    // The price factor of the symbol's event on that date; 1.0 when there is none.
    double getExFactorRatio(const std::string& symbol, int32_t date) const;
    // The flag of the latest ST entry on or before the date; false without one.
    bool isST(const std::string& symbol, int32_t date) const;
    // Whether the symbol does not trade that day (no reference data, not a trading day of its
    // market, suspended by its history, or outside its listing).
    bool isSuspend(const std::string& symbol, int32_t date) const;
    // (ceil, floor) = preClose x ((1 +- c) x ratio), each rounded to cents; c is 0 for a
    // suspended symbol, 0.05 for an ST one, else 0.1.
    std::pair<double, double> getCeilFloorPrice(const std::string& symbol, double preClose, int32_t date) const;

  private:
    // What the reference data and the calendar say of the symbol on a date, found before the
    // store's lock is taken: either the answer, or that the suspension history decides.
    struct Listing {
        std::optional<bool> suspended;
        int32_t listDate = 0;
        int32_t lastTradeDate = 0;
    };
    static Listing listingOn(const std::string& symbol, int32_t date);
    // What the price limits of a symbol read, found with one look-up: its histories and the
    // ratios of its events that start a day, by that day. Rebuilt by setData.
    struct LimitEntry {
        const DateFlags* st = nullptr;
        const DateFlags* suspend = nullptr;
        std::map<int32_t, double> ratios;
    };
    void rebuildLimitIndex();
    const LimitEntry* limitEntry(const std::string& symbol) const;
    // Under the lock (shared) held by the caller.
    static bool isSTIn(const LimitEntry* entry, int32_t date);
    static bool isSuspendIn(const LimitEntry* entry, int32_t date, const Listing& listing);
    static double ratioIn(const LimitEntry* entry, int32_t date);

    mutable std::shared_mutex lock;
    std::map<std::string, std::map<int64_t, ExFactor>> exFactorsBySymbol;  // lock
    History stHistory;                                                      // lock
    History suspendHistory;                                                 // lock
    std::unordered_map<int32_t, std::vector<ExFactor>> exFactorsByDate;     // lock
    std::vector<ExFactor> allExFactors;                                     // lock
    std::unordered_map<std::string, LimitEntry> limitIndex;                 // lock
};

}  // namespace algo
