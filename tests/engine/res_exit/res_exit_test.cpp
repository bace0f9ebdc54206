// The registry at process exit: it is destroyed before the event manager it created, clears the
// subscriptions of its hubs while the event manager and the category logs still live, and raises
// when asked for afterwards. Each case runs in a child process that exits.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "engine/res/res_manager.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_manager.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/rz_log.h"

namespace {

// -1 not yet released, 1 released while the event manager lived, 0 after it was gone.
int g_releasedWithEventManager = -1;

// Released when the hub drops its subscriptions; notes whether the event manager still lives.
class ExitWitness : public kiv::IEventListener {
  public:
    ExitWitness() : kiv::IEventListener("ExitWitness", false) {}
    ~ExitWitness() override {
        try {
            kiv::EventManager::getInstance();
            g_releasedWithEventManager = 1;
        } catch (const std::logic_error&) {
            g_releasedWithEventManager = 0;
        }
    }
    void onEvent(const kiv::EventPtr&) override {}
};

void checkAfterExit() {
    int code = 1;
    try {
        algo::ResManager::getInstance();
        std::fprintf(stderr, "no exception after the destruction\n");
    } catch (const std::logic_error& e) {
        std::fprintf(stderr, "caught: %s released=%d\n", e.what(), g_releasedWithEventManager);
        code = g_releasedWithEventManager == 1 ? 0 : 2;
    }
    std::fflush(stderr);
    _exit(code);
}

TEST(ResManagerExitDeathTest, ClearsItsHubsBeforeTheEventManagerEndsThenRaises) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&checkAfterExit);
            kiv::RemoteSessionServer* hub = algo::ResManager::getInstance()->getRemoteSessionServer("res-global");
            algo::ResManager::getInstance()->add("exit-run");
            hub->subscribe(kiv::IEventListenerPtr(new ExitWitness), 9001, "", 0, "res-global");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "caught: singleton object has dead\\. released=1");
}

// Released by the registry's exit step, it writes a category line as listeners of the engine do
// in their destructors; a line that cannot be written raises out of the destructor and ends the
// process.
bool g_lineWrittenAtRelease = false;

class LoggingWitness : public kiv::IEventListener {
  public:
    LoggingWitness() : kiv::IEventListener("LoggingWitness", false) {}
    ~LoggingWitness() override {
        KIV_CLOG("logic", info) << "LoggingWitness released" << std::endl;
        g_lineWrittenAtRelease = true;
    }
    void onEvent(const kiv::EventPtr&) override {}
};

void checkLineWritten() {
    std::fprintf(stderr, "line written=%d\n", g_lineWrittenAtRelease ? 1 : 0);
    std::fflush(stderr);
    _exit(g_lineWrittenAtRelease ? 0 : 2);
}

// The category logs are first used after the registry exists, so without an order of their own
// they would go before its exit step.
TEST(ResManagerExitDeathTest, ReleasesItsHubsListenersWhileTheCategoryLogsLive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&checkLineWritten);
            kiv::RemoteSessionServer* hub = algo::ResManager::getInstance()->getRemoteSessionServer("res-global");
            KIV_CLOG("logic", info) << "registry up" << std::endl;
            hub->subscribe(kiv::IEventListenerPtr(new LoggingWitness), 9001, "", 0, "res-global");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "line written=1");
}

}  // namespace
