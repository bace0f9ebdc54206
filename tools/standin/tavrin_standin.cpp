// Loopback stand-ins of the platform services a data client starts against: the login router,
// the reference-data service over the shared fixture data, and the bar and factor services over
// the market fixture (two stocks of market SH, trade days 20240102, 20240103 and 20240105), and
// the strategy and bar-signal services a strategy runs against (instances "DEMO" and "DEMOBI" of
// the user), on 127.0.0.1. For the demo and for trying the kit without the platform; not a
// service.
//
//   tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH]
//   tavrin_standin --expected
//
// Prints "login tcp://127.0.0.1:<port>" once all accept (and writes the same URL to the ready
// file, renamed into place), then "strategy <endpoint>" and "bar-signal <endpoint>", and serves
// until SIGINT or SIGTERM. The token may also come from
// TAVRIN_STANDIN_TOKEN.
//
// --expected prints, straight from the fixtures and in the demo's wording, the figures the demo
// must show: the trade dates and session it asks for, each symbol's first and last 1-minute
// close of 20240102 and the factor values; scripts/demo checks its output against them.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/bar/bar_market.h"
#include "support/bar/bar_servant.h"
#include "support/data/basedata_fixture.h"
#include "support/factor/factor_fixture.h"
#include "support/factor/factor_stand_in.h"
#include "support/market/market_fixture.h"
#include "support/startup/platform_standin.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/strategy_service_standin.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

struct Arguments {
    bool expected = false;
    std::string user = "demo";
    std::string token = "demo-token";
    std::string readyFile;
};

bool parseArguments(int argc, char** argv, Arguments& args) {
    if (const char* token = std::getenv("TAVRIN_STANDIN_TOKEN")) args.token = token;
    if (argc == 2 && std::string(argv[1]) == "--expected") {
        args.expected = true;
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (flag == "--user") {
            args.user = value;
        } else if (flag == "--token") {
            args.token = value;
        } else if (flag == "--ready-file") {
            args.readyFile = value;
        } else {
            return false;
        }
    }
    return true;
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
algo::DataBase standInDataBase() {
    algo::DataBase db = basedata_fixture::makeDataBase();
    const algo::DataBase market = bar_test::barDataBase();
    db.refDatas.insert(db.refDatas.end(), market.refDatas.begin(), market.refDatas.end());
    for (const algo::MarketOpenSession& session : market.marketSessions) {
        if (session.marketName == "SH") db.marketSessions.push_back(session);
    }
    db.tradingDays.insert(db.tradingDays.end(), market.tradingDays.begin(), market.tradingDays.end());
    const std::vector<algo::Factor> factors = factor_fixture::factors();
    db.factors.insert(db.factors.end(), factors.begin(), factors.end());
    return db;
}

// The router's answer with the bar and factor slots on their own stand-ins.
algo::UserRouter routeDataServices(const standin::PlatformStandIn& standIn, const bar_test::BarServant& bars,
                                   const factor_fixture::FactorStandIn& factors) {
    algo::UserRouter router = standIn.defaultRouter();
    auto& endpoints = router.backTestNode.endpoints;
    for (const std::string prefix : {"", "kiv_", "intranet_"}) {
        endpoints[prefix + "kbar_endpoint"] = bars.servantText();
        endpoints[prefix + "data_endpoint"] = "algo.FactorTsbReadServer.FDataServerObj@" + factors.endpoint();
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
        std::cerr << "usage: tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH] | --expected"
                  << std::endl;
        return 2;
    }
    if (args.expected) {
        printExpected();
        return 0;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    bar_test::BarServant bars;
    bars.start();
    bar_test::holdFixtureBars(bars);
    factor_fixture::FactorStandIn factors(factor_fixture::serviceData(), factor_fixture::factors());
    standin::PlatformStandIn standIn(args.user, args.token, standInDataBase());
    standIn.start();
    standIn.setRouter(routeDataServices(standIn, bars, factors));
    strategy_test::StrategyServiceStandIn strategyService(args.user);
    for (const std::string instance : {"DEMO", "DEMOBI"}) strategyService.addInstance(instance, args.user);
    strategyService.start();
    strategy_test::BarSignalStandIn barSignal;
    barSignal.start();
    const std::string url = standIn.loginUrl();
    std::cout << "login " << url << std::endl;
    std::cout << "strategy " << strategyService.endpoint().toString() << std::endl;
    std::cout << "bar-signal " << barSignal.endpoint().toString() << std::endl;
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
