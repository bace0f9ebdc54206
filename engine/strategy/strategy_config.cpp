// A running strategy's configuration requests (650, 652, 662, 687), its focus-symbol batches
// (1008, 1009 through the external-strategy bridge) and the publishing step after every event.

#include <algorithm>
#include <string>
#include <utility>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_log.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

// Joins the intervals' JSON texts with "|" for the log lines: two entries give "a|b", and an empty
// list gives an empty text.
std::string granText(const std::vector<BarInterval>& gran) {
    std::string text;
    for (size_t i = 0; i < gran.size(); ++i) text += (i == 0 ? "" : "|") + gran[i].writeToJsonString();
    return text;
}

// Compares the four fields that make two intervals interchangeable for applyGranChange. A field
// added to BarInterval has to be added here as well, or a change in it alone would be taken for no
// change.
bool sameInterval(const BarInterval& a, const BarInterval& b) {
    return a.barType == b.barType && a.interval == b.interval && a.prepareTradeDate == b.prepareTradeDate &&
           a.timeRanges == b.timeRanges;
}

// One entry of barType 4 anywhere in the list is enough; an empty list gives false.
bool hasTick(const std::vector<BarInterval>& gran) {
    return std::any_of(gran.begin(), gran.end(), [](const BarInterval& entry) { return entry.barType == 4; });
}

int flag(bool value) { return value ? 1 : 0; }

}  // namespace

// ---- configuration requests ----

void Strategy::processStaticConfEvent(const kiv::EventPtr& event) {
    // When admitRequest turns the request down, nothing is applied and no further reply is sent
    // from here. The reply id is handed over so that a refusal can carry the same response type as
    // a success. The other request handlers begin the same way.
    if (!admitRequest(event, EN_STRATEGY_STATIC_CONF_AMEND_RSP)) return;
    const StrategyStaticConf& conf = event->getObject<StrategyStaticConf>();
    STRATEGY_LOG(any, "|processStaticConfEvent update info=" << conf.writeToJsonString());
    applyMstClockChange(conf);
    applyGranChange(conf);
    const double current = _data.getStaticConf().commission;
    // The commission is a double, so it is compared through PriceUtil rather than with ==; a
    // difference that counts as equal there causes neither a log line nor a write.
    if (!Tavrin::PriceUtil::equal(conf.commission, current)) {
        STRATEGY_LOG(any, "|processStaticConfEvent update commission!current=" << current
                                                                                 << "|new=" << conf.commission);
        _data.setCommission(conf.commission);
    }
    // Success is also the answer when nothing differed: each of the three parts skips itself if
    // its value is missing or unchanged.
    reply(EN_STRATEGY_STATIC_CONF_AMEND_RSP, event, Tavrin::ENO_SUCC);
}

// An empty clock list in the request means "not given" and keeps the current one, so this request
// cannot clear the clocks. The new value is stored before resetMstClock is called with it.
void Strategy::applyMstClockChange(const StrategyStaticConf& conf) {
    const auto& wanted = conf.prepareData.mstClockSec;
    if (wanted.empty() || wanted == _data.getPrepareData().mstClockSec) return;
    STRATEGY_LOG(any, "|processStaticConfEvent update mst clock change!current="
                          << _data.getPrepareData().writeToJsonString()
                          << "|new=" << conf.prepareData.writeToJsonString());
    _data.setMstClockSec(wanted);
    resetMstClock(wanted);
}

// Replaces the bar intervals when the request carries a different list. As with the clocks, an
// empty list leaves the current one in place. The comparison goes position by position and
// includes the length, so the same intervals in another order count as a change.
void Strategy::applyGranChange(const StrategyStaticConf& conf) {
    const std::vector<BarInterval>& current = _data.getGran();
    if (conf.gran.empty() || std::equal(conf.gran.begin(), conf.gran.end(), current.begin(), current.end(),
                                        sameInterval)) {
        return;
    }
    STRATEGY_LOG(any, "|processStaticConfEvent update match gran!current=" << granText(current)
                                                                             << "|new=" << granText(conf.gran));
    // Both answers are taken before setGran, because current refers to the stored list and would
    // no longer show the old intervals afterwards.
    const bool oldTick = hasTick(current);
    const bool newTick = hasTick(conf.gran);
    // EN_QUOTE_EX subscriptions follow the presence of a tick entry, so they move only when that
    // presence flips. Going from {tick} to {tick, other} touches no subscription; going from
    // {tick} to {other} unsubscribes each dynamic instrument. Symbols focused later get their
    // choice from hasTickGranularity in initNewFocusSymbols.
    if (oldTick != newTick) {
        for (const Instrument& instrument : _data.getDynamicInsts()) {
            if (newTick) {
                subscribe(EN_QUOTE_EX, instrument.symbol);
            } else {
                unsubscribe(EN_QUOTE_EX, instrument.symbol);
            }
        }
    }
    _data.setGran(conf.gran);
}

void Strategy::processDynamicParamEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_DYNAMIC_PARAM_AMEND_RSP)) return;
    const StrategyDynamicParam& param = event->getObject<StrategyDynamicParam>();
    STRATEGY_LOG(info, "|processDynamicParamEvent info=" << param.writeToJsonString());
    try {
        // Only StrategyException is turned into a refusal reply; another exception type leaves
        // this handler without a reply from here.
        _data.updateDynamicParam(param);
    } catch (const StrategyException& e) {
        // All or nothing: a custom text that does not parse leaves the parameters and the state.
        STRATEGY_FAILURE("|processDynamicParamEvent refused: " << e.what());
        reply(EN_STRATEGY_DYNAMIC_PARAM_AMEND_RSP, event, Tavrin::ENO_STRATEGY_ANALYZER_PARAM_UNVALID);
        return;
    }
    // Reached only after the update has succeeded, so a refused request does not mark the
    // parameters as changed.
    _data.markDynamicParamChanged();
    reply(EN_STRATEGY_DYNAMIC_PARAM_AMEND_RSP, event, Tavrin::ENO_SUCC);
}

void Strategy::processGetStrategyInfoEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_GET_INFO_BY_ID_RSP)) return;
    kiv::EventPtr response = kiv::createRspEvent(EN_STRATEGY_GET_INFO_BY_ID_RSP, event, Tavrin::ENO_SUCC);
    // std::as_const selects the const overload of the getter, so answering a query goes through
    // read access. The response is built by hand instead of through reply because it carries this
    // payload.
    response->setObject(std::as_const(_data).getStrategyInfo());
    _container->sendEvent(response);
    STRATEGY_DEBUG("|processGetStrategyInfoEvent by id!base info=" << event->toString()
                                                                        << "|rsp base=" << response->toString());
}

void Strategy::processClearFlagEvent(const kiv::EventPtr& event) {
    if (!admitRequest(event, EN_STRATEGY_CLEAR_FLAG_RSP)) return;
    // Logged before the reset, while the state and the error message being cleared can still be
    // read.
    STRATEGY_LOG(any, "|recv clear flag event!" << event->toString() << "|current state is " << getState()
                                                << "|error=" << _executionManager->getErrorMessage());
    // The execution manager is reset before the state goes back to SS_RUNNING, so the strategy
    // does not enter that state with the old error still held.
    _executionManager->reset();
    changeState(SS_RUNNING);
    reply(EN_STRATEGY_CLEAR_FLAG_RSP, event, Tavrin::ENO_SUCC);
}

// ---- focus symbols ----

void Strategy::processStrategyFocusSymbolEvent(const kiv::EventPtr& event) {
    const StrategyFocusInstruments& focus = event->getObject<StrategyFocusInstruments>();
    STRATEGY_LOG(info, "|recv " << event->toString());
    STRATEGY_DEBUG("|detail = " << event->toSimpleString<StrategyFocusInstruments>());
    const std::vector<std::string> symbols = focus.symbols;
    STRATEGY_LOG(info, "|focus size: " << symbols.size());
    // New symbols join first and are recorded in the batch afterwards. If joining throws, this
    // event's symbols are not added to the batch lists.
    addFocusSymbols(symbols);
    // A batch may arrive in several events, and these two members gather it until the end event.
    // Symbols already held are recorded too, since the list stands for everything named in the
    // batch and not just for what is new.
    _mFocusBatchSymbols.insert(_mFocusBatchSymbols.end(), symbols.begin(), symbols.end());
    for (const auto& [analyzer, named] : focus.analyzerSymbols) {
        _mAnalyzer2FocusSymbols[analyzer].insert(named.begin(), named.end());
    }
}

void Strategy::processStrategyFocusSymbolEndEvent(const kiv::EventPtr& event) {
    STRATEGY_LOG(info, "|recv " << event->toString());
    // The end event hands over the whole gathered batch, then empties both collections so that the
    // next batch starts from nothing. Calling this after the first of several events would judge
    // expiry on a partial list.
    delExpiredSymbols(_mFocusBatchSymbols, _mAnalyzer2FocusSymbols);
    _mFocusBatchSymbols.clear();
    _mAnalyzer2FocusSymbols.clear();
}

// Filters a focus list down to symbols the strategy does not hold yet, each once and in the order
// given. With B already held, the list A, B, A leaves just A. If nothing is left,
// initNewFocusSymbols still runs, with an empty list.
void Strategy::addFocusSymbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> fresh;
    for (const std::string& symbol : symbols) {
        if (hasInstrument(symbol)) {
            STRATEGY_DEBUG("|symbol already focused: " << symbol);
        } else if (std::find(fresh.begin(), fresh.end(), symbol) != fresh.end()) {
            // Entered once: a second entry would outlive the symbol's expiry.
            STRATEGY_LOG(warn, "|symbol repeated in one focus: " << symbol);
        } else {
            STRATEGY_DEBUG("|new symbol focused: " << symbol);
            fresh.push_back(symbol);
        }
    }
    initNewFocusSymbols(fresh);
}

bool Strategy::hasTickGranularity() { return hasTick(_data.getGran()); }

void Strategy::initNewFocusSymbols(const std::vector<std::string>& symbols) {
    std::vector<Instrument> instruments;
    for (const std::string& symbol : symbols) {
        Instrument instrument;
        instrument.symbol = symbol;
        instruments.push_back(std::move(instrument));
    }
    _data.initNewInstruments(instruments);  // its code is not acted upon
    // A symbol it left without position entry throws 326 here, before anything of the batch is
    // subscribed: subscriptions of symbols that never join the strategy would outlive it.
    for (const Instrument& instrument : instruments) _data.getStrategySymbolPosition(instrument.symbol);
    // Determined once for the batch, so all its symbols get the same choice about extended quotes.
    const bool quoteEx = hasTickGranularity();
    for (const Instrument& instrument : instruments) {
        STRATEGY_DEBUG("|initNewFocusSymbols," << instrument.symbol << "|" << instrument.accountId << "|"
                                                    << instrument.tradeAccount);
        initSymbol(instrument, quoteEx);
    }
    _executionManager->initSymbols(symbols);
    // The instruments join the dynamic list last, after their positions, subscriptions and
    // execution state have been set up. applyGranChange walks that list to move subscriptions, so
    // an instrument should not be in it before initSymbol has run.
    _data.addDynamicInstruments(instruments);
}

// ---- publishing ----

int64_t Strategy::wallNow() const { return wallClock ? wallClock() : kiv::RZ_Util::nowMs(); }

// Publishes what the event just handled has changed. The flags are read once at the top, so every
// decision below rests on the same values even if a send alters the underlying state.
void Strategy::processDataChanges() {
    const bool staticChanged = _data.isStaticChanged();
    const bool paramChanged = _data.isDynamicParamChanged();
    const bool runChanged = _data.isDynamicRunChanged();
    const bool pnlChanged = _data.isUrlPnlChanged();
    const bool orderChanged = _data.isOrderChanged();
    if (runChanged || pnlChanged || orderChanged) {
        // The event being handled picks the message: quotes and order updates lead to the Ex
        // variant, any other event to the plain one.
        if (_curEventId == EN_QUOTE || _curEventId == EN_QUOTE_EX || _curEventId == EN_ORDER_UPDATE) {
            sendStrategyDynamicRunExUpdateEvent();
        } else {
            sendStrategyDynamicRunUpdateEvent();
        }
    }
    // Below run mode 2 the run update above is all that goes out: no EN_STRATEGY_UPDATE and no
    // refresh of the strategy manager.
    if (runMode() < 2) return;
    // A change in pnl alone is left out of this test. It has already gone out with the run update
    // and does not cause a full strategy update.
    if (!staticChanged && !paramChanged && !runChanged && !orderChanged) {
        STRATEGY_DEBUG("|send nothing|dynamicRunChanged=" << 0 << "|staticChanged=" << 0
                                                               << "|dynamicParamChanged=" << 0
                                                               << "|urlPnlChanged=" << flag(pnlChanged));
        return;
    }
    STRATEGY_DEBUG("|send EN_STRATEGY_UPDATE|focus_and_postion_size="
                            << std::as_const(_data).getDynamicInsts().size() << "|dynamicRunChanged=" << flag(runChanged)
                            << "|staticChanged=" << flag(staticChanged) << "|dynamicParamChanged="
                            << flag(paramChanged) << "|urlPnlChanged=" << flag(pnlChanged)
                            << "|orderChanged=" << flag(orderChanged));
    STRATEGY_DEBUG("|EN_STRATEGY_UPDATE=>"
                   << std::as_const(_data).getStrategyInfo().writeToJsonString());
    publishStrategyUpdate(staticChanged, orderChanged);
    // Runs even when publishStrategyUpdate held its event back, so the manager's information is
    // refreshed on each pass that gets here and does not wait for the interval.
    ResManager::getInstance()
        ->getStrategyManager(getResName())
        ->updateStrategyInfo(getUserId(), std::as_const(_data).getStrategyInfo());
}

// Limits how often EN_STRATEGY_UPDATE is sent. Static and order changes go out at once; parameter
// and run changes wait until more than _updateInterval has passed. With an interval of 1000 and a
// last send at 5000, a run change at 6000 is held back and one at 6001 is sent. Nothing is queued:
// a held change goes out with a later event that passes this test.
void Strategy::publishStrategyUpdate(bool staticChanged, bool orderChanged) {
    const int64_t now = wallNow();
    if (!staticChanged && !orderChanged && now - _lastUpdateTime <= _updateInterval) {
        STRATEGY_DEBUG("|time has not reached, no need to send EN_STRATEGY_UPDATE|last time = "
                                << _lastUpdateTime << "|cur time = " << now);
        return;
    }
    STRATEGY_DEBUG("|time reached, send EN_STRATEGY_UPDATE|last send time = " << _lastUpdateTime
                                                                                    << "|cur time = " << now);
    kiv::EventPtr update = kiv::createEvent(EN_STRATEGY_UPDATE, getStrategyId(), getUserId());
    update->setObject(std::as_const(_data).getStrategyInfo());
    _container->sendEvent(update);
    // Forced sends also move the time, so a static or order change restarts the interval for the
    // others.
    _lastUpdateTime = now;
}

}  // namespace algo
