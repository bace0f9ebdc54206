// tavrin_cli: runs one user strategy library from the command line.
//
//   tavrin_cli --user=NAME --token=unused --strategy=./libma_cross.so --config=backtest.json
//
// Exit status: 0 when the strategy ran to its end (or only the usage was asked for); 1 when
// the library could not be loaded or checked, the configuration was refused, or the run failed;
// 128 + the signal (130, 143) when SIGINT or SIGTERM interrupted the run; -1 for a command line
// that does not parse, a strategy without configuration, and a listener port without strategy.
//
// SIGINT and SIGTERM during the start-up stop its download at the next progress report (the days
// stored by then stay in the cache; "interrupted during start-up" on standard error); during the
// replay they stop the run at the next quote-group boundary ("interrupted at simulated date ...").
// A second one ends the program at once, by the signal. A signal the program was started with
// ignored (a background job of a shell script) stays ignored.
// The token is required by the command line but never read: the platform token belongs in the
// configuration file, where the process list does not show it.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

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

// The handler only writes the signal's number into a pipe; a thread of the program's reads it
// and asks the run to stop, which takes locks a handler may not take.
int signalPipe[2] = {-1, -1};
// Counted with one lock-free step, so of two signals that arrive together on two threads one is
// the first and the other the second.
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only use a lock-free atomic");

void onSignal(int signalNumber) {
    if (signalsSeen.fetch_add(1) != 0) {  // the second one: as if no handler were installed
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ::sigaction(signalNumber, &byDefault, nullptr);
        ::raise(signalNumber);  // delivered, by default, once the handler returns
        return;
    }
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    (void)!::write(signalPipe[1], &number, 1);
    errno = saved;
}

void watchSignals() {
    unsigned char number = 0;
    while (::read(signalPipe[0], &number, 1) != 1) {
        if (errno != EINTR) return;
    }
    // During the start-up the call returns once it has ended; the runner then says so. During the
    // replay the runner says the run stops at the next quote group.
    Tavrin::cli::interruptRun(number);
}

// True when the program was started with the signal ignored.
bool inheritedIgnored(int signalNumber) {
    struct sigaction current {};
    return ::sigaction(signalNumber, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

void interruptOnSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;  // the signals keep their default action
    std::thread(watchSignals).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    // The handler may run on any thread: a strategy's blocking read or write there goes on
    // instead of failing with EINTR (and, say, ending a wait of its own early).
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        if (!inheritedIgnored(signalNumber)) ::sigaction(signalNumber, &action, nullptr);
    }
}

int exitStatus(Tavrin::cli::RunResult result) {
    switch (result) {
        case Tavrin::cli::RunResult::Completed: return 0;
        case Tavrin::cli::RunResult::Interrupted: return 128 + Tavrin::cli::runInterruptedBy();
        default: return 1;
    }
}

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
        interruptOnSignals();
        return exitStatus(Tavrin::cli::runStrategyLibrary(strategy, config));
    }
    if (arguments.get<unsigned short>("listener") != 0) return -1;
    printUsage();
    return 0;
}
