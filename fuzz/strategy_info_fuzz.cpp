// Strategy information as the strategy service sends it: the bytes decode as a StrategyInfo
// (or, by the first byte, as dynamic parameters) and go through the data manager, then its
// analyzer lookups with keys from the input and the match dates with a period letter and index
// from the input. Whatever the analyzers' JSON, only StrategyException may leave.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/global_option.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "strategy/data/data_manager.h"
#include "tests/support/strategy/data_doubles.h"
#include "tests/support/strategy/signal_doubles.h"

namespace {

struct Harness {
    std::shared_ptr<strategy_test::FakeDataApi> api = std::make_shared<strategy_test::FakeDataApi>();
    GlobalOption option;
    strategy_test::FakeRuntime runtime;
    Tavrin::DataManager data{{api, &option, &runtime, 100, 0}};

    Harness() {
        option.strategy.instance_id = "fuzz1BI";
        option.strategy.kind = Tavrin::StrategyOption::kBackTest;
        option.strategy.market_symbols = {"CS", "CF"};
        option.strategy.backtest.start_date = 20201228;
        option.strategy.backtest.end_date = 20210108;
    }
};

template <typename Struct>
bool decode(const uint8_t* data, size_t size, Struct& out) {
    try {
        kiv::ZelInputStream is(data, size);
        out.readFrom(is);
        return true;
    } catch (const kiv::ZelDecodeException&) {
        return false;
    }
}

void exercise(Tavrin::DataManager& data, const uint8_t* bytes, size_t size) {
    // Keys: the analyzer names and a few bytes of the input.
    const std::string tail(reinterpret_cast<const char*>(bytes), std::min<size_t>(size, 8));
    for (const std::string& key : {std::string("window"), tail}) {
        try {
            data.getAnalyzerValue(key);
        } catch (const Tavrin::StrategyException&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 3) return 0;
    static Harness* const harness = new Harness();  // one manager: state carries across inputs
    Tavrin::DataManager& data = harness->data;
    const char periods[] = {'D', 'W', 'M', 'Q', 'S', 'Y', 'X'};
    harness->option.strategy.match_period = periods[bytes[1] % sizeof periods];
    harness->option.strategy.match_day_index = static_cast<int8_t>(bytes[2]);
    const uint8_t* body = bytes + 3;
    const size_t length = size - 3;
    try {
        if (bytes[0] % 2 == 0) {
            algo::StrategyInfo info;
            if (decode(body, length, info)) data.setStrategyInfo(info);
        } else {
            algo::StrategyDynamicParam param;
            if (decode(body, length, param)) data.setStrategyDynamicParam(param);
        }
    } catch (const Tavrin::StrategyException&) {
    }
    exercise(data, body, length);
    try {
        data.reloadMatchDates();
    } catch (const Tavrin::StrategyException&) {
        // Match dates the calendar cannot give, or none in the window: refused.
    }
    data.isMatchDate(20210104);
    return 0;
}
