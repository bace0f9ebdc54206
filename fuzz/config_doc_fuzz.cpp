// Feeds arbitrary text to the configuration readers: as a JSON document through
// GlobalOption::parse with the strategy section, then the strategy queries, conversions and
// banner on what was read; and as "key=value" lines through the older text-map reader. Bad
// input may only raise std::logic_error (the readers' own errors); anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/global_option.h"
#include "common/json_read.h"

namespace {

void exerciseStrategy(const Tavrin::StrategyOption& strategy) {
    std::ostringstream banner;
    strategy.writeBanner(banner);
    strategy.inMatchTimeRange(0);
    strategy.maxBarDays();
    strategy.toBackTestParam();
    strategy.toStaticConf();
    Tavrin::StrategyOption copy = strategy;
    algo::BackTestParam param;
    algo::BarInterval bar;
    bar.barType = 2;
    bar.interval = 1;
    param.gran.push_back(bar);
    copy.applyBackTestParam(param);
}

void readDocument(const std::string& text) {
    try {
        GlobalOption option;
        option.parse(Tavrin::config::parseDocument(text), true);
        exerciseStrategy(option.strategy);
    } catch (const std::logic_error&) {
    }
}

void readTextMap(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    try {
        CacheOption cache;
        cache.parseMap(values);
    } catch (const std::logic_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    readDocument(text);
    readTextMap(text);
    return 0;
}
