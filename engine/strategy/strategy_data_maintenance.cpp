// The strategy data of a running strategy changed as a whole: symbols retired, the symbol pool
// replaced, new analyzer parameters taken in.

#include <algorithm>

#include <json/writer.h>

#include "engine/base/engine_env.h"
#include "engine/refdata/ref_data.h"
#include "engine/strategy/strategy_data.h"
#include "engine/utils/custom_json.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

using Tavrin::PriceUtil;

// The result tells whether the key was there, which lets the retirement code report a missing
// entry instead of passing over it.
template <typename Map>
bool eraseKey(Map& map, const std::string& key) {
    return map.erase(key) > 0;
}

// Takes out one occurrence at most and keeps the order of the rest: "A" taken from {A, B, A}
// leaves {B, A}.
bool eraseFirst(std::vector<std::string>& list, const std::string& value) {
    const auto found = std::find(list.begin(), list.end(), value);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

bool hasSymbol(const std::vector<Instrument>& instruments, const std::string& symbol) {
    return std::any_of(instruments.begin(), instruments.end(),
                       [&](const Instrument& instrument) { return instrument.symbol == symbol; });
}

}  // namespace

// ---- symbol retirement ----

std::vector<Instrument> StrategyData::getValuelessInstruments(const std::vector<Instrument>& kept) const {
    // Works from the position entries, not from the instruments: a symbol is reported when it is
    // absent from kept, has no quantity on either side and is still among the dynamic instruments.
    // The result holds copies, so it stays valid while the caller erases from the underlying
    // containers.
    std::vector<Instrument> valueless;
    for (const auto& entry : info.dynamicRun.symbolPositionList) {
        const std::string& symbol = entry.first;
        const SymbolPositionList& list = entry.second;
        if (hasSymbol(kept, symbol)) continue;
        // Long and short are tested apart, not netted: 5 long against 5 short nets to zero but is
        // still a held position, so the symbol stays.
        if (!PriceUtil::is_zero(list.longPosition.posQty) || !PriceUtil::is_zero(list.shortPosition.posQty)) continue;
        const auto& dynamicInsts = info.dynamicRun.dynamicInsts;
        const auto first = std::find_if(dynamicInsts.begin(), dynamicInsts.end(),
                                        [&](const Instrument& instrument) { return instrument.symbol == symbol; });
        // A flat symbol without a dynamic instrument is left out, since there is no Instrument to
        // hand back for it.
        if (first != dynamicInsts.end()) valueless.push_back(*first);
    }
    return valueless;
}

// Removes each symbol from the positions, quotes and symbol list. It leaves dynamicInsts alone;
// delInstrumentsFromDynamic handles that list. The return value is 0 even when entries were
// missing, so the log is the only sign of a mismatch.
int32_t StrategyData::uninitValuelessInstruments(const std::vector<Instrument>& instruments) {
    const std::string& id = getStrategyId();
    KIV_CLOG("logic", debug) << id << "|uninit unused symbol" << std::endl;
    if (instruments.empty()) {
        KIV_CLOG("logic", info) << "no unused Instrument to be uninit" << std::endl;
        return 0;
    }
    // Reached only when there is something to retire; an empty list returns above with the caches
    // intact.
    positionCache.drop();
    quoteCache.drop();
    overallCache.drop();
    touchAllPositions();
    for (const Instrument& instrument : instruments) {
        const std::string& symbol = instrument.symbol;
        // The four removals are independent: a missing entry is logged and the next container is
        // still handled. A symbol listed twice finds its map entries already gone the second time
        // and is logged as confused.
        if (!eraseKey(overallPositions, symbol)) {
            ALGO_LOG_FAILURE(id << "|uninit symbol confused!, no overallPosition: " << symbol);
        }
        if (!eraseKey(info.dynamicRun.symbolPositionList, symbol)) {
            ALGO_LOG_FAILURE(id << "|uninit symbol confused!no strategy position " << symbol);
        }
        if (!eraseKey(quotes, symbol)) ALGO_LOG_FAILURE(id << "|uninit symbol confused!no symbol quote " << symbol);
        if (!eraseFirst(initSymbols, symbol)) {
            ALGO_LOG_FAILURE(id << "|uninit symbol confused:!not in strategy symbol list " << symbol);
        }
    }
    KIV_CLOG("logic", debug) << id << "|uninit unused symbol end" << std::endl;
    return 0;
}

// Matches by symbol alone and removes the first hit. The touched flag is raised before the search,
// so it is set even if nothing is found.
void StrategyData::delInstrumentFromDynamic(const Instrument& instrument) {
    instrumentsTouched_ = true;
    auto& dynamicInsts = info.dynamicRun.dynamicInsts;
    const auto first = std::find_if(dynamicInsts.begin(), dynamicInsts.end(),
                                    [&](const Instrument& held) { return held.symbol == instrument.symbol; });
    if (first == dynamicInsts.end()) {
        KIV_CLOG("logic", error) << "delInstrumentFromDynamic confused. no inst in dynamic inst: " << instrument.symbol
                                 << std::endl;
        return;
    }
    dynamicInsts.erase(first);
}

// The argument must not be dynamicInsts itself, because each removal changes that vector and would
// invalidate this loop.
void StrategyData::delInstrumentsFromDynamic(const std::vector<Instrument>& instruments) {
    for (const Instrument& instrument : instruments) delInstrumentFromDynamic(instrument);
}

// ---- symbol pool ----

void StrategyData::setSymbolPool(const std::vector<std::string>& instSet, const std::vector<std::string>& symbols) {
    KIV_CLOG("logic", any) << getStrategyId() << "|set symbol pool!instset=" << kiv::vectorToString(instSet)
                           << "|symbols=" << kiv::vectorToString(symbols) << std::endl;
    StrategyStaticConf& conf = info.staticConf;
    // The three lists are rebuilt from nothing, so the new pool replaces the old one instead of
    // adding to it. The arguments must not refer to these same lists, or they would be emptied
    // before being read.
    conf.instSet.clear();
    conf.instruments.clear();
    conf.markets.clear();
    // Duplicates are dropped and the first occurrence keeps its place: A, B, A becomes A, B.
    for (const std::string& code : instSet) {
        if (std::find(conf.instSet.begin(), conf.instSet.end(), code) == conf.instSet.end()) {
            conf.instSet.push_back(code);
        }
    }
    for (const std::string& symbol : symbols) {
        if (hasSymbol(conf.instruments, symbol)) continue;
        // Only the symbol is filled in here; the other fields keep their defaults.
        Instrument instrument;
        instrument.symbol = symbol;
        conf.instruments.push_back(std::move(instrument));
    }
    // Markets are derived from symbols and instSet codes together, so this has to follow the
    // rebuilding of both lists.
    std::vector<std::string> lookedUp = getInstrumentSymbols();
    lookedUp.insert(lookedUp.end(), conf.instSet.begin(), conf.instSet.end());
    conf.markets = RefDataManager::getInstance()->getTradeMarkets(lookedUp);
    markStaticChanged();
}

// ---- analyzer parameters ----

void StrategyData::throwParseFailure(const std::string& analyzerName, const std::string& text) const {
    throw StrategyException(info.staticConf.userId + " Strategy analyzer:" + analyzerName +
                                ", custom json parsing error:" + text,
                            -1);
}

// Empty text skips the parser and yields a null JSON value, so an analyzer can be without custom
// parameters.
Json::Value StrategyData::parseCustomParam(const std::string& analyzerName, const std::string& text) const {
    Json::Value value;
    if (!text.empty() && !parseCustomJson(text, value)) throwParseFailure(analyzerName, text);
    return value;
}

// All or nothing: the first text that does not parse throws and the values parsed so far are
// discarded. Empty texts go to the parser here too.
StrategyData::SymbolParams StrategyData::parseCustomSymbolParams(const std::string& analyzerName,
                                                                 const std::map<std::string, std::string>& texts) const {
    SymbolParams parsed;
    for (const auto& [symbol, text] : texts) {
        Json::Value value;
        if (!parseCustomJson(text, value)) {
            KIV_CLOG("logic", error) << "resetCustomSymbolParam failed, analyzerName : " << analyzerName
                                     << " symbol: " << symbol << " params: " << text << std::endl;
            throwParseFailure(analyzerName, text);
        }
        parsed.emplace(symbol, std::move(value));
    }
    return parsed;
}

// An empty map clears the analyzer's symbols, while a non-empty one overwrites just those it
// names. With A=1 and B=2 stored, B=3 gives A=1, B=3.
void StrategyData::storeCustomSymbolParams(const std::string& analyzerName, SymbolParams parsed,
                                           const std::map<std::string, std::string>& texts) {
    KIV_CLOG("logic", debug) << "resetCustomSymbolParam, analyzerName : " << analyzerName << std::endl;
    SymbolParams& stored = customSymbolParams[analyzerName];
    if (texts.empty()) {
        stored.clear();
        return;
    }
    for (auto& [symbol, value] : parsed) {
        KIV_CLOG("logic", debug) << "resetCustomSymbolParam, analyzerName = " << analyzerName << ",key = " << symbol
                                 << ",value = " << value << std::endl;
        stored[symbol] = std::move(value);
    }
}

void StrategyData::resetCustomParam(const std::string& analyzerName, const std::string& text) {
    // Parsing comes before the map is indexed, so a throw neither changes the stored value nor
    // creates an entry.
    Json::Value parsed = parseCustomParam(analyzerName, text);
    customParams[analyzerName] = std::move(parsed);
}

void StrategyData::resetCustomSymbolParam(const std::string& analyzerName,
                                          const std::map<std::string, std::string>& texts) {
    // The parse finishes before the store is entered, so a failure leaves the stored symbols
    // untouched.
    storeCustomSymbolParams(analyzerName, parseCustomSymbolParams(analyzerName, texts), texts);
}

void StrategyData::updateDynamicParam(const StrategyDynamicParam& param) {
    // Every text first: one that does not parse leaves the data as it was.
    std::map<std::string, ParsedAnalyzerParams> parsed;
    for (const auto& [name, analyzer] : param.analyzerParams) {
        ParsedAnalyzerParams& entry = parsed[name];
        entry.custom = parseCustomParam(name, analyzer.customJson);
        entry.symbols = parseCustomSymbolParams(name, analyzer.customSymbolParams);
    }
    info.dynamicParam = param;
    const int64_t nowMs = now();
    // Runs over the stored copy because the update time is stamped there, not on the caller's
    // param. All analyzers share one timestamp. Analyzers that param does not name keep their
    // entries in customParams and customSymbolParams.
    for (auto& [name, analyzer] : info.dynamicParam.analyzerParams) {
        analyzer.updateTime = nowMs;
        KIV_CLOG("logic", info) << getStrategyId() << "|update dynamic param ! analyzerName=" << name
                                << "|param=" << analyzer.writeToJsonString() << std::endl;
        ParsedAnalyzerParams& entry = parsed[name];
        customParams[name] = std::move(entry.custom);
        storeCustomSymbolParams(name, std::move(entry.symbols), analyzer.customSymbolParams);
    }
}

}  // namespace algo
