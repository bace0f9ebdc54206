// The handlers of the strategy's events: market data, quote groups and the bar groups of a live
// run, the new trade day, the analyzer timer; accounts, positions, orders, the strategy's own
// state, the exit and the back-test result. Each runs on the loop thread, keeps the data
// manager current and calls a hook, which the subclass turns into the user's callback.

#include <iomanip>
#include <iostream>
#include <sstream>

#include "api/algo_converters.h"
#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/strategy/run_snapshot.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/runtime/strategy_proxy.h"
#include "tavrin/time_util.h"

#define PROXY_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

std::string timeText(int64_t ms) { return TimeUtil::ms_to_time_string(ms); }

// Whether the "logic" log writes info lines: the per-group and per-order ones format a time or
// a JSON text, built only then.
bool infoLogged() { return KIV_CATEGORY_SITE("logic").logger().getLevel() >= kiv::kLogInfo; }

// A quote names its symbol; one that does not is logged.
bool knownQuote(const algo::Quote& quote) {
    if (!quote.symbol.empty()) return true;
    PROXY_LOG(error) << "unkown quote:" << quote.writeToJsonString() << std::endl;
    return false;
}

std::string joinedWithSpaces(const std::vector<std::string>& symbols) {
    std::string out;
    for (const std::string& symbol : symbols) out += symbol + " ";
    return out;
}

// "HH:mm" into seconds of the day; false for anything else.
bool clockSeconds(const std::string& text, int32_t& seconds) {
    // "14:55" gives 14 * 3600 + 55 * 60 = 53700. std::stoi throws when it finds no number or one
    // out of range, which the catch turns into false; seconds is written only on success.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    try {
        const int hours = std::stoi(text.substr(0, colon));
        const int minutes = std::stoi(text.substr(colon + 1));
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
        seconds = hours * 3600 + minutes * 60;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// ---- market data ---------------------------------------------------------------------------------

void StrategyProxy::processQuote(const kiv::EventPtr& event) {
    const algo::Quote& quote = event->getObject<algo::Quote>();
    if (debugLogged()) PROXY_LOG(debug) << event->toString() << "|quote=" << quote.writeToJsonString() << std::endl;
    // A quote with a time span carries a bar and takes the bar path, which stores it as a bar and
    // not as a quote.
    if (quote.timeSpan != 0) {
        processBarQuote(quote);
        return;
    }
    const bool known = knownQuote(quote);
    // The clock moves before the range check, so it keeps up with the market even while quotes
    // outside the match times are held back from the strategy.
    if (known) clock_->setTime(quote.timeExch);
    if (!quoteDelivered(quote.timeExch)) return;
    activity_.onMarketData();
    // Converted only here, and only for a symbol the analyzer sees: the kept quote is read by
    // nothing else.
    const Quote* converted = known && dataManager_ ? dataManager_->setQuote(quote) : nullptr;
    // The hook also runs for a quote without a symbol; converted is null then, and also when there
    // is no data manager, so an override must check it.
    onQuote(quote, converted);
}

void StrategyProxy::processBarQuote(const algo::Quote& quote) {
    const algo::KBar bar = kbar_from_quote(quote);
    // The bar is stored and the clock moved ahead of the filters below: a group-only strategy gets
    // no callback here, yet its data must be current when its group ends.
    if (knownQuote(quote)) {
        if (dataManager_) dataManager_->setBar(bar);
        clock_->setTime(quote.timeExch);
    }
    if (!quoteDelivered(quote.timeExch)) return;
    // In a back-test the quote is a bar, and a day that is not a match date delivers none.
    if (isBackTest() && noMatchDate_.load()) {
        PROXY_LOG(debug) << "no match date" << std::endl;
        return;
    }
    activity_.onMarketData();
    // The same payload reaches a different hook in each kind of run. A live run passes null for
    // the converted quote, since what was stored above is a bar.
    if (isBackTest()) {
        onBar(bar);
    } else {
        onQuote(quote, nullptr);
    }
}

// Decides delivery alone. Callers update the data manager and the clock first, so a false result
// holds back the callback but not the data.
bool StrategyProxy::quoteDelivered(int64_t timeExch) const {
    if (option().strategy.mode == StrategyOption::kGroupOnly) return false;
    if (option().strategy.inMatchTimeRange(timeExch)) return true;
    if (debugLogged()) PROXY_LOG(debug) << "quote time is not in range!" << timeText(timeExch) << std::endl;
    return false;
}

void StrategyProxy::processFirstQuote(const kiv::EventPtr& event) {
    if (noMatchDate_.load()) {
        PROXY_LOG(debug) << "no match date" << std::endl;
        return;
    }
    onFirstQuote(event->getObject<algo::StrategyFirstQuote>().quote);
}

// Filters and delivers without storing the bar or moving the clock; onNewBar does both before it
// pushes its bar event.
void StrategyProxy::processKBar(const kiv::EventPtr& event) {
    if (noMatchDate_.load()) {
        PROXY_LOG(debug) << "no match date" << std::endl;
        return;
    }
    if (option().strategy.mode == StrategyOption::kGroupOnly) return;
    const algo::KBar& bar = event->getObject<algo::KBar>();
    // A bar is placed in the match range by its stop time, the same time that names its group in
    // checkBarGroupEnd.
    if (!option().strategy.inMatchTimeRange(bar.timeStop)) {
        if (debugLogged()) PROXY_LOG(debug) << "bar time is not in range!" << timeText(bar.timeStop) << std::endl;
        return;
    }
    activity_.onMarketData();
    onBar(bar);
}

// A back-test gets its acknowledgement on each path through here: after the callback, when the
// group is filtered out by mode, time or date, and when the callback throws.
void StrategyProxy::processQuoteGroupEnd(const kiv::EventPtr& event) {
    const int64_t groupTime = event->getObject<algo::QuoteGroupEnd>().timeExch;
    if (option().strategy.mode != StrategyOption::kSingleOnly && option().strategy.inMatchTimeRange(groupTime)) {
        if (noMatchDate_.load()) {
            PROXY_LOG(debug) << "no match date" << std::endl;
        } else {
            // A throwing callback must not stall a replay that waits for the acknowledgement.
            struct Acknowledge {
                StrategyProxy* proxy;
                int64_t time;
                ~Acknowledge() {
                    // On a normal exit the destructor does nothing and the call after the block
                    // acknowledges. During unwinding that call is never reached, so the destructor
                    // makes it instead; either way the group is acknowledged once.
                    if (std::uncaught_exceptions() == 0) return;
                    try {
                        // An exception that left this destructor during unwinding would terminate
                        // the process, hence the catch around the send.
                        proxy->acknowledgeGroup(time);
                    } catch (...) {
                        // The user's exception is the one that leaves.
                    }
                }
            } guard{this, groupTime};
            activity_.onMarketData();
            onProcessQuoteGroupEnd(groupTime, "");
        }
    }
    acknowledgeGroup(groupTime);
    if (debugLogged()) PROXY_LOG(debug) << "groupEnd=" << timeText(groupTime) << std::endl;
}

// Does nothing in a live run. A failed send is logged and not retried.
void StrategyProxy::acknowledgeGroup(int64_t groupTime) {
    if (!isBackTest()) return;
    // The clock has to move before the text below is built from it. It also moves after the group
    // callback, so during that callback the clock still shows the time an earlier event set.
    clock_->setTime(groupTime);
    kiv::EventPtr finish = makeOutbound(algo::EN_BACKTEST_FINISH_QUOTE_GROUP);
    kiv::EVEmpty text;
    text.placeholder = timeText(clock_->now());
    finish->setObject(text);
    const int32_t ret = sendInstruction(finish);
    if (ret != 0) PROXY_LOG(error) << "send finish quote group fail|ret=" << ret << std::endl;
}

void StrategyProxy::processQuoteGroupTimer(const kiv::EventPtr& event) {
    if (noMatchDate_.load()) {
        PROXY_LOG(debug) << "no match date" << std::endl;
        return;
    }
    const algo::QuoteGroupTimer& timer = event->getObject<algo::QuoteGroupTimer>();
    // One group can have two timer events, the timeout armed by its first bar and the fill pushed
    // once all symbols are in. Whichever is handled first marks the group: with a timeout of 5000
    // ms, a fill handled at 800 ms makes the later timeout return here.
    if (isGroupFinished(timer.timeExch)) {
        if (debugLogged())
            PROXY_LOG(debug) << "group_pass!quoteGroupTimer=" << timer.writeToJsonString()
                             << "|group have finished!timeExch=" << timeText(timer.timeExch) << std::endl;
        return;
    }
    if (debugLogged())
        PROXY_LOG(debug) << "group_call! quoteGroupTimer=" << timer.writeToJsonString()
                         << "|timeExch=" << timeText(timer.timeExch) << std::endl;
    // Marked first: a group is delivered once, even when the user's callback throws.
    setLastFinishedGroupTime(timer.timeExch);
    // A group outside the match times has been marked finished as well, so a second timer event
    // for it ends at the check above.
    if (option().strategy.inMatchTimeRange(timer.timeExch)) onProcessQuoteGroupEnd(timer.timeExch, timer.name);
}

void StrategyProxy::processAnalyzerTimer(const kiv::EventPtr& event) {
    onProcessLocalTimerEvent(event->getObject<algo::AnalyzerTimer>());
}

void StrategyProxy::processMarketDynamic(const kiv::EventPtr& event) {
    const algo::MarketDynamicInfo info = event->getObject<algo::MarketDynamicInfo>();
    const bool beforeOpen = info.mst == algo::MST_BEFORE_OPEN;
    if (beforeOpen) {
        PROXY_LOG(info) << "******************************************************" << std::endl << std::endl;
        PROXY_LOG(info) << "new tradeDate =" << info.tradeDate << std::endl;
    }
    PROXY_LOG(info) << event->toString() << "|marketDynamic=" << info.writeToJsonString() << std::endl;
    // The back-test clock and tradeDate_ are set before any hook runs, so callbacks for the new
    // day already read the new time and date.
    if (isBackTest()) clock_->setTime(info.timeStamp);
    tradeDate_.store(info.tradeDate);
    if (beforeOpen && dataManager_) openTradeDate(info.tradeDate);
    onMarketDynamic(info);
}

// The caller has checked dataManager_, which is used here without a test. The steps depend on
// their order: dates first, then the decision whether the day trades, then the user's hook, then
// the work that needs the symbols in focus.
void StrategyProxy::openTradeDate(int32_t tradeDate) {
    if (!isBackTest()) {
        dataManager_->prepareHistoryData(tradeDate);
        try {
            dataManager_->reloadMatchDates();
        } catch (const StrategyException&) {
            // Logged; a live day keeps the dates computed at start-up, which succeeded.
        }
    }
    // A day that is not a match date drops the focus symbols and sets noMatchDate_, which the
    // market data handlers test before they call the user. The before-open hook and the bar
    // subscription are skipped.
    if (!dataManager_->isMatchDate(tradeDate)) {
        noMatchDate_.store(true);
        dataManager_->clearFocusSymbols();
        setFocusSymbolEnd();
        return;
    }
    noMatchDate_.store(false);
    // Clearing comes before onBeforeMarketOpen, so the previous day's focus is gone and whatever
    // the hook puts in focus is kept.
    dataManager_->clearFocusSymbols();
    if (!isBackTest()) {
        if (const std::shared_ptr<SignalProxy>& signal = dataManager_->getSignalProxy())
            signal->downloadTradingDayBars(tradeDate);
    }
    activity_.onBeforeOpen();
    onBeforeMarketOpen(tradeDate);
    // These steps follow the hook on purpose: subscribeBarUpdate reads the focus and position
    // symbols as they stand now, so a call before the hook would miss the symbols it adds.
    dataManager_->rebuildMinBarNeeded(tradeDate);
    setFocusSymbolEnd();
    subscribeBarUpdate(tradeDate);
}

// ---- the bar path of a live run ------------------------------------------------------------------

void StrategyProxy::onNewBar(const algo::KBar& bar) {
    // Bars of every span are stored and move the clock; the test below limits to match_interval
    // those that reach the strategy and count toward a group.
    if (dataManager_) dataManager_->setBar(bar);
    clock_->setTime(bar.timeStop);
    const int32_t matchInterval = option().strategy.match_interval;
    if (bar.timeSpan != matchInterval) {
        PROXY_LOG(debug) << "time span not match bar!symbol=" << bar.symbol << "|span=" << bar.timeSpan
                         << "|matchbar=" << matchInterval << std::endl;
        return;
    }
    kiv::EventPtr event = kiv::createEvent(algo::EN_EXTERNAL_OUT_BAR, "", "");
    event->setObject(bar);
    // The bar is pushed ahead of the group check, so the group event that the check may push comes
    // after the bar that completed it.
    pushEvent(event);
    if (option().strategy.mode != StrategyOption::kSingleOnly) checkBarGroupEnd(bar);
}

void StrategyProxy::checkBarGroupEnd(const algo::KBar& bar) {
    // Stop times may not go backwards. A late bar has already been stored and pushed by onNewBar,
    // but it must not reopen an older group or count as seen in the current one.
    if (bar.timeStop < lastCheckTimeStop_) {
        PROXY_LOG(error) << "bar timestop error!kbar=" << bar.writeToJsonString()
                         << "|_lastCheckTimeStop=" << lastCheckTimeStop_ << std::endl;
        return;
    }
    const bool grouped = option().strategy.mode != StrategyOption::kSingleOnly;
    // The first bar of a later stop time opens a new group. With symbols A and B in focus, A's
    // 10:01 bar clears the seen set and arms the timeout, and B's 10:01 bar then completes the set
    // and pushes the fill.
    if (bar.timeStop > lastCheckTimeStop_) {
        lastCheckTimeStop_ = bar.timeStop;
        seenSymbols_.clear();
        if (grouped) {
            kiv::EventPtr timer = kiv::createEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER, "", "");
            algo::QuoteGroupTimer payload;
            payload.timeExch = bar.timeStop;
            timer->setObject(payload);
            // The timeout bounds the wait for a symbol that sends no bar: the group is delivered
            // at its stop time plus group_timeout with the bars that have come.
            addTimerAt(timer, bar.timeStop + option().strategy.realtime.group_timeout);
        }
    }
    seenSymbols_.insert(bar.symbol);
    // Another bar of the same stop time can arrive after the fill is pushed but before it is
    // handled, and pushes a second fill. processQuoteGroupTimer lets the first through and passes
    // over the other.
    if (!grouped || isGroupFinished(bar.timeStop) || !allFocusSymbolsSeen()) return;
    kiv::EventPtr fill = kiv::createEvent(algo::EN_EXTERNAL_OUT_QUOTE_GROUP_TIMER, "", "");
    algo::QuoteGroupTimer payload;
    payload.timeExch = bar.timeStop;
    fill->setObject(payload);
    pushEvent(fill);
    PROXY_LOG(info) << "group_fill!timeExch=" << timeText(bar.timeStop) << std::endl;
}

bool StrategyProxy::isGroupFinished(int64_t timeMs) {
    std::lock_guard<std::mutex> lock(groupMutex_);
    // The comparison covers earlier groups too: once 10:02 is finished, a timer still pending for
    // 10:01 is passed over and groups never reach the user out of order.
    return lastFinishedGroupTime_ >= timeMs;
}

void StrategyProxy::setLastFinishedGroupTime(int64_t timeMs) {
    // The mutex covers one read or one write, not a check followed by a mark.
    // processQuoteGroupTimer does both on the loop thread, and that is what keeps a group from
    // being delivered twice.
    std::lock_guard<std::mutex> lock(groupMutex_);
    lastFinishedGroupTime_ = timeMs;
}

// Symbols held as positions count as well as those in focus, so a held symbol without a bar leaves
// the group to its timeout. With no data manager or an empty list the answer is true, and the
// first bar fills its group.
bool StrategyProxy::allFocusSymbolsSeen() {
    if (!dataManager_) return true;
    for (const std::string& symbol : dataManager_->listFocusAndPositionSymbols()) {
        if (seenSymbols_.count(symbol) == 0) return false;
    }
    return true;
}

// The list is read once, so the subscription, the log lines and the timed update all work on the
// same symbols.
void StrategyProxy::subscribeBarUpdate(int32_t tradeDate) {
    if (isBackTest() || !dataManager_) return;
    const std::vector<std::string> symbols = dataManager_->listFocusAndPositionSymbols();
    const std::shared_ptr<SignalProxy>& signal = dataManager_->getSignalProxy();
    if (signal) signal->subscribeBarSymbols(symbols);
    const std::string listed = joinedWithSpaces(symbols);
    PROXY_LOG(info) << "subscribeBarUpdate tradeDate=" << tradeDate << "|symbolHoldsAndFocus.size=" << symbols.size()
                    << "|" << listed << std::endl;
    const int32_t matchInterval = option().strategy.match_interval;
    const std::string& closing = option().strategy.realtime.closing_time;
    // The timed update is registered for match intervals of 300 and above, and needs a closing
    // time; otherwise the plain subscription above is all there is.
    if (matchInterval < 300 || closing.empty()) return;
    PROXY_LOG(info) << "subscribeBarUpdate  regtiming tradeDate=" << tradeDate << "|matchBarInterval=" << matchInterval
                    << "|symbolHoldsAndFocus.size=" << symbols.size() << "|" << listed << "|closeSec=" << closing
                    << std::endl;
    int32_t seconds = 0;
    // A closing time that cannot be read costs the timed update alone, as the bar subscription has
    // already been made.
    if (!clockSeconds(closing, seconds)) {
        PROXY_LOG(error) << "closing_time is not HH:mm|closing_time=" << closing << std::endl;
        return;
    }
    if (signal) signal->regTimingDailyBarUpdate(symbols, seconds);
}

// ---- accounts, positions, orders, the strategy's state -------------------------------------------

void StrategyProxy::processAccount(const kiv::EventPtr& event) {
    const algo::Account& account = event->getObject<algo::Account>();
    if (debugLogged()) PROXY_LOG(debug) << event->toString() << "|account=" << account.writeToJsonString() << std::endl;
    takeAccount(account);
}

void StrategyProxy::takeAccount(const algo::Account& account) {
    // Stored before the hook, so a callback that asks the data manager for the account finds this
    // one. The position, strategy info and parameter handlers keep the same order.
    if (dataManager_) dataManager_->setAccount(account);
    onAccount(account);
}

void StrategyProxy::processOverallPosition(const kiv::EventPtr& event) {
    const algo::OverallPosition& position = event->getObject<algo::OverallPosition>();
    if (debugLogged())
        PROXY_LOG(debug) << event->toString() << "|overallPosition=" << position.writeToJsonString() << std::endl;
    if (dataManager_) dataManager_->setOverallPosition(position);
    onOverallPosition(position);
}

void StrategyProxy::processOrderStatusUpdate(const kiv::EventPtr& event) {
    const algo::OrderUpdate& update = event->getObject<algo::OrderUpdate>();
    if (infoLogged())
        PROXY_LOG(info) << event->toString() << "|orderUpdate=" << update.writeToJsonString() << std::endl;
    // The order is noted before the hook, so it counts as activity even if the user's callback
    // throws. Nothing is stored in the data manager here.
    activity_.onOrder(update.order);
    onOrderUpdate(from_algo_order_update(update));
}

void StrategyProxy::processStrategyInfo(const kiv::EventPtr& event) {
    const algo::StrategyInfo& info = event->getObject<algo::StrategyInfo>();
    PROXY_LOG(info) << event->toString() << "|strategyInfo=" << info.writeToJsonString() << std::endl;
    if (dataManager_) dataManager_->setStrategyInfo(info);
    onStrategyInfo(info);
}

void StrategyProxy::processStrategyDynamicParam(const kiv::EventPtr& event) {
    const algo::StrategyDynamicParam& param = event->getObject<algo::StrategyDynamicParam>();
    PROXY_LOG(info) << event->toString() << "|dynamicParam=" << param.writeToJsonString() << std::endl;
    if (dataManager_) dataManager_->setStrategyDynamicParam(param);
    onStrategyDynamicParam(param);
}

namespace {

// The run's fields for the debug lines; the plain form keeps its older labels.
std::string dynamicRunFields(const algo::StrategyDynamicRun& run, bool ex) {
    // The plain form leaves out most of the colons and the dailyUrPnL label: a daily PnL of 5 and
    // an unrealised one of 2 read ",dailyPnL5,2", against ",dailyPnL:5,dailyUrPnL:2" with ex.
    std::ostringstream out;
    out << "id:" << run.id << ",state:" << run.state << (ex ? ",systemMsg:" : ",systemMsg") << run.systemMsg
        << (ex ? ",PnL:" : ",PnL") << run.PnL << (ex ? ",urPnL:" : ",urPnL") << run.urPnL
        << (ex ? ",dailyPnL:" : ",dailyPnL") << run.dailyPnL << (ex ? ",dailyUrPnL:" : ",") << run.dailyUrPnL
        << ",updateTime:" << run.updateTime << ",customMsg:" << run.customMsg << ",overallPnL:" << run.overallPnL
        << ",startTime:" << run.startTime << ",stopTime:" << run.stopTime << ",procState:" << run.procState
        << ",positionSnap:" << (run.positionSnap ? 1 : 0) << ",totalCommission:" << run.totalCommission;
    return out.str();
}

}  // namespace

void StrategyProxy::processStrategyDynamicRun(const kiv::EventPtr& event) {
    // A snapshot nobody has read as a payload yet: the data manager takes the entries that
    // changed from it, and the whole run is never copied.
    const auto* shared = dynamic_cast<const algo::RunStateEvent*>(event.get());
    // The cast gives null for an ordinary event. That case, a payload someone has already read and
    // a missing data manager all go on to the path below, which works on the event's own run.
    if (shared != nullptr && shared->unread() && dataManager_) {
        if (debugLogged()) {
            PROXY_LOG(debug) << event->toString() << std::endl;
            PROXY_LOG(debug) << "|dynamicRun:{" << std::endl;
            PROXY_LOG(debug) << dynamicRunFields(shared->snapshot()->head, false) << std::endl;
            PROXY_LOG(debug) << "}" << std::endl;
        }
        dataManager_->setStrategyDynamicRun(shared->snapshot());
        // The hook gets the stored run because this path never asks the event for its payload.
        onStrategyDynamicRun(dataManager_->getStrategyDynamicRun());
        return;
    }
    // Taken as a mutable reference because the run may be moved out below; the debug lines come
    // first, while its fields are still there to print.
    algo::StrategyDynamicRun& run = event->getObject<algo::StrategyDynamicRun>();
    if (debugLogged()) {
        PROXY_LOG(debug) << event->toString() << std::endl;
        PROXY_LOG(debug) << "|dynamicRun:{" << std::endl;
        PROXY_LOG(debug) << dynamicRunFields(run, false) << std::endl;
        PROXY_LOG(debug) << "}" << std::endl;
    }
    if (!dataManager_) {
        onStrategyDynamicRun(run);
    } else if (event->getRef() == 1) {
        // This step holds the only reference: the run moves into the data manager instead of
        // being copied, and the hook reads the stored run, equal to what the event carried.
        dataManager_->setStrategyDynamicRun(std::move(run));
        onStrategyDynamicRun(dataManager_->getStrategyDynamicRun());
    } else {
        // Others still hold this event and may read its run, so it is copied and left intact, and
        // the hook can use the event's own.
        dataManager_->setStrategyDynamicRun(run);
        onStrategyDynamicRun(run);
    }
}

void StrategyProxy::processStrategyDynamicRunEx(const kiv::EventPtr& event) {
    const algo::StrategyDynamicRun& run = event->getObject<algo::StrategyDynamicRun>();
    if (debugLogged()) {
        PROXY_LOG(debug) << event->toString() << std::endl;
        PROXY_LOG(debug) << "|dynamicRun:{" << std::endl;
        PROXY_LOG(debug) << dynamicRunFields(run, true) << std::endl;
        PROXY_LOG(debug) << "}" << std::endl;
    }
    // Goes through updateStrategyDynamicRun, not the setter used by the handler above, and the
    // hook receives the run this event carried, not the stored one.
    if (dataManager_) dataManager_->updateStrategyDynamicRun(run);
    onStrategyDynamicRun(run);
}

// ---- the end of a run ----------------------------------------------------------------------------

void StrategyProxy::onStrategyExit(const algo::ExternalStrategyExit&) {
    PROXY_LOG(info) << "onStrategyExit" << std::endl;
}

// Returns a copy made under the lock, so the caller never holds a reference to a string that
// processExit may be replacing.
std::string StrategyProxy::exitMessage() const {
    std::lock_guard<std::mutex> lock(exitMutex_);
    return exitMessage_;
}

void StrategyProxy::processExit(const kiv::EventPtr& event) {
    const algo::ExternalStrategyExit exit = event->getObject<algo::ExternalStrategyExit>();
    PROXY_LOG(info) << event->toString() << "|exitInfo: " << exit.writeToJsonString() << std::endl;
    {
        std::lock_guard<std::mutex> lock(exitMutex_);
        exitMessage_ = exit.msg;
    }
    // Stored after the message, so a thread that sees this exit code finds the message that
    // belongs to it already in place.
    exitCode_.store(exit.code);
    // The run ends even when the user's on_terminate throws.
    struct StopAfter {
        StrategyProxy* proxy;
        // Runs when processExit returns, after the console line, and also when onStrategyExit
        // throws. stop receives 0 whatever the exit code was; the code itself is kept in
        // exitCode_.
        ~StopAfter() { proxy->stop(0); }
    } stopAfter{this};
    onStrategyExit(exit);
    if (exit.code != 0)
        std::cout << "Strategy exit exception !!!code=" << exit.code << "[" << eno_message(exit.code) << "]"
                  << std::endl;
}

void StrategyProxy::writeBackTestBanner(std::ostream& out, const algo::BTResultTotal& result) {
    const std::string title = "【回测结果】";
    // Built in a stream of its own, so the fill and alignment settings do not stay behind on out,
    // and the banner is written in one piece.
    std::ostringstream lines;
    lines << std::left << std::setfill('-') << std::setw(40) << title << "\n" << std::setfill(' ');
    // setw applies to the next insertion alone, so the label is padded and the value is not. It
    // counts bytes: in UTF-8 each label is five wide characters, or 15 bytes, and gets 5 spaces,
    // which is why shorter labels are filled up with wide spaces.
    const auto line = [&lines](const char* label) -> std::ostream& { return lines << std::setw(20) << label; };
    line("回测ＩＤ　") << result.backTestId << "\n";
    line("年化收益率") << result.annualizedReturn << "%\n";
    // The record's figures as they stand: the returns and the drawdown are percentages already.
    line("最大回测　") << result.maximumDrawdown << "%\n";
    line("交易日数　") << result.dayCount << "\n";
    line("行情条数　") << result.quoteCount << "\n";
    line("总耗时　　") << result.costTime << "毫秒\n";
    line("夏普比　　") << result.sharpeRatio << "\n";
    line("总收益率　") << result.strategyReturn << "%\n";
    line("总盈亏　　") << result.urAsset << "\n";
    line("波动率　　") << result.volatility << "\n";
    line("胜率　　　") << result.winRatio << "\n";
    lines << std::setfill('-') << std::setw(40) << title << "\n";
    out << lines.str() << std::flush;
}

// A run that traded nothing or saw no quote ends like one that did: say why, on standard error.
void StrategyProxy::warnOfAnIdleRun() const {
    for (const std::string& line : activity_.endWarnings()) {
        std::cerr << line << std::endl;
        PROXY_LOG(warn) << line << std::endl;
    }
}

void StrategyProxy::processBackTestResult(const kiv::EventPtr& event) {
    const algo::BTResultTotal result = event->getObject<algo::BTResultTotal>();
    if (dataManager_) {
        // A reference to the data manager's own record, filled in place before onResult, so the
        // hook can read the finished figures from there.
        BackTestResult& kept = dataManager_->getBackTestResult();
        kept.back_test_id = result.backTestId;
        kept.annualized_return = result.annualizedReturn;
        kept.maximum_drawdown = result.maximumDrawdown;
        kept.sharpe_ratio = result.sharpeRatio;
        kept.standard_annualized_return = result.standardAnnualizedReturn;
        kept.day_count = result.dayCount;
        kept.volatility = result.volatility;
        kept.strategy_return = result.strategyReturn;
        kept.ur_asset = result.urAsset;
        kept.quote_count = result.quoteCount;
        kept.cost_time = result.costTime;
        kept.win_ratio = result.winRatio;
    }
    writeBackTestBanner(std::cout, result);
    // The banner and the warnings are out before the run is finished and the user's result hook is
    // called, so a hook that throws cannot suppress them.
    warnOfAnIdleRun();
    finishBackTest();
    onResult();
}

}  // namespace Tavrin
