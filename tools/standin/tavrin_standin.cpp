// Loopback stand-ins of the platform services a data client starts against: the login router
// and the reference-data service over the shared fixture data, on 127.0.0.1. For the demo and
// for trying the kit without the platform; not a service.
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

#include "support/data/basedata_fixture.h"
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

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        std::cerr << "usage: tavrin_standin [--user NAME] [--token TEXT] [--ready-file PATH]" << std::endl;
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    standin::PlatformStandIn standIn(args.user, args.token, basedata_fixture::makeDataBase());
    standIn.start();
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
    return 0;
}
