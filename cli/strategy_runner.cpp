#include "cli/strategy_runner.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "cli/dynamic_loader.h"
#include "strategy/api/config_source.h"
#include "strategy/api/run_control.h"
#include "strategy/api/run_outcome.h"
#include "tavrin/data_api.h"
#include "tavrin/strategy_api.h"

namespace Tavrin::cli {

namespace {

using CreateFunction = StrategyAnalyzer* (*)();
using DeleteFunction = void (*)(StrategyAnalyzer*);
using VersionFunction = const char* (*)();

// On a terminal the replay's progress line may stand unfinished: a message takes its place. The
// line goes out in one write, since the signal thread's line may come while the run ends.
void toError(const std::string& text) {
    const std::string line = (::isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "") + text + "\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}
void toOutput(const std::string& text) { std::cout << text << std::endl; }

std::string errorText() {
    const char* text = loaderError();
    return text != nullptr ? text : "";
}

// A refusal's text without the code name in front: "[ENO_CONFIG_PARSER_ERROR]configuration
// file not found: x.json" reads "configuration file not found: x.json".
std::string withoutCodeName(const std::string& text) {
    if (text.rfind("[ENO_", 0) != 0) return text;
    const size_t end = text.find(']');
    return end == std::string::npos ? text : text.substr(end + 1);
}

// A configuration the start-up refuses says what to change: its line is shown as it stands.
bool isConfigRefusal(const std::string& text) { return text.rfind("[ENO_CONFIG_PARSER_ERROR]", 0) == 0; }

// The line of a configuration the start-up refused; empty for any other failure.
std::string configRefusalOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::logic_error& e) {
        if (isConfigRefusal(e.what())) return withoutCodeName(e.what());
    } catch (...) {
    }
    return "";
}

// The exception's line, naming the strategy callback it came out of.
std::string exceptionLine(const std::string& text) {
    const char* callback = failedStrategyCallback();
    return std::string("异常:") + (callback != nullptr ? std::string(callback) + " threw: " : "") + text;
}

// The exported function, or null after the loader said why (or gave no reason).
template <typename Function>
Function lookUp(void* handle, const char* name) {
    void* address = findSymbol(handle, name);
    if (loaderError() != nullptr) return nullptr;
    return reinterpret_cast<Function>(address);
}

// The analyzer goes back to the library that made it; null is never handed over.
struct AnalyzerDeleter {
    DeleteFunction release;
    void operator()(StrategyAnalyzer* analyzer) const {
        if (analyzer != nullptr) release(analyzer);
    }
};
using AnalyzerOwner = std::unique_ptr<StrategyAnalyzer, AnalyzerDeleter>;

// Where the run stands for a signal. Process-wide, as the signals are; never freed, since the
// program's signal thread may still look at it while the process exits.
struct RunPhase {
    enum Stage { kBefore, kStartUp, kReplay };
    std::mutex mutex;
    Stage stage = kBefore;
    StrategyApi* api = nullptr;  // during kStartUp
    int startUpSignal = 0;
};

RunPhase& runPhase() {
    static RunPhase* const phase = new RunPhase();
    return *phase;
}

// The start-up, from the API object's creation until init returns. A signal meanwhile calls the
// API's exit with the phase's lock held (exit waits for a start-up under way to end, having asked
// its download to stop), so end() returns only once that exit is over and nothing is torn down
// under it. A signal that came before the start-up ends it as soon as it begins.
class StartUp {
  public:
    explicit StartUp(StrategyApi& api) {
        RunPhase& phase = runPhase();
        std::lock_guard<std::mutex> guard(phase.mutex);
        phase.stage = RunPhase::kStartUp;
        phase.api = &api;
        if (phase.startUpSignal != 0) api.exit();
    }
    ~StartUp() { end(); }
    StartUp(const StartUp&) = delete;
    StartUp& operator=(const StartUp&) = delete;

    // The replay begins: the signal that ended the start-up, or 0.
    int end() {
        RunPhase& phase = runPhase();
        std::lock_guard<std::mutex> guard(phase.mutex);
        if (phase.stage == RunPhase::kStartUp) phase.stage = RunPhase::kReplay;
        phase.api = nullptr;
        return phase.startUpSignal;
    }
};

// The replay stopped for a signal: said once the signal thread's "stopping" line is out.
RunResult interruptedReplay(StrategyApi& api) {
    std::lock_guard<std::mutex> guard(runPhase().mutex);
    toError("interrupted at simulated date " + std::to_string(api.date_now()));
    return RunResult::Interrupted;
}

// The start-up's result once it was interrupted, whatever init gave or threw meanwhile.
RunResult interruptedStartUp() {
    toError("interrupted during start-up");
    return RunResult::Interrupted;
}

RunResult runLoaded(const std::shared_ptr<StrategyApi>& api, void* library, const std::string& configValue,
                    StartUp& startUp) {
    const auto create = lookUp<CreateFunction>(library, "createStrategy");
    if (create == nullptr) {
        toError("找不到函数【StrategyAnalyzer *createStrategy()】: " + errorText());
        return RunResult::NotLoaded;
    }
    toOutput("读取创建策略函数成功!!");
    const auto destroy = lookUp<DeleteFunction>(library, "delStrategy");
    if (destroy == nullptr) {
        toError("找不到函数【void delStrategy(StrategyAnalyzer *)】 " + errorText());
        unloadLibrary(library);
        return RunResult::NotLoaded;
    }
    toOutput("读取删除策略函数成功!!");
    const auto version = lookUp<VersionFunction>(library, "version");
    if (version == nullptr) {
        toError("找不到函数【const char *version()】 " + errorText());
        return RunResult::NotLoaded;
    }
    const char* shown = version();
    toOutput(std::string("读取版本成功!!当前dll版本：") + (shown != nullptr ? shown : ""));
    if (versionTooOld(version())) {
        toError(std::string("版本过低，请下载新版本sdk不低于 ") + kMinimumLibraryVersion);
        return RunResult::NotLoaded;
    }

    AnalyzerOwner analyzer(create(), AnalyzerDeleter{destroy});
    toOutput("接口版本：" + StrategyApi::get_version());
    api->reg_analyzer(analyzer.get());
    RunResult result = RunResult::Completed;
    std::string config;
    try {
        config = resolveConfigValue(configValue);
    } catch (const std::logic_error& e) {
        toError(withoutCodeName(e.what()));
        result = RunResult::ConfigRefused;
    }
    if (result == RunResult::Completed) {
        int code = 0;
        std::exception_ptr failure;
        try {
            code = api->init(config);
        } catch (...) {
            failure = std::current_exception();
        }
        if (startUp.end() != 0) {
            result = interruptedStartUp();
        } else if (failure) {
            const std::string refusal = configRefusalOf(failure);
            if (refusal.empty()) std::rethrow_exception(failure);
            toError(refusal);
            result = RunResult::ConfigRefused;
        } else if (code != 0) {
            toOutput("初始化失败，" + std::to_string(code));
            result = RunResult::InitFailed;
        } else {
            api->wait_for_shutdown(-1);
            if (strategyRunInterruptedBy() != 0) {
                result = interruptedReplay(*api);
            } else if (strategyRunExitCode() != 0) {
                toError(strategyRunFailure());
                result = RunResult::RunFailed;
            }
        }
    }
    analyzer.reset();
    release();
    unloadLibrary(library);
    return result;
}

}  // namespace

bool versionTooOld(const char* libraryVersion) {
    return std::strcmp(libraryVersion != nullptr ? libraryVersion : "", kMinimumLibraryVersion) < 0;
}

RunResult runStrategyLibrary(const std::string& path, const std::string& configValue) {
    try {
        const std::shared_ptr<StrategyApi> api = StrategyApi::create_strategy_api();
        StartUp startUp(*api);
        RunResult result = RunResult::NotLoaded;
        void* library = loadLibrary(path);
        if (const char* error = loaderError()) {
            toError("无法读取动态库文件：" + path + "报错为：" + error);
        } else if (library == nullptr) {
            const char* refusal = loadRefusal();
            toError("读取动态文件失败：" + path + (refusal != nullptr ? std::string(": ") + refusal : ""));
        } else {
            result = runLoaded(api, library, configValue, startUp);
        }
        // A refusal before init: the signal that came meanwhile still decides the status.
        if (result != RunResult::Interrupted && startUp.end() != 0) return interruptedStartUp();
        return result;
    } catch (const std::exception& e) {
        toError(exceptionLine(e.what()));
    } catch (...) {
        toError("unknown exception.");
    }
    release();
    return RunResult::Failed;
}

bool interruptRun(int signalNumber) {
    RunPhase& phase = runPhase();
    std::lock_guard<std::mutex> guard(phase.mutex);
    if (phase.stage == RunPhase::kReplay) {
        // The request first: whoever reads the line may count on the next group boundary to stop
        // the run. The run's own "interrupted" line waits for this lock, so it still comes after.
        interruptStrategyRun(signalNumber);
        toError(std::string("stopping at the next quote group (") + (signalNumber == SIGINT ? "Ctrl-C" : "the signal") +
                " again ends the program at once)");
        return false;
    }
    if (phase.startUpSignal == 0) {
        phase.startUpSignal = signalNumber;
        if (phase.api != nullptr) phase.api->exit();
    }
    return true;
}

int runInterruptedBy() {
    RunPhase& phase = runPhase();
    {
        std::lock_guard<std::mutex> guard(phase.mutex);
        if (phase.startUpSignal != 0) return phase.startUpSignal;
    }
    return strategyRunInterruptedBy();
}

}  // namespace Tavrin::cli
