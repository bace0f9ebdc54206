// A strategy that overrides on_bar only; every other callback keeps the library's default.

#include <iostream>
#include <memory>

#include "tavrin/print.h"
#include "tavrin/strategy_api.h"

namespace {

class BarOnlyStrategy : public Tavrin::StrategyAnalyzer {
public:
    void on_bar(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Bar& bar) override {
        std::cout << "user on_bar " << Tavrin::print(bar) << std::endl;
    }
};

}  // namespace

extern "C" {

// The object is allocated inside this library, so whoever holds it must return it to delStrategy,
// whose delete matches this new.
__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() {
    return new BarOnlyStrategy;
}

// Deletes through the base pointer, which relies on StrategyAnalyzer's virtual destructor; a null
// pointer is a no-op.
__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* strategy) {
    delete strategy;
}

__attribute__((visibility("default"))) const char* version() { return "3.0.295_a3a86f8"; }

}
