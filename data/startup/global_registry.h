#pragma once
// The process-wide registry: the configuration, the module objects and the start-up sequence
// (configuration, logging, login, routing, data module, strategy module) and its release.
//
// init, initWithLogin and release share one mutex. A successful start-up is not repeated: a
// later data-client start returns the running data API; a failed one can be retried.

#include <json/value.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/global_option.h"
#include "data/startup/basic_proxy.h"
#include "data/startup/data_parts.h"
#include "data/startup/login_auth.h"
#include "tavrin/strategy_api.h"

namespace kiv {
class Communicator;
}

namespace Tavrin {

// The logger module object; nothing reads it.
struct QuantLogger {
    std::map<std::string, std::string> entries;
    int32_t flag = 0;
};

class GlobalRegistry {
  public:
    enum Mode : int { kDataClient = 0, kStrategy = 1 };

    static GlobalRegistry& instance();
    // The library uses instance(); tests build registries of their own to start more than once.
    GlobalRegistry();
    GlobalRegistry(const GlobalRegistry&) = delete;
    GlobalRegistry& operator=(const GlobalRegistry&) = delete;

    // True, or a std::logic_error "[<ENO name>]<message>" from the failing step.
    bool init(const Json::Value& config, int mode);
    // init over a configuration text, read by the kit's one reader (config::parseDocument): a
    // malformed text fails with code 60011 and no text of the document in the message.
    bool initFromText(const std::string& configText, int mode);
    // False, changing nothing, for an endpoint text that is not scheme://host:port with a known
    // scheme (zog, zogs, tcp, ssl).
    bool initWithLogin(const std::string& user, const std::string& token, const std::string& endpoint,
                       const std::map<std::string, std::string>& options);
    // Strategy stop, download release, event servers, framework shutdown; harmless twice.
    // Called from another thread while a start-up runs, it asks that start-up's download to stop
    // at its next report and releases once the start-up has ended. Either start-up path refuses
    // to start after a release. Called from the start-up itself (a strategy's exit() in
    // on_initialize), it stops the strategy, whose start-up then ends there, and leaves the rest
    // to the release that follows the start-up.
    void release();

    bool started() const;

    std::shared_ptr<GlobalOption> option;
    kiv::Communicator* communicator = nullptr;
    std::shared_ptr<QuantLogger> logger;
    std::shared_ptr<StrategyApi> strategyApi;  // the strategy layer sets its implementation
    std::shared_ptr<BasicProxy> dataApi;
    std::shared_ptr<LoginAuth> loginAuth;
    std::shared_ptr<StrategyModule> strategyProxy;

  private:
    void loginAndRoute();
    void startDataModule();
    void startStrategyModule();
    // Under the mutex: throws ENO_DATA_NOT_READY once released (the framework is gone for good).
    void refuseAfterRelease() const;

    mutable std::mutex mutex;
    bool started_ = false;
    bool released_ = false;
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::thread::id> startUpThread_{};  // the thread inside init, holding the mutex
    int startedMode_ = -1;
};

// Once per process: the event catalogue, the store's events, the log set-up hooks and the
// result-code texts of event replies.
void installStartupHooks();

}  // namespace Tavrin
