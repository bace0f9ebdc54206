// The simulated trading day: day start, the lock step of quote groups with the strategy, the day
// end's settlement and daily result, the final result and the persistence of the daily records.

#include <cstdlib>
#include <iostream>
#include <limits>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/backtest/bt_engine_steps.h"
#include "engine/backtest/bt_local_runner.h"
#include "engine/market/market_session_manager.h"
#include "engine/marketdata/market_data_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/external/external_strategy.h"
#include "engine/strategy/strategy.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/quote.h"
#include "protocol/refdata.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

constexpr int64_t kBeforeOpenMs = 600000;
constexpr int32_t kMarketBeforeOpen = 2;

// Base 0 lets the prefix choose the number base, so a YYYYMMDD text, which starts with a nonzero
// digit, reads as decimal: "20240105" gives 20240105. Parsing stops at the first character that is
// no digit, so the text must already be without dashes; "2024-01-05" would give 2024. An empty
// text gives 0.
int32_t dateNumber(const std::string& text) {
    if (text.empty()) return 0;
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
}

}  // namespace

// ---- the day cycle -----------------------------------------------------------------------------

void BTLocalRunner::processBackTestStartEvent(const kiv::EventPtr& event) {
    (void)event;
    if (ended.load()) return;
    // The wait figures are read before the first day starts, so they hold only what had built up
    // before the run's own work.
    workerWaitsAtStart = workerWaits();
    if (proxy != nullptr) proxyWaitsAtStart = proxy->readerWaitFigures();
    if (replay && replay->getClient()) readerWaitsAtStart = replay->getClient()->readerWaitFigures();
    startTradeDate(param.startDate);
    // The costTime of the daily and the total results counts from here, in wall clock time and not
    // in the simulated time of the container's clock.
    startTime = kiv::RZ_Util::nowMs();
    if (result) result->setStartTime(startTime);
}

// Takes the earliest open of the day among the run's markets and goes back ten minutes: with opens
// at 09:00 and 09:30 the day starts at 08:50. The flag marks the first market, so an open time of
// 0 is not mistaken for "none yet". getBackTestMarkets returns at least one market, so the loop
// runs at least once.
int64_t BTLocalRunner::calcDayStartTime(int32_t date) const {
    int64_t earliest = 0;
    bool any = false;
    const int64_t midnight = Tavrin::TimeUtil::date_to_ms(std::to_string(date));
    for (const std::string& market : getBackTestMarkets()) {
        const int64_t open = MarketSessionManager::getInstance()->getAbsoluteTradingTime(midnight, market).openTime;
        if (!any || open < earliest) earliest = open;
        any = true;
    }
    return earliest - kBeforeOpenMs;
}

// Opens a simulated day but replays nothing yet: the quotes are set up in
// processExternalInFocusSymbolEndEvent, once the strategy's symbols for the day are known. The
// clock is set first, so that whatever follows here runs at the new day's time and not at the last
// quote of the day before.
void BTLocalRunner::startTradeDate(const std::string& date) {
    const int32_t day = dateNumber(date);
    const int64_t time = calcDayStartTime(day);
    ResManager::getInstance()->getClock(container->resName)->setTime(time);
    if (!firstDayStarted) enterEarlyInstructions();
    // onQuoteEvent logs a symbol without an adaptor once per entry in this set; emptying it lets
    // the same symbol be reported again on the new day.
    quoteWithoutAdaptor.clear();
    MarketDynamicInfo dynamic;
    dynamic.tradeDate = day;
    dynamic.timeStamp = time;
    dynamic.mst = kMarketBeforeOpen;
    kiv::EventPtr event = kiv::createEvent(EN_EXTERNAL_OUT_MARKET_DYNAMIC, param.backTestId, "");
    event->setObject(dynamic);
    sendProxyEvent(event);
}

// Decides how the day goes on after the focus phase: replay the focused symbols, or move on to the
// next date when there are none or the replay cannot be set up. The strategy handles the event
// first, because the symbols are read from its dynamic instruments straight afterwards.
void BTLocalRunner::processExternalInFocusSymbolEndEvent(const kiv::EventPtr& event) {
    if (ended.load()) return;
    if (auto* external = dynamic_cast<ExternalStrategy*>(strategy)) external->processExternalInFocusSymbolEndEvent(event);
    std::vector<std::string> symbols;
    if (strategy != nullptr) {
        for (const Instrument& instrument : strategy->getStrategyData().getDynamicRun().dynamicInsts)
            symbols.push_back(instrument.symbol);
    }
    // A day without symbols has no quotes and so never reaches onDayEnd. Its asset is still
    // recorded here, before nextTradeDate counts the day, which keeps the series of daily assets
    // in step with the day count.
    if (symbols.empty()) {
        sendDailyResult(Tavrin::TimeUtil::date_to_ms(currentTradeDate));
        KIV_CLOG("logic", warn) << param.backTestId << "|no new symbol focused, skip date: " << currentTradeDate
                                << std::endl;
        nextTradeDate();
        return;
    }
    KIV_CLOG("logic", debug) << param.backTestId << "|focused symbol size = " << symbols.size()
                             << ",date:" << currentTradeDate << std::endl;
    const int32_t code = replay->set(symbols, currentTradeDate);
    // A replay that cannot be set up does not end the run: the day passes without a daily result,
    // but nextTradeDate still counts it.
    if (code != 0) {
        KIV_CLOG("logic", error) << param.backTestId << "|backtest replay init error,ret = " << code
                                 << "|msg = " << Tavrin::eno_message(code) << std::endl;
        nextTradeDate();
        return;
    }
    // Only the first group is popped here; each later one waits for
    // processBackTestFinishQuoteGroup, so the replay cannot run ahead of the strategy.
    popNextGroup();
}

// The other half of the lock step: onQuoteGroupEnd announces the end of a group to the proxy, and
// this event lets the next group go. After the end of the run, or without a replay, a late event
// is ignored.
void BTLocalRunner::processBackTestFinishQuoteGroup(const kiv::EventPtr& event) {
    (void)event;
    if (ended.load() || !replay) return;
    popNextGroup();
}

void BTLocalRunner::popNextGroup() {
    if (replay->popGroup()) return;
    // A stalled or failing replay would otherwise leave the strategy waiting for a group end
    // that never comes.
    if (stopped.load()) return;
    // The order of the checks matters: a requested stop has already returned above and is no
    // error, a read failure ends the run with its own text, and what remains is reported as a
    // replay that ended without a group.
    if (!replay->readFailure().empty()) {
        // The rest of the run cannot be read: it fails, and no result is made of its first part.
        const std::string text = "market data read failed|" + replay->readFailure();
        KIV_CLOG("logic", error) << param.backTestId << "|" << text << std::endl;
        KIV_CLOG("error", any) << param.backTestId << "|" << text << std::endl;
        std::cerr << text << std::endl;
        endRun(Tavrin::ENO_DATA_RD_EXCEPTION, text);
        return;
    }
    KIV_CLOG("logic", error) << param.backTestId << "|replay ended without a group, date: " << currentTradeDate
                             << std::endl;
    KIV_CLOG("error", any) << param.backTestId << "|replay ended without a group, date: " << currentTradeDate
                           << std::endl;
    endRun(Tavrin::ENO_REPLAY_EXCEPTION, Tavrin::eno_message(Tavrin::ENO_REPLAY_EXCEPTION));
}

// Takes one quote through the engine in a fixed order: clock, strategy data, market data, position
// values, trading adaptor, strategy event and last the proxy. The strategy's onEvent therefore
// runs when the quote is already stored and the positions are revalued with it.
void BTLocalRunner::onQuoteEvent(kiv::EventPtr& event) {
    const Quote& quote = event->getObject<Quote>();
    ++runnerQuoteCount;
    KIV_CLOG("logic", debug) << param.backTestId << "|onQuote begin! symbol=" << quote.symbol
                             << "|quote.timeExch=" << Tavrin::TimeUtil::ms_to_time_string(quote.timeExch)
                             << "|count = " << runnerQuoteCount << "--------" << std::endl;
    // Simulated time moves with the exchange time of the quotes, so this has to come before any
    // step that may read the clock.
    container->clock->setTime(quote.timeExch);
    if (strategy != nullptr) strategy->updateQuote(quote);
    (void)container->marketDataManager->setQuote(quote);
    bt_steps::revaluePositions(*container, event);
    // The insert runs only when no adaptor took the quote, and its second member is true only the
    // first time, so a symbol logs one error a day and not one for each quote.
    if (!bt_steps::quoteToAdaptor(*container, event) && quoteWithoutAdaptor.insert(quote.symbol).second) {
        KIV_CLOG("logic", error) << param.backTestId << "|no trading adaptor for symbol " << quote.symbol
                                 << ", date: " << currentTradeDate << std::endl;
    }
    if (strategy != nullptr) strategy->onEvent(event);
    sendProxyEvent(event);
}

// Sent after the group's quotes so that the other side knows the group is complete. Without a
// strategy the event carries an empty id.
void BTLocalRunner::onQuoteGroupEnd(int64_t timeMs) {
    ++groupCount;
    QuoteGroupEnd end;
    end.timeExch = timeMs;
    kiv::EventPtr event =
        kiv::createEvent(EN_EXTERNAL_OUT_QUOTE_GROUP_END, strategy ? strategy->getStrategyIdCopy() : "", "");
    event->setObject(end);
    sendProxyEvent(event);
}

// The order is fixed: settlement first, so that the daily result shows the settled accounts, and
// nextTradeDate last, because it counts the day, changes currentTradeDate and may finish the run.
void BTLocalRunner::onDayEnd(int32_t date) {
    const std::string text = std::to_string(date);
    doDailySettlement(text);
    sendDailyResult(Tavrin::TimeUtil::date_to_ms(text));
    nextTradeDate();
}

void BTLocalRunner::doDailySettlement(const std::string& date) {
    KIV_CLOG("logic", debug) << param.backTestId << "|doDailySettlement begin." << date << std::endl;
    // An order of a later trade date waits for its own day, unless no later day is replayed.
    const int32_t day = dateNumber(date);
    // With an endDate of 20240105, the settlement of 20240104 passes 20240104 and that of 20240105
    // passes 0, since no replayed day is left for an order to wait for.
    container->downStreamManager->doDailySettlement(day >= dateNumber(param.endDate) ? 0 : day);
    if (strategy != nullptr) strategy->doDailySettlement(date);
    std::vector<std::string> ids;
    for (const AccountWrapperPtr& account : accounts) ids.push_back(account->account.id);
    bt_steps::settlePositions(*container, date, ids);
    bt_steps::clearMarketDataDailyCache(*container);
    KIV_CLOG("logic", debug) << param.backTestId << "|doDailySettlement end." << date << std::endl;
}

// Closes the day in the statistics, then either finishes the run or prepares and starts the next
// date. The day must be counted after its daily result, as calcProgress adds the current day
// itself, and before finishBackTest, whose yearly figures use the day count.
void BTLocalRunner::nextTradeDate() {
    utils.addDay();
    updateNextTradeDate();
    // updateNextTradeDate steps past endDate when no trade day is left, and that is what ends the
    // run: after 20240105 as the last day, currentTradeDate becomes 20240106. Comparing the texts
    // gives date order because both are YYYYMMDD.
    if (param.endDate < currentTradeDate) {
        finishBackTest();
        return;
    }
    // The overall positions and the ex-rights and ex-dividend changes are brought up to date
    // before startTradeDate, so the strategy is told of the new day only when its holdings are
    // ready for it.
    const int64_t dayStart = calcDayStartTime(dateNumber(currentTradeDate));
    for (const AccountWrapperPtr& account : accounts)
        bt_steps::updateAccountOverallPosition(*container, account->account.id, dayStart);
    doStrategyPositionDivi(currentTradeDate);
    startTradeDate(currentTradeDate);
}

void BTLocalRunner::doStrategyPositionDivi(const std::string& date) {
    KIV_CLOG("logic", debug) << param.backTestId << "|do strategy ex-rights & ex-dividend on date : " << date
                             << std::endl;
    if (strategy == nullptr) return;
    std::map<std::string, double> ratios;
    std::set<std::string> symbols;
    // The strategy works through the day's dividends first and fills the set of symbols concerned;
    // the container's positions then follow for just those symbols, each once.
    strategy->onDailyDivide(date, ratios, symbols);
    for (const std::string& symbol : symbols) bt_steps::processExFactor(*container, symbol, dateNumber(date));
}

// ---- results -----------------------------------------------------------------------------------

double BTLocalRunner::calcTotalAsset() const {
    double total = 0;
    for (const AccountWrapperPtr& held : accounts) {
        AccountWrapperPtr account;
        // The figures come from the account manager's current entry, with the held wrapper giving
        // only the id. An account that cannot be found adds nothing to the sum.
        if (container->userAccountManager->queryAccount(held->account.id, account) != 0 || !account) continue;
        // Commission is kept apart from cash and has to be taken off here: a PnL of 500, cash of
        // 1000000 and commission of 20 give 1000480.
        total += account->account.urLastPnL + account->account.cash - account->account.totalCommission;
    }
    return total;
}

double BTLocalRunner::calcCashAvailable() const {
    double total = 0;
    for (const AccountWrapperPtr& held : accounts) {
        AccountWrapperPtr account;
        if (container->userAccountManager->queryAccount(held->account.id, account) != 0 || !account) continue;
        total += account->account.cashAvailable;
    }
    return total;
}

double BTLocalRunner::calcMarketValue() const {
    double total = 0;
    for (const AccountWrapperPtr& held : accounts) {
        AccountWrapperPtr account;
        if (container->userAccountManager->queryAccount(held->account.id, account) != 0 || !account) continue;
        total += account->account.marketValue;
    }
    return total;
}

void BTLocalRunner::sendDailyResult(int64_t time) {
    // This must come first: the asset, return and drawdown read below are those that this call
    // records. It must also run once per day, since each call appends to the asset series.
    utils.onDailyAsset(calcTotalAsset());
    BTResultDetail detail;
    detail.backTestId = param.backTestId;
    detail.date = time;
    detail.asset = utils.getLastAsset();
    // This is the return of the run so far in per cent, not the change of the single day:
    // getDailyUrRatio works from the last asset and the initial cash.
    detail.strategyReturn = utils.getDailyUrRatio();
    detail.progress = utils.calcProgress();
    detail.totalAsset = calcTotalAsset();
    detail.cashAvailable = calcCashAvailable();
    detail.quoteCount = replay ? replay->getQuoteCount32() : 0;
    detail.costTime = kiv::RZ_Util::nowMs() - startTime;
    detail.drawdown = utils.getDrawdown();
    detail.marketValue = calcMarketValue();
    progressLine.onDay(currentTradeDate, detail.progress, detail.quoteCount, detail.costTime);
    sendDailyUpdate(detail);
}

// Without a result object nothing is sent at all; without a strategy the update goes out with an
// empty position list. The update is stamped with the simulated clock, not with wall clock time.
void BTLocalRunner::sendDailyUpdate(const BTResultDetail& detail) {
    if (!result) return;
    BTResult::Positions positions;
    if (strategy != nullptr) positions = strategy->getSymbolPositionList();
    const BackTestDailyUpdate update = result->onBTResultDetail(detail, positions, container->clock->now());
    kiv::EventPtr event = kiv::createEvent(EN_BACKTEST_DYNAMIC_UPDATE, "", "");
    event->setObject(update);
    sendToService(event);
}

void BTLocalRunner::finishBackTest() {
    // Volatility and Sharpe ratio are stored values that stay 0 until this call, so it must come
    // before the getters below.
    utils.calcStatistics();
    BTResultTotal total;
    total.backTestId = param.backTestId;
    // The utils hold annualised return, drawdown and volatility as fractions, so they are scaled
    // to per cent here: 0.21 becomes 21. The strategy return is already in per cent, and the
    // Sharpe ratio stays a plain ratio.
    total.annualizedReturn = utils.getAnnualizedReturn() * 100;
    total.maximumDrawdown = utils.getMaxDrawdown() * 100;
    total.sharpeRatio = utils.getSharpeRatio();
    total.dayCount = utils.getDayCount();
    total.volatility = utils.getVolatility() * 100;
    total.strategyReturn = utils.getStrategyReturn();
    total.urAsset = utils.getProfit();
    total.quoteCount = replay ? replay->getQuoteCount() : 0;
    total.costTime = kiv::RZ_Util::nowMs() - startTime;
    total.winRatio = result ? result->calcWinRatio() : 0;
    sendTotalResult(total);
}

// A run whose result files could not be written has failed: its end carries the reason.
void BTLocalRunner::sendTotalResult(const BTResultTotal& total) {
    // The result is handed over before the run ends, because the text that comes back decides the
    // exit code. The totals go to the proxy in either case, ahead of the exit.
    const std::string unsaved = result ? result->onBTResultTotal(total, 100) : std::string();
    kiv::EventPtr event = kiv::createEvent(EN_BACKTEST_RESULT_UPDATE, param.backTestId, "");
    event->setObject(total);
    sendProxyEvent(event);
    if (unsaved.empty()) {
        sendStrategyExit(0);
    } else {
        sendStrategyExit(Tavrin::ENO_DATA_RD_EXCEPTION, unsaved);
    }
}

void BTLocalRunner::sendStrategyExit(int32_t code, const std::string& message) { endRun(code, message); }

// ---- persistence -------------------------------------------------------------------------------

template <typename Record>
std::string BTLocalRunner::joinDaily(const Record& record) const {
    // Writes each record as JSON with "|" between them and none at the end, so three records give
    // a|b|c and an empty list gives an empty text.
    std::string plain;
    for (size_t i = 0; i < record.data.size(); ++i) {
        if (i > 0) plain += "|";
        plain += record.data[i].writeToJsonString();
    }
    return plain;
}

std::string BTLocalRunner::compressDaily(const std::string& plain, bool& ok) const {
    std::string out;
    ok = kiv::CompressUtil::compress(kiv::CompressUtil::kGzip, plain.data(), plain.size(), out);
    // A failed compression may leave part of its output behind; clearing it makes sure that the
    // caller stores either the whole data or nothing.
    if (!ok) out.clear();
    return out;
}

void BTLocalRunner::persistDailyData() {
    // The one check for all four steps: they use result without testing it again, so they must not
    // be called without it.
    if (!result) return;
    persistPositionDailyData();
    persistClosePositionDailyData();
    persistOrderDailyData();
    persistBackTestRecord();
}

// Replaces the plain rows by their compressed form and sends the record. The reference points into
// result, so the rows are gone from there as well; they have to be joined before the clear, and a
// second call would find none. If compression fails, the event still goes out, with empty binData.
void BTLocalRunner::persistPositionDailyData() {
    BackTestPositionDailyRsp& record = result->positionDaily();
    const std::string plain = joinDaily(record);
    KIV_CLOG("logic", debug) << param.backTestId << "|persist position daily, plain length = " << plain.size()
                             << std::endl;
    bool ok = false;
    record.binData = compressDaily(plain, ok);
    if (!ok)
        KIV_CLOG("logic", debug) << param.backTestId << "gzip position daily failed. size = " << plain.size()
                                 << std::endl;
    record.data.clear();
    kiv::EventPtr event = kiv::createEvent(EN_BACKTEST_POSITION_DAILY_UPDATE, "", "");
    event->setObject(record);
    sendToService(event);
}

void BTLocalRunner::persistClosePositionDailyData() {
    BackTestClosedPositionDailyRsp& record = result->closedPositionDaily();
    const std::string plain = joinDaily(record);
    KIV_CLOG("logic", info) << param.backTestId << "|persis close position daily, plain length = " << plain.size()
                            << std::endl;
    bool ok = false;
    record.binData = compressDaily(plain, ok);
    if (!ok) {
        // Logged before the rows are cleared, while the record can still be written out with them.
        KIV_CLOG("logic", error) << param.backTestId << "gzip close position daily failed. size = " << plain.size()
                                 << "|plaindata = " << record.writeToJsonString() << std::endl;
        KIV_CLOG("error", any) << param.backTestId << "gzip compress close position daily failed. size = "
                               << plain.size() << "|plaindata = " << record.writeToJsonString() << std::endl;
    }
    record.data.clear();
    kiv::EventPtr event = kiv::createEvent(EN_BACKTEST_CLOSED_POSITION_DAILY_UPDATE, "", "");
    event->setObject(record);
    sendToService(event);
    KIV_CLOG("logic", info) << "persist close position daily data succ,compressed length = " << record.binData.size()
                            << std::endl;
}

// Works as persistClosePositionDailyData does: join, compress, log the rows on failure, clear
// them, then send the record even when binData is empty.
void BTLocalRunner::persistOrderDailyData() {
    BackTestOrderDailyRsp& record = result->orderDaily();
    const std::string plain = joinDaily(record);
    KIV_CLOG("logic", info) << param.backTestId << "|persis order daily, plain length = " << plain.size()
                            << std::endl;
    bool ok = false;
    record.binData = compressDaily(plain, ok);
    if (!ok) {
        KIV_CLOG("logic", error) << param.backTestId << "gzip compress order daily failed. size = " << plain.size()
                                 << "|plaindata = " << record.writeToJsonString() << std::endl;
        KIV_CLOG("error", any) << param.backTestId << "lz4 compress order daily failed. size = " << plain.size()
                               << "|plaindata = " << record.writeToJsonString() << std::endl;
    }
    record.data.clear();
    kiv::EventPtr event = kiv::createEvent(EN_BACKTEST_ORDER_DAILY_UPDATE, "", "");
    event->setObject(record);
    sendToService(event);
    KIV_CLOG("logic", info) << "persist order daily data succ,compressed length = " << record.binData.size()
                            << std::endl;
}

void BTLocalRunner::persistBackTestRecord() {
    kiv::EventPtr event = kiv::createEvent(EN_BACKTEST_SAVE_RECORD, "", "");
    event->setObject(result->getRecord());
    sendToService(event);
}

}  // namespace algo
