// The registry at process exit: it is destroyed before the event manager it created, clears the
// subscriptions of its hubs while the event manager, the category logs and the engine's services
// still live, and raises when asked for afterwards. Each case runs in a child process that exits.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "engine/base/engine_env.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/res_manager.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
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

// A strategy's terminate step still running on its channel thread when the process exits: it
// goes on once the registry's exit step has begun (the step first resets the session-server
// lookup, which moves its generation) and reads reference data, as a terminate callback may.
// The reference data were first used after the registry existed, as in a run.
std::atomic<int> g_refDataRead{-1};  // 1 read, 0 the service was gone
std::mutex g_startedMutex;
std::condition_variable g_startedCond;
bool g_started = false;
uint64_t g_lookupBeforeExit = 0;

class TerminatingStrategy : public kiv::IEventListener {
  public:
    TerminatingStrategy() : kiv::IEventListener("TerminatingStrategy", false) {}
    void onEvent(const kiv::EventPtr&) override {
        {
            std::lock_guard<std::mutex> guard(g_startedMutex);
            g_started = true;
        }
        g_startedCond.notify_all();
        while (algo::sessionServerLookupGeneration() == g_lookupBeforeExit) std::this_thread::yield();
        try {
            algo::RefData ref;
            g_refDataRead = algo::RefDataManager::getInstance()->getRefData("600000.CS", ref) == 0 ? 1 : 0;
        } catch (const std::logic_error&) {
            g_refDataRead = 0;
        }
    }
};

void checkRefDataRead() {
    std::fprintf(stderr, "reference data read=%d\n", g_refDataRead.load());
    std::fflush(stderr);
    _exit(g_refDataRead == 1 ? 0 : 2);
}

TEST(ResManagerExitDeathTest, AChannelThreadStillFindsReferenceDataDuringTheExitStep) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&checkRefDataRead);
            kiv::registerFrameworkEvents();
            kiv::RemoteSessionServer* hub = algo::ResManager::getInstance()->getRemoteSessionServer("res-global");
            algo::RefData ref;
            ref.symbol = "600000.CS";
            algo::RefDataManager::getInstance()->setRefData({ref});
            g_lookupBeforeExit = algo::sessionServerLookupGeneration();
            hub->subscribeOnThread("et_strategy", kiv::IEventListenerPtr(new TerminatingStrategy),
                                   kiv::EN_HEART_BEAT, "", "res-global");
            hub->sendLocalEvent(kiv::createEvent(kiv::EN_HEART_BEAT, "", ""), "et_strategy");
            std::unique_lock<std::mutex> lock(g_startedMutex);
            g_startedCond.wait(lock, [] { return g_started; });
            lock.unlock();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "reference data read=1");
}

}  // namespace
