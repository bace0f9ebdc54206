#include "api/logger_setup.h"

#include <string_view>

#include "framework/log/remote_time_logger.h"

namespace Tavrin {
namespace {

struct LevelName {
    std::string_view name;
    int level;
};

constexpr LevelName kLevelNames[] = {{"debug", 5}, {"info", 4}, {"warn", 3}, {"error", 2}, {"none", 1}};
constexpr int kDefaultLevel = 5;

}  // namespace

int log_level_from_name(const std::string& name) {
    for (const LevelName& entry : kLevelNames) {
        if (entry.name == name) return entry.level;
    }
    return kDefaultLevel;
}

void setup_category_loggers(const std::string& application, const std::string& server,
                            const std::string& path) {
    kiv::RemoteTimeLogger::getInstance()->setLogInfo(application, server, path);
}

// The framework carries the same rule for its own set-up when no higher layer is plugged in;
// one implementation serves both.
void set_logger_level(const std::string& logger_name, const std::string& level) {
    kiv::setLoggerLevelByText(logger_name, level);
}

}  // namespace Tavrin
