#pragma once
// The overall position of one account, symbol and trade account: its open lots and closed
// positions summed into one algo::OverallPosition (quantities and their average prices,
// available quantities, realised and unrealised profit, commission, market values, margins).
// make rebuilds it in full from the lots; updateDynamic refreshes the price-dependent values
// after a quote.
//
//   auto overall = algo::OverallPositionWrapper::make(account, "600000.CS", "ch-ta", openKeeper, closeKeeper);
//   overall->updateDynamic(openKeeper, quote);                 // quantities stay
//   if (overall->hasPosition()) ...
//
// Threads: no lock of its own; the position keeper serialises every change.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/account_wrapper.h"
#include "engine/position/position_lots.h"
#include "protocol/position.h"
#include "protocol/quote.h"

namespace algo {

// The open lots of one account, symbol and trade account by side, oldest first.
struct OpenPositionKeeper {
    std::vector<OpenPositionWrapperPtr> longPositions;
    std::vector<OpenPositionWrapperPtr> shortPositions;
    std::vector<OpenPositionWrapperPtr>& sideOf(bool isLong) { return isLong ? longPositions : shortPositions; }
};
// What an overall position takes from one closed position, copied out of the record.
struct ClosedPositionTerms {
    double PnL = 0, commission = 0, qty = 0, buyPrice = 0, sellPrice = 0;
    int64_t buyTime = 0, sellTime = 0;
};
// The values of an overall position the closed positions add to, in the order they are added.
struct ClosedPositionSums {
    double PnL = 0, commission = 0, buyQty = 0, buyPrice = 0, sellQty = 0, sellPrice = 0;
    int64_t created = 0;
    // Equal in every bit.
    bool same(const ClosedPositionSums& other) const;
    void add(const ClosedPositionTerms& closed);
};
// The closed positions of one account, symbol and trade account by side, in closing order.
// Records are only appended; a closed record is not changed once stored.
struct ClosePositionKeeper {
    std::vector<ClosedPositionWrapperPtr> longPositions;
    std::vector<ClosedPositionWrapperPtr> shortPositions;

    // start with every long, then every short closed position added, one by one, as
    // OverallPositionWrapper::init adds them. Every fill rebuilds its overall position from all
    // closed positions, and the sums start from what the lots gave: the result for a start seen
    // before is carried on over the positions closed since, which gives the same bits as adding
    // them all again (the same additions in the same order).
    ClosedPositionSums addTo(const ClosedPositionSums& start);
    // The latest sellTime of the closed positions folded into updated as init does.
    int64_t latestUpdate(int64_t updated);
    // Both at once, the records looked over once: addTo(start), and updated = latestUpdate(updated).
    ClosedPositionSums addTo(const ClosedPositionSums& start, int64_t& updated);
    // Asks the memory for what addTo reads first (the last record and terms of each side): a
    // fill does other work meanwhile instead of waiting on these misses in turn.
    void prefetchTails() const;

  private:
    struct Carried {
        ClosedPositionSums start, afterLong, afterShort;
        size_t longCount = 0, shortCount = 0;
        bool valid = false;
    };
    // Copies the terms of records appended since; records removed or replaced: all anew.
    void syncTerms();
    void addFrom(ClosedPositionSums& sums, bool isLong, size_t from) const;
    // addTo and latestUpdate on terms already in step with the records.
    ClosedPositionSums addSynced(const ClosedPositionSums& start);
    int64_t latestSynced(int64_t updated) const;

    std::vector<ClosedPositionTerms> _longTerms, _shortTerms;
    // The records the last terms of each side were copied from (null: none), held so that
    // their addresses name them: a side whose record there differs was changed, not appended to.
    ClosedPositionWrapperPtr _lastLong, _lastShort;
    int64_t _latestSellTime = 0;
    Carried _carried[2];  // the two starts used last (a closing and an opening fill's lots)
    size_t _lastUsed = 0;
};
using OpenPositionKeeperPtr = std::shared_ptr<OpenPositionKeeper>;
using ClosePositionKeeperPtr = std::shared_ptr<ClosePositionKeeper>;

class OverallPositionWrapper;
using OverallPositionWrapperPtr = std::shared_ptr<OverallPositionWrapper>;

class OverallPositionWrapper {
  public:
    // account id + "_" + symbol: the key of an account's overall position of a symbol, and the
    // tag of the subscriptions to its updates.
    static std::string makeKey(const std::string& accountId, const std::string& symbol) {
        std::string key;
        assignKey(key, accountId, symbol);
        return key;
    }
    // The same key written into an existing text (its buffer kept).
    static void assignKey(std::string& key, const std::string& accountId, const std::string& symbol) {
        key.reserve(accountId.size() + 1 + symbol.size());
        key.assign(accountId).append("_").append(symbol);
    }
    // A new wrapper computed in full from the keepers (either may be empty). PositionException
    // (154) for a lot of an unknown side: no wrapper then.
    static OverallPositionWrapperPtr make(const AccountWrapper& account, const std::string& symbol,
                                          const std::string& tradeAccount, const OpenPositionKeeperPtr& openKeeper,
                                          const ClosePositionKeeperPtr& closeKeeper);
    static OverallPositionWrapperPtr makeCopy(const OverallPosition& record);
    // make's result written into this wrapper, its texts keeping their storage: for a stored
    // wrapper nobody else holds. False, and nothing changed, for a lot of an unknown side (make
    // throws for it).
    bool remake(const AccountWrapper& account, const std::string& symbol, const std::string& tradeAccount,
                const OpenPositionKeeperPtr& openKeeper, const ClosePositionKeeperPtr& closeKeeper);

    // The full computation; returns the market value. Lots and closed positions of zero
    // quantity take no part in the average prices.
    double init(const OpenPositionKeeperPtr& openKeeper, const ClosePositionKeeperPtr& closeKeeper);
    // Profits, values, margins and available quantities from the lots; lastPrice the quote's
    // last. Quantities, average prices, PnL and commission stay.
    void updateDynamic(const OpenPositionKeeperPtr& openKeeper, const Quote& quote);
    // The same with updated = updatedMs (the wall clock read once for all positions of a quote).
    void updateDynamic(const OpenPositionKeeperPtr& openKeeper, const Quote& quote, int64_t updatedMs);
    // Available quantities summed from the lots; updated = time unless the keeper is empty.
    void updateAvailableQty(const OpenPositionKeeperPtr& openKeeper, int64_t time);
    // A long or short quantity beyond 1e-6.
    bool hasPosition() const;

    std::string toString() const { return position.writeToJsonString(); }

    OverallPosition position;
    // The open lots make computed it from (null when there were none): a keeper's lots stay in
    // its maps as long as the overall positions they make, so a quote finds them here.
    OpenPositionKeeperPtr openKeeper;

  private:
    // id (makeKey), userId, accountId, symbol and tradeAccount.
    void setKeys(const AccountWrapper& account, const std::string& symbol, const std::string& tradeAccount);
    // Whether the keys hold what setKeys would write.
    bool keysAre(const AccountWrapper& account, const std::string& symbol, const std::string& tradeAccount) const;
    // resetDefault with the keys' contents kept.
    void resetKeepingKeys();
};

}  // namespace algo
