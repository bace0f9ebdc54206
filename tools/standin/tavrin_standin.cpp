// Loopback stand-ins of the platform services a data client starts against: the login router,
// the reference-data service over the shared fixture data, and the bar and factor services over
// the market fixture (two stocks of market SH, trade days 20240102, 20240103 and 20240105), on
// 127.0.0.1. For the demo and for trying the kit without the platform; not a service.
//
//   tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH]
//
// Prints "login tcp://127.0.0.1:<port>" once both accept (and writes the same URL to the ready
// file, renamed into place), then serves until SIGINT or SIGTERM. The token may also come from
// TAVRIN_STANDIN_TOKEN.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/bar/bar_market.h"
#include "support/bar/bar_servant.h"
#include "support/data/basedata_fixture.h"
#include "support/factor/factor_fixture.h"
#include "support/factor/factor_stand_in.h"
#include "support/startup/platform_standin.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

struct Arguments {
    std::string user = "demo";
    std::string token = "demo-token";
    std::string readyFile;
};

bool parseArguments(int argc, char** argv, Arguments& args) {
    if (const char* token = std::getenv("TAVRIN_STANDIN_TOKEN")) args.token = token;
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

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        std::cerr << "usage: tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH]" << std::endl;
        return 2;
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
    const std::string url = standIn.loginUrl();
    std::cout << "login " << url << std::endl;
    if (!args.readyFile.empty() && !writeReadyFile(args.readyFile, url)) {
        std::cerr << "cannot write " << args.readyFile << std::endl;
        return 1;
    }
    sigset_t none;
    sigemptyset(&none);
    while (!stopRequested) ::sigsuspend(&none);
    standIn.stop();
    bars.stop();
    return 0;
}
