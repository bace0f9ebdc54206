// What the strategy tells the executing side besides orders: focus symbols and their end,
// custom messages, and the data-set request that adds to the symbol pool.

#include <iostream>
#include <vector>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/data/strategy_exception.h"
#include "strategy/runtime/strategy_proxy.h"

// Builds outgoing events for focus symbols, custom messages and symbol pool requests. Focus and
// its end go through sendInstruction, custom messages through sendEvent, and the pool request goes
// straight to the service client because it needs an answer. Failed sends of the first three are
// logged and not passed to the caller, whereas the pool request returns an error code. Symbols
// arrive as sets, so lists built from them are sorted and free of duplicates.
#define PROXY_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// An empty set gives an empty string, and the separator stands only between items: {"A", "B"} with
// "|" gives "A|B".
std::string joined(const std::set<std::string>& items, const std::string& separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// Where a cut at or below `limit` bytes keeps whole UTF-8 characters.
size_t utf8CutAt(const std::string& text, size_t limit) {
    // For "a" followed by a two-byte character and limit 2, the cut starts at 2, finds a
    // continuation byte there and steps back to 1, leaving "a". A text no longer than the limit is
    // kept whole, and the size test in the loop stops a read past its end.
    size_t cut = std::min(limit, text.size());
    // Step back over continuation bytes (10xxxxxx) to the start of the character they belong to.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

// A text of exactly kCustomMsgMaxBytes passes unchanged. The limit counts bytes, not characters,
// so the cut has to respect UTF-8 boundaries.
std::string StrategyProxy::customMsgText(const std::string& text) {
    if (text.size() <= kCustomMsgMaxBytes) return text;
    return text.substr(0, utf8CutAt(text, kCustomMsgMaxBytes - 1)) + "...";
}

// The log gets the full text while the event carries the shortened one, so the log is the place to
// look for a cut message.
void StrategyProxy::sendCustomMsg(const std::string& text, int32_t type) {
    PROXY_LOG(info) << "sendCustomMsg!msg=" << text << std::endl;
    algo::EVExternalMsg message;
    message.level = type;
    message.msg = customMsgText(text);
    kiv::EventPtr event = makeOutbound(algo::EN_EXTERNAL_IN_CUSTOM_MSG);
    event->setObject(message);
    // No local road: in a local replay too the message goes to the strategy service.
    const int32_t ret = sendEvent(event, backTestId());
    if (ret != 0) PROXY_LOG(error) << "send custom message fail|ret=" << ret << std::endl;
}

// A symbol without reference data has no market data to replay: focused, it would stall the
// day it is asked for, so it is left out where the strategy can see why.
std::set<std::string> StrategyProxy::knownFocus(const std::set<std::string>& symbols) {
    // Without a data API there is nothing to check against, so the set is returned as it came.
    if (!parts_.data.dataApi) return symbols;
    std::set<std::string> known;
    std::string unknown;
    for (const std::string& symbol : symbols) {
        if (!parts_.data.dataApi->get_ref_data(symbol).symbol.empty()) {
            known.insert(symbol);
            continue;
        }
        // Collected on every call, even for symbols already warned about, so the exception below
        // can name all of them.
        unknown += (unknown.empty() ? "" : ", ") + symbol;
        // Guards the set of names already warned about. The insert fails for a symbol named
        // before, so each one is warned about once per proxy, however often the focus is set.
        std::lock_guard<std::mutex> lock(unknownFocusMutex_);
        if (!unknownFocusNamed_.insert(symbol).second) continue;
        const std::string line = "set_focus_symbols: unknown symbol " + symbol + " (no reference data), left out";
        PROXY_LOG(warn) << line << std::endl;
        std::cerr << "warning: " << line << std::endl;
    }
    // A partly known focus goes on with its known symbols: {A, B} with B unknown returns {A}. An
    // empty input has no unknown symbol, so it returns empty and does not throw.
    if (known.empty() && !unknown.empty())
        throw StrategyException("set_focus_symbols: no symbol of the focus is known: " + unknown +
                                    " (no reference data)",
                                kiv::KitCode{ENO_PARAM_UNVALID});
    return known;
}

void StrategyProxy::setFocusSymbol(const std::set<std::string>& symbols) {
    const int32_t limit = parts_.focusSymbolLimit;
    // A negative limit counts as 0; cast directly to size_t it would become a huge number and let
    // everything through. The check comes first, so a refused focus leaves the bar needs and the
    // activity count untouched.
    if (symbols.size() > static_cast<size_t>(std::max(limit, 0)))
        throw StrategyException(eno_message(ENO_STRATEGY_FOCUS_EXCEED_LIMIT) + "limit is " + std::to_string(limit));
    if (dataManager_) dataManager_->rebuildMinBarNeeded(getTradeDate());
    activity_.onFocus(symbols.size());
    PROXY_LOG(info) << "time now=" << kiv::RZ_Util::msToStamp(nowMs()) << ",set foucs symbols:" << joined(symbols, "|")
                    << std::endl;
    algo::StrategyFocusInstruments focus;
    focus.symbols.assign(symbols.begin(), symbols.end());
    focus.analyzerSymbols[""] = focus.symbols;
    kiv::EventPtr event = makeOutbound(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL);
    event->setObject(focus);
    const int32_t ret = sendInstruction(event);
    if (ret != 0) PROXY_LOG(error) << "send focus symbols fail|ret=" << ret << std::endl;
}

void StrategyProxy::setFocusSymbolEnd() {
    PROXY_LOG(info) << "secFocusSymbolEnd!tradeDate=" << getTradeDate() << std::endl;
    const int32_t ret = sendInstruction(makeOutbound(algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END));
    if (ret != 0) PROXY_LOG(error) << "send focus symbol end fail|ret=" << ret << std::endl;
}

// Returns 0 with answer filled, or an error code with answer left as the caller passed it.
int32_t StrategyProxy::setStrategyData(const std::set<std::string>& symbolSets, const std::set<std::string>& symbols,
                                       algo::StrategyDataSetRsp& answer) {
    kiv::EventPtr request =
        kiv::createReqEvent(algo::EN_STRATEGY_SET_DATA_REQ, instanceId(), option().router.user.userId, "");
    if (isBackTest()) request->setResName(backTestId());
    algo::StrategyDataSetReq asked;
    asked.instset.assign(symbolSets.begin(), symbolSets.end());
    asked.symbols.assign(symbols.begin(), symbols.end());
    request->setObject(asked);
    kiv::EventPtr response;
    // The local shared pointer keeps this client alive for the whole call, even if
    // createRemoteClient replaces the member meanwhile.
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    const int32_t result =
        client ? client->sendAndResponse(request, algo::EN_STRATEGY_SET_DATA_RSP, response, callTimeoutMs())
               : ENO_STRATEGY_CREATE_FAIL;
    if (result != 0 || !response) {
        // A call that reports 0 but brings no response has no code of its own, so it gets this one
        // and the caller does not take it for success.
        const int32_t code = result != 0 ? result : ENO_STRATEGY_CREATE_FAIL;
        PROXY_LOG(error) << "add symbol pool failed! " << instanceId() << " | ret = " << code
                         << ", desc: " << eno_message(code) << std::endl;
        return code;
    }
    answer = response->getObject<algo::StrategyDataSetRsp>();
    PROXY_LOG(info) << "req instset=" << kiv::vectorToString(asked.instset)
                    << "|symbols=" << kiv::vectorToString(asked.symbols) << "|dataSetRsp=" << answer.writeToJsonString()
                    << std::endl;
    return 0;
}

}  // namespace Tavrin
