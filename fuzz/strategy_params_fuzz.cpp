// Analyzer parameters from outside through a strategy's data. The bytes are cut at 0x00 into
// fields taken three at a time: an analyzer name, its custom JSON text, and its per-symbol texts
// (cut again at 0x01 into symbol, text, symbol, text ...). Only the strategy error may leave
// updateDynamicParam, and after it the data must be exactly what it was before the call; after
// a success every analyzer carries the call's time and a custom value of its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_data.h"

namespace {

constexpr int64_t kNowMs = 1609725600000;

// One user, "fz", with an account on every market of the engine.
class FuzzAccounts : public algo::UserAccountManager {
  public:
    using algo::UserAccountManager::UserAccountManager;
    int32_t toAccountId(const std::string& userId, const std::string& symbol, std::string& out) override {
        const size_t dot = symbol.find('.');
        return toAccountIdByMarket(dot == std::string::npos ? "" : symbol.substr(dot + 1), userId, out);
    }
    int32_t toAccountIdByMarket(const std::string& market, const std::string& userId, std::string& out) override {
        if (userId != "fz") return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
        out = userId + "-" + market;
        return Tavrin::ENO_SUCC;
    }
    int32_t queryAccount(const std::string& accountId, algo::AccountWrapperPtr& out) override {
        out = algo::AccountWrapper::create("fz", accountId, "", "CNY", 1000000, kNowMs);
        return Tavrin::ENO_SUCC;
    }
};

algo::StrategyData& initialised() {
    static algo::StrategyData* data = [] {
        algo::RefData refData;
        refData.symbol = "600000.CS";
        refData.marketName = "CS";
        refData.tradeMarket = "CS";
        algo::RefDataManager::getInstance()->setRefData({refData});
        algo::ResContainer* record = algo::ResManager::getInstance()->add("fuzz-books");
        delete record->userAccountManager;  // the fresh resource's own keeper, replaced before any use
        record->userAccountManager = new FuzzAccounts("fuzz-books");
        // Kept for the process's life, as the registry's own components are.
        __lsan_ignore_object(record->userAccountManager);
        record->clock->setMode(algo::Clock::kSimulated);
        record->clock->setTime(kNowMs);
        algo::StrategyInfo info;
        info.staticConf.id = "S1";
        info.staticConf.userId = "fz";
        info.staticConf.type = algo::ST_SINGLE_INTERNAL;
        info.staticConf.lang = algo::SL_CPLUS_INTERNAL;
        algo::Instrument instrument;
        instrument.symbol = "600000.CS";
        info.dynamicRun.dynamicInsts.push_back(instrument);
        auto* made = new algo::StrategyData("fuzz-books");
        if (made->init(info, {}) != 0) std::abort();
        return made;
    }();
    return *data;
}

std::vector<std::string> cut(std::string_view bytes, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = 0; at <= bytes.size(); ++at) {
        if (at == bytes.size() || bytes[at] == separator) {
            pieces.emplace_back(bytes.substr(start, at - start));
            start = at + 1;
        }
    }
    return pieces;
}

bool sameParams(const algo::StrategyData& a, const algo::StrategyData& b) {
    return a.getStrategyInfo().writeToJsonString() == b.getStrategyInfo().writeToJsonString() &&
           a.getCustomParams() == b.getCustomParams() && a.getCustomSymbolParams() == b.getCustomSymbolParams();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    algo::StrategyData& strategy = initialised();
    const std::vector<std::string> fields = cut(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
    algo::StrategyDynamicParam param;
    for (size_t i = 0; i + 1 < fields.size(); i += 3) {
        algo::AnalyzerParam& analyzer = param.analyzerParams[fields[i]];
        analyzer.analyzerName = fields[i];
        analyzer.customJson = fields[i + 1];
        if (i + 2 < fields.size()) {
            const std::vector<std::string> symbolTexts = cut(fields[i + 2], '\x01');
            for (size_t j = 0; j + 1 < symbolTexts.size(); j += 2) {
                analyzer.customSymbolParams[symbolTexts[j]] = symbolTexts[j + 1];
            }
        }
    }
    const algo::StrategyData before(strategy);
    try {
        strategy.updateDynamicParam(param);
    } catch (const algo::StrategyException& e) {
        if (e.getErrCode() != -1 || !sameParams(strategy, before)) std::abort();
        return 0;
    }
    for (const auto& [name, analyzer] : strategy.getStrategyInfo().dynamicParam.analyzerParams) {
        if (analyzer.updateTime != kNowMs || strategy.getCustomParams().count(name) == 0) std::abort();
        if (strategy.getCustomSymbolParams().count(name) == 0) std::abort();
    }
    return 0;
}
