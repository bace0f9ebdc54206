#pragma once
// The once-per-process log set-up of start-up: plugs this kit's parts into the framework's
// logging set-up (result-code texts in Chinese, event names, category log levels) and runs it.

#include <string>

namespace Tavrin {

// Fills kiv::logSetupHooks() with the result-code texts, the event-name converters, the
// category level rule and init_log.
void installLogSetupHooks();

// The start-up paths, each of which sets logging up once per process: the configuration
// document (GlobalRegistry::init) and the older login (GlobalRegistry::initWithLogin).
enum class LogSetupPath : int { kConfiguration = 0, kLogin = 1 };

// The first call of each path sets logging up (Tavrin::init_logging with the hooks above); later
// calls of that path do nothing. A process that starts through both paths (the first one having
// failed, say) sets up once for each, the second pointing the logs at its own folder and level.
// Always true. `console` is carried for the caller and changes nothing.
bool setup_logging(LogSetupPath path, bool console, const std::string& logpath, const std::string& loglevel);
// The configuration document's path.
bool setup_logging(bool console, const std::string& logpath, const std::string& loglevel);

// The category loggers "logic" and "rocks" under logpath/logs/Tavrin at the level text, and
// the line "log init succ!!!|log_level:<loglevel>|log_path:<logpath>" on "logic".
void init_log(bool console, const std::string& logpath, const std::string& loglevel);

}  // namespace Tavrin
