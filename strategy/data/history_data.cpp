// The history a strategy reads from the local cache: which tables, symbols and dates to download
// at start-up and every morning, the retries of the daily update, the back-test range check and
// the progress bar of the first download.

#include <algorithm>
#include <iostream>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "common/global_option.h"
#include "data/download/download_proxy.h"
#include "engine/res/global_config.h"
#include "framework/log/rz_log.h"
#include "strategy/data/data_manager.h"

// Turns the strategy's options into download requests for the local cache and guards a back-test's
// dates and cash before it runs. getDownloadTables builds the table text, historySymbols the
// symbol list, and rebuildDataNeeded adds a date range and hands all three to the downloader,
// whose progress comes back through on_progress. In live trading prepareHistoryData repeats that
// call until it returns 0, the attempts run out or a stop is requested, while rebuildMinBarNeeded
// refreshes just the partially cached minute bars. Markets are read from the strategy options, so
// the symbol pool has to be settled before the tables and checks mean anything.
#define DATA_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// The local bar table of a bar length in a market.
std::string barTable(int32_t interval, const std::string& market) {
    // Intervals are in seconds: 86400 is the day bar and 0 stands for ticks. Other values are
    // divided by 60, so 300 in market CF gives BAR_MIN_5_CF.
    if (interval == 86400) return "BAR_DAY_1_" + market;
    if (interval == 0) return "BAR_TICK_" + market;
    return "BAR_MIN_" + std::to_string(interval / 60) + "_" + market;
}

// The comma goes in before a name and just when the list already holds text, so the result has no
// leading or trailing comma.
void appendListed(std::string& list, const std::string& name) {
    if (!list.empty()) list += ",";
    list += name;
}

// The market of a symbol: the text after its first "."; none for a set code or a bare name.
void addMarketOf(const std::string& symbol, std::set<std::string>& markets) {
    const size_t dot = symbol.find('.');
    if (dot == std::string::npos) return;
    const std::string market = symbol.substr(dot + 1);
    if (market != "SET") markets.insert(market);
}

}  // namespace

bool DownloadProgress::on_progress(const std::string& title, double progress, double) {
    // The subject is printed once, on the first progress call, and so has to be set before the
    // download starts; rebuildDataNeeded calls setSubject ahead of sync_data for that reason.
    if (!subject_.empty() && !subjectShown_) {
        std::cout << subject_ << std::endl;
        subjectShown_ = true;
    }
    std::string line = progressBar(progress);
    line.pop_back();  // its "\r", put back after the retry note
    // The line after a retry note blanks out what is left of the note.
    if (line.size() < retryShown_) line.append(retryShown_ - line.size(), ' ');
    // Reset before the title is looked at, so the padding is applied to one line after a note and
    // not to those that follow. If the noted line was 80 characters and the next bar is 60, that
    // bar gets 20 spaces and later ones get none.
    retryShown_ = 0;
    if (title.starts_with(kRetryingTitle)) {
        line += " " + title;
        retryShown_ = line.size();
    }
    // The carriage return without a newline lets the next call overwrite this line, and the flush
    // is needed because no newline pushes the text out. At progress 1.0 a newline ends the bar, so
    // later output starts on a fresh line.
    std::cout << line << '\r' << std::flush;
    if (progress >= 1.0) std::cout << std::endl;
    return true;
}

// Gives an empty text when there is no data API, no downloader, or a downloader that is not a
// DownloadProxy; the cast yields null in the last two cases.
std::string DataManager::downloadTriesRanOut() const {
    if (!parts_.dataApi) return {};
    const auto proxy = std::dynamic_pointer_cast<DownloadProxy>(parts_.dataApi->downloader);
    return proxy ? proxy->tries_ran_out() : std::string();
}

// Prints nothing and answers false once the runtime has a stop request. With a null runtime there
// is nobody to ask, so the answer stays true.
bool SilentProgress::on_progress(const std::string&, double, double) {
    return runtime_ == nullptr || !runtime_->stopRequested();
}

void DataManager::setRequireFields(const std::vector<std::string>& fields) {
    const int32_t limit = parts_.requiredFieldsLimit;
    // The limit is raised to at least 0 before the cast: -1 converted to size_t would become a
    // huge number and let every list through. The check comes before the insert, so a refused call
    // leaves requiredFields as it was.
    if (fields.size() > static_cast<size_t>(std::max(limit, 0))) {
        throw StrategyException(eno_message(ENO_STRATEGY_FIELDS_EXCEED_LIMIT) + "limit is " + std::to_string(limit));
    }
    requiredFields.insert(fields.begin(), fields.end());
    std::string all;
    for (const std::string& field : requiredFields) {
        if (!all.empty()) all += "|";
        all += field;
    }
    DATA_LOG(info) << "require all fields :" << all << std::endl;
}

// Builds a comma-separated text: required fields first, then the bar tables market by market. The
// first flag splits the configured bars: true takes those that are not partially cached, false
// takes the partially cached ones. With bars of 60 and 86400 in CF, neither partial, a first call
// gives BAR_DAY_1_CF,BAR_MIN_1_CF and puts BAR_MIN_1_CF into fullMinute as well.
int DataManager::getDownloadTables(int32_t tradeDate, bool first, std::string& tables, std::string& fullMinute,
                                   std::string& partialMinute) {
    const StrategyOption& option = strategy();
    std::string list;
    for (const std::string& field : requiredFields) appendListed(list, field);

    // Markets come from three sources: the configured list, the suffixes of the symbols and one
    // member of each symbol set. The std::set drops repeats, so a table is not listed again
    // because two symbols share a market, and keeps the order of the text stable.
    std::set<std::string> markets(option.market_symbols.begin(), option.market_symbols.end());
    for (const std::string& symbol : option.symbols) addMarketOf(symbol, markets);
    for (const std::string& code : option.symbol_sets) {
        try {
            const std::vector<std::string> members = getConstituentSymbols(code, tradeDate);
            // The smallest member stands for the set's market.
            if (!members.empty()) addMarketOf(members.front(), markets);
        } catch (const std::exception&) {
            // A set that cannot be expanded is logged and passed over, so the remaining sets still
            // contribute their markets.
            DATA_LOG(error) << "invalid symbols set=" << code << std::endl;
        }
    }

    for (const std::string& market : markets) {
        // Without configured bars the day bar of each market is requested, whatever the first flag
        // says, and the minute lists stay empty.
        if (option.bars.empty()) {
            appendListed(list, barTable(86400, market));
            continue;
        }
        for (auto bar = option.bars.rbegin(); bar != option.bars.rend(); ++bar) {
            const bool partial = option.isPartialCached(bar->interval);
            if (first && partial) {
                DATA_LOG(debug) << "bar[" << bar->interval << "] is partial cached" << std::endl;
                continue;
            }
            if (!first && !partial) {
                DATA_LOG(debug) << "bar[" << bar->interval << "] is not partial cached" << std::endl;
                continue;
            }
            const std::string table = barTable(bar->interval, market);
            appendListed(list, table);
            // Day and tick tables go into the main list but not into the minute lists, so
            // rebuildMinBarNeeded does not refresh them.
            if (bar->interval != 86400 && bar->interval != 0) appendListed(partial ? partialMinute : fullMinute, table);
        }
    }
    // Appended without a separator, so tables must arrive empty or the last old name and the first
    // new one would run together. Both callers pass fresh strings.
    tables += list;
    return 0;
}

// Joins the pool of the date with the focus and position symbols, so a symbol that is held but has
// left the pool still gets its history. The set makes the result sorted and free of duplicates.
std::vector<std::string> DataManager::historySymbols(int32_t tradeDate) {
    std::set<std::string> all;
    for (std::string& symbol : getSymbolPool(tradeDate)) all.insert(std::move(symbol));
    for (std::string& symbol : listFocusAndPositionSymbols()) all.insert(std::move(symbol));
    return {all.begin(), all.end()};
}

// Returns the downloader's result code, or 0 when there is nothing to do. prepareHistoryData takes
// 0 as success, so a setup without a downloader is reported as updated and not retried.
int DataManager::rebuildDataNeeded(bool first) {
    const std::shared_ptr<DownloadApi> downloader = parts_.dataApi->downloader;
    if (!downloader) {
        DATA_LOG(info) << "Download mode is not supported" << std::endl;
        return 0;
    }
    const StrategyOption& option = strategy();
    const int32_t today = tradeDate();
    int32_t start = option.backtest.start_date;
    int32_t end = option.backtest.end_date;
    std::string tables, fullMinute, partialMinute;
    getDownloadTables(today, first, tables, fullMinute, partialMinute);
    const std::vector<std::string> symbols = historySymbols(today);

    int result = 0;
    if (option.isBackTest()) {
        if (start < 1 || end < 1) {
            DATA_LOG(error) << "invalid backtest date range|" << start << "~" << end << std::endl;
            return 0;
        }
        if (first && tables.empty()) {
            // Every bar is downloaded day by day during the run: an empty table text would ask
            // for every table the cache records, other runs' included.
            DATA_LOG(debug) << "nothing to download before the back-test" << std::endl;
        } else if (first) {
            // Moves the start back by the longest bar history the options ask for, so the first
            // day of the back-test already has bars behind it. If the calendar returns no dates,
            // the configured start is kept.
            const std::vector<int> dates =
                parts_.dataApi->get_prev_trade_dates(start, option.maxBarDays(), kCalendarMarket, "D", 1);
            if (!dates.empty()) start = dates.front();
            if (downloadProgress_) {
                downloadProgress_->setSubject("downloading " + tables + " from " + std::to_string(start) + " to " +
                                              std::to_string(end) + " for " + std::to_string(symbols.size()) +
                                              " symbols into the local cache");
            }
            result = downloader->sync_data(tables, start, end, symbols, false);
        }
    } else {
        // Registered before sync_data so that the daily update draws no progress bar and its
        // progress calls can report a stop request. On the first download the receiver already in
        // place is kept.
        if (!first) downloader->register_spi(std::make_shared<SilentProgress>(parts_.runtime));
        const std::vector<int> dates =
            parts_.dataApi->get_prev_trade_dates(today, option.maxBarDays(), kCalendarMarket, "D", 1);
        if (!dates.empty()) start = dates.front();
        // A live download ends at the previous trade date, since the bars of today are still being
        // formed.
        end = parts_.dataApi->get_prev_trade_date(today, kCalendarMarket);
        result = downloader->sync_data(tables, start, end, symbols, false);
    }
    DATA_LOG(debug) << "trade_date=" << today << "|start_date=" << start << "|end_date=" << end
                    << "|first=" << (first ? 1 : 0) << "|cache_days=" << cacheDays
                    << "|isBackTest=" << (option.isBackTest() ? 1 : 0) << "|tables=" << tables << std::endl;
    return result;
}

// Refreshes the partially cached minute bars for the focus and position symbols alone, not for the
// whole pool as rebuildDataNeeded does.
int DataManager::rebuildMinBarNeeded(int32_t tradeDate) {
    const std::shared_ptr<DownloadApi> downloader = parts_.dataApi->downloader;
    if (!downloader) {
        DATA_LOG(info) << "Download mode is not supported" << std::endl;
        return 0;
    }
    std::string tables, fullMinute, partialMinute;
    // Passing false for first is what lets partially cached bars through; with true they would be
    // skipped and partialMinute would stay empty.
    getDownloadTables(tradeDate, false, tables, fullMinute, partialMinute);
    if (partialMinute.empty()) return 0;
    const bool backTest = strategy().isBackTest();
    const std::vector<std::string> symbols = listFocusAndPositionSymbols();
    const int32_t prev = parts_.dataApi->get_prev_trade_date(tradeDate, kCalendarMarket);
    downloader->register_spi(std::make_shared<SilentProgress>(parts_.runtime));
    // Asks for one date more than cacheDays, so a value of 3 requests 4 dates. With no dates
    // returned, the range starts at the previous trade date.
    const std::vector<int> dates =
        parts_.dataApi->get_prev_trade_dates(tradeDate, cacheDays + 1, kCalendarMarket, "D", 1);
    const int32_t start = dates.empty() ? prev : dates.front();
    // A back-test includes the trade date itself, because that day's history already exists; live
    // trading stops at the day before.
    const int32_t end = backTest ? tradeDate : prev;
    downloader->sync_data(partialMinute, start, end, symbols, false);
    DATA_LOG(debug) << "partial cached, trade_date=" << this->tradeDate() << "|start_date=" << start
                    << "|end_date=" << end << "|cache_days=" << cacheDays << "|isBackTest=" << (backTest ? 1 : 0)
                    << "|tables=" << partialMinute << std::endl;
    return 0;
}

bool DataManager::stopping() const { return stopped.load() || parts_.runtime->stopRequested(); }

bool DataManager::pauseUnlessStopped(int64_t ms) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    // The predicate is tested before the first sleep and after each wake-up, so a stop that came
    // earlier ends the wait at once and a spurious wake-up does not cut it short.
    waitWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopWoken_ || stopping(); });
    return !stopping();
}

void DataManager::prepareHistoryData(int32_t tradeDate) {
    if (strategy().isBackTest()) return;
    // Done once, ahead of the attempts, so frames cached for the current day are gone before the
    // update and are not cleared again on a retry.
    signalProxy->cache()->clearCurrentDayFrames(tradeDate);
    for (int attempt = 1; attempt <= kDownloadAttempts && !stopping(); ++attempt) {
        const int ret = rebuildDataNeeded(false);
        if (ret == 0) {
            parts_.runtime->sendCustomMsg(4, "Update daily data succ!" + std::to_string(tradeDate));
            return;
        }
        const std::string failed =
            "update data needed failed!ret=" + std::to_string(ret) + "|tradeDate=" + std::to_string(tradeDate);
        DATA_LOG(error) << failed << std::endl;
        parts_.runtime->sendCustomMsg(2, failed);
        // The last failure sends both the type 2 message and the final type 1, then returns
        // without a pause. If three attempts were allowed and all failed, the service would get 2,
        // 2, 2, 1 with two pauses between them.
        if (attempt == kDownloadAttempts) {
            const std::string final =
                "update database final failed!ret=" + std::to_string(ret) + "|tradeDate=" + std::to_string(tradeDate);
            DATA_LOG(error) << final << std::endl;
            parts_.runtime->sendCustomMsg(1, final);
            return;
        }
        // A stop during the pause leaves quietly, without the final failure message.
        if (!pauseUnlessStopped(parts_.retrySleepMs)) return;
    }
}

int DataManager::checkBackTestDates() {
    const StrategyOption& option = strategy();
    if (!option.isBackTest()) return 0;
    for (const std::string& market : option.market_symbols) {
        // Every market needs at least one trade date in the window; the first market without one
        // decides the result. An empty market list passes.
        if (parts_.dataApi->get_trade_dates(option.backtest.start_date, option.backtest.end_date, market, "D", 1)
                .empty()) {
            return ENO_BACKTEST_DATE_INVALID;
        }
    }
    return 0;
}

namespace {

std::string listed(const std::vector<std::string>& markets) {
    std::string out;
    for (const std::string& market : markets) out += (out.empty() ? "" : ", ") + market;
    return out;
}

}  // namespace

// The run steps through the calendars of the markets with cash: cash in no market the strategy
// trades would replay its window on a calendar its symbols do not follow, against a base its
// accounts do not hold. A map with no cash at all is warned about by the runner and runs on the
// default calendar.
void DataManager::checkBackTestCash() const {
    const StrategyOption& option = strategy();
    if (!option.isBackTest()) return;
    const std::vector<std::string>& platform = algo::GlobalConfig::getInstance()->getMarkets();
    std::vector<std::string> withCash;
    for (const auto& [market, cash] : option.backtest.cash) {
        // Tested for each market named, even one with zero cash, so a misspelt name is refused
        // before the amounts matter.
        if (std::find(platform.begin(), platform.end(), market) == platform.end()) {
            throw StrategyException("initialize.backtest.cash names market " + market +
                                        ", which the platform does not have (markets: " + listed(platform) + ")",
                                    kiv::KitCode{ENO_PARAM_UNVALID});
        }
        if (cash > 0) withCash.push_back(market);
    }
    const std::vector<std::string>& needed = option.market_symbols;
    // Nothing can be compared when no market has cash or the strategy's markets are unknown, so
    // both cases pass.
    if (withCash.empty() || needed.empty()) return;
    for (const std::string& market : withCash) {
        // One shared market is enough. Cash in SH and CF passes for a strategy that trades CF,
        // whereas cash in SH alone is refused.
        if (std::find(needed.begin(), needed.end(), market) != needed.end()) return;
    }
    throw StrategyException("initialize.backtest.cash gives cash to " + listed(withCash) +
                                ", none to the markets of the strategy's symbols: " + listed(needed),
                            kiv::KitCode{ENO_PARAM_UNVALID});
}

}  // namespace Tavrin
