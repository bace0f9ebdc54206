// A strategy library around the moving-average example (examples/ma_cross; its library is
// TAVRIN_MA_CROSS): every callback goes to the example's own analyzer, and the days it was
// called on are written on standard output, one line each:
//   before_market_open <date> | bar <date> (the first bar of a day) | order <trade_date> (the
//   first update of each order)

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "probe_output.h"
#include "tavrin/strategy_api.h"

namespace {

using probe::say;

using Create = Tavrin::StrategyAnalyzer* (*)();
using Delete = void (*)(Tavrin::StrategyAnalyzer*);

// Owns both the library handle and the analyzer made from it. The callbacks use example_ without a
// null check, so an instance may be handed out only when ready() is true.
class ExampleDaysAnalyzer : public Tavrin::StrategyAnalyzer {
  public:
    ExampleDaysAnalyzer() {
        // RTLD_LOCAL keeps the example's exports out of the global scope: this library exports the
        // same three names, and the lookups below go through the handle to reach the example's
        // own.
        library_ = ::dlopen(TAVRIN_MA_CROSS, RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            say(std::string("error ") + ::dlerror());
            return;
        }
        const auto create = reinterpret_cast<Create>(::dlsym(library_, "createStrategy"));
        destroy_ = reinterpret_cast<Delete>(::dlsym(library_, "delStrategy"));
        // The example is created only once its delete function is known too, so a non-null
        // example_ implies a usable destroy_, which the destructor relies on.
        if (create != nullptr && destroy_ != nullptr) example_ = create();
    }
    ~ExampleDaysAnalyzer() override {
        // The example goes first: its destructor's code lives in the library, which must still be
        // loaded when destroy_ runs.
        if (example_ != nullptr) destroy_(example_);
        if (library_ != nullptr) ::dlclose(library_);
    }
    bool ready() const { return example_ != nullptr; }
    // A copy would delete the same example and close the same handle a second time.
    ExampleDaysAnalyzer(const ExampleDaysAnalyzer&) = delete;
    ExampleDaysAnalyzer& operator=(const ExampleDaysAnalyzer&) = delete;

    void on_initialize(std::shared_ptr<Tavrin::StrategyApi> api) override {
        example_->on_initialize(api);
    }
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api,
                               const Tavrin::MarketParam& param) override {
        say("before_market_open " + std::to_string(api->date_now()));
        example_->on_before_market_open(api, param);
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        const int date = api->date_now();
        // The date is shared by all symbols: bars on 20240102, 20240102 and 20240103 write two
        // lines. The initial 0 matches no real date, so the first bar is written.
        if (date != lastBarDate_) say("bar " + std::to_string(date));
        lastBarDate_ = date;
        example_->on_bar(api, bar);
    }
    void on_depth(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Quote& quote) override {
        example_->on_depth(api, quote);
    }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t timeExch) override {
        example_->on_handle_data(api, timeExch);
    }
    void on_timer(std::shared_ptr<Tavrin::StrategyApi> api) override { example_->on_timer(api); }
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi> api,
                      const Tavrin::StrategyExitInfo& exit) override {
        example_->on_terminate(api, exit);
    }
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi> api,
                         const Tavrin::OrderUpdate& update) override {
        // insert() reports true only for an id not seen before, so an order with three updates
        // writes one line, with the trade date of the first.
        if (orders_.insert(update.id).second) say("order " + std::to_string(update.trade_date));
        example_->on_order_update(api, update);
    }
    void on_first_depth(std::shared_ptr<Tavrin::StrategyApi> api,
                        const Tavrin::Quote& quote) override {
        example_->on_first_depth(api, quote);
    }

  private:
    void* library_ = nullptr;
    Delete destroy_ = nullptr;
    Tavrin::StrategyAnalyzer* example_ = nullptr;
    int lastBarDate_ = 0;
    std::set<std::string> orders_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Tavrin::StrategyAnalyzer* createStrategy() {
    auto* analyzer = new ExampleDaysAnalyzer;
    // An analyzer without an example is deleted here, which also closes a library that did open,
    // and the caller gets null.
    if (analyzer->ready()) return analyzer;
    delete analyzer;
    return nullptr;
}

__attribute__((visibility("default"))) void delStrategy(Tavrin::StrategyAnalyzer* analyzer) {
    // The base class's destructor is virtual, so this runs the wrapper's own and with it the
    // example's teardown.
    delete analyzer;
}

__attribute__((visibility("default"))) const char* version() {
    return "3.0.295_a3a86f8";
}
}
