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
// The closed positions of one account, symbol and trade account by side, in closing order.
struct ClosePositionKeeper {
    std::vector<ClosedPositionWrapperPtr> longPositions;
    std::vector<ClosedPositionWrapperPtr> shortPositions;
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
        return accountId + "_" + symbol;
    }
    // A new wrapper computed in full from the keepers (either may be empty). PositionException
    // (154) for a lot of an unknown side: no wrapper then.
    static OverallPositionWrapperPtr make(const AccountWrapper& account, const std::string& symbol,
                                          const std::string& tradeAccount, const OpenPositionKeeperPtr& openKeeper,
                                          const ClosePositionKeeperPtr& closeKeeper);
    static OverallPositionWrapperPtr makeCopy(const OverallPosition& record);

    // The full computation; returns the market value. Lots and closed positions of zero
    // quantity take no part in the average prices.
    double init(const OpenPositionKeeperPtr& openKeeper, const ClosePositionKeeperPtr& closeKeeper);
    // Profits, values, margins and available quantities from the lots; lastPrice the quote's
    // last. Quantities, average prices, PnL and commission stay.
    void updateDynamic(const OpenPositionKeeperPtr& openKeeper, const Quote& quote);
    // Available quantities summed from the lots; updated = time unless the keeper is empty.
    void updateAvailableQty(const OpenPositionKeeperPtr& openKeeper, int64_t time);
    // A long or short quantity beyond 1e-6.
    bool hasPosition() const;

    std::string toString() const { return position.writeToJsonString(); }

    OverallPosition position;
};

}  // namespace algo
