// tavrin_cli: runs one user strategy library from the command line.
//
//   tavrin_cli --user=NAME --token=unused --strategy=./libma_cross.so --config=backtest.json
//
// Exit status: 0 when the strategy ran to its end (or only the usage was asked for); 1 when
// the library could not be loaded or checked, or the run failed; -1 for a command line that
// does not parse, a strategy without configuration, and a listener port without strategy.
// The token is required by the command line but never read: the platform token belongs in the
// configuration file, where the process list does not show it.

#include <iostream>
#include <string>

#include "cli/strategy_runner.h"
#include "framework/util/rz_argparser.h"

namespace {

// The program's one parser; the runner reads nothing else of the command line.
kiv::rz_argparser arguments;

void addOptions(kiv::rz_argparser& parser) {
    parser.add<std::string>("user", 'u', "用户名", true, "");
    parser.add<std::string>("token", 'p', "密匙", true, "");
    parser.add<int>("option", 'o', "可选服务器[1:内网服务器(默认), 2:外网服务器]", false, 0,
                    kiv::oneof_reader<int>{1, 2});
    parser.add<std::string>("broker", 'b', "自定义服务器->[zog|zogs|tcp|ssl]://ip:port", false, "");
    parser.add<unsigned short>("listener", 'l', "监听端口(默认：12306)", false, 0);
    parser.add<std::string>("strategy", 's', "策略动态库", false, "");
    parser.add<std::string>("config", 'c', "策略参数", false, "");
    parser.add("help", '?', "帮助");
}

void printUsage() { std::cout << arguments.usage() << std::endl; }

}  // namespace

int main(int argc, char* argv[]) {
    addOptions(arguments);
    if (!arguments.parse(argc, argv)) {
        std::cerr << arguments.error_text() << std::endl;
        printUsage();
        return -1;
    }
    const std::string strategy = arguments.get<std::string>("strategy");
    if (!strategy.empty()) {
        const std::string config = arguments.get<std::string>("config");
        if (config.empty()) {
            std::cerr << "option needs value: --config" << std::endl;
            printUsage();
            return -1;
        }
        const Tavrin::cli::RunResult result = Tavrin::cli::runStrategyLibrary(strategy, config);
        return result == Tavrin::cli::RunResult::Completed ? 0 : 1;
    }
    if (arguments.get<unsigned short>("listener") != 0) return -1;
    printUsage();
    return 0;
}
