#pragma once
// Checks and rewrites for turning a back-test result snapshot into a strategy instance of the
// importing user (StrategyManager::processStrategyInstanceCreateFromBTEvent). The whole snapshot
// is checked before anything is changed or sent, so a refused import leaves no trace.
//
//   std::string why;
//   if (int32_t eno = algo::checkBackTestSnapshot(snap, why)) ...   // 14 or 422, nothing done
//   const algo::Account* selected = algo::accountInUse(snap, inUse);  // not null once checked
//   if (int32_t eno = algo::checkImportAccount(*selected, "u2", held, why)) ...  // 102: not u2's
//   algo::rewriteImportedId("u2", id);                               // "u1|42" -> "u2|42"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/backtest_result.h"

namespace algo {

// What one snapshot may hold; beyond any of these the import is refused with 14 before work.
// The decompressed bytes are capped by the decompression itself (100 MiB).
struct BackTestImportLimits {
    static constexpr size_t kAccounts = 64;
    static constexpr size_t kPositions = 1000000;  // open and closed together
    static constexpr size_t kOrders = 2000000;     // order updates over all days
    static constexpr size_t kDays = 40000;         // order days, daily details, settlements each
    static constexpr size_t kTemplates = 1000;
    static constexpr size_t kStrategyIdLength = 64;
};

// The piece an imported id keeps: the whole id without "|", else the second non-empty piece
// between "|"s. False when the id has "|" but no second piece (the id cannot be imported).
bool importedIdRest(std::string_view id, std::string_view& rest);
// id becomes userId + "|" + its rest; false (id untouched) when it has none.
bool rewriteImportedId(const std::string& userId, std::string& id);

// A calendar day written YYYYMMDD (years 1 to 9999).
bool isValidYmd(int64_t day);
// The YYYYMMDD (market time) of an instant, or 0 when it has none.
int32_t ymdOfMs(int64_t ms);

// The account whose start value is set, when exactly one has it; else null. inUse: how many.
const Account* accountInUse(const BackTestResultSnap& snap, size_t& inUse);

// Whether the importing user holds the account of the market (its id user + "-" + market).
bool holdsAccountOf(const std::vector<Account>& held, const std::string& userId, const std::string& market);

// 0 when the account in use (`selected`, of a snapshot checkBackTestSnapshot passed), taken over
// as the importing user's account of its market, is one of the accounts the user holds; else 102
// with the reason.
int32_t checkImportAccount(const Account& selected, const std::string& userId, const std::vector<Account>& held,
                           std::string& why);

// 0 when the snapshot can be imported as it stands; else 14 (limits, ids, numbers, days, the
// strategy id's form) or 422 (not exactly one account in use), with the reason in `why`.
// Whether the strategy id is free and the description passes are the caller's checks.
int32_t checkBackTestSnapshot(const BackTestResultSnap& snap, std::string& why);

}  // namespace algo
