// Arbitrary bytes into the engine's calendar and reference data. The first byte picks the road:
// even, the rest is an algo::DataBase in the codec's form, loaded with setData and asked a fixed
// set of queries, every walk included; odd, the rest is a configuration text read by
// ConfigRefData::init and asked back. Only MarketSessionException may come out of the engine.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/refdata/basic_adapter.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/codec/zel_exception.h"
#include "framework/util/rz_config.h"
#include "tavrin/time_util.h"

namespace {

// Swallows the session exception alone, so a refused query skips the rest of its own lambda and
// the caller carries on. Any other exception passes through and ends the run as a finding.
template <typename F>
void guarded(F&& query) {
    try {
        query();
    } catch (const algo::MarketSessionException&) {
    }
}

std::vector<std::string> marketsOf(const algo::DataBase& db) {
    // Fixed names and an empty one test lookups whether or not the record knows them; the record's
    // first names reach the loaded data. At most five markets, possibly with duplicates.
    std::vector<std::string> markets{"CS", "CF", ""};
    if (!db.tradingDays.empty()) markets.push_back(db.tradingDays.front().tradeMarket);
    if (!db.marketSessions.empty()) markets.push_back(db.marketSessions.front().marketName);
    return markets;
}

std::vector<std::string> datesOf(const algo::DataBase& db) {
    // A Monday, a Saturday and two texts that are no dates. The record adds its first and last
    // trading day in stored order, which are the same day when it holds just one.
    std::vector<std::string> dates{"20210104", "20210109", "0", ""};
    if (!db.tradingDays.empty()) {
        dates.push_back(db.tradingDays.front().tradeDate);
        dates.push_back(db.tradingDays.back().tradeDate);
    }
    return dates;
}

// Runs at most 5 markets by 6 dates. These calls are not wrapped in guarded, so an exception from
// one of them leaves the fuzz target.
void askCalendar(algo::MarketSessionManager& sessions, const algo::DataBase& db) {
    const std::vector<std::string> markets = marketsOf(db);
    for (const std::string& market : markets) {
        for (const std::string& date : datesOf(db)) {
            sessions.checkTradingDay(date, market);
            std::vector<std::string> out;
            sessions.getNextTradingDay(market, date, 3, out);
            sessions.getPrevTradingDay(market, date, 3, out);
            // The integer overloads get the same date as a number; both "0" and "" become 0.
            const int32_t day = std::atoi(date.c_str());
            sessions.getNextTradingDay(market, day);
            sessions.getPrevTradingDay(market, day);
            const int64_t midnight = Tavrin::TimeUtil::date_to_ms(date);
            // Moments are in milliseconds: hour 10 adds 36,000,000 to midnight.
            for (const int64_t hour : {0, 10, 15, 22}) {
                const int64_t moment = midnight + hour * 3600000;
                sessions.getTradeDateByTime(moment, market);
                sessions.getAbsoluteTradingTime(moment, market);
            }
        }
        sessions.getMarketOpenTimeSec(market);
        sessions.getMarketCloseTimeSec(market);
    }
    sessions.getMinTradeDateByTime(Tavrin::TimeUtil::date_to_ms("20210108"), markets);
}

void askSessions(algo::MarketSessionManager& sessions, const algo::DataBase& db) {
    size_t asked = 0;
    for (const algo::RefData& refData : db.refDatas) {
        // Six records are queried and the seventh ends the loop, which bounds the work however
        // many the input declares.
        if (++asked > 6) break;
        sessions.hasSessionKind(refData, 1);
        for (const std::string& date : datesOf(db)) {
            sessions.getNextTradeDate(refData, date);
            sessions.getPrevTradeDate(refData, date);
            sessions.isNightSessionClosed(refData, date);
            // Guarded on its own, so a refusal here still lets the moments below be tried.
            guarded([&] { sessions.getOpenDateInfo(refData, date); });
            const int64_t midnight = Tavrin::TimeUtil::date_to_ms(date);
            for (const int64_t hour : {1, 22}) {
                const int64_t moment = midnight + hour * 3600000;
                guarded([&] {
                    algo::MarketSessionInfo session = sessions.getMarketSession(moment, refData);
                    // Each step starts from the session the last one returned; a throw ends this
                    // walk only.
                    for (int step = 0; step < 8; ++step) session = sessions.getNextMarketSession(session);
                });
                guarded([&] { sessions.getAbsoluteOpenDateInfo(moment, refData); });
            }
        }
    }
}

void loadDataBase(const std::string& bytes) {
    algo::DataBase db;
    try {
        Tavrin::decodeDataBase(bytes, db);
    } catch (const kiv::ZelException&) {
        return;  // not a record
    }
    // Both managers are singletons that outlive this input. A record that fails to decode returns
    // above, before touching them.
    algo::RefDataManager::getInstance()->setRefData(db.refDatas);
    auto& sessions = *algo::MarketSessionManager::getInstance();
    // The queries below run even when setData refuses, against whatever the manager then holds.
    guarded([&] { sessions.setData(db.marketSessions, db.tradingDays); });
    askCalendar(sessions, db);
    askSessions(sessions, db);
}

void readConfiguration(const std::string& text) {
    kiv::RZ_Config config;
    try {
        config.parseText(text);
    } catch (const kiv::RZ_Exception&) {
        return;  // the reader's own refusal of a malformed text
    }
    algo::ConfigRefData store;
    if (!store.init(config)) return;
    for (const std::string& symbol : config.subDomainNames("/main/symbols")) {
        // Declared inside the loop so that no symbol sees the market name of the one before.
        algo::RefData out;
        store.getRefData(symbol, out);
        store.getRefDataByMarket(out.marketName);
    }
    store.getAllRefData();
}

}  // namespace

// Every input gets five seconds (-timeout=5) unless the command line sets its own: a walk that
// does not stop is a finding.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Static, because argv points into this storage after the function returns.
    static std::vector<char*> args;
    bool hasTimeout = false;
    for (int i = 0; i < *argc; ++i) {
        args.push_back((*argv)[i]);
        hasTimeout = hasTimeout || std::string((*argv)[i]).rfind("-timeout=", 0) == 0;
    }
    static char timeout[] = "-timeout=5";
    // Goes right after the program name: {prog, corpus} becomes {prog, -timeout=5, corpus}.
    if (!hasTimeout) args.insert(args.begin() + 1, timeout);
    // The closing null follows the argv convention and is left out of the count: four entries give
    // an argc of 3.
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no road to pick, and size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        loadDataBase(rest);
    } else {
        readConfiguration(rest);
    }
    return 0;
}
