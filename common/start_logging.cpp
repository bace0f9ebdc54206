/*
 * Sets logging up when the process starts: setup_logging fills the framework's hooks and then runs
 * init_logging with the caller's folder and level. The hooks go in first because that run reaches
 * this kit's parts through them. init_log is itself one of the hooks, so setup_logging does not
 * call it directly.
 */
#include "common/start_logging.h"

#include <mutex>

#include "api/eno_registry.h"
#include "api/logger_setup.h"
#include "common/eno_codes.h"
#include "framework/log/log_setup.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"

namespace Tavrin {

void installLogSetupHooks() {
    kiv::LogSetupHooks& hooks = kiv::logSetupHooks();
    hooks.setEnoLanguage = [](int32_t language) { set_eno_language(language); };
    hooks.registerEnoMessages = [] { init_eno_messages(); };
    hooks.installEventNameConverters = &algo::installEventNameConverters;
    hooks.setLoggerLevel = &set_logger_level;
    hooks.initLog = [](const std::string& logpath, const std::string& loglevel) {
        init_log(false, logpath, loglevel);
    };
}

bool setup_logging(LogSetupPath path, bool /*console*/, const std::string& logpath,
                   const std::string& loglevel) {
    // One flag per path: after a failed start through one entry, the other entry still gets
    // the log folder and level its caller asks for.
    static std::mutex mutex;
    static bool done[2] = {false, false};
    std::lock_guard<std::mutex> guard(mutex);
    bool& pathDone = done[path == LogSetupPath::kLogin ? 1 : 0];
    if (!pathDone) {
        installLogSetupHooks();
        init_logging(logpath, loglevel);
        // Set after init_logging has returned: an exception from it leaves the flag false, and the
        // next call of the path tries again. The lock is held throughout, so a second thread waits
        // for a finished set-up.
        pathDone = true;
    }
    return true;
}

bool setup_logging(bool console, const std::string& logpath, const std::string& loglevel) {
    return setup_logging(LogSetupPath::kConfiguration, console, logpath, loglevel);
}

void init_log(bool /*console*/, const std::string& logpath, const std::string& loglevel) {
    setup_category_loggers("logs", "Tavrin", logpath);
    set_logger_level("logic", loglevel);
    set_logger_level("rocks", loglevel);
    KIV_CLOG("logic", info) << "log init succ!!!|log_level:" << loglevel << "|log_path:" << logpath
                            << std::endl;
}

}  // namespace Tavrin
