// Loopback stand-ins of the platform services a data client starts against: the login router,
// the reference-data service over the shared fixture data, and the bar and factor services over
// the market fixture (two stocks of market SH, trade days 20240102, 20240103 and 20240105), and
// the strategy and bar-signal services a strategy runs against (instances "DEMO" and "DEMOBI" of
// the user), on 127.0.0.1. For the demo and for trying the kit without the platform; not a
// service.
//
//   tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH] [--days N] [--symbols N]
//                  [--start DATE] [--end DATE]
//   tavrin_standin --expected
//   tavrin_standin [--days N] [--symbols N] --trade-dates
//
// Beside the fixtures it serves a generated market (tests/support/market/generated_market.h):
// N trade days (default 20, at most 2500) of N stocks of market CS (default 4, at most 1000) with
// their reference data, calendar and seeded 1-minute and daily bars, for local back-tests.
// The local back-test instance runs from --start to --end, trade dates of that market (by
// default its seventh trade date, the first with six trade days of history, and its last).
//
// Prints "login tcp://127.0.0.1:<port>" once all accept (and writes the same URL to the ready
// file, renamed into place), then "strategy <endpoint>" and "bar-signal <endpoint>", and serves
// until SIGINT or SIGTERM. The token may also come from
// TAVRIN_STANDIN_TOKEN.
//
// --trade-dates prints the generated market's trade dates, one a line (the back-test demo's
// count of days).
//
// --expected prints, straight from the fixtures and in the demo's wording, the figures the demo
// must show: the trade dates and session it asks for, each symbol's first and last 1-minute
// close of 20240102 and the factor values; scripts/demo checks its output against them.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "framework/event/framework_events.h"
#include "protocol/event_types.h"
#include "support/bar/bar_market.h"
#include "support/bar/bar_servant.h"
#include "support/data/basedata_fixture.h"
#include "support/factor/factor_fixture.h"
#include "support/factor/factor_stand_in.h"
#include "support/market/generated_market.h"
#include "support/market/market_fixture.h"
#include "support/startup/platform_standin.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/strategy_service_standin.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

struct Arguments {
    bool expected = false;
    bool tradeDates = false;
    std::string user = "demo";
    std::string token = "demo-token";
    std::string readyFile;
    std::string start;  // the local back-test's window as given; empty: the default
    std::string end;
    generated_market::Options market;
};

// A whole decimal number within [low, high].
bool readCount(const std::string& text, int32_t low, int32_t high, int32_t& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(text);
    return value >= low && value <= high;
}

bool parseArguments(int argc, char** argv, Arguments& args) {
    if (const char* token = std::getenv("TAVRIN_STANDIN_TOKEN")) args.token = token;
    if (argc == 2 && std::string(argv[1]) == "--expected") {
        args.expected = true;
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--trade-dates") {
            args.tradeDates = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (flag == "--user") {
            args.user = value;
        } else if (flag == "--token") {
            args.token = value;
        } else if (flag == "--ready-file") {
            args.readyFile = value;
        } else if (flag == "--days") {
            if (!readCount(value, 1, generated_market::kMaxDays, args.market.days)) return false;
        } else if (flag == "--symbols") {
            if (!readCount(value, 1, generated_market::kMaxSymbols, args.market.symbols)) return false;
        } else if (flag == "--start") {
            args.start = value;
        } else if (flag == "--end") {
            args.end = value;
        } else {
            return false;
        }
    }
    return true;
}

// A calendar date written YYYYMMDD.
bool readDate(const std::string& text, int32_t& date) {
    if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    date = std::stoi(text);
    std::tm civil{};
    civil.tm_year = date / 10000 - 1900;
    civil.tm_mon = date / 100 % 100 - 1;
    civil.tm_mday = date % 100;
    const std::time_t seconds = timegm(&civil);  // normalises a day past its month's end
    std::tm back{};
    return gmtime_r(&seconds, &back) != nullptr && back.tm_year == civil.tm_year && back.tm_mon == civil.tm_mon &&
           back.tm_mday == date % 100;
}

// The trade date an option names, or the reason it names none.
bool readTradeDate(const char* flag, const std::string& text, const std::vector<int32_t>& dates, int32_t& date,
                   std::string& error) {
    if (!readDate(text, date)) {
        error = std::string(flag) + " " + text + " is not a date YYYYMMDD";
        return false;
    }
    if (date < dates.front() || date > dates.back()) {
        error = std::string(flag) + " " + text + " is outside the generated market, " + std::to_string(dates.front()) +
                " to " + std::to_string(dates.back()) + " (--days N for more trade dates)";
        return false;
    }
    if (!std::binary_search(dates.begin(), dates.end(), date)) {
        error = std::string(flag) + " " + text + " is not a trade date of the generated market (--trade-dates lists them)";
        return false;
    }
    return true;
}

// The local back-test's trade dates, from --start to --end; by default from the market's seventh
// trade date (history preparation reaches six trade dates back) to its last. Empty, with the
// reason, when the options name no window.
std::vector<int32_t> backTestWindow(const Arguments& args, std::string& error) {
    const std::vector<int32_t> dates = generated_market::tradeDates(args.market);
    int32_t start = dates[std::min<size_t>(6, dates.size() - 1)];
    int32_t end = dates.back();
    if (!args.start.empty() && !readTradeDate("--start", args.start, dates, start, error)) return {};
    if (!args.end.empty() && !readTradeDate("--end", args.end, dates, end, error)) return {};
    if (start > end) {
        error = "the back-test window's start " + std::to_string(start) + " is after its end " + std::to_string(end);
        return {};
    }
    return {std::lower_bound(dates.begin(), dates.end(), start), std::upper_bound(dates.begin(), dates.end(), end)};
}

bool writeReadyFile(const std::string& path, const std::string& url) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << url << "\n";
        if (!out) return false;
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

// The shared reference data plus what the bar and factor services' data needs: the market
// fixture's instruments and sessions, its trade days and the factors' metadata.
algo::DataBase standInDataBase(const generated_market::Options& generated) {
    algo::DataBase db = basedata_fixture::makeDataBase();
    // The generated stocks trade on the CS/SSE session the shared data already has.
    const algo::DataBase extra = generated_market::dataBase(generated);
    db.refDatas.insert(db.refDatas.end(), extra.refDatas.begin(), extra.refDatas.end());
    db.tradingDays.insert(db.tradingDays.end(), extra.tradingDays.begin(), extra.tradingDays.end());
    const algo::DataBase market = bar_test::barDataBase();
    db.refDatas.insert(db.refDatas.end(), market.refDatas.begin(), market.refDatas.end());
    for (const algo::MarketOpenSession& session : market.marketSessions) {
        if (session.marketName == "SH") db.marketSessions.push_back(session);
    }
    db.tradingDays.insert(db.tradingDays.end(), market.tradingDays.begin(), market.tradingDays.end());
    // Only factors of the kinds the kit serves: the shared reference data's own factor is of
    // none of them, and the kit would refuse it at every start.
    db.factors = factor_fixture::factors();
    return db;
}

// The local back-test instance over the generated market: the window's trade dates, 1-minute
// bars, 1,000,000 of cash in CS.
constexpr const char* kLocalBackTestInstance = "DEMOLOCALBI";

strategy_test::StrategyServiceStandIn::Instance localBackTest(const std::string& user,
                                                              const std::vector<int32_t>& window) {
    auto out = strategy_test::StrategyServiceStandIn::fixtureInstance(kLocalBackTestInstance, user);
    algo::BarInterval minute;
    minute.barType = 2;
    minute.interval = 1;
    out.initInfo.tradeDate = window.front();
    // The platform's record of a strategy run by the client (a library or a script): the
    // engine hosts it as an external, remote strategy.
    algo::StrategyStaticConf& conf = out.initInfo.strategyInfo.staticConf;
    conf.type = algo::ST_SINGLE_EXTERNAL;
    conf.lang = algo::SL_CPLUS_EXTERNAL;
    conf.remoteMode = true;
    conf.gran = {minute};
    algo::BackTestParam& param = out.backTestParam;
    param.gran = {minute};
    param.startDate = std::to_string(window.front());
    param.endDate = std::to_string(window.back());
    param.pointNum = static_cast<int32_t>(window.size());
    param.startTimestamp = generated_market::sessionMs(window.front(), 0);
    param.endTimestamp = generated_market::sessionMs(window.back(), 330);
    param.marketCash["CS"] = 1000000.0;
    param.commission = 0.0003;
    return out;
}

// The fixture's bars and the generated market's, minute and daily.
void holdBars(bar_test::BarServant& bars, const generated_market::Options& generated) {
    std::vector<algo::KBar> minutes;
    std::vector<algo::KBar> days;
    for (const std::string& symbol : {market_fixture::kStockA, market_fixture::kStockB}) {
        const auto m = market_fixture::minuteBars(symbol);
        const auto d = bar_test::dailyBars(symbol);
        minutes.insert(minutes.end(), m.begin(), m.end());
        days.insert(days.end(), d.begin(), d.end());
    }
    for (const std::string& symbol : generated_market::symbols(generated)) {
        const auto m = generated_market::minuteBars(generated, symbol);
        const auto d = generated_market::dailyBars(generated, symbol);
        minutes.insert(minutes.end(), m.begin(), m.end());
        days.insert(days.end(), d.begin(), d.end());
    }
    bars.setBars(2, 1, std::move(minutes));
    bars.setBars(0, 1, std::move(days));
}

// The router's answer with the bar and factor slots on their own stand-ins, and the back-test
// and strategy nodes' strategy service and bar signal on theirs: a strategy started from the login URL alone
// (a local back-test) finds its service through this node.
algo::UserRouter routeServices(const standin::PlatformStandIn& standIn, const bar_test::BarServant& bars,
                               const factor_fixture::FactorStandIn& factors,
                               const strategy_test::StrategyServiceStandIn& strategyService,
                               const strategy_test::BarSignalStandIn& barSignal, int32_t symbols) {
    algo::UserRouter router = standIn.defaultRouter();
    // The user may focus on every generated stock at once (the platform's limit is 100 by default).
    router.user.extNumber22 = std::max(router.user.extNumber22, symbols);
    auto& endpoints = router.backTestNode.endpoints;
    for (const std::string prefix : {"", "kiv_", "intranet_"}) {
        endpoints[prefix + "kbar_endpoint"] = bars.servantText();
        endpoints[prefix + "data_endpoint"] = "algo.FactorTsbReadServer.FDataServerObj@" + factors.endpoint();
    }
    // A back-test ("...BI") and a simulated live run ("...S") both find the strategy service here.
    for (algo::NodeConfig* node : {&router.backTestNode, &router.strategyNode}) {
        node->intranetHost = "127.0.0.1";
        node->intranetPort = strategyService.endpoint().getPort();
        node->intranetProtocol = "tcp://127.0.0.1:" + std::to_string(barSignal.endpoint().getPort());
    }
    return router;
}

// ---- the demo's figures, from the fixtures alone (no date conversion of the library) --------

std::vector<int32_t> tradeDays(const algo::DataBase& db, const std::string& market, int32_t from, int32_t to) {
    std::vector<int32_t> days;
    for (const algo::TradingDay& day : db.tradingDays) {
        const int32_t date = std::stoi(day.tradeDate);
        if (day.tradeMarket == market && day.state == 1 && date >= from && date <= to) days.push_back(date);
    }
    std::sort(days.begin(), days.end());
    return days;
}

// The half hours from 9:00 to 15:00 that lie in a trading slot of the stock session table.
std::string sessionHalfHours() {
    std::string text;
    for (int minute = 9 * 60; minute <= 15 * 60; minute += 30) {
        for (const algo::TimeSlot& slot : basedata_fixture::stockTable().timeSlots) {
            if (slot.isTrading && slot.startTime <= minute * 60 && minute * 60 < slot.endTime) {
                text += " " + std::to_string(minute / 60) + ":" + (minute % 60 == 0 ? "00" : "30");
            }
        }
    }
    return text;
}

// "YYYYMMDD-HHMM00-000" of a bar m minutes after 09:30.
std::string barStamp(int32_t date, int32_t minutesAfterOpen) {
    const int32_t minuteOfDay = 9 * 60 + 30 + minutesAfterOpen;
    char text[32];
    std::snprintf(text, sizeof text, "%d-%02d%02d00-000", date, minuteOfDay / 60, minuteOfDay % 60);
    return text;
}

void printExpected() {
    const algo::DataBase calendar = basedata_fixture::makeDataBase();
    std::cout << "trade dates CS 20201228..20210108:";
    for (int32_t day : tradeDays(calendar, "CS", 20201228, 20210108)) std::cout << " " << day;
    std::cout << "\n";
    std::cout << "next trade date after 20201231: " << tradeDays(calendar, "CS", 20210101, 20211231).at(0) << "\n";
    std::cout << "session 600000.CS (CS) on 20210104:" << sessionHalfHours() << "\n";

    constexpr int32_t kDay = 20240102;
    for (const std::string& symbol : {market_fixture::kStockA, market_fixture::kStockB}) {
        const int32_t firstAndLast[][2] = {{1, 1}, {240, 330}};  // bar number, minutes after 09:30
        for (const auto& [number, minute] : firstAndLast) {
            const double close = market_fixture::bar(symbol, kDay, market_fixture::sessionMs(kDay, minute)).close;
            std::cout << "1min close " << symbol << " " << (number == 1 ? "first" : "last") << " "
                      << barStamp(kDay, minute) << " " << close << "\n";
        }
    }
    const algo::CompactFactorField factors = factor_fixture::serviceData();
    const auto& pe = factors.seriesFields.at("pe_daily");
    for (const std::string& symbol : {market_fixture::kStockA, market_fixture::kStockB}) {
        for (const algo::SeriesFieldValue& value : pe.at(symbol).values) {
            if (value.date >= 20240102 && value.date <= 20240105) {
                std::cout << "pe_daily " << symbol << " " << value.date << " " << value.value << "\n";
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        std::cerr << "usage: tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH] [--days N] [--symbols N] "
                     "[--start DATE] [--end DATE] [--trade-dates] | --expected"
                  << std::endl;
        return 2;
    }
    if (args.tradeDates) {
        for (int32_t date : generated_market::tradeDates(args.market)) std::cout << date << "\n";
        return 0;
    }
    if (args.expected) {
        printExpected();
        return 0;
    }
    std::string windowError;
    const std::vector<int32_t> window = backTestWindow(args, windowError);
    if (window.empty()) {
        std::cerr << windowError << std::endl;
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The services decode the strategy's requests: without the types, a request reads as null
    // and is never answered.
    kiv::registerFrameworkEvents();
    algo::registerCatalogueEvents();

    bar_test::BarServant bars;
    bars.start();
    holdBars(bars, args.market);
    factor_fixture::FactorStandIn factors(factor_fixture::serviceData(), factor_fixture::factors());
    standin::PlatformStandIn standIn(args.user, args.token, standInDataBase(args.market));
    standIn.start();
    strategy_test::StrategyServiceStandIn strategyService(args.user);
    for (const std::string instance : {"DEMO", "DEMOBI"}) strategyService.addInstance(instance, args.user);
    strategyService.setInstance(kLocalBackTestInstance, localBackTest(args.user, window));
    strategyService.start();
    strategy_test::BarSignalStandIn barSignal;
    barSignal.start();
    standIn.setRouter(routeServices(standIn, bars, factors, strategyService, barSignal, args.market.symbols));
    const std::string url = standIn.loginUrl();
    std::cout << "login " << url << std::endl;
    std::cout << "strategy " << strategyService.endpoint().toString() << std::endl;
    std::cout << "bar-signal " << barSignal.endpoint().toString() << std::endl;
    const auto local = strategyService.instance(kLocalBackTestInstance).backTestParam;
    std::cout << "local-backtest " << kLocalBackTestInstance << " " << local.startDate << " " << local.endDate
              << std::endl;
    if (!args.readyFile.empty() && !writeReadyFile(args.readyFile, url)) {
        std::cerr << "cannot write " << args.readyFile << std::endl;
        return 1;
    }
    sigset_t none;
    sigemptyset(&none);
    while (!stopRequested) ::sigsuspend(&none);
    barSignal.stop();
    strategyService.stop();
    standIn.stop();
    bars.stop();
    return 0;
}
