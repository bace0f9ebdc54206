#pragma once
// The runner's calls into the engine's components: one function per step of the simulated day,
// so that each is wired in one place. Every step runs on the runner's worker.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/event/event.h"

namespace algo {

struct ResContainer;

namespace bt_steps {

// The execution manager behind the strategy's instructions; idempotent.
void installExecutionManager();
// The position manager's handlers (quotes, order updates, the day end's settlement) registered;
// the result is ignored, as the other managers' are.
void initPositions(ResContainer& container);
// Positions revalued at a replayed quote.
void revaluePositions(ResContainer& container, const kiv::EventPtr& quote);
// The quote to the trading adaptor holding the symbol's orders, where pending orders match.
// false when the symbol has no adaptor (the caller logs it once per symbol and day).
bool quoteToAdaptor(ResContainer& container, const kiv::EventPtr& quote);
// The day end's position settlement of the back-test accounts.
void settlePositions(ResContainer& container, const std::string& date, const std::vector<std::string>& accountIds);
// The market-data adaptors forget the day's last quotes and bars.
void clearMarketDataDailyCache(ResContainer& container);
// The next day's overall positions of one account published at the day start time.
void updateAccountOverallPosition(ResContainer& container, const std::string& accountId, int64_t dayStartMs);
// Ex-rights of one symbol on a date (cash bonus to the accounts, lots adjusted).
void processExFactor(ResContainer& container, const std::string& symbol, int32_t date);

}  // namespace bt_steps
}  // namespace algo
