// The runner's calls into the engine's components, one per step of the simulated day.

#include "engine/backtest/bt_engine_steps.h"

#include "engine/execution/execution_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/position/position_manager.h"
#include "engine/res/res_manager.h"
#include "protocol/quote.h"

namespace algo {
namespace bt_steps {

// The algo:: qualifier is essential: inside bt_steps the bare name would find this very function
// and recurse without end.
void installExecutionManager() { algo::installExecutionManager(); }

// A container without a position manager skips the step silently, as do the other position steps
// below.
void initPositions(ResContainer& container) {
    if (container.positionManager != nullptr) (void)container.positionManager->init();
}

// Calls the handler directly, so the revaluation call has returned before the runner goes on to
// its next step.
void revaluePositions(ResContainer& container, const kiv::EventPtr& quote) {
    if (container.positionManager != nullptr) container.positionManager->onEvent(quote);
}

// The event must carry a Quote, since the adaptor is chosen from it. False covers both a missing
// downstream manager and a quote without an adaptor; true says only that the adaptor received the
// quote, not that an order matched.
bool quoteToAdaptor(ResContainer& container, const kiv::EventPtr& quote) {
    if (container.downStreamManager == nullptr) return false;
    const auto adaptor = container.downStreamManager->getAdaptorOfQuote(quote->getObject<Quote>());
    if (!adaptor) return false;
    adaptor->onEvent(quote);
    return true;
}

// Returns nothing, so a caller cannot tell a skipped settlement from a completed one.
void settlePositions(ResContainer& container, const std::string& date, const std::vector<std::string>& accountIds) {
    if (container.positionManager != nullptr) container.positionManager->doDailySettlementForBackTest(date, accountIds);
}

void clearMarketDataDailyCache(ResContainer& container) {
    if (container.marketDataManager != nullptr) container.marketDataManager->clearQuotes();
}

void updateAccountOverallPosition(ResContainer& container, const std::string& accountId, int64_t dayStartMs) {
    if (container.positionManager != nullptr) container.positionManager->updateAccountOverallPoisition(accountId, dayStartMs);
}

void processExFactor(ResContainer& container, const std::string& symbol, int32_t date) {
    if (container.positionManager != nullptr) container.positionManager->processExFactor(symbol, date);
}

}  // namespace bt_steps
}  // namespace algo
