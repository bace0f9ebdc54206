// The engine's execution manager wired to the engine's strategy object: the strategy becomes the
// manager's owner port, and installExecutionManager makes the strategy factory build this
// manager for every strategy.
#include "common/eno_codes.h"
#include "engine/execution/paced_execution_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_exception.h"

namespace algo {
namespace {

// Lets the execution manager read a strategy's identity, clock, positions, orders and quotes
// through one narrow port. Each call is forwarded at once to the strategy, or to the market data
// manager of its resource name, and the port caches nothing, so an answer is as fresh as the
// strategy's own. The port keeps a bare pointer without owning it, so the strategy must outlive
// the manager bound to it. Installation hands the manager the binding function, which runs once a
// strategy is known.
class StrategyOwner : public ExecutionOwner {
  public:
    explicit StrategyOwner(Strategy* strategy) : strategy(strategy) {}

    std::string strategyId() const override { return strategy->getStrategyIdCopy(); }
    std::string userId() const override { return strategy->getUserId(); }
    std::string resName() const override { return strategy->getResName(); }
    int64_t currentTime() const override { return strategy->getCurrentTime(); }
    std::vector<std::string> instrumentSymbols() override {
        std::vector<std::string> symbols;
        for (const Instrument& instrument : strategy->getInstruments()) symbols.push_back(instrument.symbol);
        return symbols;
    }
    // Copies the two quantities out of the wrapper, so the caller holds a snapshot that later
    // fills do not move.
    Position position(const std::string& symbol, int32_t positionSide) override {
        const auto wrapper = strategy->getStrategyPostionWrapperPtr(symbol, positionSide);
        return {wrapper->getPosQty(), wrapper->getAvailableQty()};
    }
    std::string symbolAccountId(const std::string& symbol) override { return strategy->getSymbolAccountId(symbol); }
    Account symbolAccount(const std::string& symbol) override { return strategy->getAccount(symbol); }
    void collectOrders(std::vector<OrderWrapperPtr>& out) override { strategy->collectOrders(out); }
    void collectSymbolOrders(const std::string& symbol, int32_t positionSide,
                             std::vector<OrderWrapperPtr>& out) override {
        strategy->getOrdersBySymbolAndSide(symbol, positionSide, out);
    }
    void orderByExOrderId(const std::string& exOrderId, std::vector<OrderWrapperPtr>& out) override {
        strategy->getOrderByExOrderID(exOrderId, out);
    }
    void setError(const std::string& message) override { strategy->setError(message); }
    bool quote(const std::string& symbol, Quote& out) override {
        // Looked up on each call, as managers are kept per resource name. Without one the answer
        // is false and out stays untouched.
        const MarketDataManager* marketData = ResManager::getInstance()->getMarketDataManager(strategy->getResName());
        return marketData != nullptr && marketData->getQuote(symbol, out);
    }

  private:
    Strategy* strategy;
};

}  // namespace

std::unique_ptr<ExecutionOwner> bindStrategyOwner(Strategy* strategy) {
    // Checked here once, because the port's methods use the pointer without testing it.
    if (strategy == nullptr) throw StrategyException("strategy null in execution !", Tavrin::ENO_STRATEGY_NULL_PTR);
    return std::make_unique<StrategyOwner>(strategy);
}

// The maker knows only the router, so it passes bindStrategyOwner itself rather than a finished
// owner.
void installExecutionManager() {
    // Setting the same maker again changes nothing, so start-up may call this as often as it likes.
    setExecutionManagerMaker(
        [](DownStreamManager* downStream) { return new ExecutionManager(downStream, bindStrategyOwner); });
}

}  // namespace algo
